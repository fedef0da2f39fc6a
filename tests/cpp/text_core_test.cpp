/*
 * Tests the text search core from the bottom up: splitting text into tokens, parsing queries,
 * scoring, ordering hits, matching phrases and building documents for the exact fallback scan.
 * Most tests run a table of inputs against written-out answers. The tokenizer is also held against
 * a slow reference kept here, over the whole code point range for its lookups and over seeded
 * random text for its fast paths. Later tests rely on the same token rules, so a change to the
 * tokenizer can also show up in the query and fallback results.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "storage/cancel.h"
#include "storage/manifest/search_descriptors.h"
#include "storage/text/bm25.h"
#include "storage/text/exact_fallback.h"
#include "storage/text/term_match.h"
#include "storage/text/text_query.h"
#include "storage/text/tokenizer.h"
#include "storage/text/unicode.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using Tokens = std::vector<std::string>;

TEST(TextTokenizer, table) {
  struct Case {
    std::string text;
    Tokens tokens;
  };
  // Outside CJK, a run of word characters is one token. A CJK run gives overlapping pairs, so
  // three characters make two tokens, and a lone character stands for itself. A change between the
  // two kinds ends the token even without a separator.
  const std::vector<Case> cases = {
      {"", {}},
      {" ,.;\n", {}},
      {"Hello, World!", {"hello", "world"}},
      {"A1B2", {"a1b2"}},
      {"x\u00b2", {"x\u00b2"}},  // U+00B2 is numeric (No)
      {"\u00b0C", {"c"}},        // the degree sign separates
      {"\u6771\u4eac\u90fd", {"\u6771\u4eac", "\u4eac\u90fd"}},
      {"\u6771", {"\u6771"}},
      {"\ud55c\uad6d\uc5b4", {"\ud55c\uad6d", "\uad6d\uc5b4"}},
      {"abc\u6771\u4eacdef", {"abc", "\u6771\u4eac", "def"}},
      {"\u6771\u4eac \u4eac\u90fd", {"\u6771\u4eac", "\u4eac\u90fd"}},
      {"\u30a2\u30fb\u30a4", {"\u30a2", "\u30a4"}},    // U+30FB is punctuation in the CJK range
      {"\u03a3\u0391\u03a3", {"\u03c3\u03b1\u03c3"}},  // no final sigma
      {"\u0130", {"i\u0307"}},                         // one character, two out
      {"Stra\u00dfe", {"stra\u00dfe"}},                // lower-casing never folds
      {"\uff11\uff12", {"\uff11\uff12"}},              // full-width digits stay
      {"\u1f88", {"\u1f80"}},
      {"na\u0345x", {"na\u0345x"}},        // U+0345 is Alphabetic though a mark
      {"cafe\u0301", {"cafe"}},            // U+0301 is not: it separates
      {"\u00aa\u00ba", {"\u00aa\u00ba"}},  // the first non-ASCII word characters
      {std::string("ab\xff"
                   "cd"),
       {"ab", "cd"}},                       // a malformed byte separates
      {std::string("ab\xe6\x9d"), {"ab"}},  // so does a cut-off character
      {"\U00020000\U00020001", {"\U00020000\U00020001"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize_text(c.text), c.tokens) << c.text;

  // Eight kana are one segment: seven bigrams, one of them joining the scripts.
  auto kana = tokenize_text("\u3072\u3089\u304c\u306a\u30ab\u30bf\u30ab\u30ca");
  ASSERT_EQ(kana.size(), 7u);
  // Counting from 0, token 3 joins characters 3 and 4, the last hiragana and the first katakana: a
  // change of script within CJK does not end the segment.
  EXPECT_EQ(kana[3], "\u306a\u30ab");
}

// A token's position is its index in the list. The space keeps tokens from forming across two
// values, so tokenizing the joined text equals appending the lists, and the CJK pairs are the same
// either way.
TEST(TextTokenizer, joining_values_with_a_space_keeps_positions) {
  Tokens joined = tokenize_text("Alpha \u6771\u4eac b");
  Tokens apart = tokenize_text("Alpha");
  for (auto& t : tokenize_text("\u6771\u4eac b")) apart.push_back(t);
  EXPECT_EQ(joined, apart);
}

TEST(TextTokenizer, tables_are_pinned) {
  // Tokens depend on these tables, so a move to another Unicode version has to be a deliberate
  // change that also updates this test.
  EXPECT_EQ(unicode_tables_version(), "14.0.0");
  // A few table answers that differ between C libraries and versions.
  EXPECT_TRUE(is_word_char(0x0345));
  EXPECT_FALSE(is_word_char(0x0301));
  EXPECT_TRUE(is_word_char(0x2160));  // Nl
  EXPECT_FALSE(is_word_char(0x30FB));
  EXPECT_TRUE(is_cased_char(0x1F88));
  std::string up;
  // One character may become two in upper case, which is why the function appends to a string and
  // does not return a code point.
  push_uppercase_chars(up, 0x1F80);
  EXPECT_EQ(up, "\u1f08\u0399");
}

// The tokenizer as plainly written: one decoded character at a time, the
// word test and the lower-case mapping by binary search over the generated
// lists. The table-driven tokenizer must give exactly its tokens.
Tokens reference_tokens(std::string_view text) {
  Tokens out;
  std::vector<std::string> chars;  // of the open segment, lower-cased
  bool cjk = false;
  // Ends the open segment. Outside CJK its characters are joined into one token; in CJK, n
  // characters give n - 1 pairs, or the character itself when n is 1. Calling it with nothing open
  // does nothing, so runs of separators yield no empty tokens.
  auto close = [&] {
    if (chars.empty()) return;
    if (!cjk) {
      std::string t;
      for (const auto& c : chars) t += c;
      out.push_back(t);
    } else if (chars.size() == 1) {
      out.push_back(chars[0]);
    } else {
      for (size_t k = 1; k < chars.size(); ++k) out.push_back(chars[k - 1] + chars[k]);
    }
    chars.clear();
  };
  for (size_t i = 0; i < text.size();) {
    const size_t len = utf8_char_length(text, i);
    // A malformed byte ends the segment and is skipped alone, so reading resumes at the very next
    // byte: "ab", 0xFF, "cd" gives ab and cd.
    if (len == 0) {
      close();
      ++i;
      continue;
    }
    const char32_t cp = decode_utf8_char(text, i).code_point;
    i += len;
    if (!unicode_search::is_word_char(cp)) {
      close();
      continue;
    }
    const bool c = is_cjk_char(cp);
    // cjk still holds the kind of the last segment after a close, so it counts only while
    // characters are open.
    if (!chars.empty() && c != cjk) close();
    cjk = c;
    std::string lowered;
    unicode_search::push_lowercase_chars(lowered, cp);
    // One entry per source character, even when lower-casing yields two code points as for U+0130.
    // Pairs are therefore counted in characters of the text, not of the lowered output.
    chars.push_back(lowered);
  }
  // The end of the text closes a segment just as a separator does.
  close();
  return out;
}

TEST(TextTokenizer, lookup_tables_answer_as_the_generated_lists) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are not characters and have no valid UTF-8 form, so the tokenizer cannot decode
    // one from text.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    ASSERT_EQ(is_word_char(cp), unicode_search::is_word_char(cp))
        << std::hex << static_cast<uint32_t>(cp);
    std::string fast;
    std::string searched;
    push_lowercase_chars(fast, cp);
    unicode_search::push_lowercase_chars(searched, cp);
    // ASSERT stops at the first difference; with EXPECT a shifted table could print failures for a
    // large part of a million code points.
    ASSERT_EQ(fast, searched) << std::hex << static_cast<uint32_t>(cp);
  }
  // The first value past the last code point must get a plain no from the lookup.
  EXPECT_FALSE(is_word_char(0x110000));
}

TEST(TextTokenizer, fast_paths_give_the_reference_tokens_on_random_text) {
  // Pieces near every boundary the fast paths have: ASCII classes, Latin-1
  // (thresholds U+00AA, U+00B2, U+00C0), sigma, U+0130, marks, each CJK range
  // end and its neighbours, astral characters and malformed bytes.
  const std::vector<std::string> pieces = {
      "a",
      "Z",
      "q",
      "M",
      "0",
      "9",
      " ",
      ",",
      "-",
      "\n",
      "_",
      "@",
      "[",
      "`",
      "{",
      "\x7f",
      "\u0080",
      "\u00a9",
      "\u00aa",
      "\u00b0",
      "\u00b2",
      "\u00b5",
      "\u00bf",
      "\u00c0",
      "\u00c9",
      "\u00d7",
      "\u00df",
      "\u00ff",
      "\u03a3",
      "\u03c3",
      "\u03c2",
      "\u0130",
      "\u0131",
      "\u0345",
      "\u0301",
      "\u1e9e",
      "\u1f88",
      "\u2160",
      "\u2126",
      "\uff21",
      "\uff11",
      "\u303f",
      "\u3040",
      "\u3072",
      "\u30fb",
      "\u30ff",
      "\u3100",
      "\u33ff",
      "\u3400",
      "\u4dbf",
      "\u4dc0",
      "\u4e00",
      "\u6771",
      "\u9fff",
      "\ua000",
      "\uabff",
      "\uac00",
      "\ud55c",
      "\ud7af",
      "\ud7b0",
      "\uf8ff",
      "\uf900",
      "\ufaff",
      "\ufb00",
      "\U0001f600",
      "\U0001d400",
      "\U00010400",
      "\U0001ffff",
      "\U00020000",
      "\U0002a6df",
      "\U0002a6e0",
      "\U0010ffff",
      "\xff",
      "\x80",
      "\xc0\x80",
      "\xe6\x9d",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "\xf0\x9f",
  };
  // The seed is fixed, so a failing text comes up again on every run.
  std::mt19937_64 rng(7);
  auto random_code_point = [&] {
    for (;;) {
      // The bound is exclusive, giving 0 to 0x10FFFF. A surrogate is drawn again, so append_utf8
      // gets just values that can be encoded.
      const auto cp = static_cast<char32_t>(rng() % 0x110000);
      if (cp < 0xD800 || cp > 0xDFFF) return cp;
    }
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t length = rng() % 40;
    for (size_t k = 0; k < length; ++k) {
      // About one piece in eight is any code point at all, to reach characters the list leaves
      // out. Malformed pieces may also join with their neighbours into new byte sequences.
      if (rng() % 8 == 0) {
        append_utf8(text, random_code_point());
      } else {
        text += pieces[rng() % pieces.size()];
      }
    }
    ASSERT_EQ(tokenize_text(text), reference_tokens(text)) << ::testing::PrintToString(text);
  }
  // Raw bytes, mostly high: every lead, continuation and truncation the
  // inline decoder must judge as the UTF-8 checker does.
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t length = rng() % 24;
    for (size_t k = 0; k < length; ++k) {
      const auto b = static_cast<unsigned char>(rng());
      // Three bytes in four, on average, get the high bit. The remaining ASCII bytes cut sequences
      // short and give the fast path plain runs between the broken ones.
      text.push_back(static_cast<char>(rng() % 4 == 0 ? b & 0x7F : b | 0x80));
    }
    ASSERT_EQ(tokenize_text(text), reference_tokens(text)) << ::testing::PrintToString(text);
  }
}

TEST(TextQueryParse, table) {
  struct Case {
    std::string query;
    Tokens terms;
    std::vector<Tokens> phrases;
    Tokens prefixes;
  };
  const std::vector<Case> cases = {
      {"Foo foo FOO", {"foo"}, {}, {}},
      {"foo*", {}, {}, {"foo"}},
      {"foo *", {"foo"}, {}, {}},
      {"*foo", {"foo"}, {}, {}},
      {"foo**", {}, {}, {"foo"}},
      {"foo*bar", {"bar"}, {}, {"foo"}},
      {"foo foo*", {"foo"}, {}, {"foo"}},
      {"\u6771\u4eac\u90fd*", {"\u6771\u4eac"}, {}, {"\u4eac\u90fd"}},
      {"abc\u6771\u4eac*", {"abc"}, {}, {"\u6771\u4eac"}},
      {"say \"hello world\"", {"say"}, {{"hello", "world"}}, {}},
      {"\"word\"", {}, {{"word"}}, {}},
      {"a \"b c", {"a"}, {{"b", "c"}}, {}},
      {"\"\" x \" ,; \"", {"x"}, {}, {}},
      {"\"foo*\"", {}, {{"foo"}}, {}},
      {"\"a b\" \"a b\"", {}, {{"a", "b"}, {"a", "b"}}, {}},
      {"zeta \u00c4pfel apple", {"apple", "zeta", "\u00e4pfel"}, {}, {}},
      {"", {}, {}, {}},
      {std::string("ab\xff*"), {"ab"}, {}, {}},  // a malformed byte is no asterisk
  };
  for (const auto& c : cases) {
    TextQuery q = parse_text_query(c.query);
    EXPECT_EQ(q.terms, c.terms) << c.query;
    EXPECT_EQ(q.phrases, c.phrases) << c.query;
    EXPECT_EQ(q.prefixes, c.prefixes) << c.query;
  }
  // Separators, a loose asterisk and an empty pair of quotes leave no term, phrase or prefix, so
  // the query as a whole counts as empty.
  EXPECT_TRUE(parse_text_query(" ,* \"\"").empty());
}

// Scores are compared as bit patterns, so even a reordered sum that changes the last bit fails.
TEST(TextBm25, goldens_as_bits) {
  struct Case {
    uint64_t n, total, df, tf, dl;
    uint64_t avgdl, idf, weight;  // f64 bit patterns
  };
  // The rows include the edges: no documents at all gives an average length of 1, and documents
  // without tokens an average of 0 with a weight that is still finite. A df above n gives a
  // negative idf. In the last row tf is 1 and the length equals the average 7 / 7 = 1, so the
  // weight is the idf itself.
  const std::vector<Case> cases = {
      {0, 0, 1, 1, 3, 0x3FF0000000000000, 0xBFD9F323ECBF984A, 0xBFCB50C77FF21991},
      {5, 0, 2, 1, 0, 0x0000000000000000, 0x3FEC03D703735F8C, 0x3FF977DABD519CAF},
      {10, 40, 10, 3, 4, 0x4010000000000000, 0x3FA7D178B385C5AB, 0x3FB3D939EAEF7A0E},
      {1000, 123457, 17, 2, 150, 0x405EDD3F7CED9168, 0x40102FABD33C45BF, 0x4015A0E51C0D057D},
      {3, 9, 1, 5, 2, 0x4008000000000000, 0x3FEF62F40794A7B9, 0x4000037747C93B74},
      {7, 7, 0, 1, 1, 0x3FF0000000000000, 0x40062E42FEFA39EF, 0x40062E42FEFA39EF},
  };
  for (const auto& c : cases) {
    const double avgdl = bm25_avgdl(c.n, c.total);
    const double idf = bm25_idf(c.n, c.df);
    EXPECT_EQ(std::bit_cast<uint64_t>(avgdl), c.avgdl) << c.n;
    EXPECT_EQ(std::bit_cast<uint64_t>(idf), c.idf) << c.n;
    EXPECT_EQ(std::bit_cast<uint64_t>(bm25_weight(idf, c.tf, c.dl, avgdl)), c.weight) << c.n;
  }
  // Comparing bits tells +0 from -0, which == on doubles would treat as equal.
  EXPECT_EQ(std::bit_cast<uint64_t>(bm25_weight(5.0, 0, 3, 1.0)), 0u);  // tf 0 is exactly +0
  EXPECT_GT(bm25_idf(4, 4), 0.0);                                       // df = N
  // With df = N = 4 the ratio is (4 - 4 + 0.5) / (4 + 0.5). The 1 added inside the logarithm keeps
  // the result above zero, about 0.105, so a term found in every document still counts.
  EXPECT_EQ(bm25_idf(4, 4), std::log(1.0 + 0.5 / 4.5));
}

NodeId id(uint64_t low) { return NodeId::from_halves(0, low); }

// NaN compares false with everything, so a plain score comparison would give std::sort no valid
// order and the result would depend on the input. Here NaN has a fixed place after the numbers.
TEST(TextHitOrder, score_then_node_and_nan_has_one_place) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<ScoredTextHit> hits = {
      {id(3), 1.0},
      {id(2), nan},
      {id(1), 2.0},
      {id(9), 1.0},
      {id(1), nan},
      {id(0), 1.0},
      {NodeId::from_halves(0x8000000000000000u, 0), 1.0},  // high bit: unsigned order
  };
  // Low halves of the expected nodes: score 2.0 first, then the 1.0 ties by ascending node, then
  // the NaN hits, also by node. The two zeros are different nodes.
  const std::vector<uint64_t> order_low = {1, 0, 3, 9, 0, 1, 2};
  // Every input order gives the same result.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    auto copy = hits;
    std::shuffle(copy.begin(), copy.end(), rng);
    sort_scored_hits(copy);
    for (size_t i = 0; i < copy.size(); ++i) EXPECT_EQ(copy[i].node.low(), order_low[i]) << i;
    // Low halves alone cannot tell index 1 from index 4. A signed comparison of the high half
    // would put this node ahead of the other ties.
    EXPECT_EQ(copy[4].node.high(), 0x8000000000000000u);
    EXPECT_TRUE(std::isnan(copy[5].score) && std::isnan(copy[6].score));
  }
}

TEST(TextIndexDescriptorRules, create_and_matches) {
  auto d = TextIndexDescriptor::create("ix", "Doc", {"title", "body", "title"});
  // create sorts the properties and drops repeats. matches takes the asked list as a set in the
  // same way, so order and repeats do not matter, but a missing or an extra property does.
  EXPECT_EQ(d.properties, (Tokens{"body", "title"}));
  EXPECT_TRUE(d.matches("Doc", {"title", "body"}));
  EXPECT_TRUE(d.matches("Doc", {"body", "title", "body"}));
  EXPECT_FALSE(d.matches("Other", {"title", "body"}));
  EXPECT_FALSE(d.matches("Doc", {"title"}));
  EXPECT_FALSE(d.matches("Doc", {"body", "title", "x"}));
}

TEST(TermMatch, knuth_morris_pratt_over_a_stream) {
  struct Case {
    std::vector<Tokens> phrases;
    Tokens stream;
    bool matched;
  };
  // In the stream a b a b a c, the phrase a b a c fails at the second b. The matcher falls back to
  // the prefix a, extends it to a b, and completes with a c; starting over from nothing would miss
  // it.
  const std::vector<Case> cases = {
      {{}, {"a"}, true},
      {{{}}, {}, true},                       // an empty phrase is matched from the start
      {{{"a", "b"}}, {"a", "a", "b"}, true},  // the failure table keeps the second a
      {{{"a", "a", "b"}}, {"a", "a", "a", "b"}, true},
      {{{"a", "b", "a", "c"}}, {"a", "b", "a", "b", "a", "c"}, true},
      {{{"a", "b"}}, {"b", "a"}, false},
      {{{"a", "b"}, {"c"}}, {"a", "b"}, false},
      {{{"a", "b"}, {"c"}}, {"c", "x", "a", "b"}, true},
  };
  for (const auto& c : cases) {
    auto compiled = compile_phrases(c.phrases);
    TermMatchState state(compiled);
    for (const auto& t : c.stream) state.advance(t);
    // Every phrase has to be found, in any order, and a found one stays found: in the last case c
    // comes first and still counts after a b. Without phrases the answer is true from the start.
    EXPECT_EQ(state.all_matched(), c.matched) << c.stream.size();
  }
}

ValueMap props(std::initializer_list<std::pair<const char*, Value>> entries) {
  ValueMap m;
  for (auto& [k, v] : entries) m.emplace(k, v);
  return m;
}

TEST(ExactFallback, documents) {
  const Tokens both = {"body", "title"};
  // With no phrases to find, phrases_matched is true even for a document without tokens.
  const auto none = compile_phrases({});
  const auto phrase = compile_phrases({{"end", "start"}});

  // No properties, or no strings among them: no document.
  EXPECT_FALSE(*exact_full_text_document({}, both, 100, none));
  EXPECT_FALSE(*exact_full_text_document(props({{"title", Value::str("a")}}), {}, 100, none));
  EXPECT_FALSE(*exact_full_text_document(
      props({{"title", Value::i64(3)}, {"body", Value::boolean(true)}}), both, 100, none));

  // Only an empty string: a document of length 0.
  auto empty = exact_full_text_document(props({{"title", Value::str("")}}), both, 100, none);
  // There are two layers: the outer one says whether the call succeeded, the inner one whether the
  // node has a document at all.
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->length, 0u);
  EXPECT_TRUE((*empty)->term_frequencies.empty());
  EXPECT_TRUE((*empty)->phrases_matched);
  auto empty_phrase =
      exact_full_text_document(props({{"title", Value::str("")}}), both, 100, phrase);
  EXPECT_FALSE((*empty_phrase)->phrases_matched);

  auto rep = exact_full_text_document(props({{"body", Value::str("a a A")}}), both, 100, none);
  EXPECT_EQ((*rep)->term_frequencies, (TermFrequencies{{"a", 3}}));
  // The length counts tokens with their repeats, not distinct terms.
  EXPECT_EQ((*rep)->length, 3u);

  // A phrase runs from the end of one property into the next, in the
  // index's property order (body before title).
  auto across = exact_full_text_document(
      props({{"body", Value::str("the end")}, {"title", Value::str("start \u6771\u4eac\u90fd")}}),
      both, 100, phrase);
  ASSERT_TRUE(across && *across);
  EXPECT_TRUE((*across)->phrases_matched);
  // The tokens are the, end, start and the two CJK pairs.
  EXPECT_EQ((*across)->length, 5u);
  auto reversed = exact_full_text_document(
      props({{"title", Value::str("the end")}, {"body", Value::str("start")}}), both, 100, phrase);
  // Body still comes first, so the tokens run start, the, end, and end is not followed by start.
  EXPECT_FALSE((*reversed)->phrases_matched);
}

TEST(ExactFallback, byte_limit) {
  const Tokens both = {"body", "title"};
  const auto none = compile_phrases({});
  // 4 + 3 bytes, plus an ignored number.
  auto node =
      props({{"body", Value::str("abcd")}, {"title", Value::str("\u00e9f")}, {"n", Value::i64(1)}});
  EXPECT_TRUE(exact_full_text_document(node, both, 7, none));
  auto over = exact_full_text_document(node, both, 6, none);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), QueryErrorKind::Storage);
  EXPECT_EQ(over.error().to_string(),
            "storage: exact full-text fallback document contains 7 UTF-8 bytes across its "
            "configured string fields, exceeding TAVRIN_BM25_MAX_DOCUMENT_BYTES=6; raise both this "
            "limit and TAVRIN_SEARCH_WORKSPACE_MAX_BYTES with matching process headroom");
}

TEST(ExactFallback, interruption_every_4096_tokens) {
  auto flag = make_cancel_flag();
  // Set before any work starts, so the first check that is reached cancels. A call that succeeds
  // here has therefore not reached a check.
  flag->store(true);
  QueryContextScope scope(QueryContext{flag, std::nullopt});
  const auto none = compile_phrases({});
  std::string text;
  for (int i = 0; i < 4095; ++i) text += "a ";
  // 4,095 tokens never reach the check; the 4,096th does.
  EXPECT_TRUE(exact_full_text_document(props({{"t", Value::str(text)}}), {"t"}, 1 << 20, none));
  // The added b is token 4,096. The text is 8,191 bytes, far below the byte limit of 1 << 20, so
  // that limit cannot be what stops the scan.
  auto stopped =
      exact_full_text_document(props({{"t", Value::str(text + "b")}}), {"t"}, 1 << 20, none);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), QueryErrorKind::Cancelled);

  // The counter carries across calls of the other exact scan.
  TermFrequencies tf;
  std::string scratch;
  // The first call brings the counter to 4,095 and passes. The next segment holds two pairs, and
  // its first one reaches 4,096, so the check falls inside a segment.
  uint32_t counter = 4094;
  EXPECT_TRUE(count_segment_tokens_for_hits("a", false, scratch, counter, tf));
  EXPECT_EQ(counter, 4095u);
  auto hit = count_segment_tokens_for_hits("\u6771\u4eac\u90fd", true, scratch, counter, tf);
  ASSERT_FALSE(hit);
  EXPECT_EQ(hit.error().kind(), QueryErrorKind::Cancelled);
}

TEST(ExactFallback, frequency_saturates) {
  TermFrequencies tf{{"a", std::numeric_limits<uint32_t>::max()}};
  std::string scratch;
  uint32_t counter = 0;
  auto n = count_segment_tokens_for_hits("A", false, scratch, counter, tf);
  ASSERT_TRUE(n);
  // The return value counts the tokens of this segment, here the lower-cased A, and is not
  // affected by the frequency already being full.
  EXPECT_EQ(*n, 1u);
  // One more would wrap the 32-bit count to 0 and make the most frequent term look absent; it
  // stays at the maximum instead.
  EXPECT_EQ(tf["a"], std::numeric_limits<uint32_t>::max());
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
