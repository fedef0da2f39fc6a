/*
 * Checks how edge SSTs merge into one CSR adjacency and how the cache over such adjacencies
 * shares, evicts and shrinks. Builder tests write edge records to in-memory SST objects, build
 * from them and compare the result with an ordered-map model or hand-worked values. Cache tests
 * pass in a loader that returns such objects and judge the outcome by its call count, the cache's
 * counters or the adjacency returned. Order matters in the inputs: keys must be sorted within an
 * SST, and an SST's place in the list settles equal LSNs.
 */
#include "storage/read/adjacency.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "core/text_format.h"
#include "support/edge_sst_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::edge;
using testing::id16;
using testing::to_shared;
using testing::write_sst;

struct Winner {
  uint64_t lsn;
  bool tombstone;
};
using Model = std::map<std::pair<Id16, Id16>, Winner>;

// The brute-force adjacency: one ordered map, a pair replaced only by a
// strictly greater LSN, SSTs visited in list order.
Model brute_force(const std::vector<std::vector<EdgeSstRecord>>& ssts) {
  Model m;
  for (const auto& sst : ssts) {
    for (const auto& r : sst) {
      // try_emplace leaves an existing entry alone, so the first SST to mention a pair sets it and
      // a later one needs a strictly larger LSN. With >= here, ties would go to the SST listed
      // last.
      auto [it, inserted] = m.try_emplace({r.key, r.partner}, Winner{r.lsn, r.tombstone});
      if (!inserted && r.lsn > it->second.lsn) it->second = {r.lsn, r.tombstone};
    }
  }
  return m;
}

// Compares the flat arrays, then the lookup per key. The map iterates by key and then partner, the
// order the arrays must have, so position i pairs them up. A failed ASSERT returns from this
// helper only; the calling test goes on.
void expect_matches(const CsrAdjacency& adj, const Model& model) {
  ASSERT_EQ(adj.edge_count(), model.size());
  // The edges of a key lie between two neighbouring offsets, so n keys need n + 1 offsets, and the
  // last one is the edge count.
  ASSERT_EQ(adj.offsets().size(), adj.keys().size() + 1);
  EXPECT_EQ(adj.offsets().back(), model.size());
  size_t i = 0;
  for (const auto& [kp, w] : model) {
    ASSERT_EQ(adj.all_partners()[i], kp.second);
    ASSERT_EQ(adj.lsns()[i], w.lsn);
    ASSERT_EQ(adj.flags()[i], w.tombstone ? 1 : 0);
    ++i;
  }
  std::map<Id16, std::vector<Id16>> per_key;
  for (const auto& [kp, w] : model) per_key[kp.first].push_back(kp.second);
  for (const auto& [k, ps] : per_key) {
    auto e = adj.partners(k);
    ASSERT_TRUE(e.has_value());
    ASSERT_EQ(e->partners.size(), ps.size());
    EXPECT_TRUE(std::equal(ps.begin(), ps.end(), e->partners.begin()));
    EXPECT_EQ(e->lsns.size(), ps.size());
    EXPECT_EQ(e->flags.size(), ps.size());
  }
  EXPECT_FALSE(adj.partners(id16(~0ull, ~0ull)).has_value());
}

std::vector<SharedBytes> objects_of(const std::vector<std::vector<EdgeSstRecord>>& ssts) {
  std::vector<SharedBytes> out;
  for (const auto& s : ssts) out.push_back(to_shared(write_sst(s).bytes));
  return out;
}

TEST(BuildAdjacency, equals_brute_force_over_overlapping_ssts) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 8; ++trial) {
    const size_t n_ssts = 1 + trial % 4;
    std::vector<std::vector<EdgeSstRecord>> ssts;
    for (size_t s = 0; s < n_ssts; ++s) {
      // The map sorts the records by key and partner and leaves one per pair: a pair drawn twice
      // keeps the later draw. Duplicates therefore occur across SSTs, not inside one.
      std::map<std::pair<Id16, Id16>, EdgeSstRecord> edges;
      for (int e = 0; e < 400; ++e) {
        // A small id space so SSTs overlap; few LSN values so ties happen.
        Id16 k = id16(rng() % 30), p = id16(rng() % 30, rng() % 3);
        edges[{k, p}] = edge(k, p, rng() % 5, rng() % 4 == 0);
      }
      std::vector<EdgeSstRecord> recs;
      for (auto& [kp, r] : edges) recs.push_back(r);
      ssts.push_back(std::move(recs));
    }
    auto adj = adjacency::build_adjacency("T", EdgeDirection::Out, 7, objects_of(ssts));
    ASSERT_TRUE(adj.has_value()) << adj.error().to_string();
    EXPECT_EQ(adj->manifest_version(), 7u);
    expect_matches(*adj, brute_force(ssts));
  }
}

