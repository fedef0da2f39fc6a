// Text v3 search in memory: 1,000 two-term queries at k = 10 over a seeded
// Zipf corpus (20,000 documents of 50 tokens, 10,000 distinct words), one
// query per iteration. Counters: p50 and p99 latency in microseconds and
// range requests per query.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>

#include "bench_support.h"
#include "storage/sst/text/v3/search.h"
#include "text_v3_test_util.h"

namespace {

using namespace tavrin;
using tavrin::bench::Zipf;
using namespace tavrin::text_v3;

// Counts requests (a list of ranges is one request).
class CountingSource final : public RangeSource {
 public:
  explicit CountingSource(const std::vector<uint8_t>& object)
      : inner_(SharedBytes::copy_of(std::span<const uint8_t>(object))) {}
  StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) override {
    ++requests;
    return inner_.read_range(start, end);
  }
  StorageResult<std::vector<SharedBytes>> read_ranges(std::span<const ByteRange> ranges) override {
    ++requests;
    return inner_.read_ranges(ranges);
  }
  std::atomic<uint64_t> requests{0};

 private:
  MemoryRangeSource inner_;
};

std::string word(size_t rank) { return "w" + std::to_string(rank); }

void BM_text_v3_term_queries(benchmark::State& state) {
  constexpr size_t kDocs = 20000, kTokens = 50, kVocabulary = 10000, kQueries = 1000;
  // The fixed seed gives the same corpus and the same queries in each run, since one generator
  // feeds both: the documents are drawn first, then the queries.
  std::mt19937_64 rng(17);
  const Zipf zipf(kVocabulary);
  std::vector<text_v3_fixture::Doc> docs(kDocs);
  for (size_t d = 0; d < kDocs; ++d) {
    docs[d].node_id = NodeId::from_halves(0, d + 1);
    for (size_t t = 0; t < kTokens; ++t) docs[d].tokens.push_back(word(zipf(rng)));
  }
  const auto built = text_v3_fixture::assemble(docs);
  // Only built.object is needed from here on; clearing destroys the million token strings (20,000
  // x 50) before the search is measured.
  docs.clear();
  auto source = std::make_shared<CountingSource>(built.object);
  auto segment = open_text_v3_segment(source, built.object.size());
  if (!segment) {
    state.SkipWithError(segment.error().to_string().c_str());
    return;
  }
  std::vector<TextQuery> queries;
  for (size_t q = 0; q < kQueries; ++q) {
    queries.push_back(parse_text_query(word(zipf(rng)) + " " + word(zipf(rng))));
  }
  SearchWorkspacePool pool(uint64_t{256} << 20);
  std::vector<double> micros;
  // Reads made while opening the segment went through the same source, so the counter restarts
  // here and requests_per_query covers searches alone.
  source->requests = 0;
  size_t i = 0;
  for (auto _ : state) {
    TextV3SearchStats stats;
    const auto start = std::chrono::steady_clock::now();
    // The index wraps, so 5,000 iterations run each of the 1,000 queries five times. The pool
    // outlives the loop and is shared by all the searches.
    auto hits =
        search_text_v3_segment(*segment, queries[i++ % kQueries], 10, 67108864, stats, pool);
    // The sample is stored before the result is checked, so the check stays out of the measured
    // latency.
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (!hits) {
      state.SkipWithError(hits.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(hits->data());
  }
  // The percentiles are read by position, so the samples must be in ascending order: with 5,000 of
  // them p50 is element 2,500 and p99 is element 4,950.
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["requests_per_query"] = double(source->requests) / double(micros.size());
  state.SetItemsProcessed(state.iterations());
}
// The count is fixed at five full passes over the queries, which gives each query equal weight in
// the percentiles and in the request average.
BENCHMARK(BM_text_v3_term_queries)->Unit(benchmark::kMicrosecond)->Iterations(5000);

}  // namespace
