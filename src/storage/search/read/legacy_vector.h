// Opening a vector index object the manifest lists for an index (an SST
// descriptor of kind VectorGraph): an older graph object ("TAVRVG03",
// "TAVRVG04"), read whole and decoded into memory, or a version 5 base
// segment ("TAVRVG05"), opened for ranged reads (its head, tail and footer
// only). Opened objects are shared between queries through the vector-index
// kind of the snapshot's shared cache, under the object's key.
//
// Missing objects, objects of another size than the descriptor says, objects
// of another kind (unknown magic, too short, a version 6 delta) and objects
// that fail to decode are absent, never errors. Errors: store failures of
// other kinds, Cancelled, Timeout, QueryWorkspaceExceeded and CacheCapacity
// for a graph that cannot fit the shared search-index cache.
//
// A graph is weighed in the cache by the size it is estimated to take once
// decoded (vector_index_weight), never by its object length, so the cache's
// budget holds. Opening
// is charged to the search workspace pool while it runs.
#pragma once

#include <cstdint>
#include <memory>

#include "storage/manifest/sst_descriptor.h"
#include "storage/read/snapshot.h"
#include "storage/search/workspace/workspace_pool.h"
#include "storage/sst/vector/graph_object.h"
#include "storage/sst/vector/v5/reader.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr const char* kVectorObjectOpenLabel = "vector index open";

// An opened vector index object: exactly one of the two is set. Immutable.
struct VectorIndexObject {
  std::shared_ptr<const LoadedVectorGraph> graph;
  std::shared_ptr<const VectorV5Reader> v5;
};

// The object behind `sst` (a descriptor of `snap`'s manifest), or null when
// absent. `pool` pays for the open while it runs.
StorageResult<std::shared_ptr<const VectorIndexObject>> open_vector_index_object(
    const Snapshot& snap, const SstDescriptor& sst,
    SearchWorkspacePool& pool = SearchWorkspacePool::global());

}  // namespace tavrin
