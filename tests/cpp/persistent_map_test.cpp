#include "core/persistent_map.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "persistent_model_test_util.h"

namespace tavrin {
namespace {

// Small fan-out so that a few hundred keys already need splits, merges and
// borrows at several levels.
using SmallMap = PersistentMap<int, int, std::less<>, NoKeyPrefix, 4, 4>;
// A deliberately coarse prefix (many ties) to exercise the tie-breaks.
struct CoarsePrefix {
  uint64_t operator()(int k) const { return static_cast<uint64_t>(k / 16 + (1 << 20)); }
};
using PrefixedMap = PersistentMap<int, int, std::less<>, CoarsePrefix, 4, 4>;
using WideMap = PersistentMap<int, int>;

template <class M>
std::vector<std::pair<int, int>> contents(const M& m) {
  std::vector<std::pair<int, int>> out;
  for (const auto& e : m) out.emplace_back(e.first, e.second);
  return out;
}

std::vector<std::pair<int, int>> contents(const std::map<int, int>& m) {
  return {m.begin(), m.end()};
}

// Seeks from `key` and checks the rest of the range from there.
template <class M>
void check_lower_bound(const M& map, const std::map<int, int>& model, int key) {
  auto lb = map.lower_bound(key);
  auto mlb = model.lower_bound(key);
  ASSERT_EQ(lb == map.end(), mlb == model.end());
  auto a = lb;
  auto b = mlb;
  for (int n = 0; n < 8 && b != model.end(); ++n, ++a, ++b) {
    ASSERT_NE(a, map.end());
    ASSERT_EQ(a->first, b->first);
    ASSERT_EQ(a->second, b->second);
  }
}

template <class M>
void run_against_model(uint32_t seed, int steps, int key_space) {
  testing::run_persistent_against_model<M, std::map<int, int>>(
      M(), seed, steps, key_space, check_lower_bound<M>,
      [](const M& map, const std::map<int, int>& model) {
        ASSERT_EQ(contents(map), contents(model));
      });
}

TEST(PersistentMap, matches_ordered_map_model_with_small_nodes) {
  for (uint32_t seed = 1; seed <= 12; ++seed) run_against_model<SmallMap>(seed, 6000, 400);
}

TEST(PersistentMap, matches_ordered_map_model_with_key_prefixes) {
  for (uint32_t seed = 1; seed <= 12; ++seed) run_against_model<PrefixedMap>(seed, 6000, 400);
}

TEST(PersistentMap, matches_ordered_map_model_with_default_nodes) {
  for (uint32_t seed = 1; seed <= 4; ++seed) run_against_model<WideMap>(seed, 40000, 5000);
}

TEST(PersistentMap, published_view_unchanged_by_later_inserts_and_erases) {
  SmallMap map;
  for (int i = 0; i < 500; ++i) map.insert(i * 2, i);
  SmallMap view = map;
  ASSERT_TRUE(view.shares_root_with(map));
  for (int i = 0; i < 500; ++i) map.insert(i * 2 + 1, -i);  // between every key
  for (int i = 0; i < 500; i += 3) map.erase(i * 2);
  for (int i = 1; i < 500; i += 3) map.insert(i * 2, 7);  // overwrite
  EXPECT_FALSE(view.shares_root_with(map));
  ASSERT_EQ(view.size(), 500u);
  int expect = 0;
  for (const auto& [k, v] : view) {
    EXPECT_EQ(k, expect * 2);
    EXPECT_EQ(v, expect);
    ++expect;
  }
  EXPECT_EQ(expect, 500);
  EXPECT_TRUE(view.check_invariants());
  EXPECT_TRUE(map.check_invariants());
}

TEST(PersistentMap, copy_changed_while_original_is_kept) {
  // Changing a copy must not reach the original either.
  SmallMap original;
  for (int i = 0; i < 200; ++i) original.insert(i, i);
  SmallMap copy = original;
  for (int i = 0; i < 200; ++i) copy.erase(i);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy.begin(), copy.end());
  ASSERT_EQ(original.size(), 200u);
  for (int i = 0; i < 200; ++i) ASSERT_NE(original.find(i), nullptr);
}

TEST(PersistentMap, unshared_map_changes_in_place) {
  // A value held by shared pointer shows whether leaves were copied: a copy
  // of a leaf raises the use count of every value in it.
  PersistentMap<int, std::shared_ptr<int>> map;
  auto probe = std::make_shared<int>(1);
  map.insert(0, probe);
  for (int i = 1; i < 1000; ++i) map.insert(i, std::make_shared<int>(i));
  EXPECT_EQ(probe.use_count(), 2);  // probe and the map, nothing else
  {
    auto view = map;
    map.insert(0, probe);  // copies the path to key 0 once
    EXPECT_EQ(probe.use_count(), 3);
  }
  EXPECT_EQ(probe.use_count(), 2);  // the view's old leaf went with the view
}

TEST(PersistentMap, lower_bound_on_missing_keys_and_ends) {
  SmallMap map;
  EXPECT_EQ(map.lower_bound(5), map.end());
  for (int i = 0; i < 100; ++i) map.insert(i * 10, i);
  EXPECT_EQ(map.lower_bound(-1)->first, 0);
  EXPECT_EQ(map.lower_bound(0)->first, 0);
  EXPECT_EQ(map.lower_bound(1)->first, 10);
  EXPECT_EQ(map.lower_bound(985)->first, 990);
  EXPECT_EQ(map.lower_bound(990)->first, 990);
  EXPECT_EQ(map.lower_bound(991), map.end());
}

TEST(PersistentMap, heterogeneous_lookup_with_transparent_compare) {
  PersistentMap<std::string, int> map;
  map.insert("alpha", 1);
  map.insert("beta", 2);
  std::string_view key = "beta";
  ASSERT_NE(map.find(key), nullptr);
  EXPECT_EQ(*map.find(key), 2);
  EXPECT_EQ(map.lower_bound(std::string_view("b"))->first, "beta");
}

TEST(PersistentMap, readers_iterate_views_while_writer_changes_the_map) {
  testing::readers_keep_copies_while_writer_changes<WideMap>([](const WideMap& view) {
    int expect = 0;
    for (const auto& [k, v] : view) {
      if (k != expect || v != expect) return false;
      ++expect;
    }
    return expect == 20000;
  });
}

}  // namespace
}  // namespace tavrin
