// Guest scripts of the hypervisor stand-in: timed actions that the VM
// process plays against the guest's running time (format in README.md).
// startvm parses the script first so that a mistake fails the command.
#ifndef TQ_TOOLS_HYPERVISOR_GUEST_SCRIPT_H
#define TQ_TOOLS_HYPERVISOR_GUEST_SCRIPT_H

#include <string>
#include <vector>

namespace tqsim {

struct GuestAction {
  double time = 0;      // guest seconds
  std::string verb;     // write, append, remove, log, vmlog, floppy-read, ...
  std::string path;     // for file actions, relative to the shared folder
  std::string text;     // unescaped text argument
  double a = 0, b = 0;  // numbers (cpu fraction, traffic, floppy timeout)
  int line = 0;
};

// Parses script text; on error returns false with "line N: ..." in err.
bool parse_guest_script(const std::string& text, std::vector<GuestAction>& out, std::string& err);

// Whether a path given by the script stays inside the folder it is relative
// to: not empty, not absolute, no "..", no empty components.
bool safe_relative_path(const std::string& path);

}  // namespace tqsim

#endif  // TQ_TOOLS_HYPERVISOR_GUEST_SCRIPT_H
