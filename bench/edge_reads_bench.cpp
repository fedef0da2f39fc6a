// Edge reads over flushed edge SSTs: warm out_edges per key (with the store
// requests each costs), the adjacency build and the lookups after it, the
// commit-then-lookup loop (each commit a new manifest version, so a new
// adjacency), in_edges over a large memtable, batched edge points and the
// whole-type scan.
//
// Data (local-file store under TAVRIN_BENCH_DIR, one writer session with a
// client's shared caches): TAVRIN_BENCH_EDGES edges
// (default 1,000,000) of type "E" over TAVRIN_BENCH_EDGE_SOURCES sources
// (default 100,000), flushed in five level-0 SSTs, then 10,000 edges left in
// the memtable; a second namespace holds 1,000,000 memtable edges of one type
// for in_edges.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

// The request-counting store, compiled into this benchmark.
#include "bench_support.h"
#include "storage/cache/range_cache.h"
#include "storage/ingest/writer_session.h"
#include "storage/object_store/local_file_store.h"
#include "storage/object_store/store_identity.h"
#include "storage/read/edge_lookup.h"
#include "storage/read/edge_point_lookup.h"
#include "storage/read/edge_type_scan.h"
#include "storage/read/memtable_reverse_edges.h"
#include "storage/read/sorted_partners.h"
#include "support/fault_store.cpp"

namespace {

using namespace tavrin;
using tavrin::testing::FaultInjectingStore;
using tavrin::testing::StoreOp;

NodeId src_id(uint64_t i) { return NodeId::from_halves(i * 0x9E3779B97F4A7C15ull, i); }
NodeId dst_id(uint64_t i) { return NodeId::from_halves(i * 0xC2B2AE3D27D4EB4Full + 7, i); }

// The benchmark's store directories, removed when the process ends.
struct Dirs {
  std::vector<std::filesystem::path> paths;
  ~Dirs() {
    for (const auto& p : paths) std::filesystem::remove_all(p);
  }
};
Dirs g_dirs;

struct Graph {
  std::shared_ptr<FaultInjectingStore> store;
  std::unique_ptr<WriterSession> session;
  uint64_t sources = 0;
};

// `flushed` edges in `flushes` flushes, then `memtable` committed edges.
Graph build(uint64_t flushed, uint64_t sources, int flushes, uint64_t memtable) {
  Graph g;
  g.sources = sources;
  g_dirs.paths.push_back(bench::bench_dir());
  auto local = LocalFileObjectStore::open(g_dirs.paths.back());
  if (!local) std::abort();
  g.store = std::make_shared<FaultInjectingStore>(*local);
  // The counting wrapper reads as the local store it wraps (immutable paths,
  // so ranged reads go through the range cache).
  LocalStoreRegistry::register_store(g.store);
  auto s = WriterSession::open(NamespaceHandle{NamespaceLocation{"", "bench"}, g.store}, {});
  if (!s) std::abort();
  g.session = std::move(*s);
  g.session->set_shared_cache(SharedCache::for_client(std::nullopt));
  std::mt19937_64 rng(42);
  const ValueMap props{{"w", Value::f64(0.5)}};
  auto put = [&](uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      if (!g.session->upsert_edge("E", src_id(rng() % sources), dst_id(rng() % (sources * 10)),
                                  props, 1)) {
        std::abort();
      }
      if (i % 50'000 == 49'999 && !g.session->commit_batch()) std::abort();
    }
    if (!g.session->commit_batch()) std::abort();
  };
  for (int f = 0; f < flushes; ++f) {
    put(flushed / flushes);
    if (!g.session->flush()) std::abort();
  }
  put(memtable);
  return g;
}

