// The QEMU command line of a VM, as a pure function of what the VM is to
// have: no file is read, no port probed, nothing logged. create_vm finds out
// the facts (converted disks, free ports, the share's server) and this turns
// them into the argument vector that the VM's configuration records.
#ifndef TQ_VM_QEMU_QEMU_COMMAND_LINE_H
#define TQ_VM_QEMU_QEMU_COMMAND_LINE_H

#include <string>
#include <vector>

#include "job/vbox_job.h"

namespace qemu {

// One medium on the storage controller.
struct QEMU_DISK {
  std::string node;  // block node name, e.g. "hd0"
  std::string file;  // path as QEMU opens it
  int port = 0;      // on the controller
  bool cd = false;   // a read-only raw CD image; else a qcow2 hard disk
};

struct QEMU_LAUNCH {
  std::string qemu_path;
  std::string vm_name;
  int memory_mb = 512;
  std::string cpus = "1";
  bool kvm = false;
  bool window = false;  // a display window; else none
  std::string serial_path;
  std::string qmp_socket_path;
  std::string pid_file_path;
  // The job's controller type: "sata"/"sas" (AHCI), "scsi", else IDE.
  std::string controller;
  std::vector<QEMU_DISK> disks;
  char boot = 'c';          // 'c' hard disk, 'd' CD
  std::string floppy_file;  // the floppy channel's image; empty: none
  // The job network: user-mode NAT with these forwards, joined to the card
  // through the wrapper's relay at the two socket paths.
  bool network = false;
  std::vector<VBOX_PORT_FORWARD> forwards;
  std::string relay_outside_path;
  std::string relay_nic_path;
  int vnc_display = -1;  // 127.0.0.1:<display>; negative: no VNC
  // The shared folder: none, SMB from smbd_command on a card of its own, or
  // 9p of shared_dir.
  enum SHARE { NO_SHARE, SMB, NINE_P } share = NO_SHARE;
  std::string smbd_command;
  std::string shared_dir;
  // How a 9p export keeps the guest's modes, owners and links: as data
  // (mapped-xattr or mapped-file), never as host metadata.
  std::string nine_p_security_model = "mapped-file";
};

std::vector<std::string> qemu_command_line(const QEMU_LAUNCH& l);

// QEMU option values separate their parts with commas: a comma in a path is
// written twice.
std::string opt_escape(const std::string& s);

}  // namespace qemu

#endif  // TQ_VM_QEMU_QEMU_COMMAND_LINE_H
