// What a search index is made of, as the read and flush paths need to know
// it: a readable Search-LSM state, a state whose only segment is an adopted
// legacy base, a lone pre-Search-LSM artefact, or why nothing is usable; and
// whether a legacy artefact may miss nodes written after it was built.
//
// Pure functions of an immutable manifest: no locks, no object I/O, any
// thread. Resolution never fails: every defect is an unresolved reason, and
// the staleness tests answer true (do not use the index) when a fact they
// need is missing.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "storage/manifest/manifest.h"
#include "storage/manifest/manifest_view.h"

namespace tavrin {

// Above this many segments a state is not read.
inline constexpr size_t kSearchLsmMaxReadSegments = 32;

enum class SearchIndexUnresolvedReason : uint8_t {
  Missing,          // no state and no legacy artefact
  AmbiguousLegacy,  // no state, several legacy artefacts
  NotActive,        // the state is still building
  Invalid,          // two states share kind and name, or the manifest fails validation
  Unsupported,      // a shadow-only segment, or segment formats no query path reads
  TooManySegments,  // more than kSearchLsmMaxReadSegments segments
};

// A Search-LSM state the query paths can read (its barrier is always set:
// validation requires it of an active state).
struct SearchIndexActive {
  SearchLsmState state;
  Uuid compat_barrier_sst_id;
};
// An active state whose only segment is a legacy base.
struct SearchIndexLegacyBase {
  SearchLsmState state;
  Uuid base_sst_id;
  Uuid compat_barrier_sst_id;
};
// No state; exactly one SST of the index's kind scoped to its name.
struct SearchIndexLegacy {
  Uuid sst_id;
};
struct SearchIndexUnresolved {
  SearchIndexUnresolvedReason reason;
};
using SearchIndexResolution = std::variant<SearchIndexActive, SearchIndexLegacyBase,
                                           SearchIndexLegacy, SearchIndexUnresolved>;

// Resolves (kind, index name) on `manifest`; validates the whole manifest
// (SearchLsmState::validate) whenever one active state is found.
SearchIndexResolution resolve_search_index_state(const Manifest& manifest, SearchIndexKind kind,
                                                 std::string_view index_name);

// True when the vector query must not use index `index_name` and must scan
// exactly instead: the index is unresolved for any reason but Missing, or it
// is a legacy artefact (or missing) that legacy_search_index_is_stale finds
// stale.
bool vector_index_needs_fallback(const ManifestView& view, std::string_view index_name);

// True when the legacy artefacts of (sst_kind, index_name) (VectorGraph or
// TextIndex) may miss nodes of a Nodes SST written after the oldest of them:
// one scoped to the index's label, or unscoped holding that label (or not
// saying which labels it holds), or whose NodeId range meets an older
// artefact's. Without artefacts: true when any Nodes SST exists.
bool legacy_search_index_is_stale(const ManifestView& view, std::string_view index_name,
                                  SstKind sst_kind);

}  // namespace tavrin
