#include "storage/ingest/writer_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "core/text_format.h"
#include "core/write_record.h"
#include "core/xxh3.h"
#include "storage/cancel.h"
#include "storage/object_store/local_file_store.h"
#include "storage/object_store/memory_store.h"
#include "storage/object_store/paths.h"
#include "storage/recovery/memtable_snapshot.h"
#include "storage/wal/wal_segment.h"
#include "support/fault_store.h"
#include "support/file_step_recorder.h"
#include "support/scratch_dir.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::FaultInjectingStore;
using testing::FileStepEvent;
using testing::StoreOp;

NodeId node(uint64_t i) { return NodeId::from_halves(0x1000, i); }

ValueMap props(int64_t n) {
  ValueMap m;
  m.emplace("n", Value::i64(n));
  return m;
}

// The node ids (low halves) with a live upsert in the session's memtable.
std::set<uint64_t> live_nodes(WriterSession& s) {
  std::set<uint64_t> out;
  ReadView view = s.read_view();
  for (auto it = view->begin(); it != view->end(); ++it) {
    const auto& [key, entry] = *it;
    if (key.is_node() && entry.value.is_upsert()) {
      out.insert(key.node_id().low());
    }
  }
  return out;
}

struct Env {
  NamespaceLocation loc{"root", "ns"};
  std::shared_ptr<InMemoryObjectStore> memory = std::make_shared<InMemoryObjectStore>();
  std::shared_ptr<FaultInjectingStore> faults = std::make_shared<FaultInjectingStore>(memory);
  NamespaceHandle ns{loc, faults};
  NamespaceHandle raw{loc, memory};

  std::unique_ptr<WriterSession> open(WriterSessionOptions o = {}) {
    auto s = WriterSession::open(ns, o);
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return s ? std::move(*s) : nullptr;
  }
  std::unique_ptr<WriterSession> reopen_raw(WriterSessionOptions o = {}) {
    auto s = WriterSession::open(raw, o);
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return s ? std::move(*s) : nullptr;
  }
};

void stage_node(WriterSession& s, uint64_t i) {
  ASSERT_TRUE(s.upsert_node("Person", node(i), props(static_cast<int64_t>(i)), 1).has_value());
}

TEST(WriterSessionOpen, fresh_namespace_starts_empty_and_distinct_writers) {
  Env env;
  auto s = env.open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->next_lsn(), 1u);
  EXPECT_EQ(s->next_wal_seq(), 1u);
  EXPECT_TRUE(s->read_view()->empty());
  EXPECT_FALSE(s->poisoned());
  EXPECT_TRUE(s->recovery_stats().bootstrapped);
  auto t = env.open();
  ASSERT_TRUE(t);
  EXPECT_NE(s->identity().writer_id, t->identity().writer_id);
  EXPECT_GT(t->identity().epoch, s->identity().epoch);
}

TEST(WriterSessionOpen, pointer_without_body_is_corrupted_not_a_new_namespace) {
  Env env;
  {
    auto s = env.open();
    stage_node(*s, 1);
    ASSERT_TRUE(s->commit_batch().has_value());
  }
  // Lose every manifest body: the pointers remain.
  auto listed = env.memory->list(namespace_path(env.loc, kManifestDir)).value();
  for (const auto& m : listed) {
    if (m.location.str().find("/pointer/") == std::string::npos &&
        m.location.str().find("current.json") == std::string::npos) {
      ASSERT_TRUE(env.memory->remove(m.location).has_value());
    }
  }
  auto s = WriterSession::open(env.raw, {});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), StorageErrorKind::Corrupted);
  EXPECT_EQ(s.error().detail(), kPointerWithoutBody);
}

TEST(WriterSessionCommit, empty_batch_writes_nothing_and_receipt_counts_the_batch) {
  Env env;
  auto s = env.open();
  uint64_t puts = env.faults->count(StoreOp::Put);
  auto none = s->commit_batch();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(env.faults->count(StoreOp::Put), puts);

  stage_node(*s, 1);
  stage_node(*s, 2);
  ASSERT_TRUE(s->tombstone_edge("KNOWS", node(1), node(2)).has_value());
  auto r = s->commit_batch();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((**r), (CommitReceipt{1, 3, 3, s->manifest().manifest().version}));
  EXPECT_EQ(s->next_wal_seq(), 2u);
  EXPECT_EQ(s->staged_count(), 0u);
  EXPECT_EQ(live_nodes(*s), (std::set<uint64_t>{1, 2}));
}

// The WAL segment object `seq` of the namespace, byte for byte.
std::string wal_bytes(Env& env, uint64_t seq) {
  auto got = env.memory->get(wal_segment_path(env.loc, seq));
  EXPECT_TRUE(got.has_value());
  return got ? std::string(got->bytes.view()) : std::string();
}

