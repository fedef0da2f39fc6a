// VectorMetric: the similarity of a vector index or search. Schema commands
// write it "cosine", "dot" or "euclidean"; the numbering is stored and fixed.
#pragma once

#include <cstdint>

namespace tavrin {

enum class VectorMetric : uint8_t { Cosine = 0, Dot = 1, Euclidean = 2 };

// How a vector index stores its vectors; stored and fixed like the metric.
enum class VectorQuantization : uint8_t { None = 0, Int8 = 1 };

}  // namespace tavrin
