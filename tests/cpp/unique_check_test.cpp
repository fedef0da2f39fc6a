/*
 * Checks the uniqueness test that runs before a write, both for one node and for a batch of
 * values, against an index held in memory and fake reads of the stored data. A single check that
 * the index can't decide scans the label once and installs a complete table, so later checks need
 * no read. The batch form looks all values up in one call, merges the staged writes over the
 * answers and records the result in the index. The fixture keeps the staged batch and the index in
 * step, since a write must reach both, and a rollback has to undo both. Counting the reads and the
 * tables shows which path answered.
 */
#include "storage/ingest/unique_check.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/text_format.h"
#include "core/write_record.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// Only the last byte varies, so ids differ exactly when n differs. The tie-break test also needs
// id_of(3) to sort before id_of(9).
NodeId id_of(uint8_t n) {
  NodeId::Bytes b{};
  b[15] = n;
  return NodeId(b);
}

// The LSN decides which of two holders of a value wins in the batch check; single checks here
// leave it at 1.
NodeView node(uint8_t n, std::string label, ValueMap props, uint64_t lsn = 1) {
  NodeView v;
  v.id = id_of(n);
  v.labels = {std::move(label)};
  v.lsn = lsn;
  v.properties = std::move(props);
  return v;
}

// Reads answered from fixed data, counting calls.
class FakeReads final : public UniqueCheckReads {
 public:
  std::vector<NodeView> scan_result;  // what a label scan with staged writes returns
  // Keyed by the value text alone. The lookup ignores its label and property arguments, so a test
  // can describe only one label and property at a time.
  std::map<std::string, NodeView> committed_by_value;  // batch lookup answers
  // When set, both reads return this error, after the call has been counted.
  std::optional<StorageError> fail;
  int scans = 0;
  int lookups = 0;

  // Nothing staged is merged in here: a test that stages nodes has to put the merged view into
  // scan_result itself.
  StorageResult<std::vector<NodeView>> scan_label_with_staged(std::string_view label) override {
    ++scans;
    if (fail) return std::unexpected(*fail);
    std::vector<NodeView> out;
    for (const NodeView& v : scan_result)
      if (std::find(v.labels.begin(), v.labels.end(), label) != v.labels.end()) out.push_back(v);
    return out;
  }
  StorageResult<std::vector<std::optional<NodeView>>> batch_lookup_nodes_by_property(
      std::string_view, std::string_view, std::span<const std::string> values) override {
    ++lookups;
    if (fail) return std::unexpected(*fail);
    std::vector<std::optional<NodeView>> out;
    // Gives one answer per value in the order asked, nullopt where nobody holds it, so answers can
    // be paired with values by position.
    for (const std::string& v : values) {
      auto it = committed_by_value.find(v);
      out.push_back(it == committed_by_value.end() ? std::nullopt
                                                   : std::optional<NodeView>(it->second));
    }
    return out;
  }
};

struct Fixture {
  UniqueIndex index;
  FakeReads reads;
  StagedBatch staged;
  // The tests pass label ids by position: 0 is Person, 1 is City, and 7 has no name.
  LabelDict labels = LabelDict::from_names({"Person", "City"});
  // Starts above the LSNs 5 to 7 of the committed nodes in the merge test, so staged writes win
  // there.
  uint64_t next_lsn = 100;

  // Stages a node upsert and claims it, as the session's upsert does.
  void upsert(uint8_t n, std::vector<uint32_t> label_ids, ValueMap props) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    NodeWriteRecord rec{props, 0, label_ids};
    ASSERT_TRUE(staged.stage(node_upsert_entry(id_of(n), rec.to_json(), next_lsn++)));
    // The staged record carries label ids while the index wants names. An id without a name is
    // left out of the claim but stays in the record, which the unknown label test depends on.
    std::vector<std::string_view> names;
    for (uint32_t l : label_ids)
      if (auto name = labels.name_of(l)) names.push_back(*name);
    ASSERT_TRUE(index.claim_node(id_of(n), names, props));
  }
  // Both steps are needed: the tombstone hides the committed node from the batch merge, and the
  // release frees its key in the tables already built.
  void tombstone(uint8_t n) {
    ASSERT_TRUE(staged.stage(node_tombstone_entry(id_of(n), next_lsn++)));
    ASSERT_TRUE(index.release_node(id_of(n)));
  }
  StorageResult<std::optional<ClaimProbe>> check(std::vector<UniquePair> pairs,
                                                 std::optional<NodeId> asking) {
    // The last argument tells the index whether a table built by this call may contain staged
    // writes, in which case a rollback must drop it.
    return check_unique_constraint(index, reads, "Person", pairs, asking, staged.has_node_writes());
  }
};

