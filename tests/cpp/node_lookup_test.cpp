// Node lookups by id over snapshots of node SSTs written by the real writers:
// every route (node caches, exact records, node locator, whole and sparse
// row groups, whole and ranged reads, with and without shared caches) gives
// the model's answer, damaged or missing side files fall back silently, and
// a cancellation is never taken for a fallback.
#include "storage/read/node_lookup.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <gtest/gtest.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include <atomic>
#include <thread>

#include "core/profile.h"
#include "core/text_format.h"
#include "storage/cancel.h"
#include "storage/object_store/local_file_store.h"
#include "storage/object_store/store_identity.h"
#include "storage/read/snapshot.h"
#include "storage/read/sst_row_reads.h"
#include "support/fault_store.h"
#include "support/scan_space.h"
#include "support/scratch_dir.h"
#include "support/snapshot_model.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

struct Scenario : ScanSpace {
  std::vector<NodeId> ids;  // every id written anywhere, and some never written
};

// Three overlapping SSTs (two share ids, with some equal LSNs), and, with
// `memory`, a memtable and a staged batch over them.
Scenario make_scenario(uint64_t seed, bool memory, SstOptions options = {}) {
  std::mt19937_64 rng(seed);
  Scenario s;
  uint64_t counter = 0;
  auto write = [&](uint64_t i, uint64_t lsn, const std::string& fallback) {
    ModelWrite w{model_id(i), lsn, std::nullopt, fallback};
    if (rng() % 8 != 0) w.record = random_record(rng, counter++);
    return w;
  };
  std::vector<std::vector<ModelWrite>> ssts(3);
  std::map<uint64_t, uint64_t> first_lsn;
  for (uint64_t i = 0; i < 200; ++i) {
    ssts[0].push_back(write(i, 1 + rng() % 1000, options.scope));
    first_lsn[i] = ssts[0].back().lsn;
  }
  for (uint64_t i = 100; i < 300; ++i) {
    const uint64_t lsn = first_lsn.count(i) && rng() % 4 == 0 ? first_lsn[i] : 1 + rng() % 1000;
    ssts[1].push_back(write(i, lsn, options.scope));
  }
  for (uint64_t i = 400; i < 450; ++i) ssts[2].push_back(write(i, 1 + rng() % 1000, options.scope));
  std::vector<ModelWrite> mem, staged;
  if (memory) {
    std::map<uint64_t, uint64_t> mem_lsn;
    for (int k = 0; k < 60; ++k) {
      const uint64_t i = rng() % 460;
      if (mem_lsn.count(i)) continue;
      mem.push_back(write(i, 500 + rng() % 1000, ""));
      mem_lsn[i] = mem.back().lsn;
    }
    // A memtable entry with the LSN of an SST row: the memtable wins.
    mem.push_back(write(5, first_lsn[5], ""));
    mem_lsn[5] = first_lsn[5];
    std::set<uint64_t> staged_ids;
    for (int k = 0; k < 30; ++k) {
      const uint64_t i = rng() % 460;
      if (!staged_ids.insert(i).second) continue;
      const uint64_t lsn = mem_lsn.count(i) && rng() % 2 ? mem_lsn[i] : 1000 + rng() % 1000;
      staged.push_back(write(i, lsn, ""));
    }
  }
  // Equal ids in one source keep one write each (the memtable holds one
  // entry per key).
  auto dedup = [](std::vector<ModelWrite>& ws) {
    std::map<NodeId, ModelWrite> last;
    for (auto& w : ws) last[w.id] = w;
    ws.clear();
    for (auto& [id, w] : last) ws.push_back(w);
  };
  dedup(mem);
  dedup(staged);
  s.model.sources.push_back(staged);
  s.model.sources.push_back(mem);
  for (auto& rows : ssts) {
    std::vector<FixtureRow> fixture;
    for (const auto& w : rows) fixture.push_back(FixtureRow{w.id, w.lsn, w.record});
    s.space.add(std::move(fixture), options);
    s.model.sources.push_back(rows);
  }
  for (const auto& w : mem) memtable_write(*s.memtable, w);
  if (memory) {
    s.staged = std::make_shared<Memtable>();
    for (const auto& w : staged) memtable_write(*s.staged, w);
  }
  for (uint64_t i = 0; i < 470; ++i) s.ids.push_back(model_id(i));
  return s;
}

SnapshotPtr snapshot_of(const Scenario& s, std::shared_ptr<SharedCache> shared = nullptr,
                        ObjectStoreHandle store = nullptr) {
  return s.snapshot(std::move(store), std::move(shared));
}

std::shared_ptr<SharedCache> shared_cache_for(const Scenario& s) {
  SharedCacheBudgets b;
  b.sst = 64 << 20;
  b.decoded_node_rg = 64 << 20;
  b.sst_metadata = 8 << 20;
  b.bloom_filter = 8 << 20;
  b.cache_path_registry = 8 << 20;
  auto cache = SharedCache::build(b);
  cache->refresh_namespace(
      *Snapshot::create(SnapshotSources(s.space.ns, s.space.view()))->namespace_prefix(),
      referenced_paths(s.space.manifest));
  return cache;
}

std::string show(const NodeView* v) {
  if (!v) return "absent";
  std::string out = v->id.to_string() + " lsn " + std::to_string(v->lsn) + " [";
  for (const auto& l : v->labels) out += l + " ";
  return out + "] " + Value::map(v->properties).debug_string();
}
std::string show(const std::optional<NodeView>& v) { return show(v ? &*v : nullptr); }
std::string show(const NodeViewPtr& v) { return show(v.get()); }

void expect_batch_matches(const Scenario& s, const Snapshot& snap, std::string_view label) {
  auto got = snap.batch_lookup_nodes(label, s.ids);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_EQ(got->size(), s.ids.size());
  for (size_t i = 0; i < s.ids.size(); ++i)
    ASSERT_EQ(show((*got)[i]), show(s.model.expected(s.ids[i], label))) << "id " << i;
}

// Copies the object at `rel` to `rel` + `suffix` and returns the new key.
std::string copy_object(const Scenario& s, const std::string& rel, const std::string& suffix) {
  auto got = s.space.ns.store->get(object_path_join_unchecked(s.space.ns.location, rel));
  EXPECT_TRUE(got.has_value());
  EXPECT_TRUE(
      put_object(*s.space.ns.store, s.space.ns.location, rel + suffix,
                 std::vector<uint8_t>(got->bytes.data(), got->bytes.data() + got->bytes.size()))
          .has_value());
  return rel + suffix;
}

void overwrite_object(const Scenario& s, const std::string& rel,
                      const std::function<void(std::vector<uint8_t>&)>& edit) {
  const ObjectPath key = object_path_join_unchecked(s.space.ns.location, rel);
  auto got = s.space.ns.store->get(key);
  ASSERT_TRUE(got.has_value());
  std::vector<uint8_t> bytes(got->bytes.data(), got->bytes.data() + got->bytes.size());
  edit(bytes);
  ASSERT_TRUE(s.space.ns.store->put(key, SharedBytes::from_vector(std::move(bytes))).has_value());
}

// Every object of the scenario copied into a local directory store, as a
// file:// client opens it (its side files are then read on the calling
// thread, in coalesced groups, around the range cache).
ObjectStoreHandle local_copy(const Scenario& s, const ScratchDir& dir) {
  auto local = LocalFileObjectStore::open(dir.path());
  EXPECT_TRUE(local.has_value());
  ObjectStoreHandle store = *local;
  LocalStoreRegistry::register_store(store);
  auto all = s.space.ns.store->list(ObjectPath::from_text(""));
  EXPECT_TRUE(all.has_value());
  for (const auto& meta : *all) {
    auto got = s.space.ns.store->get(meta.location);
    EXPECT_TRUE(got.has_value());
    EXPECT_TRUE(store->put(meta.location, got->bytes).has_value());
  }
  return store;
}

TEST(BatchLookup, every_route_gives_the_merge_rule_answer) {
  struct Route {
    const char* name;
    std::function<void(Scenario&)> prepare;
    std::optional<bool> ranged;
    bool shared = false;
    bool local = false;
  };
  const std::vector<Route> routes = {
      {"exact records", [](Scenario&) {}, std::nullopt},
      {"exact records, shared caches", [](Scenario&) {}, std::nullopt, true},
      {"node locator (no exact records)",
       [](Scenario& s) {
         for (auto& d : s.space.manifest.ssts)
           d.node_locator->path = copy_object(s, d.node_locator->path, ".old");
       },
       std::nullopt},
      {"row groups (locator gone)",
       [](Scenario& s) {
         for (auto& d : s.space.manifest.ssts)
           ASSERT_TRUE(
               s.space.ns.store
                   ->remove(object_path_join_unchecked(s.space.ns.location, d.node_locator->path))
                   .has_value());
       },
       std::nullopt},
      {"row groups (locator pages damaged)",
       [](Scenario& s) {
         for (auto& d : s.space.manifest.ssts)
           overwrite_object(s, d.node_locator->path, [](std::vector<uint8_t>& b) {
             for (size_t i = 64; i < b.size(); i += 97) b[i] ^= 0x5a;
           });
       },
       std::nullopt},
      {"row groups (locator counts stale)",
       [](Scenario& s) {
         for (auto& d : s.space.manifest.ssts) d.node_locator->entry_count += 1;
       },
       std::nullopt},
      {"row groups by ranges",
       [](Scenario& s) {
         for (auto& d : s.space.manifest.ssts) d.node_locator.reset();
       },
       true},
      {"row groups by ranges, shared caches",
       [](Scenario& s) {
         for (auto& d : s.space.manifest.ssts) d.node_locator.reset();
       },
       true, true},
      {"node locator by ranges",
       [](Scenario& s) {
         for (auto& d : s.space.manifest.ssts)
           d.node_locator->path = copy_object(s, d.node_locator->path, ".old");
       },
       true},
      {"exact records, local directory", [](Scenario&) {}, std::nullopt, false, true},
      {"row groups (locator pages damaged), local directory",
       [](Scenario& s) {
         for (auto& d : s.space.manifest.ssts)
           overwrite_object(s, d.node_locator->path, [](std::vector<uint8_t>& b) {
             for (size_t i = 64; i < b.size(); i += 97) b[i] ^= 0x5a;
           });
       },
       std::nullopt, false, true},
      {"node locator by ranges, local directory",
       [](Scenario& s) {
         for (auto& d : s.space.manifest.ssts)
           d.node_locator->path = copy_object(s, d.node_locator->path, ".old");
       },
       true, false, true},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    for (bool memory : {false, true}) {
      Scenario s = make_scenario(7, memory);
      route.prepare(s);
      auto shared = route.shared ? shared_cache_for(s) : nullptr;
      ScratchDir dir;
      ObjectStoreHandle store = route.local ? local_copy(s, dir) : nullptr;
      for (std::string_view label : {"", "A", "B"}) {
        SCOPED_TRACE(std::string(label));
        auto snap = snapshot_of(s, shared, store);
        snap->set_ranged_read_override(route.ranged);
        expect_batch_matches(s, *snap, label);
        // The second time the node cache answers, with the same result.
        expect_batch_matches(s, *snap, label);
      }
    }
  }
}

