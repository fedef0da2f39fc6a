#include "core/persistent_hash_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "persistent_model_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// Hashes that force the trie into its corner shapes.
enum class HashShape {
  kMixed,         // well spread: wide, shallow nodes
  kIdentity,      // small ints: dense low slots
  kLowBitsEqual,  // hashes differ only above bit 45: chains of one-child nodes
  kLastLevel,     // hashes differ only in the top 4 bits: full-depth chains
  kFewValues,     // seven distinct hashes: collision nodes beside entries
  kConstant,      // every key collides: one collision node at the bottom
};

struct ShapedHash {
  HashShape shape = HashShape::kMixed;
  uint64_t operator()(int key) const {
    auto k = static_cast<uint64_t>(static_cast<uint32_t>(key));
    switch (shape) {
      case HashShape::kMixed: {
        uint64_t z = k + 0x9e3779b97f4a7c15ull;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
      }
      case HashShape::kIdentity:
        return k;
      case HashShape::kLowBitsEqual:
        return 0x15ull | (k << 45);
      case HashShape::kLastLevel:
        return 0x0123456789abcdeull | ((k % 16) << 60);
      case HashShape::kFewValues:
        return (k % 7) * 0x0101010101010101ull;
      case HashShape::kConstant:
        return 42;
    }
    return 0;
  }
};

using ShapedMap = PersistentHashMap<int, int, ShapedHash>;
using Model = std::unordered_map<int, int>;

const HashShape kAllShapes[] = {HashShape::kMixed,        HashShape::kIdentity,
                                HashShape::kLowBitsEqual, HashShape::kLastLevel,
                                HashShape::kFewValues,    HashShape::kConstant};

std::string shape_name(HashShape s) {
  const char* names[] = {"mixed",      "identity",   "low_bits_equal",
                         "last_level", "few_values", "constant"};
  return names[static_cast<int>(s)];
}

// The entries in key order; fails the test when iteration yields a key twice
// or a count other than size().
template <class M>
std::map<int, int> contents(const M& m) {
  std::map<int, int> out;
  size_t visited = 0;
  for (const auto& [k, v] : m) {
    EXPECT_TRUE(out.emplace(k, v).second) << "key " << k << " visited twice";
    ++visited;
  }
  EXPECT_EQ(visited, m.size());
  return out;
}

std::map<int, int> sorted(const Model& m) { return {m.begin(), m.end()}; }

void run_against_model(HashShape shape, uint32_t seed, int steps, int key_space) {
  SCOPED_TRACE(shape_name(shape) + " seed " + std::to_string(seed));
  testing::run_persistent_against_model<ShapedMap, Model>(
      ShapedMap(ShapedHash{shape}), seed, steps, key_space,
      [](const ShapedMap& map, const Model&, int key) {
        ASSERT_EQ(map.contains(key), map.find(key) != nullptr);
      },
      [](const ShapedMap& map, const Model& model) {
        ASSERT_EQ(contents(map), sorted(model));
        for (const auto& [k, v] : model) {
          ASSERT_NE(map.find(k), nullptr) << k;
          ASSERT_EQ(*map.find(k), v) << k;
        }
      });
}

TEST(PersistentHashMap, matches_unordered_map_model_under_every_hash_shape) {
  for (HashShape shape : kAllShapes) {
    // Full collisions make every operation linear: keep those runs small.
    int key_space = shape == HashShape::kConstant ? 150 : 2000;
    for (uint32_t seed = 1; seed <= 4; ++seed) run_against_model(shape, seed, 8000, key_space);
  }
}

TEST(PersistentHashMap, erase_in_random_order_down_to_empty_then_reuse) {
  for (HashShape shape : kAllShapes) {
    SCOPED_TRACE(shape_name(shape));
    ShapedMap map(ShapedHash{shape});
    std::vector<int> keys(shape == HashShape::kConstant ? 200 : 3000);
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<int>(i * 7919);
    for (int k : keys) map.insert(k, k + 1);
    ShapedMap full = map;
    std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
    for (size_t i = 0; i < keys.size(); ++i) {
      ASSERT_EQ(map.erase(keys[i]), keys[i] + 1);
      ASSERT_EQ(map.erase(keys[i]), std::nullopt);
      if (i % 101 == 0) {
        ASSERT_TRUE(map.check_invariants()) << "after " << i;
      }
    }
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(map.check_invariants());
    EXPECT_EQ(map.begin(), map.end());
    EXPECT_EQ(map.find(keys[0]), nullptr);
    // The copy taken when full lost nothing.
    EXPECT_EQ(full.size(), keys.size());
    EXPECT_TRUE(full.check_invariants());
    for (int k : keys) ASSERT_EQ(*full.find(k), k + 1);
    // The emptied map is usable again.
    map.insert(5, 6);
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(*map.find(5), 6);
    EXPECT_TRUE(map.check_invariants());
  }
}

