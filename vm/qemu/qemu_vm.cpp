// The QEMU backend: its environment checks, queries and throttles.
#include "vm/qemu/qemu_vm.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/atomic_file.h"
#include "support/error_numbers.h"
#include "support/network.h"
#include "support/proc_util.h"
#include "support/subprocess.h"
#include "support/wrapper_log.h"
#include "vm/qemu/qemu_util.h"

namespace qemu {

using json = nlohmann::json;

// Prepares the QEMU backend, answers questions about its VM and applies the network throttles.
// initialize comes first: it finds the programs and settles fields such as accel, use_kvm, sandbox
// and share_timeout, and start_failure later reads the acceleration result to name a cause. The
// throttle setters record the setting in a field before applying it to the relay or through QMP.
// The byte queries add the running relay's counters to the totals kept from earlier VM processes.
// Replacing busy host ports edits the stored command line and the job's own port fields together.
VM_STATE state_for_qemu_status(const std::string& s) {
  if (s == "running" || s == "colo") return VM_STATE::RUNNING;
  if (s == "paused" || s == "suspended" || s == "debug" || s == "io-error") return VM_STATE::PAUSED;
  if (s == "prelaunch" || s == "inmigrate" || s == "restore-vm") return VM_STATE::RESTORING;
  if (s == "save-vm" || s == "finish-migrate" || s == "postmigrate") return VM_STATE::SAVING;
  if (s == "guest-panicked" || s == "internal-error" || s == "watchdog" || s == "shutdown") {
    return VM_STATE::CRASHED;
  }
  // A status word not listed above gives UNKNOWN instead of being forced into a neighbouring
  // state.
  return VM_STATE::UNKNOWN;
}

QEMU_VM::QEMU_VM() {}

// The duty cycle and relay threads belong to this object, so they are stopped before its members
// are destroyed; a duty_thread still joinable at that point would end the process through
// std::terminate.
QEMU_VM::~QEMU_VM() {
  stop_duty_cycle();
  stop_relay();
  remove_smb_rundir();
}

// A line in the VM log from the backend itself.
void QEMU_VM::note(const char* fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  // Text beyond 2047 characters is cut off; the time prefix and the newline are added outside the
  // buffer, so even a cut note ends its line.
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  append_file(log_path(), log_time(log_epoch) + " " + buf + "\n");
}

// ---------------------------------------------------------------------------
// Environment

int QEMU_VM::initialize() {
  const char* named = getenv("TANQUIL_QEMU");
  // An empty TANQUIL_QEMU counts as unset.
  std::string emulator = named && *named ? named : "qemu-system-x86_64";
  qemu_path = find_program(emulator);
  qemu_img_path = find_program("qemu-img");
  if (qemu_path.empty()) {
    wrapper_log("ERROR: QEMU emulator '%s' not found%s.", emulator.c_str(),
                named && *named ? " (TANQUIL_QEMU)" : " on PATH");
    return ERR_NOT_FOUND;
  }
  if (qemu_img_path.empty()) {
    wrapper_log("ERROR: QEMU disk tool 'qemu-img' not found on PATH.");
    return ERR_NOT_FOUND;
  }
  std::string out;
  int status = run_tool({qemu_path, "--version"}, out, 30);
  const std::string key = "version ";
  size_t at = out.find(key);
  if (!exited_ok(status) || at == std::string::npos) {
    wrapper_log("ERROR: QEMU emulator '%s' does not run: %s", qemu_path.c_str(),
                first_line(out).c_str());
    return ERR_EXEC;
  }
  std::string version = out.substr(at + key.size());
  // Keeps the word after "version ": the text "version N (build)" gives N. Without a blank or line
  // end, find_first_of returns npos and the whole rest is kept.
  version = version.substr(0, version.find_first_of(" \r\n"));
  vbox_version_text = "QEMU QMP Interface (Version: " + version + ")";
  vbox_user_home.clear();
  guest_additions_iso.clear();

  smbd_path = find_smbd();
  slot_path = real_path(".");
  const char* share_wait = getenv("TQ_QEMU_SHARE_TIMEOUT");
  // atof gives 0 for text that is not a number, so such a value, zero or a negative one leaves the
  // default in place.
  if (share_wait && atof(share_wait) > 0) share_timeout = atof(share_wait);
  const char* method = getenv("TQ_QEMU_CHECKPOINT");
  if (method && strcmp(method, "snapshot-save") == 0) force_snapshot_save = true;

  // QEMU's own system-call filter, where this QEMU has it and the kernel
  // takes it: QEMU installs it before it creates devices, so a start that
  // gets as far as refusing an unknown device had it in force.
  run_tool({qemu_path, "-sandbox", SANDBOX_OPTIONS, "-machine", "none", "-display", "none",
            "-nodefaults", "-S", "-device", "tq-sandbox-probe"},
           out, 30);
  // This run is meant to fail, so its exit status is not looked at. The device's name in the
  // output shows that QEMU got as far as the device, and "seccomp" there is taken as a complaint
  // about the filter itself.
  sandbox =
      out.find("tq-sandbox-probe") != std::string::npos && out.find("seccomp") == std::string::npos;
  if (!sandbox) {
    wrapper_log("NOTE: this QEMU cannot confine itself with its system-call filter (%s).",
                first_line(out).c_str());
  }

  accel = probe_kvm();
  // "kvm" overrides even a failed probe. "tcg" changes only an AVAILABLE result, so a probe that
  // found DISABLED or IN_USE keeps its own reason for the log and for start_failure.
  const char* forced = getenv("TQ_QEMU_ACCEL");
  if (forced && !strcmp(forced, "kvm")) {
    accel.result = ACCEL_PROBE::AVAILABLE;
    accel.reason.clear();
  } else if (forced && !strcmp(forced, "tcg") && accel.result == ACCEL_PROBE::AVAILABLE) {
    accel.result = ACCEL_PROBE::UNSUPPORTED;
    accel.reason = "TQ_QEMU_ACCEL=tcg";
  }
  use_kvm = accel.result == ACCEL_PROBE::AVAILABLE;
  if (!use_kvm) {
    wrapper_log(
        "NOTE: hardware acceleration not available (%s); running the VM under software "
        "emulation (slower).",
        accel.reason.c_str());
  }
  return 0;
}

// Sets message only when it returns false. The slot is the current directory here.
bool QEMU_VM::check_host_ready(std::string& message) {
  std::string out;
  if (!exited_ok(run_tool({qemu_img_path, "--version"}, out, 30))) {
    wrapper_log("WARNING: Communication with VM Hypervisor failed.");
    wrapper_log("WARNING: qemu-img does not run: %s", first_line(out).c_str());
    message = "Communication with VM Hypervisor failed.";
    return false;
  }
  if (access(".", W_OK) != 0) {
    wrapper_log("WARNING: The slot directory is not writable.");
    message = "The slot directory is not writable.";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Queries and throttles

void QEMU_VM::on_status_report() {}

// The order decides which cause is reported when several hold: missing acceleration counts only if
// the job requires it, and running out of host memory is named before the general power-up
// failure.
START_FAILURE QEMU_VM::start_failure() {
  if (job.require_hardware_acceleration && !use_kvm) {
    if (accel.result == ACCEL_PROBE::DISABLED) return START_FAILURE::HWACCEL_DISABLED;
    if (accel.result == ACCEL_PROBE::UNSUPPORTED) return START_FAILURE::HWACCEL_UNSUPPORTED;
    if (accel.result == ACCEL_PROBE::IN_USE) return START_FAILURE::HWACCEL_IN_USE;
  }
  if (log_shows_host_out_of_memory()) return START_FAILURE::HOST_OUT_OF_MEMORY;
  if (powerup_failed) return START_FAILURE::POWER_UP;
  return START_FAILURE::NONE;
}

bool QEMU_VM::log_shows_host_out_of_memory() {
  return host_oom || vm_log.find("Cannot allocate memory") != std::string::npos;
}

// Without a relay the total is that of the earlier VM processes, so it does not drop to zero
// between runs. A job without network gets 0 and ERR_NOT_FOUND.
int QEMU_VM::query_network_bytes_sent(double& bytes) {
  bytes = 0;
  if (!job.enable_network) return ERR_NOT_FOUND;
  bytes = net_sent_before + (relay ? static_cast<double>(relay->bytes_from_guest()) : 0);
  return 0;
}

int QEMU_VM::query_network_bytes_received(double& bytes) {
  bytes = 0;
  if (!job.enable_network) return ERR_NOT_FOUND;
  bytes = net_received_before + (relay ? static_cast<double>(relay->bytes_to_guest()) : 0);
  return 0;
}

// Reaps first, so that a process that has just ended is noticed. A code of 0 also stands for no
// exit status yet, and the result is 0 either way.
int QEMU_VM::query_vm_exit_code(int& code) {
  code = 0;
  reap();
  if (reaped_status_valid) code = exit_status;
  return 0;
}

// Keeps the highest reading: after 120 seconds, a process that is gone reads as 0 and the answer
// stays 120.
double QEMU_VM::query_vm_cpu_time() {
  double t = vm_pid > 0 ? process_tree_cpu_time(vm_pid) : 0;
  if (t > current_cpu_time) current_cpu_time = t;
  return current_cpu_time;
}

int QEMU_VM::set_network_enabled(bool enabled) {
  // Recorded even when the job has no network and no command is sent.
  network_suspended = !enabled;
  wrapper_log(enabled ? "Enabling network access for VM." : "Disabling network access for VM.");
  if (!job.enable_network) return 0;
  return noted("set_link", qmp::set_link(qmp, "nic0", enabled, qmp_timeout));
}

int QEMU_VM::set_network_limit(int kilobytes) {
  if (kilobytes) {
    wrapper_log("Setting network throttle for VM. (%dKB)", kilobytes);
  } else {
    wrapper_log("Setting network throttle for VM. (1024GB)");
  }
  // Widened before multiplying, since 2097152 KB times 1024 would overflow a 32-bit int. A limit
  // of 512 becomes 524288 bytes, and 0 means no limit.
  net_limit = kilobytes > 0 ? static_cast<uint64_t>(kilobytes) * 1024 : 0;
  if (relay) relay->set_limits(net_limit, net_limit);
  return 0;
}

// The forwarded host ports are in the registration's command line: one that
// another program has taken since (the checkpoint keeps the port across
// runs) is replaced there by a free one, and the web application's port and
// the rules follow, so the URL the driver announces and the checkpoint it
// writes name the new port.
int QEMU_VM::replace_busy_host_ports() {
  json cfg;
  // With no readable configuration there is nothing to replace, which is not an error.
  if (load_config(cfg)) return 0;
  bool changed = false;
  for (json& arg : cfg["argv"]) {
    if (!arg.is_string() || arg.get<std::string>().compare(0, 12, "user,id=net0") != 0) continue;
    std::string net = arg.get<std::string>();
    std::string out;
    size_t pos = 0;
    // Rebuilds the option part by part. The last part sets comma to the text's length, so pos ends
    // one past it and the loop stops.
    while (pos <= net.size()) {
      size_t comma = net.find(',', pos);
      if (comma == std::string::npos) comma = net.size();
      std::string part = net.substr(pos, comma - pos);
      // hostfwd=tcp:ADDRESS:PORT-:GUEST_PORT
      const std::string key = "hostfwd=tcp:";
      // In "hostfwd=tcp::8080-:80" the address is empty: colon is 12, dash is 17, the old port is
      // 8080 and the guest port is 80. Parts of another form have no dash position and are copied
      // unchanged.
      size_t colon = part.compare(0, key.size(), key) == 0 ? part.find(':', key.size()) : part.npos;
      size_t dash = colon == part.npos ? part.npos : part.find('-', colon);
      if (dash != part.npos) {
        int old_port = atoi(part.substr(colon + 1, dash - colon - 1).c_str());
        std::string address = part.substr(key.size(), colon - key.size());
        int port = 0;
        // A free port is sought only when the old one is taken; if none can be had, the rule stays
        // as it was.
        if (old_port > 0 && !port_is_free(old_port) && orvex_get_port(address.empty(), port) == 0) {
          wrapper_log(
              "NOTE: Host port %d is in use by another program; forwarding host port %d to guest "
              "port %s instead.",
              old_port, port, part.substr(dash + 2).c_str());
          // The rest from the dash is kept, so with port 8081 the example becomes
          // "hostfwd=tcp::8081-:80".
          part = key + address + ":" + std::to_string(port) + part.substr(dash);
          if (job.pf_host_port == old_port) job.pf_host_port = port;
          for (VBOX_PORT_FORWARD& pf : job.port_forwards) {
            if (pf.host_port == old_port) pf.host_port = port;
          }
          changed = true;
        }
      }
      out += (out.empty() ? "" : ",") + part;
      pos = comma + 1;
    }
    // arg refers into cfg, so this updates the configuration that is written below.
    arg = out;
  }
  // Written only when a port changed; a nonzero result from the write means failure.
  if (changed && atomic_write_file(config_path(), cfg.dump(2) + "\n")) {
    wrapper_log("ERROR: cannot write the VM configuration '%s'.", config_path().c_str());
    return ERR_FWRITE;
  }
  return 0;
}

int QEMU_VM::floppy_send(const std::string& data) {
  // The base class handles the data first, and a connected QEMU is told of the medium change only
  // if that succeeded. The caller gets the base class's result.
  int rc = VM_BASE::floppy_send(data);
  if (rc == 0 && qmp.is_connected()) floppy_media_change();
  return rc;
}

}  // namespace qemu