// Records the checksums accept but that do not decode (a raw length that
// disagrees with the body): the exact-record probe falls back untouched and
// the locator and row groups give the same answers.
TEST(BatchLookup, undecodable_exact_records_fall_back_silently) {
  SstOptions o;
  o.tamper_exact_record = [](std::vector<uint8_t>& r) {
    if (r.size() > 13) r.pop_back();
  };
  Scenario s = make_scenario(37, true, o);
  expect_batch_matches(s, *snapshot_of(s), "");
  expect_batch_matches(s, *snapshot_of(s), "C");
  ScratchDir dir;
  const ObjectStoreHandle local = local_copy(s, dir);
  expect_batch_matches(s, *snapshot_of(s, nullptr, local), "");
}

// One undecodable record far into an SST (its records are decoded in
// slices, on several threads): the whole probe still falls back, so no id
// loses the SST's version of its node.
TEST(BatchLookup, one_undecodable_record_among_many_falls_back_for_the_whole_sst) {
  for (int bad : {0, 150, 299}) {
    SCOPED_TRACE(bad);
    SstOptions o;
    auto written = std::make_shared<int>(0);
    o.tamper_exact_record = [written, bad](std::vector<uint8_t>& r) {
      if ((*written)++ == bad && r.size() > 13) r.pop_back();
    };
    Scenario s = make_scenario(37, false, o);
    expect_batch_matches(s, *snapshot_of(s), "");
  }
}

// The scan-style lookup answers as the batched lookup does, request order
// and repeats included, and leaves the node caches as they were.
TEST(BatchLookup, scan_lookups_answer_as_batch_lookups_and_leave_no_cache_entries) {
  for (bool memory : {false, true}) {
    SCOPED_TRACE(memory);
    Scenario s = make_scenario(7, memory);
    std::vector<NodeId> ids = s.ids;
    ids.push_back(s.ids[3]);
    ids.push_back(model_id(999999));
    for (std::string_view label : {"", "A"}) {
      auto snap = snapshot_of(s, shared_cache_for(s));
      auto scanned = snap->scan_lookup_nodes(label, ids);
      ASSERT_TRUE(scanned.has_value()) << scanned.error().to_string();
      EXPECT_EQ(snap->node_cache().size(), 0u);
      auto batched = snap->batch_lookup_nodes(label, ids);
      ASSERT_TRUE(batched.has_value());
      ASSERT_EQ(scanned->size(), ids.size());
      for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(show((*scanned)[i]), show((*batched)[i])) << "id " << i;
      EXPECT_GT(snap->node_cache().size(), 0u);
    }
  }
}

TEST(LookupNode, single_lookups_give_the_merge_rule_answer_whole_and_ranged) {
  for (std::optional<bool> ranged : {std::optional<bool>(false), std::optional<bool>(true)}) {
    for (bool shared : {false, true}) {
      Scenario s = make_scenario(11, true);
      auto snap = snapshot_of(s, shared ? shared_cache_for(s) : nullptr);
      snap->set_ranged_read_override(ranged);
      for (const NodeId& id : s.ids) {
        auto any = snap->lookup_node("", id);
        ASSERT_TRUE(any.has_value()) << any.error().to_string();
        EXPECT_EQ(show(*any), show(s.model.expected(id)));
        auto b = snap->lookup_node("B", id);
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(show(*b), show(s.model.expected(id, "B")));
      }
    }
  }
}

