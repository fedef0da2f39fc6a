/*
 * Finds weak components by merging the two ends of each edge in a union-find forest, and strong
 * ones by a depth-first walk with explicit frames. The weak form needs a second pass, since roots
 * are settled only once all edges are in. The strong form numbers a component the moment it
 * closes.
 */
#include "graph/algo/components.h"

#include <algorithm>
#include <limits>

#include "graph/algo/label_propagation.h"

namespace tavrin::algo {

AlgoResult<std::vector<uint64_t>> wcc(const GraphProjection& g, const StopCheck& stop) {
  const uint64_t n = g.node_count();
  std::vector<uint64_t> parent(n);
  std::vector<uint8_t> rank(n, 0);
  for (uint64_t i = 0; i < n; ++i) parent[i] = i;
  auto find = [&parent](uint64_t x) {
    while (parent[x] != x) {
      // Halves the path by hanging x from its grandparent. A root is its own parent, so this never
      // steps past it.
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  Interruption work(stop);
  for (uint64_t u = 0; u < n; ++u) {
    for (const auto& e : g.edges(u)) {
      const uint64_t a = find(u);
      const uint64_t b = find(e.target);
      if (a != b) {
        if (rank[a] == rank[b]) {
          // Only a merge of equal ranks can make the tree taller, so only here does a rank grow.
          parent[b] = a;
          ++rank[a];
        } else if (rank[a] < rank[b]) {
          parent[a] = b;
        } else {
          parent[b] = a;
        }
      }
      if (work.unit()) return std::unexpected(AlgoInterrupted{});
    }
  }
  std::vector<uint64_t> component(n);
  for (uint64_t i = 0; i < n; ++i) {
    component[i] = find(i);
    if (work.unit()) return std::unexpected(AlgoInterrupted{});
  }
  renumber_by_first_appearance(component);
  return component;
}

AlgoResult<std::vector<uint64_t>> scc(const GraphProjection& g, const StopCheck& stop) {
  const uint64_t n = g.node_count();
  constexpr int64_t kUnvisited = -1;
  std::vector<int64_t> visit(n, kUnvisited);
  std::vector<int64_t> low(n, 0);
  std::vector<uint8_t> on_stack(n, 0);
  std::vector<uint64_t> component(n, 0);
  std::vector<uint64_t> nodes;  // Tarjan's node stack
  struct Frame {
    uint64_t v;
    uint64_t k;  // next successor to examine
  };
  std::vector<Frame> frames;
  int64_t next_visit = 0;
  uint64_t next_component = 0;
  Interruption work(stop);
  for (uint64_t r = 0; r < n; ++r) {
    if (visit[r] != kUnvisited) continue;
    frames.push_back(Frame{r, 0});
    while (!frames.empty()) {
      Frame& f = frames.back();
      const uint64_t v = f.v;
      if (f.k == 0 && visit[v] == kUnvisited) {
        visit[v] = low[v] = next_visit++;
        nodes.push_back(v);
        on_stack[v] = 1;
      }
      const auto& successors = g.edges(v);
      if (f.k < successors.size()) {
        const uint64_t w = successors[f.k].target;
        // Advanced before the push below, which may move the frames; on return the walk resumes at
        // the next successor.
        ++f.k;
        if (visit[w] == kUnvisited) {
          frames.push_back(Frame{w, 0});  // invalidates f
        } else if (on_stack[w]) {
          // A visited w off the stack belongs to a finished component and must not lower low[v].
          low[v] = std::min(low[v], visit[w]);
        }
      } else {
        // Nothing from v reaches an earlier node still on the stack, so v and all above it form
        // one component. With edges 0 to 1 and 1 to 0, low[1] falls to 0, so node 1 waits for node
        // 0.
        if (low[v] == visit[v]) {
          for (;;) {
            const uint64_t x = nodes.back();
            nodes.pop_back();
            on_stack[x] = 0;
            component[x] = next_component;
            if (x == v) break;
          }
          ++next_component;
        }
        frames.pop_back();
        if (!frames.empty()) {
          const uint64_t u = frames.back().v;
          low[u] = std::min(low[u], low[v]);
        }
      }
      if (work.unit()) return std::unexpected(AlgoInterrupted{});
    }
  }
  return component;
}

}  // namespace tavrin::algo
