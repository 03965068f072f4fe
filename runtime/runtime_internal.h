// Internal to the runtime (and its tests): the process-wide runtime state
// and the steps of the start, the timer thread and the notices.
//
// The state is shared by the main thread, the timer thread and the SIGALRM
// handler. Every field more than one of them touches is an atomic (or sits
// behind one of the two mutexes); fields set by the start before the timer
// thread is created (options, segment) are plain, since thread creation
// orders them before every read on the timer thread.
#ifndef TQ_RUNTIME_RUNTIME_INTERNAL_H
#define TQ_RUNTIME_RUNTIME_INTERNAL_H

#include <pthread.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "initdata/app_init_data.h"
#include "runtime/orvex_api.h"
#include "runtime/shmem.h"
#include "support/filesys.h"

// Read from the SIGALRM handler and written by the other threads: the atomics
// must not need a lock.
static_assert(std::atomic<double>::is_always_lock_free, "lock-free doubles");
static_assert(std::atomic<int>::is_always_lock_free, "lock-free ints");

constexpr int TICKS_PER_SECOND = 10;
constexpr int HEARTBEAT_WINDOW_TICKS = 300;
constexpr int CLIENT_CHECK_TICKS = 100;
constexpr int ABORT_EXIT_STATUS = 194;
constexpr int DEFAULT_CHECKPOINT_PERIOD = 300;
constexpr int LOCK_RETRY_SECONDS = 35;
constexpr int LOCK_FAILED_DELAY = 600;
// The timer thread's stack. Sanitizer builds instrument every frame and need
// more room than the plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t TIMER_STACK_SIZE = 1024 * 1024;
#else
constexpr size_t TIMER_STACK_SIZE = 32768;
#endif

struct RUNTIME_STATE {
  ORVEX_OPTIONS options{};             // fixed by the start
  SHARED_CHANNELS* segment = nullptr;  // fixed by the start; null when standalone
  std::atomic<bool> standalone{false};

  // init_data is read and replaced on the main thread only; the fields the
  // timer thread needs are mirrored in atomics after every parse.
  std::mutex init_data_lock;
  APP_INIT_DATA init_data;
  std::atomic<int> client_pid{0};
  std::atomic<double> fraction_done_start{0};
  std::atomic<double> fraction_done_end{1};

  LOCK_FILE slot_lock;
  std::mutex control_lock;  // suspend, quit and abort transitions

  ORVEX_STATUS_FLAGS status;

  std::atomic<int> tick_count{0};
  std::atomic<int> running_tick_count{0};
  std::atomic<int> heartbeat_deadline{0};
  std::atomic<double> fraction_done{0};
  std::atomic<double> start_cpu_time{0};
  std::atomic<double> last_cpu_time{0};
  std::atomic<double> checkpoint_cpu_time{0};
  std::atomic<int> seconds_to_checkpoint{0};
  std::atomic<bool> checkpoint_due{false};
  std::atomic<int> checkpoint_floor{0};
  std::atomic<int> critical_depth{0};
  std::atomic<bool> suspend_pending{false};
  std::atomic<bool> finishing{false};
  std::atomic<bool> timer_disabled{false};
  std::atomic<bool> worker_exit_requested{false};
  std::atomic<int> worker_exit_status{0};
  // The thread that started the runtime: SIGALRM is sent to it, and only
  // when it has something to do (an exit to carry out, a suspension to hold
  // it in), so an idle task's main thread is not woken ten times a second.
  pthread_t main_thread{};  // fixed by the start
  // Set while that thread is held in park_while_suspended.
  std::atomic<bool> main_held{false};
  // An eventfd the timer thread writes when a suspend, resume, quit or abort
  // arrives or the client is found gone, so that an application waiting in
  // orvex_wait_for_control acts on it at once; -1 when it could not be
  // made (the wait is then a plain sleep). Fixed by the start.
  int control_wake_fd = -1;
  // The local time's offset from UTC (seconds), as of the last second the
  // task ran: the timer's log lines use it instead of localtime_r.
  std::atomic<long> utc_offset{0};
  std::atomic<void (*)()> timer_callback{nullptr};

  // Notices to the client. status_out has two writers when the timer sends
  // progress and the application reports too: one post at a time.
  std::mutex status_out_lock;
  std::atomic<int> want_network{0};
  std::atomic<bool> network_available{true};
  std::atomic<double> bytes_sent{0};
  std::atomic<double> bytes_received{0};
  std::atomic<bool> have_new_trickle_up{false};
  std::atomic<bool> have_new_upload_file{false};
  std::atomic<bool> have_trickle_down{true};
  std::atomic<bool> watch_trickle_down{false};

