// Query executor kernels: predicate evaluation, grouped aggregation, ORDER
// BY with and without LIMIT, and the hash join.
#include <benchmark/benchmark.h>

#include <random>

#include "fake_snapshot.h"
#include "query/exec/aggregate.h"
#include "query/exec/expr.h"
#include "query/exec/sort.h"
#include "query/exec/walker.h"
#include "query/parser/parser.h"

namespace tavrin {
namespace {

// Times the query executor's kernels on synthetic in-memory rows, without a storage layer.
// Expressions are written as text, wrapped in a RETURN query and taken from the first projection
// item of the parsed statement. The predicate, sort and key benchmarks share one read-only set of
// a million rows, while aggregation builds its own because its group count varies. The join
// instead runs a small operator plan over lists passed as parameters. Kernels that are handed rows
// to consume get a fresh copy, made while the timer is paused.
Expr parse_expr(const std::string& text) {
  auto st = parse_query("RETURN " + text);
  return st->clauses.at(0).as<ReturnClause>().projection.items.at(0).expression;
}

// Rows binding n to a node with an age and a name, and g to a group number.
Rows node_rows(size_t n, uint64_t groups) {
  // The fixed seed gives the same rows on every run, which keeps results comparable.
  std::mt19937_64 rng(1);
  Rows rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    NodeValue node;
    node.id = NodeId::from_halves(rng(), rng());
    node.labels = {"Person"};
    // Ages run from 0 to 79 and names have 26 possible values, which sets the selectivity and the
    // number of ties below.
    node.properties.emplace("age", RuntimeValue::integer(static_cast<int64_t>(rng() % 80)));
    node.properties.emplace(
        "name", RuntimeValue::string(std::string(1, static_cast<char>('a' + rng() % 26)) + "name"));
    Row row;
    row.emplace("n", RuntimeValue::node(std::move(node)));
    row.emplace("g", RuntimeValue::integer(static_cast<int64_t>(rng() % groups)));
    rows.push_back(std::move(row));
  }
  return rows;
}

const Rows& million_rows() {
  static const Rows rows = node_rows(1'000'000, 1000);
  return rows;
}

void BM_EvaluatePredicate(benchmark::State& state) {
  const Rows& rows = million_rows();
  // Ages 31 to 79 pass, 49 of 80, and one name in 26 does, so about 2.4% of the rows are kept.
  Expr e = parse_expr("n.age > 30 AND n.name STARTS WITH 'a'");
  Params params;
  for (auto _ : state) {
    size_t kept = 0;
    for (const Row& row : rows) {
      auto v = evaluate(e, row, params);
      // The kind is checked before as_bool, so a result that is not a Bool, such as null, counts
      // as not kept.
      kept += v->is(RuntimeKind::Bool) && v->as_bool();
    }
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
}
BENCHMARK(BM_EvaluatePredicate)->Unit(benchmark::kMillisecond);

void BM_AggregateGroups(benchmark::State& state) {
  const uint64_t groups = static_cast<uint64_t>(state.range(0));
  Rows base = node_rows(1'000'000, groups);
  Expr g = parse_expr("g"), age = parse_expr("n.age");
  // The group item and the Sum hold pointers to g and age, which must therefore outlive the loop.
  GroupItem group{&g, "g"};
  std::vector<AggOutput> aggs = {{"c", {AggKind::Count}}, {"s", {AggKind::Sum, &age}}};
  for (auto _ : state) {
    state.PauseTiming();
    // aggregate_rows is given its rows by move, so base has to stay intact for the next iteration.
    Rows rows = base;
    state.ResumeTiming();
    auto out = aggregate_rows(std::move(rows), std::span(&group, 1), aggs, {});
    benchmark::DoNotOptimize(out->size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * base.size()));
}
// A million rows give about 1000 rows per group in the first case and about 10 in the second.
BENCHMARK(BM_AggregateGroups)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_OrderBy(benchmark::State& state) {
  const Rows& base = million_rows();
  Expr age = parse_expr("n.age"), name = parse_expr("n.name");
  // There are only 80 x 26 = 2080 distinct key pairs, about 480 rows each, so ties on both keys
  // are common.
  std::vector<SortKeySpec> keys = {{&age, true}, {&name, false}};
  const int64_t limit = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    Rows rows = base;
    state.ResumeTiming();
    if (limit == 0) {
      auto r = sort_rows(rows, keys, {});
      benchmark::DoNotOptimize(r.has_value());
    } else {
      auto r = top_n_rows(std::move(rows), keys, {}, static_cast<uint64_t>(limit));
      benchmark::DoNotOptimize(r->size());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * base.size()));
}
// 0: ORDER BY over every row; 10: ORDER BY ... LIMIT 10.
BENCHMARK(BM_OrderBy)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond);

// Key evaluation alone, the floor of ORDER BY ... LIMIT.
void BM_SortKeyEvaluation(benchmark::State& state) {
  const Rows& rows = million_rows();
  Expr age = parse_expr("n.age"), name = parse_expr("n.name");
  for (auto _ : state) {
    for (const Row& row : rows) {
      // These are the two keys of BM_OrderBy. No row can be ranked before its keys are known, so a
      // LIMIT does not save this work.
      auto a = evaluate(age, row, {});
      auto b = evaluate(name, row, {});
      benchmark::DoNotOptimize(a);
      benchmark::DoNotOptimize(b);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
}
BENCHMARK(BM_SortKeyEvaluation)->Unit(benchmark::kMillisecond);

// Hash join of 100K build rows with 1M probe rows, one match per probe.
void BM_HashJoin(benchmark::State& state) {
  RuntimeValue::List build, probe;
  for (int64_t i = 0; i < 100'000; ++i) build.push_back(RuntimeValue::integer(i));
  // Build values are unique and each is probed ten times: probe 250,007 looks for 50,007. The join
  // thus yields a million rows.
  for (int64_t i = 0; i < 1'000'000; ++i) probe.push_back(RuntimeValue::integer(i % 100'000));
  Params params{{"build", RuntimeValue::list(build)}, {"probe", RuntimeValue::list(probe)}};
  std::vector<ops::JoinKey> on;
  on.push_back(ops::JoinKey{parse_expr("a"), parse_expr("b")});
  // Each Unwind turns one parameter list into rows, binding a on the build side and b on the probe
  // side, so the timed run includes unwinding both lists.
  LogicalPlan plan =
      ops::HashJoin{std::move(on), std::nullopt,
                    plan_box(ops::Unwind{"a", parse_expr("$build"), plan_box(ops::Empty{})}),
                    plan_box(ops::Unwind{"b", parse_expr("$probe"), plan_box(ops::Empty{})})};
  exec_test::FakeSnapshot snapshot;  // no nodes: the join reads nothing
  PlanFootprint footprint;
  for (auto _ : state) {
    auto rows = execute_operator(plan, snapshot, params, nullptr, footprint);
    benchmark::DoNotOptimize(rows->size());
  }
  // Only probe rows count as items; the 100,000 build rows are left out of the rate.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * probe.size()));
}
BENCHMARK(BM_HashJoin)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin
