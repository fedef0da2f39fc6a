// The one BM25 rule of every full-text path (k1 = 1.5, b = 0.75) and the
// order of scored hits. The floating-point operations run in exactly the
// order written (this folder is built without contraction or fast-math), so
// an index search and the exact fallback give bit-identical scores.
#pragma once

#include <cstdint>
#include <vector>

#include "core/node_id.h"

namespace tavrin {

// T / N, or 1.0 for an empty collection.
double bm25_avgdl(uint64_t document_count, uint64_t total_length);
// ln(((N - df) + 0.5) / (df + 0.5) + 1).
double bm25_idf(uint64_t document_count, uint64_t document_frequency);
// The weight of one term in one document; 0 when tf is 0.
double bm25_weight(double idf, uint64_t tf, uint64_t document_length, double avgdl);

struct ScoredTextHit {
  NodeId node;
  double score = 0;
  bool operator==(const ScoredTextHit&) const = default;
};

// A signed integer whose order is the IEEE-754 total order of `score`: the
// order in which every search ranks scores.
int64_t score_order_key(double score);

// Score descending, then NodeId ascending; stable. A NaN score cannot come
// from stored statistics; should one appear it sorts after every number, so
// the order stays a strict weak order and the result does not depend on the
// input order.
void sort_scored_hits(std::vector<ScoredTextHit>& hits);
// The comparison sort_scored_hits uses: true when `a` comes first.
bool scored_hit_before(const ScoredTextHit& a, const ScoredTextHit& b);

}  // namespace tavrin
