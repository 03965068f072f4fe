// Runtime start, standalone mode, checkpoint timing, critical sections and
// the exits.
#include "runtime/orvex_api.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "runtime/runtime_internal.h"
#include "support/atomic_file.h"
#include "support/diagnostics.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/monotonic_clock.h"
#include "support/proc_util.h"
#include "support/str_util.h"

// Identifies the runtime's interface version in the executable file. Nothing
// reads it; "used" keeps it in every program that links this object.
__attribute__((used)) static const char* const orvex_api_version = "API_VERSION_7.5.0";

namespace {

const int kDiagFlags = 0x227;  // redirect stderr, trace to stderr
const char kLockFile[] = "orvex_lockfile";
const char kInitDataFile[] = "init_data.xml";
const char kMmapFile[] = "orvex_mmap_file";
const char kFinishFile[] = "orvex_finish_called";
const char kTemporaryExitFile[] = "orvex_temporary_exit";

// The client reads a marker once the process has ended: it is replaced
// whole, so a full disk leaves no torn file, and a failure is logged with
// its reason. 0 or the atomic writer's error.
int write_marker_file(const char* name, const std::string& text) {
  int rc = atomic_write_file(name, text);
  if (rc) {
    int saved = errno;
    char prefix[256];
    fprintf(stderr, "%s Can't write %s: %s (%d)\n", orvex_log_prefix(prefix, sizeof prefix), name,
            strerror(saved), rc);
  }
  return rc;
}

// The options of the shorthand starts.
ORVEX_OPTIONS shorthand_options(bool fork_worker) {
  ORVEX_OPTIONS o{};
  o.is_main_process = 1;
  o.watch_heartbeat = 1;
  o.accept_control = 1;
  o.report_status = 1;
  o.act_on_control = 1;
  o.fork_worker = fork_worker ? 1 : 0;
  return o;
}

// Maps the client's segment; a segment too small for the eight channels
// would fault on the first access beyond its end, so it counts as missing.
SHARED_CHANNELS* attach_segment(int shm_key) {
  void* p = nullptr;
  size_t size = 0;
  if (shm_key == -1) {
    if (mmap_file_attach(kMmapFile, &p, &size)) return nullptr;
    if (size < SHARED_CHANNELS_SIZE) {
      mmap_file_detach(p, size);
      return nullptr;
    }
  } else {
    if (attach_shmem(shm_key, &p, &size)) return nullptr;
    if (size < SHARED_CHANNELS_SIZE) {
      shmem_detach(p);
      return nullptr;
    }
  }
  return static_cast<SHARED_CHANNELS*>(p);
}

int split_worker(const ORVEX_OPTIONS& opts) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return ERR_FORK;
  if (pid == 0) {
    ORVEX_OPTIONS child = opts;
    child.is_main_process = 0;
    child.watch_heartbeat = 0;
    child.accept_control = 0;
    child.fork_worker = 0;
    child.manage_descendants = 0;
    return orvex_init_options(&child);
  }
  ORVEX_OPTIONS parent = opts;
  parent.report_status = 0;
  if (int rc = init_runtime_common(parent)) {
    kill(pid, SIGKILL);
    return rc;
  }
  supervise_worker(pid);
}

}  // namespace

RUNTIME_STATE& runtime_state() {
  // Constructed on first use (before any thread) and intentionally leaked.
  static RUNTIME_STATE* state = new RUNTIME_STATE;
  return *state;
}

char* orvex_log_prefix(char* buf, int size) {
  if (size <= 0) return buf;
  time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) {
    strlcpy(buf, "time() failed", size);
    return buf;
  }
  struct tm tm;
  if (!localtime_r(&now, &tm)) {
    strlcpy(buf, "localtime() failed", size);
    return buf;
  }
  char stamp[256];
  if (strftime(stamp, sizeof stamp - 1, "%H:%M:%S", &tm) == 0) {
    strlcpy(buf, "strftime() failed", size);
    return buf;
  }
  if (snprintf(buf, size, "%s (%d):", stamp, static_cast<int>(getpid())) < 0) {
    strlcpy(buf, "sprintf() failed", size);
    return buf;
  }
  buf[size - 1] = 0;
  return buf;
}

