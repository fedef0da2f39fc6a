// Reads by property value against their oracle: every index-backed answer
// (side files, memtable property index, cached maps, transactional maps)
// equals the full label scan filtered by the value, on randomized worlds
// with stale postings, memtable overrides, tombstones, staged writes and
// damaged side files. Damage makes a read decline to the scan; it never
// makes it answer wrongly.
#include <gtest/gtest.h>

#include <algorithm>

#include "storage/read/value_match.h"
#include "support/property_world.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

std::vector<NodeView> oracle(const Snapshot& snap, std::string_view label,
                             std::string_view property, const Value& value) {
  std::optional<std::string_view> scope;
  if (!label.empty()) scope = label;
  auto all = snap.scan_label(scope);
  EXPECT_TRUE(all.has_value()) << all.error().to_string();
  std::vector<NodeView> out;
  for (auto& n : *all) {
    const bool hit = value.kind() == ValueKind::Str ? holds_string(n, property, value.as_str())
                                                    : holds_value(n, property, value);
    if (hit) out.push_back(std::move(n));
  }
  return out;
}

std::optional<NodeView> oracle_winner(const std::vector<NodeView>& views) {
  std::optional<NodeView> best;
  for (const auto& v : views)
    if (!best || v.lsn > best->lsn || (v.lsn == best->lsn && v.id < best->id)) best = v;
  return best;
}

std::vector<NodeId> ids_of(const std::vector<NodeView>& views) {
  std::vector<NodeId> out;
  for (const auto& v : views) out.push_back(v.id);
  return out;
}

std::optional<NodeId> id_of(const std::optional<NodeView>& v) {
  return v ? std::optional<NodeId>(v->id) : std::nullopt;
}

std::vector<Value> probe_values() {
  std::vector<Value> out;
  for (const auto& n : world_names()) out.push_back(Value::str(n));
  out.push_back(Value::str("missing"));
  for (int i = -2; i <= 4; ++i) out.push_back(Value::i64(i));
  out.push_back(Value::f64(1.0));
  out.push_back(Value::f64(0.5));
  out.push_back(Value::f64(-0.0));
  out.push_back(Value::boolean(true));
  out.push_back(Value::null());
  return out;
}

// Every lookup form over one snapshot against the oracle.
void expect_lookups_match(const Snapshot& snap, const std::string& where) {
  const std::vector<std::string> strings = [] {
    std::vector<std::string> s = world_names();
    s.push_back("missing");
    s.push_back("a");  // repeated
    return s;
  }();
  for (const char* label : {"Person", "City", ""}) {
    for (const char* property : {"name", "plain", "age"}) {
      const std::string at = where + " " + label + "." + property;
      for (const Value& v : probe_values()) {
        const std::string what = at + " = " + v.debug_string();
        const auto expected =
            v.is_null() ? std::vector<NodeView>() : oracle(snap, label, property, v);
        auto many = snap.lookup_nodes_by_property(label, property, v);
        ASSERT_TRUE(many.has_value()) << what << ": " << many.error().to_string();
        EXPECT_EQ(ids_of(*many), ids_of(expected)) << what;
        auto one = snap.lookup_node_by_property(label, property, v);
        ASSERT_TRUE(one.has_value()) << what << ": " << one.error().to_string();
        if (v.kind() == ValueKind::Str)
          EXPECT_EQ(id_of(*one), id_of(oracle_winner(expected))) << what;
        else
          EXPECT_EQ(id_of(*one), expected.empty() ? std::nullopt : std::optional(expected[0].id))
              << what;
      }
      // Batched forms, twice: the second call may answer from what the
      // first one cached.
      for (int round = 0; round < 2; ++round) {
        auto winners = snap.batch_lookup_nodes_by_property(label, property, strings);
        ASSERT_TRUE(winners.has_value()) << at << ": " << winners.error().to_string();
        auto multi = snap.batch_lookup_nodes_by_property_multi(label, property, strings);
        ASSERT_TRUE(multi.has_value()) << at << ": " << multi.error().to_string();
        auto any = snap.batch_lookup_nodes_by_property_any_label(property, strings);
        ASSERT_TRUE(any.has_value()) << at << ": " << any.error().to_string();
        ASSERT_EQ(winners->size(), strings.size());
        ASSERT_EQ(multi->size(), strings.size());
        ASSERT_EQ(any->size(), strings.size());
        for (size_t i = 0; i < strings.size(); ++i) {
          const auto expected = oracle(snap, label, property, Value::str(strings[i]));
          EXPECT_EQ(id_of((*winners)[i]), id_of(oracle_winner(expected))) << at << " " << i;
          EXPECT_EQ(ids_of((*multi)[i]), ids_of(expected)) << at << " " << i;
          EXPECT_EQ(ids_of((*any)[i]), ids_of(oracle(snap, "", property, Value::str(strings[i]))))
              << at << " " << i;
        }
      }
    }
  }
}

