/*
 * Checks set operations on filter ordinals, which are held either as a bitmap or as a list of row
 * numbers, and the varint code for sparse data. Expected members are worked out from plain vectors
 * and expected bitmaps come from a local helper, so neither depends on the operations under test.
 * Failures are compared by their full text, which pins the wording of each message as well as the
 * choice of error.
 */
#include "storage/sst/search_delta/filter_ordinals.h"

#include <gtest/gtest.h>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

const FilterOrdinalMessages& kMsg = kVectorV6FilterMessages;

// Sets ordinal i at bit i % 8 of byte i / 8, lowest bit first: ordinal 9 sets bit 1 of byte 1. The
// size is in whole 64-bit words, so 100 rows take 16 bytes. Ordinals are not checked here and must
// lie below the bitmap's bit count.
std::vector<uint8_t> bitmap_of(uint64_t rows, std::vector<uint64_t> ordinals) {
  std::vector<uint8_t> b(filter_bitmap_bytes(rows), 0);
  for (uint64_t i : ordinals) b[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  return b;
}

// Success becomes "ok", so a call that wrongly succeeds shows up as a text mismatch and no absent
// error is read.
std::string message(const StorageResult<FilterOrdinals>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

TEST(FilterOrdinals, union_and_intersect_in_every_form_and_order) {
  const uint64_t rows = 100;  // two bitmap words
  // 64 is the first bit of the second word and 99 the last row, so both words take part. The union
  // is {1, 5, 7, 64, 99}, the intersection {5, 99}.
  const std::vector<uint64_t> a = {1, 5, 64, 99}, b = {5, 7, 99};
  auto forms = [&](const std::vector<uint64_t>& l) {
    return std::vector<FilterOrdinals>{FilterOrdinals::dense(bitmap_of(rows, l)),
                                       FilterOrdinals::sparse(l)};
  };
  for (const auto& left : forms(a)) {
    for (const auto& right : forms(b)) {
      // Swapping covers the mixed pairs both ways: members and form must not depend on operand
      // order.
      for (bool swap : {false, true}) {
        auto l = swap ? right : left, r = swap ? left : right;
        auto u = FilterOrdinals::unite(l, r, rows, kMsg);
        ASSERT_TRUE(u);
        auto i = FilterOrdinals::intersect(l, r, rows, kMsg);
        ASSERT_TRUE(i);
        for (uint64_t x = 0; x < rows; ++x) {
          const bool in_a = std::count(a.begin(), a.end(), x) > 0;
          const bool in_b = std::count(b.begin(), b.end(), x) > 0;
          EXPECT_EQ(u->contains(x), in_a || in_b) << x;
          EXPECT_EQ(i->contains(x), in_a && in_b) << x;
        }
        // Two common ordinals in 16 bitmap bytes: 8 * 2 >= 16 keeps a bitmap
        // only when both sides were bitmaps; a list side always gives a list.
        EXPECT_EQ(i->is_dense(), left.is_dense() && right.is_dense());
        EXPECT_TRUE(u->is_dense());  // 5 members >= 2 words
      }
    }
  }
}

TEST(FilterOrdinals, form_thresholds) {
  // Sparse union: a merged count below the word count stays a list.
  auto one =
      FilterOrdinals::unite(FilterOrdinals::sparse({3}), FilterOrdinals::sparse({3}), 100, kMsg);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, FilterOrdinals::sparse({3}));
  // Two distinct members reach the two words of 100 rows, so this union of lists becomes a bitmap,
  // while the equal members above counted once.
  auto two =
      FilterOrdinals::unite(FilterOrdinals::sparse({3}), FilterOrdinals::sparse({4}), 100, kMsg);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, FilterOrdinals::dense(bitmap_of(100, {3, 4})));
  // Dense intersect: one common bit in 16 bytes is a list, two a bitmap.
  auto i1 = FilterOrdinals::intersect(FilterOrdinals::dense(bitmap_of(100, {2, 9})),
                                      FilterOrdinals::dense(bitmap_of(100, {9, 70})), 100, kMsg);
  EXPECT_EQ(*i1, FilterOrdinals::sparse({9}));
  // Here 8 * 2 >= 16 is met exactly; the single common bit above gave 8, short of the 16 bytes.
  auto i2 = FilterOrdinals::intersect(FilterOrdinals::dense(bitmap_of(100, {2, 9})),
                                      FilterOrdinals::dense(bitmap_of(100, {2, 9})), 100, kMsg);
  EXPECT_EQ(*i2, FilterOrdinals::dense(bitmap_of(100, {2, 9})));
}

TEST(FilterOrdinals, errors) {
  // 64 rows fill one word, so d has 8 bytes; the next two calls pair it with 16 bytes and with
  // none.
  auto d = FilterOrdinals::dense(bitmap_of(64, {1}));
  EXPECT_EQ(message(FilterOrdinals::unite(d, FilterOrdinals::dense(bitmap_of(100, {})), 64, kMsg)),
            "invariant violation: vector v6 dense query filter lengths diverged");
  EXPECT_EQ(message(FilterOrdinals::intersect(d, FilterOrdinals::dense({}), 64, kMsg)),
            "invariant violation: vector v6 dense query filter lengths diverged");
  // Ordinals run from 0 to rows - 1, so 64 is the first one outside 64 rows.
  EXPECT_EQ(message(FilterOrdinals::unite(FilterOrdinals::sparse({64}), d, 64, kMsg)),
            "invariant violation: vector v6 filter ordinal leaves vector rows");
  // 70 is within the 100 rows but outside the 64 bits of d, so it is reported with a different
  // message.
  EXPECT_EQ(message(FilterOrdinals::unite(d, FilterOrdinals::sparse({70}), 100, kMsg)),
            "invariant violation: vector v6 filter ordinal leaves bitmap");
  // A list member past the bitmap is dropped by intersect, not an error.
  auto kept = FilterOrdinals::intersect(FilterOrdinals::sparse({1, 70}), d, 100, kMsg);
  EXPECT_EQ(*kept, FilterOrdinals::sparse({1}));
}

// Each byte carries seven bits, lowest group first, and its high bit says that another follows:
// 0x80 0x01 is 0 + (1 << 7) = 128. Nine bytes give 63 bits, so a tenth may add just bit 63; 0x02
// there would be bit 64, and 0x81 asks for an eleventh byte. 0x80 0x00 is refused because 0x00
// alone already encodes zero.
TEST(SparseVarint, canonical_leb128) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string result;  // value, or the message
  };
  const std::vector<Case> cases = {
      {{0x00}, "0"},
      {{0x7F}, "127"},
      {{0x80, 0x01}, "128"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, "18446744073709551615"},
      {{}, "invariant violation: vector v6 sparse varint is truncated"},
      {{0x80}, "invariant violation: vector v6 sparse varint is truncated"},
      {{0x80, 0x00}, "invariant violation: vector v6 sparse varint is not canonical"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       "invariant violation: vector v6 sparse varint overflows"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81},
       "invariant violation: vector v6 sparse varint is too long"},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    auto v = read_sparse_varint(c.bytes, pos, kVectorV6VarintMessages);
    EXPECT_EQ(v ? std::to_string(*v) : v.error().to_string(), c.result);
    // A successful read leaves pos just past the varint, where a following field would start.
    if (v) EXPECT_EQ(pos, c.bytes.size());
  }
  // These take one, six and ten bytes: bit 35 is the lowest bit of the sixth seven-bit group.
  for (uint64_t value : {uint64_t{0}, uint64_t{1} << 35, ~uint64_t{0}}) {
    std::vector<uint8_t> out;
    write_sparse_varint(out, value);
    size_t pos = 0;
    EXPECT_EQ(*read_sparse_varint(out, pos, kVectorV6VarintMessages), value);
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
