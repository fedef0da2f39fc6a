// Lookups by a non-string value (numbers, booleans, NaN) against the full
// label scan: through the equality index where one holds numbers (a property
// declared Int64), and through the projected scan where none does (a unique
// property declared Utf8 that holds numbers, an unindexed one), in the
// memtable, after a flush, under memtable overrides and after compaction.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "storage/compaction/compaction_pass.h"
#include "storage/read/value_match.h"
#include "support/property_world.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

// The same values under three declarations: "num" Int64 unique (its
// equality side files hold numbers), "code" Utf8 unique (as a constraint made
// before any data declares it: its side files hold no numbers) and "plain"
// (no index).
Schema seek_schema(Schema base) {
  base.labels["Seek"] = LabelDef{"Seek",
                                 {world_property("num", DataTypeKind::Int64, true, false),
                                  world_property("code", DataTypeKind::Utf8, true, false),
                                  world_property("plain", DataTypeKind::Utf8, false, false)}};
  return base;
}

const std::vector<Value>& seek_values() {
  static const std::vector<Value> values = {
      Value::i64(1),   Value::f64(1.0),       Value::i64(2),
      Value::f64(2.5), Value::i64(-3),        Value::f64(-0.0),
      Value::i64(0),   Value::boolean(true),  Value::boolean(false),
      Value::str("1"), Value::i64(1LL << 53), Value::f64(std::numeric_limits<double>::quiet_NaN())};
  return values;
}

std::vector<NodeId> scan_ids(const Snapshot& snap, std::string_view label,
                             std::string_view property, const Value& value) {
  std::optional<std::string_view> scope;
  if (!label.empty()) scope = label;
  auto all = snap.scan_label(scope);
  EXPECT_TRUE(all.has_value()) << all.error().to_string();
  std::vector<NodeId> out;
  for (const auto& n : *all)
    if (holds_value(n, property, value)) out.push_back(n.id);
  return out;
}

void expect_seeks_match(const Snapshot& snap, const std::string& where) {
  std::vector<Value> probes = seek_values();
  probes.push_back(Value::i64(9));  // held by nobody
  probes.push_back(Value::f64((1LL << 53) + 1.0));
  for (const char* label : {"Seek", ""}) {
    for (const char* property : {"num", "code", "plain"}) {
      for (const Value& v : probes) {
        if (v.kind() == ValueKind::Str) continue;
        const std::string what = where + " " + label + "." + property + " = " + v.debug_string();
        const std::vector<NodeId> expected = scan_ids(snap, label, property, v);
        auto many = snap.lookup_nodes_by_property(label, property, v);
        ASSERT_TRUE(many.has_value()) << what << ": " << many.error().to_string();
        std::vector<NodeId> got;
        for (const auto& n : *many) {
          got.push_back(n.id);
          EXPECT_TRUE(holds_value(n, property, v)) << what;
        }
        EXPECT_EQ(got, expected) << what;
        auto one = snap.lookup_node_by_property(label, property, v);
        ASSERT_TRUE(one.has_value()) << what << ": " << one.error().to_string();
        EXPECT_EQ(*one ? std::optional<NodeId>((*one)->id) : std::nullopt,
                  expected.empty() ? std::nullopt : std::optional<NodeId>(expected[0]))
            << what;
      }
    }
  }
}

struct SeekWorld : PropertyWorld {
  explicit SeekWorld(uint64_t seed) : PropertyWorld(seed) {
    check(s->publish_manifest_update(seek_schema(s->manifest().manifest().schema)));
  }
  // Node i takes value i of the domain in every property (a unique value
  // stays unique), or, when `shift`, the next one.
  void write(uint64_t from, uint64_t to, size_t shift) {
    const auto& values = seek_values();
    for (uint64_t i = from; i < to; ++i) {
      const Value& v = values[(i + shift) % values.size()];
      ValueMap p;
      p.emplace("num", v);
      p.emplace("code", v);
      p.emplace("plain", v);
      check(s->upsert_node("Seek", world_id(i), p, 1));
    }
  }
};

TEST(NonStringPropertyLookup, index_route_and_projected_scan_equal_the_full_scan) {
  SeekWorld w(5);
  const uint64_t n = seek_values().size();
  w.write(0, n / 2, 0);
  w.commit();
  expect_seeks_match(*w.snapshot(), "memtable");
  w.flush();
  expect_seeks_match(*w.snapshot(), "flushed");
  w.write(n / 2, n, 0);
  w.commit();
  w.flush();
  // Memtable overrides over two SSTs: values moved, one node gone.
  PropertyWorld::check(w.s->tombstone_node(world_id(1)));
  PropertyWorld::check(w.s->tombstone_node(world_id(n / 2)));
  w.write(2, 4, 7);
  w.commit();
  expect_seeks_match(*w.snapshot(), "overridden");
  w.write(4, 5, 9);  // staged, seen by the writer's view only
  expect_seeks_match(*w.staged_snapshot(), "staged");
  w.commit();
  w.flush();
  auto pass = run_compaction_pass(*w.s);
  ASSERT_TRUE(pass.has_value()) << pass.error().to_string();
  ASSERT_TRUE(pass->applied);
  expect_seeks_match(*w.snapshot(), "compacted");
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
