/*
 * Checks single aggregates over one column of values, then grouped aggregation over whole rows.
 * The single cases parse a small expression over x, run it through compute_aggregate and compare
 * the result or error as text. The grouped cases go through aggregate_rows and also pin the order
 * in which groups come out, which follows the encoded group key and not the numeric value or first
 * appearance. A random test repeats this against a model keyed by the same encoding.
 */
#include "query/exec/aggregate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

#include "core/text_format.h"
#include "exec_test_util.h"
#include "query/exec/value_key.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace exec_test;

// Rows binding x to each value.
Rows rows_of(const std::vector<RuntimeValue>& xs) {
  Rows rows;
  for (const auto& x : xs) rows.push_back(Row{{"x", x}});
  return rows;
}

struct Agg {
  AggKind kind;
  const char* arg;  // Cypher text, nullptr for count(*)
  bool distinct = false;
  bool population = false;
  const char* pct = nullptr;
  bool continuous = false;
};

QueryResult<RuntimeValue> run(const Agg& a, const std::vector<RuntimeValue>& xs) {
  Expr arg = a.arg ? parse_expr(a.arg) : Expr();
  Expr pct = a.pct ? parse_expr(a.pct) : Expr();
  // The spec holds pointers to arg and pct, so both expressions must stay alive until
  // compute_aggregate returns. A null argument means count(*).
  AggregateSpec spec{a.kind,     a.arg ? &arg : nullptr, a.pct ? &pct : nullptr,
                     a.distinct, a.population,           a.continuous};
  Rows rows = rows_of(xs);
  return compute_aggregate(rows, spec, {});
}

// Folds a value or an error into one string, so a table case needs a single expected column for
// both.
std::string show(const QueryResult<RuntimeValue>& r) {
  return r ? r->debug_string() : "ERR:" + r.error().to_string();
}

std::string rt(std::string m) { return "ERR:runtime: " + m; }

