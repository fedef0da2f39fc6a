/*
 * Builds paged indexes with the spooled and the in-memory builder and checks the resulting bytes,
 * page counts and refusals. Entries are pushed in strictly ascending key order, and finish, called
 * on an rvalue, turns the builder into pages and, for external kinds, a separate value region.
 * object_of joins the two into one object, which check_tree then walks from the leaves up to the
 * root. The page counts expected here follow from 4080 usable bytes in a 4096-byte page, so a
 * change to an entry's size moves them.
 */
#include "storage/sst/paged_index_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/binary.h"
#include "core/crc32.h"
#include "sst_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::bytes_of;
using testing::le32;
namespace m = paged_build_msg;

// The whole object a spooled build produced: pages then values.
std::vector<uint8_t> object_of(SpooledPagedIndex& built) {
  // The values must follow the pages directly, because value offsets are counted from the end of
  // the page region. Kinds with inline values have no second file.
  auto out = testing::read_all(built.pages);
  if (built.values) {
    auto v = testing::read_all(*built.values);
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

// Page 0 starts behind the 64-byte header. The product is taken in size_t so that a large page
// number cannot wrap in 32 bits. The result points into the object, which must outlive it.
ByteView page_at(const std::vector<uint8_t>& object, uint32_t p) {
  return ByteView(object.data() + 64 + size_t{4096} * p, 4096);
}

// Checks the tree shape and returns the leaf entries' keys in chain order.
std::vector<std::string> check_tree(const std::vector<uint8_t>& object, PagedIndexKind kind) {
  // Pages are laid out as leaves first, then internal pages, with the root last. That order lets
  // one forward pass check the whole tree, since a child's maximum key is known before its parent
  // is reached.
  auto h = PagedIndexHeader::decode(object, kind);
  EXPECT_TRUE(h.has_value());
  if (!h) return {};
  EXPECT_EQ(h->page_region_end, 64u + 4096u * h->page_count);
  std::vector<std::string> keys;
  std::vector<std::string> leaf_max(h->leaf_count);
  for (uint32_t p = 0; p < h->leaf_count; ++p) {
    ByteView page = page_at(object, p);
    EXPECT_TRUE(verify_paged_index_page(page, true).has_value()) << p;
    EXPECT_EQ(page[0], 0);
    const uint32_t next = le32(std::vector<uint8_t>(page.begin(), page.end()), 8);
    // The leaves form a chain in page order, so leaf p links to p + 1 and the last one holds the
    // no-page marker.
    EXPECT_EQ(next, p + 1 == h->leaf_count ? kPagedIndexNoPage : p + 1) << p;
    auto entries = decode_paged_index_entries(page, kind, true);
    EXPECT_TRUE(entries.has_value());
    for (const auto& e : *entries) keys.push_back(e.key.to_string());
    // An empty leaf, as in an index without entries, leaves its maximum as the empty string.
    if (!entries->empty()) leaf_max[p] = entries->back().key.to_string();
  }
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_LT(keys[i - 1], keys[i]);
  // Every separator is the maximum key of its child; children lie below.
  std::vector<std::string> page_max(h->page_count);
  for (uint32_t p = 0; p < h->leaf_count; ++p) page_max[p] = leaf_max[p];
  // With a single leaf this loop does not run, as that leaf is itself the root.
  for (uint32_t p = h->leaf_count; p < h->page_count; ++p) {
    ByteView page = page_at(object, p);
    EXPECT_EQ(page[0], 1);
    auto seps = read_paged_index_page(page, true);
    EXPECT_TRUE(seps.has_value());
    EXPECT_FALSE(seps->empty());
    for (const auto& s : *seps) {
      // A child must have a lower page number than its parent. This rules out cycles and means
      // page_max is already filled for it.
      EXPECT_LT(s.child, p);
      EXPECT_EQ(s.key.to_string(), page_max[s.child]);
    }
    // The last separator is the largest key below this page, so it becomes the page's own maximum
    // for the level above.
    page_max[p] = seps->back().key.to_string();
  }
  EXPECT_EQ(h->root_page, h->page_count - 1);
  return keys;
}

TEST(SpooledPagedIndexBuilder, finishing_without_entries_gives_one_empty_leaf) {
  SpooledPagedIndexBuilder b(PagedIndexKind::Unique);
  auto built = std::move(b).finish();
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  // One page behind the header: 64 + 4096 = 4160.
  EXPECT_EQ(built->page_region_end, 4160u);
  EXPECT_EQ(built->total_size, 4160u);
  EXPECT_FALSE(built->values.has_value());
  auto object = object_of(*built);
  ASSERT_EQ(object.size(), 4160u);
  auto h = PagedIndexHeader::decode(object, PagedIndexKind::Unique);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->root_page, 0u);
  EXPECT_EQ(h->page_count, 1u);
  EXPECT_EQ(h->leaf_count, 1u);
  EXPECT_EQ(h->entry_count, 0u);
  EXPECT_EQ(le32(object, 64 + 8), kPagedIndexNoPage);
  EXPECT_TRUE(verify_paged_index_page(page_at(object, 0), true).has_value());
}

// The boundary is inclusive: 102 * 40 = 4080 still fits in one leaf, which is then the root. Entry
// 103 opens a second leaf, and two leaves need a root above them, giving 3 pages.
TEST(SpooledPagedIndexBuilder, a_leaf_filled_to_4080_bytes_keeps_its_entries) {
  // key 20 + value 16 + 4 = 40 bytes: 102 entries fill a leaf exactly.
  for (int n : {102, 103}) {
    SpooledPagedIndexBuilder b(PagedIndexKind::Unique);
    for (int i = 0; i < n; ++i) {
      // Starting at 10000000 keeps the number at eight digits, so the byte order of the keys is
      // their numeric order.
      std::string key = std::string(12, 'k') + std::to_string(10000000 + i);
      ASSERT_EQ(key.size(), 20u);
      ASSERT_TRUE(*b.push_inline(bytes_of(key), testing::id16(i)));
    }
    auto built = std::move(b).finish();
    ASSERT_TRUE(built.has_value());
    auto object = object_of(*built);
    auto keys = check_tree(object, PagedIndexKind::Unique);
    EXPECT_EQ(keys.size(), size_t(n));
    EXPECT_EQ(built->leaf_count, n == 102 ? 1u : 2u);
    EXPECT_EQ(built->page_count, n == 102 ? 1u : 3u);
  }
}

TEST(SpooledPagedIndexBuilder, refuses_keys_that_do_not_ascend) {
  SpooledPagedIndexBuilder b(PagedIndexKind::LabelMembership);
  ASSERT_TRUE(*b.push_inline(bytes_of("b"), {}));
  // Covers an equal key, a smaller one and the empty one, which sorts below every other key.
  for (const char* k : {"b", "a", ""}) {
    auto r = b.push_inline(bytes_of(k), {});
    ASSERT_FALSE(r.has_value()) << k;
    EXPECT_EQ(r.error().message(), m::kNotAscending);
  }
  // This key sorts above "b", so only its length can be at fault: 65536 is one more than a 2-byte
  // length can hold.
  std::string long_key(65536, 'z');
  auto r = b.push_inline(bytes_of(long_key), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), m::kKeyTooLong);
}

// An entry too large for an empty leaf is not an error: the call succeeds with the value false,
// and the builder remembers it in unsupported(). Callers must therefore look at the value as well
// as at the result.
TEST(SpooledPagedIndexBuilder, oversize_entry_is_not_admitted_and_marks_unsupported) {
  SpooledPagedIndexBuilder b(PagedIndexKind::Unique);
  ASSERT_TRUE(*b.push_inline(bytes_of("a"), {}));
  std::string key = "m" + std::string(4076 - 1, 'x');  // key + 4 = 4081 bytes with 1-byte value
  auto r = b.push_inline(bytes_of(key), bytes_of("v"));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(b.unsupported());
  // The last key is still "a", so a key below the refused one is accepted.
  EXPECT_TRUE(*b.push_inline(bytes_of("c"), {}));
  EXPECT_EQ(b.entry_count(), 2u);
}

TEST(SpooledPagedIndexBuilder, separators_must_fit_two_per_page) {
  // Keys differ only in their last byte, and separators hold the child's full maximum key, so long
  // keys make equally long separators of key + 6 bytes.
  auto build = [](size_t key_len, int n) {
    SpooledPagedIndexBuilder b(PagedIndexKind::Unique);
    for (int i = 0; i < n; ++i) {
      std::string key(key_len, 'a');
      key.back() = static_cast<char>('a' + i);
      EXPECT_TRUE(*b.push_inline(bytes_of(key), {}));
    }
    return std::move(b).finish();
  };
  // Two leaf entries would need 2 * 2104 = 4208 bytes, so each key gets its own leaf. The root
  // then needs 2 * 2106 = 4212 bytes, and a page that cannot hold two separators could not narrow
  // the tree from level to level.
  auto wide = build(2100, 2);  // one per leaf, separators 2 * 2106 > 4080
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().message(), m::kFanoutBelowTwo);
  // Here two entries of 2038 bytes share a leaf with 4076 bytes used and the third opens another.
  // The two separators fill the root exactly.
  auto fits = build(2034, 3);  // separators 2 * 2040 = 4080
  ASSERT_TRUE(fits.has_value()) << fits.error().to_string();
  EXPECT_EQ(fits->leaf_count, 2u);
  EXPECT_EQ(check_tree(object_of(*fits), PagedIndexKind::Unique).size(), 3u);
}

TEST(SpooledPagedIndexBuilder, two_hundred_thousand_memberships_build_a_three_level_tree) {
  SpooledPagedIndexBuilder b(PagedIndexKind::LabelMembership);
  for (uint64_t i = 0; i < 200000; ++i) {
    std::vector<uint8_t> key = {0, 0, 0, 1};
    auto id = testing::id16(i);
    key.insert(key.end(), id.begin(), id.end());
    ASSERT_TRUE(*b.push_inline(key, {}));
  }
  auto built = std::move(b).finish();
  ASSERT_TRUE(built.has_value());
  // An entry takes 20 + 0 + 4 = 24 bytes, so a leaf holds 170 and 200000 entries need 1177 leaves.
  // A separator takes 26 bytes, 156 to a page, which gives 8 internal pages and one root: 1177 + 8
  // + 1 = 1186.
  EXPECT_EQ(built->leaf_count, 1177u);
  EXPECT_EQ(built->page_count, 1186u);
  EXPECT_EQ(built->root_page, 1185u);
  EXPECT_EQ(built->entry_count, 200000u);
  auto object = object_of(*built);
  EXPECT_EQ(check_tree(object, PagedIndexKind::LabelMembership).size(), 200000u);
  auto root = read_paged_index_page(page_at(object, 1185), true);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->size(), 8u);
}

