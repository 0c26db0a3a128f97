// The kernel's clocks read in nanoseconds, and nanoseconds as the timespec
// that waits and timers take.
#pragma once

#include <cstdint>
#include <ctime>

namespace koplatform {

constexpr int64_t ns_per_second = 1'000'000'000;

inline int64_t clock_ns(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return int64_t{now.tv_sec} * ns_per_second + now.tv_nsec;
}

// The clock of deadlines: the wall clock's steps do not move it.
inline int64_t monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }

constexpr timespec timespec_from_ns(int64_t ns) {
  return timespec{static_cast<time_t>(ns / ns_per_second), static_cast<long>(ns % ns_per_second)};
}

} // namespace koplatform
