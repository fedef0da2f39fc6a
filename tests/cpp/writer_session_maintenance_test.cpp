#include <gtest/gtest.h>

#include <string>

#include "search_lsm_fixture.h"
#include "storage/ingest/writer_session.h"
#include "storage/manifest/manifest_store.h"
#include "storage/object_store/local_file_store.h"
#include "storage/object_store/memory_store.h"
#include "storage/search/lsm/state_validation.h"
#include "support/resident_memory.h"
#include "support/scratch_dir.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

NodeId node(uint64_t i) { return NodeId::from_halves(0x4000, i); }

struct Fixture {
  NamespaceLocation loc{"root", "ns"};
  std::shared_ptr<InMemoryObjectStore> memory = std::make_shared<InMemoryObjectStore>();
  NamespaceHandle ns{loc, memory};
  std::unique_ptr<WriterSession> s;
  Fixture() { s = std::move(*WriterSession::open(ns, {})); }
};

// Publishes the next version with one more SST, or fails as told.
class FakeCompaction final : public PreparedCompaction {
 public:
  std::optional<StorageError> fail;
  bool republish_base = false;
  // Publishes, then reports `fail` (a store failure after the publication).
  bool fail_after_publishing = false;
  StorageResult<CompactionInstallResult> install(const NamespaceHandle& ns,
                                                 const WriterIdentity& writer,
                                                 const ManifestView& base) override {
    if (fail && !fail_after_publishing) return std::unexpected(*fail);
    if (republish_base) return CompactionInstallResult{base, {}};
    Manifest next = next_manifest_version(base.manifest(), writer.writer_id);
    SstDescriptor d;
    d.kind = SstKind::Nodes;
    d.level = 1;
    d.path = "sst/compacted.parquet";
    next.ssts.push_back(d);
    TRY_ASSIGN(ManifestView view, publish_manifest(ns, writer, base, std::move(next)));
    if (fail) return std::unexpected(*fail);
    return CompactionInstallResult{std::move(view), {{"outputs", 1}}};
  }
};

// A store failure after the install published: a version the read-back
// finds is adopted, unless the store said it placed it without making it
// durable (a crash may lose it while the sources are already gone).
TEST(InstallCompaction, published_version_is_adopted_only_when_durable) {
  for (const bool durable : {true, false}) {
    SCOPED_TRACE(durable ? "durable" : "placed, not durable");
    Fixture f;
    ASSERT_TRUE(f.s->upsert_node("A", node(1), {}, 1).has_value());
    ASSERT_TRUE(f.s->commit_batch().has_value());
    const uint64_t version = f.s->manifest().manifest().version;
    ObjectStoreError store_error{ObjectStoreErrorKind::Generic, "cannot sync directory"};
    store_error.placed_not_durable = !durable;
    FakeCompaction c;
    c.fail = StorageError(store_error);
    c.fail_after_publishing = true;
    auto r = f.s->install_compaction(c);
    EXPECT_EQ(r.has_value(), durable);
    EXPECT_EQ(f.s->poisoned(), !durable);
    EXPECT_EQ(f.s->manifest().manifest().version, durable ? version + 1 : version);
  }
}

TEST(InstallCompaction, adopts_only_the_published_version_and_touches_nothing_else) {
  Fixture f;
  ASSERT_TRUE(f.s->upsert_node("A", node(1), {}, 1).has_value());
  ASSERT_TRUE(f.s->commit_batch().has_value());
  uint64_t version = f.s->manifest().manifest().version;
  uint64_t cache_version = f.s->engine()->cache_version();
  ReadView view = f.s->read_view();

  FakeCompaction abandoned;
  abandoned.fail = StorageError::precondition("abandoning prepared compaction: input vanished");
  auto r = f.s->install_compaction(abandoned);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "abandoning prepared compaction: input vanished");
  EXPECT_EQ(f.s->manifest().manifest().version, version);

  FakeCompaction stale;
  stale.republish_base = true;
  auto s = f.s->install_compaction(stale);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), StorageErrorKind::Invariant);

  FakeCompaction ok;
  auto t = f.s->install_compaction(ok);
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  EXPECT_EQ(f.s->manifest().manifest().version, version + 1);
  EXPECT_EQ(f.s->manifest().manifest().ssts.size(), 1u);
  EXPECT_EQ(t->figures.at("outputs"), 1u);
  EXPECT_EQ(f.s->engine()->cache_version(), cache_version);
  EXPECT_EQ(f.s->read_view(), view);
}

