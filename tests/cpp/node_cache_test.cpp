/*
 * Tests a node cache with a byte budget whose lookups give one of three answers: a node, a known
 * absence or a miss. Entries are keyed by label, namespace, store, version and id, and eviction
 * takes the oldest version first, whatever was used last. Budgets are sized with entry_weight(),
 * so a test can fill the cache to the byte and predict what goes. The last two tests use threads
 * and long runs of inserts to check that the budget holds and that the bucket table shrinks only
 * after a large eviction.
 */
#include "storage/cache/node_cache.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// The default namespace is built anew on each call, so two keys hold different string objects with
// equal bytes. Looking up a fresh key therefore works only if namespaces compare by content.
NodeCacheKey key(
    uint64_t version, uint64_t id_low, std::string label = "Person",
    std::shared_ptr<const std::string> ns = std::make_shared<const std::string>("tenants/acme"),
    uint64_t store = 1) {
  return NodeCacheKey{std::move(label), std::move(ns), store, version,
                      NodeId::from_halves(0, id_low)};
}

// Leaves `id` unset; a node that comes out of the cache must get its id from the key.
NodeView node(std::string name) {
  NodeView v;
  v.labels = {"Person"};
  v.lsn = 7;
  v.schema_version = 2;
  v.properties["name"] = Value::str(std::move(name));
  return v;
}

TEST(NodeCache, negative_entry_answers_absent) {
  NodeCache c(1 << 20);
  auto k = key(5, 1);
  EXPECT_EQ(c.get(k).kind, NodeCacheLookup::Kind::Miss);
  c.insert(k, std::nullopt);
  EXPECT_EQ(c.get(k).kind, NodeCacheLookup::Kind::Absent);
  // A known absence counts as a hit; the miss is the first get().
  EXPECT_EQ(c.counters().hits.load(), 1u);
  EXPECT_EQ(c.counters().misses.load(), 1u);
}

TEST(NodeCache, hit_returns_a_copy_with_the_key_id) {
  NodeCache c(1 << 20);
  auto k = key(5, 42);
  c.insert(k, node("ada"));
  auto r = c.get(k);
  ASSERT_EQ(r.kind, NodeCacheLookup::Kind::Node);
  EXPECT_EQ(r.node->id, NodeId::from_halves(0, 42));
  EXPECT_EQ(r.node->properties.at("name").as_str(), "ada");
  EXPECT_EQ(r.node->lsn, 7u);
  // Another version, label, namespace or store is another entry.
  EXPECT_EQ(c.get(key(6, 42)).kind, NodeCacheLookup::Kind::Miss);
  EXPECT_EQ(c.get(key(5, 42, "Other")).kind, NodeCacheLookup::Kind::Miss);
  EXPECT_EQ(c.get(key(5, 42, "Person", std::make_shared<const std::string>("tenants/other"))).kind,
            NodeCacheLookup::Kind::Miss);
  // Equal namespace bytes in another shared string match.
  EXPECT_EQ(c.get(key(5, 42, "Person", std::make_shared<const std::string>("tenants/acme"))).kind,
            NodeCacheLookup::Kind::Node);
}

TEST(NodeCache, two_stores_with_the_same_namespace_never_share_entries) {
  NodeCache c(1 << 20);
  auto ns = std::make_shared<const std::string>("");  // memory:// and file:// use an empty prefix
  c.insert(key(1, 9, "Person", ns, /*store=*/1), std::nullopt);
  EXPECT_EQ(c.get(key(1, 9, "Person", ns, /*store=*/2)).kind, NodeCacheLookup::Kind::Miss);
}

TEST(NodeCache, oldest_versions_are_evicted_first_whatever_the_order_or_use) {
  auto k6 = key(6, 1);
  uint64_t w = NodeCache::entry_weight(k6, std::nullopt);
  // Room for three negative entries of equal weight. The fourth insert pushes out id 1 of version
  // 5 despite its recent lookup, the fifth pushes out id 2, and `k6` stays although it went in
  // first.
  NodeCache c(3 * w);
  c.insert(k6, std::nullopt);
  c.insert(key(5, 1), std::nullopt);
  c.insert(key(5, 2), std::nullopt);
  (void)c.get(key(5, 1));  // use does not protect
  c.insert(key(6, 2), std::nullopt);
  EXPECT_EQ(c.get(key(5, 1)).kind, NodeCacheLookup::Kind::Miss);
  EXPECT_EQ(c.get(key(5, 2)).kind, NodeCacheLookup::Kind::Absent);
  c.insert(key(6, 3), std::nullopt);
  EXPECT_EQ(c.get(key(5, 2)).kind, NodeCacheLookup::Kind::Miss);
  EXPECT_EQ(c.get(k6).kind, NodeCacheLookup::Kind::Absent);
  EXPECT_EQ(c.counters().evictions.load(), 2u);
}

