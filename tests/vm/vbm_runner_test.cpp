// Tests of the VBoxManage command runner: against small fake programs where a
// test needs to see the child from inside, and against the hypervisor
// stand-in (its call log shows every call's arguments, times and parent).
#include "vm/vbox/vbm_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/scratch_dir.h"
#include "common/stderr_capture.h"
#include "support/error_numbers.h"
#include "support/log_line_match.h"
#include "support/proc_util.h"
#include "tests/vm/sim_clock.h"

namespace {

constexpr auto& read_text = tq_test::read_file;

void write_text(const std::string& path, const std::string& text, mode_t mode = 0644) {
  tq_test::write_file(path, text);
  chmod(path.c_str(), mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

int count_of(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) n++;
  return n;
}

// True once pid is gone or a zombie waiting for its new parent, within 2 s
// (a killed process takes a moment to die).
bool ends_soon(int pid) {
  for (int i = 0; i < 200; i++) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0)) {
      return true;
    }
    usleep(10000);
  }
  return false;
}

// One line of the stand-in's call log.
struct Call {
  double start = 0, duration = 0;
  int exit_status = 0;
  std::string code;
  int pid = 0, ppid = 0;
  std::vector<std::string> args;  // as received, "-q" included
};

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

std::vector<Call> read_calls(const std::string& path) {
  std::vector<Call> calls;
  std::istringstream in(read_text(path));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string x;
    while (std::getline(fields, x, '\t')) f.push_back(x);
    if (f.size() < 6) continue;
    Call c;
    c.start = std::stod(f[0]);
    c.duration = std::stod(f[1]);
    c.exit_status = std::stoi(f[2]);
    c.code = f[3];
    c.pid = std::stoi(f[4]);
    c.ppid = std::stoi(f[5]);
    for (size_t i = 6; i < f.size(); i++) c.args.push_back(unescape(f[i]));
    calls.push_back(c);
  }
  return calls;
}

// Standard error redirected to a file for the life of the object.
using CapturedStderr = tq_test::StderrCapture;

// A slot directory and a VirtualBox user home of the test's own, with the
// stand-in (or a fake of the test's) first on PATH.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.reset(new tq_test::ScratchDir("vbm"));
    ASSERT_TRUE(scratch_->ok());
    root_ = scratch_->path();
    slot_ = root_ + "/slot";
    home_ = root_ + "/vbox";
    fake_bin_ = root_ + "/bin";
    mkdir(slot_.c_str(), 0755);
    mkdir(home_.c_str(), 0755);
    mkdir(fake_bin_.c_str(), 0755);
    setenv("VBOX_USER_HOME", home_.c_str(), 1);
    const char* path = getenv("PATH");
    base_path_ = path ? path : "/usr/bin:/bin";
    use_stand_in();
    unsetenv(VBM_TIMEOUT_ENV);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    start_dir_ = cwd;
  }
  void TearDown() override {
    // Tests that work in the slot must not leave later ones in a removed
    // directory when the cases share one process.
    if (!start_dir_.empty()) {
      EXPECT_EQ(chdir(start_dir_.c_str()), 0);
    }
    setenv("PATH", base_path_.c_str(), 1);
    scratch_.reset();
  }

  void use_stand_in() {
    setenv("PATH", (std::string(TQ_SIM_BIN_DIR) + ":" + base_path_).c_str(), 1);
  }

  // Installs a fake VBoxManage (a shell script: test scaffolding only) and
  // puts it first on PATH.
  void use_fake(const std::string& script) {
    write_text(fake_bin_ + "/VBoxManage", "#!/bin/sh\n" + script, 0755);
    setenv("PATH", (fake_bin_ + ":" + base_path_).c_str(), 1);
  }

  void faults(const std::string& rules) { write_text(home_ + "/sim.conf", rules); }
  std::vector<Call> calls() { return read_calls(home_ + "/calls.log"); }

  std::string root_, slot_, home_, fake_bin_, base_path_, start_dir_;
  std::unique_ptr<tq_test::ScratchDir> scratch_;
};

// --- rendering and parsing --------------------------------------------------------