TEST(SpooledPagedIndexBuilder, external_values_go_to_the_value_region_with_their_crc) {
  SpooledPagedIndexBuilder b(PagedIndexKind::Equality);
  ASSERT_TRUE(*b.push_external(bytes_of("a"), bytes_of("0123456789abcdef")));
  // An empty value keeps its entry but takes no room, so b and c both get offset 16.
  ASSERT_TRUE(*b.push_external(bytes_of("b"), {}));
  ASSERT_TRUE(*b.push_external(bytes_of("c"), bytes_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345")));
  auto built = std::move(b).finish();
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->value_region_length, 48u);
  EXPECT_EQ(built->total_size, 4160u + 48u);
  auto object = object_of(*built);
  ASSERT_EQ(object.size(), 4208u);
  auto entries = decode_paged_index_entries(page_at(object, 0), PagedIndexKind::Equality, true);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].value_offset, 0u);
  EXPECT_EQ((*entries)[1].value_offset, 16u);
  EXPECT_EQ((*entries)[1].value_length, 0u);
  EXPECT_EQ((*entries)[2].value_offset, 16u);
  EXPECT_EQ((*entries)[2].value_crc, crc32(bytes_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345")));
  EXPECT_EQ(std::string(object.begin() + 4160 + 16, object.end()),
            "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
}

TEST(SpooledPagedIndexBuilder, copied_values_must_deliver_their_declared_length) {
  auto src = ScratchFile::create();
  ASSERT_TRUE(src.has_value());
  ASSERT_TRUE(src->append(bytes_of("posting-bytes-32-long-0123456789")).has_value());
  ASSERT_TRUE(src->rewind().has_value());
  SpooledPagedIndexBuilder b(PagedIndexKind::Equality);
  // The copy reads from the file's current position. After 16 of the 32 bytes only 16 are left, so
  // asking for 17 comes up short and must fail.
  ASSERT_TRUE(*b.push_external_copy(bytes_of("k1"), *src, 16));
  auto short_copy = b.push_external_copy(bytes_of("k2"), *src, 17);
  ASSERT_FALSE(short_copy.has_value());
  EXPECT_EQ(short_copy.error().message(), m::kCopyLengthChanged);

  SpooledPagedIndexBuilder c(PagedIndexKind::Equality);
  // The source was read to its end above and has to be rewound before it can deliver all 32 bytes.
  ASSERT_TRUE(src->rewind().has_value());
  ASSERT_TRUE(*c.push_external_copy(bytes_of("k1"), *src, 32));
  auto built = std::move(c).finish();
  ASSERT_TRUE(built.has_value());
  auto object = object_of(*built);
  auto e = decode_paged_index_entries(page_at(object, 0), PagedIndexKind::Equality, true);
  EXPECT_EQ((*e)[0].value_crc, crc32(bytes_of("posting-bytes-32-long-0123456789")));
}

TEST(SpooledPagedIndexBuilder, value_mode_must_match_the_kind) {
  SpooledPagedIndexBuilder inline_kind(PagedIndexKind::Unique);
  EXPECT_EQ(inline_kind.push_external(bytes_of("a"), {}).error().message(), m::kExternalToInline);
  SpooledPagedIndexBuilder external_kind(PagedIndexKind::EdgePoint);
  EXPECT_EQ(external_kind.push_inline(bytes_of("a"), {}).error().message(), m::kInlineToExternal);
}

// The two builders must stay interchangeable byte for byte. The counts cover an empty leaf, one
// entry, a full leaf, the first split and a three-level tree: an entry takes 16 + 8 + 4 = 28
// bytes, so 145 fit in a leaf.
TEST(PagedIndexBuilder, builds_the_same_bytes_as_the_spooled_builder) {
  for (uint64_t n : {0ull, 1ull, 145ull, 146ull, 30000ull}) {
    SpooledPagedIndexBuilder spooled(PagedIndexKind::NodeLocator);
    PagedIndexBuilder memory(PagedIndexKind::NodeLocator);
    for (uint64_t i = 0; i < n; ++i) {
      std::vector<uint8_t> ordinal;
      ByteVectorWriter(ordinal).u64(i);
      ASSERT_TRUE(*spooled.push_inline(testing::id16(i), ordinal));
      ASSERT_TRUE(memory.push_inline(testing::id16(i), ordinal).has_value());
    }
    auto a = std::move(spooled).finish();
    auto b = std::move(memory).finish_parts();
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(object_of(*a), b->index) << n;
    EXPECT_TRUE(b->values.empty());
    EXPECT_EQ(b->entry_count, n);
    EXPECT_EQ(check_tree(b->index, PagedIndexKind::NodeLocator).size(), n);
  }
}

// The kind alone decides which finish is allowed: the builder refused by finish_parts holds no
// entries at all. The refused push_inline leaves records usable, and the region length stays 10 +
// 11 = 21.
TEST(PagedIndexBuilder, node_record_values_are_spooled_and_need_the_spooled_finish) {
  PagedIndexBuilder records(PagedIndexKind::NodeRecord);
  EXPECT_TRUE(records.values_spooled());
  ASSERT_TRUE(records.push_external(testing::id16(1), bytes_of("record-one")).has_value());
  ASSERT_TRUE(records.push_external(testing::id16(2), bytes_of("record-two!")).has_value());
  EXPECT_EQ(records.push_inline(testing::id16(3), {}).error().message(), m::kInlineToExternal);
  auto wrong = PagedIndexBuilder(PagedIndexKind::NodeRecord);
  EXPECT_EQ(std::move(wrong).finish_parts().error().message(), m::kNeedsSpooledFinish);
  auto parts = std::move(records).finish_spooled_parts();
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->value_region_length, 21u);
  ASSERT_TRUE(parts->values.has_value());
  EXPECT_EQ(testing::read_all(*parts->values), bytes_of("record-onerecord-two!"));
  EXPECT_EQ(
      std::move(PagedIndexBuilder(PagedIndexKind::Unique)).finish_spooled_parts().error().message(),
      m::kNeedsMemoryFinish);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
