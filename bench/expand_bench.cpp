// Pattern expansion over a writer session's snapshot: single hops from 100K
// sources of degree 10 (output rows per second), with the edges in the
// memtable and in flushed SSTs; and a 1..4 range with DISTINCT targets,
// through the distinct-target mode and through plain path enumeration.
// Also shortest paths between random pairs, searched from both ends.
// TAVRIN_BENCH_EXPAND_NODES changes the node count; TAVRIN_BENCH_EXPAND_FULL=1
// sets it to 1M.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "query/exec/expand.h"
#include "query/exec/shortest.h"
#include "storage/ingest/writer_session.h"
#include "storage/object_store/memory_store.h"
#include "storage/read/snapshot_query_reads.h"

namespace tavrin {
namespace {

uint64_t node_count() {
  if (const char* full = std::getenv("TAVRIN_BENCH_EXPAND_FULL"); full && full[0] == '1')
    return 1'000'000;
  const char* v = std::getenv("TAVRIN_BENCH_EXPAND_NODES");
  return v ? std::strtoull(v, nullptr, 10) : 100'000;
}

NodeId id(uint64_t i) { return NodeId::from_halves(i * 0x9E3779B97F4A7C15ull + 1, i); }

struct Graph {
  std::unique_ptr<WriterSession> session;
  uint64_t nodes = 0;
};

// Nodes labelled N, each with 10 outgoing E edges to random nodes; flushed
// or left in the memtable.
Graph build(bool flushed) {
  Graph g;
  g.nodes = node_count();
  auto store = std::make_shared<InMemoryObjectStore>();
  auto s = WriterSession::open(NamespaceHandle{NamespaceLocation{"", "bench"}, store}, {});
  if (!s) std::abort();
  g.session = std::move(*s);
  std::mt19937_64 rng(42);
  for (uint64_t i = 0; i < g.nodes; ++i) {
    if (!g.session->upsert_node("N", id(i), {{"n", Value::i64(static_cast<int64_t>(i))}}, 1))
      std::abort();
    for (int k = 0; k < 10; ++k) {
      if (!g.session->upsert_edge("E", id(i), id(rng() % g.nodes), {}, 1)) std::abort();
    }
    if (i % 20'000 == 19'999 && !g.session->commit_batch()) std::abort();
  }
  if (!g.session->commit_batch()) std::abort();
  if (flushed && !g.session->flush()) std::abort();
  return g;
}

Graph& graph(bool flushed) {
  static Graph* mem = nullptr;
  static Graph* sst = nullptr;
  Graph*& g = flushed ? sst : mem;
  if (!g) g = new Graph(build(flushed));
  return *g;
}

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

void BM_SingleHop(benchmark::State& state) {
  Graph& g = graph(state.range(0) == 1);
  SnapshotQueryReads reads(g.session->snapshot());
  const Rows input = source_rows(g, g.nodes);
  walker::ExpandArgs args;
  args.source = "a";
  args.target = "b";
  args.edge_types = std::vector<std::string>{"E"};
  args.rel_mode = 0;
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

void BM_RangeDistinctTargets(benchmark::State& state) {
  Graph& g = graph(true);
  SnapshotQueryReads reads(g.session->snapshot());
  const Rows input = source_rows(g, 1);
  walker::ExpandArgs args;
  args.source = "a";
  args.target = "b";
  args.edge_types = std::vector<std::string>{"E"};
  args.length = ResolvedRange{1, 4};
  args.distinct_targets = state.range(0) == 1;
  args.rel_mode = 0;
  uint64_t out = 0;
  for (auto _ : state) {
    auto r = walker::execute_expand(args, input, reads);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    out += r->size();
  }
  state.counters["rows"] = static_cast<double>(out) / static_cast<double>(state.iterations());
  state.SetLabel(args.distinct_targets ? "distinct targets" : "every path");
}
BENCHMARK(BM_RangeDistinctTargets)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// One directed shortest path per iteration between a random pair, over the
// memtable (Arg 0) or flushed SSTs (Arg 1); the forward side reads
// outgoing edges, the backward side incoming ones.
void BM_ShortestPathPair(benchmark::State& state) {
  Graph& g = graph(state.range(0) == 1);
  SnapshotQueryReads reads(g.session->snapshot());
  const std::vector<std::string> types{"E"};
  std::mt19937_64 rng(7);
  uint64_t found = 0;
  for (auto _ : state) {
    const NodeId a = id(rng() % g.nodes), b = id(rng() % g.nodes);
    if (a == b) continue;
    auto r = bidirectional_shortest_path(std::nullopt, std::nullopt, reads, types, a, b, 64, false,
                                         0, 0);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    found += r->has_value();
  }
  state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
  state.SetLabel(state.range(0) == 1 ? "flushed" : "memtable");
}
BENCHMARK(BM_ShortestPathPair)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin
