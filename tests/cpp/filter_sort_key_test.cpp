/*
 * Checks the byte keys that filter values are turned into: a tag byte for the kind, then a payload
 * whose plain byte order matches the order of the values. Encoder and decoder are run against each
 * other over one shared set of samples, a few keys are pinned byte for byte, and malformed keys
 * must be refused with a fixed message.
 */
#include "storage/sst/search_delta/filter_sort_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

std::string inv(std::string_view m) { return "invariant violation: " + std::string(m); }

// Covers range ends, values on either side of zero, the empty string, a prefix pair ("a", "ab")
// and bytes with an embedded NUL, which need an explicit length.
std::vector<FilterValue> sample_values() {
  return {FilterValue::of_bool(false),     FilterValue::of_bool(true),
          FilterValue::of_i64(INT64_MIN),  FilterValue::of_i64(-1),
          FilterValue::of_i64(0),          FilterValue::of_i64(INT64_MAX),
          *FilterValue::of_f64(2.0),       *FilterValue::of_f64(-1.0),
          *FilterValue::of_f64(0.0),       FilterValue::of_str(""),
          FilterValue::of_str("a"),        FilterValue::of_str("ab"),
          FilterValue::of_str("\xc3\xa9"), FilterValue::of_bytes(std::string("\0\xff", 2)),
          FilterValue::of_bytes("a"),      FilterValue::of_date(INT32_MIN),
          FilterValue::of_date(-1),        FilterValue::of_date(0),
          FilterValue::of_date(INT32_MAX), FilterValue::of_datetime(-5),
          FilterValue::of_datetime(7)};
}

TEST(FilterSortKey, decodes_what_it_encodes_and_orders_like_cmp) {
  const auto values = sample_values();
  for (const FilterValue& v : values) {
    auto back = decode_filter_sort_key(ByteView(filter_sort_key(v)));
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, v);
  }
  for (const FilterValue& a : values)
    for (const FilterValue& b : values) {
      // Order is compared within one kind; between kinds the tag byte would decide.
      if (a.kind() != b.kind()) continue;
      const std::string ka = filter_sort_key(a), kb = filter_sort_key(b);
      // std::string compares its chars as unsigned bytes, so 0x80 sorts above 0x7f, as the keys
      // need.
      EXPECT_EQ(ka < kb, a < b);
      EXPECT_EQ(ka == kb, a == b);
    }
}

// -1 is all ones and starts with 0x7f once its top bit is flipped, while 0 starts with 0x80. With
// the high byte first, -1 therefore sorts below 0.
TEST(FilterSortKey, flips_the_sign_bit_of_signed_values) {
  EXPECT_EQ(filter_sort_key(FilterValue::of_i64(-1)),
            std::string("\x01\x7f\xff\xff\xff\xff\xff\xff\xff", 9));
  EXPECT_EQ(filter_sort_key(FilterValue::of_i64(0)), std::string("\x01\x80\0\0\0\0\0\0\0", 9));
  EXPECT_EQ(filter_sort_key(FilterValue::of_date(-1)), std::string("\x05\x7f\xff\xff\xff", 5));
  // The expected literal is split because "\x03ab" would take a and b as further hex digits.
  EXPECT_EQ(filter_sort_key(FilterValue::of_str("ab")),
            "\x03"
            "ab");
}

TEST(FilterSortKey, refuses_malformed_keys) {
  struct Case {
    std::string key;
    std::string message;
  };
  // Tag 0 takes exactly one byte, 0 or 1. Tag 1 needs eight payload bytes and gets seven, tag 5
  // needs four and gets three, and 0x07 and 0xff are no tags.
  const std::vector<Case> cases = {
      {"", inv(kFilterSortKeyEmpty)},
      {std::string("\x00", 1), inv(kFilterSortKeyInvalid)},
      {std::string("\x00\x02", 2), inv(kFilterSortKeyInvalid)},
      {std::string("\x00\x01\x00", 3), inv(kFilterSortKeyInvalid)},
      {std::string("\x01\0\0\0\0\0\0\0", 8), inv(kFilterSortKeyInvalid)},
      {std::string("\x02\0\0\0\0\0\0\0\0\0", 10), inv(kFilterSortKeyInvalid)},
      {std::string("\x05\0\0\0", 4), inv(kFilterSortKeyInvalid)},
      {std::string("\x06\0\0\0\0\0\0\0\0\0", 10), inv(kFilterSortKeyInvalid)},
      {std::string("\x07", 1), inv(kFilterSortKeyInvalid)},
      {std::string("\xff\x00", 2), inv(kFilterSortKeyInvalid)},
  };
  for (const Case& c : cases) {
    auto r = decode_filter_sort_key(ByteView(c.key));
    ASSERT_FALSE(r.has_value()) << c.key.size();
    EXPECT_EQ(r.error().to_string(), c.message) << c.key.size();
  }
  auto bad_utf8 = decode_filter_sort_key(ByteView(std::string("\x03\xff", 2)));
  ASSERT_FALSE(bad_utf8.has_value());
  // 0xff occurs in no UTF-8 text. Just the start of the message is compared, which leaves the
  // detail after it free to change.
  EXPECT_TRUE(bad_utf8.error().to_string().starts_with(inv("vector filter string is not UTF-8: ")))
      << bad_utf8.error().to_string();
  // The same bytes as Bytes are a value.
  EXPECT_TRUE(decode_filter_sort_key(ByteView(std::string("\x04\xff", 2))).has_value());
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
