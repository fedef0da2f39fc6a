// A TopN over plain property keys fed from column batches: its answer for a
// row (kept or not) is the selection's own on every value kind, the bound
// the scan's workers drop rows by never drops a row the selection would
// keep, and whole queries answer as the row path over every storage state,
// on one thread and with the scan's ranges tested on the worker pool.
#include "query/columnar/top_n_prune.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "query/columnar/batch_path.h"
#include "query/columnar/column_filter.h"
#include "query/columnar/scan_chain.h"
#include "storage/read/column_scan.h"
#include "support/graph_query_fixture.h"
#include "support/mixed_node_writes.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::QueryGraph;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A key value: `mix` 0 numbers only (few distinct, so many ties; infinities),
// 1 numbers, nulls and NaN, 2 every kind (strings, booleans, lists,
// integers beyond a double's exact range).
std::optional<Value> key_value(std::mt19937_64& rng, int mix) {
  const uint64_t pick = rng() % (mix == 0 ? 4 : mix == 1 ? 6 : 10);
  switch (pick) {
    case 0:
    case 1:
      return Value::i64(static_cast<int64_t>(rng() % 9) - 4);
    case 2:
      return Value::f64(0.5 * static_cast<double>(static_cast<int64_t>(rng() % 13) - 6));
    case 3:
      return Value::f64(rng() % 8 == 0 ? (rng() % 2 ? kInf : -kInf) : 0.25 * (rng() % 5));
    case 4:
      return std::nullopt;
    case 5:
      return Value::f64(kNaN);
    case 6:
      return Value::str("k" + std::to_string(rng() % 3));
    case 7:
      return Value::boolean(rng() % 2 == 0);
    case 8:
      return Value::i64((int64_t{1} << 60) * (rng() % 2 ? 1 : -1) +
                        static_cast<int64_t>(rng() % 3));
    default:
      return Value::list({Value::i64(1)});
  }
}

// The scan chain of the TopN in `query`'s plan (under its projection).
std::optional<columnar::ScanChain> top_n_chain(const LogicalPlan& plan) {
  for (const LogicalPlan* p = &plan; p;) {
    if (p->is<ops::TopN>()) return columnar::match_scan_chain(*p);
    if (!p->is<ops::Project>()) return std::nullopt;
    p = p->as<ops::Project>().input.get();
  }
  return std::nullopt;
}

ColumnBatch one_row(const std::optional<Value>& v) {
  ColumnBatch b;
  b.ids.emplace_back();
  b.columns.resize(1);
  if (v) {
    b.columns[0].append(*v);
  } else {
    b.columns[0].append_absent();
  }
  return b;
}

