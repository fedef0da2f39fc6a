// Full-text benchmarks on the seeded Zipf corpus (zipf_corpus.h).
//
// With no arguments (as `make bench` runs it): tokenizer throughput on
// ASCII text and on mixed CJK text, 10 MB and 2 MB (100 MB and 20 MB with
// TAVRIN_BENCH_FULL=1), beside the goals of 300 and 50 MB/s.
//
// The modes bench/text_peers.py drives, so both sides see one corpus:
//   text_peer_bench corpus <docs> <mean tokens>   documents, one a line
//   text_peer_bench queries <count>               one-term queries, one a line
//   text_peer_bench bm25 <docs> <mean tokens> <count>
//       the top 10 of each query by brute-force BM25 over tokenize_text:
//       "<query> <score of the 10th> <doc> ..." (docs 0-based, best first)
//   text_peer_bench v3build <docs> <mean tokens>
//       a text v3 segment at a 64 MiB budget: tokens/s, spills, merge
//       passes, peak logical bytes (one JSON line)
//   text_peer_bench v3search <docs> <mean tokens> <count>
//       the queries at k = 10 on such a segment in memory: "<query> <doc>
//       ..." per query, then QPS, p50/p99 and range requests per query
// Document d has between half and one and a half times <mean tokens> words.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/node_id.h"
#include "storage/sst/edges/range_source.h"
#include "storage/sst/text/v3/search.h"
#include "storage/sst/text/v3_external/text_v3_builder.h"
#include "storage/text/bm25.h"
#include "storage/text/text_query.h"
#include "storage/text/tokenizer.h"
#include "zipf_corpus.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kCorpusSeed = 42;

// Generates the documents in order, calling fn(doc index, text).
template <class Fn>
void for_each_document(uint64_t docs, uint64_t mean_tokens, Fn&& fn) {
  bench::ZipfCorpus corpus({.seed = kCorpusSeed});
  const uint64_t low = std::max<uint64_t>(1, mean_tokens / 2);
  for (uint64_t d = 0; d < docs; ++d) fn(d, corpus.document(low + corpus.draw(mean_tokens + 1)));
}

