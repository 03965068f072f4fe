// Tests of the hypervisor stand-in (VBoxManage and its VM process), run as
// real processes against a fresh VBOX_USER_HOME and slot per test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/scratch_dir.h"
#include "common/wait_until.h"
#include "floppy/floppyio.h"
#include "gtest/gtest.h"

extern char** environ;

namespace {

struct Result {
  int status = -1;
  std::string output;  // standard output and standard error, in order
};

using tq_test::read_file;
using tq_test::write_file;

double mono() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

using tq_test::wait_until;

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

std::string http_get(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const char req[] = "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n";
    if (send(fd, req, sizeof req - 1, MSG_NOSIGNAL) > 0) {
      char buf[1024];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

// The value of key="..." (or key=N) in machine-readable output.
std::string mr_value(const std::string& out, const std::string& key) {
  std::string k = "\n" + key + "=";
  std::string text = "\n" + out;
  size_t p = text.find(k);
  if (p == std::string::npos) return "<missing>";
  p += k.size();
  size_t e = text.find('\n', p);
  std::string v = text.substr(p, e - p);
  if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

bool all_of_chars(const std::string& s, const char* set) {
  return !s.empty() && s.find_first_not_of(set) == std::string::npos;
}

// VirtualBox's code line: "VBoxManage: error: Details: code NAME (0x%08x)",
// the hex in lower case.
bool has_code_line(const std::string& out) {
  const std::string head = "VBoxManage: error: Details: code ";
  for (const auto& line : lines_of(out)) {
    if (line.compare(0, head.size(), head) != 0) continue;
    size_t open = line.find(" (0x", head.size());
    if (open == std::string::npos || line.size() < open + 13 || line[open + 12] != ')') continue;
    if (all_of_chars(line.substr(head.size(), open - head.size()), "ABCDEFGHIJKLMNOPQRSTUVWXYZ_") &&
        all_of_chars(line.substr(open + 4, 8), "0123456789abcdef"))
      return true;
  }
  return false;
}

// The UUID of snapshot `name` in "snapshot list" output if its line has
// exactly this indentation and current mark, else "".
std::string snapshot_line(const std::string& list, const std::string& indent,
                          const std::string& name, bool current) {
  const std::string head = indent + "Name: " + name + " (UUID: ";
  for (const auto& line : lines_of(list)) {
    if (line.compare(0, head.size(), head) != 0) continue;
    std::string uuid = line.substr(head.size(), 36);
    std::string tail = line.substr(std::min(line.size(), head.size() + 36));
    if (all_of_chars(uuid, "0123456789abcdef-") && uuid.size() == 36 &&
        tail == (current ? ") *" : ")"))
      return uuid;
  }
  return "";
}

struct CallRecord {
  double start = 0, duration = 0;
  int exit = 0;
  std::string code;
  int pid = 0, ppid = 0;
  std::vector<std::string> args;
};

class Hypervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.reset(new tq_test::ScratchDir("hv"));
    ASSERT_TRUE(scratch_->ok());
    dir_ = scratch_->path();
    home_ = dir_ + "/vbox";
    slot_ = dir_ + "/slot";
    mkdir(home_.c_str(), 0755);
    mkdir(slot_.c_str(), 0755);
    mkdir((slot_ + "/shared").c_str(), 0755);
  }

  void TearDown() override {
    // Power off whatever still runs, then remove everything; a VM process
    // that missed the poweroff ends itself once its user home is gone.
    Result r = vbm({"list", "runningvms"});
    for (const auto& line : lines_of(r.output)) {
      size_t open = line.rfind('{');
      if (open != std::string::npos && line.back() == '}')
        vbm({"controlvm", line.substr(open + 1, line.size() - open - 2), "poweroff"});
    }
    scratch_.reset();
  }

  // Runs VBoxManage -q args in the slot with this test's user home.
  Result vbm(const std::vector<std::string>& args,
             const std::vector<std::string>& extra_env = {}) const {
    std::vector<std::string> argv = {std::string(TQ_SIM_BIN_DIR) + "/VBoxManage", "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, extra_env);
  }

  Result run(const std::vector<std::string>& argv,
             const std::vector<std::string>& extra_env = {}) const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (strncmp(*e, "VBOX_USER_HOME=", 15) != 0 && strncmp(*e, "TQ_VBOXSIM_", 11) != 0)
        env.push_back(*e);
    env.push_back("VBOX_USER_HOME=" + home_);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    int p[2];
    Result r;
    if (pipe2(p, O_CLOEXEC) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(p[1], 1);
      dup2(p[1], 2);
      if (chdir(slot_.c_str()) != 0) _exit(126);
      std::vector<char*> av, ev;
      for (const auto& s : argv) av.push_back(const_cast<char*>(s.c_str()));
      av.push_back(nullptr);
      for (const auto& s : env) ev.push_back(const_cast<char*>(s.c_str()));
      ev.push_back(nullptr);
      execve(av[0], av.data(), ev.data());
      _exit(127);
    }
    close(p[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
  }

  void conf(const std::string& text) const { write_file(home_ + "/sim.conf", text); }

  std::string state(const std::string& vm) const {
    return mr_value(vbm({"showvminfo", vm, "--machinereadable"}).output, "VMState");
  }

  // A VM as the wrapper builds it: disk, floppy, shared folder.
  void create_vm(const std::string& name) const {
    write_file(slot_ + "/" + name + ".vdi", std::string(4096, 'd'));
    std::vector<std::vector<std::string>> steps = {
        {"createvm", "--name", name, "--basefolder", slot_, "--ostype", "Linux26_64", "--register"},
        {"modifyvm", name, "--memory", "256", "--cpus", "1"},
        {"storagectl", name, "--name", "Hard Disk Controller", "--add", "sata", "--controller",
         "IntelAHCI", "--hostiocache", "off", "--portcount", "3"},
        {"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
         "0", "--type", "hdd", "--setuuid", "", "--medium", slot_ + "/" + name + ".vdi"},
        {"sharedfolder", "add", name, "--name", "shared", "--hostpath", slot_ + "/shared"},
    };
    for (const auto& s : steps) {
      Result r = vbm(s);
      ASSERT_EQ(r.status, 0) << s[0] << ": " << r.output;
    }
  }

  void add_floppy(const std::string& name) const {
    FloppyIONS::FloppyIO host((slot_ + "/floppy.img").c_str());
    ASSERT_TRUE(host.ready());
    ASSERT_EQ(vbm({"storagectl", name, "--name", "Floppy Controller", "--add", "floppy"}).status,
              0);
    Result r = vbm({"storageattach", name, "--storagectl", "Floppy Controller", "--port", "0",
                    "--device", "0", "--medium", slot_ + "/floppy.img"});
    ASSERT_EQ(r.status, 0) << r.output;
  }

  void start(const std::string& name) const {
    Result r = vbm({"startvm", name, "--type", "headless"});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_NE(r.output.find("has been successfully started"), std::string::npos) << r.output;
  }

  std::string vm_log(const std::string& name) const {
    return read_file(slot_ + "/" + name + "/Logs/VBox.log");
  }

  int vm_pid(const std::string& name) const {
    std::string log = vm_log(name);
    size_t p = log.find("Process ID: ");
    return p == std::string::npos ? 0 : atoi(log.c_str() + p + 12);
  }

  std::vector<CallRecord> calls() const {
    std::vector<CallRecord> out;
    std::istringstream in(read_file(home_ + "/calls.log"));
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      size_t pos = 0;
      while (true) {
        size_t tab = line.find('\t', pos);
        f.push_back(line.substr(pos, tab == std::string::npos ? tab : tab - pos));
        if (tab == std::string::npos) break;
        pos = tab + 1;
      }
      if (f.size() < 6) continue;
      CallRecord c;
      c.start = std::stod(f[0]);
      c.duration = std::stod(f[1]);
      c.exit = std::stoi(f[2]);
      c.code = f[3];
      c.pid = std::stoi(f[4]);
      c.ppid = std::stoi(f[5]);
      for (size_t i = 6; i < f.size(); ++i) {
        std::string a;
        for (size_t j = 0; j < f[i].size(); ++j) {
          if (f[i][j] == '\\' && j + 1 < f[i].size()) {
            char e = f[i][++j];
            a += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
          } else {
            a += f[i][j];
          }
        }
        c.args.push_back(a);
      }
      out.push_back(c);
    }
    return out;
  }

  std::string dir_, home_, slot_;
  std::unique_ptr<tq_test::ScratchDir> scratch_;
};

// Failures look like VirtualBox's: the code in parentheses, lower-case hex,
// on a "VBoxManage: error:" line, with a non-zero exit status.
TEST_F(Hypervisor, FailuresNameTheirCodeLikeVirtualBox) {
  create_vm("vm1");
  write_file(slot_ + "/other.vdi", "x");
  struct Case {
    std::vector<std::string> args;
    std::string code;
    int status;
  } cases[] = {
      {{"showvminfo", "nosuchvm", "--machinereadable"}, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)", 1},
      {{"startvm", "nosuchvm", "--type", "headless"}, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)", 1},
      {{"modifyvm", "vm1", "--no-such-option", "1"}, "E_INVALIDARG (0x80070057)", 2},
      {{"modifyvm", "vm1", "--acpi", "maybe"}, "E_INVALIDARG (0x80070057)", 1},
      {{"controlvm", "vm1", "pause"}, "VBOX_E_INVALID_VM_STATE (0x80bb0002)", 1},
      {{"debugvm", "vm1", "statistics"}, "VBOX_E_INVALID_VM_STATE (0x80bb0002)", 1},
      {{"showhdinfo", slot_ + "/missing.vdi"}, "VBOX_E_FILE_ERROR (0x80bb0004)", 1},
      {{"registervm", slot_ + "/nothere/nothere.vbox"}, "VBOX_E_FILE_ERROR (0x80bb0004)", 1},
      {{"createvm", "--name", "vm1", "--basefolder", slot_, "--register"},
       "VBOX_E_FILE_ERROR (0x80bb0004)",
       1},
      {{"storagectl", "vm1", "--name", "Hard Disk Controller", "--add", "sata"},
       "VBOX_E_OBJECT_IN_USE (0x80bb000c)",
       1},
      {{"storagectl", "vm1", "--name", "IDE", "--add", "ide", "--controller", "IntelAHCI"},
       "E_INVALIDARG (0x80070057)",
       1},
      {{"storageattach", "vm1", "--storagectl", "Hard Disk Controller", "--port", "5", "--device",
        "0", "--type", "hdd", "--medium", slot_ + "/other.vdi"},
       "E_INVALIDARG (0x80070057)",
       1},
      {{"snapshot", "vm1", "delete", "nosuchsnapshot"}, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)", 1},
      {{"bandwidthctl", "vm1", "set", "nosuchgroup", "--limit", "10K"},
       "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)",
       1},
      {{"frobnicate"}, "E_INVALIDARG (0x80070057)", 2},
  };
  for (const auto& c : cases) {
    Result r = vbm(c.args);
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.code), std::string::npos) << r.output;
    EXPECT_TRUE(has_code_line(r.output)) << r.output;
    // A failed call (not a syntax error) names the call on a last line.
    if (c.status == 1) {
      std::vector<std::string> ls = lines_of(r.output);
      ASSERT_FALSE(ls.empty());
      EXPECT_EQ(ls.back().compare(0, 29, "VBoxManage: error: Context: \""), 0) << r.output;
    }
  }
}

// A user home that cannot be made (here: below a plain file) leaves nothing
// to keep state in: every call but --version fails with a code, so that a
// wrapper pointed at a bad home hears it instead of "creating" a VM nowhere.
TEST_F(Hypervisor, UnusableUserHomeFailsEveryCallButVersion) {
  write_file(dir_ + "/plainfile", "x");
  home_ = dir_ + "/plainfile/home";
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"createvm", "--name", "vm1", "--basefolder", slot_, "--register"}, 1},
      {{"list", "hostinfo"}, 1},
      {{"showvminfo", "vm1", "--machinereadable"}, 1},
      {{"--version"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Result r = vbm(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_EQ(r.output.find("(0x80004005)") != std::string::npos, c.status != 0) << r.output;
  }
  struct stat st;
  EXPECT_NE(stat((slot_ + "/vm1").c_str(), &st), 0) << "a VM folder was made without a home";
}

// The VM's life: every state change the wrapper relies on, the state names
// in between, and what is refused in each state.
TEST_F(Hypervisor, VmStateMachine) {
  create_vm("vm1");
  EXPECT_EQ(state("vm1"), "poweroff");
  start("vm1");
  EXPECT_EQ(state("vm1"), "running");

  struct Refused {
    std::vector<std::string> args;
    std::string code;
  } while_running[] = {
      {{"startvm", "vm1", "--type", "headless"}, "(0x80bb0007)"},
      {{"modifyvm", "vm1", "--cableconnected1", "on"}, "(0x80bb0007)"},
      {{"storagectl", "vm1", "--name", "Hard Disk Controller", "--remove"}, "(0x80bb0007)"},
      {{"unregistervm", "vm1", "--delete"}, "(0x80bb0007)"},
      {{"snapshot", "vm1", "restorecurrent"}, "This machine does not have any current snapshots"},
      {{"controlvm", "vm1", "resume"}, "(0x80bb0002)"},
  };
  for (const auto& c : while_running) {
    Result r = vbm(c.args);
    EXPECT_NE(r.status, 0) << c.args[0];
    EXPECT_NE(r.output.find(c.code), std::string::npos) << c.args[0] << ": " << r.output;
  }
  // What works on a running VM.
  EXPECT_EQ(vbm({"controlvm", "vm1", "cpuexecutioncap", "50"}).status, 0);
  EXPECT_EQ(mr_value(vbm({"showvminfo", "vm1", "--machinereadable"}).output, "cpuexecutioncap"),
            "50");
  EXPECT_EQ(vbm({"controlvm", "vm1", "setlinkstate1", "off"}).status, 0);

  EXPECT_EQ(vbm({"controlvm", "vm1", "pause"}).status, 0);
  EXPECT_EQ(state("vm1"), "paused");
  EXPECT_NE(vbm({"controlvm", "vm1", "pause"}).output.find("(0x80bb0002)"), std::string::npos);
  EXPECT_EQ(vbm({"controlvm", "vm1", "resume"}).status, 0);
  EXPECT_EQ(state("vm1"), "running");

  int pid = vm_pid("vm1");
  ASSERT_GT(pid, 0);
  Result saved = vbm({"controlvm", "vm1", "savestate"});
  EXPECT_EQ(saved.status, 0) << saved.output;
  EXPECT_EQ(state("vm1"), "saved");
  EXPECT_TRUE(wait_until([&] { return kill(pid, 0) != 0; })) << "VM process outlived savestate";
  EXPECT_NE(vbm({"controlvm", "vm1", "poweroff"}).output.find("(0x80bb0002)"), std::string::npos);

  start("vm1");  // from the saved state
  EXPECT_NE(vm_log("vm1").find("'restoring' to 'running'"), std::string::npos) << vm_log("vm1");
  EXPECT_EQ(vbm({"controlvm", "vm1", "poweroff"}).status, 0);
  EXPECT_EQ(state("vm1"), "poweroff");

  // A VM process that dies without a word leaves the VM aborted.
  start("vm1");
  int pid2 = vm_pid("vm1");
  ASSERT_GT(pid2, 0);
  ASSERT_EQ(kill(pid2, SIGKILL), 0);
  EXPECT_TRUE(wait_until([&] { return state("vm1") == "aborted"; })) << state("vm1");
  start("vm1");
  EXPECT_EQ(state("vm1"), "running");
}

// The states in between, visible to a poller while the command that causes
// them is still running (the wrapper's stop loop waits through "saving").
TEST_F(Hypervisor, TransientStatesAreVisibleWhileTheyLast) {
  conf("startup_seconds 1\nsave_seconds 1\nsnapshot_seconds 1\n");
  create_vm("vm1");
  struct Case {
    std::string before;  // state to bring the VM into first
    std::vector<std::string> args;
    std::string during, after;
  } cases[] = {
      {"poweroff", {"startvm", "vm1", "--type", "headless"}, "starting", "running"},
      {"running", {"snapshot", "vm1", "take", "s1"}, "livesnapshotting", "running"},
      {"paused", {"snapshot", "vm1", "take", "s2"}, "livesnapshotting", "paused"},
      {"paused", {"snapshot", "vm1", "delete", "s1"}, "deletingsnapshotlivepaused", "paused"},
      {"running", {"snapshot", "vm1", "delete", "s2"}, "deletingsnapshotlive", "running"},
      {"running", {"controlvm", "vm1", "savestate"}, "saving", "saved"},
      {"saved", {"startvm", "vm1", "--type", "headless"}, "restoring", "running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2] + " from " + c.before);
    std::string now_state = state("vm1");
    if (now_state == "running" && c.before == "paused") vbm({"controlvm", "vm1", "pause"});
    if (now_state == "paused" && c.before == "running") vbm({"controlvm", "vm1", "resume"});
    ASSERT_EQ(state("vm1"), c.before);
    Result r;
    std::thread cmd([&] { r = vbm(c.args); });
    bool seen = wait_until([&] { return state("vm1") == c.during; }, 5);
    cmd.join();
    EXPECT_TRUE(seen) << "never saw " << c.during;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(state("vm1"), c.after);
  }
}

// startvm returns while the VM process runs on, detached: not our child, in
// its own session, with its pid and time-stamped lines in VBox.log.
TEST_F(Hypervisor, VmProcessIsDetachedAndLogsLikeVirtualBox) {
  create_vm("vm1");
  start("vm1");
  int pid = vm_pid("vm1");
  ASSERT_GT(pid, 0);
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> f;
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string w;
  while (in >> w) f.push_back(w);
  ASSERT_GE(f.size(), 4u);
  EXPECT_NE(std::stoi(f[1]), getpid()) << "the VM process is our child";
  EXPECT_NE(std::stoi(f[3]), getsid(0)) << "the VM process shares our session";

  std::istringstream log(vm_log("vm1"));
  std::string line;
  int lines = 0;
  while (std::getline(log, line)) {
    ++lines;
    int h, m, s, frac;
    EXPECT_EQ(sscanf(line.c_str(), "%d:%d:%d.%d", &h, &m, &s, &frac), 4) << line;
  }
  EXPECT_GT(lines, 3);

  // The VM log rotates at the next start.
  ASSERT_EQ(vbm({"controlvm", "vm1", "poweroff"}).status, 0);
  start("vm1");
  EXPECT_NE(read_file(slot_ + "/vm1/Logs/VBox.log.1").find("Process ID: " + std::to_string(pid)),
            std::string::npos);
  EXPECT_NE(vm_pid("vm1"), pid);
}

// Snapshots record the guest's progress: a restored VM resumes its script
// where the snapshot was taken, a fresh boot starts it over.
TEST_F(Hypervisor, SnapshotsKeepGuestProgress) {
  write_file(dir_ + "/guest.txt",
             "0 append trace.txt a\n"
             "0.2 append trace.txt b\n"
             "100000 append trace.txt never\n");
  conf("guest_script " + dir_ + "/guest.txt\n");
  create_vm("vm1");
  EXPECT_NE(
      vbm({"snapshot", "vm1", "list"}).output.find("This machine does not have any snapshots"),
      std::string::npos);
  start("vm1");
  std::string trace = slot_ + "/shared/trace.txt";
  ASSERT_TRUE(wait_until([&] { return read_file(trace) == "ab"; })) << read_file(trace);
  ASSERT_EQ(vbm({"controlvm", "vm1", "pause"}).status, 0);
  Result t1 = vbm({"snapshot", "vm1", "take", "orvex_600"});
  ASSERT_EQ(t1.status, 0) << t1.output;
  EXPECT_EQ(state("vm1"), "paused");
  ASSERT_EQ(vbm({"controlvm", "vm1", "resume"}).status, 0);
  ASSERT_EQ(vbm({"snapshot", "vm1", "take", "orvex_1200"}).status, 0);

  std::string list = vbm({"snapshot", "vm1", "list"}).output;
  std::string older = snapshot_line(list, "   ", "orvex_600", false);
  EXPECT_NE(older, "") << list;
  EXPECT_NE(snapshot_line(list, "      ", "orvex_1200", true), "") << list;

  // Deleting the older one keeps the current mark where it is.
  ASSERT_NE(older, "");
  ASSERT_EQ(vbm({"snapshot", "vm1", "delete", older}).status, 0);
  list = vbm({"snapshot", "vm1", "list"}).output;
  EXPECT_EQ(list.find("orvex_600"), std::string::npos) << list;
  EXPECT_NE(snapshot_line(list, "   ", "orvex_1200", true), "") << list;

  ASSERT_EQ(vbm({"controlvm", "vm1", "poweroff"}).status, 0);
  Result restored = vbm({"snapshot", "vm1", "restorecurrent"});
  ASSERT_EQ(restored.status, 0) << restored.output;
  EXPECT_EQ(state("vm1"), "saved");
  write_file(trace, "");
  start("vm1");
  usleep(600000);
  EXPECT_EQ(read_file(trace), "") << "a restored guest replayed its past";

  // A fresh boot plays the script from the start.
  ASSERT_EQ(vbm({"controlvm", "vm1", "poweroff"}).status, 0);
  start("vm1");
  EXPECT_TRUE(wait_until([&] { return read_file(trace) == "ab"; })) << read_file(trace);
}

// Guest time stands while the VM is paused and survives savestate: the
// script neither runs on while paused nor replays its past after a restart.
TEST_F(Hypervisor, GuestTimeStopsWhenPausedAndSurvivesSavestate) {
  write_file(dir_ + "/guest.txt",
             "0 append trace.txt a\n"
             "1.5 append trace.txt b\n");
  conf("guest_script " + dir_ + "/guest.txt\n");
  create_vm("vm1");
  start("vm1");
  // Paused once the guest has begun, however late a loaded machine lets it.
  std::string trace = slot_ + "/shared/trace.txt";
  ASSERT_TRUE(wait_until([&] { return read_file(trace) == "a"; })) << read_file(trace);
  ASSERT_EQ(vbm({"controlvm", "vm1", "pause"}).status, 0);
  // Longer than the guest had left before "b".
  usleep(1600000);
  EXPECT_EQ(read_file(trace), "a") << "the guest ran on while paused";
  ASSERT_EQ(vbm({"controlvm", "vm1", "savestate"}).status, 0);
  EXPECT_EQ(state("vm1"), "saved");
  start("vm1");
  double resumed = mono();
  EXPECT_TRUE(wait_until([&] { return read_file(trace) == "ab"; })) << read_file(trace);
  // Most of the 1.5 guest seconds before "b" were left at the pause.
  EXPECT_GT(mono() - resumed, 0.3) << "guest time ran on while paused or saved";
}

// Fault rules: matched by leading words of the call (the VM operand left
// out), counted across processes, with after/times windows.
TEST_F(Hypervisor, FaultRulesApplyToTheCallsTheyName) {
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string contains;
    std::string lacks = "\x01";
  };
  struct Case {
    std::string rule;
    std::vector<Step> steps;
  } cases[] = {
      {"on --version: fail 0x80BB0007 times 2",
       {{{"--version"}, 1, "VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"},
        {{"--version"}, 1, "(0x80bb0007)"},
        {{"--version"}, 0, "7.0.14r161095"}}},
      {"on --version: fail 0x80004005 after 1 times 1",
       {{{"--version"}, 0, "7.0.14"},
        {{"--version"}, 1, "(0x80004005)"},
        {{"--version"}, 0, "7.0.14"}}},
      {"on --version: fail 0x80080005",
       {{{"--version"}, 1, "Failed to create the VirtualBox object!"},
        {{"--version"}, 1, "(0x80080005)"}}},
      {"on list hostinfo: rpc-unavailable",
       {{{"list", "hostinfo"}, 1, "RPC_S_SERVER_UNAVAILABLE"},
        {{"list", "extpacks"}, 0, "VBoxVRDP"}}},
      {"on --version: stdout 4.2.0r80737\\n", {{{"--version"}, 0, "4.2.0r80737\n"}}},
      {"on controlvm pause: fail 0x80bb0003 the guest is stuck",
       {{{"controlvm", "vm1", "pause"}, 1, "VBoxManage: error: the guest is stuck"},
        {{"controlvm", "vm1", "resume"}, 1, "(0x80bb0002)"}}},
      {"on *: fail 0x80080005",
       {{{"list", "hostinfo"}, 1, "(0x80080005)"}, {{"showvminfo", "vm1"}, 1, "(0x80080005)"}}},
      {"on list hostinfo: warn the vboxdrv kernel module is old times 1",
       {{{"list", "hostinfo"}, 0, "Warning: the vboxdrv kernel module is old\nHost Information:"},
        {{"list", "hostinfo"}, 0, "Processor count:"}}},
      {"on modifyvm --cpus: fail 0x80070005",
       {{{"modifyvm", "vm1", "--memory", "512"}, 0, ""},
        {{"modifyvm", "vm1", "--cpus", "2"}, 1, "E_ACCESSDENIED (0x80070005)"}}},
      // A service that is busy or restarting, as Linux hosts report it.
      {"on showvminfo: service-down 0x80470007 times 1",
       {{{"showvminfo", "vm1"}, 1, "VBoxManage: error: Failed to create the VirtualBox object!\n"},
        {{"showvminfo", "vm1"}, 0, "powered off"}}},
      {"on list hostinfo: service-down 0x80040154",
       {{{"list", "hostinfo"}, 1, "(0x80040154) - Class not registered"}}},
      {"on list hostinfo: service-down 0x80004005",
       {{{"list", "hostinfo"}, 1, "Code NS_ERROR_FAILURE (0x80004005)", "Processor"}}},
      // Failures that only the exit status tells.
      {"on modifyvm: exit 127 VBoxManage: error while loading shared libraries: libvboxrt.so",
       {{{"modifyvm", "vm1", "--memory", "512"}, 127, "error while loading shared", "(0x"}}},
      {"on modifyvm: exit 2 Unknown option: --memory",
       {{{"modifyvm", "vm1", "--memory", "512"}, 2, "Unknown option", "(0x"}}},
      {"on showvminfo: signal KILL times 1",
       {{{"showvminfo", "vm1"}, 128 + SIGKILL, "", "State:"},
        {{"showvminfo", "vm1"}, 0, "State:"}}},
      {"on showvminfo: state teleportingin times 1",
       {{{"showvminfo", "vm1", "--machinereadable"}, 0, "VMState=\"teleportingin\""},
        {{"showvminfo", "vm1", "--machinereadable"}, 0, "VMState=\"poweroff\""}}},
  };
  create_vm("vm1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    conf(c.rule + "\n");
    unlink((home_ + "/sim/faults").c_str());
    for (const auto& s : c.steps) {
      Result r = vbm(s.args);
      EXPECT_EQ(r.status, s.status) << r.output;
      EXPECT_NE(r.output.find(s.contains), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find(s.lacks), std::string::npos) << r.output;
    }
  }
  conf("on showvminfo: delay 0.5\n");
  double t0 = mono();
  EXPECT_EQ(state("vm1"), "poweroff");
  EXPECT_GE(mono() - t0, 0.5);
  conf("on showvminfo: explode\n");
  Result bad = vbm({"showvminfo", "vm1"});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.output.find("unknown fault action 'explode'"), std::string::npos) << bad.output;
}

