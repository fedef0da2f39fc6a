/*
 * Checks search over a text v3 segment for its results, its reads and the memory it reserves. Two
 * randomized tests compare hits and scores bit for bit with a plain BM25 computed from the exact
 * fallback, one on assembled segments and one on segments from the external builder. The other
 * tests use small corpora whose requests, statistics and reservations can be worked out by hand.
 * Fixture opens a segment, clears the request log and then passes the same pool and statistics to
 * each of its searches, so counters add up across searches in one test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <set>

#include "storage/cancel.h"
#include "storage/sst/text/v3/search.h"
#include "storage/sst/text/v3_external/text_v3_builder.h"
#include "storage/text/exact_fallback.h"
#include "storage/text/term_match.h"
#include "text_v3_test_util.h"

namespace tavrin::text_v3::TAVRIN_TEST_FILE_NS {
namespace {

// A reservation every block of these tests fits in.
const SearchWorkspaceLease& ample_charge() {
  // Function statics are destroyed in reverse order of construction, so the lease is released
  // while its pool still exists. This pool is separate from the one a Fixture searches with, so
  // dictionary reads made by a test itself do not show up in the grants and high-water marks it
  // checks.
  static SearchWorkspacePool pool(uint64_t{64} << 20);
  static const SearchWorkspaceLease lease = pool.acquire("test block reads", 1 << 20).value();
  return lease;
}

using text_v3_fixture::assemble;
using text_v3_fixture::Built;
using text_v3_fixture::Doc;
using text_v3_fixture::docs_of;
using text_v3_fixture::Hooks;
using text_v3_fixture::id;
using text_v3_fixture::Layout;
using text_v3_fixture::RecordingSource;

constexpr uint64_t kDefaultResultBytes = 67108864;

// One opened segment over a recording source, and a roomy pool.
struct Fixture {
  // EXPECT is used because the fatal ASSERT macros return from the enclosing function and cannot
  // be used in a constructor. After a failed open the segment stays default-constructed and the
  // test has already been marked as failed.
  explicit Fixture(const Built& b) : built(b) {
    source = std::make_shared<RecordingSource>(built.object);
    auto s = open_text_v3_segment(source, built.object.size());
    EXPECT_TRUE(s) << s.error().to_string();
    if (s) segment = std::move(*s);
    // Drops the requests made while opening, so tests can index and count the requests of a search
    // from zero.
    source->calls.clear();
  }
  StorageResult<std::vector<ScoredTextHit>> search(
      const std::string& query, std::optional<uint64_t> k = std::nullopt,
      uint64_t max_result_bytes = kDefaultResultBytes) {
    // `stats` and `pool` belong to the fixture and are not reset between calls. Tests that need
    // fresh figures per search make their own and call search_text_v3_segment directly.
    return search_text_v3_segment(segment, parse_text_query(query), k, max_result_bytes, stats,
                                  pool);
  }

  Built built;
  std::shared_ptr<RecordingSource> source;
  TextV3Segment segment;
  TextV3SearchStats stats;
  SearchWorkspacePool pool{uint64_t{256} << 20};
};

// Keeps the order of the hits, which is by rank. Tests that care only about membership sort the
// result before comparing.
std::vector<NodeId> ids_of(const std::vector<ScoredTextHit>& hits) {
  std::vector<NodeId> out;
  for (const auto& h : hits) out.push_back(h.node);
  return out;
}

// Gives a success a text of its own, so a search that should have failed shows up as a plain
// mismatch. It also insists on the Invariant kind, and so fits damaged data and refused prefixes
// but not limit, workspace or cancellation errors.
template <class T>
std::string message_of(const StorageResult<T>& r) {
  if (r) return "(success)";
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Invariant) << r.error().to_string();
  return r.error().message();
}

// Brute-force BM25 over the exact fallback's counts: every document of
// `texts` (one property each), the query's tokens plus the first 64
// vocabulary terms of each prefix, documents holding a scored term and
// every phrase.
std::vector<ScoredTextHit> brute_force(const std::vector<Doc>& docs,
                                       const std::vector<std::string>& texts, const TextQuery& q,
                                       std::optional<uint64_t> k) {
  const auto phrases = compile_phrases(q.phrases);
  std::vector<ExactTextDocument> exact;
  std::map<std::string, uint64_t> df;
  uint64_t total = 0;
  for (const std::string& text : texts) {
    auto d = exact_full_text_document({{"body", Value::str(text)}}, {"body"}, UINT64_MAX, phrases);
    EXPECT_TRUE(d && *d);
    // Each term occurs once in a document's map, so this counts documents and not occurrences.
    for (const auto& [term, tf] : (*d)->term_frequencies) ++df[term];
    total += (*d)->length;
    exact.push_back(std::move(**d));
  }
  // A set, so a term named plainly, in a phrase and by a prefix is scored once. Its sorted order
  // also fixes the order in which weights are added, which matters because the scores are compared
  // bit for bit and floating-point sums depend on order.
  std::set<std::string> scored(q.terms.begin(), q.terms.end());
  for (const auto& p : q.phrases) {
    for (const auto& t : p) {
      // A phrase with a token that no document holds cannot match, and since every phrase is
      // required, the whole query has no hits.
      if (!df.contains(t)) return {};
      scored.insert(t);
    }
  }
  for (const std::string& prefix : q.prefixes) {
    size_t n = 0;
    // Starts at the first term not below the prefix and stops at the first one that does not begin
    // with it. Terms sharing a prefix are adjacent in sorted order, so none is skipped.
    for (auto it = df.lower_bound(prefix); it != df.end() && n < 64; ++it, ++n) {
      if (it->first.compare(0, prefix.size(), prefix) != 0) break;
      scored.insert(it->first);
    }
  }
  // Counts documents without tokens as well; they lower the average length and raise N although
  // they can never be hits.
  const uint64_t n = texts.size();
  const double avgdl = bm25_avgdl(n, total);
  std::vector<ScoredTextHit> hits;
  for (size_t d = 0; d < exact.size(); ++d) {
    bool present = false;
    double score = 0.0;
    for (const std::string& t : scored) {
      const auto it = exact[d].term_frequencies.find(t);
      if (it == exact[d].term_frequencies.end()) continue;
      present = true;
      score += bm25_weight(bm25_idf(n, df[t]), it->second, exact[d].length, avgdl);
    }
    // Needs at least one scored term and every phrase. Plain terms are alternatives: a document
    // holding one of two is still a hit.
    if (present && exact[d].phrases_matched) hits.push_back({docs[d].node_id, score});
  }
  // Sorting has to come before the cut to k, otherwise the first k documents would be kept instead
  // of the best k.
  sort_scored_hits(hits);
  if (k && hits.size() > *k) hits.resize(*k);
  return hits;
}

// Whether some prefix's walk needs a third dictionary block of `terms`
// cut into blocks of `per_block`.
bool needs_third_block(const std::vector<std::string>& terms, size_t per_block,
                       const std::vector<std::string>& prefixes) {
  for (const std::string& prefix : prefixes) {
    // Index of the first term not below the prefix. Integer division by per_block gives the block
    // in which the walk starts, which need not be the first block.
    size_t i = std::lower_bound(terms.begin(), terms.end(), prefix) - terms.begin();
    if (i == terms.size()) continue;
    const size_t start_block = i / per_block;
    size_t matches = 0;
    size_t end = terms.size() - 1;  // the last term the walk looks at
    for (; i < terms.size(); ++i) {
      // The walk ends either at the first term that does not match, which it had to read to know,
      // or at the 64th match, after which it looks no further. With blocks of four and the terms
      // qa to qh and r, the prefix q ends at r, index 8, so 8 / 4 - 0 + 1 = 3 blocks are touched.
      if (terms[i].compare(0, prefix.size(), prefix) != 0 || ++matches == 64) {
        end = i;
        break;
      }
    }
    if (end / per_block - start_block + 1 > 2) return true;
  }
  return false;
}

TEST(TextV3Search, random_corpora_match_brute_force_bm25) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(20261215);
  const std::vector<std::string> letters = {"a", "b", "c", "d", "\xc3\xa9"};
  auto word = [&] {
    std::string w;
    for (size_t n = 1 + rng() % 3; n > 0; --n) w += letters[rng() % letters.size()];
    return w;
  };
  int searched = 0, refused = 0;
  for (int round = 0; round < 300; ++round) {
    const size_t doc_count = 1 + rng() % 40;
    std::map<NodeId, std::string> by_id;
    // Ids are drawn at random and may repeat, in which case the text is replaced and the map does
    // not grow. The loop therefore runs until enough distinct ids exist.
    while (by_id.size() < doc_count) {
      std::string text;
      // Zero to eight words, so empty documents occur. An upper-case letter is put before some
      // words; both sides start from the same raw text, one through tokenize_text and the other
      // through the exact fallback, so differing treatment would show.
      for (size_t n = rng() % 9; n > 0; --n) text += (rng() % 7 == 0 ? "A" : "") + word() + " ";
      by_id[id(rng() % 100000)] = text;
    }
    std::vector<Doc> docs;
    std::vector<std::string> texts;
    for (const auto& [node, text] : by_id) {
      // The map yields ascending node ids, and both vectors are filled in step, so docs[i] and
      // texts[i] describe the same document. brute_force relies on that pairing.
      docs.push_back({node, tokenize_text(text)});
      texts.push_back(text);
    }
    // Small values force many posting blocks and dictionary blocks even for a tiny corpus, which
    // exercises refills and prefix walks that cross blocks.
    const Layout layout{std::vector<size_t>{1, 2, 256}[rng() % 3],
                        std::vector<size_t>{2, 5, 128}[rng() % 3]};
    Fixture fx(assemble(docs, {}, layout));

    std::string query;
    for (size_t n = rng() % 3; n > 0; --n) query += word() + " ";
    for (size_t n = rng() % 3; n > 0; --n) {
      // Phrases mostly taken from a document, so that some match.
      const auto& toks = docs[rng() % docs.size()].tokens;
      std::string phrase;
      if (!toks.empty() && rng() % 4 != 0) {
        const size_t at = rng() % toks.size();
        // The bound draws a new random number on each pass. The first token is always taken, the
        // second with chance 2/3 and the third with chance 1/3 after that, so a phrase has one to
        // three tokens and stops at the document's end.
        for (size_t j = at; j < std::min(toks.size(), at + 1 + rng() % 3); ++j)
          phrase += toks[j] + " ";
      } else {
        phrase = word() + " " + word();
      }
      query += "\"" + phrase + "\" ";
    }
    for (size_t n = rng() % 3; n > 0; --n) query += letters[rng() % letters.size()] + "* ";
    const TextQuery q = parse_text_query(query);

    // A sorted set of the distinct tokens stands for the dictionary, from which the expected
    // refusal is worked out independently of the segment.
    std::set<std::string> vocab;
    for (const Doc& d : docs) vocab.insert(d.tokens.begin(), d.tokens.end());
    const bool third =
        needs_third_block({vocab.begin(), vocab.end()}, layout.terms_per_block, q.prefixes);
    for (const std::optional<uint64_t> k :
         {std::optional<uint64_t>(), std::optional<uint64_t>(1), std::optional<uint64_t>(3)}) {
      auto got = fx.search(query, k);
      // Tested before the brute force is consulted, so the refusal is expected even if a phrase
      // token is absent and the query could have no hits. It does not depend on k either.
      if (third) {
        EXPECT_EQ(message_of(got),
                  "text v3 prefix expansion crosses more than two dictionary blocks")
            << query;
        ++refused;
        continue;
      }
      ASSERT_TRUE(got) << query << ": " << got.error().to_string();
      const auto want = brute_force(docs, texts, q, k);
      ASSERT_EQ(got->size(), want.size()) << query;
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*got)[i].node, want[i].node) << query << " #" << i;
        // Compares bit patterns, so no rounding tolerance applies. The search must add the same
        // weights in an order that gives the same double as the brute force.
        EXPECT_EQ(std::bit_cast<uint64_t>((*got)[i].score), std::bit_cast<uint64_t>(want[i].score))
            << query << " #" << i;
      }
      if (!want.empty()) ++searched;
    }
  }
  // The generator must reach both outcomes often enough to mean something.
  EXPECT_GT(searched, 200);
  // Without these lower bounds a change to the generator could leave just empty results or no
  // refusals, and the test would pass while comparing nothing.
  EXPECT_GT(refused, 0);
}

// End to end: nodes pushed through the external builder (several string
// properties, members and non-members, a budget small enough to spill) and
// searched, against brute-force BM25 over the exact fallback of the same
// nodes. Phrases may run from one property value into the next.
TEST(TextV3Search, built_segments_match_brute_force_over_the_exact_fallback) {
  std::mt19937_64 rng(52);
  const std::vector<std::string> words = {"ab",
                                          "abc",
                                          "b",
                                          "ba",
                                          "c",
                                          "cab",
                                          "d",
                                          "da",
                                          "\xe4\xb8\xad\xe6\x96\x87",
                                          "\xc3\xa9t\xc3\xa9"};
  const std::vector<std::string> properties = {"body", "title"};
  auto text = [&] {
    std::string t;
    for (size_t n = rng() % 7; n > 0; --n)
      t += words[rng() % words.size()] + (rng() % 5 ? " " : ", ");
    return t;
  };
  int compared = 0, spilled = 0;
  for (int round = 0; round < 40; ++round) {
    // Half the rounds get a budget of 1,024 bytes and the rest 64 MiB, so both the spilling and
    // the in-memory way of building are covered.
    TextV3BuilderConfig config{
        "idx", "Doc", properties, 0, rng() % 2 ? uint64_t{1024} : uint64_t{64} << 20, {}};
    auto builder = TextV3ExternalBuilder::create(config);
    ASSERT_TRUE(builder) << builder.error().to_string();
    std::vector<ValueMap> members;
    std::vector<NodeId> member_ids;
    const size_t nodes = 1 + rng() % 60;
    for (size_t i = 0; i < nodes; ++i) {
      // Ids must differ and here they also ascend: node 0 gets 1 to 7, node 1 gets 8 to 14, and so
      // on, whatever is drawn.
      const NodeId node = id(i * 7 + 1 + rng() % 7);
      ValueMap props;
      if (rng() % 4) props.emplace("title", Value::str(text()));
      // One body in six is an integer, which must contribute no text. "other" is not among the
      // indexed properties and must not count either.
      if (rng() % 4) props.emplace("body", rng() % 6 ? Value::str(text()) : Value::i64(7));
      if (rng() % 5 == 0) props.emplace("other", Value::str(text()));
      const uint32_t kinds[3][1] = {{0}, {1}, {0}};
      // Kind 3 has no row in `kinds` and gets an empty span. The span refers to an array local to
      // this pass, so it may be used only within it.
      const size_t kind = rng() % 4;  // 0, 2: the index label; 1: another; 3: none
      const std::span<const uint32_t> labels =
          kind == 3 ? std::span<const uint32_t>() : std::span<const uint32_t>(kinds[kind]);
      const std::string fallback = rng() % 2 ? "Doc" : "Other";
      ASSERT_TRUE(builder->push_node(node, labels, props, fallback));
      // The fallback label decides only for nodes without labels. For the other kinds it is still
      // drawn at random, so a builder that consulted it there would produce a wrong document
      // count.
      const bool member = kind == 0 || kind == 2 || (kind == 3 && fallback == "Doc");
      if (!member) continue;
      auto doc = exact_full_text_document(props, properties, UINT64_MAX, {});
      ASSERT_TRUE(doc);
      // A node with the right label but no document, for instance with an integer body and no
      // title, is left out of the expected members. A node with an empty string is a different
      // matter and is judged by the fallback's answer.
      if (!*doc) continue;
      members.push_back(props);
      member_ids.push_back(node);
    }
    // finish is called on an rvalue, so the builder is used up here and must not take further
    // nodes.
    auto artifact = std::move(*builder).finish();
    ASSERT_TRUE(artifact) << artifact.error().to_string();
    if (members.empty()) {
      // Without members the builder reports success but hands out no artifact, so there is nothing
      // to open or search.
      EXPECT_FALSE(*artifact);
      continue;
    }
    ASSERT_TRUE(*artifact);
    spilled += (*artifact)->stats.runs_spilled > 0;
    std::vector<uint8_t> object((*artifact)->length);
    ASSERT_TRUE((*artifact)->file.read_at(0, object.data(), object.size()));
    auto source = std::make_shared<RecordingSource>(object);
    auto segment = open_text_v3_segment(source, object.size());
    ASSERT_TRUE(segment) << segment.error().to_string();
    // A wrong decision about membership shows here, before it could blur into a difference of
    // scores.
    ASSERT_EQ(segment->footer.doc_count, members.size());

    for (int qi = 0; qi < 10; ++qi) {
      std::string query;
      for (size_t n = rng() % 3; n > 0; --n) query += words[rng() % words.size()] + " ";
      if (rng() % 2) {
        query += "\"" + words[rng() % words.size()] + " " + words[rng() % words.size()] + "\" ";
      }
      if (rng() % 2) query += words[rng() % words.size()].substr(0, 1) + "* ";
      const TextQuery q = parse_text_query(query);
      const auto phrases = compile_phrases(q.phrases);
      // Brute force over the members' exact documents.
      std::vector<ExactTextDocument> exact;
      // Counted over the members alone. Including the rejected nodes would change N, the document
      // frequencies and the average length, and with them every score.
      std::map<std::string, uint64_t> df;
      uint64_t total = 0;
      for (const ValueMap& props : members) {
        auto d = exact_full_text_document(props, properties, UINT64_MAX, phrases);
        ASSERT_TRUE(d && *d);
        for (const auto& [term, tf] : (*d)->term_frequencies) ++df[term];
        total += (*d)->length;
        exact.push_back(std::move(**d));
      }
      std::set<std::string> scored(q.terms.begin(), q.terms.end());
      // Takes the place of the early return in brute_force: if a phrase token is absent, the loop
      // over the documents is skipped and `want` stays empty.
      bool phrase_tokens_present = true;
      for (const auto& p : q.phrases) {
        for (const auto& t : p) {
          phrase_tokens_present = phrase_tokens_present && df.contains(t);
          scored.insert(t);
        }
      }
      for (const std::string& prefix : q.prefixes) {
        size_t n = 0;
        for (auto it = df.lower_bound(prefix);
             it != df.end() && n < 64 && it->first.compare(0, prefix.size(), prefix) == 0;
             ++it, ++n) {
          scored.insert(it->first);
        }
      }
      std::vector<ScoredTextHit> want;
      const double avgdl = bm25_avgdl(members.size(), total);
      for (size_t d = 0; phrase_tokens_present && d < exact.size(); ++d) {
        bool present = false;
        double score = 0.0;
        for (const std::string& t : scored) {
          const auto it = exact[d].term_frequencies.find(t);
          if (it == exact[d].term_frequencies.end()) continue;
          present = true;
          score += bm25_weight(bm25_idf(members.size(), df[t]), it->second, exact[d].length, avgdl);
        }
        if (present && exact[d].phrases_matched) want.push_back({member_ids[d], score});
      }
      sort_scored_hits(want);
      for (const std::optional<uint64_t> k :
           {std::optional<uint64_t>(), std::optional<uint64_t>(2)}) {
        // A new pool and new statistics for each search, so no reservation or counter carries over
        // from the previous one.
        SearchWorkspacePool pool(uint64_t{256} << 20);
        TextV3SearchStats stats;
        auto got = search_text_v3_segment(*segment, q, k, kDefaultResultBytes, stats, pool);
        ASSERT_TRUE(got) << query << ": " << got.error().to_string();
        // Works on a copy, since the full list in `want` is needed again for the next k.
        auto expected = want;
        if (k && expected.size() > *k) expected.resize(*k);
        ASSERT_EQ(got->size(), expected.size()) << query;
        for (size_t i = 0; i < expected.size(); ++i) {
          EXPECT_EQ((*got)[i].node, expected[i].node) << query << " #" << i;
          EXPECT_EQ(std::bit_cast<uint64_t>((*got)[i].score),
                    std::bit_cast<uint64_t>(expected[i].score))
              << query << " #" << i;
        }
        compared += !expected.empty();
      }
    }
  }
  // Confirms that enough searches had hits and that the small budget really caused spills in
  // several rounds; otherwise the comparison would cover less than intended.
  EXPECT_GT(compared, 100);
  EXPECT_GT(spilled, 5);
}

TEST(TextV3Search, limit_zero_reads_and_reserves_nothing) {
  Fixture fx(assemble(docs_of({"hello world"})));
  auto hits = fx.search("hello", 0);
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
  EXPECT_TRUE(fx.source->calls.empty());
  // No grant at all, not even the planning reservation: a limit of zero is answered before any
  // work starts.
  EXPECT_EQ(fx.pool.stats().grants, 0u);
}

TEST(TextV3Search, empty_query_reserves_the_planning_minimum_only) {
  Fixture fx(assemble(docs_of({"hello world"})));
  auto hits = fx.search("", 5);
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
  EXPECT_TRUE(fx.source->calls.empty());
  // A query without terms passes the planning stage with the fixed 1 MiB and stops there. One
  // grant and no request show that the posting stage was not entered.
  EXPECT_EQ(fx.pool.stats().grants, 1u);
  EXPECT_EQ(fx.pool.stats().high_water_bytes, 1048576u);
  EXPECT_EQ(fx.pool.stats().reserved_bytes, 0u);
}

TEST(TextV3Search, absent_terms_and_phrase_tokens_give_no_hits) {
  Fixture fx(assemble(docs_of({"red apple", "green apple", "red car"})));
  for (const char* q : {"blue", "zzz yyy", "apple \"red blue\"", "\"blue\" red"}) {
    auto hits = fx.search(q);
    ASSERT_TRUE(hits) << q;
    EXPECT_TRUE(hits->empty()) << q;
  }
  // No posting block is read for them: the dictionary answers.
  for (const auto& call : fx.source->calls) EXPECT_EQ(call.size(), 1u);
}

TEST(TextV3Search, phrases_need_consecutive_positions) {
  // Ordinals become ids from 1 upwards. Document 3 holds x and y but not next to each other, and
  // document 4 has x at positions 0 and 2, so it matches "x y x" but not "x x".
  Fixture fx(assemble(docs_of({"x y", "y x", "x z y", "x y x y", "z"})));
  const std::vector<std::pair<std::string, std::vector<NodeId>>> cases = {
      {"\"x y\"", {id(1), id(4)}}, {"\"y x\"", {id(2), id(4)}}, {"\"x y x\"", {id(4)}},
      {"\"z\"", {id(3), id(5)}},   {"\"x y\" \"z\"", {}},       {"\"x x\"", {}},
  };
  for (const auto& [q, want] : cases) {
    auto hits = fx.search(q);
    ASSERT_TRUE(hits) << q;
    auto got = ids_of(*hits);
    // Hits arrive by score, while the table lists ids in ascending order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << q;
  }
  // Phrase tokens add their weights: "x y" scores like the terms x and y.
  auto phrase = fx.search("\"x y\"");
  auto terms = fx.search("x y");
  ASSERT_TRUE(phrase && terms);
  for (const auto& h : *phrase) {
    const auto it = std::find_if(terms->begin(), terms->end(),
                                 [&](const ScoredTextHit& t) { return t.node == h.node; });
    ASSERT_NE(it, terms->end());
    // Exact equality is meant: a phrase only filters documents and adds no weight or bonus of its
    // own.
    EXPECT_EQ(it->score, h.score);
  }
}

TEST(TextV3Search, prefix_scores_the_first_64_terms_in_dictionary_order) {
  std::vector<std::string> texts;
  // The numbers run from 100 to 169 and have equal width, so dictionary order agrees with numeric
  // order. The first 64 terms are p100 to p163, which belong to documents 1 to 64.
  for (int i = 0; i < 70; ++i) texts.push_back("p" + std::to_string(100 + i));
  Fixture fx(assemble(docs_of(texts)));
  auto hits = fx.search("p*");
  ASSERT_TRUE(hits);
  auto got = ids_of(*hits);
  std::sort(got.begin(), got.end());
  std::vector<NodeId> want;
  for (int i = 0; i < 64; ++i) want.push_back(id(i + 1));
  EXPECT_EQ(got, want);
}

TEST(TextV3Search, prefix_walk_stops_at_two_dictionary_blocks) {
  // Blocks of four terms.
  const Layout four{256, 4};
  struct Case {
    std::vector<std::string> texts;
    std::string query;
    std::string outcome;  // message, or the number of hits
  };
  const std::vector<Case> cases = {
      {{"qa qb qc qd qe qf qg qh"}, "q*", "1"},  // two blocks exhausted, none after
      {{"qa qb qc qd qe qf qg r"}, "q*", "1"},   // ends at r in the second block
      {{"qa qb qc qd qe qf qg qh r"},
       "q*",  // r opens a third block
       "text v3 prefix expansion crosses more than two dictionary blocks"},
      {{"a b c qa qb qc qd s t"}, "q*", "1"},           // starts in the block holding c
      {{"qa qb qc qd qe qf qg qh qi qj"}, "qe*", "1"},  // starts in the second block
  };
  for (const Case& c : cases) {
    Fixture fx(assemble(docs_of(c.texts), {}, four));
    auto hits = fx.search(c.query);
    // The outcome column holds either a hit count or a message. As each corpus is a single
    // document, a successful search gives "1" however many terms match.
    if (hits) {
      EXPECT_EQ(std::to_string(hits->size()), c.outcome) << c.texts[0];
    } else {
      EXPECT_EQ(hits.error().message(), c.outcome) << c.texts[0];
    }
  }
}

TEST(TextV3Search, term_given_plainly_and_by_prefix_is_scored_once) {
  Fixture fx(assemble(docs_of({"apple", "application", "banana"})));
  auto both = fx.search("apple app*");
  ASSERT_TRUE(both);
  // A separate cursor for the repeated "apple" would make this 3, and its weight would be counted
  // twice.
  EXPECT_EQ(fx.stats.peak_cursors_holding, 2u);  // apple, application
  Fixture plain(assemble(docs_of({"apple", "application", "banana"})));
  auto alone = plain.search("apple");
  ASSERT_TRUE(alone && !both->empty());
  EXPECT_EQ((*both)[0].node, id(1));
  // Comparable because the two corpora are identical, so N, document frequency and average length
  // agree. Documents 1 and 2 score the same here, and the lower id comes first.
  EXPECT_EQ((*both)[0].score, (*alone)[0].score);
}

TEST(TextV3Search, limit_keeps_the_best_hits_with_ties_by_node_id) {
  // Documents 2, 3 and 5 tie; 4 is best (shortest document).
  Fixture fx(assemble(docs_of({"a b c", "a b", "a b", "a", "a b"})));
  const std::vector<std::pair<uint64_t, std::vector<NodeId>>> cases = {
      {1, {id(4)}},
      {2, {id(4), id(2)}},
      {3, {id(4), id(2), id(3)}},
      {9, {id(4), id(2), id(3), id(5), id(1)}}};
  // Cutting at 2 or 3 falls inside the group of ties, so the kept hits depend on the rule of
  // ascending ids. The limit of 9 exceeds the five matches and just returns them all.
  for (const auto& [k, want] : cases) {
    auto hits = fx.search("a", k);
    ASSERT_TRUE(hits);
    EXPECT_EQ(ids_of(*hits), want) << k;
  }
}

TEST(TextV3Search, unlimited_results_are_capped_at_320_bytes_per_hit) {
  // 209,715 documents with "a" and one more with "b" only.
  std::vector<Doc> docs;
  // 209,715 hits at 320 bytes make 67,108,800, which is 64 bytes under the limit of 67,108,864.
  // One more hit makes 67,109,120 and goes over.
  for (uint64_t i = 0; i < 209716; ++i) docs.push_back({id(i + 1), {i == 209715 ? "b" : "a"}});
  Fixture fx(assemble(docs));
  auto fits = fx.search("a");
  ASSERT_TRUE(fits) << fits.error().to_string();
  EXPECT_EQ(fits->size(), 209715u);
  EXPECT_EQ(fx.stats.peak_result_hits, 209715u);
  // The last document holds only "b", so this query matches one document more than "a" alone and
  // crosses the limit.
  auto over = fx.search("a b");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), StorageErrorKind::SearchResultLimitExceeded);
  EXPECT_EQ(over.error().to_string(),
            "full-text search without a finite k requires an estimated 67109120 result bytes, "
            "exceeding TAVRIN_SEARCH_MAX_RESULT_BYTES=67108864; provide k, raise the limit, or use "
            "a streaming result API");
  // With a limit the same query is fine.
  auto limited = fx.search("a b", 209716);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 209716u);
  EXPECT_EQ(fx.pool.stats().reserved_bytes, 0u);
}

TEST(TextV3Search, document_ids_are_read_in_spans_of_nearby_ordinals) {
  struct Case {
    std::vector<uint32_t> ordinals;               // documents holding "x"
    std::vector<std::vector<uint32_t>> requests;  // records per range, per request
  };
  std::vector<uint32_t> seventeen;
  // Ordinals 0, 6, 12 and so on up to 96 are too far apart to be joined, which gives 17 spans of
  // one record each.
  for (uint32_t i = 0; i < 17; ++i) seventeen.push_back(6 * i);
  // Ordinals up to 5 apart share a range, so 10 to 15 is read as six records, including four that
  // are not needed. A distance of 6 starts a new range. A request carries at most 16 ranges, so 17
  // spans are split into 16 and 1.
  const std::vector<Case> cases = {
      {{10, 15}, {{6}}},
      {{10, 16}, {{1, 1}}},
      {{3, 4, 5, 9, 20}, {{7, 1}}},
      {seventeen, {std::vector<uint32_t>(16, 1), {1}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> texts(100, "y");
    for (const uint32_t o : c.ordinals) texts[o] = "x";
    Fixture fx(assemble(docs_of(texts)));
    auto hits = fx.search("x");
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->size(), c.ordinals.size());
    // The last requests are the document spans.
    const auto& calls = fx.source->calls;
    ASSERT_GE(calls.size(), c.requests.size());
    for (size_t r = 0; r < c.requests.size(); ++r) {
      // Counts back from the end of the log, because the number of dictionary and posting requests
      // before the spans is of no interest here.
      const auto& call = calls[calls.size() - c.requests.size() + r];
      std::vector<uint32_t> records;
      for (const ByteRange& range : call) {
        // The table starts at byte 8 with 20 bytes per record, so a range must begin on a record
        // boundary.
        EXPECT_EQ((range.start - 8) % 20, 0u);
        records.push_back(static_cast<uint32_t>(range.length() / 20));
      }
      EXPECT_EQ(records, c.requests[r]) << c.ordinals.size();
    }
  }
  EXPECT_EQ(group_document_spans({10, 15}), (std::vector<DocumentSpan>{{10, 15}}));
  EXPECT_EQ(group_document_spans({10, 16}), (std::vector<DocumentSpan>{{10, 10}, {16, 16}}));
  EXPECT_EQ(group_document_spans({}), std::vector<DocumentSpan>{});
}

TEST(TextV3Search, refills_of_exhausted_cursors_share_one_request) {
  // One posting per block: "a" in 0 and 1, "b" in 0 and 2.
  Fixture fx(assemble(docs_of({"a b", "a", "b c"}), {}, Layout{1, 128}));
  // After document 0 both cursors have used up their only buffered posting. Their next blocks are
  // fetched together, as two ranges of one request.
  auto hits = fx.search("a b", 1);
  ASSERT_TRUE(hits);
  const auto& calls = fx.source->calls;
  // dictionary, first blocks, the refill after document 0, document span.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].size(), 2u);
  EXPECT_EQ(calls[2].size(), 2u);
  EXPECT_EQ(fx.stats.posting_blocks_decoded, 4u);
  EXPECT_EQ(fx.stats.peak_cursors_holding, 2u);
  // One posting for each of the two cursors: a used-up block is gone before its successor counts.
  EXPECT_EQ(fx.stats.peak_buffered_postings, 2u);
  EXPECT_EQ(fx.stats.documents_visited, 3u);
  EXPECT_EQ(fx.stats.peak_result_hits, 1u);
  auto all = fx.search("a b");
  ASSERT_TRUE(all);
  // The statistics object is shared, so visits add up to 3 + 3 while the peak becomes the larger
  // of 1 and 3.
  EXPECT_EQ(fx.stats.documents_visited, 6u);
  EXPECT_EQ(fx.stats.peak_result_hits, 3u);
}

TEST(TextV3Search, workspace_is_reserved_per_phase_by_the_formulas) {
  Fixture fx(assemble(docs_of({"hello world"})));
  const BlockRef dict_block = fx.built.footer.dictionary_blocks[0].block;
  // Q = {hello}; the prefix "wor" plans the same block.
  const uint64_t planning = 1048576 + (5 + 64) + dict_block.stored_len + 4 * 130;
  // Found: hello and world (by the prefix), one posting block each.
  uint64_t posting = 1048576 + 128 * 2 + 320;
  TextV3Dictionary dict(fx.segment, ample_charge());
  for (const char* term : {"hello", "world"}) {
    const BlockRef p = (**dict.lookup(term)).posting_blocks[0].block;
    posting += 2 * 5 + 32 + 40 + p.stored_len + 5 * p.raw_len + 10240;
  }
  // Rounds up to a multiple of 4,096, the unit in which the pool hands out bytes. For example,
  // 1,048,577 becomes 1,052,672.
  auto permits = [](uint64_t bytes) { return (bytes + 4095) / 4096 * 4096; };
  // Makes sure the second case fails where intended: with the posting figure larger by at least
  // one unit, a pool one unit short of it still has room for planning.
  ASSERT_LT(permits(planning), permits(posting));
  struct Case {
    uint64_t capacity;
    std::string message;
  };
  // Each refusing pool is exactly one unit too small for its phase. The message names the
  // unrounded need, while the capacity it quotes is a multiple of 4,096.
  const std::vector<Case> cases = {
      {permits(planning) - 4096,
       "full-text dictionary planning requires " + std::to_string(planning) +
           " bytes of query workspace, but TAVRIN_SEARCH_WORKSPACE_MAX_BYTES provides " +
           std::to_string(permits(planning) - 4096) + " bytes"},
      {permits(posting) - 4096,
       "full-text posting search requires " + std::to_string(posting) +
           " bytes of query workspace, but TAVRIN_SEARCH_WORKSPACE_MAX_BYTES provides " +
           std::to_string(permits(posting) - 4096) + " bytes"},
      {uint64_t{256} << 20, ""},
  };
  for (const Case& c : cases) {
    SearchWorkspacePool pool(c.capacity);
    TextV3SearchStats stats;
    auto hits = search_text_v3_segment(fx.segment, parse_text_query("hello wor*"), 1,
                                       kDefaultResultBytes, stats, pool);
    if (c.message.empty()) {
      ASSERT_TRUE(hits) << hits.error().to_string();
      // One lease at a time: the planning lease is gone before the posting one.
      EXPECT_EQ(pool.stats().high_water_bytes, permits(posting));
      EXPECT_EQ(pool.stats().grants, 2u);
    } else {
      ASSERT_FALSE(hits);
      EXPECT_EQ(hits.error().kind(), StorageErrorKind::QueryWorkspaceExceeded);
      EXPECT_EQ(hits.error().to_string(), c.message);
    }
    EXPECT_EQ(pool.stats().reserved_bytes, 0u);
  }
}

TEST(TextV3Search, unlimited_search_reserves_the_result_cap_or_320_per_document) {
  Fixture fx(assemble(docs_of({"a", "a", "a"})));
  TextV3Dictionary dict(fx.segment, ample_charge());
  const BlockRef p = (**dict.lookup("a")).posting_blocks[0].block;
  // The same formula for one term of one byte, without the share for hits, which is added below.
  const uint64_t fixed = 1048576 + 128 + (2 + 32 + 40 + p.stored_len + 5 * p.raw_len + 10240);
  // R = min(largest result size, 320 x N), shown by the refusal of a pool
  // that holds the planning lease but not the posting one.
  for (const uint64_t max_result : {uint64_t{500}, kDefaultResultBytes}) {
    // 257 units of 4,096 bytes. Planning fits, but the posting phase needs more than 10 KiB on top
    // of its 1 MiB and is refused, which makes its size visible in the message.
    SearchWorkspacePool pool(1052672);
    TextV3SearchStats stats;
    auto hits = search_text_v3_segment(fx.segment, parse_text_query("a"), std::nullopt, max_result,
                                       stats, pool);
    ASSERT_FALSE(hits);
    // Three documents at 320 bytes make 960. The limit of 500 is below that and wins in the first
    // pass; in the second the 960 apply, so a huge limit does not reserve memory for hits that
    // cannot exist.
    const uint64_t want = fixed + std::min<uint64_t>(max_result, 960);
    // rfind with position 0 can match only at the start, so this tests the beginning of the
    // message and ignores the rest.
    EXPECT_EQ(hits.error().to_string().rfind(
                  "full-text posting search requires " + std::to_string(want) + " bytes", 0),
              0u)
        << hits.error().to_string();
  }
}

TEST(TextV3Search, interruption_is_checked_every_1024_documents) {
  const CancelFlag cancelled = make_cancel_flag();
  cancelled->store(true);
  struct Case {
    size_t documents;
    std::optional<QueryContext> context;
    std::optional<StorageErrorKind> error;
  };
  const QueryContext cancel{cancelled, std::nullopt};
  // The deadline is the present moment, so it has passed by the time a search runs.
  const QueryContext expired{nullptr, std::chrono::steady_clock::now()};
  // With 1,023 documents the search ends before its first check and succeeds although the flag is
  // set. One document more reaches the check. The last row shows that without a context the same
  // size runs through.
  const std::vector<Case> cases = {
      {1023, cancel, std::nullopt},
      {1024, cancel, StorageErrorKind::Cancelled},
      {1024, expired, StorageErrorKind::Timeout},
      {1024, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Fixture fx(assemble(docs_of(std::vector<std::string>(c.documents, "a"))));
    // Installed after the fixture has been built, so only the search runs under the context. It
    // ends with the loop body, before the next row.
    QueryContextScope scope(c.context);
    auto hits = fx.search("a", 10);
    if (c.error) {
      ASSERT_FALSE(hits) << c.documents;
      EXPECT_EQ(hits.error().kind(), *c.error);
    } else {
      EXPECT_TRUE(hits) << c.documents;
    }
    // An interrupted search must give back its reservation just as a completed one does.
    EXPECT_EQ(fx.pool.stats().reserved_bytes, 0u);
  }
}

// Damaged postings and source answers met during the search.
TEST(TextV3Search, corrupt_postings_fail_the_search) {
  struct Case {
    const char* name;
    Hooks hooks;
    std::function<void(RecordingSource&)> tamper;
    std::string message;
  };
  // Changes only what the dictionary says about a term. The values used are plausible for three
  // documents, so the dictionary accepts them and the contradiction appears only when postings are
  // decoded.
  auto entries = [](std::function<void(std::vector<TermEntry>&)> edit) {
    Hooks h;
    h.entries = [edit](size_t, std::vector<TermEntry>& e) { edit(e); };
    return h;
  };
  Hooks max_tf;
  max_tf.posting_ref = [](const std::string&, size_t, PostingBlockRef& r) { ++r.max_tf; };
  Hooks doubled;
  // "a" stands at positions 0 and 1 of the first document. Setting both to 0 keeps the count right
  // but breaks the strict increase.
  doubled.postings = [](const std::string& term, size_t, std::vector<Posting>& p) {
    if (term != "a") return;  // "b" has one position
    p[0].positions[0] = 0;
    p[0].positions[1] = 0;
  };
  Hooks flipped;
  flipped.posting_ref = [](const std::string&, size_t, PostingBlockRef& r) { r.block.crc32 ^= 1; };
  // Documents: "a a b", "a", "a"; the term "a" is tested.
  const std::vector<Case> cases = {
      {"fewer postings than df",
       entries([](auto& e) { e[1].doc_freq = 2; }),
       {},
       "text v3 term b declares df 2, decoded 1"},
      {"more postings than df",
       entries([](auto& e) { e[0].doc_freq = 2; }),
       {},
       "text v3 term a declares df 2, decoded at least 3"},
      {"max_tf above the payload",
       max_tf,
       {},
       "text v3 posting block metadata does not match its payload"},
      {"repeated position", doubled, {}, "text v3 posting positions are invalid"},
      {"checksum", flipped, {}, "text v3 posting block checksum mismatch"},
      {"posting block count",
       {},
       [](RecordingSource& s) {
         s.tamper_many = [](const std::vector<ByteRange>& req, std::vector<SharedBytes>& out) {
           // Three records of 20 bytes after the 8 bytes of magic end at 68, so ranges from there
           // on are blocks and not document ids.
           if (req[0].start >= 68) out.pop_back();  // past the document table
         };
       },
       "text v3 range source returned the wrong posting block count"},
      {"document span count",
       {},
       [](RecordingSource& s) {
         s.tamper_many = [](const std::vector<ByteRange>& req, std::vector<SharedBytes>& out) {
           // A request starting at byte 8 reads the document table from its first record. An
           // answer too many must be refused just like a missing one.
           if (req[0].start == 8) out.push_back(out[0]);
         };
       },
       "text v3 range source returned the wrong document span count"},
      {"short document span",
       {},
       [](RecordingSource& s) {
         s.tamper_many = [](const std::vector<ByteRange>& req, std::vector<SharedBytes>& out) {
           // The three documents are neighbours and form one span of 60 bytes. Cutting it to 50
           // ends in the middle of the third record.
           if (req[0].start == 8) out[0] = out[0].slice(0, 50);
         };
       },
       "text v3 document span range returned 50 bytes, expected 60"},
  };
  for (const Case& c : cases) {
    Fixture fx(assemble(docs_of({"a a b", "a", "a"}), c.hooks));
    // Set after the fixture has opened the segment, so the opening requests are not tampered with.
    // Rows that use only hooks leave the function empty.
    if (c.tamper) c.tamper(*fx.source);
    auto hits = fx.search("a b");
    EXPECT_EQ(message_of(hits), c.message) << c.name;
    EXPECT_EQ(fx.pool.stats().reserved_bytes, 0u);
  }
}

}  // namespace
}  // namespace tavrin::text_v3::TAVRIN_TEST_FILE_NS
