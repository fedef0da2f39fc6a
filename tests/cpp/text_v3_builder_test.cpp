/*
 * Exercises the text segment builder end to end and the occurrence buffer on its own. Most builder
 * tests push nodes in ascending id order, call finish once, then read the handed-over file back
 * through decode_segment, which checks checksums, offsets and block references as it goes. The
 * decoded postings are compared with known bytes or with a model computed straight from
 * tokenize_text, so the builder's sorting, spilling and merging have no part in the expected
 * answer. Budgets are chosen so that a given number of occurrences fits, which makes the spill and
 * merge counts in the stats predictable.
 */
#include "storage/sst/text/v3_external/text_v3_builder.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/crc32.h"
#include "storage/sst/search_delta/zstd_block.h"
#include "storage/sst/text/v3/format.h"
#include "storage/text/tokenizer.h"
#include "support/resident_memory.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using text_v3::BlockRef;
using text_v3::Footer;
using text_v3::Posting;
using text_v3::TermEntry;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kLargeBudget = uint64_t{64} << 20;
constexpr uint32_t kLabel = 3;

// Ids grow with n, which matters because push_node accepts only strictly ascending ids. The tests
// number nodes from 1 while the document table counts from 0, so document d belongs to node(d +
// 1).
NodeId node(uint32_t n) { return NodeId::from_halves(0, n); }

// A labelled node belongs to the index if it carries kLabel; one without labels is matched by the
// "Doc" string instead. The order of "title" and "body" fixes the order in which their texts are
// joined, and so the token positions.
TextV3BuilderConfig config(uint64_t budget, std::optional<std::filesystem::path> dir = {}) {
  return {"idx", "Doc", {"title", "body"}, kLabel, budget, std::move(dir)};
}

ValueMap body(std::string text) { return {{"body", Value::str(std::move(text))}}; }

// A decoded segment, read back with the format's own decoders.
struct Segment {
  Bytes bytes;
  Footer footer;
  std::vector<text_v3::DocumentTableEntry> documents;
  std::vector<std::vector<TermEntry>> dictionary_blocks;
  std::map<std::string, std::vector<Posting>> postings;
  std::map<std::string, std::vector<std::vector<Posting>>> blocks;  // per term, per block
  std::vector<Bytes> raw_posting_blocks;                            // in object order
  uint64_t posting_region_start = 0;
};

// Fetches one compressed block and decompresses it with its length and checksum verified. A failed
// read is recorded and yields empty bytes: the helper returns a value, so it has to use EXPECT,
// since gtest's fatal assertions compile only in functions returning void.
Bytes read_block(const Bytes& object, const BlockRef& ref) {
  EXPECT_LE(ref.offset + ref.stored_len, object.size());
  const SearchBlockRef search{ref.offset, ref.stored_len, ref.raw_len, ref.crc32, 0};
  auto raw = read_checked_zstd_block(ByteView(object.data() + ref.offset, ref.stored_len), search,
                                     "block", kTextV3BlockLimits);
  EXPECT_TRUE(raw) << raw.error().to_string();
  return raw ? *raw : Bytes{};
}

