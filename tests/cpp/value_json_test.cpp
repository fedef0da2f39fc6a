/*
 * Pins down the JSON form of property values and which values may be stored. The first tests check
 * writing, reading and the read errors with their columns. Next come the depth count and the
 * storable check, which has to refuse values that a write record could not read back, so refused
 * values are run through the record as well. A seeded generator then builds nested values and
 * sends them through the check, the record's writer and its reader, comparing text and value at
 * the end. Doubles that are not finite are the exception there: they are written as null.
 */
#include "core/value_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "core/text_format.h"
#include "core/write_record.h"
#include "json_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::fails_with;
using testing::json_error_at;
using C = JsonErrorCode;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Entries end up in key order, so b given before a is written as a, b.
Value map_of(std::initializer_list<std::pair<const std::string, Value>> items) {
  return Value::map(ValueMap(items));
}

TEST(ValueJson, writes_each_variant) {
  struct Case {
    Value v;
    std::string json;
  };
  // A bare array means a float vector, so lists, bytes and quantized vectors carry a tag key to be
  // told apart. A whole double keeps its .0 so that it does not read back as an integer. Vector
  // components use the short text of the float, so 0.1f is 0.1 and not the longer digits of its
  // double value.
  const Case cases[] = {
      {Value(), "null"},
      {Value::boolean(true), "true"},
      {Value::i64(-5), "-5"},
      {Value::i64(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value::f64(3.0), "3.0"},
      {Value::f64(-0.0), "-0.0"},
      {Value::f64(1e300), "1e+300"},
      {Value::f64(std::nan("")), "null"},
      {Value::f64(std::numeric_limits<double>::infinity()), "null"},
      {Value::str("a\n\xc3\xa9\"\x1f"), "\"a\\n\xc3\xa9\\\"\\u001f\""},
      {Value::bytes({0, 7, 255}), R"({"$bytes":[0,7,255]})"},
      {Value::bytes({}), R"({"$bytes":[]})"},
      {Value::vec({0.5f, 0.1f, 3.0f}), "[0.5,0.1,3.0]"},
      {Value::vec({}), "[]"},
      {Value::vec_i8({{1, -2, -128}, 0.5f}), R"({"$i8vec":[0.5,[1,-2,-128]]})"},
      {Value::vec_i8({{}, 0.0f}), R"({"$i8vec":[0.0,[]]})"},
      {Value::date(-365), R"({"$date":-365})"},
      {Value::date_time(-1), R"({"$datetime":-1})"},
      {Value::list({}), R"({"$list":[]})"},
      {Value::list({Value::i64(1), Value::list({Value()})}), R"({"$list":[1,{"$list":[null]}]})"},
      {map_of({{"b", Value::i64(1)}, {"a", Value::str("x")}}), R"({"$map":{"a":"x","b":1}})"},
      {Value::map({}), R"({"$map":{}})"},
      {map_of({{"k\"\n", Value()}}), R"({"$map":{"k\"\n":null}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_to_json_text(c.v), c.json) << c.v.debug_string();
}

TEST(ValueJson, reads_each_form) {
  struct Case {
    const char* json;
    const char* debug;
  };
  // Integers up to 2^64 - 1 are kept as 64 bits and taken as signed, so 18446744073709551615
  // becomes -1; one more, or one below -2^63, falls back to a double. In a vector 16777217, which
  // is 2^24 + 1, has no float of its own and rounds to 16777216. A repeated map key keeps its last
  // value. An empty object is read as null.
  const Case cases[] = {
      {"{}", "Null"},
      {" { } ", "Null"},
      {"null", "Null"},
      {"false", "Bool(false)"},
      {"3", "I64(3)"},
      {"3.0", "F64(3.0)"},
      {"-0", "I64(0)"},
      {"1e2", "F64(100.0)"},
      {"18446744073709551615", "I64(-1)"},
      {"9223372036854775808", "I64(-9223372036854775808)"},
      {"18446744073709551616", "F64(18446744073709551616.0)"},
      {"-9223372036854775809", "F64(-9223372036854775808.0)"},
      {"\"x\\u00e9\"", "Str(\"x\xc3\xa9\")"},
      {"[]", "Vec([])"},
      {"[1, 2.5, -0.0]", "Vec([1.0, 2.5, -0.0])"},
      {"[16777217]", "Vec([16777216.0])"},
      {R"({"$list":[]})", "List([])"},
      {R"({"$list":[[],{},{"$list":[1]}]})", "List([Vec([]), Null, List([I64(1)])])"},
      {R"({"$map":{"a":1,"a":2}})", R"(Map({"a": I64(2)}))"},
      {R"({"$map":{"b":1,"a":{"$date":2}}})", R"(Map({"a": Date(2), "b": I64(1)}))"},
      {R"({"$bytes":[0,255]})", "Bytes([0, 255])"},
      {R"({"$i8vec":[0.5,[1,-2]]})", "VecI8 { codes: [1, -2], scale: 0.5 }"},
      {R"({"$i8vec":[1,[-128,127]]})", "VecI8 { codes: [-128, 127], scale: 1.0 }"},
      {R"({"$date":-2147483648})", "Date(-2147483648)"},
      {R"({"$datetime":-9223372036854775808})", "DateTime(-9223372036854775808)"},
      {R"( { "$datetime" : 9223372036854775807 } )", "DateTime(9223372036854775807)"},
  };
  for (const auto& c : cases) {
    auto v = value_from_json_text(c.json);
    ASSERT_TRUE(v.has_value()) << c.json << ": " << v.error().to_string();
    // The debug text shows the kind and the sign of zero, which separates I64(3) from F64(3.0).
    EXPECT_EQ(v->debug_string(), c.debug) << c.json;
  }
}

// The kind is lost on this trip: what comes back is Null, not an F64.
TEST(ValueJson, nan_double_is_written_null_and_reads_back_null) {
  auto v = value_from_json_text(value_to_json_text(Value::f64(std::nan(""))));
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->is_null());
}

