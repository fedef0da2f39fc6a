/*
 * Checks the byte format of edge SST objects: the 64-byte header, the footer with its section
 * table, fixed tail and trailer, and the widths of offset entries. Tests build a small valid
 * object with header_bytes or object_with, change chosen bytes or records, decode the result and
 * compare the error text with a filled edge_text template. decode_tail follows the reader's path,
 * first the trailer for the footer length, then the footer itself. An edit inside the footer must
 * be followed by reseal when a test aims at a check that comes after the checksum.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/blake3.h"
#include "core/text_format.h"
#include "core/xxh3.h"
#include "storage/sst/edges/edge_errors.h"
#include "storage/sst/edges/format.h"
#include "support/edge_sst_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::id16;
namespace t = edge_text;

// Uses EXPECT because a gtest ASSERT cannot return from a function with a result. A wrong kind or
// path is therefore recorded as a failure and the detail still goes back for the caller's own
// comparison.
std::string corrupted_text(const StorageError& e) {
  EXPECT_EQ(e.kind(), StorageErrorKind::Corrupted) << e.to_string();
  EXPECT_EQ(e.path_text(), "<edges>");
  return e.detail();
}

// The labels are fixed because the round-trip test recomputes the digests of "Person" and "_" to
// compare them.
std::vector<uint8_t> header_bytes(uint32_t flags = 0) {
  std::vector<uint8_t> out;
  EdgeSstHeader::make("KNOWS", "Person", "_", flags).encode(out);
  return out;
}

TEST(EdgeSstHeader, round_trips_with_blake3_digests) {
  // 15 sets the four low flag bits, which are accepted; 16, the next bit, is refused as reserved
  // in the test below.
  auto bytes = header_bytes(15);
  ASSERT_EQ(bytes.size(), 64u);
  auto h = EdgeSstHeader::decode(bytes);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->format_major, 1);
  EXPECT_EQ(h->format_minor, 2);
  EXPECT_EQ(h->flags, 15u);
  // Only the first 16 bytes of the BLAKE3 digest are compared with the header's field.
  Blake3Digest d = blake3("Person");
  EXPECT_EQ(0, std::memcmp(h->src_label_digest.data(), d.data(), 16));
  d = blake3("_");
  EXPECT_EQ(0, std::memcmp(h->dst_label_digest.data(), d.data(), 16));
  // memcmp over 8 bytes takes in the two zero bytes at the end, which a C string comparison would
  // stop at.
  EXPECT_EQ(0, std::memcmp(bytes.data(), "ZQEDGE\0\0", 8));
}

TEST(EdgeSstHeader, rejects_each_fault_in_order) {
  struct Case {
    size_t at;
    uint8_t value;
    std::string message;
  };
  // Each case overwrites one byte of a valid header, so only one check can fail. At offset 10 the
  // value 63 replaces the header size 64, and at offset 12 the value 16 shows up in the message as
  // eight hex digits, 00000010.
  const Case cases[] = {
      {0, 'X', std::string(t::kHeaderMagic)},
      {8, 2, fill(t::kFormatMajor, {"2"})},
      {9, 3, fill(t::kFormatMinor, {"3"})},
      {10, 63, fill(t::kHeaderSize, {"63", "64"})},
      {12, 16, fill(t::kReservedFlags, {"00000010"})},
  };
  for (const auto& c : cases) {
    auto bytes = header_bytes();
    bytes[c.at] = c.value;
    auto h = EdgeSstHeader::decode(bytes);
    ASSERT_FALSE(h.has_value()) << c.message;
    EXPECT_EQ(corrupted_text(h.error()), c.message);
  }
  // The major is checked before the minor.
  auto bytes = header_bytes();
  bytes[8] = 2;
  bytes[9] = 9;
  EXPECT_EQ(corrupted_text(EdgeSstHeader::decode(bytes).error()), fill(t::kFormatMajor, {"2"}));
  bytes = header_bytes();
  bytes.resize(63);
  EXPECT_EQ(corrupted_text(EdgeSstHeader::decode(bytes).error()),
            fill(t::kHeaderTruncated, {"63"}));
  EXPECT_EQ(EdgeSstHeader::make("a", "b", "c", 0).format_minor, 2);
}

// Lays out the header, then body filler bytes, then the footer, so sections may occupy offsets 64
// up to 64 + body. Encoding does not judge the records: overlapping or outlying ones are written
// as given, which lets the tests see the decoder refuse them.
std::vector<uint8_t> object_with(const std::vector<SectionRecord>& records, size_t body) {
  std::vector<uint8_t> out = header_bytes();
  out.resize(64 + body, 0xAB);
  // After the records come key count, edge count, offset bits, smallest and largest key id, and
  // smallest and largest LSN. The final 7 is read back as both aux0 and aux1.
  auto len = EdgeSstFooter::encode(records, 0, 0, 24, Id16{}, Id16{}, 0, 0, 7, out);
  EXPECT_TRUE(len.has_value());
  return out;
}

StorageResult<EdgeSstFooter> decode_tail(const std::vector<uint8_t>& object) {
  auto len = decode_footer_trailer(object);
  if (!len) return std::unexpected(len.error());
  // Limits a damaged length to the bytes that exist; otherwise object.size() - n would wrap around
  // and the view would start outside the buffer.
  const size_t n = std::min<size_t>(*len, object.size());
  return EdgeSstFooter::decode(object.size(), ByteView(object.data() + object.size() - n, n));
}

// codec and xxh3 keep their defaults here; a test that needs them sets them on the returned
// record.
SectionRecord rec(uint16_t kind, uint64_t offset, uint64_t length, std::string name = {}) {
  SectionRecord r;
  r.kind = kind;
  r.offset = offset;
  r.length = length;
  r.name = std::move(name);
  return r;
}

TEST(EdgeSstFooter, empty_object_of_169_bytes_decodes) {
  auto object = object_with({}, 0);
  // 64 header bytes plus 105 for a footer with no records, of which the last 20 are the trailer.
  ASSERT_EQ(object.size(), 169u);
  auto f = decode_tail(object);
  ASSERT_TRUE(f.has_value()) << f.error().to_string();
  EXPECT_TRUE(f->sections.empty());
  EXPECT_EQ(f->footer_start, 64u);
  EXPECT_EQ(f->min_key_id, Id16{});
  EXPECT_EQ(f->aux0, 7u);
  EXPECT_EQ(f->aux1, 7u);
}

TEST(EdgeSstFooter, round_trips_records_and_fields) {
  std::vector<SectionRecord> records = {rec(1, 64, 16), rec(0x100, 80, 4, "weight")};
  records[1].codec = 3;
  records[1].xxh3 = 0x1122334455667788ull;
  std::vector<uint8_t> out = header_bytes();
  // The sections cover 64 to 80 and 80 to 84, so the body has to reach 84 before the footer is
  // appended.
  out.resize(84);
  ASSERT_TRUE(EdgeSstFooter::encode(records, 1, 3, 32, id16(5), id16(6), 10, 20, 0, out));
  auto f = decode_tail(out);
  ASSERT_TRUE(f.has_value()) << f.error().to_string();
  ASSERT_EQ(f->sections.size(), 2u);
  EXPECT_EQ(f->sections[1].name, "weight");
  EXPECT_EQ(f->sections[1].codec, 3);
  EXPECT_EQ(f->sections[1].xxh3, 0x1122334455667788ull);
  EXPECT_EQ(f->key_count, 1u);
  EXPECT_EQ(f->edge_count, 3u);
  EXPECT_EQ(f->offsets_bits, 32);
  EXPECT_EQ(f->min_key_id, id16(5));
  EXPECT_EQ(f->max_key_id, id16(6));
  EXPECT_EQ(f->min_lsn, 10u);
  EXPECT_EQ(f->max_lsn, 20u);
}

TEST(EdgeSstFooter, section_layout_rules) {
  struct Case {
    std::vector<SectionRecord> records;
    size_t body;
    std::string error;  // empty: accepted
  };
  // With a body of 8 the sections must lie within 64 to 72. A length of 9 ends at 73 and is
  // refused, and a second record at 68 overlaps a first one ending at 69. In the last case 64 +
  // UINT64_MAX would wrap to 63, which looks smaller than the limit, so the overflow has to be
  // noticed before the end is compared.
  const Case cases[] = {
      // An empty section at the same offset as the next is fine, as is a gap.
      {{rec(1, 64, 0), rec(2, 64, 8)}, 8, ""},
      {{rec(1, 64, 4), rec(2, 70, 2)}, 8, ""},
      // Ending exactly at the footer start is inside; one byte more is not.
      {{rec(1, 64, 8)}, 8, ""},
      {{rec(1, 64, 9)}, 8, fill(t::kSectionOutsideBody, {"", "64", "73", "64", "72"})},
      {{rec(1, 63, 1)}, 8, fill(t::kSectionOutsideBody, {"", "63", "64", "64", "72"})},
      {{rec(1, 64, 5), rec(2, 68, 2, "x")}, 8, fill(t::kSectionOverlap, {"x", "68", "69"})},
      {{rec(1, 66, 1), rec(2, 64, 1)}, 8, fill(t::kTableNotSorted, {"1", "64", "0", "66"})},
      {{rec(1, 64, UINT64_MAX, "big")}, 8, fill(t::kSectionOverflow, {"big"})},
  };
  for (const auto& c : cases) {
    auto f = decode_tail(object_with(c.records, c.body));
    if (c.error.empty()) {
      // gtest evaluates the streamed text only on failure, so error() is not called on a result
      // that holds a value.
      EXPECT_TRUE(f.has_value()) << f.error().to_string();
    } else {
      ASSERT_FALSE(f.has_value()) << c.error;
      EXPECT_EQ(corrupted_text(f.error()), c.error);
    }
  }
}

TEST(EdgeSstFooter, name_of_255_bytes_encodes_and_256_is_refused) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(rec(0x100, 64, 0, std::string(255, 'n')).encode(out).has_value());
  // A record takes 29 fixed bytes, the name length at byte 28 being the last of them, and then the
  // name itself.
  EXPECT_EQ(out.size(), 29u + 255u);
  auto e = rec(0x100, 64, 0, std::string(256, 'n')).encode(out);
  ASSERT_FALSE(e.has_value());
  // The kind is Invariant and not Corrupted, since the fault lies in the record handed to the
  // encoder and not in stored bytes.
  EXPECT_EQ(e.error().kind(), StorageErrorKind::Invariant);
  EXPECT_EQ(e.error().message(), fill(t::kSectionNameLong, {std::string(256, 'n')}));
}

// Rewrites the footer checksum so that a test reaches the checks behind it.
void reseal(std::vector<uint8_t>& object) {
  // The trailer is 8 bytes of checksum, 4 of footer length and 8 of magic, so the length starts 12
  // bytes from the end and the checksum 20. The sum covers the footer without its trailer, len -
  // 20 bytes; the stored length must therefore still be intact when this is called.
  const uint32_t len = static_cast<uint32_t>(load_le_width(object.data() + object.size() - 12, 4));
  const size_t start = object.size() - len;
  const uint64_t sum = xxh3_64(ByteView(object.data() + start, len - 20));
  for (int i = 0; i < 8; ++i) object[object.size() - 20 + i] = static_cast<uint8_t>(sum >> (8 * i));
}

TEST(EdgeSstFooter, rejects_damaged_trailer_and_table) {
  const auto good = object_with({rec(1, 64, 4, "ab")}, 8);
  // The footer is 136 bytes: one record of 29 plus the 2-byte name, then 105. Relative to its
  // start, byte 28 is the name length, 29 the name, and 31 the start of the fixed tail with the
  // section count.
  const size_t footer_start = good.size() - (29 + 2 + 105);
  {
    auto o = good;
    o.back() = 0;
    EXPECT_EQ(corrupted_text(decode_tail(o).error()), t::kFooterMagic);
  }
  {
    auto o = good;
    o[footer_start + 40] ^= 1;  // inside the fixed tail
    EXPECT_EQ(corrupted_text(decode_tail(o).error()), t::kFooterChecksum);
  }
  {
    std::vector<uint8_t> o(10, 0);
    EXPECT_EQ(corrupted_text(decode_footer_trailer(o).error()), fill(t::kTrailerTruncated, {"10"}));
  }
  {
    // footer_len below 20.
    auto o = good;
    // The length was 136, so it is enough to rewrite its two low bytes to get 19, one less than
    // the trailer alone.
    o[o.size() - 12] = 19;
    o[o.size() - 11] = 0;
    EXPECT_EQ(corrupted_text(decode_footer_trailer(o).error()),
              fill(t::kFooterLenSmall, {"19", "20"}));
  }
  {
    // A bad name: not UTF-8, resealed so the checksum passes.
    auto o = good;
    // 0xFF cannot occur in UTF-8, and as the first byte of the name it is reported at index 0.
    o[footer_start + 29] = 0xFF;
    reseal(o);
    EXPECT_EQ(corrupted_text(decode_tail(o).error()),
              fill(t::kNameNotUtf8, {"invalid utf-8 sequence of 1 bytes from index 0"}));
  }
  {
    // section_count larger than the table can hold.
    auto o = good;
    // Two records need at least 58 bytes, but the table has only 31.
    o[footer_start + 31] = 2;
    reseal(o);
    EXPECT_EQ(corrupted_text(decode_tail(o).error()), fill(t::kSectionCountFit, {"2", "31"}));
  }
  {
    // Name length running into the fixed tail: table ends past T.
    auto o = good;
    // A name of 3 makes the record end at 29 + 3 = 32, one byte past the tail's start at 31.
    o[footer_start + 28] = 3;
    reseal(o);
    EXPECT_EQ(corrupted_text(decode_tail(o).error()), fill(t::kTableEndedAt, {"32", "31"}));
  }
  {
    // A 20-byte footer with a wrong checksum reports the checksum first.
    auto o = header_bytes();
    // The checksum bytes stay zero, the length 20 goes in at byte 8 and the magic at byte 12.
    std::vector<uint8_t> trailer(20, 0);
    trailer[8] = 20;
    std::memcpy(trailer.data() + 12, kEdgeTrailerMagic.data(), 8);
    o.insert(o.end(), trailer.begin(), trailer.end());
    EXPECT_EQ(corrupted_text(decode_tail(o).error()), t::kFooterChecksum);
    // With a matching checksum, the missing fixed tail is reported.
    const uint64_t empty = xxh3_64(ByteView());
    // A footer of 20 bytes leaves nothing in front of the trailer to hash, so the matching sum is
    // that of empty input. The trailer begins right after the 64-byte header.
    for (int i = 0; i < 8; ++i) o[64 + i] = static_cast<uint8_t>(empty >> (8 * i));
    EXPECT_EQ(corrupted_text(decode_tail(o).error()), t::kFooterNoTail);
  }
  {
    // The footer bytes given must be exactly footer_len.
    auto f = EdgeSstFooter::decode(good.size(), ByteView(good.data() + 100, good.size() - 100));
    // The object has 208 bytes, so the view holds the last 108 while the trailer claims 136.
    EXPECT_EQ(corrupted_text(f.error()),
              fill(t::kFooterSuffixLen, {dec(uint64_t{good.size() - 100}), "136"}));
  }
  {
    // footer_len beyond the object, and a footer starting inside the header.
    auto o = good;
    // The object size is a separate argument, so a false one is enough: 136 exceeds 100, and with
    // 150 the footer would start at 150 - 136 = 14, inside the header.
    EXPECT_EQ(corrupted_text(
                  EdgeSstFooter::decode(100, ByteView(o.data() + o.size() - 136, 136)).error()),
              fill(t::kFooterExceedsFile, {"136", "100"}));
    EXPECT_EQ(corrupted_text(
                  EdgeSstFooter::decode(150, ByteView(o.data() + o.size() - 136, 136)).error()),
              fill(t::kFooterBeforeHeader, {"14", "64"}));
  }
}

TEST(EdgeSstFormat, offsets_widths) {
  // offsets_width_code takes bits and returns the stored code, while offsets_width_for takes a
  // value and returns a width in bytes.
  EXPECT_EQ(*offsets_width_code(24), 0);
  EXPECT_EQ(*offsets_width_code(48), 3);
  auto e = offsets_width_code(16);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), fill(t::kOffsetsBits, {"16"}));
  // The width grows exactly where a value stops fitting: 2^24 - 1 still goes into 3 bytes, 2^24
  // needs 4.
  EXPECT_EQ(offsets_width_for((1u << 24) - 1), 3);
  EXPECT_EQ(offsets_width_for(1u << 24), 4);
  EXPECT_EQ(offsets_width_for(uint64_t{1} << 32), 5);
  EXPECT_EQ(offsets_width_for((uint64_t{1} << 40) - 1), 5);
  EXPECT_EQ(offsets_width_for(uint64_t{1} << 40), 6);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
