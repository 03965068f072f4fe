// Tests of the clocks and the /proc process utilities, on real processes.
#include "support/proc_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/wait_until.h"
#include "support/error_numbers.h"

namespace {

// --- independent readers of /proc -------------------------------------------

// The fields after the command name of /proc/<pid>/stat (index 0 is the
// state), or empty when the process is gone.
std::vector<std::string> stat_fields(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return {};
  size_t close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  std::string f;
  while (rest >> f) fields.push_back(f);
  return fields;
}

double cpu_seconds(int pid) {
  auto f = stat_fields(pid);
  if (f.size() < 13) return 0;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

char state_of(int pid) {
  auto f = stat_fields(pid);
  return f.empty() ? '?' : f[0][0];
}

using tq_test::wait_until;

// --- process fixtures ---------------------------------------------------------

[[noreturn]] void burn_cpu() {
  volatile unsigned long n = 0;
  for (;;) n = n + 1;
}

[[noreturn]] void idle() {
  for (;;) pause();
}

int g_report_fd = -1;
char g_role = '?';

// Writes the process's role letter to the report pipe once per SIGTERM.
void count_sigterm(int) {
  ssize_t ignored = write(g_report_fd, &g_role, 1);
  (void)ignored;
}

void ignore_sigterm_but_report(char role) {
  g_role = role;
  struct sigaction sa = {};
  sa.sa_handler = count_sigterm;
  sigaction(SIGTERM, &sa, nullptr);
}

struct Announce {
  char role;
  int pid;
};

// Descendants this test made, and their reaping. The test process becomes a
// subreaper so that grandchildren orphaned at the end are reaped here too.
class ProcUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
  }
  void TearDown() override {
    for (int pgid : groups_) kill(-pgid, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    close(read_fd_);
    close(write_fd_);
  }

  // Forks a process in a new process group that runs body(); returns its pid.
  template <typename Body>
  int spawn_group(Body body) {
    int pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      g_report_fd = write_fd_;
      body();
      _exit(0);
    }
    setpgid(pid, pid);
    groups_.push_back(pid);
    return pid;
  }

  // In a child: tell the test who we are.
  void announce(char role) {
    Announce a{role, getpid()};
    ssize_t ignored = write(write_fd_, &a, sizeof a);
    (void)ignored;
  }

  // Reads n announcements; pid by role letter.
  std::map<char, int> collect(int n) {
    std::map<char, int> pids;
    for (int i = 0; i < n; i++) {
      struct pollfd p = {read_fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) break;
      Announce a;
      if (read(read_fd_, &a, sizeof a) != sizeof a) break;
      pids[a.role] = a.pid;
    }
    return pids;
  }