// Walks the object from its end: the fixed 20-byte tail gives the footer's length and checksum,
// the footer gives the dictionary blocks, and their entries lead to the posting blocks. Any
// reference that disagrees with what it points at is reported on the way, so every test that
// decodes a segment also gets these consistency checks.
Segment decode_segment(Bytes bytes) {
  Segment s;
  s.bytes = std::move(bytes);
  const Bytes& b = s.bytes;
  // The magic (8 bytes) and the tail (20 bytes) are the least an object can hold. The reads at
  // both ends below depend on this size.
  EXPECT_GE(b.size(), 28u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "TAVRFT03");
  auto tail = text_v3::check_text_v3_trailer(ByteView(b.data() + b.size() - 20, 20));
  EXPECT_TRUE(tail);
  // The footer sits directly before the tail, so its start can only be computed backwards from the
  // end of the object.
  const uint64_t footer_start = b.size() - 20 - tail->footer_len;
  const ByteView footer_bytes(b.data() + footer_start, tail->footer_len);
  EXPECT_EQ(crc32(footer_bytes), tail->footer_crc32);
  auto footer = text_v3::decode_text_v3_footer(footer_bytes);
  EXPECT_TRUE(footer) << footer.error().to_string();
  s.footer = *footer;
  for (uint32_t d = 0; d < s.footer.doc_count; ++d) {
    // Entries have a fixed 20 bytes, a 16-byte node id and a 4-byte length, so document d starts
    // at 8 + 20 * d. Document 2, for example, is at byte 48.
    s.documents.push_back(text_v3::DocumentTableEntry::decode(b.data() + 8 + 20 * d));
  }
  s.posting_region_start = 8 + 20 * uint64_t{s.footer.doc_count};
  // Starts where the document table ends and moves past each posting block in turn, so a gap, an
  // overlap or a block out of term order shows up as a wrong offset.
  uint64_t expected_offset = s.posting_region_start;
  std::vector<BlockRef> posting_refs;
  for (const auto& d : s.footer.dictionary_blocks) {
    auto entries = text_v3::decode_text_v3_dictionary_block(ByteView(read_block(b, d.block)));
    EXPECT_TRUE(entries) << entries.error().to_string();
    // The footer repeats the first and last term of each dictionary block. They must be the real
    // ends of the block, because a lookup by term range would otherwise choose the wrong one.
    EXPECT_EQ(entries->front().term, d.first_term);
    EXPECT_EQ(entries->back().term, d.last_term);
    s.dictionary_blocks.push_back(*entries);
    for (const auto& e : *entries) {
      for (const auto& ref : e.posting_blocks) {
        // Posting blocks lie back to back in term order.
        EXPECT_EQ(ref.block.offset, expected_offset) << e.term;
        expected_offset = ref.block.offset + ref.block.stored_len;
        const Bytes raw = read_block(b, ref.block);
        s.raw_posting_blocks.push_back(raw);
        auto postings = text_v3::decode_text_v3_posting_block(ByteView(raw), s.footer.doc_count);
        EXPECT_TRUE(postings) << postings.error().to_string();
        // Postings inside a block ascend by document, so its first and last postings bound the
        // range that the reference announces.
        EXPECT_EQ(ref.first_doc, postings->front().document);
        EXPECT_EQ(ref.last_doc, postings->back().document);
        s.blocks[e.term].push_back(*postings);
        // Joins the term's blocks into one list while s.blocks keeps them apart, so tests can
        // check both the content and where it was split.
        for (auto& p : *postings) s.postings[e.term].push_back(p);
      }
      // The document frequency counts postings over all blocks of the term, so it can be compared
      // only after the inner loop has collected them.
      EXPECT_EQ(e.doc_freq, s.postings[e.term].size());
    }
  }
  return s;
}

Bytes read_all(ScratchFile& file, uint64_t length) {
  Bytes out(length);
  EXPECT_TRUE(file.read_exact(out.data(), out.size()));
  return out;
}

// Builds a segment of documents 1..n with the given body texts.
std::optional<Segment> build(const std::vector<std::string>& texts, uint64_t budget,
                             TextV3BuildStats* stats = nullptr) {
  // No directory is passed, so where the spool files go is left to the builder.
  auto builder = TextV3ExternalBuilder::create(config(budget));
  EXPECT_TRUE(builder);
  for (size_t i = 0; i < texts.size(); ++i) {
    // The node carries kLabel, so the empty fallback label plays no part in whether it is indexed.
    auto pushed = builder->push_node(node(static_cast<uint32_t>(i + 1)),
                                     std::vector<uint32_t>{kLabel}, body(texts[i]), "");
    EXPECT_TRUE(pushed) << pushed.error().to_string();
  }
  // finish is called on an rvalue and uses the builder up; nothing may be pushed after it.
  auto artifact = std::move(*builder).finish();
  EXPECT_TRUE(artifact) << artifact.error().to_string();
  // Two layers are tested: the outer one is failure, the inner one is a successful build that had
  // no document and so made no object. Both return nullopt here, but only a failure is reported by
  // the EXPECT above.
  if (!artifact || !*artifact) return std::nullopt;
  TextV3Artifact& a = **artifact;
  if (stats) *stats = a.stats;
  EXPECT_EQ(*a.file.file_size(), a.length);
  // The file is handed over at offset 0: reading from it starts at the magic.
  Segment s = decode_segment(read_all(a.file, a.length));
  EXPECT_EQ(a.length, s.bytes.size());
  // Each text must have become a document, including those without a single token, since an empty
  // string property still counts as indexed text.
  EXPECT_EQ(a.document_count, texts.size());
  EXPECT_EQ(a.smallest_node_id, node(1));
  EXPECT_EQ(a.largest_node_id, node(static_cast<uint32_t>(texts.size())));
  EXPECT_EQ(a.term_count, s.footer.term_count);
  EXPECT_EQ(a.total_tokens, s.footer.total_len);
  return s;
}

// term -> (document -> positions), from the tokenizer.
std::map<std::string, std::map<uint32_t, std::vector<uint32_t>>> model_of(
    const std::vector<std::string>& texts) {
  // Both map levels are sorted, terms by bytes and documents by ordinal, which is the order in
  // which the segment stores them. That lets expect_matches_model walk the two side by side.
  std::map<std::string, std::map<uint32_t, std::vector<uint32_t>>> model;
  for (uint32_t d = 0; d < texts.size(); ++d) {
    const auto tokens = tokenize_text(texts[d]);
    for (uint32_t p = 0; p < tokens.size(); ++p) model[tokens[p]][d].push_back(p);
  }
  return model;
}

