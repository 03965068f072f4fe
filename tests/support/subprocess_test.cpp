// Tests of the spawner on real children, on both of its roads (posix_spawn
// and fork, which parent-death binding takes).
#include "support/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/scratch_dir.h"
#include "common/wait_until.h"

namespace {

// Gone, or a zombie that holds nothing any more.
bool process_ended(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' ||
         line[close + 2] == 'X';
}

struct ROAD {
  const char* name;
  bool fork_road;  // kill_with_parent takes the fork road
};
const ROAD kRoads[] = {{"posix_spawn", false}, {"fork", true}};

SUBPROCESS_OPTIONS options_for(const ROAD& road) {
  SUBPROCESS_OPTIONS o;
  o.kill_with_parent = road.fork_road;
  o.timeout = tq_test::kGenerousWait;
  return o;
}

struct CASE {
  const char* name;
  std::vector<std::string> argv;  // "FD" stands for the leaked descriptor's number
  bool pass_leaked_fd;
  int start_error;
  bool exited;
  int exit_code;
  int term_signal;
  const char* output;
};

// The calling thread blocks SIGTERM, the process ignores SIGUSR1, and
// `leaked` is open without close-on-exec the way a library might open it:
// none of them reaches the child, unless the descriptor is handed over.
TEST(SubprocessTest, CasesOnBothRoads) {
  const std::string probe = "if [ -e /proc/self/fd/FD ]; then echo open; else echo closed; fi";
  // clang-format off
  const CASE cases[] = {
      // name, argv, pass_leaked_fd, start_error, exited, exit_code, term_signal, output
      {"exit status", {"/bin/sh", "-c", "exit 3"}, false, 0, true, 3, 0, ""},
      {"killed by a signal it would inherit blocked",
       {"/bin/sh", "-c", "kill -TERM $$; exit 7"}, false, 0, false, 0, SIGTERM, ""},
      {"killed by a signal it would inherit ignored",
       {"/bin/sh", "-c", "kill -USR1 $$; exit 7"}, false, 0, false, 0, SIGUSR1, ""},
      {"output and errors merged in order",
       {"/bin/sh", "-c", "echo one; echo two >&2; echo three"}, false, 0, true, 0, 0,
       "one\ntwo\nthree\n"},
      {"standard input is empty", {"/bin/cat"}, false, 0, true, 0, 0, ""},
      {"a descriptor without close-on-exec is not inherited",
       {"/bin/sh", "-c", probe}, false, 0, true, 0, 0, "closed\n"},
      {"a descriptor handed over is inherited",
       {"/bin/sh", "-c", probe}, true, 0, true, 0, 0, "open\n"},
      {"a missing program", {"/nonexistent/tq-program"}, false, ENOENT, false, 0, 0, ""},
      {"a program that is not executable", {"/etc/passwd"}, false, EACCES, false, 0, 0, ""},
  };
  // clang-format on
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  struct sigaction ignore, old_usr1;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR1, &ignore, &old_usr1);
  for (const ROAD& road : kRoads) {
    for (const CASE& c : cases) {
      SCOPED_TRACE(std::string(road.name) + ": " + c.name);
      std::vector<std::string> argv = c.argv;
      for (std::string& a : argv) {
        size_t at = a.find("FD");
        if (at != std::string::npos) a.replace(at, 2, std::to_string(leaked));
      }
      SUBPROCESS_OPTIONS o = options_for(road);
      if (c.pass_leaked_fd) o.pass_fds = {leaked};
      // Handing descriptors over takes the fork road on either setting.
      SUBPROCESS_RESULT r = subprocess_run(argv, o);
      EXPECT_EQ(r.start_error, c.start_error);
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.exited, c.exited);
      EXPECT_EQ(r.exit_code, c.exit_code);
      EXPECT_EQ(r.signaled, c.term_signal != 0);
      EXPECT_EQ(r.term_signal, c.term_signal);
      EXPECT_EQ(r.output, c.output);
      EXPECT_EQ(r.succeeded(), c.start_error == 0 && c.exited && c.exit_code == 0);
    }
  }
  sigaction(SIGUSR1, &old_usr1, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(leaked);
}

// A child that leaves a grandchild holding the output pipe never lets the
// output end: the deadline kills the child's whole group, the grandchild too.
TEST(SubprocessTest, DeadlineKillsTheGroupAndAGrandchildHoldingThePipe) {
  for (const ROAD& road : kRoads) {
    SCOPED_TRACE(road.name);
    SUBPROCESS_OPTIONS o = options_for(road);
    o.timeout = 0.5;
    SUBPROCESS_RESULT r = subprocess_run({"/bin/sh", "-c", "sleep 60 & echo $!; exit 0"}, o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.succeeded());
    long grandchild = strtol(r.output.c_str(), nullptr, 10);
    ASSERT_GT(grandchild, 0) << r.output;
    EXPECT_TRUE(tq_test::wait_until([&] { return process_ended(grandchild); }));
  }
}

