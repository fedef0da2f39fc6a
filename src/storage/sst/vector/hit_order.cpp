#include "storage/sst/vector/hit_order.h"

#include <algorithm>

#include "storage/ann/space.h"

namespace tavrin {

void sort_vector_hits(std::vector<ScoredVectorHit>& hits) {
  std::stable_sort(
      hits.begin(), hits.end(), [](const ScoredVectorHit& a, const ScoredVectorHit& b) {
        const int32_t ka = ann::float_order_key(a.score), kb = ann::float_order_key(b.score);
        return ka != kb ? ka < kb : a.node_id < b.node_id;
      });
}

void sort_vector_hits_reverse(std::vector<ScoredVectorHit>& hits) {
  std::stable_sort(
      hits.begin(), hits.end(), [](const ScoredVectorHit& a, const ScoredVectorHit& b) {
        const int32_t ka = ann::float_order_key(a.score), kb = ann::float_order_key(b.score);
        return ka != kb ? ka > kb : a.node_id < b.node_id;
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
