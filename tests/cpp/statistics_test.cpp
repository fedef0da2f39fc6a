/*
 * Pins the JSON form of column statistics and the arithmetic that gathers them. The codec tests
 * write a value, compare the exact text, read it back and compare again, then run tables of bad
 * inputs through expect_failures. In those tables the bar is not part of the JSON: it marks the
 * place at which the failure is reported, so moving it changes what is tested. The histogram and
 * extremes tests feed values in one by one and check the running state, including where it
 * saturates or gives up.
 */
#include "storage/manifest/statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "manifest_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::expect_failures;
using testing::msg;
using testing::reread;
using C = JsonErrorCode;

// The list of accepted names as it appears, in this order, in the text of an unknown-variant
// failure. Adding or reordering a scalar type changes that text and so this constant.
constexpr std::string_view kTen =
    "one of `Bool`, `Int32`, `Int64`, `Float32`, `Float64`, `Utf8`, `LargeUtf8`, `Binary`, "
    "`Date32`, `TimestampMicrosUtc`";

TEST(StatScalar, every_type_round_trips) {
  // One value per type, taken where a codec is likely to slip: the lowest signed integers, a float
  // with no exact binary form, text with a tab, quotes and a two-byte character, an empty string,
  // and the byte limits 0 and 255.
  const StatScalar values[] = {
      StatScalar::boolean(true),      StatScalar::int32(INT32_MIN),
      StatScalar::int64(INT64_MIN),   StatScalar::float32(0.1f),
      StatScalar::float64(-2.5e-300), StatScalar::utf8("caf\xc3\xa9\t\"q\""),
      StatScalar::large_utf8(""),     StatScalar::binary({0, 255}),
      StatScalar::date32(-1),         StatScalar::timestamp_micros(INT64_MAX),
  };
  for (const StatScalar& v : values) {
    std::string json = json_serialize(v);
    auto back = json_parse<StatScalar>(json);
    ASSERT_TRUE(back.has_value()) << json << ": " << back.error().to_string();
    EXPECT_EQ(*back, v) << json;
    // Writing the value again must give the same text, so the written form is stable as well as
    // readable.
    EXPECT_EQ(json_serialize(*back), json);
  }
  // A round trip also passes when writer and reader agree on a wrong form, so a few texts are
  // pinned literally. Binary is an array of numbers, not a string.
  EXPECT_EQ(json_serialize(StatScalar::binary({0, 255})), R"({"type":"Binary","value":[0,255]})");
  EXPECT_EQ(json_serialize(StatScalar::binary({})), R"({"type":"Binary","value":[]})");
  EXPECT_EQ(json_serialize(StatScalar::date32(19000)), R"({"type":"Date32","value":19000})");
}

TEST(StatScalar, reads_members_in_either_order_and_other_forms) {
  EXPECT_EQ(json_parse<StatScalar>(R"({"value":7,"type":"Int64"})").value(), StatScalar::int64(7));
  EXPECT_EQ(json_parse<StatScalar>(R"({"type":"Int64","value":7,"note":1})").value(),
            StatScalar::int64(7));
  // An unknown member is skipped even when it is nested and comes before the type, and the type
  // may also be given as an object with the name as its key and null as its value.
  EXPECT_EQ(json_parse<StatScalar>(R"({"note":{"a":[]},"type":{"Int64":null},"value":7})").value(),
            StatScalar::int64(7));
  // The array form has no member names, so the type must come first and the value second.
  EXPECT_EQ(json_parse<StatScalar>(R"(["Int64",7])").value(), StatScalar::int64(7));
  // An integer literal is accepted for a float type: 2 reads as 2.0.
  EXPECT_EQ(json_parse<StatScalar>(R"({"type":"Float64","value":2})").value(),
            StatScalar::float64(2.0));
  EXPECT_EQ(json_parse<StatScalar>(R"({"type":"Int32","value":-2147483648})").value(),
            StatScalar::int32(INT32_MIN));
  EXPECT_EQ(json_parse<StatScalar>(R"({"type":"Binary","value":[]})").value(),
            StatScalar::binary({}));
  // With the value first, its type is not yet known, so the array has to be held until "Binary"
  // says how to read it.
  EXPECT_EQ(json_parse<StatScalar>(R"({"value":[1,2],"type":"Binary"})").value(),
            StatScalar::binary({1, 2}));
}