Graph& main_graph() {
  static Graph* g =
      new Graph(build(bench::env_u64("TAVRIN_BENCH_EDGES", 1'000'000),
                      bench::env_u64("TAVRIN_BENCH_EDGE_SOURCES", 100'000), 5, 10'000));
  return *g;
}

void BM_OutEdgesWarm(benchmark::State& state) {
  Graph& g = main_graph();
  auto snap = g.session->snapshot();
  std::mt19937_64 rng(7);
  // Warm: every key once.
  for (uint64_t i = 0; i < g.sources; i += 97) {
    if (!edge_lookup_via_sst(*snap, "E", src_id(i), EdgeDirection::Out)) std::abort();
  }
  g.store->reset_counts();
  uint64_t rows = 0, keys = 0;
  for (auto _ : state) {
    auto r = edge_lookup_via_sst(*snap, "E", src_id(rng() % g.sources), EdgeDirection::Out);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    rows += r->size();
    ++keys;
  }
  state.counters["rows/key"] = static_cast<double>(rows) / static_cast<double>(keys);
  state.counters["gets/key"] =
      static_cast<double>(g.store->count(StoreOp::Get)) / static_cast<double>(keys);
  state.counters["heads/key"] =
      static_cast<double>(g.store->count(StoreOp::Head)) / static_cast<double>(keys);
}
BENCHMARK(BM_OutEdgesWarm)->Unit(benchmark::kMicrosecond);

// A working set of 1,000 sources adjacent in key order, read over and over:
// readers and pages warm. (1,000 random sources touch nearly every page of
// the SSTs, more than the default 64 MiB range cache holds.)
void BM_OutEdgesHotKeys(benchmark::State& state) {
  Graph& g = main_graph();
  auto snap = g.session->snapshot();
  std::mt19937_64 rng(13);
  std::vector<NodeId> hot;
  for (uint64_t i = 0; i < g.sources; ++i) hot.push_back(src_id(i));
  std::sort(hot.begin(), hot.end());
  hot.resize(1000);
  for (const NodeId& id : hot) {
    if (!edge_lookup_via_sst(*snap, "E", id, EdgeDirection::Out)) std::abort();
  }
  g.store->reset_counts();
  uint64_t keys = 0;
  for (auto _ : state) {
    auto r = edge_lookup_via_sst(*snap, "E", hot[rng() % hot.size()], EdgeDirection::Out);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    ++keys;
  }
  state.counters["gets/key"] =
      static_cast<double>(g.store->count(StoreOp::Get)) / static_cast<double>(keys);
  if (auto rc = RangeCache::global(""); rc && *rc) {
    const RangeCacheStats st = (*rc)->stats();
    state.counters["rc_hits"] = static_cast<double>(st.memory_hits);
    state.counters["rc_fetches"] = static_cast<double>(st.fetches);
    state.counters["rc_bypasses"] = static_cast<double>(st.bypasses);
  } else {
    state.counters["rc_off"] = 1;
  }
}
BENCHMARK(BM_OutEdgesHotKeys)->Unit(benchmark::kMicrosecond);

void BM_OutEdgesColdSnapshot(benchmark::State& state) {
  Graph& g = main_graph();
  std::mt19937_64 rng(8);
  g.store->reset_counts();
  uint64_t keys = 0;
  for (auto _ : state) {
    auto snap = g.session->snapshot();
    auto r = edge_lookup_via_sst(*snap, "E", src_id(rng() % g.sources), EdgeDirection::Out);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    ++keys;
  }
  state.counters["gets/key"] =
      static_cast<double>(g.store->count(StoreOp::Get)) / static_cast<double>(keys);
  state.counters["heads/key"] =
      static_cast<double>(g.store->count(StoreOp::Head)) / static_cast<double>(keys);
}
BENCHMARK(BM_OutEdgesColdSnapshot)->Unit(benchmark::kMicrosecond);

void BM_AdjacencyBuild(benchmark::State& state) {
  Graph& g = main_graph();
  for (auto _ : state) {
    SnapshotSources src(g.session->snapshot()->ns(), g.session->manifest());
    src.adjacency = std::make_shared<AdjacencyCache>(uint64_t{4} << 30);
    auto snap = Snapshot::create(std::move(src));
    auto adj = snapshot_adjacency(*snap, "E", EdgeDirection::Out);
    if (!adj) state.SkipWithError(adj.error().to_string().c_str());
    state.counters["edges"] = static_cast<double>((*adj)->edge_count());
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(bench::peak_rss_kib()) / 1024.0;
}
BENCHMARK(BM_AdjacencyBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AdjacencyLookup(benchmark::State& state) {
  Graph& g = main_graph();
  auto base = g.session->snapshot();
  SnapshotSources src(base->ns(), base->manifest_view(), base->label_dict(),
                      ReadView(base, &base->memtable()));
  src.adjacency = std::make_shared<AdjacencyCache>(uint64_t{4} << 30);
  auto snap = Snapshot::create(std::move(src));
  if (!snapshot_adjacency(*snap, "E", EdgeDirection::Out)) std::abort();
  std::mt19937_64 rng(9);
  for (auto _ : state) {
    auto r = edge_lookup_via_csr(*snap, "E", src_id(rng() % g.sources), EdgeDirection::Out);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
  }
}
BENCHMARK(BM_AdjacencyLookup)->Unit(benchmark::kMicrosecond);

// One commit, then one adjacency-backed lookup: the new manifest version
// misses the cache and rebuilds.
void BM_CommitThenAdjacencyLookup(benchmark::State& state) {
  Graph& g = main_graph();
  auto cache = std::make_shared<AdjacencyCache>(uint64_t{4} << 30);
  std::mt19937_64 rng(10);
  for (auto _ : state) {
    if (!g.session->upsert_edge("E", src_id(rng() % g.sources), dst_id(rng()), {}, 1) ||
        !g.session->commit_batch()) {
      std::abort();
    }
    auto base = g.session->snapshot();
    SnapshotSources src(base->ns(), base->manifest_view(), base->label_dict(),
                        ReadView(base, &base->memtable()));
    src.adjacency = cache;
    auto snap = Snapshot::create(std::move(src));
    auto r = edge_lookup_via_csr(*snap, "E", src_id(rng() % g.sources), EdgeDirection::Out);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
  }
  state.counters["builds"] = static_cast<double>(cache->stats().builds);
}
BENCHMARK(BM_CommitThenAdjacencyLookup)->Unit(benchmark::kMillisecond)->Iterations(5);

Graph& memtable_graph() {
  static Graph* g =
      new Graph(build(0, 100'000, 0, bench::env_u64("TAVRIN_BENCH_MEMTABLE_EDGES", 1'000'000)));
  return *g;
}

// Each lookup on a fresh copy of the memtable: the walk over every edge of
// the type that a first lookup makes.
void BM_InEdgesLargeMemtableWalk(benchmark::State& state) {
  Graph& g = memtable_graph();
  auto base = g.session->snapshot();
  std::mt19937_64 rng(11);
  for (auto _ : state) {
    SnapshotSources src(base->ns(), base->manifest_view(), base->label_dict(),
                        ReadView(std::make_shared<int>(0), &base->memtable()));
    auto snap = Snapshot::create(std::move(src));
    auto r = edge_lookup_via_sst(*snap, "E", dst_id(rng() % 1'000'000), EdgeDirection::In);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
  }
}
BENCHMARK(BM_InEdgesLargeMemtableWalk)->Unit(benchmark::kMillisecond);

// The reverse view's build (at the second lookup of one copy).
void BM_InEdgesReverseViewBuild(benchmark::State& state) {
  Graph& g = memtable_graph();
  auto base = g.session->snapshot();
  for (auto _ : state) {
    auto view = MemtableReverseEdges::build(base->memtable_view(), "E");
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_InEdgesReverseViewBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

// Lookups once the view exists (every later lookup of the copy).
void BM_InEdgesLargeMemtable(benchmark::State& state) {
  Graph* g = &memtable_graph();
  auto snap = g->session->snapshot();
  std::mt19937_64 rng(11);
  for (int warm = 0; warm < 2; ++warm) {
    if (!edge_lookup_via_sst(*snap, "E", dst_id(0), EdgeDirection::In)) std::abort();
  }
  for (auto _ : state) {
    auto r = edge_lookup_via_sst(*snap, "E", dst_id(rng() % 1'000'000), EdgeDirection::In);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
  }
}
BENCHMARK(BM_InEdgesLargeMemtable)->Unit(benchmark::kMicrosecond);

void BM_EdgePointBatch(benchmark::State& state) {
  Graph& g = main_graph();
  auto snap = g.session->snapshot();
  std::mt19937_64 rng(12);
  std::vector<EdgePointPair> pairs;
  for (int64_t i = 0; i < state.range(0); ++i)
    pairs.push_back({src_id(rng() % g.sources), dst_id(rng() % (g.sources * 10))});
  g.store->reset_counts();
  for (auto _ : state) {
    auto r = batch_edge_point_lookup(*snap, "E", pairs, true);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["heads/batch"] =
      static_cast<double>(g.store->count(StoreOp::Head)) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EdgePointBatch)->Arg(1)->Arg(100)->Arg(10'000)->Unit(benchmark::kMicrosecond);

void BM_ScanEdgeType(benchmark::State& state) {
  Graph& g = main_graph();
  uint64_t rows = 0;
  for (auto _ : state) {
    auto r = scan_edge_type(*g.session->snapshot(), "E");
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    rows = r->size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
  state.counters["peak_rss_MiB"] = static_cast<double>(bench::peak_rss_kib()) / 1024.0;
}
BENCHMARK(BM_ScanEdgeType)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
