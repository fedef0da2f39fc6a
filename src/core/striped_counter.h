// StripedCounter: a relaxed 64-bit counter that many threads add to without
// fighting over one cache line: each thread adds to one of 16 padded stripes
// and load() sums them. Reads are not a snapshot of concurrent adds.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

namespace tavrin {

class StripedCounter {
 public:
  void add(uint64_t n = 1) { stripes_[stripe()].value.fetch_add(n, std::memory_order_relaxed); }
  uint64_t load() const {
    uint64_t sum = 0;
    for (const auto& s : stripes_) sum += s.value.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  static constexpr size_t kStripes = 16;
  struct alignas(64) Stripe {
    std::atomic<uint64_t> value{0};
  };
  static size_t stripe() {
    thread_local const size_t s =
        std::hash<std::thread::id>{}(std::this_thread::get_id()) % kStripes;
    return s;
  }
  std::array<Stripe, kStripes> stripes_{};
};

}  // namespace tavrin