// Compares the whole decoded segment with the tokenizer's model. Equal term counts plus finding
// each model term prove that the term sets are the same, so an extra term cannot slip through. An
// ASSERT here ends only this helper, and the calling test carries on.
void expect_matches_model(const Segment& s, const std::vector<std::string>& texts) {
  const auto model = model_of(texts);
  ASSERT_EQ(s.postings.size(), model.size());
  EXPECT_EQ(s.footer.term_count, model.size());
  uint64_t total = 0;
  for (uint32_t d = 0; d < texts.size(); ++d) {
    EXPECT_EQ(s.documents[d].node_id, node(d + 1));
    EXPECT_EQ(s.documents[d].length, tokenize_text(texts[d]).size());
    total += s.documents[d].length;
  }
  EXPECT_EQ(s.footer.total_len, total);
  for (const auto& [term, docs] : model) {
    auto it = s.postings.find(term);
    ASSERT_NE(it, s.postings.end()) << term;
    ASSERT_EQ(it->second.size(), docs.size()) << term;
    size_t i = 0;
    for (const auto& [doc, positions] : docs) {
      // The index moves in step with the sorted documents of the model, so a posting out of
      // document order fails here even if the set of postings is right.
      const Posting& p = it->second[i++];
      EXPECT_EQ(p.document, doc);
      EXPECT_EQ(p.positions, positions);
      EXPECT_EQ(p.term_frequency, positions.size());
      EXPECT_EQ(p.document_length, s.documents[doc].length);
    }
  }
}

// Produces a repeatable corpus, since one seed always gives the same texts within a build. Texts
// have 0 to 29 words, so some are empty, and the vocabulary mixes upper case, non-Latin scripts,
// punctuation and an empty word to reach the tokenizer's edge cases.
std::vector<std::string> random_corpus(uint32_t seed, size_t documents) {
  std::mt19937 rng(seed);
  const std::vector<std::string> words = {
      "alpha", "beta", "gamma", "delta", "Epsilon", "zeta", "eta", "theta", "iota", "kappa",
      "北京大学", "λόγος", "ΣΊΣΥΦΟΣ", "x", "yy", "a-b", "9", "",
      // Long terms sharing their first eight bytes.
      "internationalization", "internationalism", "internationalist", "internat", "interna"};
  std::vector<std::string> texts;
  for (size_t d = 0; d < documents; ++d) {
    std::string t;
    const size_t n = rng() % 30;
    for (size_t i = 0; i < n; ++i) t += words[rng() % words.size()] + (rng() % 3 ? " " : ", ");
    texts.push_back(t);
  }
  return texts;
}

TEST(TextV3Builder, one_document_example) {
  auto s = build({"Hello, world!"}, kLargeBudget);
  ASSERT_TRUE(s);
  const Bytes& b = s->bytes;
  EXPECT_EQ(s->documents, (std::vector<text_v3::DocumentTableEntry>{{node(1), 2}}));
  ASSERT_EQ(s->raw_posting_blocks.size(), 2u);
  // Count 1, document 0, term frequency 1, document length 2, one position, position 0. The block
  // of "world" differs only in its last byte, position 1.
  EXPECT_EQ(s->raw_posting_blocks[0], (Bytes{1, 0, 1, 2, 1, 0}));
  EXPECT_EQ(s->raw_posting_blocks[1], (Bytes{1, 0, 1, 2, 1, 1}));
  ASSERT_EQ(s->dictionary_blocks.size(), 1u);
  const auto& entries = s->dictionary_blocks[0];
  ASSERT_EQ(entries.size(), 2u);
  // Postings begin right after the 8-byte magic and a single 20-byte table entry.
  EXPECT_EQ(entries[0].posting_blocks[0].block.offset, 28u);
  // An 8-byte entry count plus two entries of 61 bytes. Each entry is an 8-byte term length, 5
  // term bytes, a 4-byte document frequency, an 8-byte reference count and one 36-byte posting
  // block reference.
  EXPECT_EQ(s->footer.dictionary_blocks[0].block.raw_len, 130u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.encoded_size(), 61u);
    EXPECT_EQ(e.doc_freq, 1u);
    const auto& ref = e.posting_blocks.at(0);
    EXPECT_EQ(std::tie(ref.first_doc, ref.last_doc, ref.max_tf, ref.min_doc_len),
              std::make_tuple(0u, 0u, 1u, 2u));
  }
  Footer expected;
  expected.doc_count = 1;
  expected.total_len = 2;
  expected.doc_table_len = 20;
  expected.term_count = 2;
  expected.min_node_id = expected.max_node_id = node(1);
  // The block reference is copied from the decoded footer because the stored length depends on how
  // well zstd compresses the block, which the test should not fix.
  expected.dictionary_blocks = {{"hello", "world", s->footer.dictionary_blocks[0].block}};
  EXPECT_EQ(s->footer, expected);
  const Bytes footer = text_v3::encode_text_v3_footer(expected);
  EXPECT_EQ(footer.size(), 124u);
  // Object: magic, table, postings, dictionary, footer, tail, with no gaps.
  const auto& dict = s->footer.dictionary_blocks[0].block;
  const auto& world = entries[1].posting_blocks[0].block;
  EXPECT_EQ(dict.offset, world.offset + world.stored_len);
  EXPECT_EQ(b.size(), dict.offset + dict.stored_len + 124 + 20);
  // The last 144 bytes are the 124-byte footer followed by the 20-byte tail. Encoding the expected
  // footer again and comparing bytes also catches a field that the decoder would read back wrongly
  // in the same way as it was written.
  EXPECT_EQ(Bytes(b.end() - 144, b.end() - 20), footer);
  const auto tail = text_v3::Tail{124, crc32(ByteView(footer.data(), footer.size()))}.encode();
  EXPECT_EQ(Bytes(b.end() - 20, b.end()), Bytes(tail.begin(), tail.end()));
}

