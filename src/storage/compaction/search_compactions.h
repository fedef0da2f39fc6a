// The search work at the end of a compaction's prepare phase, after its
// Nodes and edge work:
//
// - the physical Search-LSM compactions: the planned DeltaRuns and
//   BasePrefixes run, each output is validated, rebased against the basis
//   and checked on a projected copy of it, and its artifact uploaded before
//   it is recorded in `search_compactions`;
// - legacy adoption: every index without a Search-LSM state in the
//   projected manifest adopts a barrier object already in the store, or has
//   its single current legacy base registered as a new generation's base,
//   with a new barrier object.
//
// Nothing is published here; the install rebases and publishes. Uploaded
// objects of a pass that fails later are left for the orphan sweep.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "storage/manifest/manifest.h"
#include "storage/object_store/namespace_handle.h"
#include "storage/search/compaction/plan.h"
#include "storage/search/compaction/prepared_output.h"
#include "storage/storage_error.h"

namespace tavrin {

struct CompactionBasis;
struct CompactionPrepared;

namespace search_prepare_msg {
// Invariant.
inline constexpr std::string_view kGenerationGone = "prepared Search-LSM generation disappeared";
inline constexpr std::string_view kProjectedInvalid =
    "prepared physical Search-LSM output failed projected validation: {}";
inline constexpr std::string_view kMissingArtifact =
    "Search-LSM compaction output is missing its immutable artifact";
inline constexpr std::string_view kFileWithoutDescriptor =
    "Search-LSM compaction file has no output descriptor";
inline constexpr std::string_view kArtifactLength =
    "Search-LSM compaction artifact length disagrees with its descriptor";
inline constexpr std::string_view kBarrierEncode = "barrier encode failed: {}";
inline constexpr std::string_view kInvalidForRewrite =
    "cannot prepare a Nodes rewrite from invalid Search-LSM state: {}";
}  // namespace search_prepare_msg

// An index entering the Search-LSM catalog at install: its new state, its
// barrier's descriptor, and whether this pass wrote that barrier object
// (false: an existing barrier was verified and adopted).
struct LegacySearchAdoption {
  SearchLsmState state;
  SstDescriptor barrier;
  bool barrier_new = false;

  bool operator==(const LegacySearchAdoption&) const = default;
};

// The executors of the physical plans (replaceable, so the orchestration
// can be tested on its own). A DeltaRun gets its plan, the namespace and
// the basis manifest (delta_run_text.h, delta_run_vector.h); the BasePrefix every BasePrefix plan
// of the pass at once (one pass over the basis Nodes SSTs, base_prefix.h). An unset executor leaves
// its plans unrun (no output).
struct SearchCompactionExecutors {
  using DeltaRun = std::function<StorageResult<PreparedSearchCompaction>(
      const SearchLsmCompactionPlan&, const NamespaceHandle&, const Manifest&, const Env&)>;
  using BasePrefix = std::function<StorageResult<std::vector<PreparedSearchCompaction>>(
      const NamespaceHandle&, const Manifest&, std::vector<SearchLsmCompactionPlan>, const Env&)>;
  DeltaRun text_delta_run;
  DeltaRun vector_delta_run;
  BasePrefix base_prefix;
};

// The executors the pass runs by default.
SearchCompactionExecutors default_search_compaction_executors();

// The pass's work decision for search: a legacy base ready to be adopted,
// or a physical plan (a planning failure counts as work: the prepare phase
// meets it and reports it).
bool search_compaction_has_work(const Manifest& basis, const Env& env = process_env());

// Runs `plans` (those of rebuilt indexes already dropped) and records their
// outputs in `out` (search_compactions, removed_sst_ids, new_ssts).
StorageResult<void> run_physical_search_compactions(const CompactionBasis& basis,
                                                    std::vector<SearchLsmCompactionPlan> plans,
                                                    const SearchCompactionExecutors& executors,
                                                    CompactionPrepared& out, const Env& env);

// Step 4 of the above for one output: validation, the rebase and projected
// check against the basis, the artifact's checks and upload. False when the
// rebase abandoned the output (nothing uploaded, nothing to record).
StorageResult<bool> check_and_upload_search_output(const CompactionBasis& basis,
                                                   PreparedSearchCompaction& output);

// The legacy adoption step over the manifest projected from `out`; fills
// legacy_adoptions and unadopted_legacy_indexes, and appends the barriers
// it drops to removed_sst_ids.
StorageResult<void> adopt_legacy_search_indexes(const CompactionBasis& basis,
                                                CompactionPrepared& out, const Env& env);

// The prepare phase's search work after the Nodes and edge steps: drops the
// plans of rebuilt indexes, runs the rest, adopts legacy bases, checks the
// basis catalog when a Nodes rewrite relies on it, and records the build
// state of every BasePrefix output.
StorageResult<void> prepare_search_work(const CompactionBasis& basis,
                                        std::vector<SearchLsmCompactionPlan> plans,
                                        const SearchCompactionExecutors& executors,
                                        CompactionPrepared& out, const Env& env);

}  // namespace tavrin
