/*
 * Serves byte ranges of an in-memory object as slices and counts what it served.
 */
#include "storage/sst/edges/range_source.h"

#include "core/text_format.h"

namespace tavrin {

StorageResult<SharedBytes> MemoryRangeSource::read_range(uint64_t start, uint64_t end) {
  // Both tests are needed before slicing: start <= end keeps end - start from wrapping, and end <=
  // size keeps the slice inside.
  if (start > end || end > object_.size()) {
    return std::unexpected(StorageError::corrupted(
        "<memory>", fill("requested range {}..{} is outside object of size {}",
                         {dec(start), dec(end), dec(uint64_t{object_.size()})})));
  }
  // An empty range such as 5..5 succeeds but leaves both counters alone.
  if (start < end) {
    reads_.fetch_add(1);
    bytes_.fetch_add(end - start);
  }
  return object_.slice(static_cast<size_t>(start), static_cast<size_t>(end));
}

StorageResult<std::vector<SharedBytes>> MemoryRangeSource::read_ranges(
    std::span<const ByteRange> ranges) {
  // One bad range fails the batch, though earlier ranges stay counted.
  std::vector<SharedBytes> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) {
    TRY_ASSIGN(SharedBytes b, read_range(r.start, r.end));
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace tavrin
