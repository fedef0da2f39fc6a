#include <gtest/gtest.h>

#include "storage/manifest/manifest_store.h"
#include "storage/memory_store.h"
#include "storage/ingest/writer_session.h"

namespace tavrin {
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
  StorageResult<CompactionInstallResult> install(const NamespaceHandle& ns,
                                                 const WriterIdentity& writer,
                                                 const ManifestView& base) override {
    if (fail) return std::unexpected(*fail);
    if (republish_base) return CompactionInstallResult{base, {}};
    Manifest next = next_manifest_version(base.manifest(), writer.writer_id);
    SstDescriptor d;
    d.kind = SstKind::Nodes;
    d.level = 1;
    d.path = "sst/compacted.parquet";
    next.ssts.push_back(d);
    TRY_ASSIGN(ManifestView view, publish_manifest(ns, writer, base, std::move(next)));
    return CompactionInstallResult{std::move(view), {{"outputs", 1}}};
  }
};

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

}  // namespace
}  // namespace tavrin
