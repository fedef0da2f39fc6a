// How the search reads reach the objects of a search index: whole reads,
// existence tests, pinned range sources and the barrier loads that prove a
// manifest's SearchLsmState and the objects it names belong together.
//
// One rule for all of them: a missing, replaced or damaged object is absent
// (or unusable), never an error, so that the caller can take its fallback
// path. Only other storage errors and query interruptions (Cancelled,
// Timeout) come back as errors.
//
// Every key taken from a descriptor's `path` goes through object_path_join:
// a path that would leave the namespace reads as absent.
//
// All operations are synchronous on the calling thread, take no lock of
// their own and may run on any number of threads over one snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/shared_bytes.h"
#include "core/uuid.h"
#include "storage/cache/pinned_range_source.h"
#include "storage/cache/search_block_cache.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/manifest/sst_index.h"
#include "storage/object_store/object_path.h"
#include "storage/read/snapshot.h"
#include "storage/storage_error.h"

namespace tavrin {

// The store's not-found or precondition-failed condition.
bool is_store_absent(const StorageError& e);
// The "absent" kinds of a search read: the store's not-found and
// precondition-failed conditions and the kinds Corrupted and Invariant. A
// search meeting one falls back; any other error ends the query.
bool is_search_absent(const StorageError& e);

// The object of `sst` read whole through the snapshot's object cache (after
// the query-limit test). Absent on the absent kinds, a path leaving the
// namespace included. The length is not checked here.
StorageResult<std::optional<SharedBytes>> read_index_object(const Snapshot& snap,
                                                            const SstDescriptor& sst);

// Whether an object is stored at `key` (a full key, already joined). Runs the
// query-limit test first; false only on not-found or precondition-failed.
StorageResult<bool> index_object_exists(const Snapshot& snap, const ObjectPath& key);

// A pinned range source over the object of `sst`, bound to the version the
// HEAD found, whose location is the requested key and whose size is exactly
// `size_bytes`. Null when absent (missing object, other size or location,
// key leaving the namespace, an absent kind from the open). Runs the
// query-limit test first; costs one HEAD.
StorageResult<std::shared_ptr<PinnedObjectRangeSource>> open_search_object_source(
    const Snapshot& snap, const SstDescriptor& sst);

// The block cache of the object `source` reads, in the snapshot's shared
// caches under `kind` and the object's key, bound to the version the source
// pinned; one that caches nothing when the snapshot has no shared cache.
SearchBlockCache search_block_cache(const Snapshot& snap, CacheKind kind,
                                    const PinnedObjectRangeSource& source);

// What the legacy base searches may read for one index.
struct LegacyBaseLookup {
  enum class Kind : uint8_t {
    // The legacy base path cannot be used for this index.
    Unusable,
    // No Search-LSM state: the single legacy index SST at `position` may be
    // read without a barrier.
    Unbarriered,
    // An adopted legacy base whose barrier was verified: `base` is a copy of
    // the state's base segment, `position` that segment's SST descriptor.
    Verified,
  };
  Kind kind = Kind::Unusable;
  SstPosition position = 0;
  std::optional<SearchSegmentRef> base;

  static LegacyBaseLookup unusable() { return {}; }
  bool operator==(const LegacyBaseLookup&) const = default;
};

// The legacy base lookup of the legacy searches (text v3 and vector v5
// bases), for the index (kind, name) of `snap`'s manifest:
// - no Search-LSM state and exactly one index SST of its kind scoped to the
//   name, not stale against the Nodes SSTs: Unbarriered at its position;
// - one active state whose only segment is a complete legacy base of its
//   kind, whose barrier (the first descriptor with its id) reads whole, has
//   the descriptor's size and verifies against the state, and whose base
//   descriptor is listed: Verified;
// - anything else, a missing or damaged barrier included: Unusable.
// Errors are the non-absent ones of the barrier read only.
StorageResult<LegacyBaseLookup> load_search_lsm_barrier(const Snapshot& snap, SearchIndexKind kind,
                                                        std::string_view index_name);

// The query-side barrier load: true when exactly one SST descriptor of the
// snapshot's manifest has id `barrier_id`, of the kind of `state` (TextIndex
// or VectorGraph) and scoped to its index, and its object, read whole through
// a pinned source and the range cache, has `size_bytes` bytes and verifies
// against `state`. Every doubt about the barrier is false; errors are the
// non-absent ones only.
StorageResult<bool> load_search_lsm_barrier_for_query(const Snapshot& snap,
                                                      const SearchLsmState& state,
                                                      const Uuid& barrier_id);

}  // namespace tavrin
