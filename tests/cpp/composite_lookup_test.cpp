// Node ids by property tuple: the composite indexes' answer equals the scan
// compared position by position; a writer snapshot answers from its claim
// tables and re-reads every claimant.
#include "storage/read/composite_lookup.h"

#include <gtest/gtest.h>

#include "storage/read/value_match.h"
#include "support/property_oracle.h"
#include "support/property_world.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

// Pairs each name with numbers that test equality across kinds: integer 1 and double 1.0, and true
// beside them.
std::vector<std::vector<Value>> tuples() {
  std::vector<std::vector<Value>> out;
  for (const auto& n : world_names())
    for (const Value& a :
         {Value::i64(1), Value::f64(1.0), Value::i64(0), Value::f64(2.5), Value::boolean(true)})
      out.push_back({Value::str(n), a});
  // An integer in the name position, where the other tuples all hold a string.
  out.push_back({Value::i64(1), Value::i64(1)});
  return out;
}

// Checks both lookups against a full scan for each label, the empty one included. The scan tests
// the two properties separately through holds_value, so it does not depend on how a tuple is
// encoded as a key.
void expect_tuples_match(const Snapshot& snap, const std::string& where) {
  const std::vector<std::string> props = {"name", "age"};
  for (const char* label : {"Person", "City", ""}) {
    for (const auto& t : tuples()) {
      const std::string at =
          where + " " + label + " (" + t[0].debug_string() + ", " + t[1].debug_string() + ")";
      const auto expected = ids_of(scan_where(snap, label, [&](const NodeView& n) {
        return holds_value(n, "name", t[0]) && holds_value(n, "age", t[1]);
      }));
      // The result has two layers: the outer one reports failure, the inner one is empty when the
      // index declines to answer.
      auto ids = indexed_node_ids_by_property_tuple(snap, label, props, t);
      ASSERT_TRUE(ids.has_value()) << at << ": " << ids.error().to_string();
      // Declining is allowed here, so only a given answer is compared. That an index does answer
      // is asserted in the next test.
      if (*ids) {
        EXPECT_EQ(**ids, expected) << at;
      }
      // This lookup has no way to decline: it must return the scan's nodes even for tuples where
      // the indexed one gave no answer.
      auto nodes = find_nodes_by_property_tuple(snap, label, props, t);
      ASSERT_TRUE(nodes.has_value()) << at;
      EXPECT_EQ(ids_of(*nodes), expected) << at;
    }
  }
}

TEST(CompositeLookup, tuples_equal_the_scan_compared_by_position) {
  for (uint64_t seed = 121; seed <= 124; ++seed) {
    PropertyWorld w(seed);
    w.build_layers();
    expect_tuples_match(*w.snapshot(), "seed " + std::to_string(seed));
    // Stages changes on top of the built layers and repeats the comparison on a snapshot taken
    // after them.
    w.stage_random(10);
    expect_tuples_match(*w.staged_snapshot(), "staged seed " + std::to_string(seed));
  }
}

TEST(CompositeLookup, declines_where_no_composite_index_can_answer) {
  PropertyWorld w(131);
  w.build_layers();
  auto snap = w.snapshot();
  const std::vector<Value> two = {Value::str("a"), Value::i64(1)};
  const std::vector<std::string> reversed = {"age", "name"};
  const std::vector<std::string> one = {"name"};
  const std::vector<std::string> ok = {"name", "age"};
  // The same two properties in the other order, with the values swapped to match, so only the
  // order of the property list can make the index decline.
  auto r = indexed_node_ids_by_property_tuple(*snap, "Person", reversed,
                                              std::vector<Value>{Value::i64(1), Value::str("a")});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value()) << "(age, name) is not declared";
  auto single =
      indexed_node_ids_by_property_tuple(*snap, "Person", one, std::vector<Value>{Value::str("a")});
  ASSERT_TRUE(single.has_value());
  EXPECT_FALSE(single->has_value());
  // A null element is not a reason to decline: the answer is present and empty, since no node can
  // match it.
  auto nulls = indexed_node_ids_by_property_tuple(
      *snap, "Person", ok, std::vector<Value>{Value::str("a"), Value::null()});
  ASSERT_TRUE(nulls.has_value() && nulls->has_value());
  EXPECT_TRUE((*nulls)->empty());
  auto answered = indexed_node_ids_by_property_tuple(*snap, "Person", ok, two);
  ASSERT_TRUE(answered.has_value());
  EXPECT_TRUE(answered->has_value()) << "every SST carries the composite index";
  // With the side objects removed, a snapshot taken afterwards must decline without an error, so
  // that a caller can still fall back to reading the nodes.
  for (const auto& o : w.side_objects()) w.remove(o.path);
  auto gone = indexed_node_ids_by_property_tuple(*w.snapshot(), "Person", ok, two);
  ASSERT_TRUE(gone.has_value()) << gone.error().to_string();
  EXPECT_FALSE(gone->has_value());
}

// A claim table that names a node whose current record no longer holds the
// tuple (planted here) must not make that node an answer.
TEST(CompositeLookup, staged_claims_are_re_read) {
  // Node 1 is committed with (a, x) and does match the tuple. Node 2 is only staged, has name b
  // and no age, and must not be returned.
  PropertyWorld w(141);
  ValueMap p;
  p.emplace("name", Value::str("a"));
  p.emplace("age", Value::str("x"));
  PropertyWorld::check(w.s->upsert_node("Person", world_id(1), p, 1));
  w.commit();
  ValueMap q;
  q.emplace("name", Value::str("b"));
  PropertyWorld::check(w.s->upsert_node("Person", world_id(2), q, 1));  // staged
  const std::vector<std::string> props = {"name", "age"};
  const Value a = Value::str("a");
  const Value x = Value::str("x");
  const Value* refs[] = {&a, &x};
  // Both nodes claim the key of (a, x), although only node 1 holds those values. The claim of node
  // 2 stands for one that its record no longer supports.
  UniqueClaims stale;
  stale.claim_key(world_id(2), *unique_key_of_values(refs));
  stale.claim_key(world_id(1), *unique_key_of_values(refs));
  // The planted table goes in before the staged snapshot is taken, so the lookup below meets the
  // stale claim.
  ASSERT_TRUE(w.s->unique_index()->install_complete("Person", props, stale, true).has_value());
  auto got = indexed_node_ids_by_property_tuple(*w.staged_snapshot(), "Person", props,
                                                std::vector<Value>{a, x});
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_TRUE(got->has_value());
  // Exactly node 1: the false claim is dropped, and it does not hide the true one either.
  EXPECT_EQ(**got, std::vector<NodeId>{world_id(1)});
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
