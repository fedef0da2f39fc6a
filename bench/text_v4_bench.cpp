// Text v4 builder and search, in memory, on a seeded Zipf corpus
// (TEXT_V4_BENCH_DOCS documents, default 20,000, of TEXT_V4_BENCH_TOKENS
// tokens, default 50, over TEXT_V4_BENCH_VOCABULARY words, default 10,000):
//   - BM_text_v4_build: one delta build under a 16 MiB budget; counters:
//     text MB/s, runs spilled, logical peak bytes.
//   - BM_text_v4_search/{exact,block_max}/{zipf,frequent}: 1,000 two-term
//     queries at k = 10 over the corpus as one base segment, the terms drawn
//     by Zipf rank or from the 100 most frequent words; counters: p50 and
//     p99 latency in microseconds, posting blocks fetched and (block-max)
//     skipped per query, and the queries whose hits differ between the two
//     searches (0 when block-max is sound).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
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

constexpr size_t kQueries = 1000;
// These sizes come from the environment during static initialization, so they are const rather
// than constexpr and hold for the whole process.
const size_t kDocs = bench::env_u64("TEXT_V4_BENCH_DOCS", 20000);
const size_t kTokens = bench::env_u64("TEXT_V4_BENCH_TOKENS", 50);
const size_t kVocabulary = bench::env_u64("TEXT_V4_BENCH_VOCABULARY", 10000);

std::string word(size_t rank) { return "w" + std::to_string(rank); }

// Reseeds on each call, so the build benchmark and the search world get identical text although
// each generates its own copy. A space follows each word, the last one included, which keeps
// neighbours such as w1 and w2 from running together.
std::vector<std::string> corpus() {
  std::mt19937_64 rng(17);
  const Zipf zipf(kVocabulary);
  std::vector<std::string> docs(kDocs);
  for (auto& d : docs) {
    for (size_t t = 0; t < kTokens; ++t) d += word(zipf(rng)) + " ";
  }
  return docs;
}

// Each call draws a new generation_id. Code that reopens a segment must therefore put the id the
// segment was built with into the state, as search_world() does.
SearchLsmState generation() {
  SearchLsmState g;
  g.index_name = "bench";
  g.kind = SearchIndexKind::Text;
  g.catalog_signature = "bench";
  g.generation_id = Uuid::now_v7();
  return g;
}

// Pushes one mutation per document, with node ids and LSNs rising together from 1: docs[0] gets
// low half 1 and LSN 1, docs[1] gets 2 and 2. An error from create or push returns at once.
// Success can still hold an empty optional, so callers test both the result and the optional
// inside it.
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
  // The mutation carries only an after document, so each push adds a document under an id used
  // once in this build.
  for (size_t i = 0; i < docs.size(); ++i) {
    TextV4Mutation m;
    m.after = TextDocument{docs[i], {}};
    m.node_id = NodeId::from_halves(0, i + 1);
    m.lsn = 1 + i;
    TRY(b.push(m));
  }
  return std::move(b).finish();
}

// The corpus is generated and its bytes summed before the loop, so only build() is timed. The
// counters are assigned rather than added up, so with more iterations they would show the last
// build.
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

// The corpus as one base segment, opened from memory, with its statistics.
struct SearchWorld {
  std::vector<uint8_t> object;
  std::optional<FinishedTextV4Segment> finished;
  std::shared_ptr<TextV4Segment> segment;
  TextV4Statistics stats;
  std::string error;
};

