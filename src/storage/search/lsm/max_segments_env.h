// The segment cap's variable, read by the search flush (which refuses
// another delta at the cap) and by the compaction policy (which plans to
// keep indexes below it).
#pragma once

#include <string_view>

namespace tavrin {

inline constexpr std::string_view kEnvSearchLsmMaxSegments = "TAVRIN_SEARCH_LSM_MAX_SEGMENTS";

}  // namespace tavrin
