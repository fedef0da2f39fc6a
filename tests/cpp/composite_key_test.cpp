// The composite tuple key is read by one build and written by another: every
// element is fixed to the byte, and the flush writes exactly what the reads
// probe with.
#include "storage/read/composite_key.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "storage/flush/sidecar_builders.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// Collects pointers into the initializer list, whose values live until the caller's full
// expression ends. The pointers are used only within this call, so none of them outlives its
// value.
std::optional<std::string> key_of(std::initializer_list<Value> values) {
  std::vector<const Value*> refs;
  for (const auto& v : values) refs.push_back(&v);
  return composite_tuple_key(refs);
}

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: where char is signed, a byte such as 0xff would be negative and
  // both the shift and the table index would go wrong.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(CompositeTupleKey, elements_are_bit_exact_and_kinds_stay_apart) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    // Absent when the tuple has no key at all, which differs from the empty key of the empty
    // tuple.
    std::optional<std::string> hex;
  };
  const double nan = std::nan("");
  // Each element is a kind byte, a four-byte length with the low byte first, then the payload:
  // "ab" becomes 73, 02000000, 6162. The length lets a string hold a NUL, and keeps an empty
  // string distinct from an empty tuple. One null, NaN, list, map or vector leaves the whole tuple
  // without a key.
  const std::vector<Case> cases = {
      {"int 1 then ab", key_of({Value::i64(1), Value::str("ab")}),
       "6e080000003ff0000000000000730200000061"
       "62"},
      {"true", key_of({Value::boolean(true)}), "620100000001"},
      {"empty tuple", key_of({}), ""},
      {"empty string", key_of({Value::str("")}), "7300000000"},
      {"string with NUL", key_of({Value::str(std::string("a\0b", 3))}), "7303000000610062"},
      {"-0.0 as 0.0", key_of({Value::f64(-0.0)}), "6e080000000000000000000000"},
      {"date -1", key_of({Value::date(-1)}), "6404000000ffffffff"},
      {"datetime 1", key_of({Value::date_time(1)}), "74080000000000000000000001"},
      {"bytes", key_of({Value::bytes({0xab})}), "7801000000ab"},
      {"null", key_of({Value::str("a"), Value::null()}), std::nullopt},
      {"NaN", key_of({Value::f64(nan)}), std::nullopt},
      {"list", key_of({Value::list({})}), std::nullopt},
      {"map", key_of({Value::map({})}), std::nullopt},
      {"vector", key_of({Value::vec({1.0f})}), std::nullopt},
  };
  for (const auto& c : cases) {
    // Presence must agree before either side is dereferenced; after this, a present key implies a
    // present hex.
    ASSERT_EQ(c.key.has_value(), c.hex.has_value()) << c.name;
    if (c.key) {
      EXPECT_EQ(hex(*c.key), *c.hex) << c.name;
    }
  }
  // 1 and 1.0 share an element, "1" does not; nor do Date and DateTime of
  // the same count.
  EXPECT_EQ(key_of({Value::i64(3)}), key_of({Value::f64(3.0)}));
  // A double cannot hold 2^53 + 1, which rounds to 2^53, so these two integers share a key. Equal
  // keys therefore do not prove equal integers.
  EXPECT_EQ(key_of({Value::i64((int64_t{1} << 53) + 1)}), key_of({Value::i64(int64_t{1} << 53)}));
  EXPECT_NE(key_of({Value::i64(1)}), key_of({Value::str("1")}));
  EXPECT_NE(key_of({Value::date(0)}), key_of({Value::date_time(0)}));
}

TEST(CompositeTupleKey, the_flush_writes_the_key_the_reads_probe) {
  const Value a = Value::str("x");
  const Value b = Value::f64(-0.0);
  const Value* refs[] = {&a, &b};
  // The second value is -0.0, so both encoders must fold the sign of zero in the same way for the
  // keys to agree.
  EXPECT_EQ(encode_tuple_key(refs), composite_tuple_key(refs));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