// A hung service: the call waits until its caller kills it, and the call
// log shows it started.
TEST_F(Hypervisor, HangFaultBlocksUntilKilled) {
  conf("on list hostinfo: hang 30\n");
  std::string exe = std::string(TQ_SIM_BIN_DIR) + "/VBoxManage";
  pid_t pid = fork();
  if (pid == 0) {
    setenv("VBOX_USER_HOME", home_.c_str(), 1);
    execl(exe.c_str(), exe.c_str(), "-q", "list", "hostinfo", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Its call log line comes first; then it must still be waiting.
  EXPECT_TRUE(wait_until([&] { return calls().size() == 1; })) << "the call never started";
  usleep(500000);
  int st;
  EXPECT_EQ(waitpid(pid, &st, WNOHANG), 0) << "a hung call returned";
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  std::vector<CallRecord> log = calls();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].exit, -1);
}

// Host queries read the scenario's settings.
TEST_F(Hypervisor, HostQueriesFollowTheScenario) {
  struct Case {
    std::string setting;
    std::vector<std::string> args;
    std::vector<std::string> present, absent;
    bool empty;
  } cases[] = {
      {"", {"list", "hostinfo"}, {"Processor count: 4\n", "Host Information:"}, {"WARNING"}, false},
      {"hostinfo empty", {"list", "hostinfo"}, {}, {}, true},
      {"hostinfo no-processor-count",
       {"list", "hostinfo"},
       {"Processor online count:"},
       {"Processor count:"},
       false},
      {"hostinfo no-kernel-module",
       {"list", "hostinfo"},
       {"WARNING: The vboxdrv kernel module is not loaded.", "Processor count:"},
       {},
       false},
      {"host_cpus 12", {"list", "hostinfo"}, {"Processor count: 12\n"}, {}, false},
      {"", {"list", "extpacks"}, {"Oracle VM VirtualBox Extension Pack", "VBoxVRDP"}, {}, false},
      {"extpack absent", {"list", "extpacks"}, {"Extension Packs: 0"}, {"VBoxVRDP"}, false},
      {"extpack renamed", {"list", "extpacks"}, {"VBoxVRDP"}, {"Oracle VM VirtualBox"}, false},
      {"extpack unusable",
       {"list", "extpacks"},
       {"VBoxVRDP", "Usable:         false\n", "Why unusable:   The extension pack was built"},
       {"Usable:         true"},
       false},
      {"", {"list", "bridgedifs"}, {"Name:            eth0\n"}, {}, false},
      {"bridged_interfaces none", {"list", "bridgedifs"}, {}, {"Name:"}, true},
      {"bridged_interfaces br0 wlan1",
       {"list", "bridgedifs"},
       {"Name:            br0\n", "Name:            wlan1\n"},
       {"eth0"},
       false},
      {"guest_additions_iso /opt/ga.iso",
       {"list", "systemproperties"},
       {"Default Guest Additions ISO:     /opt/ga.iso\n"},
       {},
       false},
      {"version 4.3.0r89960", {"--version"}, {"4.3.0r89960\n"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting + " / " + c.args.back());
    conf(c.setting + "\n");
    Result r = vbm(c.args);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.empty(), c.empty) << r.output;
    for (const auto& p : c.present) EXPECT_NE(r.output.find(p), std::string::npos) << r.output;
    for (const auto& a : c.absent) EXPECT_EQ(r.output.find(a), std::string::npos) << r.output;
  }
}

