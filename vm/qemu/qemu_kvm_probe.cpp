// Whether the host can run guests with KVM.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "support/error_numbers.h"
#include "support/proc_util.h"
#include "support/wrapper_log.h"
#include "vm/qemu/qemu_util.h"
#include "vm/qemu/qemu_vm.h"

namespace qemu {

using json = nlohmann::json;

// Decides whether KVM can be used by going from passive checks to a real trial: processor flags,
// then the kvm_pvm module's path, then opening the device, then creating a VM. The first check
// that fails ends the probe with its result and a reason, so a later step can rely on the earlier
// ones.
ACCEL_PROBE probe_kvm(const std::string& cpuinfo_path, const std::string& kvm_path,
                      const std::string& pvm_module_path) {
  ACCEL_PROBE p;
  std::string cpuinfo;
  read_text(cpuinfo_path, cpuinfo);
  bool vmx = false;
  std::istringstream lines(cpuinfo);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, 5, "flags") != 0) continue;
    // Without a colon the substring starts at the line's end, giving no words instead of an
    // out-of-range exception.
    std::istringstream words(
        line.substr(line.find(':') == std::string::npos ? line.size() : line.find(':') + 1));
    std::string w;
    while (words >> w) {
      if (w == "vmx" || w == "svm") vmx = true;
    }
    // One processor's flags stand for the whole host.
    break;
  }
  if (!vmx) {
    p.result = ACCEL_PROBE::UNSUPPORTED;
    p.reason = "the processor reports neither vmx nor svm";
    return p;
  }
  struct stat st;
  if (stat(pvm_module_path.c_str(), &st) == 0) {
    p.result = ACCEL_PROBE::UNSUPPORTED;
    p.reason = "KVM is the kvm_pvm variant, which does not run stock guests";
    return p;
  }
  int fd = open(kvm_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    p.result = ACCEL_PROBE::DISABLED;
    p.reason = kvm_path + ": " + strerror(errno);
    return p;
  }
  // KVM_CREATE_VM = _IO(0xAE, 0x01); the VM is closed again at once.
  int vmfd = ioctl(fd, _IO(0xAE, 0x01), 0);
  // Saved before close(), which may overwrite errno.
  int e = errno;
  close(fd);
  if (vmfd < 0) {
    // EBUSY is told apart because KVM is there but the virtualization hardware is taken.
    p.result = e == EBUSY ? ACCEL_PROBE::IN_USE : ACCEL_PROBE::DISABLED;
    p.reason = std::string("KVM cannot create a VM: ") + strerror(e);
    return p;
  }
  close(vmfd);
  p.result = ACCEL_PROBE::AVAILABLE;
  return p;
}

}  // namespace qemu
