// SIGTERM, SIGINT and SIGHUP as a quit: the application's own quit path
// runs, bounded in time, and a second signal ends the task at once.
#include <errno.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <string>

#include "runtime/runtime_internal.h"
#include "support/atomic_file.h"

namespace {

const int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Written by the handler, read by the timer thread: lock-free atomics only.
std::atomic<int> g_signal_count{0};
std::atomic<int> g_first_signal{0};
std::atomic<int> g_first_tick{0};
std::atomic<bool> g_first_logged{false};
std::atomic<void (*)()> g_hard_stop{nullptr};
std::atomic<int> g_bound_ticks{30 * TICKS_PER_SECOND};
std::atomic<int> g_delay{86400};

void stop_signal_handler(int signum) {
  int saved_errno = errno;
  RUNTIME_STATE& rt = runtime_state();
  if (g_signal_count.fetch_add(1) == 0) {
    g_first_signal.store(signum);
    g_first_tick.store(rt.tick_count.load());
    // The application sees a quit like the client's and takes its quit path.
    rt.status.quit_request.store(1);
  }
  errno = saved_errno;
}

}  // namespace

int orvex_catch_stop_signals(void (*hard_stop)(), double bound_seconds, int delay) {
  g_hard_stop.store(hard_stop);
  g_bound_ticks.store(bound_seconds > 0 && bound_seconds < 1e6
                          ? static_cast<int>(bound_seconds * TICKS_PER_SECOND)
                          : 30 * TICKS_PER_SECOND);
  g_delay.store(delay);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = stop_signal_handler;
  sigemptyset(&sa.sa_mask);
  for (int s : kStopSignals) sigaddset(&sa.sa_mask, s);
  sa.sa_flags = SA_RESTART;
  for (int s : kStopSignals) {
    if (sigaction(s, &sa, nullptr) != 0) return errno;
  }
  return 0;
}

int orvex_stop_signal() { return g_first_signal.load(); }

void log_stop_signal() {
  if (g_signal_count.load() == 0 || g_first_logged.exchange(true)) return;
  char prefix[256];
  int signum = g_first_signal.load();
  const char* name = signum == SIGTERM ? "SIGTERM" : signum == SIGINT ? "SIGINT" : "SIGHUP";
  runtime_log("%s Received signal %d (%s): stopping the task for now, as on a quit, within %d s.\n",
              timer_log_prefix(prefix, sizeof prefix), signum, name,
              g_bound_ticks.load() / TICKS_PER_SECOND);
}

void check_stop_signals(int tick) {
  int count = g_signal_count.load();
  if (count == 0) return;
  RUNTIME_STATE& rt = runtime_state();
  char prefix[256];
  const int bound = g_bound_ticks.load();
  log_stop_signal();
  // The handler only raised the quit request: the main loop acts on it now,
  // not at its next pass.
  static std::atomic<bool> woken{false};
  if (!woken.exchange(true)) wake_for_control();
  bool again = count > 1;
  if (!again && tick - g_first_tick.load() < bound) return;
  // The quit path did not end the process in time (a hypervisor that does
  // not answer), or whoever sent the signal insists: the VM is ended now,
  // since nothing is left to end it once this process is gone.
  if (again) {
    runtime_log("%s A second stop signal: the VM is powered off at once.\n",
                timer_log_prefix(prefix, sizeof prefix));
  } else {
    runtime_log("%s The stop did not end within %d s: the VM is powered off.\n",
                timer_log_prefix(prefix, sizeof prefix), bound / TICKS_PER_SECOND);
  }
  if (void (*fn)() = g_hard_stop.load()) fn();
  // The main thread may be writing its own end right now; whichever comes
  // first ends the process, and both ask for the same restart.
  if (rt.finishing.load() || rt.timer_disabled.load()) return;
  if (rt.options.is_main_process) {
    atomic_write_file("orvex_temporary_exit", std::to_string(g_delay.load()) + "\n");
  }
  terminate_from_signal(0);
}