TEST(NodeCache, replacement_is_counted_once_and_weight_boundaries_hold) {
  auto k = key(1, 1);
  uint64_t w_node = NodeCache::entry_weight(k, node("x"));
  NodeCache c(w_node);
  c.insert(key(1, 2), std::nullopt);
  c.insert(k, node("x"));  // exactly the budget: evicts everything else
  EXPECT_EQ(c.used_bytes(), w_node);
  EXPECT_EQ(c.size(), 1u);
  // The old weight must come off when an entry is replaced, or the total would read twice the
  // budget.
  c.insert(k, node("x"));
  EXPECT_EQ(c.used_bytes(), w_node);
  NodeCache small(w_node - 1);
  small.insert(key(1, 2), std::nullopt);
  small.insert(k, node("x"));  // one byte too heavy: dropped, nothing evicted
  EXPECT_EQ(small.size(), 1u);
  EXPECT_EQ(small.get(k).kind, NodeCacheLookup::Kind::Miss);
}

TEST(NodeCache, weights_follow_the_value_sizes) {
  auto ns = std::make_shared<const std::string>("ns");
  NodeCacheKey k{"L", ns, 1, 1, NodeId()};
  EXPECT_EQ(NodeCache::entry_weight(k, std::nullopt), 384u + 2 + 2 + 32);
  NodeView v;
  v.labels = {"L"};
  v.properties["a"] = Value::i64(1);
  v.properties["v"] = Value::vec({1, 2, 3});
  v.properties["l"] = Value::list({Value::null(), Value::boolean(true)});
  // Each property costs 96, its name length and 32. The vector adds 4 bytes for each of 3 numbers
  // and the list 64 for each of 2 items: 129 + 141 + 257 = 527, and 1220 for the whole entry.
  uint64_t props = (96 + 1 + 32) + (96 + 1 + 32 + 12) + (96 + 1 + 32 + 2 * (32 + 32));
  EXPECT_EQ(NodeCache::entry_weight(k, v), 384u + 2 + 2 + 128 + 80 + (96 + 1) + props);
}

TEST(NodeCache, batch_lookup_counts_hits_and_misses_once) {
  NodeCache c(1 << 20);
  c.insert(key(1, 1), node("a"));
  c.insert(key(1, 2), std::nullopt);
  auto r = c.get_for_batch({key(1, 1), key(1, 3), key(1, 2), key(1, 4), key(1, 5)});
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].kind, NodeCacheLookup::Kind::Node);
  EXPECT_EQ(r[1].kind, NodeCacheLookup::Kind::Miss);
  EXPECT_EQ(r[2].kind, NodeCacheLookup::Kind::Absent);
  EXPECT_EQ(c.counters().hits.load(), 2u);
  EXPECT_EQ(c.counters().misses.load(), 3u);
}

TEST(NodeCache, concurrent_inserts_and_lookups_stay_within_budget) {
  auto k = key(1, 1);
  NodeCache c(50 * NodeCache::entry_weight(k, node("xxxxx")));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < 2000; ++i) {
        // The offset keeps the ids of different threads apart, while the lookup asks for thread
        // 0's ids from all of them. `t` is captured by value because the loop changes it while
        // threads run.
        c.insert(key(i / 100, i + 10000 * t), node("xxxxx"));
        (void)c.get(key(i / 100, i));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(c.used_bytes(), c.budget());
}

// A cache at its budget whose entry count wavers (entries of mixed weights)
// keeps its table; one that eviction has mostly emptied gives the buckets back.
TEST(NodeCache, table_neither_rebuilds_at_the_budget_nor_outgrows_it) {
  const uint64_t small = NodeCache::entry_weight(key(1, 1), std::nullopt);
  for (uint64_t entries : {120, 1000, 4000}) {
    SCOPED_TRACE(entries);
    NodeCache c(entries * small);
    // Weighs more than four small entries, so the number of entries that fit varies with the mix
    // while the byte total stays near the budget.
    const NodeView big = node(std::string(4 * small, 'x'));
    std::mt19937_64 rng(entries);
    for (uint64_t id = 1; id <= 20000; ++id) {
      if (rng() % 3 == 0)
        c.insert(key(1, id), big);
      else
        c.insert(key(1, id), std::nullopt);
    }
    EXPECT_EQ(c.shrinks(), 0u);
    EXPECT_LE(c.used_bytes(), c.budget());

    // One entry of nearly the whole budget evicts all but a few others.
    const size_t before = c.bucket_count();
    // Version 2 is newer than the rest, so the old entries give way. The string alone takes all
    // but 12 small weights, which leaves room for fewer than 12 others.
    c.insert(key(2, 1), node(std::string((entries - 12) * small, 'y')));
    c.insert(key(2, 2), std::nullopt);
    EXPECT_LT(c.size(), 13u);
    EXPECT_EQ(c.shrinks(), 1u);
    EXPECT_LT(c.bucket_count(), before / 4);
    EXPECT_LE(c.bucket_count(), 8 * c.size() + 64);
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
