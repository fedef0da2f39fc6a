// The target view of expansion: flags from the node SSTs' label indexes
// where they prove the answer, the batched lookup otherwise.
#include "storage/read/expand_target_view.h"

#include <gtest/gtest.h>

#include "support/edge_session_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace testing;

// Nodes 1..4 labelled P, node 5 without a label when
// `unlabelled`; flushed into one node SST.
struct Nodes : Graph {
  explicit Nodes(bool unlabelled) : Graph(3) {
    for (uint64_t i = 1; i <= 4; ++i)
      EXPECT_TRUE(session->upsert_node("P", node(i), {}, 1).has_value());
    if (unlabelled) {
      EXPECT_TRUE(session->upsert_node(std::nullopt, node(5), {}, 1).has_value());
    }
    commit();
    flush();
  }
  std::map<uint64_t, int> flags(std::vector<std::string> labels, std::vector<uint64_t> is,
                                TargetViewStats* stats) {
    std::vector<NodeId> ids;
    for (uint64_t i : is) ids.push_back(node(i));
    auto view =
        expand_target_view(*session->snapshot(), labels, ids, true, false, adjacency_off(), stats);
    EXPECT_TRUE(view.has_value());
    EXPECT_EQ(view->kind, TargetView::Kind::Flags);
    std::map<uint64_t, int> out;
    for (uint64_t i : is) out[i] = view->flags.at(node(i));
    return out;
  }
};

TEST(ExpandTargetView, unlabelled_live_nodes_exist) {
  Nodes g(true);
  TargetViewStats stats;
  // 6 lies inside the SST's key range and was never written.
  EXPECT_EQ(g.flags({}, {1, 5, 6}, &stats), (std::map<uint64_t, int>{{1, 1}, {5, 1}, {6, 0}}));
  EXPECT_EQ(stats.fallbacks, 1u);
  // Membership may use the index: an unlabelled node is in no label.
  stats = {};
  EXPECT_EQ(g.flags({"P"}, {1, 5, 6}, &stats), (std::map<uint64_t, int>{{1, 1}, {5, 0}, {6, 0}}));
  EXPECT_EQ(stats.fallbacks, 0u);
  EXPECT_GT(stats.index_probes, 0u);
}

TEST(ExpandTargetView, existence_uses_the_label_index_when_every_row_is_labelled) {
  Nodes g(false);
  TargetViewStats stats;
  EXPECT_EQ(g.flags({}, {1, 4, 6}, &stats), (std::map<uint64_t, int>{{1, 1}, {4, 1}, {6, 0}}));
  EXPECT_EQ(stats.fallbacks, 0u);
  EXPECT_GT(stats.index_probes, 0u);
  // An unknown label rules every candidate out without a read.
  stats = {};
  EXPECT_EQ(g.flags({"P", "Zed"}, {1, 4}, &stats), (std::map<uint64_t, int>{{1, 0}, {4, 0}}));
  EXPECT_EQ(stats.unknown_labels, 1u);
  EXPECT_EQ(stats.index_probes, 0u);
  // A node in the memtable sends the view to the batched lookup.
  ASSERT_TRUE(g.session->upsert_node("Q", node(7), {}, 1).has_value());
  g.commit();
  stats = {};
  EXPECT_EQ(g.flags({"P"}, {1, 7}, &stats), (std::map<uint64_t, int>{{1, 1}, {7, 0}}));
  EXPECT_EQ(stats.fallbacks, 1u);
}

TEST(ExpandTargetView, materialised_nodes_within_the_budget) {
  Nodes g(true);
  std::vector<NodeId> ids = {node(1), node(5), node(6), node(1)};
  MapEnv env{{"TAVRIN_EXPAND_TARGET_VIEW_BUDGET", "+4"}};
  auto view = expand_target_view(*g.session->snapshot(), {}, ids, false, true, env);
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(view->kind, TargetView::Kind::Nodes);
  EXPECT_EQ(view->nodes.size(), 2u);
  EXPECT_EQ(view->nodes.at(node(1))->labels, std::vector<std::string>{"P"});
  env.set("TAVRIN_EXPAND_TARGET_VIEW_BUDGET", "3");
  view = expand_target_view(*g.session->snapshot(), {}, ids, false, true, env);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->kind, TargetView::Kind::None);
  auto empty = expand_target_view(*g.session->snapshot(), {}, {}, true, false, env);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->kind, TargetView::Kind::Flags);
  EXPECT_TRUE(empty->flags.empty());
}

TEST(ExpandTargetView, budget_setting) {
  const std::pair<std::optional<std::string>, uint64_t> cases[] = {
      {std::nullopt, 250000}, {"+100", 100},   {"7", 7},
      {"-1", 250000},         {"1e3", 250000}, {"", 250000},
      {"+", 250000},          {" 5", 250000},  {"99999999999999999999", 250000},
  };
  for (const auto& [raw, want] : cases) {
    MapEnv env;
    if (raw) env.set("TAVRIN_EXPAND_TARGET_VIEW_BUDGET", *raw);
    EXPECT_EQ(expand_target_view_budget(env), want) << raw.value_or("<unset>");
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
