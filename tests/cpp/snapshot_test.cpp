// The snapshot itself: its per-snapshot caches and budgets, whole-object
// reads (query limits, checked keys, sizes), side-car HEADs, and the keys of
// the node caches, which never let an answer cross engines, stores or a
// staged batch.
#include "storage/read/snapshot.h"

#include <gtest/gtest.h>

#include "storage/cancel.h"
#include "support/fault_store.h"
#include "support/snapshot_model.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

TEST(BoundedCache, evicts_the_entry_used_longest_ago_and_refuses_heavy_ones) {
  BoundedCache<std::string, int> cache(1000, 2);
  cache.insert("a", std::make_shared<const int>(1), 10);
  cache.insert("b", std::make_shared<const int>(2), 10);
  ASSERT_TRUE(cache.get("a"));  // b is now the oldest
  cache.insert("c", std::make_shared<const int>(3), 10);
  EXPECT_TRUE(cache.get("a"));
  EXPECT_FALSE(cache.get("b"));
  EXPECT_TRUE(cache.get("c"));
  // Too heavy: not stored, and the older entry under the key stays.
  cache.insert("a", std::make_shared<const int>(9), 1001);
  ASSERT_TRUE(cache.get("a"));
  EXPECT_EQ(*cache.get("a"), 1);
  // The byte budget evicts too.
  cache.insert("d", std::make_shared<const int>(4), 995);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.used_bytes(), 995u);
  BoundedCache<std::string, int> none(1000, 0);
  none.insert("a", std::make_shared<const int>(1), 1);
  EXPECT_EQ(none.size(), 0u);
}

TEST(Snapshot, per_snapshot_budgets_follow_the_settings) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    uint64_t row_groups;
  };
  const Case cases[] = {
      {{}, 1u << 20},
      {{{"TAVRIN_CACHE_MAX_BYTES", "1048576"}}, 16384},
      {{{"TAVRIN_CACHE_MAX_BYTES", "67108864"}}, 1u << 20},
      {{{"TAVRIN_SNAPSHOT_ROW_GROUP_CACHE_MAX_BYTES", "0"}}, 0},
      {{{"TAVRIN_SNAPSHOT_ROW_GROUP_CACHE_MAX_BYTES", "abc"}}, 0},
      {{{"TAVRIN_SNAPSHOT_ROW_GROUP_CACHE_MAX_BYTES", "-1"}}, 0},
      {{{"TAVRIN_SNAPSHOT_ROW_GROUP_CACHE_MAX_BYTES", " +4096 "}}, 4096},
  };
  SnapshotNamespace space;
  for (const auto& c : cases) {
    MapEnv env;
    for (const auto& [k, v] : c.vars) env.set(k, v);
    auto snap = Snapshot::create(SnapshotSources(space.ns, space.view()), env);
    EXPECT_EQ(snap->row_group_cache().max_bytes(), c.row_groups);
    EXPECT_EQ(snap->row_group_cache().max_entries(), kRowGroupCacheMaxEntries);
  }
}

struct ObjectSpace {
  SnapshotNamespace space;
  std::shared_ptr<FaultInjectingStore> store =
      std::make_shared<FaultInjectingStore>(space.ns.store);

  ObjectSpace() {
    EXPECT_TRUE(put_object(*space.ns.store, space.ns.location, "sst/level0/x.bin", {1, 2, 3, 4})
                    .has_value());
  }
  SnapshotPtr snapshot(std::shared_ptr<SharedCache> shared = nullptr) {
    SnapshotSources s(NamespaceHandle{space.ns.location, store}, space.view());
    s.shared_caches = std::move(shared);
    return Snapshot::create(std::move(s));
  }
};

TEST(Snapshot, read_object_tests_the_query_limits_first_and_checks_keys) {
  ObjectSpace o;
  auto snap = o.snapshot();
  {
    auto flag = make_cancel_flag();
    flag->store(true);
    QueryContextScope scope(QueryContext{flag, std::chrono::steady_clock::now()});
    auto r = snap->read_object("sst/level0/x.bin");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Cancelled);
    EXPECT_EQ(o.store->count(StoreOp::Get), 0u);
  }
  auto r = snap->read_object("sst/level0/x.bin");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 4u);
  for (std::string_view bad : {"../x.bin", "/sst/x.bin", "sst//x.bin", ""}) {
    auto refused = snap->read_object(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().kind(), StorageErrorKind::Invariant);
  }
  auto missing = snap->read_object("sst/level0/none.bin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_store(ObjectStoreErrorKind::NotFound));
}

