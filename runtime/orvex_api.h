// The client runtime: the application's side of the ORVEX client protocol.
//
// Linked into the application process (here the wrapper), it reads the slot's
// init_data.xml, takes the slot lock "orvex_lockfile", attaches the client's
// shared segment (runtime/shmem.h) and runs a timer thread that watches the
// heartbeat, takes control messages, counts the checkpoint interval and sends
// the runtime's own notices. Without init data or segment it runs standalone:
// nothing is sent or received, files meant for the client are still written.
//
// Calling order:
//
//   orvex_init_diagnostics(0x227);          // optional, support/diagnostics.h
//   ORVEX_OPTIONS o{}; o.is_main_process = o.watch_heartbeat = o.accept_control = 1;
//   orvex_init_options(&o);                 // exactly one start call
//   ... main loop on the main thread:
//       orvex_status_flags().quit_request.load(), orvex_report_app_status(...),
//       orvex_time_to_checkpoint() / orvex_checkpoint_completed(), ...
//   orvex_finish(status) or orvex_temporary_exit(delay, reason, notice);
//
// Threads: every call here belongs to the main thread except
// orvex_status_flags() and orvex_get_status(), which any thread may use. The
// timer thread writes the status flags at any time; they are atomics, so a
// reader sees each flag whole and at most one tick late. The start installs a
// SIGALRM handler (SA_RESTART) for the thread that calls it, the main thread;
// the timer thread signals that thread only when the handler has an exit to
// carry out or a suspension to hold it in, so an idle task's sleeps are not
// interrupted.
//
// With act_on_control a suspend holds the main thread where the SIGALRM (sent
// at the suspend, and each tick after until it is held) finds it, outside
// critical sections; an alarm inside a call here holds it as the call returns
// instead, so that no lock of the runtime stays taken.
//
// The exits (orvex_finish*, orvex_temporary_exit, orvex_terminate) release the
// slot lock, flush the streams and end the process with exit(). With
// act_on_control the runtime's own exits (quit, abort, lost client; also
// while the task is suspended) end it from the SIGALRM handler, or from that
// hold, with _exit(): the lock file is removed, the timer thread has flushed
// the streams unless the task was suspended, and atexit handlers do not run.
#ifndef TQ_RUNTIME_ORVEX_API_H
#define TQ_RUNTIME_ORVEX_API_H

#include <atomic>
#include <string>

#include "initdata/app_init_data.h"

// Start options, each used as a boolean.
struct ORVEX_OPTIONS {
  int spare;               // unused
  int is_main_process;     // owns the slot: takes the lock, writes "orvex_finish_called"
  int watch_heartbeat;     // watch the client's heartbeat and process
  int accept_control;      // read process-control messages
  int report_status;       // the timer thread sends progress every second
  int act_on_control;      // the runtime suspends and exits by itself
  int fork_worker;         // split into a supervising parent and a working child
  int manage_descendants;  // suspend, resume and exit act on descendants too
};

// A plain copy of the status flags (orvex_get_status).
struct ORVEX_STATUS {
  int no_heartbeat;       // the client is gone or its heartbeat was lost
  int suspended;          // the client has the task suspended
  int quit_request;       // the client asked the task to quit (restart later)
  int reread_app_info;    // new preferences in init_data.xml
  int abort_request;      // the client asked the task to abort
  double wss;             // working-set size from the last heartbeat, bytes
  double max_wss;         // working-set limit from the last heartbeat, bytes
  int network_suspended;  // the last heartbeat suspended network use
};

// The live flags, written by the timer thread and read by the application at
// any moment, one field at a time.
struct ORVEX_STATUS_FLAGS {
  std::atomic<int> no_heartbeat{0};
  std::atomic<int> suspended{0};
  std::atomic<int> quit_request{0};
  std::atomic<int> reread_app_info{0};
  std::atomic<int> abort_request{0};
  std::atomic<double> wss{0};
  std::atomic<double> max_wss{0};
  std::atomic<int> network_suspended{0};
};

// ---- start ----
// 0, or the first error of the start (diagnostics, timer thread, SIGALRM).
int orvex_init_options(ORVEX_OPTIONS* opts);
// Main process, heartbeat, control, status reports and acting on control.
int orvex_init();
// As orvex_init, with the worker split: only the working child returns. The
// parent relays suspend/resume as SIGSTOP/SIGCONT, kills the child on quit
// (exit 0), abort (exit 194) or a lost client (exit 0), and once the child
// has ended finishes with its exit code, or with 128 + the signal number when
// a signal ended it.
int orvex_init_split();
// (Re)reads init_data.xml: 0, ERR_FOPEN or the parser's error.
int orvex_parse_init_data_file();
// Copies of the init data as last read. Always 0.
int orvex_get_init_data(APP_INIT_DATA& aid);
int orvex_get_init_data(APP_INIT_DATA* aid);
int orvex_is_standalone();