TEST(ValueJson, reading_failures) {
  struct Case {
    const char* json;
    JsonError want;
  };
  // The inputs are single lines, so only the column varies.
  auto e = [](C code, std::initializer_list<std::string_view> a, uint64_t col) {
    return json_error_at(code, a, 1, col);
  };
  // For a scalar the column is that of its last character: {"$date": is 9 characters and
  // 2147483648 has 10, which gives 19. A misplaced array or object is reported at its opening
  // bracket, so [[1]] gives 2. A number of the right kind but out of range is InvalidValue, while
  // another kind is InvalidType, even for 1.0 where an i32 is wanted. 1e39 fails because the
  // largest float is about 3.4e38.
  const Case cases[] = {
      {R"({"$datetime":18446744073709551615})",
       e(C::InvalidValue, {"integer `18446744073709551615`", "i64"}, 33)},
      {R"({"$date":2147483648})", e(C::InvalidValue, {"integer `2147483648`", "i32"}, 19)},
      {R"({"$date":1.0})", e(C::InvalidType, {"floating point `1.0`", "i32"}, 12)},
      {R"({"$date":"1"})", e(C::InvalidType, {"string \"1\"", "i32"}, 12)},
      {R"({"$bytes":[256]})", e(C::InvalidValue, {"integer `256`", "u8"}, 14)},
      {R"({"$bytes":[-1]})", e(C::InvalidValue, {"integer `-1`", "u8"}, 13)},
      {R"({"$bytes":"ab"})", e(C::InvalidType, {"string \"ab\"", "a sequence"}, 14)},
      {R"({"$i8vec":[0.5]})", e(C::InvalidLength, {"1", "a tuple of size 2"}, 15)},
      {R"({"$i8vec":[]})", e(C::InvalidLength, {"0", "a tuple of size 2"}, 12)},
      {R"({"$i8vec":[0.5,[1],3]})", e(C::TrailingCharacters, {}, 20)},
      {R"({"$i8vec":0.5})", e(C::InvalidType, {"floating point `0.5`", "a tuple of size 2"}, 13)},
      {R"({"$i8vec":["a",[1]]})", e(C::InvalidType, {"string \"a\"", "f32"}, 14)},
      {R"({"$i8vec":[0.5,[128]]})", e(C::InvalidValue, {"integer `128`", "i8"}, 19)},
      {R"({"$i8vec":[0.5,5]})", e(C::InvalidType, {"integer `5`", "a sequence"}, 16)},
      {R"({"$i8vec":[1e39,[1]]})", e(C::InvalidValue, {"floating point `1e+39`", "f32"}, 15)},
      {R"({"$list":{}})", e(C::InvalidType, {"map", "a sequence"}, 10)},
      {R"({"$map":[]})", e(C::InvalidType, {"sequence", "a map"}, 9)},
      {"[1,null]", e(C::InvalidType, {"null", "f64"}, 7)},
      {"[\"a\"]", e(C::InvalidType, {"string \"a\"", "f64"}, 4)},
      {"[[1]]", e(C::InvalidType, {"sequence", "f64"}, 2)},
      {"[1e39]", e(C::InvalidValue, {"floating point `1e+39`", "f32"}, 5)},
      {R"({"x":1})",
       e(C::UnknownField, {"x", "one of `$date`, `$datetime`, `$list`, `$map`, `$bytes`, `$i8vec`"},
         4)},
      // the unknown key fails before its (malformed) value is read
      {R"({"$DATE":[1,})",
       e(C::UnknownField,
         {"$DATE", "one of `$date`, `$datetime`, `$list`, `$map`, `$bytes`, `$i8vec`"}, 8)},
      // a payload error comes before the one-key error
      {R"({"$date":"x","$list":[]})", e(C::InvalidType, {"string \"x\"", "i32"}, 12)},
      {R"({"$date":1)", e(C::EofWhileParsingObject, {}, 10)},
      {R"({"$date":1 2})", e(C::ExpectedObjectCommaOrEnd, {}, 12)},
      {"1 2", e(C::TrailingCharacters, {}, 3)},
      {"", e(C::EofWhileParsingValue, {}, 0)},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(fails_with(value_from_json_text(c.json), c.want)) << c.json;
}

TEST(ValueJson, tagged_object_with_a_second_key_fails_with_the_tags_message) {
  // Each payload is valid for the tag at the same index, so the order must follow kValueTagKeys. A
  // bad payload would be reported first and hide the one-key error.
  const char* payloads[] = {"1", "1", "[]", "{}", "[]", "[0.5,[]]"};
  for (size_t i = 0; i < std::size(kValueTagKeys); ++i) {
    std::string json =
        "{\"" + std::string(kValueTagKeys[i]) + "\":" + payloads[i] + ",\"$list\":[]}";
    // The error points at the closing quote of the second key, four characters before the end. For
    // {"$date":1,"$list":[]} that is 22 - 4 = 18.
    uint64_t key_end = json.size() - std::string(":[]}").size();
    EXPECT_TRUE(fails_with(value_from_json_text(json),
                           JsonError{std::string(kValueTagOneKeyTexts[i]), 1, key_end}))
        << json;
  }
  // The loop takes its expected texts from the table, so one is spelled out here to pin the
  // wording.
  EXPECT_EQ(kValueTagOneKeyTexts[0], "$date map must have exactly one key");
}

// Builds List(List(...List(leaf)...)) with `lists` levels.
Value nest_lists(int lists, Value leaf) {
  Value v = std::move(leaf);
  // Each pass adds two JSON levels, the tagged object and the array inside it.
  for (int i = 0; i < lists; ++i) v = Value::list({std::move(v)});
  return v;
}

TEST(ValueJsonDepth, counts_the_levels_of_the_json_form) {
  struct Case {
    Value v;
    uint32_t depth;
  };
  // Untagged scalars count 0. A tagged value counts its object and the arrays in it: a date 1,
  // bytes 2, a quantized vector 3 for object, pair and codes. The map case adds 2 for the map, 2
  // for the list and 1 for the vector, giving 5; ten lists around a quantized vector give 20 + 3 =
  // 23.
  const Case cases[] = {
      {Value::i64(1), 0},
      {Value::str("x"), 0},
      {Value::vec({}), 1},
      {Value::date(1), 1},
      {Value::bytes({}), 2},
      {Value::vec_i8({}), 3},
      {Value::list({}), 2},
      {Value::map({}), 2},
      {map_of({{"a", Value::list({Value::i64(1), Value::vec({1})})}}), 5},
      {nest_lists(10, Value::vec_i8({})), 23},
  };
  for (const auto& c : cases) EXPECT_EQ(value_json_depth(c.v, 1000), c.depth) << c.v.debug_string();
  // With a limit of 5 the answer is 6, meaning too deep, although the real depth is 20.
  EXPECT_EQ(value_json_depth(nest_lists(10, Value()), 5), 6u);
}

TEST(ValueJsonDepth, stops_descending_at_the_limit) {
  // This makes 4000 JSON levels, yet the count must come back as just limit + 1.
  Value deep = nest_lists(2000, Value());
  EXPECT_EQ(value_json_depth(deep, kMaxStorableValueDepth), kMaxStorableValueDepth + 1);
  auto r = validate_storable(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            CoreError::type(fill(kStorableFaultTexts[static_cast<size_t>(StorableFault::TooDeep)],
                                 {dec(kMaxStorableValueDepth)})));
}

TEST(ValidateStorable, accepts_exactly_what_a_write_record_reads_back) {
  // 61 lists (122 levels) + VecI8 (3) = 125 levels: the deepest storable value.
  Value deepest = nest_lists(61, Value::vec_i8({{1}, 0.5f}));
  // Ties the hand count to the constant: if the limit changes, the 61 has to change with it.
  ASSERT_EQ(value_json_depth(deepest, 1000), kMaxStorableValueDepth);
  EXPECT_TRUE(validate_storable(deepest).has_value());
  NodeWriteRecord ok;
  ok.properties.emplace("p", deepest);
  auto back = NodeWriteRecord::deserialize(*ok.to_json());
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->properties.at("p").debug_string(), deepest.debug_string());

  // One level more is refused, and indeed would not read back.
  Value too_deep = nest_lists(62, Value::bytes({1}));
  // 62 lists give 124 levels and the bytes value 2 more, so 126.
  ASSERT_EQ(value_json_depth(too_deep, 1000), kMaxStorableValueDepth + 1);
  EXPECT_FALSE(validate_storable(too_deep).has_value());
  NodeWriteRecord bad;
  bad.properties.emplace("p", too_deep);
  // to_json still produces text for this record and only the reader stops, which is why the depth
  // has to be checked before a write.
  auto fails = NodeWriteRecord::deserialize(*bad.to_json());
  ASSERT_FALSE(fails.has_value());
  // The failure has to be the nesting limit and not some other fault in the text.
  EXPECT_EQ(fails.error().message, kJsonErrorTexts[static_cast<size_t>(C::RecursionLimitExceeded)]);
}

