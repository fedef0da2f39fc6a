// Edge SST figures: writer throughput, whole-object decode, warm paged
// single-key lookups (with bytes read per lookup) and the adjacency build.
// EDGE_BENCH_EDGES sets the edge count (default 10,000,000; 10 edges per key).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "storage/adjacency.h"
#include "storage/sst/edges/paged_reader.h"
#include "storage/sst/edges/range_source.h"
#include "storage/sst/edges/reader.h"
#include "storage/sst/edges/writer.h"

namespace {

using namespace tavrin;

uint64_t edge_total() {
  const char* v = std::getenv("EDGE_BENCH_EDGES");
  return v ? std::strtoull(v, nullptr, 10) : 10'000'000;
}
constexpr uint64_t kDegree = 10;

Id16 id_of(uint64_t hi, uint64_t lo) {
  Id16 id;
  for (int i = 0; i < 8; ++i) {
    id[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    id[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  return id;
}

// Key k's id ascends with k; its partners are random ids sorted per key.
Id16 key_id(uint64_t k) { return id_of(k * 0x9E3779B9ull + 1, k); }

EdgeSstBuild write_edges(uint64_t edges) {
  EdgeSstWriterConfig cfg;
  cfg.edge_type = "KNOWS";
  cfg.expected_keys = edges / kDegree;
  EdgeSstWriter w(std::move(cfg));
  std::mt19937_64 rng(42);
  std::vector<Id16> partners(kDegree);
  EdgeSstRecord rec;
  for (uint64_t k = 0; k * kDegree < edges; ++k) {
    for (auto& p : partners) p = id_of(rng(), rng());
    std::sort(partners.begin(), partners.end());
    rec.key = key_id(k);
    for (uint64_t j = 0; j < kDegree && k * kDegree + j < edges; ++j) {
      rec.partner = partners[j];
      rec.lsn = k + j;
      rec.tombstone = (j == 3);
      if (!w.push_edge(rec)) std::abort();
    }
  }
  auto build = std::move(w).finish();
  if (!build) std::abort();
  return std::move(*build);
}

// The SST of edge_total() edges, written once.
const SharedBytes& sst_bytes() {
  static const SharedBytes bytes = [] {
    auto build = write_edges(edge_total());
    return SharedBytes::from_vector(*build.read_object());
  }();
  return bytes;
}

void BM_Write(benchmark::State& state) {
  const uint64_t edges = edge_total();
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto build = write_edges(edges);
    bytes = build.total_length;
    benchmark::DoNotOptimize(build.edge_count);
  }
  state.counters["edges/s"] =
      benchmark::Counter(static_cast<double>(edges), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["object_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_DecodeVerify(benchmark::State& state) {
  const SharedBytes& bytes = sst_bytes();
  for (auto _ : state) {
    auto sst = EdgeSst::decode(bytes);
    if (!sst) std::abort();
    benchmark::DoNotOptimize(sst->edge_count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeVerify)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DecodeAllEdges(benchmark::State& state) {
  const SharedBytes& bytes = sst_bytes();
  for (auto _ : state) {
    auto sst = EdgeSst::decode(bytes);
    if (!sst) std::abort();
    EdgeSst::Cursor cursor(*sst);
    EdgeRecord rec;
    uint64_t n = 0;
    while (*cursor.next(rec)) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeAllEdges)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PagedLookupWarm(benchmark::State& state) {
  const SharedBytes& bytes = sst_bytes();
  auto source = std::make_shared<MemoryRangeSource>(bytes);
  auto reader = PagedEdgeReader::open("bench/x.csr", bytes.size(), source);
  if (!reader) std::abort();
  const uint64_t keys = edge_total() / kDegree;
  std::mt19937_64 rng(7);
  source->reset_counters();
  uint64_t lookups = 0;
  for (auto _ : state) {
    auto got = (*reader)->edges_for_key(key_id(rng() % keys));
    if (!got || !*got) std::abort();
    benchmark::DoNotOptimize((*got)->partners.data());
    ++lookups;
  }
  state.counters["bytes_read/lookup"] =
      static_cast<double>(source->bytes_read()) / static_cast<double>(lookups);
  state.counters["reads/lookup"] =
      static_cast<double>(source->reads()) / static_cast<double>(lookups);
}
BENCHMARK(BM_PagedLookupWarm)->Unit(benchmark::kMicrosecond);

void BM_AdjacencyBuild(benchmark::State& state) {
  const SharedBytes& bytes = sst_bytes();
  std::vector<SharedBytes> ssts = {bytes};
  for (auto _ : state) {
    auto adj = adjacency::build_adjacency("KNOWS", EdgeDirection::Out, 1, ssts);
    if (!adj) std::abort();
    benchmark::DoNotOptimize(adj->edge_count());
  }
  state.counters["edges/s"] = benchmark::Counter(static_cast<double>(edge_total()),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AdjacencyBuild)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
