// The typed QMP commands on canned replies: what each sends, and what it
// makes of the answer, including answers that lack what they should hold.
#include "vm/qemu/qmp_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/scratch_dir.h"
#include "support/error_numbers.h"
#include "tests/vm/qmp_peer.h"

namespace {

using namespace qmp_test;
using qemu::QMP_CLIENT;

// One row of the command table: `script` follows the handshake, `call` runs on a newly connected
// client, and its result must equal `rc`. Just the last request is compared, so for a call that
// sends several it shows how far the sequence got.
struct COMMAND_CASE {
  const char* name;
  std::function<int(QMP_CLIENT&)> call;
  std::vector<Step> script;  // after the handshake
  json request;              // the last request the peer saw, without its id
  int rc;
};

// sock() gives the same path throughout one test, so a test that starts several peers has to
// unlink it between them.
class QmpCommandsTest : public ::testing::Test {
 protected:
  tq_test::ScratchDir dir{"qmp_commands"};
  std::string sock() { return dir.file("qmp.sock"); }
};

TEST_F(QmpCommandsTest, EachCommandSendsItsRequestAndReadsItsReply) {
  // The lambdas in the table write their answers here by reference. Both are cleared before each
  // row, so a value left by an earlier row cannot satisfy a later check.
  std::string status;
  std::vector<std::string> names;
  const json running = {{"return", {{"status", "running"}, {"running", true}}}};
  // Asking for hd0 must give tq_1 and tq_saved: hd0-file has no image, the middle snapshot of hd0
  // has an id but no name and is passed over, and x belongs to fd0.
  const json nodes = {
      {"return",
       json::array(
           {{{"node-name", "hd0-file"}},
            {{"node-name", "hd0"},
             {"image",
              {{"snapshots",
                json::array({{{"name", "tq_1"}}, {{"id", "2"}}, {{"name", "tq_saved"}}})}}}},
            {{"node-name", "fd0"}, {"image", {{"snapshots", {{{"name", "x"}}}}}}}})}};
  // The three cont_after_migration rows fix its retry rule. A refusal is followed by query-status:
  // under finish-migrate the command is tried again, and under guest-panicked it ends with
  // ERR_EXEC. The first postmigrate still earns one more cont, since the migration may have ended
  // between the refusal and the query; a refusal after that is final. So the first row sends cont,
  // query-status, cont, query-status, cont and ends on cont, while the two failing rows end on
  // query-status.
  const std::vector<COMMAND_CASE> cases = {
      {"status",
       [&](QMP_CLIENT& c) { return qemu::qmp::query_status(c, 5, status); },
       {reply("query-status", running)},
       {{"execute", "query-status"}},
       0},
      {"status without its state is a bad reply",
       [&](QMP_CLIENT& c) { return qemu::qmp::query_status(c, 5, status); },
       {reply("query-status", {{"return", {{"running", true}}}})},
       {{"execute", "query-status"}},
       ERR_BAD_FORMAT},
      {"stop",
       [](QMP_CLIENT& c) { return qemu::qmp::stop(c, 5); },
       {ok("stop")},
       {{"execute", "stop"}},
       0},
      {"cont refused",
       [](QMP_CLIENT& c) { return qemu::qmp::cont(c, 5); },
       {reply("cont", {{"error", {{"class", "GenericError"}, {"desc", "no"}}}})},
       {{"execute", "cont"}},
       ERR_EXEC},
      {"cont after a migration, while QEMU still finishes it",
       [](QMP_CLIENT& c) { return qemu::qmp::cont_after_migration(c, 5); },
       {reply("cont",
              {{"error", {{"class", "GenericError"}, {"desc", "Migration is not finalized yet"}}}}),
        reply("query-status", {{"return", {{"status", "finish-migrate"}, {"running", false}}}}),
        reply("cont",
              {{"error", {{"class", "GenericError"}, {"desc", "Migration is not finalized yet"}}}}),
        reply("query-status", {{"return", {{"status", "postmigrate"}, {"running", false}}}}),
        ok("cont")},
       {{"execute", "cont"}},
       0},
      {"cont after a migration, refused for another reason",
       [](QMP_CLIENT& c) { return qemu::qmp::cont_after_migration(c, 5); },
       {reply("cont", {{"error",
                        {{"class", "GenericError"},
                         {"desc", "Resetting the Virtual Machine is required"}}}}),
        reply("query-status", {{"return", {{"status", "guest-panicked"}, {"running", false}}}})},
       {{"execute", "query-status"}},
       ERR_EXEC},
      {"cont after a migration, refused again once it has ended",
       [](QMP_CLIENT& c) { return qemu::qmp::cont_after_migration(c, 5); },
       {reply("cont", {{"error", {{"class", "GenericError"}, {"desc", "locked"}}}}),
        reply("query-status", {{"return", {{"status", "postmigrate"}, {"running", false}}}}),
        reply("cont", {{"error", {{"class", "GenericError"}, {"desc", "locked"}}}}),
        reply("query-status", {{"return", {{"status", "postmigrate"}, {"running", false}}}})},
       {{"execute", "query-status"}},
       ERR_EXEC},
      {"link down",
       [](QMP_CLIENT& c) { return qemu::qmp::set_link(c, "nic0", false, 5); },
       {ok("set_link")},
       {{"execute", "set_link"}, {"arguments", {{"name", "nic0"}, {"up", false}}}},
       0},
      {"disk snapshot",
       [](QMP_CLIENT& c) { return qemu::qmp::disk_snapshot(c, "hd0", "tq_1", 5); },
       {ok("blockdev-snapshot-internal-sync")},
       {{"execute", "blockdev-snapshot-internal-sync"},
        {"arguments", {{"device", "hd0"}, {"name", "tq_1"}}}},
       0},
      {"floppy reinserted: four commands, the last closes the tray",
       [](QMP_CLIENT& c) { return qemu::qmp::reinsert_floppy(c, "fdd0", "fd0", 5); },
       {ok("blockdev-open-tray"), ok("blockdev-remove-medium"), ok("blockdev-insert-medium"),
        ok("blockdev-close-tray")},
       {{"execute", "blockdev-close-tray"}, {"arguments", {{"id", "fdd0"}}}},
       0},
      {"floppy reinsertion stops at the first refusal",
       [](QMP_CLIENT& c) { return qemu::qmp::reinsert_floppy(c, "fdd0", "fd0", 5); },
       {ok("blockdev-open-tray"),
        reply("blockdev-remove-medium", {{"error", {{"class", "GenericError"}, {"desc", "x"}}}})},
       {{"execute", "blockdev-remove-medium"}, {"arguments", {{"id", "fdd0"}}}},
       ERR_EXEC},
      {"snapshots of one node only",
       [&](QMP_CLIENT& c) { return qemu::qmp::node_snapshots(c, "hd0", 5, names); },
       {reply("query-named-block-nodes", nodes)},
       {{"execute", "query-named-block-nodes"}, {"arguments", {{"flat", true}}}},
       0},
      {"node list that is not a list is a bad reply",
       [&](QMP_CLIENT& c) { return qemu::qmp::node_snapshots(c, "hd0", 5, names); },
       {reply("query-named-block-nodes", {{"return", {{"node-name", "hd0"}}}})},
       {{"execute", "query-named-block-nodes"}, {"arguments", {{"flat", true}}}},
       ERR_BAD_FORMAT},
      {"save job",
       [](QMP_CLIENT& c) {
         // The job id tq-save is not an argument here: snapshot_save picks it, and the scripted
         // event and query-jobs answer must carry the same id or the wait would not end. The event
         // arrives ahead of the command's own reply, so a conclusion that early must not be lost.
         return qemu::qmp::snapshot_save(c, "tq_2", "hd0", {"hd0", "hd1"}, 5);
       },
       {ok("snapshot-save",
           event("JOB_STATUS_CHANGE", {{"id", "tq-save"}, {"status", "concluded"}})),
        reply("query-jobs",
              {{"return", json::array({{{"id", "tq-save"}, {"status", "concluded"}}})}}),
        ok("job-dismiss")},
       {{"execute", "job-dismiss"}, {"arguments", {{"id", "tq-save"}}}},
       0},
  };
  for (const COMMAND_CASE& c : cases) {
    SCOPED_TRACE(c.name);
    // bind() fails on a path that already exists, so the socket file of the previous row has to go
    // first.
    unlink(sock().c_str());
    status.clear();
    names.clear();
    ScriptedPeer peer(sock(), with_handshake(c.script));
    QMP_CLIENT qmp;
    ASSERT_EQ(qmp.connect(sock(), 5.0), 0) << qmp.last_error;
    EXPECT_EQ(c.call(qmp), c.rc) << qmp.last_error;
    // The peer records a request before it answers, so once the call has returned, every request
    // that got an answer is in this copy.
    std::vector<json> reqs = peer.requests();
    ASSERT_FALSE(reqs.empty());
    json last = reqs.back();
    // The client picks the id, so it is taken out before comparing. The rest must match exactly:
    // stop has to leave {"execute": "stop"}, and an empty "arguments" beside it would fail the
    // row.
    last.erase("id");
    EXPECT_EQ(last, c.request);
    if (std::string(c.name) == "status") {
      EXPECT_EQ(status, "running");
    }
    // The query-status that followed succeeded, yet last_error must still hold the text of the
    // refused cont, which tells the caller what is wrong.
    if (std::string(c.name) == "cont after a migration, refused for another reason") {
      EXPECT_NE(qmp.last_error.find("Resetting the Virtual Machine"), std::string::npos)
          << qmp.last_error;
    }
    if (std::string(c.name) == "snapshots of one node only") {
      EXPECT_EQ(names, (std::vector<std::string>{"tq_1", "tq_saved"}));
    }
  }
}

// Save and load name the node that holds the machine's state apart from the
// disks; delete has no state to name.
TEST_F(QmpCommandsTest, SnapshotJobsNameTheirStateNodeAndDevices) {
  const std::vector<std::string> disks = {"hd0", "hd1"};
  // `job` is the id the command gives its job, used to script the peer. `arguments` is compared
  // whole, so a "vmstate" sent with snapshot-delete would fail.
  struct JOB_CASE {
    const char* command;
    const char* job;
    std::function<int(QMP_CLIENT&)> call;
    json arguments;
  } cases[] = {
      {"snapshot-load",
       "tq-load",
       [&](QMP_CLIENT& c) { return qemu::qmp::snapshot_load(c, "tq_saved", "hd0", disks, 5); },
       {{"job-id", "tq-load"}, {"tag", "tq_saved"}, {"vmstate", "hd0"}, {"devices", disks}}},
      {"snapshot-delete",
       "tq-delete",
       [&](QMP_CLIENT& c) { return qemu::qmp::snapshot_delete(c, "tq_1", disks, 5); },
       {{"job-id", "tq-delete"}, {"tag", "tq_1"}, {"devices", disks}}},
  };
  for (const JOB_CASE& c : cases) {
    SCOPED_TRACE(c.command);
    unlink(sock().c_str());
    // The conclusion comes before the command's reply, then the job list is asked for and the job
    // dismissed. The event and the list both carry c.job, as the client ignores the conclusion of
    // other jobs.
    ScriptedPeer peer(
        sock(),
        with_handshake(
            {ok(c.command, event("JOB_STATUS_CHANGE", {{"id", c.job}, {"status", "concluded"}})),
             reply("query-jobs",
                   {{"return", json::array({{{"id", c.job}, {"status", "concluded"}}})}}),
             ok("job-dismiss")}));
    QMP_CLIENT qmp;
    ASSERT_EQ(qmp.connect(sock(), 5.0), 0) << qmp.last_error;
    EXPECT_EQ(c.call(qmp), 0) << qmp.last_error;
    std::vector<json> reqs = peer.requests();
    // Request 0 is the handshake's qmp_capabilities, so the job command is request 1; the size is
    // checked before indexing.
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[1]["execute"], c.command);
    EXPECT_EQ(reqs[1]["arguments"], c.arguments);
  }
}

