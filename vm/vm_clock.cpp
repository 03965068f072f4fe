/*
 * Backs the VM clock with the process's monotonic time and keeps one retry deadline shared by the
 * whole process.
 */
#include "vm/vm_clock.h"

#include <atomic>

#include "support/monotonic_clock.h"
#include "support/proc_util.h"

VM_CLOCK::~VM_CLOCK() = default;

namespace {

// Atomic, so a read during a store from another thread never yields a torn value.
std::atomic<double> g_retry_deadline{0};

class REAL_VM_CLOCK : public VM_CLOCK {
 public:
  double now() override { return monotonic_seconds(); }
  void sleep(double seconds) override { orvex_sleep(seconds); }
};

}  // namespace

VM_CLOCK& real_vm_clock() {
  // Function-local, so it is ready even for another file's static initialiser.
  static REAL_VM_CLOCK clock;
  return clock;
}

void vm_set_retry_deadline(double deadline) { g_retry_deadline.store(deadline); }

double vm_retry_deadline() { return g_retry_deadline.load(); }
