/*
 * Checks the batched point lookup over a paged index: routing through the tree, the number of
 * reads, caps on external values, cancellation and the errors for damaged objects. Indexes are
 * built whole in memory by the spooled builder and served by MemoryRangeSource, which counts its
 * calls and can be told to return faulty buffers. A lookup reads the header, then descends level
 * by level with one batch for each, and last fetches the values. Tests that damage the inside of a
 * page seal it again unless the page checksum is what they are after.
 */
#include "storage/sst/paged_index_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/binary.h"
#include "core/crc32.h"
#include "sst_test_util.h"
#include "storage/cancel.h"
#include "storage/sst/paged_index_builder.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::bytes_of;
using testing::id16;
using testing::MemoryRangeSource;
using testing::str_of;

std::vector<uint8_t> object_of(StorageResult<SpooledPagedIndex> built) {
  EXPECT_TRUE(built.has_value());
  auto out = testing::read_all(built->pages);
  if (built->values) {
    auto v = testing::read_all(*built->values);
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

std::string ordinal_bytes(uint64_t i) {
  std::string s;
  BinaryWriter(s).u64(i);
  return s;
}

// NodeLocator index of n ids 0, 2, 4, ... (odd ids are absent).
std::vector<uint8_t> locator_index(uint64_t n, bool v2 = true) {
  // Passing false for v2 builds the older form, which the reader refuses.
  SpooledPagedIndexBuilder b(PagedIndexKind::NodeLocator, v2);
  for (uint64_t i = 0; i < n; ++i)
    EXPECT_TRUE(*b.push_inline(id16(2 * i), bytes_of(ordinal_bytes(i))));
  return object_of(std::move(b).finish());
}

// Equality index: key "k<i>" -> i + 1 ids; key "k2" has an empty posting.
std::vector<uint8_t> equality_index(int n) {
  SpooledPagedIndexBuilder b(PagedIndexKind::Equality);
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back("k" + std::to_string(i));
  // Sorting is needed because byte order differs from numeric order: "k10" comes before "k2", and
  // the builder refuses keys that do not ascend.
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) {
    std::string posting;
    // The count is the key's number modulo 5, plus 1: "k3" gets 4 ids and "k299" gets 299 % 5 + 1
    // = 5.
    const int count = k == "k2" ? 0 : std::stoi(k.substr(1)) % 5 + 1;
    for (int j = 0; j < count; ++j) posting += str_of(id16(j));
    EXPECT_TRUE(*b.push_external(bytes_of(k), bytes_of(posting)));
  }
  return object_of(std::move(b).finish());
}

// Recomputes the page's checksum after a test has altered it, so that the reader gets as far as
// the altered field.
void seal_page(std::vector<uint8_t>& object, uint32_t page, uint64_t base = 0) {
  seal_paged_index_page(object.data() + base + 64 + size_t{4096} * page, true);
}

TEST(PagedIndexReader, empty_key_list_reads_only_the_header) {
  MemoryRangeSource src(locator_index(500));
  auto r = PagedIndexReader::lookup(src, {}, 0, PagedIndexKind::NodeLocator, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->values.empty());
  EXPECT_EQ(r->stats, (PagedReadStats{500, 0, 0, 64, 0, false}));
  // The header is fetched by a single-range call; without keys there is no batch of pages to ask
  // for.
  EXPECT_EQ(src.range_calls, 1);
  EXPECT_EQ(src.ranges_calls, 0);
}

TEST(PagedIndexReader, batched_lookup_reads_one_batch_per_level) {
  const uint64_t n = 30000;  // 207 leaves, two internal levels
  MemoryRangeSource src(locator_index(n));
  std::vector<std::string> keys;
  std::mt19937_64 rng(7);
  std::set<uint64_t> wanted;
  // Drawn up to 2n + 9, the ids include odd ones, which are absent, and may include some past the
  // largest key, 2n - 2. The fixed seed makes each run ask for the same ones.
  for (int i = 0; i < 1000; ++i) wanted.insert(rng() % (2 * n + 10));
  for (uint64_t w : wanted) keys.push_back(str_of(id16(w)));
  keys.push_back(keys.front());  // a duplicate
  auto r = PagedIndexReader::lookup(src, keys, 0, PagedIndexKind::NodeLocator, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  size_t present = 0;
  for (uint64_t w : wanted) {
    auto it = r->values.find(str_of(id16(w)));
    if (w % 2 == 0 && w < 2 * n) {
      ++present;
      ASSERT_NE(it, r->values.end()) << w;
      EXPECT_EQ(it->second.view(), ordinal_bytes(w / 2));
    } else {
      EXPECT_EQ(it, r->values.end()) << w;
    }
  }
  // The duplicated key adds no second entry, as values are held by key.
  EXPECT_EQ(r->values.size(), present);
  // A separator takes 16 + 6 = 22 bytes, so a page holds 185 and 207 leaves need two internal
  // pages under the root. The number of batches depends on the depth and not on the number of
  // keys.
  EXPECT_EQ(src.ranges_calls, 4);  // root, internal, leaves, (empty) values
  // Inline values arrive with their leaf and add no bytes of their own.
  EXPECT_EQ(r->stats.bytes_read, 64 + 4096 * r->stats.pages_read);
  EXPECT_EQ(r->stats.entry_count, n);
}

TEST(PagedIndexReader, keys_at_and_beyond_separators_route_to_the_right_child) {
  const uint64_t n = 146;  // leaves of 145 and 1 entries under one root
  // A separator is its child's maximum key, so a key equal to it belongs to that child and not to
  // the next. A key above the last separator still goes to the last child, which then reports it
  // as absent.
  MemoryRangeSource src(locator_index(n));
  const std::vector<std::string> keys = {
      str_of(id16(2 * 144)),      // the first leaf's maximum: equals a separator
      str_of(id16(2 * 145)),      // the only key of the last leaf
      str_of(id16(2 * 145 + 1)),  // above every separator: last child, absent
      std::string(20, '\xff'),
  };
  auto r = PagedIndexReader::lookup(src, keys, 0, PagedIndexKind::NodeLocator, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->values.size(), 2u);
  EXPECT_EQ(r->values.at(keys[0]).view(), ordinal_bytes(144));
  EXPECT_EQ(r->values.at(keys[1]).view(), ordinal_bytes(145));
}

TEST(PagedIndexReader, external_values_come_in_one_batch_verified_or_capped) {
  MemoryRangeSource src(equality_index(300));
  const std::vector<std::string> keys = {"k2", "k3", "k299", "nope"};
  auto r = PagedIndexReader::lookup(src, keys, 0, PagedIndexKind::Equality, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->values.size(), 3u);
  EXPECT_TRUE(r->values.at("k2").empty());  // declared length 0: no read
  EXPECT_EQ(r->values.at("k3").size(), 4 * 16u);
  EXPECT_EQ(r->values.at("k299").size(), 5 * 16u);
  // "k2" adds 0, "k3" 64 and "k299" 80 bytes: 144 in all. The absent key adds nothing.
  EXPECT_EQ(r->stats.value_bytes, 9 * 16u);
  EXPECT_FALSE(r->stats.truncated);

  // The last argument caps each value in bytes. Zero keeps the found keys but leaves their values
  // empty.
  auto capped = PagedIndexReader::lookup(src, keys, 0, PagedIndexKind::Equality, 0);
  ASSERT_TRUE(capped.has_value());
  for (const auto& [k, v] : capped->values) EXPECT_TRUE(v.empty()) << k;
  EXPECT_TRUE(capped->stats.truncated);

  // Damage the last byte of k299's posting: a capped read does not see the
  // damage and is not verified; a whole read is refused.
  auto h = *PagedIndexHeader::decode(src.bytes(), PagedIndexKind::Equality);
  // Find the posting's offset through the leaf holding it.
  uint64_t offset = 0;
  for (uint32_t p = 0; p < h.leaf_count; ++p) {
    auto entries = *decode_paged_index_entries(ByteView(src.bytes().data() + 64 + 4096 * p, 4096),
                                               PagedIndexKind::Equality, true);
    for (const auto& e : entries)
      if (e.key.to_string() == "k299") offset = e.value_offset;
  }
  // The posting of k299 is 5 * 16 = 80 bytes long, so its last byte is at 79. Value offsets count
  // from the end of the page region.
  src.bytes()[h.page_region_end + offset + 79] ^= 1;
  auto cut = PagedIndexReader::lookup(src, {"k299"}, 0, PagedIndexKind::Equality, 32);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->values.at("k299").size(), 32u);
  auto refused = PagedIndexReader::lookup(src, {"k299"}, 0, PagedIndexKind::Equality, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), paged_msg::kValueChecksum);
}

