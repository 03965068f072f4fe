// Test scaffolding for the VM-control tests: a fresh slot directory and
// VirtualBox user home per test (the process's current directory is the
// slot, as in a real task), the hypervisor stand-in first on PATH, its call
// log parsed into argument vectors, and standard error captured so that the
// wrapper's log lines can be asserted on.
#ifndef TQ_TESTS_VM_VM_FIXTURE_H
#define TQ_TESTS_VM_VM_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/scratch_dir.h"
#include "common/stderr_capture.h"

namespace vmtest {

inline constexpr auto& read_all = tq_test::read_file;
inline constexpr auto& write_all = tq_test::write_file;
inline constexpr auto& append_all = tq_test::append_file;

inline int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// The messages of the wrapper's log lines in `text`, in order, without the
// time and process id in front; other lines as they are.
inline std::vector<std::string> log_messages(const std::string& text) {
  std::vector<std::string> out;
  const std::string mark = " (" + std::to_string(getpid()) + "): ";
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // "YYYY-MM-DD HH:MM:SS" comes first.
    bool ours = line.size() >= 19 + mark.size() && line.compare(19, mark.size(), mark) == 0;
    out.push_back(ours ? line.substr(19 + mark.size()) : line);
  }
  return out;
}

// One VBoxManage call from the stand-in's calls.log, "-q" removed.
struct CALL {
  double start = 0;
  double duration = 0;
  int exit_status = 0;
  std::string code;
  std::vector<std::string> args;

  std::string joined() const {
    std::string s;
    for (const std::string& a : args) {
      if (!s.empty()) s += ' ';
      s += a;
    }
    return s;
  }
};

inline std::string unescape_field(const std::string& f) {
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 1 < f.size()) {
      char c = f[++i];
      out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    } else {
      out += f[i];
    }
  }
  return out;
}

inline std::vector<CALL> parse_calls(const std::string& log) {
  std::vector<CALL> calls;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    size_t pos = 0;
    for (;;) {
      size_t tab = line.find('\t', pos);
      fields.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
      if (tab == std::string::npos) break;
      pos = tab + 1;
    }
    if (fields.size() < 6) continue;
    CALL c;
    c.start = atof(fields[0].c_str());
    c.duration = atof(fields[1].c_str());
    c.exit_status = atoi(fields[2].c_str());
    c.code = fields[3];
    for (size_t i = 6; i < fields.size(); ++i) {
      std::string a = unescape_field(fields[i]);
      if (i == 6 && a == "-q") continue;
      c.args.push_back(a);
    }
    calls.push_back(c);
  }
  return calls;
}

// Redirects descriptor 2 into a file while alive.
using STDERR_CAPTURE = tq_test::StderrCapture;

// A temporary root with "slot" (the current directory during the test) and
// "vbox" (VBOX_USER_HOME), the stand-in first on PATH.
class VmFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.reset(new tq_test::ScratchDir("vm"));
    ASSERT_TRUE(scratch_->ok());
    root = scratch_->path();
    slot = root + "/slot";
    home = root + "/vbox";
    ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd = cwd;
    ASSERT_EQ(chdir(slot.c_str()), 0);
    const char* path = getenv("PATH");
    old_path = path ? path : "";
    setenv("PATH", (std::string(TQ_SIM_BIN_DIR) + ":" + old_path).c_str(), 1);
    setenv("VBOX_USER_HOME", home.c_str(), 1);
    unsetenv("TQ_VBOXSIM_CONF");
    unsetenv("TQ_VBOXSIM_GUEST_SCRIPT");
  }

  void TearDown() override {
    if (chdir(old_cwd.c_str()) != 0) ADD_FAILURE() << "chdir back failed";
    setenv("PATH", old_path.c_str(), 1);
    // VM processes of the stand-in end once their user home is gone.
    scratch_.reset();
  }

  // A further slot and user home in the same root, made current; for
  // table cases that each need a VirtualBox of their own.
  void fresh_slot(const std::string& name) {
    std::string base = root + "/" + name;
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    slot = base + "/slot";
    home = base + "/vbox";
    ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(chdir(slot.c_str()), 0);
    setenv("VBOX_USER_HOME", home.c_str(), 1);
  }

  void sim_conf(const std::string& text) { write_all(home + "/sim.conf", text); }
  std::vector<CALL> calls() { return parse_calls(read_all(home + "/calls.log")); }
  // Forgets the calls so far, so a test can look at one step's commands.
  void clear_calls() { write_all(home + "/calls.log", ""); }

  std::string root, slot, home, old_cwd, old_path;

 private:
  std::unique_ptr<tq_test::ScratchDir> scratch_;
};

// Calls whose arguments start with `prefix`.
inline std::vector<CALL> calls_starting(const std::vector<CALL>& calls,
                                        const std::vector<std::string>& prefix) {
  std::vector<CALL> out;
  for (const CALL& c : calls) {
    if (c.args.size() < prefix.size()) continue;
    bool match = true;
    for (size_t i = 0; i < prefix.size() && match; ++i) match = c.args[i] == prefix[i];
    if (match) out.push_back(c);
  }
  return out;
}

inline bool has_call(const std::vector<CALL>& calls, const std::vector<std::string>& args) {
  for (const CALL& c : calls) {
    if (c.args == args) return true;
  }
  return false;
}

// Every expected argument vector appears, in this order (others may lie between).
inline ::testing::AssertionResult in_order(const std::vector<CALL>& calls,
                                           const std::vector<std::vector<std::string>>& expected) {
  size_t at = 0;
  for (const auto& want : expected) {
    while (at < calls.size() && calls[at].args != want) ++at;
    if (at == calls.size()) {
      std::string got;
      for (const CALL& c : calls) got += "  " + c.joined() + "\n";
      std::string w;
      for (const std::string& a : want) w += a + " ";
      return ::testing::AssertionFailure() << "missing (in order): " << w << "\ncalls:\n" << got;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vmtest

#endif  // TQ_TESTS_VM_VM_FIXTURE_H