class EmptyingFlusher final : public MemtableFlusher {
 public:
  StorageResult<ManifestUpdate> write_ssts(const Memtable&, const ManifestView&) override {
    return ManifestUpdate([](Manifest& next) -> StorageResult<void> {
      next.wal_segments.clear();
      return {};
    });
  }
};

TEST(FlushMaintenance, drops_incomplete_claims_keeps_complete_ones_and_resets_the_index) {
  Fixture f;
  ValueMap a;
  a.emplace("email", Value::str("a"));
  ASSERT_TRUE(f.s->upsert_node("P", node(1), a, 1).has_value());
  ASSERT_TRUE(f.s->commit_batch().has_value());
  Value va = Value::str("a");
  UniquePair pairs[] = {{"email", &va}};
  ASSERT_TRUE(f.s->check_unique_constraint("P", pairs, node(2)).has_value());  // complete
  std::vector<std::string> values{"z"};
  ASSERT_TRUE(f.s->check_unique_constraints_batch("Q", "email", values).has_value());  // incomplete
  EXPECT_EQ(f.s->unique_index()->table_count().value(), 2u);
  auto idx = std::make_shared<MemPropertyIndex>();
  f.s->pin_caches(false).insert_memtable_property_index({"P", "email"}, idx);
  uint64_t cache_version = f.s->engine()->cache_version();

  EmptyingFlusher flusher;
  auto r = f.s->flush(flusher);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(f.s->read_view()->empty());
  EXPECT_EQ(f.s->unique_index()->table_count().value(), 1u);
  auto p = f.s->check_unique_constraint("P", pairs, node(2));
  ASSERT_TRUE(p.has_value() && p->has_value());
  EXPECT_EQ((*p)->claimant, node(1));  // the complete table still answers
  EXPECT_EQ(f.s->engine()->cache_version(), cache_version);
  EXPECT_TRUE(f.s->engine()->memtable_property_index()->empty());
}

// Fails its build the first `failures` times, then empties the WAL list; it
// records how many entries each call was given.
class FlakyFlusher final : public MemtableFlusher {
 public:
  int failures = 0;
  std::vector<uint64_t> seen;
  StorageResult<ManifestUpdate> write_ssts(const Memtable& table, const ManifestView&) override {
    seen.push_back(table.len());
    if (failures > 0) {
      --failures;
      return std::unexpected(StorageError::precondition("build gate timed out"));
    }
    return ManifestUpdate([](Manifest& next) -> StorageResult<void> {
      next.wal_segments.clear();
      return {};
    });
  }
};

TEST(FlushMaintenance, failed_build_keeps_the_commit_and_every_entry_for_a_retry) {
  Fixture f;
  ASSERT_TRUE(f.s->upsert_node("A", node(1), {}, 1).has_value());
  ASSERT_TRUE(f.s->commit_batch().has_value());
  ASSERT_TRUE(f.s->upsert_node("A", node(2), {}, 1).has_value());  // staged before the flush
  FlakyFlusher flusher;
  flusher.failures = 1;
  auto r = f.s->flush(flusher);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "build gate timed out");
  EXPECT_EQ(f.s->staged_count(), 0u);  // the staged batch was committed first
  uint64_t version = f.s->manifest().manifest().version;
  EXPECT_EQ(f.s->manifest().manifest().wal_segments.size(), 2u);
  EXPECT_EQ(f.s->read_view()->len(), 2u);

  auto again = f.s->flush(flusher);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(flusher.seen, (std::vector<uint64_t>{2, 2}));
  EXPECT_EQ(f.s->manifest().manifest().version, version + 1);
  EXPECT_TRUE(f.s->manifest().manifest().wal_segments.empty());
  EXPECT_TRUE(f.s->read_view()->empty());
}