// Options and groups that older VirtualBox versions lack are refused when
// the scenario names such a version, so a wrapper that does not gate them on
// the version fails here as it would there.
TEST_F(Hypervisor, OlderVersionsRefuseWhatTheyLack) {
  create_vm("vm1");
  struct Case {
    std::string version;
    std::vector<std::string> args;  // the controller or group name is appended
    int status;
    std::string contains;  // "" for output without "Warning:" or a code
  } cases[] = {
      {"4.3.0r89960",
       {"storagectl", "vm1", "--add", "sata", "--portcount", "3", "--name"},
       2,
       "Unknown option: --portcount"},
      {"4.3.0r89960",
       {"storagectl", "vm1", "--add", "sata", "--sataportcount", "3", "--name"},
       0,
       ""},
      {"7.0.14r161095",
       {"storagectl", "vm1", "--add", "sata", "--portcount", "3", "--name"},
       0,
       ""},
      {"7.0.14r161095",
       {"storagectl", "vm1", "--add", "sata", "--sataportcount", "3", "--name"},
       0,
       "Warning: '--sataportcount' is deprecated"},
      {"4.2.0r80737",
       {"bandwidthctl", "vm1", "add", "--type", "network", "--limit", "1G"},
       2,
       "Invalid type 'network'"},
      {"4.2.0r80737", {"bandwidthctl", "vm1", "add", "--type", "disk", "--limit", "1G"}, 0, ""},
      {"4.3.0r89960", {"bandwidthctl", "vm1", "add", "--type", "network", "--limit", "1G"}, 0, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    std::string name = "item" + std::to_string(n++);
    if (args[0] == "bandwidthctl")
      args.insert(args.begin() + 3, name);
    else
      args.push_back(name);
    SCOPED_TRACE(c.version + " " + args[0] + " " + args[4] + " " + args[5]);
    conf("version " + c.version + "\n");
    Result r = vbm(args);
    EXPECT_EQ(r.status, c.status) << r.output;
    if (c.contains.empty()) {
      EXPECT_EQ(r.output.find("Warning:"), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("(0x"), std::string::npos) << r.output;
    } else {
      EXPECT_NE(r.output.find(c.contains), std::string::npos) << r.output;
    }
  }
}

// Many callers at once on one user home lose no update.
TEST_F(Hypervisor, ConcurrentCallersKeepEveryUpdate) {
  create_vm("vm1");
  const int n = 12;
  std::vector<std::thread> threads;
  std::vector<Result> results(n * 2);
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      results[static_cast<size_t>(i)] = vbm(
          {"modifyvm", "vm1", "--natpf1", ",tcp,127.0.0.1," + std::to_string(40000 + i) + ",,80"});
    });
    threads.emplace_back([&, i] {
      results[static_cast<size_t>(n + i)] =
          vbm({"createvm", "--name", "c" + std::to_string(i), "--basefolder", slot_, "--register"});
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r.status, 0) << r.output;
  std::string info = vbm({"showvminfo", "vm1", "--machinereadable"}).output;
  std::string vms = vbm({"list", "vms"}).output;
  for (int i = 0; i < n; ++i) {
    EXPECT_NE(info.find(",tcp,127.0.0.1," + std::to_string(40000 + i) + ",,80\""),
              std::string::npos)
        << i;
    EXPECT_NE(vms.find("\"c" + std::to_string(i) + "\" {"), std::string::npos) << i;
  }

  // VMs started at the same time in one user home run side by side, and
  // controlling one leaves the others alone.
  const int vms_running = 3;
  std::vector<std::thread> starts;
  std::vector<Result> started(vms_running);
  for (int i = 0; i < vms_running; ++i)
    starts.emplace_back([&, i] {
      started[static_cast<size_t>(i)] =
          vbm({"startvm", "c" + std::to_string(i), "--type", "headless"});
    });
  for (auto& t : starts) t.join();
  for (const auto& r : started) EXPECT_EQ(r.status, 0) << r.output;
  ASSERT_EQ(vbm({"controlvm", "c1", "pause"}).status, 0);
  EXPECT_EQ(state("c0"), "running");
  EXPECT_EQ(state("c1"), "paused");
  EXPECT_EQ(state("c2"), "running");
  EXPECT_EQ(lines_of(vbm({"list", "runningvms"}).output).size(), 3u);
}