  // The client takes one "trickle_up.xml" per notice and removes it. A
  // trickle sent while the previous file is still there waits, spooled in a
  // file of its own, until the timer thread can move it into place.
  std::mutex trickle_lock;
  std::deque<std::string> waiting_trickles;  // spool file names, oldest first
  unsigned next_trickle_spool = 0;
  std::atomic<int> waiting_trickle_count{0};

  // Latest status per logical name; written by the timer thread, searched by
  // the main thread.
  std::mutex upload_lock;
  std::map<std::string, int> upload_statuses;

  std::mutex graphics_lock;
  char web_graphics_url[256] = {};
  char remote_desktop_addr[256] = {};
  bool web_graphics_url_pending = false;
  bool remote_desktop_addr_pending = false;
};

// A runtime mutex taken on an application thread; every such lock goes
// through this. Acting on control, the SIGALRM handler does not hold a thread
// for a suspend while it is inside one, because the timer thread takes the
// same mutexes and would wait for as long as the task stays suspended: the
// thread is held instead as it leaves its outermost one. On the timer thread,
// where SIGALRM is blocked, it is a plain lock.
struct RUNTIME_LOCK {
  std::mutex& mutex;

  explicit RUNTIME_LOCK(std::mutex& m);
  ~RUNTIME_LOCK();
  RUNTIME_LOCK(const RUNTIME_LOCK&) = delete;
  RUNTIME_LOCK& operator=(const RUNTIME_LOCK&) = delete;
};

// The one instance. Never destroyed: the timer thread may still run while
// exit() runs the static destructors.
RUNTIME_STATE& runtime_state();

// Start steps.
int init_runtime_common(const ORVEX_OPTIONS& opts);
int start_timer_thread();
[[noreturn]] void supervise_worker(pid_t child);
// The status the split's parent finishes with for the child's wait status:
// its exit code, or 128 + the signal number when a signal ended it.
int worker_finish_status(int wait_status);

// The exit the SIGALRM handler performs for the timer thread: only
// async-signal-safe steps (lock file removed, _exit). The timer thread has
// already done the rest of orvex_terminate (descendants, stdio flush) in
// end_timer_thread, where that is safe.
[[noreturn]] void terminate_from_signal(int status);

int checkpoint_interval();
// The process's CPU seconds (user + system, every thread), read when asked.
double worker_cpu_seconds();

// A timer thread message on standard error. Formatted in a 1 KB buffer
// (fprintf on the unbuffered stream would stage its output in 8 KB of the
// thread's small stack) and written to descriptor 2 with write(2): an
// application thread held by a suspend inside its own fprintf(stderr, ...)
// keeps the stream's lock.
void runtime_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// orvex_log_prefix for the timer thread's lines: the local time comes from
// utc_offset, since localtime_r takes the time zone lock, which a held
// application thread may own.
char* timer_log_prefix(char* buf, int size);
// Notes utc_offset: at the start, then once a second while the task runs.
void note_utc_offset();

// Timer thread.
void timer_tick();
void process_heartbeat();
bool client_gone();
void process_control_message();
void end_timer_thread(int status);
// Acts on the stop signals caught (orvex_catch_stop_signals), once a tick.
void check_stop_signals(int tick);
// Logs the first stop signal caught, once (by the timer thread, or by the
// exit when that comes first).
void log_stop_signal();
// Wakes an application waiting in orvex_wait_for_control.
void wake_for_control();
// A suspend takes effect: the flag is set and the managed descendants stop.
// Called with control_lock held, so that a resume cannot come between the two
// and leave the descendants stopped.
void begin_suspend();
// Holds the calling thread while the task stays suspended (outside critical
// sections), and ends the process there for a quit, abort or lost client.
// Async-signal-safe: it runs in the SIGALRM handler too.
void park_while_suspended();
void worker_alarm_handler(int signum);

// Notices (timer thread).
bool send_progress(double cpu_time, double checkpoint_cpu_time);
void send_trickle_flags();
// Moves the oldest waiting trickle into place once the client has taken the
// previous file.
void release_waiting_trickle();
// A trickle file an earlier run left uncollected is announced again (a new
// trickle would otherwise wait behind it for ever), and the trickles that run
// had waiting are queued again ahead of this run's.
void announce_leftover_trickle();
// Waits up to `seconds` for the timer thread to hand every waiting trickle to
// the client; returns how many are still waiting.
int wait_for_trickles_collected(double seconds);
void send_graphics_info();
void process_trickle_down_message();
void read_upload_status_files();

#endif  // TQ_RUNTIME_RUNTIME_INTERNAL_H
