/*
 * Pins down how decimal text becomes an integer: which spellings are accepted, where each type
 * ends and which error a refusal carries. Two tables drive parse_u64 and parse_i64, each row
 * holding either a value or an error. Further checks apply the same rules to narrower types and to
 * caller-given bounds, and fix the wording of each error.
 */
#include "core/int_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using E = IntParseError;

// `error` is read only when `value` is empty, so rows that succeed leave it at its default.
struct U64Case {
  std::string text;
  std::optional<uint64_t> value;  // nullopt: expect `error`
  E error = E::Empty;
};

TEST(IntParse, unsigned_accepts_only_an_optional_plus_and_digits) {
  // A minus sign is a bad digit for unsigned targets, even in -0. The text is a std::string so
  // that the row with an embedded NUL keeps its length of 2 instead of ending at the NUL.
  const U64Case cases[] = {
      {"0", 0},
      {"+42", 42},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"+18446744073709551615", UINT64_MAX},
      {"", std::nullopt, E::Empty},
      {"+", std::nullopt, E::InvalidDigit},
      {"-", std::nullopt, E::InvalidDigit},
      {"-1", std::nullopt, E::InvalidDigit},
      {"-0", std::nullopt, E::InvalidDigit},
      {"++1", std::nullopt, E::InvalidDigit},
      {" 1", std::nullopt, E::InvalidDigit},
      {"1 ", std::nullopt, E::InvalidDigit},
      {"1_000", std::nullopt, E::InvalidDigit},
      {"0x10", std::nullopt, E::InvalidDigit},
      {"\xd9\xa1", std::nullopt, E::InvalidDigit},  // ARABIC-INDIC DIGIT ONE
      {std::string("1\0", 2), std::nullopt, E::InvalidDigit},
      {"18446744073709551616", std::nullopt, E::PosOverflow},
      {"99999999999999999999999", std::nullopt, E::PosOverflow},
      // Scanned left to right: the overflow comes before the bad byte.
      {"99999999999999999999x", std::nullopt, E::PosOverflow},
      {"1x99999999999999999999", std::nullopt, E::InvalidDigit},
  };
  for (const auto& c : cases) {
    auto r = parse_u64(c.text);
    // Tests whether a value is present, not whether it is nonzero, so the row for 0 takes this
    // branch.
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

struct I64Case {
  std::string text;
  std::optional<int64_t> value;
  E error = E::Empty;
};

// The negative end reaches one further than the positive one: 9223372036854775808 is accepted with
// a minus sign and overflows without it.
TEST(IntParse, signed_reaches_both_ends_and_reports_the_side_of_overflow) {
  const I64Case cases[] = {
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"+9223372036854775807", INT64_MAX},
      {"-0", 0},
      {"-17", -17},
      {"9223372036854775808", std::nullopt, E::PosOverflow},
      {"-9223372036854775809", std::nullopt, E::NegOverflow},
      {"-99999999999999999999", std::nullopt, E::NegOverflow},
      {"", std::nullopt, E::Empty},
      {"-", std::nullopt, E::InvalidDigit},
      {"+-1", std::nullopt, E::InvalidDigit},
      {"--1", std::nullopt, E::InvalidDigit},
      {"1-", std::nullopt, E::InvalidDigit},
  };
  for (const auto& c : cases) {
    auto r = parse_i64(c.text);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(IntParse, narrow_targets_use_their_own_bounds) {
  EXPECT_EQ(parse_int<uint8_t>("255").value(), 255);
  // 256 passes the limit with its last digit (25 * 10 + 6), while 2550 is past it as soon as 255
  // is multiplied by 10. Both must be caught before an 8-bit value wraps.
  EXPECT_EQ(parse_int<uint8_t>("256").error(), E::PosOverflow);
  EXPECT_EQ(parse_int<uint8_t>("2550").error(), E::PosOverflow);
  EXPECT_EQ(parse_int<int8_t>("-128").value(), -128);
  EXPECT_EQ(parse_int<int8_t>("-129").error(), E::NegOverflow);
  EXPECT_EQ(parse_int<int8_t>("128").error(), E::PosOverflow);
  EXPECT_EQ(parse_int<uint32_t>("4294967295").value(), 4294967295u);
  EXPECT_EQ(parse_int<uint32_t>("4294967296").error(), E::PosOverflow);
  EXPECT_EQ(parse_int<int32_t>("-2147483648").value(), INT32_MIN);
  // The bounds are arguments here: 6 lies above the maximum 5, and -1 below the minimum 0, which
  // counts as negative overflow although any signed type could hold it.
  EXPECT_EQ(parse_unsigned_decimal("6", 5).error(), E::PosOverflow);
  EXPECT_EQ(parse_signed_decimal("-1", 0, 5).error(), E::NegOverflow);
}

// Compared as whole strings, so a change of wording fails here.
TEST(IntParse, reason_texts_are_exact) {
  EXPECT_EQ(int_parse_error_text(E::Empty), "cannot parse integer from empty string");
  EXPECT_EQ(int_parse_error_text(E::InvalidDigit), "invalid digit found in string");
  EXPECT_EQ(int_parse_error_text(E::PosOverflow), "number too large to fit in target type");
  EXPECT_EQ(int_parse_error_text(E::NegOverflow), "number too small to fit in target type");
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
