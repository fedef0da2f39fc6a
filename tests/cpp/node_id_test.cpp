/*
 * Checks the text, byte and integer forms of a 16-byte id against each other, and the order and
 * hash built on them. Text goes through parse to an id and back through to_string, while
 * from_halves and from_bytes build ids directly. The tests share no state and can run in any
 * order.
 */
#include "core/node_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

TEST(NodeId, upper_case_text_parses_and_formats_back_in_lower_case) {
  auto id = NodeId::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(id->debug_string(), "NodeId(67e55044-10b1-426f-9247-bb680e5fe0c8)");
  // The forms without hyphens, in braces and with the URN prefix must all parse to the same id.
  for (const char* form :
       {"67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_EQ(NodeId::parse(form), id) << form;
  }
}

TEST(NodeId, parse_failure_is_invalid_id_with_the_uuid_fault) {
  // The last group has 11 digits instead of 12. Groups are numbered from zero, so the fifth one is
  // reported as group 4.
  auto r = NodeId::parse("67e55044-10b1-426f-9247-bb680e5fe0c");  // 35 characters
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CoreErrorKind::InvalidId);
  EXPECT_EQ(r.error().message, "NodeId: invalid group length in group 4: expected 12, found 11");
  EXPECT_EQ(r.error().to_string(),
            "invalid identifier: NodeId: invalid group length in group 4: expected 12, found 11");
  EXPECT_EQ(NodeId::parse("").error().message,
            "NodeId: invalid length: expected length 32 for simple format, found 0");
}

TEST(NodeId, orders_as_unsigned_bytes_and_big_endian_halves) {
  const NodeId ascending[] = {
      NodeId(),
      NodeId::from_halves(0, 0x7f),
      NodeId::from_halves(0, 0x80),  // a signed byte order would put this first
      NodeId::from_halves(0x7fffffffffffffffull, ~0ull),
      NodeId::from_halves(0x8000000000000000ull, 0),
  };
  // Starting from the reverse order makes sure that a comparison which moves nothing fails the
  // test.
  std::vector<NodeId> ids(std::rbegin(ascending), std::rend(ascending));
  std::sort(ids.begin(), ids.end());
  EXPECT_TRUE(std::equal(ids.begin(), ids.end(), std::begin(ascending)));
  EXPECT_EQ(ids.back().to_string(), "80000000-0000-0000-0000-000000000000");

  // The high half fills the first eight bytes, most significant first, so its hex digits read
  // straight through in the text.
  NodeId id = NodeId::from_halves(0x0123456789abcdefull, 0xfedcba9876543210ull);
  EXPECT_EQ(id.to_string(), "01234567-89ab-cdef-fedc-ba9876543210");
  EXPECT_EQ(id.high(), 0x0123456789abcdefull);
  EXPECT_EQ(id.low(), 0xfedcba9876543210ull);
}

TEST(NodeId, from_bytes_needs_exactly_sixteen) {
  std::string b(16, '\x01');
  ASSERT_TRUE(NodeId::from_bytes(b).has_value());
  EXPECT_EQ(NodeId::from_bytes(b)->low(), 0x0101010101010101ull);
  EXPECT_FALSE(NodeId::from_bytes(std::string(15, '\0')).has_value());
  EXPECT_FALSE(NodeId::from_bytes(std::string(17, '\0')).has_value());
}

TEST(NodeId, hash_spreads_ids_that_differ_only_in_one_half) {
  std::unordered_set<size_t> hashes;
  for (uint64_t i = 0; i < 1000; ++i) {
    hashes.insert(std::hash<NodeId>{}(NodeId::from_halves(42, i)));
    hashes.insert(std::hash<NodeId>{}(NodeId::from_halves(i, 42)));
  }
  // The loop makes 2000 ids, but i = 42 gives the same id on both lines, leaving 1999 distinct
  // ones. The bound therefore allows a single collision.
  EXPECT_GE(hashes.size(), 1998u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