TEST(PersistentHashMap, changing_a_copy_leaves_the_original_unchanged) {
  ShapedMap original(ShapedHash{HashShape::kFewValues});
  for (int i = 0; i < 300; ++i) original.insert(i, i);
  ShapedMap copy = original;
  ASSERT_TRUE(copy.shares_root_with(original));
  for (int i = 0; i < 300; i += 2) copy.erase(i);
  for (int i = 1; i < 300; i += 2) copy.insert(i, -i);
  for (int i = 300; i < 400; ++i) copy.insert(i, i);
  EXPECT_FALSE(copy.shares_root_with(original));
  ASSERT_EQ(original.size(), 300u);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(*original.find(i), i);
  EXPECT_EQ(original.find(350), nullptr);
  EXPECT_TRUE(original.check_invariants());
  EXPECT_EQ(copy.size(), 250u);
  EXPECT_TRUE(copy.check_invariants());
}

TEST(PersistentHashMap, lookups_and_erases_of_absent_keys_copy_nothing) {
  ShapedMap map;
  for (int i = 0; i < 1000; ++i) map.insert(i, i);
  ShapedMap view = map;
  EXPECT_EQ(map.erase(5000), std::nullopt);
  EXPECT_EQ(map.find(5000), nullptr);
  EXPECT_TRUE(map.shares_root_with(view));
}

TEST(PersistentHashMap, copy_move_and_self_assignment) {
  ShapedMap a;
  for (int i = 0; i < 100; ++i) a.insert(i, i);
  ShapedMap& alias = a;
  a = alias;
  EXPECT_EQ(a.size(), 100u);
  ShapedMap b = std::move(a);
  EXPECT_TRUE(a.empty());  // a moved-from map is empty
  EXPECT_EQ(a.begin(), a.end());
  a.insert(1, 2);  // and usable
  EXPECT_EQ(*a.find(1), 2);
  ShapedMap c;
  c.insert(-1, -1);
  c = b;
  EXPECT_TRUE(c.shares_root_with(b));
  c = std::move(a);
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(b.size(), 100u);
  EXPECT_TRUE(b.check_invariants());
  c.clear();
  EXPECT_TRUE(c.empty());
  EXPECT_TRUE(c.check_invariants());
}

TEST(PersistentHashMap, string_keys_with_default_hash) {
  PersistentHashMap<std::string, std::string> map;
  for (int i = 0; i < 5000; ++i) {
    map.insert("key-" + std::to_string(i), std::string(40, static_cast<char>('a' + i % 26)));
  }
  auto view = map;
  for (int i = 0; i < 5000; i += 2) ASSERT_TRUE(map.erase("key-" + std::to_string(i)));
  EXPECT_EQ(map.size(), 2500u);
  EXPECT_EQ(view.size(), 5000u);
  EXPECT_TRUE(map.check_invariants());
  EXPECT_TRUE(view.check_invariants());
  ASSERT_NE(view.find("key-10"), nullptr);
  EXPECT_EQ(*view.find("key-10"), std::string(40, 'a' + 10));
  EXPECT_EQ(map.find("key-10"), nullptr);
}

// A value held by shared pointer shows whether nodes were copied (a copy of
// a node raises the use count of every value in it) and whether every
// reference is given back.
TEST(PersistentHashMap, unshared_map_moves_values_and_copies_release_them) {
  for (HashShape shape : {HashShape::kMixed, HashShape::kFewValues}) {
    SCOPED_TRACE(shape_name(shape));
    auto probe = std::make_shared<int>(1);
    {
      PersistentHashMap<int, std::shared_ptr<int>, ShapedHash> map(ShapedHash{shape});
      map.insert(0, probe);
      for (int i = 1; i < 2000; ++i) map.insert(i, std::make_shared<int>(i));
      for (int i = 1; i < 2000; i += 3) map.erase(i);
      EXPECT_EQ(probe.use_count(), 2);  // the probe and the map, nothing else
      {
        auto view = map;
        map.insert(0, probe);  // copies the path to key 0 once
        EXPECT_EQ(probe.use_count(), 3);
        map.insert(100000, probe);
        for (int i = 2; i < 2000; i += 3) map.erase(i);
        EXPECT_EQ(probe.use_count(), 4);
      }
      EXPECT_EQ(probe.use_count(), 3);  // the view's old nodes went with the view
      EXPECT_EQ(map.erase(0), probe);
      EXPECT_EQ(probe.use_count(), 2);
    }
    EXPECT_EQ(probe.use_count(), 1);
  }
}

TEST(PersistentHashMap, readers_iterate_copies_while_writer_changes_the_map) {
  using Map = PersistentHashMap<int, int>;
  testing::readers_keep_copies_while_writer_changes<Map>([](const Map& view) {
    int64_t sum = 0;
    size_t count = 0;
    for (const auto& [k, v] : view) {
      if (k != v) return false;
      sum += k;
      ++count;
    }
    return count == 20000 && sum == int64_t{19999} * 20000 / 2;
  });
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
