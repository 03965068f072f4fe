#include "vm/vbox/vbox_vm.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "floppy/floppyio.h"
#include "support/atomic_file.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/network.h"
#include "support/os_handles.h"
#include "support/proc_util.h"
#include "support/str_util.h"
#include "support/wrapper_log.h"
#include "vm/log_mirror.h"
#include "vm/vbox/vbm_runner.h"
#include "vm/vbox/vbox_internal.h"

namespace vboxmanage {

namespace {

// Position of `key` at the start of a line of `text`, or npos.
size_t find_at_line_start(const std::string& text, const std::string& key) {
  size_t pos = 0;
  while ((pos = text.find(key, pos)) != std::string::npos) {
    if (pos == 0 || text[pos - 1] == '\n') return pos;
    ++pos;
  }
  return std::string::npos;
}

// The rest of the line after `key` (searched at line starts), trimmed; false
// when there is no such line.
bool value_after_key(const std::string& text, const char* key, std::string& value) {
  size_t at = find_at_line_start(text, key);
  if (at == std::string::npos) return false;
  at += strlen(key);
  size_t eol = text.find('\n', at);
  value = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
  trim_whitespace(value);
  return true;
}

// The text between "(UUID: " and the next ")", or empty.
std::string uuid_in(const std::string& text) {
  static const char kMarker[] = "(UUID: ";
  size_t at = text.find(kMarker);
  if (at == std::string::npos) return std::string();
  at += sizeof kMarker - 1;
  size_t end = text.find(')', at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The value of `key="..."` (or key=N) at a line start of machine-readable
// output, with its escapes undone; false when there is no such line.
bool machine_readable_value(const std::string& text, const std::string& key, std::string& value) {
  size_t at = find_at_line_start(text, key + "=");
  if (at == std::string::npos) return false;
  at += key.size() + 1;
  size_t eol = text.find('\n', at);
  std::string raw = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
  value.clear();
  if (raw.empty() || raw[0] != '"') {
    value = raw;
    return true;
  }
  for (size_t i = 1; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      value += raw[++i];
    } else if (raw[i] == '"') {
      break;
    } else {
      value += raw[i];
    }
  }
  return true;
}

// The path with its links resolved when it exists, else as given.
std::string real_path_of(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf)) return buf;
  return path;
}

// The path with the links of its folder resolved, its last component as
// given: the place a file name stands at, not the file it may link to. Two
// slots whose images link to one file still name two different disks.
std::string entry_path_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return real_path_of(".") + "/" + path;
  return real_path_of(slash == 0 ? "/" : path.substr(0, slash)) + path.substr(slash);
}

// Whether nothing listens on the TCP port: on 127.0.0.1, or on every
// interface when address is empty.
bool host_port_is_free(const std::string& address, int port) {
  int fd = -1;
  if (port <= 0 || port > 65535 || open_stream_socket(fd, AF_INET) != 0) return true;
  unique_fd sock(fd);
  int one = 1;
  // A port left in TIME_WAIT by an earlier VM is free for VirtualBox too.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (address.empty() || inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    sa.sin_addr.s_addr = htonl(address.empty() ? INADDR_ANY : INADDR_LOOPBACK);
  }
  return bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0 || errno != EADDRINUSE;
}

struct STATE_NAME {
  const char* name;
  VM_STATE state;
};

// Every state VirtualBox 4.x to 7.2 reports. The passing states of a VM in
// operation (snapshots, teleports, set-up) count as running: none of them is
// the guest's end, and a VM in one may well be running.
const STATE_NAME kStates[] = {
    {"running", VM_STATE::RUNNING},
    {"paused", VM_STATE::PAUSED},
    {"starting", VM_STATE::STARTING},
    {"stopping", VM_STATE::RUNNING},
    {"saving", VM_STATE::SAVING},
    {"restoring", VM_STATE::RESTORING},
    {"livesnapshotting", VM_STATE::RUNNING},
    {"onlinesnapshotting", VM_STATE::RUNNING},
    {"snapshotting", VM_STATE::RUNNING},
    {"deletingsnapshotlive", VM_STATE::RUNNING},
    {"deletingsnapshotlivepaused", VM_STATE::RUNNING},
    {"deletingsnapshot", VM_STATE::RUNNING},
    {"restoringsnapshot", VM_STATE::RUNNING},
    {"settingup", VM_STATE::RUNNING},
    {"teleporting", VM_STATE::RUNNING},
    {"teleportingpausedvm", VM_STATE::RUNNING},
    {"teleportingin", VM_STATE::RUNNING},
    {"aborted", VM_STATE::ABORTED},
    // 7.0 and later: the VM died, a saved state is kept.
    {"aborted-saved", VM_STATE::ABORTED},
    {"gurumeditation", VM_STATE::CRASHED},
    {"poweroff", VM_STATE::OFF},
    {"saved", VM_STATE::SAVED},
    {"teleported", VM_STATE::OFF},
};

