/*
 * Checks that the SST index finds the SSTs of one kind and scope whose key range holds a given
 * key. `build` turns short literal lists into an index and `covering` queries it, answering with
 * positions in the input list, so expected results can be read off the order of the literals.
 * Hand-made cases pin the grouping, the choice between tree and sorted table, and the result
 * order; random manifests are then compared with a linear scan, and the height of the interval
 * tree is bounded.
 */
#include "storage/manifest/sst_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// Only the low half varies, so ranges and queries can be written as plain integers.
NodeId key(uint64_t k) { return NodeId::from_halves(0, k); }

struct Sst {
  uint8_t kind = 0;
  std::string scope;
  uint32_t level = 0;
  uint64_t min = 0;
  uint64_t max = 0;
};

struct Built {
  std::vector<Sst> ssts;
  SstIndex index;
};

// The initialisers run left to right, so `ssts` is moved before the index is built. The build
// reads `infos`, and moving a vector leaves its elements at their addresses, so nothing `infos`
// was made from has shifted.
Built build(std::vector<Sst> ssts) {
  std::vector<SstKeyInfo> infos;
  for (const Sst& s : ssts) infos.push_back({s.kind, s.scope, s.level, key(s.min), key(s.max)});
  Built b{std::move(ssts), SstIndex::build(infos)};
  return b;
}

std::vector<SstPosition> covering(const SstIndex& index, uint8_t kind, std::string_view scope,
                                  uint64_t k) {
  std::vector<SstPosition> out;
  index.covering_key(kind, scope, key(k), out);
  return out;
}

// Looks only in `levels`; level 0 has its own `l0_ranges`. A level that is not found records a
// failure, so a caller expecting false cannot pass by accident.
bool level_is_tree(const SstGroup& g, uint32_t level) {
  for (const LevelRanges& l : g.levels)
    if (l.level == level) return std::holds_alternative<IntervalTree>(l.table);
  ADD_FAILURE() << "no level " << level;
  return false;
}

TEST(SstIndex, manifest_without_ssts_gives_an_empty_index) {
  Built b = build({});
  EXPECT_TRUE(b.index.empty());
  for (uint8_t kind = 0; kind < kSstIndexKindCount; ++kind) {
    EXPECT_EQ(b.index.group(kind, ""), nullptr);
    EXPECT_TRUE(covering(b.index, kind, "", 5).empty());
  }
}

TEST(SstIndex, touching_ranges_make_a_tree_and_disjoint_ones_stay_sorted) {
  // Both ends of a range are inclusive, so 20 belongs to both SSTs and the level counts as
  // overlapping.
  Built touching = build({{0, "s", 1, 10, 20}, {0, "s", 1, 20, 30}});
  EXPECT_TRUE(level_is_tree(*touching.index.group(0, "s"), 1));
  std::vector<SstPosition> at20 = covering(touching.index, 0, "s", 20);
  std::sort(at20.begin(), at20.end());
  EXPECT_EQ(at20, (std::vector<SstPosition>{0, 1}));

  // The input is in descending order on purpose: 20 must find position 1 and 21 position 0, which
  // shows that sorting the table does not change the reported positions.
  Built disjoint = build({{0, "s", 1, 21, 30}, {0, "s", 1, 10, 20}});
  EXPECT_FALSE(level_is_tree(*disjoint.index.group(0, "s"), 1));
  EXPECT_EQ(covering(disjoint.index, 0, "s", 20), (std::vector<SstPosition>{1}));
  EXPECT_EQ(covering(disjoint.index, 0, "s", 21), (std::vector<SstPosition>{0}));
}

TEST(SstIndex, keys_outside_every_range_find_nothing) {
  Built b =
      build({{0, "s", 0, 10, 20}, {0, "s", 1, 10, 20}, {0, "s", 2, 15, 40}, {0, "s", 2, 30, 50}});
  // The ranges together span 10 to 50 without a gap, so 9 and 51 are the nearest misses, and 0 and
  // the largest key are the extremes.
  for (uint64_t k : {0ull, 9ull, 51ull, ~0ull}) EXPECT_TRUE(covering(b.index, 0, "s", k).empty());
}

