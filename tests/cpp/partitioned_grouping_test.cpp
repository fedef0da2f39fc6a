// The grouping of column cells folded in parts on the worker pool against
// the same grouping folded on one thread and against the row path: the
// same rows in the same order (float sums bit for bit), the same errors,
// whatever the parts and the window, over every storage state; and its
// windows and groups count against the memory budget.
#include "query/columnar/partitioned_grouping.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <span>

#include "query/columnar/batch_path.h"
#include "query/columnar/scan_chain.h"
#include "query/exec/query_memory.h"
#include "storage/read/column_scan.h"
#include "support/graph_query_fixture.h"
#include "support/mixed_node_writes.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::QueryGraph;

// Gives every switch and seam back when a test ends.
struct Restore {
  ~Restore() {
    columnar::set_batch_path_enabled(std::nullopt);
    columnar::set_parallel_grouping_enabled(std::nullopt);
    columnar::set_grouping_window_rows(std::nullopt);
    columnar::set_grouping_parts(std::nullopt);
    set_column_scan_ranges(std::nullopt);
  }
};

// A value's text with a float's exact bits.
std::string exact(const RuntimeValue& v) {
  if (v.is(RuntimeKind::Float)) return "F" + std::to_string(std::bit_cast<uint64_t>(v.as_float()));
  if (v.is(RuntimeKind::List)) {
    std::string out = "[";
    for (const auto& e : v.as_list()) out += exact(e) + ",";
    return out + "]";
  }
  return v.debug_string();
}

// The rows of `query` in result order as exact texts, or "ERR:" and the
// error.
std::vector<std::string> run(QueryGraph& g, const std::string& query, bool batch) {
  const LogicalPlan plan = optimize_plan(plan_test::lowered(query), PlannerStatistics{}, MapEnv{});
  SnapshotQueryReads reads(g.snapshot());
  columnar::BatchOperators ops;
  auto r = execute_operator(plan, reads, {}, nullptr, collect_plan_footprint(plan),
                            batch ? &ops : nullptr);
  if (!r) return {"ERR:" + r.error().to_string()};
  std::vector<std::string> out;
  for (const auto& row : *r) {
    std::string line;
    for (const auto& [k, v] : row) line += k + "=" + exact(v) + " ";
    out.push_back(line);
  }
  return out;
}

// A group key of a kind picked at random: integers and the floats equal to
// them, NaN, none, strings with a NUL, booleans and lists.
std::optional<Value> group_key(std::mt19937_64& rng) {
  const int64_t k = static_cast<int64_t>(rng() % 40);
  switch (rng() % 10) {
    case 0:
      return std::nullopt;
    case 1:
      return Value::f64(static_cast<double>(k % 5));
    case 2:
      return Value::f64(std::numeric_limits<double>::quiet_NaN());
    case 3:
      return Value::str(std::string("g\0", 2) + std::to_string(k % 6));
    case 4:
      return Value::boolean(k % 2 == 0);
    case 5:
      return Value::list({Value::i64(k % 3), Value::str("x")});
    default:
      return Value::i64(k);
  }
}

// A float whose sums depend on the order they are added in: magnitudes
// far apart, both signs; now and then an integer.
Value addend(std::mt19937_64& rng) {
  if (rng() % 8 == 0) return Value::i64(static_cast<int64_t>(rng() % 100) - 50);
  const double m = static_cast<double>(rng() % 1000 + 1) / 7.0;
  const double x = std::ldexp(m, static_cast<int>(rng() % 80) - 40);
  return Value::f64(rng() % 2 ? x : -x);
}