namespace {

// How long an init data file that exists but does not parse is read again
// before it counts as unreadable, and how often: a client caught rewriting
// it leaves it torn for a moment, and giving up at once would run the task
// standalone, deaf to the client's quit, suspend and heartbeat.
constexpr double kInitDataRetrySeconds = 5;
constexpr double kInitDataRetryPause = 0.25;

}  // namespace

int orvex_parse_init_data_file() {
  RUNTIME_STATE& rt = runtime_state();
  char prefix[256];
  int rc = 0;
  const double start = monotonic_seconds();
  for (;;) {
    {
      RUNTIME_LOCK hold(rt.init_data_lock);
      rt.init_data.clear();
      rt.init_data.checkpoint_period = DEFAULT_CHECKPOINT_PERIOD;
      FILE* f = nullptr;
      if (!orvex_file_exists(kInitDataFile) || !(f = orvex_fopen(kInitDataFile, "r"))) {
        fprintf(stderr, "%s Can't open init data file - running in standalone mode\n",
                orvex_log_prefix(prefix, sizeof prefix));
        rc = ERR_FOPEN;
      } else {
        rc = parse_init_data_file(f, rt.init_data);
        fclose(f);
      }
      rt.client_pid.store(rt.init_data.client_pid);
      rt.fraction_done_start.store(rt.init_data.fraction_done_start);
      rt.fraction_done_end.store(rt.init_data.fraction_done_end);
    }
    if (rc == 0 || rc == ERR_FOPEN) break;
    double waited = monotonic_seconds() - start;
    if (waited >= kInitDataRetrySeconds) {
      fprintf(stderr,
              "%s ERROR: Can't parse init data file (read for %.0f seconds) - running in "
              "standalone mode\n",
              orvex_log_prefix(prefix, sizeof prefix), waited);
      break;
    }
    orvex_sleep(kInitDataRetryPause);
  }
  return rc;
}

int orvex_get_init_data(APP_INIT_DATA& aid) {
  RUNTIME_STATE& rt = runtime_state();
  RUNTIME_LOCK hold(rt.init_data_lock);
  aid = rt.init_data;
  return 0;
}

int orvex_get_init_data(APP_INIT_DATA* aid) { return orvex_get_init_data(*aid); }

int checkpoint_interval() {
  RUNTIME_STATE& rt = runtime_state();
  double period;
  {
    RUNTIME_LOCK hold(rt.init_data_lock);
    period = rt.init_data.checkpoint_period;
  }
  // Truncation, clamped so that a huge or NaN period cannot overflow int.
  int x = 0;
  if (period >= 2147483647.0) {
    x = 2147483647;
  } else if (period > 0) {
    x = static_cast<int>(period);
  }
  int floor = rt.checkpoint_floor.load();
  if (x < floor) x = floor;
  return x == 0 ? DEFAULT_CHECKPOINT_PERIOD : x;
}

