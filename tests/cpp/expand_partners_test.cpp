#include <gtest/gtest.h>

#include "storage/read/expand_edges.h"
#include "storage/settings.h"
#include "support/graph_query_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::QueryGraph;

// The far ends read alone must be those of the full rows, in their order,
// wherever the edges live: memtable, several SSTs with removals, compacted,
// staged over SSTs; every direction (self-loops once under Both), a type
// with no edges, the adjacency route on and off.
void check_partners(QueryGraph& g, const std::string& stage) {
  SCOPED_TRACE(stage);
  auto cache = std::make_shared<AdjacencyCache>(64u << 20);
  for (const char* adjacency : {"0", "1"}) {
    auto snap = g.snapshot(adjacency[0] == '1' ? cache : nullptr);
    MapEnv env;
    env.set(std::string(kEnvAdjacency), adjacency);
    for (const auto& [i, label] : g.nodes) {
      const NodeId source = testing::node(i);
      for (const char* type : {"KNOWS", "LIKES", "NONE"}) {
        for (ExpandDirection d :
             {ExpandDirection::Out, ExpandDirection::In, ExpandDirection::Both}) {
          auto rows = expand_edges(*snap, source, type, d, ExpandFetch::Adjacency, env);
          auto partners = expand_partners(*snap, source, type, d, env);
          ASSERT_TRUE(rows.has_value() && partners.has_value());
          std::vector<NodeId> want;
          for (const EdgeRow& r : *rows) want.push_back(r.src == source ? r.dst : r.src);
          ASSERT_EQ(*partners, want) << "node " << i << " " << type << " dir "
                                     << static_cast<int>(d) << " adjacency " << adjacency;
        }
      }
    }
    // Read together (sources repeated, out of order, one without edges):
    // each list as read alone.
    std::vector<NodeId> sources;
    for (const auto& [i, label] : g.nodes) sources.insert(sources.begin(), testing::node(i));
    sources.push_back(sources[2]);
    sources.push_back(testing::node(999));
    for (const char* type : {"KNOWS", "LIKES", "NONE"}) {
      for (ExpandDirection d : {ExpandDirection::Out, ExpandDirection::In, ExpandDirection::Both}) {
        auto many = expand_partners_many(*snap, sources, type, d, env);
        ASSERT_TRUE(many.has_value());
        ASSERT_EQ(many->size(), sources.size());
        for (size_t k = 0; k < sources.size(); ++k) {
          auto one = expand_partners(*snap, sources[k], type, d, env);
          ASSERT_TRUE(one.has_value());
          ASSERT_EQ((*many)[k], *one) << k << " " << type << " dir " << static_cast<int>(d);
        }
      }
    }
  }
}

TEST(ExpandPartners, far_ends_equal_those_of_the_rows_wherever_edges_live) {
  QueryGraph g(31);
  g.random(12, 60);
  g.add_edge("KNOWS", 3, 3);
  g.commit();
  check_partners(g, "memtable");
  g.flush();
  for (int k = 0; k < 10; ++k)
    g.add_edge(g.rng() % 2 ? "KNOWS" : "LIKES", g.rng() % 12, g.rng() % 12);
  const testing::ModelEdge gone = *g.edges.begin();
  g.remove_edge(gone.type, gone.src, gone.dst);
  g.commit();
  check_partners(g, "memtable over an SST");
  g.flush();
  check_partners(g, "two SSTs");
  g.compact_all();
  check_partners(g, "compacted");
  g.add_edge("LIKES", 5, 5);
  g.remove_edge("KNOWS", 3, 3);
  check_partners(g, "staged");
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
