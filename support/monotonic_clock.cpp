/*
 * Converts a fresh CLOCK_MONOTONIC reading to seconds or milliseconds, keeping no state.
 */
#include "support/monotonic_clock.h"

#include <time.h>

double monotonic_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int64_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widening before multiplying avoids overflow with a 32-bit time_t; 1999999 ns truncates to 1.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