double worker_cpu_seconds() {
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  return static_cast<double>(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec / 1e6 +
         static_cast<double>(ru.ru_stime.tv_sec) + ru.ru_stime.tv_usec / 1e6;
}

int init_runtime_common(const ORVEX_OPTIONS& opts) {
  RUNTIME_STATE& rt = runtime_state();
  char prefix[256];
  rt.options = opts;
  note_utc_offset();
  if (!diagnostics_started()) {
    if (int rc = orvex_init_diagnostics(kDiagFlags)) return rc;
  }
  rt.status.no_heartbeat.store(0);
  rt.status.suspended.store(0);
  rt.status.quit_request.store(0);
  rt.status.abort_request.store(0);

  if (rt.options.is_main_process) {
    int rc = rt.slot_lock.lock(kLockFile);
    if (rc) {
      fprintf(stderr, "%s Can't acquire lockfile (%d) - waiting %ds\n",
              orvex_log_prefix(prefix, sizeof prefix), rc, LOCK_RETRY_SECONDS);
      orvex_sleep(LOCK_RETRY_SECONDS);
      rc = rt.slot_lock.lock(kLockFile);
      if (rc) {
        fprintf(stderr, "%s Can't acquire lockfile (%d) - exiting\n",
                orvex_log_prefix(prefix, sizeof prefix), rc);
        orvex_temporary_exit(LOCK_FAILED_DELAY, "Waiting to acquire lock", false);
        // Returned: the marker file could not be written; go on unlocked.
      }
    }
  }

  int shm_key = -1;
  if (orvex_parse_init_data_file()) {
    rt.standalone.store(true);
  } else if (rt.standalone.load()) {
    fprintf(stderr, "%s Standalone mode, so not using shared memory.\n",
            orvex_log_prefix(prefix, sizeof prefix));
  } else {
    {
      RUNTIME_LOCK hold(rt.init_data_lock);
      shm_key = rt.init_data.shm_key;
    }
    rt.segment = attach_segment(shm_key);
    if (!rt.segment) {
      fprintf(stderr, "%s Can't set up shared mem: %d. Will run in standalone mode.\n",
              orvex_log_prefix(prefix, sizeof prefix), -1);
      rt.standalone.store(true);
    } else {
      announce_leftover_trickle();
    }
  }

  double w;
  {
    RUNTIME_LOCK hold(rt.init_data_lock);
    w = rt.init_data.wu_cpu_time;
  }
  rt.start_cpu_time.store(w);
  rt.fraction_done.store(-1);
  rt.seconds_to_checkpoint.store(checkpoint_interval());
  rt.checkpoint_cpu_time.store(w);
  rt.last_cpu_time.store(w);
  if (rt.standalone.load()) rt.options.watch_heartbeat = 0;
  rt.heartbeat_deadline.store(rt.tick_count.load() + HEARTBEAT_WINDOW_TICKS);
  if (rt.control_wake_fd < 0) rt.control_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return 0;
}

int orvex_init_options(ORVEX_OPTIONS* opts) {
  if (opts->fork_worker) return split_worker(*opts);
  if (int rc = init_runtime_common(*opts)) return rc;

  // The handler is in place before the timer thread exists, since that
  // thread signals this one as soon as it has an exit or a suspension for it.
  runtime_state().main_thread = pthread_self();
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = worker_alarm_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (int rc = sigaction(SIGALRM, &sa, nullptr)) {
    perror("orvex start_timer_thread() sigaction");
    return rc;
  }
  return start_timer_thread();
}

int orvex_init() {
  if (!diagnostics_started()) {
    if (int rc = orvex_init_diagnostics(kDiagFlags)) return rc;
  }
  ORVEX_OPTIONS o = shorthand_options(false);
  return orvex_init_options(&o);
}

int orvex_init_split() {
  ORVEX_OPTIONS o = shorthand_options(true);
  return orvex_init_options(&o);
}

int worker_finish_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 1;
}

void supervise_worker(pid_t child) {
  RUNTIME_STATE& rt = runtime_state();
  char buf[MSG_CHANNEL_SIZE];
  for (;;) {
    orvex_sleep(0.1);
    int tick = rt.tick_count.fetch_add(1) + 1;
    if (rt.segment) {
      if (rt.options.watch_heartbeat) process_heartbeat();
      if (rt.segment->control_in.take(buf)) {
        if (strstr(buf, "<suspend/>")) {
          kill(child, SIGSTOP);
        } else if (strstr(buf, "<resume/>")) {
          kill(child, SIGCONT);
        } else if (strstr(buf, "<quit/>")) {
          kill(child, SIGKILL);
          exit(0);
        } else if (strstr(buf, "<abort/>")) {
          kill(child, SIGKILL);
          exit(ABORT_EXIT_STATUS);
        }
      }
      if (rt.options.watch_heartbeat && client_gone()) {
        kill(child, SIGKILL);
        exit(0);
      }
    }
    if (tick % TICKS_PER_SECOND == 0) {
      note_utc_offset();
      int ws;
      if (waitpid(child, &ws, WNOHANG) == child) orvex_finish(worker_finish_status(ws));
    }
  }
}

