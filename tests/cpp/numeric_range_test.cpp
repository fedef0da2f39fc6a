// Node ids by numeric range: the key bounds of the predicates, the budget,
// and the answer against the scan filtered by the same predicates; the
// label scan's shortcut gives what the scan gives without it.
#include "storage/read/numeric_range.h"

#include <gtest/gtest.h>

#include <cmath>

#include "storage/settings.h"
#include "support/property_oracle.h"
#include "support/property_world.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;
using P = PropertyPredicate;

P cmp(const char* property, PredicateKind k, PredicateScalar s) {
  return P::compare(property, k, s);
}

// For these operands the key is "n:" and the hex bits of the double with the sign bit flipped, so
// text order follows number order: 10 is 4024000000000000 and becomes c024000000000000. Negative
// zero gets the key of zero. Both ends carry the operand's own key whether the comparison is
// strict or not, so the bounds alone cannot tell Lt from Le; strict ends must be settled
// elsewhere.
TEST(NumericRange, key_bounds_of_predicates) {
  struct Case {
    const char* name;
    std::vector<P> predicates;
    // No bounds means that the predicates cannot be turned into one numeric range on property "a":
    // an operand is not a number, the kind is not a comparison, or one predicate names another
    // property.
    std::optional<std::pair<std::string, std::string>> bounds;
  };
  const auto i = [](int64_t v) { return PredicateScalar::int64(v); };
  const std::vector<Case> cases = {
      {"ge and lt",
       {cmp("a", PredicateKind::Ge, i(10)), cmp("a", PredicateKind::Lt, i(20))},
       std::make_pair(std::string("n:c024000000000000"), std::string("n:c034000000000000"))},
      {"eq int32 as 1.0",
       {cmp("a", PredicateKind::Eq, PredicateScalar::int32(1))},
       std::make_pair(std::string("n:bff0000000000000"), std::string("n:bff0000000000000"))},
      {"gt only",
       {cmp("a", PredicateKind::Gt, PredicateScalar::float64(-0.0))},
       std::make_pair(std::string("n:8000000000000000"), std::string(kNumericKeyMax))},
      {"le float32",
       {cmp("a", PredicateKind::Le, PredicateScalar::float32(0.5f))},
       std::make_pair(std::string(kNumericKeyMin), std::string("n:bfe0000000000000"))},
      {"another property",
       {cmp("a", PredicateKind::Ge, i(1)), cmp("b", PredicateKind::Lt, i(2))},
       std::nullopt},
      {"string operand", {cmp("a", PredicateKind::Eq, PredicateScalar::utf8("1"))}, std::nullopt},
      {"date operand", {cmp("a", PredicateKind::Ge, PredicateScalar::date32(1))}, std::nullopt},
      {"NaN operand",
       {cmp("a", PredicateKind::Lt, PredicateScalar::float64(std::nan("")))},
       std::nullopt},
      {"in", {P::in("a", {i(1)})}, std::nullopt},
      {"is null", {P::is_null("a")}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(numeric_range_key_bounds("a", c.predicates), c.bounds) << c.name;
}

// Seven predicate lists for each of the two properties. The last asks for more than 10 and less
// than 5, which nothing can meet, so its expected answer is the empty list and not a decline.
std::vector<std::vector<P>> ranges() {
  const auto i = [](int64_t v) { return PredicateScalar::int64(v); };
  const auto f = [](double v) { return PredicateScalar::float64(v); };
  std::vector<std::vector<P>> out;
  for (const char* p : {"age", "score"}) {
    out.push_back({cmp(p, PredicateKind::Ge, i(0)), cmp(p, PredicateKind::Lt, i(3))});
    out.push_back({cmp(p, PredicateKind::Gt, f(-1.0)), cmp(p, PredicateKind::Le, f(1.5))});
    out.push_back({cmp(p, PredicateKind::Eq, i(1))});
    out.push_back({cmp(p, PredicateKind::Eq, f(2.5))});
    out.push_back({cmp(p, PredicateKind::Lt, i(0))});
    out.push_back({cmp(p, PredicateKind::Gt, i(2))});
    out.push_back({cmp(p, PredicateKind::Gt, i(10)), cmp(p, PredicateKind::Lt, i(5))});
  }
  return out;
}

// Compares the index answer and the label scan with a plain scan filtered by the same predicates.
// With must_answer false the index may decline, and then only the scan result is checked; an
// answer that is given must be right in either case.
void expect_ranges_match(const Snapshot& snap, const std::string& where, bool must_answer) {
  for (const char* label : {"Person", "City", ""}) {
    for (const auto& preds : ranges()) {
      const std::string property = preds.front().property;
      const std::string at = where + " " + label + "." + property + " #" +
                             std::to_string(preds.size()) + " " +
                             std::to_string(static_cast<int>(preds.front().kind));
      const auto expected = ids_of(scan_where(snap, label, [&](const NodeView& n) {
        return all_predicates_match(&n.properties, preds);
      }));
      // The result has two layers: the outer one is an error, the inner one is empty when the
      // index declines. Declining is a normal outcome that leaves the work to the scan, so only
      // the outer layer is asserted here.
      auto got = indexed_node_ids_by_numeric_range(snap, label, property, preds, 65536);
      ASSERT_TRUE(got.has_value()) << at << ": " << got.error().to_string();
      if (*got) {
        EXPECT_EQ(**got, expected) << at;
      }
      // City.score is the one pair allowed to decline even when an answer is otherwise required.
      if (must_answer && !(std::string(label) == "City" && property == "score")) {
        EXPECT_TRUE(got->has_value()) << at;
      }
      // The scan with these predicates takes the shortcut when it can.
      std::optional<std::string_view> scope;
      // An empty label means all labels to the index call, but scan_label expresses the same thing
      // by an unset scope.
      if (*label) scope = label;
      auto scanned = snap.scan_label(scope, preds);
      ASSERT_TRUE(scanned.has_value()) << at;
      EXPECT_EQ(ids_of(*scanned), expected) << at;
    }
  }
}

TEST(NumericRange, ids_equal_the_scan_filtered_by_the_predicates) {
  for (uint64_t seed = 51; seed <= 54; ++seed) {
    PropertyWorld w(seed);
    w.build_layers();
    expect_ranges_match(*w.snapshot(), "seed " + std::to_string(seed), true);
    // A writer snapshot declines; its scan still answers.
    w.stage_random(5);
    expect_ranges_match(*w.staged_snapshot(), "staged seed " + std::to_string(seed), false);
  }
}

TEST(NumericRange, declines_without_reading_what_it_cannot_use) {
  PropertyWorld w(61);
  w.build_layers();
  auto snap = w.snapshot();
  const std::vector<P> range = {cmp("age", PredicateKind::Ge, PredicateScalar::int64(0))};
  // A cap of 0 leaves no room for any candidate, so the call declines with an empty inner value
  // and reports no error.
  auto capped = indexed_node_ids_by_numeric_range(*snap, "Person", "age", range, 0);
  ASSERT_TRUE(capped.has_value());
  EXPECT_FALSE(capped->has_value());
  auto undeclared = indexed_node_ids_by_numeric_range(
      *snap, "Person", "plain", {{cmp("plain", PredicateKind::Ge, PredicateScalar::int64(0))}},
      65536);
  ASSERT_TRUE(undeclared.has_value());
  EXPECT_FALSE(undeclared->has_value());
  // An empty range answers at once.
  auto empty = indexed_node_ids_by_numeric_range(
      *snap, "Person", "age",
      {{cmp("age", PredicateKind::Gt, PredicateScalar::int64(10)),
        cmp("age", PredicateKind::Lt, PredicateScalar::int64(5))}},
      65536);
  // Here the inner value must be present and empty: the predicates contradict each other, so "no
  // rows" is a full answer and no scan is needed.
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  // Damaged paged objects decline (the whole-object copies are not read).
  for (const auto& o : w.side_objects())
    if (o.paged) w.corrupt(o.path);
  // The snapshot is taken anew, after the damage. Unreadable index objects must come back as a
  // decline and not as an error, so that a query can still be answered by scanning.
  auto damaged = indexed_node_ids_by_numeric_range(*w.snapshot(), "Person", "age", range, 65536);
  ASSERT_TRUE(damaged.has_value()) << damaged.error().to_string();
  EXPECT_FALSE(damaged->has_value());
}

// The budget: at least 256, one eighth of the label's rows above that, and
// a candidate past it declines.
TEST(NumericRange, more_candidates_than_the_budget_decline) {
  PropertyWorld w(71);
  w.ids = 400;
  for (uint64_t i = 0; i < 300; ++i) {
    ValueMap p;
    // Ages alternate between 0 and 1, so "at least 0" matches all 300 rows and "at least 1"
    // matches 150. One eighth of 300 is 37, below the floor, so the budget here is 256: the first
    // range is over it and the second fits.
    p.emplace("age", Value::i64(static_cast<int64_t>(i % 2)));
    PropertyWorld::check(w.s->upsert_node("Person", world_id(i), p, 1));
  }
  w.commit();
  w.flush();
  auto snap = w.snapshot();
  EXPECT_EQ(estimate_label_rows(*snap, "Person"), 300u);
  const auto ge = [](int64_t v) {
    return std::vector<P>{cmp("age", PredicateKind::Ge, PredicateScalar::int64(v))};
  };
  auto all = indexed_node_ids_by_numeric_range(*snap, "Person", "age", ge(0), 65536);
  ASSERT_TRUE(all.has_value());
  EXPECT_FALSE(all->has_value());  // 300 > 256
  auto half = indexed_node_ids_by_numeric_range(*snap, "Person", "age", ge(1), 65536);
  ASSERT_TRUE(half.has_value() && half->has_value());
  EXPECT_EQ((*half)->size(), 150u);
  // The caller's cap applies on top of the budget: 149 is one less than the 150 matches, so the
  // call declines instead of returning a shortened list.
  auto capped = indexed_node_ids_by_numeric_range(*snap, "Person", "age", ge(1), 149);
  ASSERT_TRUE(capped.has_value());
  EXPECT_FALSE(capped->has_value());
}

// The label scan's shortcut: a predicate on a second property, or a cap of
// 0, sends the scan its other ways with the same answer; a projection keeps
// only the asked properties.
TEST(NumericRange, the_scan_shortcut_gives_the_scan_answer) {
  PropertyWorld w(63);
  w.build_layers();
  auto snap = w.snapshot();
  const std::vector<P> one = {cmp("age", PredicateKind::Ge, PredicateScalar::int64(0)),
                              cmp("age", PredicateKind::Lt, PredicateScalar::int64(3))};
  std::vector<P> two = one;
  two.push_back(cmp("score", PredicateKind::Gt, PredicateScalar::float64(0.0)));
  // The cast gives both pointers the same type; without it the braced list mixes pointers to const
  // and non-const vectors and the loop does not compile.
  for (const std::vector<P>* preds : {&one, static_cast<const std::vector<P>*>(&two)}) {
    const auto expected = ids_of(scan_where(*snap, "Person", [&](const NodeView& n) {
      return all_predicates_match(&n.properties, *preds);
    }));
    auto fast = snap->scan_label("Person", *preds);
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(ids_of(*fast), expected);
    setenv("TAVRIN_NUMERIC_RANGE_MAX_CANDIDATES", "0", 1);
    auto slow = snap->scan_label("Person", *preds);
    // The variable belongs to the whole process, so it is cleared before the next assertion can
    // leave the test; otherwise later tests would run with a cap of 0.
    unsetenv("TAVRIN_NUMERIC_RANGE_MAX_CANDIDATES");
    ASSERT_TRUE(slow.has_value());
    EXPECT_EQ(ids_of(*slow), expected);
  }
  auto projected =
      snap->scan_label("Person", one, std::optional<std::vector<std::string>>({"name"}));
  ASSERT_TRUE(projected.has_value());
  // The filter reads age while only name was asked for, so the property used for matching must not
  // show up in the returned rows.
  for (const auto& v : *projected)
    for (const auto& [name, value] : v.properties) EXPECT_EQ(name, "name");
  auto limited = snap->scan_label_limited("Person", one, std::nullopt, 2);
  ASSERT_TRUE(limited.has_value());
  auto all = snap->scan_label("Person", one);
  ASSERT_TRUE(all.has_value());
  // A limited scan must return the first rows of the full answer in the same order, not just any
  // two; the minimum covers worlds with fewer than two matches.
  EXPECT_EQ(limited->size(), std::min<size_t>(2, all->size()));
  for (size_t i = 0; i < limited->size(); ++i) EXPECT_EQ((*limited)[i].id, (*all)[i].id);
}

// Thousands of distinct keys make a tree of several levels: the scan
// descends to the first leaf of the range and walks only what it needs.
TEST(NumericRange, ranges_deep_in_a_multi_level_index) {
  PropertyWorld w(75);
  w.ids = 4000;
  for (uint64_t i = 0; i < 3000; ++i) {
    ValueMap p;
    // Every third row holds a double a quarter above its index and the others an integer, so both
    // types interleave in one key order. That makes range ends count: from 100 to 399, row 99
    // (99.25) and row 399 (399.25) both fall outside, leaving 299 rows, under the budget of 375.
    p.emplace("age", i % 3 ? Value::i64(static_cast<int64_t>(i)) : Value::f64(i + 0.25));
    PropertyWorld::check(w.s->upsert_node("Person", world_id(i), p, 1));
  }
  w.commit();
  w.flush();
  auto snap = w.snapshot();
  const auto i = [](int64_t v) { return PredicateScalar::int64(v); };
  const std::vector<std::vector<P>> cases = {
      {cmp("age", PredicateKind::Ge, i(1000)), cmp("age", PredicateKind::Lt, i(1010))},
      {cmp("age", PredicateKind::Gt, i(2900))},
      {cmp("age", PredicateKind::Le, i(5))},
      {cmp("age", PredicateKind::Eq, PredicateScalar::float64(1500.25))},
      {cmp("age", PredicateKind::Ge, i(100)), cmp("age", PredicateKind::Le, i(399))},
  };
  for (const auto& preds : cases) {
    const auto expected = ids_of(scan_where(*snap, "Person", [&](const NodeView& n) {
      return all_predicates_match(&n.properties, preds);
    }));
    auto got = indexed_node_ids_by_numeric_range(*snap, "Person", "age", preds, 65536);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    // On a decline the message shows the true number of matches, to be held against the budget.
    ASSERT_TRUE(got->has_value()) << expected.size();
    EXPECT_EQ(**got, expected);
  }
  // More than the budget (375 of 3000 rows) declines.
  auto wide = indexed_node_ids_by_numeric_range(*snap, "Person", "age",
                                                {{cmp("age", PredicateKind::Lt, i(2000))}}, 65536);
  ASSERT_TRUE(wide.has_value());
  EXPECT_FALSE(wide->has_value());
}

TEST(NumericRange, a_scoped_sst_counts_for_its_label_even_unknown_to_the_dictionary) {
  PropertyWorld w(81);
  auto snap = w.snapshot();
  // Only a copy of the manifest is changed, and no object is written for the added descriptor. The
  // estimate must therefore come from the descriptor's scope and row_count, without reading the
  // SST or finding the label in the dictionary.
  Manifest m = snap->manifest();
  SstDescriptor scoped;
  scoped.kind = SstKind::Nodes;
  scoped.scope = "Ghost";
  scoped.row_count = 7;
  m.ssts.push_back(scoped);
  SnapshotSources src(
      w.ns, ManifestView(ManifestPointer{m.version, 0, "m"}, std::nullopt, std::nullopt, m));
  auto view = Snapshot::create(std::move(src));
  ASSERT_FALSE(view->label_dict().id_of("Ghost").has_value());
  EXPECT_EQ(estimate_label_rows(*view, "Ghost"), 7u);
  // Rows of an SST scoped to Ghost must not count towards another label, while the empty label
  // takes in all of them.
  EXPECT_EQ(estimate_label_rows(*view, "Person"), 0u);
  EXPECT_EQ(estimate_label_rows(*view, ""), 7u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