// The function-local static is built on the first call and then shared by all the argument
// combinations, so the costly build runs once per process. A failure is kept as well: segment
// stays null, error holds the text, and later calls return that same state without a retry.
SearchWorld& search_world() {
  static SearchWorld w = [] {
    SearchWorld out;
    const auto docs = corpus();
    auto done = build(docs, false, 64 << 20);
    if (!done || !*done) {
      out.error = done ? "empty build" : done.error().to_string();
      return out;
    }
    out.finished = std::move(**done);
    out.object.resize(out.finished->length);
    (void)out.finished->file.read_at(0, out.object.data(), out.object.size());
    auto source = std::make_shared<MemoryRangeSource>(
        SharedBytes::copy_of(std::span<const uint8_t>(out.object)));
    SearchLsmState g = generation();
    // generation() made a new id for this state, while the segment was built under another; the id
    // in the footer replaces it so that both name the same generation.
    g.generation_id = out.finished->footer.binding.generation_id;
    auto segment = open_text_v4_segment(source, out.object.size(), g, out.finished->segment);
    if (!segment) {
      out.error = segment.error().to_string();
      return out;
    }
    out.segment = std::move(*segment);
    // The statistics are counted from the text itself. total_length counts repeated tokens, while
    // the set makes a document count once per distinct term: the tokens w1, w2, w1 add 3 to the
    // length and 1 to the frequency of w1 and of w2.
    out.stats.document_count = kDocs;
    for (const auto& d : docs) {
      auto tokens = tokenize_text(d);
      out.stats.total_length += tokens.size();
      for (const auto& t : std::set<std::string>(tokens.begin(), tokens.end()))
        out.stats.document_frequency[t] += 1;
    }
    return out;
  }();
  return w;
}

void BM_text_v4_search(benchmark::State& state) {
  const bool block_max = state.range(0) == 1;
  const bool frequent = state.range(1) == 1;
  SearchWorld& w = search_world();
  if (!w.segment) return state.SkipWithError(w.error.c_str());
  // The seed is set again for each run, so the exact and the block-max runs with the same frequent
  // setting search the same queries and their latencies can be compared.
  std::mt19937_64 rng(5);
  const Zipf zipf(kVocabulary);
  std::vector<TextV4SearchRequest> requests(kQueries);
  for (auto& r : requests) {
    // The frequent case draws evenly from w0 to w99; the other follows the Zipf ranks over the
    // whole vocabulary. Both draws of a query may give the same word.
    const auto term = [&] { return word(frequent ? rng() % 100 : zipf(rng)); };
    r.query = parse_text_query(term() + " " + term());
    r.k = 10;
    r.statistics.document_count = w.stats.document_count;
    r.statistics.total_length = w.stats.total_length;
    // Each request carries frequencies for its own terms only. A Zipf draw can name a word that
    // the corpus never received, and such a term gets an explicit 0.
    for (const auto& t : r.query.terms) {
      auto it = w.stats.document_frequency.find(t);
      r.statistics.document_frequency[t] = it == w.stats.document_frequency.end() ? 0 : it->second;
    }
  }
  SearchWorkspacePool pool(256 << 20);
  // Both searches must rank the same hits; counted once, outside the timing.
  uint64_t differ = 0;
  // Only block-max runs make this comparison; exact runs report queries_differ as 0 without
  // checking. A query also counts as different when either search fails, and the tests on a and b
  // come first so that hits is not read from a failed result.
  if (block_max) {
    for (const auto& r : requests) {
      auto a = search_text_v4_exact(*w.segment, r, pool);
      auto b = search_text_v4_base_block_max(*w.segment, r, pool);
      if (!a || !b || a->hits != b->hits) ++differ;
    }
  }
  std::vector<double> micros;
  uint64_t fetched = 0, skipped = 0;
  size_t q = 0;
  for (auto _ : state) {
    const auto& r = requests[q++ % requests.size()];
    const auto start = std::chrono::steady_clock::now();
    auto res = block_max ? search_text_v4_base_block_max(*w.segment, r, pool)
                         : search_text_v4_exact(*w.segment, r, pool);
    // The latency is recorded before the error check and the block counters, so it covers the
    // search call alone.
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
  // Sorting must come before the lookups by position: with 1,000 samples p50 is element 500 and
  // p99 is element 990.
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  // There is one sample per search, so dividing by the number of samples turns the block totals
  // into averages per query.
  state.counters["blocks_fetched"] = double(fetched) / double(micros.size());
  state.counters["blocks_skipped"] = double(skipped) / double(micros.size());
  state.counters["queries_differ"] = double(differ);
}
// The product of the two lists gives four runs; the first argument selects block-max and the
// second the frequent terms. With kQueries iterations each run searches every query exactly once.
BENCHMARK(BM_text_v4_search)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"block_max", "frequent"})
    ->Iterations(kQueries);

}  // namespace
