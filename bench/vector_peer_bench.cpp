// The vector v5 side of bench/vector_vs_hnswlib.py, which writes the seeded
// rows, the queries and the brute-force answers and runs this binary on
// them:
//
//   vector_peer_bench <dir> <rows> <dim> <l2|cosine> <queries> <probes,...> <threads> <seconds>
//
// <dir> holds base.f32 (rows x dim), queries.f32 (queries x dim) and the
// 0-based row numbers of the true ten nearest rows per query, unfiltered
// (gt_none.i32) and under the two filters (gt_ten.i32, gt_one.i32). Row i
// is node i + 1 and carries the boolean properties "ten" (i % 10 == 3) and
// "one" (i % 100 == 7); the script applies the same rule.
//
// It builds one segment at a 256 MiB budget (rows/s, spool bytes, peak
// logical bytes), times the kernels and the page ordering, then runs every
// query at each probe count (max_probe_pages = 8 x probe, rerank factor 8,
// as the Search-LSM query derives them) unfiltered and under each filter,
// on one thread and on <threads>: recall@10, QPS, pages probed, bytes and
// range requests per query. Each point stops after <seconds> on one thread
// (half that on many) and reports how many queries it ran, so that the wide
// probe counts at full scale finish. One JSON object per line on stdout. Run with no
// arguments (as `make bench` runs every binary) it only says how it is run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "storage/ann/space.h"
#include "storage/sst/edges/range_source.h"
#include "storage/sst/vector/v5/external/builder.h"
#include "storage/sst/vector/v5/reader.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

template <class T>
std::vector<T> read_file(const std::filesystem::path& path, size_t count) {
  std::vector<T> out(count);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count * sizeof(T)));
  if (static_cast<size_t>(in.gcount()) != count * sizeof(T)) {
    std::fprintf(stderr, "%s: expected %zu bytes\n", path.c_str(), count * sizeof(T));
    std::exit(2);
  }
  return out;
}

bool ten(size_t i) { return i % 10 == 3; }
bool one(size_t i) { return i % 100 == 7; }

struct Input {
  size_t n = 0, nq = 0;
  uint32_t dim = 0;
  VectorMetric metric = VectorMetric::Euclidean;
  std::vector<float> rows, queries;
  std::span<const float> row(size_t i) const { return {rows.data() + i * dim, dim}; }
  std::span<const float> query(size_t i) const { return {queries.data() + i * dim, dim}; }
};

std::string build(const Input& in, const std::filesystem::path& dir) {
  VectorV5BuildConfig config;
  config.spool_dir = dir;
  config.memory_budget = 256ull << 20;
  const auto start = Clock::now();
  auto builder = VectorV5ExternalBuilder::create(config);
  if (!builder) {
    std::fprintf(stderr, "create: %s\n", builder.error().message().c_str());
    std::exit(1);
  }
  for (size_t i = 0; i < in.n; ++i) {
    const std::map<std::string, Value> filters{{"one", Value::boolean(one(i))},
                                               {"ten", Value::boolean(ten(i))}};
    auto pushed = builder->push(NodeId::from_halves(0, i + 1), in.row(i), filters);
    if (!pushed) {
      std::fprintf(stderr, "push: %s\n", pushed.error().message().c_str());
      std::exit(1);
    }
  }
  const double push_s = seconds_since(start);
  auto seg = std::move(*builder).finish(in.dim, in.metric, VectorV5PageConfig{});
  const double total_s = seconds_since(start);
  if (!seg || !*seg) {
    std::fprintf(stderr, "finish: %s\n", seg ? "no rows" : seg.error().message().c_str());
    std::exit(1);
  }
  const auto& s = (*seg)->stats;
  std::printf(
      "{\"kind\":\"build\",\"rows\":%zu,\"seconds\":%.3f,\"push_seconds\":%.3f,"
      "\"rows_per_s\":%.0f,\"spool_bytes\":%llu,\"peak_bytes\":%llu,\"budget\":%llu,"
      "\"object_bytes\":%llu,\"pages\":%llu,\"page_rows\":%llu,\"depth\":%llu,"
      "\"max_rss_mib\":%.0f}\n",
      in.n, total_s, push_s, in.n / total_s, static_cast<unsigned long long>(s.spool_bytes),
      static_cast<unsigned long long>(s.peak_bytes),
      static_cast<unsigned long long>(config.memory_budget),
      static_cast<unsigned long long>((*seg)->length),
      static_cast<unsigned long long>(s.page_count), static_cast<unsigned long long>(s.page_rows),
      static_cast<unsigned long long>(s.max_depth), peak_rss_mib());
  std::fflush(stdout);
  std::string object((*seg)->length, '\0');
  if (!(*seg)->file.read_exact(reinterpret_cast<uint8_t*>(object.data()), object.size())) {
    std::fprintf(stderr, "reading the built object back failed\n");
    std::exit(1);
  }
  return object;
}

