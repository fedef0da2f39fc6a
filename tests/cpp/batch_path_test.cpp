// The batch path against the row path: the same plans over random graphs
// whose nodes sit in the memtable, the staged batch, several SSTs with
// overwrites, tombstones and label changes, and compacted SSTs, answer the
// same rows in the same order and fail with the same errors, on one thread
// and with the scan split across the worker pool; and its loops
// stop on cancellation and on the memory budget.
#include "query/columnar/batch_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "fake_snapshot.h"
#include "query/columnar/column_filter.h"
#include "query/columnar/scan_chain.h"
#include "query/exec/expr.h"
#include "query/exec/query_memory.h"
#include "storage/cancel.h"
#include "storage/read/column_scan.h"
#include "support/graph_query_fixture.h"
#include "support/mixed_node_writes.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::QueryGraph;
using testing::write_batch;
using testing::write_node;

// Restores the batch path's setting and the scan's split when a test ends.
struct BatchSwitch {
  ~BatchSwitch() {
    columnar::set_batch_path_enabled(std::nullopt);
    set_column_scan_ranges(std::nullopt);
  }
};

// A random predicate over the properties: comparisons across kinds, ranges,
// IN, IS [NOT] NULL, string matching and their AND / OR / NOT.
std::string random_predicate(std::mt19937_64& rng, int depth) {
  static const char* const atoms[] = {"n.a > 0",
                                      "n.a <= 1.5",
                                      "n.a = 'x1'",
                                      "n.a IS NULL",
                                      "n.b IS NOT NULL",
                                      "n.b IN [1, 3, null]",
                                      "n.s < $p",
                                      "n.f = true",
                                      "n.f",
                                      "n.b <> 2",
                                      "n.a = n.b",
                                      "n.s STARTS WITH 's'",
                                      "n.a >= $lo",
                                      "n.b >= 1 AND n.b <= 3",
                                      "n.a IN [true, 'x2', 1.0]",
                                      "n.a < 'x'",
                                      "n.b % 2 = 0",
                                      "n.missing IS NULL",
                                      "n.a = n.a",
                                      "n.s > 'k'"};
  if (depth == 0 || rng() % 3 == 0) return atoms[rng() % std::size(atoms)];
  switch (rng() % 3) {
    case 0:
      return "(" + random_predicate(rng, depth - 1) + " AND " + random_predicate(rng, depth - 1) +
             ")";
    case 1:
      return "(" + random_predicate(rng, depth - 1) + " OR " + random_predicate(rng, depth - 1) +
             ")";
    default:
      return "NOT (" + random_predicate(rng, depth - 1) + ")";
  }
}

// What the queries return: aggregates (some failing on mixed kinds),
// groupings, DISTINCT, ORDER BY / SKIP / LIMIT and projections.
const char* const kReturns[] = {
    "RETURN count(*) AS c",
    "RETURN count(n.a) AS c, min(n.a) AS lo, max(n.a) AS hi",
    "RETURN sum(n.b) AS s, avg(n.b) AS m, count(DISTINCT n.b) AS d",
    "RETURN sum(n.a) AS s",
    "RETURN n.b AS k, count(*) AS c, max(n.s) AS m, avg(n.b) AS v ORDER BY k",
    "RETURN n.a AS k, count(DISTINCT n.b) AS c, min(n.s) AS m",
    "RETURN n.f AS f, n.b AS b, count(n.s) AS c",
    "RETURN DISTINCT n.b AS b, n.f AS f",
    "RETURN DISTINCT n.a AS a",
    "RETURN n.a AS a, n.s AS s ORDER BY n.a DESC SKIP 1 LIMIT 7",
    "RETURN n.s AS s, n.b + 1 AS b1",
    "RETURN n.a AS a ORDER BY a LIMIT 5",
    "RETURN n.b * 2 AS x, n.a AS a",
    "RETURN n.a + 1 AS x",
    "RETURN n.b AS b ORDER BY b DESC, n.s SKIP 3",
    "RETURN n AS node, properties(n) AS p, labels(n) AS l ORDER BY n.b DESC, n.a LIMIT 4",
    "RETURN n.s AS s, n.a AS a, n AS node ORDER BY n.f SKIP 2 LIMIT 300",
    "RETURN toString(n.b) AS t, size(n.s) AS z",
    "RETURN n.f AS f, [n.b, n.s] AS l, n.b / 2.0 AS h, null AS z",
};

