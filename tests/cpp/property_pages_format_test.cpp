// Node property pages object layout: the worked sizes, header and footer
// encodings, and what a written object holds section by section.
#include <gtest/gtest.h>

#include "core/crc32.h"
#include "core/xxh3.h"
#include "property_pages_test_util.h"
#include "storage/sst/nodes/property_pages/format.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

// Turns compression off and leaves the other limits at their defaults, so a test can assert exact
// byte counts and read cells at fixed offsets in the page.
NodePropertyLimits uncompressed() {
  NodePropertyLimits l;
  l.compress_pages = false;
  return l;
}

// Rows with no properties still count towards node_count but add no cells, so the object is just
// the 192-byte header followed by the 80-byte footer: 192 + 80 = 272.
TEST(NodePropertyFormat, rows_without_properties_give_the_272_byte_object) {
  auto build = build_pages({{nid(1), 0, {}}, {nid(2), 1, {}}, {nid(3), 2, {}}});
  ASSERT_TRUE(build.object);
  EXPECT_EQ(build.object->object_len, 272u);
  EXPECT_EQ(build.object->node_count, 3u);
  EXPECT_EQ(build.object->cell_count, 0u);
  const auto bytes = object_bytes(build);
  ASSERT_EQ(bytes.size(), 272u);
  auto h = NodePropertyHeader::decode(ByteView(bytes.data(), 192));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->flags, 1u);
  EXPECT_EQ(h->node_count, 3u);
  EXPECT_EQ(h->property_count, 0u);
  EXPECT_EQ(h->page_count, 0u);
  // With nothing between header and footer, all four section starts collapse onto the end of the
  // header.
  EXPECT_EQ(h->catalog_start, 192u);
  EXPECT_EQ(h->index_start, 192u);
  EXPECT_EQ(h->payload_start, 192u);
  EXPECT_EQ(h->footer_start, 192u);
  // An empty section still carries the checksum of zero bytes, not a field left unset.
  EXPECT_EQ(h->catalog_crc32, crc32(ByteView()));
  EXPECT_EQ(h->payload_xxh3, xxh3_64(ByteView()));
  auto f = NodePropertyFooter::decode(ByteView(bytes.data() + 192, 80));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->object_len, 272u);
  EXPECT_EQ(f->header_digest, h->digest());
  EXPECT_EQ(f->header_digest, build.object->header_digest);
  EXPECT_TRUE(f->check_binding(*h, 272).has_value());
}

// The sections add up as 192 header + 95 catalog + 100 index + 57 payload + 80 footer = 524. The
// payload is a 16-byte page header, one 32-byte cell header and a 9-byte value.
TEST(NodePropertyFormat, one_i64_cell_gives_the_524_byte_object) {
  ValueMap props{{"abc", Value::i64(5)}};
  auto build = build_pages({{nid(7), 0, props}}, uncompressed());
  ASSERT_TRUE(build.object);
  const auto bytes = object_bytes(build);
  ASSERT_EQ(bytes.size(), 524u);
  auto h = NodePropertyHeader::decode(ByteView(bytes.data(), 192));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->catalog_len, 95u);
  EXPECT_EQ(h->index_len, 100u);
  EXPECT_EQ(h->payload_len, 57u);
  EXPECT_EQ(h->footer_start, 444u);
  EXPECT_EQ(h->cell_count, 1u);
  // The page: "TPPCELL1", one row, the cell header and the 9-byte value.
  const uint8_t* page = bytes.data() + h->payload_start;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(page), 8), "TPPCELL1");
  EXPECT_EQ(get_le(bytes, h->payload_start + 8, 4), 1u);
  // Cells begin 16 bytes into the page and open with the 16-byte node id. State sits at cell
  // offset 24 and the value length at 28, which puts the first value byte at 16 + 32 = 48.
  EXPECT_EQ(std::memcmp(page + 16, nid(7).bytes().data(), 16), 0);
  EXPECT_EQ(page[16 + 24], 1);                                  // state
  EXPECT_EQ(get_le(bytes, h->payload_start + 16 + 28, 4), 9u);  // value_len
  EXPECT_EQ(page[48], 2);                                       // I64 tag
  // With compression on, the mostly-zero page is stored as a shorter frame.
  auto compressed = build_pages({{nid(7), 0, props}});
  EXPECT_LT(compressed.object->object_len, 524u);
}

TEST(NodePropertyFormat, catalog_orders_names_bytewise_with_prefixes_first) {
  ValueMap props{{"ab", Value::i64(1)}, {"a", Value::i64(2)}, {"b", Value::null()}};
  auto build = build_pages({{nid(1), 0, props}}, uncompressed());
  auto bytes = object_bytes(build);
  auto h = NodePropertyHeader::decode(ByteView(bytes.data(), 192));
  auto catalog = decode_node_property_catalog(ByteView(bytes.data() + 192, h->catalog_len), *h,
                                              NodePropertyLimits{});
  ASSERT_TRUE(catalog.has_value()) << catalog.error().to_string();
  ASSERT_EQ(catalog->size(), 3u);
  EXPECT_EQ((*catalog)[0].name, "a");
  EXPECT_EQ((*catalog)[1].name, "ab");
  EXPECT_EQ((*catalog)[2].name, "b");
  // Ordinals follow the sorted order, and each property here has one 100-byte index entry, so the
  // third property's entries begin at 2 * 100 = 200.
  EXPECT_EQ((*catalog)[1].property_ordinal, 1u);
  EXPECT_EQ((*catalog)[2].index_offset, 200u);
  // A Null-only property still has its entry and a page of 32-byte cells.
  const uint64_t null_entry = h->index_start + (*catalog)[2].index_offset;
  // A null cell adds no value bytes, so one row decodes to the page header plus a single cell
  // header, 48 bytes.
  EXPECT_EQ(get_le(bytes, null_entry + 72, 8), 16u + 32u);  // decoded_len
}

