// The QEMU process: start, reap, left-overs of an earlier wrapper, its events
// and the serial console.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/log_bounds.h"
#include "support/network.h"
#include "support/proc_util.h"
#include "support/str_util.h"
#include "support/wrapper_log.h"
#include "vm/qemu/qemu_util.h"
#include "vm/qemu/qemu_vm.h"

extern char** environ;

namespace qemu {

using json = nlohmann::json;

// ---------------------------------------------------------------------------
// Processes

int QEMU_VM::spawn(const std::vector<std::string>& argv) {
  int logfd =
      open(log_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (logfd < 0) return ERR_FOPEN;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, logfd, 1);
  posix_spawn_file_actions_adddup2(&fa, logfd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: a client ending the wrapper's process group must
  // not take the VM with it. Signals the wrapper blocks are not inherited.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t deflt;
  sigfillset(&deflt);
  sigdelset(&deflt, SIGKILL);
  sigdelset(&deflt, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &deflt);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const std::string& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(logfd);
  if (rc) {
    note("cannot run %s: %s", argv[0].c_str(), strerror(rc));
    return ERR_EXEC;
  }
  child = pid;
  exited = false;
  reaped_status_valid = false;
  exit_status = 0;
  return 0;
}

void QEMU_VM::reap() {
  if (child <= 0) return;
  int status = 0;
  pid_t r = waitpid(child, &status, WNOHANG);
  if (r == child) {
    exited = true;
    exit_status = status;
    reaped_status_valid = true;
    child = 0;
  } else if (r < 0 && errno == ECHILD) {
    exited = true;
    child = 0;
  }
}

bool QEMU_VM::process_alive() {
  if (child > 0) {
    reap();
    return !exited;
  }
  if (leftover && vm_pid > 0) {
    // Not our child: a zombie passes kill(pid, 0), so its state decides.
    std::string stat;
    if (!read_text("/proc/" + std::to_string(vm_pid) + "/stat", stat)) return false;
    size_t rp = stat.rfind(')');
    return rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] != 'Z';
  }
  return false;
}

// A QEMU of an earlier wrapper of this slot: its pid file names a process
// that runs this VM, and its QMP socket answers.
void QEMU_VM::find_leftover() {
  leftover_checked = true;
  std::string text;
  if (!read_text(pid_file_path(), text)) return;
  long pid = strtol(text.c_str(), nullptr, 10);
  if (pid <= 0 || pid == getpid()) return;
  std::string cmdline;
  if (!read_text("/proc/" + std::to_string(pid) + "/cmdline", cmdline)) return;
  for (char& c : cmdline) {
    if (c == '\0') c = ' ';
  }
  if (cmdline.find(vm_name + ",process=") == std::string::npos ||
      cmdline.find(qmp_socket_path()) == std::string::npos) {
    return;
  }
  vm_pid = static_cast<int>(pid);
  leftover = true;
  if (!process_alive()) {
    vm_pid = 0;
    leftover = false;
    return;
  }
  if (qmp.connect(qmp_socket_path(), qmp_timeout) == 0) {
    wrapper_log("Found QEMU of an earlier run still running (PID = '%d').", vm_pid);
  } else {
    wrapper_log("Found QEMU of an earlier run (PID = '%d'), its QMP socket does not answer: %s",
                vm_pid, qmp.last_error.c_str());
  }
}

void QEMU_VM::handle_events() {
  if (!qmp.is_connected()) return;
  qmp.poll_events();
  for (const json& ev : qmp.take_events()) {
    std::string name =
        ev.contains("event") && ev["event"].is_string() ? ev["event"].get<std::string>() : "";
    const json data = ev.contains("data") && ev["data"].is_object() ? ev["data"] : json::object();
    if (name == "SHUTDOWN") {
      shutdown_reason = data.contains("reason") && data["reason"].is_string()
                            ? data["reason"].get<std::string>()
                            : "unknown";
      note("QEMU: shutdown (%s)", shutdown_reason.c_str());
    } else if (name == "GUEST_PANICKED") {
      note("QEMU: guest panicked");
    } else if (name == "BLOCK_IO_ERROR") {
      if (!io_error_logged) {
        wrapper_log("VM disk I/O error: %s", data.dump().c_str());
        io_error_logged = true;
      }
    } else if (name == "RESET") {
      note("QEMU: reset");
    }
  }
}

// New complete lines of the serial console into the VM log as guest log
// entries, so the guest-log and out-of-memory checks see them. The guest's
// bytes are escaped there (control characters, broken UTF-8), so neither the
// VM log nor stderr.txt, which takes lines from it, carries them raw.
void QEMU_VM::bridge_serial() {
  // Opened once per VM process (start() removes the old file and QEMU makes
  // a new one), so a poll that finds nothing new costs one read.
  if (!serial_fd) {
    serial_fd.reset(open(serial_path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!serial_fd) return;
    struct stat st;
    if (fstat(serial_fd.get(), &st) == 0 && st.st_size < serial_offset) {
      serial_offset = 0;  // a new console file
      serial_partial.clear();
    }
  }
  const int fd = serial_fd.get();
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = pread(fd, buf, sizeof buf, serial_offset)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    serial_offset += n;
    if (text.size() > (4u << 20)) break;
  }
  // A guest flooding its console must not fill the disk: the file keeps its
  // head and a rolling tail. What was read is bridged; reading goes on at
  // the end of what the rewrite left.
  struct stat st;
  if (bound_log_file(fd, SERIAL_LOG_HEAD, SERIAL_LOG_TAIL) > 0 && fstat(fd, &st) == 0) {
    serial_offset = st.st_size;
  }
  if (text.empty()) return;
  serial_partial += text;
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t nl = serial_partial.find('\n', start);
    if (nl == std::string::npos) break;
    std::string line = serial_partial.substr(start, nl - start);
    start = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out += log_time(log_epoch) + " Guest Log: " + escape_log_text(line) + "\n";
  }
  serial_partial.erase(0, start);
  if (serial_partial.size() > 8192) {
    out += log_time(log_epoch) + " Guest Log: " + escape_log_text(serial_partial) + "\n";
    serial_partial.clear();
  }
  if (!out.empty()) append_file(log_path(), out);
}

