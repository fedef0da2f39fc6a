/*
 * Pins down two things: how a float vector is squeezed into int8 codes with one scale, and how the
 * Value variant orders, copies and prints itself. The quantizer tests feed vectors in and compare
 * codes and scale exactly, including non-finite, huge and subnormal input. The Value tests build
 * nested lists and maps through the static factories, then check them through kind(), key
 * iteration or debug_string(). The tests share only the two constants below, so they can run in
 * any order.
 */
#include "core/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(QuantizeInt8, matches_the_symmetric_rule) {
  struct Case {
    std::vector<float> in;
    std::vector<int8_t> codes;
    float scale;
  };
  // The scale is the largest finite magnitude divided by 127, and a code is the input divided by
  // that scale, rounded. For {-3, 1, inf} the scale is 3/127, so 1 becomes 42.33 and then 42,
  // while inf gets code 0 and does not raise the scale. With no finite non-zero input the scale is
  // 0.
  const Case cases[] = {
      {{}, {}, 0.0f},
      {{0, 0, 0}, {0, 0, 0}, 0.0f},
      {{kNaN, kInf}, {0, 0}, 0.0f},
      {{-kInf, 0.0f}, {0, 0}, 0.0f},
      // -0.5 * 127 = -63.5 is a tie and goes away from zero; 31.75 -> 32.
      {{1.0f, -0.5f, kNaN, 0.25f}, {127, -64, 0, 32}, 1.0f / 127.0f},
      {{-3.0f, 3.0f}, {-127, 127}, 3.0f / 127.0f},
      {{-3.0f, 1.0f, kInf}, {-127, 42, 0}, 3.0f / 127.0f},
      {{0.5f, 0.0f}, {127, 0}, 0.5f / 127.0f},
  };
  for (const auto& c : cases) {
    VecI8 q = quantize_int8(c.in);
    EXPECT_EQ(q.codes, c.codes);
    // Exact float equality works because the expected scales come from the same single float
    // division.
    EXPECT_EQ(q.scale, c.scale);
  }
}

TEST(QuantizeInt8, never_produces_minus_128_and_stays_in_range) {
  std::vector<float> v;
  for (int i = -1000; i <= 1000; ++i) v.push_back(static_cast<float>(i) * 0.37f);
  // These two set the scale to about 2.7e36, so the ramp, which reaches only 370 in magnitude,
  // falls to code 0 and the two extremes land on 127 and -127.
  v.push_back(std::numeric_limits<float>::max());
  v.push_back(-std::numeric_limits<float>::max());
  VecI8 q = quantize_int8(v);
  for (int8_t c : q.codes) {
    EXPECT_GE(c, -127);
    EXPECT_LE(c, 127);
  }
  EXPECT_EQ(q.codes.back(), -127);
}

TEST(QuantizeInt8, subnormal_maximum_gives_clamped_codes_not_garbage) {
  // max / 127 underflows to 0 for the smallest subnormal: the quotients are
  // infinite (clamped) or NaN (code 0).
  float tiny = std::numeric_limits<float>::denorm_min();
  VecI8 q = quantize_int8(std::vector<float>{tiny, -tiny, 0.0f});
  EXPECT_EQ(q.scale, 0.0f);
  EXPECT_EQ(q.codes, (std::vector<int8_t>{127, -127, 0}));
}

TEST(Value, map_iterates_keys_in_byte_order) {
  ValueMap m;
  m.emplace("b", Value::i64(1));
  m.emplace("a", Value::i64(2));
  m.emplace("B", Value::i64(3));
  m.emplace("\xc3\xa9", Value::i64(4));  // é sorts after every ASCII key
  m.emplace("z", Value::i64(5));
  // The first bytes run 0x42, 0x61, 0x62, 0x7a, 0xc3. A comparison on signed chars would put 0xc3
  // first.
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "z", "\xc3\xa9"}));
}

TEST(Value, copies_are_deep) {
  ValueMap inner;
  inner.emplace("k", Value::list({Value::str("x")}));
  Value original = Value::list({Value::map(inner), Value::vec({1.0f})});
  Value copy = original;
  // The edit passes through list, map, list and string, so storage shared at any of those levels
  // would show up in the original's text.
  copy.as_list()[0].as_map().at("k").as_list()[0].as_str() = "changed";
  copy.as_list().push_back(Value());
  EXPECT_EQ(original.debug_string(), R"(List([Map({"k": List([Str("x")])}), Vec([1.0])]))");
}

TEST(Value, kinds_follow_the_tag_order) {
  // The position in this array is the expected numeric tag: Value() is 0 and the map is 11. A kind
  // inserted in the middle shifts the ones after it and fails here.
  const Value values[] = {Value(),        Value::boolean(true), Value::i64(1),   Value::f64(1),
                          Value::str(""), Value::bytes({}),     Value::vec({}),  Value::vec_i8({}),
                          Value::date(0), Value::date_time(0),  Value::list({}), Value::map({})};
  for (size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(static_cast<size_t>(values[i].kind()), i);
  }
}

TEST(Value, debug_text_of_every_variant) {
  ValueMap m;
  // "v" goes in before "a", so the expected map text also shows that printing follows key order
  // and not insertion order.
  m.emplace("v", Value::vec_i8({{1, -2}, 0.5f}));
  m.emplace("a", Value::i64(1));
  struct Case {
    Value v;
    const char* text;
  };
  const Case cases[] = {
      {Value(), "Null"},
      {Value::boolean(false), "Bool(false)"},
      {Value::i64(-42), "I64(-42)"},
      {Value::f64(3.0), "F64(3.0)"},
      {Value::f64(0.1), "F64(0.1)"},
      {Value::f64(std::nan("")), "F64(NaN)"},
      {Value::f64(-std::numeric_limits<double>::infinity()), "F64(-inf)"},
      {Value::str("say \"hi\"\\\n\t\x01"), R"(Str("say \"hi\"\\\n\t\u{1}"))"},
      {Value::bytes({0, 255}), "Bytes([0, 255])"},
      {Value::vec({0.5f, -1.0f}), "Vec([0.5, -1.0])"},
      {Value::vec_i8({{}, 0.0f}), "VecI8 { codes: [], scale: 0.0 }"},
      {Value::date(-365), "Date(-365)"},
      {Value::date_time(1700000000000000), "DateTime(1700000000000000)"},
      {Value::list({Value::i64(1), Value()}), "List([I64(1), Null])"},
      {Value::map({}), "Map({})"},
      {Value::map(m), R"(Map({"a": I64(1), "v": VecI8 { codes: [1, -2], scale: 0.5 }}))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.debug_string(), c.text);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