// A ranged single lookup answers from the exact records without touching
// the SST object; records that do not decode fall back to its row groups.
TEST(LookupNode, a_ranged_lookup_reads_the_exact_record_instead_of_a_row_group) {
  SstOptions tampered;
  tampered.tamper_exact_record = [](std::vector<uint8_t>& r) {
    if (r.size() > 13) r.pop_back();
  };
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged records" : "records");
    Scenario s = make_scenario(17, false, damaged ? tampered : SstOptions{});
    auto counting = std::make_shared<FaultInjectingStore>(s.space.ns.store);
    std::vector<std::string> ssts;
    for (const auto& d : s.space.manifest.ssts) ssts.push_back(s.space.key(d.path));
    uint64_t sst_reads = 0;
    counting->on_call(
        StoreOp::Get,
        [&](const ObjectPath& p, uint64_t) {
          return std::find(ssts.begin(), ssts.end(), p.str()) != ssts.end();
        },
        [&] { ++sst_reads; });
    for (uint64_t i : {3u, 150u, 420u, 460u}) {
      auto snap = snapshot_of(s, nullptr, counting);
      snap->set_ranged_read_override(true);
      auto got = snap->lookup_node("", model_id(i));
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(show(*got), show(s.model.expected(model_id(i))));
    }
    if (damaged) {
      EXPECT_GT(sst_reads, 0u);
    } else {
      EXPECT_EQ(sst_reads, 0u);
    }
  }
}

TEST(LookupNode, a_repeated_lookup_is_answered_by_the_snapshot_cache_without_reads) {
  Scenario s = make_scenario(3, false);
  auto counting = std::make_shared<FaultInjectingStore>(s.space.ns.store);
  auto snap = snapshot_of(s, nullptr, counting);
  const NodeId id = model_id(150);
  ASSERT_TRUE(snap->lookup_node("C", id).has_value());
  const uint64_t reads = counting->count(StoreOp::Get) + counting->count(StoreOp::Head);
  EXPECT_GT(reads, 0u);
  const auto before =
      profile::snapshot()[std::string(profile_labels::kSnapshotLookupNodeL1Hit)].calls;
  auto again = snap->lookup_node("C", id);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(show(*again), show(s.model.expected(id, "C")));
  EXPECT_EQ(counting->count(StoreOp::Get) + counting->count(StoreOp::Head), reads);
  EXPECT_EQ(profile::snapshot()[std::string(profile_labels::kSnapshotLookupNodeL1Hit)].calls,
            before + 1);
  // A batch of cached ids reads nothing either.
  const std::vector<NodeId> ids = {id, id};
  ASSERT_TRUE(snap->batch_lookup_nodes("C", ids).has_value());
  EXPECT_EQ(counting->count(StoreOp::Get) + counting->count(StoreOp::Head), reads);
}

TEST(LookupNode, bloom_filters_and_key_ranges_spare_the_sst) {
  Scenario s = make_scenario(5, false);
  auto counting = std::make_shared<FaultInjectingStore>(s.space.ns.store);
  auto snap = snapshot_of(s, nullptr, counting);
  // Outside every key range: nothing is read.
  ASSERT_TRUE(snap->lookup_node("", model_id(350)).has_value());
  EXPECT_EQ(counting->count(StoreOp::Get), 0u);
}

// A bloom side-car that is not the one the manifest records (a valid filter
// of other keys, which passes its own checksum) must not rule out the SST's
// live nodes: it is set aside and the SST read, with or without shared caches.
TEST(LookupNode, a_bloom_side_car_that_differs_from_its_descriptor_is_not_trusted) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>(const Scenario&, const BloomDescriptor&)> replacement;
  };
  const Case cases[] = {
      {"same size, other keys",
       [](const Scenario&, const BloomDescriptor& d) {
         BloomFilter other = BloomFilter::for_keys(d.key_count, d.bits_per_key);
         for (uint64_t i = 1000; i < 1000 + d.key_count; ++i)
           other.insert(ByteView(model_id(i).bytes().data(), 16));
         return other.encode();
       }},
      {"another SST's side-car",
       [](const Scenario& s, const BloomDescriptor&) {
         auto got = s.space.ns.store->get(
             object_path_join_unchecked(s.space.ns.location, s.space.manifest.ssts[2].bloom->path));
         EXPECT_TRUE(got.has_value());
         return std::vector<uint8_t>(got->bytes.data(), got->bytes.data() + got->bytes.size());
       }},
  };
  for (const Case& c : cases) {
    for (bool shared : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (shared ? ", shared caches" : ""));
      Scenario s = make_scenario(29, false);
      const BloomDescriptor d = *s.space.manifest.ssts[0].bloom;
      const std::vector<uint8_t> bytes = c.replacement(s, d);
      ASSERT_TRUE(BloomFilter::decode(ByteView(bytes.data(), bytes.size()), "x").has_value());
      overwrite_object(s, d.path, [&](std::vector<uint8_t>& b) { b = bytes; });
      auto snap = snapshot_of(s, shared ? shared_cache_for(s) : nullptr);
      for (const NodeId& id : s.ids) {
        auto got = snap->lookup_node_by_id(id);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        ASSERT_EQ(show(*got), show(s.model.expected(id))) << id.to_string();
      }
    }
  }
}

