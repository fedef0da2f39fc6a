// Greedy best-first beam search over a neighbour graph: from the entry node,
// repeatedly expand the nearest unexpanded candidate and keep the best
// `beam` hits seen. Works on ordinals, adjacency lists and one navigation
// space; knows nothing of node ids, filters or scores.
//
// Distances are ordered by (totalOrder, ordinal); the stop and admission
// tests are plain float comparisons so a NaN never stops the walk and is
// never admitted once the beam is full. Pure: any number of searches may
// share one immutable graph.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "storage/ann/space.h"

namespace tavrin::ann {

struct BeamHit {
  uint32_t ordinal;
  float distance;
  bool operator==(const BeamHit&) const = default;
};

using Adjacency = std::vector<std::vector<uint32_t>>;

// At most min(n, k) hits ascending by (distance, ordinal); empty when n, k
// is 0 or entry >= n. Precondition: adjacency has at least n lists and the
// space at least n vectors (a validated graph guarantees both); neighbour
// ordinals >= n are skipped.
std::vector<BeamHit> beam_search_cosine(const Adjacency& adjacency, uint32_t n, uint32_t entry,
                                        size_t k, size_t ef, const NavigationSpace& space,
                                        std::span<const float> query);
std::vector<BeamHit> beam_search_l2(const Adjacency& adjacency, uint32_t n, uint32_t entry,
                                    size_t k, size_t ef, const NavigationSpace& space,
                                    std::span<const float> query);
std::vector<BeamHit> beam_search_int8(const Adjacency& adjacency, uint32_t n, uint32_t entry,
                                      size_t k, size_t ef, const NavigationSpace& space,
                                      std::span<const float> query);
// The instance for the space's kind.
std::vector<BeamHit> beam_search(const Adjacency& adjacency, uint32_t n, uint32_t entry, size_t k,
                                 size_t ef, const NavigationSpace& space,
                                 std::span<const float> query);

}  // namespace tavrin::ann
