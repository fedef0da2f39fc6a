/*
 * Checks the digest of a Nodes coverage list by spelling out the expected bytes and hashing them
 * independently. The bytes are a domain string, the number of entries and then the entries in id
 * order, each with its event ranges and a tagged disposition. The remaining tests fix what the
 * order of entries and ranges means and which entries are refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/binary.h"
#include "core/xxh3.h"
#include "storage/search/compaction/identity.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

namespace m = coverage_digest_msg;

// The digest's preimage spelled out byte by byte, apart from the code under test.
struct Preimage {
  std::string b;
  Preimage& raw(std::string_view s) {
    b += s;
    return *this;
  }
  // Appends v in 1, 2 or 8 bytes. Callers name T, because a bare literal would deduce int, which
  // is four bytes wide on common platforms and matches none of the branches.
  template <class T>
  Preimage& le(T v) {
    BinaryWriter w(b);
    if constexpr (sizeof(T) == 1) w.u8(v);
    if constexpr (sizeof(T) == 2) w.u16(v);
    if constexpr (sizeof(T) == 8) w.u64(v);
    return *this;
  }
  Preimage& id(const Uuid& u) {
    b.append(reinterpret_cast<const char*>(u.bytes().data()), 16);
    return *this;
  }
  // Hash values 0 and 1 both become 1 and others stay as they are, so a digest is never 0. A zero
  // digest inside an entry can therefore be refused as invalid.
  uint64_t digest() const {
    const uint64_t h = xxh3_64(ByteView(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
    return h <= 1 ? 1 : h;
  }
};

// The fourteen bytes between stay zero, so ids sort by first and then by last.
Uuid uuid(uint8_t first, uint8_t last) {
  Uuid::Bytes b{};
  b[0] = first;
  b[15] = last;
  return Uuid(b);
}

SearchCoverage entry(Uuid id, uint64_t max_lsn, std::vector<SearchEventRange> ranges,
                     CoverageDisposition d) {
  return SearchCoverage{id, max_lsn, std::move(ranges), d};
}

TEST(CoverageDigest, empty_list_hashes_the_bare_domain_and_a_zero_count) {
  Preimage want;
  want.raw("Tavrin/NodesCoverageLogicalRewrite/v1").le<uint64_t>(0);
  ASSERT_EQ(want.b.size(), 37u + 8u);
  EXPECT_EQ(nodes_rewrite_coverage_digest({}).value(), want.digest());
}

TEST(CoverageDigest, entries_are_hashed_in_id_byte_order_with_every_disposition) {
  // 0x80 sorts after 0x01 only as an unsigned byte.
  const Uuid high = uuid(0x80, 1), low = uuid(0x01, 2), mid = uuid(0x01, 9);
  // Listed in the reverse of the hashed order. low and mid share the first byte 0x01, so their
  // last bytes, 2 and 9, decide.
  const std::vector<SearchCoverage> list = {
      entry(high, 70, {{9, 12}, {3, 5}}, LogicalRewriteCoverage{0xabcdef}),
      entry(mid, 50, {}, ProvenEmptyCoverage{2, 0x1234}),
      entry(low, 40, {{0, 3}}, SegmentCoverage{}),
  };
  Preimage want;
  want.raw("Tavrin/NodesCoverageLogicalRewrite/v1").le<uint64_t>(3);
  // An entry is its id, max LSN, number of ranges, the start and end of each, and a one-byte tag:
  // 1 for a segment, 2 for proven empty, 3 for a logical rewrite. Tag 2 is followed by a 16-bit
  // version and a 64-bit value, tag 3 by a 64-bit digest, tag 1 by nothing.
  want.id(low).le<uint64_t>(40).le<uint64_t>(1).le<uint64_t>(0).le<uint64_t>(3).le<uint8_t>(1);
  want.id(mid).le<uint64_t>(50).le<uint64_t>(0).le<uint8_t>(2).le<uint16_t>(2).le<uint64_t>(0x1234);
  // Ranges are hashed as stored, not sorted.
  want.id(high).le<uint64_t>(70).le<uint64_t>(2);
  want.le<uint64_t>(9).le<uint64_t>(12).le<uint64_t>(3).le<uint64_t>(5);
  want.le<uint8_t>(3).le<uint64_t>(0xabcdef);
  EXPECT_EQ(nodes_rewrite_coverage_digest(list).value(), want.digest());

  // The list's order does not matter...
  const std::vector<SearchCoverage> shuffled = {list[2], list[0], list[1]};
  EXPECT_EQ(nodes_rewrite_coverage_digest(shuffled).value(), want.digest());
  // ...but the ranges' order inside an entry does, and so does a version.
  std::vector<SearchCoverage> swapped = list;
  std::swap(swapped[0].event_ranges[0], swapped[0].event_ranges[1]);
  EXPECT_NE(nodes_rewrite_coverage_digest(swapped).value(), want.digest());
  std::vector<SearchCoverage> bumped = list;
  bumped[1].disposition = ProvenEmptyCoverage{3, 0x1234};
  EXPECT_NE(nodes_rewrite_coverage_digest(bumped).value(), want.digest());
}

// Sorting by id must be stable: entries with the same id are hashed in list order, so swapping
// them changes the digest. The list's order is irrelevant just for distinct ids.
TEST(CoverageDigest, equal_ids_keep_their_list_order) {
  const Uuid same = uuid(7, 7);
  const SearchCoverage a = entry(same, 1, {{0, 1}}, SegmentCoverage{});
  const SearchCoverage b = entry(same, 2, {{1, 2}}, SegmentCoverage{});
  auto ab = nodes_rewrite_coverage_digest(std::vector{a, b}).value();
  auto ba = nodes_rewrite_coverage_digest(std::vector{b, a}).value();
  EXPECT_NE(ab, ba);
  Preimage want;
  want.raw("Tavrin/NodesCoverageLogicalRewrite/v1").le<uint64_t>(2);
  want.id(same).le<uint64_t>(1).le<uint64_t>(1).le<uint64_t>(0).le<uint64_t>(1).le<uint8_t>(1);
  want.id(same).le<uint64_t>(2).le<uint64_t>(1).le<uint64_t>(1).le<uint64_t>(2).le<uint8_t>(1);
  EXPECT_EQ(ab, want.digest());
}

TEST(CoverageDigest, refuses_bad_entries_at_the_first_in_sorted_order) {
  struct Case {
    SearchCoverage bad;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {entry(uuid(5, 0), 1, {{4, 4}}, SegmentCoverage{}), m::kInvalidRange},
      {entry(uuid(5, 0), 1, {{0, 2}, {9, 3}}, SegmentCoverage{}), m::kInvalidRange},
      {entry(uuid(5, 0), 1, {}, UnknownCoverage{}), m::kUnknownDisposition},
      {entry(uuid(5, 0), 1, {}, ProvenEmptyCoverage{0, 7}), m::kInvalidProvenEmpty},
      {entry(uuid(5, 0), 1, {}, ProvenEmptyCoverage{2, 0}), m::kInvalidProvenEmpty},
      {entry(uuid(5, 0), 1, {}, LogicalRewriteCoverage{0}), m::kZeroDigest},
  };
  // A second bad entry sorted later must not be the one reported.
  const SearchCoverage later = entry(uuid(9, 0), 1, {}, UnknownCoverage{});
  for (const Case& c : cases) {
    // The entry with id 9 comes first in the list but second by id, so checking in list order
    // would report its unknown disposition instead of the fault in id 5.
    auto got = nodes_rewrite_coverage_digest(std::vector{later, c.bad});
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().kind(), StorageErrorKind::Invariant);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
