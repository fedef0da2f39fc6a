// Two writer sessions on one namespace: an older writer A and a writer B
// that opened after it and fenced it. Whatever A's store calls report, every
// commit acknowledged to either writer must survive a reopen, the namespace
// must stay openable, and a fenced writer is never acknowledged. Each case
// runs on the memory store and on the local-file store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "core/text_format.h"
#include "storage/cancel.h"
#include "storage/compaction/compaction_pass.h"
#include "storage/ingest/writer_session.h"
#include "storage/manifest/manifest_store.h"
#include "storage/object_store/local_file_store.h"
#include "storage/object_store/memory_store.h"
#include "storage/object_store/paths.h"
#include "storage/wal/wal_segment.h"
#include "support/fault_store.h"
#include "support/scratch_dir.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::FaultInjectingStore;
using testing::ScratchDir;
using testing::StoreOp;

enum class StoreKind { Memory, File };

void PrintTo(StoreKind k, std::ostream* os) { *os << (k == StoreKind::Memory ? "memory" : "file"); }

NodeId node(uint64_t i) { return NodeId::from_halves(0x2000, i); }

ValueMap props(int64_t n) {
  ValueMap m;
  m.emplace("n", Value::i64(n));
  return m;
}

std::set<uint64_t> live_nodes(WriterSession& s) {
  std::set<uint64_t> out;
  ReadView view = s.read_view();
  for (auto it = view->begin(); it != view->end(); ++it) {
    const auto& [key, entry] = *it;
    if (key.is_node() && entry.value.is_upsert()) out.insert(key.node_id().low());
  }
  return out;
}

bool is_key(const ObjectPath& p, const ObjectPath& key) { return p.str() == key.str(); }

// One namespace on one store. Writer A reaches it through a fault-injecting
// wrapper; writer B and every reopen go to the store directly.
class TwoWriters : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (GetParam() == StoreKind::Memory) {
      base_ = std::make_shared<InMemoryObjectStore>();
    } else {
      auto local = LocalFileObjectStore::open(dir_.path());
      ASSERT_TRUE(local.has_value());
      base_ = *local;
    }
    a_faults_ = std::make_shared<FaultInjectingStore>(base_);
  }

  NamespaceHandle a_ns() const { return {loc_, a_faults_}; }
  NamespaceHandle raw() const { return {loc_, base_}; }

  std::unique_ptr<WriterSession> open(const NamespaceHandle& ns) {
    auto s = WriterSession::open(ns, {});
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return s ? std::move(*s) : nullptr;
  }

  // Stages one node write and commits it; records it when acknowledged.
  StorageResult<std::optional<CommitReceipt>> write(WriterSession& s, uint64_t id) {
    EXPECT_TRUE(s.upsert_node("Person", node(id), props(static_cast<int64_t>(id)), 1));
    auto r = s.commit_batch();
    if (r) acked_.insert(id);
    return r;
  }

  // A fresh session on the undisturbed store holds every acknowledged write.
  void expect_acknowledged_present() {
    auto s = WriterSession::open(raw(), {});
    ASSERT_TRUE(s.has_value()) << "namespace no longer opens: " << s.error().to_string();
    std::set<uint64_t> live = live_nodes(**s);
    for (uint64_t id : acked_)
      EXPECT_TRUE(live.count(id)) << "acknowledged write " << id << " lost";
  }

  ObjectPath body(uint64_t v) const { return manifest_body_path(loc_, v); }
  ObjectPath segment(uint64_t seq) const { return wal_segment_path(loc_, seq); }

  ScratchDir dir_;
  NamespaceLocation loc_{"root", "ns"};
  ObjectStoreHandle base_;
  std::shared_ptr<FaultInjectingStore> a_faults_;
  std::set<uint64_t> acked_;
};

