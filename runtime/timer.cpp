// The timer thread (heartbeat, process control, checkpoint countdown,
// periodic notices) and the SIGALRM handler on the main thread.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/runtime_internal.h"
#include "support/diagnostics.h"
#include "support/proc_util.h"
#include "support/str_util.h"
#include "support/xml.h"

namespace {

// How many runtime mutexes this thread holds, and whether an alarm found it
// inside one while the task was suspended. Lock-free and constant-initialised,
// so the handler reads them without a lock or an allocation.
thread_local std::atomic<int> runtime_locks_held{0};
thread_local std::atomic<bool> park_deferred{false};

// The main thread gets SIGALRM only while its handler has work: an exit the
// timer thread decided (repeated each tick until the process is gone), or,
// acting on control, a suspension it is not yet held for outside a critical
// section (repeated each tick until it is held, since it may be inside a
// runtime lock at the first one). Otherwise it sleeps undisturbed.
void alarm_main_thread_if_needed() {
  RUNTIME_STATE& rt = runtime_state();
  bool exit = rt.worker_exit_requested.load(std::memory_order_acquire);
  bool hold = rt.options.act_on_control && rt.status.suspended.load() &&
              rt.critical_depth.load() == 0 && !rt.main_held.load();
  if (exit || hold) pthread_kill(rt.main_thread, SIGALRM);
}

void* timer_thread_main(void*) {
  // SIGALRM must always reach the main thread.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  RUNTIME_STATE& rt = runtime_state();
  for (;;) {
    orvex_sleep(0.1);
    if (!rt.worker_exit_requested.load()) timer_tick();
    alarm_main_thread_if_needed();
  }
  return nullptr;
}

}  // namespace

RUNTIME_LOCK::RUNTIME_LOCK(std::mutex& m) : mutex(m) {
  // Counted before the lock is taken and after it is released, so that an
  // alarm never finds the thread holding the mutex uncounted.
  runtime_locks_held.fetch_add(1);
  mutex.lock();
}

RUNTIME_LOCK::~RUNTIME_LOCK() {
  mutex.unlock();
  if (runtime_locks_held.fetch_sub(1) == 1 && park_deferred.exchange(false)) {
    int saved_errno = errno;
    park_while_suspended();
    errno = saved_errno;
  }
}

void runtime_log(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n > 0) write_stderr(buf);
}

void note_utc_offset() {
  time_t now = time(nullptr);
  struct tm tm;
  if (localtime_r(&now, &tm)) runtime_state().utc_offset.store(tm.tm_gmtoff);
}

char* timer_log_prefix(char* buf, int size) {
  if (size <= 0) return buf;
  long long local = static_cast<long long>(time(nullptr)) + runtime_state().utc_offset.load();
  int s = static_cast<int>((local % 86400 + 86400) % 86400);
  snprintf(buf, static_cast<size_t>(size), "%02d:%02d:%02d (%d):", s / 3600, s / 60 % 60, s % 60,
           static_cast<int>(getpid()));
  return buf;
}

int start_timer_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, TIMER_STACK_SIZE);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, timer_thread_main, nullptr);
  pthread_attr_destroy(&attr);
  if (rc) {
    char prefix[256];
    fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d",
            orvex_log_prefix(prefix, sizeof prefix), rc);
    return rc;
  }
  return 0;
}

void process_heartbeat() {
  RUNTIME_STATE& rt = runtime_state();
  char buf[MSG_CHANNEL_SIZE];
  if (!rt.segment->heartbeat_in.take(buf)) return;
  if (strstr(buf, "<heartbeat/>")) {
    rt.heartbeat_deadline.store(rt.tick_count.load() + HEARTBEAT_WINDOW_TICKS);
  }
  double d;
  if (line_parse_double(buf, "<wss>", d) && is_finite(d)) rt.status.wss.store(d);
  if (line_parse_double(buf, "<max_wss>", d) && is_finite(d)) rt.status.max_wss.store(d);
  // One store, so that a reader never sees a transient 0.
  bool b = false;
  int network_suspended = line_parse_bool(buf, "suspend_network", b) && b ? 1 : 0;
  rt.status.network_suspended.store(network_suspended);
}

