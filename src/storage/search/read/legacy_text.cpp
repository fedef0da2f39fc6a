/*
 * Turns an SST descriptor into a searchable legacy text base, from the shared cache if it is there
 * and from the stored object otherwise. The object's first bytes pick the path: one magic opens a
 * segment whose blocks are read later, the other leads to a full read that is measured, reserved,
 * decoded and then offered to the cache. Both paths key the cache by the object's path. An empty
 * optional means the base declines, while an error ends the open.
 */
#include "storage/search/read/legacy_text.h"

#include <algorithm>
#include <limits>

#include "storage/search/read/object_access.h"
#include "storage/search/read/read_common.h"

namespace tavrin {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Clamps instead of wrapping, because a wrapped sum would pass for a small weight or reservation.
// With a = kU64Max - 2 and b = 5, a exceeds kU64Max - 5 and the result is kU64Max.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

using Opened = std::optional<LegacyTextIndex>;

// The wrapper type is what tells the two forms apart in the cache: cached() recovers them with
// dynamic_cast, so each form needs its own type.
struct CachedRanged final : CacheValue {
  explicit CachedRanged(std::shared_ptr<const text_v3::TextV3Segment> s) : segment(std::move(s)) {}
  uint64_t value_weight() const override { return 0; }  // weighed at insert
  std::shared_ptr<const text_v3::TextV3Segment> segment;
};

struct CachedDecoded final : CacheValue {
  explicit CachedDecoded(std::shared_ptr<const DecodedTextBody> b) : body(std::move(b)) {}
  uint64_t value_weight() const override { return 0; }  // weighed at insert
  std::shared_ptr<const DecodedTextBody> body;
};

// The cached base under `key`: a ranged segment is found before a decoded
// body (one entry per key, so at most one of them is there).
Opened cached(SharedCache& cache, const std::string& key, bool ranged_too) {
  // An empty handle needs no test of its own: dynamic_cast of a null pointer gives null, so both
  // branches fall through to nullopt.
  const CacheValueHandle v = cache.get(CacheKind::TextIndex, key);
  if (ranged_too) {
    if (const auto* r = dynamic_cast<const CachedRanged*>(v.get())) {
      return LegacyTextIndex{r->segment, nullptr};
    }
  }
  if (const auto* d = dynamic_cast<const CachedDecoded*>(v.get())) {
    return LegacyTextIndex{nullptr, d->body};
  }
  return std::nullopt;
}

// Declines on the absent kinds (counted as a fallback); every other error
// stays one.
template <class T>
StorageResult<Opened> decline_or(StorageResult<T>& r) {
  TRY(absorb_search_error(std::move(r.error())));
  return Opened();
}

// Two blocks spanning "ab" to "cat" and "dog" to "egg" are weighed as 2 blocks with 5 + 6 = 11
// term bytes.
uint64_t ranged_weight(const text_v3::Footer& footer) {
  uint64_t term_bytes = 0;
  for (const auto& d : footer.dictionary_blocks) {
    term_bytes = sat_add(term_bytes, sat_add(d.first_term.size(), d.last_term.size()));
  }
  return text_index_memory_weight(footer.dictionary_blocks.size(), term_bytes);
}

StorageResult<Opened> open_ranged(const Snapshot& snap, const std::string& key,
                                  std::shared_ptr<PinnedObjectRangeSource> source, uint64_t size,
                                  SearchWorkspacePool& pool) {
  SearchBlockCache blocks = search_block_cache(snap, CacheKind::TextIndex, *source);
  auto segment = text_v3::open_text_v3_segment(source, size, &pool, blocks);
  if (!segment) return decline_or(segment);
  // Shared ownership lets the cache entry and the caller hold one segment, so the caller's stays
  // valid after an eviction.
  auto shared = std::make_shared<const text_v3::TextV3Segment>(std::move(*segment));
  if (const auto& cache = snap.shared_caches()) {
    // A refusal leaves the segment uncached, which is no error.
    (void)cache->insert_text_index(key, std::make_shared<const CachedRanged>(shared),
                                   ranged_weight(shared->footer));
  }
  return LegacyTextIndex{std::move(shared), nullptr};
}

StorageResult<Opened> open_whole(const Snapshot& snap, const SstDescriptor& sst,
                                 const std::string& key, const ObjectPath& object,
                                 const TextIndexSstStats& stats, SearchWorkspacePool& pool) {
  const std::shared_ptr<SharedCache>& cache = snap.shared_caches();
  if (cache) {
    // Another search may have decoded it meanwhile.
    if (Opened hit = cached(*cache, key, false)) return hit;
    const uint64_t capacity = cache->budget(CacheKind::TextIndex);
    // Estimated from the descriptor alone, so a body too large for the cache is refused before any
    // of it is read.
    const uint64_t estimate = SharedCache::entry_weight(
        CacheKind::TextIndex, key, text_index_weight(sst.size_bytes, stats.doc_count));
    if (estimate > capacity) {
      // Offering nothing at that weight counts the oversize refusal.
      (void)cache->insert_text_index(key, nullptr,
                                     text_index_weight(sst.size_bytes, stats.doc_count));
      // A missing object must decline whatever its recorded size, so existence is settled before
      // the capacity error is raised.
      TRY_ASSIGN(const bool exists, index_object_exists(snap, object));
      if (!exists) return Opened();
      return std::unexpected(StorageError::cache_capacity("full-text", key, estimate, capacity));
    }
  }
  TRY_ASSIGN(const auto bytes, read_index_object(snap, sst));
  if (!bytes) return Opened();
  const ByteView view(bytes->data(), bytes->size());
  // Measure first: nothing is sized before the bytes prove it and the
  // workspace holds room for it.
  auto heap = text_v2::measure_text_index_body(view);
  if (!heap) return decline_or(heap);
  // The lease covers the raw bytes and the decoded body together, since both are in memory at
  // once, and lasts until this function returns.
  TRY_ASSIGN(SearchWorkspaceLease lease,
             pool.acquire(kLegacyTextOpenLabel, sat_add(*heap, bytes->size())));
  auto body = text_v2::decode_text_index_body(view);
  if (!body) return decline_or(body);
  auto decoded = std::make_shared<DecodedTextBody>();
  // The copy is taken before the body is moved below, and only the copy is sorted: postings name
  // documents by their place in body.doc_ids, so that list must keep its order.
  decoded->sorted_doc_ids = body->doc_ids;
  std::sort(decoded->sorted_doc_ids.begin(), decoded->sorted_doc_ids.end());
  decoded->body = std::move(*body);
  std::shared_ptr<const DecodedTextBody> shared = std::move(decoded);
  if (cache) {
    // Never weigh a body below what it was measured to take.
    const uint64_t value_weight =
        std::max(text_index_weight(bytes->size(), shared->body.doc_count), *heap);
    const uint64_t weight = SharedCache::entry_weight(CacheKind::TextIndex, key, value_weight);
    const uint64_t capacity = cache->budget(CacheKind::TextIndex);
    // This can refuse a body the estimate let through, because the value weighs at least its
    // measured heap: a size rule of 10 and a heap of 14 give 14.
    if (weight > capacity) {
      (void)cache->insert_text_index(key, nullptr, value_weight);  // counts the refusal
      return std::unexpected(StorageError::cache_capacity("full-text", key, weight, capacity));
    }
    (void)cache->insert_text_index(key, std::make_shared<const CachedDecoded>(shared),
                                   value_weight);
  }
  return LegacyTextIndex{nullptr, std::move(shared)};
}

}  // namespace

