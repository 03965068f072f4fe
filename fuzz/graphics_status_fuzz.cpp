// The graphics status file that a graphics program reads back.
#include <cstdint>

#include "fuzz_util.h"
#include "runtime/graphics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_scratch_dir();
  write_input_file("graphics_status.xml", data, size);
  double updated, cpu, elapsed, fraction;
  ORVEX_STATUS status;
  orvex_load_graphics_status(&updated, &cpu, &elapsed, &fraction, &status);
  return 0;
}