// One snapshot shared by the threads of a request: its caches and the shared
// caches fill concurrently, and every thread gets the model's answers.
TEST(BatchLookup, threads_sharing_one_snapshot_get_the_same_answers) {
  Scenario s = make_scenario(43, true);
  auto snap = snapshot_of(s, shared_cache_for(s));
  // The model fills its winner table on first use; fill it before the
  // threads share it, so only the snapshot is read concurrently.
  (void)s.model.winners();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        auto got = snap->batch_lookup_nodes(t % 2 ? "A" : "", s.ids);
        if (!got) {
          ++wrong;
          continue;
        }
        for (size_t i = 0; i < s.ids.size(); ++i)
          if (show((*got)[i]) != show(s.model.expected(s.ids[i], t % 2 ? "A" : ""))) ++wrong;
        auto one = snap->lookup_node("B", s.ids[(t * 37 + round) % s.ids.size()]);
        if (!one) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(BatchLookup, duplicates_and_chunks_keep_request_order) {
  Scenario s = make_scenario(13, true);
  std::vector<NodeId> ids;
  for (int k = 0; k < 3; ++k) ids.insert(ids.end(), s.ids.begin(), s.ids.end());
  MapEnv env{{std::string(kEnvBatchLookupChunk), "100"}};
  EXPECT_EQ(batch_lookup_chunk_size(env), 100u);
  // The snapshot reads the chunk size when it is created: 1410 ids in 15
  // chunks, duplicates split across chunks.
  SnapshotSources src(s.space.ns, s.space.view(), s.model.labels, s.memtable, s.staged);
  auto snap = Snapshot::create(std::move(src), env);
  const std::string l1(profile_labels::kSnapshotBatchLookupNodesL1Hit);
  const uint64_t hits_before = profile::snapshot()[l1].calls;
  auto got = snap->batch_lookup_nodes("", ids);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i)
    ASSERT_EQ(show((*got)[i]), show(s.model.expected(ids[i])));
  // Ids repeated in later chunks were answered by the snapshot's node cache,
  // which one chunk would never consult: the chunks were real.
  EXPECT_GT(profile::snapshot()[l1].calls, hits_before);
}

TEST(BatchLookup, chunk_size_setting) {
  struct Case {
    std::optional<std::string> value;
    uint64_t want;
  };
  const Case cases[] = {{std::nullopt, 8192},
                        {"0", 8192},
                        {"+", 8192},
                        {"-5", 8192},
                        {" 100", 8192},
                        {"abc", 8192},
                        {"18446744073709551616", 8192},
                        {"100", 100},
                        {"+100", 100}};
  for (const auto& c : cases) {
    MapEnv env;
    if (c.value) env.set(std::string(kEnvBatchLookupChunk), *c.value);
    EXPECT_EQ(batch_lookup_chunk_size(env), c.want) << c.value.value_or("unset");
  }
}

TEST(BatchLookup, a_cancelled_query_fails_instead_of_falling_back) {
  Scenario s = make_scenario(17, false);
  auto snap = snapshot_of(s);
  auto flag = make_cancel_flag();
  flag->store(true);
  QueryContextScope scope(QueryContext{flag, std::nullopt});
  auto got = snap->batch_lookup_nodes("", s.ids);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), StorageErrorKind::Cancelled);
  auto one = snap->lookup_node("", model_id(10));
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().kind(), StorageErrorKind::Cancelled);
}

// With every row group and object already in the shared caches, a fallback
// from the side files would answer without any check of the query limits:
// the lookup must fail instead.
TEST(BatchLookup, a_cancellation_met_in_a_side_file_is_not_taken_for_a_fallback) {
  Scenario s = make_scenario(41, false);
  auto shared = shared_cache_for(s);
  {
    // Fill the shared caches through the row groups (locators hidden).
    Scenario plain = s;
    for (auto& d : plain.space.manifest.ssts) d.node_locator.reset();
    expect_batch_matches(plain, *snapshot_of(plain, shared), "");
  }
  auto flag = make_cancel_flag();
  flag->store(true);
  QueryContextScope scope(QueryContext{flag, std::nullopt});
  auto got = snapshot_of(s, shared)->batch_lookup_nodes("", s.ids);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), StorageErrorKind::Cancelled);
}

TEST(BatchLookup, a_store_failure_of_a_side_file_is_not_a_fallback) {
  Scenario s = make_scenario(19, false);
  auto faulty = std::make_shared<FaultInjectingStore>(s.space.ns.store);
  faulty->fail_if(StoreOp::Head,
                  [](const ObjectPath& p, uint64_t) { return p.str().ends_with(".nloc2"); });
  auto snap = snapshot_of(s, nullptr, faulty);
  auto got = snap->batch_lookup_nodes("", s.ids);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), StorageErrorKind::ObjectStore);
}

// A store failure met in the side file's pages or records, past its HEAD
// and header, fails the lookup on either way of reading them.
TEST(BatchLookup, a_store_failure_inside_a_side_file_read_is_not_a_fallback) {
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "local directory" : "memory store");
    Scenario s = make_scenario(19, false);
    ScratchDir dir;
    auto faulty =
        std::make_shared<FaultInjectingStore>(local ? local_copy(s, dir) : s.space.ns.store);
    if (local) LocalStoreRegistry::register_store(faulty);
    auto side_gets = std::make_shared<std::atomic<uint64_t>>(0);
    faulty->fail_if(StoreOp::Get, [side_gets](const ObjectPath& p, uint64_t) {
      return p.str().ends_with(".nloc2") && side_gets->fetch_add(1) >= 2;
    });
    auto got = snapshot_of(s, nullptr, faulty)->batch_lookup_nodes("", s.ids);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), StorageErrorKind::ObjectStore);
  }
}

