// Waiting on a condition instead of sleeping for a fixed time: the suite runs
// twice as many tests as the machine has CPUs, so a child process can take
// seconds to get going, and a test that sleeps a guessed time and then looks
// fails for no fault of the code.
//
//   ASSERT_TRUE(tq_test::wait_until([&] { return file_exists(done); }));
#ifndef TQ_TESTS_COMMON_WAIT_UNTIL_H
#define TQ_TESTS_COMMON_WAIT_UNTIL_H

#include <functional>

namespace tq_test {

// A deadline that a healthy run never comes near, even on a loaded machine.
constexpr double kGenerousWait = 30;

// Checks pred every `step` seconds until it holds or `seconds` have passed;
// whether it held at the last check.
bool wait_until(const std::function<bool()>& pred, double seconds = kGenerousWait,
                double step = 0.02);

}  // namespace tq_test

#endif  // TQ_TESTS_COMMON_WAIT_UNTIL_H
