// A seeded Zipf corpus shared by the text benchmarks: made-up words drawn
// with Zipf frequencies, so the text is public domain by construction and
// the same seed gives the same text on every machine. Word w (its rank) is
// 3 to 10 lower-case ASCII letters, or with `cjk_share` a run of 2 to 4
// ideographs, both derived from a hash of the rank; the tokenizer keeps an
// ASCII word as one token.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tavrin::bench {

struct ZipfCorpusConfig {
  uint64_t seed = 42;
  uint32_t vocabulary = 100'000;
  double exponent = 1.0;
  double cjk_share = 0.0;    // of the vocabulary's words
  bool punctuation = false;  // commas, full stops and capitals now and then
};

class ZipfCorpus {
 public:
  explicit ZipfCorpus(ZipfCorpusConfig config) : config_(config), rng_(config.seed) {
    cdf_.reserve(config.vocabulary);
    double sum = 0;
    for (uint32_t r = 1; r <= config.vocabulary; ++r) {
      sum += 1.0 / std::pow(static_cast<double>(r), config.exponent);
      cdf_.push_back(sum);
    }
    words_.reserve(config.vocabulary);
    for (uint32_t r = 0; r < config.vocabulary; ++r) words_.push_back(make_word(r));
  }

  // The word of rank r (0 the most frequent).
  const std::string& word(uint32_t rank) const { return words_[rank]; }
  uint32_t vocabulary() const { return config_.vocabulary; }

  uint32_t next_rank() {
    const double u = std::uniform_real_distribution<double>(0.0, cdf_.back())(rng_);
    return static_cast<uint32_t>(std::min<size_t>(
        std::upper_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin(), cdf_.size() - 1));
  }

  // Appends `count` words separated by spaces (and, with punctuation, now
  // and then a comma or a full stop and a capital after it).
  void append_words(std::string& out, uint64_t count) {
    bool capital = config_.punctuation;
    for (uint64_t i = 0; i < count; ++i) {
      if (i > 0) out.push_back(' ');
      const size_t at = out.size();
      out += words_[next_rank()];
      if (capital && out[at] >= 'a' && out[at] <= 'z') out[at] = static_cast<char>(out[at] - 32);
      capital = false;
      if (config_.punctuation) {
        const uint64_t r = rng_() % 16;
        if (r == 0) out.push_back(',');
        if (r == 1) {
          out.push_back('.');
          capital = true;
        }
      }
    }
  }

  // One document of `count` words.
  std::string document(uint64_t count) {
    std::string out;
    append_words(out, count);
    return out;
  }

  // At least `bytes` bytes of text, in lines of about 200 words.
  std::string text(uint64_t bytes) {
    std::string out;
    out.reserve(bytes + 4096);
    while (out.size() < bytes) {
      append_words(out, 200);
      out.push_back('\n');
    }
    return out;
  }

  uint64_t draw(uint64_t bound) { return rng_() % bound; }

 private:
  static uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
  }

  std::string make_word(uint32_t rank) const {
    uint64_t h = mix(config_.seed * 0x100000001b3ull + rank);
    std::string w;
    const bool cjk = static_cast<double>(h % 1'000'000) / 1e6 < config_.cjk_share;
    h = mix(h);
    if (cjk) {
      const int len = 2 + static_cast<int>(h % 3);
      for (int i = 0; i < len; ++i) {
        h = mix(h);
        const uint32_t cp = 0x4E00 + static_cast<uint32_t>(h % (0x9FFF - 0x4E00));
        w.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        w.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        w.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      }
      return w;
    }
    const int len = 3 + static_cast<int>(h % 8);
    for (int i = 0; i < len; ++i) {
      h = mix(h);
      w.push_back(static_cast<char>('a' + h % 26));
    }
    return w;
  }

  ZipfCorpusConfig config_;
  std::mt19937_64 rng_;
  std::vector<double> cdf_;
  std::vector<std::string> words_;
};

}  // namespace tavrin::bench
