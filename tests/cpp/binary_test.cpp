/*
 * Checks a little-endian byte format from both ends: writers append fields to a caller's buffer,
 * and a reader walks over such bytes with a position it advances. Expected bytes are spelled out
 * by hand first, so the later round trips do not merely show that writer and reader agree with
 * each other. The reader cases then fix the failure rule: a read that does not fit yields nothing
 * and leaves the position where it was. The last test holds the pointer-based load and store
 * helpers to the writer's layout.
 */
#include "core/binary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

TEST(BinaryWriter, lays_out_fields_little_endian) {
  std::string out;
  BinaryWriter w(out);
  w.u8(0x01);
  w.u16(0x0302);
  w.u32(0x07060504);
  w.u64(0x0f0e0d0c0b0a0908ull);
  w.i8(-1);
  w.i16(-2);
  w.i32(-3);
  w.i64(-4);
  w.f32(1.0f);
  w.f64(-2.0);
  w.bytes("xy");
  // The length is passed explicitly because the literal contains zero bytes, at which a plain C
  // string would end. As bit patterns, 1.0f is 0x3f800000 and -2.0 is 0xc000000000000000.
  const std::string expected(
      "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
      "\xff"
      "\xfe\xff"
      "\xfd\xff\xff\xff"
      "\xfc\xff\xff\xff\xff\xff\xff\xff"
      "\x00\x00\x80\x3f"
      "\x00\x00\x00\x00\x00\x00\x00\xc0"
      "xy",
      15 + 1 + 2 + 4 + 8 + 4 + 8 + 2);
  EXPECT_EQ(out, expected);
}

TEST(BinaryWriter, vector_buffer_and_back_patching) {
  std::vector<uint8_t> out;
  ByteVectorWriter w(out);
  // The offset is taken before the placeholder is written, so it names the placeholder's first
  // byte, here 0.
  size_t at = w.size();
  w.u32(0);
  ASSERT_TRUE(w.blob_u32("abc"));
  w.patch_u32(at, 0xAABBCCDD);
  const std::vector<uint8_t> expected = {0xDD, 0xCC, 0xBB, 0xAA, 3, 0, 0, 0, 'a', 'b', 'c'};
  EXPECT_EQ(out, expected);
  // 70000 exceeds 65535, the largest length a u16 prefix can hold.
  std::string big(70000, 'x');
  EXPECT_FALSE(w.blob_u16(big));
  EXPECT_EQ(out.size(), expected.size());  // nothing written on refusal
}

TEST(BinaryReader, round_trips_every_field_type) {
  std::string buf;
  BinaryWriter w(buf);
  w.u8(200);
  w.u16(65535);
  w.u32(4000000000u);
  w.u64(std::numeric_limits<uint64_t>::max());
  w.i8(-128);
  w.i16(-32768);
  w.i32(std::numeric_limits<int32_t>::min());
  w.i64(std::numeric_limits<int64_t>::min());
  w.f32(-0.0f);
  w.f64(std::numeric_limits<double>::quiet_NaN());
  w.blob_u64("tail");

  BinaryReader r(buf);
  EXPECT_EQ(r.u8(), 200);
  EXPECT_EQ(r.u16(), 65535);
  EXPECT_EQ(r.u32(), 4000000000u);
  EXPECT_EQ(r.u64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(r.i8(), -128);
  EXPECT_EQ(r.i16(), -32768);
  EXPECT_EQ(r.i32(), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(r.i64(), std::numeric_limits<int64_t>::min());
  auto f = r.f32();
  ASSERT_TRUE(f);
  // -0.0f compares equal to 0.0f, so only the sign bit shows that it survived.
  EXPECT_TRUE(*f == 0.0f && std::signbit(*f));
  auto d = r.f64();
  ASSERT_TRUE(d);
  EXPECT_TRUE(std::isnan(*d));
  auto tail = r.blob_u64();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->as_chars(), "tail");
  EXPECT_TRUE(r.at_end());
  EXPECT_FALSE(r.u8());
}

// Every truncation of a valid record must fail cleanly at the field that no
// longer fits, without moving past the end.
TEST(BinaryReader, truncated_input_fails_at_the_missing_field_without_moving) {
  std::string buf;
  BinaryWriter w(buf);
  w.u16(1);
  w.u64(2);
  ASSERT_TRUE(w.blob_u32("payload"));
  // The record takes 2 + 8 + 4 + 7 = 21 bytes, so cuts of 0 to 20 bytes are tried, including cuts
  // inside the blob's prefix and its payload.
  for (size_t n = 0; n < buf.size(); ++n) {
    BinaryReader r(ByteView(buf.data(), n));
    // Each operand tests whether a field was read, not its value, and && stops at the first one
    // missing.
    bool ok = r.u16() && r.u64() && r.blob_u32();
    EXPECT_FALSE(ok) << n;
    EXPECT_LE(r.position(), n);
  }
  BinaryReader r(ByteView(buf.data(), 5));
  ASSERT_TRUE(r.u16());
  EXPECT_FALSE(r.u64());
  EXPECT_EQ(r.position(), 2u);
  EXPECT_EQ(r.remaining(), 3u);
  EXPECT_FALSE(r.u32());
  EXPECT_TRUE(r.u16());  // smaller reads still work where they fit
}

TEST(BinaryReader, blob_length_beyond_the_input_is_refused_before_any_allocation) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The literals are split before "abc" because a, b and c are hex digits and would otherwise be
  // taken into the preceding \x escape.
  const Case cases[] = {
      {"length one past the end", std::string("\x04\x00\x00\x00"
                                              "abc",
                                              7)},
      {"length near 4 GiB", std::string("\xff\xff\xff\xff"
                                        "abc",
                                        7)},
      {"prefix itself truncated", std::string("\x01\x00", 2)},
  };
  for (const auto& c : cases) {
    BinaryReader r(c.bytes);
    EXPECT_FALSE(r.blob_u32()) << c.name;
    // A refused blob gives back its prefix too, so string_u32 below meets the same length again.
    EXPECT_EQ(r.position(), 0u) << c.name;
    EXPECT_FALSE(r.string_u32()) << c.name;
  }
  // A u64 length whose sum with the position would wrap around.
  std::string huge(
      "\xf8\xff\xff\xff\xff\xff\xff\xff"
      "abc",
      11);
  // The length is 2^64 - 8. Added to position 8, just after the prefix, it would wrap to 0 and
  // seem to fit.
  BinaryReader r(huge);
  EXPECT_FALSE(r.blob_u64());
  EXPECT_EQ(r.position(), 0u);

  std::string exact(
      "\x03\x00"
      "abc",
      5);
  BinaryReader ok(exact);
  auto v = ok.blob_u16();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_chars(), "abc");
  EXPECT_TRUE(ok.at_end());
}

