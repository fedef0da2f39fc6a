// The payload fingerprint of every suppress version record of a search
// delta segment (text and vector alike): one fixed nonzero constant, written
// by the builders and the search flush and checked by the compaction that
// merges deltas. Changing it makes every stored suppression non-canonical.
#pragma once

#include <cstdint>

namespace tavrin {

inline constexpr uint64_t kCanonicalSuppressionFingerprint = 0x5355505052455353ull;  // "SUPPRESS"

}  // namespace tavrin
