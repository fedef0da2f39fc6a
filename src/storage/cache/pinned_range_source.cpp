/*
 * Reads byte ranges of one object whose size and generation were fixed at opening, through a page
 * cache or straight from the store. open picks the generation and the cache; create checks the pin
 * and builds the page pin. A single range is split into pages and put together again, a list is
 * served from memory first and then with bounded concurrency, and scattered ranges are merged into
 * larger spans beforehand. Replies to direct store reads are checked against the generation and
 * the expected length before use. Results keep the caller's order, and one failed range fails the
 * whole call.
 */
#include "storage/cache/pinned_range_source.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>

#include "core/text_format.h"
#include "core/worker_pool.h"
#include "storage/object_store/store_identity.h"

namespace tavrin {

namespace {

// Runs op(i) for i in [0, n) with at most kMaxRangeOpsInFlight at once on the
// worker pool (the caller runs what no worker has started) and hands the
// results to take(i, result) in index order. Stops at the first result for
// which take returns false; operations not yet started are then skipped.
// `serial` runs them all on the calling thread: for reads that cost less
// than a hand-off to a worker and back.
template <class R, class Op, class Take>
void ordered_bounded(size_t n, Op op, Take take, bool serial = false) {
  if (n == 1 || serial) {
    for (size_t i = 0; i < n; ++i)
      if (!take(i, op(i))) return;
    return;
  }
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::deque<TaskFuture<std::optional<R>>> in_flight;
  size_t next = 0;
  for (size_t i = 0; i < n; ++i) {
    // The window refills each time a result has been taken. With a limit of 4 and 10 operations, 0
    // to 3 start at once, and 4 starts only after 0 is taken, even when 1 to 3 finished earlier.
    while (next < n && in_flight.size() < kMaxRangeOpsInFlight) {
      // op is copied into the task, but the callers' lambdas capture locals by reference, so no
      // task may still be running once this function has returned.
      in_flight.push_back(
          global_worker_pool().submit([op, cancelled, k = next]() -> std::optional<R> {
            if (cancelled->load(std::memory_order_relaxed)) return std::nullopt;
            return op(k);
          }));
      ++next;
    }
    std::optional<R> r = in_flight.front().get();
    in_flight.pop_front();
    if (!take(i, std::move(*r))) {
      cancelled->store(true, std::memory_order_relaxed);
      return;  // the remaining futures finish (mostly skipped) as they are dropped
    }
  }
}

}  // namespace

std::vector<RangeGroup> coalesce_ranges(std::span<const ByteRange> ranges, uint64_t max_gap,
                                        uint64_t max_span) {
  std::vector<size_t> order;
  order.reserve(ranges.size());
  // Empty and reversed ranges join no group, so a caller that must reject reversed ones has to
  // check before calling.
  for (size_t i = 0; i < ranges.size(); ++i)
    if (ranges[i].start < ranges[i].end) order.push_back(i);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return ranges[a].start != ranges[b].start ? ranges[a].start < ranges[b].start : a < b;
  });
  std::vector<RangeGroup> groups;
  for (size_t i : order) {
    const ByteRange& r = ranges[i];
    if (!groups.empty()) {
      RangeGroup& g = groups.back();
      const uint64_t end = std::max(g.end, r.end);
      // The first test covers overlap and keeps the unsigned subtraction from wrapping. With
      // max_gap 10 and max_span 100, 0..20 and 25..40 join as 0..40, while 200..210 starts a new
      // group.
      const bool near = r.start <= g.end || r.start - g.end <= max_gap;
      // The limit stops merging but never splits: a range longer than max_span still gets a group,
      // and an overlapping range that would exceed the limit opens its own, so groups may overlap.
      if (near && end - g.start <= max_span) {
        g.end = end;
        g.members.push_back(i);
        continue;
      }
    }
    groups.push_back(RangeGroup{r.start, r.end, {i}});
  }
  return groups;
}

// Tells read_cached whether to repeat the read against the store instead of failing it. Kinds not
// listed give false, so a new kind is reported as an error until it is added here.
bool range_read_falls_back(const RangeCacheError& e) {
  switch (e.kind) {
    case RangeCacheErrorKind::ValueLengthMismatch:
    case RangeCacheErrorKind::DirectoryBusy:
    case RangeCacheErrorKind::Io:
      return true;
    case RangeCacheErrorKind::HybridCache:
      return e.hybrid_kind != HybridCacheErrorKind::External;
    default:
      return false;
  }
}

