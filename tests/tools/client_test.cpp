// The client stand-in, driven as a program: its slot layout read back with the
// runtime's and the init data's own code, and schedules played against a
// small program linked with the runtime (tq_client_probe).

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/scratch_dir.h"
#include "gtest/gtest.h"
#include "initdata/app_init_data.h"
#include "runtime/shmem.h"

namespace {

const std::string kClient = std::string(TQ_TOOLS_BIN_DIR) + "/tq_client";
const std::string kProbe = std::string(TQ_TOOLS_BIN_DIR) + "/tq_client_probe";

using tq_test::read_file;
using tq_test::write_file;

// Splits at newlines; a final newline adds no extra empty line, so "a\nb\n" gives two lines and
// empty text gives none. Record lines can therefore be counted without trimming.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The raw JSON value of "key" in a one-line object written by the client
// (a string comes back unescaped); "" when absent.
std::string field(const std::string& json, const std::string& key) {
  // The opening quote and the colon with one space belong to the search text, so "delay" does not
  // match inside "upload_delay". The first match wins: given a whole record file instead of one
  // line, the value comes from the earliest line that has the key.
  const std::string k = "\"" + key + "\": ";
  size_t p = json.find(k);
  if (p == std::string::npos) return "";
  p += k.size();
  // An array comes back as raw text up to the first closing bracket, for example ["off"] with its
  // quotes, and callers compare it in that form. Nested arrays are not handled.
  if (json[p] == '[') return json.substr(p, json.find(']', p) + 1 - p);
  if (json[p] != '"') {
    // Numbers, true, false and null run up to the next delimiter and come back as text, so a JSON
    // null is compared as "null" and differs from the empty string of an absent key.
    size_t e = json.find_first_of(",}]", p);
    return json.substr(p, e - p);
  }
  std::string out;
  // An escape is consumed together with the character after it, so an escaped quote does not end
  // the string.
  for (size_t i = p + 1; i < json.size() && json[i] != '"'; ++i) {
    if (json[i] != '\\') {
      out += json[i];
      continue;
    }
    char c = json[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 't') {
      out += '\t';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == 'u') {
      out += static_cast<char>(strtol(json.substr(i + 1, 4).c_str(), nullptr, 16));
      i += 4;
    } else {
      // A quote, a backslash or a slash after the backslash stands for itself.
      out += c;
    }
  }
  return out;
}

// What one run of the client left behind for a test to check. The pid is kept because the client
// replaces the forked child in place, so it is also the pid the client reports for itself.
struct ClientRun {
  pid_t pid = -1;
  // It is -1 when a signal ended the client, which the test of a client that kills itself relies
  // on.
  int status = -1;  // tq_client's exit status
  std::string out;  // its standard output (the report line)
  std::string err;
};

// Gives a test its own scratch folder, runs the client in it as a child process, and reads the
// slot's files back afterwards. The readers open the files again on each call, so they show
// whatever the slot holds at that moment. A test that runs several cases in one slot removes it
// between them, or lines of an earlier case would answer for a later one.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok());
    dir_ = scratch_.path();
    // The slot is just named here. Creating it is left to the client, except where a test has to
    // put a file in it beforehand.
    slot_ = dir_ + "/slot";
  }

  // Runs tq_client with the arguments and waits for it (at most limit s).
  // interrupt_after >= 0: SIGTERM to the client once that many seconds passed.
  ClientRun run_client(const std::vector<std::string>& args, double limit = 60,
                       double interrupt_after = -1) {
    ClientRun r;
    const std::string out_path = dir_ + "/client.out", err_path = dir_ + "/client.err";
    // The child's output goes to files instead of pipes, so the client cannot block on a full pipe
    // while the parent is busy polling.
    pid_t pid = fork();
    if (pid == 0) {
      // Truncating matters when a test calls this repeatedly: a message from the previous case
      // must not satisfy a search in the current one.
      int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      // The array borrows pointers from kClient and args, which stay alive until execv replaces
      // the process. execv needs the closing null pointer to find the end.
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(kClient.c_str()));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(kClient.c_str(), argv.data());
      // Reached when execv fails. _exit ends the forked copy of the test program without running
      // its exit handlers or flushing its buffered output a second time; the caller sees status
      // 126.
      _exit(126);
    }
    r.pid = pid;
    auto start = std::chrono::steady_clock::now();
    int st = 0;
    for (;;) {
      // WNOHANG returns at once with 0 while the client still runs, which leaves the loop free to
      // send the interrupt and to enforce the limit between polls.
      pid_t w = waitpid(pid, &st, WNOHANG);
      if (w == pid) break;
      double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // The time counts from the fork. Resetting the value to -1 makes this condition false from
      // then on, so SIGTERM is sent once and not at every 20 ms poll.
      if (interrupt_after >= 0 && elapsed >= interrupt_after) {
        kill(pid, SIGTERM);
        interrupt_after = -1;
      }
      // After SIGKILL the blocking waitpid reaps the child, and st then describes a death by
      // signal, so status becomes -1. The failure added here is not fatal: the output files are
      // still read and returned, which helps to explain the hang.
      if (std::chrono::steady_clock::now() - start > std::chrono::duration<double>(limit)) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        ADD_FAILURE() << "tq_client did not end within " << limit << " s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
  }

  std::vector<std::string> record() const {
    return lines_of(read_file(slot_ + "/client_record.jsonl"));
  }

  // Record lines of one event kind (and channel, when given), in order.
  std::vector<std::string> events(const std::string& event, const std::string& channel = "") const {
    std::vector<std::string> out;
    for (const std::string& l : record()) {
      // An empty channel accepts lines of all channels, including lines that have no such field.
      if (field(l, "event") == event && (channel.empty() || field(l, "channel") == channel)) {
        out.push_back(l);
      }
    }
    return out;
  }
  // The message bodies of the matching record lines, unescaped and in record order, so a whole
  // conversation can be compared as one vector.
  std::vector<std::string> texts(const std::string& event, const std::string& channel) const {
    std::vector<std::string> out;
    for (const std::string& l : events(event, channel)) out.push_back(field(l, "text"));
    return out;
  }
  std::vector<std::string> probe_log() const {
    return lines_of(read_file(slot_ + "/probe_log.txt"));
  }
  // The probe's log line for a command, "" when it never ran.
  std::string probe_result(const std::string& command) const {
    // The four added characters are " -> ", so "init -> 0 standalone=0" yields "0 standalone=0"
    // for "init". The first matching line wins: when a command ran in several runs, or twice in
    // one, the later results have to be taken from probe_log() directly.
    for (const std::string& l : probe_log()) {
      if (l.compare(0, command.size() + 4, command + " -> ") == 0)
        return l.substr(command.size() + 4);
    }
    return "";
  }

  tq_test::ScratchDir scratch_{"client"};
  std::string dir_;
  std::string slot_;
};

