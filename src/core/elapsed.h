// elapsed_millis: whole milliseconds between two steady-clock instants, for
// the time fields that searches and search compactions report.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace tavrin {

// Milliseconds from `start` to `now`: 0 when `now` is earlier, the largest
// value when the count does not fit.
inline uint64_t elapsed_millis(
    std::chrono::steady_clock::time_point start,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
  if (now <= start) return 0;
  const auto d = now - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  uint64_t ms;
  if (__builtin_mul_overflow(static_cast<uint64_t>(secs.count()), uint64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, static_cast<uint64_t>(nanos.count()) / 1'000'000, &ms)) {
    return std::numeric_limits<uint64_t>::max();
  }
  return ms;
}

}  // namespace tavrin