// Writes encoded ahead of time must stage exactly as the one-by-one calls
// do, up to and including the first write that fails.
TEST(WriterSessionStaging, encoded_writes_stage_like_single_calls_and_stop_at_the_first_failure) {
  Env one_by_one;
  Env encoded;
  auto reference = one_by_one.open();
  auto s = encoded.open();

  ASSERT_TRUE(reference->upsert_node("Person", node(1), props(1), 1).has_value());
  ASSERT_TRUE(reference->upsert_edge("E", node(1), node(2), props(2), 1).has_value());
  auto want = reference->upsert_edge("bad\xff", node(1), node(2), props(3), 1);
  ASSERT_FALSE(want.has_value());

  const uint64_t first = s->next_lsn();
  ASSERT_EQ(s->intern_label("Person"), 0u);
  std::vector<EncodedEntry> entries;
  entries.push_back(EncodedEntry::of(
      node_upsert_entry(node(1), NodeWriteRecord{props(1), 1, {0}}.to_json(), first)));
  entries.push_back(EncodedEntry::of(
      edge_upsert_entry("E", node(1), node(2), EdgeWriteRecord{props(2), 1}.to_json(), first + 1)));
  entries.push_back(EncodedEntry::of(edge_upsert_entry(
      "bad\xff", node(1), node(2), EdgeWriteRecord{props(3), 1}.to_json(), first + 2)));
  entries.push_back(EncodedEntry::of(
      node_upsert_entry(node(4), NodeWriteRecord{props(4), 1, {0}}.to_json(), first + 3)));
  const std::string_view labels[] = {"Person"};
  const ValueMap claims[] = {props(1), props(2), props(3), props(4)};
  auto got = s->stage_encoded(entries, labels, claims);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), want.error().to_string());
  EXPECT_EQ(s->staged_count(), 2u);
  EXPECT_EQ(s->next_lsn(), reference->next_lsn());  // the failed write's LSN is consumed
  EXPECT_EQ(s->label_dict(), reference->label_dict());

  // An entry encoded with another LSN than the one it takes is refused.
  const uint64_t next = s->next_lsn();
  std::vector<EncodedEntry> stale;
  stale.push_back(EncodedEntry::of(node_tombstone_entry(node(5), next + 1)));
  got = s->stage_encoded(stale, {}, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), StorageErrorKind::Invariant);
  EXPECT_EQ(got.error().message(), fill(kEncodedLsnMismatch, {dec(next + 1), dec(next)}));
  EXPECT_EQ(s->staged_count(), 2u);

  ASSERT_TRUE(reference->commit_batch().has_value());
  ASSERT_TRUE(s->commit_batch().has_value());
  EXPECT_EQ(wal_bytes(encoded, 1), wal_bytes(one_by_one, 1));
}

// A bulk batch is framed into its segment while it is staged; the segment
// written is still byte for byte the one of the same writes staged one by
// one, through a collision retry (which writes the same bytes under the next
// number) and through a failed commit after which more was staged, and
// reopening recovers every write.
TEST(WriterSessionCommit, bulk_batch_framed_while_staged_writes_the_usual_segment) {
  Env bulk;
  Env single;
  auto s = bulk.open();
  auto r = single.open();
  ASSERT_EQ(s->intern_label("Person"), 0u);
  ASSERT_EQ(r->intern_label("Person"), 0u);
  uint64_t next_id = 0;
  auto stage_both = [&](size_t n) {
    std::vector<EncodedEntry> entries;
    const uint64_t first = s->next_lsn();
    ASSERT_EQ(first, r->next_lsn());
    for (size_t i = 0; i < n; ++i, ++next_id) {
      NodeWriteRecord record{props(static_cast<int64_t>(next_id)), 1, {0}};
      entries.push_back(encode_upsert(MemKey::node(node(next_id)), record, first + i));
      ASSERT_TRUE(r->stage(node_upsert_entry(node(next_id), record.to_json(), r->take_lsn())));
    }
    ASSERT_TRUE(s->stage_encoded(entries, {}, {}).has_value());
  };
  // The same segment, and the digest the manifest lists for it is its own
  // (taken ahead on the pool for the framed batch).
  auto same_segment = [&](uint64_t seq) {
    const std::string bytes = wal_bytes(bulk, seq);
    EXPECT_EQ(bytes, wal_bytes(single, seq));
    const WalSegmentDescriptor& listed = s->manifest().manifest().wal_segments.back();
    EXPECT_EQ(listed.seq, seq);
    EXPECT_EQ(listed.xxh3, std::optional<uint64_t>(xxh3_64(bytes)));
    EXPECT_EQ(listed, r->manifest().manifest().wal_segments.back());
  };
  stage_both(kBuildSegmentMin);
  ASSERT_TRUE(s->commit_batch().has_value());
  ASSERT_TRUE(r->commit_batch().has_value());
  same_segment(1);

  // A foreign segment takes number 2: the retry writes number 3.
  ASSERT_TRUE(put_wal_segment(bulk.raw, 2, {}).has_value());
  ASSERT_TRUE(put_wal_segment(single.raw, 2, {}).has_value());
  stage_both(kBuildSegmentMin);
  auto retried = s->commit_batch();
  ASSERT_TRUE(retried.has_value()) << retried.error().to_string();
  EXPECT_EQ((*retried)->wal_seq, 3u);
  ASSERT_TRUE(r->commit_batch().has_value());
  same_segment(3);

  // The body of the next version cannot be written: the batch stays staged;
  // one more write joins it and the next commit carries all of them.
  stage_both(kBuildSegmentMin);
  bulk.faults->fail_if(
      StoreOp::Put,
      [](const ObjectPath& p, uint64_t) {
        return p.str().find("/v") != std::string::npos && p.str().ends_with(".json");
      },
      ObjectStoreError{ObjectStoreErrorKind::AlreadyExists, "taken"});
  ASSERT_FALSE(s->commit_batch().has_value());
  ASSERT_FALSE(s->poisoned());
  bulk.faults->clear_faults();
  stage_both(1);
  ASSERT_TRUE(s->commit_batch().has_value());
  ASSERT_TRUE(r->commit_batch().has_value());
  same_segment(4);

  auto t = bulk.reopen_raw();
  EXPECT_EQ(live_nodes(*t).size(), next_id);
  EXPECT_EQ(live_nodes(*t), live_nodes(*s));
}

// A bulk batch is applied ahead of its commit, beside the memtable. Whatever
// step fails, the memtable is exactly as before and the batch stays staged;
// a commit that succeeds after a sequence collision, or on a retry, holds
// the batch.
TEST(WriterSessionCommit, bulk_batch_applied_ahead_reaches_the_memtable_only_when_durable) {
  struct Case {
    const char* name;
    std::function<void(Env&)> fault;
    bool fails;
    bool poisons;
  };
  auto is_body = [](const ObjectPath& p, uint64_t) {
    return p.str().find("/v") != std::string::npos && p.str().ends_with(".json");
  };
  auto is_wal = [](const ObjectPath& p, uint64_t) { return p.str().ends_with(".wal"); };
  const Case cases[] = {
      {"manifest body refused",
       [&](Env& e) {
         e.faults->fail_if(StoreOp::Put, is_body,
                           ObjectStoreError{ObjectStoreErrorKind::AlreadyExists, "taken"});
       },
       true, false},
      {"segment write failed", [&](Env& e) { e.faults->fail_if(StoreOp::Put, is_wal); }, true,
       true},
      {"collision, then the retry failed",
       [&](Env& e) {
         ASSERT_TRUE(put_wal_segment(e.raw, 2, {}).has_value());
         e.faults->fail_if(StoreOp::Put, [](const ObjectPath& p, uint64_t) {
           return p.str().ends_with("0000000000000003.wal");
         });
       },
       true, true},
      {"collision, retried with the next free number",
       [&](Env& e) { ASSERT_TRUE(put_wal_segment(e.raw, 2, {}).has_value()); }, false, false},
  };
  auto entries_of = [](WriterSession& s) {
    s.refresh_read_view();  // shows the working memtable as it is now
    std::vector<std::pair<MemKey, MemEntry>> out;
    ReadView view = s.read_view();
    for (auto it = view->begin(); it != view->end(); ++it) out.emplace_back(it->first, it->second);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    auto s = env.open();
    ASSERT_EQ(s->intern_label("Person"), 0u);
    for (uint64_t i = 0; i < 10; ++i) stage_node(*s, i);
    ASSERT_TRUE(s->commit_batch().has_value());
    const auto before = entries_of(*s);
    // The batch rewrites the committed nodes too, so the leaves it is built
    // into are shared with the working memtable.
    std::vector<EncodedEntry> entries;
    const uint64_t first = s->next_lsn();
    for (uint64_t i = 0; i < kBuildSegmentMin; ++i) {
      NodeWriteRecord record{props(static_cast<int64_t>(i) + 100), 1, {0}};
      entries.push_back(encode_upsert(MemKey::node(node(i)), record, first + i));
    }
    ASSERT_TRUE(s->stage_encoded(entries, {}, {}).has_value());
    c.fault(env);
    auto r = s->commit_batch();
    ASSERT_EQ(r.has_value(), !c.fails);
    EXPECT_EQ(s->poisoned(), c.poisons);
    if (c.fails) {
      EXPECT_EQ(entries_of(*s), before);
      EXPECT_EQ(s->staged_count(), kBuildSegmentMin);
      EXPECT_EQ(s->staged_view()->len(), kBuildSegmentMin);  // read back from the segment
      if (c.poisons) continue;
      env.faults->clear_faults();
      r = s->commit_batch();
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      EXPECT_EQ((*r)->wal_seq, 3u);
    }
    EXPECT_EQ((*r)->entry_count, kBuildSegmentMin);
    EXPECT_EQ(s->staged_count(), 0u);
    const auto after = entries_of(*s);
    ASSERT_EQ(after.size(), kBuildSegmentMin);
    EXPECT_EQ(after[0].first, MemKey::node(node(0)));
    EXPECT_EQ(after[0].second.lsn, first);
    const NodeWriteRecord rewritten{props(100), 1, {0}};
    EXPECT_EQ(after[0].second.value.record().view(), *rewritten.to_json());
    auto t = env.reopen_raw();
    EXPECT_EQ(live_nodes(*t), live_nodes(*s));
  }
}

TEST(WriterSessionCommit, published_view_is_unchanged_by_later_commits) {
  Env env;
  auto s = env.open();
  stage_node(*s, 1);
  ASSERT_TRUE(s->commit_batch().has_value());
  ReadView before = s->read_view();
  stage_node(*s, 2);
  EXPECT_EQ(before->len(), 1u);
  ASSERT_TRUE(s->commit_batch().has_value());
  EXPECT_EQ(before->len(), 1u);
  EXPECT_EQ(s->read_view()->len(), 2u);
}

// Every acknowledged commit comes back after reopen, on both stores, with
// and without the memtable snapshot.
class RoundTrip : public ::testing::TestWithParam<std::tuple<bool, uint64_t>> {};

TEST_P(RoundTrip, reopen_restores_exactly_the_committed_writes) {
  auto [on_disk, snapshot_every] = GetParam();
  testing::ScratchDir dir;
  NamespaceLocation loc{"", "graph"};
  ObjectStoreHandle store;
  if (on_disk) {
    store = LocalFileObjectStore::open(dir.path()).value();
  } else {
    store = std::make_shared<InMemoryObjectStore>();
  }
  NamespaceHandle ns{loc, store};
  std::map<MemKey, uint64_t> expected;
  uint64_t last_lsn = 0;
  for (int round = 0; round < 3; ++round) {
    auto s = WriterSession::open(ns, {snapshot_every});
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_GT((*s)->next_lsn(), last_lsn);
    EXPECT_EQ((*s)->read_view()->len(), expected.size());
    for (const auto& [k, lsn] : expected) {
      const MemEntry* e = (*s)->read_view()->lookup(k);
      ASSERT_NE(e, nullptr) << k.debug_string();
      EXPECT_EQ(e->lsn, lsn);
    }
    for (int c = 0; c < 4; ++c) {
      for (int i = 0; i < 3; ++i) {
        uint64_t id = static_cast<uint64_t>(round * 5 + c * 2 + i);  // overlaps on purpose
        auto lsn = (*s)->upsert_node(std::nullopt, node(id), props(c), 1);
        ASSERT_TRUE(lsn.has_value());
        expected[MemKey::node(node(id))] = *lsn;
        last_lsn = *lsn;
      }
      auto lsn = (*s)->upsert_edge("E", node(c), node(c + 1), {}, 1);
      expected[MemKey::edge("E", node(c), node(c + 1))] = *lsn;
      last_lsn = *lsn;
      // A staged but never committed write must not survive.
      if (c == 3) {
        ASSERT_TRUE((*s)->commit_batch().has_value());
        ASSERT_TRUE((*s)->upsert_node(std::nullopt, node(999), {}, 1).has_value());
      } else {
        ASSERT_TRUE((*s)->commit_batch().has_value());
      }
    }
  }
  auto s = WriterSession::open(ns, {snapshot_every});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->recovery_stats().snapshot_used, snapshot_every == 1);
  EXPECT_EQ((*s)->read_view()->lookup(MemKey::node(node(999))), nullptr);
  EXPECT_EQ((*s)->read_view()->len(), expected.size());
}

