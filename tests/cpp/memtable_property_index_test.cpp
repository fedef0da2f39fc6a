/*
 * Checks how memtable_nodes_by_property maps a property's values to node ids, and when the result
 * is stored for reuse. Each test fills the memtable, and sometimes the staged table, then builds
 * through Tables::build with a cache pin. The tests then compare the contents with the expected
 * lists, or ask the engine's index cache what it kept. The pin and the staged overlay together
 * decide whether a build is stored.
 */
#include "storage/read/memtable_property_index.h"

#include <gtest/gtest.h>

#include "support/mem_property_index_util.h"
#include "support/node_tables.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::contents;
using testing::IndexContents;
using testing::well_formed;

NodeId node(uint64_t i) { return NodeId::from_halves(0x6000, i); }
ValueMap p(Value v) { return testing::one_property("p", std::move(v)); }

struct Tables : testing::NodeTables {
  StorageResult<std::shared_ptr<const MemPropertyIndex>> build(const CachePin& pin,
                                                               std::string_view label,
                                                               bool with_staged = false) {
    // The staged table is passed only on request; otherwise the build gets a null pointer and
    // reads the memtable alone. The property is fixed to "p", so cache keys in these tests differ
    // only by label.
    return memtable_nodes_by_property(memtable, with_staged ? &staged : nullptr, dict, pin, label,
                                      "p");
  }
};

TEST(MemtableNodesByProperty, lists_indexable_values_of_the_label_by_key) {
  Tables t;
  t.upsert(t.memtable, node(1), {0}, p(Value::str("x")));
  t.upsert(t.memtable, node(2), {0, 1}, p(Value::str("x")));
  t.upsert(t.memtable, node(3), {0}, p(Value::i64(1)));
  t.upsert(t.memtable, node(4), {0}, p(Value::null()));
  t.upsert(t.memtable, node(5), {0}, p(Value::list({Value::str("x")})));
  t.upsert(t.memtable, node(6), {0});                      // no p
  t.upsert(t.memtable, node(7), {1}, p(Value::str("x")));  // other label
  t.upsert(t.memtable, node(8), {}, p(Value::f64(1.0)));   // no label
  t.tombstone(t.memtable, node(9));
  // The integer 1 of node 3 and the double 1.0 of node 8 share this key, so equal numbers of
  // either type land in one list.
  const std::string one = "n:bff0000000000000";
  struct Case {
    const char* label;
    IndexContents want;
  };
  // The empty label takes nodes of any label and also node 8, which has none. An unknown label
  // gives an empty index, not an error. Nodes 4, 5, 6 and 9 appear in no case: a null, a list, a
  // missing property and a tombstone add no entry.
  const Case cases[] = {
      {"A", {{"x", {node(1), node(2)}}, {one, {node(3)}}}},
      {"B", {{"x", {node(2), node(7)}}}},
      {"", {{"x", {node(1), node(2), node(7)}}, {one, {node(3), node(8)}}}},
      {"Unknown", {}},
  };
  for (const Case& c : cases) {
    auto r = t.build(CachePin(), c.label);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(contents(**r), c.want) << c.label;
    EXPECT_TRUE(well_formed(**r)) << c.label;
  }
}

TEST(MemtableNodesByProperty, staged_pass_adds_candidates_without_merging) {
  Tables t;
  t.upsert(t.memtable, node(1), {0}, p(Value::str("a")));
  t.upsert(t.staged, node(1), {0}, p(Value::str("b")));  // restaged with another value
  t.upsert(t.memtable, node(2), {0}, p(Value::str("a")));
  t.tombstone(t.staged, node(2));  // deleted in the batch
  auto engine = EngineState::create();
  auto r = t.build(engine->pin_for_snapshot(true), "A", true);
  ASSERT_TRUE(r.has_value());
  // Node 1 is listed under both its old and its staged value, and node 2 stays under "a" despite
  // its staged tombstone. The lists are therefore candidates, not final answers.
  EXPECT_EQ(contents(**r), (IndexContents{{"a", {node(1), node(2)}}, {"b", {node(1)}}}));
  EXPECT_TRUE(engine->memtable_property_index()->empty());  // staged builds are never stored
}

TEST(MemtableNodesByProperty, committed_pin_stores_its_build_and_answers_from_it) {
  Tables t;
  t.upsert(t.memtable, node(1), {0}, p(Value::str("a")));
  auto engine = EngineState::create();
  CachePin pin = engine->pin_for_snapshot();
  auto first = t.build(pin, "A");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(engine->memtable_property_index()->get({"A", "p"}), *first);
  t.upsert(t.memtable, node(2), {0}, p(Value::str("a")));  // not seen: the stored index answers
  auto second = t.build(pin, "A");
  ASSERT_TRUE(second.has_value());
  // This compares pointers, so it holds only if the second call returned the stored index without
  // building again.
  EXPECT_EQ(*second, *first);

  // A committed pin given a non-empty staged overlay does not share the result.
  t.upsert(t.staged, node(3), {0}, p(Value::str("a")));
  auto with_staged = t.build(pin, "B", true);
  ASSERT_TRUE(with_staged.has_value());
  // Label B is used because A is already stored; a null here shows that the staged build left no
  // entry.
  EXPECT_EQ(engine->memtable_property_index()->get({"B", "p"}), nullptr);
}

TEST(MemtableNodesByProperty, undecodable_record_fails_and_stores_nothing) {
  Tables t;
  t.upsert(t.memtable, node(1), {0}, p(Value::str("a")));
  t.memtable.insert(MemKey::node(node(2)), 9,
                    WriteValue::upsert(SharedBytes::copy_of(std::string_view("{\"labels\":"))));
  auto engine = EngineState::create();
  auto r = t.build(engine->pin_for_snapshot(), "A");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Json);
  // Node 1 decodes well, yet one bad record fails the whole build, so no partial index is left for
  // later readers.
  EXPECT_TRUE(engine->memtable_property_index()->empty());
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