// The VM log takes the guest's console, QEMU's output and the backend's
// notes: it keeps its head and a rolling tail, whoever made it grow.
void QEMU_VM::bound_vm_log() {
  int fd = open(log_path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  bound_log_file(fd, VM_LOG_HEAD, VM_LOG_TAIL);
  close(fd);
}

int QEMU_VM::poll(bool log_state) {
  int result = ERR_EXEC;
  if (!child && !leftover && !leftover_checked && !exited) find_leftover();
  bool alive = process_alive();
  handle_events();
  if (vm_pid && !alive) {
    wrapper_log("Status Report: the QEMU process is no longer running.");
  }
  VM_STATE state = VM_STATE::UNKNOWN;
  std::string status;  // QEMU's word for an unknown state
  bool polled = false;
  if (alive) {
    if (!qmp.is_connected()) qmp.connect(qmp_socket_path(), 1.0);
    std::string s;
    if (qmp.is_connected() && qmp::query_status(qmp, qmp_timeout, s) == 0) {
      if (s == "io-error" && !io_error_logged) {
        wrapper_log("VM stopped on a disk I/O error.");
        io_error_logged = true;
      }
      state = state_for_qemu_status(s);
      status = s;
      polled = true;
    }
    handle_events();
  } else if (vm_pid || exited) {
    // Gone: the events it sent before it ended tell how.
    bool by_signal = reaped_status_valid && WIFSIGNALED(exit_status);
    bool failed = reaped_status_valid && WIFEXITED(exit_status) && WEXITSTATUS(exit_status) != 0;
    polled = true;
    if (saved_written) {
      state = VM_STATE::SAVED;
    } else if (!by_signal && !failed &&
               (own_quit || shutdown_reason == "guest-shutdown" ||
                shutdown_reason == "guest-reset" || shutdown_reason == "host-qmp-quit")) {
      state = VM_STATE::OFF;
    } else {
      state = VM_STATE::ABORTED;
    }
    qmp.disconnect();
  } else {
    polled = true;
    state = VM_STATE::OFF;
  }
  if (polled) {
    take_polled_state(state, state == VM_STATE::UNKNOWN ? status : vm_state_name(state), log_state);
    result = 0;
  }
  bridge_serial();
  log_relay_refusals();
  bound_vm_log();
  if (online) read_vm_log(vm_log, true, 8192);
  report_guest_log_entries(online);
  return result;
}

}  // namespace qemu