TEST(VbmCommandLineTest, QuotesWhatTheShellWouldInterpret) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "VBoxManage -q"},
      {{"showvminfo", "orvex_0123456789abcdef", "--machinereadable"},
       "VBoxManage -q showvminfo orvex_0123456789abcdef --machinereadable"},
      {{"modifyvm", "vm", "--natpf1", "rule,tcp,127.0.0.1,8080,,80"},
       "VBoxManage -q modifyvm vm --natpf1 rule,tcp,127.0.0.1,8080,,80"},
      {{"storageattach", "/slot dir/vm_image.vdi"},
       "VBoxManage -q storageattach \"/slot dir/vm_image.vdi\""},
      {{"--description", ""}, "VBoxManage -q --description \"\""},
      {{"a\"b"}, "VBoxManage -q \"a\\\"b\""},
      {{"$(touch x)"}, "VBoxManage -q \"\\$(touch x)\""},
      {{"`id`"}, "VBoxManage -q \"\\`id\\`\""},
      {{"back\\slash"}, "VBoxManage -q \"back\\\\slash\""},
      {{"it's;*&|<>"}, "VBoxManage -q \"it's;*&|<>\""},
  };
  for (const Case& c : cases) EXPECT_EQ(vbm_command_line(c.args), c.want);
}

TEST(VbmParseResultTest, CodesComeFromVBoxManageErrorLinesOnly) {
  const std::string e = "VBoxManage: error: ";
  struct Case {
    std::string output;
    unsigned int want;
  } cases[] = {
      {"", 0},
      {e + "something failed\nerror error\n", 0},
      {e + "Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component", 0x80BB0007u},
      {e + "code E_INVALIDARG (0X80070057) upper-case X is no code", 0},
      {e + "(0x80BB0001) then (0x80bb0007)", 0x80BB0001u},
      {e + "first\n" + e + "Details: code (0x80bb0001)\n" + e + "Context: (0x80bb0007)\n",
       0x80BB0001u},
      {e + "ends in a code (0x80004005", 0x80004005u},
      {e + "(0xnothex)", 0},
      {e + "RPC_S_SERVER_UNAVAILABLE", 0x800706BAu},
      {e + "code (0x80bb0007)\n" + e + "RPC_S_SERVER_UNAVAILABLE later", 0x800706BAu},
      {e + "x (0x7) y", 7},
      // Echoed values: a description or path holding a code, or a code on
      // a line VBoxManage did not write as an error.
      {"name=\"orvex_1\"\ndescription=\"wu_1 (0x80bb0007)\"\nVMState=\"running\"\n", 0},
      {"CfgFile=\"/slots/(0x80bb0007)/orvex_1.vbox\"\n", 0},
      {"Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component", 0},
      {"description=\"VBoxManage: error: (0x80bb0007)\"\n", 0},
      {"description=\"RPC_S_SERVER_UNAVAILABLE\"\n", 0},
      {"Warning: deprecated (0x80004005)\n" + e + "Details: code (0x80bb0001)\n", 0x80BB0001u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(vbm_parse_result(c.output), static_cast<int>(c.want));
  }
  EXPECT_EQ(VBM_E_SESSION_LOCKED, -2135228409);
}

// --- one command: process, descriptors, environment, failures ------------------------

// The command is our own child (no shell between us), sees LC_ALL=C and the
// rest of our environment, reads /dev/null, has its own process group, an
// empty signal mask, and none of our descriptors.
TEST_F(RunnerTest, ChildGetsCleanProcessState) {
  use_fake(
      "for fd in 3 4 5 6 7 8 9 57; do [ -e /proc/$$/fd/$fd ] && echo \"inherited fd $fd\"; done\n"
      "echo \"ppid=$PPID\"\n"
      "echo \"lc_all=$LC_ALL lang=$LANG home=$VBOX_USER_HOME\"\n"
      "echo \"pgrp=$(cut -d' ' -f5 /proc/$$/stat) pid=$$\"\n"
      // read with builtins only: the shell blocks signals around its forks
      "while read -r k v; do [ \"$k\" = SigBlk: ] && echo \"SigBlk: $v\"; done < /proc/$$/status\n"
      "echo \"stdin=$(readlink /proc/$$/fd/0)\"\n"
      "echo to-stderr >&2\n"
      "echo after\n");
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  setenv("LANG", "zh_CN.UTF-8", 1);
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  ASSERT_GE(dup2(leaked, 57), 0);
  ASSERT_GE(dup2(leaked, 5), 0);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGALRM);
  sigprocmask(SIG_BLOCK, &block, nullptr);

  std::string output;
  int rc = vbm_popen({"VBoxManage", "-q", "list"}, output);
  sigprocmask(SIG_UNBLOCK, &block, nullptr);
  close(57);
  close(5);
  close(leaked);

  EXPECT_EQ(rc, 0);
  EXPECT_NE(output.find("ppid=" + std::to_string(getpid()) + "\n"), std::string::npos) << output;
  EXPECT_NE(output.find("lc_all=C lang=zh_CN.UTF-8 home=" + home_ + "\n"), std::string::npos)
      << output;
  size_t at = output.find("pgrp=");
  ASSERT_NE(at, std::string::npos) << output;
  int pgrp = 0, pid = 0;
  ASSERT_EQ(sscanf(output.c_str() + at, "pgrp=%d pid=%d", &pgrp, &pid), 2) << output;
  EXPECT_EQ(pgrp, pid);  // a process group of its own
  at = output.find("SigBlk: ");
  ASSERT_NE(at, std::string::npos) << output;
  std::string mask = output.substr(at + 8, output.find('\n', at) - at - 8);
  EXPECT_TRUE(!mask.empty() && mask.find_first_not_of('0') == std::string::npos) << mask;
  EXPECT_NE(output.find("stdin=/dev/null\n"), std::string::npos) << output;
  // Neither our deliberately inheritable descriptors nor the runner's pipe.
  EXPECT_EQ(output.find("inherited fd"), std::string::npos) << output;
  // Both streams in one pipe, in order.
  EXPECT_NE(output.find("to-stderr\nafter\n"), std::string::npos) << output;
}

