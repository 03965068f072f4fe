// The VBoxManage command runner: one process per command, argument vector,
// merged output, deadline, retries and trace files.
#include "vm/vbox/vbm_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/error_numbers.h"
#include "support/os_handles.h"
#include "support/proc_util.h"
#include "support/wrapper_log.h"

extern char** environ;

namespace {

bool is_plain_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         strchr("_./:=,+-", c) != nullptr;
}

// One argument as sh reads it back: bare when harmless, else double-quoted
// with the four characters that keep a meaning inside double quotes escaped.
std::string shell_quote(const std::string& arg) {
  bool plain = !arg.empty();
  for (char c : arg) {
    if (!is_plain_char(c)) {
      plain = false;
      break;
    }
  }
  if (plain) return arg;
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string join_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) {
    if (!line.empty()) line += ' ';
    line += shell_quote(a);
  }
  return line;
}

double monotonic_now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double command_timeout() {
  const char* v = getenv(VBM_TIMEOUT_ENV);
  if (v && *v) {
    char* end = nullptr;
    double t = strtod(v, &end);
    if (end != v && t > 0 && t < 1e9) return t;
  }
  return VBM_DEFAULT_TIMEOUT;
}

// The inherited environment with LC_ALL=C in place of any LC_ALL.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; e++) {
    if (strncmp(*e, "LC_ALL=", 7) != 0) env.emplace_back(*e);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(&s[0]);
  out.push_back(nullptr);
  return out;
}

// Starts argv with standard output and error on the write end of a new pipe,
// standard input on /dev/null, in its own process group, with default signal
// dispositions and an empty signal mask. Returns 0 and sets pid and read_fd,
// or an errno value.
// The child's descriptors: standard input from /dev/null, output and errors
// to `write_fd`, nothing else. The C library checks each descriptor of an
// action against the descriptor limit as it is added (one getrlimit each, six
// in all), so the actions are made once per write-end number and kept: a
// command starts every second, and its pipe gets the same number nearly
// every time.
const posix_spawn_file_actions_t* child_file_actions(int write_fd) {
  struct CACHED {
    posix_spawn_file_actions_t actions;
    int write_fd = -1;
    // A thread that ran commands gives its actions back when it ends.
    ~CACHED() {
      if (write_fd >= 0) posix_spawn_file_actions_destroy(&actions);
    }
  };
  thread_local CACHED cached;
  if (cached.write_fd != write_fd) {
    if (cached.write_fd >= 0) posix_spawn_file_actions_destroy(&cached.actions);
    posix_spawn_file_actions_init(&cached.actions);
    posix_spawn_file_actions_addopen(&cached.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&cached.actions, write_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&cached.actions, write_fd, STDERR_FILENO);
    // Descriptors someone opened without close-on-exec stay ours all the same.
    posix_spawn_file_actions_addclosefrom_np(&cached.actions, STDERR_FILENO + 1);
    cached.write_fd = write_fd;
  }
  return &cached.actions;
}

int spawn_command(const std::vector<std::string>& argv, pid_t& pid, int& read_fd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  unique_fd write_end(fds[1]);
  const posix_spawn_file_actions_t* actions = child_file_actions(fds[1]);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = child_environment();
  std::vector<char*> c_args = c_strings(args);
  std::vector<char*> c_env = c_strings(env);
  int rc = posix_spawnp(&pid, c_args[0], actions, &attr, c_args.data(), c_env.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close(fds[0]);
    return rc;
  }
  read_fd = fds[0];
  return 0;
}

// Reaps pid unless it is still running at the deadline (a command that closed
// its output but did not end). Returns false then. status receives the wait
// status (0 when it could not be had).
bool reap_by(pid_t pid, double deadline, int* status = nullptr) {
  useconds_t pause_us = 500;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid && status) *status = st;
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (monotonic_now() >= deadline) return false;
    usleep(pause_us);
    if (pause_us < 50000) pause_us *= 2;
  }
}

// Reads fd to its end into output unless the deadline passes first. Returns
// false on expiry.
bool read_until_eof(int fd, std::string& output, double deadline) {
  char buf[4096];
  for (;;) {
    double left = deadline - monotonic_now();
    if (left <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    int ms = left > 1e6 ? 1000000000 : static_cast<int>(left * 1000) + 1;
    int n = poll(&p, 1, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;  // cannot wait on it any more; take what we have
    }
    if (n == 0) continue;
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return true;
    }
    if (got == 0) return true;
    output.append(buf, static_cast<size_t>(got));
  }
}

bool contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

// Appends text to dir/name (created readable by all, writable by us only).
void append_to_slot_file(const std::string& dir, const char* name, const std::string& text) {
  std::string path = dir.empty() ? std::string(name) : dir + "/" + name;
  unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd) write_all(fd.get(), text.data(), text.size());
}

}  // namespace

std::string vbm_command_line(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"VBoxManage", "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  return join_command_line(argv);
}

int vbm_parse_result(const std::string& output) {
  // Only VBoxManage's own error lines carry a result code. Everything else
  // may be echoed data (a VM description holding the result name, a slot
  // path), where "(0x80bb0007)" means nothing.
  static const char kErrorLine[] = "VBoxManage: error: ";
  int result = 0;
  bool have_code = false;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t eol = output.find('\n', pos);
    size_t len = (eol == std::string::npos ? output.size() : eol) - pos;
    std::string line = output.substr(pos, len);
    pos = eol == std::string::npos ? output.size() : eol + 1;
    if (line.compare(0, sizeof kErrorLine - 1, kErrorLine) != 0) continue;
    if (contains(line, "RPC_S_SERVER_UNAVAILABLE")) return VBM_RPC_S_SERVER_UNAVAILABLE;
    if (have_code) continue;
    size_t at = line.find("(0x");
    if (at == std::string::npos) continue;
    size_t end = line.find(')', at);
    std::string hex =
        line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    unsigned int code = 0;
    if (sscanf(hex.c_str(), "%x", &code) == 1) {
      result = static_cast<int>(code);
      have_code = true;
    }
  }
  return result;
}

