// Process utilities: wall time (dtime), the pause every loop takes (orvex_sleep) and a
// snapshot of the process table read from /proc, with the walks built on it:
// the CPU time of a process tree, the descendants of a process, and the
// signals sent to them.
//
//   double t0 = dtime();
//   double vm_cpu = process_tree_cpu_time(vm_pid);   // 0 when vm_pid is gone
//   orvex_sleep(0.5);                                // survives signals
//
// The tree walks read only the tree: the root's stat file and each
// process's children files (/proc/<pid>/task/<tid>/children), so their cost
// follows the tree, not the host. On a kernel without children files they
// take a snapshot of every process instead (PROCESS_MAP, procinfo_setup).
// Whatever is read is discarded within the call; nothing is cached, so every
// function here may run on several threads at once.
// Between listing a process and signalling it the process may exit and its id
// may be reused; callers that need certainty signal their own children only.
#ifndef TQ_SUPPORT_PROC_UTIL_H
#define TQ_SUPPORT_PROC_UTIL_H

#include <sys/types.h>

#include <map>
#include <vector>

struct PROCESS_INFO {
  int id = 0;
  int parent_id = 0;
  double swap_size = 0;         // virtual memory size, bytes
  double working_set_size = 0;  // resident size, bytes
  unsigned page_fault_count = 0;
  double user_time = 0;       // seconds
  double kernel_time = 0;     // seconds
  bool is_orvex_app = false;  // ourselves, or a command name containing "orvex"
  bool is_low_priority = false;
  char command[256] = {};
  bool scanned = false;       // set by the tree walks so no process counts twice
  std::vector<int> children;  // ascending ids
};

typedef std::map<int, PROCESS_INFO> PROCESS_MAP;

// Wall-clock seconds since the epoch, microsecond resolution: for stamps;
// durations and deadlines are taken on support/monotonic_clock.h.
double dtime();

// Sleeps about x seconds (returns at most 0.01 s early), resuming after signals.
void orvex_sleep(double x);

// Fills pm with every process whose stat line parses; always returns 0.
int procinfo_setup(PROCESS_MAP& pm);

// User plus kernel CPU seconds of pid and all its live descendants; 0 when pid
// does not exist.
double process_tree_cpu_time(int pid);

// All descendants of pid (depth first, children in ascending id order); pid
// itself is not listed.
void get_descendants(int pid, std::vector<int>& pids);

// SIGCONT (resume) or SIGSTOP to every descendant of the calling process.
void suspend_or_resume_descendants(bool resume);

// With child_pid 0: SIGTERM to every descendant. Otherwise SIGTERM to
// child_pid, wait up to about 10 s for all descendants to go, then SIGTERM
// to whatever remains.
void kill_descendants(int child_pid = 0);

// SIGKILL; 0 or ERR_KILL.
int kill_process(int pid);

// True unless no process has this id (a process of another user exists).
bool process_exists(int pid);
// Whether pid is a process that has not ended: one that ended and waits to
// be reaped by its parent (a zombie, which kill(pid, 0) still finds) has.
bool process_running(int pid);

#endif  // TQ_SUPPORT_PROC_UTIL_H
