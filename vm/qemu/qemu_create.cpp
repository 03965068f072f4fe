// Creation and registration of a QEMU VM.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "floppy/floppyio.h"
#include "support/atomic_file.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/network.h"
#include "support/proc_util.h"
#include "support/wrapper_log.h"
#include "vm/qemu/qemu_base_cache.h"
#include "vm/qemu/qemu_util.h"
#include "vm/qemu/qemu_vm.h"

namespace qemu {

using json = nlohmann::json;

// ---------------------------------------------------------------------------
// Creation and registration

int QEMU_VM::convert_disk(const std::string& vdi, std::string& qcow2) {
  size_t dot = vdi.rfind('.');
  qcow2 = (dot == std::string::npos ? vdi : vdi.substr(0, dot)) + ".qcow2";
  std::string out;
  if (orvex_file_exists(qcow2.c_str()) &&
      exited_ok(run_tool({qemu_img_path, "info", "-U", qcow2}, out, 60))) {
    wrapper_log("Using the converted disk image '%s'.", qcow2.c_str());
    chmod(qcow2.c_str(), 0600);  // converted by a run that left it open to others
    return hold_base(vdi, qcow2);
  }
  int status = run_tool({qemu_img_path, "info", "-U", "--output=json", vdi}, out, 60);
  if (!exited_ok(status)) {
    wrapper_log("ERROR: QEMU cannot read the disk image '%s': %s", vdi.c_str(),
                first_line(out).c_str());
    return ERR_BAD_FORMAT;
  }
  // Any file reads as a raw disk; a job's image is a disk image format.
  json info = json::parse(out, nullptr, false);
  std::string format = info.is_object() && info.contains("format") && info["format"].is_string()
                           ? info["format"].get<std::string>()
                           : "";
  if (format.empty() || format == "raw") {
    wrapper_log("ERROR: QEMU cannot read the disk image '%s': not a disk image format it knows.",
                vdi.c_str());
    return ERR_BAD_FORMAT;
  }
  if (make_overlay(vdi, qcow2)) return 0;
  // Converted to a temporary name and renamed: a conversion cut short leaves
  // nothing a later run would take for a finished one.
  std::string tmp = qcow2 + ".part";
  wrapper_log("Converting disk image '%s' to '%s'.", vdi.c_str(), qcow2.c_str());
  double t0 = mono_now();
  status = run_tool({qemu_img_path, "convert", "-O", "qcow2", vdi, tmp}, out, 7200);
  // The disk's snapshots hold the guest's memory, and with it the init data
  // the floppy carried: for the wrapper's user only.
  if (!exited_ok(status) || chmod(tmp.c_str(), 0600) != 0 ||
      rename(tmp.c_str(), qcow2.c_str()) != 0) {
    unlink(tmp.c_str());
    // A full disk is the host's trouble: the image is fine, and the task can
    // run once there is room again.
    if (says_disk_full(out)) {
      wrapper_log(
          "ERROR: the host's disk is full: the disk image '%s' cannot be converted (%s); the "
          "partial copy was removed.",
          vdi.c_str(), first_line(out).c_str());
      host_trouble = "The host's disk is full; the VM's disk image could not be prepared.";
      return ERR_RECOVERABLE;
    }
    wrapper_log("ERROR: QEMU cannot convert the disk image '%s': %s", vdi.c_str(),
                first_line(out).c_str());
    return ERR_BAD_FORMAT;
  }
  wrapper_log("Disk image converted in %.2f seconds.", mono_now() - t0);
  return 0;
}

namespace {

// A base is finished only when qemu-img reads it back whole.
bool convert_to_base(const std::string& qemu_img, const std::string& image, const std::string& out,
                     std::string& why) {
  std::string text;
  if (!exited_ok(run_tool({qemu_img, "convert", "-O", "qcow2", image, out}, text, 7200))) {
    why = "the conversion failed: " + first_line(text);
    return false;
  }
  if (!exited_ok(run_tool({qemu_img, "check", "-q", "-f", "qcow2", out}, text, 600))) {
    why = "the converted disk does not check: " + first_line(text);
    return false;
  }
  return true;
}

BASE_CACHE make_cache(const std::string& dir, const std::string& qemu_img) {
  return BASE_CACHE(dir, BASE_CACHE::default_bound(),
                    [qemu_img](const std::string& image, const std::string& out, std::string& why) {
                      return convert_to_base(qemu_img, image, out, why);
                    });
}

// What an overlay names as its backing file, or empty for a disk of its own.
std::string backing_of(const std::string& qemu_img, const std::string& qcow2) {
  std::string out;
  if (!exited_ok(run_tool({qemu_img, "info", "-U", "--output=json", qcow2}, out, 60))) return "";
  json info = json::parse(out, nullptr, false);
  if (!info.is_object()) return "";
  for (const char* k : {"full-backing-filename", "backing-filename"}) {
    if (info.contains(k) && info[k].is_string()) return info[k].get<std::string>();
  }
  return "";
}

}  // namespace

bool QEMU_VM::make_overlay(const std::string& image, const std::string& qcow2) {
  BASE_CACHE cache = make_cache(BASE_CACHE::default_dir(), qemu_img_path);
  std::string why, base, key;
  unique_fd use;
  if (!cache.usable(why) || !cache.acquire(image, base, key, use, why)) {
    wrapper_log(
        "NOTE: the base disk cache '%s' cannot be used (%s); the disk image is converted in the "
        "slot.",
        cache.dir().c_str(), why.c_str());
    return false;
  }
  std::string tmp = qcow2 + ".part";
  std::string out;
  unlink(tmp.c_str());
  int status = run_tool(
      {qemu_img_path, "create", "-q", "-f", "qcow2", "-b", base, "-F", "qcow2", tmp}, out, 60);
  // The overlay's snapshots hold the guest's memory: for the wrapper's user.
  if (!exited_ok(status) || chmod(tmp.c_str(), 0600) != 0 ||
      rename(tmp.c_str(), qcow2.c_str()) != 0) {
    unlink(tmp.c_str());
    wrapper_log(
        "NOTE: the overlay '%s' on the base disk '%s' cannot be made (%s); the disk image "
        "is converted in the slot.",
        qcow2.c_str(), base.c_str(), first_line(out).c_str());
    return false;
  }
  wrapper_log("The VM's disk '%s' is an overlay on the base disk '%s'.", qcow2.c_str(),
              base.c_str());
  base_holds.emplace_back(qcow2, std::move(use));
  return true;
}

int QEMU_VM::hold_base(const std::string& image, const std::string& qcow2) {
  for (const auto& h : base_holds) {
    if (h.first == qcow2) return 0;
  }
  std::string recorded = backing_of(qemu_img_path, qcow2);
  if (recorded.empty()) return 0;  // a full disk of the slot's own
  size_t slash = recorded.rfind('/');
  std::string name = slash == std::string::npos ? recorded : recorded.substr(slash + 1);
  std::string recorded_key = name.size() > 6 && name.compare(name.size() - 6, 6, ".qcow2") == 0
                                 ? name.substr(0, name.size() - 6)
                                 : std::string();
  unique_fd use;
  if (slash != std::string::npos) {
    BASE_CACHE there = make_cache(recorded.substr(0, slash), qemu_img_path);
    if (there.hold(recorded_key, use)) {
      base_holds.emplace_back(qcow2, std::move(use));
      return 0;
    }
  }
  if (access(recorded.c_str(), R_OK) == 0) {
    // Not a base of a cache: used as it is.
    return 0;
  }
  // Evicted, or the cache was wiped: the same image converts to the same
  // disk, so the overlay's blocks fit a base made again from it.
  wrapper_log("The base disk '%s' of the VM's disk '%s' is gone; it is made again from '%s'.",
              recorded.c_str(), qcow2.c_str(), image.c_str());
  BASE_CACHE cache = make_cache(BASE_CACHE::default_dir(), qemu_img_path);
  std::string why, base, key;
  if (!cache.usable(why) || !cache.acquire(image, base, key, use, why)) {
    wrapper_log("ERROR: the base disk of the VM's disk '%s' cannot be made again: %s",
                qcow2.c_str(), why.c_str());
    return ERR_FOPEN;
  }
  if (key != recorded_key) {
    wrapper_log(
        "ERROR: the VM's disk '%s' was made on another image than '%s' (its base '%s' is gone); "
        "its checkpoints cannot be used.",
        qcow2.c_str(), image.c_str(), recorded.c_str());
    return ERR_BAD_FORMAT;
  }
  if (base != recorded) {
    // Same content under another cache directory: only the name changes.
    std::string out;
    if (!exited_ok(run_tool(
            {qemu_img_path, "rebase", "-u", "-f", "qcow2", "-b", base, "-F", "qcow2", qcow2}, out,
            60))) {
      wrapper_log("ERROR: the VM's disk '%s' cannot be moved onto the base disk '%s': %s",
                  qcow2.c_str(), base.c_str(), first_line(out).c_str());
      return ERR_FOPEN;
    }
    wrapper_log("The VM's disk '%s' is now on the base disk '%s'.", qcow2.c_str(), base.c_str());
  }
  base_holds.emplace_back(qcow2, std::move(use));
  return 0;
}

int QEMU_VM::hold_bases(const json& cfg) {
  if (!cfg.contains("qcow2") || !cfg["qcow2"].is_array() || !cfg.contains("images") ||
      !cfg["images"].is_array() || cfg["images"].size() != cfg["qcow2"].size()) {
    return 0;  // made by an earlier version: full disks of the slot's own
  }
  for (size_t i = 0; i < cfg["qcow2"].size(); i++) {
    if (!cfg["qcow2"][i].is_string() || !cfg["images"][i].is_string()) continue;
    if (int rc = hold_base(cfg["images"][i].get<std::string>(), cfg["qcow2"][i].get<std::string>()))
      return rc;
  }
  return 0;
}

int QEMU_VM::create_vm() {
  std::string slot;
  slot_directory(slot);
  wrapper_log("Create VM. (%s, slot#%d)", vm_name.c_str(), task.slot);
  vm_target = vm_name;

  if (job.require_hardware_acceleration && !use_kvm) {
    wrapper_log("ERROR: the job requires hardware acceleration, which is not available (%s).",
                accel.reason.c_str());
    return ERR_EXEC;
  }

  // Nothing of the VM's folder is for other users: its logs carry the
  // guest's console, its sockets control the VM.
  mkdir(vm_dir().c_str(), 0700);
  chmod(vm_dir().c_str(), 0700);
  mkdir((vm_dir() + "/Logs").c_str(), 0700);

  QEMU_LAUNCH l;
  l.qemu_path = qemu_path;
  l.vm_name = vm_name;
  l.memory_mb = static_cast<int>(job.memory_size_mb);
  if (l.memory_mb <= 0) l.memory_mb = 512;
  wrapper_log("Setting Memory Size for VM. (%dMB)", l.memory_mb);
  wrapper_log("Setting CPU Count for VM. (%s)", vm_cpu_count.c_str());
  l.cpus = vm_cpu_count;
  l.kvm = use_kvm;
  l.window = !headless && getenv("DISPLAY");
  l.serial_path = serial_path();
  l.qmp_socket_path = qmp_socket_path();
  l.pid_file_path = pid_file_path();

  std::vector<std::string> qcow2s, images;
  int rc = add_media(slot, l, qcow2s, images);
  if (rc) return rc;
  if (job.enable_network) {
    rc = add_job_network(l);
    if (rc) return rc;
  }
  if (job.enable_remotedesktop) add_remote_desktop(l);
  if (job.enable_shared_directory) {
    rc = add_share(slot, l);
    if (rc) return rc;
  }

  std::vector<std::string> nodes;
  for (const QEMU_DISK& d : l.disks) {
    if (!d.cd) nodes.push_back(d.node);
  }
  const char* share = l.share == QEMU_LAUNCH::SMB      ? "smb"
                      : l.share == QEMU_LAUNCH::NINE_P ? "9p"
                                                       : "none";
  json cfg = {{"argv", qemu_command_line(l)},
              {"slot", slot_path.empty() ? real_path(".") : slot_path},
              {"disk_nodes", nodes},
              {"qcow2", qcow2s},
              {"images", images},
              {"share", share},
              {"memory_checkpoints", l.share != QEMU_LAUNCH::NINE_P},
              {"floppy", job.enable_floppyio},
              {"relay", job.enable_network},
              {"accel", use_kvm ? "kvm" : "tcg"}};
  if (atomic_write_file(config_path(), cfg.dump(2) + "\n", 0600)) {
    wrapper_log("ERROR: cannot write the VM configuration '%s'.", config_path().c_str());
    return ERR_FWRITE;
  }
  return 0;
}

// Storage: the controller the job names, its first port the boot medium;
// then the floppy channel.
int QEMU_VM::add_media(const std::string& slot, QEMU_LAUNCH& l, std::vector<std::string>& qcow2s,
                       std::vector<std::string>& images) {
  l.controller = job.vm_disk_controller_type;
  std::string q;
  if (job.enable_isocontextualization) {
    wrapper_log("Adding virtual ISO 9660 disk drive to VM. (%s)", iso_image_filename.c_str());
    if (!orvex_file_exists(iso_image_filename.c_str())) {
      wrapper_log("ERROR: the ISO image '%s' does not exist.", iso_image_filename.c_str());
      return ERR_FOPEN;
    }
    l.disks.push_back({"cd0", iso_image_filename, 0, true});
    if (job.enable_cache_disk) {
      wrapper_log("Adding virtual cache disk drive to VM. (%s)", cache_disk_filename.c_str());
      int rc = convert_disk(cache_disk_filename, q);
      if (rc) return rc;
      l.disks.push_back({"hd0", q, 1, false});
      qcow2s.push_back(q);
      images.push_back(cache_disk_filename);
    }
    l.boot = 'd';
  } else {
    wrapper_log("Adding virtual disk drive to VM. (%s)", image_filename.c_str());
    int rc = convert_disk(image_filename, q);
    if (rc) return rc;
    l.disks.push_back({"hd0", q, 0, false});
    qcow2s.push_back(q);
    images.push_back(image_filename);
    l.boot = 'c';
  }
  if (job.enable_floppyio) {
    int rc = create_floppy_channel(slot + "/" + floppy_image_filename);
    if (rc) return rc;
    wrapper_log("Adding virtual floppy disk drive to VM.");
    l.floppy_file = floppy_image_filename;
  }
  return 0;
}

// NAT with the job's forwards; the forward of pf_guest_port gets a free
// host port when the job names none.
int QEMU_VM::add_job_network(QEMU_LAUNCH& l) {
  if (job.network_bridged_mode) {
    wrapper_log("NOTE: bridged networking is not available under QEMU; using NAT instead.");
  }
  wrapper_log("Setting Network Configuration for NAT.");
  wrapper_log("Enabling VM Network Access.");
  if (int rc = add_job_port_forward()) return rc;
  for (const VBOX_PORT_FORWARD& rule : job.port_forwards) {
    wrapper_log("forwarding host port %d to guest port %d", rule.host_port, rule.guest_port);
  }
  l.network = true;
  l.forwards = job.port_forwards;
  l.relay_outside_path = relay_outside_path();
  l.relay_nic_path = relay_nic_path();
  return 0;
}

// A VNC server on the first free port from 5900 (or the one kept from an
// earlier run); none when every port is taken.
void QEMU_VM::add_remote_desktop(QEMU_LAUNCH& l) {
  wrapper_log("Enabling remote desktop for VM.");
  int port = rd_host_port >= 5900 && rd_host_port < 5900 + 10000 ? rd_host_port : 0;
  for (int p = 5900; !port && p < 5900 + 1000; p++) {
    if (port_is_free(p)) port = p;
  }
  if (!port) {
    wrapper_log("No free VNC port found, remote desktop not enabled.");
    return;
  }
  rd_host_port = port;
  wrapper_log("Remote desktop is a VNC server on 127.0.0.1:%d (no RDP under QEMU).", port);
  l.vnc_display = port - 5900;
}

// The shared folder over SMB from the VM's own smbd, or over 9p when smbd
// is not installed.
int QEMU_VM::add_share(const std::string& slot, QEMU_LAUNCH& l) {
  wrapper_log("Enabling shared directory for VM.");
  std::string shared = slot + "/shared";
  if (smbd_path.empty()) {
    wrapper_log(
        "NOTE: smbd is not installed: the shared directory is served over 9p, so checkpoints "
        "keep the disk only and a restore boots the guest afresh.");
    l.share = QEMU_LAUNCH::NINE_P;
    l.shared_dir = shared;
    // The guest's modes, owners, device nodes and links are kept as data
    // beside its files (in extended attributes, else in hidden metadata
    // files), never as host metadata: a guest running as root could
    // otherwise leave a setuid-root program or a link to / in the slot.
    l.nine_p_security_model = has_user_xattrs(shared) ? "mapped-xattr" : "mapped-file";
    wrapper_log("The shared directory's 9p export keeps the guest's file metadata as data (%s).",
                l.nine_p_security_model.c_str());
    return 0;
  }
  // smb.conf is written at each start: smbd's state and sockets live in a
  // directory of that run (see prepare_smb_rundir).
  std::string smb = slot + "/" + vm_dir() + "/smb";
  mkdir_p(smb, 0700);
  l.share = QEMU_LAUNCH::SMB;
  l.smbd_command = smbd_path + " -l " + smb + " -s " + smb + "/smb.conf";
  return 0;
}

int QEMU_VM::load_config(json& cfg) {
  std::string text;
  if (!read_text(config_path(), text)) return ERR_FOPEN;
  cfg = json::parse(text, nullptr, false);
  if (!cfg.is_object() || !cfg.contains("argv") || !cfg["argv"].is_array()) return ERR_XML_PARSE;
  return 0;
}

std::vector<std::string> QEMU_VM::disk_nodes(const json& cfg) {
  std::vector<std::string> out;
  if (cfg.contains("disk_nodes") && cfg["disk_nodes"].is_array()) {
    for (const json& n : cfg["disk_nodes"]) {
      if (n.is_string()) out.push_back(n.get<std::string>());
    }
  }
  return out;
}

bool QEMU_VM::memory_checkpoints() {
  json cfg;
  if (load_config(cfg)) return true;
  return !cfg.contains("memory_checkpoints") || !cfg["memory_checkpoints"].is_boolean() ||
         cfg["memory_checkpoints"].get<bool>();
}

int QEMU_VM::register_vm() {
  wrapper_log("Register VM. (%s, slot#%d)", vm_name.c_str(), task.slot);
  vm_target = vm_name;
  return 0;
}

// The registration is this slot's only when it can be read and names this
// slot: a copied or moved slot's file points at another slot's shared folder
// and smbd, a torn one at nothing. Either way the VM is made again here
// (its converted disk, with the checkpoints, is kept and reused).
int QEMU_VM::is_vm_registered() {
  if (!orvex_file_exists(config_path().c_str())) return ERR_NOT_FOUND;
  json cfg;
  std::string why;
  if (load_config(cfg)) {
    why = "it cannot be read";
  } else {
    std::string recorded = cfg.contains("slot") && cfg["slot"].is_string()
                               ? cfg["slot"].get<std::string>()
                               : std::string();
    if (slot_path.empty()) slot_path = real_path(".");
    if (recorded.empty()) {
      why = "it does not name its slot";
    } else if (recorded != slot_path) {
      why = "it belongs to the slot '" + recorded + "'";
    }
  }
  if (why.empty()) return 0;
  if (!registration_rejected) {
    wrapper_log("NOTE: the VM configuration '%s' is not used (%s); the VM is made again.",
                config_path().c_str(), why.c_str());
    registration_rejected = true;
  }
  return ERR_NOT_FOUND;
}

bool QEMU_VM::is_vm_configuration_available() { return is_vm_registered() == 0; }

bool QEMU_VM::is_disk_registered() { return false; }

int QEMU_VM::remove_stale_registration() { return 0; }

int QEMU_VM::deregister_vm(bool delete_media) {
  wrapper_log("Deregistering VM. (%s, slot#%d)", vm_target.c_str(), task.slot);
  json cfg;
  bool have_cfg = load_config(cfg) == 0;
  if (!delete_media) {
    // qemu-img opens an overlay only with its base.
    if (have_cfg) hold_bases(cfg);
    delete_stale_snapshots(true);
  }
  stop_duty_cycle();
  stop_relay();
  remove_smb_rundir();
  if (!cgroup_dir.empty()) {
    rmdir(cgroup_dir.c_str());
    cgroup_dir.clear();
  }
  wrapper_log("Removing VM configuration and folder.");
  remove_tree(vm_dir());
  if (delete_media) {
    if (have_cfg && cfg.contains("qcow2") && cfg["qcow2"].is_array()) {
      wrapper_log("Removing converted virtual disk(s).");
      for (const json& q : cfg["qcow2"]) {
        if (q.is_string()) unlink(q.get<std::string>().c_str());
      }
    }
    // The bases stay in the cache for the next task; only the use ends.
    base_holds.clear();
    if (job.enable_floppyio && !floppy_image_filename.empty()) {
      wrapper_log("Removing virtual floppy disk.");
      floppy.reset();
      unlink(floppy_image_filename.c_str());
    }
  }
  return 0;
}

}  // namespace qemu
