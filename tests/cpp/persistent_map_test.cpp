#include "core/persistent_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "persistent_model_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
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

// The searches made together land where each made alone would, for trees
// of every height (the empty one too), keys between, before and after the
// stored ones, repeated keys and groups of any length.
template <class M>
void check_lower_bounds() {
  std::mt19937 rng(9);
  for (int size : {0, 1, 3, 17, 300, 5000}) {
    M map;
    for (int i = 0; i < size; ++i) map.insert(static_cast<int>(rng() % 20000), i);
    std::vector<int> keys;
    for (int i = 0; i < 1 + size % 37 + 40; ++i)
      keys.push_back(static_cast<int>(rng() % 20400) - 200);
    keys.push_back(keys.front());
    std::vector<typename M::Iterator> got(keys.size());
    map.lower_bounds(keys, got.data());
    for (size_t i = 0; i < keys.size(); ++i) {
      auto want = map.lower_bound(keys[i]);
      ASSERT_EQ(got[i] == map.end(), want == map.end()) << size << " " << keys[i];
      if (want != map.end()) ASSERT_EQ(got[i]->first, want->first) << size << " " << keys[i];
      // The iterator walks on like one from lower_bound.
      for (int n = 0; n < 3 && want != map.end(); ++n) {
        ASSERT_TRUE(got[i] != map.end() && got[i]->first == want->first);
        ++got[i];
        ++want;
      }
      ASSERT_EQ(got[i] == map.end(), want == map.end());
    }
  }
}

