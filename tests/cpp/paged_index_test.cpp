/*
 * Exercises the on-disk format of a paged index from the outside: a 64-byte header, followed by
 * 4096-byte pages that each hold 16 header bytes and 4080 payload bytes. The usual pattern is to
 * encode a valid header or page, change chosen bytes, and require either the decoded fields or one
 * exact error message. Because messages are compared, the tests also pin the order in which the
 * decoder makes its checks. V1 and V2 layouts are both covered, since they differ in what their
 * checksums protect. The last tests cover offset arithmetic near the 64-bit limit and key
 * ordering.
 */
#include "storage/sst/paged_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/binary.h"
#include "core/crc32.h"
#include "core/text_format.h"
#include "sst_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::le32;

// Copies the encoded header into a vector so that tests can patch, truncate or extend it.
std::vector<uint8_t> header_bytes(PagedIndexKind kind, bool v2, uint32_t root, uint32_t pages,
                                  uint32_t leaves, uint64_t entries, uint64_t end) {
  auto h = PagedIndexHeader::encode(kind, v2, root, pages, leaves, entries, end);
  return {h.begin(), h.end()};
}

// Recomputes the V2 checksum after an edit, over bytes 0 to 43 and 48 to 63, skipping the
// checksum's own word at 44. Without this, an edited header would stop at the checksum test and
// never reach the later check a case is aimed at.
void reseal_header(std::vector<uint8_t>& h) {
  Crc32 c;
  c.update(ByteView(h.data(), 44));
  c.update(ByteView(h.data() + 48, 16));
  const uint32_t v = c.value();
  std::memcpy(h.data() + 44, &v, 4);
}

TEST(PagedIndexHeader, single_empty_leaf_round_trips) {
  // The end offset must agree with the page count: 64 header bytes plus one page of 4096 gives
  // 4160.
  auto h = header_bytes(PagedIndexKind::Unique, true, 0, 1, 1, 0, 4160);
  EXPECT_EQ(std::string(h.begin(), h.begin() + 8), "TAVRPG02");
  EXPECT_EQ(le32(h, 12), 4096u);
  auto d = PagedIndexHeader::decode(h, PagedIndexKind::Unique);
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  EXPECT_TRUE(d->v2);
  EXPECT_EQ(d->root_page, 0u);
  EXPECT_EQ(d->page_count, 1u);
  EXPECT_EQ(d->leaf_count, 1u);
  EXPECT_EQ(d->entry_count, 0u);
  EXPECT_EQ(d->page_region_end, 4160u);
  EXPECT_EQ(d->stored_crc, le32(h, 44));
}

TEST(PagedIndexHeader, decode_checks_in_order) {
  // A consistent baseline: root 2 is below 3 pages, 2 leaves fit in 3 pages, and the region ends
  // at 64 + 3 * 4096 = 12352. Each edited case starts from a fresh copy of it.
  const auto good = header_bytes(PagedIndexKind::NodeLocator, true, 2, 3, 2, 146, 64 + 3 * 4096);
  // Pass reseal = false only where the stale checksum is itself the expected failure.
  auto edit = [&](auto f, bool reseal = true) {
    auto h = good;
    f(h);
    if (reseal) reseal_header(h);
    return h;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    PagedIndexKind expected;
    std::string message;
  };
  const auto n = PagedIndexKind::NodeLocator;
  // Rows follow the order of the checks: length and magic, checksum, kind, page size, then bounds.
  // Fields are little-endian, so single-byte edits have exact effects: setting byte 13 to 0x20
  // turns page size 0x1000 into 0x2000, which is 8192, and adding 0x10 to byte 37 moves the end
  // offset stored at 36 up by 4096. The reserved byte at 60 is rejected through the checksum,
  // which covers it.
  const Case cases[] = {
      {"63 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 63), n,
       std::string(paged_msg::kInvalidHeader)},
      {"63 bytes of garbage", std::vector<uint8_t>(63, 0xEE), n,
       std::string(paged_msg::kInvalidHeader)},
      {"unknown magic", edit([](auto& h) { h[7] = '3'; }), n,
       std::string(paged_msg::kInvalidHeader)},
      {"header crc", edit([](auto& h) { h[30] ^= 1; }, false), n,
       std::string(paged_msg::kHeaderChecksum)},
      {"reserved byte under crc", edit([](auto& h) { h[60] = 1; }, false), n,
       std::string(paged_msg::kHeaderChecksum)},
      {"kind 7", edit([](auto& h) { h[8] = 7; }), n, fill(paged_msg::kUnknownKind, {"7"})},
      {"kind 0", edit([](auto& h) { h[8] = 0; }), n, fill(paged_msg::kUnknownKind, {"0"})},
      {"kind mismatch", edit([](auto& h) { h[8] = 6; }), n,
       fill(paged_msg::kKindMismatch, {"NodeLocator", "LabelMembership"})},
      {"page size", edit([](auto& h) { h[13] = 0x20; }), n, fill(paged_msg::kPageSize, {"8192"})},
      {"root = pages", edit([](auto& h) { h[16] = 3; }), n, std::string(paged_msg::kHeaderBounds)},
      {"no leaves", edit([](auto& h) { h[24] = 0; }), n, std::string(paged_msg::kHeaderBounds)},
      {"leaves > pages", edit([](auto& h) { h[24] = 4; }), n,
       std::string(paged_msg::kHeaderBounds)},
      {"end one page off", edit([](auto& h) { h[37] += 0x10; }), n,
       std::string(paged_msg::kHeaderBounds)},
  };
  for (const auto& c : cases) {
    auto r = PagedIndexHeader::decode(c.bytes, c.expected);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Invariant) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // Longer input decodes from its first 64 bytes.
  auto longer = good;
  longer.push_back(0);
  EXPECT_TRUE(PagedIndexHeader::decode(longer, n).has_value());
}

TEST(PagedIndexHeader, v1_word_at_44_is_ignored_but_v2_checks_it) {
  auto v1 = header_bytes(PagedIndexKind::Equality, false, 0, 1, 1, 0, 4160);
  EXPECT_EQ(std::string(v1.begin(), v1.begin() + 8), "TAVRPG01");
  EXPECT_EQ(le32(v1, 44), 0u);
  // V1 stores zero in this word, and decoding must still succeed when it holds something else.
  v1[44] = 0x5A;
  auto d = PagedIndexHeader::decode(v1, PagedIndexKind::Equality);
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->v2);
  // Takes the decoded v2 flag: a V1 header yields the fallback error, a V2 header yields success.
  auto fallback = paged_index_v1_fallback_error(d->v2);
  ASSERT_FALSE(fallback.has_value());
  EXPECT_EQ(fallback.error().message(), paged_msg::kV1Fallback);
  EXPECT_TRUE(paged_index_v1_fallback_error(true).has_value());

  v1[7] = '2';  // same bytes claimed as V2: the word is now a checksum
  auto r = PagedIndexHeader::decode(v1, PagedIndexKind::Equality);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), paged_msg::kHeaderChecksum);
}

// The limit is 4096 - 16 = 4080 payload bytes. Both sides of it are tested: 4080 is accepted and
// 4081 is refused with an error instead of being cut short.
TEST(PagedIndexPage, payload_fills_exactly_4080_bytes_and_no_more) {
  std::vector<uint8_t> full(4080, 0xAB);
  auto p = encode_paged_index_page(true, 0, 1, 7, full);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)[4095], 0xAB);  // no padding
  // The fourth argument, here 7, is stored at page offset 8.
  EXPECT_EQ(le32(std::vector<uint8_t>(p->begin(), p->end()), 8), 7u);
  EXPECT_TRUE(verify_paged_index_page(ByteView(p->data(), p->size()), true).has_value());
  std::vector<uint8_t> over(4081, 0);
  auto q = encode_paged_index_page(true, 0, 1, 7, over);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().message(), paged_msg::kPageOverflow);
}

TEST(PagedIndexPage, v2_checksum_covers_every_byte_but_itself_v1_only_the_payload) {
  auto p = *encode_paged_index_page(true, 0, 3, kPagedIndexNoPage, testing::bytes_of("payload"));
  // Flips one bit at a time across the page. The payload "payload" ends at byte 22, so most
  // positions are zero padding, and a change there must be detected as well. Bytes 12 to 15 are
  // skipped because they hold the checksum itself.
  for (size_t i = 0; i < 4096; ++i) {
    if (i >= 12 && i < 16) continue;
    auto q = p;
    q[i] ^= 0x01;
    auto r = verify_paged_index_page(ByteView(q.data(), q.size()), true);
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_EQ(r.error().message(), paged_msg::kPageChecksum);
  }
  auto v1 = *encode_paged_index_page(false, 0, 3, kPagedIndexNoPage, testing::bytes_of("payload"));
  v1[4] ^= 1;  // entry count is outside the V1 checksum
  EXPECT_TRUE(verify_paged_index_page(ByteView(v1.data(), v1.size()), false).has_value());
  // Byte 100 lies in the padding after the 7-byte payload, so the V1 checksum spans the whole
  // payload area and not just the bytes supplied. The page verified a moment ago with its count
  // altered, so this flip alone causes the failure.
  v1[100] ^= 1;
  EXPECT_FALSE(verify_paged_index_page(ByteView(v1.data(), v1.size()), false).has_value());
  // Uses the unmodified page, one byte short, so that length is the only possible reason for
  // rejection.
  auto short_page = verify_paged_index_page(ByteView(p.data(), 4095), true);
  ASSERT_FALSE(short_page.has_value());
  EXPECT_EQ(short_page.error().message(), paged_msg::kShortPage);
}

