/*
 * Fills three arrays indexed by node from one source. Without weights a plain queue is enough, as
 * the first visit to a node is already the shortest. With weights a priority queue may hold
 * several entries for one node, and outdated ones are dropped when popped. reached decides whether
 * distance and hops count, because their initial zeros look like real results.
 */
#include "graph/algo/shortest_path.h"

#include <compare>
#include <deque>
#include <limits>
#include <queue>

namespace tavrin::algo {

namespace {

struct Entry {
  double distance;
  uint64_t node;
};

}  // namespace

AlgoResult<ShortestPathResult> shortest_path(const GraphProjection& g, const NodeId& source,
                                             bool weighted, const StopCheck& stop) {
  const uint64_t n = g.node_count();
  ShortestPathResult r;
  r.reached.assign(n, 0);
  r.distance.assign(n, 0.0);
  r.hops.assign(n, 0);
  auto s = g.index_of(source);
  if (!s) return r;
  Interruption work(stop);
  r.reached[*s] = 1;

  if (!weighted) {
    std::deque<uint64_t> queue{*s};
    while (!queue.empty()) {
      const uint64_t u = queue.front();
      queue.pop_front();
      const double d = r.distance[u];
      const uint64_t h = r.hops[u];
      for (const auto& e : g.edges(u)) {
        // Marking on push, not on pop, keeps a node from being queued twice.
        if (!r.reached[e.target]) {
          r.reached[e.target] = 1;
          r.distance[e.target] = d + 1.0;
          r.hops[e.target] = h + 1;
          queue.push_back(e.target);
        }
        if (work.unit()) return std::unexpected(AlgoInterrupted{});
      }
    }
    return r;
  }

  // The queue's top is the entry that leaves first: the smallest distance
  // under the total order, then the smallest NodeId.
  auto later = [&g](const Entry& a, const Entry& b) {
    // std::priority_queue puts the greatest element on top, so true here means that a leaves after
    // b.
    auto c = std::strong_order(a.distance, b.distance);
    if (c != 0) return c > 0;
    return g.node(a.node) > g.node(b.node);
  };
  std::priority_queue<Entry, std::vector<Entry>, decltype(later)> queue(later);
  queue.push(Entry{0.0, *s});
  while (!queue.empty()) {
    const Entry top = queue.top();
    queue.pop();
    const uint64_t u = top.node;
    const double p = top.distance;
    const double known = r.reached[u] ? r.distance[u] : std::numeric_limits<double>::infinity();
    // A node queued at 5 and then improved to 3 is expanded at 3; the entry at 5 is skipped here.
    if (known < p) continue;  // stale
    const uint64_t next_hops = r.reached[u] ? r.hops[u] + 1 : 1;
    for (const auto& e : g.edges(u)) {
      if (e.weight < 0.0) continue;
      const double c = e.weight + p;
      const double current =
          r.reached[e.target] ? r.distance[e.target] : std::numeric_limits<double>::infinity();
      // A sum that is infinite or NaN fails this test, so it never marks a node as reached.
      if (c < current) {
        r.reached[e.target] = 1;
        r.distance[e.target] = c;
        r.hops[e.target] = next_hops;
        queue.push(Entry{c, e.target});
      }
      if (work.unit()) return std::unexpected(AlgoInterrupted{});
    }
  }
  return r;
}

}  // namespace tavrin::algo
