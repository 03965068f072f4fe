#include "vm/vm_base.h"

#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "floppy/floppyio.h"
#include "initdata/app_init_data.h"
#include "support/atomic_file.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/network.h"
#include "support/proc_util.h"
#include "support/str_util.h"
#include "support/wrapper_log.h"
#include "vm/log_mirror.h"

bool VBOX_TIMESTAMP::parse(const char* line) {
  int h, m, s, f;
  if (sscanf(line, "%d:%d:%d.%d", &h, &m, &s, &f) != 4) return false;
  hours = h;
  minutes = m;
  seconds = s;
  fraction = f;
  return true;
}

bool VBOX_TIMESTAMP::newer_than(const VBOX_TIMESTAMP& o) const {
  if (hours != o.hours) return hours > o.hours;
  if (minutes != o.minutes) return minutes > o.minutes;
  if (seconds != o.seconds) return seconds > o.seconds;
  return fraction > o.fraction;
}

std::string last_vm_state = "poweroff";

void VM_BASE::take_polled_state(VM_STATE state, const std::string& name, bool log_state) {
  polled_state = state;
  online = state != VM_STATE::OFF && state != VM_STATE::SAVED && state != VM_STATE::CRASHED &&
           state != VM_STATE::ABORTED;
  saving = state == VM_STATE::SAVING;
  restoring = state == VM_STATE::RESTORING;
  suspended = state == VM_STATE::PAUSED;
  crashed = state == VM_STATE::CRASHED || state == VM_STATE::ABORTED;
  if (state != VM_STATE::UNKNOWN) {
    unknown_state_logged.clear();
    if (log_state && !online && !crashed) {
      wrapper_log("VM is no longer is a running state. It is in '%s'.", name.c_str());
    }
  } else if (log_state && name != unknown_state_logged) {
    // A newer hypervisor may name states we have never seen; the VM then
    // most likely still runs, and ending the task as if the guest had shut
    // down would leave it running behind us.
    wrapper_log(
        "NOTE: %s reports the VM in a state unknown to this wrapper ('%s'); it is "
        "taken to be running until a known state follows.",
        hypervisor_name(), name.c_str());
    unknown_state_logged = name;
  }
  if (log_state && name != last_vm_state) {
    wrapper_log("VM state change detected. (old = '%s', new = '%s')", last_vm_state.c_str(),
                name.c_str());
    last_vm_state = name;
  }
}

int VM_BASE::kill_after_failed_stop(bool save_state) {
  wrapper_log(save_state ? "VM did not stop when requested."
                         : "VM did not power off when requested.");
  // kill(0 or -1, ...) would hit our own process group or every process we
  // may signal, so an unknown process id counts as a failed kill.
  int rc = vm_pid > 0 ? kill_process(vm_pid) : ERR_KILL;
  wrapper_log(rc ? "VM was NOT successfully terminated." : "VM was successfully terminated.");
  return rc;
}

int VM_BASE::add_job_port_forward() {
  if (!job.pf_guest_port) return 0;
  VBOX_PORT_FORWARD rule;
  rule.guest_port = job.pf_guest_port;
  rule.host_port = job.pf_host_port;
  rule.is_remote = false;
  if (!job.pf_host_port) {
    int port = 0;
    if (int rc = orvex_get_port(false, port)) return rc;
    rule.host_port = port;
    job.pf_host_port = port;
  }
  job.port_forwards.push_back(rule);
  return 0;
}

int VM_BASE::create_floppy_channel(const std::string& path) {
  floppy.reset(new FloppyIONS::FloppyIO(path.c_str(), 0));
  if (floppy->ready()) return 0;
  wrapper_log("Creating virtual floppy image failed.");
  wrapper_log("Error Code '%d' Error Message '%s'", floppy->error_code, floppy->error_text.c_str());
  return ERR_FWRITE;
}

VM_BASE::VM_BASE()
    : vm_log_mirror(new vm_internal::LOG_MIRROR), service_log_mirror(new vm_internal::LOG_MIRROR) {}

VM_BASE::~VM_BASE() = default;

bool VM_BASE::vm_creation_complete() { return true; }

void VM_BASE::remove_incomplete_vm(bool) {}

int VM_BASE::run(bool do_restore_snapshot) {
  int rc = is_vm_registered();
  if (rc == ERR_TIMEOUT) return ERR_RECOVERABLE;
  // Another task's VM, or no clear answer: nothing may be created, started
  // or removed under this name.
  if (rc == ERR_VM_NOT_OURS) return rc;
  if (rc != 0 && rc != ERR_NOT_FOUND) return ERR_VM_REGISTRATION_UNKNOWN;
  // A VM half-created by a killed run lacks its disk, floppy or shared
  // folder: booting it would never finish the task. It is made again.
  bool exists = rc == 0 || is_vm_configuration_available();
  if (exists && !vm_creation_complete()) {
    remove_incomplete_vm(rc == 0);
    rc = ERR_NOT_FOUND;
  }
  if (rc == ERR_NOT_FOUND) {
    if (is_vm_configuration_available()) {
      rc = register_vm();
      if (rc) return rc;
    } else {
      if (is_disk_registered()) {
        rc = remove_stale_registration();
        if (rc) return rc;
      }
      rc = create_vm();
      if (rc) return rc;
    }
  }
  if (register_only) return ERR_VM_REGISTERED_ONLY;

  vm_target = vm_name;
  poll(false);
  // Left over from an earlier run of this task. A VM in guru meditation is
  // crashed, not online, yet its process holds the session that restoring
  // and starting need; poweroff ends it (and does nothing for an aborted VM).
  if (online || crashed) {
    rc = poweroff();
    if (rc) return ERR_NOT_EXITED;
  }
  if (do_restore_snapshot) {
    rc = restore_snapshot();
    if (rc) return rc;
  }
  // Ports from the checkpoint or an earlier run that another program has
  // taken meanwhile would stop the VM from powering up.
  rc = replace_busy_host_ports();
  if (rc) return rc;
  if (task.client_wants_stop && task.client_wants_stop()) return ERR_RECOVERABLE;
  return start();
}

void VM_BASE::cleanup() {
  poweroff();
  deregister_vm(true);
  // A pause before the task ends, so that VirtualBox has let go of the VM's
  // files by the time the client clears the slot: up to 5 s for the VM
  // process to end, which it has usually done when poweroff returned. An
  // ended process that its parent has not reaped yet holds no files: a VM
  // process whose parent is gone waits for the host's init to reap it,
  // which can take seconds.
  for (double end = clock_->now() + 5.0;
       vm_pid > 0 && process_running(vm_pid) && clock_->now() < end;) {
    clock_->sleep(0.1);
  }
}

void VM_BASE::report_hypervisor_logs(bool include_logs) {
  std::string service_log, vm_log_text, trace_log;
  int code = 0;
  read_service_log(service_log, true, 8192);
  read_vm_log(vm_log_text, true, 8192);
  read_trace_log(trace_log, true, 8192);
  query_vm_exit_code(code);
  if (include_logs) {
    // The VM log carries the guest's own lines: escaped like every other
    // line of stderr.txt that holds guest text.
    fprintf(stderr,
            "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n"
            "    VM Trace Log:\n\n%s",
            escape_log_text(service_log, true).c_str(), escape_log_text(vm_log_text, true).c_str(),
            escape_log_text(trace_log, true).c_str());
  }
  if (code) {
    fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", code, static_cast<unsigned int>(code));
  }
  fflush(stderr);
}

namespace {

// The slot file that carries the last reported guest log entry over a
// restart of the wrapper: the VM log it came from (device, inode, digest of
// its first bytes) and the entry's time. A new wrapper first reads the log
// the previous VM process left, whose entries were reported already.
const char kGuestLogRecord[] = "vbox_guest_log_reported";

std::string guest_log_identity(const vm_internal::LOG_MIRROR& m) {
  return std::to_string(static_cast<unsigned long long>(m.src_dev)) + " " +
         std::to_string(static_cast<unsigned long long>(m.src_ino)) + " " + md5_string(m.head);
}

}  // namespace

