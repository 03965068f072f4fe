#include "vm/qemu/qemu_command_line.h"

namespace qemu {

namespace {

using ARGS = std::vector<std::string>;

void add(ARGS& a, std::initializer_list<std::string> more) { a.insert(a.end(), more); }

void add_storage(ARGS& a, const QEMU_LAUNCH& l) {
  const std::string& ctl = l.controller;
  const bool ahci = ctl == "sata" || ctl == "sas";
  if (ahci) add(a, {"-device", "ahci,id=ahci0"});
  if (ctl == "scsi") add(a, {"-device", "lsi53c895a,id=scsi0"});
  for (const QEMU_DISK& d : l.disks) {
    const std::string& n = d.node;
    if (d.cd) {
      add(a,
          {"-blockdev",
           "driver=file,filename=" + opt_escape(d.file) + ",node-name=" + n + "-file,read-only=on",
           "-blockdev", "driver=raw,file=" + n + "-file,node-name=" + n + ",read-only=on"});
    } else {
      add(a,
          {"-blockdev", "driver=file,filename=" + opt_escape(d.file) + ",node-name=" + n + "-file",
           "-blockdev", "driver=qcow2,file=" + n + "-file,node-name=" + n});
    }
    const std::string port = std::to_string(d.port);
    if (ahci) {
      add(a, {"-device",
              std::string(d.cd ? "ide-cd" : "ide-hd") + ",bus=ahci0." + port + ",drive=" + n});
    } else if (ctl == "scsi") {
      add(a, {"-device", std::string(d.cd ? "scsi-cd" : "scsi-hd") +
                             ",bus=scsi0.0,scsi-id=" + port + ",drive=" + n});
    } else {
      add(a, {"-device", std::string(d.cd ? "ide-cd" : "ide-hd") + ",bus=ide." +
                             std::to_string(d.port / 2) + ",unit=" + std::to_string(d.port % 2) +
                             ",drive=" + n});
    }
  }
  add(a, {"-boot", std::string(1, l.boot)});
}

// The card and the user-mode network are joined by the wrapper's relay,
// which limits and counts their frames: QEMU connects both stream netdevs
// to it as it starts.
void add_network(ARGS& a, const QEMU_LAUNCH& l) {
  std::string net = "user,id=net0";
  for (const VBOX_PORT_FORWARD& rule : l.forwards) {
    net += ",hostfwd=tcp:" + std::string(rule.is_remote ? "" : "127.0.0.1") + ":" +
           std::to_string(rule.host_port) + "-:" + std::to_string(rule.guest_port);
  }
  add(a, {"-netdev", net, "-netdev", "hubport,id=hpu,hubid=0,netdev=net0", "-netdev",
          "stream,id=rlo,server=off,addr.type=unix,addr.path=" + opt_escape(l.relay_outside_path),
          "-netdev", "hubport,id=hpo,hubid=0,netdev=rlo", "-netdev",
          "stream,id=rln,server=off,addr.type=unix,addr.path=" + opt_escape(l.relay_nic_path),
          "-device", "e1000,netdev=rln,id=nic0"});
}

}  // namespace

std::string opt_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

std::vector<std::string> qemu_command_line(const QEMU_LAUNCH& l) {
  ARGS a = {l.qemu_path,
            "-name",
            l.vm_name + ",process=" + l.vm_name,
            "-machine",
            "pc",
            "-m",
            std::to_string(l.memory_mb),
            "-smp",
            l.cpus.empty() ? "1" : l.cpus};
  // Job binaries built for x86-64-v2 die on the default model's missing
  // instructions, so without KVM the CPU is the emulator's fullest model.
  if (l.kvm) {
    add(a, {"-accel", "kvm", "-cpu", "host"});
  } else {
    add(a, {"-accel", "tcg", "-cpu", "max"});
  }
  // A guest that reboots is reset in place, as under VirtualBox; poll counts
  // the resets.
  add(a, {"-display", l.window ? "gtk" : "none", "-nodefaults"});
  // Appending, so the backend can cut the file back while QEMU writes to it.
  add(a, {"-chardev", "file,id=ser0,path=" + opt_escape(l.serial_path) + ",append=on", "-serial",
          "chardev:ser0"});
  add(a, {"-qmp", "unix:" + opt_escape(l.qmp_socket_path) + ",server=on,wait=off", "-pidfile",
          l.pid_file_path});
  add_storage(a, l);
  if (!l.floppy_file.empty()) {
    add(a,
        {"-blockdev", "driver=file,filename=" + opt_escape(l.floppy_file) + ",node-name=fd0-file",
         "-blockdev", "driver=raw,file=fd0-file,node-name=fd0", "-device",
         "floppy,unit=0,drive=fd0,id=fdd0"});
  }
  if (l.network) add_network(a, l);
  if (l.vnc_display >= 0) add(a, {"-vnc", "127.0.0.1:" + std::to_string(l.vnc_display)});
  // -nodefaults leaves the VM without a graphics card: the remote desktop
  // (or the window) would have no screen to show.
  if (l.vnc_display >= 0 || l.window) add(a, {"-device", "VGA"});
  if (l.share == QEMU_LAUNCH::SMB) {
    // The share's card reaches nothing but smbd: restricted user-mode
    // networking on a subnet of its own, with smbd started on demand. It
    // speaks no IPv6: its router advertisements would give the guest a
    // second route to the job network's prefix (fec0::/64) and a second
    // default route, and what the guest sent over this card would be
    // refused.
    add(a, {"-netdev",
            "user,id=share0,restrict=on,ipv6=off,net=10.0.3.0/24,guestfwd=tcp:10.0.3.4:445-cmd:" +
                opt_escape(l.smbd_command),
            "-device", "virtio-net-pci,netdev=share0,id=nic1"});
  } else if (l.share == QEMU_LAUNCH::NINE_P) {
    add(a, {"-fsdev",
            "local,id=fs0,path=" + opt_escape(l.shared_dir) +
                ",security_model=" + l.nine_p_security_model,
            "-device", "virtio-9p-pci,fsdev=fs0,mount_tag=shared"});
  }
  add(a, {"-device", "pvpanic", "-action", "panic=pause"});
  return a;
}

}  // namespace qemu
