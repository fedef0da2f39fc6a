// Vector search: kernel cost per distance at 128 and 768 dimensions, the v5
// build rate, and v5 k-NN queries over a seeded Gaussian mixture (recall@10
// against brute force is reported as a counter).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <set>

#include "storage/ann/space.h"
#include "storage/sst/vector/v5/external/builder.h"
#include "storage/sst/vector/v5/reader.h"
#include "vector_v5_test_util.h"

namespace {

using namespace tavrin;

// Equal n and seed give equal values, so runs can be compared. BM_kernel takes seed 1 for the rows
// and 2 for the query: with one seed for both, the query would be identical to row 0.
std::vector<float> gaussian(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<float> v(n);
  for (auto& x : v) x = g(rng);
  return v;
}

// BENCHMARK_CAPTURE binds which, and range(0) is the dimension. One iteration computes one
// distance, so items per second are distances per second.
void BM_kernel(benchmark::State& state, int which) {
  const size_t dim = static_cast<size_t>(state.range(0)), rows = 1024;
  const auto data = gaussian(rows * dim, 1);
  const auto q = gaussian(dim, 2);
  std::vector<int8_t> codes(rows * dim);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<int8_t>(data[i] * 40);
  size_t i = 0;
  for (auto _ : state) {
    // Walks the 1024 rows in turn and wraps, so iteration 1024 reads row 0 again. At 768
    // dimensions the float rows take 3 MiB, at 128 half a MiB.
    const std::span<const float> v(data.data() + (i % rows) * dim, dim);
    float d = 0;
    if (which == 0) d = ann::cosine_distance_f32(q, v);
    if (which == 1) d = ann::l2_distance_f32(q, v);
    // The scale 0.025 is 1/40, the inverse of the factor the codes were made with: 1.5 is stored
    // as 60, and 60 x 0.025 is 1.5.
    if (which == 2)
      d = ann::cosine_distance_int8(
          q, std::span<const int8_t>(codes).subspan((i % rows) * dim, dim), 0.025f);
    benchmark::DoNotOptimize(d);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_kernel, cosine_f32, 0)->Arg(128)->Arg(768);
BENCHMARK_CAPTURE(BM_kernel, l2_f32, 1)->Arg(128)->Arg(768);
BENCHMARK_CAPTURE(BM_kernel, cosine_int8, 2)->Arg(128)->Arg(768);

// Row i is the dim floats from rows[i * dim]; build() stores it as node i + 1.
struct Data {
  uint32_t dim = 128;
  size_t n = 0;
  std::vector<float> rows;
  std::vector<std::vector<float>> queries;
};

// Centres are spread with deviation 4 and points lie around them with deviation 1, which keeps
// clusters apart. Centres, rows and queries come from one generator in that order, so changing n
// also changes the queries.
Data mixture(size_t n, uint32_t dim, size_t clusters) {
  Data d;
  d.dim = dim;
  d.n = n;
  std::mt19937 rng(42);
  std::normal_distribution<float> g;
  std::vector<float> centres(clusters * dim);
  for (auto& x : centres) x = 4 * g(rng);
  d.rows.resize(n * dim);
  for (size_t i = 0; i < n; ++i) {
    const size_t c = rng() % clusters;
    for (uint32_t j = 0; j < dim; ++j) d.rows[i * dim + j] = centres[c * dim + j] + g(rng);
  }
  // Queries come from the same clusters as the rows but are drawn afresh, so they have near
  // neighbours without being copies of stored rows.
  for (int t = 0; t < 100; ++t) {
    const size_t c = rng() % clusters;
    std::vector<float> q(dim);
    for (uint32_t j = 0; j < dim; ++j) q[j] = centres[c * dim + j] + g(rng);
    d.queries.push_back(q);
  }
  return d;
}

// Node ids start at 1, and the truth sets in BM_v5_query use the same i + 1. An error from finish
// and an empty result both come back as nullopt.
std::optional<VectorV5Segment> build(const Data& d, const std::filesystem::path& dir) {
  VectorV5BuildConfig c;
  c.spool_dir = dir;
  auto b = VectorV5ExternalBuilder::create(c);
  for (size_t i = 0; i < d.n; ++i)
    (void)b->push(NodeId::from_halves(0, i + 1),
                  std::span<const float>(d.rows.data() + i * d.dim, d.dim), {});
  auto s = std::move(*b).finish(d.dim, VectorMetric::Euclidean, VectorV5PageConfig{});
  return s ? std::move(*s) : std::nullopt;
}

void BM_v5_build(benchmark::State& state) {
  const auto d = mixture(static_cast<size_t>(state.range(0)), 128, 256);
  const auto dir = std::filesystem::temp_directory_path();
  // Each iteration times the whole build, from creating the builder to finish; the mixture is made
  // once, before the loop.
  for (auto _ : state) benchmark::DoNotOptimize(build(d, dir));
  state.SetItemsProcessed(state.iterations() * d.n);
}
BENCHMARK(BM_v5_build)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_v5_query(benchmark::State& state) {
  // Static, as is object below, because this function is entered at least once for each probe
  // count: the data and the segment are built on the first entry and shared by the later ones.
  static const auto d = mixture(100000, 128, 256);
  static std::string object;
  if (object.empty()) {
    auto seg = build(d, std::filesystem::temp_directory_path());
    object.resize(seg->length);
    (void)seg->file.read_exact(reinterpret_cast<uint8_t*>(object.data()), object.size());
  }
  auto src = std::make_shared<v5_fixture::RecordingSource>(object);
  auto reader = *VectorV5Reader::open(src, object.size());
  SearchWorkspacePool pool(256 << 20);
  // The searches below pass this both as the probe count and as the page cap, whereas
  // vector_peer_bench.cpp sets the cap to 8 times the probe count.
  const uint64_t probe = static_cast<uint64_t>(state.range(0));
  // Recall@10 against brute force over the query set.
  double found = 0;
  for (const auto& q : d.queries) {
    std::vector<std::pair<float, uint64_t>> all;
    for (size_t i = 0; i < d.n; ++i)
      all.push_back(
          {ann::l2_distance_f32(q, std::span<const float>(d.rows.data() + i * d.dim, d.dim)),
           i + 1});
    // Pairs order by distance, then by id, so equal distances resolve to the lower node id. Only
    // the first ten places need sorting.
    std::partial_sort(all.begin(), all.begin() + 10, all.end());
    std::set<uint64_t> truth;
    for (int i = 0; i < 10; ++i) truth.insert(all[i].second);
    auto r = reader->search({q, {}, 10, probe, probe, 8}, pool);
    for (const auto& h : r->hits) found += truth.count(h.node_id.low());
  }
  size_t i = 0;
  for (auto _ : state) {
    auto r = reader->search({d.queries[i++ % d.queries.size()], {}, 10, probe, probe, 8}, pool);
    benchmark::DoNotOptimize(r);
  }
  // With 100 queries the divisor is 1000, so 950 true neighbours found give 0.95.
  state.counters["recall@10"] = found / (10.0 * d.queries.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_v5_query)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
