/*
 * Answers nearest-neighbour queries on a decoded graph. The three searches share run and differ in
 * the predicate they hand it: accept everything, look the NodeId up in a set, or test a bit in a
 * bitmap. search_vector_graph_segment builds that bitmap first, joining the values of one filter
 * by OR and the filters by AND. The graph is read and not changed, and run relies on the ranges
 * checked by its decoder.
 */
#include "storage/sst/vector/graph_search.h"

#include <algorithm>
#include <bit>

namespace tavrin {

namespace {

// Pipeline G with `keep(ordinal)` as the restriction.
template <class Keep>
std::vector<ScoredVectorHit> run(const LoadedVectorGraph& graph, std::span<const float> query,
                                 uint64_t k, uint64_t ef, Keep&& keep) {
  const uint32_t n = graph.size();
  const uint64_t limit = std::min<uint64_t>(n, k);
  // Covers k = 0 and the empty graph, whose entry 0 names no node to start from.
  if (limit == 0) return {};
  if (query.size() != graph.dimension) return {};
  // The beam is at least the number of hits wanted and at most the corpus. With n = 1000 and k =
  // 10, ef = 64 gives a beam of 64 and ef = 5 gives 10.
  const uint64_t beam = std::min<uint64_t>(n, std::max(limit, ef));
  std::vector<float> nav(query.begin(), query.end());
  if (graph.augmented) nav.push_back(0.0f);
  const auto found =
      ann::beam_search(graph.adjacency, n, graph.entry, beam, beam, graph.space, nav);
  std::vector<ScoredVectorHit> hits;
  hits.reserve(4);
  for (const auto& h : found) {
    if (!keep(h.ordinal)) continue;
    hits.push_back(graph_hit_to_scored_node(graph, h, query));
  }
  const bool ascending = graph.metric == VectorMetric::Euclidean;
  // Integer keys give the sort a consistent order even for a NaN score, which a plain float
  // comparison would not.
  std::stable_sort(
      hits.begin(), hits.end(), [&](const ScoredVectorHit& a, const ScoredVectorHit& b) {
        const int32_t ka = ann::float_order_key(a.score), kb = ann::float_order_key(b.score);
        return ascending ? ka < kb : ka > kb;
      });
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

}  // namespace

std::optional<std::string> vector_filter_key(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Bool:
      return std::string(value.as_bool() ? "b:1" : "b:0");
    case ValueKind::Str:
      return "s:" + value.as_str();
    default:
      return std::nullopt;
  }
}

ScoredVectorHit graph_hit_to_scored_node(const LoadedVectorGraph& graph, const ann::BeamHit& hit,
                                         std::span<const float> query) {
  float score;
  if (graph.space.kind() == ann::NavigationSpace::Kind::Int8Cosine) {
    // The decoder admits int8 storage for cosine alone, so this one formula is enough: a distance
    // of 0.25 becomes a score of 0.75.
    score = 1.0f - hit.distance;
  } else {
    score = static_cast<float>(
        ann::exact_metric_value(graph.metric, graph.space.vector(hit.ordinal), query));
  }
  return ScoredVectorHit{graph.node_ids[hit.ordinal], score};
}

std::vector<ScoredVectorHit> search_vector_graph_unfiltered(const LoadedVectorGraph& graph,
                                                            std::span<const float> query,
                                                            uint64_t k, uint64_t ef) {
  return run(graph, query, k, ef, [](uint32_t) { return true; });
}

std::vector<ScoredVectorHit> search_vector_graph(const LoadedVectorGraph& graph,
                                                 std::span<const float> query, uint64_t k,
                                                 uint64_t ef, const std::set<NodeId>& allowed) {
  return run(graph, query, k, ef,
             [&](uint32_t i) { return allowed.count(graph.node_ids[i]) != 0; });
}

std::optional<FilteredGraphHits> search_vector_graph_segment(
    const LoadedVectorGraph& graph, std::span<const float> query, uint64_t k, uint64_t ef,
    const std::vector<VectorGraphFilter>& filters) {
  if (filters.empty() || graph.filter_postings.empty()) return std::nullopt;
  const uint32_t n = graph.size();
  const size_t words = (size_t{n} + 63) / 64;
  // Unset means that no filter has been usable so far, which differs from a bitmap of zeros, where
  // filters applied and nothing matched.
  std::optional<std::vector<uint64_t>> acc;
  for (const auto& f : filters) {
    const auto prop = graph.filter_postings.find(f.property);
    if (prop == graph.filter_postings.end()) continue;
    std::vector<uint64_t> bits(words, 0);
    bool usable = true;
    for (const auto& v : f.values) {
      const auto key = vector_filter_key(v);
      if (!key) {
        // The bits gathered for this filter are dropped as well: applying them would exclude rows
        // that match the alternative without a key.
        usable = false;
        break;
      }
      const auto p = prop->second.find(*key);
      // A value without a posting adds no rows, yet the filter still restricts; if none of its
      // values is found, its bitmap stays zero.
      if (p == prop->second.end()) continue;
      if (p->second.dense) {
        const size_t m = std::min(words, p->second.words.size());
        for (size_t w = 0; w < m; ++w) bits[w] |= p->second.words[w];
      } else {
        for (uint32_t o : p->second.ordinals) {
          if (o < n) bits[o / 64] |= uint64_t{1} << (o % 64);
        }
      }
    }
    if (!usable) continue;
    if (!acc) {
      acc = std::move(bits);
    } else {
      for (size_t w = 0; w < words; ++w) (*acc)[w] &= bits[w];
    }
    // Further filters can only clear bits, so an empty bitmap is final.
    if (std::all_of(acc->begin(), acc->end(), [](uint64_t w) { return w == 0; })) break;
  }
  if (!acc) return std::nullopt;
  FilteredGraphHits out;
  for (uint64_t w : *acc) out.allowed_count += std::popcount(w);
  // An engaged result without hits tells the caller that the filters were applied, unlike nullopt.
  if (out.allowed_count == 0) return out;
  const auto& bits = *acc;
  out.hits = run(graph, query, k, ef, [&](uint32_t i) { return (bits[i / 64] >> (i % 64)) & 1; });
  return out;
}

}  // namespace tavrin