TEST(UniqueCheck, values_without_a_key_give_no_answer_and_read_nothing) {
  Fixture f;
  Value null, list = Value::list({}), nan = Value::f64(std::numeric_limits<double>::quiet_NaN());
  Value vec = Value::vec({1.0f}), map = Value::map({}), ok = Value::str("x");
  // One value without a key is enough to void the whole combination, even though "name" has a
  // usable one. That is a success with an empty answer, not an error.
  for (const Value* v : {&null, &list, &nan, &vec, &map}) {
    auto r = f.check({{"email", v}, {"name", &ok}}, id_of(1));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  auto r = f.check({{"email", nullptr}}, id_of(1));  // missing property
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(f.reads.scans, 0);
  EXPECT_EQ(*f.index.table_count(), 0u);
}

TEST(UniqueCheck, one_scan_builds_a_table_shared_by_any_property_order) {
  Fixture f;
  f.reads.scan_result = {node(1, "Person", {{"a", Value::str("x")}, {"b", Value::i64(1)}}),
                         node(2, "City", {{"a", Value::str("y")}, {"b", Value::i64(2)}})};
  Value x = Value::str("x"), one = Value::i64(1), y = Value::str("y"), two = Value::i64(2);
  auto r = f.check({{"b", &one}, {"a", &x}}, id_of(3));
  ASSERT_TRUE(r && *r);
  // The probe names the node that already holds the combination.
  EXPECT_EQ(**r, (ClaimProbe{false, id_of(1)}));
  // Node 1 asks about its own values. The asking node is not a conflict with itself, so the answer
  // is the default ClaimProbe, which means no other holder.
  r = f.check({{"a", &x}, {"b", &one}}, id_of(1));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, ClaimProbe{});
  r = f.check({{"a", &y}, {"b", &two}}, id_of(3));  // a City node does not count
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, ClaimProbe{});
  // One scan and one table for three checks show that the swapped property order in the first call
  // found the same table.
  EXPECT_EQ(f.reads.scans, 1);
  EXPECT_EQ(*f.index.table_count(), 1u);
}

TEST(UniqueCheck, integer_and_float_under_one_constraint_do_not_conflict) {
  Fixture f;
  f.reads.scan_result = {node(1, "Person", {{"n", Value::i64(5)}})};
  // The number is equal to node 1's integer, but the type is part of the key, so 5 and 5.0 can
  // coexist.
  Value five_f = Value::f64(5.0);
  auto r = f.check({{"n", &five_f}}, id_of(2));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, ClaimProbe{});
}

TEST(UniqueCheck, second_writer_of_a_value_is_told_the_first_even_within_one_batch) {
  Fixture f;
  // Both writes staged; the scan sees the staged batch (node 1 holds "x").
  Value x = Value::str("x");
  // No table exists yet, so these claims leave no trace in the index. The first check has to learn
  // of both nodes from the scan.
  f.upsert(1, {0}, {{"email", x}});
  f.upsert(2, {0}, {{"email", x}});
  f.reads.scan_result = {node(1, "Person", {{"email", x}}), node(2, "Person", {{"email", x}})};
  auto r = f.check({{"email", &x}}, id_of(2));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, (ClaimProbe{false, id_of(1)}));
  // The answer depends on who asks: node 2 was told of node 1, and node 1 is now told of node 2.
  r = f.check({{"email", &x}}, id_of(1));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, (ClaimProbe{false, id_of(2)}));
  // Node 1 writing again its own value, once node 2 moved away, is fine.
  Value z = Value::str("z");
  // The table exists by now, so this claim moves node 2 from x to z in memory. The scan data still
  // shows x for both nodes, so the next check passes only if it doesn't read again.
  f.upsert(2, {0}, {{"email", z}});
  r = f.check({{"email", &x}}, id_of(1));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, ClaimProbe{});
}