TEST_F(RunnerTest, CommandThatCannotStartIsAFailure) {
  struct Case {
    const char* name;
    const char* setup;  // "none", "not-executable", "directory"
    int want_errno;
  } cases[] = {
      {"no VBoxManage on PATH", "none", ENOENT},
      {"not executable", "not-executable", EACCES},
      {"a directory", "directory", EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bin = root_ + "/bin_" + c.setup;
    mkdir(bin.c_str(), 0755);
    if (!strcmp(c.setup, "not-executable")) write_text(bin + "/VBoxManage", "#!/bin/sh\n", 0644);
    if (!strcmp(c.setup, "directory")) mkdir((bin + "/VBoxManage").c_str(), 0755);
    setenv("PATH", bin.c_str(), 1);
    std::string command, output;
    CapturedStderr log(root_ + "/log.txt");
    int rc = vbm_run({"--version"}, command, output, "version", true, false, false);
    std::string logged = log.text();
    EXPECT_EQ(rc, ERR_FOPEN);
    EXPECT_EQ(count_of(logged, "vbm_popen popen failed! (" + std::to_string(c.want_errno) + ")."),
              1)
        << logged;
    EXPECT_NE(logged.find("Error in version for VM: -108\nCommand:\nVBoxManage -q --version\n"),
              std::string::npos)
        << logged;
  }
}

TEST_F(RunnerTest, HungCommandIsKilledWithItsProcessGroup) {
  // The fake leaves a background helper in its group holding the pipe open,
  // as a hung service client might.
  use_fake("sleep 300 &\necho $! > " + root_ + "/helper.pid\necho $$ > " + root_ +
           "/main.pid\nexec sleep 300\n");
  setenv(VBM_TIMEOUT_ENV, "1", 1);
  std::string output;
  CapturedStderr log(root_ + "/log.txt");
  double t0 = dtime();
  int rc = vbm_popen({"VBoxManage", "-q", "list", "hostinfo"}, output);
  double took = dtime() - t0;
  std::string logged = log.text();
  EXPECT_EQ(rc, ERR_TIMEOUT);
  EXPECT_GE(took, 0.95);
  EXPECT_LT(took, 5);
  EXPECT_NE(logged.find("did not finish within 1 seconds"), std::string::npos) << logged;
  for (const char* f : {"/helper.pid", "/main.pid"}) {
    int pid = atoi(read_text(root_ + f).c_str());
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(ends_soon(pid)) << f;
  }
}

TEST_F(RunnerTest, HungStandInCallCountsAsTimeoutAndIsRetried) {
  faults("on list hostinfo: hang 60 times 1\n");
  // Long enough that the retry, a normal call, never reaches it on a loaded
  // machine (sanitizer builds, many tests at once).
  setenv(VBM_TIMEOUT_ENV, "3", 1);
  std::string command, output;
  vmtest::SIM_CLOCK clock;
  int rc = vbm_run({"list", "hostinfo"}, command, output, "host info", false, true, false,
                   std::string(), clock);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(output.find("Processor count:"), std::string::npos) << output;
  EXPECT_EQ(clock.pauses, std::vector<double>{1.0}) << "one pause before the retry";
  // The hang writes its line when it starts waiting; the retry is a full call.
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].exit_status, -1);
  EXPECT_TRUE(ends_soon(c[0].pid)) << "the hung call still runs";
  EXPECT_EQ(c[1].exit_status, 0);
}