StorageResult<std::shared_ptr<PinnedObjectRangeSource>> PinnedObjectRangeSource::open(
    ObjectStoreHandle store, ObjectMeta meta) {
  ObjectGeneration generation;
  if (LocalStoreRegistry::contains(store) && !local_etag_pin_enabled()) {
    generation = ObjectGeneration::immutable_path();
  } else {
    auto g = ObjectGeneration::from_meta(meta);
    // Without a pin, pages of two states of the object could not be told apart. The null cache
    // passed here makes later reads go to read_uncached.
    if (!g) {
      // Neither version nor entity tag: read straight from the store.
      return create(std::move(store), std::move(meta), ObjectGeneration::immutable_path(), nullptr);
    }
    generation = std::move(*g);
  }
  TRY_ASSIGN(std::shared_ptr<RangeCache> cache, RangeCache::global(meta.location.str()));
  return create(std::move(store), std::move(meta), std::move(generation), std::move(cache));
}

StorageResult<std::shared_ptr<PinnedObjectRangeSource>> PinnedObjectRangeSource::create(
    ObjectStoreHandle store, ObjectMeta meta, ObjectGeneration generation,
    std::shared_ptr<RangeCache> cache) {
  if (meta.location.empty()) {
    return std::unexpected(
        StorageError::precondition("pinned object range source requires a non-empty location"));
  }
  // Checked here because the page pin below dereferences pin_text() without a test.
  if (auto pin = generation.pin_text(); !pin) {
    return std::unexpected(StorageError::precondition(
        fill("invalid generation pin for {}: {}", {meta.location.str(), pin.error().to_string()})));
  }
  // Must be asked before store is moved into the source.
  const bool local = LocalStoreRegistry::contains(store);
  auto source = std::shared_ptr<PinnedObjectRangeSource>(new PinnedObjectRangeSource(
      std::move(store), std::move(meta), std::move(generation), std::move(cache)));
  source->local_ = local;
  // The page pin binds the generation and the store instance; neither
  // changes for the life of the source, so it is computed once.
  if (source->cache_) {
    // The store identity keeps two stores that hold the same path and generation from sharing
    // pages.
    source->page_pin_ =
        *source->generation_.pin_text() + "@st" + dec(store_identity(source->store_));
  }
  return source;
}

// Bounds are reported, not clipped. An empty range at the very end, such as 100..100 of 100 bytes,
// passes.
std::optional<StorageError> PinnedObjectRangeSource::out_of_bounds(uint64_t start,
                                                                   uint64_t end) const {
  if (start <= end && end <= meta_.size) return std::nullopt;
  return StorageError::corrupted(meta_.location.str(),
                                 fill("requested range {}..{} is outside pinned object size {}",
                                      {dec(start), dec(end), dec(meta_.size)}));
}

StorageResult<SharedBytes> PinnedObjectRangeSource::read_range(uint64_t start, uint64_t end) {
  if (auto bad = out_of_bounds(start, end)) return std::unexpected(std::move(*bad));
  stats_.reads.add();
  if (start == end) return SharedBytes();
  StorageResult<SharedBytes> r = cache_ ? read_cached(start, end) : read_uncached(start, end);
  if (r) stats_.bytes_returned.add(r->size());
  return r;
}

// Differs from read_range only for a local source that has a cache: it goes round the pages, so a
// one-pass scan neither uses nor fills them. read_uncached does no bounds check of its own, hence
// the one here.
StorageResult<SharedBytes> PinnedObjectRangeSource::read_once(uint64_t start, uint64_t end) {
  if (!local_ || !cache_) return read_range(start, end);
  if (auto bad = out_of_bounds(start, end)) return std::unexpected(std::move(*bad));
  stats_.reads.add();
  if (start == end) return SharedBytes();
  StorageResult<SharedBytes> r = read_uncached(start, end);
  if (r) stats_.bytes_returned.add(r->size());
  return r;
}