// The rows of `query` in result order with the batch path on or off, the
// optimizer on or off.
std::vector<std::string> run(QueryGraph& g, const std::string& query, const Params& params,
                             bool batch, bool optimized) {
  LogicalPlan plan = plan_test::lowered(query);
  if (optimized) plan = optimize_plan(std::move(plan), PlannerStatistics{}, MapEnv{});
  SnapshotQueryReads reads(g.snapshot());
  columnar::BatchOperators ops;
  return g.rows_over(reads, plan, params, true, batch ? &ops : nullptr);
}

// The rows of `query` kept as columns by run_batch_table, as rows_over
// shows rows; nullopt when it declines the plan.
std::optional<std::vector<std::string>> run_table(QueryGraph& g, const std::string& query,
                                                  const Params& params, bool optimized) {
  LogicalPlan plan = plan_test::lowered(query);
  if (optimized) plan = optimize_plan(std::move(plan), PlannerStatistics{}, MapEnv{});
  SnapshotQueryReads reads(g.snapshot());
  QueryMemoryScope memory;
  auto r = columnar::run_batch_table(plan, reads, params);
  if (!r) return std::vector<std::string>{"ERR:" + r.error().to_string()};
  if (!*r) return std::nullopt;
  const columnar::ResultTable& table = **r;
  Rows rows;
  for (size_t i = 0; i < table.rows; ++i) rows.push_back(table.row(i));
  for (const auto& column : table.columns) EXPECT_EQ(column.size(), table.rows);
  return g.texts(rows, true);
}

// Every return form under random predicates (in WHERE and in the pattern's
// property map) over labels A and B, on both paths; a plain projection also
// kept as columns. Returns how many queries were kept as columns.
size_t expect_paths_agree(QueryGraph& g, uint64_t seed) {
  BatchSwitch restore;
  columnar::set_batch_path_enabled(true);
  std::mt19937_64 rng(seed);
  size_t tables = 0;
  const Params params{{"p", RuntimeValue::string(std::string("s\0", 2) + "3")},
                      {"lo", RuntimeValue::floating(-0.5)}};
  for (const char* ret : kReturns) {
    for (int k = 0; k < 4; ++k) {
      std::string match = rng() % 2 ? "MATCH (n:A)" : "MATCH (n:B)";
      if (k == 1) match = "MATCH (n:A {b: 2})";
      std::string query = match;
      if (k >= 2) query += " WHERE " + random_predicate(rng, 2);
      query += std::string(" ") + ret;
      SCOPED_TRACE(query);
      for (bool optimized : {true, false}) {
        const auto rows = run(g, query, params, false, optimized);
        // The scan merged on one thread, and in id ranges on the pool.
        for (size_t ranges : {1, 3}) {
          set_column_scan_ranges(ranges);
          EXPECT_EQ(run(g, query, params, true, optimized), rows)
              << "optimized " << optimized << ", " << ranges << " ranges";
          if (auto table = run_table(g, query, params, optimized)) {
            ++tables;
            EXPECT_EQ(*table, rows)
                << "as columns, optimized " << optimized << ", " << ranges << " ranges";
          }
        }
      }
    }
  }
  return tables;
}

TEST(BatchPath, answers_as_the_row_path_over_every_storage_state) {
  QueryGraph g(71);
  constexpr uint64_t kPool = 400;
  for (uint64_t i = 0; i < kPool; ++i) write_node(g, i);
  g.commit();
  {
    SCOPED_TRACE("memtable only, then a staged batch");
    write_batch(g, kPool, 60);
    EXPECT_GT(expect_paths_agree(g, 1), 0u);
  }
  g.commit();
  g.flush();
  write_batch(g, kPool, 80);
  g.commit();
  write_batch(g, kPool, 30);  // staged
  {
    SCOPED_TRACE("one SST under memory writes");
    EXPECT_GT(expect_paths_agree(g, 2), 0u);
  }
  g.commit();
  g.flush();
  write_batch(g, kPool, 90);
  g.commit();
  g.flush();
  {
    SCOPED_TRACE("overlapping SSTs with overwrites and tombstones");
    EXPECT_GT(expect_paths_agree(g, 3), 0u);
  }
  g.compact_all();
  write_batch(g, kPool, 50);
  g.commit();
  write_batch(g, kPool, 20);
  {
    SCOPED_TRACE("compacted SSTs under memory writes");
    EXPECT_GT(expect_paths_agree(g, 4), 0u);
  }
}

