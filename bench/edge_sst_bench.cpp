// Edge SST figures: writer throughput, whole-object decode, warm paged
// single-key lookups (with bytes read per lookup) and the adjacency build.
// EDGE_BENCH_EDGES sets the edge count (default 10,000,000; 10 edges per key).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "storage/read/adjacency.h"
#include "storage/sst/edges/paged_reader.h"
#include "storage/sst/edges/range_source.h"
#include "storage/sst/edges/reader.h"
#include "storage/sst/edges/writer.h"

namespace {

using namespace tavrin;

// Measures an edge SST through writing, decoding, paged lookup and adjacency building, over one
// synthetic graph whose size comes from the environment. The write benchmark encodes its own SSTs,
// while the read benchmarks share one forward SST kept for the life of the process. The partner
// ids and that SST are function-local statics filled by whichever benchmark asks first. Every
// benchmark asks for its input before its timing loop, which keeps the setup out of the figures.
uint64_t edge_total() {
  const char* v = std::getenv("EDGE_BENCH_EDGES");
  return v ? std::strtoull(v, nullptr, 10) : 10'000'000;
}
constexpr uint64_t kDegree = 10;

// Each half is laid out most significant byte first, so comparing ids byte by byte gives the same
// order as comparing the pair (hi, lo). With hi = 1, bytes 0 to 6 are zero and byte 7 is 1.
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

// The partners of every key, generated once (random ids sorted per key), so
// the write figures measure the writer alone.
const std::vector<Id16>& partner_ids() {
  static const std::vector<Id16> ids = [] {
    const uint64_t edges = edge_total();
    std::vector<Id16> out(edges);
    std::mt19937_64 rng(42);
    // The last key may have fewer partners: 25 edges give the slices 0-10, 10-20 and 20-25.
    for (uint64_t k = 0; k * kDegree < edges; ++k) {
      const uint64_t first = k * kDegree;
      const uint64_t last = std::min(edges, first + kDegree);
      for (uint64_t i = first; i < last; ++i) out[i] = id_of(rng(), rng());
      // Together with the ascending key ids, this makes write_edges push its records in (key,
      // partner) order.
      std::sort(out.begin() + first, out.begin() + last);
    }
    return out;
  }();
  return ids;
}

// Indexes partner_ids() directly, so edges must not exceed edge_total().
EdgeSstBuild write_edges(uint64_t edges, bool inverse = false) {
  EdgeSstWriterConfig cfg;
  cfg.edge_type = "KNOWS";
  cfg.expected_keys = edges / kDegree;
  cfg.inverse = inverse;
  EdgeSstWriter w(std::move(cfg));
  const auto& partners = partner_ids();
  EdgeSstRecord rec;
  for (uint64_t i = 0; i < edges; ++i) {
    const uint64_t k = i / kDegree;
    rec.key = key_id(k);
    rec.partner = partners[i];
    // Lsns rise within a key but overlap between keys, and one edge in ten is a tombstone. Edge 33
    // has key 3, lsn 6 and is a tombstone; edge 37 has key 3, lsn 10 and is not.
    rec.lsn = k + i % kDegree;
    rec.tombstone = (i % kDegree == 3);
    if (!w.push_edge(rec)) std::abort();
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

// Forward SSTs (arg 0) also build the edge-point side file; inverse ones
// (arg 1) do not. Rates are per second of wall time.
void BM_Write(benchmark::State& state) {
  // The ids are touched before the loop because write_edges would otherwise generate them inside
  // the single timed iteration.
  const uint64_t edges = edge_total();
  (void)partner_ids();
  uint64_t bytes = 0, side = 0;
  for (auto _ : state) {
    auto build = write_edges(edges, state.range(0) == 1);
    bytes = build.total_length;
    side = build.edge_points ? build.edge_points->total_length : 0;
    benchmark::DoNotOptimize(build.edge_count);
  }
  state.counters["edges/s"] =
      benchmark::Counter(static_cast<double>(edges), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["object_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["edge_points_MB"] = static_cast<double>(side) / 1e6;
}
BENCHMARK(BM_Write)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Times the decode call alone. BM_DecodeAllEdges adds a full cursor walk to the same call, so the
// gap between the two is the cost of iterating.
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
    // One record is reused for the whole walk, which ends when the value inside the result of next
    // is false.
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
  // Rounds down, so a last key with fewer than kDegree partners is not drawn: 25 edges leave keys
  // 0 and 1.
  const uint64_t keys = edge_total() / kDegree;
  std::mt19937_64 rng(7);
  // The reader was opened on this same source, so clearing the counters here keeps reads made by
  // the open out of the per-lookup figures.
  source->reset_counters();
  uint64_t lookups = 0;
  for (auto _ : state) {
    auto got = (*reader)->edges_for_key(key_id(rng() % keys));
    // Every key drawn was written to the SST, so an empty answer is as wrong as an error.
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
  // Counts the edges written, tombstones included, rather than the edge count of the result.
  state.counters["edges/s"] = benchmark::Counter(static_cast<double>(edge_total()),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AdjacencyBuild)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
