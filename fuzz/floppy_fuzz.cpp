// The floppy channel's receive path over an image the guest wrote, of any
// length. Property: a message taken is no longer than its area and holds
// no NUL.
#include <cstdint>
#include <string>

#include "floppy/floppyio.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_scratch_dir();
  write_input_file("vm_floppy.img", data, size);
  FloppyIONS::FloppyIO floppy("vm_floppy.img",
                              FloppyIONS::F_KEEP_CONTENTS | FloppyIONS::F_NOCREATE);
  std::string message;
  int n = floppy.receive(message);
  if (n >= 0 && (message.size() != static_cast<size_t>(n) ||
                 message.size() > static_cast<size_t>(floppy.in_size) ||
                 message.find('\0') != std::string::npos)) {
    property_failed("floppy message", std::to_string(n));
  }
  return 0;
}