// Every row offered to two selections of the same keys: the reference
// evaluates the keys on a row of bindings and is offered every row; the
// other is fed as the batch path feeds it (a row that `enters` denies only
// counted, the keys taken from the cells, the bound tightened after each
// kept row). What `enters` answers is what the reference does, a row the
// bound condemned at any earlier moment is never kept, and both finish with
// the same rows in the same order.
TEST(TopNPrune, answers_as_the_selection_and_its_bound_never_drops_a_kept_row) {
  const LogicalPlan plan =
      plan_test::lowered("MATCH (n:A) RETURN n.a AS a ORDER BY n.a DESC LIMIT 3");
  const auto chain = top_n_chain(plan);
  ASSERT_TRUE(chain && chain->top_n_keys);
  const std::string binding = columnar::column_binding("a");
  const std::vector<std::string> bindings = {binding};
  const Params params;
  std::mt19937_64 rng(125);
  uint64_t condemned_total[3] = {0, 0, 0};
  for (int mix = 0; mix < 3; ++mix) {
    for (bool desc : {false, true}) {
      for (uint64_t k : {1, 3, 8}) {
        for (int trial = 0; trial < 25; ++trial) {
          SCOPED_TRACE("mix " + std::to_string(mix) + (desc ? " DESC" : " ASC") + " k " +
                       std::to_string(k) + " trial " + std::to_string(trial));
          const std::vector<SortKeySpec> keys = {{&(*chain->top_n_keys)[0].expr, desc}};
          TopNSelection reference(keys, params, k);
          TopNSelection fed(keys, params, k);
          auto prune = columnar::TopNPrune::compile(keys, bindings);
          ASSERT_TRUE(prune);
          constexpr size_t kRows = 300, kAhead = 24;
          std::vector<ColumnBatch> rows;
          for (size_t i = 0; i < kRows; ++i) rows.push_back(one_row(key_value(rng, mix)));
          std::vector<uint8_t> condemned(kRows, 0);
          for (size_t i = 0; i < kRows; ++i) {
            // The workers test rows ahead of the feeding thread.
            for (size_t j = i; j < std::min(kRows, i + kAhead); ++j)
              if (prune->cannot_enter(rows[j], 0)) condemned[j] = 1;
            auto make = [&](bool& kept) {
              return [&kept, i] {
                kept = true;
                Row r;
                r.emplace("i", RuntimeValue::integer(static_cast<int64_t>(i)));
                return r;
              };
            };
            bool kept_ref = false;
            Row probe;
            probe.emplace(binding, columnar::column_cell(rows[i].columns[0], 0));
            ASSERT_TRUE(reference.push_with(probe, make(kept_ref)).has_value());
            EXPECT_FALSE(condemned[i] && kept_ref) << "row " << i << " dropped by the bound";
            condemned_total[mix] += condemned[i];
            if (fed.full() && !prune->enters(fed, rows[i], 0)) {
              EXPECT_FALSE(kept_ref) << "row " << i;
              fed.pass_over();
              continue;
            }
            bool kept = false;
            ASSERT_TRUE(fed.push_keys(prune->keys_of(rows[i], 0), make(kept)).has_value());
            EXPECT_EQ(kept, kept_ref) << "row " << i;
            if (kept) prune->kept_one(fed, k);
          }
          EXPECT_EQ(fed.pushed(), reference.pushed());
          std::vector<int64_t> want, got;
          for (const Row& r : reference.finish()) want.push_back(r.at("i").as_integer());
          for (const Row& r : fed.finish()) got.push_back(r.at("i").as_integer());
          EXPECT_EQ(got, want);
        }
      }
    }
  }
  // The bound is in use wherever numbers dominate, even among NaN, nulls
  // and other kinds.
  EXPECT_GT(condemned_total[0], 1000u);
  EXPECT_GT(condemned_total[1], 100u);
  EXPECT_GT(condemned_total[2], 10u);
}

// The bound is the worst number held, and waits while the selection holds
// what lets any number in.
TEST(TopNPrune, bound_waits_while_held_values_let_numbers_in) {
  const LogicalPlan plan = plan_test::lowered("MATCH (n:A) RETURN n.a AS a ORDER BY n.a LIMIT 2");
  const auto chain = top_n_chain(plan);
  ASSERT_TRUE(chain && chain->top_n_keys);
  const std::vector<std::string> bindings = {columnar::column_binding("a")};
  struct Case {
    const char* name;
    bool desc;
    std::vector<std::optional<Value>> pushed;  // k = 2; a third row lets the bound be set
    std::optional<Value> probe;
    bool cannot_enter;
  };
  const Case cases[] = {
      {"ascending, numbers held",
       false,
       {Value::i64(3), Value::f64(1.5), Value::i64(0)},
       Value::i64(3),
       true},
      {"ascending, a tie with the worst held",
       false,
       {Value::i64(3), Value::f64(1.5), Value::i64(0)},
       Value::f64(1.5),
       true},
      {"ascending, before the worst held",
       false,
       {Value::i64(3), Value::f64(1.5), Value::i64(0)},
       Value::f64(1.25),
       false},
      {"ascending, a null held lets every number in",
       false,
       {std::nullopt, std::nullopt, Value::i64(5)},
       Value::i64(9),
       false},
      {"descending, nulls held come first",
       true,
       {std::nullopt, Value::i64(1), Value::i64(4)},
       Value::i64(1),
       true},
      {"descending, before the worst held",
       true,
       {std::nullopt, Value::i64(1), Value::i64(4)},
       Value::f64(4.5),
       false},
  };
  const Params params;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<SortKeySpec> keys = {{&(*chain->top_n_keys)[0].expr, c.desc}};
    TopNSelection selection(keys, params, 2);
    auto prune = columnar::TopNPrune::compile(keys, bindings);
    ASSERT_TRUE(prune);
    for (const auto& v : c.pushed) {
      const ColumnBatch b = one_row(v);
      bool kept = false;
      ASSERT_TRUE(selection
                      .push_keys(prune->keys_of(b, 0),
                                 [&] {
                                   kept = true;
                                   return Row();
                                 })
                      .has_value());
      if (kept) prune->kept_one(selection, 2);
    }
    EXPECT_EQ(prune->cannot_enter(one_row(c.probe), 0), c.cannot_enter);
  }
}