// ---- status ----
int orvex_get_status(ORVEX_STATUS* status);
const ORVEX_STATUS_FLAGS& orvex_status_flags();
// The one flag the application writes: set after its own start-up, cleared
// once it has re-read the init data.
void orvex_set_reread_app_info(int value);
// Sleeps up to `seconds`, but returns 1 as soon as the timer thread has taken
// a suspend, resume, quit or abort message or found the client gone (the
// status flags tell which); 0 when the time is up. A wake-up that came while
// nobody waited makes the next call return 1 at once.
int orvex_wait_for_control(double seconds);

int orvex_fraction_done(double fraction);
double orvex_current_fraction_done();  // -1 until one was set
// Seconds counted while not suspended.
double orvex_elapsed_seconds();
int orvex_last_cpu_time(double* cpu_time);

// ---- checkpoints and critical sections ----
int orvex_set_checkpoint_floor(int seconds);
// 1 when a checkpoint is due (a critical section has then been entered), else 0.
int orvex_time_to_checkpoint();
// Restarts the countdown and leaves the critical section.
int orvex_checkpoint_completed();
void orvex_enter_critical_section();
void orvex_leave_critical_section();

// ---- exits ----
// Both marker files are replaced atomically (support/atomic_file.h); a
// marker that cannot be written is logged with the reason.
[[noreturn]] void orvex_finish(int status);
// Writes "orvex_finish_called" (status; message and "notice" or "" when a
// message is given) for the main process, then exits with status, whether
// or not the file could be written.
[[noreturn]] void orvex_finish_message(int status, const char* message, bool is_notice);
// Writes "orvex_temporary_exit" (delay; reason; "notice") and exits with 0;
// returns ERR_FOPEN only when that file cannot be created or put in place.
// A file created but not filled (a full disk) still exits with 0.
int orvex_temporary_exit(int delay, const char* reason = nullptr, bool is_notice = false);
[[noreturn]] void orvex_terminate(int status);

// SIGTERM, SIGINT and SIGHUP from now on set quit_request, as the client's
// quit does, so that the application takes its own quit path. If the process
// has not ended bound_seconds after the first such signal, or when a second
// one comes, the timer thread calls hard_stop (which must end whatever would
// outlive the process, and may be called while the main thread is busy),
// writes "orvex_temporary_exit" with delay and ends the process with 0. The
// first signal is logged by the timer thread. 0 or the errno of sigaction.
int orvex_catch_stop_signals(void (*hard_stop)(), double bound_seconds, int delay);
// The first stop signal caught, or 0.
int orvex_stop_signal();

// "HH:MM:SS (pid):" into buf (or a failure text); returns buf.
char* orvex_log_prefix(char* buf, int size);
// Called once per second on the timer thread; null removes it.
void orvex_set_timer_callback(void (*fn)());

// ---- reports, network, trickles, uploads, graphics addresses ----
// 0 when sent or standalone; ERR_WRITE while status_out holds an unread message.
int orvex_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);
int orvex_report_app_status_full(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                 int other_pid, double bytes_sent, double bytes_received);
void orvex_report_network_bytes(double sent, double received);
void orvex_request_network();
int orvex_poll_network();  // 0 when the network is available, else 1
void orvex_release_network();
// Replaces "trickle_up.xml" atomically and announces it. 0, ERR_FOPEN (it
// cannot be created or put in place) or ERR_WRITE (its text could not be
// stored, on a full disk say); after a failure nothing is announced and the
// previous file is as it was.
int orvex_send_trickle_up(const char* variety, const char* text);
// Creates the request file "orvex_ufr_<name>" and announces it. 0, ERR_FOPEN,
// or ERR_INVALID_PARAM for a name that is empty, too long (over 245
// characters), or holds "/" or "..".
int orvex_upload_file(const std::string& name);
// The latest status the client reported for the name, or ERR_NOT_FOUND.
int orvex_upload_status(const std::string& name);
// true with the name of a trickle-down file in buf (cut to size - 1).
bool orvex_next_trickle_down(char* buf, int size);
// Sent once per second while graphics_info_out is empty; ignored standalone.
void orvex_web_graphics_url(const char* url);
void orvex_remote_desktop_addr(const char* addr);

#endif  // TQ_RUNTIME_ORVEX_API_H