// Node `i` of label A (sometimes B) with a group key `k`, a second key
// `b`, an addend `x` and a value `y` of mixed kinds.
void write_grouped_node(QueryGraph& g, uint64_t i) {
  auto& rng = g.rng;
  ValueMap p;
  if (auto k = group_key(rng)) p.emplace("k", std::move(*k));
  if (rng() % 6 != 0) p.emplace("b", Value::i64(static_cast<int64_t>(rng() % 4)));
  if (rng() % 10 != 0) p.emplace("x", addend(rng));
  switch (rng() % 4) {
    case 0:
      p.emplace("y", Value::str(std::string("y\0", 2) + std::to_string(rng() % 5)));
      break;
    case 1:
      p.emplace("y", Value::f64(rng() % 3 ? 0.25 * static_cast<double>(rng() % 9)
                                          : std::numeric_limits<double>::quiet_NaN()));
      break;
    case 2:
      p.emplace("y", Value::i64(static_cast<int64_t>(rng() % 9)));
      break;
    default:
      break;
  }
  auto r = g.session->upsert_node(rng() % 6 ? "A" : "B", testing::node(i), p, 1);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
}

// Groupings whose items and arguments are plain properties.
const char* const kQueries[] = {
    "MATCH (n:A) RETURN n.k AS k, count(*) AS c, count(n.y) AS cy, sum(n.x) AS s, "
    "avg(n.x) AS m, min(n.y) AS lo, max(n.y) AS hi",
    "MATCH (n:A) RETURN n.k AS k, n.b AS b, sum(n.x) AS s, avg(n.x) AS m",
    "MATCH (n:A) WHERE n.b <> 2 RETURN n.b AS b, avg(n.x) AS m, count(DISTINCT n.y) AS d, "
    "sum(DISTINCT n.x) AS ds",
    "MATCH (n) RETURN n.b AS b, sum(n.x) AS s, count(*) AS c ORDER BY c DESC, b",
    "MATCH (n:A) RETURN n.k AS k, sum(n.y) AS s",  // fails: y holds strings
};

// Each query on the row path, on the batch path folded on this thread, and
// folded in parts for several part counts and windows: all alike.
void expect_routes_agree(QueryGraph& g, std::span<const char* const> queries = kQueries) {
  Restore restore;
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    columnar::set_batch_path_enabled(false);
    const auto rows = run(g, query, false);
    ASSERT_FALSE(rows.empty());
    columnar::set_batch_path_enabled(true);
    columnar::set_parallel_grouping_enabled(false);
    EXPECT_EQ(run(g, query, true), rows) << "one thread";
    columnar::set_parallel_grouping_enabled(true);
    for (size_t parts : {1, 3, 8}) {
      // 9000: several batches in a window folded in parts.
      for (size_t window : {37, 500, 9000, 100000}) {
        for (size_t ranges : {1, 3}) {
          columnar::set_grouping_parts(parts);
          columnar::set_grouping_window_rows(window);
          set_column_scan_ranges(ranges);
          EXPECT_EQ(run(g, query, true), rows)
              << parts << " parts, window " << window << ", " << ranges << " ranges";
        }
      }
    }
  }
}

TEST(PartitionedGrouping, answers_as_one_aggregation_over_every_storage_state) {
  QueryGraph g(124);
  constexpr uint64_t kPool = 3000;
  for (uint64_t i = 0; i < kPool; ++i) write_grouped_node(g, i);
  g.commit();
  {
    SCOPED_TRACE("memtable, then a staged batch");
    testing::write_batch(g, kPool, 200, write_grouped_node);
    expect_routes_agree(g);
  }
  g.commit();
  g.flush();
  testing::write_batch(g, kPool, 600, write_grouped_node);
  g.commit();
  g.flush();
  testing::write_batch(g, kPool, 300, write_grouped_node);
  g.commit();
  testing::write_batch(g, kPool, 100, write_grouped_node);  // staged
  {
    SCOPED_TRACE("overlapping SSTs with overwrites and tombstones under memory writes");
    expect_routes_agree(g);
  }
  g.compact_all();
  testing::write_batch(g, kPool, 100, write_grouped_node);
  {
    SCOPED_TRACE("compacted");
    expect_routes_agree(g);
  }
}

// Integer keys over the whole 64-bit range (negatives, both ends, either
// side of 2^53 where a double no longer tells neighbours apart) beside the
// floats equal to some of them, and a key that is sometimes not an integer:
// every route groups, folds and orders them as the row path does, whether
// a group's rows meet in the integer shortcut or in the encoded key.
TEST(PartitionedGrouping, integer_keys_of_the_whole_range_group_as_the_row_path) {
  QueryGraph g(53);
  constexpr int64_t kTwo53 = int64_t{1} << 53;
  const int64_t edges[] = {std::numeric_limits<int64_t>::min(),
                           std::numeric_limits<int64_t>::min() + 1,
                           std::numeric_limits<int64_t>::max(),
                           -kTwo53 - 1,
                           -kTwo53,
                           kTwo53,
                           kTwo53 + 1,
                           kTwo53 + 2,
                           -1,
                           0,
                           1,
                           9,
                           10,
                           -10};
  for (uint64_t i = 0; i < 6000; ++i) {
    auto& rng = g.rng;
    ValueMap p;
    const uint64_t pick = rng() % 10;
    if (pick < 3) {
      p.emplace("k", Value::i64(edges[rng() % std::size(edges)]));
    } else if (pick == 3) {
      p.emplace("k", Value::f64(static_cast<double>(edges[rng() % std::size(edges)])));
    } else if (pick == 4) {
      // Many groups that a part holds a few of each, far apart.
      p.emplace("k", Value::i64(static_cast<int64_t>(rng() % 1500) * -7919013));
    } else {
      p.emplace("k", Value::i64(static_cast<int64_t>(rng() % 800) - 400));
    }
    // `j` is an integer but for a few strings: the shortcut must let them by.
    p.emplace("j", rng() % 50 ? Value::i64(static_cast<int64_t>(rng() % 300) - 150)
                              : Value::str("j" + std::to_string(rng() % 3)));
    p.emplace("x", addend(rng));
    p.emplace("y", Value::i64(static_cast<int64_t>(rng() % 1000)));
    ASSERT_TRUE(g.session->upsert_node("A", testing::node(i), p, 1).has_value());
  }
  g.commit();
  g.flush();
  const char* const queries[] = {
      "MATCH (n:A) RETURN n.k AS k, count(*) AS c, sum(n.x) AS s, avg(n.x) AS m, "
      "min(n.y) AS lo, max(n.y) AS hi, count(n.x) AS cx",
      "MATCH (n:A) RETURN n.k AS k, count(*) AS c ORDER BY k",
      "MATCH (n:A) RETURN n.k AS k, sum(n.y) AS s ORDER BY k DESC",
      "MATCH (n:A) RETURN n.j AS j, count(*) AS c, max(n.x) AS hi ORDER BY j",
      "MATCH (n:A) RETURN n.j AS j, sum(n.y) AS s, min(n.x) AS lo",
      "MATCH (n:A) RETURN n.j AS j, n.k AS k, count(*) AS c ORDER BY c DESC",
      // Overflows in some groups: the first failing group's error wins.
      "MATCH (n:A) RETURN n.j AS j, sum(n.k) AS s",
  };
  expect_routes_agree(g, queries);
}

// Grouping items that are arithmetic over one property: the cells route
// evaluates them as the row path does (wrapping, Euclidean remainders,
// integer and float mixes, nulls), and a failing item fails the query with
// the error of the first failing row in scan order, behind a failing Filter
// met on any row.
TEST(PartitionedGrouping, arithmetic_keys_answer_and_fail_as_the_row_path) {
  QueryGraph g(71);
  constexpr uint64_t kNodes = 12000;
  const auto write = [&](uint64_t i) {
    auto& rng = g.rng;
    ValueMap p;
    switch (rng() % 12) {
      case 0:
        break;  // no `a`: a null key
      case 1:
        p.emplace("a", Value::f64(static_cast<double>(rng() % 200) / 4.0 - 25.0));
        break;
      case 2:
        p.emplace("a", Value::i64((rng() % 2 ? 1 : -1) * (int64_t{1} << 62) +
                                  static_cast<int64_t>(rng() % 5)));
        break;
      default:
        p.emplace("a", Value::i64(static_cast<int64_t>(rng() % 2001) - 1000));
        break;
    }
    p.emplace("b", Value::i64(static_cast<int64_t>(rng() % 4)));
    p.emplace("x", addend(rng));
    // z1 divides by zero, then meets a string in the same stretch of rows;
    // z2 meets a string long before it divides by zero; f fails a Filter
    // after both.
    p.emplace("z1", i == 2500 ? Value::i64(0) : i == 2510 ? Value::str("s") : Value::i64(3));
    p.emplace("z2", i == 2500 ? Value::str("s") : i == 9100 ? Value::i64(0) : Value::i64(-3));
    p.emplace("f", i == 8000 ? Value::str("bad") : Value::i64(1));
    ASSERT_TRUE(g.session->upsert_node("A", testing::node(i), p, 1).has_value());
  };
  for (uint64_t i = 0; i < kNodes; ++i) write(i);
  struct Case {
    const char* query;
    const char* error;  // a part of the row path's error, or null
  };
  const Case cases[] = {
      {"MATCH (n:A) RETURN n.a / 10 * 10 AS d, count(*) AS c ORDER BY d", nullptr},
      {"MATCH (n:A) RETURN n.a % 7 AS m, sum(n.x) AS s, avg(n.x) AS v", nullptr},
      {"MATCH (n:A) RETURN n.a * 3037000500 - 1 AS w, count(*) AS c", nullptr},
      {"MATCH (n:A) RETURN 1.5 * n.a AS f, n.a - 1 AS g, count(*) AS c ORDER BY f DESC", nullptr},
      {"MATCH (n:A) RETURN n.a + n.a AS t, max(n.x) AS hi ORDER BY t", nullptr},
      // Two properties: the row path's own route.
      {"MATCH (n:A) RETURN n.a + n.b AS t, count(*) AS c", nullptr},
      {"MATCH (n:A) WHERE n.b <> 2 RETURN n.a / 10 AS d, count(*) AS c", nullptr},
      {"MATCH (n:A) RETURN 1000 / n.z1 AS q, count(*) AS c", "division by zero"},
      {"MATCH (n:A) RETURN 1000 / n.z2 AS q, count(*) AS c", "cannot apply"},
      {"MATCH (n:A) RETURN n.b AS b, 7 % n.z2 AS q, count(*) AS c", "cannot apply"},
      {"MATCH (n:A) WHERE n.f * 2 > 0 RETURN 1000 / n.z1 AS q, count(*) AS c", "`*`"},
  };
  std::vector<const char*> queries;
  for (const auto& c : cases) queries.push_back(c.query);
  const auto check = [&] {
    Restore restore;
    columnar::set_batch_path_enabled(false);
    for (const auto& c : cases) {
      if (!c.error) continue;
      const auto rows = run(g, c.query, false);
      ASSERT_EQ(rows.size(), 1u) << c.query;
      EXPECT_EQ(rows[0].rfind("ERR:", 0), 0u) << c.query;
      EXPECT_NE(rows[0].find(c.error), std::string::npos) << c.query << ": " << rows[0];
    }
    expect_routes_agree(g, queries);
  };
  {
    SCOPED_TRACE("memtable");
    check();
  }
  g.commit();
  g.flush();
  {
    SCOPED_TRACE("flushed");
    check();
  }
}

