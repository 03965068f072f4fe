// Standard stream redirection into the slot directory and the crash handler.
#include "support/diagnostics.h"

#include <errno.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/os_handles.h"
#include "support/str_util.h"

namespace {

// Points the standard streams at log files, installs a crash handler, writes time-stamped trace
// lines and rolls logs over when they grow too large. Setup fills one shared record with flags and
// file names; tracing adds to its size counters, and the roll-over compares them with the limits.
// The crash handler stays away from that record and loads only the atomic exit status. Setup has
// to come first: tracing and roll-over act on the flag bits it stores and do nothing while those
// are zero.
const int kNameSize = 4096;

struct DIAG_STATE {
  int flags = 0;
  char stdout_file[kNameSize] = {};
  char stdout_archive[kNameSize] = {};
  char stderr_file[kNameSize] = {};
  char stderr_archive[kNameSize] = {};
  double stderr_size = 0;
  double stdout_size = 0;
  double max_stderr_size = 2097152;
  double max_stdout_size = 2097152;
};

DIAG_STATE diag;
// Set by the first setup call and cleared only by end_diagnostics, so a setup that returns an
// error still counts as started.
std::atomic<bool> started{false};
// Read by the crash handler, which may run on any thread.
std::atomic<int> signal_exit_code{193};

// Decimal text of v into buf (at least 12 bytes) without stdio.
const char* format_int(int v, char* buf) {
  char tmp[12];
  int n = 0;
  // Negating in unsigned arithmetic keeps INT_MIN defined: it becomes 2147483648, whose ten
  // digits, sign and NUL exactly fill 12 bytes.
  unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
  do {
    tmp[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  // The digits were produced lowest first, so they are copied back in reverse: 193 sits in tmp as
  // "391".
  int i = 0;
  if (v < 0) buf[i++] = '-';
  while (n) buf[i++] = tmp[--n];
  buf[i] = 0;
  return buf;
}

const char* signal_line(int signum) {
  switch (signum) {
    case SIGHUP:
      return "SIGHUP: terminal line hangup\n";
    case SIGINT:
      return "SIGINT: interrupt program\n";
    case SIGILL:
      return "SIGILL: illegal instruction\n";
    case SIGABRT:
      return "SIGABRT: abort called\n";
    case SIGBUS:
      return "SIGBUS: bus error\n";
    case SIGSEGV:
      return "SIGSEGV: segmentation violation\n";
    case SIGPIPE:
      return "SIGPIPE: write on a pipe with no reader\n";
    case SIGSYS:
      return "SIGSYS: system call given invalid argument\n";
    default:
      // Null makes the handler print the signal's number instead.
      return nullptr;
  }
}

// dir + base + suffix, cut to the name buffer.
void build_name(char* out, const std::string& dir, const char* base, const char* suffix) {
  strlcpy(out, (dir + base + suffix).c_str(), kNameSize);
}

}  // namespace

void write_stderr(const char* text) { write_all(2, text, strlen(text)); }

extern "C" void orvex_catch_signal(int signum) {
  // SIGHUP and SIGPIPE return to the interrupted code, which may be about to read errno, so the
  // writes below must not change it.
  int saved_errno = errno;
  char num[12];
  if (const char* line = signal_line(signum)) {
    write_stderr(line);
  } else {
    write_stderr("unknown signal ");
    write_stderr(format_int(signum, num));
    write_stderr("\n");
  }
  if (signum == SIGHUP || signum == SIGPIPE) {
    errno = saved_errno;
    return;
  }
  // A fixed array on the stack avoids the heap, which the crashed thread may have left locked or
  // damaged. Deeper stacks are cut to 64 frames.
  void* frames[64];
  int n = backtrace(frames, 64);
  write_stderr("Stack trace (");
  write_stderr(format_int(n, num));
  write_stderr(" frames):\n");
  // Writes straight to the descriptor, whereas backtrace_symbols would return its text in
  // malloc'ed memory.
  backtrace_symbols_fd(frames, n, 2);
  write_stderr("\nExiting...\n");
  // _exit runs no atexit handlers and flushes no stdio buffers, either of which could hang or
  // crash again here.
  _exit(signal_exit_code.load(std::memory_order_relaxed));
}

int install_signal_handlers() {
  // backtrace() loads its unwinder on first use, which allocates: do it now,
  // not inside the handler.
  void* warm[2];
  backtrace(warm, 2);
  static const int kSignals[] = {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE};
  for (int sig : kSignals) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa)) continue;
    // sa_handler is meaningful only without SA_SIGINFO, hence the flag test before comparing it
    // with SIG_IGN.
    if (!(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN) continue;
    // The handler takes just the signal number, so the three-argument form is switched off; the
    // other flags and the mask stay as they were.
    sa.sa_flags &= ~SA_SIGINFO;
    sa.sa_handler = orvex_catch_signal;
    sigaction(sig, &sa, nullptr);
  }
  return 0;
}

int orvex_init_diagnostics(int flags) { return setup_diagnostics(flags, "stdout", "stderr"); }