INSTANTIATE_TEST_SUITE_P(Stores, RoundTrip,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(0u, 1u, 3u)));

TEST(WriterSessionRecovery, damaged_snapshot_falls_back_to_replay) {
  Env env;
  {
    auto s = env.open({1});
    for (uint64_t i = 0; i < 3; ++i) {
      stage_node(*s, i);
      ASSERT_TRUE(s->commit_batch().has_value());
    }
  }
  ObjectPath snap = memtable_snapshot_path(env.loc);
  std::string bytes(env.memory->get(snap).value().bytes.view());
  bytes[bytes.size() / 2] ^= 1;
  ASSERT_TRUE(env.memory->put(snap, SharedBytes::copy_of(bytes)).has_value());
  auto s = env.reopen_raw();
  EXPECT_FALSE(s->recovery_stats().snapshot_used);
  EXPECT_EQ(s->recovery_stats().segments_replayed, 3u);
  EXPECT_EQ(live_nodes(*s), (std::set<uint64_t>{0, 1, 2}));
}

TEST(WriterSessionRecovery, segment_disagreeing_with_its_descriptor_fails_open) {
  Env env;
  {
    auto s = env.open();
    stage_node(*s, 1);
    stage_node(*s, 2);
    ASSERT_TRUE(s->commit_batch().has_value());
  }
  // Replace segment 1 by a valid segment that ends one LSN early.
  auto records = read_wal_segment(env.raw, 1).value();
  records.pop_back();
  ObjectPath key = wal_segment_path(env.loc, 1);
  ASSERT_TRUE(env.memory->remove(key).has_value());
  ASSERT_TRUE(put_wal_segment(env.raw, 1, records).has_value());
  auto s = WriterSession::open(env.raw, {});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), StorageErrorKind::Corrupted);
  EXPECT_EQ(s.error().path_text(), key.str());
}

TEST(WriterSessionRecovery, leftover_segments_raise_the_next_sequence_number) {
  Env env;
  { auto s = env.open(); }
  ASSERT_TRUE(put_wal_segment(env.raw, 7, {}).has_value());
  auto s = env.reopen_raw();
  EXPECT_EQ(s->next_wal_seq(), 8u);
}

TEST(WriterSessionCommit, collision_with_a_foreign_segment_takes_the_next_free_number) {
  Env env;
  auto s = env.open();
  ASSERT_TRUE(put_wal_segment(env.raw, 1, {}).has_value());  // appeared after open
  stage_node(*s, 1);
  auto r = s->commit_batch();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ((*r)->wal_seq, 2u);
  EXPECT_EQ(s->next_wal_seq(), 3u);
  EXPECT_FALSE(s->poisoned());
  auto t = env.reopen_raw();
  EXPECT_EQ(live_nodes(*t), (std::set<uint64_t>{1}));
}

// A directory under the next segment's name is not a segment, so no listing
// shows it; the collision's retry must still get past it, in every session.
TEST(WriterSessionCommit, collision_with_an_entry_the_listing_does_not_show_is_passed) {
  testing::ScratchDir dir;
  NamespaceHandle ns{{"", "graph"}, LocalFileObjectStore::open(dir.path()).value()};
  auto s = WriterSession::open(ns, {});
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  stage_node(**s, 1);
  ASSERT_TRUE((*s)->commit_batch().has_value());
  std::filesystem::create_directory(dir.path() / wal_segment_path(ns.location, 2).str());
  stage_node(**s, 2);
  auto r = (*s)->commit_batch();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ((*r)->wal_seq, 3u);
  s->reset();
  auto t = WriterSession::open(ns, {});
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  stage_node(**t, 3);
  auto again = (*t)->commit_batch();
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_FALSE((*t)->poisoned());
  t->reset();
  auto u = WriterSession::open(ns, {});
  ASSERT_TRUE(u.has_value()) << u.error().to_string();
  EXPECT_EQ(live_nodes(**u), (std::set<uint64_t>{1, 2, 3}));
}