TEST(ValidateStorable, refuses_values_the_reader_would_refuse) {
  auto text = [](StorableFault f, std::initializer_list<std::string_view> args) {
    return CoreError::type(fill(kStorableFaultTexts[static_cast<size_t>(f)], args));
  };
  struct Case {
    Value v;
    CoreError want;
  };
  // Component indexes count from 0 within their own vector, so a NaN in second place is 1, and the
  // nested case reports 0 however deep the vector lies. JSON has no number for NaN or infinity,
  // and the reader refuses null in a float vector, as [1,null] shows above.
  const Case cases[] = {
      {Value::vec({1, kNaN}), text(StorableFault::NonFiniteVecComponent, {"1", "NaN"})},
      {Value::vec({-kInf}), text(StorableFault::NonFiniteVecComponent, {"0", "-inf"})},
      {Value::vec_i8({{1}, kInf}), text(StorableFault::NonFiniteVecI8Scale, {"inf"})},
      {Value::vec_i8({{1}, kNaN}), text(StorableFault::NonFiniteVecI8Scale, {"NaN"})},
      {Value::str("\xff"), text(StorableFault::TextNotUtf8, {})},
      {map_of({{"\xc3", Value()}}), text(StorableFault::KeyNotUtf8, {})},
      {Value::list({map_of({{"a", Value::vec({kNaN})}})}),
       text(StorableFault::NonFiniteVecComponent, {"0", "NaN"})},
  };
  for (const auto& c : cases) {
    auto r = validate_storable(c.v);
    ASSERT_FALSE(r.has_value()) << c.v.debug_string();
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(r.error().to_string().rfind("type error: ", 0), 0u);
    // Without the check the stored record would be unreadable.
    NodeWriteRecord rec;
    rec.properties.emplace("p", c.v);
    EXPECT_FALSE(NodeWriteRecord::deserialize(*rec.to_json()).has_value()) << c.v.debug_string();
  }
  // A lone double may be NaN, since it is written as null and null can be read back.
  EXPECT_TRUE(validate_storable(Value::f64(std::nan(""))).has_value());
}