int orvex_is_standalone() { return runtime_state().standalone.load() ? 1 : 0; }

int orvex_get_status(ORVEX_STATUS* s) {
  const ORVEX_STATUS_FLAGS& f = runtime_state().status;
  s->no_heartbeat = f.no_heartbeat.load();
  s->suspended = f.suspended.load();
  s->quit_request = f.quit_request.load();
  s->reread_app_info = f.reread_app_info.load();
  s->abort_request = f.abort_request.load();
  s->wss = f.wss.load();
  s->max_wss = f.max_wss.load();
  s->network_suspended = f.network_suspended.load();
  return 0;
}

const ORVEX_STATUS_FLAGS& orvex_status_flags() { return runtime_state().status; }

void orvex_set_reread_app_info(int value) { runtime_state().status.reread_app_info.store(value); }

int orvex_wait_for_control(double seconds) {
  const int fd = runtime_state().control_wake_fd;
  if (fd < 0) {
    orvex_sleep(seconds);
    return 0;
  }
  if (!(seconds > 0)) seconds = 0;  // also NaN
  const double end = monotonic_seconds() + seconds;
  for (;;) {
    double left_s = std::max(0.0, end - monotonic_seconds());
    struct timespec left;
    left.tv_sec = static_cast<time_t>(left_s);
    left.tv_nsec = static_cast<long>((left_s - static_cast<double>(left.tv_sec)) * 1e9);
    struct pollfd p = {fd, POLLIN, 0};
    // The interval timer's signal, when there is one, interrupts the wait:
    // it goes on for what is left.
    int n = ppoll(&p, 1, &left, nullptr);
    if (n > 0) {
      uint64_t count;
      if (read(fd, &count, sizeof count) < 0 && errno != EAGAIN) return 0;
      return 1;
    }
    if (n == 0) return 0;
    if (errno != EINTR) {
      orvex_sleep(left_s);
      return 0;
    }
  }
}

int orvex_fraction_done(double x) {
  runtime_state().fraction_done.store(x);
  return 0;
}

double orvex_current_fraction_done() { return runtime_state().fraction_done.load(); }

double orvex_elapsed_seconds() { return runtime_state().running_tick_count.load() * 0.1; }

int orvex_last_cpu_time(double* cpu) {
  *cpu = runtime_state().last_cpu_time.load();
  return 0;
}

int orvex_set_checkpoint_floor(int s) {
  RUNTIME_STATE& rt = runtime_state();
  rt.checkpoint_floor.store(s);
  if (s > rt.seconds_to_checkpoint.load()) rt.seconds_to_checkpoint.store(s);
  return 0;
}

int orvex_time_to_checkpoint() {
  if (!runtime_state().checkpoint_due.load()) return 0;
  orvex_enter_critical_section();
  return 1;
}

int orvex_checkpoint_completed() {
  RUNTIME_STATE& rt = runtime_state();
  double w;
  {
    RUNTIME_LOCK hold(rt.init_data_lock);
    w = rt.init_data.wu_cpu_time;
  }
  double cpu = worker_cpu_seconds() + w;
  rt.last_cpu_time.store(cpu);
  rt.checkpoint_cpu_time.store(cpu);
  rt.seconds_to_checkpoint.store(checkpoint_interval());
  orvex_leave_critical_section();
  rt.checkpoint_due.store(false);
  return 0;
}

void orvex_enter_critical_section() { runtime_state().critical_depth.fetch_add(1); }

