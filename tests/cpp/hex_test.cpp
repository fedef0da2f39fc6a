// Hexadecimal text: the minimum-width digits that error texts and object
// names use, against the fixed 16-digit form and the byte encoder.
#include "core/hex.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

TEST(Hex, digits_have_no_prefix_and_pad_only_to_the_minimum) {
  struct Case {
    uint64_t v;
    int min_digits;
    const char* want;
  };
  const Case cases[] = {
      {0, 1, "0"},
      {0, 0, "0"},
      {0, 4, "0000"},
      {0x10, 4, "0010"},
      {0x2a, 2, "2a"},
      {0xdeadbeef, 2, "deadbeef"},
      {0xabc, 1, "abc"},
      {UINT64_MAX, 1, "ffffffffffffffff"},
      {255, 16, "00000000000000ff"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex_digits(c.v, c.min_digits), c.want) << c.v;
  EXPECT_EQ(hex_u64(255), "00000000000000ff");
  EXPECT_EQ(hex_u64(UINT64_MAX), "ffffffffffffffff");
}

TEST(Hex, bytes_round_trip_and_bad_text_is_refused) {
  const std::string bytes("\x00\x7f\x80\xff", 4);
  EXPECT_EQ(hex_encode(bytes), "007f80ff");
  EXPECT_EQ(hex_decode("007F80fF"), bytes);
  EXPECT_EQ(hex_decode("abc"), std::nullopt);
  EXPECT_EQ(hex_decode("zz"), std::nullopt);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
