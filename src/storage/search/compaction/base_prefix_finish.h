// The end of a base build: the builder finished into a spooled object whose
// counts must bind exactly to the winners that were pushed, then the new
// base's catalog entry and level-1 descriptor ("{uuid}-text-index-{name}.ft4"
// or "{uuid}-vector-graph-{name}.vg"); or, when no node was a member, an
// empty output that carries only the finalized winner proof.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "storage/search/compaction/base_feed.h"
#include "storage/search/compaction/prepared_output.h"
#include "storage/sst/vector/v5/external/builder.h"
#include "storage/storage_error.h"

namespace tavrin {

namespace base_finish_msg {
// Invariant.
inline constexpr std::string_view kTextLost = "FT4 Search-LSM builder lost non-empty winner input";
inline constexpr std::string_view kTextBinding =
    "FT4 Search-LSM base footer/count binding disagrees with its winner stream";
inline constexpr std::string_view kVectorCounts =
    "V5 Search-LSM base counts disagree with its winner stream";
}  // namespace base_finish_msg

inline constexpr std::string_view kEnvVectorPageRows = "TAVRIN_VECTOR_PAGE_ROWS";
inline constexpr std::string_view kEnvVectorBranchFactor = "TAVRIN_VECTOR_BRANCH_FACTOR";
inline constexpr std::string_view kEnvVectorPageZstdLevel = "TAVRIN_VECTOR_PAGE_ZSTD_LEVEL";

// Read at each vector finish: an optional leading "+" (and "-" for the
// level) and decimal digits, untrimmed; anything else gives the default
// (512, 8, 3). Ranges are the builder's to check.
VectorV5PageConfig vector_v5_build_config(const Env& env = process_env());

// Each build finished, in order; the first error is returned and the rest
// dropped (closing their spool files).
StorageResult<std::vector<PreparedSearchCompaction>> finish_base_builds(
    std::vector<SearchBaseBuild> builds, uint64_t total_input_bytes,
    SearchCompactionClock::time_point started, const Env& env = process_env());

StorageResult<PreparedSearchCompaction> finish_base_build(SearchBaseBuild build,
                                                          uint64_t total_input_bytes,
                                                          SearchCompactionClock::time_point started,
                                                          const Env& env = process_env());

}  // namespace tavrin