StorageResult<std::optional<LegacyTextIndex>> open_legacy_text_index(const Snapshot& snap,
                                                                     const SstDescriptor& sst,
                                                                     SearchWorkspacePool& pool) {
  auto object = snap.object_key(sst.path);
  if (!object) return Opened();  // the path would leave the namespace
  const std::string key = object->str();
  if (const auto& cache = snap.shared_caches()) {
    if (Opened hit = cached(*cache, key, true)) return hit;
  }
  const auto* stats = std::get_if<TextIndexSstStats>(&sst.kind_specific);
  if (!stats) return Opened();
  TRY_ASSIGN(auto source, open_search_object_source(snap, sst));
  if (!source) return Opened();
  const uint64_t size = source->meta().size;
  // The min keeps the range inside a very short object, whose answer is then shorter than the
  // magic and declines below.
  auto magic = source->read_range(0, std::min<uint64_t>(size, text_v3::kMagicBytes));
  if (!magic) return decline_or(magic);
  if (magic->size() != text_v3::kMagicBytes) return Opened();
  if (magic->view() == text_v3::kMagic)
    return open_ranged(snap, key, std::move(source), size, pool);
  if (magic->view() == text_v2::kMagic) return open_whole(snap, sst, key, *object, *stats, pool);
  return Opened();
}

}  // namespace tavrin