// A and B stage the same write at the same LSN and sequence number, so A's
// segment bytes equal B's. Equal bytes must not make B's segment A's.
TEST_P(TwoWriters, identical_segment_of_the_newer_writer_is_never_taken_or_deleted) {
  auto a = open(a_ns());
  ASSERT_TRUE(write(*a, 1).has_value());
  auto b = open(raw());
  ASSERT_EQ(b->next_wal_seq(), 2u);
  ASSERT_EQ(b->next_lsn(), 2u);
  ASSERT_TRUE(write(*b, 2).has_value());
  // A's next write is byte for byte B's: same key, properties, LSN and seq.
  ASSERT_EQ(a->next_lsn(), 2u);
  ASSERT_EQ(a->next_wal_seq(), 2u);
  a_faults_->reset_counts();
  auto r = write(*a, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(a_faults_->count(StoreOp::Remove), 0u);
  ASSERT_TRUE(write(*b, 3).has_value());
  b.reset();
  expect_acknowledged_present();
}

// A fenced writer hears it on every maintenance call, also on one that has
// nothing to publish: an empty flush and a compaction pass without work.
TEST_P(TwoWriters, fenced_writer_with_nothing_to_publish_is_told_it_is_fenced) {
  auto a = open(a_ns());
  auto flushed = a->flush();
  ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
  EXPECT_FALSE(flushed->has_value());
  ASSERT_TRUE(run_compaction_pass(*a).has_value());
  auto b = open(raw());
  auto fenced_flush = a->flush();
  ASSERT_FALSE(fenced_flush.has_value());
  EXPECT_EQ(fenced_flush.error().to_string(), StorageError::fenced(0, 1).to_string());
  auto fenced_pass = run_compaction_pass(*a);
  ASSERT_FALSE(fenced_pass.has_value());
  EXPECT_EQ(fenced_pass.error().to_string(), StorageError::fenced(0, 1).to_string());
  // The writer that fenced it is not fenced.
  ASSERT_TRUE(b->flush().has_value());
  ASSERT_TRUE(run_compaction_pass(*b).has_value());
}

// A's put of the segment number B already used fails with a plain store
// error: it may or may not have reached the store, so nothing at that key
// is A's to delete.
TEST_P(TwoWriters, segment_put_failure_leaves_the_other_writers_segment_alone) {
  auto a = open(a_ns());
  ASSERT_TRUE(write(*a, 1).has_value());
  auto b = open(raw());
  ASSERT_TRUE(write(*b, 2).has_value());
  const ObjectPath seg2 = segment(2);
  a_faults_->fail_if(StoreOp::Put, [&](const ObjectPath& p, uint64_t) { return is_key(p, seg2); });
  a_faults_->reset_counts();
  ASSERT_FALSE(write(*a, 20).has_value());
  EXPECT_TRUE(a->poisoned());
  EXPECT_EQ(a_faults_->count(StoreOp::Remove), 0u);
  ASSERT_TRUE(write(*b, 3).has_value());
  b.reset();
  expect_acknowledged_present();
}

// B opens (its claim is version 2) and leaves. A's body put for version 2
// finds the slot taken and the read of the existing body fails: the body is
// B's claim, never A's to delete.
TEST_P(TwoWriters, unreadable_existing_body_is_not_deleted_and_the_writer_stays_fenced) {
  auto a = open(a_ns());
  ASSERT_TRUE(write(*a, 1).has_value());
  { auto b = open(raw()); }
  const ObjectPath body2 = body(2);
  a_faults_->fail_if(StoreOp::Get, [&](const ObjectPath& p, uint64_t) { return is_key(p, body2); });
  ASSERT_FALSE(write(*a, 2).has_value());
  a_faults_->clear_faults();
  expect_acknowledged_present();
  // The next try meets B's claim and is fenced, never acknowledged.
  auto again = a->commit_batch();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), StorageErrorKind::Fenced) << again.error().to_string();
  expect_acknowledged_present();
}