TEST(Snapshot, whole_sst_reads_are_checked_against_the_manifest_size) {
  ObjectSpace o;
  SstDescriptor d;
  d.path = "sst/level0/x.bin";
  d.size_bytes = 5;
  auto r = o.snapshot()->read_sst_object(d);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Corrupted);
  EXPECT_EQ(r.error().detail(), "SST object size 4 disagrees with manifest size 5");
  d.size_bytes = 4;
  EXPECT_TRUE(o.snapshot()->read_sst_object(d).has_value());
}

TEST(Snapshot, shared_whole_object_cache_serves_the_second_read) {
  ObjectSpace o;
  SharedCacheBudgets b;
  b.sst = 1 << 20;
  b.cache_path_registry = 1 << 20;
  auto shared = SharedCache::build(b);
  SstDescriptor d;
  d.path = "sst/level0/x.bin";
  d.size_bytes = 4;
  std::vector<SstReferencedPaths> paths(1);
  paths[0].path = d.path;
  shared->refresh_namespace(*o.snapshot()->namespace_prefix(), paths);
  auto snap = o.snapshot(shared);
  ASSERT_TRUE(snap->read_object("sst/level0/x.bin").has_value());
  ASSERT_TRUE(snap->read_object("sst/level0/x.bin").has_value());
  EXPECT_EQ(o.store->count(StoreOp::Get), 1u);
  // Without shared caches every read goes to the store.
  auto plain = o.snapshot();
  ASSERT_TRUE(plain->read_object("sst/level0/x.bin").has_value());
  ASSERT_TRUE(plain->read_object("sst/level0/x.bin").has_value());
  EXPECT_EQ(o.store->count(StoreOp::Get), 3u);
}

TEST(Snapshot, sidecar_heads_are_kept_per_snapshot_and_checked) {
  ObjectSpace o;
  auto snap = o.snapshot();
  const ObjectPath key = *snap->object_key("sst/level0/x.bin");
  ASSERT_TRUE(snap->sidecar_head(key, 4).has_value());
  ASSERT_TRUE(snap->sidecar_head(key, std::nullopt).has_value());
  EXPECT_EQ(o.store->count(StoreOp::Head), 1u);
  auto wrong = snap->sidecar_head(key, 5);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), StorageErrorKind::Corrupted);
  EXPECT_EQ(wrong.error().detail(), "sidecar object size 4 differs from manifest size 5");
  EXPECT_EQ(wrong.error().path_text(), key.str());
  EXPECT_TRUE(snap->sidecar_head(key, 4).has_value());
  EXPECT_EQ(o.store->count(StoreOp::Head), 1u);
  // A failed HEAD leaves nothing behind: the next call asks again.
  const ObjectPath missing = *snap->object_key("sst/level0/none.bin");
  EXPECT_FALSE(snap->sidecar_head(missing, std::nullopt).has_value());
  EXPECT_FALSE(snap->sidecar_head(missing, std::nullopt).has_value());
  EXPECT_EQ(o.store->count(StoreOp::Head), 3u);
  // A fresh snapshot HEADs again.
  ASSERT_TRUE(o.snapshot()->sidecar_head(key, 4).has_value());
  EXPECT_EQ(o.store->count(StoreOp::Head), 4u);
}

