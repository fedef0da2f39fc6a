// The node side files of a flush, each on one thread, without the rest of
// the flush around them: N rows of the flush benchmark's shape (five
// properties; name and age indexed, a composite index over both; one label)
// pushed in ascending NodeId order, then finished.
//
//   BM_SidecarBuilders  unique, equality and composite builders and the
//                       label postings: pushes and finishers
//   BM_PropertyPages    the property pages builder: pushes and finish
//
// Reports rows per CPU-second of the benchmark thread (the work is single
// threaded, so this is what it costs whatever the machine load) and wall
// rows per second. N is TAVRIN_SIDECAR_BENCH_NODES (default 1,000,000).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "bench_support.h"
#include "storage/flush/sidecar_builders.h"
#include "storage/flush/sidecar_finishers.h"
#include "storage/sst/nodes/property_pages/builder.h"

namespace tavrin {
namespace {

uint64_t bench_nodes() {
  const char* v = std::getenv("TAVRIN_SIDECAR_BENCH_NODES");
  return v ? std::strtoull(v, nullptr, 10) : 1'000'000;
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Rows {
  std::vector<NodeId> ids;
  std::vector<ValueMap> properties;
};

const Rows& rows() {
  static const Rows r = [] {
    Rows out;
    const uint64_t n = bench_nodes();
    out.ids = bench::random_ids(n, 7);
    std::sort(out.ids.begin(), out.ids.end());
    out.properties.reserve(n);
    for (uint64_t i = 0; i < n; ++i) out.properties.push_back(bench::five_properties(i));
    return out;
  }();
  return r;
}

PropertyDef indexed(std::string name, DataTypeKind kind) {
  PropertyDef p;
  p.name = std::move(name);
  p.data_type = DataType::of(kind);
  p.indexed = true;
  return p;
}

void report(benchmark::State& state, double cpu, double wall) {
  const double n = static_cast<double>(rows().ids.size());
  state.counters["rows_per_cpu_s"] = n / cpu;
  state.counters["rows_per_s"] = n / wall;
}

void BM_SidecarBuilders(benchmark::State& state) {
  const Rows& r = rows();
  const std::vector<PropertyDef> defs = {indexed("age", DataTypeKind::Int64),
                                         indexed("name", DataTypeKind::Utf8)};
  const std::vector<IndexDef> indexes = {IndexDef{"name_age", "User", {"name", "age"}}};
  const uint32_t labels[] = {1};
  const SidecarTarget target{NamespaceLocation{"", "bench"}, 0, Uuid::now_v7(), ""};
  for (auto _ : state) {
    const double c0 = thread_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto equality = EqualitySidecarBuilder::create(defs);
    auto composite = CompositeSidecarBuilder::create(indexes);
    auto postings = ExternalPairSorter::from_env();
    if (!equality || !composite || !postings) return state.SkipWithError("create");
    for (size_t i = 0; i < r.ids.size(); ++i) {
      if (!equality->push_node(r.ids[i], r.properties[i]) ||
          !composite->push_node(r.ids[i], &r.properties[i]) ||
          !postings->push_label_postings(r.ids[i], labels))
        return state.SkipWithError("push");
    }
    auto eq = build_equality_sidecars(std::move(*equality), target);
    auto co = build_composite_sidecars(std::move(*composite), target);
    auto cursor = std::move(*postings).finish();
    if (!eq || !co || !cursor) return state.SkipWithError("finish");
    uint64_t drained = 0;
    for (;;) {
      auto next = cursor->next_ref();
      if (!next) return state.SkipWithError("drain");
      if (!*next) break;
      ++drained;
    }
    benchmark::DoNotOptimize(drained);
    report(state, thread_cpu_seconds() - c0,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}
BENCHMARK(BM_SidecarBuilders)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PropertyPages(benchmark::State& state) {
  const Rows& r = rows();
  for (auto _ : state) {
    const double c0 = thread_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto limits = NodePropertyLimits::from_env(process_env());
    if (!limits) return state.SkipWithError("limits");
    auto pages = NodePropertyPagesBuilder::create(*limits, Uuid::now_v7());
    if (!pages) return state.SkipWithError("create");
    for (size_t i = 0; i < r.ids.size(); ++i) {
      if (!pages->push_node(r.ids[i], i, r.properties[i])) return state.SkipWithError("push");
    }
    auto built = std::move(*pages).finish();
    if (!built || !built->object) return state.SkipWithError("finish");
    state.counters["object_mib"] = static_cast<double>(built->object->object_len) / (1 << 20);
    report(state, thread_cpu_seconds() - c0,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}
BENCHMARK(BM_PropertyPages)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tavrin