// Media: who uses a disk, a disk taken by another VM, a replaced image file,
// and what unregistervm --delete takes with it.
TEST_F(Hypervisor, MediaRegistry) {
  create_vm("vm1");
  std::string disk = slot_ + "/vm1.vdi";
  std::string vm1_uuid = mr_value(vbm({"showvminfo", "vm1", "--machinereadable"}).output, "UUID");
  Result info = vbm({"showhdinfo", disk});
  EXPECT_EQ(info.status, 0);
  EXPECT_NE(info.output.find("In use by VMs:  vm1 (UUID: " + vm1_uuid + ")"), std::string::npos)
      << info.output;

  ASSERT_EQ(vbm({"createvm", "--name", "vm2", "--basefolder", slot_, "--register"}).status, 0);
  ASSERT_EQ(vbm({"storagectl", "vm2", "--name", "SATA", "--add", "sata"}).status, 0);
  Result taken = vbm({"storageattach", "vm2", "--storagectl", "SATA", "--port", "0", "--device",
                      "0", "--type", "hdd", "--medium", disk});
  EXPECT_NE(taken.output.find("VBOX_E_OBJECT_IN_USE (0x80bb000c)"), std::string::npos)
      << taken.output;
  EXPECT_NE(vbm({"closemedium", "disk", disk}).output.find("(0x80bb000c)"), std::string::npos);

  // Detached, the disk is no longer in use and survives the VM's deletion.
  ASSERT_EQ(vbm({"storagectl", "vm1", "--name", "Hard Disk Controller", "--remove"}).status, 0);
  EXPECT_EQ(vbm({"showhdinfo", disk}).output.find("In use by VMs"), std::string::npos);
  ASSERT_EQ(vbm({"unregistervm", "vm1", "--delete"}).status, 0);
  struct stat st;
  EXPECT_EQ(stat(disk.c_str(), &st), 0);
  EXPECT_NE(stat((slot_ + "/vm1/vm1.vbox").c_str(), &st), 0);
  EXPECT_NE(vbm({"showvminfo", "vm1"}).output.find("(0x80bb0001)"), std::string::npos);

  // Another file put in place of a registered image is noticed.
  unlink(disk.c_str());
  write_file(disk, "a new download");
  Result changed = vbm({"showhdinfo", disk});
  EXPECT_NE(changed.output.find("does not match the value"), std::string::npos) << changed.output;
  EXPECT_EQ(vbm({"closemedium", "disk", disk, "--delete"}).status, 0);
  EXPECT_NE(stat(disk.c_str(), &st), 0);

  // A raw floppy image has no UUID inside: rewritten or replaced, the file
  // at its path is the same medium (a hard disk is not, as above).
  std::string floppy = slot_ + "/floppy.img";
  write_file(floppy, std::string(28672, '\0'));
  ASSERT_EQ(vbm({"storagectl", "vm2", "--name", "Floppy", "--add", "floppy"}).status, 0);
  std::vector<std::string> attach_floppy = {"storageattach", "vm2", "--storagectl", "Floppy",
                                            "--port",        "0",   "--device",     "0",
                                            "--medium",      floppy};
  ASSERT_EQ(vbm(attach_floppy).status, 0);
  unlink(floppy.c_str());
  write_file(floppy, std::string(100, 'x'));
  Result again = vbm(attach_floppy);
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(again.output.find("does not match"), std::string::npos) << again.output;
  ASSERT_EQ(vbm({"storagectl", "vm2", "--name", "Floppy", "--remove"}).status, 0);

  // Disks still attached are deleted with their VM.
  std::string disk2 = slot_ + "/vm2.vdi";
  write_file(disk2, "disk two");
  ASSERT_EQ(vbm({"storageattach", "vm2", "--storagectl", "SATA", "--port", "0", "--device", "0",
                 "--type", "hdd", "--medium", disk2})
                .status,
            0);
  ASSERT_EQ(vbm({"unregistervm", "vm2", "--delete"}).status, 0);
  EXPECT_NE(stat(disk2.c_str(), &st), 0);
}