TEST(NodePropertyFormat, header_and_footer_round_trip_and_flags_read_one) {
  NodePropertyHeader h;
  h.object_uuid = test_sst_id(9);
  h.node_count = 10;
  h.cell_count = 4;
  h.property_count = 2;
  h.page_count = 3;
  // The section fields have to chain: 192 + 190 = 382, 382 + 3 pages * 100 = 682, 682 + 77 = 759.
  // Changing one length means moving every start after it, and the footer's object_len too.
  h.catalog_len = 190;
  h.index_start = 382;
  h.index_len = 300;
  h.payload_start = 682;
  h.payload_len = 77;
  h.footer_start = 759;
  h.catalog_crc32 = 1;
  h.index_xxh3 = 2;
  const auto bytes = h.encode();
  auto back = NodePropertyHeader::decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->flags, 1u);
  NodePropertyHeader expected = h;
  // The checksum covers the first 188 of the 192 header bytes. Encoding does not write it back
  // into h, so the expected copy needs it filled in before comparing.
  expected.header_crc32 = crc32(ByteView(bytes.data(), 188));
  EXPECT_EQ(*back, expected);
  EXPECT_EQ(back->digest(), h.digest());

  NodePropertyFooter f;
  f.object_uuid = h.object_uuid;
  f.header_crc32 = expected.header_crc32;
  f.header_digest = h.digest();
  // Footer start plus footer size: 759 + 80 = 839. The binding check below accepts that length and
  // refuses one that is a single byte longer.
  f.object_len = 839;
  f.property_count = 2;
  f.page_count = 3;
  f.node_count = 10;
  f.catalog_crc32 = 1;
  auto fb = NodePropertyFooter::decode(f.encode());
  ASSERT_TRUE(fb.has_value());
  EXPECT_EQ(*fb, f);
  EXPECT_TRUE(fb->check_binding(expected, 839).has_value());
  EXPECT_FALSE(fb->check_binding(expected, 840).has_value());
}

TEST(NodePropertyFormat, pages_are_stored_compressed_only_when_shorter) {
  // One cell of random bytes does not compress; repetitive text does.
  std::vector<uint8_t> noise(4096);
  // A fixed nonzero seed makes the xorshift bytes identical on every run; a zero seed would yield
  // only zeros.
  uint64_t x = 88172645463325252ull;
  for (auto& b : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  std::vector<PropRow> rows;
  rows.push_back(
      {nid(0), 0, {{"noise", Value::bytes(noise)}, {"text", Value::str(std::string(64, 'z'))}}});
  for (uint64_t i = 1; i < 50; ++i)
    rows.push_back({nid(i), i, {{"text", Value::str(std::string(64, 'z'))}}});
  auto build = build_pages(rows);
  auto bytes = object_bytes(build);
  auto h = NodePropertyHeader::decode(ByteView(bytes.data(), 192));
  ASSERT_EQ(h->page_count, 2u);
  // Names sort bytewise, so the noise page comes first and the text page's entry follows 100 bytes
  // later. Within an entry, stored_len is at 64, decoded_len at 72 and the codec at 84.
  const uint64_t noise_entry = h->index_start, text_entry = h->index_start + 100;
  EXPECT_EQ(bytes[noise_entry + 84], kNodePropertyCodecRaw);
  // A raw page is stored as is, so both lengths match.
  EXPECT_EQ(get_le(bytes, noise_entry + 64, 8), get_le(bytes, noise_entry + 72, 8));
  EXPECT_EQ(bytes[text_entry + 84], kNodePropertyCodecZstd);
  EXPECT_LT(get_le(bytes, text_entry + 64, 8), get_le(bytes, text_entry + 72, 8));
}

TEST(NodePropertyFormat, page_entry_round_trips_and_rejects_flags) {
  NodePropertyPageEntry e;
  e.property_ordinal = 3;
  e.page_ordinal = 4;
  e.first_node_id = nid(1);
  e.last_node_id = nid(9);
  e.first_ordinal = 5;
  // Ordinals 5 to 8 span four nodes while row_count is 2, since nodes lacking the property have no
  // cell. The decoded length of 80 is 16 + 2 * 32.
  e.last_ordinal = 8;
  e.payload_offset = 100;
  e.stored_len = 40;
  e.decoded_len = 80;
  e.row_count = 2;
  e.codec = 1;
  e.page_crc32 = 7;
  e.page_xxh3 = 8;
  auto bytes = e.encode();
  EXPECT_EQ(*NodePropertyPageEntry::decode(bytes), e);
  bytes[84] = 2;
  EXPECT_EQ(NodePropertyPageEntry::decode(bytes).error().detail(),
            "node property page-index flags invalid");
  // Restores the valid codec so that the nonzero byte at 86 is the sole cause of the second
  // rejection.
  bytes[84] = 1;
  bytes[86] = 1;
  EXPECT_EQ(NodePropertyPageEntry::decode(bytes).error().detail(),
            "node property page-index flags invalid");
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