StorageResult<SharedBytes> PinnedObjectRangeSource::read_cached(uint64_t start, uint64_t end) {
  const uint64_t P = cache_->config().page_bytes;
  const std::string& page_pin = page_pin_;
  const uint64_t first = start / P * P;
  // Rounds the range out to whole pages. With P = 4096, 5000..9000 gives first = 4096 and count =
  // (4904 + 4095) / 4096 = 2, so pages 4096..8192 and 8192..12288 are read.
  const uint64_t count = (end - first + P - 1) / P;
  FetchContext ctx = fetch_context();
  auto page_op = [&, first](size_t i) -> Result<SharedBytes, RangeCacheError> {
    // The last page is cut at the object size, not at the end of the read, so different reads of a
    // page ask for the same key. read_from_memory must build its requests the same way to find
    // these pages.
    RangeRequest req{meta_.location.str(), page_pin, first + i * P,
                     std::min(first + (i + 1) * P, meta_.size)};
    TRY(req.validate());
    return cache_->get_or_fetch_page(req, ctx);
  };
  // A local read of a few pages is a few preads at most: cheaper here than
  // handed to workers.
  const bool serial = local_ && count <= kSerialLocalPages;
  std::optional<RangeCacheError> failure;
  SharedBytes single;
  std::vector<uint8_t> assembled;
  if (count > 1) assembled.resize(end - start);
  ordered_bounded<Result<SharedBytes, RangeCacheError>>(
      count, page_op,
      [&](size_t i, Result<SharedBytes, RangeCacheError> r) {
        if (!r) {
          failure = std::move(r.error());
          return false;
        }
        uint64_t page_start = first + i * P;
        if (count == 1) {
          single = r->slice(start - page_start, end - page_start);
        } else {
          // In the example above, page 0 puts 5000..8192 at offset 0 and page 1 puts 8192..9000 at
          // offset 3192, 4000 bytes in all. This callback runs on the calling thread, so the
          // buffer needs no lock.
          uint64_t from = std::max(start, page_start);
          uint64_t to = std::min(end, page_start + r->size());
          std::memcpy(assembled.data() + (from - start), r->data() + (from - page_start),
                      to - from);
        }
        return true;
      },
      serial);
  if (failure) {
    // The whole range is read again from the store; pages already copied are discarded.
    if (range_read_falls_back(*failure)) return read_uncached(start, end);
    return std::unexpected(failure->into_storage_error(meta_.location.str()));
  }
  if (count == 1) return single;
  return SharedBytes::from_vector(std::move(assembled));
}

StorageResult<SharedBytes> PinnedObjectRangeSource::read_uncached(uint64_t start, uint64_t end) {
  permits_.acquire();
  // The destructor gives the permit back on each way out, including the early return inside
  // TRY_ASSIGN; a permit not given back would stay taken.
  struct Release {
    ReadPermits* p;
    ~Release() { p->release(); }
  } release{&permits_};
  stats_.store_reads.add();
  TRY_ASSIGN(GetResult r,
             store_->get_opts(meta_.location, authoritative_get_options(generation_, start, end)));
  if (auto ok =
          check_authoritative_response(r, meta_.location, generation_, meta_.size, start, end);
      !ok) {
    return std::unexpected(ok.error().into_storage_error(meta_.location.str()));
  }
  if (r.bytes.size() != end - start) {
    return std::unexpected(StorageError::corrupted(
        meta_.location.str(), fill("range {}..{} returned {} bytes, expected {}",
                                   {dec(start), dec(end), dec(r.bytes.size()), dec(end - start)})));
  }
  stats_.store_bytes.add(r.bytes.size());
  return std::move(r.bytes);
}

// All or nothing: one page not in memory gives nullopt, as do empty and out-of-range requests,
// which read_ranges then passes to read_range for the proper result or error. No statistics are
// touched here, so read_ranges adds them for a hit.
std::optional<SharedBytes> PinnedObjectRangeSource::read_from_memory(uint64_t start, uint64_t end) {
  if (!cache_ || !(start < end && end <= meta_.size)) return std::nullopt;
  const uint64_t P = cache_->config().page_bytes;
  const uint64_t first = start / P * P;
  const uint64_t count = (end - first + P - 1) / P;
  std::vector<uint8_t> assembled;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t page_start = first + i * P;
    auto page = cache_->memory_page(RangeRequest{meta_.location.str(), page_pin_, page_start,
                                                 std::min(page_start + P, meta_.size)});
    if (!page) return std::nullopt;
    if (count == 1) return page->slice(start - page_start, end - page_start);
    // Allocated only after the first page was found, so a miss there costs no buffer.
    if (assembled.empty()) assembled.resize(end - start);
    const uint64_t from = std::max(start, page_start);
    const uint64_t to = std::min(end, page_start + page->size());
    std::memcpy(assembled.data() + (from - start), page->data() + (from - page_start), to - from);
  }
  return SharedBytes::from_vector(std::move(assembled));
}