// Every sequence number up to the last is taken (by a segment there, or by
// an entry no listing shows): a commit cannot get a number, and says so
// rather than blaming another writer; it wrote nothing, so the session
// stays usable and the batch staged.
TEST(WriterSessionCommit, exhausted_wal_sequence_fails_plainly_without_poisoning) {
  constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    bool listed;  // a segment at the last number, else a directory under its name
  };
  for (const Case c : {Case{"segment at the last number", true},
                       Case{"unlisted entry at the last number", false}}) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    NamespaceHandle ns{{"", "graph"}, LocalFileObjectStore::open(dir.path()).value()};
    { ASSERT_TRUE(WriterSession::open(ns, {}).has_value()); }
    if (c.listed) {
      ASSERT_TRUE(put_wal_segment(ns, kLast, {}).has_value());
    } else {
      ASSERT_TRUE(put_wal_segment(ns, kLast - 1, {}).has_value());
      std::filesystem::create_directory(dir.path() / wal_segment_path(ns.location, kLast).str());
    }
    auto s = WriterSession::open(ns, {});
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    ASSERT_EQ((*s)->next_wal_seq(), kLast);
    const uint64_t version = (*s)->manifest().manifest().version;
    stage_node(**s, 1);
    auto r = (*s)->commit_batch();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              StorageError::precondition(fill(kWalSeqExhausted, {dec(kLast)})).to_string());
    EXPECT_FALSE((*s)->poisoned());
    EXPECT_EQ((*s)->next_wal_seq(), kLast);
    EXPECT_FALSE(ns.objects().head(manifest_body_path(ns.location, version + 1)).has_value());
    EXPECT_EQ(read_current_manifest(ns)->manifest().version, version);
    // Not poisoned: the same error again, not the poisoned text.
    auto again = (*s)->commit_batch();
    ASSERT_FALSE(again.has_value());
    EXPECT_NE(again.error().message(), kSessionPoisoned);
  }
}

// A large batch's segment is staged ahead (on the file store, its file
// written out piece by piece while the batch is staged, and its header and
// last bytes as the commit starts); it takes effect only as the attempt for
// its number completes. Collided with another writer's segment, the retry
// writes the next number; cancelled, the commit leaves nothing and the
// batch takes further writes; rolled back, the file written so far goes.
// Either way the WAL directory ends with segments only, and every node
// reads back (the reopen checks the segment's digest).
TEST(WriterSessionCommit, a_segment_staged_ahead_appears_only_as_the_attempt_completes) {
  struct Case {
    const char* name;
    bool collide;
    bool cancel;
    std::set<std::string> segments;  // the WAL directory's entries after the commit
    size_t pad = 0;                  // bytes of text each record carries besides
    bool roll_back = false;          // the batch is rolled back and staged again first
    bool fail_pieces = false;        // every write of the file written ahead fails
  };
  const Case cases[] = {
      {"plain", false, false, {"0000000000000001.wal"}},
      {"collided", true, false, {"0000000000000001.wal", "0000000000000002.wal"}},
      {"cancelled, then committed", false, true, {"0000000000000001.wal"}},
      // Several pieces of the segment are written out before the commit.
      {"written out in pieces", false, false, {"0000000000000001.wal"}, 1500},
      {"collided after pieces",
       true,
       false,
       {"0000000000000001.wal", "0000000000000002.wal"},
       1500},
      {"rolled back after pieces", false, false, {"0000000000000001.wal"}, 1500, true},
      // The file written ahead fails (a full disk, say): the segment is put
      // whole at the commit.
      {"pieces failed", false, false, {"0000000000000001.wal"}, 1500, false, true},
  };
  constexpr uint64_t kWrites = uint64_t{1} << 14;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    NamespaceHandle ns{{"", "graph"}, LocalFileObjectStore::open(dir.path()).value()};
    // Files the store's puts are written into before they take their place.
    auto temp_files = [&] {
      const auto tmp = dir.path() / std::string(kLocalHiddenDir) / "tmp";
      if (!std::filesystem::exists(tmp)) return size_t{0};
      return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(tmp),
                                               std::filesystem::directory_iterator()));
    };
    std::optional<testing::FileStepRecorder> steps;
    if (c.fail_pieces) {
      steps.emplace(dir.path());
      steps->fail(FileStep::WritePiece, "graph/wal/0000000000000001.wal", ENOSPC);
    }
    auto s = WriterSession::open(ns, {});
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    ASSERT_EQ((*s)->intern_label("Person"), 0u);
    auto stage_batch = [&] {
      std::vector<EncodedEntry> entries;
      const uint64_t first = (*s)->next_lsn();
      for (uint64_t i = 0; i < kWrites; ++i) {
        NodeWriteRecord record{props(static_cast<int64_t>(i)), 1, {0}};
        if (c.pad > 0) {
          record.properties.emplace(
              "pad", Value::str(std::string(c.pad, static_cast<char>('a' + i % 26))));
        }
        entries.push_back(encode_upsert(MemKey::node(node(i)), record, first + i));
      }
      ASSERT_TRUE((*s)->stage_encoded(entries, {}, {}).has_value());
    };
    stage_batch();
    if (c.roll_back) {
      ASSERT_TRUE((*s)->rollback_staged().has_value());
      EXPECT_EQ(temp_files(), 0u) << "the file written ahead outlived its batch";
      stage_batch();
    }
    if (c.collide) {
      ASSERT_TRUE(put_wal_segment(ns, 1, {}).has_value());  // another writer's
    }
    if (c.cancel) {
      QueryContext ctx;
      ctx.cancel = make_cancel_flag();
      ctx.cancel->store(true);
      QueryContextScope scope(ctx);
      auto r = (*s)->commit_batch();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), StorageErrorKind::Cancelled);
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "graph" / "wal"))
          << "a cancelled commit left something in the WAL directory";
      EXPECT_EQ(temp_files(), 0u);
      // The batch stays staged and takes more writes (no longer framed in
      // place: its segment was finished for the staged put).
      stage_node(**s, kWrites);
    }
    auto r = (*s)->commit_batch();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ((*r)->wal_seq, c.collide ? 2u : 1u);
    EXPECT_FALSE((*s)->poisoned());
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "graph" / "wal"))
      names.insert(e.path().filename().string());
    EXPECT_EQ(names, c.segments);
    EXPECT_EQ(temp_files(), 0u);
    if (steps) {
      const auto events = steps->take();
      EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const FileStepEvent& e) {
        return e.step == FileStep::WritePiece;
      })) << "no piece was written ahead";
    }
    s->reset();
    auto t = WriterSession::open(ns, {});
    ASSERT_TRUE(t.has_value()) << t.error().to_string();
    EXPECT_EQ((*t)->read_view()->len(), kWrites + (c.cancel ? 1 : 0));
  }
}