// ns per distance of each kernel over 1024 rows of the given dimension.
void kernels(uint32_t dim) {
  std::mt19937 rng(7);
  std::normal_distribution<float> g;
  const size_t rows = 1024;
  std::vector<float> data(rows * dim), q(dim);
  for (auto& x : data) x = g(rng);
  for (auto& x : q) x = g(rng);
  const VecI8 codes = quantize_int8(data);
  const size_t reps = std::max<size_t>(1, 20'000'000 / (rows * dim));
  // The best of five rounds: on a shared machine the others mostly measure
  // the neighbours.
  auto time = [&](const char* name, auto&& fn) {
    float sink = 0;
    double ns = 1e300;
    for (int round = 0; round < 5; ++round) {
      const auto start = Clock::now();
      for (size_t r = 0; r < reps; ++r)
        for (size_t i = 0; i < rows; ++i) sink += fn(i);
      ns = std::min(ns, seconds_since(start) * 1e9 / static_cast<double>(reps * rows));
    }
    std::printf("{\"kind\":\"kernel\",\"name\":\"%s\",\"dim\":%u,\"ns\":%.2f,\"sink\":%g}\n", name,
                dim, ns, static_cast<double>(sink));
  };
  time("l2_f32", [&](size_t i) {
    return ann::l2_distance_f32(q, std::span<const float>(data.data() + i * dim, dim));
  });
  time("cosine_f32", [&](size_t i) {
    return ann::cosine_distance_f32(q, std::span<const float>(data.data() + i * dim, dim));
  });
  time("int8_navigation", [&](size_t i) {
    return ann::int8_navigation_score(VectorMetric::Cosine, q,
                                      std::span<const int8_t>(codes.codes).subspan(i * dim, dim),
                                      codes.scale);
  });
}

// What the reader does before its first page read: score every leaf
// centroid and sort the pages best first.
void page_ordering(const VectorV5Reader& reader, const Input& in) {
  const auto& nodes = reader.footer().nodes;
  const VectorMetric metric = reader.metric();
  const size_t count = std::min<size_t>(in.nq, 1000);
  std::vector<std::pair<float, uint32_t>> order;
  uint64_t sink = 0;
  const auto start = Clock::now();
  for (size_t qi = 0; qi < count; ++qi) {
    order.clear();
    for (const auto& node : nodes) {
      if (!node.page) continue;
      const float s = ann::int8_navigation_score(metric, in.query(qi), node.centroid, node.scale);
      order.push_back({metric == VectorMetric::Euclidean ? -s : s, *node.page});
    }
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      const int32_t ka = ann::float_order_key(a.first), kb = ann::float_order_key(b.first);
      return ka != kb ? ka > kb : a.second < b.second;
    });
    sink += order.front().second;
  }
  std::printf("{\"kind\":\"page_order\",\"pages\":%zu,\"us_per_query\":%.1f,\"sink\":%llu}\n",
              order.size(), seconds_since(start) * 1e6 / count,
              static_cast<unsigned long long>(sink));
}

struct Filter {
  const char* name;
  const char* property;
};

