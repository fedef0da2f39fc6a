/*
 * Walks a neighbour graph outward from an entry node and returns the nearest ordinals it meets for
 * a query. The loop is one template, run, taking the distance as a callable; the cosine, L2 and
 * int8 entry points each bind a kernel to it, and beam_search picks among them by the space's
 * kind. Two heaps drive it: one yields the next node to expand, the other holds the best hits so
 * far.
 */
#include "storage/ann/beam_search.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace tavrin::ann {

namespace {

// key sits beside distance because sorting needs a strict order even when a distance is NaN, while
// the loop's cutoffs compare the raw float.
struct Cand {
  int32_t key;  // totalOrder key of distance
  float distance;
  uint32_t ordinal;
};

// a before b in (distance totalOrder, ordinal).
bool nearer(const Cand& a, const Cand& b) {
  return a.key != b.key ? a.key < b.key : a.ordinal < b.ordinal;
}

template <class Dist>
std::vector<BeamHit> run(const Adjacency& adjacency, uint32_t n, uint32_t entry, size_t k,
                         size_t ef, Dist&& dist) {
  if (n == 0 || k == 0 || entry >= n) return {};
  const size_t limit = std::min<size_t>(n, k);
  // The beam is at least as wide as the result: n=100, k=10 gives 10 for ef=5 and 64 for ef=64.
  const size_t beam = std::min<size_t>(n, std::max(limit, ef));

  // Candidate heap: min-heap (pops nearest); result heap: max-heap (top is worst).
  auto farther = [](const Cand& a, const Cand& b) { return nearer(b, a); };
  std::vector<Cand> cands, results;
  cands.reserve(beam + 1);
  results.reserve(beam + 1);
  std::unordered_set<uint32_t> visited;
  visited.reserve(std::min<size_t>({n, std::max(k, ef), 4096}));

  // The std heap calls keep the greatest element under cmp at the front, so one heap must be
  // pushed and popped with the same cmp.
  auto push = [](std::vector<Cand>& h, Cand c, auto cmp) {
    h.push_back(c);
    std::push_heap(h.begin(), h.end(), cmp);
  };

  visited.insert(entry);
  const float d0 = dist(entry);
  const Cand first{float_order_key(d0), d0, entry};
  push(cands, first, farther);
  push(results, first, nearer);

  while (!cands.empty()) {
    std::pop_heap(cands.begin(), cands.end(), farther);
    const Cand c = cands.back();
    cands.pop_back();
    const float worst =
        results.empty() ? std::numeric_limits<float>::infinity() : results.front().distance;
    if (results.size() >= beam && c.distance > worst) break;
    for (uint32_t m : adjacency[c.ordinal]) {
      if (m >= n) continue;
      // Marked before measuring, so a node found in several lists costs one distance even if it is
      // then rejected.
      if (!visited.insert(m).second) continue;
      const float d = dist(m);
      // The negated form sends a NaN d to the skip; d >= worst would be false for NaN and let it
      // in.
      if (!(d < worst) && results.size() >= beam) continue;
      const bool full = results.size() >= beam;
      const Cand e{float_order_key(d), d, m};
      push(cands, e, farther);
      push(results, e, nearer);
      if (full) {
        std::pop_heap(results.begin(), results.end(), nearer);
        results.pop_back();
      }
    }
  }

  // A heap fixes just its front element, so a full sort must come before the cut: with k=10 and
  // ef=64, up to 64 hits shrink to 10.
  std::sort(results.begin(), results.end(), nearer);
  if (results.size() > limit) results.resize(limit);
  std::vector<BeamHit> out;
  out.reserve(results.size());
  for (const Cand& c : results) out.push_back(BeamHit{c.ordinal, c.distance});
  return out;
}

}  // namespace

std::vector<BeamHit> beam_search_cosine(const Adjacency& adjacency, uint32_t n, uint32_t entry,
                                        size_t k, size_t ef, const NavigationSpace& space,
                                        std::span<const float> query) {
  return run(adjacency, n, entry, k, ef,
             [&](uint32_t i) { return cosine_distance_f32(query, space.vector(i)); });
}

std::vector<BeamHit> beam_search_l2(const Adjacency& adjacency, uint32_t n, uint32_t entry,
                                    size_t k, size_t ef, const NavigationSpace& space,
                                    std::span<const float> query) {
  return run(adjacency, n, entry, k, ef,
             [&](uint32_t i) { return l2_distance_f32(query, space.vector(i)); });
}

std::vector<BeamHit> beam_search_int8(const Adjacency& adjacency, uint32_t n, uint32_t entry,
                                      size_t k, size_t ef, const NavigationSpace& space,
                                      std::span<const float> query) {
  return run(adjacency, n, entry, k, ef, [&](uint32_t i) {
    return cosine_distance_int8(query, space.codes(i), space.scale(i));
  });
}

std::vector<BeamHit> beam_search(const Adjacency& adjacency, uint32_t n, uint32_t entry, size_t k,
                                 size_t ef, const NavigationSpace& space,
                                 std::span<const float> query) {
  // Int8Cosine leaves the switch for the final return, so each path returns a value.
  switch (space.kind()) {
    case NavigationSpace::Kind::Cosine:
      return beam_search_cosine(adjacency, n, entry, k, ef, space, query);
    case NavigationSpace::Kind::L2:
      return beam_search_l2(adjacency, n, entry, k, ef, space, query);
    case NavigationSpace::Kind::Int8Cosine:
      break;
  }
  return beam_search_int8(adjacency, n, entry, k, ef, space, query);
}

}  // namespace tavrin::ann