TEST(BuildAdjacency, ties_and_tombstones) {
  // Equal LSNs: the SST listed first wins. A larger LSN wins, also as a tombstone.
  std::vector<std::vector<EdgeSstRecord>> ssts = {
      {edge(id16(1), id16(2), 5, false), edge(id16(1), id16(3), 5, false)},
      {edge(id16(1), id16(2), 5, true), edge(id16(1), id16(3), 6, true)},
  };
  auto adj = adjacency::build_adjacency("T", EdgeDirection::In, 1, objects_of(ssts));
  ASSERT_TRUE(adj.has_value());
  // Partner 2 is at index 0, partner 3 at index 1. The first pair ties at LSN 5, so the live edge
  // of the first SST stays; the second goes from 5 to 6 and is kept with its tombstone flag set,
  // not dropped.
  auto e = *adj->partners(id16(1));
  EXPECT_EQ(e.flags[0], 0);
  EXPECT_EQ(e.lsns[1], 6u);
  EXPECT_EQ(e.flags[1], 1);
  EXPECT_EQ(adj->direction(), EdgeDirection::In);
}

TEST(BuildAdjacency, no_ssts_gives_an_empty_adjacency) {
  auto adj = adjacency::build_adjacency("T", EdgeDirection::Out, 1, {});
  ASSERT_TRUE(adj.has_value());
  EXPECT_TRUE(adj->keys().empty());
  EXPECT_EQ(adj->offsets(), std::vector<uint64_t>{0});
  EXPECT_FALSE(adj->partners(id16(1)).has_value());
}

TEST(BuildAdjacency, hub_above_the_decode_cap_still_builds) {
  std::vector<EdgeSstRecord> recs;
  // One key with 5000 partners: their 16-byte ids alone take 80,000 bytes, far above the 1024-byte
  // cap set for the build.
  for (uint64_t j = 0; j < 5000; ++j) recs.push_back(edge(id16(1), id16(j + 1, j), j));
  ::setenv("TAVRIN_EDGE_DECODE_MAX_BYTES", "1024", 1);
  auto adj = adjacency::build_adjacency("T", EdgeDirection::Out, 1, objects_of({recs}));
  ::unsetenv("TAVRIN_EDGE_DECODE_MAX_BYTES");
  // The variable is process-wide, so it is cleared before this assertion; a failure here would
  // otherwise return with the cap still set for later tests.
  ASSERT_TRUE(adj.has_value()) << adj.error().to_string();
  EXPECT_EQ(adj->partners(id16(1))->partners.size(), 5000u);
}

TEST(BuildAdjacency, refuses_damaged_or_unordered_ssts) {
  auto bytes = write_sst({edge(id16(1), id16(2), 1)}).bytes;
  bytes[70] ^= 1;
  std::vector<SharedBytes> objs = {to_shared(bytes)};
  auto adj = adjacency::build_adjacency("T", EdgeDirection::Out, 1, objs);
  ASSERT_FALSE(adj.has_value());
  EXPECT_EQ(adj.error().kind(), StorageErrorKind::Corrupted);
  // Keys out of order behind valid checksums: two keys swapped in key_ids.
  auto good = write_sst({edge(id16(1), id16(2), 1), edge(id16(3), id16(2), 1)}).bytes;
  auto sections = testing::sections_of(good);
  auto& ids = testing::find_raw(sections, 1)->bytes;
  // An id is 16 bytes, so this turns the stored key order 1, 3 into 3, 1. The ids passed to
  // assemble() below follow the same swapped order.
  std::swap_ranges(ids.begin(), ids.begin() + 16, ids.begin() + 16);
  auto f = testing::footer_of(good);
  std::vector<uint8_t> header(good.begin(), good.begin() + 64);
  auto swapped = testing::assemble(header, sections, 2, 2, 24, id16(3), id16(1));
  objs = {to_shared(swapped)};
  adj = adjacency::build_adjacency("T", EdgeDirection::Out, 1, objs);
  ASSERT_FALSE(adj.has_value());
  // The exact detail is compared, so that a checksum failure cannot pass for the order check.
  EXPECT_EQ(adj.error().detail(), fill(edge_text::kAdjacencyOrder, {"1"}));
}