// The budget may change how often the builder spills, never what it writes. An occurrence is
// charged 40 bytes plus its term, so 600 bytes hold at most 14 of them (14 * 41 = 574), and the
// small build has to go through many runs and merges.
TEST(TextV3Builder, tiny_and_large_budgets_give_identical_objects) {
  const auto texts = random_corpus(7, 300);
  TextV3BuildStats tiny_stats, large_stats;
  auto tiny = build(texts, 600, &tiny_stats);
  auto large = build(texts, kLargeBudget, &large_stats);
  ASSERT_TRUE(tiny && large);
  EXPECT_EQ(tiny->bytes, large->bytes);
  expect_matches_model(*large, texts);
  EXPECT_GT(tiny_stats.runs_spilled, 8u);
  // Each merge joins two runs into one, so bringing n runs down to a single one takes at least n -
  // 1 merges.
  EXPECT_GE(tiny_stats.run_merges, tiny_stats.runs_spilled - 1);
  EXPECT_LE(tiny_stats.peak_buffer_bytes, 600u);
  // Even a build that fits in memory spills once, when finish writes the buffer out as its only
  // run. With nothing to join it to, no merge takes place.
  EXPECT_EQ(large_stats.runs_spilled, 1u);
  EXPECT_EQ(large_stats.run_merges, 0u);
  EXPECT_LE(large_stats.peak_buffer_bytes, kLargeBudget);
  EXPECT_GT(large_stats.bytes_spooled, 0u);
}

TEST(TextV3Builder, dictionary_blocks_hold_128_terms) {
  for (size_t terms : {128u, 129u}) {
    std::string text;
    // Numbers from 1000 keep all terms at four digits, so their byte order equals their numeric
    // order and each is distinct. The 129th term, t1128, is the one that opens a second block.
    for (size_t i = 0; i < terms; ++i) text += "t" + std::to_string(1000 + i) + " ";
    auto s = build({text}, kLargeBudget);
    ASSERT_TRUE(s);
    const size_t blocks = terms == 128 ? 1 : 2;
    ASSERT_EQ(s->dictionary_blocks.size(), blocks) << terms;
    EXPECT_EQ(s->dictionary_blocks[0].size(), 128u);
    if (blocks == 2) {
      EXPECT_EQ(s->dictionary_blocks[1].size(), 1u);
    }
    EXPECT_EQ(s->footer.term_count, terms);
    expect_matches_model(*s, {text});
  }
}

TEST(TextV3Builder, posting_blocks_hold_256_postings) {
  for (size_t docs : {256u, 257u}) {
    std::vector<std::string> texts(docs, "common word");
    texts[5] = "common common";
    auto s = build(texts, kLargeBudget);
    ASSERT_TRUE(s);
    const auto& blocks = s->blocks["common"];
    // A block closes at 256 postings and a second one is opened only when another posting arrives,
    // so exactly 256 documents must not leave an empty block behind.
    ASSERT_EQ(blocks.size(), docs == 256 ? 1u : 2u) << docs;
    EXPECT_EQ(blocks[0].size(), 256u);
    if (docs == 257) {
      ASSERT_EQ(blocks[1].size(), 1u);
      // The second block's first document is absolute: varint 256 after the count.
      const Bytes& raw = s->raw_posting_blocks[1];
      EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 3), (Bytes{1, 0x80, 0x02}));
    }
    // The repeated word: one posting with two positions.
    EXPECT_EQ(s->postings["common"][5].positions, (std::vector<uint32_t>{0, 1}));
    const auto& ref = s->dictionary_blocks[0][0].posting_blocks[0];
    // Document 5 repeats the word, so the block's maximum term frequency is 2 although the other
    // 255 postings have 1.
    EXPECT_EQ(ref.max_tf, 2u);
    expect_matches_model(*s, texts);
  }
}

