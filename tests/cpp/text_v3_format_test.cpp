/*
 * Checks the text segment encoding in memory, without building a file. Known values are encoded,
 * compared with bytes worked out by hand and decoded again; then damaged input is passed to the
 * decoders and the exact error text is compared. The pieces covered are posting blocks, dictionary
 * blocks, the document table entry, the footer and the trailer. Posting blocks use variable-length
 * integers and deltas, while the counts and lengths patched in the other structures are
 * fixed-width and little-endian, so the fault tests can damage them at computed offsets.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/sst/text/v3/format.h"

namespace tavrin::text_v3::TAVRIN_TEST_FILE_NS {
namespace {

using Bytes = std::vector<uint8_t>;

ByteView view(const Bytes& b) { return ByteView(b.data(), b.size()); }

// Only the last of the 16 id bytes is set, which makes the end of the id easy to find in an
// encoded entry.
NodeId node(uint8_t last) {
  NodeId::Bytes b{};
  b[15] = last;
  return NodeId(b);
}

// Turns success into "ok" so that one string comparison covers both outcomes: a decoder that
// wrongly accepts bad input fails with a readable difference.
template <class T>
std::string error_of(const StorageResult<T>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

std::string invariant(std::string_view m) { return "invariant violation: " + std::string(m); }

// The segment of one document whose text tokenizes to 'hello', 'world'.
TEST(TextV3Format, one_document_example_bytes) {
  // The fields are document, term frequency, document length and positions. They are encoded in
  // that order behind the block's record count, with the number of positions written before the
  // positions themselves.
  const Posting hello{0, 1, 2, {0}};
  const Posting world{0, 1, 2, {1}};
  EXPECT_EQ(encode_text_v3_posting_block(std::span(&hello, 1)), (Bytes{1, 0, 1, 2, 1, 0}));
  EXPECT_EQ(encode_text_v3_posting_block(std::span(&world, 1)), (Bytes{1, 0, 1, 2, 1, 1}));

  const PostingBlockRef ref{{28, 15, 6, 0xAABBCCDD}, 0, 0, 1, 2};
  const std::vector<TermEntry> entries = {{"hello", 1, {ref}}, {"world", 1, {ref}}};
  EXPECT_EQ(entries[0].encoded_size(), 61u);
  const Bytes dictionary = encode_text_v3_dictionary_block(entries);
  // An 8-byte count and two entries of 61 bytes. The count is little-endian, so its low byte, 2,
  // comes first.
  EXPECT_EQ(dictionary.size(), 130u);
  EXPECT_EQ(dictionary[0], 2);
  auto decoded = decode_text_v3_dictionary_block(view(dictionary));
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, entries);

  Footer footer;
  footer.doc_count = 1;
  footer.total_len = 2;
  footer.doc_table_len = 20;
  footer.term_count = 2;
  footer.min_node_id = footer.max_node_id = node(7);
  footer.dictionary_blocks = {{"hello", "world", {58, 40, 130, 1}}};
  const Bytes bytes = encode_text_v3_footer(footer);
  EXPECT_EQ(bytes.size(), 124u);
  // The directory entry adds the first and last term, each with an 8-byte length and 5 bytes of
  // text, and then the block reference.
  EXPECT_EQ(bytes.size(), kFooterFixedBytes + 8 + 5 + 8 + 5 + kBlockRefBytes);
  auto back = decode_text_v3_footer(view(bytes));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, footer);

  const DocumentTableEntry entry{node(7), 2};
  const auto table = entry.encode();
  // The id fills bytes 0 to 15 and the document length starts at byte 16, low byte first.
  EXPECT_EQ(table[15], 7);
  EXPECT_EQ(table[16], 2);
  EXPECT_EQ(DocumentTableEntry::decode(table.data()), entry);
}

TEST(TextV3Format, positions_are_stored_as_deltas) {
  const Posting p{3, 3, 9, {0, 5, 6}};
  const Bytes raw = encode_text_v3_posting_block(std::span(&p, 1));
  // Count 1, document 3, frequency 3, length 9, three positions: 0, then 5 - 0 = 5, then 6 - 5 =
  // 1.
  EXPECT_EQ(raw, (Bytes{1, 3, 3, 9, 3, 0, 5, 1}));
  // The second argument is the number of documents. Four makes ordinal 3 the highest that is still
  // accepted.
  auto back = decode_text_v3_posting_block(view(raw), 4);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->at(0), p);
}

TEST(TextV3Format, later_postings_store_document_deltas) {
  const std::vector<Posting> postings = {{2, 1, 4, {3}}, {7, 2, 300, {1, 299}}, {8, 1, 1, {0}}};
  const Bytes raw = encode_text_v3_posting_block(postings);
  // 300 and 298 take two varint bytes each.
  EXPECT_EQ(raw, (Bytes{3, 2, 1, 4, 1, 3, 5, 2, 0xAC, 0x02, 2, 1, 0xAA, 0x02, 1, 1, 1, 1, 0}));
  auto back = decode_text_v3_posting_block(view(raw), 9);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, postings);
}

TEST(TextV3Format, posting_block_faults) {
  // The input stops after the count, so the limit has to be checked before any record is read, or
  // the error would be a truncated varint.
  Bytes too_many = {0x81, 0x02};  // 257
  struct Case {
    const char* name;
    Bytes raw;
    uint64_t doc_count;
    std::string expected;
  };
  // Most inputs break one rule, and the exact message shows which check caught it. Nine varint
  // bytes carry 63 bits, so a tenth may add only the value 1. Four 0x80 bytes and 0x10 make 2^32,
  // just above u32, while four 0xFF and 0x0F make the largest u32, which overflows only when added
  // to an earlier value. Positions must ascend and stay below the document length, so position 2
  // is invalid in a document of length 2.
  const std::vector<Case> cases = {
      {"257 postings", too_many, 10, "text v3 posting block has 257 records, limit is 256"},
      {"empty input", {}, 10, "text v3 varint is truncated"},
      {"truncated varint", {1, 0x80}, 10, "text v3 varint is truncated"},
      {"tenth byte 2",
       {1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02},
       10,
       "text v3 varint overflows u64"},
      {"tenth byte continues",
       {1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0},
       10,
       "text v3 varint overflows u64"},
      {"document beyond the table",
       {1, 10, 1, 2, 1, 0},
       10,
       "text v3 posting document ordinal is invalid"},
      {"zero document delta",
       {2, 1, 1, 2, 1, 0, 0, 1, 2, 1, 0},
       10,
       "text v3 posting document ordinal is invalid"},
      {"document delta above u32",
       {1, 0x80, 0x80, 0x80, 0x80, 0x10, 1, 2, 1, 0},
       10,
       "text v3 document delta exceeds u32"},
      {"document delta overflows",
       {2, 5, 1, 2, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 1, 2, 1, 0},
       10,
       "text v3 document delta overflows"},
      {"term frequency above u32",
       {1, 0, 0x80, 0x80, 0x80, 0x80, 0x10},
       10,
       "text v3 term frequency exceeds u32"},
      {"document length above u32",
       {1, 0, 1, 0x80, 0x80, 0x80, 0x80, 0x10},
       10,
       "text v3 document length exceeds u32"},
      {"zero term frequency",
       {1, 0, 0, 2, 0},
       10,
       "text v3 term frequency/position count is invalid"},
      {"count differs from tf",
       {1, 0, 1, 2, 2, 0, 1},
       10,
       "text v3 term frequency/position count is invalid"},
      {"tf above document length",
       {1, 0, 3, 2, 3, 0, 1, 1},
       10,
       "text v3 term frequency/position count is invalid"},
      {"positions missing",
       {1, 0, 2, 5, 2, 0},
       10,
       "text v3 position count exceeds the remaining posting payload"},
      {"repeated position", {1, 0, 2, 5, 2, 1, 0}, 10, "text v3 posting positions are invalid"},
      {"position at the length", {1, 0, 1, 2, 1, 2}, 10, "text v3 posting positions are invalid"},
      {"position delta above u32",
       {1, 0, 1, 2, 1, 0x80, 0x80, 0x80, 0x80, 0x10},
       10,
       "text v3 position delta exceeds u32"},
      {"position delta overflows",
       {1, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
       10,
       "text v3 position delta overflows"},
      {"trailing byte", {1, 0, 1, 2, 1, 0, 0}, 10, "text v3 posting block has trailing bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(decode_text_v3_posting_block(view(c.raw), c.doc_count)),
              invariant(c.expected))
        << c.name;
  }
}

TEST(TextV3Format, posting_varints_accept_non_minimal_forms) {
  // Document 0 written as two bytes, position 1 as three.
  const Bytes raw = {0x81, 0x00, 0x80, 0x00, 1, 2, 1, 0x81, 0x80, 0x00};
  auto back = decode_text_v3_posting_block(view(raw), 1);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->at(0), (Posting{0, 1, 2, {1}}));
}

TEST(TextV3Format, footer_decode_faults) {
  Footer footer;
  footer.doc_count = 2;
  footer.doc_table_len = 40;
  footer.term_count = 1;
  footer.dictionary_blocks = {{"a", "a", {48, 10, 20, 3}}};
  const Bytes good = encode_text_v3_footer(footer);
  // The undamaged footer has to decode first, so that each failure below is due to its one change.
  ASSERT_TRUE(decode_text_v3_footer(view(good)));

  Bytes extra = good;
  extra.push_back(0);
  Bytes short_by_one(good.begin(), good.end() - 1);
  // A directory count of 2^60 over an otherwise empty directory.
  Bytes huge(good.begin(), good.begin() + kFooterFixedBytes);
  // The directory count occupies the last 8 bytes of the fixed part. The decoder must report the
  // end of input here, not try to make room for 2^60 entries.
  store_le<uint64_t>(huge.data() + kFooterFixedBytes - 8, uint64_t{1} << 60);
  Bytes bad_utf8 = good;
  // The 8 skipped bytes are the term's length. 0xFF never occurs in valid UTF-8.
  bad_utf8[kFooterFixedBytes + 8] = 0xFF;  // the first term's only byte

  const std::string prefix = "text v3 footer decode failed: ";
  EXPECT_EQ(error_of(decode_text_v3_footer(view(extra))),
            invariant(prefix + std::string(kWireTrailingBytes)));
  EXPECT_EQ(error_of(decode_text_v3_footer(view(short_by_one))),
            invariant(prefix + std::string(kWireUnexpectedEnd)));
  EXPECT_EQ(error_of(decode_text_v3_footer(view(huge))),
            invariant(prefix + std::string(kWireUnexpectedEnd)));
  const std::string utf8_error = error_of(decode_text_v3_footer(view(bad_utf8)));
  // Searching backwards from position 0 can match only at the start, so this tests the beginning
  // of the message and leaves its remaining detail open.
  EXPECT_EQ(utf8_error.rfind(invariant(prefix + "invalid UTF-8"), 0), 0u) << utf8_error;
}

TEST(TextV3Format, dictionary_block_decode_faults) {
  const std::vector<TermEntry> entries = {{"x", 3, {{}, {}}}};
  const Bytes good = encode_text_v3_dictionary_block(entries);
  ASSERT_EQ(good.size(), 8 + entries[0].encoded_size());
  Bytes extra = good;
  extra.push_back(1);
  Bytes huge_refs = good;
  // Skips the entry count (8), the term "x" with its length (8 + 1) and the document frequency (4)
  // to reach the reference count. Multiplying 2^62 by the 36 bytes of a reference wraps to 0 in 64
  // bits, so a size check done by plain multiplication would let this count through.
  store_le<uint64_t>(huge_refs.data() + 8 + 9 + 4, uint64_t{1} << 62);
  const std::string prefix = "text v3 dictionary block decode failed: ";
  EXPECT_EQ(error_of(decode_text_v3_dictionary_block(view(extra))),
            invariant(prefix + std::string(kWireTrailingBytes)));
  EXPECT_EQ(error_of(decode_text_v3_dictionary_block(view(huge_refs))),
            invariant(prefix + std::string(kWireUnexpectedEnd)));
  // Seven bytes are one too few even for the entry count.
  EXPECT_EQ(error_of(decode_text_v3_dictionary_block(ByteView(good.data(), 7))),
            invariant(prefix + std::string(kWireUnexpectedEnd)));
}

TEST(TextV3Format, trailer) {
  const Tail tail{124, 0x01020304};
  const auto bytes = tail.encode();
  // The marker takes bytes 8 to 15 of the 20, which is why changing byte 15 below damages the
  // marker and nothing else.
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "TFT3END!");
  auto back = check_text_v3_trailer(ByteView(bytes.data(), bytes.size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, tail);

  auto marker = bytes;
  marker[15] = '?';
  EXPECT_EQ(error_of(check_text_v3_trailer(ByteView(marker.data(), marker.size()))),
            invariant("text v3 trailer magic mismatch"));
  // A slice of the wrong length gets its own message, so a short read isn't mistaken for a damaged
  // marker.
  EXPECT_EQ(error_of(check_text_v3_trailer(ByteView(bytes.data(), 19))),
            invariant("text v3 trailer range returned 19 bytes, expected 20"));
}

}  // namespace
}  // namespace tavrin::text_v3::TAVRIN_TEST_FILE_NS