// Nodes whose sort keys make the cases that matter: "x" mostly floats with
// integers, NaN, nulls, an occasional integer beyond exact doubles and
// string; "t" a few integers (long runs of ties); "y" null on the first
// third of the nodes in id order and a sparse number elsewhere (an
// ascending selection first fills with nulls); "z" the node's third in id
// order; "w" integers and floats (ties among them) with some NaN and no
// null; "s", "f" and "a" (mixed kinds).
void write_key_node(QueryGraph& g, uint64_t i) {
  auto& rng = g.rng;
  ValueMap p;
  switch (rng() % 12) {
    case 0:
      break;
    case 1:
      p.emplace("x", Value::f64(kNaN));
      break;
    case 2:
      p.emplace("x", Value::i64(static_cast<int64_t>(rng() % 50)));
      break;
    case 3:
      p.emplace("x", rng() % 4 ? Value::f64(0.5) : Value::i64((int64_t{1} << 60) + 3));
      break;
    case 4:
      if (rng() % 8 == 0) {
        p.emplace("x", Value::str("x"));
        break;
      }
      [[fallthrough]];
    default:
      p.emplace("x", Value::f64(static_cast<double>(rng() % 100000) / 1000.0));
  }
  if (rng() % 6) p.emplace("t", Value::i64(static_cast<int64_t>(rng() % 3)));
  // node(i) orders first by i % 3.
  if (i % 3 != 0 && rng() % 30 == 0)
    p.emplace("y", Value::f64(static_cast<double>(rng() % 1000) / 10.0));
  p.emplace("z", Value::i64(static_cast<int64_t>(i % 3)));
  if (rng() % 25 == 0) {
    p.emplace("w", Value::f64(kNaN));
  } else if (rng() % 2) {
    p.emplace("w", Value::i64(static_cast<int64_t>(rng() % 200)));
  } else {
    p.emplace("w", Value::f64(static_cast<double>(rng() % 400) / 2.0));
  }
  if (auto a = testing::mixed_value(rng)) p.emplace("a", std::move(*a));
  if (rng() % 4) p.emplace("s", Value::str("s" + std::to_string(rng() % 5)));
  if (rng() % 3) p.emplace("f", Value::boolean(rng() % 2 == 0));
  const bool labelled = rng() % 8 != 0;
  auto r = g.session->upsert_node(labelled ? std::optional<std::string_view>("A") : std::nullopt,
                                  testing::node(i), p, 1);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  g.nodes[i] = labelled ? "A" : "";
}

struct ScanSplit {
  ~ScanSplit() {
    columnar::set_batch_path_enabled(std::nullopt);
    set_column_scan_ranges(std::nullopt);
    set_column_scan_window(std::nullopt);
  }
};

const char* const kTopNQueries[] = {
    "RETURN n.x AS x, n.s AS s ORDER BY n.x DESC LIMIT 7",
    "RETURN n.x AS x ORDER BY n.x SKIP 4 LIMIT 6",
    "RETURN n.w AS w, n.s AS s ORDER BY n.w DESC LIMIT 7",
    "RETURN n.w AS w ORDER BY n.w SKIP 5 LIMIT 5",
    "RETURN n.y AS y, n.t AS t ORDER BY n.y LIMIT 5",
    "RETURN n.y AS y ORDER BY n.y DESC LIMIT 5",
    "RETURN n.t AS t, n.s AS s ORDER BY n.t DESC LIMIT 9",
    "RETURN n.t AS t ORDER BY n.t SKIP 3 LIMIT 40",
    "RETURN n.t AS t, n.x AS x ORDER BY n.t DESC, n.x LIMIT 8",
    "RETURN n.t AS t, n.s AS s ORDER BY n.t, n.s DESC SKIP 2 LIMIT 6",
    "RETURN n.a AS a, n.s AS s ORDER BY n.a DESC LIMIT 6",
    "RETURN n.a AS a ORDER BY n.a SKIP 1 LIMIT 5",
    "RETURN n AS node, properties(n) AS p ORDER BY n.x DESC LIMIT 4",
    "RETURN n.x AS x, n.a AS a ORDER BY n.s, n.x DESC LIMIT 5",
    "RETURN n.x AS x LIMIT 0",
    "RETURN n.x AS x ORDER BY n.x LIMIT 0",
    "RETURN n.x AS x ORDER BY n.x DESC SKIP 3 LIMIT 0",
    "RETURN n.t AS t, n.x AS x ORDER BY n.x DESC LIMIT 100000",
};