void VM_BASE::report_guest_log_entries(bool log_refreshed) {
  if (!log_refreshed) refresh_vm_log_mirror();
  // A log that has not grown since its entries were last looked at has
  // nothing new to report: most seconds of a long task.
  const vm_internal::LOG_MIRROR& m = *vm_log_mirror;
  if (m.valid && m.generation == guest_log_generation && m.copied == guest_log_bytes_seen) return;
  std::string text;
  read_vm_log_copy(text, true, 16384);
  guest_log_bytes_seen = m.valid ? m.copied : -1;
  // Every VM process starts a new log (the old one is rotated away) whose
  // times count from that process's start, so a restarted VM's entries
  // would all look older than the last one reported from the previous log.
  if (vm_log_mirror->generation != guest_log_generation) {
    guest_log_generation = vm_log_mirror->generation;
    last_guest_log_time = VBOX_TIMESTAMP();
  }
  if (!guest_log_record_read && m.valid) {
    guest_log_record_read = true;
    std::string record;
    if (vm_internal::read_text_file(kGuestLogRecord, record, false, 0) == 0) {
      std::string identity = guest_log_identity(m) + " ";
      VBOX_TIMESTAMP seen;
      if (record.compare(0, identity.size(), identity) == 0 &&
          seen.parse(record.c_str() + identity.size())) {
        last_guest_log_time = seen;
      }
    }
  }
  const VBOX_TIMESTAMP reported_before = last_guest_log_time;
  // A guest that floods its log must not flood stderr.txt (which the client
  // returns with the result): each pass shows what fits its budget and sums
  // up the rest in one line. Entries left out still count as seen.
  int shown = 0;
  size_t shown_bytes = 0;
  int left_out = 0;
  size_t left_out_bytes = 0;
  size_t pos = 0;
  for (;;) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) break;  // a final line without newline is incomplete
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    size_t at = line.find("Guest Log:");
    if (at == std::string::npos) continue;
    VBOX_TIMESTAMP ts;
    // Without a time there is no telling whether it was reported already.
    if (!ts.parse(line.c_str())) continue;
    if (!ts.newer_than(last_guest_log_time)) continue;
    last_guest_log_time = ts;
    size_t size = line.size() - at;
    if (shown < GUEST_LOG_LINES_PER_PASS && shown_bytes + size <= GUEST_LOG_BYTES_PER_PASS) {
      wrapper_log("%s", line.c_str() + at);
      shown++;
      shown_bytes += size;
    } else {
      left_out++;
      left_out_bytes += size;
    }
  }
  if (left_out) {
    wrapper_log("Guest Log: %d more entries (%zu bytes) left out of this log.", left_out,
                left_out_bytes);
  }
  if (m.valid && last_guest_log_time.newer_than(reported_before)) {
    char when[64];
    snprintf(when, sizeof when, "%02d:%02d:%02d.%06d", last_guest_log_time.hours,
             last_guest_log_time.minutes, last_guest_log_time.seconds,
             last_guest_log_time.fraction);
    // A record that cannot be written costs only repeated lines after a restart.
    atomic_write_file(kGuestLogRecord, guest_log_identity(m) + " " + when + "\n");
  }
}

bool VM_BASE::is_vm_configuration_available() {
  std::string dir;
  slot_directory(dir);
  std::string path = dir + "/" + vm_name + "/" + vm_name + ".vbox";
  return orvex_file_exists(path.c_str());
}

bool VM_BASE::log_shows_guest_out_of_memory() {
  return vm_log.find("EXIT_OUT_OF_MEMORY") != std::string::npos;
}

bool VM_BASE::hypervisor_version_unsupported() { return false; }

int VM_BASE::replace_busy_host_ports() { return 0; }