// The state file reaches QEMU as a descriptor beside the getfd command: the
// peer must hold the very file (not a copy of a name), and the command must
// name it as migrate will.
TEST_F(QmpCommandsTest, GetfdPassesTheDescriptorWithTheCommand) {
  std::string file = dir.file("state");
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ScriptedPeer peer(sock(), with_handshake({ok("getfd"), ok("migrate")}));
  QMP_CLIENT qmp;
  ASSERT_EQ(qmp.connect(sock(), 5.0), 0) << qmp.last_error;
  ASSERT_EQ(qemu::qmp::pass_fd(qmp, "tq-state", fd, 5), 0) << qmp.last_error;
  ASSERT_EQ(qemu::qmp::migrate(qmp, "fd:tq-state", 5), 0) << qmp.last_error;
  // These numbers still belong to the peer, which closes them in its destructor, so they are
  // examined while it lives and not closed here.
  std::vector<int> got = peer.passed_fds();
  ASSERT_EQ(got.size(), 1u) << "one descriptor, with getfd only";
  struct stat mine, theirs;
  ASSERT_EQ(fstat(fd, &mine), 0);
  ASSERT_EQ(fstat(got[0], &theirs), 0);
  // A received descriptor may have any number; the same inode on the same device is what proves
  // that both refer to one file.
  EXPECT_EQ(mine.st_ino, theirs.st_ino);
  EXPECT_EQ(mine.st_dev, theirs.st_dev);
  std::vector<json> reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1]["arguments"], (json{{"fdname", "tq-state"}}));
  EXPECT_EQ(reqs[2]["arguments"], (json{{"uri", "fd:tq-state"}}));
  // pass_fd leaves the caller's descriptor open, as the fstat on it above shows, so the test
  // closes its own.
  close(fd);
}

