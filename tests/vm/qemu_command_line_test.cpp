// The QEMU command line as a table of golden cases: each VM description and
// the exact argument vector it must give, option for option, without QEMU.
#include "vm/qemu/qemu_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qemu::QEMU_DISK;
using qemu::QEMU_LAUNCH;
using ARGS = std::vector<std::string>;

// The plain description that each case starts from and then alters. head() and kIdeDisk spell out
// these same values, so a change here needs the matching change there.
QEMU_LAUNCH base() {
  QEMU_LAUNCH l;
  l.qemu_path = "/usr/bin/qemu-system-x86_64";
  l.vm_name = "orvex_vm";
  l.memory_mb = 256;
  l.cpus = "2";
  l.serial_path = "orvex_vm/Logs/serial.log";
  l.qmp_socket_path = "orvex_vm/qmp.sock";
  l.pid_file_path = "orvex_vm/pid";
  l.disks = {{"hd0", "vm_image.qcow2", 0, false}};
  return l;
}

// Every command line starts the same way up to its storage.
ARGS head(const char* accel, const char* cpu, const char* display) {
  // Cases overwrite single arguments by position, so adding or moving one shifts them all. Index 8
  // is the CPU count, 17 the serial log, 21 the QMP socket and 23 the pid file, the last of 24.
  return {"/usr/bin/qemu-system-x86_64",
          "-name",
          "orvex_vm,process=orvex_vm",
          "-machine",
          "pc",
          "-m",
          "256",
          "-smp",
          "2",
          "-accel",
          accel,
          "-cpu",
          cpu,
          "-display",
          display,
          "-nodefaults",
          "-chardev",
          "file,id=ser0,path=orvex_vm/Logs/serial.log,append=on",
          "-serial",
          "chardev:ser0",
          "-qmp",
          "unix:orvex_vm/qmp.sock,server=on,wait=off",
          "-pidfile",
          "orvex_vm/pid"};
}

