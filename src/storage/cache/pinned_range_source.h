// Pinned ranged reads of immutable objects. A PinnedObjectRangeSource reads
// one object bound to one generation (version, entity tag, or the path alone)
// and size, as they were when it was opened; every byte it returns comes from
// that generation, is verified against it, and is served through the
// process-wide range cache when one is configured. Readers hold it directly or
// through the RangeSource interface.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "storage/cache/range_cache.h"
#include "storage/object_store/object_store.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr size_t kMaxRangeOpsInFlight = 16;
// Reads of a local store of at most this many cache pages (or ranges) run on
// the calling thread.
inline constexpr size_t kSerialLocalPages = 16;
// Scattered small ranges (index pages, index values) are read in groups:
// ranges whose gap is at most kCoalesceGapBytes share one read, as long as
// the group spans at most kCoalesceMaxBytes.
inline constexpr uint64_t kCoalesceGapBytes = 16 * 1024;
inline constexpr uint64_t kCoalesceMaxBytes = 1024 * 1024;

// A run of nearby ranges read as one: its bounds and the indexes (into the
// list given) of the non-empty ranges it covers.
struct RangeGroup {
  uint64_t start = 0;
  uint64_t end = 0;
  std::vector<size_t> members;
};
// Groups the non-empty `ranges` (any order, overlaps allowed) by ascending
// start: a range joins the open group when it starts at most `max_gap` bytes
// after the group's end and the group then spans at most `max_span` bytes
// (a single range longer than that forms a group alone).
std::vector<RangeGroup> coalesce_ranges(std::span<const ByteRange> ranges, uint64_t max_gap,
                                        uint64_t max_span);

// What readers of immutable objects hold. Both operations may be called by
// any number of threads at once.
class RangeSource {
 public:
  virtual ~RangeSource() = default;
  // Bytes [start, end) of the object; Corrupted when outside the pinned size.
  virtual StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) = 0;
  // One buffer per range, in list order (ranges may overlap, repeat or be
  // empty); fails as a whole with the first failure in list order.
  virtual StorageResult<std::vector<SharedBytes>> read_ranges(
      std::span<const ByteRange> ranges) = 0;
  // The same answer for many small ranges, read as the source reads them
  // cheapest (the default: read_ranges).
  virtual StorageResult<std::vector<SharedBytes>> read_scattered(
      std::span<const ByteRange> ranges) {
    return read_ranges(ranges);
  }
};

// Whether a failed page phase is retried as one uncached read (a fault of the
// cache itself) rather than failing the read.
bool range_read_falls_back(const RangeCacheError& error);

class PinnedObjectRangeSource final : public RangeSource {
 public:
  // The readers' entry point: picks the generation (the path alone for local
  // stores unless TAVRIN_LOCAL_ETAG_PIN is on; else version or entity tag;
  // an object with neither is read uncached) and the process-wide range
  // cache. Sends nothing to the store. `meta` comes from an earlier HEAD.
  static StorageResult<std::shared_ptr<PinnedObjectRangeSource>> open(ObjectStoreHandle store,
                                                                      ObjectMeta meta);
  // Builds a source bound to `generation`; `cache` null reads uncached.
  // Precondition failures: empty location, invalid generation pin.
  static StorageResult<std::shared_ptr<PinnedObjectRangeSource>> create(
      ObjectStoreHandle store, ObjectMeta meta, ObjectGeneration generation,
      std::shared_ptr<RangeCache> cache);

  StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) override;
  StorageResult<std::vector<SharedBytes>> read_ranges(std::span<const ByteRange> ranges) override;
  // Nearby ranges are grouped (coalesce_ranges) and each group read once.
  // An object of a local store is read on the calling thread, exactly the
  // groups' bytes and from one open of the file, bypassing the range cache
  // (the operating system caches the file; a worker hop and a page copy
  // would cost more than the read). Other stores read the groups through
  // read_ranges.
  StorageResult<std::vector<SharedBytes>> read_scattered(
      std::span<const ByteRange> ranges) override;
  // Exactly [start, end) from the store, never cached. Precondition:
  // start <= end <= size.
  StorageResult<SharedBytes> read_uncached(uint64_t start, uint64_t end);
  // read_range for a reader that reads each byte once (a scan): an object
  // of a local store is read past the range cache, as read_scattered reads
  // it (the operating system caches the file; the scan would only fill the
  // cache's memory with pages nobody asks for again). Other stores read
  // through the cache.
  StorageResult<SharedBytes> read_once(uint64_t start, uint64_t end);

  const ObjectMeta& meta() const { return meta_; }
  const ObjectGeneration& generation() const { return generation_; }
  const std::shared_ptr<RangeCache>& cache() const { return cache_; }
  // Whether the object is in a local directory.
  bool local() const { return local_; }
  const PinnedReadStats& stats() const { return stats_; }

 private:
  PinnedObjectRangeSource(ObjectStoreHandle store, ObjectMeta meta, ObjectGeneration generation,
                          std::shared_ptr<RangeCache> cache)
      : store_(std::move(store)),
        meta_(std::move(meta)),
        generation_(std::move(generation)),
        cache_(std::move(cache)),
        permits_(kPinnedReadPermits) {}
  FetchContext fetch_context() {
    return FetchContext{store_.get(), &meta_.location, &generation_,
                        meta_.size,   &permits_,       &stats_};
  }
  StorageResult<SharedBytes> read_cached(uint64_t start, uint64_t end);
  // Each range exactly from the store, through one get_ranges call.
  StorageResult<std::vector<SharedBytes>> read_uncached_many(std::span<const ByteRange> ranges);
  // The Corrupted error of a range outside the pinned size, or none.
  std::optional<StorageError> out_of_bounds(uint64_t start, uint64_t end) const;
  // [start, end) assembled from pages the cache's memory tier holds; none
  // when a page is missing (or the range is not a valid one).
  std::optional<SharedBytes> read_from_memory(uint64_t start, uint64_t end);

  ObjectStoreHandle store_;
  ObjectMeta meta_;
  ObjectGeneration generation_;
  std::shared_ptr<RangeCache> cache_;
  std::string page_pin_;  // "{pin}@st{store identity}", with a cache only
  bool local_ = false;    // the store is a local directory
  ReadPermits permits_;
  PinnedReadStats stats_;
};

}  // namespace tavrin