TEST(PagedIndexPage, decodes_inline_external_and_separator_entries) {
  // A Unique leaf entry is a key and a value, each prefixed with a u16 length. The second entry
  // has a zero-length value, which must decode as an empty value and not as a missing one.
  std::vector<uint8_t> payload;
  ByteVectorWriter w(payload);
  ASSERT_TRUE(w.blob_u16(testing::bytes_of("ab")));
  ASSERT_TRUE(w.blob_u16(testing::bytes_of("xyz")));
  ASSERT_TRUE(w.blob_u16(testing::bytes_of("b")));
  ASSERT_TRUE(w.blob_u16(ByteView()));
  // The entry count is passed separately from the payload and has to match what was written,
  // because the decoder reads as many entries as the count says.
  auto page = *encode_paged_index_page(true, 0, 2, kPagedIndexNoPage, payload);
  auto e =
      decode_paged_index_entries(ByteView(page.data(), page.size()), PagedIndexKind::Unique, true);
  ASSERT_TRUE(e.has_value());
  ASSERT_EQ(e->size(), 2u);
  EXPECT_EQ((*e)[0].key.to_string(), "ab");
  EXPECT_EQ((*e)[0].inline_value.to_string(), "xyz");
  EXPECT_TRUE((*e)[1].inline_value.empty());

  // An Equality entry keeps its value elsewhere: after the key come a u64 offset, a u32 length and
  // a u32 checksum of the value, in that order.
  std::vector<uint8_t> ext;
  ByteVectorWriter x(ext);
  ASSERT_TRUE(x.blob_u16(testing::bytes_of("k")));
  x.u64(1234);
  x.u32(16);
  x.u32(0xDEADBEEF);
  auto ep = *encode_paged_index_page(true, 0, 1, kPagedIndexNoPage, ext);
  auto ee =
      decode_paged_index_entries(ByteView(ep.data(), ep.size()), PagedIndexKind::Equality, true);
  ASSERT_TRUE(ee.has_value());
  EXPECT_TRUE((*ee)[0].external);
  EXPECT_EQ((*ee)[0].value_offset, 1234u);
  EXPECT_EQ((*ee)[0].value_length, 16u);
  EXPECT_TRUE((*ee)[0].has_value_crc);
  EXPECT_EQ((*ee)[0].value_crc, 0xDEADBEEFu);

  // At level 1 an entry is a separator key followed by a u32 child page number, with no value.
  std::vector<uint8_t> seps;
  ByteVectorWriter s(seps);
  ASSERT_TRUE(s.blob_u16(testing::bytes_of("m")));
  s.u32(4);
  auto sp = *encode_paged_index_page(true, 1, 1, kPagedIndexNoPage, seps);
  auto sd = read_paged_index_page(ByteView(sp.data(), sp.size()), true);
  ASSERT_TRUE(sd.has_value());
  EXPECT_EQ((*sd)[0].key.to_string(), "m");
  EXPECT_EQ((*sd)[0].child, 4u);
}

