// Snapshot node reads over node SSTs written by the real writers: batched
// lookups (node-cache hits, exact records, row groups), single lookups (warm
// and cold), the merge scan against the label-index scan, a limited scan,
// and snapshot creation against the number of SST descriptors.
//
// Reads wait for the store and may hand work to other threads, so the
// figures are wall-clock time.
//
// Data: TAVRIN_BENCH_SNAPSHOT_NODES nodes (default 1,000,000) with ten
// properties in 8 node SSTs with disjoint key ranges, in a local-file store
// under TAVRIN_BENCH_DIR; one node in ten carries the label "Rare" (the
// label-index scan's label), the others "Common".
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "../tests/cpp/support/node_sst_fixture.h"
#include "bench_support.h"
#include "storage/object_store/local_file_store.h"
#include "storage/object_store/store_identity.h"
#include "storage/read/snapshot.h"

namespace {

using namespace tavrin;
using namespace tavrin::testing;

NodeId bench_id(uint64_t i) { return NodeId::from_halves(i * 0x9E3779B1ull + 1, i); }

struct Data {
  std::filesystem::path dir;
  NamespaceHandle ns;
  Manifest manifest;
  std::vector<NodeId> ids;
  std::shared_ptr<SharedCache> shared;

  ManifestView view() const {
    return ManifestView(ManifestPointer{1, 0, "m"}, std::nullopt, std::nullopt, manifest);
  }
  SnapshotPtr snapshot(bool with_shared = true, const Manifest* other = nullptr) const {
    SnapshotSources s(
        ns, other ? ManifestView(ManifestPointer{1, 0, "m"}, std::nullopt, std::nullopt, *other)
                  : view());
    if (with_shared) s.shared_caches = shared;
    return Snapshot::create(std::move(s));
  }
};

const Data& data() {
  static Data* d = [] {
    auto* out = new Data;
    out->dir = bench::bench_dir();
    auto store = LocalFileObjectStore::open(out->dir);
    if (!store) std::abort();
    // As a file:// client opens it.
    LocalStoreRegistry::register_store(*store);
    out->ns = NamespaceHandle{NamespaceLocation{"", "bench"}, *store};
    out->manifest.version = 1;
    out->manifest.label_dict = LabelDict::from_names({"Common", "Rare"});
    const uint64_t n = bench::env_u64("TAVRIN_BENCH_SNAPSHOT_NODES", 1'000'000);
    const uint64_t per_sst = (n + 7) / 8;
    for (uint64_t s = 0; s < 8; ++s) {
      std::vector<FixtureRow> rows;
      for (uint64_t i = s * per_sst; i < std::min(n, (s + 1) * per_sst); ++i) {
        NodeWriteRecord r;
        r.schema_version = 1;
        r.labels = {i % 10 == 0 ? 1u : 0u};
        r.properties = bench::ten_properties(i);
        // Ids ascend with i across SSTs, so the key ranges are disjoint.
        rows.push_back(FixtureRow{NodeId::from_halves(s + 1, i), i + 1, std::move(r)});
        out->ids.push_back(rows.back().id);
      }
      SstOptions o;
      o.row_group_rows = 16384;
      auto d = write_node_sst(*out->ns.store, out->ns.location, std::move(rows), o);
      if (!d) {
        std::fprintf(stderr, "%s\n", d.error().to_string().c_str());
        std::abort();
      }
      out->manifest.ssts.push_back(std::move(*d));
    }
    SharedCacheBudgets b;
    b.sst = 1ull << 30;
    b.decoded_node_rg = 1ull << 30;
    b.sst_metadata = 64 << 20;
    b.bloom_filter = 64 << 20;
    b.cache_path_registry = 64 << 20;
    out->shared = SharedCache::build(b);
    out->shared->refresh_namespace(*out->snapshot(false)->namespace_prefix(),
                                   referenced_paths(out->manifest));
    return out;
  }();
  return *d;
}

std::vector<NodeId> random_sample(size_t n, uint32_t seed) {
  const auto& ids = data().ids;
  std::mt19937_64 rng(seed);
  std::vector<NodeId> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(ids[rng() % ids.size()]);
  return out;
}

// Answers from the shared node cache of an engine's version: each
// iteration's fresh snapshot misses its own small cache and hits the shared
// one (as every request after the first does).
void BM_BatchLookupCacheHits(benchmark::State& state) {
  auto engine = EngineState::create();
  auto shared_nodes = std::make_shared<NodeCache>(1ull << 30);
  auto take = [&] {
    SnapshotSources s(data().ns, data().view());
    s.shared_caches = data().shared;
    s.pin = engine->pin_for_snapshot(false);
    s.shared_node_cache = shared_nodes;
    return Snapshot::create(std::move(s));
  };
  const auto ids = random_sample(8192, 1);
  if (!take()->batch_lookup_nodes("", ids)) state.SkipWithError("lookup failed");
  for (auto _ : state) {
    auto r = take()->batch_lookup_nodes("", ids);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * ids.size());
}
BENCHMARK(BM_BatchLookupCacheHits)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BatchLookupExactRecords(benchmark::State& state) {
  const auto ids = random_sample(8192, 2);
  for (auto _ : state) {
    auto snap = data().snapshot();
    auto r = snap->batch_lookup_nodes("", ids);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * ids.size());
}
BENCHMARK(BM_BatchLookupExactRecords)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BatchLookupRowGroups(benchmark::State& state) {
  Manifest no_locators = data().manifest;
  for (auto& d : no_locators.ssts) d.node_locator.reset();
  const auto ids = random_sample(8192, 3);
  for (auto _ : state) {
    auto snap = data().snapshot(true, &no_locators);
    auto r = snap->batch_lookup_nodes("", ids);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * ids.size());
}
BENCHMARK(BM_BatchLookupRowGroups)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LookupNodeWarmHit(benchmark::State& state) {
  auto snap = data().snapshot();
  const NodeId id = data().ids[12345 % data().ids.size()];
  (void)snap->lookup_node("", id);
  for (auto _ : state) {
    auto r = snap->lookup_node("", id);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LookupNodeWarmHit);

// A fresh snapshot per lookup: no node cache; the SST read by ranges from
// the local store (its footer and one row group through the range cache).
void BM_LookupNodeColdMissRanged(benchmark::State& state) {
  const auto ids = random_sample(4096, 4);
  size_t k = 0;
  for (auto _ : state) {
    auto snap = data().snapshot(false);
    snap->set_ranged_read_override(true);
    auto r = snap->lookup_node("", ids[k++ % ids.size()]);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LookupNodeColdMissRanged)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A fresh snapshot per lookup with the shared caches warm: a node-cache
// miss served from cached objects and row groups.
void BM_LookupNodeColdMissSharedCaches(benchmark::State& state) {
  const auto ids = random_sample(4096, 5);
  size_t k = 0;
  for (auto _ : state) {
    auto snap = data().snapshot(true);
    auto r = snap->lookup_node("", ids[k++ % ids.size()]);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LookupNodeColdMissSharedCaches)->UseRealTime()->Unit(benchmark::kMicrosecond);

void scan(benchmark::State& state, bool merge) {
  Manifest plain = data().manifest;
  // Without label indexes the scan merges.
  if (merge)
    for (auto& d : plain.ssts) d.label_index.reset();
  uint64_t rows = 0;
  bench::reset_peak_rss();
  for (auto _ : state) {
    auto snap = data().snapshot(true, &plain);
    auto r = snap->scan_label("Rare");
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
    rows += data().ids.size();  // every row is read (merge) or named (index)
    state.counters["views"] = static_cast<double>(r->size());
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["peak_rss_mib"] = static_cast<double>(bench::peak_rss_kib()) / 1024.0;
}
void BM_ScanLabelMerge(benchmark::State& state) { scan(state, true); }
void BM_ScanLabelIndex(benchmark::State& state) { scan(state, false); }
BENCHMARK(BM_ScanLabelMerge)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanLabelIndex)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ScanLimit10(benchmark::State& state) {
  for (auto _ : state) {
    auto r = data().snapshot(false)->scan_label_limited("Common", {}, std::nullopt, 10);
    if (!r || r->size() != 10) state.SkipWithError("limited scan failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ScanLimit10)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SnapshotCreate(benchmark::State& state) {
  Manifest m;
  m.version = 1;
  SstDescriptor d;
  d.kind = SstKind::Nodes;
  for (int64_t i = 0; i < state.range(0); ++i) {
    d.path = "sst/level1/" + std::to_string(i) + ".parquet";
    d.min_key = NodeId::from_halves(static_cast<uint64_t>(i), 0);
    d.max_key = NodeId::from_halves(static_cast<uint64_t>(i), 100);
    d.level = 1;
    m.ssts.push_back(d);
  }
  const ManifestView view(ManifestPointer{1, 0, "m"}, std::nullopt, std::nullopt, m);
  auto memtable = std::make_shared<const Memtable>();
  NamespaceHandle ns{NamespaceLocation{"", "bench"}, data().ns.store};
  for (auto _ : state) {
    auto snap = Snapshot::create(SnapshotSources(ns, view, std::nullopt, memtable));
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_SnapshotCreate)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace
