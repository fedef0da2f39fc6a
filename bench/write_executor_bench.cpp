// Write queries through the write executor on a memory store: the
// correlated MERGE and SET over a list parameter (half of the keys present,
// in the memtable or in flushed SSTs), CREATE of unique-keyed nodes, plain
// DELETE with many edge types known, and DETACH DELETE of a node with many
// edges. Rows per second are reported as items; the batched lookups of a
// run as the counter "lookups".
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "query/exec/write_executor.h"
#include "query/parser/parser.h"
#include "query/plan/lower.h"
#include "query/plan/optimize/cost/statistics.h"
#include "query/plan/optimize/pipeline.h"
#include "storage/ingest/snapshot_sst_reads.h"
#include "storage/object_store/memory_store.h"

namespace tavrin {
namespace {

// Each Db has an in-memory store of its own, so no benchmark iteration sees data left by another.
// ns is declared before the session opened on it and is therefore destroyed after it.
struct Db {
  NamespaceHandle ns{{"root", "bench"}, std::make_shared<InMemoryObjectStore>()};
  std::unique_ptr<WriterSession> s;
  WriteStats stats;

  // Prepares what the statements rely on: node reads from flushed SSTs, which the flushed variants
  // need to find their keys, and a schema entry for label L with its string property k. The other
  // labels used below (D, E, Hub, Leaf) get no entry here.
  Db() {
    s = std::move(*WriterSession::open(ns, {}));
    s->set_sst_node_reads(std::make_shared<SnapshotSstNodeReads>(ns, nullptr));
    // A copy of the manifest's schema is changed, given the next version number and published as a
    // whole.
    Schema schema = s->manifest().manifest().schema;
    LabelDef& def = schema.labels["L"];
    def.name = "L";
    def.properties.push_back(PropertyDef{"k", DataType::of(DataTypeKind::Utf8), true, true, false});
    schema.version += 1;
    (void)s->publish_manifest_update(std::move(schema));
  }

  // Runs and commits one statement; false on failure.
  bool run(const std::string& query, const Params& params) {
    // Parsing, lowering and optimising happen on every call, so a timed run includes them along
    // with execution and commit.
    auto st = parse_query(query);
    if (!st) return false;
    auto lowered = lower_statement(*st, true);
    if (!lowered) return false;
    LogicalPlan plan =
        optimize_plan(std::move(*lowered), collect_planner_statistics(s->manifest().manifest()));
    // Taken from the optimised plan, since that is the plan execute_write runs.
    PlanFootprint footprint = collect_plan_footprint(plan);
    // Reset for each statement, so after a run the stats describe that statement alone; the
    // lookups reported by the benchmarks leave out those of the setup CREATE.
    stats = WriteStats{};
    // A statement that fails here returns before the commit call below.
    if (!execute_write(plan, *s, params, stats, footprint, true)) return false;
    return run_write_with_query_limits(QueryLimits{}, *s).has_value();
  }
};

// Builds $rows as n maps with keys numbered from first: n = 2 and first = 0 give {k: "key-0", v:
// 0} and {k: "key-1", v: 1}.
Params rows_param(int64_t n, int64_t first) {
  RuntimeValue::List rows;
  rows.reserve(static_cast<size_t>(n));
  for (int64_t i = first; i < first + n; ++i) {
    RuntimeMap m;
    m.insert_or_assign("k", RuntimeValue::string("key-" + std::to_string(i)));
    m.insert_or_assign("v", RuntimeValue::integer(i));
    rows.push_back(RuntimeValue::map(std::move(m)));
  }
  Params p;
  p.insert_or_assign("rows", RuntimeValue::list(std::move(rows)));
  return p;
}

// Half the keys exist before the statement (every other one).
std::unique_ptr<Db> half_present(int64_t n, bool flushed) {
  // Creates the even keys only: for n = 10000 that is 5,000 nodes, key-0 to key-9998. They start
  // with c = 0, which BM_CorrelatedSet increments.
  auto db = std::make_unique<Db>();
  RuntimeValue::List rows;
  for (int64_t i = 0; i < n; i += 2) {
    RuntimeMap m;
    m.insert_or_assign("k", RuntimeValue::string("key-" + std::to_string(i)));
    rows.push_back(RuntimeValue::map(std::move(m)));
  }
  Params p;
  p.insert_or_assign("rows", RuntimeValue::list(std::move(rows)));
  (void)db->run("UNWIND $rows AS r CREATE (:L {k: r.k, c: 0})", p);
  // Moves the nodes out of the memtable into SSTs, so the timed statement has to find its keys
  // there.
  if (flushed) (void)db->s->flush();
  return db;
}

// Even rows match an existing node and odd rows create one and set v. The database is rebuilt with
// the timer paused in every iteration, because after one MERGE all the keys exist and a second
// would create nothing.
void BM_CorrelatedMerge(benchmark::State& state) {
  const int64_t n = state.range(0);
  const bool flushed = state.range(1) != 0;
  const Params params = rows_param(n, 0);
  uint64_t lookups = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = half_present(n, flushed);
    state.ResumeTiming();
    if (!db->run("UNWIND $rows AS r MERGE (n:L {k: r.k}) ON CREATE SET n.v = r.v", params))
      state.SkipWithError("merge failed");
    // Overwritten in each iteration, so the counter shows the lookups of the last run, not a sum.
    lookups = db->stats.correlated_lookups;
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["lookups"] = static_cast<double>(lookups);
}
// The second argument chooses where the existing keys are: 0 for the memtable, 1 for flushed SSTs.
BENCHMARK(BM_CorrelatedMerge)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);

// Odd rows find no node and drop out of the MATCH, so 10,000 rows update 5,000 nodes. Items still
// count all n rows, as each one has to be looked up.
void BM_CorrelatedSet(benchmark::State& state) {
  const int64_t n = state.range(0);
  const bool flushed = state.range(1) != 0;
  const Params params = rows_param(n, 0);
  uint64_t lookups = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = half_present(n, flushed);
    state.ResumeTiming();
    if (!db->run("UNWIND $rows AS r MATCH (n:L {k: r.k}) SET n.c = n.c + 1", params))
      state.SkipWithError("set failed");
    lookups = db->stats.correlated_lookups;
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["lookups"] = static_cast<double>(lookups);
}
BENCHMARK(BM_CorrelatedSet)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);