TEST(PersistentMap, searches_made_together_land_where_each_alone_would) {
  check_lower_bounds<SmallMap>();
  check_lower_bounds<PrefixedMap>();
  check_lower_bounds<WideMap>();
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// ---- merge_sorted ----

// Runs merged into maps of every shape give what inserting their entries
// one by one gives; copies taken before keep their contents; the replaced
// values are reported in order. With `pieces` > 1 the run is merged in
// disjoint key ranges, each on a thread of its own (started in reverse
// order), so a piece that reached into another's leaves or entries shows.
template <class M>
void merge_against_model(uint32_t seed, size_t pieces = 1) {
  std::mt19937 rng(seed);
  for (int round = 0; round < 60; ++round) {
    const int key_space = 1 + static_cast<int>(rng() % 2000);
    M map;
    std::map<int, int> model;
    // Every fifth round starts empty: the run alone is cut into pieces.
    const int existing = round % 5 == 0 ? 0 : static_cast<int>(rng() % 600);
    for (int i = 0; i < existing; ++i) {
      int k = static_cast<int>(rng() % key_space);
      map.insert(k, i);
      model[k] = i;
    }
    // Some rounds cluster the run into one stretch of keys, so that most
    // leaves stay untouched and thin pieces meet shared leaves.
    const bool clustered = rng() % 2;
    const int lo = clustered ? static_cast<int>(rng() % key_space) : 0;
    const int width = clustered ? 1 + static_cast<int>(rng() % 40) : key_space;
    std::map<int, int> run;
    const int run_size = 1 + static_cast<int>(rng() % 300);
    for (int i = 0; i < run_size; ++i) run[lo + static_cast<int>(rng() % width)] = 10000 + i;
    std::vector<std::pair<int, int>> entries(run.begin(), run.end());

    const M before = map;
    const std::map<int, int> model_before = model;
    std::vector<std::pair<size_t, int>> replaced;
    std::vector<std::pair<size_t, int>> expected_replaced;
    for (size_t i = 0; i < entries.size(); ++i) {
      auto it = model.find(entries[i].first);
      if (it != model.end()) expected_replaced.emplace_back(i, it->second);
      model[entries[i].first] = entries[i].second;
    }
    if (pieces == 1) {
      map.merge_sorted(
          entries.size(), [&](size_t i) { return entries[i]; },
          [&](size_t i, int&& old) { replaced.emplace_back(i, old); });
    } else {
      std::mutex mu;
      std::vector<size_t> taken;
      std::vector<int> last_taken(pieces, -1);
      bool in_order = true;
      map.merge_sorted_split(
          entries.size(), pieces, [&](size_t i) -> const int& { return entries[i].first; },
          [&](size_t p, size_t i) {
            std::lock_guard lock(mu);
            in_order = in_order && static_cast<int>(i) > last_taken[p];
            last_taken[p] = static_cast<int>(i);
            taken.push_back(i);
            return entries[i];
          },
          [&](size_t, size_t i, int&& old) {
            std::lock_guard lock(mu);
            replaced.emplace_back(i, old);
          },
          [](size_t count, auto&& body) {
            std::vector<std::thread> threads;
            for (size_t p = count; p-- > 0;) threads.emplace_back([&body, p] { body(p); });
            for (auto& t : threads) t.join();
          });
      std::sort(replaced.begin(), replaced.end());
      std::sort(taken.begin(), taken.end());
      ASSERT_TRUE(in_order);
      ASSERT_EQ(taken.size(), entries.size());
      for (size_t i = 0; i < taken.size(); ++i) ASSERT_EQ(taken[i], i);
    }
    SCOPED_TRACE(round);
    ASSERT_TRUE(map.check_invariants());
    ASSERT_EQ(map.size(), model.size());
    ASSERT_EQ(contents(map), contents(model));
    ASSERT_EQ(replaced, expected_replaced);
    ASSERT_TRUE(before.check_invariants());
    ASSERT_EQ(contents(before), contents(model_before));
    // The merged map goes on working as a map.
    for (int i = 0; i < 50; ++i) {
      int k = static_cast<int>(rng() % key_space);
      map.insert(k, -i);
      model[k] = -i;
      if (rng() % 3 == 0) {
        map.erase(k + 1);
        model.erase(k + 1);
      }
    }
    ASSERT_TRUE(map.check_invariants());
    ASSERT_EQ(contents(map), contents(model));
  }
}

TEST(PersistentMapMerge, matches_inserting_one_by_one) {
  merge_against_model<SmallMap>(1);
  merge_against_model<PrefixedMap>(2);
  merge_against_model<WideMap>(3);
}

TEST(PersistentMapMerge, split_into_key_ranges_matches_inserting_one_by_one) {
  for (size_t pieces : {2, 3, 8}) {
    SCOPED_TRACE(pieces);
    merge_against_model<SmallMap>(10 + static_cast<uint32_t>(pieces), pieces);
    merge_against_model<PrefixedMap>(20 + static_cast<uint32_t>(pieces), pieces);
    merge_against_model<WideMap>(30 + static_cast<uint32_t>(pieces), pieces);
  }
}

TEST(PersistentMapMerge, split_merge_of_a_large_run_keeps_untouched_leaves_shared) {
  // Pieces that end in a thin leaf are joined with their neighbours, and a
  // leaf no entry reaches stays the very leaf a copy holds.
  PersistentMap<int, int> map;
  for (int k = 0; k < 20000; k += 2) map.insert(k, k);
  const auto view = map;
  std::vector<int> keys;
  for (int k = 1; k < 10000; k += 2) keys.push_back(k);  // the lower half only
  map.merge_sorted_split(
      keys.size(), 5, [&](size_t i) -> const int& { return keys[i]; },
      [&](size_t, size_t i) { return std::pair<int, int>(keys[i], -keys[i]); },
      [](size_t, size_t, int&&) { FAIL() << "no key was present"; },
      [](size_t count, auto&& body) {
        for (size_t p = 0; p < count; ++p) body(p);
      });
  ASSERT_TRUE(map.check_invariants());
  EXPECT_EQ(map.size(), 10000u + keys.size());
  EXPECT_EQ(*map.find(9999), -9999);
  EXPECT_EQ(*map.find(10000), 10000);
  EXPECT_EQ(view.find(9999), nullptr);
  // The upper half is shared: the same value objects in both.
  EXPECT_EQ(map.find(15000), view.find(15000));
}

TEST(PersistentMapMerge, keys_made_by_value_are_made_once_per_entry) {
  // key_at may build each key from an encoding (the memtable's does): the
  // merge holds the key of the entry at hand while old entries pass, and
  // across leaves, in place of asking again. Sparse run keys among many
  // old ones show it; the merged map must match the model either way.
  for (size_t pieces : {1, 4}) {
    SCOPED_TRACE(pieces);
    PersistentMap<int, int> map;
    std::map<int, int> model;
    for (int k = 0; k < 20000; k += 2) {
      map.insert(k, k);
      model[k] = k;
    }
    const auto view = map;
    std::vector<int> keys;
    for (int k = 1; k < 20000; k += 26) keys.push_back(k);  // ~13 old keys apart
    for (int k = 20001; k < 20100; ++k) keys.push_back(k);  // past the last leaf
    keys.insert(keys.begin() + 5, 132);                     // replaces an old key
    std::sort(keys.begin(), keys.end());
    for (int k : keys) model[k] = -k;
    std::atomic<size_t> made{0};
    map.merge_sorted_split(
        keys.size(), pieces,
        [&](size_t i) {
          made.fetch_add(1, std::memory_order_relaxed);
          return keys[i];
        },
        [&](size_t, size_t i) { return std::pair<int, int>(keys[i], -keys[i]); },
        [](size_t, size_t, int&&) {},
        [](size_t count, auto&& body) {
          for (size_t p = 0; p < count; ++p) body(p);
        });
    ASSERT_TRUE(map.check_invariants());
    ASSERT_EQ(contents(map), contents(model));
    EXPECT_EQ(view.size(), 10000u);
    if (pieces == 1) EXPECT_LE(made.load(), keys.size());
  }
}

TEST(PersistentMapMerge, into_an_unshared_map_moves_entries_and_keeps_shared_leaves) {
  // Values that count their copies: an entry of a leaf the run does not
  // touch is neither copied nor moved, and a touched leaf that no copy
  // holds gives its entries up by moving them.
  struct Counted {
    std::shared_ptr<int> copies = std::make_shared<int>(0);
    int v = 0;
    Counted() = default;
    explicit Counted(int x) : v(x) {}
    Counted(const Counted& o) : copies(o.copies), v(o.v) { ++*copies; }
    Counted(Counted&&) = default;
    Counted& operator=(const Counted& o) {
      copies = o.copies;
      v = o.v;
      ++*copies;
      return *this;
    }
    Counted& operator=(Counted&&) = default;
  };
  PersistentMap<int, Counted> map;
  std::vector<std::shared_ptr<int>> counters;
  for (int k = 0; k < 4000; ++k) {
    Counted c(k);
    counters.push_back(c.copies);
    map.insert(k, std::move(c));
  }
  std::vector<int> keys = {17, 18, 3001};
  map.merge_sorted(
      keys.size(), [&](size_t i) { return std::pair<int, Counted>(keys[i], Counted(-1)); },
      [](size_t, Counted&&) {});
  ASSERT_TRUE(map.check_invariants());
  EXPECT_EQ(map.find(17)->v, -1);
  EXPECT_EQ(map.find(19)->v, 19);
  for (int k = 0; k < 4000; ++k) ASSERT_EQ(*counters[k], 0) << k;

  // With a copy holding the old tree the touched leaves are copied, the
  // others still shared.
  const auto view = map;
  map.merge_sorted(
      1, [&](size_t) { return std::pair<int, Counted>(2000, Counted(-2)); },
      [](size_t, Counted&&) {});
  int copied = 0;
  for (int k = 0; k < 4000; ++k) copied += *counters[k] > 0;
  EXPECT_GT(copied, 0);
  EXPECT_LE(copied, 64);  // a leaf or two, not the tree
  EXPECT_EQ(view.find(2000)->v, 2000);
  EXPECT_EQ(map.find(2000)->v, -2);
}

size_t live_leaf_blocks() {
  return persistent_map_detail::global_live_leaf_blocks.load(std::memory_order_relaxed);
}

// Runs the pieces of a split merge on threads of their own.
void run_on_threads(size_t count, const std::function<void(size_t)>& body) {
  std::vector<std::thread> threads;
  for (size_t p = 0; p < count; ++p) threads.emplace_back([&body, p] { body(p); });
  for (auto& t : threads) t.join();
}

// Merges `keys` (ascending) into `map` in `pieces`, each key k stored as
// `value(k)`.
template <class M>
void merge_keys(M& map, const std::vector<int>& keys, size_t pieces, int (*value)(int)) {
  map.merge_sorted_split(
      keys.size(), pieces, [&](size_t i) -> const int& { return keys[i]; },
      [&](size_t, size_t i) { return std::pair<int, int>(keys[i], value(keys[i])); },
      [](size_t, size_t, int&&) {}, run_on_threads);
}

TEST(PersistentMapMerge, leaves_built_from_blocks_go_with_the_last_map_holding_them) {
  // A merge into an empty map takes its new leaves from blocks. Copies
  // share those leaves, later changes copy or change them like any other,
  // and a block's memory goes only when no map holds any of its leaves.
  const size_t baseline = live_leaf_blocks();
  std::map<int, int> model;
  std::optional<WideMap> view;
  {
    WideMap map;
    std::vector<int> keys;
    for (int k = 0; k < 40000; k += 2) keys.push_back(k);
    merge_keys(map, keys, 4, [](int k) { return k; });
    for (int k : keys) model[k] = k;
    ASSERT_TRUE(map.check_invariants());
    ASSERT_EQ(contents(map), contents(model));
    // 625 leaves, a few blocks.
    const size_t blocks = live_leaf_blocks() - baseline;
    EXPECT_GT(blocks, 0u);
    EXPECT_LE(blocks, 20u);

    view.emplace(map);
    const std::map<int, int> model_view = model;
    // Changes that copy the shared leaves, and erase some of them.
    for (int k = 1; k < 3000; k += 2) {
      map.insert(k, -k);
      model[k] = -k;
    }
    for (int k = 30000; k < 34000; ++k) {
      map.erase(k);
      model.erase(k);
    }
    // A split merge over the changed map: keys new and old, replaced values
    // on both sides of every piece's cuts.
    keys.clear();
    for (int k = 0; k < 45000; k += 3) keys.push_back(k);
    merge_keys(map, keys, 4, [](int k) { return k + 1; });
    for (int k : keys) model[k] = k + 1;
    ASSERT_TRUE(map.check_invariants());
    ASSERT_EQ(contents(map), contents(model));
    ASSERT_TRUE(view->check_invariants());
    ASSERT_EQ(contents(*view), contents(model_view));
    EXPECT_GT(live_leaf_blocks(), baseline);
  }
  // The view alone holds the blocks now, and reads them whole.
  EXPECT_GT(live_leaf_blocks(), baseline);
  ASSERT_TRUE(view->check_invariants());
  ASSERT_EQ(view->size(), 20000u);
  EXPECT_EQ(*view->find(39998), 39998);
  view.reset();
  EXPECT_EQ(live_leaf_blocks(), baseline);
}

TEST(PersistentMapMerge, block_stays_while_one_of_its_leaves_does) {
  // An unshared map built from blocks changes its leaves in place; a merge
  // that replaces the leaves of the lower half frees them, while the
  // blocks of the untouched upper half stay until the map goes.
  const size_t baseline = live_leaf_blocks();
  {
    WideMap map;
    std::vector<int> keys;
    for (int k = 0; k < 20000; ++k) keys.push_back(k);
    merge_keys(map, keys, 1, [](int k) { return k; });
    const size_t built = live_leaf_blocks() - baseline;
    ASSERT_GT(built, 1u);
    map.insert(19999, 7);  // in place
    keys.clear();
    for (int k = 0; k < 10000; ++k) keys.push_back(k);
    merge_keys(map, keys, 1, [](int k) { return -k; });
    ASSERT_TRUE(map.check_invariants());
    EXPECT_EQ(*map.find(0), 0);
    EXPECT_EQ(*map.find(9999), -9999);
    EXPECT_EQ(*map.find(19999), 7);
    const size_t left = live_leaf_blocks() - baseline;
    EXPECT_GT(left, 0u);
    EXPECT_LT(left, built);
  }
  EXPECT_EQ(live_leaf_blocks(), baseline);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// What diff reports, against the two maps' contents: every removed and added
// key exactly, every key in a changed node as kept with the newer value, and
// nothing for the subtrees the maps share.
template <class M>
void diff_against_contents(uint32_t seed) {
  std::mt19937 rng(seed);
  M older;
  for (int k = 0; k < 3000; ++k) older.insert(static_cast<int>(rng() % 6000), k);
  for (int round = 0; round < 30; ++round) {
    M newer = older;
    const int writes = round % 3 == 0 ? 1 : static_cast<int>(rng() % 200);
    for (int i = 0; i < writes; ++i) {
      const int k = static_cast<int>(rng() % 6000);
      if (rng() % 3 == 0) {
        newer.erase(k);
      } else {
        newer.insert(k, static_cast<int>(rng()));
      }
    }
    const auto before = contents(older);
    std::map<int, int> expect(before.begin(), before.end());
    std::vector<int> removed, added;
    size_t calls = 0;
    ASSERT_TRUE(older.diff(
        newer,
        [&](const int& k) {
          ++calls;
          removed.push_back(k);
          expect.erase(k);
          return true;
        },
        [&](const int& k, const int& v) {
          ++calls;
          added.push_back(k);
          EXPECT_FALSE(expect.count(k));
          expect[k] = v;
          return true;
        },
        [&](const int& k, const int& v) {
          ++calls;
          EXPECT_TRUE(expect.count(k));
          expect[k] = v;
          return true;
        }));
    // Applying the reports to the older contents gives the newer ones.
    ASSERT_EQ(contents(expect), contents(newer));
    for (int k : removed) EXPECT_EQ(newer.find(k), nullptr);
    for (int k : added) EXPECT_EQ(older.find(k), nullptr);
    // A few writes visit a few nodes, not the whole map.
    if (writes == 1) EXPECT_LT(calls, 40u);
    older = newer;
  }
  size_t calls = 0;
  auto count = [&](auto&&...) { return ++calls, true; };
  const M copy = older;
  ASSERT_TRUE(older.diff(copy, count, count, count));
  EXPECT_EQ(calls, 0u);
  // A callback's false stops the walk.
  M other;
  other.insert(-1, 0);
  other.insert(-2, 0);
  calls = 0;
  auto stop = [&](auto&&...) { return ++calls, false; };
  EXPECT_FALSE(older.diff(other, stop, stop, stop));
  EXPECT_EQ(calls, 1u);
}

TEST(PersistentMapDiff, reports_exactly_what_changed_and_skips_what_is_shared) {
  diff_against_contents<SmallMap>(1);
  diff_against_contents<PrefixedMap>(2);
  diff_against_contents<WideMap>(3);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
