// Whole-type live edge walks split by key ranges: the ranges of any split,
// walked apart and joined in order, give the walk of the whole type, over
// memtable, staged and several SSTs with overwrites and tombstones, and a
// key of many edges whose run the even cuts land inside.
#include "storage/read/edge_type_scan.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "storage/sst/edges/format.h"
#include "support/edge_session_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace testing;

using Walk = std::vector<std::pair<NodeId, NodeId>>;

Walk whole_walk(const Snapshot& snap, EdgeDirection dir) {
  Walk out;
  auto r = for_each_live_edge(snap, "KNOWS", dir,
                              [&](const NodeId& k, const NodeId& p) -> StorageResult<void> {
                                out.emplace_back(k, p);
                                return {};
                              });
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return out;
}

// The walk of every range of a split into `parts`, joined in key order.
Walk split_walk(const Snapshot& snap, EdgeDirection dir, size_t parts) {
  auto edges = LiveEdges::open(snap, "KNOWS", dir);
  EXPECT_TRUE(edges.has_value()) << edges.error().to_string();
  if (!edges) return {};
  auto splits = edges->split_keys(parts);
  EXPECT_TRUE(splits.has_value()) << splits.error().to_string();
  if (!splits) return {};
  EXPECT_LT(splits->size(), std::max<size_t>(parts, 1));
  for (size_t i = 1; i < splits->size(); ++i)
    EXPECT_LT(compare_id16((*splits)[i - 1], (*splits)[i]), 0) << "cuts ascend, once each";
  Walk out;
  for (size_t i = 0; i <= splits->size(); ++i) {
    const Id16* from = i == 0 ? nullptr : &(*splits)[i - 1];
    const Id16* to = i < splits->size() ? &(*splits)[i] : nullptr;
    auto r =
        edges->for_each(from, to, [&](const NodeId& k, const NodeId& p) -> StorageResult<void> {
          if (from) EXPECT_GE(compare_id16(k.bytes(), *from), 0);
          if (to) EXPECT_LT(compare_id16(k.bytes(), *to), 0);
          out.emplace_back(k, p);
          return {};
        });
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
  }
  return out;
}

// The model's live KNOWS edges keyed by `dir`, ascending.
Walk model_walk(Graph& g, EdgeDirection dir) {
  Walk out;
  const Model truth = g.truth();
  const auto type = truth.find("KNOWS");
  if (type == truth.end()) return out;
  for (const auto& [pair, w] : type->second) {
    if (!w.props) continue;
    out.push_back(dir == EdgeDirection::Out ? pair : std::pair{pair.second, pair.first});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (int c = compare_id16(a.first.bytes(), b.first.bytes())) return c < 0;
    return compare_id16(a.second.bytes(), b.second.bytes()) < 0;
  });
  return out;
}

void check(Graph& g, const std::string& stage) {
  auto snap = g.snapshot();
  for (const EdgeDirection dir : {EdgeDirection::Out, EdgeDirection::In}) {
    const Walk whole = whole_walk(*snap, dir);
    ASSERT_EQ(whole, model_walk(g, dir)) << stage;
    for (const size_t parts :
         {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{5000}})
      EXPECT_EQ(split_walk(*snap, dir, parts), whole) << stage << " parts " << parts;
  }
}

TEST(EdgeTypeScan, ranges_walked_apart_join_into_the_whole_walk) {
  Graph g(11);
  // A hub keyed by many edges both ways: most even cuts of the first SST
  // fall inside its run.
  const uint64_t hub = 1000;
  auto write = [&](uint64_t a, uint64_t b) {
    ASSERT_TRUE(g.session->upsert_edge("KNOWS", node(a), node(b), {}, 1).has_value());
  };
  for (uint64_t i = 0; i < 300; ++i) write(hub, i);
  for (uint64_t i = 0; i < 300; i += 3) write(i, hub);
  g.write_random(200);
  g.commit();
  check(g, "memtable");
  g.flush();
  check(g, "one SST");
  // Overwrites and tombstones in a second and third SST, some of the hub's.
  for (uint64_t i = 0; i < 300; i += 7)
    ASSERT_TRUE(g.session->tombstone_edge("KNOWS", node(hub), node(i)).has_value());
  for (uint64_t i = 0; i < 40; ++i) write(hub, i);
  g.write_random(150);
  g.commit();
  g.flush();
  g.write_random(150);
  for (uint64_t i = 1; i < 300; i += 11) write(i, i + 1);
  g.commit();
  g.flush();
  check(g, "three SSTs");
  // Memtable and staged writes over them, inside and around the hub's run.
  for (uint64_t i = 0; i < 300; i += 5)
    ASSERT_TRUE(g.session->tombstone_edge("KNOWS", node(hub), node(i)).has_value());
  write(hub, 5000);
  g.write_random(100);
  g.commit();
  g.write_random(60);
  write(2, hub);
  check(g, "memtable and staged over SSTs");
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
