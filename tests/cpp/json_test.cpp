/*
 * Pins down the JSON writer and reader byte for byte: the exact text written, the values read
 * back, and the message, line and column of a refusal. Writer tests append to a string and compare
 * it, or feed it to a JsonReader to prove the round trip. Reader tests either run read_any, which
 * skips one value and checks what follows it, or make typed reads directly. Expected errors come
 * from json_error_at, which builds the message from the library's own table, and fails_with
 * compares them with the actual result. Several cases sit one step either side of a limit, so
 * small changes in rounding, depth or position counting show up here.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "json_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::fails_with;
using testing::json_error_at;
using C = JsonErrorCode;

// Reads any one JSON value and requires the end of the text after it.
JsonResult<void> read_any(std::string_view text,
                          uint32_t max_depth = JsonReader::kDefaultMaxDepth) {
  // The reader takes its bytes from the caller's text, so text has to stay alive until finish()
  // returns.
  JsonReader r(text, max_depth);
  TRY(r.skip_value());
  // Reached only if the value itself was well formed. This is where "1 2" fails, with
  // TrailingCharacters at column 3, while trailing whitespace passes.
  return r.finish();
}

// ---------------------------------------------------------------------------
// Writer

TEST(JsonWriter, escapes_exactly_the_quote_backslash_and_control_bytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x0b\x1a", "\"\\u000b\\u001a\""},
      {"\x7f/", "\"\x7f/\""},
      {"line\ncaf\xc3\xa9", "\"line\\ncaf\xc3\xa9\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWriter, every_control_byte_round_trips_through_the_reader) {
  std::string all;
  // Stops at 0x7f because a lone byte from 0x80 up is not valid UTF-8, and the reader would refuse
  // the string.
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  std::string json;
  append_json_string(json, all);
  JsonReader r(json);
  auto s = r.read_string("a string");
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(*s, all);
}

TEST(JsonWriter, writes_shortest_doubles_always_with_fraction_or_exponent) {
  struct Case {
    double v;
    const char* out;
  };
  // Whole numbers keep ".0" so that they read back as floats and not as integers. JSON has no NaN
  // or infinity, so both become null. 9007199254740993 is 2^53 + 1, which a double cannot hold:
  // the literal is already 9007199254740992 before the writer sees it.
  const Case cases[] = {
      {3.0, "3.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e20, "1e+20"},
      {1e-7, "1e-07"},
      {123456.789, "123456.789"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992.0"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_f64(out, c.v);
    EXPECT_EQ(out, c.out) << c.v;
  }
}

TEST(JsonWriter, writes_shortest_form_of_the_32_bit_value) {
  struct Case {
    float v;
    const char* out;
  };
  // The digits need only single out the value among floats, not doubles: the smallest denormal is
  // about 1.4e-45, yet "1e-45" is enough to find it again.
  const Case cases[] = {
      {0.1f, "0.1"},  // not 0.10000000149011612
      {0.5f, "0.5"},
      {16777216.0f, "16777216.0"},
      {1.0f / 127.0f, "0.007874016"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_f32(out, c.v);
    EXPECT_EQ(out, c.out) << c.v;
  }
}

TEST(JsonWriter, doubles_and_floats_read_back_bit_identical) {
  // The fixed seed gives the same bit patterns on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, 8);
    // NaN and infinity are written as null, which would not read back as a number. Skipping here
    // also skips the float half of this round.
    if (!std::isfinite(d)) continue;
    std::string text;
    append_json_f64(text, d);
    JsonReader r(text);
    auto n = r.read_number("f64");
    ASSERT_TRUE(n.has_value()) << text;
    ASSERT_EQ(n->kind, JsonNumber::Kind::F64) << text;
    // Compares bytes because == would accept 0.0 for -0.0 and so miss a lost sign.
    ASSERT_EQ(std::memcmp(&n->f, &d, 8), 0) << text;

    // The low 32 bits of the same draw serve as the float's pattern, so it needs its own check for
    // being finite.
    uint32_t fbits = static_cast<uint32_t>(bits);
    float f;
    std::memcpy(&f, &fbits, 4);
    if (!std::isfinite(f)) continue;
    text.clear();
    append_json_f32(text, f);
    JsonReader rf(text);
    auto g = rf.read_f32("f32");
    ASSERT_TRUE(g.has_value()) << text;
    ASSERT_EQ(std::memcmp(&*g, &f, 4), 0) << text;
  }
}

TEST(JsonWriter, places_commas_between_members_and_elements_only) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("a");
  w.begin_array();
  // The array gets four elements, two of them empty containers. A comma must follow "{}" and "[]"
  // as it follows a number, but none may come after an opening bracket or a key's colon.
  w.u64(1);
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.i64(-2);
  w.end_array();
  w.key("b");
  w.null();
  w.key("c");
  w.boolean(false);
  w.key("d\n");
  w.string("x");
  w.end_object();
  EXPECT_EQ(out, R"({"a":[1,{},[],-2],"b":null,"c":false,"d\n":"x"})");
}

// ---------------------------------------------------------------------------
// Reader: syntax errors and their positions

struct SyntaxCase {
  std::string text;
  JsonErrorCode code;
  // Lines count from 1. The column is the number of bytes taken on that line, so it is 0 before
  // the first byte, as in the empty input.
  uint64_t line;
  uint64_t column;
};

TEST(JsonReader, reports_syntax_errors_where_reading_stopped) {
  const SyntaxCase cases[] = {
      {"", C::EofWhileParsingValue, 1, 0},
      {"   ", C::EofWhileParsingValue, 1, 3},
      {"\n\n", C::EofWhileParsingValue, 3, 0},
      {"[1,2", C::EofWhileParsingList, 1, 4},
      {"[1,", C::EofWhileParsingValue, 1, 3},
      {"{\"a\":1", C::EofWhileParsingObject, 1, 6},
      {"{\"a\"", C::EofWhileParsingObject, 1, 4},
      {"{\"a\":1,", C::EofWhileParsingValue, 1, 7},
      {"\"abc", C::EofWhileParsingString, 1, 4},
      {"\"ab\\", C::EofWhileParsingString, 1, 4},
      {"x", C::ExpectedValue, 1, 1},
      {"[1,]", C::TrailingComma, 1, 4},
      {"{\"a\":1,}", C::TrailingComma, 1, 8},
      {"[1 2]", C::ExpectedListCommaOrEnd, 1, 4},
      {"{\"a\":1 \"b\":2}", C::ExpectedObjectCommaOrEnd, 1, 8},
      {"{\"a\" 1}", C::ExpectedColon, 1, 6},
      {"{1:2}", C::KeyMustBeString, 1, 2},
      {"nul", C::EofWhileParsingValue, 1, 3},
      {"nulx", C::InvalidLiteral, 1, 4},
      {"tru e", C::InvalidLiteral, 1, 4},
      {"01", C::InvalidNumber, 1, 2},
      {"-", C::EofWhileParsingValue, 1, 1},
      {"-a", C::InvalidNumber, 1, 2},
      {"+1", C::ExpectedValue, 1, 1},
      {"1.", C::EofWhileParsingValue, 1, 2},
      {"1.e5", C::InvalidNumber, 1, 3},
      {"1e", C::EofWhileParsingValue, 1, 2},
      {"1e+x", C::InvalidNumber, 1, 4},
      {"1e400", C::NumberOutOfRange, 1, 5},
      {"-1e400", C::NumberOutOfRange, 1, 6},
      {"\"\\x\"", C::InvalidEscape, 1, 3},
      {"\"\\u12G4\"", C::InvalidEscape, 1, 6},
      {"\"a\tb\"", C::ControlCharacterInString, 1, 3},
      {"\"\xff\"", C::InvalidUnicode, 1, 2},
      {"\"\xc0\x80\"", C::InvalidUnicode, 1, 2},          // overlong NUL
      {"\"\xed\xa0\x80\"", C::InvalidUnicode, 1, 2},      // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", C::InvalidUnicode, 1, 2},  // above U+10FFFF
      {"\"\xe2\x82\"", C::InvalidUnicode, 1, 2},          // truncated sequence
      {"\"\\udc00\"", C::LoneSurrogate, 1, 7},
      {"\"\\ud800\\u0041\"", C::LoneSurrogate, 1, 13},
      {"\"\\ud800x\"", C::LoneSurrogate, 1, 8},
      {"\"\\ud800", C::EofWhileParsingString, 1, 7},
      {"1 2", C::TrailingCharacters, 1, 3},
      {"{}\n x", C::TrailingCharacters, 2, 2},
      {"[]]", C::TrailingCharacters, 1, 3},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(read_any(c.text), json_error_at(c.code, {}, c.line, c.column)))
        << "input: " << c.text;
  }
}

TEST(JsonReader, accepts_whitespace_around_and_between_tokens) {
  EXPECT_TRUE(read_any(" \t\r\n{ \"a\" : [ 1 , 2 ] , \"b\" : { } }\n").has_value());
  EXPECT_TRUE(read_any("[]").has_value());
  EXPECT_TRUE(read_any("-0.5e-3").has_value());
}

TEST(JsonReader, decodes_escapes_and_surrogate_pairs_to_utf8) {
  struct Case {
    const char* text;
    std::string decoded;
  };
  // A surrogate pair joins into one code point: 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, which
  // takes four bytes in UTF-8. The decoded NUL is built with a length, since a literal "\0" would
  // convert to an empty string.
  const Case cases[] = {
      {"\"\\u00e9\"", "\xc3\xa9"},
      {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"},
      {"\"\\/\\\"\\\\\\b\\f\\n\\r\\t\"", "/\"\\\b\f\n\r\t"},
      {"\"\\u0000\"", std::string(1, '\0')},
      {"\"caf\xc3\xa9 \\u0041\"", "caf\xc3\xa9 A"},
      {"\"\xf0\x9f\x98\x80\"", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text);
    auto s = r.read_string("a string");
    ASSERT_TRUE(s.has_value()) << c.text << ": " << s.error().to_string();
    EXPECT_EQ(*s, c.decoded) << c.text;
  }
}

TEST(JsonReader, string_without_escapes_is_a_view_into_the_text) {
  std::string text = "\"abc\"";
  JsonReader r(text);
  std::string scratch;
  auto s = r.read_string(scratch, "a string");
  ASSERT_TRUE(s.has_value());
  // One past the opening quote: the result points into text and nothing was copied to scratch.
  // Callers must therefore keep the text alive as long as the string they read.
  EXPECT_EQ(s->data(), text.data() + 1);
}

TEST(JsonReader, allows_127_levels_and_refuses_the_128th) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(read_any(ok).has_value());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  // The error falls on the bracket that would open level 128, before the closing ones are looked
  // at.
  EXPECT_TRUE(fails_with(read_any(deep), json_error_at(C::RecursionLimitExceeded, {}, 1, 128)));
  // Objects and arrays count alike.
  std::string mixed;
  // A repeat is six bytes long and opens two levels. After 63 repeats 126 levels are open; the
  // next brace makes 127, and the bracket six bytes in makes 128, at column 6 * 63 + 6 = 384. The
  // text is left unclosed because the limit is met first.
  for (int i = 0; i < 64; ++i) mixed += "{\"a\":[";
  EXPECT_TRUE(
      fails_with(read_any(mixed), json_error_at(C::RecursionLimitExceeded, {}, 1, 6 * 63 + 6)));
  // A smaller limit is honoured; a huge one cannot exhaust the stack.
  EXPECT_TRUE(
      fails_with(read_any("[[[]]]", 2), json_error_at(C::RecursionLimitExceeded, {}, 1, 3)));
  // The length has to exceed kMaxMaxDepth, or the reader would reach the end of the text before
  // the cap. The requested depth of 1 << 30 is cut down to that cap.
  std::string hostile(100000, '[');
  EXPECT_TRUE(
      fails_with(read_any(hostile, 1u << 30),
                 json_error_at(C::RecursionLimitExceeded, {}, 1, JsonReader::kMaxMaxDepth + 1)));
}

// ---------------------------------------------------------------------------
// Reader: numbers and typed reads

TEST(JsonReader, tells_integer_tokens_from_floats) {
  struct Case {
    const char* text;
    JsonNumber::Kind kind;
    uint64_t u;
    int64_t i;
    double f;
  };
  using K = JsonNumber::Kind;
  // Tokens without fraction or exponent are U64, or I64 when negative, and fall back to F64 once
  // they leave the 64-bit range. "-0" counts as the integer 0. Too small a number becomes 0.0
  // without an error, unlike "1e400". The last case lies just above half of the smallest denormal,
  // so it must round up to 5e-324 and not down to zero.
  const Case cases[] = {
      {"0", K::U64, 0, 0, 0},
      {"-0", K::U64, 0, 0, 0},
      {"18446744073709551615", K::U64, UINT64_MAX, 0, 0},
      {"18446744073709551616", K::F64, 0, 0, 18446744073709551616.0},
      {"-1", K::I64, 0, -1, 0},
      {"-9223372036854775808", K::I64, 0, INT64_MIN, 0},
      {"-9223372036854775809", K::F64, 0, 0, -9223372036854775808.0},
      {"1.0", K::F64, 0, 0, 1.0},
      {"1e2", K::F64, 0, 0, 100.0},
      {"-0.0", K::F64, 0, 0, -0.0},
      {"1e-400", K::F64, 0, 0, 0.0},
      {"0.1", K::F64, 0, 0, 0.1},
      {"2.4703282292062328e-324", K::F64, 0, 0, 5e-324},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text);
    auto n = r.read_number("a number");
    ASSERT_TRUE(n.has_value()) << c.text;
    EXPECT_EQ(n->kind, c.kind) << c.text;
    // Only the member that belongs to the kind is compared; the zeros in the other columns of the
    // table are fillers.
    switch (c.kind) {
      case K::U64:
        EXPECT_EQ(n->u, c.u) << c.text;
        break;
      case K::I64:
        EXPECT_EQ(n->i, c.i) << c.text;
        break;
      case K::F64:
        EXPECT_EQ(n->f, c.f) << c.text;
        break;
    }
  }
}

TEST(JsonReader, typed_reads_name_what_they_found_and_expected) {
  struct Case {
    const char* text;
    JsonError want;
  };
  auto e = [](C code, std::initializer_list<std::string_view> a, uint64_t col) {
    return json_error_at(code, a, 1, col);
  };
  // A wrong kind is InvalidType, while an integer that does not fit the target is InvalidValue.
  // Scalars are reported at their last byte, since they are read whole to be quoted in the
  // message. Arrays and objects are reported at their opening bracket, so " [1]" gives column 2.
  const Case cases[] = {
      {"1.0", e(C::InvalidType, {"floating point `1.0`", "u64"}, 3)},
      {"-1", e(C::InvalidValue, {"integer `-1`", "u64"}, 2)},
      {"18446744073709551616",
       e(C::InvalidType, {"floating point `18446744073709551616.0`", "u64"}, 20)},
      {"\"x\\ny\"", e(C::InvalidType, {"string \"x\\ny\"", "u64"}, 6)},
      {"true", e(C::InvalidType, {"boolean `true`", "u64"}, 4)},
      {"null", e(C::InvalidType, {"null", "u64"}, 4)},
      {" [1]", e(C::InvalidType, {"sequence", "u64"}, 2)},
      {"{}", e(C::InvalidType, {"map", "u64"}, 1)},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text);
    EXPECT_TRUE(fails_with(r.read_int<uint64_t>("u64"), c.want)) << c.text;
  }
  // 4294967296 is 2^32, one more than a uint32_t holds; -129 below is likewise one less than an
  // int8_t holds.
  JsonReader r32("4294967296");
  EXPECT_TRUE(fails_with(r32.read_int<uint32_t>("u32"),
                         e(C::InvalidValue, {"integer `4294967296`", "u32"}, 10)));
  JsonReader ri8("-129");
  EXPECT_TRUE(
      fails_with(ri8.read_int<int8_t>("i8"), e(C::InvalidValue, {"integer `-129`", "i8"}, 4)));
  JsonReader rs("5");
  EXPECT_TRUE(
      fails_with(rs.read_string("a string"), e(C::InvalidType, {"integer `5`", "a string"}, 1)));
}

TEST(JsonReader, narrowing_to_float_refuses_what_would_become_infinite) {
  struct Case {
    const char* text;
    bool ok;
    float want;
  };
  // The largest float is about 3.40282347e38, and values from about 3.40282357e38 up round to
  // infinity. So 3.40282356e38 still comes down to the maximum, while 3.4028236e38 is refused.
  // 16777217 is 2^24 + 1, halfway between two floats, and goes to the even one.
  const Case cases[] = {
      {"3.4028235e38", true, std::numeric_limits<float>::max()},
      {"3.40282356e38", true, std::numeric_limits<float>::max()},  // rounds down
      {"-3.40282356e38", true, -std::numeric_limits<float>::max()},
      {"3.4028236e38", false, 0},
      {"1e300", false, 0},
      {"1e-50", true, 0.0f},
      {"16777217", true, 16777216.0f},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text);
    auto f = r.read_f32("f32");
    EXPECT_EQ(f.has_value(), c.ok) << c.text;
    // EXPECT_EQ does not end the test, so the value is read only if there is one.
    if (c.ok && f) {
      EXPECT_EQ(*f, c.want) << c.text;
    }
    if (!c.ok && !f) {
      EXPECT_EQ(f.error().message.rfind("invalid value: floating point", 0), 0u);
    }
  }
}

// 7.038531e-26 is the shortest text of the float 0x15ae43fd, but the double
// nearest to it lies on a midpoint between two floats: going through a double
// would read back the neighbouring float.
TEST(JsonReader, floats_read_back_exactly_where_a_double_would_round_twice) {
  // The second pattern is the first with the sign bit set, so the negative value is covered too.
  for (uint32_t bits : {0x15ae43fdu, 0x95ae43fdu}) {
    float f;
    std::memcpy(&f, &bits, 4);
    std::string text;
    append_json_f32(text, f);
    // Checks the premise: if rounding through a double gave the right float, the read below would
    // prove nothing.
    EXPECT_NE(static_cast<float>(std::strtod(text.c_str(), nullptr)), f) << text;
    JsonReader r(text);
    auto g = r.read_f32("f32");
    ASSERT_TRUE(g.has_value()) << text;
    EXPECT_EQ(*g, f) << text;
  }
}

TEST(JsonReader, skips_nested_values_and_checks_them) {
  JsonReader r(R"({"a":[1,{"b":[true,null,"x\u0041"]}],"c":-2.5e3} )");
  ASSERT_TRUE(r.skip_value().has_value());
  EXPECT_TRUE(r.finish().has_value());
  // The literal is cut short by the bracket at byte 18, three levels of nesting down, which shows
  // that skipped values are still parsed in full.
  EXPECT_TRUE(fails_with(read_any(R"({"a":[1,{"b":[tru]}]})"),
                         json_error_at(C::InvalidLiteral, {}, 1, 18)));
}

TEST(JsonReader, fixed_size_arrays_refuse_extra_elements) {
  auto read_pair = [](std::string_view text) -> JsonResult<void> {
    JsonReader r(text);
    TRY(r.begin_array("a tuple of size 2"));
    for (int i = 0; i < 2; ++i) {
      // next_element deals with the comma or the closing bracket, so it has to come before the
      // value is read.
      TRY_ASSIGN(bool more, r.next_element());
      if (!more) return std::unexpected(r.error(C::InvalidLength, {"short", "a tuple of size 2"}));
      TRY(r.skip_value());
    }
    // After two elements only the closing bracket will do. On a comma, end_array looks one byte
    // further: another value gives TrailingCharacters, and a bracket gives TrailingComma, both at
    // column 6.
    TRY(r.end_array());
    return r.finish();
  };
  EXPECT_TRUE(read_pair("[1, 2 ]").has_value());
  EXPECT_TRUE(fails_with(read_pair("[1,2,3]"), json_error_at(C::TrailingCharacters, {}, 1, 6)));
  EXPECT_TRUE(fails_with(read_pair("[1,2,]"), json_error_at(C::TrailingComma, {}, 1, 6)));
  EXPECT_TRUE(fails_with(read_pair("[1,2 3]"), json_error_at(C::ExpectedListCommaOrEnd, {}, 1, 6)));
  EXPECT_TRUE(fails_with(read_pair("[1,2"), json_error_at(C::EofWhileParsingList, {}, 1, 4)));
}

TEST(JsonReader, keys_with_escapes_decode_and_key_errors_point_after_the_key) {
  JsonReader r("{\"a\\u0062\" : 1}");
  ASSERT_TRUE(r.begin_object("a map").has_value());
  // A key with escapes cannot be a view into the text, so its decoded bytes need this buffer,
  // which must outlive key.
  std::string scratch;
  std::string_view key;
  auto more = r.next_key(scratch, key);
  ASSERT_TRUE(more.has_value() && *more);
  EXPECT_EQ(key, "ab");
  // The key's closing quote is byte 10: a brace, a quote, "a", six bytes of escape and the quote.
  // The space and colon after it are not counted.
  EXPECT_EQ(r.key_error(C::DuplicateField, {key}), json_error_at(C::DuplicateField, {"ab"}, 1, 10));
}

TEST(JsonReader, positions_count_lines_and_restart_columns) {
  EXPECT_TRUE(fails_with(read_any("{\n  \"a\": [1,\n   2 x]\n}"),
                         json_error_at(C::ExpectedListCommaOrEnd, {}, 3, 6)));
  EXPECT_EQ(json_error_at(C::TrailingCharacters, {}, 2, 6).to_string(),
            "trailing characters at line 2 column 6");
}

TEST(JsonErrorTexts, expectation_lists_quote_names) {
  std::string_view none[] = {"x"};
  std::string_view two[] = {"a", "b"};
  std::string_view three[] = {"a", "b", "c"};
  // An empty list has a wording of its own; one, two and three names then each take a different
  // form.
  EXPECT_EQ(json_expected_one_of({}), "there are no variants");
  EXPECT_EQ(json_expected_one_of(none), "`x`");
  EXPECT_EQ(json_expected_one_of(two), "`a` or `b`");
  EXPECT_EQ(json_expected_one_of(three), "one of `a`, `b`, `c`");
  EXPECT_EQ(json_error_text(C::UnknownField, {"k", "`x`"}), "unknown field `k`, expected `x`");
}

TEST(JsonText, utf8_check_matches_the_reader) {
  EXPECT_TRUE(json_text_is_utf8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
  // The refused texts are a lead byte without its continuation, an encoded surrogate, and a
  // five-byte form that UTF-8 does not have. The last line accepts U+FFFF and U+10FFFF, the
  // highest code points of three and four bytes.
  EXPECT_FALSE(json_text_is_utf8("\xc3"));
  EXPECT_FALSE(json_text_is_utf8("\xed\xbf\xbf"));
  EXPECT_FALSE(json_text_is_utf8("\xf8\x88\x80\x80\x80"));
  EXPECT_TRUE(json_text_is_utf8("\xef\xbf\xbf\xf4\x8f\xbf\xbf"));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
