/*
 * Checks the lookups and scans built on the paged index: unique keys to one node id, equality keys
 * to postings of 16-byte ids, and prefix and range scans over the leaf chain. Small builders
 * produce a complete object in memory, MemoryRangeSource serves it and counts the calls, and the
 * tests compare both the results and the read statistics. Damage tests alter that object after it
 * is built. Where a page itself is altered it is sealed again, so that the fault under test is met
 * and not the page checksum.
 */
#include "storage/sst/paged_index_lookups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sst_test_util.h"
#include "storage/sst/paged_index_builder.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::bytes_of;
using testing::id16;
using testing::MemoryRangeSource;
using testing::str_of;

std::vector<uint8_t> object_of(StorageResult<SpooledPagedIndex> built) {
  EXPECT_TRUE(built.has_value()) << built.error().to_string();
  auto out = testing::read_all(built->pages);
  if (built->values) {
    auto v = testing::read_all(*built->values);
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

std::vector<uint8_t> unique_index(const std::vector<std::pair<std::string, std::string>>& entries) {
  SpooledPagedIndexBuilder b(PagedIndexKind::Unique);
  // Entries are pushed as given, so callers must list them in ascending key order.
  for (const auto& [k, v] : entries) EXPECT_TRUE(*b.push_inline(bytes_of(k), bytes_of(v)));
  return object_of(std::move(b).finish());
}

// Joins 16-byte ids without a separator or a count; the number of ids follows from the length
// alone.
std::string posting(std::initializer_list<uint64_t> ids) {
  std::string s;
  for (uint64_t i : ids) s += str_of(id16(i));
  return s;
}

std::vector<uint8_t> equality_index(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  SpooledPagedIndexBuilder b(PagedIndexKind::Equality);
  for (const auto& [k, v] : entries) EXPECT_TRUE(*b.push_external(bytes_of(k), bytes_of(v)));
  return object_of(std::move(b).finish());
}

TEST(UniqueIndexLookup, maps_found_keys_to_their_node) {
  MemoryRangeSource src(unique_index({{"alice", str_of(id16(1))}, {"bob", str_of(id16(2))}}));
  // Keys may be asked for in any order. The absent "carol" gets no entry and is not an error.
  auto r = unique_index_lookup(src, {"bob", "carol", "alice"});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->ids.size(), 2u);
  EXPECT_EQ(r->ids.at("alice"), NodeId(id16(1)));
  EXPECT_EQ(r->ids.at("bob"), NodeId(id16(2)));
  EXPECT_EQ(r->stats.entry_count, 2u);
  auto none = unique_index_lookup(src, {});
  ASSERT_TRUE(none.has_value());
  // With no keys only the 64-byte header is read, which already supplies the entry count of 2.
  EXPECT_EQ(none->stats, (PagedReadStats{2, 0, 0, 64, 0, false}));
}

TEST(UniqueIndexLookup, refuses_a_found_value_not_16_bytes_or_a_key_not_utf8) {
  // Only values that were looked up are checked: "a" alone succeeds although the value of "b" has
  // the wrong width, and asking for both fails the whole lookup.
  for (size_t width : {15u, 17u}) {
    MemoryRangeSource src(unique_index({{"a", str_of(id16(1))}, {"b", std::string(width, 'x')}}));
    EXPECT_TRUE(unique_index_lookup(src, {"a"}).has_value());
    auto r = unique_index_lookup(src, {"a", "b"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), lookup_msg::kUniqueValueWidth);
  }
  MemoryRangeSource bad(unique_index({{"ok", str_of(id16(1))}, {"x\xff", str_of(id16(2))}}));
  // The 'x' at index 0 is valid, so the message points at index 1.
  auto r = unique_index_lookup(bad, {"x\xff"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            fill(lookup_msg::kUniqueKeyUtf8, {"invalid utf-8 sequence of 1 bytes from index 1"}));
}

TEST(EqualityIndexPostings, cuts_postings_into_node_ids_and_honours_the_cap) {
  MemoryRangeSource src(
      equality_index({{"a", posting({1, 2, 3})}, {"b", ""}, {"c", posting({9})}}));
  auto r = equality_index_postings(std::nullopt, src, {"a", "b", "c", "d"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->postings.at("a"),
            (std::vector<NodeId>{NodeId(id16(1)), NodeId(id16(2)), NodeId(id16(3))}));
  // A key with an empty posting is present with no ids, while an absent key has no entry, so
  // callers can tell the two apart.
  EXPECT_TRUE(r->postings.at("b").empty());
  EXPECT_EQ(r->postings.count("d"), 0u);
  EXPECT_FALSE(r->stats.truncated);

  // The cap applies to each key on its own: "a" is cut from 3 ids to 2 and "c" keeps its one. A
  // single cut posting marks the whole result as truncated.
  auto two = equality_index_postings(2, src, {"a", "c"});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->postings.at("a").size(), 2u);
  EXPECT_EQ(two->postings.at("c").size(), 1u);
  EXPECT_TRUE(two->stats.truncated);

  auto zero = equality_index_postings(0, src, {"a", "b"});
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->postings.at("a").empty());
  EXPECT_TRUE(zero->stats.truncated);

  // A cap of 2^60 ids of 16 bytes is 2^64 bytes, which wraps to 0 in 64 bits. The posting must
  // still come back whole.
  auto huge = equality_index_postings(uint64_t{1} << 60, src, {"a"});
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->postings.at("a").size(), 3u);
  EXPECT_FALSE(huge->stats.truncated);
}