TEST(TextV3Builder, repeated_word_is_one_posting) {
  auto s = build({"a b x c d e f x"}, kLargeBudget);
  ASSERT_TRUE(s);
  // Terms a b c d e f x: the seventh block is x's.
  ASSERT_EQ(s->raw_posting_blocks.size(), 7u);
  // One record for document 0 with frequency 2 and length 8, then two positions: 2 as it stands
  // and 7 as the distance 5 from it.
  EXPECT_EQ(s->raw_posting_blocks[6], (Bytes{1, 0, 2, 8, 2, 2, 5}));
}

// A posting whose positions, and a term whose block references, outgrow
// the spools' memory buffers: both pass through the spool files.
TEST(TextV3Builder, spools_past_their_memory_buffers) {
  std::vector<std::string> texts(120'000, "w");
  std::string many;
  for (int i = 0; i < 20'000; ++i) many += "w ";
  texts[1] = many;
  auto s = build(texts, kLargeBudget);
  ASSERT_TRUE(s);
  // 120,000 postings fill 468 blocks of 256 and leave 192 for the last one, so the rounded-up
  // quotient is 469.
  EXPECT_EQ(s->blocks["w"].size(), (120'000 + 255) / 256);
  EXPECT_EQ(s->postings["w"][1].positions.size(), 20'000u);
  expect_matches_model(*s, texts);
}

TEST(TextV3Builder, all_empty_documents_keep_their_table) {
  auto s = build({"", "!!", "   "}, kLargeBudget);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->footer.doc_count, 3u);
  EXPECT_EQ(s->footer.term_count, 0u);
  EXPECT_TRUE(s->footer.dictionary_blocks.empty());
  EXPECT_EQ(s->documents.size(), 3u);
  EXPECT_EQ(s->documents[2], (text_v3::DocumentTableEntry{node(3), 0}));
  // Magic, table, footer and tail: no postings and no dictionary.
  EXPECT_EQ(s->bytes.size(), 8 + 60 + text_v3::kFooterFixedBytes + 20);
}

TEST(TextV3Builder, no_document_gives_no_object) {
  auto builder = TextV3ExternalBuilder::create(config(kLargeBudget));
  ASSERT_TRUE(builder);
  // The "Doc" fallback would match, but it is consulted only for nodes without labels. This node
  // has label 9, so it is skipped without an error.
  ASSERT_TRUE(builder->push_node(node(1), std::vector<uint32_t>{9}, body("other label"), "Doc"));
  auto artifact = std::move(*builder).finish();
  ASSERT_TRUE(artifact);
  EXPECT_FALSE(artifact->has_value());
}

// The table covers the two membership rules and the text rule. A node with labels must carry the
// builder's label id, so it can never match when the builder has none; a node without labels must
// match by the fallback string. It then needs an indexed property that is a string: numbers and
// lists of strings don't count, but an empty string does.
TEST(TextV3Builder, membership_and_document_text) {
  struct Case {
    const char* name;
    std::optional<uint32_t> builder_label;
    std::vector<uint32_t> labels;
    const char* fallback;
    ValueMap properties;
    bool adds;
  };
  const ValueMap text = body("words");
  const std::vector<Case> cases = {
      {"has the label", kLabel, {1, kLabel}, "", text, true},
      {"other labels only", kLabel, {1, 2}, "Doc", text, false},
      {"no labels, fallback matches", kLabel, {}, "Doc", text, true},
      {"no labels, fallback differs", kLabel, {}, "Other", text, false},
      {"no label id, fallback matches", std::nullopt, {}, "Doc", text, true},
      {"no label id, labelled node", std::nullopt, {kLabel}, "Doc", text, false},
      {"no string property",
       kLabel,
       {kLabel},
       "",
       {{"title", Value::i64(4)}, {"body", Value::list({Value::str("x")})}},
       false},
      {"unindexed string", kLabel, {kLabel}, "", {{"other", Value::str("x")}}, false},
      {"empty string", kLabel, {kLabel}, "", body(""), true},
  };
  for (const auto& c : cases) {
    auto cfg = config(kLargeBudget);
    cfg.label_id = c.builder_label;
    auto builder = TextV3ExternalBuilder::create(cfg);
    ASSERT_TRUE(builder);
    ASSERT_TRUE(builder->push_node(node(1), c.labels, c.properties, c.fallback)) << c.name;
    EXPECT_EQ(builder->document_count(), c.adds ? 1u : 0u) << c.name;
  }

  // Title and body join in the index's order, one space apart.
  auto builder = TextV3ExternalBuilder::create(config(kLargeBudget));
  ASSERT_TRUE(builder);
  ASSERT_TRUE(
      builder->push_node(node(1), std::vector<uint32_t>{kLabel},
                         {{"body", Value::str("big World")}, {"title", Value::str("Hello")}}, ""));
  auto artifact = std::move(*builder).finish();
  ASSERT_TRUE(artifact && *artifact);
  auto s = decode_segment(read_all((*artifact)->file, (*artifact)->length));
  EXPECT_EQ(s.documents[0].length, 3u);
  EXPECT_EQ(s.postings["hello"][0].positions, std::vector<uint32_t>{0});
  EXPECT_EQ(s.postings["big"][0].positions, std::vector<uint32_t>{1});
  EXPECT_EQ(s.postings["world"][0].positions, std::vector<uint32_t>{2});
}

TEST(TextV3Builder, failed_push_poisons) {
  auto builder = TextV3ExternalBuilder::create(config(kLargeBudget));
  ASSERT_TRUE(builder);
  const std::vector<uint32_t> labels = {kLabel};
  ASSERT_TRUE(builder->push_node(node(2), labels, body("a"), ""));
  // Repeating id 2 breaks the strict order, which rejects equal ids as well as smaller ones.
  auto again = builder->push_node(node(2), labels, body("b"), "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(),
            "precondition failed: text external builder requires strictly ascending NodeIds");
  // Id 3 would be in order after 2, so this error can come only from the poisoned state left by
  // the previous push.
  auto later = builder->push_node(node(3), labels, body("c"), "");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().to_string(),
            "precondition failed: text external builder is poisoned by an earlier push failure");
  // Nodes outside the index still pass.
  EXPECT_TRUE(builder->push_node(node(4), std::vector<uint32_t>{8}, body("d"), ""));
  auto finished = std::move(*builder).finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().to_string(),
            "precondition failed: cannot finish a poisoned text external builder");
}

TEST(TextV3Builder, budget_below_one_occurrence_fails_the_push) {
  // "hello" is charged 40 + 5 = 45 bytes, one more than the budget. Spilling cannot help, as the
  // single record would not fit even an empty buffer.
  auto builder = TextV3ExternalBuilder::create(config(44));
  ASSERT_TRUE(builder);
  auto pushed = builder->push_node(node(1), std::vector<uint32_t>{kLabel}, body("hello"), "");
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().to_string(),
            "precondition failed: one text occurrence requires 45 logical bytes, exceeding "
            "TAVRIN_INDEX_BUILD_MEMORY_BYTES=44");
  EXPECT_TRUE(builder->poisoned());

  auto zero = TextV3ExternalBuilder::create(config(0));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(),
            "precondition failed: text external build memory budget must be greater than zero");
}