std::vector<std::string> queries(uint64_t count) {
  // Mid-frequency terms: ranks drawn uniformly from 10 to 20,000.
  bench::ZipfCorpus corpus({.seed = kCorpusSeed});
  std::mt19937_64 picks(kCorpusSeed + 1);
  std::vector<std::string> out;
  const uint32_t top = std::min<uint32_t>(corpus.vocabulary(), 20'000);
  for (uint64_t i = 0; i < count; ++i)
    out.push_back(corpus.word(10 + static_cast<uint32_t>(picks() % (top - 10))));
  return out;
}

// The best of three rounds: on a shared machine the others mostly measure
// the neighbours.
void tokenizer_throughput(const char* label, const std::string& text, double goal) {
  size_t tokens = 0;
  double best = 1e300;
  for (int r = 0; r < 3; ++r) {
    const auto start = Clock::now();
    tokens = tokenize_text(text).size();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  const double mbs = static_cast<double>(text.size()) / 1e6 / best;
  std::printf("tokenizer %s: %.1f MB, %.1f MB/s, %.1f M tokens/s (goal >= %.0f MB/s: %.2fx)\n",
              label, text.size() / 1e6, mbs, tokens / 1e6 / best, goal, mbs / goal);
}

int bm25_mode(uint64_t docs, uint64_t mean_tokens, uint64_t count) {
  const auto terms = queries(count);
  const std::set<std::string> wanted(terms.begin(), terms.end());
  std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> postings;  // doc, tf
  std::vector<uint64_t> lengths;
  uint64_t total = 0;
  for_each_document(docs, mean_tokens, [&](uint64_t d, const std::string& text) {
    const auto tokens = tokenize_text(text);
    lengths.push_back(tokens.size());
    total += tokens.size();
    std::map<std::string_view, uint64_t> tf;
    for (const auto& t : tokens)
      if (wanted.count(t)) ++tf[t];
    for (const auto& [t, n] : tf) postings[std::string(t)].push_back({d, n});
  });
  const double avgdl = bm25_avgdl(docs, total);
  for (uint64_t q = 0; q < count; ++q) {
    const auto& list = postings[terms[q]];
    const double idf = bm25_idf(docs, list.size());
    std::vector<ScoredTextHit> hits;
    for (const auto& [d, tf] : list)
      hits.push_back({NodeId::from_halves(0, d + 1), bm25_weight(idf, tf, lengths[d], avgdl)});
    sort_scored_hits(hits);
    if (hits.size() > 10) hits.resize(10);
    std::printf("%llu %.17g", static_cast<unsigned long long>(q),
                hits.empty() ? 0.0 : hits.back().score);
    for (const auto& h : hits)
      std::printf(" %llu", static_cast<unsigned long long>(h.node.low() - 1));
    std::printf("\n");
  }
  return 0;
}

// Counts requests: a list of ranges is one request.
class CountingSource final : public RangeSource {
 public:
  explicit CountingSource(SharedBytes object) : inner_(std::move(object)) {}
  StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) override {
    requests.fetch_add(1);
    return inner_.read_range(start, end);
  }
  StorageResult<std::vector<SharedBytes>> read_ranges(std::span<const ByteRange> ranges) override {
    requests.fetch_add(1);
    return inner_.read_ranges(ranges);
  }
  std::atomic<uint64_t> requests{0};

 private:
  MemoryRangeSource inner_;
};

[[noreturn]] void die(const char* what, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", what, message.c_str());
  std::exit(1);
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// A text v3 segment over the first `docs` documents at a 64 MiB budget:
// only the builder's calls are timed, not the corpus generator.
struct V3Build {
  std::string object;
  double seconds = 0;
  uint64_t tokens = 0;
  TextV3BuildStats stats;
};

V3Build v3_build(uint64_t docs, uint64_t mean_tokens, const std::filesystem::path& dir) {
  TextV3BuilderConfig config;
  config.index_name = "body_text";
  config.label_name = "Doc";
  config.properties = {"body"};
  config.label_id = 0;
  config.memory_budget = 64ull << 20;
  config.spool_directory = dir;
  V3Build out;
  auto start = Clock::now();
  auto builder = TextV3ExternalBuilder::create(config);
  out.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  if (!builder) die("create", builder.error().to_string());
  const uint32_t labels[] = {0};
  for_each_document(docs, mean_tokens, [&](uint64_t d, const std::string& text) {
    ValueMap props;
    props.emplace("body", Value::str(text));
    const auto t = Clock::now();
    auto pushed = builder->push_node(NodeId::from_halves(0, d + 1), labels, props, "Doc");
    out.seconds += std::chrono::duration<double>(Clock::now() - t).count();
    if (!pushed) die("push_node", pushed.error().to_string());
  });
  start = Clock::now();
  auto finished = std::move(*builder).finish();
  out.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  if (!finished || !*finished)
    die("finish", finished ? "no documents" : finished.error().to_string());
  auto& artifact = **finished;
  out.tokens = artifact.total_tokens;
  out.stats = artifact.stats;
  out.object.resize(artifact.length);
  if (!artifact.file.read_exact(reinterpret_cast<uint8_t*>(out.object.data()), out.object.size()))
    die("read back", "short read");
  return out;
}

int v3_build_mode(uint64_t docs, uint64_t mean_tokens) {
  const auto dir = bench::bench_dir();
  const auto built = v3_build(docs, mean_tokens, dir);
  std::filesystem::remove_all(dir);
  const auto& s = built.stats;
  std::printf(
      "{\"kind\":\"v3_build\",\"docs\":%llu,\"tokens\":%llu,\"seconds\":%.3f,"
      "\"tokens_per_s\":%.0f,\"spills\":%llu,\"merge_passes\":%llu,\"peak_bytes\":%llu,"
      "\"budget\":%llu,\"spooled_bytes\":%llu,\"object_bytes\":%zu,\"max_rss_mib\":%.0f}\n",
      static_cast<unsigned long long>(docs), static_cast<unsigned long long>(built.tokens),
      built.seconds, built.tokens / built.seconds, static_cast<unsigned long long>(s.runs_spilled),
      static_cast<unsigned long long>(s.run_merges),
      static_cast<unsigned long long>(s.peak_buffer_bytes),
      static_cast<unsigned long long>(s.memory_budget),
      static_cast<unsigned long long>(s.bytes_spooled), built.object.size(), peak_rss_mib());
  return 0;
}

int v3_search_mode(uint64_t docs, uint64_t mean_tokens, uint64_t count) {
  const auto dir = bench::bench_dir();
  const auto built = v3_build(docs, mean_tokens, dir);
  std::filesystem::remove_all(dir);
  auto source = std::make_shared<CountingSource>(SharedBytes::copy_of(built.object));
  auto segment = text_v3::open_text_v3_segment(source, built.object.size());
  if (!segment) die("open", segment.error().to_string());
  std::vector<TextQuery> parsed;
  for (const auto& q : queries(count)) parsed.push_back(parse_text_query(q));
  SearchWorkspacePool pool(256ull << 20);
  std::vector<double> micros;
  std::vector<std::vector<ScoredTextHit>> answers;
  source->requests = 0;
  for (const auto& q : parsed) {
    text_v3::TextV3SearchStats stats;
    const auto start = Clock::now();
    auto hits = text_v3::search_text_v3_segment(*segment, q, 10, 64ull << 20, stats, pool);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!hits) die("search", hits.error().to_string());
    answers.push_back(std::move(*hits));
  }
  const double requests = static_cast<double>(source->requests.load()) / count;
  double total = 0;
  for (double m : micros) total += m;
  for (size_t q = 0; q < answers.size(); ++q) {
    std::printf("%zu", q);
    for (const auto& h : answers[q])
      std::printf(" %llu", static_cast<unsigned long long>(h.node.low() - 1));
    std::printf("\n");
  }
  std::sort(micros.begin(), micros.end());
  std::printf(
      "{\"kind\":\"v3_search\",\"qps\":%.1f,\"p50_us\":%.1f,\"p99_us\":%.1f,"
      "\"requests\":%.2f}\n",
      count / (total / 1e6), micros[micros.size() / 2], micros[micros.size() * 99 / 100], requests);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // `make bench` hands every binary Google Benchmark's flags; this one has no
  // timing loop of that kind, so they are dropped.
  argc = bench::drop_benchmark_flags(argc, argv);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "corpus" && argc == 4) {
    for_each_document(std::stoull(argv[2]), std::stoull(argv[3]),
                      [](uint64_t, const std::string& text) {
                        std::fwrite(text.data(), 1, text.size(), stdout);
                        std::fputc('\n', stdout);
                      });
    return 0;
  }
  if (mode == "queries" && argc == 3) {
    for (const auto& q : queries(std::stoull(argv[2]))) std::printf("%s\n", q.c_str());
    return 0;
  }
  if (mode == "bm25" && argc == 5)
    return bm25_mode(std::stoull(argv[2]), std::stoull(argv[3]), std::stoull(argv[4]));
  if (mode == "v3build" && argc == 4)
    return v3_build_mode(std::stoull(argv[2]), std::stoull(argv[3]));
  if (mode == "v3search" && argc == 5)
    return v3_search_mode(std::stoull(argv[2]), std::stoull(argv[3]), std::stoull(argv[4]));
  if (argc != 1) {
    std::fprintf(stderr, "usage: see the head of bench/text_peer_bench.cpp\n");
    return 2;
  }
  const char* full = std::getenv("TAVRIN_BENCH_FULL");
  const uint64_t mb = full && std::string(full) == "1" ? 1'000'000 : 100'000;
  bench::ZipfCorpus ascii({.seed = 1, .punctuation = true});
  tokenizer_throughput("ASCII", ascii.text(100 * mb), 300);
  bench::ZipfCorpus cjk({.seed = 2, .cjk_share = 0.5, .punctuation = true});
  tokenizer_throughput("mixed CJK", cjk.text(20 * mb), 50);
  return 0;
}
