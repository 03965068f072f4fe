// The QMP client against a scripted peer: a test thread listens on a Unix
// socket and plays one QMP server conversation step by step.
#include "vm/qemu/qmp_client.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/scratch_dir.h"
#include "support/error_numbers.h"
#include "tests/vm/qmp_peer.h"

using json = nlohmann::json;

namespace {

using namespace qmp_test;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class QmpClientTest : public ::testing::Test {
 protected:
  tq_test::ScratchDir dir{"qmp"};
  std::string sock() { return dir.file("qmp.sock"); }
};

// Drains events until `n` have come or about two seconds have passed.
std::vector<std::string> collect_events(qemu::QMP_CLIENT& qmp, size_t n) {
  std::vector<std::string> seen;
  for (int i = 0; i < 400 && seen.size() < n; i++) {
    int rc = qmp.poll_events();
    // Events are taken before rc is looked at, so those that were read along with a failure are
    // not lost.
    for (const json& e : qmp.take_events()) seen.push_back(e["event"].get<std::string>());
    if (rc) break;
    if (seen.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return seen;
}

TEST_F(QmpClientTest, ReplyIsFoundAmongEventsThatArriveBeforeAndAfterIt) {
  ScriptedPeer peer(
      sock(),
      with_handshake(
          {reply("query-status", json{{"return", {{"status", "running"}, {"running", true}}}},
                 event("RESUME") + event("NIC_RX_FILTER_CHANGED")),
           send_raw(event("SHUTDOWN", {{"guest", true}, {"reason", "guest-shutdown"}})),
           hang(300)}));
  qemu::QMP_CLIENT qmp;
  ASSERT_EQ(qmp.connect(sock(), 5.0), 0) << qmp.last_error;
  EXPECT_EQ(qmp.version, "7.2.22");
  json ret;
  // The peer sends both events ahead of the reply, so execute has to read past them and keep them
  // queued. SHUTDOWN follows the reply, and collect_events must return all three in the order
  // sent.
  ASSERT_EQ(qmp.execute("query-status", json(), ret, 5.0), 0) << qmp.last_error;
  EXPECT_EQ(ret["status"], "running");
  EXPECT_EQ(collect_events(qmp, 3),
            (std::vector<std::string>{"RESUME", "NIC_RX_FILTER_CHANGED", "SHUTDOWN"}));
  std::vector<json> reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["execute"], "qmp_capabilities");
  // A null argument value must leave the member out of the request altogether, not send it as
  // null.
  EXPECT_FALSE(reqs[1].contains("arguments"));
  EXPECT_NE(reqs[0]["id"], reqs[1]["id"]);
}

TEST_F(QmpClientTest, ErrorReplyGivesClassAndTextAndKeepsTheConnection) {
  ScriptedPeer peer(
      sock(),
      with_handshake(
          {reply("snapshot-delete",
                 json{{"error", {{"class", "GenericError"}, {"desc", "Snapshot 'x' not found"}}}}),
           reply("query-status", json{{"return", {{"status", "paused"}}}})}));
  qemu::QMP_CLIENT qmp;
  ASSERT_EQ(qmp.connect(sock(), 5.0), 0) << qmp.last_error;
  json ret;
  // An error reply is a complete, well-formed answer, so it fails this command alone. The next
  // query-status has to work on the same connection, unlike in the broken conversations further
  // down.
  EXPECT_EQ(qmp.execute("snapshot-delete", json{{"tag", "x"}}, ret, 5.0), ERR_EXEC);
  EXPECT_NE(qmp.last_error.find("GenericError"), std::string::npos) << qmp.last_error;
  EXPECT_NE(qmp.last_error.find("Snapshot 'x' not found"), std::string::npos) << qmp.last_error;
  ASSERT_TRUE(qmp.is_connected());
  ASSERT_EQ(qmp.execute("query-status", json(), ret, 5.0), 0) << qmp.last_error;
  EXPECT_EQ(ret["status"], "paused");
  EXPECT_EQ(peer.requests().at(1)["arguments"], (json{{"tag", "x"}}));
}

TEST_F(QmpClientTest, HungPeerEndsTheCommandAtItsDeadlineAndItsLateReplyIsDropped) {
  // The first answer comes 600 ms late, after the client gave up at 200 ms;
  // it must not be taken as the answer to the next command.
  ScriptedPeer peer(
      sock(),
      with_handshake({reply("query-status", json{{"return", {{"status", "late"}}}}, "", 600),
                      reply("query-status", json{{"return", {{"status", "fresh"}}}})}));
  qemu::QMP_CLIENT qmp;
  ASSERT_EQ(qmp.connect(sock(), 5.0), 0) << qmp.last_error;
  json ret;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(qmp.execute("query-status", json(), ret, 0.2), ERR_TIMEOUT);
  // Not before its deadline; and not after the late reply came, or the
  // result would have been that reply.
  EXPECT_GE(seconds_since(t0), 0.19);
  EXPECT_TRUE(qmp.is_connected());
  // This command is sent about 200 ms in, while the peer still sleeps, and waits in the socket. At
  // about 600 ms the "late" reply arrives with the first command's id and must be skipped; the
  // peer then reads this command and answers "fresh".
  ASSERT_EQ(qmp.execute("query-status", json(), ret, 5.0), 0) << qmp.last_error;
  EXPECT_EQ(ret["status"], "fresh");
}

// How a conversation that goes wrong ends, for connect and for a command.
struct BrokenPeer {
  const char* name;
  std::vector<Step> script;
  // Tells which call rc belongs to: connect if true, otherwise the query-status that follows a
  // successful connect.
  bool fails_in_connect;
  int rc;
};

TEST_F(QmpClientTest, BrokenPeersEndTheConnectionWithTheirOwnResult) {
  // Has no closing quote, braces or newline, so the client is left with an incomplete message when
  // the peer closes.
  const std::string half_reply = "{\"return\": {\"status\": \"runn";
  std::vector<BrokenPeer> cases = {
      {"no greeting", {hang(800)}, true, ERR_TIMEOUT},
      {"closes before greeting", {close_conn()}, true, ERR_READ},
      {"garbage greeting", {send_raw("SSH-2.0-something\r\n")}, true, ERR_BAD_FORMAT},
      {"object that is no greeting", {send_raw("{\"hello\": 1}\r\n")}, true, ERR_BAD_FORMAT},
      {"capabilities refused",
       {send_raw(GREETING),
        reply("qmp_capabilities", json{{"error", {{"class", "CommandNotFound"}, {"desc", "no"}}}})},
       true,
       ERR_EXEC},
      {"closes mid-reply",
       with_handshake({reply("query-status", json(), event("STOP") + half_reply), close_conn()}),
       false, ERR_READ},
      {"garbage instead of a reply",
       with_handshake({reply("query-status", json(), "\x01\x02 not json at all\r\n")}), false,
       ERR_BAD_FORMAT},
      {"reply without return", with_handshake({reply("query-status", json{{"something", 1}})}),
       false, ERR_BAD_FORMAT},
  };
  for (BrokenPeer& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case leaves its socket file behind, and bind fails on a path that exists.
    unlink(sock().c_str());
    ScriptedPeer peer(sock(), c.script);
    qemu::QMP_CLIENT qmp;
    // Shorter than the 800 ms hang of the "no greeting" case, so the deadline passes before the
    // peer closes. With a longer wait the result would be ERR_READ instead of ERR_TIMEOUT.
    int rc = qmp.connect(sock(), 0.4);
    if (c.fails_in_connect) {
      EXPECT_EQ(rc, c.rc) << qmp.last_error;
      EXPECT_FALSE(qmp.is_connected());
      EXPECT_FALSE(qmp.last_error.empty());
      continue;
    }
    ASSERT_EQ(rc, 0) << qmp.last_error;
    json ret;
    // The reply without "return" carries the right id and is valid JSON, yet it must end the
    // connection like garbage does, since it is neither a result nor an error.
    EXPECT_EQ(qmp.execute("query-status", json(), ret, 2.0), c.rc) << qmp.last_error;
    EXPECT_FALSE(qmp.is_connected());
    // Later commands fail at once rather than writing to a dead socket.
    EXPECT_EQ(qmp.execute("query-status", json(), ret, 2.0), ERR_READ);
  }
}

TEST_F(QmpClientTest, EventsSentBeforeThePeerClosedAreStillDelivered) {
  // QEMU writes SHUTDOWN and exits: the event is in the socket after EOF.
  ScriptedPeer peer(
      sock(),
      with_handshake({send_raw(event("SHUTDOWN", {{"guest", true}, {"reason", "guest-panic"}})),
                      close_conn()}));
  qemu::QMP_CLIENT qmp;
  ASSERT_EQ(qmp.connect(sock(), 5.0), 0) << qmp.last_error;
  int rc = 0;
  std::deque<json> evs;
  // Polls until the closed connection is reported. The event may come in the same round as the
  // error or in an earlier one, so the queue is emptied every time, even when rc is already set.
  for (int i = 0; i < 400 && rc == 0; i++) {
    rc = qmp.poll_events();
    for (json& e : qmp.take_events()) evs.push_back(e);
    if (rc == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(rc, ERR_READ);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["data"]["reason"], "guest-panic");
  EXPECT_FALSE(qmp.is_connected());
}

TEST_F(QmpClientTest, NoSocketIsAConnectFailure) {
  qemu::QMP_CLIENT qmp;
  EXPECT_EQ(qmp.connect(sock(), 1.0), ERR_CONNECT);
  // The message has to name the socket path, which is what tells the user which connection failed.
  EXPECT_NE(qmp.last_error.find("qmp.sock"), std::string::npos) << qmp.last_error;
}

std::string job_event(const std::string& id, const std::string& status) {
  return event("JOB_STATUS_CHANGE", {{"id", id}, {"status", status}});
}

// run_job sends the command, follows the job's status events until "concluded", asks query-jobs
// for the outcome and then dismisses the job. The event alone does not tell success from failure:
// both cases get the same events and differ only in the query-jobs answer.
TEST_F(QmpClientTest, JobWaitsForConclusionReadsItsErrorAndDismissesIt) {
  struct Case {
    const char* name;
    json jobs;  // query-jobs answer
    int rc;
  };
  // In the second case another job with its own error is listed first, so taking the first entry,
  // or the first error found, would report "not mine".
  std::vector<Case> cases = {
      {"success", json::array({{{"id", "save"}, {"status", "concluded"}}}), 0},
      {"job error",
       json::array({{{"id", "other"}, {"status", "concluded"}, {"error", "not mine"}},
                    {{"id", "save"},
                     {"status", "concluded"},
                     {"error", "Device 'fd0' is writable but does not support snapshots"}}}),
       ERR_EXEC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(sock().c_str());
    // The job's own events come before and after the command's reply, mixed
    // with another event that must stay queued for the caller.
    ScriptedPeer peer(
        sock(),
        with_handshake({ok("snapshot-save", job_event("save", "created")),
                        send_raw(job_event("save", "running") + event("STOP")), hang(100),
                        send_raw(job_event("other", "concluded") + job_event("save", "waiting") +
                                 job_event("save", "pending") + job_event("save", "concluded")),
                        reply("query-jobs", json{{"return", c.jobs}}),
                        ok("job-dismiss", job_event("save", "null"))}));
    qemu::QMP_CLIENT qmp;
    ASSERT_EQ(qmp.connect(sock(), 5.0), 0) << qmp.last_error;
    json args = {{"job-id", "save"}, {"tag", "t1"}, {"vmstate", "hd0"}, {"devices", {"hd0"}}};
    // The script concludes "other" before "save". If run_job took any concluded job for its own,
    // it would stop waiting too early; events have to be matched by id.
    EXPECT_EQ(qmp.run_job("snapshot-save", args, "save", 5.0), c.rc) << qmp.last_error;
    if (c.rc) {
      EXPECT_NE(qmp.last_error.find("does not support snapshots"), std::string::npos)
          << qmp.last_error;
    }
    // The same four commands are expected in both cases: a failed job must be dismissed too, and
    // its error must be read first, because a dismissed job is no longer listed.
    EXPECT_EQ(peer.commands(), (std::vector<std::string>{"qmp_capabilities", "snapshot-save",
                                                         "query-jobs", "job-dismiss"}));
    EXPECT_EQ(peer.requests().at(3)["arguments"], (json{{"id", "save"}}));
    std::vector<std::string> rest;
    qmp.poll_events();
    for (const json& e : qmp.take_events()) {
      // Pairs the event's name with its job id. STOP has no id, so it gives "STOP:".
      rest.push_back(e["event"].get<std::string>() + ":" + e["data"].value("id", ""));
    }
    // STOP and the other job's event stay; the last "null" change of this job
    // came with the dismiss reply and is left to the caller too.
    ASSERT_GE(rest.size(), 2u);
    // STOP being first also shows that this job's earlier changes, "created" and "running", were
    // consumed by run_job, although "created" arrived before the command's reply.
    EXPECT_EQ(rest[0], "STOP:");
    EXPECT_EQ(rest[1], "JOB_STATUS_CHANGE:other");
  }
}

TEST_F(QmpClientTest, JobThatNeverConcludesEndsAtTheDeadline) {
  ScriptedPeer peer(
      sock(), with_handshake({ok("snapshot-load", job_event("load", "running")), hang(1500)}));
  qemu::QMP_CLIENT qmp;
  ASSERT_EQ(qmp.connect(sock(), 5.0), 0) << qmp.last_error;
  // Waiting past the deadline would have met the peer's close (ERR_READ).
  EXPECT_EQ(qmp.run_job("snapshot-load", json{{"job-id", "load"}}, "load", 0.3), ERR_TIMEOUT);
  EXPECT_NE(qmp.last_error.find("load"), std::string::npos);
}

// A peer that stops answering is lost once its silence has lasted the
// bound, however many commands wait on it; one answer ends the silence.
TEST_F(QmpClientTest, SilenceIsBoundedOverAllCommandsAndEndsWithAnAnswer) {
  ScriptedPeer peer(
      sock(),
      with_handshake({reply("query-status", json{{"return", {{"status", "late"}}}}, "", 1200),
                      ok("stop"), reply("cont", json{{"return", json::object()}}, "", 300)}));
  qemu::QMP_CLIENT qmp;
  qmp.silence_limit = 0.5;
  ASSERT_EQ(qmp.connect(sock(), 5.0), 0) << qmp.last_error;
  json ret;
  EXPECT_EQ(qmp.execute("query-status", json(), ret, 0.3), ERR_TIMEOUT);
  EXPECT_GT(qmp.silent_since(), 0);
  EXPECT_FALSE(qmp.silence_over());
  // A command of its own long deadline waits only for the rest of the bound.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(qmp.execute("stop", json(), ret, 5.0), ERR_TIMEOUT);
  EXPECT_LT(seconds_since(t0), 0.6);
  EXPECT_TRUE(qmp.silence_over());
  // The late replies come in (dropped by their ids) and end the silence; the
  // next command has its whole deadline again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  qmp.poll_events();
  EXPECT_EQ(qmp.silent_since(), 0);
  EXPECT_FALSE(qmp.silence_over());
  ASSERT_EQ(qmp.execute("cont", json(), ret, 5.0), 0) << qmp.last_error;
}

// While a job runs the peer reads nothing: it counts as lost only when it
// also stops working, not merely because the job takes long.
TEST_F(QmpClientTest, SilentJobEndsWithinTheBoundOnlyWhenThePeerStopsWorking) {
  struct Case {
    const char* name;
    bool works;
    int rc;               // of run_job
    double min_s, max_s;  // how long it waited
  };
  // The peer falls silent for 1.5 s after starting the job, then closes.
  std::vector<Case> cases = {
      {"hangs: lost after the 0.4-s bound", false, ERR_TIMEOUT, 0.35, 1.2},
      {"works: waits on until the peer ends", true, ERR_READ, 1.4, 4.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(sock().c_str());
    ScriptedPeer peer(sock(), with_handshake({ok("snapshot-save", job_event("save", "running")),
                                              hang(1500), close_conn()}));
    qemu::QMP_CLIENT qmp;
    qmp.silence_limit = 0.4;
    double work = 0;
    qmp.peer_work = [&] { return c.works ? work += 1 : work; };
    ASSERT_EQ(qmp.connect(sock(), 5.0), 0) << qmp.last_error;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(qmp.run_job("snapshot-save", json{{"job-id", "save"}}, "save", 30.0), c.rc)
        << qmp.last_error;
    double took = seconds_since(t0);
    EXPECT_GE(took, c.min_s);
    EXPECT_LE(took, c.max_s);
    EXPECT_EQ(qmp.silence_over(), !c.works);
  }
}

}  // namespace
