// The members of a node SST's labels, decoded once into the shared cache for
// expansion's target checks: they answer as the label index does, never for
// a state they were not built from, and only within the side-car budget.
#include "storage/read/label_members.h"

#include <gtest/gtest.h>

#include "storage/read/expand_target_view.h"
#include "support/graph_query_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::node;
using testing::QueryGraph;

std::shared_ptr<SharedCache> cache_with_sidecar_budget(uint64_t bytes) {
  SharedCacheBudgets b;
  b.sst = 1 << 20;
  b.cache_path_registry = 1 << 20;
  b.property_sidecar = bytes;
  return SharedCache::build(b);
}

TEST(NodeIdMembers, holds_exactly_its_ids) {
  std::vector<NodeId> ids;
  for (uint64_t i = 0; i < 300; i += 3) ids.push_back(node(i));
  ids.push_back(NodeId());  // the all-zero id marks empty slots
  ids.push_back(node(3));   // repeated
  NodeIdMembers m(ids);
  EXPECT_EQ(m.size(), 101u);
  EXPECT_TRUE(m.contains(NodeId()));
  for (uint64_t i = 0; i < 300; ++i) EXPECT_EQ(m.contains(node(i)), i % 3 == 0) << i;
  NodeIdMembers none(std::span<const NodeId>{});
  EXPECT_FALSE(none.contains(NodeId()));
  EXPECT_FALSE(none.contains(node(1)));
}

// Target flags for labels A and B over nodes 0..31 (30 and 31 not written
// at first, yet inside the SSTs' key range, where the label indexes may
// answer), checked against the model, with the counts of the view's routes.
TargetViewStats check_flags(QueryGraph& g, const std::string& stage) {
  TargetViewStats stats;
  std::vector<NodeId> ids;
  for (uint64_t i = 0; i < 32; ++i) ids.push_back(node(i));
  auto snap = g.session->snapshot();
  for (const char* label : {"A", "B"}) {
    const std::vector<std::string> labels{label};
    auto view = expand_target_view(*snap, labels, ids, true, false, MapEnv{}, &stats);
    EXPECT_TRUE(view.has_value()) << stage;
    if (!view) continue;
    for (uint64_t i = 0; i < 32; ++i) {
      auto it = g.nodes.find(i);
      const bool want = it != g.nodes.end() && it->second == label;
      EXPECT_EQ(view->flags.at(node(i)) != 0, want) << stage << " node " << i << " " << label;
    }
  }
  return stats;
}

uint64_t sidecar_hits(const SharedCache& cache) {
  return cache.counters().get(CacheCounters::hits(CacheKind::PropertySidecar));
}

TEST(LabelMembers, target_checks_never_answer_for_a_state_they_were_not_built_from) {
  QueryGraph g(17);
  auto cache = cache_with_sidecar_budget(64 << 20);
  g.session->set_shared_cache(cache);
  for (uint64_t i = 0; i < 30; ++i) g.add_node(i, i % 3 == 0 ? "A" : i % 3 == 1 ? "B" : "");
  g.commit();
  g.flush();
  const uint64_t hits = sidecar_hits(*cache);
  TargetViewStats s = check_flags(g, "flushed");
  // Answered from the members (decoded once, then found in the cache), not
  // from label index pages or node reads.
  EXPECT_GT(sidecar_hits(*cache), hits);
  EXPECT_GT(s.index_probes, 0u);
  EXPECT_EQ(s.fallbacks, 0u);
  // The decoded members are kept: a second snapshot reads no page.
  auto snap = g.session->snapshot();
  const SstDescriptor* sst = nullptr;
  for (const auto& d : snap->manifest().ssts)
    if (d.kind == SstKind::Nodes) sst = &d;
  ASSERT_NE(sst, nullptr);
  auto first = cached_label_members(*snap, *sst);
  auto again = cached_label_members(*g.session->snapshot(), *sst);
  ASSERT_TRUE(first.has_value() && again.has_value());
  ASSERT_NE(first->get(), nullptr);
  EXPECT_EQ(first->get(), again->get());

  // Nodes change labels and one is deleted: committed, then flushed, then
  // compacted. Each state answers for itself.
  g.add_node(0, "B");
  g.add_node(1, "A");
  g.add_node(31, "A");
  ASSERT_TRUE(g.session->tombstone_node(node(3)).has_value());
  g.nodes.erase(3);
  g.commit();
  check_flags(g, "committed");
  g.flush();
  check_flags(g, "two flushes");
  g.compact_all();
  check_flags(g, "compacted");
  g.add_node(4, "B");
  g.commit();
  check_flags(g, "committed after compaction");
}

TEST(LabelMembers, an_index_over_the_budget_is_read_page_by_page) {
  QueryGraph g(18);
  auto cache = cache_with_sidecar_budget(1024);
  g.session->set_shared_cache(cache);
  for (uint64_t i = 0; i < 30; ++i) g.add_node(i, i % 2 ? "A" : "B");
  g.commit();
  g.flush();
  TargetViewStats s = check_flags(g, "small budget");
  EXPECT_EQ(s.fallbacks, 0u);
  EXPECT_GT(s.index_probes, 0u);
  EXPECT_EQ(sidecar_hits(*cache), 0u);
  EXPECT_LE(cache->usage(CacheKind::PropertySidecar), 1024u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