TEST(SubprocessTest, PathSearchEnvironmentAndFileOutput) {
  tq_test::ScratchDir dir;
  const std::string out_path = dir.path() + "/out.txt";
  const std::vector<std::string> env = {"TQ_ONLY=yes", "PATH=/usr/bin:/bin"};
  for (const ROAD& road : kRoads) {
    SCOPED_TRACE(road.name);
    SUBPROCESS_OPTIONS o = options_for(road);
    o.search_path = true;
    o.environment = &env;
    SUBPROCESS_RESULT r = subprocess_run({"sh", "-c", "echo \"$TQ_ONLY${HOME:-nohome}\""}, o);
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.output, "yesnohome\n");
    EXPECT_EQ(subprocess_run({"tq-no-such-program"}, o).start_error, ENOENT);

    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    SUBPROCESS_OPTIONS f = options_for(road);
    f.output = SUBPROCESS_OPTIONS::OUTPUT::FILE;
    f.output_fd = fd;
    r = subprocess_run({"/bin/sh", "-c", "echo out; echo err >&2"}, f);
    close(fd);
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.output, "");
    std::ifstream in(out_path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "out\nerr\n");
  }
}

TEST(SubprocessTest, StartedChildGetsTheGroupOrSessionAsked) {
  struct {
    SUBPROCESS_OPTIONS::GROUP group;
    bool own_group, own_session;
  } const rows[] = {
      {SUBPROCESS_OPTIONS::GROUP::SAME, false, false},
      {SUBPROCESS_OPTIONS::GROUP::OWN_GROUP, true, false},
      {SUBPROCESS_OPTIONS::GROUP::OWN_SESSION, true, true},
  };
  for (const ROAD& road : kRoads) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(road.name) + " group " +
                   std::to_string(static_cast<int>(row.group)));
      SUBPROCESS_OPTIONS o = options_for(road);
      o.output = SUBPROCESS_OPTIONS::OUTPUT::INHERIT;
      o.group = row.group;
      pid_t pid = 0;
      ASSERT_EQ(subprocess_start({"/bin/sleep", "30"}, o, pid), 0);
      EXPECT_EQ(getpgid(pid) == pid, row.own_group);
      EXPECT_EQ(getsid(pid) == pid, row.own_session);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  SUBPROCESS_OPTIONS capture;
  pid_t pid = 0;
  EXPECT_EQ(subprocess_start({"/bin/true"}, capture, pid), EINVAL);
}

// The kernel binds the child to the thread that started it: when that thread
// ends, the child is killed.
TEST(SubprocessTest, KillWithParentEndsTheChildWithTheStartingThread) {
  pid_t pid = 0;
  int rc = -1;
  std::thread starter([&] {
    SUBPROCESS_OPTIONS o;
    o.output = SUBPROCESS_OPTIONS::OUTPUT::INHERIT;
    o.kill_with_parent = true;
    rc = subprocess_start({"/bin/sleep", "60"}, o, pid);
  });
  starter.join();
  ASSERT_EQ(rc, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// PATH is searched in order for an executable regular file; what is not one
// (a directory, a file without execute permission) is passed over.
TEST(FindProgramTest, TakesTheFirstExecutableFileOnPath) {
  tq_test::ScratchDir dir;
  const std::string a = dir.path() + "/a", b = dir.path() + "/b", c = dir.path() + "/c";
  for (const std::string& d : {a, b, c}) ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  auto make = [](const std::string& path, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0);
    close(fd);
    chmod(path.c_str(), mode);
  };
  ASSERT_EQ(mkdir((a + "/tool").c_str(), 0700), 0);  // a directory of that name
  make(b + "/tool", 0600);                           // not executable
  make(c + "/tool", 0700);
  make(b + "/other", 0700);
  const char* old = getenv("PATH");
  const std::string saved = old ? old : "";
  setenv("PATH", (a + "::" + b + ":" + c).c_str(), 1);
  const struct {
    const char* name;
    std::string found;
  } rows[] = {
      {"tool", c + "/tool"},  {"other", b + "/other"}, {"absent", ""},
      {"/bin/sh", "/bin/sh"}, {"./no/such/tool", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(find_program(row.name), row.found) << row.name;
  if (old) {
    setenv("PATH", saved.c_str(), 1);
  } else {
    unsetenv("PATH");
  }
}

}  // namespace
