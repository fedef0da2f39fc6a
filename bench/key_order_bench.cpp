// The key-order sort of a large staged batch alone: N staged writes (node
// keys, or edge keys of one type between random ids, the bulk loader's
// shapes) put in key order, one per key (sort_key_order), timed as the
// best of a few runs. TAVRIN_BENCH_SORT_ROWS sets N (default 4,000,000);
// with TAVRIN_PROFILE_DUMP=1 the sort's steps are reported too, in ns per
// row over every run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/profile.h"
#include "storage/ingest/staging.h"

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;

size_t bench_rows() {
  const char* v = std::getenv("TAVRIN_BENCH_SORT_ROWS");
  return v ? static_cast<size_t>(std::atoll(v)) : 4000000;
}

std::vector<StagedOp> staged_ops(bool edges, size_t rows) {
  const std::vector<NodeId> ids = bench::random_ids(rows + 1, 11);
  std::vector<StagedOp> ops;
  ops.reserve(rows);
  for (size_t i = 0; i < rows; ++i) {
    MemKey key = edges ? MemKey::edge("KNOWS", ids[i], ids[i + 1]) : MemKey::node(ids[i]);
    ops.push_back(StagedOp{std::move(key), i + 1, WriteValue::tombstone()});
  }
  return ops;
}

void run(benchmark::State& state, bool edges) {
  const size_t rows = bench_rows();
  const std::vector<StagedOp> ops = staged_ops(edges, rows);
  const auto before = profile::snapshot();
  double best = 1e100;
  size_t runs = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double c0 = bench::process_cpu_seconds();
    const auto t0 = Clock::now();
    const std::vector<uint32_t> order = sort_key_order(ops);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(order.data());
    state.SetIterationTime(s);
    cpu += bench::process_cpu_seconds() - c0;
    best = std::min(best, s);
    ++runs;
  }
  state.counters["best_ns_per_row"] = best * 1e9 / static_cast<double>(rows);
  state.counters["cpu_ns_per_row"] = cpu * 1e9 / static_cast<double>(rows * runs);
  constexpr std::string_view kSortStep = "StagedBatch::key_order.";
  for (const auto& [label, entry] : profile::snapshot()) {
    if (!label.starts_with(kSortStep)) continue;
    auto was = before.find(label);
    const auto ns = entry.total_ns - (was == before.end() ? 0 : was->second.total_ns);
    state.counters[std::string(label.substr(kSortStep.size()))] =
        static_cast<double>(ns) / static_cast<double>(rows * runs);
  }
}

void BM_KeyOrderNodes(benchmark::State& state) { run(state, false); }
void BM_KeyOrderEdges(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_KeyOrderNodes)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_KeyOrderEdges)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace
}  // namespace tavrin