// An index may lie inside a larger object: page and value offsets are relative to the base, here
// 777 bytes of filler. Id 10 is the sixth even id and so has ordinal 5.
TEST(PagedIndexReader, reads_an_index_at_a_base_offset) {
  auto index = locator_index(300);
  std::vector<uint8_t> object(777, 0xCC);
  object.insert(object.end(), index.begin(), index.end());
  MemoryRangeSource src(object);
  auto r = PagedIndexReader::lookup(src, {str_of(id16(10))}, 777, PagedIndexKind::NodeLocator,
                                    std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->values.at(str_of(id16(10))).view(), ordinal_bytes(5));
  // Adding the 64-byte header to this base would pass the largest 64-bit number; it has to be
  // refused and not wrapped to a low offset.
  auto overflow = PagedIndexReader::lookup(src, {"a"}, UINT64_MAX - 10, PagedIndexKind::NodeLocator,
                                           std::nullopt);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message(), paged_msg::kHeaderOffsetOverflow);
}

TEST(PagedIndexReader, v1_index_is_refused_even_when_intact) {
  MemoryRangeSource src(locator_index(10, false));
  auto r = PagedIndexReader::lookup(src, {str_of(id16(0))}, 0, PagedIndexKind::NodeLocator,
                                    std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), paged_msg::kV1Fallback);
}