// The column filters against the evaluator: every covered predicate over
// cells of every kind (absent, explicit null, booleans, integers, floats and
// NaN, strings with a NUL, lists, kinds mixed in one column) is true on
// exactly the rows where `evaluate` makes it true.
TEST(BatchPath, column_filters_answer_as_the_evaluator_on_every_value_kind) {
  const std::vector<std::optional<Value>> cells = {
      std::nullopt,
      Value::null(),
      Value::boolean(true),
      Value::boolean(false),
      Value::i64(1),
      Value::i64(-2),
      Value::f64(1.0),
      Value::f64(std::numeric_limits<double>::quiet_NaN()),
      Value::str(std::string("a\0b", 3)),
      Value::str("b"),
      Value::list({Value::i64(1), Value::str("x")}),
  };
  // Column "a" mixes every kind; "b" holds integers only, "c" booleans
  // only and "d" floats only, NaN among them (typed storage); no row holds
  // "e".
  ColumnBatch batch;
  batch.columns.resize(5);
  const double floats[] = {0.5, std::numeric_limits<double>::quiet_NaN(), 1.0, -0.0, 2.0};
  for (const auto& x : cells) {
    for (int64_t y = -1; y <= 2; ++y) {
      batch.ids.emplace_back();
      if (x) {
        batch.columns[0].append(*x);
      } else {
        batch.columns[0].append_absent();
      }
      if (y < 0) {
        batch.columns[1].append_absent();
      } else {
        batch.columns[1].append(Value::i64(y));
      }
      if (batch.ids.size() % 3 == 0) {
        batch.columns[2].append_absent();
      } else {
        batch.columns[2].append(Value::boolean(batch.ids.size() % 3 == 1));
      }
      if (batch.ids.size() % 6 == 0) {
        batch.columns[3].append_absent();
      } else {
        batch.columns[3].append(Value::f64(floats[batch.ids.size() % 5]));
      }
      batch.columns[4].append_absent();
    }
  }
  const Params params{{"p", RuntimeValue::integer(1)},
                      {"s", RuntimeValue::string(std::string("a\0b", 3))},
                      {"l", RuntimeValue::list({RuntimeValue::integer(2), RuntimeValue::null()})}};
  const char* const predicates[] = {
      "n.a = 1",
      "n.a <> 1",
      "n.a < $p",
      "n.a >= 1.0",
      "n.a > $s",
      "n.a <= 'b'",
      "n.a = true",
      "n.a",
      "NOT n.a",
      "n.a = n.b",
      "n.a < n.b",
      "n.a IS NULL",
      "n.b IS NOT NULL",
      "n.a IN [1, 'b', null]",
      "n.b IN $l",
      "n.a IN n.a",
      "n.b >= 1 AND n.b <= 2",
      "n.a > 0 OR n.b = 0",
      "n.a > 0 XOR n.b = 0",
      "NOT (n.a = 1 OR n.a IS NULL)",
      "n.b = -1 OR n.b > -$p",
      "n.a = [1, 'x']",
      // Typed cells against constants of their own kind, either side, and
      // of another kind.
      "n.b <> 1",
      "1 < n.b",
      "$p >= n.b",
      "n.b = 1.0",
      "n.b < 'x'",
      "n.b > null",
      "n.c = true",
      "false <> n.c",
      "n.c < true",
      "n.c = 1",
      "n.c",
      "NOT n.c",
      "n.c AND n.b > 0",
      "n.c OR n.b = 0",
      "n.c XOR n.b = 0",
      "NOT (n.b > 0 AND n.c)",
      "n.c IS NULL OR n.b IS NULL",
      // Conjunctions of typed comparisons (a batch at a time): integers
      // against integers and floats, floats (NaN, -0.0) against both, a
      // property no row holds, constants on either side.
      "n.b >= $p AND n.b <= 2 AND n.c = true",
      "n.b > 0.5 AND n.b <> 2.0",
      "n.d >= 0.5 AND n.d < $p",
      "n.d <> 1 AND 0 = n.d",
      "n.d = 1.0 OR n.d <> n.d",
      "1.5 > n.d AND n.d > -1",
      "n.e = 1",
      "n.e <> 1 OR n.b = 0",
      "n.b >= 0 AND n.e IS NULL AND NOT n.c",
      "n.a >= 1 AND n.b < 2",
      "n.c <> false AND n.d <= 2",
      // A lower and an upper bound on one column (one pass over it):
      // bounds equal, strict or not, either order, constants on either
      // side, an integer column against float bounds, a float column
      // (NaN, -0.0) against integer or float bounds, an empty range, and
      // the forms that keep a pass per comparison (mixed kinds, constants
      // of two kinds, a column no row holds, booleans).
      "n.b >= 1 AND n.b <= 1",
      "n.b > 0 AND n.b < 2",
      "n.b <= 2 AND n.b > 0",
      "2 >= n.b AND 0 < n.b",
      "n.b >= 0.5 AND n.b < 1.5",
      "n.b > 1.0 AND n.b <= 2.0",
      "n.b >= 2 AND n.b <= 0",
      "n.d >= 0 AND n.d < 2",
      "n.d > 0.5 AND n.d <= 2.0",
      "n.d >= -0.0 AND n.d <= 0.0",
      "n.d > -1 AND n.d < 1.5",
      "n.a >= 1 AND n.a <= 2",
      "n.e >= 1 AND n.e <= 2",
      "n.c >= false AND n.c <= true",
      "n.b >= $p AND n.b <= 2 AND n.d > 0",
  };
  for (const char* text : predicates) {
    SCOPED_TRACE(text);
    const std::string query = std::string("MATCH (n:A) WHERE ") + text + " RETURN n.a AS a";
    const LogicalPlan plan = plan_test::lowered(query);
    const auto chain = columnar::match_scan_chain(plan);
    ASSERT_TRUE(chain);
    ASSERT_EQ(chain->filters.size(), 1u);
    std::vector<std::string> bindings = {
        columnar::column_binding("a"), columnar::column_binding("b"), columnar::column_binding("c"),
        columnar::column_binding("d"), columnar::column_binding("e")};
    const auto filter = columnar::ColumnFilter::compile(chain->filters[0], bindings, params);
    ASSERT_TRUE(filter) << "the column filter takes this form";
    // The batch at a time: rows already dropped stay dropped.
    std::vector<uint8_t> keep(batch.size(), 1);
    keep[3] = 0;
    filter->select(batch, keep);
    // A view of the rows from 5 on, read where they are held.
    constexpr size_t kFrom = 5;
    std::vector<const PropertyColumn*> held;
    for (const auto& c : batch.columns) held.push_back(&c);
    std::vector<uint8_t> tail(batch.size() - kFrom, 1);
    filter->select(ColumnView{held, kFrom, tail.size()}, tail);
    for (size_t i = 0; i < batch.size(); ++i) {
      Row row;
      for (size_t k = 0; k < bindings.size(); ++k)
        row.insert_or_assign(bindings[k], columnar::column_cell(batch.columns[k], i));
      auto v = evaluate(chain->filters[0], row, params);
      ASSERT_TRUE(v.has_value());
      const bool want = v->is(RuntimeKind::Bool) && v->as_bool();
      EXPECT_EQ(filter->passes(batch, i), want) << "row " << i;
      EXPECT_EQ(keep[i] != 0, want && i != 3) << "row " << i << " a batch at a time";
      if (i >= kFrom) EXPECT_EQ(tail[i - kFrom] != 0, want) << "row " << i << " in a view";
    }
  }
  // Forms the evaluator may fail on, or that are not comparisons, stay on
  // the row path.
  for (const char* text :
       {"n.a + 1 > 2", "n.a STARTS WITH 'a'", "size(n.a) = 1", "n.a = $missing"}) {
    SCOPED_TRACE(text);
    const LogicalPlan plan =
        plan_test::lowered(std::string("MATCH (n:A) WHERE ") + text + " RETURN n.a AS a");
    const auto chain = columnar::match_scan_chain(plan);
    ASSERT_TRUE(chain);
    const std::vector<std::string> bindings = {columnar::column_binding("a")};
    EXPECT_FALSE(columnar::ColumnFilter::compile(chain->filters[0], bindings, params));
  }
}

