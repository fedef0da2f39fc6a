// What edge reads ask of the store: one reader open per SST per snapshot,
// SSTs the bloom filter rules out never opened, and the statistics shortcut
// of the edge count reading nothing.
#include <gtest/gtest.h>

#include <atomic>

#include "storage/cancel.h"
#include "storage/read/edge_point_lookup.h"
#include "storage/read/edge_type_scan.h"
#include "storage/read/sorted_partners.h"
#include "support/edge_session_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace testing;

// KNOWS edges from the even nodes below 2 * `sources` to 1 and 3, flushed
// in one SST; `padding` bytes of incompressible text per edge make it large
// enough to get a bloom filter.
struct OneSst : Graph {
  std::string fwd_key;
  std::atomic<uint64_t> fwd_heads{0};

  explicit OneSst(uint64_t sources = 11, size_t padding = 0) : Graph(11) {
    for (uint64_t i = 0; i < 2 * sources; i += 2) {
      for (uint64_t j : {1, 3}) {
        ValueMap p;
        if (padding) {
          std::string text;
          while (text.size() < padding) text += std::to_string(rng());
          p.emplace("pad", Value::str(text));
        }
        EXPECT_TRUE(session->upsert_edge("KNOWS", node(i), node(j), p, 1));
      }
    }
    commit();
    flush();
    for (const auto& d : session->manifest().manifest().ssts)
      if (d.kind == SstKind::EdgesFwd) fwd_key = "root/ns/" + d.path;
    store->on_call(
        StoreOp::Head, [&](const ObjectPath& p, uint64_t) { return p.str() == fwd_key; },
        [&] { ++fwd_heads; });
  }
};

TEST(EdgeRequestCounts, one_reader_open_per_sst_per_snapshot) {
  OneSst g;
  auto snap = g.snapshot();
  for (uint64_t i = 0; i <= 20; i += 2) {
    auto rows = edge_lookup(*snap, "KNOWS", node(i), EdgeDirection::Out, adjacency_off());
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    EXPECT_EQ(rows->size(), 2u);
    auto partners = sorted_partners(*snap, "KNOWS", node(i), EdgeDirection::Out, true);
    ASSERT_TRUE(partners.has_value());
  }
  EXPECT_EQ(g.fwd_heads.load(), 1u);
  // Another snapshot opens its own reader, unless the client's shared cache
  // holds one.
  ASSERT_TRUE(edge_lookup(*g.snapshot(), "KNOWS", node(0), EdgeDirection::Out, adjacency_off()));
  EXPECT_EQ(g.fwd_heads.load(), g.session->snapshot()->shared_caches() ? 1u : 2u);
}

TEST(EdgeRequestCounts, a_zero_reader_budget_opens_on_every_fetch_and_still_answers) {
  OneSst g;
  for (const char* budget : {"0", "lots"}) {
    MapEnv env{{"TAVRIN_SNAPSHOT_EDGE_READER_CACHE_MAX_BYTES", budget}};
    auto base = g.session->snapshot();
    SnapshotSources src(base->ns(), base->manifest_view());
    auto snap = Snapshot::create(std::move(src), env);
    g.fwd_heads = 0;
    for (int i = 0; i < 3; ++i) {
      auto rows = edge_lookup(*snap, "KNOWS", node(0), EdgeDirection::Out, adjacency_off());
      ASSERT_TRUE(rows.has_value());
      EXPECT_EQ(rows->size(), 2u);
    }
    EXPECT_EQ(g.fwd_heads.load(), 3u) << budget;
  }
}

