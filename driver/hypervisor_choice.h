// Which VM implementation runs the job: chosen once at start-up from the
// command line's --hypervisor, else the job description's `hypervisor`
// element, else VirtualBox.
//
//   HYPERVISOR_CHOICE c = choose_hypervisor(settings.hypervisor, peek_job_hypervisor());
//   std::unique_ptr<VM> vm = make_vm(c.name);   // VirtualBox's for an unknown name
//   if (!c.known) ... the run ends like a job description that cannot be parsed
#ifndef TQ_DRIVER_HYPERVISOR_CHOICE_H
#define TQ_DRIVER_HYPERVISOR_CHOICE_H

#include <memory>
#include <string>

#include "vm/vm.h"

struct HYPERVISOR_CHOICE {
  std::string name;    // "virtualbox", "qemu", or the unknown value asked for
  const char* source;  // "command line", "job description" or "default"
  bool known;
};

HYPERVISOR_CHOICE choose_hypervisor(const std::string& command_line, const std::string& job);

// A new VM object for a known name (VirtualBox's for any other).
std::unique_ptr<VM> make_vm(const std::string& name);

#endif  // TQ_DRIVER_HYPERVISOR_CHOICE_H