// unregistervm without --delete leaves the settings file, and registervm of
// it brings the same VM back, snapshots, state and disks included.
TEST_F(Hypervisor, RegistrationRoundTrip) {
  create_vm("vm1");
  std::string cfg = slot_ + "/vm1/vm1.vbox";
  start("vm1");
  ASSERT_EQ(vbm({"snapshot", "vm1", "take", "orvex_60"}).status, 0);
  ASSERT_EQ(vbm({"controlvm", "vm1", "savestate"}).status, 0);
  std::string before = vbm({"showvminfo", "vm1", "--machinereadable"}).output;

  ASSERT_EQ(vbm({"unregistervm", "vm1"}).status, 0);
  EXPECT_NE(vbm({"showvminfo", "vm1"}).output.find("(0x80bb0001)"), std::string::npos);
  EXPECT_EQ(vbm({"list", "vms"}).output, "");
  struct stat st;
  ASSERT_EQ(stat(cfg.c_str(), &st), 0);

  Result reg = vbm({"registervm", cfg});
  ASSERT_EQ(reg.status, 0) << reg.output;
  EXPECT_EQ(vbm({"showvminfo", "vm1", "--machinereadable"}).output, before);
  EXPECT_NE(snapshot_line(vbm({"snapshot", "vm1", "list"}).output, "   ", "orvex_60", true), "");
  EXPECT_NE(vbm({"showhdinfo", slot_ + "/vm1.vdi"}).output.find("In use by VMs:  vm1 (UUID: "),
            std::string::npos);
  EXPECT_NE(vbm({"registervm", cfg}).output.find("(0x80bb000c)"), std::string::npos);
  start("vm1");
  EXPECT_NE(vm_log("vm1").find("'restoring' to 'running'"), std::string::npos);
}