// Takes the left side by value and returns it extended, so kPanic and kIdeDisk can be joined into
// many cases without being changed.
ARGS operator+(ARGS a, const ARGS& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Closes every expected line, after whatever devices the case adds.
const ARGS kPanic = {"-device", "pvpanic", "-action", "panic=pause"};
// Each disk is two nodes, one for the file and one for its format on top; the device refers to the
// upper node, `hd0`. The -boot option follows the last disk.
const ARGS kIdeDisk = {"-blockdev", "driver=file,filename=vm_image.qcow2,node-name=hd0-file",
                       "-blockdev", "driver=qcow2,file=hd0-file,node-name=hd0",
                       "-device",   "ide-hd,bus=ide.0,unit=0,drive=hd0",
                       "-boot",     "c"};

// `want` is the whole argument vector, including the program path as its first element.
struct GOLDEN {
  const char* name;
  QEMU_LAUNCH launch;
  ARGS want;
};

// `l` is assigned from base() again before each new case, so no setting carries over from the one
// before.
std::vector<GOLDEN> golden_cases() {
  std::vector<GOLDEN> cases;

  cases.push_back(
      {"emulated, IDE disk, nothing else", base(), head("tcg", "max", "none") + kIdeDisk + kPanic});

  QEMU_LAUNCH l = base();
  // KVM goes with the `host` CPU model, while emulation goes with `max`.
  l.kvm = true;
  l.window = true;
  l.cpus = "";
  l.controller = "sata";
  // The flag at the end makes cd0 a read-only raw image on an `ide-cd` device. On AHCI each port
  // is a bus of its own, so ports 0 and 1 become ahci0.0 and ahci0.1 with no unit. The list order
  // is also the order of the arguments.
  l.disks = {{"cd0", "vm_isocontext.iso", 0, true}, {"hd0", "vm_cache.qcow2", 1, false}};
  l.boot = 'd';
  l.floppy_file = "vm_floppy_3.img";
  ARGS h = head("kvm", "host", "gtk");
  h[8] = "1";  // no CPU count: one
  cases.push_back(
      {"KVM, window, AHCI with an ISO boot and a cache disk, floppy", l,
       h + ARGS{"-device",
                "ahci,id=ahci0",
                "-blockdev",
                "driver=file,filename=vm_isocontext.iso,node-name=cd0-file,read-only=on",
                "-blockdev",
                "driver=raw,file=cd0-file,node-name=cd0,read-only=on",
                "-device",
                "ide-cd,bus=ahci0.0,drive=cd0",
                "-blockdev",
                "driver=file,filename=vm_cache.qcow2,node-name=hd0-file",
                "-blockdev",
                "driver=qcow2,file=hd0-file,node-name=hd0",
                "-device",
                "ide-hd,bus=ahci0.1,drive=hd0",
                "-boot",
                "d",
                "-blockdev",
                "driver=file,filename=vm_floppy_3.img,node-name=fd0-file",
                "-blockdev",
                "driver=raw,file=fd0-file,node-name=fd0",
                "-device",
                "floppy,unit=0,drive=fd0,id=fdd0",
                "-device",
                "VGA"} +
           kPanic});

  l = base();
  l.network = true;
  VBOX_PORT_FORWARD local, remote;
  local.host_port = 4000;
  local.guest_port = 80;
  local.is_remote = false;
  remote.host_port = 4001;
  remote.guest_port = 22;
  remote.is_remote = true;
  l.forwards = {local, remote};
  // With both relay paths set, the guest's card is not attached to net0. Hub 0 joins net0 to the
  // outside socket, and the card sits on the other socket, so packets pass only if a relay carries
  // them between the two. With `server=off` QEMU connects to these sockets, so something must
  // already be listening there.
  l.relay_outside_path = "orvex_vm/net-out.sock";
  l.relay_nic_path = "orvex_vm/net-nic.sock";
  // Display 3 is TCP port 5903, on the loopback address only. As with a window, a VNC display
  // brings the VGA device with it; a case with neither has none.
  l.vnc_display = 3;
  l.share = QEMU_LAUNCH::SMB;
  l.smbd_command = "/usr/sbin/smbd -l /slot/orvex_vm/smb -s /slot/orvex_vm/smb/smb.conf";
  cases.push_back(
      {"network with a local and a remote forward through the relay, VNC, SMB share", l,
       head("tcg", "max", "none") + kIdeDisk +
           ARGS{"-netdev",
                "user,id=net0,hostfwd=tcp:127.0.0.1:4000-:80,hostfwd=tcp::4001-:22",
                "-netdev",
                "hubport,id=hpu,hubid=0,netdev=net0",
                "-netdev",
                "stream,id=rlo,server=off,addr.type=unix,addr.path=orvex_vm/net-out.sock",
                "-netdev",
                "hubport,id=hpo,hubid=0,netdev=rlo",
                "-netdev",
                "stream,id=rln,server=off,addr.type=unix,addr.path=orvex_vm/net-nic.sock",
                "-device",
                "e1000,netdev=rln,id=nic0",
                "-vnc",
                "127.0.0.1:3",
                "-device",
                "VGA",
                "-netdev",
                "user,id=share0,restrict=on,ipv6=off,net=10.0.3.0/24,guestfwd=tcp:10.0.3.4:445-cmd:"
                "/usr/sbin/smbd -l /slot/orvex_vm/smb -s /slot/orvex_vm/smb/smb.conf",
                "-device",
                "virtio-net-pci,netdev=share0,id=nic1"} +
           kPanic});

  // A comma in a path would start another option part: it is doubled in
  // option values, and only there (the pid file is an argument of its own).
  l = base();
  l.controller = "scsi";
  l.serial_path = "a,b/serial.log";
  l.qmp_socket_path = "a,b/qmp.sock";
  l.pid_file_path = "a,b/pid";
  l.disks = {{"hd0", "disk,1.qcow2", 0, false}};
  l.share = QEMU_LAUNCH::NINE_P;
  l.shared_dir = "/slot,x/shared";
  // Only the arguments that carry a changed path are replaced. The commas are doubled at 17 and
  // 21, which are option lists, and left single at 23.
  ARGS s = head("tcg", "max", "none");
  s[17] = "file,id=ser0,path=a,,b/serial.log,append=on";
  s[21] = "unix:a,,b/qmp.sock,server=on,wait=off";
  s[23] = "a,b/pid";
  cases.push_back({"SCSI, 9p share, commas in paths", l,
                   s +
                       ARGS{"-device", "lsi53c895a,id=scsi0", "-blockdev",
                            "driver=file,filename=disk,,1.qcow2,node-name=hd0-file", "-blockdev",
                            "driver=qcow2,file=hd0-file,node-name=hd0", "-device",
                            "scsi-hd,bus=scsi0.0,scsi-id=0,drive=hd0", "-boot", "c", "-fsdev",
                            "local,id=fs0,path=/slot,,x/shared,security_model=mapped-file",
                            "-device", "virtio-9p-pci,fsdev=fs0,mount_tag=shared"} +
                       kPanic});

  // IDE puts two media on each bus: port 3 is the second unit of bus 1.
  l = base();
  // The bus is the port divided by two and the unit is the remainder: port 3 gives bus 1, unit 1,
  // and port 0 gives bus 0, unit 0.
  l.disks = {{"hd0", "vm_image.qcow2", 3, false}};
  ARGS ide = head("tcg", "max", "none") + kIdeDisk + kPanic;
  // head() fills 0 to 23 and the device description is the sixth element of kIdeDisk, hence 24 + 5
  // = 29.
  ide[29] = "ide-hd,bus=ide.1,unit=1,drive=hd0";
  cases.push_back({"IDE port past the first bus", l, ide});
  return cases;
}

// Vectors are compared whole, so an extra, missing or reordered argument fails as well as a wrong
// one.
TEST(QemuCommandLine, GoldenCases) {
  for (const GOLDEN& c : golden_cases()) {
    SCOPED_TRACE(c.name);
    const ARGS got = qemu::qemu_command_line(c.launch);
    EXPECT_EQ(got, c.want);
    // On a difference, the first argument that differs.
    for (size_t i = 0; i < got.size() && i < c.want.size(); i++) {
      // The loop ends with the shorter vector. If one is merely a prefix of the other, no single
      // argument is named and only the comparison above reports it.
      if (got[i] != c.want[i]) {
        ADD_FAILURE() << "argument " << i << ": '" << got[i] << "', want '" << c.want[i] << "'";
        break;
      }
    }
  }
}

}  // namespace