// The rows of `query` (optimized) with the batch path on or off.
std::vector<std::string> rows_of(QueryGraph& g, const std::string& query, bool batch) {
  columnar::set_batch_path_enabled(batch);
  LogicalPlan plan = optimize_plan(plan_test::lowered(query), PlannerStatistics{}, MapEnv{});
  SnapshotQueryReads reads(g.snapshot());
  columnar::BatchOperators ops;
  return g.rows_over(reads, plan, {}, true, batch ? &ops : nullptr);
}

// Each TopN under no filter, filters the scan runs, and one it leaves to
// the rows, which fails on a few small numbers of "x" in the last third
// of the nodes (rows a bound drops in a descending TopN on "x"): its error
// must still win. On the
// batch path against the row path: the scan merged on one thread, in a few
// ranges, and in many ranges each tested by the pool after the rows before
// it reached the selection.
void expect_top_n_agrees(QueryGraph& g) {
  ScanSplit restore;
  const char* const wheres[] = {
      "", " WHERE n.f = true", " WHERE n.t >= 1 AND n.x > 10",
      " WHERE CASE WHEN n.z = 2 AND n.x < 1.0 THEN n.x + true > 0 ELSE true END"};
  for (const char* ret : kTopNQueries) {
    for (const char* where : wheres) {
      const std::string query = std::string("MATCH (n:A)") + where + " " + ret;
      SCOPED_TRACE(query);
      const auto want = rows_of(g, query, false);
      if (where == wheres[3] && std::string(ret).find("LIMIT 0") == std::string::npos)
        EXPECT_EQ(want.at(0).rfind("ERR:", 0), 0u) << "the filter fails";
      struct Split {
        size_t ranges;
        std::optional<size_t> window;
      };
      for (const Split& s : {Split{1, std::nullopt}, Split{3, std::nullopt}, Split{24, 1}}) {
        set_column_scan_ranges(s.ranges);
        set_column_scan_window(s.window);
        EXPECT_EQ(rows_of(g, query, true), want) << s.ranges << " ranges";
      }
    }
  }
}

TEST(TopNPrune, top_n_answers_as_the_row_path_over_every_storage_state) {
  QueryGraph g(125);
  constexpr uint64_t kPool = 1500;
  for (uint64_t i = 0; i < kPool; ++i) write_key_node(g, i);
  g.commit();
  {
    SCOPED_TRACE("memtable and a staged batch");
    testing::write_batch(g, kPool, 80, write_key_node);
    expect_top_n_agrees(g);
  }
  g.commit();
  g.flush();
  testing::write_batch(g, kPool, 200, write_key_node);
  g.commit();
  g.flush();
  testing::write_batch(g, kPool, 100, write_key_node);
  g.commit();
  testing::write_batch(g, kPool, 40, write_key_node);  // staged
  {
    SCOPED_TRACE("overlapping SSTs with overwrites and tombstones under memory writes");
    expect_top_n_agrees(g);
  }
  g.compact_all();
  {
    SCOPED_TRACE("compacted");
    expect_top_n_agrees(g);
  }
}

// A selection that holds exactly its first k rows when the rest of the
// label is met only by the scan's workers: the rows after them are all
// worse, so a bound set then would drop every one of them and leave k rows
// pushed, which the selection's finish orders otherwise (in input order,
// then sorted) than the row path does once more rows were pushed; with a
// value that ties with every number held (a string) the two orders differ. The scan is split into
// ranges of about three rows, each tested after the rows before it reached the selection.
TEST(TopNPrune, bound_waits_for_more_rows_than_the_selection_keeps) {
  ScanSplit restore;
  QueryGraph g(7);
  const std::vector<Value> first = {Value::f64(5.0), Value::str("s"), Value::f64(3.0)};
  constexpr uint64_t kNodes = 30;
  for (uint64_t i = 0; i < kNodes; ++i) {
    ValueMap p;
    p.emplace("i", Value::i64(static_cast<int64_t>(i)));
    p.emplace("x", i < first.size() ? first[i] : Value::f64(100.0));
    ASSERT_TRUE(g.session->upsert_node("A", NodeId::from_halves(0x9000, i), p, 1).has_value());
  }
  g.commit();
  const std::string query = "MATCH (n:A) RETURN n.i AS i ORDER BY n.x LIMIT 3";
  const auto want = rows_of(g, query, false);
  ASSERT_EQ(want.size(), 3u);
  set_column_scan_ranges(kNodes / 3);
  set_column_scan_window(1);
  EXPECT_EQ(rows_of(g, query, true), want);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
