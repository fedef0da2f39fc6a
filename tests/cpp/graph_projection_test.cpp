// The projection's insert rules and neighbour sets, and what every
// algorithm shares: an empty projection, bit-identical reruns, the stop at
// the n-th interruption check, and deep chains without recursion.
#include "graph/algo/graph_projection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "graph/algo/betweenness.h"
#include "graph/algo/components.h"
#include "graph/algo/degree.h"
#include "graph/algo/fast_rp.h"
#include "graph/algo/label_propagation.h"
#include "graph/algo/louvain.h"
#include "graph/algo/pagerank.h"
#include "graph/algo/shortest_path.h"
#include "graph/algo/triangle_count.h"
#include "graph_test_util.h"
#include "storage/cancel.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace graph_test;
using algo::GraphProjection;

TEST(GraphProjection, edge_adds_source_then_target_with_default_weight) {
  GraphProjection g;
  g.add_edge(gid(7), gid(3), std::nullopt);
  ASSERT_EQ(g.node_count(), 2u);
  EXPECT_EQ(g.node(0), gid(7));
  EXPECT_EQ(g.node(1), gid(3));
  ASSERT_EQ(g.edges(0).size(), 1u);
  EXPECT_EQ(g.edges(0)[0].target, 1u);
  EXPECT_EQ(g.edges(0)[0].weight, 1.0);
  EXPECT_TRUE(g.edges(1).empty());
}

TEST(GraphProjection, self_loops_and_repeats_are_kept_nodes_are_not_repeated) {
  GraphProjection g;
  g.add_edge(gid(1), gid(1), 2.5);
  g.add_node(gid(1));
  g.add_edge(gid(1), gid(2), std::nullopt);
  g.add_edge(gid(1), gid(2), std::nullopt);
  EXPECT_EQ(g.node_count(), 2u);
  ASSERT_EQ(g.edges(0).size(), 3u);
  EXPECT_EQ(g.edges(0)[0].target, 0u);
  EXPECT_EQ(g.edges(0)[0].weight, 2.5);
  EXPECT_EQ(g.edge_count(), 3u);
  EXPECT_EQ(g.index_of(gid(2)), 1u);
  EXPECT_EQ(g.index_of(gid(9)), std::nullopt);
}

TEST(GraphProjection, negative_weight_means_below_zero) {
  struct Case {
    double weight;
    bool negative;
  };
  const Case cases[] = {{0.0, false},
                        {-0.0, false},
                        {std::numeric_limits<double>::quiet_NaN(), false},
                        {std::numeric_limits<double>::infinity(), false},
                        {-1e-300, true},
                        {-std::numeric_limits<double>::infinity(), true}};
  for (const auto& c : cases) {
    GraphProjection g;
    g.add_edge(gid(0), gid(1), 1.0);
    g.add_edge(gid(1), gid(0), c.weight);
    EXPECT_EQ(g.has_negative_weight(), c.negative) << c.weight;
  }
}

TEST(GraphProjection, neighbour_sets_ignore_direction_loops_and_multiplicity) {
  auto g = projection(3, {{0, 1}, {1, 0}, {0, 1}, {0, 0}, {2, 2}});
  auto sets = algo::undirected_neighbour_sets(g);
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0], std::vector<uint64_t>{1});
  EXPECT_EQ(sets[1], std::vector<uint64_t>{0});
  EXPECT_TRUE(sets[2].empty());
}

// Every algorithm as one runner: its result flattened to bytes, or nullopt
// when interrupted.
using Runner =
    std::function<std::optional<std::string>(const GraphProjection&, const algo::StopCheck&)>;

