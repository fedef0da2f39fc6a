// Scored vector hits and their two orders: ascending score for Euclidean
// distances, descending for cosine and dot scores; equal scores by NodeId
// ascending (unsigned bytes) in both. Scores are ordered by IEEE-754
// totalOrder. Used by the v5 and v6 segment searches and by merges.
#pragma once

#include <cstdint>
#include <vector>

#include "core/node_id.h"
#include "core/vector_metric.h"

namespace tavrin {

// 20 bytes: NodeId and score.
struct ScoredVectorHit {
  NodeId node_id;
  float score = 0.0f;
  bool operator==(const ScoredVectorHit&) const = default;
};
static_assert(sizeof(ScoredVectorHit) == 20);

// A v5 query hit: NodeId, the query's ordering key (higher is better) and
// the score; 24 bytes.
struct V5ExactHit {
  NodeId node_id;
  float key = 0.0f;
  float score = 0.0f;
};
static_assert(sizeof(V5ExactHit) == 24);

// Whether hit (a, a_id) ranks before hit (b, b_id): the better score by
// totalOrder (larger when `descending`), equal scores by NodeId ascending.
bool vector_hit_before(float a, const NodeId& a_id, float b, const NodeId& b_id, bool descending);

// Stable; ascending by score, equal scores by NodeId.
void sort_vector_hits(std::vector<ScoredVectorHit>& hits);
// Stable; descending by score, equal scores by NodeId ascending.
void sort_vector_hits_reverse(std::vector<ScoredVectorHit>& hits);

// Drops the keys and sorts for `metric`: ascending for Euclidean, else
// descending.
std::vector<ScoredVectorHit> pack_vector_hits(std::vector<V5ExactHit> hits, VectorMetric metric);

}  // namespace tavrin