TEST(PagedIndexPage, truncated_entries_report_the_missing_field) {
  struct Case {
    std::string name;
    std::vector<uint8_t> page;
    PagedIndexKind kind;
    std::string message;
  };
  // Builds a page by hand, since the encoder would not produce these broken ones: a zeroed 16-byte
  // header with the count at offset 4, then the body, zero-filled to the total size. The checksum
  // stays zero, which works because entry decoding does not verify it.
  auto raw = [](uint32_t count, std::vector<uint8_t> body, size_t total) {
    std::vector<uint8_t> p(16, 0);
    std::memcpy(p.data() + 4, &count, 4);
    p.insert(p.end(), body.begin(), body.end());
    p.resize(total, 0);
    return p;
  };
  // Each total ends the buffer inside the named field. For "key length", 17 bytes leave one byte
  // where a u16 is needed; for "key bytes", the length says 5 but one byte follows. In "count
  // beyond page", zeros decode as empty key and empty value at 4 bytes per entry, so 4080 / 4 =
  // 1020 entries succeed and the next one finds no length to read.
  const Case cases[] = {
      {"7-byte buffer", std::vector<uint8_t>(7, 0), PagedIndexKind::Unique,
       std::string(paged_msg::kTruncatedU32)},
      {"key length", raw(1, {}, 17), PagedIndexKind::Unique, std::string(paged_msg::kTruncatedU16)},
      {"key bytes", raw(1, {5, 0, 'a'}, 19), PagedIndexKind::Unique,
       std::string(paged_msg::kTruncatedPage)},
      {"value length", raw(1, {1, 0, 'a'}, 19), PagedIndexKind::Unique,
       std::string(paged_msg::kTruncatedU16)},
      {"value bytes", raw(1, {1, 0, 'a', 9, 0}, 21), PagedIndexKind::Unique,
       std::string(paged_msg::kTruncatedPage)},
      {"value offset", raw(1, {1, 0, 'a', 1, 2, 3}, 22), PagedIndexKind::Equality,
       std::string(paged_msg::kTruncatedU64)},
      {"value length u32", raw(1, {1, 0, 'a', 0, 0, 0, 0, 0, 0, 0, 0}, 27),
       PagedIndexKind::Equality, std::string(paged_msg::kTruncatedU32)},
      {"count beyond page", raw(4000, {}, 4096), PagedIndexKind::Unique,
       std::string(paged_msg::kTruncatedU16)},
  };
  for (const auto& c : cases) {
    auto r = decode_paged_index_entries(c.page, c.kind, true);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

// Every sum is checked separately, so a wrapped start and a wrapped end give different errors.
// Page 2 of an index at offset 0 starts at 64 + 2 * 4096 = 8256 and ends 4096 bytes later, at
// 12352.
TEST(PagedIndexRanges, overflow_checks) {
  auto r = paged_index_page_range(0, 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, 64u + 8192u);
  EXPECT_EQ(r->second, 64u + 3 * 4096u);
  EXPECT_EQ(paged_index_page_range(UINT64_MAX - 63, 0).error().message(),
            paged_msg::kPageOffsetOverflow);
  // The start, UINT64_MAX - 100, still fits; only adding the 4096-byte page length overflows.
  EXPECT_EQ(paged_index_page_range(UINT64_MAX - 64 - 100, 0).error().message(),
            paged_msg::kPageEndOverflow);
  EXPECT_EQ(paged_index_values_start(UINT64_MAX, 1).error().message(),
            paged_msg::kValuesOffsetOverflow);
  EXPECT_EQ(paged_index_value_range(UINT64_MAX, 1, 0).error().message(),
            paged_msg::kValueOffsetOverflow);
  // The start is UINT64_MAX - 4, so a length of 5 passes the maximum by exactly one.
  EXPECT_EQ(paged_index_value_range(UINT64_MAX - 5, 1, 5).error().message(),
            paged_msg::kValueEndOverflow);
  EXPECT_EQ(*paged_index_value_range(100, 20, 5), (std::pair<uint64_t, uint64_t>{120, 125}));
  const std::vector<uint8_t> b = {1, 0, 0, 0, 2};
  EXPECT_EQ(*read_u32_le_at(b, 0), 1u);
  EXPECT_EQ(read_u32_le_at(b, 2).error().message(), paged_msg::kTruncatedU32);
  // An offset beyond the end must also be reported as truncation; subtracting it from the size
  // without a check would wrap around.
  EXPECT_EQ(read_u32_le_at(b, 9).error().message(), paged_msg::kTruncatedU32);
}

TEST(PagedIndexKeys, compare_bytewise_with_prefix_first) {
  using testing::bytes_of;
  // When one key is a prefix of the other, the shorter sorts first.
  EXPECT_LT(compare_paged_keys(bytes_of("ab"), bytes_of("abc")), 0);
  EXPECT_GT(compare_paged_keys(bytes_of("b"), bytes_of("abc")), 0);
  EXPECT_EQ(compare_paged_keys(bytes_of(""), bytes_of("")), 0);
  const std::vector<uint8_t> hi = {0xFF}, lo = {0x01};
  EXPECT_GT(compare_paged_keys(hi, lo), 0);  // unsigned bytes
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
