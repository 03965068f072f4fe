// The VBoxManage command runner: one process per command, argument vector,
// merged output, deadline, retries and trace files.
#include "vm/vbox/vbm_runner.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/error_numbers.h"
#include "support/os_handles.h"
#include "support/subprocess.h"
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
  const std::vector<std::string> env = child_environment();
  SUBPROCESS_OPTIONS options;
  options.search_path = true;
  options.environment = &env;
  options.timeout = command_timeout();
  SUBPROCESS_RESULT run = subprocess_run(argv, options);
  output = std::move(run.output);
  if (run.start_error != 0) {
    wrapper_log("vbm_popen popen failed! (%d).", run.start_error);
    return ERR_FOPEN;
  }
  if (run.timed_out) {
    // A hung VirtualBox service would otherwise freeze the wrapper for good.
    wrapper_log("ERROR: VBoxManage did not finish within %g seconds and was killed: %s",
                options.timeout, join_command_line(argv).c_str());
    return ERR_TIMEOUT;
  }
  int result = vbm_parse_result(output);
  // A command that failed without naming a code (a renamed option, a broken
  // install, a crash) has failed all the same: carrying on would build on a
  // step that never happened.
  if (result == 0 && run.signaled) {
    wrapper_log("ERROR: VBoxManage was killed by signal %d: %s", run.term_signal,
                join_command_line(argv).c_str());
    result = VBM_E_COMMAND_FAILED;
  } else if (result == 0 && run.exited && run.exit_code != 0) {
    wrapper_log("ERROR: VBoxManage failed with exit status %d: %s", run.exit_code,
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