TEST(WriterSessionCommit, failure_of_the_collision_retry_poisons_and_keeps_the_sequence) {
  struct Case {
    const char* name;
    StoreOp op;
    ObjectStoreError error;
  };
  const Case cases[] = {
      {"second collision", StoreOp::Put,
       ObjectStoreError{ObjectStoreErrorKind::AlreadyExists, "taken"}},
      {"store failure", StoreOp::Put, FaultInjectingStore::injected()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    auto s = env.open();
    ASSERT_TRUE(put_wal_segment(env.raw, 1, {}).has_value());  // appeared after open
    // The retry's writes (body, then segment 2) fail.
    env.faults->fail_if(
        c.op,
        [](const ObjectPath& p, uint64_t) { return p.str().ends_with("0000000000000002.wal"); },
        c.error);
    stage_node(*s, 1);
    auto r = s->commit_batch();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(s->poisoned());
    EXPECT_EQ(s->next_wal_seq(), 1u);
    env.faults->clear_faults();
    auto again = s->commit_batch();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), kSessionPoisoned);
    auto t = env.reopen_raw();
    EXPECT_TRUE(live_nodes(*t).empty());
  }
}

TEST(WriterSessionCommit, fenced_writer_fails_cleanly_and_leaves_nothing_durable) {
  Env env;
  auto old_writer = env.open();
  stage_node(*old_writer, 1);
  ASSERT_TRUE(old_writer->commit_batch().has_value());
  auto new_writer = env.open();  // claims a higher epoch
  stage_node(*old_writer, 2);
  auto r = old_writer->commit_batch();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().kind() == StorageErrorKind::Fenced ||
              r.error().kind() == StorageErrorKind::ManifestCommitCas)
      << r.error().to_string();
  EXPECT_FALSE(old_writer->poisoned());
  EXPECT_EQ(old_writer->staged_count(), 1u);
  new_writer.reset();
  auto t = env.reopen_raw();
  EXPECT_EQ(live_nodes(*t), (std::set<uint64_t>{1}));
}

// ---- node counts seeded at open ----

// Flushes the memtable as one node SST of label "Person" whose descriptor
// carries the rows and tombstones it holds; no object is written, as counts
// from statistics read none. `extra_tombstones` falsifies the statistics.
class DescriptorFlusher final : public MemtableFlusher {
 public:
  explicit DescriptorFlusher(uint64_t extra_tombstones = 0) : extra_(extra_tombstones) {}

  StorageResult<ManifestUpdate> write_ssts(const Memtable& table, const ManifestView&) override {
    SstDescriptor sst;
    sst.kind = SstKind::Nodes;
    sst.scope = "Person";
    sst.path = "sst/level0/flushed.parquet";
    sst.created_at = UtcTimestamp{1700000000, 0};
    uint64_t tombstones = extra_;
    for (auto it = table.begin(); it != table.edges_begin(); ++it) {
      if (sst.row_count == 0) sst.min_key = it.key().node_id();
      sst.max_key = it.key().node_id();
      ++sst.row_count;
      if (!it.value().value.is_upsert()) ++tombstones;
    }
    sst.kind_specific = NodesSstStats{tombstones};
    return ManifestUpdate([sst](Manifest& next) -> StorageResult<void> {
      next.ssts.push_back(sst);
      next.wal_segments.clear();
      return {};
    });
  }

 private:
  uint64_t extra_;
};

// The count cache of the session's current version, as a count query would
// find it; nullopt when nothing is cached.
std::optional<uint64_t> cached_count(WriterSession& s, std::optional<std::string_view> label) {
  auto cache = s.engine()->current_counts(s.engine()->cache_version());
  return cache ? cache->get(label) : std::nullopt;
}

TEST(WriterSessionRecovery, open_seeds_node_counts_from_flushed_ssts_only_with_nothing_replayed) {
  Env env;
  {
    auto s = env.open({1});  // a snapshot after every commit, refused after the flush
    EXPECT_EQ(cached_count(*s, std::nullopt), 0u);  // a new namespace has no node
    for (uint64_t i = 1; i <= 3; ++i) stage_node(*s, i);
    ASSERT_TRUE(s->tombstone_node(node(4)).has_value());
    ASSERT_TRUE(s->commit_batch().has_value());
    DescriptorFlusher flusher;
    ASSERT_TRUE(s->flush(flusher).has_value());
  }
  {
    auto s = env.reopen_raw();
    EXPECT_FALSE(s->recovery_stats().snapshot_used);
    EXPECT_EQ(s->recovery_stats().segments_replayed, 0u);
    EXPECT_EQ(cached_count(*s, std::nullopt), 3u);
    EXPECT_EQ(cached_count(*s, "Person"), 3u);
    EXPECT_EQ(cached_count(*s, "City"), 0u);
    stage_node(*s, 10);
    ASSERT_TRUE(s->commit_batch().has_value());
  }
  // A replayed node write may shadow or add to the SSTs' rows: nothing seeded.
  auto s = env.reopen_raw();
  EXPECT_EQ(s->recovery_stats().segments_replayed, 1u);
  EXPECT_EQ(cached_count(*s, std::nullopt), std::nullopt);
  EXPECT_EQ(cached_count(*s, "Person"), std::nullopt);
}

// A new namespace is seeded with zero nodes; commits carry that table
// forward, so counts stay answerable from the cache and must stay exact.
TEST(WriterSessionRecovery, counts_seeded_on_a_new_namespace_follow_later_commits) {
  Env env;
  auto s = env.open();
  ASSERT_EQ(cached_count(*s, std::nullopt), 0u);
  stage_node(*s, 1);
  stage_node(*s, 2);
  ASSERT_TRUE(s->upsert_node("City", node(3), props(3), 1).has_value());
  ASSERT_TRUE(s->commit_batch().has_value());
  EXPECT_EQ(cached_count(*s, std::nullopt), 3u);
  EXPECT_EQ(cached_count(*s, "Person"), 2u);
  EXPECT_EQ(cached_count(*s, "City"), 1u);
  ASSERT_TRUE(s->tombstone_node(node(1)).has_value());
  ASSERT_TRUE(s->upsert_node("City", node(2), props(2), 1).has_value());  // relabelled
  ASSERT_TRUE(s->commit_batch().has_value());
  EXPECT_EQ(cached_count(*s, std::nullopt), 2u);
  EXPECT_EQ(cached_count(*s, "Person"), 0u);
  EXPECT_EQ(cached_count(*s, "City"), 2u);
}

TEST(WriterSessionRecovery, unprovable_node_counts_seed_nothing_and_open_succeeds) {
  Env env;
  {
    auto s = env.open();
    stage_node(*s, 1);
    ASSERT_TRUE(s->commit_batch().has_value());
    DescriptorFlusher lying(5);  // more tombstones than rows
    ASSERT_TRUE(s->flush(lying).has_value());
  }
  auto s = env.reopen_raw();
  ASSERT_TRUE(s);
  EXPECT_EQ(cached_count(*s, std::nullopt), std::nullopt);
}

// ---- the crash and fault matrix ----

enum class Fault { Fail, LoseResponse, LoseAsAlreadyExists, Delay };

struct MatrixCase {
  StoreOp op;
  uint64_t nth;
  Fault fault;
};

std::string case_name(const MatrixCase& c) {
  static const char* ops[] = {"Get",   "Head",   "Put",  "CreateMultipart",  "PutPart", "Complete",
                              "Abort", "Remove", "List", "ListWithDelimiter"};
  static const char* faults[] = {"Fail", "Lose", "LoseAsExists", "Delay"};
  return fill("{}{}_{}",
              {ops[static_cast<int>(c.op)], dec(c.nth), faults[static_cast<int>(c.fault)]});
}

std::vector<MatrixCase> matrix_cases() {
  std::vector<MatrixCase> out;
  for (StoreOp op : {StoreOp::Get, StoreOp::Head, StoreOp::Put, StoreOp::Remove, StoreOp::List}) {
    for (uint64_t n = 1; n <= 6; ++n) {
      for (Fault f : {Fault::Fail, Fault::LoseResponse, Fault::LoseAsAlreadyExists}) {
        out.push_back({op, n, f});
      }
    }
  }
  out.push_back({StoreOp::Put, 1, Fault::Delay});
  return out;
}

class CommitFaultMatrix : public ::testing::TestWithParam<MatrixCase> {};

// One commit runs with the fault; whatever it reports, the session then
// keeps committing (after a plain failure the same batch must commit on
// retry), and a reopen on the undisturbed store holds every acknowledged
// write and nothing that was reported as failed.
TEST_P(CommitFaultMatrix, namespace_holds_exactly_the_acknowledged_commits) {
  const MatrixCase c = GetParam();
  Env env;
  std::set<uint64_t> acked, maybe, failed;
  auto s = env.open({2});
  ASSERT_TRUE(s);
  stage_node(*s, 1);
  ASSERT_TRUE(s->commit_batch().has_value());
  acked.insert(1);

  env.faults->reset_counts();
  switch (c.fault) {
    case Fault::Fail:
      env.faults->fail_nth(c.op, c.nth);
      break;
    case Fault::LoseResponse:
      env.faults->lose_response_nth(c.op, c.nth);
      break;
    case Fault::LoseAsAlreadyExists:
      env.faults->lose_response_nth(
          c.op, c.nth, ObjectStoreError{ObjectStoreErrorKind::AlreadyExists, "lost; retried"});
      break;
    case Fault::Delay:
      env.faults->delay(c.op, std::chrono::milliseconds(20));
      break;
  }
  stage_node(*s, 2);
  auto r = s->commit_batch();
  env.faults->clear_faults();
  if (r) {
    acked.insert(2);
  } else if (s->poisoned()) {
    maybe.insert(2);
    auto again = s->commit_batch();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), kSessionPoisoned);
  } else {
    // A plain failure: the batch stays staged and commits on retry, without
    // colliding with anything the failed attempt left.
    EXPECT_EQ(s->staged_count(), 1u);
    auto retry = s->commit_batch();
    ASSERT_TRUE(retry.has_value())
        << r.error().to_string() << " then " << retry.error().to_string();
    acked.insert(2);
  }
  if (!s->poisoned()) {
    stage_node(*s, 3);
    ASSERT_TRUE(s->commit_batch().has_value());
    acked.insert(3);
  } else {
    // The failed write is dropped by the caller; its id is never acked.
    stage_node(*s, 4);
    failed.insert(4);
  }
  s.reset();

  for (int pass = 0; pass < 2; ++pass) {
    auto t = env.reopen_raw({2});
    ASSERT_TRUE(t);
    std::set<uint64_t> live = live_nodes(*t);
    for (uint64_t id : acked) EXPECT_TRUE(live.count(id)) << "lost commit " << id;
    for (uint64_t id : live) {
      EXPECT_TRUE(acked.count(id) || maybe.count(id)) << "phantom commit " << id;
    }
    // The reopened session commits normally.
    stage_node(*t, 100 + pass);
    ASSERT_TRUE(t->commit_batch().has_value());
    acked.insert(100 + pass);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, CommitFaultMatrix, ::testing::ValuesIn(matrix_cases()),
                         [](const auto& info) { return case_name(info.param); });

