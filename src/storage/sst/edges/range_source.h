// EdgeRangeSource: how the paged edge reader fetches byte ranges of one
// immutable object. Implementations read through the range cache and the
// object store; MemoryRangeSource serves an object already in memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "storage/shared_bytes.h"
#include "storage/storage_error.h"

namespace tavrin {

struct RangeSpan {
  uint64_t start = 0;
  uint64_t end = 0;
};

class EdgeRangeSource {
 public:
  EdgeRangeSource() = default;
  EdgeRangeSource(const EdgeRangeSource&) = delete;
  EdgeRangeSource& operator=(const EdgeRangeSource&) = delete;
  virtual ~EdgeRangeSource() = default;

  // The bytes [start, end) of the object. Thread-safe. The caller checks the
  // length of what comes back.
  virtual StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) = 0;
  // One buffer per range, in the order given; an implementation may fetch
  // them concurrently. The first error wins. Default: one after another.
  virtual StorageResult<std::vector<SharedBytes>> read_ranges(std::span<const RangeSpan> ranges);
};

// An object held in memory, with counters of the reads it served.
class MemoryRangeSource final : public EdgeRangeSource {
 public:
  explicit MemoryRangeSource(SharedBytes object) : object_(std::move(object)) {}

  StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) override;

  uint64_t reads() const { return reads_.load(); }
  uint64_t bytes_read() const { return bytes_.load(); }
  void reset_counters() {
    reads_ = 0;
    bytes_ = 0;
  }

 private:
  SharedBytes object_;
  std::atomic<uint64_t> reads_{0};
  std::atomic<uint64_t> bytes_{0};
};

}  // namespace tavrin
