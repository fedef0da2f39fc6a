/*
 * Gives each node a seeded random vector, then for each further iteration weight replaces all
 * vectors by scaled neighbour sums and adds the weighted stage to the embedding. A stage is
 * computed from x into next and the two are swapped afterwards, so node order does not affect what
 * a step reads. Vectors lie row by row in one array.
 */
#include "graph/algo/fast_rp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace tavrin::algo {

namespace {

constexpr uint64_t kGamma = 0x9E3779B97F4A7C15ull;

// Each step can be undone (the multipliers are odd), so distinct inputs give distinct outputs.
uint64_t splitmix_output(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

// Divides by the L2 norm, summed in component order, when it is positive.
void normalise(float* v, uint64_t dimension) {
  float q = 0.0f;
  for (uint64_t k = 0; k < dimension; ++k) q += v[k] * v[k];
  // Leaves a vector of zeros as it is instead of dividing by 0; a NaN sum also returns here.
  if (!(q > 0.0f)) return;
  const float norm = std::sqrt(q);
  for (uint64_t k = 0; k < dimension; ++k) v[k] /= norm;
}

void initial_vector_into(uint64_t seed, uint64_t i, uint64_t dimension, float* out) {
  static const float kRoot3 = static_cast<float>(std::sqrt(3.0));
  const uint64_t s = splitmix_output((seed ^ (i * kGamma)) + kGamma);
  for (uint64_t k = 0; k < dimension; ++k) {
    const uint64_t h = splitmix_output(s + kGamma + k);
    // The top 53 bits fit a double exactly, so u is in [0, 1). A sixth of the range gives +root 3,
    // a sixth -root 3 and the rest 0: u = 0.2 gives -root 3.
    const double u = static_cast<double>(h >> 11) * 0x1p-53;
    out[k] = u < 1.0 / 6.0 ? kRoot3 : (u < 1.0 / 3.0 ? -kRoot3 : 0.0f);
  }
  normalise(out, dimension);
}

// embedding = w * stage + embedding, component by component.
void accumulate(std::vector<float>& embedding, const std::vector<float>& stage, float w) {
  for (size_t k = 0; k < embedding.size(); ++k) embedding[k] = w * stage[k] + embedding[k];
}

}  // namespace

std::optional<uint64_t> fast_rp_working_bytes(uint64_t nodes, uint64_t dimension) {
  uint64_t cells = 0, bytes = 0;
  if (__builtin_mul_overflow(nodes, dimension, &cells)) return std::nullopt;
  // 16 bytes per cell: 10 nodes of dimension 256 are 2560 cells and 40960 bytes.
  if (__builtin_mul_overflow(cells, uint64_t{4 * sizeof(float)}, &bytes)) return std::nullopt;
  return bytes;
}

std::vector<float> fast_rp_initial_vector(uint64_t seed, uint64_t i, uint64_t dimension) {
  std::vector<float> v(dimension);
  initial_vector_into(seed, i, dimension, v.data());
  return v;
}

AlgoResult<FastRpResult> fast_rp(const GraphProjection& g, const FastRpOptions& options,
                                 const StopCheck& stop) {
  const uint64_t n = g.node_count();
  const uint64_t dim = options.dimension;
  FastRpResult r;
  if (n == 0 || dim == 0) return r;
  // n * dim must not wrap before it sizes the vectors below.
  if (!fast_rp_working_bytes(n, dim)) throw std::length_error("fast_rp working vectors");
  r.dimension = dim;

  std::vector<std::vector<uint64_t>> lists(n);
  for (uint64_t i = 0; i < n; ++i) {
    for (const auto& e : g.edges(i)) {
      lists[i].push_back(e.target);
      // A self-loop enters i twice in its own list, and so counts two towards its degree.
      lists[e.target].push_back(i);
    }
  }

  std::vector<float> x(n * dim);
  for (uint64_t i = 0; i < n; ++i) initial_vector_into(options.seed, i, dim, &x[i * dim]);
  std::vector<float> embedding(n * dim, 0.0f);
  const auto& weights = options.iteration_weights;
  if (!weights.empty() && weights[0] != 0.0f) accumulate(embedding, x, weights[0]);

  const double strength = static_cast<double>(options.normalization_strength);
  Interruption work(stop);
  std::vector<float> next;
  for (size_t t = 1; t < weights.size(); ++t) {
    if (work.check()) return std::unexpected(AlgoInterrupted{});
    next.assign(n * dim, 0.0f);
    for (uint64_t u = 0; u < n; ++u) {
      // The row stays zero, so a node without edges gets nothing from stages after the initial
      // one.
      if (lists[u].empty()) continue;
      const double du = std::max(static_cast<double>(lists[u].size()), 1.0);
      float* out = &next[u * dim];
      for (uint64_t v : lists[u]) {
        const double dv = std::max(static_cast<double>(lists[v].size()), 1.0);
        // At strength 0 the power is 1 and the sum is the neighbours' mean; at strength -1 with dv
        // 4 and du 2, c is 0.125.
        const float c = static_cast<float>(std::pow(dv, strength) / du);
        const float* in = &x[v * dim];
        for (uint64_t k = 0; k < dim; ++k) out[k] = out[k] + in[k] * c;
      }
    }
    for (uint64_t u = 0; u < n; ++u) normalise(&next[u * dim], dim);
    if (weights[t] != 0.0f) accumulate(embedding, next, weights[t]);
    x.swap(next);
  }
  r.values = std::move(embedding);
  return r;
}

}  // namespace tavrin::algo