TEST(UniqueCheck, failed_scan_is_returned_and_installs_nothing) {
  Fixture f;
  f.reads.fail = StorageError::timeout();
  Value x = Value::str("x");
  auto r = f.check({{"email", &x}}, id_of(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Timeout);
  // A table left behind by a failed scan would make unread values look free, so none may be
  // installed.
  EXPECT_EQ(*f.index.table_count(), 0u);
}

TEST(UniqueCheck, rollback_returns_the_claims_to_before_the_batch) {
  Fixture f;
  Value x = Value::str("x");
  f.reads.scan_result = {};                     // nothing committed
  auto r = f.check({{"email", &x}}, id_of(2));  // builds the table before the batch
  // An empty scan still gives a complete table, in which a value that isn't listed is free.
  ASSERT_TRUE(r && *r && (*r)->available);
  f.upsert(1, {0}, {{"email", x}});
  r = f.check({{"email", &x}}, id_of(2));
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE((*r)->available);
  // One call has to clear the batch, its overlay and flag, and the claims in the index; the checks
  // below look at each.
  ASSERT_TRUE(rollback_staged(f.staged, f.index));
  EXPECT_TRUE(f.staged.empty());
  EXPECT_FALSE(f.staged.has_node_writes());
  EXPECT_EQ(f.staged.overlay().len(), 0u);
  r = f.check({{"email", &x}}, id_of(2));
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->available);
  EXPECT_EQ(f.reads.scans, 1);  // the table built before the batch survived
}

TEST(UniqueCheck, rollback_drops_a_table_built_while_node_writes_were_staged) {
  Fixture f;
  Value x = Value::str("x");
  f.upsert(1, {0}, {{"email", x}});
  f.reads.scan_result = {node(1, "Person", {{"email", x}})};
  // This scan includes the uncommitted node 1, so the table can't be turned back into a committed
  // state and must go with the batch.
  ASSERT_TRUE(f.check({{"email", &x}}, id_of(2)));
  EXPECT_EQ(*f.index.table_count(), 1u);
  ASSERT_TRUE(rollback_staged(f.staged, f.index));
  EXPECT_EQ(*f.index.table_count(), 0u);
  // Nothing staged: rolling back again changes nothing.
  ASSERT_TRUE(rollback_staged(f.staged, f.index));
  EXPECT_TRUE(f.staged.empty());
}

std::vector<std::string> strings(std::initializer_list<const char*> l) {
  // The braces pick the iterator range constructor, because a pointer to a const char* can't
  // become a string.
  return {l.begin(), l.end()};
}