template <class T>
void append_bytes(std::string& out, const std::vector<T>& v) {
  out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

struct NamedRunner {
  const char* name;
  Runner run;
};

std::vector<NamedRunner> runners() {
  auto wrap = [](auto result, auto&& flatten) -> std::optional<std::string> {
    if (!result) return std::nullopt;
    std::string out;
    flatten(out, *result);
    return out;
  };
  std::vector<NamedRunner> out;
  out.push_back({"shortest_path", [=](const GraphProjection& g, const algo::StopCheck& s) {
                   return wrap(algo::shortest_path(g, gid(0), false, s), [](auto& o, auto& r) {
                     append_bytes(o, r.reached);
                     append_bytes(o, r.distance);
                     append_bytes(o, r.hops);
                   });
                 }});
  out.push_back({"dijkstra", [=](const GraphProjection& g, const algo::StopCheck& s) {
                   return wrap(algo::shortest_path(g, gid(0), true, s), [](auto& o, auto& r) {
                     append_bytes(o, r.reached);
                     append_bytes(o, r.distance);
                     append_bytes(o, r.hops);
                   });
                 }});
  out.push_back({"pagerank", [=](const GraphProjection& g, const algo::StopCheck& s) {
                   algo::PageRankOptions o;
                   o.tolerance = 0.0;
                   o.max_iterations = 30;
                   return wrap(algo::pagerank(g, o, s),
                               [](auto& out, auto& r) { append_bytes(out, r); });
                 }});
  out.push_back({"betweenness", [=](const GraphProjection& g, const algo::StopCheck& s) {
                   return wrap(algo::betweenness(g, s),
                               [](auto& o, auto& r) { append_bytes(o, r); });
                 }});
  out.push_back({"louvain", [=](const GraphProjection& g, const algo::StopCheck& s) {
                   return wrap(algo::louvain(g, {}, s),
                               [](auto& o, auto& r) { append_bytes(o, r); });
                 }});
  out.push_back({"label_propagation", [=](const GraphProjection& g, const algo::StopCheck& s) {
                   return wrap(algo::label_propagation(g, 10, s),
                               [](auto& o, auto& r) { append_bytes(o, r); });
                 }});
  out.push_back({"wcc", [=](const GraphProjection& g, const algo::StopCheck& s) {
                   return wrap(algo::wcc(g, s), [](auto& o, auto& r) { append_bytes(o, r); });
                 }});
  out.push_back({"scc", [=](const GraphProjection& g, const algo::StopCheck& s) {
                   return wrap(algo::scc(g, s), [](auto& o, auto& r) { append_bytes(o, r); });
                 }});
  out.push_back({"triangle_count", [=](const GraphProjection& g, const algo::StopCheck& s) {
                   return wrap(algo::triangle_count(g, s), [](auto& o, auto& r) {
                     append_bytes(o, r.triangles);
                     append_bytes(o, r.coefficient);
                   });
                 }});
  out.push_back({"degree", [=](const GraphProjection& g, const algo::StopCheck& s) {
                   return wrap(algo::degree(g, s), [](auto& o, auto& r) {
                     append_bytes(o, r.in_degree);
                     append_bytes(o, r.out_degree);
                   });
                 }});
  out.push_back({"fast_rp", [=](const GraphProjection& g, const algo::StopCheck& s) {
                   algo::FastRpOptions o;
                   o.dimension = 16;
                   o.normalization_strength = 0.5f;
                   o.iteration_weights = {0.5f, 1.0f, 0.25f};
                   return wrap(algo::fast_rp(g, o, s),
                               [](auto& out, auto& r) { append_bytes(out, r.values); });
                 }});
  return out;
}

TEST(GraphAlgorithms, empty_projection_gives_empty_results) {
  GraphProjection g;
  for (const auto& r : runners()) {
    auto got = r.run(g, {});
    ASSERT_TRUE(got.has_value()) << r.name;
    EXPECT_TRUE(got->empty()) << r.name;
  }
}

TEST(GraphAlgorithms, same_projection_twice_gives_identical_bytes) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 4; ++round) {
    RandomGraph rg = random_graph(rng, 60, 240, true);
    GraphProjection a = projection(rg);
    GraphProjection b = projection(rg);
    for (const auto& r : runners()) {
      auto first = r.run(a, {});
      auto again = r.run(a, {});
      auto rebuilt = r.run(b, {});
      ASSERT_TRUE(first && again && rebuilt) << r.name;
      EXPECT_FALSE(first->empty()) << r.name;
      EXPECT_EQ(*first, *again) << r.name;
      EXPECT_EQ(*first, *rebuilt) << r.name;
    }
  }
}

TEST(GraphAlgorithms, stop_at_nth_check_returns_nothing) {
  // Large enough that every counted loop reaches its 4096-unit check.
  std::mt19937_64 rng(5);
  RandomGraph rg = random_graph(rng, 3000, 12000, true);
  GraphProjection g = projection(rg);
  for (const auto& r : runners()) {
    CountingStop never;
    auto full = r.run(g, never.fn());
    ASSERT_TRUE(full.has_value()) << r.name;
    ASSERT_GE(never.calls, 1u) << r.name << " never checks";
    for (uint64_t at : {uint64_t{1}, (never.calls + 1) / 2, never.calls}) {
      CountingStop stop{at};
      EXPECT_FALSE(r.run(g, stop.fn()).has_value()) << r.name << " stop at check " << at;
      EXPECT_EQ(stop.calls, at) << r.name << ": checked on after the stop";
    }
  }
}

TEST(GraphAlgorithms, cancelled_query_stops_every_algorithm) {
  std::mt19937_64 rng(6);
  GraphProjection g = projection(random_graph(rng, 3000, 12000, true));
  QueryContext context{make_cancel_flag(), std::nullopt};
  context.cancel->store(true);
  QueryContextScope scope(context);
  for (const auto& r : runners()) EXPECT_FALSE(r.run(g, {}).has_value()) << r.name;
}

TEST(GraphAlgorithms, long_chain_needs_no_recursion) {
  constexpr uint64_t kN = 100'000;
  std::vector<TestEdge> edges;
  for (uint64_t i = 0; i + 1 < kN; ++i) edges.push_back({i, i + 1});
  GraphProjection g = projection(kN, edges);
  auto s = algo::scc(g);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)[0], kN - 1);  // the tail completes first
  EXPECT_EQ((*s)[kN - 1], 0u);
  auto w = algo::wcc(g);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ((*w)[kN - 1], 0u);
  auto b = algo::shortest_path(g, gid(0), false);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->hops[kN - 1], kN - 1);
  // The reverse chain: each node completes on its own, in node order.
  std::vector<TestEdge> back;
  for (uint64_t i = 0; i + 1 < kN; ++i) back.push_back({i + 1, i});
  GraphProjection r = projection(kN, back);
  auto rs = algo::scc(r);
  ASSERT_TRUE(rs.has_value());
  EXPECT_EQ((*rs)[0], 0u);
  EXPECT_EQ((*rs)[kN - 1], kN - 1);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