TEST(ValidateStorable, property_maps_name_the_failing_property) {
  ValueMap props;
  props.emplace("good", Value::i64(1));
  props.emplace("v", Value::vec({kNaN}));
  auto r = validate_storable(props);
  ASSERT_FALSE(r.has_value());
  // The inner fault text is filled first and then wrapped with the property name. Entry 0 of the
  // table is the component fault, which takes index and value.
  EXPECT_EQ(r.error().message,
            fill(kStorableFaultTexts[static_cast<size_t>(StorableFault::InProperty)],
                 {"v", fill(kStorableFaultTexts[0], {"0", "NaN"})}));
  // The name alone is enough to refuse: FE never occurs in UTF-8, and the value here is a plain
  // null.
  ValueMap bad_name;
  bad_name.emplace("\xfe", Value());
  EXPECT_FALSE(validate_storable(bad_name).has_value());
}

// ---------------------------------------------------------------------------
// Generated round trips

class ValueGen {
 public:
  // The standard fixes the output of mt19937_64, so the same seed gives the same draws.
  explicit ValueGen(uint64_t seed) : rng_(seed) {}

  // Builds a random value with at most depth levels of lists and maps. At depth 0 only the first
  // ten kinds can be picked, which ends the recursion. The result is meant to pass
  // validate_storable: text is made of whole characters and vector floats are finite.
  Value value(int depth) {
    int kinds = depth > 0 ? 12 : 10;
    switch (pick(kinds)) {
      case 0:
        return Value();
      case 1:
        return Value::boolean(pick(2));
      case 2:
        // Shifting by 0 to 63 bits spreads the sizes; without it nearly all numbers would have 18
        // or 19 digits.
        return Value::i64(static_cast<int64_t>(rng_()) >> pick(64));
      case 3:
        return Value::f64(any_double());
      case 4:
        return Value::str(text());
      case 5: {
        // Zero to four elements, so empty payloads come up too.
        std::vector<uint8_t> b(pick(5));
        for (auto& x : b) x = static_cast<uint8_t>(rng_());
        return Value::bytes(std::move(b));
      }
      case 6: {
        std::vector<float> v(pick(5));
        for (auto& x : v) x = finite_float();
        return Value::vec(std::move(v));
      }
      case 7: {
        std::vector<float> v(pick(5));
        for (auto& x : v) x = finite_float();
        // Codes and scale come from the quantizer together rather than being drawn separately.
        return Value::vec_i8(quantize_int8(v));
      }
      case 8:
        // The cast keeps the low 32 bits, which covers the whole range, negative dates included.
        return Value::date(static_cast<int32_t>(rng_()));
      case 9:
        return Value::date_time(static_cast<int64_t>(rng_()));
      case 10: {
        std::vector<Value> items;
        // Each child gets one level less, so the deepest JSON from depth 4 has 4 * 2 + 3 = 11
        // levels, well below the limit.
        for (int n = pick(4); n > 0; --n) items.push_back(value(depth - 1));
        return Value::list(std::move(items));
      }
      default: {
        ValueMap m;
        // A key drawn twice replaces the earlier entry, so the map can hold fewer entries than
        // were drawn.
        for (int n = pick(4); n > 0; --n) m.insert_or_assign(text(), value(depth - 1));
        return Value::map(std::move(m));
      }
    }
  }

