/*
 * Checks the byte encoding behind edge SSTs: varints, the blocks that hold the sorted partner ids
 * of a key, and the cap on how large a decoded block may be. A partner block is a varint degree, a
 * tag, and then either split entries (a varint difference of the hi halves plus eight bytes for
 * the low half) or dense ids of 16 bytes each. The tests steer the encoder to one layout through
 * the choice of ids or the split limit. Decoding, lookup and the cursor read the same blocks and
 * must agree. Fault cases compare exact message texts, so rewording a message in edge_text can
 * fail them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "core/text_format.h"
#include "storage/sst/edges/encoding.h"
#include "support/edge_sst_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::id16;
namespace t = edge_text;

std::vector<uint8_t> bytes_of(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(Varint, reads_the_full_range_and_refuses_overflow) {
  // Nine bytes of seven bits carry 63 bits, which leaves room for just one more in the tenth: 0x01
  // sets bit 63 and is the largest final byte allowed.
  auto max = bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  auto v = read_varint(max, 0);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->value, UINT64_MAX);
  EXPECT_EQ(v->length, 10u);
  // 0x02 would set bit 64, past the end of the value.
  max[9] = 0x02;
  EXPECT_EQ(read_varint(max, 0).error().message(), t::kVarintTopByte);
  // 0x81 has the continuation bit set and so asks for an eleventh byte, which is a different error
  // from a top byte that is too large.
  max[9] = 0x81;
  EXPECT_EQ(read_varint(max, 0).error().message(), t::kVarintOverflow);
  EXPECT_EQ(read_varint(bytes_of({0x80, 0x80}), 0).error().message(), t::kVarintTruncated);
  // Over-long encodings of small values are accepted.
  v = read_varint(bytes_of({0x81, 0x80, 0x00}), 0);
  EXPECT_EQ(v->value, 1u);
  EXPECT_EQ(v->length, 3u);
  // Values on both sides of a length change: 127 is the last to fit one byte, 128 needs two, and
  // 2^63 is the first to need ten.
  for (uint64_t x : {uint64_t{0}, uint64_t{127}, uint64_t{128}, uint64_t{1} << 63, UINT64_MAX}) {
    std::vector<uint8_t> out;
    append_varint(out, x);
    EXPECT_EQ(out.size(), varint_length(x));
    EXPECT_EQ(read_varint(out, 0)->value, x);
  }
}

// Duplicates are removed as well, because the round trip expects a lookup of ids[i] to return
// exactly i.
std::vector<Id16> sorted_ids(std::vector<Id16> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

TEST(PartnerBlock, round_trips_split_and_dense_choices) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<Id16> ids;
    const size_t d = rng() % 40;
    const bool narrow = trial % 2 == 0;
    // Even trials take hi from 16 values, so repeats cost one byte each and split can win. Odd
    // trials take random hi halves, whose differences need long varints and mostly make dense the
    // cheaper layout. A count of zero also occurs and covers the empty block.
    for (size_t i = 0; i < d; ++i) ids.push_back(id16(narrow ? rng() % 16 : rng(), rng()));
    ids = sorted_ids(ids);
    std::vector<uint8_t> block = {0xEE};  // the block does not start at 0
    encode_partner_block(ids, 1024, block);
    auto decoded = decode_partner_block(block, 1, ids.size(), 1 << 20);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    EXPECT_EQ(decoded->partners, ids);
    EXPECT_EQ(decoded->consumed, block.size() - 1);
    for (size_t i = 0; i < ids.size(); ++i) {
      auto hit = find_partner_in_block(ByteView(block.data() + 1, block.size() - 1), ids[i]);
      ASSERT_TRUE(hit.has_value());
      EXPECT_EQ(*hit, std::optional<uint64_t>(i));
    }
    auto miss = find_partner_in_block(ByteView(block.data() + 1, block.size() - 1), id16(~0ull, 1));
    EXPECT_EQ(*miss, std::nullopt);
    // The cursor yields the same partners.
    auto cursor = PartnerBlockCursor::open(block, 1, ids.size());
    ASSERT_TRUE(cursor.has_value());
    for (size_t i = 0; i < ids.size(); ++i) {
      Id16 p;
      ASSERT_TRUE(cursor->next(p).has_value());
      EXPECT_EQ(p, ids[i]);
    }
    EXPECT_TRUE(cursor->done());
    EXPECT_EQ(cursor->consumed(), block.size() - 1);
  }
}

TEST(PartnerBlock, split_encoding_details) {
  // Equal first halves give a one-byte zero difference.
  std::vector<Id16> ids = {id16(0x0100000000000000ull, 1), id16(0x0100000000000000ull, 2)};
  // Byte 0 is the degree, 1 the tag, 2 the first difference and 3 to 10 the first low half, which
  // puts the second id's difference at 11.
  std::vector<uint8_t> block;
  encode_partner_block(ids, 1024, block);
  EXPECT_EQ(block[1], kSplitBlockTag);
  EXPECT_EQ(block[2], 1);  // hi of the first id read little-endian is 1
  EXPECT_EQ(block[11], 0);
  // hi smaller than the previous one (little-endian reading) wraps and decodes.
  ids = {id16(0x0002000000000000ull, 0), id16(0x0100000000000000ull, 0)};
  block.clear();
  // Read little-endian, the hi halves are 512 and 1, so the second difference wraps modulo 2^64
  // and takes ten bytes. Split still wins: (2 + 8) + (10 + 8) = 28 bytes against 32 for dense.
  encode_partner_block(ids, 1024, block);
  EXPECT_EQ(block[1], kSplitBlockTag);
  EXPECT_EQ(decode_partner_block(block, 0, 2, 1 << 20)->partners, ids);
  // Degree 0 with tag 1 consumes two bytes.
  auto empty = decode_partner_block(bytes_of({0, 1}), 0, 0, 16);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->partners.empty());
  EXPECT_EQ(empty->consumed, 2u);
}

TEST(PartnerBlock, degree_limit_and_cost_tie_choose_dense) {
  // Ids whose split cost is 9 bytes each stay split up to the limit.
  std::vector<Id16> ids;
  for (uint64_t i = 0; i < 1025; ++i) ids.push_back(id16(0, i));
  std::vector<uint8_t> block;
  encode_partner_block(std::span<const Id16>(ids.data(), 1024), 1024, block);
  // Degrees from 128 up take a two-byte varint, so the tag is at index 2 here and not at 1.
  EXPECT_EQ(block[2], kSplitBlockTag);
  block.clear();
  encode_partner_block(ids, 1024, block);
  // At 1025 partners split would still be smaller, 9225 bytes against 16400, so it is the degree
  // limit alone that selects dense.
  EXPECT_EQ(block[2], kDenseBlockTag);
  // A split cost of exactly 16 per partner is dense: hi jumps of 2^49 take an
  // 8-byte varint.
  ids = {id16(0x0000000000000200ull), id16(0x0000000000000400ull)};
  // hi (little-endian) of these is 2^49 and 2^50.
  block.clear();
  // Both differences are 2^49, so split costs 2 * (8 + 8) = 32 bytes, the same as dense, and the
  // degree is far below the limit.
  encode_partner_block(ids, 1024, block);
  EXPECT_EQ(block[1], kDenseBlockTag);
}

TEST(PartnerBlock, decode_faults) {
  struct Case {
    std::vector<uint8_t> block;
    std::optional<uint64_t> expected;
    uint64_t cap;
    std::string message;
    StorageErrorKind kind = StorageErrorKind::Invariant;
  };
  // Several blocks have more than one fault, which fixes the order of the checks. The block {2,
  // 16} has no ids at all, yet a wrong expected degree or a low cap is what gets reported. The
  // last block has nine bytes after its tag, enough for a smallest entry, but its varint uses four
  // and leaves five of the eight that the low half needs.
  const Case cases[] = {
      {bytes_of({2}), std::nullopt, 1024, std::string(t::kBlockMissingTag)},
      {bytes_of({2, 16}), 3, 1024, fill(t::kBlockDegreeMismatch, {"2", "3"})},
      {bytes_of({2, 16}), 2, 16,
       fill(t::kBlockAboveCap, {"32", "TAVRIN_EDGE_DECODE_MAX_BYTES", "16"})},
      {bytes_of({2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 2, 1024,
       fill(t::kSplitTooShort, {"2", "18", "16"})},
      {bytes_of({1, 16, 0, 0}), 1, 1024, fill(t::kDenseTruncated, {"16", "2"})},
      {bytes_of({1, 2}), 1, 1024, "unknown partner block tag 0x02", StorageErrorKind::Corrupted},
      // A long varint in the first entry leaves too few bytes for its low half.
      {bytes_of({1, 1, 0x80, 0x80, 0x80, 0x00, 0, 0, 0, 0, 0}), 1, 1024,
       std::string(t::kSplitTruncatedFirst)},
  };
  for (const auto& c : cases) {
    auto r = decode_partner_block(c.block, 0, c.expected, c.cap);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind(), c.kind) << c.message;
    // The Corrupted case has its bare text in detail(), the Invariant cases in message().
    EXPECT_EQ(c.kind == StorageErrorKind::Corrupted ? r.error().detail() : r.error().message(),
              c.message);
  }
}

TEST(PartnerBlock, dense_search_bounds) {
  std::vector<Id16> ids = {id16(10), id16(20), id16(30)};
  std::vector<uint8_t> block;
  encode_partner_block(ids, 0, block);  // a zero split limit forces dense
  EXPECT_EQ(block[1], kDenseBlockTag);
  EXPECT_EQ(*find_partner_in_block(block, id16(5)), std::nullopt);
  EXPECT_EQ(*find_partner_in_block(block, id16(30)), std::optional<uint64_t>(2));
  EXPECT_EQ(*find_partner_in_block(block, id16(31)), std::nullopt);
  // One byte short, the block is refused even for an id below its first entry: the length is
  // checked before the search starts.
  block.pop_back();
  EXPECT_EQ(find_partner_in_block(block, id16(5)).error().message(),
            fill(t::kDenseTruncated, {"48", "47"}));
  // search_key_ids() takes a bare run of 16-byte ids, so 17 bytes fail on length whatever they
  // contain.
  EXPECT_EQ(search_key_ids(ByteView(block.data(), 17), id16(1)).error().message(),
            fill(t::kFixed16Length, {"17"}));
}

TEST(EdgeDecodeCap, parse_rule) {
  struct Case {
    std::optional<std::string> raw;
    std::optional<uint64_t> value;
    std::string message;
  };
  const std::string n = "TAVRIN_EDGE_DECODE_MAX_BYTES";
  // Unset and empty differ: no variable gives the default of 64 MiB, an empty one is an error. The
  // minimum of 16 is the size of one decoded id. A minus sign is reported as an invalid digit, not
  // as a value below the minimum.
  const Case cases[] = {
      {std::nullopt, 67108864, ""},
      {" 16 ", 16, ""},
      {"+64", 64, ""},
      {"15", std::nullopt, fill(t::kEnvBelowMin, {n})},
      {"", std::nullopt, fill(t::kEnvNotByteCount, {n, t::kIntEmpty})},
      {"+", std::nullopt, fill(t::kEnvNotByteCount, {n, t::kIntInvalidDigit})},
      {"-5", std::nullopt, fill(t::kEnvNotByteCount, {n, t::kIntInvalidDigit})},
      {"99999999999999999999", std::nullopt, fill(t::kEnvNotByteCount, {n, t::kIntTooLarge})},
      {"\xFF", std::nullopt, fill(t::kEnvNotUtf8, {n})},
  };
  for (const auto& c : cases) {
    auto r = parse_edge_decode_max_bytes(c.raw);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.raw.value_or("<unset>");
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.has_value()) << c.message;
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// The environment belongs to the whole process, so the variable must be gone again at the end. The
// checks after setenv are EXPECTs, since a failed ASSERT would return before unsetenv and leave
// the cap in place for later tests.
TEST(EdgeDecodeCap, is_read_from_the_environment_at_each_decode) {
  std::vector<uint8_t> two;
  std::vector<Id16> ids = {id16(1), id16(2)};
  encode_partner_block(ids, 0, two);
  ::setenv("TAVRIN_EDGE_DECODE_MAX_BYTES", " 16 ", 1);
  auto r = decode_partner_block_capped(two, 0, 2);
  EXPECT_EQ(r.error().message(),
            fill(t::kBlockAboveCap, {"32", "TAVRIN_EDGE_DECODE_MAX_BYTES", "16"}));
  ::setenv("TAVRIN_EDGE_DECODE_MAX_BYTES", "15", 1);
  // A setting that does not parse fails the decode itself and does not fall back to the default.
  EXPECT_EQ(decode_partner_block_capped(two, 0, 2).error().message(),
            fill(t::kEnvBelowMin, {"TAVRIN_EDGE_DECODE_MAX_BYTES"}));
  ::unsetenv("TAVRIN_EDGE_DECODE_MAX_BYTES");
  EXPECT_TRUE(decode_partner_block_capped(two, 0, 2).has_value());
  // The cursor is not capped: it walks any degree in place.
  ::setenv("TAVRIN_EDGE_DECODE_MAX_BYTES", "16", 1);
  auto c = PartnerBlockCursor::open(two, 0, 2);
  EXPECT_TRUE(c.has_value());
  ::unsetenv("TAVRIN_EDGE_DECODE_MAX_BYTES");
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