bool client_gone() {
  RUNTIME_STATE& rt = runtime_state();
  int pid = rt.client_pid.load();
  int tick = rt.tick_count.load();
  bool gone;
  if (pid) {
    gone = tick % CLIENT_CHECK_TICKS == 0 && kill(pid, 0) != 0 && errno == ESRCH;
  } else {
    gone = tick > rt.heartbeat_deadline.load();
  }
  if (!gone) return false;
  char prefix[256];
  runtime_log("%s %s\n", timer_log_prefix(prefix, sizeof prefix),
              pid ? "ORVEX client no longer exists - exiting"
                  : "No heartbeat from client for 30 sec - exiting");
  return true;
}

void end_timer_thread(int status) {
  RUNTIME_STATE& rt = runtime_state();
  // The parts of the exit that are not async-signal-safe happen here, on
  // this thread; the main thread's SIGALRM handler then only ends the process.
  if (rt.options.manage_descendants) kill_descendants(0);
  // While the task is suspended the main thread may be held in the SIGALRM
  // handler in the middle of a stdio call, holding that stream's lock:
  // fflush(nullptr) would then wait for it forever. The streams are left
  // unflushed in that case, as when the process is killed.
  if (!rt.status.suspended.load()) fflush(nullptr);
  rt.worker_exit_status.store(status);
  // Release: the handler that reads the flag must see the status.
  rt.worker_exit_requested.store(true, std::memory_order_release);
}

void wake_for_control() {
  const int fd = runtime_state().control_wake_fd;
  if (fd < 0) return;
  uint64_t one = 1;
  // A full counter already means "wake up".
  if (write(fd, &one, sizeof one) < 0) return;
}

void begin_suspend() {
  RUNTIME_STATE& rt = runtime_state();
  rt.status.suspended.store(1);
  if (rt.options.manage_descendants) suspend_or_resume_descendants(false);
}

void park_while_suspended() {
  RUNTIME_STATE& rt = runtime_state();
  const bool main = pthread_equal(pthread_self(), rt.main_thread);
  if (main) rt.main_held.store(true);
  while (rt.status.suspended.load()) {
    if (rt.critical_depth.load() > 0) break;
    sleep(1);
    // A quit, abort or lost client while suspended: in the handler SIGALRM
    // stays blocked, so no later signal would carry the exit out.
    if (rt.worker_exit_requested.load(std::memory_order_acquire)) {
      terminate_from_signal(rt.worker_exit_status.load());
    }
  }
  if (main) rt.main_held.store(false);
}

void process_control_message() {
  RUNTIME_STATE& rt = runtime_state();
  char buf[MSG_CHANNEL_SIZE];
  if (!rt.segment->control_in.take(buf)) return;
  std::unique_lock<std::mutex> lock(rt.control_lock);
  const bool act = rt.options.act_on_control;
  // The application acts on these at once, not at its next pass; the wake
  // comes once the flags are set, so the woken thread sees them.
  const bool wants_action = strstr(buf, "<suspend/>") || strstr(buf, "<resume/>") ||
                            strstr(buf, "<quit/>") || strstr(buf, "<abort/>");
  if (strstr(buf, "<suspend/>")) {
    if (!act) {
      rt.status.suspended.store(1);
    } else if (rt.critical_depth.load() > 0) {
      rt.suspend_pending.store(true);
    } else {
      rt.suspend_pending.store(false);
      begin_suspend();
    }
  }
  if (strstr(buf, "<resume/>")) {
    if (act) {
      if (rt.status.suspended.load()) {
        if (rt.options.manage_descendants) suspend_or_resume_descendants(true);
      } else {
        rt.suspend_pending.store(false);
      }
    }
    rt.status.suspended.store(0);
  }
  // A deferred quit or abort is retried with every later message.
  if (rt.status.quit_request.load() || strstr(buf, "<quit/>")) {
    rt.status.quit_request.store(1);
    if (rt.critical_depth.load() == 0 && act) {
      lock.unlock();
      end_timer_thread(0);
      return;
    }
  }
  if (rt.status.abort_request.load() || strstr(buf, "<abort/>")) {
    rt.status.abort_request.store(1);
    if (rt.critical_depth.load() == 0 && act) {
      lock.unlock();
      end_timer_thread(ABORT_EXIT_STATUS);
      return;
    }
  }
  if (strstr(buf, "<reread_app_info/>")) rt.status.reread_app_info.store(1);
  if (strstr(buf, "<network_available/>")) rt.network_available.store(true);
  if (wants_action) wake_for_control();
}

