/*
 * Turns a manifest descriptor into an opened vector index object by looking in the shared cache
 * first, then reading the object's leading magic and branching on it. Version 5 goes to a ranged
 * reader, versions 3 and 4 to a whole read and an in-memory decode. When the snapshot has a shared
 * cache, a result that fits is offered to it under the object's key, where the next call finds it.
 * Failures of the magic read, the reader open and the decode pass through absent_or, so only the
 * absent kinds become a null result.
 */
#include "storage/search/read/legacy_vector.h"

#include <algorithm>

#include "storage/cache/cache.h"
#include "storage/search/read/object_access.h"
#include "storage/search/read/read_common.h"
#include "storage/search/read/vector_query.h"

namespace tavrin {

namespace {

using Opened = std::shared_ptr<const VectorIndexObject>;

struct CachedVectorObject final : CacheValue {
  explicit CachedVectorObject(Opened o) : object(std::move(o)) {}
  uint64_t value_weight() const override { return 0; }  // weighed at insert
  Opened object;
};

Opened cached(SharedCache& cache, const std::string& key) {
  const CacheValueHandle v = cache.get(CacheKind::VectorIndex, key);
  // A null handle and an entry of another type both fail the cast and read as a miss. The returned
  // pointer shares ownership, so the object outlives its eviction.
  if (const auto* c = dynamic_cast<const CachedVectorObject*>(v.get())) return c->object;
  return nullptr;
}

// Absent on the absent kinds (counted as a fallback); every other error
// stays one.
StorageResult<Opened> absent_or(StorageError e) {
  TRY(absorb_search_error(std::move(e)));
  return Opened();
}

StorageResult<Opened> open_v5(const Snapshot& snap, const std::string& key,
                              std::shared_ptr<PinnedObjectRangeSource> source, uint64_t size,
                              SearchWorkspacePool& pool) {
  // Built while source is still held here, since the next statement moves it into the reader.
  SearchBlockCache pages = search_block_cache(snap, CacheKind::VectorIndex, *source);
  auto reader = VectorV5Reader::open(std::move(source), size, &pool, pages);
  if (!reader) return absent_or(std::move(reader.error()));
  // Copies the reader pointer instead of moving it, because the reader is measured below.
  auto object = std::make_shared<const VectorIndexObject>(VectorIndexObject{nullptr, *reader});
  if (const auto& cache = snap.shared_caches()) {
    const uint64_t resident = vector_v5_resident_bytes(**reader);
    // Too large for the cache: used uncached. A refusal by the cache's path
    // registry is no error either.
    if (SharedCache::entry_weight(CacheKind::VectorIndex, key, resident) <=
        cache->budget(CacheKind::VectorIndex)) {
      (void)cache->insert_vector_index(key, std::make_shared<const CachedVectorObject>(object),
                                       resident);
    }
  }
  return object;
}

StorageResult<Opened> open_graph(const Snapshot& snap, const SstDescriptor& sst,
                                 const std::string& key, const ObjectPath& object_key,
                                 const VectorGraphSstStats& stats, SearchWorkspacePool& pool) {
  const std::shared_ptr<SharedCache>& cache = snap.shared_caches();
  const uint64_t estimate = vector_index_weight(sst.size_bytes, stats.point_count, stats.dim);
  if (cache) {
    // The caller has already looked, but a concurrent open may have filled the entry since; a hit
    // here saves the read and the decode.
    if (Opened hit = cached(*cache, key)) return hit;
    const uint64_t capacity = cache->budget(CacheKind::VectorIndex);
    const uint64_t weight = SharedCache::entry_weight(CacheKind::VectorIndex, key, estimate);
    if (weight > capacity) {
      // Offering nothing at that weight counts the oversize refusal.
      (void)cache->insert_vector_index(key, nullptr, estimate);
      // A missing object must stay absent even when its descriptor claims an oversized graph, so
      // existence is settled before the capacity error is returned.
      TRY_ASSIGN(const bool exists, index_object_exists(snap, object_key));
      if (!exists) return Opened();
      return std::unexpected(StorageError::cache_capacity("vector", key, weight, capacity));
    }
  }
  TRY_ASSIGN(const auto bytes, read_index_object(snap, sst));
  if (!bytes) return Opened();
  // What the decoded graph may take, from its actual length as well as from
  // the descriptor's figures (which a damaged catalog may understate).
  const uint64_t decoded_estimate =
      std::max(estimate, vector_index_weight(bytes->size(), stats.point_count, stats.dim));
  // The lease is held to the end of the function, so the pool is charged through both the decode
  // and the cache insert.
  TRY_ASSIGN(SearchWorkspaceLease lease, pool.acquire(kVectorObjectOpenLabel, decoded_estimate));
  auto graph = decode_vector_graph_body(ByteView(bytes->data(), bytes->size()));
  if (!graph) return absent_or(std::move(graph.error()));
  // The weight can only grow from the earlier estimates: if the descriptor claims 1,000 points and
  // the decode yields 5,000, the larger figure counts. It has to be taken before graph is moved
  // from below.
  const uint64_t weight = std::max(
      decoded_estimate, vector_index_weight(bytes->size(), graph->size(), graph->dimension));
  auto object = std::make_shared<const VectorIndexObject>(
      VectorIndexObject{std::make_shared<const LoadedVectorGraph>(std::move(*graph)), nullptr});
  if (cache) {
    // Weighed by the decoded estimate: an object's length understates what
    // its decoded graph holds several times over.
    const VectorInsertOutcome out =
        cache->insert_vector_index(key, std::make_shared<const CachedVectorObject>(object), weight);
    // Only too_heavy fails the open; after any other outcome the caller still gets the decoded
    // object, cached or not.
    if (out.too_heavy) {
      return std::unexpected(
          StorageError::cache_capacity("vector", key, out.weight, out.search_budget));
    }
  }
  return object;
}

}  // namespace

StorageResult<std::shared_ptr<const VectorIndexObject>> open_vector_index_object(
    const Snapshot& snap, const SstDescriptor& sst, SearchWorkspacePool& pool) {
  auto object_key = snap.object_key(sst.path);
  if (!object_key) return Opened();  // the path would leave the namespace
  const std::string key = object_key->str();
  if (const auto& cache = snap.shared_caches()) {
    if (Opened hit = cached(*cache, key)) return hit;
  }
  const auto* stats = std::get_if<VectorGraphSstStats>(&sst.kind_specific);
  if (!stats) return Opened();
  TRY_ASSIGN(auto source, open_search_object_source(snap, sst));
  if (!source) return Opened();
  const uint64_t size = source->meta().size;
  // Too short to hold a magic, so the range read below never asks for bytes past the end.
  if (size < kVectorV5Magic.size()) return Opened();
  auto magic = source->read_range(0, kVectorV5Magic.size());
  if (!magic) return absent_or(std::move(magic.error()));
  if (magic->size() != kVectorV5Magic.size()) return Opened();
  if (magic->view() == kVectorV5Magic) return open_v5(snap, key, std::move(source), size, pool);
  if (magic->view() == kVectorGraphMagicV3 || magic->view() == kVectorGraphMagicV4) {
    // The source served only to read the magic; open_graph fetches the whole object again through
    // the snapshot.
    return open_graph(snap, sst, key, *object_key, *stats, pool);
  }
  return Opened();
}

}  // namespace tavrin