void orvex_leave_critical_section() {
  RUNTIME_STATE& rt = runtime_state();
  int depth = rt.critical_depth.fetch_sub(1) - 1;
  if (depth < 0) {
    rt.critical_depth.store(0);
    depth = 0;
  }
  if (depth != 0 || !rt.options.act_on_control) return;
  if (rt.status.no_heartbeat.load() || rt.status.quit_request.load()) orvex_terminate(0);
  if (rt.status.abort_request.load()) orvex_terminate(ABORT_EXIT_STATUS);
  bool hold;
  {
    RUNTIME_LOCK lock(rt.control_lock);
    hold = rt.suspend_pending.exchange(false);
    if (hold) begin_suspend();
  }
  if (hold) park_while_suspended();
}

void orvex_finish(int status) { orvex_finish_message(status, nullptr, false); }

void orvex_finish_message(int status, const char* message, bool is_notice) {
  RUNTIME_STATE& rt = runtime_state();
  char prefix[256];
  rt.fraction_done.store(1);
  fprintf(stderr, "%s called orvex_finish(%d)\n", orvex_log_prefix(prefix, sizeof prefix), status);
  // The task's last trickles (the guest's final report, say) must reach the
  // client: once the task has finished, no later run would send them. The
  // client takes one a second or so.
  if (rt.options.is_main_process && rt.segment && !rt.standalone.load() &&
      !rt.timer_disabled.load()) {
    int waiting = rt.waiting_trickle_count.load();
    if (waiting > 0 || rt.have_new_trickle_up.load()) {
      int left = wait_for_trickles_collected(std::min(3.0 + 2.0 * waiting, 30.0));
      if (left > 0) {
        fprintf(stderr, "%s %d trickle message(s) not collected by the client before the end\n",
                orvex_log_prefix(prefix, sizeof prefix), left);
      }
    }
  }
  // The timer thread sends its last progress report during this pause, and
  // then disables itself; up to 2 s for that.
  rt.finishing.store(true);
  for (double end = monotonic_seconds() + 2.0;
       !rt.timer_disabled.load() && monotonic_seconds() < end;)
    orvex_sleep(0.05);
  rt.timer_disabled.store(true);
  if (rt.options.is_main_process) {
    std::string text = std::to_string(status) + "\n";
    if (message) text += std::string(message) + "\n" + (is_notice ? "notice" : "") + "\n";
    // The status below is what the client acts on when the file is missing.
    write_marker_file(kFinishFile, text);
  }
  orvex_terminate(status);
}

int orvex_temporary_exit(int delay, const char* reason, bool is_notice) {
  std::string text = std::to_string(delay) + "\n";
  if (reason) {
    text += std::string(reason) + "\n";
    if (is_notice) text += "notice\n";
  }
  int rc = write_marker_file(kTemporaryExitFile, text);
  // A marker that could not be put in place at all leaves the decision to the
  // caller; one whose contents did not fit on the disk still ends the run as
  // a temporary exit, which is what the caller asked for.
  if (rc == ERR_OPEN || rc == ERR_RENAME || rc == ERR_NULL_POINTER) return ERR_FOPEN;
  orvex_terminate(0);
}

void orvex_terminate(int status) {
  RUNTIME_STATE& rt = runtime_state();
  rt.timer_disabled.store(true);
  log_stop_signal();
  if (rt.options.is_main_process && rt.slot_lock.locked) rt.slot_lock.unlock(kLockFile);
  if (rt.options.manage_descendants) kill_descendants(0);
  end_diagnostics();
  fflush(nullptr);
  set_signal_exit_code(status);
  exit(status);
}

void terminate_from_signal(int status) {
  RUNTIME_STATE& rt = runtime_state();
  rt.timer_disabled.store(true);
  if (rt.options.is_main_process && rt.slot_lock.locked) {
    unlink(kLockFile);
    close(rt.slot_lock.fd);
  }
  end_diagnostics();
  set_signal_exit_code(status);
  _exit(status);
}

void orvex_set_timer_callback(void (*fn)()) { runtime_state().timer_callback.store(fn); }