  // Bytes of the report pipe, sorted: read until `expected` have come (a
  // signalled process on a busy machine may run only seconds later, so up to
  // 10 s), then for a further 0.3 s so that any surplus signal shows too.
  std::string reports(size_t expected) {
    std::string got;
    double end = dtime() + 10;
    bool extra = false;
    for (;;) {
      if (!extra && got.size() >= expected) {
        extra = true;
        end = dtime() + 0.3;
      }
      int left = static_cast<int>((end - dtime()) * 1000);
      if (left <= 0) break;
      struct pollfd p = {read_fd_, POLLIN, 0};
      if (poll(&p, 1, left) != 1) continue;
      char buf[64];
      ssize_t n = read(read_fd_, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    std::sort(got.begin(), got.end());
    return got;
  }

  // r (root) with children a and b; a has the grandchild g. All burn CPU.
  // The grandchild's name holds parentheses and blanks, which /proc shows
  // inside the parenthesised command field.
  std::map<char, int> spawn_burning_tree() {
    spawn_group([this] {
      if (fork() == 0) {
        if (fork() == 0) {
          prctl(PR_SET_NAME, "x) y (z");
          announce('g');
          burn_cpu();
        }
        announce('a');
        burn_cpu();
      }
      // b is started by a second thread of r, which stays alive: a child
      // belongs to the thread that forked it, and it is r's child all the same.
      pthread_t forker;
      static ProcUtilTest* self;
      self = this;
      pthread_create(
          &forker, nullptr,
          [](void*) -> void* {
            if (fork() == 0) {
              prctl(PR_SET_NAME, "ORVEX-helper");
              self->announce('b');
              burn_cpu();
            }
            idle();
          },
          nullptr);
      announce('r');
      burn_cpu();
    });
    return collect(4);
  }

  int read_fd_ = -1;
  int write_fd_ = -1;
  std::vector<int> groups_;
};

// --- clocks -------------------------------------------------------------------

TEST(DtimeTest, IsWallClockWithFraction) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  double now = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  EXPECT_NEAR(dtime(), now, 0.05);
  // Sub-second resolution: two readings 20 ms apart differ by about that.
  double a = dtime();
  usleep(20000);
  double d = dtime() - a;
  EXPECT_GT(d, 0.015);
  EXPECT_LT(d, 0.5);
}

int g_alarms = 0;
void on_alarm(int) { g_alarms++; }

// The wrapper's interval timer interrupts sleeps ten times a second.
TEST(OrvexSleepTest, SleepsTheFullTimeThroughSignals) {
  struct sigaction sa = {};
  sa.sa_handler = on_alarm;  // no SA_RESTART: sleeps really are interrupted
  sigaction(SIGALRM, &sa, nullptr);
  struct itimerval tv = {{0, 100000}, {0, 100000}};
  setitimer(ITIMER_REAL, &tv, nullptr);

  struct Case {
    double x, min, max;
  } cases[] = {
      {2.5, 2.49, 3.2},
      {0.35, 0.34, 0.8},
      {1.0, 0.99, 1.6},
      // No real pause: well under the shortest sleep above even when a busy
      // machine is slow to schedule us again.
      {0, 0, 0.3},
      {-3, 0, 0.3},
      {std::nan(""), 0, 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    g_alarms = 0;
    double t0 = dtime();
    orvex_sleep(c.x);
    double took = dtime() - t0;
    EXPECT_GE(took, c.min);
    EXPECT_LE(took, c.max);
    if (c.x >= 1) {
      EXPECT_GE(g_alarms, 5) << "the timer did not interrupt the sleep";
    }
  }
  struct itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
}

// --- snapshot and tree walks ----------------------------------------------------

TEST_F(ProcUtilTest, TreeCpuTimeIsTheSumOverTheLiveTree) {
  auto pid = spawn_burning_tree();
  ASSERT_EQ(pid.size(), 4u);
  // Let every process use some CPU, then freeze the tree so that the times
  // read here and by the function under test are the same.
  ASSERT_TRUE(wait_until([&] {
    for (auto& p : pid)
      if (cpu_seconds(p.second) < 0.05) return false;
    return true;
  }));
  kill(-pid['r'], SIGSTOP);
  ASSERT_TRUE(wait_until([&] {
    for (auto& p : pid)
      if (state_of(p.second) != 'T') return false;
    return true;
  }));

  struct Case {
    char top;
    std::string members;
  } cases[] = {{'r', "rabg"}, {'a', "ag"}, {'b', "b"}, {'g', "g"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.top);
    double want = 0;
    for (char m : c.members) want += cpu_seconds(pid[m]);
    EXPECT_NEAR(process_tree_cpu_time(pid[c.top]), want, 1e-6);
  }
}

TEST_F(ProcUtilTest, SnapshotFieldsAndDescendants) {
  auto pid = spawn_burning_tree();
  ASSERT_EQ(pid.size(), 4u);
  PROCESS_MAP pm;
  EXPECT_EQ(procinfo_setup(pm), 0);
  for (auto& p : pid) ASSERT_TRUE(pm.count(p.second)) << p.first;

  const PROCESS_INFO& g = pm[pid['g']];
  EXPECT_STREQ(g.command, "x) y (z");
  EXPECT_EQ(g.parent_id, pid['a']);
  EXPECT_GT(g.working_set_size, 0);
  EXPECT_GT(g.swap_size, g.working_set_size);
  EXPECT_FALSE(g.is_orvex_app);
  EXPECT_FALSE(g.scanned);
  EXPECT_TRUE(pm[pid['b']].is_orvex_app);  // "orvex" in any letter case
  EXPECT_TRUE(pm[getpid()].is_orvex_app);  // ourselves
  std::vector<int> root_children = pm[pid['r']].children;
  std::vector<int> want_children = {std::min(pid['a'], pid['b']), std::max(pid['a'], pid['b'])};
  EXPECT_EQ(root_children, want_children);

  // Depth first, children in ascending id order; the process itself is never listed.
  std::vector<int> want_r = pid['a'] < pid['b'] ? std::vector<int>{pid['a'], pid['g'], pid['b']}
                                                : std::vector<int>{pid['b'], pid['a'], pid['g']};
  struct Case {
    char top;
    std::vector<int> want;
  } cases[] = {{'r', want_r}, {'a', {pid['g']}}, {'b', {}}, {'g', {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.top);
    std::vector<int> got = {12345};  // must be emptied first
    get_descendants(pid[c.top], got);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(ProcUtilTest, VanishedProcessHasNoTimeNoDescendantsAndDoesNotExist) {
  int pid = fork();
  if (pid == 0) _exit(0);
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  EXPECT_EQ(process_tree_cpu_time(pid), 0.0);
  std::vector<int> d = {1};
  get_descendants(pid, d);
  EXPECT_TRUE(d.empty());
  EXPECT_FALSE(process_exists(pid));
  EXPECT_EQ(kill_process(pid), ERR_KILL);
}

TEST_F(ProcUtilTest, SuspendAndResumeReachTheWholeTree) {
  auto pid = spawn_burning_tree();
  ASSERT_EQ(pid.size(), 4u);
  suspend_or_resume_descendants(false);
  EXPECT_TRUE(wait_until(
      [&] {
        for (auto& p : pid)
          if (state_of(p.second) != 'T') return false;
        return true;
      },
      5));
  EXPECT_NE(state_of(getpid()), 'T');
  suspend_or_resume_descendants(true);
  EXPECT_TRUE(wait_until(
      [&] {
        for (auto& p : pid)
          if (state_of(p.second) == 'T') return false;
        return true;
      },
      5));
}

TEST_F(ProcUtilTest, KillDescendantsWithoutChildSignalsEachOnceAndReturns) {
  spawn_group([this] {
    ignore_sigterm_but_report('p');
    if (fork() == 0) {
      ignore_sigterm_but_report('q');
      announce('q');
      idle();
    }
    announce('p');
    idle();
  });
  spawn_group([this] {
    ignore_sigterm_but_report('s');
    announce('s');
    idle();
  });
  ASSERT_EQ(collect(3).size(), 3u);
  double t0 = dtime();
  kill_descendants(0);
  EXPECT_LT(dtime() - t0, 1.0);
  EXPECT_EQ(reports(3), "pqs");
}

TEST_F(ProcUtilTest, KillDescendantsWaitsForAChildThatLeaves) {
  int child = spawn_group([this] {
    announce('c');
    idle();  // default SIGTERM action ends it
  });
  ASSERT_EQ(collect(1).size(), 1u);
  double t0 = dtime();
  kill_descendants(child);
  EXPECT_LT(dtime() - t0, 3.0);
  // Reaped by the wait, so no zombie is left.
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A child that ignores SIGTERM: about ten seconds of waiting, then SIGTERM to
// every descendant twice more.
TEST_F(ProcUtilTest, KillDescendantsGivesUpOnAStubbornChild) {
  int child = spawn_group([this] {
    ignore_sigterm_but_report('c');
    if (fork() == 0) {
      ignore_sigterm_but_report('g');
      announce('g');
      idle();
    }
    announce('c');
    // A descendant that appears during the wait is found by listing again.
    sleep(2);
    if (fork() == 0) {
      ignore_sigterm_but_report('n');
      idle();
    }
    idle();
  });
  ASSERT_EQ(collect(2).size(), 2u);
  double t0 = dtime();
  kill_descendants(child);
  double took = dtime() - t0;
  EXPECT_GE(took, 9.5);
  EXPECT_LT(took, 14);
  // c is signalled first and then in both final rounds, g in both, n only in
  // the second. The final rounds follow each other closely, so a process
  // that did not run in between has the two signals merged into one.
  std::string got = reports(4);
  EXPECT_GE(std::count(got.begin(), got.end(), 'c'), 2) << got;
  EXPECT_GE(std::count(got.begin(), got.end(), 'g'), 1) << got;
  EXPECT_EQ(std::count(got.begin(), got.end(), 'n'), 1) << got;
}

TEST_F(ProcUtilTest, KillProcessAndProcessExists) {
  int child = spawn_group([] { idle(); });
  EXPECT_TRUE(process_exists(child));
  EXPECT_TRUE(process_exists(getpid()));
  EXPECT_EQ(kill_process(child), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(process_exists(child));
}

// kill(pid, 0) on another user's process fails with EPERM: it still exists.
TEST_F(ProcUtilTest, ProcessOfAnotherUserExists) {
  int parent = getpid();
  int child = fork();
  if (child == 0) {
    // As root, become nobody and probe our root-owned parent; as an
    // ordinary user, probe init, which root owns.
    int other = 1;
    if (getuid() == 0) {
      struct passwd* nobody = getpwnam("nobody");
      uid_t uid = nobody ? nobody->pw_uid : 65534;
      if (setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
      other = parent;
    }
    errno = 0;
    bool eperm = kill(other, 0) == -1 && errno == EPERM;
    _exit(!eperm ? 2 : process_exists(other) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2 || WEXITSTATUS(status) == 3) {
    GTEST_SKIP() << "no process of another user to probe here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
