// The opened edge SST readers of one snapshot. Opening a PagedEdgeReader
// costs a HEAD and a tail read, so every edge read of a snapshot asks for its
// reader here: the snapshot's edge reader cache (a BoundedCache of at most
// kEdgeReaderCacheMaxEntries readers within TAVRIN_SNAPSHOT_EDGE_READER_
// CACHE_MAX_BYTES, least recently used out first) holds the readers it
// opened. A miss there asks the client's shared cache (kind EdgeReader, under
// its budget and path registry), which keeps the readers of the objects the
// current manifest lists for every later snapshot: an object never changes
// under its path, so its reader never goes stale. Only a miss in both opens.
#pragma once

#include <memory>

#include "storage/object_store/paths.h"
#include "storage/read/snapshot.h"
#include "storage/sst/edges/paged_reader.h"
#include "storage/storage_error.h"

namespace tavrin {

// Corrupted detail of a HEAD that answers for another object.
inline constexpr std::string_view kEdgeHeadUnexpectedLocation =
    "edge HEAD returned metadata for unexpected location {}";
// Corrupted detail of an edge SST whose header names another edge type or
// direction than its manifest entry: the entry's edge type (its scope), then
// "forward" or "inverse".
inline constexpr std::string_view kEdgeSstForeign =
    "edge SST is not of edge type '{}' in the {} direction its manifest entry gives";
// What a cached reader is charged besides its retained bytes and key.
inline constexpr uint64_t kEdgeReaderEntryOverhead = 256;

// What the readers a snapshot opens keep of verified pages in `cache`
// (PagedEdgeReader::keep_pages_in): whole pages while the snapshot's edge
// SSTs fit in half the edge-stream budget, 4 KiB units beyond.
uint64_t edge_page_unit(const Snapshot& snapshot, const SharedCache& cache);

// The reader of the edge SST at `key` (a full object key). A miss HEADs the
// object (the store's error on failure; Corrupted when the answer names
// another location) and opens the reader through the range cache; no lock is
// held meanwhile, and nothing is cached on failure. A reader heavier than the
// budget is returned uncached. Thread-safe.
StorageResult<std::shared_ptr<const PagedEdgeReader>> fetch_paged_edge_reader(
    const Snapshot& snapshot, const ObjectPath& key);

// The reader of the edge SST that `sst` (an EdgesFwd or EdgesInv entry of the
// snapshot's manifest) names, as fetch_paged_edge_reader gives it, once its
// header is checked against the entry. Errors: object_key's and
// fetch_paged_edge_reader's; Corrupted at the object key, kEdgeSstForeign,
// when the object holds another edge type or direction (its path names
// another SST's object).
StorageResult<std::shared_ptr<const PagedEdgeReader>> fetch_edge_sst_reader(
    const Snapshot& snapshot, const SstDescriptor& sst);

// The header check of fetch_edge_sst_reader, for reads that decode the
// object themselves; `key` names it in the error.
StorageResult<void> check_edge_sst_header(const EdgeSstHeader& header, const SstDescriptor& sst,
                                          const ObjectPath& key);

}  // namespace tavrin