TEST(SstIndex, inverted_range_is_grouped_but_never_covers_a_key) {
  Built b = build({{0, "s", 0, 30, 10}, {0, "s", 1, 30, 10}, {0, "s", 1, 5, 6}});
  const SstGroup* g = b.index.group(0, "s");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->ssts.size(), 3u);
  // The only level 0 SST is inverted, so no range is left to build a tree from, yet the group
  // still lists all three.
  EXPECT_FALSE(g->l0_ranges.has_value());
  for (uint64_t k : {5ull, 10ull, 20ull, 30ull}) {
    std::vector<SstPosition> got = covering(b.index, 0, "s", k);
    // Position 2 may appear, since [5,6] really holds key 5; only the two inverted SSTs are ruled
    // out.
    for (SstPosition p : got) EXPECT_NE(p, 0u) << k;
    for (SstPosition p : got) EXPECT_NE(p, 1u) << k;
  }
}

TEST(SstIndex, level0_is_a_tree_even_when_disjoint_and_a_centre_hit_stops) {
  // Sorted by min: [10,12] [20,30] [25,26] [40,50]; the centre is 25 (index 2),
  // held by [20,30] and [25,26].
  Built b =
      build({{0, "s", 0, 40, 50}, {0, "s", 0, 25, 26}, {0, "s", 0, 10, 12}, {0, "s", 0, 20, 30}});
  const SstGroup* g = b.index.group(0, "s");
  ASSERT_TRUE(g->l0_ranges.has_value());
  EXPECT_EQ(covering(b.index, 0, "s", 25), (std::vector<SstPosition>{3, 1}));  // by_min order
  EXPECT_EQ(covering(b.index, 0, "s", 26), (std::vector<SstPosition>{3, 1}));  // by_max order
  // 11 lies below the centre and 45 above it, so these two queries have to descend into the left
  // and right subtrees.
  EXPECT_EQ(covering(b.index, 0, "s", 11), (std::vector<SstPosition>{2}));
  EXPECT_EQ(covering(b.index, 0, "s", 45), (std::vector<SstPosition>{0}));

  Built disjoint = build({{0, "s", 0, 1, 2}, {0, "s", 0, 5, 6}});
  EXPECT_TRUE(disjoint.index.group(0, "s")->l0_ranges.has_value());
}

TEST(SstIndex, group_lists_ssts_in_sst_order_with_position_tie_break) {
  Built b = build({{0, "s", 2, 5, 9},
                   {0, "s", 1, 5, 9},
                   {0, "s", 1, 5, 9},
                   {0, "s", 0, 5, 8},
                   {0, "s", 0, 1, 100}});
  // Level 0 gives 4 (min 1) and then 3 (min 5), level 1 gives the identical 1 and 2 by position,
  // and level 2 gives 0.
  EXPECT_EQ(b.index.group(0, "s")->ssts, (std::vector<SstPosition>{4, 3, 1, 2, 0}));
  // Equal ranges on one level keep manifest order in a covering query.
  Built same = build({{0, "s", 1, 5, 9}, {0, "s", 1, 5, 9}, {0, "s", 1, 5, 9}});
  EXPECT_EQ(covering(same.index, 0, "s", 6), (std::vector<SstPosition>{0, 1, 2}));
}

// Scopes are compared exactly, including case, and the empty scope is a scope like the others. A
// kind or scope without SSTs yields a null group.
TEST(SstIndex, kinds_and_scopes_are_separate_groups) {
  Built b = build({{0, "Person", 0, 1, 10},
                   {0, "person", 0, 1, 10},
                   {1, "Person", 0, 1, 10},
                   {4, "", 1, 1, 10}});
  EXPECT_EQ(covering(b.index, 0, "Person", 5), (std::vector<SstPosition>{0}));
  EXPECT_EQ(covering(b.index, 0, "person", 5), (std::vector<SstPosition>{1}));
  EXPECT_EQ(covering(b.index, 1, "Person", 5), (std::vector<SstPosition>{2}));
  EXPECT_EQ(covering(b.index, 4, "", 5), (std::vector<SstPosition>{3}));
  EXPECT_EQ(b.index.group(2, "Person"), nullptr);
  EXPECT_EQ(b.index.group(0, "PERSON"), nullptr);
  EXPECT_EQ(b.index.group(9, "Person"), nullptr);
}

TEST(SstIndex, levels_are_answered_in_ascending_order_after_level0) {
  Built b =
      build({{0, "s", 3, 0, 100}, {0, "s", 1, 0, 100}, {0, "s", 0, 0, 100}, {0, "s", 2, 0, 100}});
  EXPECT_EQ(covering(b.index, 0, "s", 50), (std::vector<SstPosition>{2, 1, 3, 0}));
}