// A budget of exactly three one-byte records: every fourth occurrence spills.
TEST(TextV3Builder, spills_carry_like_a_binary_counter) {
  auto builder = TextV3ExternalBuilder::create(config(3 * 41));
  ASSERT_TRUE(builder);
  const std::vector<uint32_t> labels = {kLabel};
  ASSERT_TRUE(builder->push_node(node(1), labels, body("a b c"), ""));
  EXPECT_EQ(builder->stats().runs_spilled, 0u);
  // Three records of 41 bytes fill the budget exactly. Reaching the limit doesn't spill; only a
  // record that would pass it does.
  EXPECT_EQ(builder->buffer().current_bytes(), 123u);
  ASSERT_TRUE(builder->push_node(node(2), labels, body("d"), ""));
  EXPECT_EQ(builder->stats().runs_spilled, 1u);
  // The buffer was emptied before "d" was stored, so it holds just that one record.
  EXPECT_EQ(builder->buffer().current_bytes(), 41u);
  ASSERT_TRUE(builder->push_node(node(3), labels, body("e f g h i j k l m n o"), ""));
  // After "d", the records e and f fill the buffer again, and then g, j and m each force a spill,
  // making four in all. The records m, n and o stay in memory.
  EXPECT_EQ(builder->stats().runs_spilled, 4u);
  EXPECT_EQ(builder->stats().run_merges, 3u);
  // Runs carry like binary digits. The second run joins the first (1 merge), the third waits at
  // level 0, and the fourth joins it and then the pair above (2 more merges). Four runs are binary
  // 100, so only level 2 is occupied.
  EXPECT_EQ(builder->buffer().occupied_levels(), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(builder->stats().peak_buffer_bytes, 123u);
}

// The builder's files live in the directory it is given.
TEST(TextV3Builder, spool_files_stay_in_the_given_directory) {
  // The process id keeps test processes running at the same time from counting or removing each
  // other's files.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tavrin_text_v3_spool_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Counts open descriptors rather than directory entries. Linux shows an unlinked but open file
  // by its old path with a suffix, so matching on the leading directory finds it even when the
  // directory listing is empty. Links that can't be read are skipped.
  auto open_in_dir = [&] {
    size_t n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
      if (!ec && target.rfind(dir.string() + "/", 0) == 0) ++n;
    }
    return n;
  };
  {
    // Two records of 41 bytes fit into 100, so "c" already forces a run into the directory.
    auto builder = TextV3ExternalBuilder::create(config(100, dir));
    ASSERT_TRUE(builder);
    ASSERT_TRUE(builder->push_node(node(1), std::vector<uint32_t>{kLabel}, body("a b c d e"), ""));
    EXPECT_GE(builder->stats().runs_spilled, 1u);
    EXPECT_GE(open_in_dir(), 2u);  // the output and at least one run
    auto artifact = std::move(*builder).finish();
    ASSERT_TRUE(artifact && *artifact);
    EXPECT_EQ(open_in_dir(), 1u);  // only the handed-over object
  }
  EXPECT_EQ(open_in_dir(), 0u);
  std::filesystem::remove_all(dir);
}

