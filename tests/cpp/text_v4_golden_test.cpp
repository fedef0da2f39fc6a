// Golden builds: fixed inputs whose object bytes (by XXH3-64 digest and
// length) and build statistics were recorded from the builder as it stood
// before its speed-ups. Any change to the sort records, their order, the
// spill points, the run levels or the assembly shows up here as a changed
// digest or statistic. When a change of the object is intended, record the
// new figures this test prints on failure.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "core/xxh3.h"
#include "storage/sst/search_delta/suppression_fingerprint.h"
#include "storage/text/tokenizer.h"
#include "text_v4_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

struct Figures {
  uint64_t digest = 0;
  uint64_t length = 0;
  uint64_t runs_spilled = 0;
  uint64_t merges = 0;
  uint64_t bytes_spooled = 0;
  uint64_t sort_buffer_peak = 0;
  uint64_t logical_high_water = 0;
  uint64_t largest_raw_block = 0;
  uint64_t largest_dictionary_block = 0;
  uint64_t resident_directories = 0;
  bool operator==(const Figures&) const = default;
};

std::string to_row(const Figures& f) {
  std::ostringstream out;
  out << "{0x" << std::hex << f.digest << std::dec << ", " << f.length << ", " << f.runs_spilled
      << ", " << f.merges << ", " << f.bytes_spooled << ", " << f.sort_buffer_peak << ", "
      << f.logical_high_water << ", " << f.largest_raw_block << ", " << f.largest_dictionary_block
      << ", " << f.resident_directories << "}";
  return out.str();
}

// Pushes what `feed` pushes into a fresh builder and finishes it; nullopt
// when the build wrote no segment.
using Feed = std::function<void(TextV4ExternalBuilder&)>;

std::optional<Figures> figures_of(const TextV4BuildConfig& config, std::vector<std::string> filters,
                                  bool delta, std::optional<ReconciledStatistics> reconciled,
                                  const Feed& feed) {
  auto b = TextV4ExternalBuilder::create(text_generation(), text_binding(std::move(filters)),
                                         config, delta, reconciled);
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().to_string());
  if (!b) return std::nullopt;
  feed(*b);
  EXPECT_FALSE(b->poisoned());
  auto done = std::move(*b).finish();
  EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().to_string());
  if (!done || !*done) return std::nullopt;
  auto& seg = **done;
  const std::string object = read_whole(seg.file, seg.length);
  const auto& st = seg.stats;
  return Figures{xxh3_64(ByteView(object)),
                 seg.length,
                 st.runs_spilled,
                 st.merges,
                 st.bytes_spooled,
                 st.sort_buffer_peak,
                 st.logical_high_water,
                 st.largest_raw_block,
                 st.largest_dictionary_block,
                 st.resident_directories};
}

void push_ok(TextV4ExternalBuilder& b, const TextV4Mutation& m) {
  auto r = b.push(m);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
}

std::string words(std::mt19937_64& rng, int n, uint64_t vocabulary) {
  std::string text;
  for (int w = 0; w < n; ++w) text += "w" + std::to_string(rng() % vocabulary) + " ";
  return text;
}

// Inserts, rewrites and deletions with integer and string filters.
Feed mixed_delta(uint64_t documents, uint64_t vocabulary) {
  return [=](TextV4ExternalBuilder& b) {
    std::mt19937_64 rng(1234);
    for (uint64_t i = 0; i < documents; ++i) {
      TextV4Mutation m;
      m.node_id = text_node(i);
      m.lsn = 1 + i;
      std::map<std::string, FilterValue> filters = {
          {"tag", FilterValue::of_i64(int64_t(rng() % 7))},
          {"kind", FilterValue::of_str("k" + std::to_string(rng() % 3))}};
      if (i % 5 != 2) m.after = text_doc(words(rng, 20, vocabulary), filters);
      if (i % 3 == 1) m.before = text_doc(words(rng, 12, vocabulary), {{"tag", filters.at("tag")}});
      push_ok(b, m);
    }
  };
}

// A base: after-images only; one filter on every document (dense), one on a
// few (sparse).
Feed base_documents(uint64_t documents) {
  return [=](TextV4ExternalBuilder& b) {
    std::mt19937_64 rng(99);
    for (uint64_t i = 0; i < documents; ++i) {
      std::map<std::string, FilterValue> filters = {{"all", FilterValue::of_bool(true)}};
      if (i % 97 == 0) filters.emplace("rare", FilterValue::of_i64(int64_t(i)));
      TextV4Mutation m;
      m.after = text_doc(words(rng, 1 + int(rng() % 60), 400), filters);
      m.node_id = text_node(3 * i);
      m.lsn = 100 + i;
      push_ok(b, m);
    }
  };
}

// Deletions only: df events of -1 and suppressions, no postings.
Feed deletions(uint64_t documents) {
  return [=](TextV4ExternalBuilder& b) {
    std::mt19937_64 rng(5);
    for (uint64_t i = 0; i < documents; ++i) {
      TextV4Mutation m;
      m.before = text_doc(words(rng, 15, 300));
      m.node_id = text_node(i);
      m.lsn = 7;
      push_ok(b, m);
    }
  };
}