// A client's shared caches keep a side object's HEAD for later snapshots,
// still checked against each caller's expected size; only paths the
// manifest references are kept, and a zero budget keeps none.
TEST(Snapshot, sidecar_heads_are_shared_across_snapshots_through_the_client_cache) {
  struct Case {
    const char* name;
    uint64_t metadata_budget;
    bool referenced;
    uint64_t heads_for_three_snapshots;
  };
  const Case cases[] = {
      {"kept", 1 << 20, true, 2},
      {"zero budget", 0, true, 6},
      {"path not referenced", 1 << 20, false, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectSpace o;
    SharedCacheBudgets b;
    b.sst_metadata = c.metadata_budget;
    b.cache_path_registry = 1 << 20;
    auto shared = SharedCache::build(b);
    std::vector<SstReferencedPaths> paths(1);
    paths[0].path = c.referenced ? "sst/level0/x.bin" : "sst/level0/other.bin";
    shared->refresh_namespace(*o.snapshot()->namespace_prefix(), paths);
    const ObjectPath key = *o.snapshot()->object_key("sst/level0/x.bin");
    for (int i = 0; i < 3; ++i) {
      // The wrong size first: a HEAD that fails its check is not kept.
      auto snap = o.snapshot(shared);
      auto wrong = snap->sidecar_head(key, 5);
      ASSERT_FALSE(wrong.has_value());
      EXPECT_EQ(wrong.error().detail(), "sidecar object size 4 differs from manifest size 5");
      ASSERT_TRUE(snap->sidecar_head(key, 4).has_value());
    }
    EXPECT_EQ(o.store->count(StoreOp::Head), c.heads_for_three_snapshots);
    // A snapshot without the client's caches HEADs for itself.
    ASSERT_TRUE(o.snapshot()->sidecar_head(key, 4).has_value());
    EXPECT_EQ(o.store->count(StoreOp::Head), c.heads_for_three_snapshots + 1);
  }
}

// Two engines over the same namespace and store, at the same cache version,
// see different data: the shared node cache must not hand one's answer to
// the other.
TEST(Snapshot, shared_node_cache_never_answers_across_engines) {
  SnapshotNamespace space;
  auto shared_nodes = std::make_shared<NodeCache>(1 << 20);
  const NodeId id = model_id(1);
  auto snapshot_with = [&](std::shared_ptr<EngineState> engine, std::string name) {
    auto mem = std::make_shared<Memtable>();
    NodeWriteRecord r;
    r.labels = {0};
    r.properties["name"] = Value::str(name);
    mem->insert(MemKey::node(id), 1, WriteValue::upsert(SharedBytes::from_string(r.to_json())));
    SnapshotSources s(space.ns, space.view(), std::nullopt, mem);
    s.pin = engine->pin_for_snapshot(false);
    s.shared_node_cache = shared_nodes;
    return Snapshot::create(std::move(s));
  };
  auto first = snapshot_with(EngineState::create(), "first");
  auto second = snapshot_with(EngineState::create(), "second");
  ASSERT_EQ(first->memtable_version(), second->memtable_version());
  auto a = first->lookup_node("", id);
  auto b = second->lookup_node("", id);
  ASSERT_TRUE(a.has_value() && *a && b.has_value() && *b);
  EXPECT_EQ((*a)->properties.at("name").as_str(), "first");
  EXPECT_EQ((*b)->properties.at("name").as_str(), "second");
}

// A snapshot without the engine keys its answers by the manifest version,
// which two sessions (or a session before and after a restart) share: those
// answers stay in the snapshot.
TEST(Snapshot, answers_keyed_by_the_manifest_version_never_reach_the_shared_node_cache) {
  SnapshotNamespace space;
  auto shared_nodes = std::make_shared<NodeCache>(1 << 20);
  SnapshotSources s(space.ns, space.view());
  s.shared_node_cache = shared_nodes;
  auto snap = Snapshot::create(std::move(s));
  EXPECT_FALSE(snap->memtable_version().has_value());
  ASSERT_TRUE(snap->lookup_node("", model_id(3)).has_value());
  const std::vector<NodeId> ids = {model_id(4)};
  ASSERT_TRUE(snap->batch_lookup_nodes("", ids).has_value());
  EXPECT_EQ(shared_nodes->size(), 0u);
  EXPECT_EQ(snap->node_cache().size(), 2u);
}

// A snapshot that sees staged writes neither reads the shared node cache nor
// fills it, and shares no counts.
TEST(Snapshot, staged_snapshots_stay_out_of_the_shared_caches) {
  SnapshotNamespace space;
  auto shared_nodes = std::make_shared<NodeCache>(1 << 20);
  auto engine = EngineState::create();
  const NodeId id = model_id(2);
  auto mem = std::make_shared<Memtable>();
  auto staged = std::make_shared<Memtable>();
  NodeWriteRecord r;
  r.labels = {0};
  staged->insert(MemKey::node(id), 5, WriteValue::upsert(SharedBytes::from_string(r.to_json())));
  SnapshotSources s(space.ns, space.view(), std::nullopt, mem, staged);
  s.pin = engine->pin_for_snapshot(true);
  s.shared_node_cache = shared_nodes;
  auto snap = Snapshot::create(std::move(s));
  EXPECT_FALSE(snap->memtable_version().has_value());
  EXPECT_EQ(snap->shared_node_cache(), nullptr);
  auto found = snap->lookup_node("A", id);
  ASSERT_TRUE(found.has_value() && *found);
  auto n = snap->count_nodes("A");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(shared_nodes->size(), 0u);
  auto committed = engine->pin_for_snapshot(false);
  EXPECT_FALSE(committed.count_nodes("A").has_value());
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