// The highest operator of `plan`'s single-input spine that the batch path
// takes (the walker offers it each one from the top), or null.
const LogicalPlan* batch_top(const LogicalPlan& plan) {
  for (const LogicalPlan* p = &plan; p;) {
    if (columnar::match_scan_chain(*p)) return p;
    if (p->is<ops::Project>()) {
      p = p->as<ops::Project>().input.get();
    } else if (p->is<ops::TopN>()) {
      p = p->as<ops::TopN>().input.get();
    } else if (p->is<ops::Aggregate>()) {
      p = p->as<ops::Aggregate>().input.get();
    } else {
      return nullptr;
    }
  }
  return nullptr;
}

LogicalPlan optimized(const char* query) {
  return optimize_plan(plan_test::lowered(query), PlannerStatistics{}, MapEnv{});
}

// The chains the batch path takes, and the plans it leaves to the row path.
TEST(BatchPath, takes_scan_chains_that_read_properties_only) {
  struct Case {
    const char* query;
    bool batched;
  };
  const Case cases[] = {
      {"MATCH (n:A) RETURN count(*) AS c, avg(n.b) AS a", true},
      {"MATCH (n:A) WHERE n.b > 1 AND n.f RETURN n.b AS b, count(*) AS c", true},
      {"MATCH (n:A) RETURN n.s AS s, n.b AS b", true},
      {"MATCH (n:A) RETURN DISTINCT n.b AS b", true},
      {"MATCH (n:A) RETURN n.s AS s ORDER BY n.b DESC LIMIT 3", true},
      {"MATCH (n:A) RETURN n AS n", false},
      {"MATCH (n:A) RETURN id(n) AS i, n.b AS b", false},
      {"MATCH (n:A) RETURN n._id AS i", false},
      {"MATCH (n:A) RETURN collect(n.b) AS l", false},
      {"MATCH (n:A) RETURN [x IN [1] | n.b] AS l", false},
      {"MATCH (n:A) RETURN n.s AS s ORDER BY id(n) LIMIT 3", false},
      {"MATCH (n:A)-[:KNOWS]->(m) RETURN count(*) AS c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const LogicalPlan plan = optimized(c.query);
    EXPECT_EQ(batch_top(plan) != nullptr, c.batched);
  }
}

// A read view that cancels the query while it hands over its scan, and
// holds enough nodes for several interruption checks.
class CancellingReads : public exec_test::FakeSnapshot {
 public:
  CancelFlag flag = make_cancel_flag();
  StorageResult<std::vector<NodeView>> scan_label(
      std::optional<std::string_view> label, std::span<const PropertyPredicate> predicates,
      const std::optional<std::vector<std::string>>& projection) override {
    flag->store(true);
    return FakeSnapshot::scan_label(label, predicates, projection);
  }
};

void add_nodes(exec_test::FakeSnapshot& reads, int count) {
  for (int i = 0; i < count; ++i) {
    auto& v = reads.add(static_cast<uint8_t>(i), {"A"},
                        {{"b", Value::i64(i)}, {"s", Value::str(std::string(200, 'x'))}});
    NodeId::Bytes b{};
    b[14] = static_cast<uint8_t>(i >> 8);
    b[15] = static_cast<uint8_t>(i);
    v.id = NodeId(b);
  }
}

TEST(BatchPath, batch_loops_stop_on_cancellation) {
  BatchSwitch restore;
  columnar::set_batch_path_enabled(true);
  CancellingReads reads;
  add_nodes(reads, 3 * static_cast<int>(columnar::kBatchRows));
  for (const char* query : {"MATCH (n:A) RETURN count(*) AS c, sum(n.b) AS s",
                            "MATCH (n:A) RETURN n.b AS b, n.s AS s"}) {
    SCOPED_TRACE(query);
    reads.flag->store(false);
    QueryContextScope scope(QueryContext{reads.flag, std::nullopt});
    const LogicalPlan plan = optimized(query);
    ASSERT_NE(batch_top(plan), nullptr);
    auto r = columnar::run_batch_path(*batch_top(plan), reads, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), QueryError::cancelled().to_string());
  }
}

