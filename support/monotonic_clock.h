// The one clock for measuring time within the process: CLOCK_MONOTONIC,
// which never jumps when the wall clock is set. Deadlines, timeouts, pauses
// and durations are taken on it; wall time (dtime in support/proc_util.h) is
// only for stamps a person or the client reads.
//
//   double deadline = monotonic_seconds() + 30;
//   while (monotonic_seconds() < deadline) { ... }
#ifndef TQ_SUPPORT_MONOTONIC_CLOCK_H
#define TQ_SUPPORT_MONOTONIC_CLOCK_H

#include <cstdint>

// Seconds since an arbitrary start (the boot); only differences mean anything.
double monotonic_seconds();

// The same clock in whole milliseconds, for poll timeouts and counters that
// must not round.
int64_t monotonic_ms();

#endif  // TQ_SUPPORT_MONOTONIC_CLOCK_H