TEST(StatScalar, failures) {
  // When both members are absent the type is the one reported. Numbers too large for the target
  // are invalid values that name the Rust-style width, such as i32 for 2147483648, one past the
  // maximum, while a wrong JSON kind is an invalid type.
  expect_failures<StatScalar>({
      {R"({"type":"Int64"}|)", msg(C::MissingField, {"value"})},
      {R"({"value":1}|)", msg(C::MissingField, {"type"})},
      {R"({}|)", msg(C::MissingField, {"type"})},
      {R"({"type":"Int32","value":3000000000|})",
       msg(C::InvalidValue, {"integer `3000000000`", "i32"})},
      {R"({"type":"Int32","value":2147483648|})",
       msg(C::InvalidValue, {"integer `2147483648`", "i32"})},
      {R"({"type":"Float32","value":null|})", msg(C::InvalidType, {"null", "f32"})},
      {R"({"type":"Float64","value":"1"|})", msg(C::InvalidType, {"string \"1\"", "f64"})},
      {R"({"type":"Binary","value":[256|]})", msg(C::InvalidValue, {"integer `256`", "u8"})},
      {R"({"type":"Utf8","value":1|})", msg(C::InvalidType, {"integer `1`", "a string"})},
      {R"({"type":"Bool","value":null|})", msg(C::InvalidType, {"null", "a boolean"})},
      {R"({"type":"Json"|,"value":1})", msg(C::UnknownVariant, {"Json", kTen})},
      {R"({"type":"int64"|,"value":1})", msg(C::UnknownVariant, {"int64", kTen})},
      {R"({"type":3|,"value":1})", msg(C::ExpectedValue)},
      {R"({"type":"Int64","type"|:"Int64","value":1})", msg(C::DuplicateField, {"type"})},
      {R"({"type":"Int64","value":1,"value"|:2})", msg(C::DuplicateField, {"value"})},
      {R"({"value":1,"value"|:2,"type":"Int64"})", msg(C::DuplicateField, {"value"})},
      // A value before its type is buffered; its failure is placed where the
      // object's reading stops: after the type, and after a closing brace.
      {R"({"value":"x","type":"Int64"}|)", msg(C::InvalidType, {"string \"x\"", "i64"})},
      {R"({"value":-1, "type":"Binary" |,"x":0})",
       msg(C::InvalidType, {"integer `-1`", "a sequence"})},
      {R"({"value":[1,-1],"type":"Binary"}|)", msg(C::InvalidValue, {"integer `-1`", "u8"})},
      {R"(["Int64"]|)", msg(C::InvalidLength, {"1", "adjacently tagged enum StatScalar"})},
      {R"([]|)", msg(C::InvalidLength, {"0", "adjacently tagged enum StatScalar"})},
      {R"(["Int64",1,2|])", msg(C::TrailingCharacters)},
      {R"(7|)", msg(C::InvalidType, {"integer `7`", "adjacently tagged enum StatScalar"})},
  });
}

