// k-nearest-neighbour searches of a loaded graph object: unrestricted,
// restricted to a NodeId set, and restricted by the graph's own filter
// postings. One pipeline: check the query, widen k to a beam, beam-search
// the navigation space, score the ordinals, drop what the restriction
// excludes, sort stably by score (ascending for Euclidean, else descending;
// equal scores keep navigation order) and keep the first min(n, k).
//
// None of them fails: a query whose length is not the graph's dimension, k
// = 0 or an empty graph give no hits (callers that need an error check the
// dimension first). The restriction applies after the beam search, so a
// selective one may return fewer than k hits although more allowed nodes
// exist.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/value.h"
#include "storage/sst/vector/graph_object.h"
#include "storage/sst/vector/hit_order.h"

namespace tavrin {

// One filter entry: the values are alternatives; entries must all hold.
struct VectorGraphFilter {
  std::string property;
  std::vector<Value> values;
};

struct FilteredGraphHits {
  std::vector<ScoredVectorHit> hits;
  uint64_t allowed_count = 0;
};

// The key a filter value is looked up under: "b:0"/"b:1" for booleans,
// "s:" + text for strings; nullopt for every other kind.
std::optional<std::string> vector_filter_key(const Value& value);

std::vector<ScoredVectorHit> search_vector_graph_unfiltered(const LoadedVectorGraph& graph,
                                                            std::span<const float> query,
                                                            uint64_t k, uint64_t ef);
std::vector<ScoredVectorHit> search_vector_graph(const LoadedVectorGraph& graph,
                                                 std::span<const float> query, uint64_t k,
                                                 uint64_t ef, const std::set<NodeId>& allowed);
// nullopt when no filter entry could be served from the graph's postings
// (entries on properties without postings, or holding a value without a
// key, are skipped and do not restrict).
std::optional<FilteredGraphHits> search_vector_graph_segment(
    const LoadedVectorGraph& graph, std::span<const float> query, uint64_t k, uint64_t ef,
    const std::vector<VectorGraphFilter>& filters);

// The scored hit of one beam result: 1 - distance in the int8 space, else
// the exact metric of the stored vector and the (unaugmented) query.
ScoredVectorHit graph_hit_to_scored_node(const LoadedVectorGraph& graph, const ann::BeamHit& hit,
                                         std::span<const float> query);

}  // namespace tavrin