// Sums that fail in several groups, each with a text of its own (a string,
// a boolean, a list met): the error is the one of the first failing group
// in the rows' order, as one aggregation reports it, wherever its group and
// its row fall.
TEST(PartitionedGrouping, a_failing_sum_reports_the_error_one_aggregation_reports) {
  Restore restore;
  QueryGraph g(7);
  constexpr uint64_t kNodes = 4000;
  const Value bad[] = {Value::str("late"), Value::boolean(true), Value::list({Value::i64(1)})};
  for (uint64_t i = 0; i < kNodes; ++i) {
    ValueMap p;
    const int64_t k = static_cast<int64_t>(i % 50);
    p.emplace("k", Value::i64(k));
    // Groups 31, 17 and 4 fail, group 31 first in scan order, group 4 last.
    const bool fails = (k == 31 && i > 100 && i < 200) || (k == 17 && i > 2000 && i < 2100) ||
                       (k == 4 && i > 3800);
    p.emplace("x", fails ? bad[k % 3] : Value::f64(0.5 * static_cast<double>(i % 9)));
    ASSERT_TRUE(g.session->upsert_node("A", testing::node(i), p, 1).has_value());
  }
  g.commit();
  g.flush();
  const std::string query = "MATCH (n:A) RETURN n.k AS k, sum(n.x) AS s";
  columnar::set_batch_path_enabled(false);
  const auto rows = run(g, query, false);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].rfind("ERR:", 0), 0u) << rows[0];
  columnar::set_batch_path_enabled(true);
  for (size_t parts : {2, 5, 8}) {
    columnar::set_grouping_parts(parts);
    columnar::set_grouping_window_rows(64);
    EXPECT_EQ(run(g, query, true), rows) << parts << " parts";
  }
}

// The window and the groups are charged to the query's budget: many groups
// fail a budget that a few groups over the same rows fit, and a window
// wider than the budget is folded early instead of failing the query.
TEST(PartitionedGrouping, windows_and_groups_count_against_the_memory_budget) {
  Restore restore;
  columnar::set_batch_path_enabled(true);
  columnar::set_parallel_grouping_enabled(true);
  QueryGraph g(9);
  constexpr uint64_t kNodes = 12000;
  for (uint64_t i = 0; i < kNodes; ++i) {
    ValueMap p;
    p.emplace("k", Value::i64(static_cast<int64_t>(i)));
    p.emplace("m", Value::i64(static_cast<int64_t>(i % 3)));
    ASSERT_TRUE(g.session->upsert_node("A", testing::node(i), p, 1).has_value());
  }
  g.commit();
  g.flush();
  const auto answer = [&](const char* query) -> QueryResult<size_t> {
    const LogicalPlan plan =
        optimize_plan(plan_test::lowered(query), PlannerStatistics{}, MapEnv{});
    SnapshotQueryReads reads(g.snapshot());
    const LogicalPlan* top = &plan;
    while (!columnar::match_scan_chain(*top)) top = top->as<ops::Project>().input.get();
    QueryMemoryScope budget(uint64_t{96} << 10);
    TRY_ASSIGN(auto rows, columnar::run_batch_path(*top, reads, {}));
    return rows ? rows->size() : SIZE_MAX;
  };
  struct Case {
    size_t window;
    const char* query;
    std::optional<size_t> groups;  // nullopt: fails on the budget
  };
  const Case cases[] = {
      {256, "MATCH (n:A) RETURN n.m AS m, count(*) AS c", 3},
      {256, "MATCH (n:A) RETURN n.k AS k, count(*) AS c", std::nullopt},
      {100000, "MATCH (n:A) RETURN n.m AS m, count(*) AS c", 3},
      {100000, "MATCH (n:A) RETURN n.k AS k, count(*) AS c", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + ", window " + std::to_string(c.window));
    for (size_t parts : {1, 4}) {
      columnar::set_grouping_parts(parts);
      columnar::set_grouping_window_rows(c.window);
      auto r = answer(c.query);
      if (c.groups) {
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(*r, *c.groups);
      } else {
        ASSERT_FALSE(r.has_value()) << *r;
        EXPECT_NE(r.error().to_string().find("memory budget"), std::string::npos)
            << r.error().to_string();
      }
    }
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