bool vbm_service_unreachable(int result, const std::string& output) {
  if (result == VBM_E_SERVICE_UNREACHABLE) return true;
  // On Linux a service that is busy or restarting (several VM tasks calling
  // at once) answers with one of these, always with this line.
  bool linux_code = result == static_cast<int>(0x80040154u) ||
                    result == static_cast<int>(0x80470007u) ||
                    result == static_cast<int>(0x80004005u);
  return linux_code && contains(output, "Failed to create the VirtualBox object!");
}

int vbm_popen(const std::vector<std::string>& argv, std::string& output) {
  output.clear();
  if (argv.empty()) return ERR_INVALID_PARAM;
  pid_t pid = 0;
  int fd = -1;
  int err = spawn_command(argv, pid, fd);
  if (err != 0) {
    wrapper_log("vbm_popen popen failed! (%d).", err);
    return ERR_FOPEN;
  }
  unique_fd read_end(fd);
  double timeout = command_timeout();
  double deadline = monotonic_now() + timeout;
  int status = 0;
  if (!read_until_eof(fd, output, deadline) || !reap_by(pid, deadline, &status)) {
    // A hung VirtualBox service would otherwise freeze the wrapper for good.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    // A process stuck inside the kernel (a hung host driver) dies only when
    // it leaves it; do not wait for that forever either.
    reap_by(pid, monotonic_now() + 5);
    wrapper_log("ERROR: VBoxManage did not finish within %g seconds and was killed: %s", timeout,
                join_command_line(argv).c_str());
    return ERR_TIMEOUT;
  }
  int result = vbm_parse_result(output);
  // A command that failed without naming a code (a renamed option, a broken
  // install, a crash) has failed all the same: carrying on would build on a
  // step that never happened.
  if (result == 0 && WIFSIGNALED(status)) {
    wrapper_log("ERROR: VBoxManage was killed by signal %d: %s", WTERMSIG(status),
                join_command_line(argv).c_str());
    result = VBM_E_COMMAND_FAILED;
  } else if (result == 0 && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    wrapper_log("ERROR: VBoxManage failed with exit status %d: %s", WEXITSTATUS(status),
                join_command_line(argv).c_str());
    result = VBM_E_COMMAND_FAILED;
  }
  return result;
}

VBM_TRANSPORT::~VBM_TRANSPORT() = default;

namespace {

class SPAWNING_TRANSPORT : public VBM_TRANSPORT {
 public:
  int run(const std::vector<std::string>& argv, std::string& output) override {
    return vbm_popen(argv, output);
  }
};

}  // namespace

VBM_TRANSPORT& spawning_vbm_transport() {
  static SPAWNING_TRANSPORT transport;
  return transport;
}

void vbm_replay(const std::string& command, const std::string& trace_dir) {
  append_to_slot_file(trace_dir, "vbox_replay.txt", command + "\n");
}

void vbm_trace(const std::string& command, const std::string& output, int result,
               const std::string& trace_dir) {
  vbm_replay(command, trace_dir);
  char stamp[64] = "";
  time_t now = time(nullptr);
  struct tm tm;
  if (localtime_r(&now, &tm)) strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  char head[128];
  snprintf(head, sizeof head, "%s (%d): \nCommand: ", stamp, static_cast<int>(getpid()));
  std::string record = head;
  record += command;
  record += "\nExit Code: " + std::to_string(result) + "\nOutput:\n";
  record += output;
  record += "\n";
  append_to_slot_file(trace_dir, "vbox_trace.txt", record);
}

int vbm_run(const std::vector<std::string>& args, std::string& command, std::string& output,
            const char* item, bool log_error, bool retry_failures, bool log_trace,
            const std::string& trace_dir, VM_CLOCK& clock, VBM_TRANSPORT& transport) {
  std::vector<std::string> argv = {"VBoxManage", "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  command = join_command_line(argv);

  int retries = 0;
  double delay = 1.0;
  std::string error_notes;
  int result = 0;
  for (;;) {
    result = transport.run(argv, output);
    if (log_trace) vbm_trace(command, output, result, trace_dir);
    if (result == 0) break;
    if (result == VBM_E_SESSION_LOCKED) {
      if (!contains(error_notes, "Another VirtualBox management")) {
        error_notes +=
            "Another VirtualBox management application has locked the session for\n"
            "this VM. ORVEX cannot properly monitor this VM\n"
            "and so this job will be aborted.\n\n";
      }
      if (retries > 0) delay *= 2;
    }
    if (vbm_service_unreachable(result, output)) {
      if (!contains(error_notes, "Unable to communicate with VirtualBox")) {
        error_notes +=
            "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
            "be reinstalled.\n\n";
      }
      if (retries > 0) delay *= 2;
    }
    bool transient = result == VBM_E_SESSION_LOCKED || vbm_service_unreachable(result, output);
    if (!retry_failures && !transient) break;
    if (retries > 4) break;
    // A service that is gone for good must not hold the caller's stretch
    // of work (a pass of the monitoring loop) for half a minute per call.
    double deadline = vm_retry_deadline();
    if (deadline > 0 && clock.now() + delay > deadline) break;
    retries++;
    clock.sleep(delay);
  }

  if (result != 0 && log_error) {
    if (!error_notes.empty()) output += "\nNotes:\n\n" + error_notes;
    wrapper_log("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s", item ? item : "", result,
                command.c_str(), output.c_str());
  }
  return result;
}