TEST(UniqueCheck, batch_of_no_values_reads_and_records_nothing) {
  Fixture f;
  auto r =
      check_unique_constraints_batch(f.index, f.reads, f.staged, f.labels, "Person", "email", {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(f.reads.lookups, 0);
  EXPECT_EQ(*f.index.table_count(), 0u);
}

TEST(UniqueCheck, batch_merges_staged_writes_over_committed_answers) {
  Fixture f;
  Value a = Value::str("a"), b = Value::str("b"), c = Value::str("c");
  // The LSNs 5, 6 and 7 lie below those of the staged writes, which run from 100 to 104 in call
  // order. For c, node 4 has 102 and beats node 3 with 7.
  f.reads.committed_by_value = {{"a", node(1, "Person", {{"email", a}}, 5)},
                                {"b", node(2, "Person", {{"email", b}}, 6)},
                                {"c", node(3, "Person", {{"email", c}}, 7)}};
  f.tombstone(1);                                  // a's holder deleted
  f.upsert(2, {0}, {{"email", Value::str("q")}});  // b's holder moved away
  f.upsert(4, {0}, {{"email", c}});                // c now also staged by node 4
  f.upsert(5, {1}, {{"email", Value::str("d")}});  // another label: not a candidate
  f.upsert(6, {0}, {{"email", Value::str("d")}});  // d taken by a staged node
  // c appears twice, so the result must have six entries, lined up with the input and not with the
  // distinct values.
  std::vector<std::string> values = strings({"a", "b", "c", "d", "e", "c"});
  auto r = check_unique_constraints_batch(f.index, f.reads, f.staged, f.labels, "Person", "email",
                                          values);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 6u);
  EXPECT_FALSE((*r)[0]);
  EXPECT_FALSE((*r)[1]);
  ASSERT_TRUE((*r)[2]);
  EXPECT_EQ((*r)[2]->id, id_of(4));  // the staged write has the larger LSN
  // The staged record holds label id 0, so the name shows that the answer was translated through
  // the label dictionary.
  EXPECT_EQ((*r)[2]->labels, std::vector<std::string>{"Person"});
  ASSERT_TRUE((*r)[3]);
  EXPECT_EQ((*r)[3]->id, id_of(6));
  EXPECT_FALSE((*r)[4]);
  ASSERT_TRUE((*r)[5]);
  EXPECT_EQ((*r)[5]->id, id_of(4));  // a repeated value gets the same answer
  // All six values went into a single lookup call.
  EXPECT_EQ(f.reads.lookups, 1);

  // The answers are recorded: a create of "e" by node 9 is decided in memory.
  Value e = Value::str("e");
  UniqueKey key{*UniqueKeyPart::of(e)};
  std::vector<std::string> names = {"email"};
  auto probe = f.index.probe("Person", names, key, id_of(9));
  // An empty inner optional would mean undecided. Requiring it to be set proves that "e" was
  // recorded as looked up and found free.
  ASSERT_TRUE(probe && *probe);
  EXPECT_TRUE((*probe)->available);
  probe = f.index.probe("Person", names, UniqueKey{*UniqueKeyPart::of(c)}, id_of(9));
  ASSERT_TRUE(probe && *probe);
  // The recorded holder is the winner of the merge, node 4, and not the committed node 3.
  EXPECT_EQ(**probe, (ClaimProbe{false, id_of(4)}));
  // A rollback removes the table recorded while node writes were staged.
  ASSERT_TRUE(rollback_staged(f.staged, f.index));
  EXPECT_EQ(*f.index.table_count(), 0u);
}

TEST(UniqueCheck, batch_on_equal_lsns_prefers_the_smaller_node_id) {
  // A committed answer can carry the LSN of a staged write only in theory
  // (LSNs are unique), but the rule is total: equal LSNs, smaller id wins.
  Fixture f;
  // Makes the staged write take LSN 50, the same as the committed node 9, so only the ids 3 and 9
  // are left to decide.
  f.next_lsn = 50;
  f.reads.committed_by_value = {{"a", node(9, "Person", {{"email", Value::str("a")}}, 50)}};
  f.upsert(3, {0}, {{"email", Value::str("a")}});
  std::vector<std::string> values = strings({"a"});
  auto r = check_unique_constraints_batch(f.index, f.reads, f.staged, f.labels, "Person", "email",
                                          values);
  ASSERT_TRUE(r && (*r)[0]);
  EXPECT_EQ((*r)[0]->id, id_of(3));
}

TEST(UniqueCheck, batch_leaves_a_complete_table_alone) {
  Fixture f;
  f.reads.scan_result = {node(1, "Person", {{"email", Value::str("a")}})};
  Value a = Value::str("a");
  ASSERT_TRUE(f.check({{"email", &a}}, id_of(2)));  // complete table
  // Node 7 holds "zz" for the lookup but was not in the scan. If the batch recorded its answer,
  // the node would turn up in the table.
  f.reads.committed_by_value = {{"zz", node(7, "Person", {{"email", Value::str("zz")}})}};
  std::vector<std::string> values = strings({"zz"});
  ASSERT_TRUE(check_unique_constraints_batch(f.index, f.reads, f.staged, f.labels, "Person",
                                             "email", values));
  std::vector<std::string> names = {"email"};
  auto t = *f.index.table("Person", names);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->complete);
  // A complete table already answers for every value, so lookup answers must not be mixed into it.
  EXPECT_FALSE(t->node_keys.contains(id_of(7)));
}

TEST(UniqueCheck, batch_fails_on_staged_record_with_unknown_label_id) {
  Fixture f;
  // Id 7 has no name in the dictionary. The fixture claims the node under Person alone, so the
  // failure comes from reading the staged record.
  f.upsert(1, {0, 7}, {{"email", Value::str("a")}});
  std::vector<std::string> values = strings({"a"});
  auto r = check_unique_constraints_batch(f.index, f.reads, f.staged, f.labels, "Person", "email",
                                          values);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Invariant);
  EXPECT_EQ(r.error().message(), fill(kStagedUnknownLabel, {id_of(1).to_string(), "7"}));
  // The value "a" must not be recorded as answered when the merge could not be finished.
  EXPECT_EQ(*f.index.table_count(), 0u);
}

TEST(UniqueCheck, batch_lookup_failure_is_returned_and_records_nothing) {
  Fixture f;
  f.reads.fail = StorageError::cancelled();
  std::vector<std::string> values = strings({"a"});
  auto r = check_unique_constraints_batch(f.index, f.reads, f.staged, f.labels, "Person", "email",
                                          values);
  // The error passes through unchanged, and no value is marked as looked up, so a later check
  // can't mistake the failure for a free value.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Cancelled);
  EXPECT_EQ(*f.index.table_count(), 0u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