// Terms as long as the per-record budget admits (P - 48 bytes, P = 32,768
// at the smallest budget): one string filter value on every document (the
// filter directory, also bounded by P, holds one such value), and long
// tokens.
Feed long_terms() {
  return [](TextV4ExternalBuilder& b) {
    const auto key_len = [](size_t n) {
      return text_v4_filter_sort_key("long", FilterValue::of_str(std::string(n, 'v')))->size();
    };
    size_t n = 17'000;
    while (key_len(n) > 32'768 - 48) --n;
    ASSERT_EQ(key_len(n), 32'768u - 48);
    for (uint64_t i = 0; i < 40; ++i) {
      std::string token(1'000 + 20 * i, char('a' + i % 26));
      TextV4Mutation m;
      m.after = text_doc(token + " short " + std::to_string(i),
                         {{"long", FilterValue::of_str(std::string(n, 'v'))}});
      m.node_id = text_node(i);
      m.lsn = 1 + i;
      push_ok(b, m);
    }
  };
}

// A DeltaRun: live and suppress winners, then an explicit df for every
// term with postings (L - k for k in 0..2) and for a few without.
Feed delta_run(uint64_t winners) {
  return [=](TextV4ExternalBuilder& b) {
    std::mt19937_64 rng(77);
    std::map<std::string, int64_t> live_df;
    uint64_t ordinal = 0;
    for (uint64_t i = 0; i < winners; ++i) {
      ReconciledWinner w;
      w.node_id = text_node(i);
      w.lsn = 10 + i;
      if (i % 4 == 3) {
        w.operation = SearchVersionOperation::suppress();
        w.payload_fingerprint = kCanonicalSuppressionFingerprint;
      } else {
        w.document = text_doc(words(rng, 25, 500), {{"tag", FilterValue::of_i64(int64_t(i % 9))}});
        w.operation = SearchVersionOperation::live(ordinal++);
        w.payload_fingerprint = *validate_text_v4_push(*w.document);
        const auto tokens = tokenize_text(w.document->text);
        for (const auto& t : std::set<std::string>(tokens.begin(), tokens.end())) ++live_df[t];
      }
      auto r = b.push_reconciled(w);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
    for (int k = 0; k < 5; ++k) live_df.emplace("zz-gone" + std::to_string(k), 0);
    int64_t k = 0;
    for (const auto& [term, l] : live_df) {
      const int64_t df = l == 0 ? -1 - (k % 3) : l - (k % 3);
      ++k;
      auto r = b.push_term_delta(term, df);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
  };
}

struct Case {
  const char* name;
  uint64_t budget;
  std::vector<std::string> filters;
  bool delta;
  std::optional<ReconciledStatistics> reconciled;
  Feed feed;
  Figures expected;
};

TEST(TextV4Golden, builds_keep_their_bytes_and_statistics) {
  const std::vector<Case> cases = {
      {"tiny budget: many spills and merges",
       262'144,
       {"kind", "tag"},
       true,
       std::nullopt,
       mixed_delta(4'000, 5'000),
       {0x13323173953d6b7d, 1013038, 64, 63, 30510956, 180224, 180224, 604, 11899, 5740}},
      {"one spill at a large budget",
       64 << 20,
       {"kind", "tag"},
       true,
       std::nullopt,
       mixed_delta(1'500, 800),
       {0xb532d3cf52d540b8, 290824, 1, 0, 1577695, 3063808, 8392431, 968, 11771, 2511}},
      {"base with dense and sparse filters",
       1 << 20,
       {"all", "rare"},
       false,
       std::nullopt,
       base_documents(3'000),
       {0xbb4c5f634dee62dc, 833499, 19, 18, 27535639, 557056, 557056, 5176, 11822, 6001}},
      {"deletions only",
       262'144,
       {},
       true,
       std::nullopt,
       deletions(2'000),
       {0x10b0eabd0d37f82d, 98214, 12, 11, 3523964, 180224, 180224, 0, 4598, 282}},
      {"terms at the per-record bound",
       262'144,
       {"long"},
       true,
       std::nullopt,
       long_terms(),
       {0xdf44f527f7cb0ddf, 33028, 14, 13, 6992290, 180080, 180080, 804, 30581, 40401}},
      {"delta run with explicit df",
       262'144,
       {"tag"},
       true,
       ReconciledStatistics{0, 0},
       delta_run(1'200),
       {0xc55545125f0dfb12, 233856, 10, 9, 3066557, 180224, 180224, 1284, 11771, 1984}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = text_config(c.budget);
    const auto got = figures_of(config, c.filters, c.delta, c.reconciled, c.feed);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.expected) << c.name << ": " << to_row(*got);
  }
}

TEST(TextV4Golden, builds_without_changes_write_no_segment) {
  const std::vector<std::pair<const char*, Feed>> cases = {
      {"no pushes", [](TextV4ExternalBuilder&) {}},
      {"unchanged documents",
       [](TextV4ExternalBuilder& b) {
         for (uint64_t i = 0; i < 50; ++i) {
           TextV4Mutation m;
           m.before = m.after = text_doc("same words " + std::to_string(i));
           m.node_id = text_node(i);
           m.lsn = 3;
           push_ok(b, m);
         }
       }},
  };
  for (const auto& [name, feed] : cases) {
    auto b = TextV4ExternalBuilder::create(text_generation(), text_binding(), text_config(262'144),
                                           true, std::nullopt);
    ASSERT_TRUE(b);
    feed(*b);
    auto done = std::move(*b).finish();
    ASSERT_TRUE(done) << name << ": " << done.error().to_string();
    EXPECT_FALSE(done->has_value()) << name;
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