StorageResult<std::vector<SharedBytes>> PinnedObjectRangeSource::read_ranges(
    std::span<const ByteRange> ranges) {
  std::vector<SharedBytes> out(ranges.size());
  if (ranges.empty()) return out;
  // Ranges whose pages are in memory are served here and now: handing them
  // to a worker would cost more than the copy. Only the others go out,
  // concurrently.
  std::vector<size_t> missing;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (auto hit = read_from_memory(ranges[i].start, ranges[i].end)) {
      stats_.reads.add();
      stats_.bytes_returned.add(hit->size());
      out[i] = std::move(*hit);
    } else {
      missing.push_back(i);
    }
  }
  std::optional<StorageError> failure;
  // k indexes missing, not ranges: when ranges 1 and 3 were not in memory, k = 1 fills out[3]. A
  // worker inside read_range may wait for page tasks of the same pool; that works because a
  // waiting caller runs what no worker has started.
  ordered_bounded<StorageResult<SharedBytes>>(
      missing.size(),
      [&](size_t k) { return read_range(ranges[missing[k]].start, ranges[missing[k]].end); },
      [&](size_t k, StorageResult<SharedBytes> r) {
        if (!r) {
          failure = std::move(r.error());
          return false;
        }
        out[missing[k]] = std::move(*r);
        return true;
      },
      local_ && missing.size() <= kSerialLocalPages);
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

// Takes one permit for the whole list. ranges must not be empty, because front() supplies the
// options, and the bounds must already be checked, as read_scattered does.
StorageResult<std::vector<SharedBytes>> PinnedObjectRangeSource::read_uncached_many(
    std::span<const ByteRange> ranges) {
  permits_.acquire();
  struct Release {
    ReadPermits* p;
    ~Release() { p->release(); }
  } release{&permits_};
  stats_.store_reads.add(ranges.size());
  TRY_ASSIGN(std::vector<GetResult> got,
             store_->get_ranges(
                 meta_.location, ranges,
                 authoritative_get_options(generation_, ranges.front().start, ranges.front().end)));
  if (got.size() != ranges.size()) {
    return std::unexpected(StorageError::corrupted(
        meta_.location.str(), fill("store answered {} ranges, expected {}",
                                   {dec(uint64_t{got.size()}), dec(uint64_t{ranges.size()})})));
  }
  std::vector<SharedBytes> out;
  out.reserve(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    const auto [start, end] = std::pair(ranges[i].start, ranges[i].end);
    if (auto ok = check_authoritative_response(got[i], meta_.location, generation_, meta_.size,
                                               start, end);
        !ok) {
      return std::unexpected(ok.error().into_storage_error(meta_.location.str()));
    }
    if (got[i].bytes.size() != end - start) {
      return std::unexpected(StorageError::corrupted(
          meta_.location.str(),
          fill("range {}..{} returned {} bytes, expected {}",
               {dec(start), dec(end), dec(got[i].bytes.size()), dec(end - start)})));
    }
    stats_.store_bytes.add(got[i].bytes.size());
    out.push_back(std::move(got[i].bytes));
  }
  return out;
}

StorageResult<std::vector<SharedBytes>> PinnedObjectRangeSource::read_scattered(
    std::span<const ByteRange> ranges) {
  std::vector<SharedBytes> out(ranges.size());
  // Done before merging, since coalesce_ranges drops a reversed range silently and its result
  // would look like a valid empty one.
  for (const ByteRange& r : ranges)
    if (auto bad = out_of_bounds(r.start, r.end)) return std::unexpected(std::move(*bad));
  const std::vector<RangeGroup> groups =
      coalesce_ranges(ranges, kCoalesceGapBytes, kCoalesceMaxBytes);
  if (groups.empty()) return out;
  std::vector<ByteRange> spans;
  spans.reserve(groups.size());
  for (const RangeGroup& g : groups) spans.push_back(ByteRange{g.start, g.end});
  std::vector<SharedBytes> read;
  // The local branch counts merged spans, gaps included, as reads and bytes returned. The other
  // branch leaves the counting to read_ranges.
  if (local_) {
    TRY_ASSIGN(read, read_uncached_many(spans));
    stats_.reads.add(spans.size());
    for (const auto& b : read) stats_.bytes_returned.add(b.size());
  } else {
    TRY_ASSIGN(read, read_ranges(spans));
  }
  for (size_t g = 0; g < groups.size(); ++g) {
    // Offsets are relative to the span: 120..150 within 100..180 becomes slice(20, 50). Duplicate
    // and overlapping ranges each get their own slice.
    for (size_t i : groups[g].members)
      out[i] = read[g].slice(ranges[i].start - groups[g].start, ranges[i].end - groups[g].start);
  }
  return out;
}

}  // namespace tavrin
