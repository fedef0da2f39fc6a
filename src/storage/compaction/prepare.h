// The prepare phase of a compaction pass: runs WITHOUT the writer mutex on
// a basis copied under it, plans every (kind, scope) group of the basis,
// rewrites the Nodes scopes that have a plan (a k-way merge into one new
// SST, or a refresh of a single SST's node access bundle), hands planned
// edge groups to the installed edge rewrite, and uploads everything it
// writes create-only. It never writes a manifest and never deletes: what it
// uploaded stays invisible until an install publishes it, and is left for
// the orphan sweep when the pass is abandoned.
//
// Search work: when the Search-LSM catalog asks for a build and the
// namespace has one Nodes scope, the authoritative rewrite feeds every
// search index's base builder and replaces its bases (search_bases).
// Search work (search_compactions.h) follows the Nodes and edge work: the
// planned physical Search-LSM compactions, then legacy adoption.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/uuid.h"
#include "storage/compaction/coverage_rebase.h"
#include "storage/compaction/edge_rewrite.h"
#include "storage/compaction/search_compactions.h"
#include "storage/manifest/manifest.h"
#include "storage/manifest/manifest_store.h"
#include "storage/object_store/namespace_handle.h"
#include "storage/storage_error.h"

namespace tavrin {

namespace prepare_msg {
inline constexpr std::string_view kEmptyNonAuthoritative =
    "non-authoritative node compaction produced an empty output";
inline constexpr std::string_view kBundleRows =
    "rebuilt node access bundle row count differs from parent Nodes SST";
}  // namespace prepare_msg

// What the pass copies under the writer mutex.
struct CompactionBasis {
  NamespaceHandle ns;
  WriterIdentity writer;
  Manifest manifest;
};

using SearchIndexKey = std::pair<SearchIndexKind, std::string>;

// The outcome of a prepare phase, what the install applies.
struct CompactionPrepared {
  std::vector<SstDescriptor> new_ssts;
  std::vector<Uuid> removed_sst_ids;
  Schema schema;
  std::vector<VectorIndexDescriptor> vector_indexes;
  std::vector<TextIndexDescriptor> text_indexes;
  std::vector<SearchLsmState> search_lsm;
  std::vector<NodesRewrite> nodes_rewrites;
  std::vector<PreparedSearchCompaction> search_compactions;
  std::vector<SearchIndexBuildState> rebuilt_search_indexes;
  std::vector<SearchIndexBuildState> base_compaction_builds;
  std::vector<SearchIndexKey> unadopted_legacy_indexes;
  std::vector<LegacySearchAdoption> legacy_adoptions;
  std::vector<SearchIndexKey> superseded_search_indexes;
  uint64_t bloom_sidecars_written = 0;
  uint64_t basis_version = 0;

  // Nothing for an install to apply.
  bool empty() const {
    return removed_sst_ids.empty() && legacy_adoptions.empty() && unadopted_legacy_indexes.empty();
  }
};

struct CompactionPolicy {
  uint64_t base_bytes = 0;
  uint64_t level_ratio = 0;
};

// Fewer than two Nodes scopes in the manifest.
bool single_nodes_scope(const Manifest& manifest);

// Fewer than two Nodes scopes and the Search-LSM catalog asks for a
// build: an authoritative Nodes rewrite then rebuilds every search base.
bool force_search_rebuild(const Manifest& manifest);

// The pass's work decision on the basis: true when some Nodes group has a
// plan, or (with an edge rewrite) some edge group has a leveled plan.
bool compaction_has_work(const Manifest& basis, const CompactionPolicy& policy, bool edges);

// The phase itself. Errors: Fenced when the writer's epoch is below the
// basis epoch (before anything else); every step's error unchanged.
StorageResult<CompactionPrepared> prepare_compaction(
    const CompactionBasis& basis, const CompactionPolicy& policy, const EdgeRewrite& edge_rewrite,
    const Env& env = process_env(),
    const SearchCompactionExecutors& search = default_search_compaction_executors());

}  // namespace tavrin
