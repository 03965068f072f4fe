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

VBOX_BASE* make_vm(const std::string& name) {
  if (name == "qemu") return new qemu::QEMU_VM;
  return new vboxmanage::VBOX_VM;
}
