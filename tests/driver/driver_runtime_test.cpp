// The real clocks the driver and the VM take their waits on.
#include "driver/driver_runtime.h"

#include <gtest/gtest.h>
#include <time.h>

#include "vm/vm_clock.h"

namespace {

double read_monotonic() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Both must run on the monotonic clock: on wall time, setting the host's
// clock back would stretch every deadline taken on them (the wait for the VM
// to come online, the stop timeouts, the retry bound of a pass).
TEST(RealClocks, DriverAndVmClocksAreTheMonotonicClock) {
  ORVEX_RUNTIME runtime;
  struct {
    const char* name;
    VM_CLOCK& clock;
  } const clocks[] = {{"real_vm_clock", real_vm_clock()}, {"ORVEX_RUNTIME", runtime}};
  for (const auto& c : clocks) {
    SCOPED_TRACE(c.name);
    double before = read_monotonic();
    double now = c.clock.now();
    double after = read_monotonic();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
  }
}

}  // namespace
