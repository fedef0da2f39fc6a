// Opening the legacy base of a full-text index: a ranged text v3 segment
// ("TAVRFT03": only its head, tail and footer are read here; blocks are read
// by range later) or a whole-body object ("TAVRFT02": read whole and decoded
// into memory).
//
// Either form is kept in the text-index kind of the snapshot's shared cache
// under the object's key, so later searches of the same object read nothing.
// A decoded body is admitted only if it fits the shared search-index cache:
// one that cannot fit fails with CacheCapacity instead of being decoded for
// one use. A missing, replaced or damaged object declines (no answer), so
// that the caller takes its general path; store failures of other kinds,
// Cancelled, Timeout, CacheCapacity and QueryWorkspaceExceeded are errors.
//
// Opening is charged to the search workspace pool while it runs: the footer
// of a ranged segment and the decoding of a body reserve what they can
// take, measured from the bytes before anything is sized.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "storage/cache/cache.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/read/snapshot.h"
#include "storage/search/workspace/workspace_pool.h"
#include "storage/sst/text/v2/format.h"
#include "storage/sst/text/v3/reader.h"
#include "storage/storage_error.h"

namespace tavrin {

// Workspace label of the reservations of an open.
inline constexpr const char* kLegacyTextOpenLabel = "legacy full-text open";

// A decoded "TAVRFT02" body with its document ids sorted, for membership
// tests.
struct DecodedTextBody {
  text_v2::TextIndexBody body;
  std::vector<NodeId> sorted_doc_ids;
};

// The opened base: exactly one of the two is set. Immutable and shared with
// the cache.
struct LegacyTextIndex {
  std::shared_ptr<const text_v3::TextV3Segment> ranged;
  std::shared_ptr<const DecodedTextBody> decoded;
};

// The base behind `sst` (a descriptor of `snap`'s manifest), or nullopt when
// it declines. `pool` pays for the open while it runs.
StorageResult<std::optional<LegacyTextIndex>> open_legacy_text_index(
    const Snapshot& snap, const SstDescriptor& sst,
    SearchWorkspacePool& pool = SearchWorkspacePool::global());

}  // namespace tavrin
