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
// Document d has between half and one and a half times <mean tokens> words.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "storage/text/bm25.h"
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

}  // namespace

int main(int argc, char** argv) {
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
