// The variable that caps the segments of one search index, read by both the
// search flush (which refuses to add a segment past it) and the compaction
// policy (which plans against it): one name for both.
#pragma once

#include <string_view>

namespace tavrin {

inline constexpr std::string_view kEnvSearchLsmMaxSegments = "TAVRIN_SEARCH_LSM_MAX_SEGMENTS";

}  // namespace tavrin