// With --prepare-only the client fills the slot and ends without a program to run. The results are
// then read with the runtime's own functions, so a disagreement about a format between the two
// sides shows up here.
TEST_F(ClientTest, PreparedSlotIsWhatTheRuntimeReads) {
  const std::string job = dir_ + "/job";
  // The nested folder checks that job files are copied with their folder structure, not just from
  // the top level.
  std::filesystem::create_directories(job + "/extra");
  write_file(job + "/vbox_job.xml", "<vbox_job><os_name>Linux26</os_name></vbox_job>\n");
  write_file(job + "/extra/notes.txt", "kept\n");
  const std::string settings = dir_ + "/settings.conf";
  // Covers the kinds of line a settings file may hold: a comment, plain values, dotted names for
  // nested settings, a value containing markup, a placeholder file given by name and size, and a
  // soft link given by name and target.
  write_file(settings,
             "# a comment line\n"
             "slot = 3\n"
             "client_pid = 4242\n"
             "checkpoint_period = 45.5\n"
             "wu_cpu_time = 12.25\n"
             "ncpus = 2\n"
             "fraction_done_start = 0.5\n"
             "result_name = wu_7_1\n"
             "authenticator = S3CRET-KEY\n"
             "proxy.http_server_name = proxy.example\n"
             "proxy.http_user_passwd = PR0XY-PASS\n"
             "pref.cpu_usage_limit = 40\n"
             "project_preferences = <color>red</color>\n"
             "file = vm_image.vdi 1048576\n"
             "soft_link = input_1 ../../projects/x/input_1\n");

  ClientRun r =
      run_client({"--slot", slot_, "--job", job, "--settings", settings, "--prepare-only"});
  ASSERT_EQ(r.status, 0) << r.err;

  // init_data.xml through the runtime's own parser.
  FILE* f = fopen((slot_ + "/init_data.xml").c_str(), "r");
  ASSERT_NE(f, nullptr);
  APP_INIT_DATA aid;
  EXPECT_EQ(parse_init_data_file(f, aid), 0);
  fclose(f);
  EXPECT_EQ(aid.slot, 3);
  EXPECT_EQ(aid.client_pid, 4242);
  // No shared-memory setting was given. A key of -1 goes with the mapped file checked below; the
  // System V tests expect a different key and no such file.
  EXPECT_EQ(aid.shm_key, -1);
  EXPECT_DOUBLE_EQ(aid.checkpoint_period, 45.5);
  EXPECT_DOUBLE_EQ(aid.wu_cpu_time, 12.25);
  EXPECT_DOUBLE_EQ(aid.ncpus, 2);
  EXPECT_DOUBLE_EQ(aid.fraction_done_start, 0.5);
  // Not in the settings, so this is the default end of the range, while the start was set to 0.5.
  EXPECT_DOUBLE_EQ(aid.fraction_done_end, 1);
  EXPECT_STREQ(aid.result_name, "wu_7_1");
  EXPECT_STREQ(aid.authenticator, "S3CRET-KEY");
  EXPECT_STREQ(aid.proxy_info.http_server_name, "proxy.example");
  EXPECT_DOUBLE_EQ(aid.global_preferences.cpu_usage_limit, 40);
  // Fatal on purpose: building a std::string from a null pointer below would crash the test
  // program.
  ASSERT_NE(aid.project_preferences, nullptr);
  EXPECT_NE(std::string(aid.project_preferences).find("<color>red</color>"), std::string::npos);
  EXPECT_GT(aid.host_info.p_ncpus, 0);

  // The segment: the mapped file, one empty SHARED_CHANNELS.
  void* p = nullptr;
  size_t size = 0;
  ASSERT_EQ(mmap_file_attach((slot_ + "/orvex_mmap_file").c_str(), &p, &size), 0);
  EXPECT_EQ(size, SHARED_CHANNELS_SIZE);
  // Both strings are built with an explicit length. The expected content is all zero bytes, which
  // a comparison of C strings would take as empty after the first byte.
  EXPECT_EQ(std::string(static_cast<char*>(p), size), std::string(SHARED_CHANNELS_SIZE, '\0'));
  mmap_file_detach(p, size);

  // Job files, placeholder and soft link.
  EXPECT_EQ(read_file(slot_ + "/vbox_job.xml"), read_file(job + "/vbox_job.xml"));
  EXPECT_EQ(read_file(slot_ + "/extra/notes.txt"), "kept\n");
  // The placeholder is checked by its size alone, the 1048576 bytes asked for in the settings.
  EXPECT_EQ(std::filesystem::file_size(slot_ + "/vm_image.vdi"), 1048576u);
  std::string physical;
  // The target is not created by this test, so resolving the link must give back its text as
  // written without needing the file to exist.
  EXPECT_EQ(orvex_resolve_logical_name((slot_ + "/input_1").c_str(), physical), 0);
  EXPECT_EQ(physical, "../../projects/x/input_1");

  // Secrets belong in init_data.xml only.
  std::string rec = read_file(slot_ + "/client_record.jsonl");
  // An empty record would pass both searches below, so finding the pid also proves that there is
  // text to search.
  EXPECT_EQ(field(rec, "client_pid"), "4242");
  EXPECT_EQ(rec.find("S3CRET"), std::string::npos);
  EXPECT_EQ(rec.find("PR0XY"), std::string::npos);
}

