// What the files of the VirtualBox backend share; not part of vm/'s interface.
#ifndef TQ_VM_VBOX_VBOX_INTERNAL_H
#define TQ_VM_VBOX_VBOX_INTERNAL_H

#include <string>

namespace vboxmanage {

// Names the VM whose creation completed; see vm_creation_complete.
inline constexpr char kCreationRecord[] = "vbox_vm_created";

inline bool contains(const std::string& text, const char* needle) {
  return text.find(needle) != std::string::npos;
}

}  // namespace vboxmanage

#endif