TEST(BatchLookup, an_sst_whose_size_differs_from_the_manifest_is_refused) {
  Scenario s = make_scenario(23, false);
  for (auto& d : s.space.manifest.ssts) {
    d.node_locator.reset();
    d.size_bytes += 1;
  }
  auto snap = snapshot_of(s);
  auto got = snap->batch_lookup_nodes("", s.ids);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), StorageErrorKind::Corrupted);
}

TEST(BatchLookup, a_manifest_path_that_leaves_the_namespace_is_refused) {
  Scenario s = make_scenario(29, false);
  // The SST itself: the read fails; a side file: it falls back.
  s.space.manifest.ssts[0].node_locator->path = "../other/x.nloc2";
  auto snap = snapshot_of(s);
  expect_batch_matches(s, *snap, "");
  s.space.manifest.ssts[0].path = "sst/../../x.parquet";
  auto bad = snapshot_of(s)->batch_lookup_nodes("", s.ids);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), StorageErrorKind::Invariant);
}

TEST(BatchLookup, sparse_row_group_reads_cache_nothing_and_answer_the_same) {
  SnapshotNamespace space;
  SnapshotModel model;
  std::vector<FixtureRow> rows;
  std::vector<ModelWrite> writes;
  std::mt19937_64 rng(31);
  for (uint64_t i = 0; i < 20000; ++i) {
    ModelWrite w{model_id(i), 1 + i, random_record(rng, i), ""};
    rows.push_back(FixtureRow{w.id, w.lsn, w.record});
    writes.push_back(w);
  }
  SstOptions o;
  o.row_group_rows = 10000;
  o.locator = false;
  space.add(rows, o);
  model.sources = {{}, {}, writes};
  MapEnv env{{"TAVRIN_SNAPSHOT_ROW_GROUP_CACHE_MAX_BYTES", "268435456"}};
  // 10 ids over both row groups of 10,000 rows: sparse (20,000 rows are more
  // than 8 per id); 2,858 ids: whole.
  for (uint64_t step : {2000u, 7u}) {
    auto snap = Snapshot::create(SnapshotSources(space.ns, space.view(), model.labels), env);
    std::vector<NodeId> ids;
    for (uint64_t i = 3; i < 20000; i += step) ids.push_back(model_id(i));
    auto got = snap->batch_lookup_nodes("", ids);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    for (size_t k = 0; k < ids.size(); ++k)
      ASSERT_EQ(show((*got)[k]), show(model.expected(ids[k])));
    EXPECT_EQ(snap->row_group_cache().size(), step == 2000u ? 0u : 2u);
  }
}

// One SST of `n` rows with its bloom filter and, optionally, its locator.
struct OneSst {
  SnapshotNamespace space;
  SnapshotModel model;

  explicit OneSst(uint64_t n, bool locator = true, uint64_t seed = 43) {
    std::vector<FixtureRow> rows;
    std::vector<ModelWrite> writes;
    std::mt19937_64 rng(seed);
    for (uint64_t i = 0; i < n; ++i) {
      ModelWrite w{model_id(i), 1 + i, random_record(rng, i), ""};
      rows.push_back(FixtureRow{w.id, w.lsn, w.record});
      writes.push_back(w);
    }
    SstOptions o;
    o.locator = locator;
    space.add(rows, o);
    model.sources = {{}, {}, writes};
  }
  SstDescriptor& sst() { return space.manifest.ssts[0]; }
  ObjectPath key() { return ObjectPath::from_text(space.key(sst().path)); }
};

// One id in a row group of exactly 8,192 rows: the group is read whole (and
// cached); one row more and the node-id filtered read takes over.
TEST(BatchLookup, row_groups_of_up_to_8192_rows_are_read_whole) {
  for (const uint64_t n : {kWholeRowGroupRows, kWholeRowGroupRows + 1}) {
    SCOPED_TRACE(n);
    OneSst one(n, false, 41);
    SharedCacheBudgets b;
    b.sst_metadata = 8 << 20;
    b.decoded_node_rg = 256 << 20;
    b.cache_path_registry = 8 << 20;
    auto shared = SharedCache::build(b);
    SnapshotSources src(one.space.ns, one.space.view(), one.model.labels);
    src.shared_caches = shared;
    const std::vector<NodeId> ids = {model_id(n / 2)};
    auto got = Snapshot::create(src)->batch_lookup_nodes("", ids);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(show((*got)[0]), show(one.model.expected(ids[0])));
    EXPECT_EQ(shared->node_read_stats().get(NodeReadStats::kSparseReads),
              n > kWholeRowGroupRows ? 1u : 0u);
  }
}