  // Joins up to four pieces, each made of whole UTF-8 characters, so the result is well-formed.
  // Quotes, backslashes and control characters need escaping, and $map makes ordinary text and
  // keys look like a tag.
  std::string text() {
    static const char* pieces[] = {"a",    "Z",        "\"",           "\\",
                                   "\n",   "\x01",     "\x1f",         " ",
                                   "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                   "$map", "/"};
    std::string s;
    for (int n = pick(5); n > 0; --n) s += pieces[pick(std::size(pieces))];
    return s;
  }

 private:
  // n must not be 0, as the remainder would be undefined.
  int pick(size_t n) { return static_cast<int>(rng_() % n); }

  // One draw in four is a small multiple of 1/8, one is a raw bit pattern, and the other two are
  // 53-bit integers scaled by a power of two from -100 to 99, which stay finite.
  double any_double() {
    switch (pick(4)) {
      case 0:
        return static_cast<double>(pick(1000)) / 8;
      case 1: {
        uint64_t bits = rng_();
        double d;
        std::memcpy(&d, &bits, 8);
        return d;  // may be NaN or infinite
      }
      default:
        return std::ldexp(static_cast<double>(rng_() >> 11), pick(200) - 100);
    }
  }

  // Raw bits are redrawn until they are finite. About half of the results are then replaced by a
  // multiple of 1/4 between 0 and 15.75.
  float finite_float() {
    for (;;) {
      uint32_t bits = static_cast<uint32_t>(rng_());
      float f;
      std::memcpy(&f, &bits, 4);
      if (std::isfinite(f)) return pick(2) ? f : static_cast<float>(pick(64)) / 4;
    }
  }

  // Shared by all draws, so one extra draw anywhere shifts the values that come after it.
  std::mt19937_64 rng_;
};

// Tells whether a double inside v will be written as null, looking through lists and maps. Vectors
// need no look, since the generator gives them finite floats only.
bool has_non_finite_f64(const Value& v) {
  switch (v.kind()) {
    case ValueKind::F64:
      return !std::isfinite(v.as_f64());
    case ValueKind::List:
      for (const auto& item : v.as_list())
        if (has_non_finite_f64(item)) return true;
      return false;
    case ValueKind::Map:
      for (const auto& [k, item] : v.as_map())
        if (has_non_finite_f64(item)) return true;
      return false;
    default:
      return false;
  }
}

TEST(ValueJsonRoundTrip, every_storable_value_reads_back_through_a_write_record) {
  ValueGen gen(42);
  int checked = 0;
  for (int i = 0; i < 20000; ++i) {
    Value v = gen.value(4);
    ASSERT_TRUE(validate_storable(v).has_value()) << v.debug_string();
    NodeWriteRecord rec;
    rec.properties.emplace(gen.text(), v);
    // The product wraps modulo 2^64 and at i = 1 is already above the signed range, so the reader
    // has to take full unsigned values.
    rec.schema_version = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull;
    rec.labels = {static_cast<uint32_t>(i), 0xFFFFFFFFu};
    auto json = rec.to_json();
    auto back = NodeWriteRecord::deserialize(*json);
    ASSERT_TRUE(back.has_value()) << *json << "\n" << back.error().to_string();
    // Writing the read record again must give the same text. This holds with non-finite doubles as
    // well, since null is written as null.
    EXPECT_EQ(*back->to_json(), *json);
    EXPECT_EQ(back->schema_version, rec.schema_version);
    EXPECT_EQ(back->labels, rec.labels);
    // Non-finite doubles are stored as null by design; everything else is identical.
    if (!has_non_finite_f64(v)) {
      // begin() is the one property that was added above.
      ASSERT_EQ(back->properties.begin()->second.debug_string(), v.debug_string()) << *json;
      ++checked;
    }
  }
  // Guards against a run in which many values were skipped and few were really compared.
  EXPECT_GT(checked, 15000);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
