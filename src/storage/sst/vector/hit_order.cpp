/*
 * Ranks scored hits through one comparison, vector_hit_before, which both sorts call with the
 * direction fixed. pack_vector_hits copies NodeId and score and lets the metric pick the sort.
 */
#include "storage/sst/vector/hit_order.h"

#include <algorithm>

#include "storage/ann/space.h"

namespace tavrin {

bool vector_hit_before(float a, const NodeId& a_id, float b, const NodeId& b_id, bool descending) {
  // Comparing keys puts -0.0 before +0.0 and gives NaN a fixed place, where a float comparison
  // would see equal or unordered values.
  const int32_t ka = ann::float_order_key(a), kb = ann::float_order_key(b);
  if (ka != kb) return descending ? ka > kb : ka < kb;
  // The direction applies to the score alone, so ties come out alike in both sorts.
  return a_id < b_id;
}

void sort_vector_hits(std::vector<ScoredVectorHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(),
                   [](const ScoredVectorHit& a, const ScoredVectorHit& b) {
                     return vector_hit_before(a.score, a.node_id, b.score, b.node_id, false);
                   });
}

void sort_vector_hits_reverse(std::vector<ScoredVectorHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(),
                   [](const ScoredVectorHit& a, const ScoredVectorHit& b) {
                     return vector_hit_before(a.score, a.node_id, b.score, b.node_id, true);
                   });
}

std::vector<ScoredVectorHit> pack_vector_hits(std::vector<V5ExactHit> hits, VectorMetric metric) {
  std::vector<ScoredVectorHit> out;
  out.reserve(hits.size());
  for (const auto& h : hits) out.push_back(ScoredVectorHit{h.node_id, h.score});
  if (metric == VectorMetric::Euclidean) {
    sort_vector_hits(out);
  } else {
    sort_vector_hits_reverse(out);
  }
  return out;
}

}  // namespace tavrin