// A command that fails without printing a code is told by its exit status or
// the signal that ended it; a code, or a plain warning, still decides.
TEST_F(RunnerTest, FailureWithoutACodeIsToldByItsExitStatus) {
  struct Case {
    const char* rule;
    int want;
    const char* logged;  // "" for nothing logged
  } cases[] = {
      {"on list hostinfo: exit 2 Unknown option: --long\n", VBM_E_COMMAND_FAILED,
       "ERROR: VBoxManage failed with exit status 2: VBoxManage -q list hostinfo\n"},
      {"on list hostinfo: exit 126\n", VBM_E_COMMAND_FAILED, "failed with exit status 126"},
      {"on list hostinfo: signal KILL\n", VBM_E_COMMAND_FAILED,
       "ERROR: VBoxManage was killed by signal 9: VBoxManage -q list hostinfo\n"},
      {"on list hostinfo: signal SEGV\n", VBM_E_COMMAND_FAILED, "killed by signal 11"},
      {"on list hostinfo: fail 0x80bb0003\n", static_cast<int>(0x80bb0003u), ""},
      {"on list hostinfo: warn the module is old\n", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    faults(c.rule);
    std::string output;
    CapturedStderr log(root_ + "/log.txt");
    int rc = vbm_popen({"VBoxManage", "-q", "list", "hostinfo"}, output);
    std::string logged = log.text();
    EXPECT_EQ(rc, c.want) << output;
    if (*c.logged) {
      EXPECT_EQ(count_of(logged, c.logged), 1) << logged;
    } else {
      EXPECT_EQ(logged.find("ERROR"), std::string::npos) << logged;
    }
  }
}

// --- arguments reach VBoxManage unchanged, and the replay file replays them -------------

TEST_F(RunnerTest, HostileArgumentsReachTheStandInAsOneArgumentAndReplay) {
  const std::string name = "a b\"c$(touch x)`touch y`;touch z \\ 'q' *";
  ASSERT_EQ(chdir(slot_.c_str()), 0);
  std::string command, output;
  int rc = vbm_run({"showvminfo", name, "--machinereadable"}, command, output, "VM state", false,
                   false, true);
  EXPECT_EQ(rc, static_cast<int>(0x80BB0001u)) << output;
  EXPECT_EQ(command, vbm_command_line({"showvminfo", name, "--machinereadable"}));
  EXPECT_EQ(command.rfind("VBoxManage -q ", 0), 0u);

  // Replay the traced line under sh: the same call, and still no file made.
  std::string replay = read_text(slot_ + "/vbox_replay.txt");
  EXPECT_EQ(replay, command + "\n");
  std::string sh = "cd '" + slot_ + "' && sh ./vbox_replay.txt >/dev/null 2>&1";
  system(sh.c_str());

  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  std::vector<std::string> want = {"-q", "showvminfo", name, "--machinereadable"};
  EXPECT_EQ(c[0].args, want);
  EXPECT_EQ(c[1].args, want);
  EXPECT_EQ(c[0].ppid, getpid());  // one process per command: no shell in between
  for (const char* f : {"x", "y", "z"}) {
    EXPECT_FALSE(exists(slot_ + "/" + f)) << f;
    EXPECT_FALSE(exists(root_ + "/" + f)) << f;
  }
}

// Every line of vbox_replay.txt must give VBoxManage the very same argument
// vector when a developer runs the file under sh (dash) or bash: blanks,
// newlines, quotes, every character with a meaning to the shell, bytes of 0x80
// and above.
TEST_F(RunnerTest, ReplayLineGivesTheSameArgumentsUnderEveryShell) {
  std::string all_bytes;
  for (int b = 1; b < 256; b++) all_bytes += static_cast<char>(b);
  std::vector<std::string> each_punct;
  for (char c : std::string("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~ \t\n")) {
    each_punct.push_back(std::string(1, c));
  }
  const std::vector<std::vector<std::string>> cases = {
      {"showvminfo", all_bytes, "--machinereadable"},
      each_punct,
      {"line one\nline two", "\n", "\n\n", "ends in newline\n", "\\\n", "x\\", "\\"},
      {"$HOME", "${HOME}", "$((1+1))", "$(id)", "`id`", "$", "$$", "$1", "$@", "$*"},
      {"'", "''", "\"", "\"\"", "it's", "a\"b'c"},
      {"#not a comment", "~", "~root", "*", "?", "[a]", "{a,b}", "!!", "a=b", "-", "--", ""},
      {"\xC3\xA9t\xC3\xA9", "\xFF", "\x80\x81", "caf\xC3\xA9 \xE2\x82\xAC"},
  };
  // Prints each argument followed by a NUL, so nothing the shell might have
  // split, joined or expanded can hide.
  use_fake("printf '%s\\000' \"$@\" > \"$TQ_ARGS_OUT\"\n");
  for (const char* sh : {"/bin/sh", "/bin/bash"}) {
    if (access(sh, X_OK) != 0) continue;
    for (size_t i = 0; i < cases.size(); i++) {
      SCOPED_TRACE(std::string(sh) + " case " + std::to_string(i));
      std::string dir = root_ + "/replay" + std::to_string(i);
      mkdir(dir.c_str(), 0755);
      std::string command = vbm_command_line(cases[i]);
      vbm_replay(command, dir);
      std::string out = dir + "/args";
      setenv("TQ_ARGS_OUT", out.c_str(), 1);
      std::string run = std::string(sh) + " '" + dir + "/vbox_replay.txt'";
      ASSERT_EQ(system(run.c_str()), 0) << command;
      std::string want = std::string("-q") + '\0';
      for (const std::string& a : cases[i]) want += a + '\0';
      EXPECT_EQ(read_text(out), want) << command;
      unlink((dir + "/vbox_replay.txt").c_str());
    }
  }
  unsetenv("TQ_ARGS_OUT");
}

// The runner reaps its own child and nobody else's, whatever the caller has
// made of SIGCHLD, and leaves that disposition as it found it.
TEST_F(RunnerTest, ChildIsReapedAndSigchldLeftAlone) {
  static std::atomic<int> handled{0};
  struct Case {
    const char* name;
    void (*handler)(int);
  } cases[] = {
      {"default", SIG_DFL},
      {"ignored", SIG_IGN},
      {"handler", [](int) { handled++; }},
  };
  struct sigaction saved;
  ASSERT_EQ(sigaction(SIGCHLD, nullptr, &saved), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = c.handler;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &sa, nullptr), 0);
    handled = 0;
    std::string output;
    double t0 = dtime();
    int rc = vbm_popen({"VBoxManage", "-q", "--version"}, output);
    EXPECT_LT(dtime() - t0, 30);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(output.find('.'), std::string::npos) << output;  // a version line
    struct sigaction now;
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, c.handler);
    // No child of ours is left, neither running nor a zombie.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    if (c.handler != SIG_DFL && c.handler != SIG_IGN) {
      for (int i = 0; i < 200 && handled == 0; i++) usleep(10000);
      EXPECT_GE(handled.load(), 1);
    }
  }
  sigaction(SIGCHLD, &saved, nullptr);
}

