// The manifest view at scale: building it (SST index included) and the
// covering-key query every node read makes, for 10,000 SSTs in one group.
//
// Layouts:
//   leveled  8 level-0 SSTs over the whole key space, then disjoint levels
//            1..3 of 100, 900 and 8,992 SSTs (sorted-range tables)
//   l0       10,000 overlapping level-0 SSTs of random width (interval tree)
//   touching the leveled layout with every level's neighbours touching, so
//            each level is an interval tree
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "storage/manifest/manifest_view.h"

namespace tavrin {
namespace {

constexpr size_t kSsts = 10000;

NodeId random_key(std::mt19937_64& rng) { return NodeId::from_halves(rng(), rng()); }

SstDescriptor sst(uint32_t level, NodeId min, NodeId max) {
  SstDescriptor s;
  s.kind = SstKind::Nodes;
  s.scope = "nodes";
  s.level = level;
  s.min_key = min;
  s.max_key = max;
  s.path = "sst/level" + std::to_string(level) + "/x.parquet";
  return s;
}

// `count` disjoint ranges splitting the key space (touching when asked).
void add_level(Manifest& m, uint32_t level, size_t count, bool touching, std::mt19937_64& rng) {
  std::vector<uint64_t> cuts;
  for (size_t i = 0; i + 1 < count; ++i) cuts.push_back(rng());
  std::sort(cuts.begin(), cuts.end());
  uint64_t start = 0;
  for (size_t i = 0; i < count; ++i) {
    uint64_t end = i + 1 < count ? cuts[i] : UINT64_MAX;
    NodeId min = NodeId::from_halves(start, 0);
    NodeId max = touching ? NodeId::from_halves(end, 0) : NodeId::from_halves(end - 1, UINT64_MAX);
    m.ssts.push_back(sst(level, min, max));
    start = end;
  }
}

Manifest manifest_of(int layout) {
  std::mt19937_64 rng(42);
  Manifest m;
  if (layout == 1) {
    for (size_t i = 0; i < kSsts; ++i) {
      uint64_t a = rng();
      uint64_t width = rng() >> 12;  // about 1/4096 of the space
      uint64_t b = a > UINT64_MAX - width ? UINT64_MAX : a + width;
      m.ssts.push_back(sst(0, NodeId::from_halves(a, 0), NodeId::from_halves(b, 0)));
    }
  } else {
    const bool touching = layout == 2;
    for (int i = 0; i < 8; ++i)
      m.ssts.push_back(sst(0, NodeId(), NodeId::from_halves(UINT64_MAX, UINT64_MAX)));
    add_level(m, 1, 100, touching, rng);
    add_level(m, 2, 900, touching, rng);
    add_level(m, 3, kSsts - 1008, touching, rng);
  }
  std::shuffle(m.ssts.begin(), m.ssts.end(), rng);
  return m;
}

const char* layout_name(int layout) {
  static const char* kNames[] = {"leveled", "l0", "touching"};
  return kNames[layout];
}

ManifestView view_of(Manifest m) {
  return ManifestView(ManifestPointer{0, 0, "acme/manifest/v0000000000000000.json"}, std::nullopt,
                      std::nullopt, std::move(m));
}

void BM_ManifestViewBuild(benchmark::State& state) {
  const Manifest m = manifest_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    Manifest copy = m;
    state.ResumeTiming();
    ManifestView view = view_of(std::move(copy));
    benchmark::DoNotOptimize(view.sst_group(SstKind::Nodes, "nodes"));
  }
  state.SetLabel(layout_name(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ManifestViewBuild)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_SstsCoveringKey(benchmark::State& state) {
  const ManifestView view = view_of(manifest_of(static_cast<int>(state.range(0))));
  std::mt19937_64 rng(7);
  std::vector<NodeId> keys(4096);
  for (NodeId& k : keys) k = random_key(rng);
  std::vector<SstPosition> out;
  out.reserve(64);
  size_t i = 0;
  size_t found = 0;
  for (auto _ : state) {
    out.clear();
    view.ssts_covering_key(SstKind::Nodes, "nodes", keys[i++ & 4095], out);
    found += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["ssts_per_key"] =
      benchmark::Counter(static_cast<double>(found) / static_cast<double>(state.iterations()));
  state.SetLabel(layout_name(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_SstsCoveringKey)->Arg(0)->Arg(1)->Arg(2);

// The form that returns a new list per call.
void BM_SstsCoveringKeyNewList(benchmark::State& state) {
  const ManifestView view = view_of(manifest_of(0));
  std::mt19937_64 rng(7);
  std::vector<NodeId> keys(4096);
  for (NodeId& k : keys) k = random_key(rng);
  size_t i = 0;
  for (auto _ : state) {
    auto out = view.ssts_covering_key(SstKind::Nodes, "nodes", keys[i++ & 4095]);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel("leveled");
}
BENCHMARK(BM_SstsCoveringKeyNewList);

}  // namespace
}  // namespace tavrin
