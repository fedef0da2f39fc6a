#include "storage/read/memtable_property_index.h"

#include <gtest/gtest.h>

#include "core/write_record.h"
#include "support/mem_property_index_util.h"

namespace tavrin {
namespace {

using testing::contents;
using testing::IndexContents;
using testing::well_formed;

NodeId node(uint64_t i) { return NodeId::from_halves(0x6000, i); }

// A memtable and a staged overlay written directly; label ids 0 = A, 1 = B.
struct Tables {
  LabelDict dict = LabelDict::from_names({"A", "B"});
  Memtable memtable;
  Memtable staged;
  uint64_t lsn = 1;

  void upsert(Memtable& t, uint64_t i, std::vector<uint32_t> label_ids,
              std::optional<Value> p = std::nullopt) {
    NodeWriteRecord r;
    r.labels = std::move(label_ids);
    if (p) r.properties.emplace("p", std::move(*p));
    t.insert(MemKey::node(node(i)), lsn++,
             WriteValue::upsert(SharedBytes::from_string(r.to_json())));
  }
  void tombstone(Memtable& t, uint64_t i) {
    t.insert(MemKey::node(node(i)), lsn++, WriteValue::tombstone());
  }
  StorageResult<std::shared_ptr<const MemPropertyIndex>> build(const CachePin& pin,
                                                               std::string_view label,
                                                               bool with_staged = false) {
    return memtable_nodes_by_property(memtable, with_staged ? &staged : nullptr, dict, pin, label,
                                      "p");
  }
};

TEST(MemtableNodesByProperty, lists_indexable_values_of_the_label_by_key) {
  Tables t;
  t.upsert(t.memtable, 1, {0}, Value::str("x"));
  t.upsert(t.memtable, 2, {0, 1}, Value::str("x"));
  t.upsert(t.memtable, 3, {0}, Value::i64(1));
  t.upsert(t.memtable, 4, {0}, Value::null());
  t.upsert(t.memtable, 5, {0}, Value::list({Value::str("x")}));
  t.upsert(t.memtable, 6, {0});                    // no p
  t.upsert(t.memtable, 7, {1}, Value::str("x"));   // other label
  t.upsert(t.memtable, 8, {}, Value::f64(1.0));    // no label
  t.tombstone(t.memtable, 9);
  const std::string one = "n:bff0000000000000";
  struct Case {
    const char* label;
    IndexContents want;
  };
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
  t.upsert(t.memtable, 1, {0}, Value::str("a"));
  t.upsert(t.staged, 1, {0}, Value::str("b"));  // restaged with another value
  t.upsert(t.memtable, 2, {0}, Value::str("a"));
  t.tombstone(t.staged, 2);                    // deleted in the batch
  auto engine = EngineState::create();
  auto r = t.build(engine->pin_for_snapshot(true), "A", true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(contents(**r), (IndexContents{{"a", {node(1), node(2)}}, {"b", {node(1)}}}));
  EXPECT_TRUE(engine->memtable_property_index()->empty());  // staged builds are never stored
}

TEST(MemtableNodesByProperty, committed_pin_stores_its_build_and_answers_from_it) {
  Tables t;
  t.upsert(t.memtable, 1, {0}, Value::str("a"));
  auto engine = EngineState::create();
  CachePin pin = engine->pin_for_snapshot();
  auto first = t.build(pin, "A");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(engine->memtable_property_index()->get({"A", "p"}), *first);
  t.upsert(t.memtable, 2, {0}, Value::str("a"));  // not seen: the stored index answers
  auto second = t.build(pin, "A");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);

  // A committed pin given a non-empty staged overlay does not share the result.
  t.upsert(t.staged, 3, {0}, Value::str("a"));
  auto with_staged = t.build(pin, "B", true);
  ASSERT_TRUE(with_staged.has_value());
  EXPECT_EQ(engine->memtable_property_index()->get({"B", "p"}), nullptr);
}

TEST(MemtableNodesByProperty, undecodable_record_fails_and_stores_nothing) {
  Tables t;
  t.upsert(t.memtable, 1, {0}, Value::str("a"));
  t.memtable.insert(MemKey::node(node(2)), 9,
                    WriteValue::upsert(SharedBytes::copy_of(std::string_view("{\"labels\":"))));
  auto engine = EngineState::create();
  auto r = t.build(engine->pin_for_snapshot(), "A");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Json);
  EXPECT_TRUE(engine->memtable_property_index()->empty());
}

}  // namespace
}  // namespace tavrin
