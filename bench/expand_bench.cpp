// Pattern expansion over a writer session's snapshot:
// - single hops from 100K sources of degree 10 (output rows per second),
//   with the edges in the memtable and in flushed SSTs: the expansion alone,
//   and whole queries through the planner and the operator executor
//   returning both nodes, a target property, the target ids or a count;
// - a 1..max range with DISTINCT targets, through the distinct-target mode
//   and through plain path enumeration, for max 2, 3 and 4 (time against
//   the reachable node count);
// - two hops from every node of a graph of degree 30: bytes held by the
//   result in row form and factorized;
// - directed triangles on a power-law graph, through the multiway join and
//   through expansion with an expand-into closing hop;
// - bidirectional shortest paths between random pairs (ms per pair).
// TAVRIN_BENCH_EXPAND_NODES changes the node count of the first two;
// TAVRIN_BENCH_EXPAND_FULL=1 runs the last three at full scale (10K nodes
// of degree 30, 100K nodes with 1M edges, 1M nodes of degree 10) instead of
// a tenth of it; at full scale run them one at a time, under the big-memory
// lock.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <tuple>

#include "core/env.h"
#include "query/exec/expand.h"
#include "query/exec/factor.h"
#include "query/exec/shortest.h"
#include "query/exec/walker.h"
#include "query/parser/parser.h"
#include "query/plan/footprint.h"
#include "query/plan/lower.h"
#include "query/plan/optimize/pipeline.h"
#include "storage/ingest/writer_session.h"
#include "storage/object_store/memory_store.h"
#include "storage/read/snapshot_query_reads.h"