TEST(FlushMaintenance, empty_flush_publishes_nothing_but_resets_what_a_flush_resets) {
  Fixture f;
  auto idx = std::make_shared<MemPropertyIndex>();
  f.s->pin_caches(false).insert_memtable_property_index({"P", "email"}, idx);
  uint64_t version = f.s->manifest().manifest().version;
  FlakyFlusher flusher;
  auto r = f.s->flush(flusher);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(flusher.seen.empty());
  EXPECT_EQ(f.s->manifest().manifest().version, version);
  EXPECT_TRUE(f.s->engine()->memtable_property_index()->empty());
}

// The allocator keeps freed pages for reuse; the next bulk load, whose large
// buffers are mapped afresh, would stand beside what the flush let go (the
// table and the builds' buffers, several times the records' bytes). Every
// allocation is put on the heap here, and no free gives pages back by
// itself, so only the flush's own give-back can lower the resident size
// below the peak the flush reached.
TEST(FlushMaintenance, gives_the_memory_it_let_go_back_to_the_system) {
  if (testing::kSanitizedHeap) GTEST_SKIP() << "a sanitizer's allocator keeps its own pages";
  ASSERT_TRUE(testing::keep_freed_heap());
  // On disk: a memory store would hold the WAL and the SSTs in the heap.
  testing::ScratchDir dir;
  NamespaceHandle ns{{"", "graph"}, LocalFileObjectStore::open(dir.path()).value()};
  auto s = std::move(*WriterSession::open(ns, {}));
  const std::string text(2000, 'x');  // ~2 KB records that compress to little
  for (uint64_t i = 0; i < 40000; ++i) {
    ASSERT_TRUE(s->upsert_node("A", node(i), {{"text", Value::str(text)}}, 1).has_value());
  }
  ASSERT_TRUE(s->commit_batch().has_value());
  if (!testing::reset_resident_peak()) GTEST_SKIP() << "no clear_refs";
  const testing::Resident held = testing::resident();
  auto flushed = s->flush();
  ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
  ASSERT_TRUE(flushed->has_value());
  const testing::Resident after = testing::resident();
  ASSERT_GT(after.peak, held.now);
  // At least half of what the flush rose by is gone again (kept, it all
  // stays: the peak is the resident size then).
  EXPECT_LT(after.now, held.now + (after.peak - held.now) / 2)
      << "held " << held.now << ", peak " << after.peak << ", after " << after.now;
}

TEST(SchemaUpdate, keeps_staged_writes_and_the_published_label_dictionary) {
  Fixture f;
  ASSERT_TRUE(f.s->upsert_node("A", node(1), {}, 1).has_value());
  ASSERT_TRUE(f.s->commit_batch().has_value());
  ASSERT_TRUE(f.s->upsert_node("B", node(2), {}, 1).has_value());  // interns B, staged
  uint64_t cache_version = f.s->engine()->cache_version();

  Schema schema = f.s->manifest().manifest().schema;
  schema.version += 1;
  EdgeTypeDef knows;
  knows.name = "KNOWS";
  schema.edge_types.emplace("KNOWS", knows);
  auto v = f.s->publish_manifest_update(schema);
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  const Manifest& m = f.s->manifest().manifest();
  EXPECT_EQ(m.schema, schema);
  EXPECT_EQ(m.label_dict.names(), (std::vector<std::string>{"A"}));
  EXPECT_EQ(f.s->staged_count(), 1u);
  EXPECT_EQ(f.s->engine()->cache_version(), cache_version + 1);

  // The commit that makes B durable publishes it.
  ASSERT_TRUE(f.s->commit_batch().has_value());
  EXPECT_EQ(f.s->manifest().manifest().label_dict.names(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(f.s->manifest().manifest().schema, schema);
}

// A schema change that leaves a search state stale (here: the label's only
// native filter property stops being indexed) takes the state, its segment
// and barrier descriptors out of the version it publishes; kept, the state
// would fail validation and so stop every later flush.
TEST(PublishManifestUpdate, retires_search_states_the_change_leaves_stale) {
  Fixture f;
  const Manifest valid = search_lsm_test::valid_manifest();
  auto v = f.s->publish_manifest_update([&](Manifest& next) -> StorageResult<void> {
    next.schema = valid.schema;
    next.ssts = valid.ssts;
    next.text_indexes = valid.text_indexes;
    next.vector_indexes = valid.vector_indexes;
    next.search_lsm = valid.search_lsm;
    return {};
  });
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  ASSERT_EQ(f.s->manifest().manifest().search_lsm.size(), 2u);  // still current: kept

  Schema schema = valid.schema;
  for (PropertyDef& p : schema.labels.at("Doc").properties) p.indexed = false;
  ASSERT_TRUE(f.s->publish_manifest_update(schema).has_value());
  for (const Manifest& m : {f.s->manifest().manifest(), read_current_manifest(f.ns)->manifest()}) {
    EXPECT_TRUE(m.search_lsm.empty());
    EXPECT_EQ(m.ssts.size(), 4u);  // the Nodes SSTs
    EXPECT_TRUE(SearchLsmState::validate(m).has_value());
  }
}

// Publishes the next version with the given SSTs added.
void add_ssts(WriterSession& s, std::vector<SstDescriptor> ssts) {
  auto v = s.publish_manifest_update([&](Manifest& next) -> StorageResult<void> {
    for (auto& d : ssts) next.ssts.push_back(d);
    return {};
  });
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
}

SstDescriptor sst(SstKind kind, uint32_t level, std::string scope) {
  SstDescriptor d;
  d.kind = kind;
  d.level = level;
  d.scope = std::move(scope);
  static int serial = 0;
  d.path = "sst/level" + std::to_string(level) + "/" + std::to_string(++serial) + ".sst";
  return d;
}

TEST(SessionInspection, known_edge_types_joins_schema_memory_staged_and_sst_scopes) {
  Fixture f;
  Schema schema = f.s->manifest().manifest().schema;
  EdgeTypeDef declared;
  declared.name = "DECLARED";
  schema.edge_types.emplace("DECLARED", declared);
  ASSERT_TRUE(f.s->publish_manifest_update(schema).has_value());
  add_ssts(*f.s, {sst(SstKind::EdgesInv, 2, "IN_SST"), sst(SstKind::Nodes, 0, "NODE_SCOPE")});
  ASSERT_TRUE(f.s->upsert_edge("COMMITTED", node(1), node(2), {}, 1).has_value());
  ASSERT_TRUE(f.s->commit_batch().has_value());
  ASSERT_TRUE(f.s->tombstone_edge("STAGED_TOMBSTONE", node(1), node(2)).has_value());
  ASSERT_TRUE(f.s->upsert_edge("COMMITTED", node(3), node(4), {}, 1).has_value());
  EXPECT_EQ(f.s->known_edge_types(),
            (std::vector<std::string>{"COMMITTED", "DECLARED", "IN_SST", "STAGED_TOMBSTONE"}));
}

TEST(SessionInspection, l0_depth_is_the_deepest_kind_and_scope_group) {
  Fixture f;
  EXPECT_EQ(f.s->l0_depth(), 0u);
  add_ssts(*f.s,
           {sst(SstKind::Nodes, 0, "A"), sst(SstKind::Nodes, 0, "A"), sst(SstKind::Nodes, 0, "A"),
            sst(SstKind::EdgesFwd, 0, "KNOWS"), sst(SstKind::EdgesFwd, 0, "KNOWS"),
            sst(SstKind::Nodes, 0, "B"), sst(SstKind::Nodes, 1, "A"), sst(SstKind::Nodes, 1, "A")});
  EXPECT_EQ(f.s->l0_depth(), 3u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
