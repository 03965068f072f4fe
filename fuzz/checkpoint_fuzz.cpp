// The checkpoint file. Properties: the values read are finite and not
// negative, and whatever a parse keeps is written so that it reads back
// exactly equal.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "job/vbox_checkpoint.h"

namespace {

// Seventeen significant digits tell any two doubles apart, so a report of unequal times shows
// where they differ.
std::string describe(const VBOX_CHECKPOINT& c) {
  char buf[512];
  snprintf(buf, sizeof buf, "elapsed %.17g cpu %.17g webapi %d rd %d", c.elapsed_time, c.cpu_time,
           c.webapi_port, c.remote_desktop_port);
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_scratch_dir();
  write_input_file("vbox_checkpoint.xml", data, size);
  VBOX_CHECKPOINT first;
  // The result is ignored on purpose: whatever a refused input leaves in the object must still
  // pass the checks below and survive the round trip.
  first.parse();
  for (double v : {first.elapsed_time, first.cpu_time}) {
    if (!std::isfinite(v) || v < 0) property_failed("checkpoint time not sane", describe(first));
  }
  for (int port : {first.webapi_port, first.remote_desktop_port}) {
    // Zero passes here, as do both ends of the range, 0 and 65535.
    if (port < 0 || port > 65535) property_failed("checkpoint port not sane", describe(first));
  }
  first.write();
  VBOX_CHECKPOINT again;
  if (again.parse() != 0) property_failed("written checkpoint does not parse", describe(first));
  // Comparing bytes is stricter than ==: a time of -0.0 passes the v < 0 check above, yet reading
  // it back as 0.0 would fail here.
  if (memcmp(&first.elapsed_time, &again.elapsed_time, sizeof(double)) != 0 ||
      memcmp(&first.cpu_time, &again.cpu_time, sizeof(double)) != 0 ||
      first.webapi_port != again.webapi_port ||
      first.remote_desktop_port != again.remote_desktop_port) {
    property_failed("checkpoint does not read back equal",
                    describe(first) + "\n" + describe(again));
  }
  return 0;
}