namespace tavrin {
namespace {

uint64_t node_count() {
  const char* v = std::getenv("TAVRIN_BENCH_EXPAND_NODES");
  return v ? std::strtoull(v, nullptr, 10) : 100'000;
}

// 1 at full scale, else 10.
uint64_t scale_down() {
  const char* v = std::getenv("TAVRIN_BENCH_EXPAND_FULL");
  return v && std::string(v) == "1" ? 1 : 10;
}

NodeId id(uint64_t i) { return NodeId::from_halves(i * 0x9E3779B97F4A7C15ull + 1, i); }

struct Graph {
  std::unique_ptr<WriterSession> session;
  uint64_t nodes = 0;
};

enum class Shape { Uniform, PowerLaw };

// `nodes` nodes labelled N. Uniform: each with `degree` outgoing E edges to
// random nodes. PowerLaw: nodes x degree edges whose ends are both drawn
// with a heavy skew towards low indexes (a few hubs, many leaves). Flushed
// or left in the memtable.
Graph build(uint64_t nodes, uint64_t degree, bool flushed, Shape shape) {
  Graph g;
  g.nodes = nodes;
  auto store = std::make_shared<InMemoryObjectStore>();
  auto s = WriterSession::open(NamespaceHandle{NamespaceLocation{"", "bench"}, store}, {});
  if (!s) std::abort();
  g.session = std::move(*s);
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto skewed = [&] {
    return std::min<uint64_t>(
        nodes - 1, static_cast<uint64_t>(static_cast<double>(nodes) * std::pow(unit(rng), 3)));
  };
  uint64_t pending = 0;
  for (uint64_t i = 0; i < nodes; ++i) {
    if (!g.session->upsert_node("N", id(i), {{"n", Value::i64(static_cast<int64_t>(i))}}, 1))
      std::abort();
    for (uint64_t k = 0; k < degree; ++k) {
      const uint64_t src = shape == Shape::Uniform ? i : skewed();
      const uint64_t dst = shape == Shape::Uniform ? rng() % nodes : skewed();
      if (!g.session->upsert_edge("E", id(src), id(dst), {}, 1)) std::abort();
    }
    pending += 1 + degree;
    if (pending >= 200'000) {
      if (!g.session->commit_batch()) std::abort();
      pending = 0;
    }
  }
  if (!g.session->commit_batch()) std::abort();
  if (flushed && !g.session->flush()) std::abort();
  return g;
}

Graph& graph(uint64_t nodes, uint64_t degree, bool flushed, Shape shape = Shape::Uniform) {
  static std::map<std::tuple<uint64_t, uint64_t, bool, Shape>, Graph*> built;
  Graph*& g = built[{nodes, degree, flushed, shape}];
  if (!g) g = new Graph(build(nodes, degree, flushed, shape));
  return *g;
}

Graph& graph(bool flushed) { return graph(node_count(), 10, flushed); }

Rows source_rows(const Graph& g, uint64_t n) {
  Rows rows;
  rows.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    Row r;
    r.emplace("a", RuntimeValue::node(NodeValue{id(i), {"N"}, {}}));
    rows.push_back(std::move(r));
  }
  return rows;
}

walker::ExpandArgs hop(const std::string& source, const std::string& target) {
  walker::ExpandArgs args;
  args.source = source;
  args.target = target;
  args.edge_types = std::vector<std::string>{"E"};
  args.rel_mode = 0;
  return args;
}

void BM_SingleHop(benchmark::State& state) {
  Graph& g = graph(state.range(0) == 1);
  SnapshotQueryReads reads(g.session->snapshot());
  const Rows input = source_rows(g, g.nodes);
  const walker::ExpandArgs args = hop("a", "b");
  uint64_t out = 0;
  for (auto _ : state) {
    auto r = walker::execute_expand(args, input, reads);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    out += r->size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(out));
  state.SetLabel(state.range(0) == 1 ? "flushed" : "memtable");
}
BENCHMARK(BM_SingleHop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A single hop as a whole query, run by the operator executor (the default
// executor). Arguments: the RETURN variant, then flushed (1) or memtable (0).
// Items: the pattern's matches (100K x 10), whatever the query returns.
void BM_SingleHopQuery(benchmark::State& state) {
  static const char* const kReturns[] = {"a, b", "b.n", "id(b)", "count(*)"};
  Graph& g = graph(state.range(1) == 1);
  SnapshotQueryReads reads(g.session->snapshot());
  const std::string q = std::string("MATCH (a:N)-[:E]->(b) RETURN ") + kReturns[state.range(0)];
  auto statement = parse_query(q);
  if (!statement) std::abort();
  auto lowered = lower_statement(*statement, true);
  if (!lowered) std::abort();
  const LogicalPlan plan = optimize_plan(std::move(*lowered), PlannerStatistics{}, MapEnv{});
  const PlanFootprint footprint = collect_plan_footprint(plan);
  uint64_t rows = 0;
  for (auto _ : state) {
    auto r = execute_operator(plan, reads, {}, nullptr, footprint);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    rows = r->size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(g.nodes * 10));
  state.counters["rows"] = static_cast<double>(rows);
  state.SetLabel(std::string(kReturns[state.range(0)]) +
                 (state.range(1) == 1 ? ", flushed" : ", memtable"));
}
BENCHMARK(BM_SingleHopQuery)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMillisecond);

// Arguments: distinct targets (1) or every path (0), then the range maximum.
void BM_RangeDistinctTargets(benchmark::State& state) {
  Graph& g = graph(true);
  SnapshotQueryReads reads(g.session->snapshot());
  const Rows input = source_rows(g, 1);
  walker::ExpandArgs args = hop("a", "b");
  args.length = ResolvedRange{1, static_cast<uint32_t>(state.range(1))};
  args.distinct_targets = state.range(0) == 1;
  uint64_t out = 0;
  for (auto _ : state) {
    auto r = walker::execute_expand(args, input, reads);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    out += r->size();
  }
  const double rows = static_cast<double>(out) / static_cast<double>(state.iterations());
  state.counters["rows"] = rows;
  state.counters["ns_per_row"] =
      benchmark::Counter(rows * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(args.distinct_targets ? "distinct targets" : "every path");
}
BENCHMARK(BM_RangeDistinctTargets)
    ->Args({1, 2})
    ->Args({1, 3})
    ->Args({1, 4})
    ->Args({0, 2})
    ->Args({0, 3})
    ->Args({0, 4})
    ->Unit(benchmark::kMillisecond);

// Bytes the allocator holds now.
int64_t held_bytes() { return static_cast<int64_t>(mallinfo2().uordblks); }

// Two hops from every node; argument 1: factorized, 0: rows. Reports the
// bytes held by the result (its peak: nothing else grows with it) and the
// path count.
void BM_TwoHopResultMemory(benchmark::State& state) {
  Graph& g = graph(10'000 / scale_down(), 30, false);
  SnapshotQueryReads reads(g.session->snapshot());
  const walker::ExpandArgs first = hop("a", "b"), second = hop("b", "c");
  const bool factorized = state.range(0) == 1;
  int64_t bytes = 0;
  uint64_t paths = 0;
  for (auto _ : state) {
    Rows input = source_rows(g, g.nodes);
    const int64_t before = held_bytes();
    if (factorized) {
      auto one = walker::execute_expand_factor(factor::from_rows(std::move(input)), first, reads);
      if (!one) state.SkipWithError(one.error().to_string().c_str());
      auto two = walker::execute_expand_factor(std::move(*one), second, reads);
      if (!two) state.SkipWithError(two.error().to_string().c_str());
      bytes = held_bytes() - before;
      paths = two->leaves.size();
    } else {
      auto one = walker::execute_expand(first, std::move(input), reads);
      if (!one) state.SkipWithError(one.error().to_string().c_str());
      auto two = walker::execute_expand(second, std::move(*one), reads);
      if (!two) state.SkipWithError(two.error().to_string().c_str());
      bytes = held_bytes() - before;
      paths = two->size();
    }
  }
  state.counters["result_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["paths"] = static_cast<double>(paths);
  state.SetLabel(factorized ? "factorized" : "rows");
}
BENCHMARK(BM_TwoHopResultMemory)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

// A read query through the planner and the factorized executor, with the
// optimizer given `env`.
QueryResult<FactorizedResult> run_query(const std::string& text, const Env& env,
                                        SnapshotReads& reads) {
  auto statement = parse_query(text);
  if (!statement) std::abort();
  auto lowered = lower_statement(*statement, true);
  if (!lowered) std::abort();
  const LogicalPlan plan = optimize_plan(std::move(*lowered), PlannerStatistics{}, env);
  return execute(plan, reads, {}, nullptr, collect_plan_footprint(plan));
}

// Directed triangles; argument 1: the multiway join, 0: expansions closed by
// an expand-into hop.
void BM_Triangles(benchmark::State& state) {
  Graph& g = graph(100'000 / scale_down(), 10, false, Shape::PowerLaw);
  SnapshotQueryReads reads(g.session->snapshot());
  const bool join = state.range(0) == 1;
  const MapEnv env{{"TAVRIN_FACTORIZE", "1"}, {"TAVRIN_WCOJ", join ? "1" : "0"}};
  const std::string q = "MATCH (a:N)-[:E]->(b:N)-[:E]->(c:N)-[:E]->(a) RETURN a, b, c";
  uint64_t rows = 0;
  for (auto _ : state) {
    auto r = run_query(q, env, reads);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    rows = r->leaves.size();
  }
  state.counters["triangles"] = static_cast<double>(rows);
  state.SetLabel(join ? "multiway join" : "expand + expand-into");
}
BENCHMARK(BM_Triangles)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// One shortest path between a random pair per iteration.
void BM_BidirectionalShortestPath(benchmark::State& state) {
  Graph& g = graph(1'000'000 / scale_down(), 10, false);
  SnapshotQueryReads reads(g.session->snapshot());
  const std::vector<std::string> types{"E"};
  std::mt19937_64 rng(7);
  uint64_t found = 0, length = 0;
  for (auto _ : state) {
    const NodeId a = id(rng() % g.nodes), b = id(rng() % g.nodes);
    if (a == b) continue;
    auto r = bidirectional_shortest_path(std::nullopt, std::nullopt, reads, types, a, b,
                                         kOpenRangeDepth, false, 0, 0);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    if (*r) {
      ++found;
      length += (*r)->rels.size();
    }
  }
  state.counters["found"] = static_cast<double>(found);
  state.counters["mean_length"] =
      found ? static_cast<double>(length) / static_cast<double>(found) : 0.0;
}
BENCHMARK(BM_BidirectionalShortestPath)->Unit(benchmark::kMillisecond);

// The first pair after each small commit (100 new edges) on the same graph:
// the memtable's reverse view of the new copy is derived from the last
// one's, not rebuilt. The commit itself is not timed.
void BM_ShortestPathFirstPairAfterCommit(benchmark::State& state) {
  Graph& g = graph(1'000'000 / scale_down(), 10, false);
  const std::vector<std::string> types{"E"};
  std::mt19937_64 rng(8);
  {
    // The view of the graph as built, as a reader before these commits had it.
    SnapshotQueryReads reads(g.session->snapshot());
    for (int i = 0; i < 2; ++i) {
      if (!bidirectional_shortest_path(std::nullopt, std::nullopt, reads, types, id(1), id(2),
                                       kOpenRangeDepth, false, 0, 0))
        std::abort();
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 100; ++i) {
      if (!g.session->upsert_edge("E", id(rng() % g.nodes), id(rng() % g.nodes), {}, 1))
        std::abort();
    }
    if (!g.session->commit_batch()) std::abort();
    SnapshotQueryReads reads(g.session->snapshot());
    const NodeId a = id(rng() % g.nodes), b = id(rng() % g.nodes);
    state.ResumeTiming();
    auto r = bidirectional_shortest_path(std::nullopt, std::nullopt, reads, types, a, b,
                                         kOpenRangeDepth, false, 0, 0);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
  }
}
BENCHMARK(BM_ShortestPathFirstPairAfterCommit)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace tavrin