TEST(CommitOutcome, lost_pointer_response_is_recognised_as_own_and_succeeds) {
  Env env;
  auto s = env.open();
  env.faults->reset_counts();
  // Puts of a commit: segment and body (either order), then the pointer.
  env.faults->lose_response_nth(StoreOp::Put, 3);
  stage_node(*s, 5);
  auto r = s->commit_batch();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_FALSE(s->poisoned());
  EXPECT_EQ(live_nodes(*s), (std::set<uint64_t>{5}));
}

TEST(CommitOutcome, failed_pointer_put_poisons_and_deletes_nothing) {
  Env env;
  auto s = env.open();
  env.faults->reset_counts();
  env.faults->fail_nth(StoreOp::Put, 3);
  stage_node(*s, 5);
  auto r = s->commit_batch();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(s->poisoned());
  EXPECT_NE(r.error().message().find("MAY become durable"), std::string::npos);
  EXPECT_EQ(env.faults->count(StoreOp::Remove), 0u);
  // The next open decides: the body and segment are intact, so the repair
  // completes the commit.
  s.reset();
  auto t = env.reopen_raw();
  EXPECT_EQ(live_nodes(*t), (std::set<uint64_t>{5}));
}

// The segment put failed in a way that leaves open whether it landed: the
// body this commit surely wrote goes, the segment is left to the next open
// and the session stops.
TEST(CommitOutcome, failed_segment_write_removes_the_body_and_poisons) {
  Env env;
  auto s = env.open();
  env.faults->fail_if(StoreOp::Put, [](const ObjectPath& p, uint64_t) {
    return p.str().find("/wal/") != std::string::npos;
  });
  stage_node(*s, 5);
  auto r = s->commit_batch();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(s->poisoned());
  EXPECT_NE(r.error().message().find("MAY become durable"), std::string::npos);
  EXPECT_FALSE(env.memory->head(manifest_body_path(env.loc, s->manifest().manifest().version + 1))
                   .has_value());
  // Reopen now: the failed batch must not appear.
  {
    auto other = env.reopen_raw();
    EXPECT_TRUE(live_nodes(*other).empty());
  }
}

TEST(WriterSessionOptions, snapshot_cadence_setting_is_read_verbatim) {
  const std::pair<std::string, uint64_t> cases[] = {
      {"5", 5},
      {"+5", 5},
      {" 5", 0},
      {"-5", 0},
      {"five", 0},
      {"", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 0},
      {"+", 0},
  };
  for (const auto& [text, want] : cases) {
    MapEnv env{{std::string(kEnvMemtableSnapshotEvery), text}};
    EXPECT_EQ(WriterSessionOptions::from_env(env).snapshot_every, want) << "'" << text << "'";
  }
  EXPECT_EQ(WriterSessionOptions::from_env(MapEnv{}).snapshot_every, 0u);
}

TEST(WriterSessionCommit, snapshot_is_written_every_n_commits_and_retried_after_a_failure) {
  Env env;
  auto s = env.open({3});
  ObjectPath snap = memtable_snapshot_path(env.loc);
  for (uint64_t i = 1; i <= 2; ++i) {
    stage_node(*s, i);
    ASSERT_TRUE(s->commit_batch().has_value());
  }
  EXPECT_FALSE(env.memory->head(snap).has_value());
  env.faults->fail_if(StoreOp::Put, [](const ObjectPath& p, uint64_t) {
    return p.str().find("memtable_snapshot") != std::string::npos;
  });
  stage_node(*s, 3);
  ASSERT_TRUE(s->commit_batch().has_value());  // the snapshot failure does not fail it
  EXPECT_EQ(s->commits_since_snapshot(), 3u);
  env.faults->clear_faults();
  stage_node(*s, 4);
  ASSERT_TRUE(s->commit_batch().has_value());
  EXPECT_EQ(s->commits_since_snapshot(), 0u);
  EXPECT_TRUE(env.memory->head(snap).has_value());
  s.reset();
  auto t = env.reopen_raw();
  EXPECT_TRUE(t->recovery_stats().snapshot_used);
  EXPECT_EQ(t->recovery_stats().segments_replayed, 0u);
  EXPECT_EQ(live_nodes(*t), (std::set<uint64_t>{1, 2, 3, 4}));
}

// A failed write whose resolution fails too: the outcome cannot be settled,
// so the session is poisoned with a text that names both failures.
struct DoubleFault {
  uint64_t put_nth;       // the put that fails
  StoreOp second;         // then every call of this op fails
  std::string_view text;  // the start of the poisoning text
};

TEST(CommitOutcome, failure_during_resolution_or_cleanup_poisons_with_both_causes) {
  const DoubleFault cases[] = {
      {3, StoreOp::Get, "commit outcome indeterminate: the manifest pointer CAS failed"},
      {1, StoreOp::Remove, "commit failed ("},
      {2, StoreOp::Remove, "commit failed ("},
  };
  for (const auto& c : cases) {
    Env env;
    auto s = env.open();
    env.faults->reset_counts();
    env.faults->fail_nth(StoreOp::Put, c.put_nth);
    env.faults->fail_from(c.second, 1, FaultInjectingStore::injected("second failure"));
    stage_node(*s, 9);
    auto r = s->commit_batch();
    env.faults->clear_faults();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(s->poisoned()) << r.error().to_string();
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Precondition);
    EXPECT_EQ(r.error().message().rfind(c.text, 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find("second failure"), std::string::npos);
    auto again = s->commit_batch();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), kSessionPoisoned);
    s.reset();
    auto t = env.reopen_raw();
    ASSERT_TRUE(t);
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