// The call log keeps each argument exactly as it arrived, with the result.
TEST_F(Hypervisor, CallLogRecordsArgumentVectors) {
  std::string tricky = "a b\"c$(touch " + dir_ + "/pwned)\\d\te";
  Result r = vbm({"showvminfo", tricky, "--machinereadable"});
  EXPECT_NE(r.output.find("Could not find a registered machine named '" + tricky + "'"),
            std::string::npos)
      << r.output;
  vbm({"--version"});
  std::vector<CallRecord> log = calls();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].args,
            (std::vector<std::string>{"-q", "showvminfo", tricky, "--machinereadable"}));
  EXPECT_EQ(log[0].exit, 1);
  EXPECT_EQ(log[0].code, "0x80bb0001");
  EXPECT_EQ(log[1].code, "0");
  EXPECT_EQ(log[1].exit, 0);
  EXPECT_EQ(log[1].ppid, getpid());
  EXPECT_GE(log[1].start, log[0].start);
  EXPECT_GE(log[0].duration, 0);
  struct stat st;
  EXPECT_NE(stat((dir_ + "/pwned").c_str(), &st), 0);
}

// The local addresses (hex "ADDR:PORT" as in /proc/net/tcp) listening on port.
std::vector<std::string> listeners_on(int port) {
  std::vector<std::string> out;
  char want[8];
  snprintf(want, sizeof want, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for (const auto& line : lines_of(read_file(table))) {
      std::istringstream in(line);
      std::string sl, local, remote, st;
      in >> sl >> local >> remote >> st;
      if (st == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want)
        out.push_back(local);
    }
  }
  return out;
}

// Forwarded ports answer HTTP while the cable is in, the traffic shows in
// the statistics counters, and nothing listens beyond this machine.
TEST_F(Hypervisor, ForwardedPortServesTheGuestWebApplication) {
  create_vm("vm1");
  int port = free_port(), wildcard_port = free_port(), wide_port = free_port(), rdp = free_port();
  // A rule naming an address others could reach: this machine's own
  // interface if it has one, else an address of nobody's.
  std::string wide_ip = "192.0.2.1";
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) == 0) {
    for (ifaddrs* i = ifs; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
      if ((ntohl(a.s_addr) >> 24) == 127) continue;
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &a, text, sizeof text)) wide_ip = text;
      break;
    }
    freeifaddrs(ifs);
  }
  ASSERT_EQ(
      vbm({"modifyvm", "vm1", "--natpf1", ",tcp,," + std::to_string(port) + ",,80", "--natpf1",
           "any,tcp,0.0.0.0," + std::to_string(wildcard_port) + ",,22", "--natpf1",
           "wide,tcp," + wide_ip + "," + std::to_string(wide_port) + ",,8080", "--vrde", "on",
           "--vrdeport", std::to_string(rdp), "--vrdeaddress", wide_ip, "--vrdeauthtype", "null"})
          .status,
      0);
  EXPECT_EQ(mr_value(vbm({"showvminfo", "vm1", "--machinereadable"}).output, "Forwarding(0)"),
            ",tcp,," + std::to_string(port) + ",,80");
  start("vm1");
  std::string page;
  ASSERT_TRUE(wait_until([&] { return !(page = http_get(port)).empty(); })) << "no answer";
  EXPECT_EQ(page.compare(0, 15, "HTTP/1.0 200 OK"), 0) << page;
  EXPECT_NE(page.find("tq guest port 80"), std::string::npos) << page;
  for (int p : {port, wildcard_port, wide_port, rdp}) {
    char loopback[16];
    snprintf(loopback, sizeof loopback, "0100007F:%04X", p);
    EXPECT_EQ(listeners_on(p), std::vector<std::string>{loopback}) << "port " << p;
  }
  EXPECT_NE(http_get(rdp).find("RFB"), std::string::npos);

  std::string stats;
  ASSERT_TRUE(wait_until([&] {
    stats = vbm({"debugvm", "vm1", "statistics", "--pattern", "/Devices/*/ReceiveBytes"}).output;
    return stats.find("c=\"0\"") == std::string::npos;
  })) << stats;
  EXPECT_NE(stats.find("name=\"/Devices/E1000#0/ReceiveBytes\""), std::string::npos) << stats;
  EXPECT_EQ(stats.find("TransmitBytes"), std::string::npos) << stats;

  ASSERT_EQ(vbm({"controlvm", "vm1", "setlinkstate1", "off"}).status, 0);
  EXPECT_TRUE(wait_until([&] { return http_get(port).empty(); })) << "answered without a cable";

  // The remote desktop server comes with the extension pack: without one,
  // the VM runs and serves its forwarded ports, but not the desktop.
  ASSERT_EQ(vbm({"controlvm", "vm1", "poweroff"}).status, 0);
  ASSERT_EQ(vbm({"modifyvm", "vm1", "--cableconnected1", "on"}).status, 0);
  conf("extpack absent\n");
  start("vm1");
  ASSERT_TRUE(wait_until([&] { return !http_get(port).empty(); })) << "no answer";
  EXPECT_TRUE(listeners_on(rdp).empty()) << "remote desktop served without an extension pack";
}