// Whatever way a command ends, the runner keeps none of its descriptors.
TEST_F(RunnerTest, NoDescriptorStaysOpenAfterAnyOutcome) {
  auto open_fds = [] {
    std::string list;
    for (int fd = 0; fd < 1024; fd++) {
      if (fcntl(fd, F_GETFD) != -1) list += std::to_string(fd) + " ";
    }
    return list;
  };
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int want;
  } cases[] = {
      {"success", {"sh", "-c", "echo fine"}, 0},
      {"coded failure",
       {"sh", "-c", "echo 'VBoxManage: error: failed (0x80004005)' >&2"},
       static_cast<int>(0x80004005u)},
      {"cannot start", {"/nonexistent/VBoxManage"}, ERR_FOPEN},
      {"deadline", {"sh", "-c", "exec sleep 30"}, ERR_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the hanging command gets a short deadline: a busy machine may take
    // longer than that just to start the others.
    if (c.want == ERR_TIMEOUT) {
      setenv(VBM_TIMEOUT_ENV, "0.3", 1);
    } else {
      unsetenv(VBM_TIMEOUT_ENV);
    }
    std::string before = open_fds();
    std::string output;
    {
      CapturedStderr log(root_ + "/log.txt");
      EXPECT_EQ(vbm_popen(c.argv, output), c.want) << output;
    }
    EXPECT_EQ(open_fds(), before);
  }
}

