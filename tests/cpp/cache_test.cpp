/*
 * Checks how SharedCache weighs, admits and evicts entries, and that its CachePathRegistry stays
 * in step with what is cached. An entry's path length, a fixed 192 and its value's weight count
 * against the budget of its kind, while the key's share without the value is charged to the
 * registry. refresh_namespace records the live paths of a namespace, evicts cached entries that
 * are no longer referenced and makes later inserts of them fail. Tight budgets force evictions at
 * known points, and two threaded tests cover the gap between an entry leaving a cache and its key
 * leaving the registry. The last tests check how budgets follow from settings.
 */
#include "storage/cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "storage/cache/node_cache.h"
#include "storage/settings.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// Reports whatever weight it is given without holding that much memory, so a test can hit a budget
// to the byte.
struct Blob final : CacheValue {
  explicit Blob(uint64_t w) : w(w) {}
  uint64_t w;
  uint64_t value_weight() const override { return w; }
};

CacheValueHandle blob(uint64_t w) { return std::make_shared<Blob>(w); }

// Gives every kind the same budget. The registry default of 1 MiB is far above what the small
// tests charge, so only tests that pass their own value run into it.
SharedCacheBudgets budgets(uint64_t each, uint64_t registry = 1 << 20) {
  SharedCacheBudgets b;
  b.sst = b.decoded_node_rg = b.property_sidecar = b.sst_metadata = b.edge_stream = b.edge_reader =
      b.bloom_filter = b.search_index = each;
  b.cache_path_registry = registry;
  return b;
}

TEST(SharedCache, fresh_cache_reports_zero_stats) {
  auto c = SharedCache::build(budgets(1000));
  CacheStats s = c->stats();
  EXPECT_EQ(s.hits, 0u);
  EXPECT_EQ(s.misses, 0u);
  EXPECT_EQ(s.inserts, 0u);
  EXPECT_EQ(s.usage_bytes, 0u);
}

TEST(SharedCache, entry_of_exactly_the_budget_is_taken_one_byte_more_is_not) {
  const std::string path = "ns/sst/a";
  const uint64_t budget = 1000;
  auto c = SharedCache::build(budgets(budget));
  // The path has 8 bytes, so 1000 - 8 - 192 leaves 800 for the value; 801 must be refused.
  uint64_t fits = budget - path.size() - 192;
  EXPECT_FALSE(c->insert(CacheKind::Sst, path, blob(fits + 1)));
  EXPECT_TRUE(c->insert(CacheKind::Sst, path, blob(fits)));
  EXPECT_EQ(c->usage(CacheKind::Sst), budget);
  // Row groups weigh 8 more for the ordinal.
  EXPECT_FALSE(c->insert(CacheKind::DecodedNodeRowGroup, path, blob(fits), 3));
  EXPECT_TRUE(c->insert(CacheKind::DecodedNodeRowGroup, path, blob(fits - 8), 3));
  // The ordinal is part of the key: row group 3 is cached, yet asking for 4 on the same path
  // misses.
  EXPECT_FALSE(c->get(CacheKind::DecodedNodeRowGroup, path, 4));
  EXPECT_TRUE(c->get(CacheKind::DecodedNodeRowGroup, path, 3));
  // The sum saturates. If it wrapped, a huge value would look tiny and pass the budget check.
  EXPECT_EQ(SharedCache::entry_weight(CacheKind::Sst, path, UINT64_MAX), UINT64_MAX);
}