// Checks three ways to choose the pid that the task is told to watch: none at all, the client's
// own, or that of a separate live process. The task's view, the client's record and the process
// table have to agree.
TEST_F(ClientTest, ClientPidModes) {
  enum Kind { kZero, kClientItself, kOtherLiveProcess };
  struct Case {
    const char* setting;
    Kind kind;
  };
  const Case cases[] = {{"none", kZero}, {"self", kClientItself}, {"proxy", kOtherLiveProcess}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    // probe_result returns the first matching line, so a log left by the previous case would hide
    // the result of this one.
    std::filesystem::remove_all(slot_);
    ClientRun r = run_client({"--slot", slot_, "--set", std::string("client_pid=") + c.setting,
                              "--", kProbe, "init", "client_alive", "finish 0"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string init = probe_result("init");
    size_t at = init.find("client_pid=");
    ASSERT_NE(at, std::string::npos) << init;
    // 11 is the length of "client_pid="; atoi stops at the first character after the digits.
    int pid = atoi(init.c_str() + at + 11);
    EXPECT_EQ(std::to_string(pid), field(read_file(slot_ + "/client_record.jsonl"), "client_pid"));
    switch (c.kind) {
      case kZero:
        EXPECT_EQ(pid, 0);
        EXPECT_EQ(probe_result("client_alive"), "not alive");
        break;
      case kClientItself:
        EXPECT_EQ(pid, r.pid);
        EXPECT_EQ(probe_result("client_alive"), "alive");
        break;
      case kOtherLiveProcess:
        // The check with signal 0 below delivers nothing and just asks whether the pid exists. A
        // zombie still counts as existing, so the proxy must have been reaped as well as killed by
        // the time the client ends.
        EXPECT_NE(pid, r.pid);
        EXPECT_GT(pid, 0);
        EXPECT_EQ(probe_result("client_alive"), "alive");
        // The proxy does not outlive the session.
        EXPECT_NE(kill(pid, 0), 0);
        break;
    }
  }
}

// One session against a program that uses the runtime: control messages,
// heartbeat contents, preferences re-read, trickles both ways, uploads, the
// finish file, and secrets kept out of the record. Every state the task sees
// only for a while is ended by an event tied to the task's own mark, so a
// slow task on a loaded machine cannot miss it; the waits are long and end
// as soon as they succeed.
TEST_F(ClientTest, ScheduleRunAgainstRuntimeProgram) {
  const std::string schedule = dir_ + "/schedule";
  // An entry starting with @ waits for a file of that name, which the probe's "mark" command
  // makes. The two sides thus take turns: the probe sees the network suspended and marks
  // m_network, that releases "suspend", the probe sees this and marks m_suspended, and that
  // releases "resume" and "resume_network".
  write_file(schedule,
             "# time action args\n"
             "0.5 wss 1000\n"
             "0.5 max_wss 2000\n"
             "0.5 suspend_network\n"
             "@m_network suspend\n"
             "@m_suspended resume\n"
             "@m_suspended resume_network\n"
             "# the transient failure of out3 is followed by a success\n"
             "@m_out3_failed upload_status out3 0\n"
             "@m_out3_failed trickle_down x_trickle_down_1 hello there\n"
             "@m_out3_failed reread_app_info pref.cpu_usage_limit=25 authenticator=N3W-SECRET\n"
             "@m_asked quit\n"
             "@m_asked network_available\n");
  // The --live option produces the status line on standard error that is checked further down.
  std::vector<std::string> args = {"--slot", slot_, "--schedule", schedule, "--live"};
  // The upload settings fix the answers for out2 and out3; out1 has none and is expected to get 0.
  // The schedule later changes the answer for out3 from -189 to 0.
  for (const char* setting : {"authenticator=OLD-SECRET", "pref.cpu_usage_limit=50",
                              "upload_status.out2=-127", "upload_status.out3=-189"}) {
    args.push_back("--set");
    args.push_back(setting);
  }
  args.push_back("--");
  args.push_back(kProbe);
  // The probe runs these in order, one argument per command. A mark must follow the wait whose
  // success it announces, and "wait_upload out3 -189" must precede m_out3_failed, because that
  // mark releases the answer 0 which replaces the failure.
  for (const char* command : {"init",
                              "status 1 0.5 0.25",
                              "wait wss 30",
                              "wait network_suspended 30",
                              "mark m_network",
                              "wait suspended 30",
                              "mark m_suspended",
                              "wait resumed 30",
                              "wait network_resumed 30",
                              "trickle tv hi there",
                              "upload out1",
                              "upload out2",
                              "upload out3",
                              "wait_upload out1 0 30",
                              "wait_upload out2 -127 30",
                              "wait_upload out3 -189 30",
                              "mark m_out3_failed",
                              "trickle_down 30",
                              "wait reread 30",
                              "reread",
                              "request_network",
                              "mark m_asked",
                              "wait quit 30",
                              "wait_network 30",
                              "graphics http://localhost:1234/",
                              "status_retry 2 1 0.5 30",
                              "wait_upload out3 0 30",
                              "sleep 1.5",
                              "finish_notice 3 all done"}) {
    args.push_back(command);
  }
  // Several waits of up to 30 s may follow one another on a loaded machine, more than the default
  // limit of 60 s would allow.
  ClientRun r = run_client(args, 240);
  ASSERT_EQ(r.status, 0) << r.err;

  // A find result of 0 means that the line starts with this text, not merely that it contains it.
  EXPECT_EQ(probe_result("init").find("0 standalone=0"), 0u) << probe_result("init");
  EXPECT_NE(probe_result("init").find("cpu_usage_limit=50.000"), std::string::npos);
  for (const char* wait :
       {"wait wss 30", "wait network_suspended 30", "wait suspended 30", "wait resumed 30",
        "wait network_resumed 30", "wait reread 30", "wait quit 30", "wait_network 30"}) {
    // Compares the first two characters alone, since a result may go on after "ok", as the one for
    // "wait wss 30" does with its values.
    EXPECT_EQ(probe_result(wait).substr(0, 2), "ok") << wait;
  }
  for (const char* mark :
       {"mark m_network", "mark m_suspended", "mark m_out3_failed", "mark m_asked"}) {
    EXPECT_EQ(probe_result(mark), "0") << mark;
  }
  // The schedule sets both values at the same time, 0.5, and one result line has to show them
  // together.
  EXPECT_NE(probe_result("wait wss 30").find("wss=1000.000000 max_wss=2000.000000"),
            std::string::npos);
  EXPECT_NE(probe_result("reread").find("cpu_usage_limit=25.000"), std::string::npos);
  EXPECT_EQ(probe_result("wait_upload out1 0 30"), "0 ok");
  EXPECT_EQ(probe_result("wait_upload out2 -127 30"), "-127 ok");
  // The expected code is part of the command, so the two waits for out3 have separate log lines
  // and both the failure and the later success can be looked up.
  EXPECT_EQ(probe_result("wait_upload out3 -189 30"), "-189 ok");
  EXPECT_EQ(probe_result("wait_upload out3 0 30"), "0 ok");
  EXPECT_EQ(probe_result("trickle_down 30"), "x_trickle_down_1 hello there");
  EXPECT_EQ(probe_result("request_network"), "1");

  // Control messages went out in order and each was taken by the task.
  const std::vector<std::string> control = {"<suspend/>", "<resume/>", "<reread_app_info/>",
                                            "<quit/>", "<network_available/>"};
  EXPECT_EQ(texts("send", "control_in"), control);
  EXPECT_EQ(texts("taken", "control_in"), control);
  // Heartbeats carried the working-set values and the network flag only while asked.
  bool saw_suspend_network = false;
  for (const std::string& hb : texts("send", "heartbeat_in")) {
    // 13 is the length of "<heartbeat/>" plus its newline; other elements may follow it.
    EXPECT_EQ(hb.compare(0, 13, "<heartbeat/>\n"), 0) << hb;
    saw_suspend_network = saw_suspend_network || hb.find("<suspend_network/>") != std::string::npos;
  }
  EXPECT_TRUE(saw_suspend_network);
  // The last heartbeat comes after resume_network was played, so a flag still present here would
  // mean that it is not taken back.
  EXPECT_EQ(texts("send", "heartbeat_in").back().find("suspend_network"), std::string::npos);

  // What the task sent: statuses, the trickle file, uploads, the graphics address.
  std::vector<std::string> statuses = texts("recv", "status_out");
  // One status comes from "status" and one from "status_retry". The third number of "status 1 0.5
  // 0.25" is the fraction done, which appears in the message as 2.500000e-01.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_NE(statuses[0].find("<fraction_done>2.500000e-01</fraction_done>"), std::string::npos);
  EXPECT_EQ(texts("trickle_up", ""), std::vector<std::string>{"<variety>tv</variety>\nhi there"});
  EXPECT_FALSE(std::filesystem::exists(slot_ + "/trickle_up.xml"));
  EXPECT_FALSE(std::filesystem::exists(slot_ + "/.tq_client.trickle_up.xml"));
  EXPECT_EQ(
      texts("recv", "graphics_info_out"),
      std::vector<std::string>{"<web_graphics_url>http://localhost:1234/</web_graphics_url>"});
  EXPECT_EQ(read_file(slot_ + "/orvex_ufs_out2"), "<status>-127</status>\n");
  EXPECT_FALSE(std::filesystem::exists(slot_ + "/orvex_ufr_out1"));

  // The live line showed the last fraction done as a bar.
  EXPECT_NE(r.err.find("\rrun 1  "), std::string::npos) << r.err;
  // The bar has 20 cells, so a fraction of 0.5 fills 10 of them. The value comes from the
  // "status_retry" command, and the "sleep 1.5" after it gives the line time to be redrawn before
  // the task ends.
  EXPECT_NE(r.err.find("[##########----------]  50.0%"), std::string::npos) << r.err;
  // Beside it, the task's newest log line without its time stamp.
  EXPECT_NE(r.err.find("  called orvex_finish(3)"), std::string::npos) << r.err;

  // The report.
  std::string report = read_file(slot_ + "/client_report.json");
  // Compared line by line, so a difference in the final newline alone does not matter.
  EXPECT_EQ(lines_of(r.out), lines_of(report));
  EXPECT_EQ(field(report, "outcome"), "finished");
  // This and the next two values come from "finish_notice 3 all done": the status, the message and
  // the mark that it is a notice.
  EXPECT_EQ(field(report, "exit_status"), "3");
  EXPECT_EQ(field(report, "message"), "all done");
  EXPECT_EQ(field(report, "notice"), "true");
  EXPECT_EQ(field(report, "fraction_done"), "0.5");
  EXPECT_EQ(field(report, "trickles"), "1");
  // Counts the uploads the task asked for, not the answers: out3 was answered twice and still
  // counts once.
  EXPECT_EQ(field(report, "uploads"), "3");
  // An empty list means that no schedule entry was left waiting when the task ended.
  EXPECT_EQ(field(report, "unplayed"), "[]");

  // The new secret reached init_data.xml, and neither reached the record or report.
  EXPECT_NE(read_file(slot_ + "/init_data.xml").find("N3W-SECRET"), std::string::npos);
  // Searching for "SECRET" catches both the starting authenticator and the one that replaced it.
  for (const std::string& text : {read_file(slot_ + "/client_record.jsonl"), report}) {
    EXPECT_EQ(text.find("SECRET"), std::string::npos);
  }
}

TEST_F(ClientTest, RestartsAfterTemporaryExitCarryCpuTime) {
  struct Case {
    const char* name;
    // The most restarts the client may make, so a case can have at most one run more than this.
    int restarts;
    const char* exit_command;  // run in every run
    size_t expected_runs;
    const char* outcome;
  };
  // In the first case "once t" takes the temporary exit in run 1 alone; run 2 goes on to "finish
  // 0" and one of the two allowed restarts stays unused. In the second case both runs exit
  // temporarily and the limit of 1 ends the session. In the third no restart is allowed, so run 1
  // is also the last.
  const Case cases[] = {
      {"restart then finish", 2, "once t temp_exit 100 later", 2, "finished"},
      {"restart limit reached", 1, "temp_exit 100 later", 2, "temporary_exit"},
      {"no restart asked", 0, "temp_exit 100 later", 1, "temporary_exit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(slot_);
    // The probe asks for a delay of 100 in its temporary exit, but --restart-delay overrides it
    // with 0.2, which is also what the restart record must show. Without that the case would run
    // into the time limit.
    ClientRun r =
        run_client({"--slot", slot_, "--set", "wu_cpu_time=1.5", "--restarts",
                    std::to_string(c.restarts), "--restart-delay", "0.2", "--", kProbe, "init",
                    "status_retry 9 4.25 0.5 5", "sleep 0.3", c.exit_command, "finish 0"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string report = read_file(slot_ + "/client_report.json");
    EXPECT_EQ(field(report, "outcome"), c.outcome);
    EXPECT_EQ(events("start").size(), c.expected_runs);
    EXPECT_EQ(events("exit").size(), c.expected_runs);

    std::vector<std::string> inits;
    // The log grows across the runs of a case, so it holds one init line per run. They are
    // gathered here because probe_result would return the first one only.
    for (const std::string& l : probe_log()) {
      if (l.compare(0, 8, "init -> ") == 0) inits.push_back(l);
    }
    ASSERT_EQ(inits.size(), c.expected_runs);
    // The first run starts from the configured CPU time; later runs start from what the task
    // reported.
    EXPECT_NE(inits[0].find("wu_cpu_time=1.500"), std::string::npos) << inits[0];
    std::vector<std::string> restarts = events("restart");
    // A restart lies between two runs, hence one fewer than the runs, and none for a single run.
    ASSERT_EQ(restarts.size(), c.expected_runs - 1);
    if (c.expected_runs > 1) {
      // The checkpoint CPU time reported in run 1 is the next run's start.
      EXPECT_NE(inits[1].find("wu_cpu_time=4.250"), std::string::npos) << inits[1];
      // The elapsed time grows by the first run's wall time.
      size_t at = inits[1].find("starting_elapsed_time=");
      ASSERT_NE(at, std::string::npos) << inits[1];
      double first_wall = atof(field(events("exit")[0], "wall_time").c_str());
      EXPECT_GE(first_wall, 0.29);  // the run sleeps 0.3 s; the record rounds to ms
      // 22 is the length of "starting_elapsed_time=". The tolerance of 2 ms leaves room for the
      // rounding of the recorded wall time.
      EXPECT_NEAR(atof(inits[1].c_str() + at + 22), first_wall, 0.002) << inits[1];
      EXPECT_EQ(field(restarts[0], "delay"), "0.2");
      EXPECT_EQ(field(restarts[0], "wu_cpu_time"), "4.25");
    }
  }
}

// Drives a task to its end in different ways and checks how the report classifies it. The client
// itself must exit with 0 in all of these cases, even when the task was killed or the client was
// interrupted.
TEST_F(ClientTest, OutcomeOfEveryKindOfEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;  // options before "--"
    std::vector<std::string> probe;  // probe commands
    const char* outcome;
    // This and the signal are compared as raw JSON text, so "null" stands for a value that does
    // not apply.
    const char* exit_status;
    const char* signal;
    double interrupt_after = -1;  // SIGTERM to the client after this many seconds
    const char* unplayed = "[]";
  };
  // The entry "2:1 quit" belongs to run 2, which is not reached without a restart, and "@made+0.2"
  // means 0.2 s after the file made appears. Several rows end with signal 9 and differ just in the
  // outcome: a kill by the schedule is "killed", the end action gives "ended" and the wall-time
  // limit gives "timed_out".
  const Case cases[] = {
      {"plain exit, events of a later run and of a file never made not played",
       {"--event", "2:1 quit", "--event", "@never_made abort"},
       {"exit 7"},
       "exited",
       "7",
       "null",
       -1,
       "[\"2:1 quit\", \"@never_made abort\"]"},
      {"killed by the schedule", {"--event", "0.5 kill"}, {"sleep 30"}, "killed", "null", "9"},
      {"killed once the task made its mark",
       {"--event", "@made+0.2 kill"},
       {"sleep 0.5", "mark made", "sleep 30"},
       "killed",
       "null",
       "9"},
      {"terminated with a named signal",
       {"--event", "0.5 kill TERM"},
       {"sleep 30"},
       "killed",
       "null",
       "15"},
      {"session ended", {"--event", "0.5 end"}, {"sleep 30"}, "ended", "null", "9"},
      {"wall-time limit", {"--timeout", "1"}, {"sleep 30"}, "timed_out", "null", "9"},
      {"interrupted client asks the task to quit",
       {},
       {"init", "wait quit 10", "finish 0"},
       "finished",
       "0",
       "null",
       1},
      {"temporary exit file", {}, {"init", "temp_exit 600 Waiting"}, "temporary_exit", "0", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(slot_);
    std::vector<std::string> args = {"--slot", slot_};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back("--");
    args.push_back(kProbe);
    args.insert(args.end(), c.probe.begin(), c.probe.end());
    auto start = std::chrono::steady_clock::now();
    ClientRun r = run_client(args, 20, c.interrupt_after);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.status, 0) << r.err;
    // The stopped programs would sleep for 30 s, so finishing in under 10 s proves that they were
    // cut short and did not simply run out.
    EXPECT_LT(took, 10) << "the program was not stopped";
    std::string report = read_file(slot_ + "/client_report.json");
    EXPECT_EQ(field(report, "outcome"), c.outcome) << report;
    EXPECT_EQ(field(report, "exit_status"), c.exit_status) << report;
    EXPECT_EQ(field(report, "signal"), c.signal) << report;
    EXPECT_EQ(field(report, "unplayed"), c.unplayed) << report;
  }
  // The temporary-exit file's contents, from the last case.
  std::string report = read_file(slot_ + "/client_report.json");
  EXPECT_EQ(field(report, "delay"), "600");
  EXPECT_EQ(field(report, "reason"), "Waiting");
}

// The phases are told apart by the client's own record times of the start and
// of the actions, so a slow start on a loaded machine moves them all together.
TEST_F(ClientTest, HeartbeatsFollowSettingsAndSchedule) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool before, during, after;  // heartbeats sent before "off", between, after "on"
  };
  // With a period of 0.2 s, heartbeats are expected up to about 0.5 s, silence until 1.5 s, and
  // heartbeats again until the probe's 2.5 s sleep is over.
  const Case cases[] = {
      {"stopped and restarted",
       {"--event", "0.5 heartbeat off", "--event", "1.5 heartbeat on"},
       true,
       false,
       true},
      {"never sent", {"--set", "heartbeat=off"}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(slot_);
    std::vector<std::string> args = {"--slot", slot_, "--set", "heartbeat_period=0.2"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    for (const char* a : {"--", kProbe.c_str(), "init", "sleep 2.5", "exit 0"}) args.push_back(a);
    ClientRun r = run_client(args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto time_of = [](const std::string& line) { return atof(field(line, "t").c_str()); };
    ASSERT_EQ(events("exit").size(), 1u);
    // Both start at the exit time. In the case without actions they stay there, so the middle
    // phase is empty and a heartbeat sent while the task ran would count as "before", which that
    // case expects to be false.
    double off = time_of(events("exit")[0]), on = off;
    for (const std::string& l : events("action")) {
      // The argument list is compared as raw array text, since field does not unpack arrays.
      if (field(l, "args") == "[\"off\"]") off = time_of(l);
      if (field(l, "args") == "[\"on\"]") on = time_of(l);
    }
    bool before = false, during = false, after = false;
    double last = -1;
    for (const std::string& l : events("send", "heartbeat_in")) {
      double t = time_of(l);
      // A heartbeat with exactly the time of "off" counts for neither phase, because times rounded
      // to milliseconds cannot tell which came first. One with the time of "on" counts as after
      // it.
      before = before || t < off;
      during = during || (t > off && t < on);
      after = after || t >= on;
      // One heartbeat per period, not one per tick (the record rounds to ms).
      if (last >= 0) {
        // The bound is the period of 0.2 s less 1 ms for rounding. The long gap across the silent
        // phase passes too, as this is just a lower bound.
        EXPECT_GE(t - last, 0.199) << l;
      }
      last = t;
    }
    EXPECT_EQ(before, c.before);
    EXPECT_EQ(during, c.during);
    EXPECT_EQ(after, c.after);
  }
}

TEST_F(ClientTest, UploadIsAnsweredAfterTheConfiguredDelay) {
  ClientRun r = run_client({"--slot", slot_, "--set", "upload_delay=1.5", "--", kProbe, "init",
                            "upload out1", "wait_upload out1 0 30", "exit 0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(probe_result("wait_upload out1 0 30"), "0 ok");
  std::vector<std::string> requests = events("upload_request"), answers = events("upload_status");
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(answers.size(), 1u);
  // Both times come from the client's record, so the start-up time of the task does not enter into
  // the difference.
  EXPECT_GE(atof(field(answers[0], "t").c_str()) - atof(field(requests[0], "t").c_str()), 1.5);
}

TEST_F(ClientTest, ClientDeathIsNoticedByTheTask) {
  // With a proxy client pid, "die" kills the pid the task watches and stops
  // every message; the runtime probes the pid every ten seconds.
  ClientRun r = run_client({"--slot", slot_, "--set", "client_pid=proxy", "--event", "1 die", "--",
                            kProbe, "init", "wait no_heartbeat 60", "finish 0"},
                           120);
  // Here the client outlives its supposed death: the proxy is what gets killed, so the client can
  // still see the task finish, write the report and exit with 0.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(probe_result("wait no_heartbeat 60"), "ok");
  EXPECT_EQ(field(read_file(slot_ + "/client_report.json"), "outcome"), "finished");

  // Nothing was sent after the death.
  double died = -1;
  for (const std::string& l : record()) {
    if (field(l, "event") == "action" && field(l, "action") == "die")
      died = atof(field(l, "t").c_str());
    if (died >= 0 && field(l, "event") == "send") ADD_FAILURE() << "sent after death: " << l;
  }
  // Also fails when no "die" action was recorded at all, because the value is then still -1.
  EXPECT_GE(died, 1.0);
}

TEST_F(ClientTest, SystemVSegmentIsServedAndRemoved) {
  ClientRun r = run_client({"--slot", slot_, "--set", "shm_key=sysv", "--", kProbe, "init",
                            "status 3 2 0.75", "sleep 0.5", "finish 0"});
  ASSERT_EQ(r.status, 0) << r.err;
  // at() throws when no line was recorded, which fails the test instead of reading past an empty
  // vector.
  std::string prepared = events("prepared").at(0);
  int key = atoi(field(prepared, "shm_key").c_str());
  EXPECT_NE(key, -1);
  EXPECT_NE(probe_result("init").find("shm_key=" + std::to_string(key)), std::string::npos);
  EXPECT_NE(probe_result("init").find("standalone=0"), std::string::npos);
  std::vector<std::string> statuses = texts("recv", "status_out");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_NE(statuses[0].find("<fraction_done>7.500000e-01</fraction_done>"), std::string::npos);
  // In this mode the mapped file must not exist beside the segment, or it would be unclear which
  // of the two carried the messages.
  EXPECT_FALSE(std::filesystem::exists(slot_ + "/orvex_mmap_file"));
  errno = 0;
  // Without IPC_CREAT and with size 0 this is a pure lookup. errno is cleared before it so that
  // ENOENT, meaning no segment with this key, can be attributed to this call.
  EXPECT_LT(shmget(key, 0, 0), 0) << "the segment outlived the session";
  EXPECT_EQ(errno, ENOENT);
}

// Whether pid is gone (or only a zombie waiting for its new parent), within
// limit seconds.
bool process_ends(pid_t pid, double limit) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::string text = tq_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain some. Searching from the end finds the right one, as in "123 (a)b) Z".
    size_t paren = text.rfind(')');
    // An empty text means that the process entry is gone. A zombie has ended but keeps its entry
    // until it is reaped, so it counts as ended too; a check with signal 0 would still call it
    // alive.
    if (text.empty() || (paren != std::string::npos && text.compare(paren, 3, ") Z") == 0))
      return true;
    if (std::chrono::steady_clock::now() - start > std::chrono::duration<double>(limit))
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TEST_F(ClientTest, ProcessesLeftInTheTasksGroupEndWithTheRun) {
  const std::string program = dir_ + "/leaves_child";
  // The script leaves a background process behind and exits at once with 4. The relative path puts
  // the child's pid into the slot, since that is the program's working folder.
  write_file(program, "#!/bin/sh\nsleep 120 &\necho $! > child.pid\nexit 4\n");
  chmod(program.c_str(), 0755);
  ClientRun r = run_client({"--slot", slot_, "--", program});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(field(read_file(slot_ + "/client_report.json"), "exit_status"), "4");
  pid_t child = atoi(read_file(slot_ + "/child.pid").c_str());
  ASSERT_GT(child, 0);
  // The child would sleep for 120 s, so ending within 20 s shows that it was stopped and did not
  // just finish.
  bool ended = process_ends(child, 20);
  // Cleans up before the failure is reported, so a failing test leaves no stray process.
  if (!ended) kill(child, SIGKILL);
  EXPECT_TRUE(ended) << "the task's child outlived the session";
}

// A client that really dies leaves no System V segment behind, while the task
// it served keeps its attachment and notices the client gone on its own.
TEST_F(ClientTest, ClientThatKillsItselfLeavesNoSegment) {
  ClientRun r = run_client({"--slot", slot_, "--set", "shm_key=sysv", "--event", "1 die", "--",
                            kProbe, "init", "wait no_heartbeat 60", "finish 0"});
  // run_client reports -1 for an end by signal; a client that had survived its own "die" would
  // give an exit status.
  EXPECT_EQ(r.status, -1) << "the client did not kill itself";
  ASSERT_EQ(events("prepared").size(), 1u);
  ASSERT_EQ(events("start").size(), 1u);
  int key = atoi(field(events("prepared")[0], "shm_key").c_str());
  pid_t task = atoi(field(events("start")[0], "pid").c_str());
  ASSERT_NE(key, -1);
  // The task may still be attached at this point. On Linux a segment marked for removal can no
  // longer be found by its key, even though attached processes go on using it.
  errno = 0;
  EXPECT_LT(shmget(key, 0, 0), 0) << "the segment outlived the client";
  EXPECT_EQ(errno, ENOENT);

  // The orphaned task sees the client's pid vanish (probed every ten seconds).
  bool ended = process_ends(task, 90);
  if (!ended) kill(task, SIGKILL);
  EXPECT_TRUE(ended);
  EXPECT_EQ(probe_result("init").find("0 standalone=0"), 0u) << probe_result("init");
  EXPECT_EQ(probe_result("wait no_heartbeat 60"), "ok");
}

TEST_F(ClientTest, ProgramEnvironmentAndLookup) {
  // A program found by bare name through the prepended folder, started in the
  // slot with the environment asked for.
  const std::string bin = dir_ + "/bin";
  std::filesystem::create_directories(bin);
  write_file(bin + "/envdump", "#!/bin/sh\npwd > env.txt\nenv >> env.txt\n");
  chmod((bin + "/envdump").c_str(), 0755);
  // Set in the test program's own environment, so the client inherits it and has something to
  // remove. It is unset right after the run, before an assertion can leave the test early.
  setenv("TQ_CLIENT_TEST_DROP", "present", 1);
  ClientRun r = run_client({"--slot", slot_, "--path-prepend", bin, "--env", "TQ_MARK=on",
                            "--unset-env", "TQ_CLIENT_TEST_DROP", "--", "envdump"});
  unsetenv("TQ_CLIENT_TEST_DROP");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = lines_of(read_file(slot_ + "/env.txt"));
  ASSERT_FALSE(lines.empty());
  // Both paths are made canonical, because the scratch folder may be reached through a symbolic
  // link and pwd may print it differently.
  EXPECT_EQ(std::filesystem::canonical(lines[0]), std::filesystem::canonical(slot_));
  // "dropped" starts true and a single matching line makes it false; the other two start false and
  // need one match.
  bool mark = false, dropped = true, path_first = false;
  for (const std::string& l : lines) {
    mark = mark || l == "TQ_MARK=on";
    // 20 is the length of the name with its equals sign, so a longer name with the same beginning
    // would not match. The path check below likewise includes the colon, to match the whole first
    // folder.
    dropped = dropped && l.compare(0, 20, "TQ_CLIENT_TEST_DROP=") != 0;
    path_first = path_first || l.compare(0, 5 + bin.size() + 1, "PATH=" + bin + ":") == 0;
  }
  EXPECT_TRUE(mark);
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(path_first);
  // The script does not use the runtime and leaves no finish file, so a status of 0 still counts
  // as "exited" and not "finished".
  EXPECT_EQ(field(read_file(slot_ + "/client_report.json"), "outcome"), "exited");
}

TEST_F(ClientTest, BadInvocationsAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // 2 for a command line that is refused, 1 when the command line is accepted but the program
    // cannot be found or started.
    int status;
    const char* message;
  };
  const std::string slot = dir_ + "/refused";
  const std::string not_executable = dir_ + "/plain.txt";
  // Unlike the scripts of other tests, this file gets no chmod, so it exists but cannot be
  // executed.
  write_file(not_executable, "not a program\n");
  // Two of the cases use names containing "../", which would lead out of the slot: one as a
  // trigger file and one as a trickle-down file.
  const Case cases[] = {
      {"no slot", {"--", "/bin/true"}, 2, "--slot is required"},
      {"no program", {"--slot", slot}, 2, "no program"},
      {"unknown setting",
       {"--slot", slot, "--set", "colour=red", "--", "/bin/true"},
       2,
       "unknown setting: colour"},
      {"unknown action",
       {"--slot", slot, "--event", "1 explode", "--", "/bin/true"},
       2,
       "unknown action"},
      {"bad time", {"--slot", slot, "--event", "soon quit", "--", "/bin/true"}, 2, "bad time"},
      {"trigger file outside the slot",
       {"--slot", slot, "--event", "@../x quit", "--", "/bin/true"},
       2,
       "bad trigger file"},
      {"trickle-down name",
       {"--slot", slot, "--event", "1 trickle_down ../x", "--", "/bin/true"},
       2,
       "trickle_down"},
      {"missing program", {"--slot", slot, "--", "no-such-program-here"}, 1, "not found"},
      {"program not executable", {"--slot", slot, "--", not_executable}, 1, "cannot start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRun r = run_client(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace

namespace {

// Until the guest shows a sign of life in the log the live line says
// "booting"; the newest message is shown whole, its end on a second row.
TEST_F(ClientTest, LiveLineShowsBootingAndTheWholeMessage) {
  const std::string program = dir_ + "/task.sh";
  // The script plays a task that writes its log in three steps. The pauses give the live line time
  // to be redrawn in each state: started, setting up with an overlong message, and then the
  // guest's first line.
  write_file(program,
             "#!/bin/sh\n"
             "echo '2027-01-01 00:00:00 (1): tanquil (7.5.26163): starting' >> stderr.txt\n"
             "sleep 1.5\n"
             "echo '2027-01-01 00:00:01 (1): Setting up the VM with a message far too long to "
             "fit beside the bar, ending in END-OF-MESSAGE' >> stderr.txt\n"
             "sleep 1.5\n"
             "echo '2027-01-01 00:00:02 (1): Guest Log: hello' >> stderr.txt\n"
             "sleep 1.5\n");
  chmod(program.c_str(), 0755);
  // The line of an earlier run is there before the start: no sign of this
  // run's guest.
  std::filesystem::create_directories(slot_);
  // If old log lines counted, the display would say "running" from the start and the search for
  // "booting" below would fail.
  write_file(slot_ + "/stderr.txt", "2026-12-31 23:00:00 (9): Guest Log: from before\n");
  ClientRun r = run_client({"--slot", slot_, "--live", "--quiet", "--", program});
  ASSERT_EQ(r.status, 0) << r.err;
  size_t booting = r.err.find("run 1  booting ");
  size_t end = r.err.find("END-OF-MESSAGE");
  size_t hello = r.err.find("Guest Log: hello");
  size_t running = r.err.find("run 1  running ");
  // These must be fatal. A failed search gives the largest possible size, which would pass a check
  // such as "running is after the message".
  ASSERT_NE(booting, std::string::npos) << r.err;
  ASSERT_NE(end, std::string::npos) << r.err;
  ASSERT_NE(hello, std::string::npos) << r.err;
  ASSERT_NE(running, std::string::npos) << r.err;
  EXPECT_LT(booting, end);
  // Running only from the redraw that shows the guest's own line.
  EXPECT_GT(running, end) << r.err;
  EXPECT_LT(running, hello) << r.err;
  EXPECT_EQ(r.err.find("Guest Log: hello"), r.err.find("Guest Log: hello", running)) << r.err;
  // The end of the long message is on a row of its own, cleared to the width.
  size_t row = r.err.rfind("\n\r", end);
  ASSERT_NE(row, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\r', row + 2) > end, true) << r.err;
}

TEST_F(ClientTest, CheckpointOffsetReachesTheProgram) {
  const std::string program = dir_ + "/env.sh";
  // The shell form with "-unset" prints that word only when the variable is not set at all, so an
  // offset of 0 and an absent one can be told apart.
  write_file(program, "#!/bin/sh\necho \"${TANQUIL_CHECKPOINT_OFFSET-unset}\" > offset.txt\n");
  chmod(program.c_str(), 0755);
  struct Case {
    std::vector<std::string> option;
    int status;
    const char* seen;  // null: the program did not run
  } cases[] = {
      {{"--checkpoint-offset", "5"}, 0, "5\n"},
      {{"--checkpoint-offset", "0"}, 0, "0\n"},
      {{}, 0, "unset\n"},
      {{"--checkpoint-offset", "600"}, 2, nullptr},
      {{"--checkpoint-offset", "2.5"}, 2, nullptr},
      {{"--checkpoint-offset", "-1"}, 2, nullptr},
  };
  for (const Case& c : cases) {
    // back() must not be called on an empty vector, hence the separate name for the case without
    // an option.
    SCOPED_TRACE(c.option.empty() ? "none" : c.option.back());
    // Without this, a refused case would find the offset.txt of an earlier one and look as if its
    // program had run.
    std::filesystem::remove_all(slot_);
    std::vector<std::string> args = {"--slot", slot_, "--quiet"};
    args.insert(args.end(), c.option.begin(), c.option.end());
    args.insert(args.end(), {"--", program});
    ClientRun r = run_client(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.seen) {
      EXPECT_EQ(read_file(slot_ + "/offset.txt"), c.seen);
    } else {
      EXPECT_FALSE(std::filesystem::exists(slot_ + "/offset.txt"));
    }
  }
}

}  // namespace