// What the process may add besides the budget: the test's own document
// text, the tokenizer's scratch, run reader and writer buffers, zstd
// contexts and the first touch of their code pages.
constexpr uint64_t kResidentSlack = uint64_t{8} << 20;

// Physical memory: the resident set grows by at most the budget plus that
// slack over a whole build (pushes, spills, merges, finish). Each case
// fills its buffer twice and then some, so runs are merged along the way
// and at the end.
TEST(TextV3Builder, resident_memory_stays_within_the_budget) {
  if (testing::kSanitizedHeap) GTEST_SKIP() << "a sanitizer's allocator keeps its own pages";
  struct Case {
    uint64_t budget;
    uint32_t documents;
  };
  for (const Case& c : {Case{uint64_t{16} << 20, 10'000}, Case{uint64_t{64} << 20, 40'000}}) {
    SCOPED_TRACE(c.budget);
    std::mt19937_64 rng(7);
    // Freed heap pages would serve the build unseen: give them back first.
    malloc_trim(0);
    const uint64_t before = testing::resident().now;
    // A peak well above the current size, by more than 1 MiB, means the reset had no effect and
    // the old peak would be mistaken for growth. The test is skipped then.
    if (!testing::reset_resident_peak() || testing::resident().peak > before + (1 << 20))
      GTEST_SKIP() << "the peak resident set cannot be reset here";
    auto builder = TextV3ExternalBuilder::create(config(c.budget));
    ASSERT_TRUE(builder);
    // Documents made on the fly, so the input holds no memory.
    std::string text;
    for (uint32_t i = 0; i < c.documents; ++i) {
      text.clear();
      // Terms have 2 to 6 bytes, so a record costs at most 46. The small case pushes a million of
      // them, close to 46 million bytes, which is about 2.7 times its 16 MiB budget; the large
      // case scales both by four.
      for (int w = 0; w < 100; ++w) text += "w" + std::to_string(rng() % 50'000) + " ";
      auto pushed = builder->push_node(node(i + 1), std::vector<uint32_t>{kLabel}, body(text), "");
      ASSERT_TRUE(pushed) << pushed.error().to_string();
    }
    EXPECT_GE(builder->stats().runs_spilled, 2u);
    auto artifact = std::move(*builder).finish();
    ASSERT_TRUE(artifact && *artifact) << (artifact ? "" : artifact.error().to_string());
    // Two spills while pushing and the rest of the buffer at finish make at least three runs, and
    // joining three takes two merges.
    EXPECT_GE((*artifact)->stats.run_merges, 2u);
    const uint64_t peak = testing::resident().peak;
    // The subtraction is guarded because both values are unsigned and a peak below the start would
    // wrap to a huge growth.
    const uint64_t growth = peak > before ? peak - before : 0;
    std::cout << "budget " << (c.budget >> 20) << " MiB: resident growth " << (growth >> 10)
              << " KiB\n";
    EXPECT_LE(growth, c.budget + kResidentSlack);
  }
}

// What the buffer allocates stays within what it charges, give or take one
// slot chunk and one term chunk: for short terms, for long ones that leave
// the end of many shared chunks unused, and for those that get a block of
// their own (4029 bytes and the length would leave most of a term's size
// unused at the end of each shared chunk). A spill gives all of it back.
TEST(OccurrenceBuffer, allocates_within_its_charge_and_spills_release_it) {
  // 81,920 bytes for the slots plus 262,144 for the terms, 344,064 in all. A chunk is allocated
  // whole while records are charged one by one, so the newest chunk of each kind may be mostly
  // unused.
  constexpr uint64_t kOneChunkEach = 4096 * 20 + 256 * 1024;
  struct Case {
    size_t length;
    uint64_t budget;
  };
  for (const Case& c : {Case{1, 1 << 20}, Case{7, 1 << 20}, Case{100, 1 << 20},
                        Case{2000, 64 << 20}, Case{4029, 64 << 20}, Case{5000, 1 << 20}}) {
    SCOPED_TRACE(c.length);
    OccurrenceBuffer buffer(c.budget, std::nullopt);
    TextV3BuildStats stats;
    uint64_t most = 0;
    for (uint32_t i = 0; stats.runs_spilled < 2; ++i) {
      std::string term = std::to_string(i);
      // For length 1 only the first digit survives, so terms repeat often. That is allowed, since
      // i / 50 and i % 50 give each occurrence its own document and position.
      term.resize(c.length, 'x');
      ASSERT_TRUE(buffer.push_occurrence(term, i / 50, i % 50, 50, stats));
      ASSERT_LE(buffer.allocated_bytes(), buffer.current_bytes() + kOneChunkEach);
      most = std::max(most, buffer.allocated_bytes());
    }
    EXPECT_GT(most, c.budget / 3);  // the buffer did fill
    // The record that set off the second spill is still in the buffer, so this third spill has
    // something to write and release.
    ASSERT_TRUE(buffer.spill_occurrence_run(stats));
    EXPECT_EQ(buffer.allocated_bytes(), 0u);
    EXPECT_EQ(buffer.current_bytes(), 0u);
  }
}

// A spill writes its run in (term, document, position) order: terms by
// unsigned bytes, a proper prefix first, however long the prefix two terms
// share, whatever order they came in.
TEST(OccurrenceBuffer, spill_writes_the_run_order) {
  const std::string long_prefix(70, 'q');
  // Many terms agree in their first eight bytes or differ right at the eighth, and some share 16
  // or 70. Bytes above 0x7F, such as 0xC3, must sort after ASCII letters, so "yz" precedes the
  // term with 0xC3 in second place; a comparison of signed bytes would reverse them.
  const std::vector<std::string> terms = {"zz",
                                          "\xc3\xa9",
                                          "abcdefgh",
                                          "abcdefghi",
                                          "abcdefgi",
                                          "abcdefgh\xc3\xa9",
                                          "a",
                                          "",
                                          "ab",
                                          "abcdefghijklmnopq",
                                          "abcdefghijklmnopr",
                                          "abcdefghijklmnop",
                                          "yz",
                                          "y\xc3\xa9",
                                          "xxxxxxxxz",
                                          "xxxxxxx\xc3\xa9",
                                          long_prefix + "b",
                                          long_prefix,
                                          long_prefix + "a"};
  OccurrenceBuffer buffer(1 << 20, std::nullopt);
  TextV3BuildStats stats;
  std::vector<OccurrenceRecord> expected;
  for (uint32_t document = 0; document < 3; ++document) {
    for (uint32_t p = 0; p < terms.size(); ++p) {
      // Every term at four positions of each document, in no particular order.
      const std::string& term = terms[(p * 7 + document) % terms.size()];
      for (uint32_t at = 4 * p; at < 4 * p + 4; ++at) {
        ASSERT_TRUE(buffer.push_occurrence(term, document, at, 80, stats));
        expected.push_back({term, document, at, 80});
      }
    }
  }
  ASSERT_TRUE(buffer.spill_occurrence_run(stats));
  // All 228 records fit into the budget, so the explicit spill made the only run and this returns
  // it without merging anything.
  auto run = buffer.merge_levels(stats);
  ASSERT_TRUE(run && *run);
  auto reader = OccurrenceRunReader::open(std::move(**run), 1 << 20);
  ASSERT_TRUE(reader);
  std::vector<OccurrenceRecord> got;
  for (;;) {
    auto r = reader->next();
    ASSERT_TRUE(r) << r.error().to_string();
    // An empty value marks the end of the run, whereas a read error is caught by the assertion
    // before it.
    if (!*r) break;
    got.push_back(**r);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
}

// One term twice at one position of one document is the tokenizer's fault,
// among a few occurrences, among many of one term and among many long
// terms that differ only at their end.
TEST(OccurrenceBuffer, duplicate_occurrence_fails_the_spill) {
  const std::string long_term(100, 'q');
  struct Case {
    std::string term;
    uint32_t others;  // distinct occurrences pushed besides the pair
  };
  for (const Case& c : {Case{"b", 2}, Case{"b", 200}, Case{long_term, 200}}) {
    SCOPED_TRACE(c.others);
    OccurrenceBuffer buffer(1 << 20, std::nullopt);
    TextV3BuildStats stats;
    ASSERT_TRUE(buffer.push_occurrence(c.term, 1, 0, 500, stats));
    for (uint32_t i = 1; i <= c.others; ++i) {
      // Long terms get one of seven digits at the end, so they agree for 100 bytes and the pair
      // has to be found among neighbours that differ only after that.
      const std::string term = c.term.size() > 8 ? c.term + std::to_string(i % 7) : c.term;
      ASSERT_TRUE(buffer.push_occurrence(term, 1, i, 500, stats));
    }
    ASSERT_TRUE(buffer.push_occurrence(c.term, 1, 0, 500, stats));
    // Both pushes of the pair succeed, because the buffer doesn't compare occurrences as they
    // arrive. Equal records become neighbours only when the spill sorts them, so this is where the
    // error appears.
    auto spilled = buffer.spill_occurrence_run(stats);
    ASSERT_FALSE(spilled);
    EXPECT_EQ(spilled.error().kind(), StorageErrorKind::Invariant);
    EXPECT_EQ(spilled.error().message(),
              "text tokenizer emitted a duplicate term/doc/position occurrence");
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