// Waiting for a migration's state: the awaited one is taken, a failure or a
// cancel before it ends the wait with QEMU's reason, and the events that are
// not a migration's stay queued for the VM's poll.
TEST_F(QmpCommandsTest, WaitMigrationEndsAtItsStateOrAtAFailure) {
  auto mig = [](const char* st) { return event("MIGRATION", {{"status", st}}); };
  // In the first row the awaited state arrives and no further command is scripted, so success must
  // not need query-migrate. In the other two the wait asks query-migrate for the reason: "failed"
  // brings an error-desc that must reach last_error, while "cancelled" brings none and the state
  // itself must be named.
  struct CASE {
    const char* name;
    std::string events;
    std::vector<Step> after;  // the peer's steps after the events
    int rc;
    const char* error;  // part of last_error
  } cases[] = {
      {"reaches the pause",
       mig("setup") + mig("active") + event("STOP") + mig("pre-switchover"),
       {},
       0,
       ""},
      {"fails first",
       mig("setup") + event("STOP") + mig("failed"),
       {reply("query-migrate",
              {{"return", {{"status", "failed"}, {"error-desc", "No space left on device"}}}})},
       ERR_EXEC,
       "No space left on device"},
      {"cancelled first",
       mig("cancelled") + event("STOP"),
       {reply("query-migrate", {{"return", {{"status", "cancelled"}}}})},
       ERR_EXEC,
       "cancelled"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(sock().c_str());
    // The events go out ahead of migrate's reply, so they have arrived before wait_migration
    // starts. It must look at events already queued, not just at new ones.
    std::vector<Step> script = {ok("migrate", c.events)};
    script.insert(script.end(), c.after.begin(), c.after.end());
    ScriptedPeer peer(sock(), with_handshake(script));
    QMP_CLIENT qmp;
    ASSERT_EQ(qmp.connect(sock(), 5.0), 0) << qmp.last_error;
    ASSERT_EQ(qemu::qmp::migrate(qmp, "fd:x", 5), 0);
    EXPECT_EQ(qemu::qmp::wait_migration(qmp, "pre-switchover", 5), c.rc);
    if (c.rc) {
      EXPECT_NE(qmp.last_error.find(c.error), std::string::npos) << qmp.last_error;
    }
    // The result is ignored because the peer closes when its script ends, which can make this poll
    // fail; events received before that are still handed out by take_events().
    qmp.poll_events();
    std::deque<json> left = qmp.take_events();
    bool stop_kept = std::any_of(left.begin(), left.end(),
                                 [](const json& e) { return e.value("event", "") == "STOP"; });
    EXPECT_TRUE(stop_kept) << "another event was lost while waiting";
  }
  // Nothing comes: the wait ends at its deadline.
  unlink(sock().c_str());
  // The peer stays open for 1.5 s, well past the 0.3 s wait, so the result can only come from the
  // deadline and not from a closed connection.
  ScriptedPeer silent(sock(), with_handshake({ok("migrate"), hang(1500)}));
  QMP_CLIENT qmp;
  ASSERT_EQ(qmp.connect(sock(), 5.0), 0);
  ASSERT_EQ(qemu::qmp::migrate(qmp, "fd:x", 5), 0);
  EXPECT_EQ(qemu::qmp::wait_migration(qmp, "completed", 0.3), ERR_TIMEOUT);
}

// QEMU answers a command it cannot read with an error that has no id: the
// command's own reply never comes, so the client must not wait for it.
TEST_F(QmpCommandsTest, ErrorWithoutIdIsAProtocolFaultNotASilentWait) {
  // A null body makes the peer send just the raw error line, without an id. The 3 s hang outlasts
  // the 2 s deadline, so neither a close nor a late answer can end the command.
  ScriptedPeer peer(sock(),
                    with_handshake({reply("stop", json(),
                                          "{\"error\": {\"class\": \"GenericError\", \"desc\": "
                                          "\"JSON parse error, invalid keyword\"}}\r\n"),
                                    hang(3000)}));
  QMP_CLIENT qmp;
  ASSERT_EQ(qmp.connect(sock(), 5.0), 0) << qmp.last_error;
  // Waiting would end at the deadline instead (ERR_TIMEOUT).
  EXPECT_EQ(qemu::qmp::stop(qmp, 2.0), ERR_BAD_FORMAT);
  EXPECT_NE(qmp.last_error.find("JSON parse error"), std::string::npos) << qmp.last_error;
  // Unlike an error reply that carries the command's id, which gives ERR_EXEC and keeps the
  // connection, this one ends it.
  EXPECT_FALSE(qmp.is_connected());
}

}  // namespace
