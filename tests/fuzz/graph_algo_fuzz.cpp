// Every graph algorithm on a projection read from arbitrary bytes (any
// weights, NaN and infinities included, self-loops, parallel edges): no
// crash, results sized to the projection, components and communities dense,
// and a second run bit-identical to the first.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "graph/algo/betweenness.h"
#include "graph/algo/components.h"
#include "graph/algo/degree.h"
#include "graph/algo/fast_rp.h"
#include "graph/algo/label_propagation.h"
#include "graph/algo/louvain.h"
#include "graph/algo/pagerank.h"
#include "graph/algo/shortest_path.h"
#include "graph/algo/triangle_count.h"

using namespace tavrin;

namespace {

// Numbers below `n`, each first seen at most one above the largest before.
bool dense(const std::vector<uint64_t>& v) {
  uint64_t next = 0;
  for (uint64_t x : v) {
    if (x > next) return false;
    if (x == next) ++next;
  }
  return true;
}

void run(const algo::GraphProjection& g, std::vector<uint8_t>& out) {
  auto put = [&out](const void* p, size_t n) {
    out.insert(out.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  };
  const uint64_t n = g.node_count();
  for (bool weighted : {false, true}) {
    auto r = algo::shortest_path(g, g.node_count() ? g.node(0) : NodeId(), weighted);
    if (!r || r->distance.size() != n) std::abort();
    put(r->distance.data(), n * 8);
  }
  algo::PageRankOptions pr;
  pr.max_iterations = 20;
  auto p = algo::pagerank(g, pr);
  if (!p || p->size() != n) std::abort();
  put(p->data(), n * 8);
  auto b = algo::betweenness(g);
  if (!b || b->size() != n) std::abort();
  put(b->data(), n * 8);
  for (auto communities : {algo::louvain(g, {}), algo::label_propagation(g, 10), algo::wcc(g)}) {
    if (!communities || communities->size() != n || !dense(*communities)) std::abort();
    put(communities->data(), n * 8);
  }
  auto s = algo::scc(g);
  if (!s || s->size() != n) std::abort();
  put(s->data(), n * 8);
  auto t = algo::triangle_count(g);
  if (!t || t->triangles.size() != n) std::abort();
  put(t->triangles.data(), n * 8);
  auto d = algo::degree(g);
  if (!d || d->in_degree.size() != n) std::abort();
  algo::FastRpOptions f;
  f.dimension = 8;
  auto e = algo::fast_rp(g, f);
  if (!e || e->values.size() != n * (n ? 8 : 0)) std::abort();
  put(e->values.data(), e->values.size() * 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each edge: source byte, target byte (nodes mod 32), 8 bytes of weight.
  algo::GraphProjection g;
  for (size_t i = 0; i + 10 <= size && i < 10 * 256; i += 10) {
    double w;
    std::memcpy(&w, data + i + 2, 8);
    g.add_edge(NodeId::from_halves(0, data[i] % 32), NodeId::from_halves(0, data[i + 1] % 32),
               data[i] & 0x80 ? std::optional<double>() : w);
  }
  std::vector<uint8_t> first, second;
  run(g, first);
  run(g, second);
  if (first != second) std::abort();
  return 0;
}
