// The Search-LSM compaction policy: how many segments a search index may
// hold, how many trailing deltas one DeltaRun merges, and when the whole
// prefix is folded into a new base instead. Read from the environment on
// every call; nothing is cached.
//
//   TAVRIN_SEARCH_LSM_MAX_SEGMENTS          segment count      default 8
//   TAVRIN_SEARCH_LSM_COMPACT_SEGMENTS      segment count      default min(max, max(max - 2, 2))
//   TAVRIN_SEARCH_LSM_BASE_COMPACT_BYTES    positive integer   default 8 GiB
//   TAVRIN_SEARCH_LSM_BASE_STALE_PERCENT    positive integer   default 800
//   TAVRIN_SEARCH_LSM_FORCE_BASE_COMPACTION switch             default false
//
// Values are UTF-8, trimmed of white space at both ends, decimal with one
// optional "+". A segment count must be at least 2 and is clamped to 32; the
// compact count is then clamped to the maximum. A switch is 1/0, true/false,
// yes/no or on/off in any ASCII case.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/env.h"
#include "storage/search/lsm/max_segments_env.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr std::string_view kEnvSearchLsmCompactSegments =
    "TAVRIN_SEARCH_LSM_COMPACT_SEGMENTS";
inline constexpr std::string_view kEnvSearchLsmBaseCompactBytes =
    "TAVRIN_SEARCH_LSM_BASE_COMPACT_BYTES";
inline constexpr std::string_view kEnvSearchLsmBaseStalePercent =
    "TAVRIN_SEARCH_LSM_BASE_STALE_PERCENT";
inline constexpr std::string_view kEnvSearchLsmForceBaseCompaction =
    "TAVRIN_SEARCH_LSM_FORCE_BASE_COMPACTION";

// Texts of the Precondition errors of the readers; the variable name fills
// the first placeholder, the integer parser's reason (kIntParseErrorTexts)
// or the bound the second.
namespace search_policy_msg {
inline constexpr std::string_view kNotUtf8 = "{} is not valid UTF-8";
inline constexpr std::string_view kNotInteger = "{} must be an exact integer: {}";
inline constexpr std::string_view kBelowMinimum = "{} must be at least {}";
inline constexpr std::string_view kNotPositiveInteger = "{} must be an exact positive integer: {}";
inline constexpr std::string_view kZero = "{} must be greater than zero";
inline constexpr std::string_view kNotSwitch =
    "{} must be one of 1/0, true/false, yes/no, or on/off";
}  // namespace search_policy_msg

inline constexpr uint64_t kSearchLsmMinSegments = 2;
inline constexpr uint64_t kSearchLsmSegmentHardCap = 32;

struct SearchLsmCompactionPolicy {
  uint64_t max_segments = 8;
  uint64_t compact_segments = 6;
  uint64_t base_compact_bytes = uint64_t{8} << 30;
  uint64_t base_stale_percent = 800;
  bool force_base_compaction = false;

  // Reads the five variables in the order above and stops at the first
  // failure (a Precondition with one of search_policy_msg's texts). The
  // result always satisfies within_bounds().
  static StorageResult<SearchLsmCompactionPolicy> from_env(const Env& env = process_env());
  // from_env, or the defaults when it fails: for the capture of a pass's
  // basis, which must not fail on a bad setting.
  static SearchLsmCompactionPolicy from_env_or_defaults(const Env& env = process_env());

  // 2 <= compact_segments <= max_segments <= 32 and both thresholds nonzero.
  bool within_bounds() const;

  bool operator==(const SearchLsmCompactionPolicy&) const = default;
};

// TAVRIN_SEARCH_LSM_MAX_SEGMENTS alone, by the same rule (the search flush
// caps an index's segments with it).
StorageResult<uint64_t> search_lsm_max_segments_from_env(const Env& env = process_env());

}  // namespace tavrin