void timer_tick() {
  RUNTIME_STATE& rt = runtime_state();
  if (rt.timer_disabled.load()) return;
  if (rt.finishing.load()) {
    if (rt.options.report_status) {
      rt.last_cpu_time.store(worker_cpu_seconds() + rt.start_cpu_time.load());
      send_progress(rt.last_cpu_time.load(), rt.checkpoint_cpu_time.load());
    }
    rt.timer_disabled.store(true);
    return;
  }

  int tick = rt.tick_count.fetch_add(1) + 1;
  if (!rt.status.suspended.load()) rt.running_tick_count.fetch_add(1);
  check_stop_signals(tick);

  if (rt.segment) {
    if (rt.options.watch_heartbeat) process_heartbeat();
    if (rt.watch_trickle_down.load()) process_trickle_down_message();
    if (rt.options.accept_control) process_control_message();
    if (rt.worker_exit_requested.load()) return;
  }
  if (tick % TICKS_PER_SECOND != 0) return;

  if (!rt.checkpoint_due.load()) {
    if (rt.seconds_to_checkpoint.fetch_sub(1) - 1 <= 0) rt.checkpoint_due.store(true);
  }

  // Only while the task runs: a held main thread may own the time zone lock.
  if (!rt.status.suspended.load()) note_utc_offset();

  if (rt.options.watch_heartbeat && client_gone()) {
    char prefix[256];
    runtime_log("%s timer handler: client dead, exiting\n",
                timer_log_prefix(prefix, sizeof prefix));
    if (rt.options.act_on_control && rt.critical_depth.load() == 0) {
      end_timer_thread(0);
      return;
    }
    if (rt.status.no_heartbeat.exchange(1) == 0) wake_for_control();
  }

  if (rt.options.report_status && !rt.status.suspended.load()) {
    rt.last_cpu_time.store(worker_cpu_seconds() + rt.start_cpu_time.load());
    send_progress(rt.last_cpu_time.load(), rt.checkpoint_cpu_time.load());
  }

  if (rt.waiting_trickle_count.load() > 0 && !rt.standalone.load()) release_waiting_trickle();
  if ((rt.have_new_trickle_up.load() || rt.have_new_upload_file.load()) && !rt.standalone.load()) {
    send_trickle_flags();
  }

  if (void (*fn)() = rt.timer_callback.load()) fn();

  send_graphics_info();
}

void worker_alarm_handler(int) {
  // Only async-signal-safe work here: lock-free atomics, sleep, and the
  // _exit the timer thread asked for. The main thread may have been
  // interrupted inside malloc or stdio, so exit() would not be safe.
  int saved_errno = errno;
  RUNTIME_STATE& rt = runtime_state();
  if (rt.worker_exit_requested.load(std::memory_order_acquire)) {
    terminate_from_signal(rt.worker_exit_status.load());
  }
  if (rt.options.act_on_control) {
    if (runtime_locks_held.load() == 0) {
      park_while_suspended();
    } else if (rt.status.suspended.load()) {
      park_deferred.store(true);
    }
  }
  errno = saved_errno;
}
