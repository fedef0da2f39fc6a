// The exact scan of one vector v6 delta (cosine, k = 10), the way a search
// reads a flushed delta: built by the flush's builder, opened from memory,
// scanned one query at a time on one thread, unfiltered and under a native
// filter passing 1% of the rows ("one": row i % 100 == 7).
//
//   vector_v6_scan_bench                      seeded Gaussian rows,
//       VECTOR_V6_SCAN_ROWS rows (default 100,000) of VECTOR_V6_SCAN_DIM
//       (default 768), 50 queries
//   vector_v6_scan_bench <dir> <rows> <dim> <queries>
//       the rows of <dir>/base.f32 and queries of <dir>/queries.f32 (as
//       bench/vector_v6_vs_usearch.py writes them); the 0-based rows of the
//       ten hits of each query go to <dir>/hits_none.i32 and hits_one.i32
//
// Prints one JSON line: build seconds, object bytes, and per filter the
// p50 / p99 / mean milliseconds per query.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "storage/search/read/vector_scan.h"
#include "storage/sst/edges/range_source.h"
#include "storage/sst/vector/v6/builder.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

// Stops the program with status 2 if the file can't be opened or holds fewer than count floats. A
// longer file is accepted and its tail ignored.
std::vector<float> read_f32(const std::string& path, size_t count) {
  std::vector<float> out(count);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count * 4));
  if (!in) {
    std::fprintf(stderr, "cannot read %zu floats from %s\n", count, path.c_str());
    std::exit(2);
  }
  return out;
}

// Row 0 becomes low half 1; main subtracts 1 from a hit's low half to get the row back.
NodeId row_node(uint64_t row) { return NodeId::from_halves(0x62, row + 1); }

struct Times {
  double p50 = 0, p99 = 0, mean = 0;
};