TEST(AggregateFunctions, table) {
  const RuntimeValue mx = I(9223372036854775807);
  struct Case {
    Agg agg;
    std::vector<RuntimeValue> xs;
    std::string expected;
  };
  // Some cases pin less obvious rules. Distinct keeps 1 and 1.0 apart. An integer sum past the
  // maximum is an error, but one float among the values makes it a float sum, where the maximum
  // rounds to 9223372036854775808.0 and adding 2 changes nothing. The continuous median of 1 to 4
  // lies at position 0.5 * 3 = 1.5 and gives 2.5; the discrete one picks the element 2. With no
  // values but nulls, the percentile argument 1 / 0 raises no error and the result is null.
  const std::vector<Case> cases = {
      {{AggKind::Count, "x"}, {I(1), N(), I(2)}, "Integer(2)"},
      {{AggKind::Count, nullptr}, {I(1), N(), I(2)}, "Integer(3)"},
      {{AggKind::Count, "x", true}, {I(1), F(1.0), I(1)}, "Integer(2)"},
      {{AggKind::Sum, "x"}, {I(1), F(2.5)}, "Float(3.5)"},
      {{AggKind::Sum, "x"}, {I(1), I(2)}, "Integer(3)"},
      {{AggKind::Sum, "x"}, {}, "Integer(0)"},
      {{AggKind::Sum, "x"}, {mx, I(1)}, rt(std::string(kAggSumOverflow))},
      {{AggKind::Sum, "x"}, {mx, F(1.0), I(1)}, "Float(9223372036854775808.0)"},
      {{AggKind::Sum, "x"}, {I(1), S("a")}, rt(fill(kAggSumNotNumeric, {"STRING"}))},
      {{AggKind::Avg, "x"}, {I(1), I(2)}, "Float(1.5)"},
      {{AggKind::Avg, "x"}, {N(), N()}, "Null"},
      {{AggKind::Min, "x"}, {I(3), S("a"), I(1)}, "Integer(1)"},
      {{AggKind::Max, "x"}, {I(3), S("a"), I(1)}, "Integer(1)"},
      {{AggKind::Max, "x"}, {I(1), F(1.0)}, "Float(1.0)"},
      {{AggKind::Min, "x"}, {I(1), F(1.0)}, "Integer(1)"},
      {{AggKind::Min, "x"}, {}, "Null"},
      {{AggKind::Collect, "x"}, {I(1), N(), I(1)}, "List([Integer(1), Integer(1)])"},
      {{AggKind::Collect, "x", true}, {I(1), N(), I(1)}, "List([Integer(1)])"},
      {{AggKind::StDev, "x", false, true},
       {I(2), I(4), I(4), I(4), I(5), I(5), I(7), I(9)},
       "Float(2.0)"},
      {{AggKind::StDev, "x"}, {I(3)}, "Float(0.0)"},
      {{AggKind::StDev, "x"}, {I(3), S("a")}, rt(fill(kAggNotNumeric, {"stdev", "STRING"}))},
      {{AggKind::Percentile, "x", false, false, "0.5", true},
       {I(1), I(2), I(3), I(4)},
       "Float(2.5)"},
      {{AggKind::Percentile, "x", false, false, "0.5", false},
       {I(1), I(2), I(3), I(4)},
       "Integer(2)"},
      {{AggKind::Percentile, "x", false, false, "0", false}, {I(1), I(2), I(3)}, "Integer(1)"},
      {{AggKind::Percentile, "x", false, false, "1.5", false},
       {I(1)},
       rt(fill(kAggPercentileRange, {"1.5"}))},
      {{AggKind::Percentile, "x", false, false, "2", false},
       {I(1)},
       rt(fill(kAggPercentileRange, {"2"}))},
      {{AggKind::Percentile, "x", false, false, "'a'", false},
       {I(1)},
       rt(fill(kAggPercentileNotNumber, {"STRING"}))},
      {{AggKind::Percentile, "x", false, false, "1 / 0", false}, {N()}, "Null"},
      {{AggKind::Percentile, "x", false, false, "0.5", true},
       {S("a")},
       rt(fill(kAggNotNumeric, {"percentileCont", "STRING"}))},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(show(run(cases[i].agg, cases[i].xs)), cases[i].expected) << i;

  // Sample form of the population case above: the mean is 5 and the squared deviations add up to
  // 32, so 32 / 8 gives 2.0 there and the root of 32 / 7, about 2.138, here.
  auto sd = run({AggKind::StDev, "x"}, {I(2), I(4), I(4), I(4), I(5), I(5), I(7), I(9)});
  ASSERT_TRUE(sd);
  EXPECT_NEAR(sd->as_float(), 2.138, 1e-3);
}

// Values are gathered before they are summed: an evaluation error of a later
// row wins over a type error of an earlier one.
TEST(AggregateFunctions, evaluation_errors_come_before_type_errors) {
  // The first row yields "a", which cannot be summed, and the second fails on 1 / 0. Summing while
  // evaluating would report "a" first. With 1 in the second row below, only the type error is
  // left.
  auto r = run({AggKind::Sum, "CASE WHEN x = 0 THEN 1 / 0 ELSE x END"}, {S("a"), I(0)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QueryErrorKind::Eval);
  r = run({AggKind::Sum, "CASE WHEN x = 0 THEN 1 / 0 ELSE x END"}, {S("a"), I(1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QueryErrorKind::Runtime);
}

TEST(AggregateRows, grouping_order_and_empty_inputs) {
  Expr x = parse_expr("x");
  GroupItem g{&x, "x"};
  AggOutput cnt{"c", AggregateSpec{AggKind::Count}};

  // Without group items, empty input still gives one row with count 0; with a group item it gives
  // no rows.
  auto none = aggregate_rows({}, {}, std::span(&cnt, 1), {});
  ASSERT_TRUE(none);
  ASSERT_EQ(none->size(), 1u);
  EXPECT_EQ(none->at(0).at("c").as_integer(), 0);
  auto none_grouped = aggregate_rows({}, std::span(&g, 1), std::span(&cnt, 1), {});
  ASSERT_TRUE(none_grouped);
  EXPECT_TRUE(none_grouped->empty());

  auto order = [&](std::vector<RuntimeValue> xs) {
    auto r = aggregate_rows(rows_of(xs), std::span(&g, 1), std::span(&cnt, 1), {});
    std::string out;
    for (const auto& row : *r)
      out += row.at("x").debug_string() + "x" + row.at("c").debug_string() + " ";
    return out;
  };
  // Keys do not sort by value: Float comes before Integer, a shorter string before a longer one,
  // 10 before 9, and Integer before Null. Null rows form a group of their own.
  EXPECT_EQ(order({I(1), F(1.0), I(1)}), "Float(1.0)xInteger(1) Integer(1)xInteger(2) ");
  EXPECT_EQ(order({S("b"), S("aa"), S("c")}),
            "String(\"b\")xInteger(1) String(\"c\")xInteger(1) String(\"aa\")xInteger(1) ");
  EXPECT_EQ(order({I(9), I(10), I(-5)}),
            "Integer(-5)xInteger(1) Integer(10)xInteger(1) Integer(9)xInteger(1) ");
  EXPECT_EQ(order({N(), I(1), N()}), "Integer(1)xInteger(1) NullxInteger(2) ");

  Expr bad = parse_expr("missing");
  GroupItem gb{&bad, "k"};
  auto fail = aggregate_rows(rows_of({I(1)}), std::span(&gb, 1), std::span(&cnt, 1), {});
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().kind(), QueryErrorKind::Eval);
}

// Grouped sums, counts, mins and maxes of random integer rows against a
// brute-force model built with std::map over the key encoding.
TEST(AggregateRows, matches_brute_force_model) {
  std::mt19937_64 rng(7);
  Expr k = parse_expr("k"), v = parse_expr("v");
  GroupItem g{&k, "k"};
  std::vector<AggOutput> aggs = {{"n", {AggKind::Count, &v}},
                                 {"s", {AggKind::Sum, &v}},
                                 {"lo", {AggKind::Min, &v}},
                                 {"hi", {AggKind::Max, &v}},
                                 {"d", {AggKind::Count, &v, nullptr, true}}};
  for (int round = 0; round < 20; ++round) {
    Rows rows;
    struct M {
      // lo and hi start at the opposite extremes and mean something only once n is above 0.
      int64_t n = 0, s = 0, lo = INT64_MAX, hi = INT64_MIN;
      std::set<int64_t> d;
    };
    std::map<std::string, M> model;
    // Odd rounds: a few groups; even ones: hundreds, whose index grows.
    const int count = static_cast<int>(rng() % (round % 2 ? 200 : 3000));
    const uint64_t keys = round % 2 ? 7 : 900;
    for (int i = 0; i < count; ++i) {
      // The cast comes before the subtraction, since unsigned arithmetic would wrap below zero.
      // Keys run from -3 to 3 in odd rounds and from -3 to 896 in even ones.
      const int64_t key = static_cast<int64_t>(rng() % keys) - 3;
      const bool null_v = rng() % 5 == 0;
      const int64_t val = static_cast<int64_t>(rng() % 100) - 50;
      rows.push_back(Row{{"k", I(key)}, {"v", null_v ? N() : I(val)}});
      std::string ek;
      encode_value_key(ek, I(key));
      // The separator affects the order: where one encoding is a prefix of another, '|' is
      // compared with the longer one's next byte, and the shorter one no longer sorts first by
      // itself.
      ek += '|';
      // Creates the group before the null check, so a key whose values are all null still expects
      // a row, with count and sum 0.
      M& m = model[ek];
      if (null_v) continue;
      ++m.n;
      m.s += val;
      m.lo = std::min(m.lo, val);
      m.hi = std::max(m.hi, val);
      m.d.insert(val);
    }
    auto out = aggregate_rows(std::move(rows), std::span(&g, 1), aggs, {});
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), model.size());
    size_t i = 0;
    // Walking the map in step with the output checks the group order as well as the values.
    for (const auto& [ek, m] : model) {
      const Row& row = (*out)[i++];
      EXPECT_EQ(row.at("n").as_integer(), m.n);
      EXPECT_EQ(row.at("s").as_integer(), m.s);
      EXPECT_EQ(row.at("d").as_integer(), static_cast<int64_t>(m.d.size()));
      if (m.n == 0) {
        EXPECT_TRUE(row.at("lo").is_null());
      } else {
        EXPECT_EQ(row.at("lo").as_integer(), m.lo);
        EXPECT_EQ(row.at("hi").as_integer(), m.hi);
      }
    }
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