TEST(SharedCache, zero_budget_refuses_every_insert_of_that_kind) {
  SharedCacheBudgets b = budgets(10'000);
  b.bloom_filter = 0;
  auto c = SharedCache::build(b);
  // Even a value of weight 0 costs 1 + 192 for its key, so nothing fits a budget of 0.
  EXPECT_FALSE(c->insert(CacheKind::BloomFilter, "p", blob(0)));
  EXPECT_TRUE(c->insert(CacheKind::Sst, "p", blob(0)));
}

TEST(SharedCache, counts_hits_misses_and_inserts_of_sst_kind) {
  auto c = SharedCache::build(budgets(10'000));
  // The one miss of the final stats; the get_as after the insert is the one hit.
  EXPECT_FALSE(c->get(CacheKind::Sst, "a"));
  c->insert(CacheKind::Sst, "a", std::make_shared<CachedObjectBytes>(SharedBytes::copy_of("xyz")));
  auto v = c->get_as<CachedObjectBytes>(CacheKind::Sst, "a");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->bytes().view(), "xyz");
  CacheStats s = c->stats();
  EXPECT_EQ(s.hits, 1u);
  EXPECT_EQ(s.misses, 1u);
  EXPECT_EQ(s.inserts, 1u);
  // One byte of path, the fixed 192 and the three bytes of "xyz" make 196.
  EXPECT_EQ(s.usage_bytes, 1u + 192 + 3);
}

TEST(SharedCache, reinsert_replaces_and_charges_the_registry_once) {
  auto c = SharedCache::build(budgets(10'000));
  ASSERT_TRUE(c->insert(CacheKind::Sst, "ns/sst/a", blob(10)));
  ASSERT_TRUE(c->insert(CacheKind::Sst, "ns/sst/a", blob(20)));
  // Only the second value counts: 220, not the 210 + 220 of both inserts.
  EXPECT_EQ(c->usage(CacheKind::Sst), 8u + 192 + 20);
  c->with_registry([](const CachePathRegistry& r) {
    EXPECT_EQ(r.key_count(), 1u);
    // The registry charges the key alone, so the change of value weight from 10 to 20 leaves it at
    // 200.
    EXPECT_EQ(r.key_bytes(), 8u + 192);
    return 0;
  });
}

TEST(SharedCache, lru_eviction_releases_the_registry_charge) {
  // Each entry weighs 203, so 406 holds two of them and the third insert has to push out the
  // oldest.
  auto c = SharedCache::build(budgets(2 * (1 + 192 + 10)));
  ASSERT_TRUE(c->insert(CacheKind::Sst, "a", blob(10)));
  ASSERT_TRUE(c->insert(CacheKind::Sst, "b", blob(10)));
  ASSERT_TRUE(c->insert(CacheKind::Sst, "c", blob(10)));  // evicts a
  EXPECT_FALSE(c->contains_key({CacheKind::Sst, "a", 0}));
  c->with_registry([](const CachePathRegistry& r) {
    EXPECT_EQ(r.key_count(), 2u);
    EXPECT_FALSE(r.has_key({CacheKind::Sst, "a", 0}));
    return 0;
  });
}

TEST(SharedCache, full_registry_evicts_other_entries_until_the_new_key_fits) {
  // Room for exactly two key charges of one-byte paths.
  auto c = SharedCache::build(budgets(1 << 20, 2 * 193));
  ASSERT_TRUE(c->insert(CacheKind::Sst, "a", blob(1)));
  ASSERT_TRUE(c->insert(CacheKind::BloomFilter, "b", blob(1)));
  ASSERT_TRUE(c->insert(CacheKind::PropertySidecar, "c", blob(1)));
  // The value budgets are ample here, so only the registry forces an eviction, and it may reach
  // into another kind than the one inserted. Which of the two older keys goes is left open;
  // exactly one must stay.
  int held =
      c->contains_key({CacheKind::Sst, "a", 0}) + c->contains_key({CacheKind::BloomFilter, "b", 0});
  EXPECT_EQ(held, 1);
  EXPECT_TRUE(c->contains_key({CacheKind::PropertySidecar, "c", 0}));
  // A key whose charge no registry could hold is refused.
  EXPECT_FALSE(c->insert(CacheKind::Sst, std::string(1000, 'x'), blob(1)));
}

TEST(SharedCache, vector_index_heavier_than_search_budget_is_refused_with_weights) {
  auto c = SharedCache::build(budgets(5000));
  uint64_t w = vector_index_weight(100, 10, 128);  // 10 x (1024 + 512)
  EXPECT_EQ(w, 15'360u);
  auto out = c->insert_vector_index("ns/sst/v", blob(0), w);
  EXPECT_FALSE(out.cached);
  EXPECT_TRUE(out.too_heavy);
  // The outcome carries the full entry weight, 8 + 192 + 15360 = 15560, next to the budget of 5000
  // it was measured against.
  EXPECT_EQ(out.weight, 8u + 192 + w);
  EXPECT_EQ(out.search_budget, 5000u);
  EXPECT_FALSE(c->insert_text_index("ns/sst/t", blob(0), 10'000));
  EXPECT_TRUE(c->insert_text_index("ns/sst/t", blob(0), text_index_weight(10, 1)));
  // Text and vector indexes draw on one search budget but remain separate kinds, so the same path
  // under the other kind misses.
  EXPECT_TRUE(c->get(CacheKind::TextIndex, "ns/sst/t"));
  EXPECT_FALSE(c->get(CacheKind::VectorIndex, "ns/sst/t"));
  EXPECT_EQ(text_index_weight(0, 0), 112u);
  EXPECT_EQ(vector_index_weight(0, 0, 0), 144u);
}

TEST(CachePathRegistry, roots_come_from_the_last_sst_segment) {
  EXPECT_EQ(CachePathRegistry::root_of("ns/a/sst/x"), "ns/a/");
  // With two "sst" segments the last one splits the path, so a namespace may itself contain a
  // directory called sst.
  EXPECT_EQ(CachePathRegistry::root_of("ns/a/sst/b/sst/y"), "ns/a/sst/b/");
  EXPECT_FALSE(CachePathRegistry::root_of("ns/a/wal/x"));
}

TEST(CachePathRegistry, register_twice_charges_once_and_unknown_remove_is_harmless) {
  CachePathRegistry r(10'000);
  CacheKey k{CacheKind::Sst, "p", 0};
  EXPECT_TRUE(r.register_key(k));
  EXPECT_TRUE(r.register_key(k));
  EXPECT_EQ(r.key_bytes(), 193u);
  // Neither key was registered: one differs from k in kind, the other in path. Removing them must
  // not refund k's 193 bytes.
  r.remove({CacheKind::BloomFilter, "p", 0});
  r.remove({CacheKind::Sst, "q", 0});
  EXPECT_EQ(r.key_bytes(), 193u);
  EXPECT_EQ(r.key_count(), 1u);
}

// Builds one manifest entry. Its paths are relative to the namespace; refresh_namespace puts the
// namespace root in front, so "sst/a" under "ns" matches the cache path "ns/sst/a".
SstReferencedPaths sst(std::string path, std::optional<std::string> bloom = std::nullopt) {
  SstReferencedPaths s;
  s.path = std::move(path);
  s.bloom = std::move(bloom);
  return s;
}

TEST(CachePathRegistry, admission_follows_the_recorded_live_set) {
  auto c = SharedCache::build(budgets(1 << 20));
  std::vector<SstReferencedPaths> live = {sst("sst/level0/a.sst", "sst/level0/a.bloom")};
  // Paths of side files count as live just like the table's own path, whichever field names them.
  live[0].unique_property_indices = {"sst/level0/a.uniq"};
  live[0].node_locator = "idx/a.loc";
  c->refresh_namespace("tenants/acme", live);
  c->with_registry([](const CachePathRegistry& r) {
    EXPECT_TRUE(r.admits("tenants/acme/sst/level0/a.sst"));
    EXPECT_TRUE(r.admits("tenants/acme/sst/level0/a.bloom"));
    EXPECT_TRUE(r.admits("tenants/acme/sst/level0/a.uniq"));
    EXPECT_FALSE(r.admits("tenants/acme/sst/level0/b.sst"));
    // No "/sst/": the longest recorded root decides.
    EXPECT_TRUE(r.admits("tenants/acme/idx/a.loc"));
    EXPECT_FALSE(r.admits("tenants/acme/idx/other"));
    // Never refreshed: admitted freely.
    EXPECT_TRUE(r.admits("tenants/other/sst/x"));
    EXPECT_TRUE(r.admits("elsewhere"));
    return 0;
  });
}

TEST(CachePathRegistry, refresh_evicts_every_kind_of_dropped_paths_and_refuses_them_later) {
  auto c = SharedCache::build(budgets(1 << 20));
  c->refresh_namespace("ns", std::vector{sst("sst/a"), sst("sst/b")});
  ASSERT_TRUE(c->insert(CacheKind::Sst, "ns/sst/a", blob(1)));
  ASSERT_TRUE(c->insert(CacheKind::DecodedNodeRowGroup, "ns/sst/a", blob(1), 0));
  ASSERT_TRUE(c->insert(CacheKind::DecodedNodeRowGroup, "ns/sst/a", blob(1), 1));
  ASSERT_TRUE(c->insert(CacheKind::SstMetadata, "ns/sst/a", blob(1)));
  ASSERT_TRUE(c->insert(CacheKind::Sst, "ns/sst/b", blob(1)));
  // Its root was never refreshed, so it is admitted freely and must survive the refreshes of "ns".
  ASSERT_TRUE(c->insert(CacheKind::Sst, "other/sst/z", blob(1)));
  // Compaction replaced a with c.
  c->refresh_namespace("ns", std::vector{sst("sst/b"), sst("sst/c")});
  EXPECT_FALSE(c->contains_key({CacheKind::Sst, "ns/sst/a", 0}));
  EXPECT_FALSE(c->contains_key({CacheKind::DecodedNodeRowGroup, "ns/sst/a", 0}));
  EXPECT_FALSE(c->contains_key({CacheKind::DecodedNodeRowGroup, "ns/sst/a", 1}));
  EXPECT_FALSE(c->contains_key({CacheKind::SstMetadata, "ns/sst/a", 0}));
  EXPECT_TRUE(c->contains_key({CacheKind::Sst, "ns/sst/b", 0}));
  EXPECT_TRUE(c->contains_key({CacheKind::Sst, "other/sst/z", 0}));
  EXPECT_FALSE(c->insert(CacheKind::Sst, "ns/sst/a", blob(1)));
  EXPECT_TRUE(c->insert(CacheKind::Sst, "ns/sst/c", blob(1)));
  c->with_registry([](const CachePathRegistry& r) {
    // The keys left are ns/sst/b, other/sst/z and the new ns/sst/c; all four entries of ns/sst/a
    // have given up their charge.
    EXPECT_EQ(r.key_count(), 3u);
    return 0;
  });
}

TEST(CachePathRegistry, empty_manifest_refuses_and_evicts_everything_under_the_root) {
  auto c = SharedCache::build(budgets(1 << 20));
  ASSERT_TRUE(c->insert(CacheKind::Sst, "ns/sst/a", blob(1)));
  ASSERT_TRUE(c->insert(CacheKind::Sst, "ns/wal/1", blob(1)));
  // The trailing slash makes no difference: "ns/" names the same root as "ns". An empty live set
  // still records the root, which is why paths below it are refused afterwards instead of being
  // admitted as unknown.
  c->refresh_namespace("ns/", std::vector<SstReferencedPaths>{});
  EXPECT_FALSE(c->contains_key({CacheKind::Sst, "ns/sst/a", 0}));
  EXPECT_FALSE(c->contains_key({CacheKind::Sst, "ns/wal/1", 0}));
  EXPECT_FALSE(c->insert(CacheKind::Sst, "ns/sst/a", blob(1)));
  EXPECT_FALSE(c->insert(CacheKind::Sst, "ns/other", blob(1)));
  c->with_registry([](const CachePathRegistry& r) {
    EXPECT_EQ(r.queued_empty_roots(), 1u);
    return 0;
  });
}

TEST(CachePathRegistry, too_small_budget_disables_but_keeps_earlier_entries) {
  // The key of ns/sst/a takes 200 of the 600 bytes; the eleven live paths recorded below no longer
  // fit.
  auto c = SharedCache::build(budgets(1 << 20, 600));
  ASSERT_TRUE(c->insert(CacheKind::Sst, "ns/sst/a", blob(1)));
  std::vector<SstReferencedPaths> many;
  for (int i = 0; i < 10; ++i) many.push_back(sst("sst/f" + std::to_string(i)));
  many.push_back(sst("sst/a"));
  c->refresh_namespace("ns", many);
  EXPECT_TRUE(c->registry_disabled());
  EXPECT_TRUE(c->get(CacheKind::Sst, "ns/sst/a"));
  EXPECT_FALSE(c->insert(CacheKind::Sst, "ns/sst/f1", blob(1)));
  // While disabled, the registry refuses new keys everywhere, even under a root that was never
  // refreshed. Reads of entries already cached go on working.
  EXPECT_FALSE(c->insert(CacheKind::BloomFilter, "x/y", blob(1)));
  // Refreshes still evict what is no longer referenced.
  c->refresh_namespace("ns", std::vector{sst("sst/f1")});
  EXPECT_FALSE(c->contains_key({CacheKind::Sst, "ns/sst/a", 0}));
}

TEST(CachePathRegistry, empty_roots_queue_is_bounded) {
  auto c = SharedCache::build(budgets(1 << 20, 64 << 20));
  for (size_t i = 0; i < kMaxQueuedEmptyRoots + 10; ++i) {
    c->refresh_namespace("ns" + std::to_string(i), std::vector<SstReferencedPaths>{});
  }
  c->with_registry([](const CachePathRegistry& r) {
    EXPECT_EQ(r.queued_empty_roots(), kMaxQueuedEmptyRoots);
    EXPECT_FALSE(r.has_root("ns0/"));
    // The loop ends at index kMaxQueuedEmptyRoots + 9, so the name ns4105 ties this check to a
    // limit of 4096. The oldest root falls out first and the newest stays.
    EXPECT_TRUE(r.has_root("ns4105/"));
    return 0;
  });
}

// Inserts, evictions and refreshes race; the registry's key set must end up
// matching the caches exactly (run under ThreadSanitizer too).
TEST(SharedCacheStress, insert_evict_and_refresh_together_keep_registry_consistent) {
  // Entries weigh at most 13 + 192 + 64 = 269, so about 41 of the 200 paths fit per kind and
  // inserts keep evicting. The registry has ample room, which leaves budget evictions and
  // refreshes as the causes of removal.
  auto c = SharedCache::build(budgets(40 * (20 + 192 + 64), 1 << 20));
  std::atomic<bool> stop{false};
  auto paths = [](int i) { return "ns/sst/obj" + std::to_string(i % 200); };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 4000; ++i) {
        int n = static_cast<int>(rng() % 400);
        CacheKind kind = (n % 3 == 0) ? CacheKind::BloomFilter : CacheKind::Sst;
        c->insert(kind, paths(n), blob(64));
        (void)c->get(kind, paths(n / 2));
      }
    });
  }
  threads.emplace_back([&] {
    std::mt19937 rng(99);
    while (!stop.load()) {
      std::vector<SstReferencedPaths> live;
      for (int i = 0; i < 200; ++i) {
        // Drops about half of the paths each round, so a path keeps changing between admitted and
        // refused while the other threads insert it.
        if (rng() % 2) live.push_back(sst("sst/obj" + std::to_string(i)));
      }
      c->refresh_namespace("ns", live);
    }
  });
  for (int t = 0; t < 4; ++t) threads[t].join();
  // Set only after the four inserting threads are done, so refreshes overlap their whole run; the
  // refresher loops until it sees this, so joining it first would hang.
  stop = true;
  threads.back().join();
  c->with_registry([&](const CachePathRegistry& r) {
    size_t held = 0;
    for (int i = 0; i < 200; ++i) {
      for (CacheKind k : {CacheKind::Sst, CacheKind::BloomFilter}) {
        CacheKey key{k, paths(i), 0};
        bool in_cache = c->contains_key(key);
        // Checked in both directions: a cached key missing from the registry would escape
        // refreshes, and a registered key that is not cached would hold its charge for nothing.
        EXPECT_EQ(in_cache, r.has_key(key)) << key.path;
        held += in_cache;
      }
    }
    EXPECT_EQ(r.key_count(), held);
    return 0;
  });
  EXPECT_LE(c->usage(CacheKind::Sst), c->budget(CacheKind::Sst));
}

// A leave listener that runs late (after another thread put the key back)
// must not unregister the key: the entry would stay cached but unknown to the
// registry and so escape every refresh eviction.
TEST(SharedCacheRace, late_leave_listener_keeps_a_key_registered_again_meanwhile) {
  const std::string a = "ns/sst/a", b = "ns/sst/b";
  // Room for exactly one entry of either path.
  auto c = SharedCache::build(budgets(a.size() + 192 + 100, 1 << 20));
  ASSERT_TRUE(c->insert(CacheKind::Sst, a, blob(100)));
  std::mutex m;
  std::condition_variable cv;
  bool paused = false, go = false, held_once = false;
  c->set_leave_hook_for_testing([&](const CacheKey& key) {
    // Other keys must pass. Reinserting a below evicts b, and go is set only after that insert
    // returns, so holding b's listener as well would deadlock.
    if (key.path != a) return;
    std::unique_lock lock(m);
    // Only the first departure of a is held; the eviction by the last refresh goes straight
    // through.
    if (held_once) return;
    held_once = true;
    paused = true;
    cv.notify_all();
    // Waiting releases m, which lets the main thread see paused and later set go.
    cv.wait(lock, [&] { return go; });
  });
  // Evicts a; a's listener stops before it takes the registry lock.
  std::thread evictor([&] { c->insert(CacheKind::Sst, b, blob(100)); });
  {
    std::unique_lock lock(m);
    // Without this wait the reinsert could run before a was evicted, and the test would miss the
    // race it is about.
    cv.wait(lock, [&] { return paused; });
  }
  // a comes back (evicting b) while the old listener still waits.
  EXPECT_TRUE(c->insert(CacheKind::Sst, a, blob(100)));
  {
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  // The late listener has finished once this returns, so the checks below see its final effect.
  evictor.join();
  const CacheKey key{CacheKind::Sst, a, 0};
  EXPECT_TRUE(c->contains_key(key));
  c->with_registry([&](const CachePathRegistry& r) {
    EXPECT_TRUE(r.has_key(key));
    EXPECT_FALSE(r.has_key(CacheKey{CacheKind::Sst, b, 0}));
    return 0;
  });
  // So a refresh that drops the path still evicts it.
  c->refresh_namespace("ns", std::vector<SstReferencedPaths>{});
  EXPECT_FALSE(c->contains_key(key));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// "+3" is read as 3, the text and vector settings add up to one search budget of 1 + 2 = 3 MiB,
// and a maximum of "0" gives 64 MiB rather than an empty cache.
TEST(SharedCacheInstances, client_instance_takes_cache_bytes_and_unfitted_settings) {
  MapEnv env{{"TAVRIN_BLOOM_FILTER_CACHE_BUDGET_MIB", "+3"},
             {"TAVRIN_TEXT_INDEX_CACHE_BUDGET_MIB", "1"},
             {"TAVRIN_VECTOR_INDEX_CACHE_BUDGET_MIB", "2"},
             {"TAVRIN_CACHE_MAX_BYTES", "0"}};
  auto c = SharedCache::for_client(std::nullopt, env);
  EXPECT_EQ(c->budget(CacheKind::Sst), 64ull << 20);
  EXPECT_EQ(c->budget(CacheKind::BloomFilter), 3ull << 20);
  EXPECT_EQ(c->budget(CacheKind::TextIndex), 3ull << 20);
  EXPECT_EQ(c->budget(CacheKind::PropertySidecar), 512ull << 20);
  EXPECT_EQ(c->registry_budget(), 32ull << 20);
  // An explicit byte count wins over the environment and is taken as plain bytes, not MiB.
  EXPECT_EQ(SharedCache::for_client(1234, env)->budget(CacheKind::Sst), 1234u);
}

TEST(SharedCacheInstances, process_wide_caches_follow_the_budgets) {
  const CacheBudgets& b = global_cache_budgets();
  auto shared = global_shared_cache();
  // The budgets come from the process, so either outcome is valid; what must hold is that the
  // cache is null exactly when no shared cache has a budget.
  EXPECT_EQ(shared == nullptr, !b.has_shared_caches());
  if (shared) {
    EXPECT_EQ(shared->budget(CacheKind::Sst), b.sst);
    EXPECT_EQ(shared->budget(CacheKind::TextIndex), b.search_index);
    // Repeated calls must hand out the same instance, or callers would not share entries.
    EXPECT_EQ(shared.get(), global_shared_cache().get());
  }
  auto nodes = global_node_cache();
  EXPECT_EQ(nodes == nullptr, b.node_cache == 0);
  if (nodes) {
    EXPECT_EQ(nodes->budget(), b.node_cache);
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