bool VM_BASE::slot_directory(std::string& dir) {
  // The wrapper runs in its slot from start to end: the folder is asked for
  // once, not at every log refresh of every pass.
  if (slot_dir_cache.empty()) {
    // Slot paths are short in practice, but a long one must not turn into a
    // wrong or empty base folder, so the whole path is taken.
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) == nullptr) {
      dir.clear();
      return false;
    }
    slot_dir_cache = buf;
  }
  dir = slot_dir_cache;
  return !dir.empty();
}

namespace {

// A tail cut from the middle of a file starts inside a line; that partial
// line would read as a log entry of its own (a guest log line without its
// time, a failure text without its context), so it is dropped. A text well
// under the limit was read whole and is left as it is.
void trim_to_whole_line(std::string& text, bool tail, unsigned int max) {
  if (!tail) return;
  unsigned int threshold = max > 115 ? max - 115 : 0;
  if (text.size() < threshold) return;
  size_t nl = text.find('\n');
  if (nl == std::string::npos) {
    text.clear();
  } else {
    text.erase(0, nl + 1);
  }
}

}  // namespace

int VM_BASE::read_service_log(std::string& out, bool tail, unsigned int max) {
  std::string dir;
  slot_directory(dir);
  std::string local = dir + "/VBoxSVC.log";
  if (!vbox_user_home.empty()) {
    std::string src = vbox_user_home + "/VBoxSVC.log";
    if (orvex_file_exists(src.c_str())) {
      vm_internal::refresh_log_mirror(src, local, *service_log_mirror, VM_LOG_HEAD, VM_LOG_TAIL);
    }
  }
  vm_internal::read_text_file(local, out, tail, max);
  trim_to_whole_line(out, tail, max);
  return 0;
}

void VM_BASE::refresh_vm_log_mirror() {
  if (vm_name.empty()) return;
  std::string dir;
  slot_directory(dir);
  vm_internal::refresh_log_mirror(dir + "/" + vm_name + "/Logs/" + vm_log_file_name(),
                                  dir + "/" + vm_log_file_name(), *vm_log_mirror, VM_LOG_HEAD,
                                  VM_LOG_TAIL);
}

void VM_BASE::read_vm_log_copy(std::string& out, bool tail, unsigned int max) {
  std::string dir;
  slot_directory(dir);
  vm_internal::read_mirror_text(*vm_log_mirror, dir + "/" + vm_log_file_name(), out, tail, max);
  trim_to_whole_line(out, tail, max);
}

int VM_BASE::read_vm_log(std::string& out, bool tail, unsigned int max) {
  refresh_vm_log_mirror();
  read_vm_log_copy(out, tail, max);
  return 0;
}

int VM_BASE::read_trace_log(std::string& out, bool tail, unsigned int max) {
  std::string dir;
  slot_directory(dir);
  std::string local = dir + "/vbox_trace.txt";
  int rc = vm_internal::read_text_file(local, out, tail, max);
  if (rc == ERR_NOT_FOUND) return ERR_NOT_FOUND;
  trim_to_whole_line(out, tail, max);
  return 0;
}

int VM_BASE::floppy_send(const std::string& data) {
  if (!job.enable_floppyio || !floppy) return 1;
  int sent = floppy->send(data);
  return sent < 0 ? sent : 0;
}

namespace {

// The nice value belongs to each thread: setpriority(PRIO_PROCESS, pid)
// changes only the thread whose id is pid, while a VM spends its CPU time in
// threads it started long before. So every thread of the process gets the
// value (threads started later inherit it from their creator). Failures
// are ignored; the VM runs on at the priority it has.
void set_process_nice(int pid, int nice_value) {
  setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice_value);
  DIR_SCANNER threads("/proc/" + std::to_string(pid) + "/task");
  std::string name;
  while (threads.scan(name)) {
    char* end = nullptr;
    long tid = strtol(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != '\0' || tid <= 0 || tid == pid) continue;
    setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_value);
  }
}

}  // namespace

void VM_BASE::lower_vm_priority() {
  if (vm_pid > 0) set_process_nice(vm_pid, 10);
}

void VM_BASE::restore_vm_priority() {
  if (vm_pid > 0) set_process_nice(vm_pid, 0);
}