// Starts from an empty database and distinct keys, so no row collides with another on k and all n
// nodes are created.
void BM_CreateUnique(benchmark::State& state) {
  const int64_t n = state.range(0);
  const Params params = rows_param(n, 0);
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<Db>();
    state.ResumeTiming();
    if (!db->run("UNWIND $rows AS r CREATE (:L {k: r.k, v: r.v})", params))
      state.SkipWithError("create failed");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_CreateUnique)->Arg(100000)->Unit(benchmark::kMillisecond);

// Plain DELETE of 10K nodes while 50 edge types are known.
void BM_DeleteManyTypes(benchmark::State& state) {
  // The :D nodes get no edges, which plain DELETE requires. The 50 edge types exist only between
  // two :E nodes, so they are known to the database without touching a deleted node.
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<Db>();
    (void)db->run("UNWIND range(1, 10000) AS i CREATE (:D {i: i})", {});
    (void)db->run("UNWIND range(1, 50) AS t CREATE (:E {t: t})", {});
    // Cypher takes no parameter for a relationship type, so the name is built into the text: one
    // statement, one edge and one new type per pass, T0 to T49.
    for (int t = 0; t < 50; ++t)
      (void)db->run(
          "MATCH (a:E {t: 1}), (b:E {t: 2}) CREATE (a)-[:T" + std::to_string(t) + "]->(b)", {});
    state.ResumeTiming();
    if (!db->run("MATCH (n:D) DELETE n", {})) state.SkipWithError("delete failed");
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_DeleteManyTypes)->Unit(benchmark::kMillisecond);

// DETACH DELETE of one node with 100K edges.
void BM_DetachDeleteHub(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<Db>();
    (void)db->run("CREATE (:Hub)", {});
    (void)db->run("MATCH (h:Hub) UNWIND range(1, 100000) AS i CREATE (h)-[:R]->(:Leaf)", {});
    state.ResumeTiming();
    if (!db->run("MATCH (h:Hub) DETACH DELETE h", {})) state.SkipWithError("detach failed");
  }
  // Items are edges removed, not nodes, so the rate is edges per second.
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_DetachDeleteHub)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin
