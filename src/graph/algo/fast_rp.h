// FastRP node embeddings: seeded very sparse random vectors, repeatedly
// replaced by the degree-weighted sum of the neighbours' vectors and
// normalised; the embedding is the weighted sum of the stages. The
// projection is read as undirected and unweighted, with multiplicity.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "graph/algo/graph_projection.h"

namespace tavrin::algo {

struct FastRpOptions {
  // Entry 0 weighs the initial vectors, entry t the vectors after t steps.
  std::vector<float> iteration_weights{0.0f, 1.0f, 1.0f, 1.0f};
  uint64_t dimension = 256;
  uint64_t seed = 42;
  float normalization_strength = 0.0f;
};

// Row-major by dense index: node i's embedding is values[i * dimension, ...).
struct FastRpResult {
  uint64_t dimension = 0;
  std::vector<float> values;
};

// Bytes of the working vectors for `nodes` nodes (three stage vectors and
// the result copy of 32-bit floats per node), or nullopt when that overflows.
std::optional<uint64_t> fast_rp_working_bytes(uint64_t nodes, uint64_t dimension);

// The L2-normalised initial vector of dense index `i`.
std::vector<float> fast_rp_initial_vector(uint64_t seed, uint64_t i, uint64_t dimension);

// Empty for no nodes or dimension 0. The caller bounds the working memory
// (fast_rp_working_bytes) before calling; sizes whose product overflows throw
// std::length_error, as a vector that large would. The check runs at the
// start of every propagation step.
AlgoResult<FastRpResult> fast_rp(const GraphProjection& g, const FastRpOptions& options,
                                 const StopCheck& stop = {});

}  // namespace tavrin::algo
