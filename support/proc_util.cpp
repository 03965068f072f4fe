// Process utilities: clocks, the /proc snapshot and the process-tree walks.
#include "support/proc_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "support/error_numbers.h"
#include "support/monotonic_clock.h"
#include "support/os_handles.h"

double dtime() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

void orvex_sleep(double x) {
  if (!(x > 0)) x = 0;  // also NaN, which would never compare as done
  // Measured on the monotonic clock: setting the wall clock back must not
  // stretch a pause.
  double end = monotonic_seconds() + x - 0.01;
  double remaining = x;
  // sleep() and usleep() return early when a signal arrives (the interval
  // timer fires ten times a second); the loop sleeps again for what is left.
  for (;;) {
    if (remaining >= 1) {
      sleep(static_cast<unsigned>(remaining < 1e6 ? remaining : 1e6));
    } else if (remaining > 0) {
      usleep(static_cast<useconds_t>(remaining * 1e6) % 1000000);
    } else {
      usleep(0);
    }
    remaining = end - monotonic_seconds();
    if (remaining <= 0) break;
  }
}

namespace {

// Clock ticks of the stat file's time fields; 100 on every Linux.
double clock_ticks() {
  static const double ticks = [] {
    long t = sysconf(_SC_CLK_TCK);
    return t > 0 ? static_cast<double>(t) : 100.0;
  }();
  return ticks;
}

bool contains_orvex(const char* command) {
  static const char kWord[] = "orvex";
  size_t n = strlen(command);
  for (size_t i = 0; i + sizeof kWord - 1 <= n; i++) {
    if (!strncasecmp(command + i, kWord, sizeof kWord - 1)) return true;
  }
  return false;
}

// Parses one /proc/<pid>/stat line into p; false when it does not parse. The
// command name is taken up to the LAST ')' of the line, since the name itself
// may hold parentheses and blanks; leaving such a process out would drop it
// and its whole subtree from the CPU time of the tree.
bool parse_stat_line(const char* line, PROCESS_INFO& p, pid_t self) {
  const char* open = strchr(line, '(');
  const char* close = strrchr(line, ')');
  if (!open || !close || close < open) return false;
  if (sscanf(line, "%d", &p.id) != 1) return false;
  size_t name_len = static_cast<size_t>(close - open - 1);
  if (name_len >= sizeof p.command) name_len = sizeof p.command - 1;
  memcpy(p.command, open + 1, name_len);
  p.command[name_len] = 0;

  char state;
  int pgrp, session, tty_nr, tpgid, priority, nice, num_threads, exit_signal, processor;
  // 64-bit conversions throughout: a 64-bit kernel reports values above 2^32
  // (virtual sizes, limits) also to a 32-bit reader.
  unsigned long long flags, minflt, cminflt, majflt, cmajflt, utime, stime, starttime, vsize,
      rsslim, startcode, endcode, startstack, kstkesp, kstkeip, signal, blocked, sigignore,
      sigcatch, wchan, nswap, cnswap;
  long long cutime, cstime, itrealvalue, rss;
  // The 37 fields after the name, from the state on.
  int n = sscanf(close + 1,
                 " %c %d %d %d %d %d %llu %llu %llu %llu %llu %llu %llu %lld %lld %d %d %d "
                 "%lld %llu %llu %lld %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu "
                 "%llu %llu %d %d",
                 &state, &p.parent_id, &pgrp, &session, &tty_nr, &tpgid, &flags, &minflt, &cminflt,
                 &majflt, &cmajflt, &utime, &stime, &cutime, &cstime, &priority, &nice,
                 &num_threads, &itrealvalue, &starttime, &vsize, &rss, &rsslim, &startcode,
                 &endcode, &startstack, &kstkesp, &kstkeip, &signal, &blocked, &sigignore,
                 &sigcatch, &wchan, &nswap, &cnswap, &exit_signal, &processor);
  if (n != 37) return false;
  p.swap_size = static_cast<double>(vsize);
  p.working_set_size = static_cast<double>(rss) * getpagesize();
  p.page_fault_count = static_cast<unsigned>(minflt + majflt);
  p.user_time = static_cast<double>(utime) / clock_ticks();
  p.kernel_time = static_cast<double>(stime) / clock_ticks();
  p.is_low_priority = priority == 39;
  p.is_orvex_app = p.id == self || contains_orvex(p.command);
  return true;
}

// Reads and parses /proc/<pid>/stat; false when the process is gone or the
// line does not parse. read(2), not stdio: the runtime's timer thread walks
// trees while an application thread may be held inside a stdio call that
// keeps the list of streams locked.
bool read_stat(const char* path, PROCESS_INFO& p, pid_t self) {
  ssize_t n;
  char line[1024];
  {
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    n = read(fd.get(), line, sizeof line - 1);
  }
  if (n <= 0) return false;
  line[n] = 0;
  return parse_stat_line(line, p, self);
}

bool read_stat(int pid, PROCESS_INFO& p, pid_t self) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  return read_stat(path, p, self);
}