int setup_diagnostics(int flags, const char* stdout_base, const char* stderr_base) {
  // exchange tests and sets in one step, so two callers cannot both get past it.
  if (started.exchange(true)) return ERR_INVALID_PARAM;
  diag = DIAG_STATE();
  diag.flags = flags;
  // Appending and truncating the same stream contradict each other: 0x020 with 0x080 is refused,
  // while 0x020 with 0x100 concerns two streams and passes.
  if (((flags & DIAG_REDIRECT_STDERR) && (flags & DIAG_OVERWRITE_STDERR)) ||
      ((flags & DIAG_REDIRECT_STDOUT) && (flags & DIAG_OVERWRITE_STDOUT))) {
    return ERR_INVALID_PARAM;
  }

  std::string dir;
  if (flags & DIAG_PER_USER_LOGS) {
    const char* home = getenv("HOME");
    dir = std::string(home ? home : ".") + "/.ORVEX";
    if (!is_dir(dir.c_str())) orvex_mkdir(dir.c_str());
    dir += "/";
  }
  build_name(diag.stdout_file, dir, stdout_base, ".txt");
  build_name(diag.stdout_archive, dir, stdout_base, ".old");
  build_name(diag.stderr_file, dir, stderr_base, ".txt");
  build_name(diag.stderr_archive, dir, stderr_base, ".old");

  // Archiving must precede the reopening below, because mode "w" empties the log. The copy's
  // result is ignored, so a first run with no log yet still starts.
  if (flags & DIAG_ARCHIVE_STDERR) orvex_copy(diag.stderr_file, diag.stderr_archive);
  if (flags & DIAG_ARCHIVE_STDOUT) orvex_copy(diag.stdout_file, diag.stdout_archive);

  // The standard descriptors are reopened in place and stay inheritable:
  // children (VBoxManage, the VM) write their own diagnostics there too.
  if (flags & (DIAG_REDIRECT_STDERR | DIAG_OVERWRITE_STDERR)) {
    bool append = flags & DIAG_REDIRECT_STDERR;
    // The counter starts at the length already in the file; if there is no file, file_size leaves
    // it at 0.
    if (append) file_size(diag.stderr_file, diag.stderr_size);
    if (!freopen(diag.stderr_file, append ? "a" : "w", stderr)) return ERR_FOPEN;
    // Has to follow freopen directly, since setvbuf is only valid before other operations on the
    // newly opened stream.
    setvbuf(stderr, nullptr, _IONBF, 0);
  }
  if (flags & (DIAG_REDIRECT_STDOUT | DIAG_OVERWRITE_STDOUT)) {
    bool append = flags & DIAG_REDIRECT_STDOUT;
    if (append) file_size(diag.stdout_file, diag.stdout_size);
    if (!freopen(diag.stdout_file, append ? "a" : "w", stdout)) return ERR_FOPEN;
  }

  if (install_signal_handlers()) return ERR_SIGNAL_OP;
  return 0;
}

bool diagnostics_started() { return started.load(); }

void end_diagnostics() { started.store(false); }

void set_signal_exit_code(int code) { signal_exit_code.store(code); }

double diagnostics_stderr_size() { return diag.stderr_size; }
double diagnostics_stdout_size() { return diag.stdout_size; }

int diagnostics_trace(const char* format, ...) {
  char message[4096];
  va_list ap;
  va_start(ap, format);
  // Longer messages are cut to 4095 bytes plus the NUL.
  vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  time_t now = time(nullptr);
  struct tm tm;
  char stamp[64] = "";
  if (localtime_r(&now, &tm) && asctime_r(&tm, stamp)) {
    // asctime_r ends its text with a newline, which would split the trace line in two.
    stamp[strcspn(stamp, "\n")] = 0;
  }
  int total = 0;
  if (diag.flags & DIAG_TRACE_TO_STDERR) {
    int n = fprintf(stderr, "[%s] TRACE: %s\n", stamp, message);
    // A failed fprintf returns a negative number, which must not lower the counter or the total.
    // With both trace bits set, a 50-byte line returns 100.
    if (n > 0) {
      diag.stderr_size += n;
      total += n;
    }
  }
  if (diag.flags & DIAG_TRACE_TO_STDOUT) {
    int n = fprintf(stdout, "[%s] TRACE: %s\n", stamp, message);
    if (n > 0) {
      diag.stdout_size += n;
      total += n;
    }
  }
  return total;
}

namespace {

// The size of what the stream's descriptor holds now: every write counts, not
// only the trace lines (log lines go straight to the descriptor).
void note_file_size(FILE* stream, double& size) {
  struct stat st;
  // Only regular files have a meaningful size here. The counter is raised to the file's size but
  // never lowered.
  if (fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<double>(st.st_size) > size) {
    size = static_cast<double>(st.st_size);
  }
}

}  // namespace

void diagnostics_cycle_logs() {
  if (diag.flags & (DIAG_REDIRECT_STDERR | DIAG_OVERWRITE_STDERR)) {
    note_file_size(stderr, diag.stderr_size);
  }
  if (diag.flags & (DIAG_REDIRECT_STDOUT | DIAG_OVERWRITE_STDOUT)) {
    // Stdout may be buffered, and fstat sees only what has reached the descriptor.
    fflush(stdout);
    note_file_size(stdout, diag.stdout_size);
  }
  // A log of exactly 2097152 bytes is kept; one byte more triggers the roll-over.
  if ((diag.flags & (DIAG_REDIRECT_STDERR | DIAG_OVERWRITE_STDERR)) &&
      diag.stderr_size > diag.max_stderr_size) {
    fflush(stderr);
    orvex_copy(diag.stderr_file, diag.stderr_archive);
    if (freopen(diag.stderr_file, "w", stderr)) setvbuf(stderr, nullptr, _IONBF, 0);
    // Without this reset the old count would stay above the limit, because note_file_size never
    // lowers it, and the next call would roll over again.
    diag.stderr_size = 0;
  }
  if ((diag.flags & (DIAG_REDIRECT_STDOUT | DIAG_OVERWRITE_STDOUT)) &&
      diag.stdout_size > diag.max_stdout_size) {
    fflush(stdout);
    orvex_copy(diag.stdout_file, diag.stdout_archive);
    freopen(diag.stdout_file, "w", stdout);
    diag.stdout_size = 0;
  }
}