// Guest script actions: the floppy channel in both directions, guest log
// lines, and the ways a guest can end.
TEST_F(Hypervisor, GuestScriptDrivesTheGuest) {
  write_file(dir_ + "/guest.txt",
             "0 log guest is up\n"
             "0 floppy-read from_host.txt 20\n"
             "0 floppy-read again.txt 0\n"
             "0 floppy-send ORVEX_OK\\n\n"
             "0 write sub/dir/done.txt 0\\n0\\nfinished\\n\n");
  create_vm("vm1");
  add_floppy("vm1");
  Result r = vbm({"startvm", "vm1", "--type", "headless"},
                 {"TQ_VBOXSIM_GUEST_SCRIPT=" + dir_ + "/guest.txt"});
  ASSERT_EQ(r.status, 0) << r.output;
  {
    FloppyIONS::FloppyIO host((slot_ + "/floppy.img").c_str(),
                              FloppyIONS::F_NOCREATE | FloppyIONS::F_KEEP_CONTENTS);
    ASSERT_TRUE(host.ready());
    EXPECT_EQ(host.send("<app_init_data>42</app_init_data>"), 33);
  }
  std::string got = slot_ + "/shared/from_host.txt";
  ASSERT_TRUE(wait_until([&] { return read_file(got) == "<app_init_data>42</app_init_data>"; }))
      << read_file(got);
  ASSERT_TRUE(wait_until([&] { return !read_file(slot_ + "/shared/sub/dir/done.txt").empty(); }));
  // Taking a message leaves its bytes: an asynchronous read sees them again.
  EXPECT_EQ(read_file(slot_ + "/shared/again.txt"), "<app_init_data>42</app_init_data>");
  EXPECT_EQ(read_file(slot_ + "/shared/sub/dir/done.txt"), "0\n0\nfinished\n");
  FloppyIONS::FloppyIO host((slot_ + "/floppy.img").c_str(),
                            FloppyIONS::F_NOCREATE | FloppyIONS::F_KEEP_CONTENTS);
  std::string back;
  EXPECT_EQ(host.receive(back), 9);
  EXPECT_EQ(back, "ORVEX_OK\n");
  bool guest_line = false;
  for (const auto& line : lines_of(vm_log("vm1"))) {
    int h, m, sec, frac, n = 0;
    if (sscanf(line.c_str(), "%d:%d:%d.%d %n", &h, &m, &sec, &frac, &n) == 4 &&
        line.substr(static_cast<size_t>(n)) == "VMMDev: Guest Log: guest is up")
      guest_line = true;
  }
  EXPECT_TRUE(guest_line) << vm_log("vm1");
  ASSERT_EQ(vbm({"controlvm", "vm1", "poweroff"}).status, 0);

  struct End {
    std::string script;
    std::string state;
    std::string in_log;
  } ends[] = {
      {"0.1 abort HM: VERR_NO_MEMORY\n", "aborted", "VERR_NO_MEMORY"},
      {"0.1 guru\n", "gurumeditation", "Guru Meditation"},
      // Whatever the guest does at once, the start itself succeeded.
      {"0 guru\n", "gurumeditation", "Guru Meditation"},
      {"0 poweroff\n", "poweroff", "powering off"},
      {"0.1 poweroff\n", "poweroff", "powering off"},
      {"0.1 crash\n", "aborted", "crashing"},
      {"0 vmlog EXIT_OUT_OF_MEMORY\n0.1 abort\n", "aborted", "EXIT_OUT_OF_MEMORY"},
      // Last: the next start of this VM resumes the saved state it kept.
      {"0.1 abort-saved\n", "aborted-saved", "to 'aborted-saved'"},
  };
  for (const auto& e : ends) {
    SCOPED_TRACE(e.script);
    write_file(dir_ + "/guest.txt", e.script);
    conf("guest_script " + dir_ + "/guest.txt\n");
    start("vm1");
    EXPECT_TRUE(wait_until([&] { return state("vm1") == e.state; })) << state("vm1");
    EXPECT_NE(vm_log("vm1").find(e.in_log), std::string::npos) << vm_log("vm1");
    if (e.state == "gurumeditation") {
      EXPECT_EQ(vbm({"controlvm", "vm1", "poweroff"}).status, 0);
      EXPECT_EQ(state("vm1"), "poweroff");
    }
  }

  write_file(dir_ + "/guest.txt", "0 log ok\nlater poweroff\n");
  std::string before = state("vm1");
  Result bad = vbm({"startvm", "vm1", "--type", "headless"});
  EXPECT_NE(bad.output.find("line 2"), std::string::npos) << bad.output;
  EXPECT_NE(bad.output.find("(0x80070057)"), std::string::npos) << bad.output;
  EXPECT_EQ(state("vm1"), before) << "a refused start changed the VM";
}

