// MemoryRangeSource: a RangeSource (pinned_range_source.h) over an object
// already held in memory, with counters of the reads it served. Edge reads of
// a whole object kept in a cache, tests and benchmarks use it; objects in a
// store are read through PinnedObjectRangeSource.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "core/shared_bytes.h"
#include "storage/cache/pinned_range_source.h"
#include "storage/storage_error.h"

namespace tavrin {

class MemoryRangeSource final : public RangeSource {
 public:
  explicit MemoryRangeSource(SharedBytes object) : object_(std::move(object)) {}

  // Slices of the object, no copy; Corrupted outside it.
  StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) override;
  StorageResult<std::vector<SharedBytes>> read_ranges(std::span<const ByteRange> ranges) override;

  // Non-empty ranges served, and their bytes.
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