// Random manifests against the brute-force answer: per level, the SSTs whose
// [min, max] holds the key; level 0 comes first, then levels ascending.
TEST(SstIndex, stabbing_queries_match_brute_force_model) {
  // The seed is fixed, so a failing round can be reproduced.
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 300; ++round) {
    // The three key spaces go from crowded, with heavy overlap, to sparse.
    const uint64_t space = (round % 3 == 0) ? 20 : (round % 3 == 1 ? 200 : 1u << 20);
    const int count = 1 + static_cast<int>(rng() % 120);
    const int level_count = 1 + static_cast<int>(rng() % 4);
    std::vector<Sst> ssts;
    for (int i = 0; i < count; ++i) {
      Sst s;
      s.kind = static_cast<uint8_t>(rng() % 2);
      s.scope = (rng() % 3 == 0) ? "b" : "a";
      s.level = static_cast<uint32_t>(rng() % level_count);
      uint64_t a = rng() % space;
      uint64_t len = rng() % (space / 4 + 1);
      s.min = a;
      // About one in 25 gets max = min - 1, which is inverted, or the point [0,0] when `a` is 0.
      s.max = (rng() % 25 == 0) ? (a > 0 ? a - 1 : 0) : a + len;  // a few inverted or points
      // Some disjoint levels: level 2 gets non-overlapping slots.
      if (s.level == 2) {
        // Slot i starts at 10 * i and ends at most 9 later, so these ranges never meet. This also
        // overwrites an inversion chosen above.
        s.min = static_cast<uint64_t>(i) * 10;
        s.max = s.min + rng() % 10;
      }
      ssts.push_back(s);
    }
    Built b = build(ssts);
    for (int q = 0; q < 60; ++q) {
      // Every fifth query takes the max of an existing SST to hit the inclusive end; the others
      // may run up to 19 past the key space.
      const uint64_t k =
          (q % 5 == 0 && !ssts.empty()) ? ssts[rng() % ssts.size()].max : rng() % (space + 20);
      for (uint8_t kind = 0; kind < 2; ++kind) {
        for (std::string scope : {"a", "b"}) {
          std::vector<SstPosition> got = covering(b.index, kind, scope, k);
          // Expected: per level, the containing SSTs.
          std::map<uint32_t, std::vector<SstPosition>> expected;
          for (size_t i = 0; i < ssts.size(); ++i) {
            const Sst& s = ssts[i];
            if (s.kind == kind && s.scope == scope && s.min <= k && k <= s.max)
              expected[s.level].push_back(static_cast<SstPosition>(i));
          }
          size_t at = 0;
          // The map iterates by ascending level, so the result is consumed as one block per level.
          // Order inside a block is not checked, hence the sort; the expected positions are
          // already ascending.
          for (auto& [level, positions] : expected) {
            // Must come before the slice, which would otherwise run past the end of a result that
            // is too short.
            ASSERT_LE(at + positions.size(), got.size()) << "round " << round << " key " << k;
            std::vector<SstPosition> slice(got.begin() + at, got.begin() + at + positions.size());
            std::sort(slice.begin(), slice.end());
            ASSERT_EQ(slice, positions) << "round " << round << " key " << k << " level " << level;
            at += positions.size();
          }
          // Catches extra positions left over after the last expected level.
          ASSERT_EQ(at, got.size()) << "round " << round << " key " << k;
        }
      }
    }
  }
}

TEST(SstIndex, tree_height_stays_logarithmic) {
  std::mt19937_64 rng(7);
  std::vector<KeyRange> ranges;
  for (SstPosition i = 0; i < 10000; ++i) {
    uint64_t a = rng() % 1000000;
    ranges.push_back({key(a), key(a + rng() % 1000), i});
  }
  IntervalTree tree = IntervalTree::build(ranges);
  EXPECT_EQ(tree.size(), 10000u);
  // log2(10000) is about 13.3 and is cut to 13, so the bound is 28.
  EXPECT_LE(tree.height(), 2 * static_cast<size_t>(std::log2(10000.0)) + 2);
  // Nested ranges all share one node.
  std::vector<KeyRange> nested;
  // Range i is [100 - i, 100 + i], from the point 100 out to [1,199], so all of them hold key 100.
  for (SstPosition i = 0; i < 100; ++i) nested.push_back({key(100 - i), key(100 + i), i});
  EXPECT_LE(IntervalTree::build(nested).height(), 8u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
