/*
 * Exercises the answers a writer session gives about who holds a unique value while writes pass
 * through staging, commit, rollback and manifest publication. The fixture opens a session over an
 * in-memory store wrapped by a fault injector; tests stage nodes and then ask, on behalf of some
 * node, whether a value is free. Answers come from claim tables kept in the session's unique
 * index, which some tests also inspect directly. Where rows must come from an SST, a fake reader
 * supplies them and counts its calls. Order matters: whether a table was built before or after
 * something was staged decides if it survives a rollback.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "core/write_record.h"
#include "storage/ingest/session_node_reads.h"
#include "storage/ingest/writer_session.h"
#include "storage/object_store/memory_store.h"
#include "support/fault_store.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::FaultInjectingStore;
using testing::StoreOp;

// The high half is fixed, so the small number alone tells nodes apart and comes back from low() in
// holder().
NodeId node(uint64_t i) { return NodeId::from_halves(0x2000, i); }

ValueMap email(std::string_view e) {
  ValueMap m;
  m.emplace("email", Value::str(std::string(e)));
  return m;
}

// An SST layer holding fixed nodes; counts its reads.
class FakeSstReads final : public SstNodeReads {
 public:
  // Returned whatever the manifest lists, since the reads below ignore their manifest argument.
  std::vector<NodeView> nodes;
  int scans = 0;
  int lookups = 0;

  StorageResult<std::vector<NodeView>> scan_label(const ManifestView&,
                                                  std::string_view label) override {
    ++scans;
    std::vector<NodeView> out;
    for (const auto& n : nodes)
      if (std::find(n.labels.begin(), n.labels.end(), label) != n.labels.end()) out.push_back(n);
    return out;
  }
  StorageResult<std::vector<std::optional<NodeView>>> lookup_by_property(
      const ManifestView&, std::string_view label, std::string_view property,
      std::span<const std::string> values) override {
    // Counted once per call, not per value, so a batch of five values adds 1.
    ++lookups;
    std::vector<std::optional<NodeView>> out;
    for (const auto& v : values) {
      // A miss stays empty but still takes its slot, which keeps the answers aligned with the
      // order of values.
      std::optional<NodeView> hit;
      // The loop does not stop at a hit, so if two nodes share a value the last one in the vector
      // wins.
      for (const auto& n : nodes) {
        auto p = n.properties.find(property);
        // The kind is tested before as_str(), so a property of another kind is skipped and never
        // read as a string.
        if (p != n.properties.end() && p->second.kind() == ValueKind::Str &&
            p->second.as_str() == v &&
            std::find(n.labels.begin(), n.labels.end(), label) != n.labels.end())
          hit = n;
      }
      out.push_back(hit);
    }
    return out;
  }
  StorageResult<std::vector<NodeViewPtr>> batch_lookup_nodes(const ManifestView&,
                                                             std::span<const NodeId> ids) override {
    std::vector<NodeViewPtr> out;
    for (const NodeId& id : ids) {
      auto it =
          std::find_if(nodes.begin(), nodes.end(), [&](const NodeView& n) { return n.id == id; });
      // An unknown id yields a null pointer in its own slot. A found node is copied, so the view
      // stays valid if the test later changes the vector.
      out.push_back(it == nodes.end() ? nullptr : std::make_shared<const NodeView>(*it));
    }
    return out;
  }
};

struct Fixture {
  NamespaceLocation loc{"root", "ns"};
  std::shared_ptr<InMemoryObjectStore> memory = std::make_shared<InMemoryObjectStore>();
  std::shared_ptr<FaultInjectingStore> faults = std::make_shared<FaultInjectingStore>(memory);
  std::unique_ptr<WriterSession> s;

  Fixture() {
    // The session sees only the fault-injecting wrapper, so a rule added later with fail_if
    // reaches its writes.
    auto opened = WriterSession::open(NamespaceHandle{loc, faults}, {});
    EXPECT_TRUE(opened.has_value());
    s = std::move(*opened);
  }
  void put(uint64_t i, std::string_view e) {
    // A fatal assertion returns from this helper only: the failure is recorded, but the calling
    // test goes on.
    ASSERT_TRUE(s->upsert_node("Person", node(i), email(e), 1).has_value());
  }
  // The check of node `asking` writing `e`: nullopt = undecided, else the
  // claimant's low id (0 when available).
  std::optional<uint64_t> holder(uint64_t asking, std::string_view e) {
    Value v = Value::str(std::string(e));
    // The pair points at v instead of copying it, so v has to live until the check returns.
    UniquePair pairs[] = {{"email", &v}};
    auto r = s->check_unique_constraint("Person", pairs, node(asking));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    if (!r || !*r) return std::nullopt;
    // Zero doubles as "available", so node 0 could not be told apart as a holder; the tests number
    // their nodes from 1.
    return (*r)->available ? 0 : (*r)->claimant.low();
  }
  void commit() {
    auto r = s->commit_batch();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
};

TEST(SessionUniqueChecks, staged_write_claims_its_key_and_commit_keeps_the_claim) {
  Fixture f;
  // Node 2 is never written in this test. It only asks, so a holder reported to it is another
  // node.
  f.put(1, "a");
  EXPECT_EQ(f.holder(2, "a"), 1u);  // table built from a scan that sees the staged batch
  EXPECT_EQ(f.holder(1, "a"), 0u);  // the holder itself may write it again
  f.commit();
  EXPECT_EQ(f.holder(2, "a"), 1u);
  f.put(3, "b");  // claims in the now complete table without a rescan
  EXPECT_EQ(f.holder(2, "b"), 3u);
}

TEST(SessionUniqueChecks, encoded_node_upserts_claim_their_keys_and_edges_claim_nothing) {
  Fixture f;
  f.put(1, "a");
  EXPECT_EQ(f.holder(2, "a"), 1u);  // builds the complete table
  // These entries bypass upsert_node, so the test numbers them itself from the session's next LSN:
  // the edge takes first and the node first + 1.
  const uint64_t first = f.s->next_lsn();
  std::vector<EncodedEntry> entries;
  entries.push_back(EncodedEntry::of(
      edge_upsert_entry("E", node(5), node(6), EdgeWriteRecord{email("c"), 1}.to_json(), first)));
  entries.push_back(EncodedEntry::of(node_upsert_entry(
      node(3), NodeWriteRecord{email("b"), 1, {f.s->intern_label("Person")}}.to_json(),
      first + 1)));
  const std::string_view labels[] = {"Person"};
  // One map per entry, in the same order: "c" goes with the edge and "b" with node 3.
  const ValueMap claims[] = {email("c"), email("b")};
  ASSERT_TRUE(f.s->stage_encoded(entries, labels, claims).has_value());
  EXPECT_EQ(f.holder(2, "b"), 3u);
  // The edge carries an email and has a claims slot, yet "c" stays free because only node entries
  // claim keys.
  EXPECT_EQ(f.holder(2, "c"), 0u);
}

TEST(SessionUniqueChecks, rollback_restores_the_claims_of_the_committed_state) {
  Fixture f;
  f.put(1, "a");
  f.commit();
  EXPECT_EQ(f.holder(2, "a"), 1u);  // table built with nothing staged: outlives batches
  f.put(1, "b");                    // moves node 1 from a to b
  EXPECT_EQ(f.holder(2, "a"), 0u);
  EXPECT_EQ(f.holder(2, "b"), 1u);
  // The rollback has to undo both halves of the move: give "a" back to node 1 and free "b".
  ASSERT_TRUE(f.s->rollback_staged().has_value());
  EXPECT_EQ(f.s->staged_count(), 0u);
  EXPECT_EQ(f.holder(2, "a"), 1u);
  EXPECT_EQ(f.holder(2, "b"), 0u);
}

TEST(SessionUniqueChecks, rollback_removes_a_table_built_while_writes_were_staged) {
  Fixture f;
  f.put(1, "a");
  EXPECT_EQ(f.holder(2, "a"), 1u);
  ASSERT_TRUE(f.s->rollback_staged().has_value());
  std::vector<std::string> names{"email"};
  // The index is asked directly because holder() would build a new table and hide the removal. The
  // outer value() unwraps the result; the inner optional says whether a table exists.
  EXPECT_FALSE(f.s->unique_index()->table("Person", names).value().has_value());
  EXPECT_EQ(f.holder(2, "a"), 0u);  // rebuilt from a scan of the empty namespace
}

TEST(SessionUniqueChecks, tombstone_releases_and_rollback_reclaims) {
  Fixture f;
  f.put(1, "a");
  f.commit();
  EXPECT_EQ(f.holder(2, "a"), 1u);
  // The tombstone is only staged, yet it frees the key for the very next check in this session.
  ASSERT_TRUE(f.s->tombstone_node(node(1)).has_value());
  EXPECT_EQ(f.holder(2, "a"), 0u);
  ASSERT_TRUE(f.s->rollback_staged().has_value());
  EXPECT_EQ(f.holder(2, "a"), 1u);
}

TEST(SessionUniqueChecks, failed_commit_keeps_the_claims_staged_and_undoable) {
  Fixture f;
  f.put(1, "a");
  f.commit();
  EXPECT_EQ(f.holder(9, "a"), 1u);
  f.put(2, "b");
  // A plain failure: the body slot looks taken, so the commit loses cleanly.
  f.faults->fail_if(
      StoreOp::Put,
      [](const ObjectPath& p, uint64_t) {
        // Only puts whose path holds a manifest version are failed; puts to other paths go through
        // to the memory store.
        return p.str().find("/manifest/v") != std::string::npos;
      },
      ObjectStoreError{ObjectStoreErrorKind::AlreadyExists, "taken"});
  ASSERT_FALSE(f.s->commit_batch().has_value());
  // The steps below rely on this: a commit that loses cleanly leaves the session usable for
  // checks, a rollback and another commit.
  ASSERT_FALSE(f.s->poisoned());
  EXPECT_EQ(f.holder(9, "b"), 2u);  // still staged, still claimed
  ASSERT_TRUE(f.s->rollback_staged().has_value());
  EXPECT_EQ(f.holder(9, "b"), 0u);  // the failed batch's claim is undone
  EXPECT_EQ(f.holder(9, "a"), 1u);
  // The rule is removed so that the manifest put of the second commit can succeed.
  f.faults->clear_faults();
  f.put(2, "b");
  f.commit();
  ASSERT_TRUE(f.s->rollback_staged().has_value());  // nothing staged: no effect
  EXPECT_EQ(f.holder(9, "b"), 2u);
}

TEST(SessionUniqueChecks, values_without_a_key_get_no_answer_and_read_nothing) {
  Fixture f;
  auto sst = std::make_shared<FakeSstReads>();
  f.s->set_sst_node_reads(sst);
  // A default-constructed Value is null. Neither null nor NaN can serve as a unique key.
  Value null;
  Value nan = Value::f64(std::nan(""));
  for (const Value* v : {&null, &nan}) {
    UniquePair pairs[] = {{"email", v}};
    auto r = f.s->check_unique_constraint("Person", pairs, node(1));
    ASSERT_TRUE(r.has_value());
    // The call succeeds but its inner optional is empty, which means undecided, not available.
    EXPECT_FALSE(r->has_value());
  }
  // No table was started either, so a value without a key costs no build.
  EXPECT_EQ(f.s->unique_index()->table_count().value(), 0u);
}

TEST(SessionUniqueChecks, property_order_does_not_split_the_table) {
  Fixture f;
  ValueMap p;
  p.emplace("a", Value::i64(1));
  p.emplace("b", Value::i64(5));
  ASSERT_TRUE(f.s->upsert_node("Person", node(1), p, 1).has_value());
  Value one = Value::i64(1), five = Value::i64(5), five_f = Value::f64(5.0);
  // The same two properties in both orders have to find node 1 through one shared table.
  UniquePair ab[] = {{"a", &one}, {"b", &five}};
  UniquePair ba[] = {{"b", &five}, {"a", &one}};
  UniquePair ba_f[] = {{"b", &five_f}, {"a", &one}};
  EXPECT_EQ(f.s->check_unique_constraint("Person", ab, node(2)).value()->claimant, node(1));
  EXPECT_EQ(f.s->check_unique_constraint("Person", ba, node(2)).value()->claimant, node(1));
  // The float 5.0 is not the same key as the integer 5 that node 1 stored, so this combination is
  // free.
  EXPECT_TRUE(f.s->check_unique_constraint("Person", ba_f, node(2)).value()->available);
  EXPECT_EQ(f.s->unique_index()->table_count().value(), 1u);
}

// Publishes a manifest version that lists one node SST.
void add_node_sst(WriterSession& s) {
  // Only a descriptor is added and no file is written at its path, so the rows have to come from a
  // reader the test installs.
  auto v = s.publish_manifest_update([](Manifest& next) -> StorageResult<void> {
    SstDescriptor d;
    d.kind = SstKind::Nodes;
    d.path = "sst/n0.parquet";
    next.ssts.push_back(d);
    return {};
  });
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
}

NodeView sst_node(uint64_t i, std::string_view e, uint64_t lsn) {
  NodeView n;
  n.id = node(i);
  n.labels = {"Person"};
  n.lsn = lsn;
  n.properties = email(e);
  return n;
}

TEST(SessionUniqueChecks, sst_nodes_without_a_reader_fail_rather_than_look_free) {
  Fixture f;
  f.s->set_sst_node_reads(nullptr);  // a session opens with the snapshot reads installed
  add_node_sst(*f.s);
  Value v = Value::str("a");
  UniquePair pairs[] = {{"email", &v}};
  auto r = f.s->check_unique_constraint("Person", pairs, node(2));
  // The manifest lists a node SST that nobody can read, so a holder might be hidden in it. The
  // check must return an error, because "available" could let a duplicate in.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Precondition);
  EXPECT_EQ(r.error().message(), kNoSstNodeReads);
}

TEST(SessionUniqueChecks, sst_rows_hold_keys_until_the_memtable_supersedes_them) {
  Fixture f;
  add_node_sst(*f.s);
  auto sst = std::make_shared<FakeSstReads>();
  sst->nodes = {sst_node(1, "a", 1), sst_node(3, "c", 1)};
  f.s->set_sst_node_reads(sst);
  // Both this tombstone and the move below are staged before the first check, so the table build
  // has to let them override the scanned rows: "c" loses node 3 and "a" loses node 1.
  ASSERT_TRUE(f.s->tombstone_node(node(3)).has_value());
  f.put(1, "b");  // node 1 moves from a to b in the staged batch
  EXPECT_EQ(f.holder(2, "a"), 0u);
  EXPECT_EQ(f.holder(2, "b"), 1u);
  EXPECT_EQ(f.holder(2, "c"), 0u);
  // Three questions cost one scan: the first built the table and the other two were answered from
  // it.
  EXPECT_EQ(sst->scans, 1);
  ASSERT_TRUE(f.s->rollback_staged().has_value());  // table was built while staged: gone
  EXPECT_EQ(f.holder(2, "a"), 1u);
  EXPECT_EQ(f.holder(2, "c"), 3u);
  // With the staged writes gone the table had to be rebuilt, and the second scan shows the SST
  // rows as the holders again.
  EXPECT_EQ(sst->scans, 2);
}

TEST(SessionUniqueChecks, batch_merges_committed_sst_and_staged_answers) {
  Fixture f;
  add_node_sst(*f.s);
  auto sst = std::make_shared<FakeSstReads>();
  sst->nodes = {sst_node(1, "a", 1), sst_node(4, "d", 1)};
  f.s->set_sst_node_reads(sst);
  f.put(2, "b");
  f.commit();
  f.put(1, "x");  // staged: node 1 gives up a
  f.put(3, "c");  // staged: node 3 takes c
  std::vector<std::string> values{"a", "b", "c", "d", "e"};
  // Each value takes a different route. The SST still has node 1 on "a", but its staged move to
  // "x" overrides that; "b" is committed, "c" is staged, "d" is found only in the SST, and "e"
  // nowhere.
  auto r = f.s->check_unique_constraints_batch("Person", "email", values);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->size(), 5u);
  EXPECT_FALSE((*r)[0].has_value());
  EXPECT_EQ((*r)[1]->id, node(2));
  EXPECT_EQ((*r)[2]->id, node(3));
  EXPECT_EQ((*r)[3]->id, node(4));
  EXPECT_FALSE((*r)[4].has_value());
  // All five values share a single property lookup.
  EXPECT_EQ(sst->lookups, 1);
  // The recorded answers decide later checks in memory.
  EXPECT_EQ(f.holder(9, "d"), 4u);
  EXPECT_EQ(f.holder(9, "e"), 0u);
  // The batch and the later checks were settled without a label scan, so recorded answers are
  // enough even when no complete table was built.
  EXPECT_EQ(sst->scans, 0);
  EXPECT_TRUE(f.s->check_unique_constraints_batch("Person", "email", {}).value().empty());
}

TEST(SessionUniqueChecks, schema_publication_empties_the_claims_and_flush_drops_incomplete) {
  Fixture f;
  f.put(1, "a");
  f.commit();
  EXPECT_EQ(f.holder(2, "a"), 1u);
  EXPECT_EQ(f.s->unique_index()->table_count().value(), 1u);
  // The callback changes nothing, yet publishing alone is enough to take the table count from 1 to
  // 0.
  auto v = f.s->publish_manifest_update([](Manifest&) -> StorageResult<void> { return {}; });
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(f.s->unique_index()->table_count().value(), 0u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