// Commands run from several threads at once: each gets its own output, and no
// command inherits the pipe of a command started by another thread (which
// would keep that thread reading until the other command ends).
TEST_F(RunnerTest, ConcurrentCommandsKeepTheirOwnPipes) {
  use_fake(
      "for fd in 3 4 5 6 7 8 9; do [ -e /proc/$$/fd/$fd ] && echo \"inherited fd $fd\"; done\n"
      "echo \"arg=$1\"\n");
  const int kThreads = 6, kRounds = 8;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &failures] {
      for (int r = 0; r < kRounds; r++) {
        std::string word = "t" + std::to_string(t) + "r" + std::to_string(r);
        std::string output;
        int rc = vbm_popen({"VBoxManage", word}, output);
        if (rc != 0 || output != "arg=" + word + "\n") {
          failures[t] += word + ": rc " + std::to_string(rc) + " output [" + output + "]\n";
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// --- trace files ----------------------------------------------------------------------

TEST_F(RunnerTest, TraceAndReplayRecordsOnlyWithLogTrace) {
  faults("on list hostinfo: fail 0x80bb0007 times 1\n");
  std::string command, output;
  // Without tracing: neither file appears.
  int rc = vbm_run({"list", "hostinfo"}, command, output, "host info", false, false, false, slot_);
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(exists(slot_ + "/vbox_trace.txt"));
  EXPECT_FALSE(exists(slot_ + "/vbox_replay.txt"));

  faults("on list hostinfo: fail 0x80bb0007 times 1\n");
  write_text(home_ + "/sim/faults", "");  // count the rule afresh
  rc = vbm_run({"list", "hostinfo"}, command, output, "host info", false, false, true, slot_);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_text(slot_ + "/vbox_replay.txt"), command + "\n" + command + "\n");
  std::string trace = read_text(slot_ + "/vbox_trace.txt");
  // Two records: header "<time> (<pid>): ", then the command, its result and
  // its output.
  const std::string head1 =
      "\nCommand: VBoxManage -q list hostinfo\nExit Code: -2135228409\nOutput:\n";
  const std::string head2 = "\nCommand: VBoxManage -q list hostinfo\nExit Code: 0\nOutput:\n";
  size_t p1 = log_prefix_length(trace, 0, getpid());
  ASSERT_GT(p1, 0u) << trace;
  ASSERT_EQ(trace.compare(p1, head1.size(), head1), 0) << trace;
  size_t q = trace.find(head2);
  ASSERT_NE(q, std::string::npos) << trace;
  size_t prefix_len = p1;  // same pid, same width
  ASSERT_GT(q, prefix_len);
  size_t r = q - prefix_len;
  EXPECT_EQ(log_prefix_length(trace, r, getpid()), prefix_len) << trace;
  std::string out1 = trace.substr(p1 + head1.size(), r - p1 - head1.size());
  std::string out2 = trace.substr(q + head2.size());
  EXPECT_NE(out1.find("(0x80bb0007)"), std::string::npos) << out1;
  EXPECT_EQ(out2, output + "\n");

  // The default place is the current directory (the slot).
  ASSERT_EQ(chdir(slot_.c_str()), 0);
  vbm_replay("VBoxManage -q list vms");
  EXPECT_EQ(count_of(read_text(slot_ + "/vbox_replay.txt"), "\n"), 3);
}

// --- retry policy ------------------------------------------------------------------------

struct RetryCase {
  const char* name;
  const char* rules;  // sim.conf for "list hostinfo"
  bool retry_failures;
  bool log_error;
  unsigned int want_result;
  std::vector<double> want_pauses;  // seconds between attempts
  const char* want_notes;           // expected notes block in the output, or ""
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class RetryTest : public RunnerTest, public ::testing::WithParamInterface<RetryCase> {};

const char kLockNotes[] =
    "\nNotes:\n\n"
    "Another VirtualBox management application has locked the session for\n"
    "this VM. ORVEX cannot properly monitor this VM\n"
    "and so this job will be aborted.\n\n";
const char kServiceNotes[] =
    "\nNotes:\n\n"
    "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
    "be reinstalled.\n\n";

TEST_P(RetryTest, AttemptsPausesNotesAndLog) {
  const RetryCase& c = GetParam();
  faults(c.rules);
  std::string command, output;
  // The pauses are taken on a simulated clock; each must come between two
  // attempts, so the calls made by then are counted at every pause.
  vmtest::SIM_CLOCK clock;
  std::vector<size_t> calls_before_pause;
  clock.on_pause = [&] { calls_before_pause.push_back(calls().size()); };
  CapturedStderr log(root_ + "/log.txt");
  int rc = vbm_run({"list", "hostinfo"}, command, output, "host info", c.log_error,
                   c.retry_failures, false, std::string(), clock);
  std::string logged = log.text();
  EXPECT_EQ(rc, static_cast<int>(c.want_result));

  auto calls_made = calls();
  ASSERT_EQ(calls_made.size(), c.want_pauses.size() + 1);
  EXPECT_EQ(clock.pauses, c.want_pauses);
  for (size_t i = 0; i < calls_before_pause.size(); i++) {
    EXPECT_EQ(calls_before_pause[i], i + 1) << "pause " << i << " after attempt " << i + 1;
  }

  std::string notes = c.want_notes;
  if (!notes.empty()) {
    ASSERT_GE(output.size(), notes.size());
    EXPECT_EQ(output.substr(output.size() - notes.size()), notes);
    EXPECT_EQ(count_of(output, "Notes:"), 1);
  } else {
    EXPECT_EQ(output.find("Notes:"), std::string::npos) << output;
  }
  if (rc != 0 && c.log_error) {
    std::string head = "Error in host info for VM: " + std::to_string(rc) +
                       "\nCommand:\nVBoxManage -q list hostinfo\nOutput:\n";
    EXPECT_EQ(count_of(logged, head), 1) << logged;
    EXPECT_NE(logged.find(output), std::string::npos) << logged;
  } else {
    EXPECT_EQ(logged.find("Error in"), std::string::npos) << logged;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Policy, RetryTest,
    ::testing::Values(RetryCase{"LockedAlways",
                                "on list hostinfo: fail 0x80bb0007\n",
                                false,
                                true,
                                0x80BB0007u,
                                {1, 2, 4, 8, 16},
                                kLockNotes},
                      RetryCase{"ServiceUnreachableThenFine",
                                "on list hostinfo: fail 0x80080005 times 3\n",
                                false,
                                true,
                                0,
                                {1, 2, 4},
                                ""},
                      RetryCase{"ServiceUnreachableNoLog",
                                "on list hostinfo: fail 0x80080005 times 2\n"
                                "on list hostinfo: fail 0x80004005\n",
                                false,
                                false,
                                0x80004005u,
                                {1, 2},
                                ""},
                      RetryCase{"OtherCodeOnce",
                                "on list hostinfo: fail 0x80004005\n",
                                false,
                                true,
                                0x80004005u,
                                {},
                                ""},
                      RetryCase{"OtherCodeRetried",
                                "on list hostinfo: fail 0x80004005\n",
                                true,
                                true,
                                0x80004005u,
                                {1, 1, 1, 1, 1},
                                ""},
                      RetryCase{"ServiceGoneOnce",
                                "on list hostinfo: rpc-unavailable\n",
                                false,
                                true,
                                0x800706BAu,
                                {},
                                ""},
                      RetryCase{"DoubledPauseStaysDoubled",
                                "on list hostinfo: fail 0x80bb0007 times 2\n"
                                "on list hostinfo: fail 0x80004005\n",
                                true,
                                true,
                                0x80004005u,
                                {1, 2, 2, 2, 2},
                                kLockNotes},
                      // A busy or restarting service on Linux: each of its
                      // three answers is retried like 0x80080005.
                      RetryCase{"LinuxServiceBusyThenFine",
                                "on list hostinfo: service-down 0x80470007 times 1\n"
                                "on list hostinfo: service-down 0x80040154 after 1 times 1\n"
                                "on list hostinfo: service-down 0x80004005 after 2 times 1\n",
                                false,
                                true,
                                0,
                                {1, 2, 4},
                                ""},
                      RetryCase{"LinuxServiceBusyAlways",
                                "on list hostinfo: service-down 0x80470007\n",
                                false,
                                true,
                                0x80470007u,
                                {1, 2, 4, 8, 16},
                                kServiceNotes},
                      RetryCase{"FailureWithoutCodeOnce",
                                "on list hostinfo: exit 127 error while loading shared libraries\n",
                                false,
                                true,
                                static_cast<unsigned int>(VBM_E_COMMAND_FAILED),
                                {},
                                ""},
                      RetryCase{
                          "BothNotesOnce",
                          "on list hostinfo: fail 0x80bb0007 times 1\n"
                          "on list hostinfo: fail 0x80080005 after 1 times 1\n"
                          "on list hostinfo: fail 0x80bb0007 after 2 times 1\n"
                          "on list hostinfo: fail 0x80004005\n",
                          false,
                          true,
                          0x80004005u,
                          {1, 2, 4},
                          "\nNotes:\n\n"
                          "Another VirtualBox management application has locked the session for\n"
                          "this VM. ORVEX cannot properly monitor this VM\n"
                          "and so this job will be aborted.\n\n"
                          "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
                          "be reinstalled.\n\n"}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

}  // namespace

// A service gone for good: every command of a pass shares one deadline, so
// all their retries end within it instead of half a minute per command.
TEST_F(RunnerTest, RetriesOfSeveralCommandsShareOneDeadline) {
  faults("on list hostinfo: fail 0x80080005\n");
  vmtest::SIM_CLOCK clock;
  const double start = clock.time;
  vm_set_retry_deadline(start + 10);
  std::string command, output;
  std::vector<std::vector<double>> pauses;
  for (int i = 0; i < 3; ++i) {
    clock.pauses.clear();
    EXPECT_EQ(vbm_run({"list", "hostinfo"}, command, output, "host info", false, false, false,
                      std::string(), clock),
              static_cast<int>(0x80080005u));
    pauses.push_back(clock.pauses);
  }
  vm_set_retry_deadline(0);
  EXPECT_LE(clock.time - start, 10);
  const std::vector<std::vector<double>> want = {{1, 2, 4}, {1, 2}, {}};
  EXPECT_EQ(pauses, want);
  EXPECT_EQ(calls().size(), 4u + 3u + 1u);  // one attempt more than pauses each

  // Without a deadline the runner's own policy holds again.
  clock.pauses.clear();
  vbm_run({"list", "hostinfo"}, command, output, "host info", false, false, false, std::string(),
          clock);
  EXPECT_EQ(clock.pauses, (std::vector<double>{1, 2, 4, 8, 16}));
}