// Point lookups read an SST by ranges from exactly 16 MiB up; the override
// decides when set.
TEST(LookupNode, ssts_from_16_mib_up_are_read_by_ranges) {
  Scenario s = make_scenario(3, false);
  auto snap = snapshot_of(s);
  EXPECT_FALSE(snap->reads_ranged(kRangedReadMinBytes - 1));
  EXPECT_TRUE(snap->reads_ranged(kRangedReadMinBytes));
  EXPECT_EQ(kRangedReadMinBytes, 16u << 20);
  snap->set_ranged_read_override(false);
  EXPECT_FALSE(snap->reads_ranged(kRangedReadMinBytes));
  snap->set_ranged_read_override(true);
  EXPECT_TRUE(snap->reads_ranged(1));
}

// The start of `tmpl` with the object's path in its first place: what a
// ranged read's failure must begin with.
std::string ranged_prefix(std::string_view tmpl, const ObjectPath& key) {
  const std::string filled = fill(tmpl, {key.str(), "\x01"});
  return filled.substr(0, filled.find('\x01'));
}

// Reads of an SST by ranges name the object and the step that failed: a
// table of damaged SSTs and routes to the text each must report.
TEST(RangedReads, failures_name_the_object_and_the_step) {
  enum class Damage { Footer, FirstPage };
  enum class Route { Batch, Single };
  struct Case {
    const char* name;
    Damage damage;
    bool locator;     // a locator without exact records: rows read by ordinal
    uint64_t wanted;  // ids asked for
    Route route;
    std::string_view text;
  };
  namespace m = node_read_msg;
  const Case cases[] = {
      {"footer, batched lookup", Damage::Footer, false, 1, Route::Batch, m::kAsyncMetadata},
      {"footer, single lookup", Damage::Footer, false, 1, Route::Single, m::kAsyncOpen},
      {"page, whole row group", Damage::FirstPage, false, 2000, Route::Batch, m::kAsyncCollect},
      {"page, node-id filtered read", Damage::FirstPage, false, 1, Route::Batch, m::kAsyncCollect},
      {"page, single lookup", Damage::FirstPage, false, 1, Route::Single, m::kAsyncCollect},
      {"page, rows by ordinal", Damage::FirstPage, true, 1, Route::Batch, m::kOrdinalAsyncCollect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 9,000 rows in one row group: one id is a node-id filtered read, 2,000
    // ids a whole one.
    OneSst f(9000);
    if (c.locator) {
      // Under another name the exact records are not read; the locator is.
      std::string& path = f.sst().node_locator->path;
      auto side = f.space.ns.store->get(ObjectPath::from_text(f.space.key(path)));
      ASSERT_TRUE(side.has_value());
      path += ".old";
      ASSERT_TRUE(
          f.space.ns.store->put(ObjectPath::from_text(f.space.key(path)), side->bytes).has_value());
    } else {
      f.sst().node_locator.reset();
    }
    auto got = f.space.ns.store->get(f.key());
    ASSERT_TRUE(got.has_value());
    std::vector<uint8_t> bytes = got->bytes.to_vector();
    if (c.damage == Damage::Footer) {
      // A footer length beyond the file.
      for (size_t i = bytes.size() - 8; i < bytes.size() - 4; ++i) bytes[i] = 0x7f;
    } else {
      auto file = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(
          std::make_shared<arrow::Buffer>(bytes.data(), static_cast<int64_t>(bytes.size()))));
      const auto chunk = file->metadata()->RowGroup(0)->ColumnChunk(0);
      const int64_t first = chunk->has_dictionary_page() ? chunk->dictionary_page_offset()
                                                         : chunk->data_page_offset();
      for (int64_t i = 0; i < 4; ++i) bytes[static_cast<size_t>(first + i)] = 0xFF;
    }
    ASSERT_TRUE(
        f.space.ns.store->put(f.key(), SharedBytes::from_vector(std::move(bytes))).has_value());
    auto snap = Snapshot::create(SnapshotSources(f.space.ns, f.space.view(), f.model.labels));
    snap->set_ranged_read_override(true);
    std::vector<NodeId> ids;
    for (uint64_t i = 0; i < c.wanted; ++i) ids.push_back(model_id(i * 4));
    StorageError error = StorageError::invariant("no failure");
    if (c.route == Route::Batch) {
      auto r = snap->batch_lookup_nodes("", ids);
      ASSERT_FALSE(r.has_value());
      error = r.error();
    } else {
      auto r = snap->lookup_node("", ids[0]);
      ASSERT_FALSE(r.has_value());
      error = r.error();
    }
    EXPECT_EQ(error.kind(), StorageErrorKind::Invariant) << error.to_string();
    EXPECT_EQ(error.message().rfind(ranged_prefix(c.text, f.key()), 0), 0u) << error.message();
  }
}

