/*
 * Merges a dense and a sparse hit list into one ranking, and turns query rows into hits. Both
 * fusion functions sum what each list contributes per node in a map ordered by NodeId, then rank
 * the sums. Since the map yields ascending ids and the ranking sort is stable, equal scores come
 * out in NodeId order.
 */
#include <algorithm>
#include <compare>
#include <map>

#include "query/procedures/search.h"

namespace tavrin {

namespace {

using Fused = std::map<NodeId, double>;

std::vector<SearchHit> ranked(const Fused& fused) {
  std::vector<SearchHit> out;
  out.reserve(fused.size());
  for (const auto& [id, score] : fused) out.push_back(SearchHit{id, score});
  return rank_fused_scores(out);
}

void add_rrf(Fused& fused, const std::vector<SearchHit>& list, double rrf_k) {
  // Only the position counts, starting at 1: with rrf_k 60 the first hit adds 1/61 and the second
  // 1/62.
  for (size_t i = 0; i < list.size(); ++i)
    fused[list[i].node] += 1.0 / (rrf_k + static_cast<double>(i + 1));
}

void add_linear(Fused& fused, const std::vector<SearchHit>& list, double weight) {
  if (list.empty()) return;
  const double first = list.front().score;
  const double last = list.back().score;
  // Relies on the list being ordered by score: 9, 5, 1 become 1, 0.5, 0, and so do distances 1, 5,
  // 9, as both differences turn negative.
  const double span = first - last;
  for (const auto& hit : list) {
    // Whichever direction the leg's scores run, its first hit counts 1 and
    // its last 0.
    double normalised = span == 0.0 ? 1.0 : (hit.score - last) / span;
    fused[hit.node] += weight * normalised;
  }
}

}  // namespace

std::vector<SearchHit> rank_fused_scores(const std::vector<SearchHit>& fused_by_id) {
  std::vector<SearchHit> out = fused_by_id;
  // strong_order gives the sort a total order even when a score is NaN, which a plain > would not.
  std::stable_sort(out.begin(), out.end(), [](const SearchHit& a, const SearchHit& b) {
    return std::strong_order(a.score, b.score) == std::strong_ordering::greater;
  });
  return out;
}

std::vector<SearchHit> fuse_rrf(const std::vector<SearchHit>& dense,
                                const std::vector<SearchHit>& sparse, double rrf_k) {
  Fused fused;
  add_rrf(fused, dense, rrf_k);
  add_rrf(fused, sparse, rrf_k);
  return ranked(fused);
}

std::vector<SearchHit> fuse_linear(const std::vector<SearchHit>& dense,
                                   const std::vector<SearchHit>& sparse, double alpha) {
  Fused fused;
  add_linear(fused, dense, alpha);
  add_linear(fused, sparse, 1.0 - alpha);
  return ranked(fused);
}

std::vector<SearchHit> scored_ids_from_rows(const Rows& rows) {
  std::vector<SearchHit> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto node = row.find("node");
    auto score = row.find("score");
    if (node == row.end() || score == row.end() || !node->second.is(RuntimeKind::Node)) continue;
    if (score->second.is(RuntimeKind::Float)) {
      out.push_back(SearchHit{node->second.as_node().id, score->second.as_float()});
    } else if (score->second.is(RuntimeKind::Integer)) {
      out.push_back(
          SearchHit{node->second.as_node().id, static_cast<double>(score->second.as_integer())});
    }
  }
  return out;
}

}  // namespace tavrin
