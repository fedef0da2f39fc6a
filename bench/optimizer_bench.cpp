// Optimizer figures: planner statistics of a manifest with 100 / 1,000 /
// 10,000 node SSTs of 30 properties each, built afresh and through the
// per-version cache (goal at 1,000 SSTs: at most 0.2 ms per query, flat
// after the first); optimize_plan of typical queries (goal: at most 50 µs);
// and the hash-join ordering pass over 5 / 20 / 50 nested joins (goal below
// 1 ms at 20), whose growth curve the three sizes show.
#include <benchmark/benchmark.h>

#include <string>

#include "query/parser/parser.h"
#include "query/plan/lower.h"
#include "query/plan/optimize/cost/cardinality.h"
#include "query/plan/optimize/cost/statistics.h"
#include "query/plan/optimize/pipeline.h"
#include "storage/sst/hll.h"

namespace tavrin {
namespace {

// Prepares synthetic manifests, statistics and plans ahead of each timing loop, then times a
// single planner call inside it: collecting statistics, getting them from the cache, optimizing a
// plan or ordering hash joins. manifest_with feeds the two statistics cases directly and, through
// typical_stats, supplies the statistics that the two plan cases consult. Plans come either from
// query text through lowered or from nodes put together by hand in join_tower.
constexpr int kProperties = 30;

Manifest manifest_with(int ssts) {
  Manifest m;
  m.version = 7;
  std::vector<std::string> labels;
  for (int l = 0; l < 10; ++l) labels.push_back("L" + std::to_string(l));
  m.label_dict = LabelDict::from_names(labels);
  // One sketch over 500 hashed integers is encoded once and its bytes are copied into every
  // property of every SST, so setup stays cheap. Between SSTs only the two int64 scalars move: SST
  // 5 carries 5 and 105.
  HllSketch sketch(10);
  for (int i = 0; i < 500; ++i) sketch.insert_hash(hll_hash_i64(i));
  const std::vector<uint8_t> bytes = sketch.encode();
  for (int i = 0; i < ssts; ++i) {
    SstDescriptor d;
    d.kind = SstKind::Nodes;
    // Scopes rotate over the ten labels, so 100 SSTs give each label ten of them, and SST 23
    // belongs to L3.
    d.scope = labels[i % labels.size()];
    d.row_count = 10000;
    d.kind_specific = NodesSstStats{10};
    for (int p = 0; p < kProperties; ++p)
      d.property_stats.push_back(PropertyColumnStats{"prop_p" + std::to_string(p), 3,
                                                     StatScalar::int64(i),
                                                     StatScalar::int64(i + 100), bytes});
    m.ssts.push_back(std::move(d));
  }
  return m;
}

void BM_StatisticsFresh(benchmark::State& state) {
  Manifest m = manifest_with(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(collect_planner_statistics(m));
}
BENCHMARK(BM_StatisticsFresh)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_StatisticsCached(benchmark::State& state) {
  Manifest m = manifest_with(static_cast<int>(state.range(0)));
  ManifestPointer pointer{m.version, 1, "manifest/7"};
  StatisticsCache cache;
  cache.get(pointer, m);  // the first query builds
  for (auto _ : state) benchmark::DoNotOptimize(cache.get(pointer, m));
}
BENCHMARK(BM_StatisticsCached)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

LogicalPlan lowered(const char* query) {
  // Neither result is checked before it is dereferenced, so the query has to parse and lower; the
  // callers pass only the fixed texts of kQueries.
  auto st = parse_query(query);
  auto plan = lower_statement(*st, true);
  return std::move(*plan);
}

PlannerStatistics typical_stats() {
  Manifest m = manifest_with(100);
  // Person exists only in the schema here: manifest_with scopes its SSTs to L0 to L9, so no SST
  // backs this label.
  m.schema.labels["Person"] = LabelDef{
      "Person", {PropertyDef{"email", DataType::of(DataTypeKind::Utf8), false, true, false}}};
  return collect_planner_statistics(m);
}

void BM_OptimizeTypical(benchmark::State& state) {
  static const char* const kQueries[] = {
      "MATCH (p:Person) WHERE p.email = $e RETURN p.name AS name",
      "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:WORKS_AT]->(c:L1) WHERE b.age > 30 AND c.size < "
      "100 RETURN c.p1 AS x, count(*) AS n ORDER BY n DESC LIMIT 10",
      "MATCH (a:L1), (b:L2) WHERE a.p1 = b.p2 AND a.p3 > 5 RETURN a.p4, b.p5",
      "MATCH (a:L3) WHERE (a)-[:T]->(:L4) RETURN a.p0"};
  PlannerStatistics stats = typical_stats();
  MapEnv env;
  // The argument is an index into kQueries. DenseRange(0, 3) includes both ends and so matches the
  // four entries; a fifth query needs a higher upper bound.
  const char* query = kQueries[state.range(0)];
  LogicalPlan plan = lowered(query);
  for (auto _ : state) benchmark::DoNotOptimize(optimize_plan(plan, stats, env));
  state.SetLabel(query);
}
BENCHMARK(BM_OptimizeTypical)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// A left-deep tower of `n` hash joins over labelled scans.
LogicalPlan join_tower(int n) {
  LogicalPlan plan = ops::NodeScan{"v0", "L0", {}, std::nullopt};
  for (int i = 1; i <= n; ++i) {
    std::string v = "v" + std::to_string(i);
    ops::HashJoin j;
    j.on.push_back(ops::JoinKey{make_variable(Identifier{"v0", {}, false}),
                                make_variable(Identifier{v, {}, false})});
    // The tower built so far has to move into the left child before plan is overwritten with the
    // new join. With n = 3 the result is ((v0, v1), v2), v3, three joins over four scans, and v0
    // stays reachable on the left side for each join key.
    j.left = plan_box(std::move(plan));
    j.right = plan_box(ops::NodeScan{v, "L" + std::to_string(i % 10), {}, std::nullopt});
    plan = std::move(j);
  }
  return plan;
}

void BM_OrderHashJoins(benchmark::State& state) {
  PlannerStatistics stats = typical_stats();
  LogicalPlan plan = join_tower(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(order_hash_join_inputs(plan, stats));
}
BENCHMARK(BM_OrderHashJoins)->Arg(5)->Arg(20)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrin
