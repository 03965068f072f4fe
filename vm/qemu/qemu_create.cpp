// Creation and registration of a QEMU VM.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "floppy/floppyio.h"
#include "support/atomic_file.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/network.h"
#include "support/proc_util.h"
#include "support/str_util.h"
#include "support/wrapper_log.h"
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
    return 0;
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
    wrapper_log("ERROR: QEMU cannot convert the disk image '%s': %s", vdi.c_str(),
                first_line(out).c_str());
    return ERR_BAD_FORMAT;
  }
  wrapper_log("Disk image converted in %.2f seconds.", mono_now() - t0);
  return 0;
}

int QEMU_VM::create_vm() {
  std::string slot;
  slot_directory(slot);
  int rc;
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

  int memory = static_cast<int>(job.memory_size_mb);
  if (memory <= 0) memory = 512;
  wrapper_log("Setting Memory Size for VM. (%dMB)", memory);
  wrapper_log("Setting CPU Count for VM. (%s)", vm_cpu_count.c_str());

  std::vector<std::string> a = {qemu_path,
                                "-name",
                                vm_name + ",process=" + vm_name,
                                "-machine",
                                "pc",
                                "-m",
                                std::to_string(memory),
                                "-smp",
                                vm_cpu_count.empty() ? "1" : vm_cpu_count};
  if (use_kvm) {
    a.insert(a.end(), {"-accel", "kvm", "-cpu", "host"});
  } else {
    // Job binaries built for x86-64-v2 die on the default model's missing
    // instructions.
    a.insert(a.end(), {"-accel", "tcg", "-cpu", "max"});
  }
  bool window = !headless && getenv("DISPLAY");
  a.insert(a.end(), {"-display", window ? "gtk" : "none", "-no-reboot", "-nodefaults"});
  // Appending, so the backend can cut the file back while QEMU writes to it.
  a.insert(a.end(), {"-chardev", "file,id=ser0,path=" + opt_escape(serial_path()) + ",append=on",
                     "-serial", "chardev:ser0"});
  a.insert(a.end(), {"-qmp", "unix:" + opt_escape(qmp_socket_path()) + ",server=on,wait=off",
                     "-pidfile", pid_file_path()});

  // Storage: the controller the job names, its first port the boot medium.
  std::string ctl = job.vm_disk_controller_type;
  std::vector<std::string> nodes;
  auto attach = [&](const std::string& node, int port, bool cd) {
    if (ctl == "sata" || ctl == "sas") {
      a.insert(a.end(), {"-device", std::string(cd ? "ide-cd" : "ide-hd") + ",bus=ahci0." +
                                        std::to_string(port) + ",drive=" + node});
    } else if (ctl == "scsi") {
      a.insert(a.end(),
               {"-device", std::string(cd ? "scsi-cd" : "scsi-hd") +
                               ",bus=scsi0.0,scsi-id=" + std::to_string(port) + ",drive=" + node});
    } else {
      a.insert(a.end(), {"-device", std::string(cd ? "ide-cd" : "ide-hd") + ",bus=ide." +
                                        std::to_string(port / 2) +
                                        ",unit=" + std::to_string(port % 2) + ",drive=" + node});
    }
  };
  if (ctl == "sata" || ctl == "sas") a.insert(a.end(), {"-device", "ahci,id=ahci0"});
  if (ctl == "scsi") a.insert(a.end(), {"-device", "lsi53c895a,id=scsi0"});
  auto add_qcow2 = [&](const std::string& node, const std::string& file, int port) {
    a.insert(a.end(), {"-blockdev",
                       "driver=file,filename=" + opt_escape(file) + ",node-name=" + node + "-file",
                       "-blockdev", "driver=qcow2,file=" + node + "-file,node-name=" + node});
    attach(node, port, false);
    nodes.push_back(node);
  };
  std::vector<std::string> qcow2s;
  if (job.enable_isocontextualization) {
    wrapper_log("Adding virtual ISO 9660 disk drive to VM. (%s)", iso_image_filename.c_str());
    if (!orvex_file_exists(iso_image_filename.c_str())) {
      wrapper_log("ERROR: the ISO image '%s' does not exist.", iso_image_filename.c_str());
      return ERR_FOPEN;
    }
    a.insert(a.end(), {"-blockdev",
                       "driver=file,filename=" + opt_escape(iso_image_filename) +
                           ",node-name=cd0-file,read-only=on",
                       "-blockdev", "driver=raw,file=cd0-file,node-name=cd0,read-only=on"});
    attach("cd0", 0, true);
    if (job.enable_cache_disk) {
      wrapper_log("Adding virtual cache disk drive to VM. (%s)", cache_disk_filename.c_str());
      std::string q;
      rc = convert_disk(cache_disk_filename, q);
      if (rc) return rc;
      add_qcow2("hd0", q, 1);
      qcow2s.push_back(q);
    }
    a.insert(a.end(), {"-boot", "d"});
  } else {
    wrapper_log("Adding virtual disk drive to VM. (%s)", image_filename.c_str());
    std::string q;
    rc = convert_disk(image_filename, q);
    if (rc) return rc;
    add_qcow2("hd0", q, 0);
    qcow2s.push_back(q);
    a.insert(a.end(), {"-boot", "c"});
  }

  if (job.enable_floppyio) {
    std::string floppy_path = slot + "/" + floppy_image_filename;
    rc = create_floppy_channel(floppy_path);
    if (rc) return rc;
    wrapper_log("Adding virtual floppy disk drive to VM.");
    a.insert(a.end(),
             {"-blockdev",
              "driver=file,filename=" + opt_escape(floppy_image_filename) + ",node-name=fd0-file",
              "-blockdev", "driver=raw,file=fd0-file,node-name=fd0", "-device",
              "floppy,unit=0,drive=fd0,id=fdd0"});
  }

  if (job.enable_network) {
    if (job.network_bridged_mode) {
      wrapper_log("NOTE: bridged networking is not available under QEMU; using NAT instead.");
    }
    wrapper_log("Setting Network Configuration for NAT.");
    wrapper_log("Enabling VM Network Access.");
    if (job.pf_guest_port) {
      VBOX_PORT_FORWARD rule;
      rule.guest_port = job.pf_guest_port;
      rule.host_port = job.pf_host_port;
      rule.is_remote = false;
      if (!job.pf_host_port) {
        int port = 0;
        rc = orvex_get_port(false, port);
        if (rc) return rc;
        rule.host_port = port;
        job.pf_host_port = port;
      }
      job.port_forwards.push_back(rule);
    }
    std::string net = "user,id=net0";
    for (const VBOX_PORT_FORWARD& rule : job.port_forwards) {
      wrapper_log("forwarding host port %d to guest port %d", rule.host_port, rule.guest_port);
      net += ",hostfwd=tcp:" + std::string(rule.is_remote ? "" : "127.0.0.1") + ":" +
             std::to_string(rule.host_port) + "-:" + std::to_string(rule.guest_port);
    }
    // The card and the user-mode network are joined by the wrapper's relay,
    // which limits and counts their frames: QEMU connects both stream
    // netdevs to it as it starts.
    a.insert(
        a.end(),
        {"-netdev", net, "-netdev", "hubport,id=hpu,hubid=0,netdev=net0", "-netdev",
         "stream,id=rlo,server=off,addr.type=unix,addr.path=" + opt_escape(relay_outside_path()),
         "-netdev", "hubport,id=hpo,hubid=0,netdev=rlo", "-netdev",
         "stream,id=rln,server=off,addr.type=unix,addr.path=" + opt_escape(relay_nic_path()),
         "-device", "e1000,netdev=rln,id=nic0"});
  }

  if (job.enable_remotedesktop) {
    wrapper_log("Enabling remote desktop for VM.");
    int port = rd_host_port >= 5900 && rd_host_port < 5900 + 10000 ? rd_host_port : 0;
    for (int p = 5900; !port && p < 5900 + 1000; p++) {
      if (port_is_free(p)) port = p;
    }
    if (!port) {
      wrapper_log("No free VNC port found, remote desktop not enabled.");
    } else {
      rd_host_port = port;
      wrapper_log("Remote desktop is a VNC server on 127.0.0.1:%d (no RDP under QEMU).", port);
      a.insert(a.end(), {"-vnc", "127.0.0.1:" + std::to_string(port - 5900)});
    }
  }

  std::string share = "none";
  if (job.enable_shared_directory) {
    wrapper_log("Enabling shared directory for VM.");
    std::string shared = slot + "/shared";
    if (!smbd_path.empty()) {
      share = "smb";
      std::string smb = slot + "/" + vm_dir() + "/smb";
      mkdir_p(smb + "/private", 0700);
      mkdir_p(smb + "/state", 0700);
      std::string user = effective_user_name();
      std::string conf =
          "[global]\n"
          "private dir = " +
          smb +
          "/private\n"
          "interfaces = 127.0.0.1\n"
          "bind interfaces only = yes\n"
          "pid directory = " +
          smb +
          "/state\n"
          "lock directory = " +
          smb +
          "/state\n"
          "state directory = " +
          smb +
          "/state\n"
          "cache directory = " +
          smb +
          "/state\n"
          "ncalrpc dir = " +
          smb +
          "/state/ncalrpc\n"
          "log file = " +
          smb +
          "/log.smbd\n"
          "max log size = 1000\n"
          "smb passwd file = " +
          smb +
          "/private/smbpasswd\n"
          "security = user\n"
          "map to guest = Bad User\n"
          "guest account = " +
          user +
          "\n"
          "load printers = no\n"
          "printing = bsd\n"
          "disable spoolss = yes\n"
          "usershare max shares = 0\n"
          "server min protocol = SMB2\n"
          "[shared]\n"
          "path = " +
          shared +
          "\n"
          "read only = no\n"
          "guest ok = yes\n"
          "force user = " +
          user +
          "\n"
          "create mask = 0600\n"
          "force create mode = 0600\n"
          "directory mask = 0700\n"
          "force directory mode = 0700\n";
      // smbd creates its log with the mode it likes; one made here keeps ours.
      make_private_file(smb + "/log.smbd");
      if (atomic_write_file(smb + "/smb.conf", conf, 0600)) {
        wrapper_log("ERROR: cannot write the share's smb.conf.");
        return ERR_FWRITE;
      }
      // The share's card reaches nothing but smbd: restricted user-mode
      // networking on a subnet of its own, with smbd started on demand.
      a.insert(a.end(),
               {"-netdev",
                "user,id=share0,restrict=on,net=10.0.3.0/24,guestfwd=tcp:10.0.3.4:445-cmd:" +
                    opt_escape(smbd_path + " -l " + smb + " -s " + smb + "/smb.conf"),
                "-device", "virtio-net-pci,netdev=share0,id=nic1"});
    } else {
      share = "9p";
      wrapper_log(
          "NOTE: smbd is not installed: the shared directory is served over 9p, so checkpoints "
          "keep the disk only and a restore boots the guest afresh.");
      // The guest's modes, owners, device nodes and links are kept as data
      // beside its files (in extended attributes, else in hidden metadata
      // files), never as host metadata: a guest running as root could
      // otherwise leave a setuid-root program or a link to / in the slot.
      std::string model = has_user_xattrs(shared) ? "mapped-xattr" : "mapped-file";
      wrapper_log("The shared directory's 9p export keeps the guest's file metadata as data (%s).",
                  model.c_str());
      a.insert(a.end(),
               {"-fsdev", "local,id=fs0,path=" + opt_escape(shared) + ",security_model=" + model,
                "-device", "virtio-9p-pci,fsdev=fs0,mount_tag=shared"});
    }
  }

  a.insert(a.end(), {"-device", "pvpanic", "-action", "panic=pause"});

  json cfg = {{"argv", a},
              {"disk_nodes", nodes},
              {"qcow2", qcow2s},
              {"share", share},
              {"memory_checkpoints", share != "9p"},
              {"floppy", job.enable_floppyio},
              {"relay", job.enable_network},
              {"accel", use_kvm ? "kvm" : "tcg"}};
  if (atomic_write_file(config_path(), cfg.dump(2) + "\n", 0600)) {
    wrapper_log("ERROR: cannot write the VM configuration '%s'.", config_path().c_str());
    return ERR_FWRITE;
  }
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

int QEMU_VM::is_vm_registered() {
  return orvex_file_exists(config_path().c_str()) ? 0 : ERR_NOT_FOUND;
}

bool QEMU_VM::is_vm_configuration_available() { return is_vm_registered() == 0; }

bool QEMU_VM::is_disk_registered() { return false; }

int QEMU_VM::remove_stale_registration() { return 0; }

int QEMU_VM::deregister_vm(bool delete_media) {
  wrapper_log("Deregistering VM. (%s, slot#%d)", vm_target.c_str(), task.slot);
  json cfg;
  bool have_cfg = load_config(cfg) == 0;
  if (!delete_media) delete_stale_snapshots(true);
  stop_duty_cycle();
  stop_relay();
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
    if (job.enable_floppyio && !floppy_image_filename.empty()) {
      wrapper_log("Removing virtual floppy disk.");
      floppy.reset();
      unlink(floppy_image_filename.c_str());
    }
  }
  return 0;
}

}  // namespace qemu