// Damage an older clean-up could leave: B's claim pointer (epoch 1) names a
// body slot that A (epoch 0) then fills. The pointer's epoch is not A's, so
// A is not acknowledged, and the body the pointer names stays.
TEST_P(TwoWriters, pointer_of_a_newer_epoch_over_the_fenced_writers_body_is_not_acknowledged) {
  auto a = open(a_ns());
  ASSERT_TRUE(write(*a, 1).has_value());
  { auto b = open(raw()); }
  ASSERT_TRUE(base_->remove(body(2)).has_value());
  auto r = write(*a, 2);
  ASSERT_FALSE(r.has_value()) << "fenced writer acknowledged under a newer epoch";
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Fenced) << r.error().to_string();
  EXPECT_TRUE(a->poisoned());
  EXPECT_TRUE(base_->head(body(2)).has_value());
}

// A's segment put is slower than B's open: B's claim loses to A's body
// until the repair takes A's segment number with an empty segment and
// deletes A's body, then B claims version 2. A's collision must not delete
// B's claim body, and A must not be acknowledged over B's claim.
TEST_P(TwoWriters, open_that_repairs_a_slow_commit_keeps_both_writers_apart) {
  auto a = open(a_ns());
  ASSERT_TRUE(write(*a, 1).has_value());
  std::unique_ptr<WriterSession> b;
  std::atomic<bool> fired{false};
  const ObjectPath seg2 = segment(2), body2 = body(2);
  a_faults_->on_call(
      StoreOp::Put, [&](const ObjectPath& p, uint64_t) { return is_key(p, seg2) && !fired; },
      [&] {
        fired = true;
        // A's body (written beside the segment) is in place before B opens.
        for (int i = 0; i < 500 && !base_->head(body2); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        b = open(raw());
      });
  auto r = write(*a, 2);
  ASSERT_TRUE(fired);
  ASSERT_TRUE(b);
  EXPECT_FALSE(r.has_value()) << "writer acknowledged over a newer writer's claim";
  EXPECT_GT(b->identity().epoch, a->identity().epoch);
  ASSERT_TRUE(write(*b, 3).has_value());
  b.reset();
  expect_acknowledged_present();
}

// A's segment put reaches the store but its response is lost, and before
// A cleans up, a repair on another writer's open completes A's version. The
// body that pointer names must stay: deleting it would leave a pointer
// without its body.
TEST_P(TwoWriters, body_a_pointer_names_is_never_cleaned_up) {
  auto a = open(a_ns());
  ASSERT_TRUE(write(*a, 1).has_value());
  const ObjectPath seg2 = segment(2), body2 = body(2);
  a_faults_->on_call(
      StoreOp::Put, [&](const ObjectPath& p, uint64_t) { return is_key(p, seg2); },
      [&] {
        for (int i = 0; i < 500 && !base_->head(body2); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ManifestPointer completed{2, 0, body2.str()};
        ASSERT_TRUE(base_->put(manifest_pointer_path(loc_, 2),
                               SharedBytes::copy_of(ManifestPointer::to_json(completed))));
      });
  a_faults_->lose_response_if(StoreOp::Put,
                              [&](const ObjectPath& p, uint64_t) { return is_key(p, seg2); });
  auto r = write(*a, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(a->poisoned());
  EXPECT_TRUE(base_->head(body2).has_value());
  a.reset();
  expect_acknowledged_present();
}

// A flush, a schema change and a compaction install whose pointer response
// is lost have published; the session must adopt the version (a later
// commit builds on it) instead of reporting failure.
class DescriptorFlusher final : public MemtableFlusher {
 public:
  StorageResult<ManifestUpdate> write_ssts(const Memtable&, const ManifestView&) override {
    return ManifestUpdate([](Manifest& next) -> StorageResult<void> {
      SstDescriptor sst;
      sst.kind = SstKind::Nodes;
      sst.scope = "Person";
      sst.path = "sst/level0/flushed.parquet";
      next.ssts.push_back(sst);
      next.wal_segments.clear();
      return {};
    });
  }
};

class OneSstCompaction final : public PreparedCompaction {
 public:
  StorageResult<CompactionInstallResult> install(const NamespaceHandle& ns,
                                                 const WriterIdentity& writer,
                                                 const ManifestView& base) override {
    Manifest next = next_manifest_version(base.manifest(), writer.writer_id);
    SstDescriptor d;
    d.kind = SstKind::Nodes;
    d.level = 1;
    d.path = "sst/compacted.parquet";
    next.ssts.push_back(d);
    TRY_ASSIGN(ManifestView view, publish_manifest(ns, writer, base, std::move(next)));
    return CompactionInstallResult{std::move(view), {}};
  }
};

enum class PointerFault { LostResponse, Failed, AppliedLate };

struct MaintenanceCase {
  const char* name;
  std::function<StorageResult<void>(WriterSession&)> step;
};

std::vector<MaintenanceCase> maintenance_steps() {
  return {
      {"flush",
       [](WriterSession& s) -> StorageResult<void> {
         DescriptorFlusher f;
         TRY(s.flush(f));
         return {};
       }},
      {"schema",
       [](WriterSession& s) -> StorageResult<void> {
         Schema schema = s.manifest().manifest().schema;
         schema.version += 1;
         TRY(s.publish_manifest_update(std::move(schema)));
         return {};
       }},
      {"compaction",
       [](WriterSession& s) -> StorageResult<void> {
         OneSstCompaction c;
         TRY(s.install_compaction(c));
         return {};
       }},
  };
}

TEST_P(TwoWriters, maintenance_step_settles_an_unknown_pointer_outcome_like_a_commit) {
  const PointerFault faults[] = {PointerFault::LostResponse, PointerFault::Failed,
                                 PointerFault::AppliedLate};
  int round = 0;
  for (const MaintenanceCase& c : maintenance_steps()) {
    for (PointerFault fault : faults) {
      SCOPED_TRACE(fill("{} fault {}", {c.name, dec(static_cast<int>(fault))}));
      loc_ = NamespaceLocation{"root", fill("ns{}", {dec(++round)})};
      a_faults_->clear_faults();
      auto a = open(a_ns());
      ASSERT_TRUE(write(*a, 1).has_value());
      // A flush moves the write into an SST this test does not write: only
      // what is committed after the step is checked.
      acked_.clear();
      const uint64_t before = a->manifest().manifest().version;
      const ObjectPath pointer = manifest_pointer_path(loc_, before + 1);
      auto is_pointer = [pointer](const ObjectPath& p, uint64_t) { return is_key(p, pointer); };
      switch (fault) {
        case PointerFault::LostResponse: {
          a_faults_->reset_counts();
          // The maintenance step's puts: body, then pointer.
          a_faults_->lose_response_nth(StoreOp::Put, 2);
          break;
        }
        case PointerFault::Failed:
          a_faults_->fail_if(StoreOp::Put, is_pointer);
          break;
        case PointerFault::AppliedLate:
          a_faults_->apply_late_if(is_pointer);
          break;
      }
      auto r = c.step(*a);
      a_faults_->clear_faults();
      if (fault == PointerFault::LostResponse) {
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(a->manifest().manifest().version, before + 1);
        ASSERT_TRUE(write(*a, 2).has_value());
      } else {
        // The pointer may still appear: the session stops publishing.
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(a->poisoned());
        EXPECT_EQ(a_faults_->count(StoreOp::Remove), 0u);
        if (fault == PointerFault::AppliedLate) {
          EXPECT_EQ(a_faults_->apply_late(), 1u);
        }
      }
      a.reset();
      expect_acknowledged_present();
      auto t = WriterSession::open(raw(), {});
      ASSERT_TRUE(t.has_value());
    }
  }
}

// A body put that times out on the client may still reach the store after
// the commit has given up; the session must not stay usable over that
// version (its next commit would lose a compare-and-swap for ever).
TEST_P(TwoWriters, body_put_applied_late_poisons_and_reopen_settles_it) {
  auto a = open(a_ns());
  ASSERT_TRUE(write(*a, 1).has_value());
  const ObjectPath body2 = body(2);
  a_faults_->apply_late_if([&](const ObjectPath& p, uint64_t) { return is_key(p, body2); });
  ASSERT_FALSE(write(*a, 2).has_value());
  a_faults_->clear_faults();
  EXPECT_TRUE(a->poisoned());
  EXPECT_EQ(a_faults_->apply_late(), 1u);
  a.reset();
  expect_acknowledged_present();
  auto t = open(raw());
  ASSERT_TRUE(write(*t, 3).has_value());
  expect_acknowledged_present();
}

INSTANTIATE_TEST_SUITE_P(Stores, TwoWriters, ::testing::Values(StoreKind::Memory, StoreKind::File),
                         [](const auto& info) {
                           return info.param == StoreKind::Memory ? "memory" : "file";
                         });

// ---- query limits ----

struct LimitCase {
  const char* name;
  bool cancel;
  StorageErrorKind want;
};

// A write query that was cancelled or ran out of time commits nothing: the
// batch stays staged, nothing is written, the session stays usable.
TEST(CommitQueryLimits, interrupted_query_commits_nothing) {
  const LimitCase cases[] = {
      {"cancelled", true, StorageErrorKind::Cancelled},
      {"deadline passed", false, StorageErrorKind::Timeout},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    NamespaceLocation loc{"root", "ns"};
    auto memory = std::make_shared<InMemoryObjectStore>();
    auto faults = std::make_shared<FaultInjectingStore>(memory);
    auto s = std::move(*WriterSession::open({loc, faults}, {}));
    ASSERT_TRUE(s->upsert_node("Person", node(1), props(1), 1).has_value());
    QueryContext ctx;
    ctx.cancel = make_cancel_flag();
    if (c.cancel) {
      ctx.cancel->store(true);
    } else {
      ctx.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    }
    faults->reset_counts();
    {
      QueryContextScope scope(ctx);
      auto r = s->commit_batch();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), c.want);
    }
    EXPECT_EQ(faults->count(StoreOp::Put), 0u);
    EXPECT_EQ(s->staged_count(), 1u);
    EXPECT_FALSE(s->poisoned());
    ASSERT_TRUE(s->commit_batch().has_value());
  }
}

// Cancelled while the first attempt collided: the retry is not started,
// the first attempt's body is gone, and a later commit goes through.
TEST(CommitQueryLimits, cancel_during_a_collision_stops_before_the_retry) {
  NamespaceLocation loc{"root", "ns"};
  auto memory = std::make_shared<InMemoryObjectStore>();
  auto faults = std::make_shared<FaultInjectingStore>(memory);
  NamespaceHandle raw{loc, memory};
  auto s = std::move(*WriterSession::open({loc, faults}, {}));
  ASSERT_TRUE(put_wal_segment(raw, 1, {}).has_value());  // another writer's segment
  ASSERT_TRUE(s->upsert_node("Person", node(1), props(1), 1).has_value());
  QueryContext ctx;
  ctx.cancel = make_cancel_flag();
  const ObjectPath seg1 = wal_segment_path(loc, 1);
  faults->on_call(
      StoreOp::Put, [&](const ObjectPath& p, uint64_t) { return p.str() == seg1.str(); },
      [flag = ctx.cancel] { flag->store(true); });
  {
    QueryContextScope scope(ctx);
    auto r = s->commit_batch();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Cancelled) << r.error().to_string();
  }
  faults->clear_faults();
  EXPECT_FALSE(s->poisoned());
  EXPECT_FALSE(memory->head(wal_segment_path(loc, 2)).has_value());
  EXPECT_FALSE(
      memory->head(manifest_body_path(loc, s->manifest().manifest().version + 1)).has_value());
  auto r = s->commit_batch();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ((*r)->wal_seq, 2u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
