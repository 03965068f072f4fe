/*
 * Polls a condition against a steady-clock deadline, testing it before the time, so that even a
 * wait of 0 seconds checks once and the last sleep is followed by a check.
 */
#include "common/wait_until.h"

#include <chrono>
#include <thread>

namespace tq_test {

bool wait_until(const std::function<bool()>& pred, double seconds, double step) {
  using clock = std::chrono::steady_clock;
  const clock::time_point end = clock::now() + std::chrono::duration_cast<clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  for (;;) {
    if (pred()) return true;
    if (clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::duration<double>(step));
  }
}

}  // namespace tq_test
