// The ranged reader of one immutable object, as the paged-index readers use
// it. Kept here only until the store's pinned range source is available;
// then this header goes and its includes point at that one.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "storage/object_store.h"
#include "storage/storage_error.h"

namespace tavrin {

// What readers of immutable objects hold. Both operations may be called by
// any number of threads at once.
class RangeSource {
 public:
  virtual ~RangeSource() = default;
  // Bytes [start, end) of the object; Corrupted when outside the pinned size.
  virtual StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) = 0;
  // One buffer per range, in list order (ranges may overlap, repeat or be
  // empty); fails as a whole with the first failure in list order.
  virtual StorageResult<std::vector<SharedBytes>> read_ranges(std::span<const ByteRange> ranges) = 0;
};

}  // namespace tavrin