// Takes the timings by value because it sorts them. There must be at least one: the percentiles
// index into the list. With 50 timings p50 is element 25 and p99 is element 50 * 99 / 100 = 49,
// the slowest query.
Times summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  Times t;
  for (double m : ms) t.mean += m / static_cast<double>(ms.size());
  t.p50 = ms[ms.size() / 2];
  t.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  // The flags must go first, since the number of arguments left decides between reading files and
  // generating rows.
  argc = bench::drop_benchmark_flags(argc, argv);
  uint64_t rows = bench::env_u64("VECTOR_V6_SCAN_ROWS", 100'000);
  uint32_t dim = static_cast<uint32_t>(bench::env_u64("VECTOR_V6_SCAN_DIM", 768));
  uint64_t queries = 50;
  std::string dir;
  std::vector<float> base, query_rows;
  // Four arguments select the files, and their sizes replace those from the environment. With any
  // other number the data is generated and dir stays empty, which later turns off the hits files.
  if (argc == 5) {
    dir = argv[1];
    rows = std::strtoull(argv[2], nullptr, 10);
    dim = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    queries = std::strtoull(argv[4], nullptr, 10);
    base = read_f32(dir + "/base.f32", rows * dim);
    query_rows = read_f32(dir + "/queries.f32", queries * dim);
  } else {
    // A fixed seed repeats the data from run to run. Queries are drawn after the rows from the
    // same generator, so another row count or dimension gives other queries too.
    std::mt19937_64 rng(62);
    std::normal_distribution<float> g;
    base.resize(rows * dim);
    for (float& x : base) x = g(rng);
    query_rows.resize(queries * dim);
    for (float& x : query_rows) x = g(rng);
  }

  // The same generation and index objects go to the builder here and to open_vector_v6_segment
  // below, so the segment is opened under the description it was built with.
  SearchLsmState generation;
  generation.index_name = "emb";
  generation.kind = SearchIndexKind::Vector;
  generation.catalog_signature = "search-lsm-v1:bench";
  generation.generation_id = Uuid::now_v7();
  VectorIndexDescriptor index;
  index.name = "emb";
  index.label = "Doc";
  index.property = "vec";
  index.dim = dim;
  index.metric = VectorMetric::Cosine;
  VectorV6BuildContext context;
  context.event_ranges = {{1, 2}};
  // Each row pushed below carries a value for "one", true or false, so no row lacks the property.
  context.complete_filter_properties = {"one"};
  context.sst_id = Uuid::now_v7();

  // The build time covers creating the builder, copying each vector into its payload, the pushes
  // and finish. Reading the object back and opening it come after the clock is read.
  const auto build_start = Clock::now();
  auto builder =
      VectorV6ExternalBuilder::create(generation, index, context, VectorV6BuildBudget{}, false, 0);
  if (!builder) {
    std::fprintf(stderr, "create: %s\n", builder.error().to_string().c_str());
    return 1;
  }
  for (uint64_t r = 0; r < rows; ++r) {
    VectorV6Payload p;
    p.vector.assign(base.begin() + static_cast<ptrdiff_t>(r * dim),
                    base.begin() + static_cast<ptrdiff_t>((r + 1) * dim));
    // True for rows 7, 107, 207 and so on: 1,000 of the default 100,000.
    p.filters = {{"one", FilterValue::of_bool(r % 100 == 7)}};
    if (auto pushed = builder->push(nullptr, &p, row_node(r), r + 1); !pushed) {
      std::fprintf(stderr, "push: %s\n", pushed.error().to_string().c_str());
      return 1;
    }
  }
  // finish can fail or succeed with nothing in it; both end the run here, so seg below refers to a
  // real segment.
  auto finished = std::move(*builder).finish();
  if (!finished || !*finished) {
    std::fprintf(stderr, "finish failed\n");
    return 1;
  }
  const double build_s = std::chrono::duration<double>(Clock::now() - build_start).count();
  VectorV6Segment& seg = **finished;
  std::vector<uint8_t> object(seg.object_len);
  if (!seg.file.read_at(0, object.data(), object.size())) return 1;
  auto source =
      std::make_shared<MemoryRangeSource>(SharedBytes::copy_of(std::span<const uint8_t>(object)));
  // Swapping with an empty vector releases the buffer, which clear() need not do. The source holds
  // its own copy, so only one copy of the object stays in memory during the scans.
  std::vector<uint8_t>().swap(object);
  auto opened = open_vector_v6_segment(source, seg.object_len, generation, seg.segment, index);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().to_string().c_str());
    return 1;
  }

  SearchWorkspacePool pool{256ull << 20};
  // The JSON line is printed in pieces: the object opens here, each pass of the loop adds one
  // member, and the brace after the loop closes it.
  std::printf(
      "{\"rows\": %llu, \"dim\": %u, \"queries\": %llu, \"build_s\": %.3f, "
      "\"object_bytes\": %llu",
      static_cast<unsigned long long>(rows), dim, static_cast<unsigned long long>(queries), build_s,
      static_cast<unsigned long long>(seg.object_len));
  // The unfiltered pass runs first with an empty filter list; the second accepts only rows whose
  // "one" is true. Both scan the same opened segment with the same queries and workspace pool.
  for (const bool masked : {false, true}) {
    std::vector<NativeFilter> filters;
    if (masked) filters.push_back(NativeFilter{"one", {FilterValue::of_bool(true)}});
    std::vector<double> ms;
    std::vector<int32_t> hits;
    for (uint64_t q = 0; q < queries; ++q) {
      const std::span<const float> query(query_rows.data() + q * dim, dim);
      const auto t = Clock::now();
      auto found = search_vector_v6_segment(*opened, query, filters, 10, pool);
      // The clock is read right after the search, so checking the result and collecting the hits
      // don't count.
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      if (!found) {
        std::fprintf(stderr, "scan: %s\n", found.error().to_string().c_str());
        return 1;
      }
      // Writes exactly ten entries per query, so query q starts at entry 10 * q of the file.
      // Missing hits become -1: with 500 rows only five pass the filter (7, 107, 207, 307, 407),
      // so at least five entries are -1.
      for (size_t i = 0; i < 10; ++i)
        hits.push_back(
            i < found->hits.size() ? static_cast<int32_t>(found->hits[i].node_id.low() - 1) : -1);
    }
    const Times t = summarise(ms);
    std::printf(", \"%s\": {\"p50_ms\": %.3f, \"p99_ms\": %.3f, \"mean_ms\": %.3f}",
                masked ? "mask_1pct" : "unmasked", t.p50, t.p99, t.mean);
    // Raw 4-byte integers without a header, 40 bytes per query: 50 queries make 2,000 bytes.
    if (!dir.empty()) {
      std::ofstream out(dir + (masked ? "/hits_one.i32" : "/hits_none.i32"), std::ios::binary);
      out.write(reinterpret_cast<const char*>(hits.data()),
                static_cast<std::streamsize>(hits.size() * 4));
    }
  }
  std::printf("}\n");
  return 0;
}
