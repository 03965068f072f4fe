// Diagnostics: where standard error (and optionally standard output) goes,
// and what a crash leaves behind.
//
// The wrapper runs unattended under the client, so its first act is
//
//   orvex_init_diagnostics(0x227);   // DIAG_REDIRECT_STDERR | DIAG_TRACE_TO_STDERR
//
// which appends standard error, unbuffered, to "stderr.txt" in the slot
// directory (the client returns that file with the result) and installs the
// crash handler for SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS and SIGPIPE
// (signals already ignored stay ignored). A fatal signal writes its name, a
// stack trace and "Exiting..." to standard error with write(2) only, and ends
// the process with _exit(193), or with the status given to
// set_signal_exit_code (the runtime's exit path sets it to the exit status,
// so a crash while exiting does not change the outcome). SIGPIPE and SIGHUP
// only write their line: the failing write then reports EPIPE.
//
// setup_diagnostics runs once, on the main thread, before other threads
// exist; a second call returns ERR_INVALID_PARAM and changes nothing.
#ifndef TQ_SUPPORT_DIAGNOSTICS_H
#define TQ_SUPPORT_DIAGNOSTICS_H

#define DIAG_ARCHIVE_STDERR 0x008
#define DIAG_ARCHIVE_STDOUT 0x010
#define DIAG_REDIRECT_STDERR 0x020
#define DIAG_REDIRECT_STDOUT 0x040
#define DIAG_OVERWRITE_STDERR 0x080
#define DIAG_OVERWRITE_STDOUT 0x100
#define DIAG_TRACE_TO_STDERR 0x200
#define DIAG_TRACE_TO_STDOUT 0x400
#define DIAG_PER_USER_LOGS 0x2000

// setup_diagnostics(flags, "stdout", "stderr").
int orvex_init_diagnostics(int flags);
// Base names become "<base>.txt" (log) and "<base>.old" (archive), in the
// current directory or, with DIAG_PER_USER_LOGS, in $HOME/.ORVEX.
// 0, ERR_INVALID_PARAM (already started, or conflicting redirect bits),
// ERR_FOPEN (a stream could not be reopened) or ERR_SIGNAL_OP.
int setup_diagnostics(int flags, const char* stdout_base, const char* stderr_base);
bool diagnostics_started();
// Clears the started flag; the streams stay redirected.
void end_diagnostics();
// Exit status of the crash handler (193 by default).
void set_signal_exit_code(int code);
// Always 0.
int install_signal_handlers();

// Writes the whole text to descriptor 2 with write(2) alone: usable inside a
// signal handler, or where another thread may hold stdio's stream lock.
void write_stderr(const char* text);
// The crash handler; async-signal-safe.
extern "C" void orvex_catch_signal(int signum);

// Size counters (bytes) of the stderr / stdout log: the file's size when it
// was opened for appending (0 when it did not exist), plus the trace lines
// written since.
double diagnostics_stderr_size();
double diagnostics_stdout_size();

// A trace line "[<asctime>] TRACE: <message>\n" on standard error and/or
// standard output, as the DIAG_TRACE_* bits of the start say. Returns the
// bytes written (0 when no trace bit is set).
int diagnostics_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Log roll-over: a redirected log whose size (the counter, or the file's
// size when larger: log lines written straight to the descriptor count too)
// exceeds its maximum (2097152 bytes each) is closed, copied to its archive
// name ("<base>.old") and reopened empty. Main thread only; the wrapper calls
// it every ten seconds, so stderr.txt and its archive stay near 4 MB in all.
void diagnostics_cycle_logs();

#endif  // TQ_SUPPORT_DIAGNOSTICS_H
