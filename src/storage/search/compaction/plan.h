// Planning of physical Search-LSM compactions: for each active search index
// of a captured manifest, no work, a DeltaRun (merge the last
// compact_segments deltas into one delta) or a BasePrefix (fold every
// segment from segment 0 into a new base). Reads only the manifest and the
// policy; does no I/O.
//
// Also the two predicates a compaction pass asks about search work besides
// physical compaction: whether a pre-Search-LSM index is served by a
// current artifact, and whether any declared index needs a build, adoption
// or activation step.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "storage/manifest/manifest.h"
#include "storage/search/compaction/policy.h"
#include "storage/storage_error.h"

namespace tavrin {

enum class SearchLsmSelection : uint8_t { BasePrefix = 0, DeltaRun = 1 };

struct SearchLsmCompactionPlan {
  SearchLsmState state;                              // as captured
  std::vector<SstDescriptor> selected_descriptors;   // in segment order
  std::vector<SearchEventRange> owned_event_ranges;  // sorted and merged
  uint64_t first_selected_segment = 0;               // 0 for a BasePrefix
  uint64_t coverage_digest = 0;                      // of state.coverage
  uint64_t max_segments = 0;                         // the policy's, at planning
  SearchLsmSelection selection = SearchLsmSelection::DeltaRun;

  bool operator==(const SearchLsmCompactionPlan&) const = default;
};

namespace search_plan_msg {
// Precondition.
inline constexpr std::string_view kInvalidPolicy =
    "Search-LSM compaction policy has invalid segment bounds";
inline constexpr std::string_view kInvalidState =
    "cannot plan physical Search-LSM compaction from invalid state: {}";
// Invariant.
inline constexpr std::string_view kZeroFrontier =
    "active Search-LSM with physical segments has a zero event frontier";
inline constexpr std::string_view kSegmentUnresolved =
    "Search-LSM segment {} is missing or ambiguous during compaction planning";
inline constexpr std::string_view kInvalidDescriptorSet =
    "Search-LSM compaction selected an invalid physical descriptor set";
inline constexpr std::string_view kByteCountOverflow = "Search-LSM delta byte count overflows";
inline constexpr std::string_view kMutationCountOverflow =
    "Search-LSM delta mutation count overflows";
inline constexpr std::string_view kUnknownStatistics =
    "active Search-LSM segment has unknown statistics";
inline constexpr std::string_view kLiveNegative = "Search-LSM live statistics become negative";
inline constexpr std::string_view kLiveOverflow = "Search-LSM live statistics overflow";
inline constexpr std::string_view kNotContiguousPrefix =
    "full-base Search-LSM selection is not one exact contiguous prefix";
inline constexpr std::string_view kSuffixUnderflow = "Search-LSM delta suffix underflow";
inline constexpr std::string_view kDeltaRunIncludesBase =
    "Search-LSM DeltaRun selection would include a base or shadow segment";
inline constexpr std::string_view kNoOwnership =
    "Search-LSM compaction prefix has no valid event ownership";
}  // namespace search_plan_msg

// The check of a manifest's Search-LSM states that planning and
// search_lsm_needs_compaction rely on.
using SearchStatesCheck = std::function<StorageResult<void>(const Manifest&)>;
// The states' own validation (SearchLsmState::validate), its error as an
// Invariant whose message is the validation's text: the default check.
StorageResult<void> validate_search_states(const Manifest& manifest);

// The plans, at most one per active index with segments, ordered vector
// before text, then by index name bytes. Errors: search_plan_msg (the
// policy is checked first, then `check`), or the coverage digest's; nothing
// is returned on error.
StorageResult<std::vector<SearchLsmCompactionPlan>> plan_search_lsm_compaction(
    const Manifest& manifest, const SearchLsmCompactionPolicy& policy,
    const SearchStatesCheck& check = validate_search_states);

// Whether `state` must be folded into a new base. `descriptors` are its
// segments' resolved descriptors, in segment order (as many).
StorageResult<bool> should_base_compact(const SearchLsmState& state,
                                        std::span<const SstDescriptor> descriptors,
                                        const SearchLsmCompactionPolicy& policy);

// The ranges sorted by (start, end) and joined where they overlap or touch.
// Invariant kNoOwnership when there is none or one is empty (start >= end).
StorageResult<std::vector<SearchEventRange>> merge_event_ranges(
    std::vector<SearchEventRange> ranges);
// Its three uses: every segment's ranges then the proven-empty ones (a
// BasePrefix's ownership); the given segments' ranges (a DeltaRun's); the
// current proven-empty ranges then a plan's owned ones (the proof an empty
// DeltaRun leaves).
StorageResult<std::vector<SearchEventRange>> base_prefix_ownership(const SearchLsmState& state);
StorageResult<std::vector<SearchEventRange>> delta_run_ownership(
    std::span<const SearchSegmentRef> selected);
StorageResult<std::vector<SearchEventRange>> empty_delta_run_proof(
    std::span<const SearchEventRange> proven_empty, std::span<const SearchEventRange> owned);

// True when no Search-LSM state of that kind and name exists and the one
// non-barrier artifact of the index reaches `lsn` and carries a build record
// (at `lsn` or later) whose signature is the index's current identity in
// either of its forms. Never fails: anything missing or ambiguous is false.
bool legacy_search_artifact_is_current(const Manifest& manifest, SearchIndexKind kind,
                                       std::string_view index_name, uint64_t lsn);

// True when some declared index (vector indexes first, then text, in
// declaration order) needs a build, an adoption or an activation: its state
// is missing (and no current artifact or build record covers the newest
// Nodes SST), duplicated, building, or the states fail `check`.
bool search_lsm_needs_compaction(const Manifest& manifest,
                                 const SearchStatesCheck& check = validate_search_states);

// The one descriptor of `declared` named `name`; Precondition `missing`
// when there is none or more than one.
template <class Descriptor>
StorageResult<const Descriptor*> find_declared_search_index(const std::vector<Descriptor>& declared,
                                                            std::string_view name,
                                                            std::string_view missing) {
  const Descriptor* found = nullptr;
  for (const Descriptor& d : declared) {
    if (d.name != name) continue;
    if (found) return std::unexpected(StorageError::precondition(std::string(missing)));
    found = &d;
  }
  if (!found) return std::unexpected(StorageError::precondition(std::string(missing)));
  return found;
}

}  // namespace tavrin