VM_STATE state_for_name(const std::string& name) {
  for (const STATE_NAME& s : kStates) {
    if (name == s.name) return s.state;
  }
  return VM_STATE::UNKNOWN;
}

bool log_contains_any(const std::string& log, std::initializer_list<const char*> needles) {
  for (const char* n : needles) {
    if (log.find(n) != std::string::npos) return true;
  }
  return false;
}

// VirtualBox's codes for the failures the driver tells apart.
int neutral_result(int rc) {
  if (rc == VBM_E_SESSION_LOCKED) return ERR_VM_SESSION_LOCKED;
  if (rc == VBM_RPC_S_SERVER_UNAVAILABLE) return ERR_VM_HYPERVISOR_LOST;
  if (rc == VBM_E_SERVICE_UNREACHABLE) return ERR_VM_HYPERVISOR_UNREACHABLE;
  return rc;
}

}  // namespace

VBOX_VM::VBOX_VM() = default;
VBOX_VM::~VBOX_VM() = default;

int VBOX_VM::vbm(const std::vector<std::string>& args, std::string& output, const char* item,
                 unsigned flags) {
  std::string command;
  return vbm_run(args, command, output, item, flags & VBM_LOG_ERROR, flags & VBM_RETRY,
                 flags & VBM_TRACE, std::string(), *clock_, *transport_);
}

// ---------------------------------------------------------------------------
// Environment

int VBOX_VM::initialize() {
  const char* env_user_home = getenv("VBOX_USER_HOME");
  const char* env_home = getenv("HOME");
  if (env_user_home) {
    vbox_user_home = env_user_home;
  } else if (env_home) {
    vbox_user_home = std::string(env_home) + "/.VirtualBox";
  }
  if (task.using_sandbox || !env_home) {
    vbox_user_home = task.project_dir + "/../virtualbox";
    if (!orvex_file_exists(vbox_user_home.c_str())) orvex_mkdir(vbox_user_home.c_str());
    if (setenv("VBOX_USER_HOME", vbox_user_home.c_str(), 1) != 0) {
      wrapper_log("Failed to modify the VBOX_USER_HOME path.");
    }
  }

  int rc = query_virtualbox_version(vbox_version_text);
  if (rc) return rc;
  // An empty path simply means no Guest Additions drive.
  query_guest_additions_iso(guest_additions_iso);
  return 0;
}