TEST(EqualityIndexPostings, refuses_a_posting_that_is_not_node_id_aligned) {
  // 17 bytes: one id and a stray byte.
  MemoryRangeSource src(equality_index({{"a", posting({1}) + "x"}}));
  auto r = equality_index_postings(std::nullopt, src, {"a"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), lookup_msg::kPostingUnaligned);
}

// Many keys over several leaves: "v0000" .. "v0599", posting sizes 1..3.
std::vector<uint8_t> ordered_index(int n) {
  // Key i gets i % 3 + 1 ids, numbered from i * 10, so no id appears under two keys. In the value
  // region v0000 takes bytes 0 to 16, v0001 16 to 48 and v0002 48 to 96. Four digits keep the keys
  // in ascending order only up to n = 10000.
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < n; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "v%04d", i);
    std::string p;
    for (int j = 0; j <= i % 3; ++j) p += str_of(id16(uint64_t(i) * 10 + j));
    entries.emplace_back(key, p);
  }
  return equality_index(entries);
}

TEST(EqualityPrefixScan, returns_the_first_ids_in_key_order) {
  MemoryRangeSource src(ordered_index(600));  // 600 * 23 bytes: 4 leaves
  auto r = equality_prefix_scan(src, 5);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The limit counts ids over all keys, so the last posting is cut when the limit falls inside it.
  ASSERT_EQ(r->postings.size(), 3u);  // 1 + 2 + 2 of 3
  EXPECT_EQ(r->postings.at("v0000").size(), 1u);
  EXPECT_EQ(r->postings.at("v0001").size(), 2u);
  EXPECT_EQ(r->postings.at("v0002"), (std::vector<NodeId>{NodeId(id16(20)), NodeId(id16(21))}));
  EXPECT_TRUE(r->stats.truncated);
  // Only the first leaf is read, without the root above it, and of v0002's 48 bytes only the 32
  // that are needed.
  EXPECT_EQ(r->stats.pages_read, 1u);
  EXPECT_EQ(r->stats.bytes_read, 64u + 4096u + 16u + 32u + 32u);
}

TEST(EqualityPrefixScan, a_limit_beyond_everything_visits_every_leaf) {
  MemoryRangeSource src(ordered_index(600));
  auto r = equality_prefix_scan(src, 100000);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->postings.size(), 600u);
  EXPECT_FALSE(r->stats.truncated);
  // 177 entries of 23 bytes fit in a leaf, so 600 keys need 4. The root is not among the pages
  // read, because the scan follows the leaf links.
  EXPECT_EQ(r->stats.pages_read, 4u);
  // The postings of all 600 keys come in one batch.
  EXPECT_EQ(src.ranges_calls, 1);
  // The whole-object decode agrees.
  auto whole = decode_equality_index(src.bytes());
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(whole->size(), 600u);
  for (const auto& [k, ids] : *whole) EXPECT_EQ(r->postings.at(k), ids) << k;
}

TEST(EqualityPrefixScan, limit_zero_reads_only_the_header_and_an_exact_cut_is_truncated) {
  MemoryRangeSource src(ordered_index(10));
  auto zero = equality_prefix_scan(src, 0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->postings.empty());
  // A limit of zero is not reported as truncated, although the index holds keys.
  EXPECT_FALSE(zero->stats.truncated);
  EXPECT_EQ(src.ranges_calls, 0);
  auto exact = equality_prefix_scan(src, 3);  // v0000 (1) + v0001 (2): ends exactly
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->postings.size(), 2u);
  EXPECT_TRUE(exact->stats.truncated);  // fewer keys than the index holds
}

