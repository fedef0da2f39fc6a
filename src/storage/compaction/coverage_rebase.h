// The Search-LSM coverage rebase of Nodes rewrites, run by the install:
// every search state that covered a rewrite's input Nodes SSTs must, in the
// manifest that installs the rewrite, cover its output instead. It checks
// that the catalog only grew by appends since prepare and replaces the
// inputs' coverage entries by one logical-rewrite entry for the output.
// Pure: reads no object, changes nothing but its result.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "storage/manifest/search_lsm_state.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/search/lsm/state_advance.h"
#include "storage/storage_error.h"

namespace tavrin {

namespace rebase_msg {
// Precondition.
inline constexpr std::string_view kGenerationSet =
    "abandoning prepared compaction: Search-LSM generation set changed after prepare";
inline constexpr std::string_view kActiveUncovered =
    "abandoning prepared compaction: active Search-LSM '{}' did not cover Nodes input {} at "
    "prepare time";
inline constexpr std::string_view kPartialCoverage =
    "abandoning prepared compaction: Building Search-LSM '{}' has partial coverage for the "
    "selected Nodes inputs";
inline constexpr std::string_view kCoverageChanged =
    "abandoning prepared compaction: Nodes input coverage {} changed after prepare";
inline constexpr std::string_view kOutputCovered =
    "abandoning prepared compaction: Nodes output UUID {} already has unrelated coverage";
inline constexpr std::string_view kInputsDisappeared =
    "abandoning prepared compaction: captured Nodes inputs disappeared from coverage";
inline constexpr std::string_view kNotAppendOnly = kSearchStateNotAppendOnly;
// Invariant.
inline constexpr std::string_view kDuplicateCoverage =
    "captured Search-LSM has duplicate Nodes coverage";
inline constexpr std::string_view kNoEventRange =
    "Nodes rewrite input coverage has no valid event range";
}  // namespace rebase_msg

// One Nodes rewrite as the prepare phase saw it: the input descriptors it
// replaces and its output (none when every row was dropped).
struct NodesRewrite {
  std::vector<SstDescriptor> inputs;
  std::optional<SstDescriptor> output;
};

// The digest of an ordered list of coverage entries (the search
// subsystem's; it frames the logical-rewrite entry).
using CoverageDigest = std::function<StorageResult<uint64_t>(std::span<const SearchCoverage>)>;

// check_append_only_advance and coalesce_event_ranges: search/lsm/state_advance.h.

// The states that at least one rewrite changes, rebased onto `current`, in
// captured order. `captured` and `current` exclude the indexes the pass
// rebuilt. Empty when there is no rewrite.
StorageResult<std::vector<SearchLsmState>> rebase_nodes_rewrite_coverage(
    std::span<const SearchLsmState> captured, std::span<const SearchLsmState> current,
    std::span<const NodesRewrite> rewrites, const CoverageDigest& digest);

}  // namespace tavrin