TEST(BinaryReader, element_counts_must_fit_in_what_remains) {
  std::string buf("\x03\x00\x00\x00", 4);
  buf += std::string(12, '\0');
  {
    BinaryReader r(buf);
    EXPECT_EQ(r.count_u32(4), 3u);  // 3 * 4 == 12 bytes remain
    EXPECT_EQ(r.position(), 4u);
  }
  {
    BinaryReader r(buf);
    EXPECT_FALSE(r.count_u32(5));  // 15 bytes needed
    EXPECT_EQ(r.position(), 0u);
  }
  std::string hostile("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
  BinaryReader r(hostile);
  // Multiplying the two 64-bit maxima wraps to 1, so a check built on the plain product could be
  // misled.
  EXPECT_FALSE(r.count_u64(std::numeric_limits<size_t>::max()));  // no overflow
  EXPECT_FALSE(r.count_u64(1));
}

TEST(BinaryReader, skip_and_seek_stay_within_bounds) {
  std::string buf("abcdef");
  BinaryReader r(buf);
  EXPECT_TRUE(r.skip(2));
  EXPECT_FALSE(r.skip(5));
  EXPECT_EQ(r.position(), 2u);
  EXPECT_EQ(r.rest().as_chars(), "cdef");
  EXPECT_TRUE(r.skip(4));
  EXPECT_TRUE(r.at_end());
  EXPECT_FALSE(r.seek(7));
  EXPECT_TRUE(r.seek(1));
  // Two bytes from position 1 end at 3, which leaves three, so the request for four fails.
  EXPECT_EQ(r.bytes(2)->as_chars(), "bc");
  EXPECT_FALSE(r.bytes(4));
  EXPECT_EQ(r.position(), 3u);
}

TEST(RawLittleEndian, fields_at_a_pointer_match_the_writer_and_sign_is_kept) {
  // The fields take 2 + 4 + 8 + 1 = 15 bytes. Offsets 2 and 6 are not multiples of the field sizes
  // stored there.
  uint8_t b[15] = {};
  store_le<uint16_t>(b, 0x0102);
  store_le<int32_t>(b + 2, -2);
  store_le<uint64_t>(b + 6, 0x0807060504030201ull);
  store_le<uint8_t>(b + 14, 0xab);
  std::string written;
  BinaryWriter w(written);
  w.u16(0x0102);
  w.i32(-2);
  w.u64(0x0807060504030201ull);
  w.u8(0xab);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), sizeof b), written);
  EXPECT_EQ(load_le<uint16_t>(b), 0x0102);
  EXPECT_EQ(load_le<int32_t>(b + 2), -2);
  // The same four bytes read as unsigned give 2^32 - 2, so the sign comes from the requested type
  // alone.
  EXPECT_EQ(load_le<uint32_t>(b + 2), 0xfffffffeu);
  EXPECT_EQ(load_le<uint64_t>(b + 6), 0x0807060504030201ull);
  EXPECT_EQ(load_le<uint8_t>(b + 14), 0xab);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
