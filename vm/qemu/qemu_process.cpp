// The QEMU process: start, reap, left-overs of an earlier wrapper, its events
// and the serial console.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
#include "support/subprocess.h"
#include "support/wrapper_log.h"
#include "vm/qemu/qemu_util.h"
#include "vm/qemu/qemu_vm.h"

namespace qemu {

using json = nlohmann::json;

// ---------------------------------------------------------------------------
// Processes

// QEMU runs in a session of its own (a client ending the wrapper's process
// group must not take the VM with it alone), but it is bound to the
// wrapper's life: the kernel sends it SIGKILL when the thread that forked it
// ends, which for the main thread is the wrapper's end, SIGKILL included.
// SIGKILL also ends a QEMU the CPU duty cycle holds stopped.
int QEMU_VM::spawn(const std::vector<std::string>& argv) {
  unique_fd logfd(
      open(log_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!logfd) return ERR_FOPEN;
  SUBPROCESS_OPTIONS options;
  options.output = SUBPROCESS_OPTIONS::OUTPUT::FILE;
  options.output_fd = logfd.get();
  options.group = SUBPROCESS_OPTIONS::GROUP::OWN_SESSION;
  options.kill_with_parent = true;
  pid_t pid = 0;
  int err = subprocess_start(argv, options, pid);
  if (err != 0) {
    note("cannot run %s: %s", argv.empty() ? "" : argv[0].c_str(), strerror(err));
    return ERR_EXEC;
  }
  child = pid;
  exited = false;
  reaped_status_valid = false;
  exit_status = 0;
  return 0;
}

void QEMU_VM::kill_child() {
  if (child <= 0) return;
  kill(child, SIGCONT);
  kill(child, SIGKILL);
  while (waitpid(child, &exit_status, 0) < 0 && errno == EINTR) {
  }
  reaped_status_valid = true;
  child = 0;
  exited = true;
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
// whose working directory is this slot and which serves this VM's QMP
// socket. A twin slot's QEMU has the same VM name and the same relative
// paths, so only the absolute directory tells them apart.
bool QEMU_VM::is_this_slots_qemu(long pid) {
  if (slot_path.empty()) slot_path = real_path(".");
  if (slot_path.empty()) return false;
  if (real_path("/proc/" + std::to_string(pid) + "/cwd") != slot_path) return false;
  std::vector<std::string> argv = process_argv(pid);
  const std::string qmp_arg = "unix:" + opt_escape(qmp_socket_path()) + ",server=on,wait=off";
  const std::string name_arg = vm_name + ",process=" + vm_name;
  bool qmp_ok = false, name_ok = false;
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    qmp_ok = qmp_ok || (argv[i] == "-qmp" && argv[i + 1] == qmp_arg);
    name_ok = name_ok || (argv[i] == "-name" && argv[i + 1] == name_arg);
  }
  return qmp_ok && name_ok;
}

bool QEMU_VM::wait_pid_gone(pid_t pid, double timeout) {
  double deadline = mono_now() + timeout;
  for (;;) {
    // Reaped when it is our child (a wrapper's own earlier QEMU); else
    // init reaps it, and a zombie holds no file any more.
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid || process_gone(pid)) return true;
    if (mono_now() > deadline) return false;
    nap(0.02);
  }
}

// A leftover that does not answer (stopped by a killed wrapper's CPU duty
// cycle, or hung) would hold the disk's lock against the new QEMU: it is
// continued, killed and waited for.
void QEMU_VM::end_leftover(const char* why) {
  wrapper_log("Found QEMU of an earlier run (PID = '%d'); %s: ending it.", vm_pid, why);
  kill(vm_pid, SIGCONT);
  kill(vm_pid, SIGKILL);
  if (!wait_pid_gone(vm_pid, 10)) {
    wrapper_log("WARNING: QEMU of an earlier run (PID = '%d') did not end.", vm_pid);
    return;
  }
  qmp.disconnect();
  vm_pid = 0;
  leftover = false;
}

void QEMU_VM::find_leftover() {
  leftover_checked = true;
  std::string text;
  if (!read_text(pid_file_path(), text)) return;
  long pid = strtol(text.c_str(), nullptr, 10);
  if (pid <= 0 || pid == getpid()) return;
  if (!is_this_slots_qemu(pid)) return;
  vm_pid = static_cast<int>(pid);
  leftover = true;
  if (!process_alive()) {
    vm_pid = 0;
    leftover = false;
    return;
  }
  kill(vm_pid, SIGCONT);
  json ret;
  if (qmp.connect(qmp_socket_path(), poll_qmp_timeout) == 0 &&
      qmp.execute("query-status", json(), ret, poll_qmp_timeout) == 0) {
    wrapper_log("Found QEMU of an earlier run still running (PID = '%d').", vm_pid);
    return;
  }
  std::string why = "its QMP socket does not answer (" + qmp.last_error + ")";
  end_leftover(why.c_str());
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
      note("QEMU: reset (%s)", data.value("reason", json("unknown")).dump().c_str());
      if (data.value("guest", json(false)) == json(true)) count_guest_reset();
    }
  }
}

// A guest reboot resets the VM in place and the work goes on; a guest that
// does little but reboot (a boot loop) never gets anywhere and counts as a
// crashed VM.
void QEMU_VM::count_guest_reset() {
  double t = mono_now();
  // One reboot may reset the machine twice in a row (the guest's reset
  // path, then the firmware's).
  if (!reset_times.empty() && t - reset_times.back() < 2.0) return;
  reset_times.push_back(t);
  while (!reset_times.empty() && reset_times.front() < t - reboot_window) {
    reset_times.erase(reset_times.begin());
  }
  int n = static_cast<int>(reset_times.size());
  if (n >= boot_loop_resets) {
    wrapper_log(
        "ERROR: the guest rebooted %d times within %.0f seconds: a boot loop; the VM is "
        "treated as crashed.",
        n, reboot_window);
    boot_loop = true;
  } else {
    wrapper_log("NOTE: the guest rebooted; the VM goes on running.");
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

void QEMU_VM::watch_qmp_silence() {
  qmp.silence_limit = qmp_silence_limit;
  // A QEMU that saves or loads a snapshot does not read its socket until the
  // job ends; its CPU time tells a busy one from one that hangs.
  if (!qmp.peer_work)
    qmp.peer_work = [this] { return vm_pid > 0 ? process_tree_cpu_time(vm_pid) : 0.0; };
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
    // A QMP that stops answering gets one bound for all the waits of its
    // silence, however many polls the caller makes: then QEMU counts as
    // lost, and stop and poweroff end it by its pid.
    watch_qmp_silence();
    double wait = poll_qmp_timeout;
    if (qmp_lost()) {
      wait = std::max(0.2, std::min(wait, qmp.silent_since() + qmp_silence_limit - mono_now()));
    }
    int rc = qmp.is_connected() ? 0 : qmp.connect(qmp_socket_path(), std::min(wait, 1.0));
    std::string s;
    if (rc == 0) rc = qmp::query_status(qmp, wait, s);
    if (rc == 0) {
      if (s == "io-error" && !io_error_logged) {
        wrapper_log("VM stopped on a disk I/O error.");
        io_error_logged = true;
      }
      state = state_for_qemu_status(s);
      status = s;
      polled = true;
      if (qmp_silence_logged) note("QMP answers again");
      qmp_silence_logged = false;
    } else if (rc == ERR_TIMEOUT) {
      // (A closed connection is a QEMU that ends: the next poll reaps it.)
      if (!qmp_silence_logged) {
        qmp_silence_logged = true;
        wrapper_log("WARNING: QEMU does not answer its QMP socket (%s).", qmp.last_error.c_str());
      }
    }
    handle_events();
    if (boot_loop && polled) state = VM_STATE::CRASHED;
    if (state == VM_STATE::RUNNING) check_share_reached();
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
    // Only an end that QEMU itself made leaves the disk without leaked
    // clusters; otherwise the next start repairs it.
    if (state != VM_STATE::ABORTED) unlink(running_marker_path().c_str());
    qmp.disconnect();
    remove_smb_rundir();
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
