#include "driver/hypervisor_choice.h"

#include "vm/qemu/qemu_vm.h"
#include "vm/vbox/vbox_vm.h"

HYPERVISOR_CHOICE choose_hypervisor(const std::string& command_line, const std::string& job) {
  HYPERVISOR_CHOICE c;
  if (!command_line.empty()) {
    c.name = command_line;
    c.source = "command line";
  } else if (!job.empty()) {
    c.name = job;
    c.source = "job description";
  } else {
    c.name = "virtualbox";
    c.source = "default";
  }
  c.known = c.name == "virtualbox" || c.name == "qemu";
  return c;
}

std::unique_ptr<VM> make_vm(const std::string& name) {
  if (name == "qemu") return std::make_unique<qemu::QEMU_VM>();
  return std::make_unique<vboxmanage::VBOX_VM>();
}
