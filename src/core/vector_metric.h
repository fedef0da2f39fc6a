// VectorMetric: the similarity of a vector index or search. Schema commands
// write it "cosine", "dot" or "euclidean"; the numbering is stored and fixed.
#pragma once

#include <cstdint>

namespace tavrin {

enum class VectorMetric : uint8_t { Cosine = 0, Dot = 1, Euclidean = 2 };

}  // namespace tavrin