TEST(EqualityPrefixScan, verifies_whole_postings_only_and_checks_the_chain) {
  auto object = ordered_index(10);
  auto header = *PagedIndexHeader::decode(object, PagedIndexKind::Equality);
  // Damage the second id of v0001 (value region bytes 16..48).
  object[header.page_region_end + 16 + 31] ^= 1;
  MemoryRangeSource src(object);
  // The stored checksum covers the whole posting, so the 16 bytes read for a cut one cannot be
  // compared with it, and the damage goes unseen.
  auto cut = equality_prefix_scan(src, 2);  // takes v0001's first id only
  ASSERT_TRUE(cut.has_value());
  auto whole = equality_prefix_scan(src, 3);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().message(), lookup_msg::kPrefixChecksum);

  auto chain = ordered_index(600);
  // The link is at byte 8 of the page and leaf 0 should name leaf 1. Sealing the page again gets
  // it past the page checksum to the check of the chain.
  chain[64 + 8] = 3;  // leaf 0 links to leaf 3
  seal_paged_index_page(chain.data() + 64, true);
  MemoryRangeSource linked(chain);
  auto r = equality_prefix_scan(linked, 100000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Corrupted);
  EXPECT_EQ(r.error().detail(), fill(lookup_msg::kLeafChainNotContiguous, {"0", "3"}));
}

TEST(EqualityRangeScan, returns_the_keys_in_range_and_declines_past_the_allowance) {
  MemoryRangeSource src(ordered_index(600));
  // Both bounds are inclusive.
  auto r = equality_range_scan(src, "v0001", "v0002", 100, 8);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->postings.size(), 2u);
  EXPECT_EQ(r->postings.at("v0002"),
            (std::vector<NodeId>{NodeId(id16(20)), NodeId(id16(21)), NodeId(id16(22))}));
  EXPECT_FALSE(r->stats.truncated);
  // The nine keys hold 18 ids, well over the allowance of 4. Unlike the prefix scan, which returns
  // a cut posting, this scan then returns no postings at all and only sets truncated.
  auto cut = equality_range_scan(src, "v0001", "v0009", 4, 8);
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(cut->stats.truncated);
  EXPECT_TRUE(cut->postings.empty());
  EXPECT_EQ(src.ranges_calls, 1);  // only the first scan fetched postings
}

// Both scans read postings through one path; each names its own fault.
TEST(EqualityScans, a_damaged_posting_is_reported_in_the_scans_own_words) {
  auto object = ordered_index(10);
  auto header = *PagedIndexHeader::decode(object, PagedIndexKind::Equality);
  object[header.page_region_end + 16 + 31] ^= 1;  // the second id of v0001
  MemoryRangeSource src(object);
  auto prefix = equality_prefix_scan(src, 3);
  ASSERT_FALSE(prefix.has_value());
  EXPECT_EQ(prefix.error().message(), lookup_msg::kPrefixChecksum);
  auto range = equality_range_scan(src, "v0001", "v0001", 100, 8);
  ASSERT_FALSE(range.has_value());
  EXPECT_EQ(range.error().message(), lookup_msg::kRangeChecksum);
  // A scan that does not read the damaged posting still succeeds, since checksums are checked per
  // posting.
  EXPECT_TRUE(equality_range_scan(src, "v0002", "v0003", 100, 8).has_value());
}

TEST(EqualityPrefixScan, refuses_inline_values_and_wrong_kinds) {
  MemoryRangeSource src(unique_index({{"a", str_of(id16(1))}}));
  auto r = equality_prefix_scan(src, 10);
  ASSERT_FALSE(r.has_value());
  // The kind in the header is compared first, so the scan fails before it interprets any entry.
  EXPECT_EQ(r.error().message(), fill(paged_msg::kKindMismatch, {"Equality", "Unique"}));
}

TEST(DecodeEqualityIndex, reports_a_truncated_object) {
  auto object = ordered_index(600);
  auto header = *PagedIndexHeader::decode(object, PagedIndexKind::Equality);
  // Ends 96 bytes before the first leaf does.
  auto short_leaves = std::vector<uint8_t>(object.begin(), object.begin() + 64 + 4000);
  EXPECT_EQ(decode_equality_index(short_leaves).error().message(), lookup_msg::kWholeTruncatedLeaf);
  // The last posting ends with the object, so one missing byte is enough to cut it.
  auto short_values = std::vector<uint8_t>(object.begin(), object.end() - 1);
  EXPECT_EQ(decode_equality_index(short_values).error().message(),
            lookup_msg::kWholeTruncatedPosting);
  (void)header;
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