// Faults of the VM itself: a power-up failure, a VM that never logs its
// pid, a VM that ignores poweroff.
TEST_F(Hypervisor, VmFaults) {
  create_vm("vm1");
  conf("on startvm: powerup-fail VERR_VMX_MSR_LOCKED_OR_DISABLED times 1\n");
  Result r = vbm({"startvm", "vm1", "--type", "headless"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("VERR_VMX_MSR_LOCKED_OR_DISABLED"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("(0x80004005)"), std::string::npos) << r.output;
  EXPECT_EQ(state("vm1"), "poweroff");
  EXPECT_NE(vm_log("vm1").find("Power up failed (vrc=VERR_VMX_MSR_LOCKED_OR_DISABLED, rc=E_FAIL "
                               "(0X80004005))"),
            std::string::npos)
      << vm_log("vm1");

  // An attached image whose file is gone: the VM cannot power up.
  std::string disk = slot_ + "/vm1.vdi";
  ASSERT_EQ(rename(disk.c_str(), (disk + ".away").c_str()), 0);
  conf("");
  Result no_disk = vbm({"startvm", "vm1", "--type", "headless"});
  EXPECT_EQ(no_disk.status, 1);
  EXPECT_NE(no_disk.output.find("VBOX_E_FILE_ERROR (0x80bb0004)"), std::string::npos)
      << no_disk.output;
  EXPECT_NE(no_disk.output.find(disk), std::string::npos) << no_disk.output;
  EXPECT_EQ(state("vm1"), "poweroff");
  ASSERT_EQ(rename((disk + ".away").c_str(), disk.c_str()), 0);

  conf("on startvm: no-pid\non controlvm poweroff: ignore\n");
  start("vm1");
  EXPECT_EQ(vm_pid("vm1"), 0) << vm_log("vm1");
  Result off = vbm({"controlvm", "vm1", "poweroff"});
  EXPECT_EQ(off.status, 0) << off.output;
  usleep(300000);
  EXPECT_EQ(state("vm1"), "running");
  conf("");
  EXPECT_EQ(vbm({"controlvm", "vm1", "poweroff"}).status, 0);
  EXPECT_EQ(state("vm1"), "poweroff");

  // A guest that stops answering save requests, from its script.
  write_file(dir_ + "/guest.txt",
             "0 ignore savestate\n"
             "0 write ignoring.txt yes\n");
  conf("guest_script " + dir_ + "/guest.txt\n");
  start("vm1");
  ASSERT_TRUE(wait_until([&] { return read_file(slot_ + "/shared/ignoring.txt") == "yes"; }))
      << "the guest never played its script";
  EXPECT_EQ(vbm({"controlvm", "vm1", "savestate"}).status, 0);
  EXPECT_EQ(state("vm1"), "running");
  EXPECT_EQ(vbm({"controlvm", "vm1", "poweroff"}).status, 0);
  EXPECT_EQ(state("vm1"), "poweroff");
}

// A VM process never outlives its registration or its user home.
TEST_F(Hypervisor, VmProcessEndsWithItsRegistration) {
  create_vm("vm1");
  start("vm1");
  int pid = vm_pid("vm1");
  ASSERT_GT(pid, 0);
  // Take the registry away behind VBoxManage's back, as a test cleaning up
  // its user home does.
  ASSERT_EQ(unlink((home_ + "/sim/registry").c_str()), 0);
  EXPECT_TRUE(wait_until([&] { return kill(pid, 0) != 0; })) << "VM process still alive";
}

// The guest's CPU use follows the script, the cap and pause.
TEST_F(Hypervisor, GuestBurnsCpuAsTold) {
  write_file(dir_ + "/guest.txt", "0 cpu 1\n");
  conf("guest_script " + dir_ + "/guest.txt\n");
  create_vm("vm1");
  start("vm1");
  int pid = vm_pid("vm1");
  ASSERT_GT(pid, 0);
  auto cpu_seconds = [&] {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f;
    std::string w;
    while (in >> w) f.push_back(w);
    return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  };
  // Share of one CPU the guest used over about a second of wall time.
  auto cpu_share = [&] {
    double c0 = cpu_seconds(), t0 = mono();
    usleep(1000000);
    return (cpu_seconds() - c0) / (mono() - t0);
  };
  // A loaded machine gives the guest less than it asks for, so each figure
  // is waited for: a guest that never burns, or never obeys, still fails.
  EXPECT_TRUE(wait_until([&] { return cpu_share() > 0.3; }))
      << "a guest told to use a whole CPU hardly ran";
  ASSERT_EQ(vbm({"controlvm", "vm1", "cpuexecutioncap", "10"}).status, 0);
  EXPECT_TRUE(wait_until([&] { return cpu_share() < 0.25; })) << "the CPU cap was not honoured";
  ASSERT_EQ(vbm({"controlvm", "vm1", "cpuexecutioncap", "100"}).status, 0);
  ASSERT_EQ(vbm({"controlvm", "vm1", "pause"}).status, 0);
  EXPECT_TRUE(wait_until([&] { return cpu_share() < 0.2; })) << "a paused guest kept burning CPU";
}

}  // namespace

// A VM of the same name registered from another folder, as another slot's
// task leaves it: with its settings file, or with that file removed since
// (the service still knows the machine by its name).
TEST_F(Hypervisor, ForeignVmRegisteredFromAnotherFolder) {
  conf("foreign_vm other ../elsewhere\nforeign_vm stale ../removed gone\n");
  Result other = vbm({"showvminfo", "other", "--machinereadable"});
  ASSERT_EQ(other.status, 0) << other.output;
  std::string cfg = dir_ + "/elsewhere/other/other.vbox";
  EXPECT_EQ(mr_value(other.output, "CfgFile"), cfg);
  EXPECT_EQ(access(cfg.c_str(), F_OK), 0);
  EXPECT_EQ(mr_value(other.output, "\"Hard Disk Controller-0-0\""),
            dir_ + "/elsewhere/other/other.vdi");
  // The name is taken: our own VM of that name cannot be registered.
  Result dup = vbm({"createvm", "--name", "other", "--basefolder", slot_, "--register"});
  EXPECT_NE(dup.output.find("(0x80bb000c)"), std::string::npos) << dup.output;

  Result stale = vbm({"showvminfo", "stale", "--machinereadable"});
  ASSERT_EQ(stale.status, 0) << stale.output;
  EXPECT_EQ(mr_value(stale.output, "CfgFile"), dir_ + "/removed/stale/stale.vbox");
  EXPECT_EQ(mr_value(stale.output, "accessible"), "off");
  EXPECT_NE(access((dir_ + "/removed/stale").c_str(), F_OK), 0);
  Result change = vbm({"modifyvm", "stale", "--memory", "512"});
  EXPECT_NE(change.output.find("E_ACCESSDENIED (0x80070005)"), std::string::npos) << change.output;
  EXPECT_NE(access((dir_ + "/removed/stale").c_str(), F_OK), 0) << "a refused call made files";
  ASSERT_EQ(vbm({"unregistervm", mr_value(stale.output, "UUID")}).status, 0);
  EXPECT_NE(vbm({"showvminfo", "stale"}).output.find("(0x80bb0001)"), std::string::npos);
  // Made once: a later call does not bring it back.
  EXPECT_NE(vbm({"showvminfo", "stale"}).output.find("(0x80bb0001)"), std::string::npos);
  EXPECT_EQ(vbm({"showvminfo", "other"}).status, 0);
}

// States of newer versions: a live snapshot that pollers still see for a
// while after the command returned, under its 5.0+ name.
TEST_F(Hypervisor, LiveSnapshotLingersForPollers) {
  conf("snapshot_state onlinesnapshotting\nsnapshot_linger 1.5\n");
  create_vm("vm1");
  start("vm1");
  ASSERT_EQ(vbm({"snapshot", "vm1", "take", "s1"}).status, 0);
  EXPECT_EQ(state("vm1"), "onlinesnapshotting");
  // The VM runs on meanwhile and takes what a running VM takes.
  EXPECT_EQ(vbm({"controlvm", "vm1", "cpuexecutioncap", "50"}).status, 0);
  EXPECT_TRUE(wait_until([&] { return state("vm1") == "running"; })) << state("vm1");
  // Through a pause and resume, as a snapshot of a paused VM is taken; a VM
  // that stops ends it at once.
  ASSERT_EQ(vbm({"controlvm", "vm1", "pause"}).status, 0);
  ASSERT_EQ(vbm({"snapshot", "vm1", "take", "s2"}).status, 0);
  ASSERT_EQ(vbm({"controlvm", "vm1", "resume"}).status, 0);
  EXPECT_EQ(state("vm1"), "onlinesnapshotting");
  ASSERT_EQ(vbm({"controlvm", "vm1", "poweroff"}).status, 0);
  EXPECT_EQ(state("vm1"), "poweroff");
}

// A forwarded host port that another program holds: from 7.1 on the VM does
// not power up, older versions run without the rule.
TEST_F(Hypervisor, BusyHostPort) {
  create_vm("vm1");
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof sa;
  getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string port = std::to_string(ntohs(sa.sin_port));
  ASSERT_EQ(vbm({"modifyvm", "vm1", "--natpf1", ",tcp,127.0.0.1," + port + ",,80"}).status, 0);
  struct Case {
    std::string conf;
    bool starts;
    std::string in_log;
  } cases[] = {
      {"version 7.0.14r161095\n", true, "(VERR_NAT_REDIR_SETUP)"},
      {"version 7.1.4r165100\n", false,
       "Power up failed (vrc=VERR_NET_ADDRESS_IN_USE, rc=E_FAIL (0X80004005))"},
      {"version 7.1.4r165100\nbusy_host_port log\n", true, "(VERR_NAT_REDIR_SETUP)"},
      {"version 7.0.14r161095\nbusy_host_port fail\n", false, "(VERR_NET_ADDRESS_IN_USE)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    conf(c.conf);
    Result r = vbm({"startvm", "vm1", "--type", "headless"});
    EXPECT_EQ(r.status == 0, c.starts) << r.output;
    EXPECT_NE(vm_log("vm1").find(c.in_log), std::string::npos) << vm_log("vm1");
    if (c.starts) {
      EXPECT_EQ(state("vm1"), "running");
      EXPECT_EQ(vbm({"controlvm", "vm1", "poweroff"}).status, 0);
    } else {
      EXPECT_NE(r.output.find("(0x80004005)"), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("VERR_NET_ADDRESS_IN_USE"), std::string::npos) << r.output;
      EXPECT_EQ(state("vm1"), "poweroff");
    }
  }
  close(holder);
}

// A start whose answer never comes: the VM process runs while startvm waits
// until its caller gives up.
TEST_F(Hypervisor, StartHangLeavesTheVmRunning) {
  conf("on startvm: start-hang 30\n");
  create_vm("vm1");
  std::string exe = std::string(TQ_SIM_BIN_DIR) + "/VBoxManage";
  pid_t pid = fork();
  if (pid == 0) {
    setenv("VBOX_USER_HOME", home_.c_str(), 1);
    execl(exe.c_str(), exe.c_str(), "-q", "startvm", "vm1", "--type", "headless",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  EXPECT_TRUE(wait_until([&] { return state("vm1") == "running"; })) << state("vm1");
  int st;
  EXPECT_EQ(waitpid(pid, &st, WNOHANG), 0) << "the hung start returned";
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  EXPECT_EQ(state("vm1"), "running");
  EXPECT_GT(vm_pid("vm1"), 0);
  std::vector<CallRecord> log = calls();
  bool hung_start = false;
  for (const auto& c : log)
    hung_start = hung_start || (c.args.size() > 1 && c.args[1] == "startvm" && c.exit == -1);
  EXPECT_TRUE(hung_start);
}
