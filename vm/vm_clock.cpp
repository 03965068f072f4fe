/*
 * Forwards clock readings and sleeps to the support helpers.
 */
#include "vm/vm_clock.h"

#include "support/proc_util.h"

VM_CLOCK::~VM_CLOCK() = default;

namespace {

class REAL_VM_CLOCK : public VM_CLOCK {
 public:
  double now() override { return dtime(); }
  void sleep(double seconds) override { orvex_sleep(seconds); }
};

}  // namespace

VM_CLOCK& real_vm_clock() {
  // Constructed on first call, so even static initialisers can use it.
  static REAL_VM_CLOCK clock;
  return clock;
}