TEST(PropertyColumnStats, absent_extremes_and_sketch_are_null_and_read_back) {
  PropertyColumnStats s{"age", 4, std::nullopt, std::nullopt, std::nullopt};
  const std::string written =
      R"({"name":"age","null_count":4,"min":null,"max":null,"ndv_estimate":null})";
  EXPECT_EQ(json_serialize(s), written);
  EXPECT_EQ(json_parse<PropertyColumnStats>(written).value(), s);
  // Leaving out the optional members reads the same as giving them as null, although the writer
  // puts the nulls in.
  EXPECT_EQ(json_parse<PropertyColumnStats>(R"({"null_count":4,"name":"age"})").value(), s);
  PropertyColumnStats with{"n", 0, StatScalar::int64(1), StatScalar::int64(9),
                           std::vector<uint8_t>{0, 255}};
  EXPECT_EQ(json_serialize(with), R"({"name":"n","null_count":0,"min":{"type":"Int64","value":1},)"
                                  R"("max":{"type":"Int64","value":9},"ndv_estimate":[0,255]})");
  // Only the name and the null count are required in the object form. The array form has no names
  // to go by, so a short one fails on its length instead.
  expect_failures<PropertyColumnStats>({
      {R"({"name":"n"}|)", msg(C::MissingField, {"null_count"})},
      {R"({"null_count":1}|)", msg(C::MissingField, {"name"})},
      {R"({"name":"n","null_count":1,"ndv_estimate":[1,256|]})",
       msg(C::InvalidValue, {"integer `256`", "u8"})},
      {R"({"name":"n","null_count":1,"ndv_estimate":"ab"|})",
       msg(C::InvalidType, {"string \"ab\"", "a sequence"})},
      {R"(["n"]|)", msg(C::InvalidLength, {"1", "struct PropertyColumnStats with 5 elements"})},
  });
}

TEST(PerLabelPropertyStat, required_members_and_array_form) {
  // An empty sketch differs from an absent one: it is written as [] and must not come back as
  // null.
  PerLabelPropertyStat s{3, "age", 1, StatScalar::int32(1), std::nullopt, std::vector<uint8_t>{}};
  std::string json = json_serialize(s);
  EXPECT_EQ(json,
            R"({"label_id":3,"property":"age","null_count":1,"min":{"type":"Int32","value":1},)"
            R"("max":null,"ndv_estimate":[]})");
  EXPECT_EQ(json_parse<PerLabelPropertyStat>(json).value(), s);
  // The array form nests: the minimum inside it is itself given as a type and value pair in an
  // array.
  EXPECT_EQ(json_parse<PerLabelPropertyStat>(R"([3,"age",1,["Int32",1],null,[]])").value(), s);
  expect_failures<PerLabelPropertyStat>({
      {R"({"property":"a","null_count":1}|)", msg(C::MissingField, {"label_id"})},
      {R"({"label_id":4294967296|})", msg(C::InvalidValue, {"integer `4294967296`", "u32"})},
      {R"([1,"a"]|)", msg(C::InvalidLength, {"2", "struct PerLabelPropertyStat with 6 elements"})},
  });
}

// Builds a JSON array of n copies of fill: counts_text(3) is "[0,0,0]" and counts_text(0) is "[]",
// as the comma goes before every item but the first.
std::string counts_text(size_t n, std::string_view fill = "0") {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    out += fill;
  }
  return out + "]";
}

// A degree d of at least 1 goes to the bucket of its highest set bit, so 2 and 3 share bucket 1
// and both 1 << 63 and UINT64_MAX land in bucket 63. Degree 0 does not count in bucket 0, which
// holds 1 after both 0 and 1 were added.
TEST(DegreeHistogram, buckets_by_powers_of_two_and_saturates) {
  DegreeHistogram h;
  for (uint64_t d : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{4},
                     uint64_t{1} << 63, UINT64_MAX})
    h.add(d);
  EXPECT_EQ(h.counts[0], 1u);  // 1
  EXPECT_EQ(h.counts[1], 2u);  // 2, 3
  EXPECT_EQ(h.counts[2], 1u);  // 4
  EXPECT_EQ(h.counts[63], 2u);
  EXPECT_EQ(h.max_degree, UINT64_MAX);
  // The degrees before the last add up to 2^63 + 10, so adding UINT64_MAX overflows; the sum stays
  // at the maximum instead of wrapping to 2^63 + 9.
  EXPECT_EQ(h.sum_degree, UINT64_MAX);
  // 32 is 2^5, so it aims at the bucket just filled to its 32-bit limit, where a plain increment
  // would wrap to 0.
  h.counts[5] = UINT32_MAX;
  h.add(32);
  EXPECT_EQ(h.counts[5], UINT32_MAX);
}