TEST(PagedIndexReader, honours_the_query_interruption_check) {
  MemoryRangeSource src(locator_index(10));
  QueryContext ctx;
  ctx.cancel = make_cancel_flag();
  ctx.cancel->store(true);
  // The context applies to lookups made while the scope is alive.
  QueryContextScope scope(ctx);
  auto r = PagedIndexReader::lookup(src, {str_of(id16(0))}, 0, PagedIndexKind::NodeLocator,
                                    std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Cancelled);
  // The flag is checked before the first read, so a cancelled query does not even fetch the
  // header.
  EXPECT_EQ(src.range_calls, 0);
}

// One matrix over an index of three levels: every damage is reported with
// the reader's error and never crashes or loops.
TEST(PagedIndexReader, corruption_matrix) {
  const auto good = locator_index(30000);
  const auto header = *PagedIndexHeader::decode(good, PagedIndexKind::NodeLocator);
  const uint32_t root = header.root_page;
  struct Case {
    std::string name;
    std::function<void(std::vector<uint8_t>&, MemoryRangeSource&)> damage;
    StorageErrorKind kind;
    std::string message;  // message() for Invariant, detail() for Corrupted
  };
  auto set_child = [&](std::vector<uint8_t>& b, uint32_t page, uint32_t child) {
    // First separator's child of an internal page (20-byte keys).
    uint8_t* p = b.data() + 64 + size_t{4096} * page + 16 + 2 + 16;
    std::memcpy(p, &child, 4);
    seal_page(b, page);
  };
  // Cutting 4096 bytes removes the root, as it is the last page and inline values leave nothing
  // behind it. A child of root + 5 is both past the last page and above its parent, and the
  // message shows that the region check comes first. The last two cases leave the bytes alone and
  // make the source misbehave; the root is the first page asked for, so it is named in one and is
  // the single missing buffer in the other.
  const std::vector<Case> cases = {
      {"truncated object", [](auto& b, auto&) { b.resize(b.size() - 4096); },
       StorageErrorKind::Corrupted, ""},
      {"flipped page byte", [&](auto& b, auto&) { b[64 + 4096 * root + 200] ^= 4; },
       StorageErrorKind::Invariant, std::string(paged_msg::kPageChecksum)},
      {"wrong magic", [](auto& b, auto&) { b[0] = 'X'; }, StorageErrorKind::Invariant,
       std::string(paged_msg::kInvalidHeader)},
      {"wrong header checksum", [](auto& b, auto&) { b[44] ^= 1; }, StorageErrorKind::Invariant,
       std::string(paged_msg::kHeaderChecksum)},
      {"page kind 7",
       [&](auto& b, auto&) {
         // The first byte of a page is its kind, and only 0 for a leaf and 1 for an internal page
         // are in use.
         b[64 + 4096 * root] = 7;
         seal_page(b, root);
       },
       StorageErrorKind::Invariant, fill(paged_msg::kInvalidPageKind, {"7"})},
      {"empty internal page",
       [&](auto& b, auto&) {
         // The four bytes at offset 4 hold the entry count. An internal page without separators
         // has no child to descend to.
         std::memset(b.data() + 64 + 4096 * root + 4, 0, 4);
         seal_page(b, root);
       },
       StorageErrorKind::Invariant, std::string(paged_msg::kEmptyInternal)},
      {"child points at itself", [&](auto& b, auto&) { set_child(b, root, root); },
       StorageErrorKind::Corrupted, fill(kPagedChildNotBelowParent, {dec(root), dec(root)})},
      {"child beyond the page region", [&](auto& b, auto&) { set_child(b, root, root + 5); },
       StorageErrorKind::Corrupted, std::string(paged_msg::kChildOutsideRegion)},
      {"short page", [](auto&, auto& src) { src.shorten_pages = true; },
       StorageErrorKind::Invariant, fill(paged_msg::kShortPageNumbered, {dec(root)})},
      {"source drops a buffer", [](auto&, auto& src) { src.drop_last_buffer = true; },
       StorageErrorKind::Invariant, fill(paged_msg::kPageCountMismatch, {"0", "1"})},
  };
  for (const auto& c : cases) {
    // The source holds its own copy, so damage from one case does not carry over to the next.
    MemoryRangeSource src(good);
    c.damage(src.bytes(), src);
    std::vector<std::string> keys;
    // Id 0 is the smallest key and routes through the root's first separator, the one set_child
    // alters, so the bad child number is sure to be followed.
    for (uint64_t i = 0; i < 60000; i += 7) keys.push_back(str_of(id16(i)));
    auto r = PagedIndexReader::lookup(src, keys, 0, PagedIndexKind::NodeLocator, std::nullopt);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().to_string();
    if (c.kind == StorageErrorKind::Invariant) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    } else if (!c.message.empty()) {
      EXPECT_EQ(r.error().detail(), c.message) << c.name;
    }
  }
  // Trailing bytes behind an index are outside it: lookups are unaffected.
  auto longer = good;
  // The header gives the extent of the page region, so the reader does not depend on where the
  // object ends.
  longer.insert(longer.end(), 100, 0xAB);
  MemoryRangeSource src(longer);
  auto r = PagedIndexReader::lookup(src, {str_of(id16(4))}, 0, PagedIndexKind::NodeLocator,
                                    std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->values.at(str_of(id16(4))).view(), ordinal_bytes(2));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
