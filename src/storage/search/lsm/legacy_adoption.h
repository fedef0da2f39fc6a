// Moving search indexes into and out of the Search-LSM catalog: adopting a
// pre-Search-LSM artefact (a text v3 or vector v5 SST) as the base of a new
// generation (here), and retiring the states whose catalog signature no
// longer matches the manifest's index descriptors and schema (defined here).
// Both run on the caller's thread over a manifest the caller owns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "storage/manifest/manifest.h"
#include "storage/search/lsm/state_validation.h"

namespace tavrin {

// A new active state of (kind, index_name) whose only segment is the legacy
// SST `legacy_sst_id`, owning one event per Nodes SST of the manifest (the
// Nodes SSTs in id order, each covered by the base). The artefact must be
// the one SST with that id, of the index's kind and scoped to its name, and
// at least as recent as every Nodes SST. Errors name the index (families 1,
// 4 and 6). The manifest is not changed and the new state is not validated:
// the caller inserts it, writes its barrier and validates what it publishes.
SearchLsmResult<SearchLsmState> register_legacy_search_base(
    const Manifest& manifest, SearchIndexKind kind, std::string_view index_name,
    const Uuid& legacy_sst_id, const Uuid& generation_id, const Uuid& barrier_id);

// The first 8 bytes of a legacy base object of the index kind: "TAVRVG05"
// (vector) or "TAVRFT03" (text). Only a base of exactly this format is
// adopted, whatever its descriptor says.
std::string_view legacy_base_magic(SearchIndexKind kind);

// retire_stale_search_builds, the way out of the catalog, is declared with
// SearchLsmState (storage/manifest/search_lsm_state.h).

}  // namespace tavrin
