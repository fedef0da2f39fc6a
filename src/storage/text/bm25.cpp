/*
 * Turns collection statistics and per-document counts into BM25 term weights, and ranks the scored
 * hits; it keeps no state between calls.
 */
#include "storage/text/bm25.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavrin {

double bm25_avgdl(uint64_t document_count, uint64_t total_length) {
  if (document_count == 0) return 1.0;
  return static_cast<double>(total_length) / static_cast<double>(document_count);
}

double bm25_idf(uint64_t document_count, uint64_t document_frequency) {
  const double n = static_cast<double>(document_count);
  const double df = static_cast<double>(document_frequency);
  // The + 1.0 keeps the logarithm above zero even when every document has the term: N = 10, df =
  // 10 gives ln(1.048).
  return std::log(((n - df) + 0.5) / (df + 0.5) + 1.0);
}

double bm25_weight(double idf, uint64_t tf, uint64_t document_length, double avgdl) {
  if (tf == 0) return 0.0;
  const double f = static_cast<double>(tf);
  const double numerator = idf * (f * 2.5);
  // The average is raised to at least 1, so a collection without tokens does not divide by zero.
  // With idf 1, tf 3 and a document of average length the weight is 7.5 / (1.5 + 3) = 1.67.
  const double norm = static_cast<double>(document_length) / std::max(avgdl, 1.0);
  const double denominator = (norm * 0.75 + 0.25) * 1.5 + f;
  return numerator / denominator;
}

bool scored_hit_before(const ScoredTextHit& a, const ScoredTextHit& b) {
  const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.node < b.node;
}

void sort_scored_hits(std::vector<ScoredTextHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), scored_hit_before);
}

int64_t score_order_key(double score) {
  int64_t i;
  std::memcpy(&i, &score, sizeof i);
  // The bits of a negative double grow with its magnitude, so the low 63 are flipped: -2.0 then
  // sorts below -1.0, and -0.0 becomes -1, just under +0.0.
  return i < 0 ? i ^ INT64_MAX : i;
}

}  // namespace tavrin
