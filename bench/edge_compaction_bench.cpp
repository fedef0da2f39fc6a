// Edge merge of a compaction: 8 input edge SSTs of one edge type merged into
// one, the way a pass merges level 0 into level 1. Every input holds
// EDGE_MERGE_BENCH_EDGES edges (default 1,000,000; 10 per key, each with an
// overflow cell); a third of each input's keys are shared with the next
// input, where their edges are newer versions. Reports merged rows per
// second (rows read from the inputs) and the peak resident memory of the
// merge above the inputs it was handed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/shared_bytes.h"
#include "storage/compaction/edges/edge_merge.h"
#include "storage/compaction/input_fetch.h"
#include "storage/flush/edge_build.h"
#include "storage/object_store/local_file_store.h"
#include "storage/sst/edges/writer.h"

namespace {

using namespace tavrin;

constexpr uint64_t kInputs = 8;
constexpr uint64_t kDegree = 10;

uint64_t edges_per_input() {
  const char* v = std::getenv("EDGE_MERGE_BENCH_EDGES");
  return v ? std::strtoull(v, nullptr, 10) : 1'000'000;
}

Id16 id_of(uint64_t hi, uint64_t lo) {
  Id16 id;
  for (int i = 0; i < 8; ++i) {
    id[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    id[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  return id;
}

uint64_t g_rows_in = 0;  // edges written into the inputs

// Input i covers keys [i * 2K/3, i * 2K/3 + K): its first third overlaps the
// previous input's last third. A key's partners are the same in every input,
// so the overlap holds older and newer versions of the same edges.
std::vector<SharedBytes> build_inputs() {
  const uint64_t keys = edges_per_input() / kDegree;
  std::vector<SharedBytes> out;
  for (uint64_t i = 0; i < kInputs; ++i) {
    EdgeSstWriter w(l0_edge_writer_config("KNOWS", nullptr, false, keys));
    const uint64_t first = i * (keys * 2 / 3);
    for (uint64_t k = first; k < first + keys; ++k) {
      std::vector<Id16> partners;
      std::mt19937_64 rng(k);
      for (uint64_t j = 0; j < kDegree; ++j) partners.push_back(id_of(rng() % (1u << 20), j));
      std::sort(partners.begin(), partners.end());
      for (const auto& p : partners) {
        EdgeSstRecord r;
        r.key = id_of(k, 0);
        r.partner = p;
        r.lsn = 1 + i;
        r.overflow_json = "{\"w\":" + std::to_string(k % 997) + "}";
        if (!w.push_edge(std::move(r))) std::abort();
        ++g_rows_in;
      }
    }
    auto build = std::move(w).finish();
    if (!build) std::abort();
    auto bytes = build->read_object();
    if (!bytes) std::abort();
    out.push_back(SharedBytes::from_vector(std::move(*bytes)));
  }
  return out;
}

const std::vector<SharedBytes>& edge_inputs() {
  static const std::vector<SharedBytes> built = build_inputs();
  return built;
}

void BM_EdgeMerge8Inputs(benchmark::State& state) {
  const std::vector<SharedBytes>& inputs = edge_inputs();
  uint64_t rows_in = 0;
  uint64_t rows_out = 0;
  double peak_above_inputs_mib = 0;
  for (auto _ : state) {
    bench::reset_peak_rss();
    const uint64_t base = bench::rss_kib();
    EdgeMergeRequest req;
    req.inputs = inputs;
    req.edge_type = "KNOWS";
    req.drop_tombstones = true;
    auto build = run_edge_merge(std::move(req));
    if (!build) {
      state.SkipWithError(build.error().to_string().c_str());
      return;
    }
    const uint64_t peak = bench::peak_rss_kib();
    peak_above_inputs_mib = std::max(peak_above_inputs_mib, (peak - base) / 1024.0);
    rows_out = build->edge_count;
    rows_in = g_rows_in;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows_in));
  state.counters["rows_in"] = static_cast<double>(rows_in);
  state.counters["rows_out"] = static_cast<double>(rows_out);
  state.counters["peak_rss_above_inputs_MiB"] = peak_above_inputs_mib;
  state.counters["peak_rss_MiB"] = bench::peak_rss_kib() / 1024.0;
}
BENCHMARK(BM_EdgeMerge8Inputs)->Unit(benchmark::kMillisecond)->Iterations(3);

// The merge as a pass runs it: the inputs fetched from a local-file store
// first, into the heap (arg 0, a whole GET, as the fetch once did) or mapped
// by the compaction's input fetch (arg 1). Peaks of anonymous and
// file-backed resident memory above what was resident before the fetch.
void BM_EdgeMergeFetched(benchmark::State& state) {
  const bool mapped = state.range(0) == 1;
  const std::vector<SharedBytes>& inputs = edge_inputs();
  struct Stored {
    std::filesystem::path dir;
    NamespaceHandle ns;
    std::vector<SstDescriptor> descriptors;
    ~Stored() {
      std::error_code ec;
      if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
  };
  static Stored stored;
  if (stored.descriptors.empty()) {
    stored.dir = bench::bench_dir();
    auto store = LocalFileObjectStore::open(stored.dir);
    if (!store) return state.SkipWithError("store");
    stored.ns = NamespaceHandle{{"root", "bench"}, *store};
    for (size_t k = 0; k < inputs.size(); ++k) {
      SstDescriptor d;
      d.path = "sst/level0/input-" + std::to_string(k) + ".fwdcsr";
      d.size_bytes = inputs[k].size();
      if (!stored.ns.objects().put(object_path_join_unchecked(stored.ns.location, d.path),
                                   inputs[k]))
        return state.SkipWithError("put");
      stored.descriptors.push_back(std::move(d));
    }
  }
  double anon_mib = 0;
  double file_mib = 0;
  for (auto _ : state) {
    bench::RssSampler rss;
    EdgeMergeRequest req;
    for (const SstDescriptor& d : stored.descriptors) {
      if (mapped) {
        auto got = fetch_compaction_input(stored.ns, d);
        if (!got) return state.SkipWithError(got.error().to_string().c_str());
        req.inputs.push_back(std::move(*got));
      } else {
        auto got = stored.ns.objects().get(object_path_join_unchecked(stored.ns.location, d.path));
        if (!got) return state.SkipWithError("get");
        req.inputs.push_back(std::move(got->bytes));
      }
    }
    req.edge_type = "KNOWS";
    req.drop_tombstones = true;
    auto build = run_edge_merge(std::move(req));
    if (!build) return state.SkipWithError(build.error().to_string().c_str());
    rss.stop();
    anon_mib = rss.anon_above_base_mib();
    file_mib = rss.file_above_base_mib();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g_rows_in));
  state.counters["peak_anon_above_base_MiB"] = anon_mib;
  state.counters["peak_file_above_base_MiB"] = file_mib;
}
BENCHMARK(BM_EdgeMergeFetched)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime();

}  // namespace