// The same limits on the column scan of a stored graph: its SSTs, read in
// parallel batches, and the memtable; for rows and for a result kept as
// columns.
TEST(BatchPath, column_path_stops_on_cancellation_and_the_memory_budget) {
  BatchSwitch restore;
  columnar::set_batch_path_enabled(true);
  QueryGraph g(5);
  const uint64_t nodes = 3 * columnar::kBatchRows;
  for (uint64_t i = 0; i < nodes; ++i) write_node(g, i);
  g.commit();
  g.flush();
  for (uint64_t i = 0; i < 100; ++i) write_node(g, i);
  g.commit();
  const LogicalPlan plan = optimized("MATCH (n) RETURN n.s AS s, n.b AS b");
  ASSERT_NE(batch_top(plan), nullptr);
  SnapshotQueryReads reads(g.snapshot());
  // The rows answered, or the error.
  using Answer = QueryResult<size_t>;
  struct Path {
    std::function<Answer()> run;
    // A cancellation met before the run: the batch path meets it in the
    // node scan; a result kept as columns is asked for in the walker's
    // place, which checks before it starts.
    QueryError cancelled;
  };
  const Path paths[] = {
      {[&]() -> Answer {
         TRY_ASSIGN(auto rows, columnar::run_batch_path(*batch_top(plan), reads, {}));
         return rows ? rows->size() : SIZE_MAX;
       },
       QueryError::from_storage(StorageError::cancelled())},
      {[&]() -> Answer {
         TRY_ASSIGN(auto table, columnar::run_batch_table(*batch_top(plan), reads, {}));
         return table ? table->rows : SIZE_MAX;
       },
       QueryError::cancelled()},
  };
  for (const auto& [path, cancelled] : paths) {
    {
      CancelFlag flag = make_cancel_flag();
      flag->store(true);
      QueryContextScope scope(QueryContext{flag, std::nullopt});
      auto r = path();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), cancelled.to_string());
    }
    {
      QueryMemoryScope small(uint64_t{64} << 10);
      auto r = path();
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().to_string().find("memory budget"), std::string::npos)
          << r.error().to_string();
    }
    auto r = path();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, nodes);
  }
}

TEST(BatchPath, projected_rows_and_groups_count_against_the_memory_budget) {
  BatchSwitch restore;
  columnar::set_batch_path_enabled(true);
  exec_test::FakeSnapshot reads;
  add_nodes(reads, 3 * static_cast<int>(columnar::kBatchRows));
  for (const char* query :
       {"MATCH (n:A) RETURN n.b AS b, n.s AS s", "MATCH (n:A) RETURN n.b AS k, count(*) AS c"}) {
    SCOPED_TRACE(query);
    const LogicalPlan plan = optimized(query);
    ASSERT_NE(batch_top(plan), nullptr);
    {
      QueryMemoryScope small(uint64_t{64} << 10);
      auto r = columnar::run_batch_path(*batch_top(plan), reads, {});
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().to_string().find("memory budget"), std::string::npos)
          << r.error().to_string();
    }
    QueryMemoryScope ample(uint64_t{1} << 30);
    auto r = columnar::run_batch_path(*batch_top(plan), reads, {});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->size(), 3 * columnar::kBatchRows);
  }
}

// DISTINCT holds its distinct rows, not every projected row: a few keys
// over many rows fit a budget the projected rows would pass, and the rows
// come in the order of their first occurrence.
TEST(BatchPath, distinct_holds_only_its_distinct_rows) {
  BatchSwitch restore;
  columnar::set_batch_path_enabled(true);
  exec_test::FakeSnapshot reads;
  add_nodes(reads, 3 * static_cast<int>(columnar::kBatchRows));
  const LogicalPlan plan = optimized("MATCH (n:A) RETURN DISTINCT n.s AS s, n.b % 3 AS m");
  ASSERT_NE(batch_top(plan), nullptr);
  // Room for a chunk of projected rows, not for all of them.
  QueryMemoryScope small(uint64_t{2} << 20);
  auto r = columnar::run_batch_path(*batch_top(plan), reads, {});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_TRUE(r->has_value());
  ASSERT_EQ((*r)->size(), 3u);
  for (int64_t i = 0; i < 3; ++i) EXPECT_EQ((**r)[i].at("m").as_integer(), i);
}