TEST(DegreeHistogram, reads_exactly_64_counts) {
  DegreeHistogram h;
  std::string zero = R"({"counts":)" + counts_text(64) + R"(,"max_degree":0,"sum_degree":0})";
  EXPECT_EQ(reread<DegreeHistogram>(zero, &h), zero);
  EXPECT_EQ(h, DegreeHistogram{});
  // Array form, with each count at the largest value a bucket can hold.
  EXPECT_EQ(json_parse<DegreeHistogram>("[" + counts_text(64, "4294967295") + ",5,40]")->counts[9],
            UINT32_MAX);
  auto counts = [](size_t n) {
    return fill(kDegreeHistogramCountsText, {dec(static_cast<uint64_t>(n))});
  };
  // The count failure is placed after the closing brace when that follows the array directly, as
  // with 63 counts, but before the comma when another member follows, as with 65. A count that is
  // itself out of range fails at once, before the length matters.
  expect_failures<DegreeHistogram>({
      {R"({"counts":)" + counts_text(63) + "}|", counts(63)},
      {R"({"counts":)" + counts_text(65) + R"(|,"max_degree":0})", counts(65)},
      {R"({"counts":[]}|)", counts(0)},
      {R"({"counts":[4294967296|]})", msg(C::InvalidValue, {"integer `4294967296`", "u32"})},
      {R"({"counts":[-1|]})", msg(C::InvalidValue, {"integer `-1`", "u32"})},
      {R"({"counts":{|}})", msg(C::InvalidType, {"map", "a sequence"})},
      {R"({"counts":)" + counts_text(64) + R"(,"sum_degree":10}|)",
       msg(C::MissingField, {"max_degree"})},
      {R"({"comment":1}|)", msg(C::MissingField, {"counts"})},
      {R"({"max_degree":1,"max_degree"|:1})", msg(C::DuplicateField, {"max_degree"})},
      {"[" + counts_text(64) + ",5]|",
       msg(C::InvalidLength, {"2", "struct DegreeHistogram with 3 elements"})},
      {"7|", msg(C::InvalidType, {"integer `7`", "struct DegreeHistogram"})},
  });
}

TEST(StatExtremes, skips_non_finite_floats_and_refuses_mixed_kinds) {
  // NaN and both infinities leave the extremes alone: 3.0 sets both, -1.5 lowers the minimum, and
  // 2.0 lies between them. Without the skip, the infinities would become the extremes.
  StatExtremes e;
  for (double v : {std::nan(""), 3.0, std::numeric_limits<double>::infinity(), -1.5,
                   -std::numeric_limits<double>::infinity(), 2.0})
    e.observe(StatScalar::float64(v));
  EXPECT_EQ(e.min(), StatScalar::float64(-1.5));
  EXPECT_EQ(e.max(), StatScalar::float64(3.0));

  // When nothing but skipped values was seen, there are no extremes at all, rather than a NaN.
  StatExtremes only_nan;
  only_nan.observe(StatScalar::float32(std::nanf("")));
  EXPECT_FALSE(only_nan.min().has_value());
  EXPECT_FALSE(only_nan.max().has_value());

  // The accented letter starts with byte 0xC3. Compared as a signed char that is -61, which would
  // sort it below "a" and make it the minimum.
  StatExtremes text;
  for (std::string_view s : {"b", "\xc3\xa9", "a"}) text.observe(StatScalar::utf8(std::string(s)));
  EXPECT_EQ(text.min(), StatScalar::utf8("a"));
  EXPECT_EQ(text.max(), StatScalar::utf8("\xc3\xa9"));  // unsigned byte order

  // A second kind voids the extremes for good: the int64 that follows the int32 does not bring
  // them back, even though it matches the first value.
  StatExtremes mixed;
  mixed.observe(StatScalar::int64(1));
  mixed.observe(StatScalar::int32(2));
  mixed.observe(StatScalar::int64(0));
  EXPECT_FALSE(mixed.min().has_value());
  EXPECT_FALSE(mixed.max().has_value());
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
