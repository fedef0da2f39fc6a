/*
 * Exercises the HyperLogLog sketch from hash to planner. Typed values become 64-bit hashes, a hash
 * raises at most one register, and the registers give the estimate. Encoding puts the registers
 * behind an 8-byte header, and decoding must give them back or refuse the bytes with an exact
 * message. The last test feeds encoded sketches into the per-property map, where an entry without
 * a value means that the count is unknown.
 */
#include "storage/sst/hll.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/text_format.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// The size is the 8-byte header plus one byte for each of the 2^10 = 1024 registers.
TEST(Hll, fresh_sketch_after_one_insert_encodes_to_1032_bytes) {
  HllSketch s;
  s.insert_hash(hll_hash_i64(42));
  auto bytes = s.encode();
  ASSERT_EQ(bytes.size(), 1032u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8),
            (std::vector<uint8_t>{'H', 'L', 'L', '+', 1, 10, 0, 0}));
  auto back = HllSketch::decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->registers(), s.registers());
  EXPECT_EQ(back->estimate(), 1u);
}

// The top 10 bits pick the register; the rank is the number of leading zeros in the other 54 bits,
// plus one.
TEST(Hll, rank_counts_leading_zeros_below_the_index_bits) {
  HllSketch s;
  s.insert_hash(0);
  EXPECT_EQ(s.registers()[0], 55);  // w = 0: 64 - 10 + 1
  HllSketch t;
  t.insert_hash(uint64_t{1} << 53);  // the bit just below the 10 index bits
  EXPECT_EQ(t.registers()[0], 1);
  HllSketch u;
  u.insert_hash(~uint64_t{0});
  EXPECT_EQ(u.registers()[1023], 1);
  // The same register already holds 1, so this also shows that a higher rank replaces a lower one:
  // 53 zeros before the last bit give 54.
  u.insert_hash((uint64_t{1023} << 54) | 1);  // lowest bit only: rank 54
  EXPECT_EQ(u.registers()[1023], 54);
}

// Repeats must not move the estimate: 1000 inserts carry just two distinct hashes.
TEST(Hll, estimates_empty_as_zero_and_small_sets_exactly) {
  EXPECT_EQ(HllSketch().estimate(), 0u);
  HllSketch b;
  for (int i = 0; i < 1000; ++i) b.insert_hash(hll_hash_bool(i % 2 == 0));
  EXPECT_EQ(b.estimate(), 2u);
}

// With 1024 registers the usual standard error is 1.04 / sqrt(1024), about 3%, so the 10% bound
// leaves about three of those.
TEST(Hll, estimates_large_cardinalities_within_a_few_percent) {
  for (uint64_t n : {1000ull, 20000ull, 500000ull}) {
    HllSketch s;
    for (uint64_t i = 0; i < n; ++i) s.insert_hash(hll_hash_i64(static_cast<int64_t>(i)));
    // Both counts become double before the subtraction, as an unsigned difference would wrap when
    // the estimate is low.
    const double err = std::abs(double(s.estimate()) - double(n)) / double(n);
    EXPECT_LT(err, 0.1) << n << " -> " << s.estimate();
  }
}

TEST(Hll, hashes_by_bit_pattern_with_one_nan) {
  // The two zeros compare equal but differ in the sign bit, so they count as two values.
  EXPECT_NE(hll_hash_f64(0.0), hll_hash_f64(-0.0));
  EXPECT_EQ(hll_hash_f64(std::numeric_limits<double>::quiet_NaN()),
            hll_hash_f64(-std::numeric_limits<double>::signaling_NaN()));
  EXPECT_EQ(hll_hash_f32(std::nanf("1")), hll_hash_f32(std::nanf("2")));
  EXPECT_NE(hll_hash_i32(5), hll_hash_i64(5));  // 4 bytes versus 8
  EXPECT_EQ(hll_hash_bytes(std::string("abc")), hll_hash_bytes(std::string("abc")));
}

TEST(Hll, decode_corruption_matrix) {
  const auto good = HllSketch().encode();
  // Edits a copy of the valid encoding, so a case differs from it in one respect only.
  auto with = [&](auto edit) {
    auto b = good;
    edit(b);
    return b;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  const Case cases[] = {
      {"7 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 7), fill(kHllTooShort, {"7"})},
      {"wrong magic", with([](auto& b) { b[3] = '-'; }), std::string(kHllBadMagic)},
      {"version 2", with([](auto& b) { b[4] = 2; }), fill(kHllBadVersion, {"2"})},
      {"precision 19", with([](auto& b) { b[5] = 19; }), fill(kHllBadPrecision, {"19"})},
      {"precision 3", with([](auto& b) { b[5] = 3; }), fill(kHllBadPrecision, {"3"})},
      {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1),
       fill(kHllRegisterMismatch, {"1024", "1023"})},
      {"trailing", with([](auto& b) { b.push_back(0); }),
       fill(kHllRegisterMismatch, {"1024", "1025"})},
  };
  for (const auto& c : cases) {
    auto r = HllSketch::decode(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Invariant) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // Bytes 6..8 are not examined; precision 4 and 18 are accepted.
  EXPECT_TRUE(HllSketch::decode(with([](auto& b) { b[6] = 9; })).has_value());
  // The accepted range is tested at both ends, next to the refused 3 and 19 above.
  EXPECT_TRUE(HllSketch::decode(HllSketch(4).encode()).has_value());
  EXPECT_TRUE(HllSketch::decode(HllSketch(18).encode()).has_value());
}

TEST(Hll, planner_merge_goes_unknown_for_good_on_a_bad_or_foreign_sketch) {
  HllSketch a;
  for (int i = 0; i < 100; ++i) a.insert_hash(hll_hash_i64(i));
  HllSketch b;
  for (int i = 50; i < 200; ++i) b.insert_hash(hll_hash_i64(i));
  const auto ea = a.encode(), eb = b.encode(), e12 = HllSketch(12).encode();
  const std::vector<uint8_t> junk = {1, 2, 3};
  const std::pair<std::string, std::string> key{"Person", "age"};

  PropertyHllMap m;
  merge_property_hll(m, key, ByteView(ea));
  merge_property_hll(m, key, ByteView(ea));
  EXPECT_EQ(m.at(key)->estimate(), a.estimate());  // identical sketches
  merge_property_hll(m, key, ByteView(eb));
  // The sets 0..99 and 50..199 overlap, so the union has 200 members, not the 250 that adding the
  // counts would give.
  EXPECT_NEAR(double(m.at(key)->estimate()), 200.0, 15.0);

  PropertyHllMap p;
  merge_property_hll(p, key, ByteView(ea));
  // Precision 12 has 4096 registers against 1024, so the two cannot be merged register by
  // register.
  merge_property_hll(p, key, ByteView(e12));
  EXPECT_FALSE(p.at(key).has_value());
  // A good sketch arriving later must not revive the entry, since what the foreign one counted is
  // still absent.
  merge_property_hll(p, key, ByteView(ea));
  EXPECT_FALSE(p.at(key).has_value());

  PropertyHllMap q;
  merge_property_hll(q, key, ByteView(junk));
  EXPECT_FALSE(q.at(key).has_value());
  PropertyHllMap r;
  merge_property_hll(r, key, ByteView(ea));
  merge_property_hll(r, key, std::nullopt);
  EXPECT_FALSE(r.at(key).has_value());
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