TEST(EdgeRequestCounts, a_batch_of_edge_points_opens_the_sst_once_without_a_side_file) {
  OneSst g;
  const std::string sidecar = g.fwd_key.substr(0, g.fwd_key.size() - 7) + ".epidx";
  g.store->fail_if(
      StoreOp::Head, [&](const ObjectPath& p, uint64_t) { return p.str() == sidecar; },
      ObjectStoreError{ObjectStoreErrorKind::NotFound, "gone"});
  std::vector<EdgePointPair> pairs;
  for (uint64_t i = 0; i <= 20; ++i) pairs.push_back({node(i), node(1)});
  auto got = batch_edge_point_lookup(*g.snapshot(), "KNOWS", pairs, true);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  for (uint64_t i = 0; i <= 20; ++i) EXPECT_EQ((*got)[i].has_value(), i % 2 == 0) << i;
  EXPECT_EQ(g.fwd_heads.load(), 1u);
}

TEST(EdgeRequestCounts, sources_the_bloom_filter_rules_out_open_nothing) {
  OneSst g(3000, 60);
  auto snap = g.snapshot();
  const SstDescriptor* fwd = nullptr;
  for (const auto& d : snap->manifest().ssts)
    if (d.kind == SstKind::EdgesFwd) fwd = &d;
  ASSERT_NE(fwd, nullptr);
  ASSERT_TRUE(fwd->bloom.has_value());
  // Odd nodes lie inside the SST's key range but have no edges there; most
  // are ruled out by the filter (the others are its false positives).
  size_t ruled_out = 0;
  for (uint64_t i = 5; i < 200; i += 2) {
    auto may = snap->bloom_may_contain(*fwd, node(i));
    ASSERT_TRUE(may.has_value());
    if (*may) continue;
    ++ruled_out;
    auto rows = edge_lookup(*snap, "KNOWS", node(i), EdgeDirection::Out, adjacency_off());
    ASSERT_TRUE(rows.has_value());
    EXPECT_TRUE(rows->empty());
    auto partners = sorted_partners(*snap, "KNOWS", node(i), EdgeDirection::Out, true);
    ASSERT_TRUE(partners.has_value());
  }
  EXPECT_GE(ruled_out, 80u);
  EXPECT_EQ(g.fwd_heads.load(), 0u);
}

TEST(EdgeRequestCounts, count_from_statistics_reads_nothing_and_probes_memtable_edges) {
  OneSst g;
  g.store->reset_counts();
  auto n = count_edges_of_type(*g.snapshot(), "KNOWS");
  ASSERT_TRUE(n.has_value()) << n.error().to_string();
  EXPECT_EQ(*n, 22u);
  EXPECT_EQ(g.store->count(StoreOp::Get) + g.store->count(StoreOp::Head), 0u);

  // A new pair, a pair live in the SST tombstoned, a pair rewritten.
  ASSERT_TRUE(g.session->upsert_edge("KNOWS", node(1), node(2), {}, 1));
  ASSERT_TRUE(g.session->tombstone_edge("KNOWS", node(0), node(1)));
  ASSERT_TRUE(g.session->upsert_edge("KNOWS", node(2), node(3), {}, 1));
  g.commit();
  n = count_edges_of_type(*g.snapshot(), "KNOWS");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 22u);
  EXPECT_EQ(g.fwd_heads.load(), 1u);  // probed through the reader, not read whole
  auto scanned = scan_edge_type(*g.snapshot(), "KNOWS");
  ASSERT_TRUE(scanned.has_value());
  EXPECT_EQ(scanned->size(), 22u);
}

TEST(EdgeRequestCounts, whole_type_reads_stop_when_the_query_is_cancelled) {
  OneSst g;
  g.write_random(30);
  g.commit();
  g.flush();  // two SSTs: the count merges them whole
  auto flag = make_cancel_flag();
  flag->store(true);
  QueryContextScope scope(QueryContext{flag, std::nullopt});
  auto snap = g.snapshot();
  auto scanned = scan_edge_type(*snap, "KNOWS");
  ASSERT_FALSE(scanned.has_value());
  EXPECT_EQ(scanned.error().kind(), StorageErrorKind::Cancelled);
  auto counted = count_edges_of_type(*snap, "KNOWS");
  ASSERT_FALSE(counted.has_value());
  EXPECT_EQ(counted.error().kind(), StorageErrorKind::Cancelled);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