TEST(PropertyLookup, every_form_equals_the_filtered_scan) {
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    PropertyWorld w(seed);
    w.build_layers();
    const std::string at = "seed " + std::to_string(seed);
    expect_lookups_match(*w.snapshot(), at + " committed");
    // Staged writes: the writer's view answers from its transactional maps
    // and sees them; the committed view does not.
    w.stage_random(15);
    expect_lookups_match(*w.staged_snapshot(), at + " staged");
    expect_lookups_match(*w.snapshot(), at + " committed after staging");
  }
}

TEST(PropertyLookup, damaged_or_missing_side_files_decline_to_the_scan) {
  for (uint64_t seed = 11; seed <= 12; ++seed) {
    for (int damage = 0; damage < 4; ++damage) {
      PropertyWorld w(seed);
      w.build_layers();
      for (const auto& o : w.side_objects()) {
        // 0: paged copies gone (the whole-object files answer); 1: every
        // side object gone; 2: every checksummed (paged) object with a
        // flipped byte; 3: every side object cut in half. (A flipped byte
        // in a whole-object file that carries no checksum cannot be told
        // from data.)
        if (damage == 0 && o.paged) w.remove(o.path);
        if (damage == 1) w.remove(o.path);
        if (damage == 2 && o.paged) w.corrupt(o.path);
        if (damage == 3) w.corrupt(o.path, true);
      }
      expect_lookups_match(*w.snapshot(),
                           "seed " + std::to_string(seed) + " damage " + std::to_string(damage));
    }
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

// Two holders of "x" on an unindexed property: node 4 written last (higher
// LSN, smaller id), node 8 scanned last. Whether the single lookup's scan or
// the batched lookup fills the cached map first, both answer node 4.
TEST(PropertyLookup, one_winner_rule_whichever_call_fills_the_cache) {
  for (bool single_first : {true, false}) {
    PropertyWorld w(91);
    ValueMap x;
    x.emplace("plain", Value::str("x"));
    PropertyWorld::check(w.s->upsert_node("Person", world_id(8), x, 1));
    w.commit();
    w.flush();  // an SST without an index on "plain": the scan answers
    PropertyWorld::check(w.s->upsert_node("Person", world_id(8), x, 1));
    PropertyWorld::check(w.s->upsert_node("Person", world_id(4), x, 1));
    w.commit();
    auto snap = w.snapshot();
    const std::string xs[] = {"x"};
    auto single = [&] { return snap->lookup_node_by_property("Person", "plain", Value::str("x")); };
    auto batch = [&] { return snap->batch_lookup_nodes_by_property("Person", "plain", xs); };
    if (single_first) {
      auto a = single();
      ASSERT_TRUE(a.has_value() && a->has_value());
      EXPECT_EQ((*a)->id, world_id(4));
      auto b = batch();
      ASSERT_TRUE(b.has_value() && (*b)[0].has_value());
      EXPECT_EQ((*b)[0]->id, world_id(4));
    } else {
      auto b = batch();
      ASSERT_TRUE(b.has_value() && (*b)[0].has_value());
      EXPECT_EQ((*b)[0]->id, world_id(4));
      auto a = single();
      ASSERT_TRUE(a.has_value() && a->has_value());
      EXPECT_EQ((*a)->id, world_id(4));
    }
  }
}

// A writer snapshot answers with its staged writes, scanning when nothing
// else covers the property; what it derives is never served to a committed
// snapshot of the same cache version.
TEST(PropertyLookup, staged_writes_never_reach_the_shared_maps) {
  PropertyWorld w(93);
  ValueMap x;
  x.emplace("plain", Value::str("x"));
  PropertyWorld::check(w.s->upsert_node("Person", world_id(1), x, 1));
  w.commit();
  ValueMap y;
  y.emplace("plain", Value::str("y"));
  PropertyWorld::check(w.s->upsert_node("Person", world_id(1), y, 1));  // staged
  const std::string keys[] = {"x", "y"};
  auto staged = w.staged_snapshot();
  auto seen = staged->batch_lookup_nodes_by_property("Person", "plain", keys);
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE((*seen)[0].has_value());
  EXPECT_TRUE((*seen)[1].has_value());
  auto any = staged->batch_lookup_nodes_by_property_any_label("plain", keys);
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ((*any)[1].size(), 1u);
  auto committed = w.snapshot();
  auto now = committed->batch_lookup_nodes_by_property("Person", "plain", keys);
  ASSERT_TRUE(now.has_value());
  EXPECT_TRUE((*now)[0].has_value());
  EXPECT_FALSE((*now)[1].has_value());
  auto any_now = committed->lookup_nodes_by_property_any_label("plain", "y");
  ASSERT_TRUE(any_now.has_value());
  EXPECT_TRUE(any_now->empty());
  EXPECT_FALSE(committed->cache_pin()->property_map("Person", "plain") &&
               committed->cache_pin()->property_map("Person", "plain")->count("y"));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