// Whether the kernel lists each thread's children in
// /proc/<pid>/task/<tid>/children. With it, a tree is found from its root
// alone; without it only a walk over every process on the host finds the
// children of a process.
bool have_children_files() {
  static const bool have = [] {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(getpid()),
             static_cast<int>(getpid()));
    return access(path, R_OK) == 0;
  }();
  return have;
}

// The children of every thread of pid (a child belongs to the thread that
// started it), in ascending order; empty when pid is gone.
void read_children(int pid, std::vector<int>& out) {
  out.clear();
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", pid);
  unique_dir dir(opendir(path));
  DIR* d = dir.get();
  if (!d) return;
  std::string text;
  while (struct dirent* e = readdir(d)) {
    if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    char file[300];
    snprintf(file, sizeof file, "/proc/%d/task/%s/children", pid, e->d_name);
    unique_fd fd(open(file, O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    text += ' ';
  }
  const char* at = text.c_str();
  for (;;) {
    char* end;
    long id = strtol(at, &end, 10);
    if (end == at) break;
    if (id > 0) out.push_back(static_cast<int>(id));
    at = end;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

// Descendants of pid from the children files, depth first and children in
// ascending order, each process once.
void list_children_tree(int pid, std::vector<int>& out, std::set<int>& seen) {
  if (!seen.insert(pid).second) return;
  std::vector<int> kids;
  read_children(pid, kids);
  for (int kid : kids) {
    if (seen.count(kid)) continue;
    out.push_back(kid);
    list_children_tree(kid, out, seen);
  }
}

void add_descendants(PROCESS_MAP& pm, PROCESS_INFO& parent, PROCESS_INFO& total) {
  for (int child_id : parent.children) {
    auto it = pm.find(child_id);
    if (it == pm.end()) continue;
    PROCESS_INFO& child = it->second;
    // A process seen twice means the table changed under us (a reused id);
    // stop here rather than count anything twice.
    if (child.scanned) return;
    child.scanned = true;
    total.kernel_time += child.kernel_time;
    total.user_time += child.user_time;
    if (child.swap_size > total.swap_size) total.swap_size = child.swap_size;
    if (child.working_set_size > total.working_set_size) {
      total.working_set_size = child.working_set_size;
    }
    child.is_orvex_app = true;
    add_descendants(pm, child, total);
  }
}

void list_descendants(PROCESS_MAP& pm, int pid, std::vector<int>& out) {
  auto it = pm.find(pid);
  if (it == pm.end() || it->second.scanned) return;
  it->second.scanned = true;
  for (int child : it->second.children) {
    out.push_back(child);
    list_descendants(pm, child, out);
  }
}

}  // namespace

int procinfo_setup(PROCESS_MAP& pm) {
  pm.clear();
  unique_dir dir(opendir("/proc"));
  DIR* d = dir.get();
  if (!d) {
    fprintf(stderr, "procinfo_setup(): can't open /proc\n");
    return 0;
  }
  const pid_t self = getpid();
  while (struct dirent* e = readdir(d)) {
    if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    char path[300];
    snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    PROCESS_INFO p;
    if (!read_stat(path, p, self)) continue;
    pm[p.id] = p;
  }
  for (auto& entry : pm) {
    auto parent = pm.find(entry.second.parent_id);
    if (parent != pm.end()) parent->second.children.push_back(entry.first);
  }
  return 0;
}

double process_tree_cpu_time(int pid) {
  if (have_children_files()) {
    // Only the tree itself is read: its root, then each process's children,
    // so the cost follows the size of the tree, not of the host.
    const pid_t self = getpid();
    double total = 0;
    std::vector<int> pending{pid}, kids;
    std::set<int> seen;
    while (!pending.empty()) {
      int id = pending.back();
      pending.pop_back();
      if (!seen.insert(id).second) continue;
      PROCESS_INFO p;
      if (!read_stat(id, p, self)) continue;  // gone meanwhile: it no longer counts
      total += p.user_time + p.kernel_time;
      read_children(id, kids);
      pending.insert(pending.end(), kids.begin(), kids.end());
    }
    return total;
  }
  PROCESS_MAP pm;
  procinfo_setup(pm);
  PROCESS_INFO total;
  total.id = pid;
  auto it = pm.find(pid);
  if (it != pm.end()) {
    PROCESS_INFO& p = it->second;
    p.is_orvex_app = true;
    p.scanned = true;
    total.user_time += p.user_time;
    total.kernel_time += p.kernel_time;
    total.swap_size += p.swap_size;
    total.working_set_size += p.working_set_size;
    add_descendants(pm, p, total);
  }
  return total.user_time + total.kernel_time;
}

void get_descendants(int pid, std::vector<int>& pids) {
  pids.clear();
  if (have_children_files()) {
    std::set<int> seen;
    list_children_tree(pid, pids, seen);
    return;
  }
  PROCESS_MAP pm;
  procinfo_setup(pm);
  list_descendants(pm, pid, pids);
}

void suspend_or_resume_descendants(bool resume) {
  std::vector<int> pids;
  get_descendants(getpid(), pids);
  for (int pid : pids) kill(pid, resume ? SIGCONT : SIGSTOP);
}

namespace {

// True when any listed process is still there; reaps those that are our
// exited children on the way.
bool any_alive(const std::vector<int>& pids) {
  for (int pid : pids) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == 0) return true;
  }
  return false;
}

}  // namespace

void kill_descendants(int child_pid) {
  std::vector<int> pids;
  get_descendants(getpid(), pids);
  if (child_pid == 0) {
    for (int pid : pids) kill(pid, SIGTERM);
    return;
  }
  kill(child_pid, SIGTERM);
  for (int i = 0; i < 10; i++) {
    if (!any_alive(pids)) return;
    sleep(1);
  }
  for (int pid : pids) kill(pid, SIGTERM);
  get_descendants(getpid(), pids);
  for (int pid : pids) kill(pid, SIGTERM);
}

int kill_process(int pid) { return kill(pid, SIGKILL) ? ERR_KILL : 0; }

bool process_exists(int pid) { return !(kill(pid, 0) == -1 && errno == ESRCH); }

bool process_running(int pid) {
  if (!process_exists(pid)) return false;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Gone meanwhile; or no /proc, and then the probe above is all there is.
    if (errno != ENOENT) return true;
    return access("/proc/self/stat", F_OK) != 0 && process_exists(pid);
  }
  char buf[512];
  ssize_t n = read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return true;
  buf[n] = 0;
  // The state follows the name, which is in parentheses and may hold any
  // character: it is after the last ')'.
  const char* close = strrchr(buf, ')');
  if (!close || close[1] != ' ') return true;
  return close[2] != 'Z' && close[2] != 'X';
}
