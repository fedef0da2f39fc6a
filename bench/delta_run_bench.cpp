// Search-LSM DeltaRun figures: a text and a vector (128-d) DeltaRun over 6
// deltas, each written by a real flush of DELTA_RUN_BENCH_VERSIONS node
// versions (default 20,000; the goal shape is 100,000), half of them new
// nodes and half rewrites of older ones. Reported beside the wall time: the
// share of it the full verification of the sources takes (opened and
// verified alone, the same way the run does first), the sources' bytes and
// the artifact's, and the peak RSS.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "bench_support.h"
#include "storage/ingest/snapshot_sst_reads.h"
#include "storage/ingest/writer_session.h"
#include "storage/object_store/memory_store.h"
#include "storage/search/compaction/delta_run_text.h"
#include "storage/search/compaction/delta_run_vector.h"
#include "storage/search/compaction/plan.h"
#include "storage/search/compaction/source_open.h"
#include "storage/search/flush/search_flush.h"

namespace {

using namespace tavrin;

// Both the number of flushes and, in plan_for(), the policy's compact_segments, so the two move
// together.
constexpr int kDeltas = 6;
constexpr uint32_t kDim = 128;

struct World {
  NamespaceHandle ns{NamespaceLocation{"bench", "ns"}, std::make_shared<InMemoryObjectStore>()};
  std::unique_ptr<WriterSession> session;
  Manifest manifest;
};

// Twelve words of a 5,000-word vocabulary.
std::string text_of(std::mt19937_64& rng) {
  std::string t;
  for (int i = 0; i < 12; ++i) t += (i ? " w" : "w") + std::to_string(rng() % 5000);
  return t;
}

// Six flushes of `versions` Doc nodes each, through the real search flush.
const World& world() {
  // Built once with a fixed seed and used by both benchmarks, so the text and the vector run work
  // on the same nodes.
  static const World built = [] {
    World w;
    const uint64_t versions = bench::env_u64("DELTA_RUN_BENCH_VERSIONS", 20'000);
    auto opened = WriterSession::open(w.ns, {});
    if (!opened) std::abort();
    w.session = std::move(*opened);
    // Declared before the first node is written, so that all six flushes come after both indexes
    // exist. run() takes the vector index from position 0.
    auto declared = w.session->publish_manifest_update([](Manifest& m) -> StorageResult<void> {
      m.text_indexes.push_back(TextIndexDescriptor::create("docs", "Doc", {"body"}));
      VectorIndexDescriptor v;
      v.name = "emb";
      v.label = "Doc";
      v.property = "vec";
      v.dim = kDim;
      v.metric = VectorMetric::Cosine;
      m.vector_indexes.push_back(v);
      return {};
    });
    if (!declared) std::abort();
    MapEnv env;
    FlushBuildGate gate;
    std::mt19937_64 rng(7);
    uint64_t next = 0;
    for (int d = 0; d < kDeltas; ++d) {
      for (uint64_t i = 0; i < versions; ++i) {
        // Even i takes a new id, odd i rewrites one drawn from all ids so far, this flush's
        // included. At 20,000 versions a flush adds 10,000 ids, so six leave 60,000 ids for
        // 120,000 versions. The `next == 0` test keeps the modulo from dividing by zero.
        const uint64_t id = (i % 2 == 0 || next == 0) ? next++ : rng() % next;
        std::vector<float> vec(kDim);
        // Steps of 0.002 from -1.0 (draw 0) to 0.998 (draw 999).
        for (float& x : vec) x = static_cast<float>(rng() % 1000) / 500.0f - 1.0f;
        ValueMap p{{"body", Value::str(text_of(rng))}, {"vec", Value::vec(vec)}};
        if (!w.session->upsert_node("Doc", NodeId::from_halves(0x5100, id), p, 1)) std::abort();
      }
      if (!w.session->commit_batch()) std::abort();
      // Handed to flush() explicitly, because this flusher carries the search hook.
      SstFlusher f(w.ns, w.session->identity(),
                   std::make_shared<SearchLsmFlushHook>(
                       w.ns, std::make_shared<SnapshotSstNodeReads>(w.ns, nullptr), env, gate),
                   env, gate);
      if (!w.session->flush(f)) std::abort();
    }
    w.manifest = w.session->manifest().manifest();
    return w;
  }();
  return built;
}

// Aborts unless the policy yields a DeltaRun plan for this index kind, so a run cannot measure
// some other selection. The manifest declares two indexes, hence the search through the plans.
SearchLsmCompactionPlan plan_for(const Manifest& m, SearchIndexKind kind) {
  SearchLsmCompactionPolicy policy;
  policy.max_segments = 32;
  policy.compact_segments = kDeltas;
  policy.base_stale_percent = UINT64_MAX;
  auto plans = plan_search_lsm_compaction(m, policy);
  if (!plans) std::abort();
  for (auto& p : *plans)
    if (p.state.kind == kind && p.selection == SearchLsmSelection::DeltaRun) return p;
  std::abort();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration opens all sources, then runs the compaction. The library's own time covers both
// parts; `total` covers the compaction only.
void run(benchmark::State& state, SearchIndexKind kind) {
  const World& w = world();
  const SearchLsmCompactionPlan plan = plan_for(w.manifest, kind);
  uint64_t source_bytes = 0;
  for (const SstDescriptor& d : plan.selected_descriptors) source_bytes += d.size_bytes;
  // Comes after world() and the plan, so their setup peak is left out; the in-memory store's
  // objects stay resident and still count.
  bench::reset_peak_rss();
  double verify = 0, total = 0;
  uint64_t artifact = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < plan.selected_descriptors.size(); ++i) {
      // Descriptors are numbered from the start of the selection, segments from the start of the
      // index's list: with a first selected segment of 2, descriptor 1 goes with segment 3.
      const SearchSegmentRef& seg = plan.state.segments[plan.first_selected_segment + i];
      const SstDescriptor& d = plan.selected_descriptors[i];
      auto source = kind == SearchIndexKind::Text
                        ? open_text_delta_run_source(w.ns, plan.state, seg, d)
                        : open_vector_delta_run_source(w.ns, plan.state, seg, d,
                                                       w.manifest.vector_indexes[0]);
      if (!source) std::abort();
    }
    verify += seconds_since(start);
    start = std::chrono::steady_clock::now();
    // The plan is only read and nothing here publishes the result, so the next iteration compacts
    // the same sources.
    auto prepared = kind == SearchIndexKind::Text
                        ? compact_text_delta_run(plan, w.ns, w.manifest)
                        : compact_vector_delta_run(plan, w.ns, w.manifest);
    total += seconds_since(start);
    if (!prepared) state.SkipWithError(prepared.error().to_string().c_str());
    if (prepared) artifact = prepared->artifact_bytes;
  }
  // A ratio of sums over all iterations: 0.6 s of verification against 1.5 s of runs gives 0.4.
  // The test avoids dividing by zero when no run was timed.
  state.counters["verify_share_of_run"] = total > 0 ? verify / total : 0;
  state.counters["source_MiB"] = static_cast<double>(source_bytes) / (1 << 20);
  state.counters["artifact_MiB"] = static_cast<double>(artifact) / (1 << 20);
  state.counters["peak_rss_MiB"] = static_cast<double>(bench::peak_rss_kib()) / 1024;
}

void BM_TextDeltaRun(benchmark::State& state) { run(state, SearchIndexKind::Text); }
void BM_VectorDeltaRun(benchmark::State& state) { run(state, SearchIndexKind::Vector); }

BENCHMARK(BM_TextDeltaRun)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VectorDeltaRun)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
