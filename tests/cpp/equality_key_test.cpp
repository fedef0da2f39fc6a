/*
 * Checks the string keys that stand for property values in equality lookups. equality_key returns
 * the key, or nullopt for values without one, such as null, NaN, lists and vectors;
 * equality_key_into writes the same key into a caller's buffer and returns whether there is one.
 * The first test fixes the exact bytes, the second the order of the keys.
 */
#include "storage/read/equality_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

struct KeyCase {
  const char* name;
  Value value;
  std::optional<std::string> key;
};

TEST(EqualityKey, encodes_each_kind_bit_exactly) {
  const double inf = std::numeric_limits<double>::infinity();
  // Integers are keyed as doubles. Zero and above flip the sign bit, so 3, with bits
  // 4008000000000000, becomes c008000000000000. Negative numbers flip every bit, so -1,
  // bff0000000000000, becomes 400fffffffffffff. Dates and datetimes flip the sign bit alone: date
  // -1, ffffffff, becomes 7fffffff.
  const std::vector<KeyCase> cases = {
      {"null", Value::null(), std::nullopt},
      {"false", Value::boolean(false), "b:0"},
      {"true", Value::boolean(true), "b:1"},
      {"int 3", Value::i64(3), "n:c008000000000000"},
      {"float 3.0", Value::f64(3.0), "n:c008000000000000"},
      {"int 1", Value::i64(1), "n:bff0000000000000"},
      {"int 0", Value::i64(0), "n:8000000000000000"},
      {"float 0.0", Value::f64(0.0), "n:8000000000000000"},
      {"float -0.0", Value::f64(-0.0), "n:8000000000000000"},
      {"int -1", Value::i64(-1), "n:400fffffffffffff"},
      {"float -1.5", Value::f64(-1.5), "n:4007ffffffffffff"},
      {"-inf", Value::f64(-inf), "n:000fffffffffffff"},
      {"+inf", Value::f64(inf), "n:fff0000000000000"},
      {"NaN", Value::f64(std::nan("")), std::nullopt},
      {"int 2^53+1 rounds to 2^53", Value::i64((int64_t{1} << 53) + 1), "n:c340000000000000"},
      {"int min", Value::i64(std::numeric_limits<int64_t>::min()), "n:3c1fffffffffffff"},
      {"string", Value::str("héllo"), std::string("h\xc3\xa9llo")},
      {"empty string", Value::str(""), ""},
      {"string with NUL", Value::str(std::string("a\0b", 3)), std::string("a\0b", 3)},
      {"string shaped like a key", Value::str("b:1"), "b:1"},
      {"bytes", Value::bytes({0x00, 0xab, 0xff}), "x:00abff"},
      {"no bytes", Value::bytes({}), "x:"},
      {"date 0", Value::date(0), "d:80000000"},
      {"date -1", Value::date(-1), "d:7fffffff"},
      {"date max", Value::date(std::numeric_limits<int32_t>::max()), "d:ffffffff"},
      {"date min", Value::date(std::numeric_limits<int32_t>::min()), "d:00000000"},
      {"datetime 0", Value::date_time(0), "t:8000000000000000"},
      {"datetime -1", Value::date_time(-1), "t:7fffffffffffffff"},
      {"datetime 2^40", Value::date_time(int64_t{1} << 40), "t:8000010000000000"},
      {"vector", Value::vec({1.0f}), std::nullopt},
      {"int8 vector", Value::vec_i8(VecI8{{1}, 1.0f}), std::nullopt},
      {"list", Value::list({Value::i64(1)}), std::nullopt},
      {"map", Value::map({}), std::nullopt},
  };
  // The in-place form replaces whatever the buffer held before.
  std::string reused = "bytes left over from an earlier, longer key";
  for (const KeyCase& c : cases) {
    EXPECT_EQ(equality_key(c.value), c.key) << c.name;
    EXPECT_EQ(equality_key_into(c.value, reused), c.key.has_value()) << c.name;
    // The buffer is compared only when there is a key; its contents after a false return are not
    // fixed here.
    if (c.key) EXPECT_EQ(reused, *c.key) << c.name;
  }
}

// Numbers of both kinds, and dates and datetimes, sort byte-wise in value
// order under their keys.
TEST(EqualityKey, keys_of_one_prefix_sort_in_value_order) {
  std::mt19937_64 rng(7);
  std::vector<double> numbers = {
      -std::numeric_limits<double>::infinity(), -1e300, -2.5, -1, -0.0, 0, 1e-300, 1, 2.5, 1e300,
      std::numeric_limits<double>::infinity()};
  for (int i = 0; i < 200; ++i) {
    // Shifting by 0 to 63 bits mixes magnitudes, from full 64-bit values down to 0 and -1.
    int64_t n = static_cast<int64_t>(rng()) >> (rng() % 64);
    numbers.push_back(static_cast<double>(n));
  }
  std::sort(numbers.begin(), numbers.end());
  for (size_t i = 1; i < numbers.size(); ++i) {
    auto a = equality_key(Value::f64(numbers[i - 1]));
    auto b = equality_key(Value::f64(numbers[i]));
    // -0.0 and 0 compare equal, as do repeated draws, and must share one key.
    if (numbers[i - 1] == numbers[i]) {
      EXPECT_EQ(a, b) << numbers[i];
    } else {
      EXPECT_LT(*a, *b) << numbers[i - 1] << " vs " << numbers[i];
    }
  }
  for (int i = 0; i < 200; ++i) {
    int64_t n = static_cast<int64_t>(rng()) >> (rng() % 64);
    // A large integer loses its low bits in the conversion, and its key must lose the same ones.
    EXPECT_EQ(equality_key(Value::i64(n)), equality_key(Value::f64(static_cast<double>(n)))) << n;
    int64_t m = static_cast<int64_t>(rng()) >> (rng() % 64);
    if (n < m) {
      EXPECT_LT(*equality_key(Value::date_time(n)), *equality_key(Value::date_time(m)));
    }
    // The high halves serve as dates. Strongly shifted draws give 0 or -1 here, so equal pairs
    // occur and are passed over.
    auto dn = static_cast<int32_t>(n >> 32), dm = static_cast<int32_t>(m >> 32);
    if (dn < dm) {
      EXPECT_LT(*equality_key(Value::date(dn)), *equality_key(Value::date(dm)));
    }
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
