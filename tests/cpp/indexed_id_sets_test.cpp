// Node ids by property value from the equality indexes: the answer equals
// the filtered scan, in id order, cut at the limit; it declines (NoIndex)
// rather than answer when the indexes cannot, and never calls a bounded
// read complete when unread postings could hold a smaller id.
#include "storage/read/indexed_id_sets.h"

#include <gtest/gtest.h>

#include <cmath>

#include "storage/read/value_match.h"
#include "support/property_oracle.h"
#include "support/property_world.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;
using Kind = IndexedIds::Kind;

std::vector<Value> values() {
  std::vector<Value> out;
  for (const auto& n : world_names()) out.push_back(Value::str(n));
  for (int i = -2; i <= 4; ++i) out.push_back(Value::i64(i));
  out.push_back(Value::f64(1.0));
  out.push_back(Value::f64(2.5));
  out.push_back(Value::boolean(true));
  return out;
}

void expect_ids_match(const Snapshot& snap, const std::string& where, bool must_answer) {
  for (const char* label : {"Person", "City", ""}) {
    for (const char* property : {"name", "age", "score"}) {
      for (const Value& v : values()) {
        const std::string at = where + " " + label + "." + property + " = " + v.debug_string();
        const auto expected = ids_of(scan_where(
            snap, label, [&](const NodeView& n) { return holds_value(n, property, v); }));
        auto all = indexed_node_ids_by_property_value(snap, label, property, v);
        ASSERT_TRUE(all.has_value()) << at << ": " << all.error().to_string();
        ASSERT_NE(all->kind, Kind::Unconfirmed) << at;
        if (all->kind == Kind::Ids) {
          EXPECT_EQ(all->ids, expected) << at;
        }
        // A covered world answers, numbers on a string property included
        // (its side files hold every number too), except for a property the
        // label lacks.
        const bool uncovered = std::string(label) == "City" && std::string(property) == "score";
        if (must_answer && !uncovered) {
          EXPECT_EQ(all->kind, Kind::Ids) << at;
        }
        for (uint64_t limit : {1, 2, 3}) {
          for (bool bounded : {false, true}) {
            auto cut = indexed_node_ids_by_property_value(
                snap, label, property, v, limit, std::nullopt,
                bounded ? std::optional<uint64_t>(1) : std::nullopt);
            ASSERT_TRUE(cut.has_value()) << at;
            if (cut->kind != Kind::Ids) continue;
            std::vector<NodeId> prefix(expected.begin(),
                                       expected.begin() + std::min<size_t>(limit, expected.size()));
            EXPECT_EQ(cut->ids, prefix) << at << " limit " << limit << " bounded " << bounded;
          }
        }
      }
    }
  }
}

TEST(IndexedIdSets, ids_equal_the_filtered_scan_and_limits_cut_a_confirmed_prefix) {
  for (uint64_t seed = 21; seed <= 24; ++seed) {
    PropertyWorld w(seed);
    w.build_layers();
    expect_ids_match(*w.snapshot(), "seed " + std::to_string(seed), true);
    w.stage_random(10);
    expect_ids_match(*w.staged_snapshot(), "staged seed " + std::to_string(seed), false);
  }
}

TEST(IndexedIdSets, declines_where_the_indexes_cannot_answer) {
  PropertyWorld w(31);
  w.build_layers();
  auto snap = w.snapshot();
  struct Case {
    const char* name;
    std::string label;
    std::string property;
    Value value;
    std::optional<uint64_t> limit;
    std::optional<uint64_t> max_candidates;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"undeclared property", "Person", "plain", Value::str("a"), std::nullopt, std::nullopt,
       Kind::NoIndex},
      {"undeclared even with limit 0", "Person", "plain", Value::str("a"), 0, std::nullopt,
       Kind::NoIndex},
      {"unknown label", "Robot", "name", Value::str("a"), std::nullopt, std::nullopt,
       Kind::NoIndex},
      {"limit 0 answers nothing", "Person", "name", Value::str("a"), 0, std::nullopt, Kind::Ids},
      {"null answers nothing", "Person", "name", Value::null(), std::nullopt, std::nullopt,
       Kind::Ids},
      {"NaN has no key", "Person", "age", Value::f64(std::nan("")), std::nullopt, std::nullopt,
       Kind::NoIndex},
      {"a list has no key", "Person", "age", Value::list({}), std::nullopt, std::nullopt,
       Kind::NoIndex},
      {"a date cannot be probed in scalar keys", "Person", "age", Value::date(3), std::nullopt,
       std::nullopt, Kind::NoIndex},
      {"more candidates than allowed", "", "age", Value::i64(1), std::nullopt, 0, Kind::NoIndex},
  };
  for (const auto& c : cases) {
    auto got = indexed_node_ids_by_property_value(*snap, c.label, c.property, c.value, c.limit,
                                                  c.max_candidates);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->kind, c.kind) << c.name;
    if (c.kind == Kind::Ids) {
      EXPECT_TRUE(got->ids.empty()) << c.name;
    }
  }
  // A writer snapshot cannot answer numbers from its claim tables.
  w.stage_random(3);
  auto staged =
      indexed_node_ids_by_property_value(*w.staged_snapshot(), "Person", "age", Value::i64(1));
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ(staged->kind, Kind::NoIndex);
}

// A bounded read that stopped early cannot vouch for ids above what it read:
// one SST posts nodes 1 and 2 under "k" (bound 1 reads node 1 only); node 1
// no longer holds "k" and the memtable adds node 3. The limit-2 answer would
// be [2?, 3] only if the unread posting were ignored.
TEST(IndexedIdSets, a_cut_posting_below_the_last_id_is_unconfirmed) {
  PropertyWorld w(41);
  ValueMap k;
  k.emplace("name", Value::str("k"));
  for (uint64_t i : {1, 2}) PropertyWorld::check(w.s->upsert_node("Person", world_id(i), k, 1));
  w.commit();
  w.flush();
  ValueMap other;
  other.emplace("name", Value::str("other"));
  PropertyWorld::check(w.s->upsert_node("Person", world_id(1), other, 1));
  PropertyWorld::check(w.s->upsert_node("Person", world_id(3), k, 1));
  w.commit();
  auto snap = w.snapshot();
  const Value v = Value::str("k");
  auto bounded = indexed_node_ids_by_property_value(*snap, "Person", "name", v, 2, std::nullopt, 1);
  ASSERT_TRUE(bounded.has_value());
  EXPECT_EQ(bounded->kind, Kind::Unconfirmed);
  auto full = indexed_node_ids_by_property_value(*snap, "Person", "name", v, 2, std::nullopt, 2);
  ASSERT_TRUE(full.has_value());
  ASSERT_EQ(full->kind, Kind::Ids);
  std::vector<NodeId> want = {world_id(2), world_id(3)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(full->ids, want);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
