// A VM_CLOCK for the VM tests. Its time moves only by the pauses taken on
// it, each of which is recorded; `real_share` of every pause is also slept
// for real, for tests whose VM process (a real one of the stand-in) must get
// on meanwhile: a share of 0.05 lets a one-second poll pause last 50 ms.
#ifndef TQ_TESTS_VM_SIM_CLOCK_H
#define TQ_TESTS_VM_SIM_CLOCK_H

#include <functional>
#include <vector>

#include "support/proc_util.h"
#include "vm/vm_clock.h"

namespace vmtest {

class SIM_CLOCK : public VM_CLOCK {
 public:
  explicit SIM_CLOCK(double real_share = 0) : real_share_(real_share) {}

  double now() override { return time; }
  void sleep(double seconds) override {
    pauses.push_back(seconds);
    time += seconds;
    if (real_share_ > 0 && seconds > 0) orvex_sleep(seconds * real_share_);
    if (on_pause) on_pause();
  }

  double time = 1000;
  // Every pause in order, seconds.
  std::vector<double> pauses;
  // Called after each pause, to see what had happened before it.
  std::function<void()> on_pause;

 private:
  double real_share_;
};

}  // namespace vmtest

#endif  // TQ_TESTS_VM_SIM_CLOCK_H