// A copy of a node SST grown to `size` bytes by zeros between its row
// groups and its footer (every offset stays valid: it is still the same
// Parquet file to any reader).
std::vector<uint8_t> padded_sst(const std::vector<uint8_t>& sst, size_t size) {
  const size_t n = sst.size();
  const uint32_t footer = static_cast<uint32_t>(sst[n - 8]) | (sst[n - 7] << 8) |
                          (sst[n - 6] << 16) | (static_cast<uint32_t>(sst[n - 5]) << 24);
  const size_t at = n - 8 - footer;
  std::vector<uint8_t> out(sst.begin(), sst.begin() + static_cast<ptrdiff_t>(at));
  out.resize(size - (n - at), 0);
  out.insert(out.end(), sst.begin() + static_cast<ptrdiff_t>(at), sst.end());
  return out;
}

// An SST of exactly 16 MiB is read by ranges (a HEAD of it, never a whole
// GET); one byte less is read whole, by the single and the batched lookup.
TEST(LookupNode, an_sst_of_16_mib_is_read_by_ranges_and_one_byte_less_whole) {
  OneSst f(3000, false);
  auto got = f.space.ns.store->get(f.key());
  ASSERT_TRUE(got.has_value());
  const std::vector<uint8_t> small = got->bytes.to_vector();
  ASSERT_LT(small.size(), kRangedReadMinBytes);
  for (const uint64_t size : {kRangedReadMinBytes - 1, kRangedReadMinBytes}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> bytes = padded_sst(small, size);
    ASSERT_EQ(bytes.size(), size);
    ASSERT_TRUE(
        f.space.ns.store->put(f.key(), SharedBytes::from_vector(std::move(bytes))).has_value());
    f.sst().size_bytes = size;
    auto counting = std::make_shared<FaultInjectingStore>(f.space.ns.store);
    uint64_t heads = 0;
    counting->on_call(
        StoreOp::Head, [&](const ObjectPath& p, uint64_t) { return p == f.key(); },
        [&] { ++heads; });
    SnapshotSources src(f.space.ns, f.space.view(), f.model.labels);
    src.ns.store = counting;
    auto snap = Snapshot::create(std::move(src));
    const NodeId one = model_id(1234);
    auto single = snap->lookup_node("", one);
    ASSERT_TRUE(single.has_value()) << single.error().to_string();
    EXPECT_EQ(show(*single), show(f.model.expected(one)));
    const std::vector<NodeId> ids = {model_id(7), model_id(2999), model_id(5000)};
    auto batch = snap->batch_lookup_nodes("", ids);
    ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
    for (size_t k = 0; k < ids.size(); ++k)
      EXPECT_EQ(show((*batch)[k]), show(f.model.expected(ids[k])));
    const uint64_t sst_gets = counting->count(StoreOp::Get);
    if (size >= kRangedReadMinBytes) {
      EXPECT_GT(heads, 0u);
    } else {
      EXPECT_EQ(heads, 0u);
      EXPECT_GE(sst_gets, 1u);
    }
  }
  // The store is in memory: nothing of the 16 MiB outlives the test.
  ASSERT_TRUE(f.space.ns.store->remove(f.key()).has_value());
}

TEST(BatchLookup, shared_caches_count_side_file_probes_and_sparse_reads) {
  // Exact records of three SSTs: one side-file lookup per SST touched, with
  // the pages, entries and bytes it fetched.
  Scenario s = make_scenario(71, false);
  auto shared = shared_cache_for(s);
  expect_batch_matches(s, *snapshot_of(s, shared), "");
  const NodeReadStats& probes = shared->node_read_stats();
  EXPECT_EQ(probes.get(NodeReadStats::kLocatorLookups), 3u);
  EXPECT_GT(probes.get(NodeReadStats::kLocatorPages), 0u);
  EXPECT_GT(probes.get(NodeReadStats::kLocatorValues), 0u);
  EXPECT_GT(probes.get(NodeReadStats::kLocatorBytes), probes.get(NodeReadStats::kLocatorPages));
  EXPECT_EQ(probes.get(NodeReadStats::kSparseReads), 0u);

  // No locator and 10 ids over 20,000 rows: one node-id filtered read that
  // returns exactly the wanted rows.
  SnapshotNamespace space;
  std::vector<FixtureRow> rows;
  std::mt19937_64 rng(37);
  for (uint64_t i = 0; i < 20000; ++i)
    rows.push_back(FixtureRow{model_id(i), 1 + i, random_record(rng, i)});
  SstOptions o;
  o.row_group_rows = 10000;
  o.locator = false;
  space.add(rows, o);
  SharedCacheBudgets b;
  b.sst_metadata = 8 << 20;
  b.cache_path_registry = 8 << 20;
  auto sparse_shared = SharedCache::build(b);
  SnapshotSources src(space.ns, space.view());
  src.shared_caches = sparse_shared;
  std::vector<NodeId> ids;
  for (uint64_t i = 3; i < 20000; i += 2000) ids.push_back(model_id(i));
  ASSERT_TRUE(Snapshot::create(src)->batch_lookup_nodes("", ids).has_value());
  const NodeReadStats& sparse = sparse_shared->node_read_stats();
  EXPECT_EQ(sparse.get(NodeReadStats::kSparseReads), 1u);
  EXPECT_EQ(sparse.get(NodeReadStats::kSparseRows), ids.size());
  EXPECT_EQ(sparse.get(NodeReadStats::kLocatorLookups), 0u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