int VBOX_VM::query_virtualbox_version(std::string& text) {
  std::string output;
  int rc = vbm({"--version"}, output, "version check", VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
  if (rc) return rc;
  std::string version;
  for (char c : output) {
    if (c != '\r' && c != '\n') version += c;
  }
  text = "VirtualBox VboxManage Interface (Version: " + version + ")";
  return 0;
}

// ---------------------------------------------------------------------------
// Lifecycle

int VBOX_VM::register_vm() {
  std::string slot;
  slot_directory(slot);
  std::string output;
  wrapper_log("Register VM. (%s, slot#%d)", vm_name.c_str(), task.slot);
  vm_target = vm_name;
  return vbm({"registervm", slot + "/" + vm_target + "/" + vm_target + ".vbox"}, output, "register",
             VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
}

int VBOX_VM::deregister_vm(bool delete_media) {
  std::string slot;
  slot_directory(slot);
  std::string output;
  const std::string& vm = vm_target;

  // Another task's VM of this name (a twin run that registered it since),
  // or one VirtualBox cannot tell about: nothing of it is touched, nor the
  // media, which it may use.
  int owner = target_owner();
  if (owner == ERR_VM_NOT_OURS || owner == ERR_VM_REGISTRATION_UNKNOWN) {
    wrapper_log("NOTE: VM '%s' is not this task's (or VirtualBox cannot tell): it is left alone.",
                vm.c_str());
    return owner;
  }
  wrapper_log("Deregistering VM. (%s, slot#%d)", vm.c_str(), task.slot);
  if (vm == vm_name) unlink(kCreationRecord);
  delete_stale_snapshots(true);

  if (virtualbox_version_newer_than(4, 2, 0)) {
    wrapper_log("Removing network bandwidth throttle group from VM.");
    vbm({"bandwidthctl", vm, "remove", vm + "_net"}, output, "network throttle group (remove)",
        VBM_TRACE);
  }
  wrapper_log("Removing storage controller(s) from VM.");
  vbm({"storagectl", vm, "--name", "Hard Disk Controller", "--remove"}, output,
      "deregister storage controller (fixed disk)", VBM_TRACE);
  if (job.enable_floppyio) {
    vbm({"storagectl", vm, "--name", "Floppy Controller", "--remove"}, output,
        "deregister storage controller (floppy disk)", VBM_TRACE);
  }
  wrapper_log("Removing VM from VirtualBox.");
  // VBoxSVC may not be done with the session yet ("The object is not ready",
  // E_ACCESSDENIED, the session lock): asked again, like the other steps.
  vbm({"unregistervm", vm, "--delete"}, output, "delete VM", VBM_RETRY | VBM_TRACE);
  std::string check;
  int rc = vbm({"showvminfo", vm, "--machinereadable"}, check, "registration check", VBM_TRACE);
  if (rc == 0 || !contains(check, "VBOX_E_OBJECT_NOT_FOUND")) {
    wrapper_log("ERROR: VM '%s' is still registered in VirtualBox after clean-up.", vm.c_str());
  }

  auto close_medium = [&](const char* kind, const std::string& file, const char* item) {
    std::vector<std::string> args = {"closemedium", kind, slot + "/" + file};
    if (delete_media) args.push_back("--delete");
    vbm(args, output, item, VBM_TRACE);
  };
  if (job.enable_isocontextualization) {
    wrapper_log("Removing virtual ISO 9660 disk from VirtualBox.");
    close_medium("dvd", iso_image_filename, "remove virtual ISO 9660 disk");
    if (job.enable_cache_disk) {
      wrapper_log("Removing virtual cache disk from VirtualBox.");
      close_medium("disk", cache_disk_filename, "remove virtual cache disk");
    }
  } else {
    wrapper_log("Removing virtual disk drive from VirtualBox.");
    close_medium("disk", image_filename, "remove virtual disk");
  }
  if (job.enable_floppyio) {
    wrapper_log("Removing virtual floppy disk from VirtualBox.");
    close_medium("floppy", floppy_image_filename, "remove virtual floppy disk");
  }
  return 0;
}

int VBOX_VM::disk_info(const std::string& file, std::string& output, const char* item,
                       bool log_error, bool retry_failures) {
  std::string slot;
  slot_directory(slot);
  unsigned flags = VBM_TRACE | (log_error ? VBM_LOG_ERROR : 0) | (retry_failures ? VBM_RETRY : 0);
  return vbm({"showhdinfo", slot + "/" + file}, output, item, flags);
}

int VBOX_VM::remove_stale_registration() {
  std::string slot;
  slot_directory(slot);
  std::string output;

  int rc = disk_info(image_filename, output, "get HDD info", true, true);
  if (rc) return rc;
  if (contains(output, "(UUID: ")) {
    vm_target = uuid_in(output);
    return deregister_vm(false);
  }
  if (job.enable_isocontextualization && job.enable_cache_disk) {
    rc = disk_info(cache_disk_filename, output, "get HDD info", true, true);
    if (rc) return rc;
    if (contains(output, "(UUID: ")) {
      vm_target = uuid_in(output);
      return deregister_vm(false);
    }
    return 0;
  }
  vbm({"closemedium", "disk", slot + "/" + image_filename}, output, "remove virtual disk",
      VBM_TRACE);
  if (job.enable_floppyio) {
    vbm({"closemedium", "floppy", slot + "/" + floppy_image_filename}, output,
        "remove virtual floppy disk", VBM_TRACE);
  }
  if (job.enable_isocontextualization) {
    vbm({"closemedium", "dvd", slot + "/" + iso_image_filename}, output,
        "remove virtual ISO 9660 disk", VBM_RETRY | VBM_TRACE);
    if (job.enable_cache_disk) {
      vbm({"closemedium", "disk", slot + "/" + cache_disk_filename}, output,
          "remove virtual cache disk", VBM_RETRY | VBM_TRACE);
    }
  }
  return 0;
}

int VBOX_VM::start() {
  std::string output;
  wrapper_log("Starting VM. (%s, slot#%d)", vm_target.c_str(), task.slot);
  std::vector<std::string> args = {"startvm", vm_target};
  if (headless) args.insert(args.end(), {"--type", "headless"});
  int rc = vbm(args, output, "start VM", VBM_LOG_ERROR | VBM_TRACE);
  if (rc == 0) {
    // A process id left from an earlier start names a process that is gone.
    vm_pid = 0;
    // The VM process has usually written its id by the time startvm
    // returns, so the log is read at once and only then once a second.
    for (int i = 0; i <= start_pid_tries; ++i) {
      if (i) clock_->sleep(1.0);
      query_vm_process_id();
      if (vm_pid) break;
    }
    if (!vm_pid) rc = ERR_TIMEOUT;
  }
  if (rc == 0) {
    wrapper_log("Successfully started VM. (PID = '%d')", vm_pid);
  } else {
    wrapper_log("VM failed to start.");
  }
  return rc;
}

int VBOX_VM::stop_or_poweroff(bool save_state) {
  std::string output;
  wrapper_log(save_state ? "Stopping VM." : "Powering off VM.");
  // Guru meditation counts as a crash, not as online, yet the VM process
  // lives on and holds the VM's session until it is powered off; left so,
  // the VM could not be removed from VirtualBox and its process would stay.
  auto stuck = [this] { return polled_state == VM_STATE::CRASHED; };
  // The flags may be old: the start may have given up on a VM that runs all
  // the same, or the last poll may have been a while ago. VirtualBox knows.
  if (!online && !stuck()) poll(false);
  if (!online && !stuck()) return 0;
  // Only this task's VM: a VM of the same name may be a twin run's.
  int owner = target_owner();
  if (owner == ERR_VM_NOT_OURS) {
    wrapper_log("NOTE: VM '%s' is not this task's: it is left running.", vm_target.c_str());
    return owner;
  }
  // VirtualBox cannot say: the process this task started is ended instead.
  if (owner == ERR_VM_REGISTRATION_UNKNOWN) return kill_after_failed_stop(save_state);

  int rc = vbm({"controlvm", vm_target, save_state ? "savestate" : "poweroff"}, output,
               save_state ? "stop VM" : "poweroff VM", VBM_LOG_ERROR | VBM_TRACE);
  if (rc == 0) {
    double deadline = clock_->now() + stop_timeout;
    for (;;) {
      int polled = poll(false);
      if (!online && !saving && !stuck()) break;
      // VirtualBox stopped answering past the caller's bound for its
      // retries: it will not say when the VM has stopped, so the VM
      // process is ended below instead of waiting the whole stop timeout.
      double bound = vm_retry_deadline();
      if (polled != 0 && bound > 0 && clock_->now() > bound) break;
      clock_->sleep(1.0);
      if (clock_->now() > deadline) break;
    }
    if (!online && !stuck()) {
      wrapper_log("Successfully stopped VM.");
      return 0;
    }
  }

  return kill_after_failed_stop(save_state);
}

int VBOX_VM::stop() { return stop_or_poweroff(true); }

int VBOX_VM::poweroff() { return stop_or_poweroff(false); }

int VBOX_VM::pause() {
  std::string output;
  restore_vm_priority();
  int rc = vbm({"controlvm", vm_target, "pause"}, output, "pause VM",
               VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
  if (rc == 0) suspended = true;
  return neutral_result(rc);
}

int VBOX_VM::resume() {
  std::string output;
  lower_vm_priority();
  int rc = vbm({"controlvm", vm_target, "resume"}, output, "resume VM",
               VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
  if (rc == 0) suspended = false;
  return neutral_result(rc);
}

int VBOX_VM::take_snapshot(double elapsed_time) {
  if (job.disable_automatic_checkpoints) return 0;
  std::string output;
  wrapper_log("Creating new snapshot for VM.");
  pause();
  long long seconds =
      elapsed_time >= 0 && elapsed_time < 9.2e18 ? static_cast<long long>(elapsed_time) : 0;
  int rc = vbm({"snapshot", vm_target, "take", "orvex_" + std::to_string(seconds)}, output,
               "create new snapshot", VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
  if (rc) return rc;
  resume();
  poll(false);
  rc = delete_stale_snapshots(false);
  if (rc) return rc;
  wrapper_log("Checkpoint completed.");
  return 0;
}

int VBOX_VM::delete_stale_snapshots(bool delete_all) {
  std::string output;
  // Removing every snapshot is part of a clean-up, whose failures are not logged.
  const unsigned flags = VBM_TRACE | (delete_all ? 0 : VBM_LOG_ERROR);
  int rc = vbm({"snapshot", vm_target, "list"}, output, "enumerate snapshot(s)", flags);
  if (rc) return rc;

  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t eol = output.find('\n', pos);
    if (eol == std::string::npos) {
      // A last line without its newline still names a snapshot.
      lines.push_back(output.substr(pos));
      break;
    }
    lines.push_back(output.substr(pos, eol - pos));
    pos = eol + 1;
  }
  // From the last line to the first, so children go before their parents.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string& line = *it;
    if (contains(line, "does not have any snapshots")) return 0;
    if (!delete_all && contains(line, "*")) continue;
    if (!contains(line, "(UUID: ")) continue;
    std::string uuid = uuid_in(line);
    wrapper_log("Deleting stale snapshot.");
    std::string del_output;
    rc = vbm({"snapshot", vm_target, "delete", uuid}, del_output, "delete stale snapshot", flags);
    if (rc) return rc;
  }
  return 0;
}

int VBOX_VM::restore_snapshot() {
  if (job.disable_automatic_checkpoints) return 0;
  std::string output;
  wrapper_log("Restore from previously saved snapshot.");
  int rc = vbm({"snapshot", vm_target, "restorecurrent"}, output, "restore current snapshot",
               VBM_LOG_ERROR | VBM_TRACE);
  // A VM made afresh has no snapshot yet (VBoxManage says so and exits 1):
  // it boots from its disk, as a task's first run does.
  if (rc && contains(output, "does not have any current snapshots")) {
    wrapper_log("NOTE: The VM has no snapshot to restore; it starts afresh.");
    return 0;
  }
  if (rc) return rc;
  wrapper_log("Restore completed.");
  return 0;
}

// ---------------------------------------------------------------------------
// Polling and host queries

int VBOX_VM::poll(bool log_state) {
  int result = ERR_EXEC;
  if (vm_pid && !process_exists(vm_pid)) {
    wrapper_log("Status Report: virtualbox/vboxheadless is no longer running.");
  }
  std::string output;
  // Not traced: it runs every second.
  int rc = vbm({"showvminfo", vm_target, "--machinereadable"}, output, "VM state", VBM_QUIET);
  static const char kKey[] = "VMState=\"";
  size_t at = rc == 0 ? find_at_line_start(output, kKey) : std::string::npos;
  if (at != std::string::npos) {
    at += sizeof kKey - 1;
    size_t end = output.find('"', at);
    std::string state = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    take_polled_state(state_for_name(state), state, log_state);
    result = 0;
  }
  if (online) read_vm_log(vm_log, true, 8192);
  report_guest_log_entries(online);
  return result;
}

int VBOX_VM::is_vm_registered() {
  std::string command, output;
  int rc =
      vbm_run({"showvminfo", vm_name, "--machinereadable"}, command, output,
              "registration detection", false, false, true, std::string(), *clock_, *transport_);
  if (rc == ERR_TIMEOUT) return rc;
  if (contains(output, "VBOX_E_OBJECT_NOT_FOUND")) return ERR_NOT_FOUND;
  if (rc == 0 && find_at_line_start(output, "name=\"" + vm_name + "\"") != std::string::npos) {
    return registered_vm_owner(output);
  }
  wrapper_log("Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s", rc, command.c_str(),
              output.c_str());
  // Neither registered nor not: creating it anew could clash with a VM that
  // exists, and cleaning up could delete this task's disk.
  wrapper_log("ERROR: Could not tell whether VM '%s' is registered; nothing is created or removed.",
              vm_name.c_str());
  return ERR_VM_REGISTRATION_UNKNOWN;
}

int VBOX_VM::target_owner() {
  std::string output;
  int rc =
      vbm({"showvminfo", vm_target, "--machinereadable"}, output, "ownership check", VBM_TRACE);
  if (contains(output, "VBOX_E_OBJECT_NOT_FOUND")) return ERR_NOT_FOUND;
  if (rc != 0) return ERR_VM_REGISTRATION_UNKNOWN;
  std::string slot, cfg;
  slot_directory(slot);
  // A registration whose settings file is gone belongs to nobody; only
  // registered_vm_owner, at the start, removes it.
  if (!machine_readable_value(output, "CfgFile", cfg) || cfg.empty() ||
      !orvex_file_exists(cfg.c_str())) {
    return ERR_VM_NOT_OURS;
  }
  return registered_vm_owner(output);
}

int VBOX_VM::registered_vm_owner(const std::string& info) {
  std::string slot, cfg, uuid;
  slot_directory(slot);
  machine_readable_value(info, "UUID", uuid);
  if (!machine_readable_value(info, "CfgFile", cfg) || cfg.empty()) return 0;
  if (!orvex_file_exists(cfg.c_str())) {
    // Its slot was removed since: a registration of nobody's.
    wrapper_log(
        "NOTE: Removing the stale registration of VM '%s' (its settings file '%s' is gone); its "
        "media are left alone.",
        vm_name.c_str(), cfg.c_str());
    std::string output;
    int rc = vbm({"unregistervm", uuid.empty() ? vm_name : uuid}, output,
                 "remove stale registration", VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
    return rc ? ERR_VM_REGISTRATION_UNKNOWN : ERR_NOT_FOUND;
  }
  std::string our_folder = real_path_of(slot + "/" + vm_name);
  std::string cfg_folder = real_path_of(cfg);
  size_t slash = cfg_folder.rfind('/');
  cfg_folder = slash == std::string::npos ? std::string() : cfg_folder.substr(0, slash);
  if (cfg_folder == our_folder) return 0;
  // Ours too when it uses this slot's disk (a VM folder moved by hand): the
  // disk's place in this slot, not the file it links to, which the slot of
  // a twin run may link to as well.
  std::string our_disk = entry_path_of(slot + "/" + image_filename);
  size_t pos = 0;
  while ((pos = info.find("\"=\"", pos)) != std::string::npos) {
    pos += 3;
    size_t end = info.find('"', pos);
    if (end == std::string::npos) break;
    std::string value = info.substr(pos, end - pos);
    if (!value.empty() && value[0] == '/' && entry_path_of(value) == our_disk) return 0;
  }
  wrapper_log(
      "ERROR: A VM named '%s' is already registered from '%s', which is not this task's; it is "
      "left alone.",
      vm_name.c_str(), cfg.c_str());
  return ERR_VM_NOT_OURS;
}

int VBOX_VM::replace_busy_host_ports() {
  std::string output;
  int rc = vbm({"showvminfo", vm_target, "--machinereadable"}, output, "port forwarding",
               VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
  if (rc) return rc;
  // name,protocol,host address,host port,guest address,guest port
  std::vector<std::vector<std::string>> rules;
  for (int i = 0;; ++i) {
    std::string rule;
    if (!machine_readable_value(output, "Forwarding(" + std::to_string(i) + ")", rule)) break;
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
      size_t comma = rule.find(',', start);
      f.push_back(
          rule.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (f.size() == 6) rules.push_back(f);
  }
  bool changed = false;
  for (std::vector<std::string>& f : rules) {
    int old_port = atoi(f[3].c_str());
    if (f[1] != "tcp" || host_port_is_free(f[2], old_port)) continue;
    int port = 0;
    rc = orvex_get_port(f[2].empty(), port);
    if (rc) return rc;
    wrapper_log(
        "NOTE: Host port %d is in use by another program; forwarding host port %d to guest port "
        "%s instead.",
        old_port, port, f[5].c_str());
    f[3] = std::to_string(port);
    if (job.pf_host_port == old_port) job.pf_host_port = port;
    for (VBOX_PORT_FORWARD& pf : job.port_forwards) {
      if (pf.host_port == old_port) pf.host_port = port;
    }
    changed = true;
  }
  if (changed) {
    // Rules without a name can only be told apart by their order: all go,
    // and all come back in the same order, the busy ones with their new port.
    for (const std::vector<std::string>& f : rules) {
      rc = vbm({"modifyvm", vm_target, "--natpf1", "delete", f[0]}, output,
               "remove port forwarding rule", VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
      if (rc) return rc;
    }
    for (const std::vector<std::string>& f : rules) {
      std::string text = f[0] + "," + f[1] + "," + f[2] + "," + f[3] + "," + f[4] + "," + f[5];
      rc = vbm({"modifyvm", vm_target, "--natpf1", text}, output,
               "add updated port forwarding rule", VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
      if (rc) return rc;
    }
    rc = vbm({"showvminfo", vm_target, "--machinereadable"}, output, "port forwarding",
             VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
    if (rc) return rc;
  }
  std::string vrde, vrde_port;
  if (machine_readable_value(output, "vrde", vrde) && vrde == "on" &&
      machine_readable_value(output, "vrdeport", vrde_port)) {
    int old_port = atoi(vrde_port.c_str());
    if (old_port > 0 && !host_port_is_free("127.0.0.1", old_port)) {
      int port = 0;
      rc = orvex_get_port(false, port);
      if (rc) return rc;
      wrapper_log(
          "NOTE: Host port %d is in use by another program; the remote desktop uses port %d "
          "instead.",
          old_port, port);
      rc = vbm({"modifyvm", vm_target, "--vrdeport", std::to_string(port)}, output,
               "remote desktop", VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
      if (rc) return rc;
      rd_host_port = port;
    }
  }
  return 0;
}

bool VBOX_VM::is_disk_registered() {
  auto registered = [](int rc, const std::string& output) {
    return rc == 0 && !contains(output, "VBOX_E_FILE_ERROR") &&
           !contains(output, "VBOX_E_OBJECT_NOT_FOUND") &&
           !contains(output, "does not match the value");
  };
  std::string output;
  int rc = disk_info(image_filename, output, "hdd registration", false, false);
  if (registered(rc, output)) return true;
  if (job.enable_isocontextualization && job.enable_cache_disk) {
    rc = disk_info(cache_disk_filename, output, "hdd registration", false, false);
    return registered(rc, output);
  }
  return false;
}

bool VBOX_VM::check_host_ready(std::string& message) {
  std::string output;
  bool ready = false;
  int rc = vbm({"list", "hostinfo"}, output, "host info", VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
  if (rc == 0) ready = true;
  if (output.empty()) {
    wrapper_log("WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).");
    message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
    ready = false;
  }
  if (!contains(output, "Processor count:")) {
    wrapper_log("WARNING: Communication with VM Hypervisor failed.");
    message = "Communication with VM Hypervisor failed.";
    ready = false;
  }
  if (contains(output, "WARNING: The vboxdrv kernel module is not loaded.")) {
    wrapper_log("WARNING: The vboxdrv kernel module is not loaded.");
    wrapper_log("WARNING: Please update/recompile VirtualBox kernel drivers.");
    message = "Please update/recompile VirtualBox kernel drivers.";
    ready = false;
  }
  return ready;
}

bool VBOX_VM::has_remote_desktop_extpack() {
  std::string output;
  int rc = vbm({"list", "extpacks"}, output, "extpack detection", VBM_TRACE);
  if (rc) return false;
  // Newer VirtualBox releases dropped "VM" from the pack's name.
  bool pack = contains(output, "Oracle VM VirtualBox Extension Pack") ||
              contains(output, "Oracle VirtualBox Extension Pack");
  if (!pack || !contains(output, "VBoxVRDP")) return false;
  // A pack of another VirtualBox version is installed but does not load:
  // its remote desktop would never answer.
  std::string usable;
  if (value_after_key(output, "Usable:", usable) && usable == "false") {
    std::string why;
    value_after_key(output, "Why unusable:", why);
    wrapper_log("NOTE: The VirtualBox extension pack is not usable: %s", why.c_str());
    return false;
  }
  return true;
}

int VBOX_VM::query_default_bridge_interface(std::string& name) {
  std::string output;
  int rc = vbm({"list", "bridgedifs"}, output, "default interface",
               VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
  if (!value_after_key(output, "Name:", name) || name.empty()) {
    name.clear();
    return ERR_NOT_FOUND;
  }
  return rc;
}

int VBOX_VM::query_guest_additions_iso(std::string& path) {
  std::string output;
  int rc = vbm({"list", "systemproperties"}, output, "guest additions",
               VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
  if (!value_after_key(output, "Default Guest Additions ISO:", path) || path.empty()) {
    path.clear();
    return ERR_NOT_FOUND;
  }
  if (!orvex_file_exists(path.c_str())) {
    path.clear();
    return ERR_NOT_FOUND;
  }
  return rc;
}

namespace {

// The "Process ID: " line's value in the VM log at `path`, read from the
// log itself rather than from its copy in the slot, which may have left the
// line out with the rest of a long log's middle. The line comes early, so
// the search reads only as far as it (and at most kScan bytes).
bool process_id_text(const std::string& path, std::string& text) {
  static const char kKey[] = "Process ID: ";
  constexpr off_t kScan = 16 << 20;
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  std::string log;
  char buf[65536];
  off_t off = 0;
  size_t at = std::string::npos;
  for (;;) {
    ssize_t n = pread(fd.get(), buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    bool end = n <= 0 || off + n >= kScan;
    if (n > 0) {
      size_t from = log.size() >= sizeof kKey ? log.size() - sizeof kKey : 0;
      log.append(buf, static_cast<size_t>(n));
      off += n;
      if (at == std::string::npos) at = log.find(kKey, from);
    }
    if (at != std::string::npos && (log.find('\n', at) != std::string::npos || end)) break;
    if (end) return false;
    // Only the unfinished end is needed for a key cut by the chunk.
    if (at == std::string::npos && log.size() > sizeof kKey) log.erase(0, log.size() - sizeof kKey);
  }
  at += sizeof kKey - 1;
  size_t eol = log.find('\n', at);
  text = log.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
  return true;
}

}  // namespace

int VBOX_VM::query_vm_process_id() {
  std::string dir, text;
  slot_directory(dir);
  if (!process_id_text(dir + "/" + vm_name + "/Logs/VBox.log", text)) return ERR_NOT_FOUND;
  trim_whitespace(text);
  if (text.empty()) return ERR_NOT_FOUND;
  errno = 0;
  long long pid = strtoll(text.c_str(), nullptr, 10);
  // Only a real process id: 0 and negative ids address process groups, and
  // a stale log naming a process id that the wrapper now has would make it
  // kill or renice itself.
  if (errno == ERANGE || pid <= 0 || pid > INT32_MAX || pid == getpid()) return ERR_NOT_FOUND;
  vm_pid = static_cast<int>(pid);
  return 0;
}

int VBOX_VM::query_vm_exit_code(int& code) {
  code = 0;
  // waitpid(0 or -1) would reap a child that is not the VM.
  if (vm_pid <= 0) return 0;
  int status = 0;
  if (waitpid(vm_pid, &status, WNOHANG) == vm_pid) code = status;
  return 0;
}

double VBOX_VM::query_vm_cpu_time() {
  double t = process_tree_cpu_time(vm_pid);
  if (t > current_cpu_time) current_cpu_time = t;
  return current_cpu_time;
}

int VBOX_VM::query_network_bytes(const char* pattern, const char* item, double& bytes) {
  std::string output;
  int rc = vbm({"debugvm", vm_target, "statistics", "--pattern", pattern}, output, item,
               VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
  if (rc) return rc;
  bytes = 0;
  static const char kKey[] = "c=\"";
  size_t pos = 0;
  while ((pos = output.find(kKey, pos)) != std::string::npos) {
    pos += sizeof kKey - 1;
    size_t end = output.find('"', pos);
    std::string value =
        output.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    bytes += strtod(value.c_str(), nullptr);
  }
  return 0;
}

int VBOX_VM::query_network_bytes_sent(double& bytes) {
  return query_network_bytes("/Devices/*/TransmitBytes", "get bytes sent", bytes);
}

int VBOX_VM::query_network_bytes_received(double& bytes) {
  return query_network_bytes("/Devices/*/ReceiveBytes", "get bytes received", bytes);
}

int VBOX_VM::set_network_enabled(bool enabled) {
  std::string output;
  network_suspended = !enabled;
  wrapper_log(enabled ? "Enabling network access for VM." : "Disabling network access for VM.");
  const char* state = enabled ? "on" : "off";
  const char* item = enabled ? "enable network" : "disable network";
  // The settings of a running VM are locked by its session, so modifyvm
  // would fail exactly when the volunteer's network suspension needs it; a
  // running VM gets its cable (un)plugged through its session instead.
  if (online) {
    return vbm({"controlvm", vm_target, "setlinkstate1", state}, output, item,
               VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
  }
  return vbm({"modifyvm", vm_target, "--cableconnected1", state}, output, item,
             VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
}

int VBOX_VM::set_cpu_limit(int percent) {
  std::string output;
  wrapper_log("Setting CPU throttle for VM. (%d%%)", percent);
  return vbm({"controlvm", vm_target, "cpuexecutioncap", std::to_string(percent)}, output,
             "CPU throttle", VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
}

int VBOX_VM::set_network_limit(int kilobytes) {
  std::string output;
  if (kilobytes) {
    wrapper_log("Setting network throttle for VM. (%dKB)", kilobytes);
  } else {
    wrapper_log("Setting network throttle for VM. (1024GB)");
  }
  const std::string group = vm_target + "_net";
  if (!virtualbox_version_newer_than(4, 2, 0)) {
    return vbm({"modifyvm", vm_target, "--nicspeed1", std::to_string(kilobytes)}, output,
               "network throttle", VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
  }
  if (kilobytes) {
    return vbm(
        {"bandwidthctl", vm_target, "set", group, "--limit", std::to_string(kilobytes) + "K"},
        output, "network throttle (set)", VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
  }
  return vbm({"bandwidthctl", vm_target, "set", group, "--limit", "1024G"}, output,
             "network throttle (set default value)", VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
}

void VBOX_VM::on_status_report() {}

bool VBOX_VM::virtualbox_version_newer_than(int major, int minor, int release) {
  static const char kMarker[] = "(Version: ";
  size_t at = vbox_version_text.find(kMarker);
  if (at == std::string::npos) return false;
  int vmajor, vminor, vrelease;
  if (sscanf(vbox_version_text.c_str() + at + strlen(kMarker), "%d.%d.%d", &vmajor, &vminor,
             &vrelease) != 3) {
    return false;
  }
  if (vmajor != major) return vmajor > major;
  if (vminor != minor) return vminor > minor;
  return vrelease > release;
}

int VBOX_VM::run(bool do_restore_snapshot) {
  return neutral_result(VM_BASE::run(do_restore_snapshot));
}

bool VBOX_VM::hypervisor_version_unsupported() {
  for (const char* bad : {"4.2.6", "4.2.18", "4.3.0"}) {
    if (vbox_version_text.find(bad) != std::string::npos) return true;
  }
  return false;
}

START_FAILURE VBOX_VM::start_failure() {
  if (log_shows_hwaccel_disabled()) return START_FAILURE::HWACCEL_DISABLED;
  if (log_shows_hwaccel_unsupported()) return START_FAILURE::HWACCEL_UNSUPPORTED;
  if (log_shows_hwaccel_in_use()) return START_FAILURE::HWACCEL_IN_USE;
  if (log_shows_host_out_of_memory()) return START_FAILURE::HOST_OUT_OF_MEMORY;
  if (log_shows_host_port_in_use()) return START_FAILURE::HOST_PORT_IN_USE;
  if (log_shows_powerup_failure()) return START_FAILURE::POWER_UP;
  return START_FAILURE::NONE;
}

bool VBOX_VM::log_shows_hwaccel_disabled() {
  return log_contains_any(vm_log,
                          {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
                           "VERR_VMX_MSR_VMXON_DISABLED", "VERR_VMX_MSR_SMX_VMXON_DISABLED"});
}

bool VBOX_VM::log_shows_hwaccel_in_use() {
  return log_contains_any(vm_log, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool VBOX_VM::log_shows_hwaccel_unsupported() {
  return log_contains_any(vm_log, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool VBOX_VM::log_shows_powerup_failure() {
  return log_contains_any(vm_log, {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))"});
}

bool VBOX_VM::log_shows_host_out_of_memory() {
  return log_contains_any(vm_log, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY"});
}

bool VBOX_VM::log_shows_host_port_in_use() {
  return log_contains_any(vm_log, {"VERR_NET_ADDRESS_IN_USE"});
}

}  // namespace vboxmanage
