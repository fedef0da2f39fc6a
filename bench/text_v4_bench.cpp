// Text v4 builder and search, in memory, on a seeded Zipf corpus (20,000
// documents of 50 tokens, 10,000 distinct words):
//   - BM_text_v4_build: one delta build under a 16 MiB budget; counters:
//     text MB/s, runs spilled, logical peak bytes.
//   - BM_text_v4_search/{exact,block_max}: 1,000 two-term queries at k = 10
//     over the corpus as one base segment; counters: p50 and p99 latency in
//     microseconds, posting blocks fetched and (block-max) skipped per query.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "bench_support.h"
#include "storage/sst/edges/range_source.h"
#include "storage/sst/text/v4/search.h"
#include "storage/sst/text/v4_external/text_v4_builder.h"
#include "storage/text/tokenizer.h"

namespace {

using namespace tavrin;
using tavrin::bench::Zipf;

constexpr size_t kDocs = 20000, kTokens = 50, kVocabulary = 10000, kQueries = 1000;

std::string word(size_t rank) { return "w" + std::to_string(rank); }

std::vector<std::string> corpus() {
  std::mt19937_64 rng(17);
  const Zipf zipf(kVocabulary);
  std::vector<std::string> docs(kDocs);
  for (auto& d : docs) {
    for (size_t t = 0; t < kTokens; ++t) d += word(zipf(rng)) + " ";
  }
  return docs;
}

SearchLsmState generation() {
  SearchLsmState g;
  g.index_name = "bench";
  g.kind = SearchIndexKind::Text;
  g.catalog_signature = "bench";
  g.generation_id = Uuid::now_v7();
  return g;
}

StorageResult<std::optional<FinishedTextV4Segment>> build(const std::vector<std::string>& docs,
                                                          bool delta, uint64_t budget) {
  TextV4SegmentBinding binding;
  binding.event_ranges = {{0, 1}};
  binding.segment_id = Uuid::now_v7();
  TextV4BuildConfig config;
  config.memory_budget = budget;
  config.posting_block_cardinality = 256;
  config.dictionary_block_cardinality = 128;
  config.compression_level = 3;
  TRY_ASSIGN(auto b,
             TextV4ExternalBuilder::create(generation(), binding, config, delta, std::nullopt));
  for (size_t i = 0; i < docs.size(); ++i) {
    TextV4Mutation m;
    m.after = TextDocument{docs[i], {}};
    m.node_id = NodeId::from_halves(0, i + 1);
    m.lsn = 1 + i;
    TRY(b.push(m));
  }
  return std::move(b).finish();
}

void BM_text_v4_build(benchmark::State& state) {
  const auto docs = corpus();
  uint64_t bytes = 0;
  for (const auto& d : docs) bytes += d.size();
  for (auto _ : state) {
    auto done = build(docs, true, 16 << 20);
    if (!done || !*done) {
      state.SkipWithError("build failed");
      return;
    }
    state.counters["runs"] = double((*done)->stats.runs_spilled);
    state.counters["logical_peak"] = double((*done)->stats.logical_high_water);
  }
  state.SetBytesProcessed(int64_t(bytes * state.iterations()));
}
BENCHMARK(BM_text_v4_build)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_text_v4_search(benchmark::State& state) {
  const bool block_max = state.range(0) == 1;
  const auto docs = corpus();
  auto done = build(docs, false, 64 << 20);
  if (!done || !*done) {
    state.SkipWithError("build failed");
    return;
  }
  std::vector<uint8_t> object((*done)->length);
  (void)(*done)->file.read_at(0, object.data(), object.size());
  auto source =
      std::make_shared<MemoryRangeSource>(SharedBytes::copy_of(std::span<const uint8_t>(object)));
  const SearchLsmState g = [&] {
    SearchLsmState s = generation();
    s.generation_id = (*done)->footer.binding.generation_id;
    return s;
  }();
  auto segment = open_text_v4_segment(source, object.size(), g, (*done)->segment);
  if (!segment) {
    state.SkipWithError(segment.error().to_string().c_str());
    return;
  }
  TextV4Statistics stats;
  stats.document_count = kDocs;
  stats.total_length = kDocs * kTokens;
  for (const auto& d : docs) {
    auto tokens = tokenize_text(d);
    for (const auto& t : std::set<std::string>(tokens.begin(), tokens.end())) {
      stats.document_frequency[t] += 1;
    }
  }
  std::mt19937_64 rng(5);
  const Zipf zipf(kVocabulary);
  std::vector<TextV4SearchRequest> requests(kQueries);
  for (auto& r : requests) {
    r.query = parse_text_query(word(zipf(rng)) + " " + word(zipf(rng)));
    r.k = 10;
    r.statistics = stats;
    for (const auto& t : r.query.terms) r.statistics.document_frequency.try_emplace(t, 0);
  }
  SearchWorkspacePool pool(256 << 20);
  std::vector<double> micros;
  uint64_t fetched = 0, skipped = 0;
  size_t q = 0;
  for (auto _ : state) {
    const auto& r = requests[q++ % requests.size()];
    const auto start = std::chrono::steady_clock::now();
    auto res = block_max ? search_text_v4_base_block_max(**segment, r, pool)
                         : search_text_v4_exact(**segment, r, pool);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (!res) {
      state.SkipWithError(res.error().to_string().c_str());
      return;
    }
    fetched += res->blocks_fetched;
    skipped += res->blocks_skipped;
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["blocks_fetched"] = double(fetched) / double(micros.size());
  state.counters["blocks_skipped"] = double(skipped) / double(micros.size());
}
BENCHMARK(BM_text_v4_search)->Arg(0)->Arg(1)->ArgName("block_max")->Iterations(kQueries);

}  // namespace