void queries(const VectorV5Reader& reader, MemoryRangeSource& source, const Input& in,
             const std::filesystem::path& dir, const std::vector<uint64_t>& probes,
             unsigned threads, double seconds) {
  SearchWorkspacePool pool(512ull << 20);
  for (const Filter f : {Filter{"none", nullptr}, Filter{"ten", "ten"}, Filter{"one", "one"}}) {
    const auto truth = read_file<int32_t>(dir / (std::string("gt_") + f.name + ".i32"), in.nq * 10);
    std::vector<VectorV5QueryFilter> filters;
    if (f.property) filters.push_back({f.property, {Value::boolean(true)}});
    for (const uint64_t probe : probes) {
      auto request = [&](size_t qi) {
        return VectorV5SearchRequest{in.query(qi), filters, 10, probe, 8 * probe, 8};
      };
      // One thread: recall, pages, bytes.
      const uint64_t reads0 = source.reads(), bytes0 = source.bytes_read();
      uint64_t pages = 0, found = 0;
      size_t ran = 0;
      auto start = Clock::now();
      for (size_t qi = 0; qi < in.nq && (qi % 16 != 0 || seconds_since(start) < seconds);
           ++qi, ++ran) {
        auto r = reader.search(request(qi), pool);
        if (!r) {
          std::fprintf(stderr, "search: %s\n", r.error().message().c_str());
          std::exit(1);
        }
        pages += r->pages_probed;
        const std::set<int32_t> want(truth.begin() + qi * 10, truth.begin() + qi * 10 + 10);
        for (const auto& h : r->hits)
          found += want.count(static_cast<int32_t>(h.node_id.low() - 1));
      }
      const double single_s = seconds_since(start);
      const double nq = static_cast<double>(ran);
      const double requests = (source.reads() - reads0) / nq;
      const double bytes = (source.bytes_read() - bytes0) / nq;
      // Many threads: throughput only.
      std::atomic<size_t> next{0}, multi_ran{0};
      start = Clock::now();
      std::vector<std::thread> pool_threads;
      for (unsigned t = 0; t < threads; ++t) {
        pool_threads.emplace_back([&] {
          for (size_t qi; (qi = next.fetch_add(1)) < in.nq;) {
            if (seconds_since(start) >= seconds / 2) break;
            auto r = reader.search(request(qi), pool);
            if (!r) std::exit(1);
            multi_ran.fetch_add(1);
          }
        });
      }
      for (auto& t : pool_threads) t.join();
      const double multi_s = seconds_since(start);
      std::printf(
          "{\"kind\":\"query\",\"filter\":\"%s\",\"probe\":%llu,\"recall\":%.4f,\"qps\":%.1f,"
          "\"threads\":%u,\"qps_threads\":%.1f,\"pages\":%.2f,\"bytes\":%.0f,"
          "\"requests\":%.2f,\"queries\":%zu,\"queries_threads\":%zu}\n",
          f.name, static_cast<unsigned long long>(probe), found / (10.0 * nq), nq / single_s,
          threads, multi_ran.load() / multi_s, pages / nq, bytes, requests, ran, multi_ran.load());
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // `make bench` hands every binary Google Benchmark's flags; this one has no
  // timing loop of that kind, so they are dropped.
  argc = bench::drop_benchmark_flags(argc, argv);
  if (argc != 9) {
    std::printf("vector_peer_bench: run by bench/vector_vs_hnswlib.py\n");
    return argc == 1 ? 0 : 2;
  }
  const std::filesystem::path dir = argv[1];
  Input in;
  in.n = std::stoull(argv[2]);
  in.dim = static_cast<uint32_t>(std::stoul(argv[3]));
  in.metric = std::string(argv[4]) == "cosine" ? VectorMetric::Cosine : VectorMetric::Euclidean;
  in.nq = std::stoull(argv[5]);
  std::vector<uint64_t> probes;
  std::stringstream list(argv[6]);
  for (std::string p; std::getline(list, p, ',');) probes.push_back(std::stoull(p));
  const unsigned threads = static_cast<unsigned>(std::stoul(argv[7]));
  in.rows = read_file<float>(dir / "base.f32", in.n * in.dim);
  in.queries = read_file<float>(dir / "queries.f32", in.nq * in.dim);

  kernels(in.dim);
  std::string object = build(in, dir);
  const uint64_t length = object.size();
  auto source = std::make_shared<MemoryRangeSource>(SharedBytes::copy_of(object));
  object = std::string();
  auto reader = VectorV5Reader::open(source, length);
  if (!reader) {
    std::fprintf(stderr, "open: %s\n", reader.error().message().c_str());
    return 1;
  }
  page_ordering(**reader, in);
  queries(**reader, *source, in, dir, probes, threads, std::stod(argv[8]));
  return 0;
}
