// Which VM implementation runs the job: chosen once at start-up from the
// command line's --hypervisor, else the job description's `hypervisor`
// element (one name, or several in the image author's order of preference,
// of which the first installed one is taken), else VirtualBox.
//
//   HYPERVISOR_CHOICE c = choose_hypervisor(settings.hypervisor, peek_job_hypervisor());
//   wrapper_log("Hypervisor: %s (%s).", c.name.c_str(), c.source.c_str());
//   if (!c.installed) wrapper_log("ERROR: %s", c.missing.c_str());
//   std::unique_ptr<VM> vm = make_vm(c.name);   // VirtualBox's for an unknown name
//   if (!c.known) ... the run ends like a job description that cannot be parsed
#ifndef TQ_DRIVER_HYPERVISOR_CHOICE_H
#define TQ_DRIVER_HYPERVISOR_CHOICE_H

#include <functional>
#include <memory>
#include <string>

#include "vm/vm.h"

struct HYPERVISOR_CHOICE {
  std::string name;    // "virtualbox", "qemu", or the unknown value asked for
  std::string source;  // "command line", "job description" or "default", and why
  bool known = false;
  bool installed = true;  // false: its programs are not there (see `missing`)
  std::string missing;    // what was looked for and where, when not installed
};

// Whether the programs of a known hypervisor are installed; when not,
// `looked_for` says which programs were looked for and where.
using HYPERVISOR_PROBE = std::function<bool(const std::string& name, std::string& looked_for)>;

// VirtualBox: VBoxManage on PATH. QEMU: the emulator (TANQUIL_QEMU, else
// qemu-system-x86_64 on PATH) and qemu-img on PATH.
bool hypervisor_installed(const std::string& name, std::string& looked_for);

HYPERVISOR_CHOICE choose_hypervisor(const std::string& command_line, const std::string& job,
                                    const HYPERVISOR_PROBE& probe = hypervisor_installed);

// A new VM object for a known name (VirtualBox's for any other).
std::unique_ptr<VM> make_vm(const std::string& name);

#endif  // TQ_DRIVER_HYPERVISOR_CHOICE_H