// An integer sum whose running total leaves the integers midway and comes
// back (huge values, then as many huge negative ones) fails as the row
// fold fails at that row; sums that stay in range, whatever their order,
// answer alike. The rows sit in one batch, folded at once.
TEST(BatchPath, an_integer_sum_out_of_range_midway_fails_as_folded_row_by_row) {
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max() / 2 + 1;
  struct Case {
    const char* what;
    std::vector<int64_t> values;
  };
  const Case cases[] = {
      {"out of range midway", {kHuge, kHuge, -kHuge, -kHuge, 7}},
      {"below range midway", {-kHuge, -kHuge, -kHuge, kHuge, kHuge}},
      {"in range throughout", {kHuge, -kHuge, kHuge - 2, -kHuge, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QueryGraph g(31);
    for (size_t i = 0; i < c.values.size(); ++i) {
      ValueMap p;
      p.emplace("v", Value::i64(c.values[i]));
      // Ids in the order of the values: the fold meets them so.
      ASSERT_TRUE(g.session->upsert_node("A", NodeId::from_halves(0x51, i), p, 1).has_value());
    }
    g.commit();
    g.flush();
    BatchSwitch restore;
    const std::string query = "MATCH (n:A) RETURN sum(n.v) AS s, avg(n.v) AS a, count(*) AS c";
    const auto rows = run(g, query, {}, false, true);
    EXPECT_EQ(run(g, query, {}, true, true), rows);
  }
}

// count, sum and avg over integer and float columns folded a batch at a
// time answer as the row path folds them row by row: an integer sum that
// overflows in a later batch, float sums whose value depends on their
// order, a property that is an integer in the first batches and a float in
// the last (and mixed in one), nulls, a property no node has, DISTINCT and
// min/max beside them, after a filter; from an SST and under memory writes.
TEST(BatchPath, typed_folds_answer_as_row_by_row_folds) {
  QueryGraph g(29);
  const uint64_t nodes = 3 * columnar::kBatchRows + 100;
  auto write = [&](uint64_t i, int64_t big) {
    ValueMap p;
    if (i % 5 != 0) p.emplace("i", Value::i64(big));
    if (i % 4 != 1) p.emplace("x", Value::f64(i % 3 == 0 ? 1e16 : (i % 3 == 1 ? -1e16 : 1.25)));
    // Ids of i % 3 == 2 come last in id order: their batches hold floats.
    if (i % 7 != 3) {
      p.emplace("m", i % 3 == 2 ? Value::f64(0.1 * static_cast<double>(i))
                                : Value::i64(static_cast<int64_t>(i)));
    }
    ASSERT_TRUE(g.session->upsert_node("A", testing::node(i), p, 1).has_value());
  };
  for (uint64_t i = 0; i < nodes; ++i)
    write(i, i < 2 * columnar::kBatchRows ? 3 : std::numeric_limits<int64_t>::max() / 2);
  g.commit();
  g.flush();
  const char* const queries[] = {
      "MATCH (n:A) RETURN count(*) AS c, count(n.i) AS ci, sum(n.x) AS sx, avg(n.x) AS ax",
      "MATCH (n:A) RETURN sum(n.i) AS s",
      "MATCH (n:A) RETURN avg(n.i) AS a, count(*) AS c",
      "MATCH (n:A) RETURN avg(n.m) AS a, sum(n.m) AS s, count(n.m) AS c, min(n.m) AS lo, "
      "max(n.x) AS hi",
      "MATCH (n:A) WHERE n.x > 0 RETURN count(*) AS c, sum(n.m) AS s, avg(n.x) AS a",
      "MATCH (n:A) WHERE n.i < 10 RETURN sum(n.i) AS s, count(n.m) AS c",
      // A filter the scan does not run: the fold waits for it row by row.
      "MATCH (n:A) WHERE n.m * 2 > 9000 RETURN count(*) AS c, sum(n.m) AS s",
      "MATCH (n:A) RETURN count(DISTINCT n.m) AS d, sum(DISTINCT n.i) AS si, sum(n.e) AS e, "
      "avg(n.e) AS ae, count(n.e) AS ce",
  };
  auto expect_agree = [&] {
    BatchSwitch restore;
    columnar::set_batch_path_enabled(true);
    for (const char* query : queries) {
      SCOPED_TRACE(query);
      const auto rows = run(g, query, {}, false, true);
      for (size_t ranges : {1, 3}) {
        set_column_scan_ranges(ranges);
        EXPECT_EQ(run(g, query, {}, true, true), rows) << ranges << " ranges";
      }
    }
  };
  {
    SCOPED_TRACE("one SST");
    expect_agree();
  }
  for (uint64_t i = 0; i < nodes; i += 37) write(i, -5);
  g.commit();
  {
    SCOPED_TRACE("under memory writes");
    expect_agree();
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