AdjacencyKey key_of(std::string type, uint64_t version, uint64_t store = 1,
                    std::string prefix = "tenants/acme") {
  AdjacencyKey k;
  k.edge_type = std::move(type);
  k.store_id = store;
  // Each call allocates its own string, so two equal keys hold different pointers and match only
  // when the prefix is compared by content.
  k.namespace_prefix = std::make_shared<const std::string>(std::move(prefix));
  k.manifest_version = version;
  return k;
}

// A loader over fixed edge sets, counting its calls.
struct Loader {
  std::vector<std::vector<EdgeSstRecord>> ssts;
  std::atomic<int> calls{0};
  AdjacencyLoader fn() {
    // The lambda holds a pointer to this Loader, which must outlive it. The objects are written
    // anew on each call.
    return [this]() -> StorageResult<std::vector<SharedBytes>> {
      ++calls;
      return objects_of(ssts);
    };
  }
};

TEST(AdjacencyCache, caches_by_key_and_keeps_stores_apart) {
  AdjacencyCache cache(64 << 20);
  Loader a, b;
  a.ssts = {{edge(id16(1), id16(2), 1)}};
  b.ssts = {{edge(id16(1), id16(9), 1)}};
  // Two stores, one namespace prefix, one manifest version.
  auto ka = key_of("KNOWS", 3, /*store=*/1);
  auto kb = key_of("KNOWS", 3, /*store=*/2);
  auto ra = cache.get_or_build(ka, a.fn());
  auto rb = cache.get_or_build(kb, b.fn());
  ASSERT_TRUE(ra.has_value() && rb.has_value());
  EXPECT_EQ((*ra)->partners(id16(1))->partners[0], id16(2));
  EXPECT_EQ((*rb)->partners(id16(1))->partners[0], id16(9));
  // Hits come from the cache; a new manifest version builds again.
  auto again = cache.get_or_build(ka, a.fn());
  // Equal pointers show that the hit returns the very adjacency built first, not an equal copy.
  EXPECT_EQ(again->get(), ra->get());
  EXPECT_EQ(a.calls.load(), 1);
  ASSERT_TRUE(cache.get_or_build(key_of("KNOWS", 4, 1), a.fn()).has_value());
  EXPECT_EQ(a.calls.load(), 2);
  // Prefixes compare by content.
  EXPECT_TRUE(key_of("KNOWS", 3) == key_of("KNOWS", 3));
  EXPECT_FALSE(key_of("KNOWS", 3) == key_of("KNOWS", 3, 1, "tenants/other"));
  // Four lookups so far: ka and kb miss, ka again hits, version 4 misses. The key comparisons
  // above do not touch the cache.
  auto s = cache.stats();
  EXPECT_EQ(s.hits, 1u);
  EXPECT_EQ(s.misses, 3u);
  EXPECT_EQ(s.builds, 3u);
  EXPECT_EQ(s.entries, 3u);
}

TEST(AdjacencyCache, zero_budget_caches_nothing_and_errors_leave_it_unchanged) {
  AdjacencyCache none(0);
  Loader a;
  a.ssts = {{edge(id16(1), id16(2), 1)}};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(none.get_or_build(key_of("T", 1), a.fn()).has_value());
  EXPECT_EQ(a.calls.load(), 3);
  EXPECT_EQ(none.stats().entries, 0u);
  AdjacencyCache cache(1 << 20);
  auto failing = []() -> StorageResult<std::vector<SharedBytes>> {
    return std::unexpected(StorageError::invariant("store down"));
  };
  // The loader's error comes back with its message intact, and a failed load counts as no build.
  auto r = cache.get_or_build(key_of("T", 1), failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "store down");
  EXPECT_EQ(cache.stats().entries, 0u);
  EXPECT_EQ(cache.stats().builds, 0u);
}

TEST(AdjacencyCache, evicts_oldest_version_then_smallest_type_name) {
  Loader small;
  small.ssts = {{edge(id16(1), id16(2), 1)}};
  auto adj = adjacency::build_adjacency("AA", EdgeDirection::Out, 0, objects_of(small.ssts));
  const uint64_t w = AdjacencyCache::entry_weight(key_of("AA", 0), *adj);
  // Room for exactly three entries of this weight.
  AdjacencyCache cache(3 * w);
  ASSERT_TRUE(cache.get_or_build(key_of("BB", 5), small.fn()));
  ASSERT_TRUE(cache.get_or_build(key_of("AA", 5), small.fn()));
  ASSERT_TRUE(cache.get_or_build(key_of("ZZ", 2), small.fn()));
  EXPECT_EQ(cache.stats().entries, 3u);
  // BB 5, AA 5 and ZZ 2 fill the budget, so each version 6 entry pushes out one other: CC takes
  // the place of ZZ, and DD later that of AA.
  ASSERT_TRUE(cache.get_or_build(key_of("CC", 6), small.fn()));
  // Version 2 went first whatever its name and recency.
  EXPECT_EQ(cache.get(key_of("ZZ", 2)), nullptr);
  EXPECT_NE(cache.get(key_of("BB", 5)), nullptr);
  ASSERT_TRUE(cache.get_or_build(key_of("DD", 6), small.fn()));
  // Then, within version 5, the smallest name.
  EXPECT_EQ(cache.get(key_of("AA", 5)), nullptr);
  EXPECT_NE(cache.get(key_of("BB", 5)), nullptr);
  EXPECT_EQ(cache.stats().evictions, 2u);
  // An adjacency heavier than the budget is used but not kept.
  AdjacencyCache tiny(w - 1);
  auto r = tiny.get_or_build(key_of("AA", 0), small.fn());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(tiny.stats().entries, 0u);
}

TEST(AdjacencyCache, sparse_tables_are_compacted_before_insert) {
  Loader small;
  small.ssts = {{edge(id16(1), id16(2), 1)}};
  auto adj = adjacency::build_adjacency("T", EdgeDirection::Out, 0, objects_of(small.ssts));
  const uint64_t w = AdjacencyCache::entry_weight(key_of("T000", 1), *adj);
  // Room for 200 small entries, so the 150 inserted below stay without eviction and the table has
  // to grow.
  AdjacencyCache cache(200 * w);
  for (int i = 0; i < 150; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "T%03d", i);
    ASSERT_TRUE(cache.get_or_build(key_of(name, 1), small.fn()));
  }
  const size_t grown = cache.table_capacity();
  EXPECT_GT(grown, 64u);
  // One entry of the next version heavier than 190 small ones evicts them.
  Loader big;
  for (uint64_t j = 0; j < 1; ++j) big.ssts.push_back({});
  for (uint64_t j = 0; j < 4000; ++j) big.ssts[0].push_back(edge(id16(1), id16(j + 1, j), 1));
  auto big_adj = adjacency::build_adjacency("B", EdgeDirection::Out, 2, objects_of(big.ssts));
  const uint64_t big_w = AdjacencyCache::entry_weight(key_of("B", 2), *big_adj);
  // Below 200 w the big entry can still be kept; above 140 w it leaves less than 60 w for the
  // small ones, so most of the 150 must go. They are of version 1 and thus leave before it.
  ASSERT_LT(big_w, 200 * w);
  ASSERT_GT(big_w, 140 * w);
  ASSERT_TRUE(cache.get_or_build(key_of("B", 2), big.fn()));
  EXPECT_LT(cache.stats().entries, 60u);
  EXPECT_LT(cache.table_capacity(), grown);
  // A small table is never compacted.
  AdjacencyCache few(10 * w);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(few.get_or_build(key_of(std::to_string(i), 1), small.fn()));
  const size_t before = few.table_capacity();
  ASSERT_LE(before, 64u);
  ASSERT_TRUE(few.get_or_build(key_of("x", 9), small.fn()));
  EXPECT_GE(few.table_capacity(), before);
}

TEST(AdjacencyCache, concurrent_misses_both_build_and_one_is_kept) {
  AdjacencyCache cache(64 << 20);
  // Each load waits here for the other. If the cache made the second caller wait for the first
  // one's build, the first would never get past the barrier and the test would hang instead of
  // failing.
  std::barrier both(2);
  std::atomic<int> loads{0};
  auto load = [&]() -> StorageResult<std::vector<SharedBytes>> {
    ++loads;
    both.arrive_and_wait();  // both callers have missed before either inserts
    return objects_of({{edge(id16(1), id16(2), 1)}});
  };
  std::shared_ptr<const CsrAdjacency> got[2];
  std::thread t1([&] { got[0] = *cache.get_or_build(key_of("T", 1), load); });
  std::thread t2([&] { got[1] = *cache.get_or_build(key_of("T", 1), load); });
  t1.join();
  t2.join();
  EXPECT_EQ(loads.load(), 2);
  // Both builds count, but they share one key, so one entry remains. Whether the callers get the
  // same object is left open; their contents are checked.
  EXPECT_EQ(cache.stats().builds, 2u);
  EXPECT_EQ(cache.stats().entries, 1u);
  ASSERT_TRUE(got[0] && got[1]);
  EXPECT_EQ(got[0]->partners(id16(1))->partners[0], id16(2));
  EXPECT_EQ(got[1]->partners(id16(1))->partners[0], id16(2));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
