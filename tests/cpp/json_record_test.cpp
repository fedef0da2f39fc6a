/*
 * Exercises JSON reading and writing that is driven by tables instead of handwritten code per
 * type. Small records, enums and a variant are declared first, then trait specialisations in the
 * library's namespace map their members and names to JSON, and the tests run text through
 * json_parse and json_serialize. Failures are compared with their exact message, line and column.
 * The last tests drive JsonReader directly, to check how surplus elements are counted and that the
 * short path for unsigned integers agrees with the general one.
 */
#include "core/json_record.h"

#include <gtest/gtest.h>

#include "json_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {

// A small schema exercising every declarative piece: a nested record with a
// required and an omitted-when-empty optional member, a unit enum, a tagged
// variant with a unit, a record and a list payload, maps, pairs.
struct Inner {
  int32_t x = 0;
  std::optional<std::string> tag;
  bool operator==(const Inner&) const = default;
};

// The enumerators run from 0 without gaps because their values index the name table in
// JsonEnumDef; reordering them means reordering the names too.
enum class Color : uint8_t { Red, Green };

struct Circle {
  double r = 0;
  bool operator==(const Circle&) const = default;
};
// Has no members, so two values are equal in every case. The comparison is still needed, since
// comparing two Shape values requires it of each alternative.
struct Empty {
  bool operator==(const Empty&) const = default;
};
using Shape = std::variant<Empty, Circle, std::vector<int32_t>>;

// The order of members here does not set the JSON order; the field table in JsonRecordDef does.
// The defaulted comparison covers every member, which lets the round-trip tests compare whole
// values.
struct Outer {
  std::string name;
  Inner inner;
  std::vector<Inner> items;
  std::map<std::string, uint16_t> counts;
  Color color = Color::Red;
  // Default construction picks the first alternative, so an absent shape reads as Empty.
  Shape shape;
  std::pair<uint8_t, float> pair{0, 0};
  uint64_t version = 7;  // default kept when absent
  bool operator==(const Outer&) const = default;
};

struct Strict {
  bool on = false;
};

// The plain enumeration form of stored catalogs, and a check made after a
// value is read (an error without a position) inside a record and a list.
enum class Mode : uint8_t { On, Off };

struct Even {
  int64_t v = 0;
  bool operator==(const Even&) const = default;
};

// The plain `even` member and the `evens` list let the same late error arise directly in a record
// and one level deeper in a list.
struct Holder {
  Mode mode = Mode::On;
  Even even;
  std::vector<Even> evens;
};

}  // namespace tavrin::TAVRIN_TEST_FILE_NS

// The traits are specialised in their own namespace, each for a type of this
// file alone.
// test_namespaces: global
namespace tavrin {

template <>
struct JsonRecordDef<TAVRIN_TEST_FILE_NS::Inner> {
  using T = TAVRIN_TEST_FILE_NS::Inner;
  // `tag` may be absent or null when read and is left out when written without a value, so {1,
  // nullopt} becomes {"x":1}.
  static constexpr auto spec =
      json_record<T>("struct Inner", json_field<&T::x>("x", JsonPresence::Required),
                     json_field<&T::tag>("tag", JsonPresence::Default, kJsonOmitIfEmpty));
};
template <>
struct JsonRecordDef<TAVRIN_TEST_FILE_NS::Circle> {
  using T = TAVRIN_TEST_FILE_NS::Circle;
  static constexpr auto spec =
      json_record<T>("struct Circle", json_field<&T::r>("r", JsonPresence::Required));
};
template <>
struct JsonEnumDef<TAVRIN_TEST_FILE_NS::Color> {
  static constexpr std::string_view description = "enum Color";
  // Names go by position: index 0 is Red, index 1 is Green. The error for an unknown name lists
  // them in this order.
  static constexpr std::array<std::string_view, 2> names = {"Red", "Green"};
};
template <>
struct JsonVariantDef<TAVRIN_TEST_FILE_NS::Shape> {
  static constexpr std::string_view description = "enum Shape";
  // One name per alternative, in variant order. The tag need not match the C++ type: the integer
  // list is written as Poly.
  static constexpr std::array<std::string_view, 3> names = {"Empty", "Circle", "Poly"};
};
template <>
struct JsonRecordDef<TAVRIN_TEST_FILE_NS::Outer> {
  using T = TAVRIN_TEST_FILE_NS::Outer;
  // The table order matters three times: it is the order fields are written in, the order the
  // array form is read in, and the order in which absent required fields are reported. Only name
  // and inner are required.
  static constexpr auto spec =
      json_record<T>("struct Outer", json_field<&T::name>("name", JsonPresence::Required),
                     json_field<&T::inner>("inner", JsonPresence::Required),
                     json_field<&T::items>("items"), json_field<&T::counts>("counts"),
                     json_field<&T::color>("color"), json_field<&T::shape>("shape"),
                     json_field<&T::pair>("pair"), json_field<&T::version>("version"));
};
template <>
struct JsonRecordDef<TAVRIN_TEST_FILE_NS::Strict> {
  using T = TAVRIN_TEST_FILE_NS::Strict;
  // The strict variant turns an unknown member into an error, where json_record skips it.
  static constexpr auto spec = json_record_strict<T>("struct Strict", json_field<&T::on>("on"));
};
template <>
struct JsonEnumDef<TAVRIN_TEST_FILE_NS::Mode> {
  static constexpr std::string_view description = "enum Mode";
  static constexpr std::array<std::string_view, 2> names = {"on", "off"};
  // Plain form changes the errors for wrong shapes: a number gives a bare expected-value error
  // here, where Color reports an invalid type and names the enum.
  static constexpr JsonEnumForm form = JsonEnumForm::Plain;
};
template <>
struct JsonCodec<TAVRIN_TEST_FILE_NS::Even> {
  using T = TAVRIN_TEST_FILE_NS::Even;
  static JsonResult<void> read(JsonReader& r, T& out) {
    TRY(JsonCodec<int64_t>::read(r, out.v));
    // Comparing with 0 rather than 1 also catches negative odd numbers, as -3 % 2 is -1.
    if (out.v % 2 != 0) return std::unexpected(JsonError{"odd", 0, 0});
    return {};
  }
  static void write(JsonWriter& w, const T& v) { w.i64(v.v); }
};
template <>
struct JsonRecordDef<TAVRIN_TEST_FILE_NS::Holder> {
  using T = TAVRIN_TEST_FILE_NS::Holder;
  // No field is required, so a test text can give a single member and still reach the check under
  // test.
  static constexpr auto spec =
      json_record<T>("struct Holder", json_field<&T::mode>("mode"), json_field<&T::even>("even"),
                     json_field<&T::evens>("evens"));
};

}  // namespace tavrin

namespace tavrin::TAVRIN_TEST_FILE_NS {

namespace {

using testing::fails_with;
using testing::json_error_at;
using C = JsonErrorCode;

// The values sit on edges: a quote that needs escaping, 65535 and 255 as the largest values of
// their types, and fractions such as 0.25 that binary floating point holds exactly, so they print
// short and compare equal after the round trip.
Outer sample() {
  Outer o;
  o.name = "n\"1";
  o.inner = {5, "t"};
  o.items = {{1, std::nullopt}, {-2, "x"}};
  // Inserted as b, a but written as a, b, because std::map iterates in key order.
  o.counts = {{"b", 2}, {"a", 65535}};
  o.color = Color::Green;
  o.shape = Circle{1.5};
  o.pair = {255, 0.25f};
  o.version = 9;
  return o;
}

// The adjacent raw literals join into one line without blanks, the exact text the writer must
// produce.
constexpr std::string_view kSampleJson =
    R"({"name":"n\"1","inner":{"x":5,"tag":"t"},"items":[{"x":1},{"x":-2,"tag":"x"}],)"
    R"("counts":{"a":65535,"b":2},"color":"Green","shape":{"Circle":{"r":1.5}},)"
    R"("pair":[255,0.25],"version":9})";

TEST(JsonRecord, writes_fields_in_table_order_and_reads_them_back) {
  std::string json = json_serialize(sample());
  EXPECT_EQ(json, kSampleJson);
  auto back = json_parse<Outer>(json);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, sample());
}

TEST(JsonRecord, object_form_takes_members_in_any_order_and_skips_unknown_ones) {
  auto r = json_parse<Outer>(
      R"({"extra":{"deep":[1,{"x":null}]},"inner":{"tag":null,"x":3},"name":"a","more":"s"})");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(r->inner, (Inner{3, std::nullopt}));
  EXPECT_EQ(r->version, 7u);  // absent: keeps its default
  EXPECT_EQ(r->color, Color::Red);
  EXPECT_TRUE(std::holds_alternative<Empty>(r->shape));
}

TEST(JsonRecord, object_form_failures) {
  struct Case {
    std::string text;
    JsonError want;
  };
  // Columns count from 1. In the first case the second key occupies columns 13 to 18, so the error
  // stands on its closing quote. An absent field is reported at the brace of the record that lacks
  // it: for x that is the inner object's brace at column 22.
  const Case cases[] = {
      // repeated known key: after the second key
      {R"({"name":"a","name":"b"})", json_error_at(C::DuplicateField, {"name"}, 1, 18)},
      // missing required: first in table order, at the closing brace
      {R"({"version":1})", json_error_at(C::MissingField, {"name"}, 1, 13)},
      {R"({"name":"a"})", json_error_at(C::MissingField, {"inner"}, 1, 12)},
      {R"({"name":"a","inner":{}})", json_error_at(C::MissingField, {"x"}, 1, 22)},
      // an unknown member must still be well-formed
      {R"({"zz":[1,}})", json_error_at(C::ExpectedValue, {}, 1, 10)},
      // null only where the member is optional
      {R"({"name":null})", json_error_at(C::InvalidType, {"null", "a string"}, 1, 12)},
      {R"({"name":"a","inner":{"x":1.0}})",
       json_error_at(C::InvalidType, {"floating point `1.0`", "i32"}, 1, 28)},
      {R"({"name":"a","inner":{"x":1},"counts":{"a":65536}})",
       json_error_at(C::InvalidValue, {"integer `65536`", "u16"}, 1, 47)},
      {R"({"name":"a","inner":{"x":1},"items":{}})",
       json_error_at(C::InvalidType, {"map", "a sequence"}, 1, 37)},
      {R"("x")", json_error_at(C::InvalidType, {"string \"x\"", "struct Outer"}, 1, 3)},
      {R"(5)", json_error_at(C::InvalidType, {"integer `5`", "struct Outer"}, 1, 1)},
  };
  for (const auto& c : cases) EXPECT_TRUE(fails_with(json_parse<Outer>(c.text), c.want)) << c.text;
}

// Nested records may use the array form too: [4] fills x and leaves tag empty. Trailing fields may
// be left out only while they have defaults, so a list that stops before inner is an invalid
// length.
TEST(JsonRecord, array_form_reads_fields_in_order_with_trailing_defaults) {
  auto r = json_parse<Outer>(R"(["a",[4]])");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(r->inner.x, 4);
  EXPECT_EQ(r->version, 7u);

  // Mixes array and object forms and gives the map keys in another order, yet must produce the
  // same value as the object text.
  auto full = json_parse<Outer>(
      R"(["n\"1",[5,"t"],[[1],[-2,"x"]],{"b":2,"a":65535},"Green",{"Circle":[1.5]},[255,0.25],9])");
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_EQ(*full, sample());

  EXPECT_TRUE(
      fails_with(json_parse<Outer>(R"(["a"])"),
                 json_error_at(C::InvalidLength, {"1", "struct Outer with 8 elements"}, 1, 5)));
  EXPECT_TRUE(
      fails_with(json_parse<Outer>(R"([])"),
                 json_error_at(C::InvalidLength, {"0", "struct Outer with 8 elements"}, 1, 2)));
  // Inner has two fields, so a third element is refused where it begins, at column 9, after the
  // comma.
  EXPECT_TRUE(fails_with(json_parse<Inner>(R"([1,null,2])"),
                         json_error_at(C::TrailingCharacters, {}, 1, 9)));
}

TEST(JsonRecord, strict_records_name_the_known_fields) {
  // The error names the offending key and then the known fields, and stands on the key's closing
  // quote at column 15.
  EXPECT_TRUE(fails_with(json_parse<Strict>(R"({"on":true,"of":1})"),
                         json_error_at(C::UnknownField, {"of", "`on`"}, 1, 15)));
}

// A name may stand alone or as the one key of an object whose value is null. Names are
// case-sensitive, and a value other than null is refused even under a known name.
TEST(JsonEnum, reads_names_and_one_key_objects_and_refuses_others) {
  EXPECT_EQ(json_parse<Color>(R"("Green")").value(), Color::Green);
  EXPECT_EQ(json_parse<Color>(R"({"Red":null})").value(), Color::Red);
  EXPECT_TRUE(fails_with(json_parse<Color>(R"("green")"),
                         json_error_at(C::UnknownVariant, {"green", "`Red` or `Green`"}, 1, 7)));
  EXPECT_TRUE(fails_with(json_parse<Color>(R"({"Blue":null})"),
                         json_error_at(C::UnknownVariant, {"Blue", "`Red` or `Green`"}, 1, 7)));
  EXPECT_TRUE(fails_with(json_parse<Color>(R"({"Red":1})"),
                         json_error_at(C::InvalidType, {"integer `1`", "unit variant"}, 1, 8)));
  EXPECT_TRUE(fails_with(json_parse<Color>("3"),
                         json_error_at(C::InvalidType, {"integer `3`", "enum Color"}, 1, 1)));
  EXPECT_EQ(json_serialize(Color::Green), "\"Green\"");
}

// An alternative without data is written as a bare string, one with data as an object with a
// single key. Reading is looser: Empty also accepts the object form with null, and the integer 3
// is read into a double.
TEST(JsonVariant, writes_external_tags_and_reads_every_accepted_form) {
  EXPECT_EQ(json_serialize(Shape{Empty{}}), R"("Empty")");
  EXPECT_EQ(json_serialize(Shape{std::vector<int32_t>{1, 2}}), R"({"Poly":[1,2]})");
  EXPECT_EQ(json_serialize(Shape{Circle{2.0}}), R"({"Circle":{"r":2.0}})");

  EXPECT_TRUE(std::holds_alternative<Empty>(json_parse<Shape>(R"({"Empty":null})").value()));
  EXPECT_EQ(std::get<Circle>(json_parse<Shape>(R"( { "Circle" : { "r" : 3 } } )").value()).r, 3.0);
  EXPECT_EQ(std::get<2>(json_parse<Shape>(R"({"Poly":[]})").value()).size(), 0u);

  struct Case {
    const char* text;
    JsonError want;
  };
  // A bare "Circle" is refused because that alternative carries data. After the first key only the
  // closing brace may follow, so the comma at column 18 is the error.
  const Case cases[] = {
      {R"("Circle")", json_error_at(C::InvalidType, {"unit variant", "newtype variant"}, 1, 8)},
      {R"({"Circle":{"r":1},"x":1})", json_error_at(C::ExpectedObjectEnd, {}, 1, 18)},
      {R"({"Square":1})",
       json_error_at(C::UnknownVariant, {"Square", "one of `Empty`, `Circle`, `Poly`"}, 1, 9)},
      {R"({})", json_error_at(C::InvalidValue, {"empty map", "enum Shape"}, 1, 2)},
      {R"([1])", json_error_at(C::InvalidType, {"sequence", "enum Shape"}, 1, 1)},
      {R"({"Poly":[1,"a"]})", json_error_at(C::InvalidType, {"string \"a\"", "i32"}, 1, 14)},
  };
  for (const auto& c : cases) EXPECT_TRUE(fails_with(json_parse<Shape>(c.text), c.want)) << c.text;
}

TEST(JsonCodecs, pairs_need_exactly_two_elements) {
  using P = std::pair<uint8_t, float>;
  EXPECT_EQ(json_parse<P>("[1,2]").value(), (P{1, 2.0f}));
  EXPECT_TRUE(fails_with(json_parse<P>("[1]"),
                         json_error_at(C::InvalidLength, {"1", "a tuple of size 2"}, 1, 3)));
  EXPECT_TRUE(fails_with(json_parse<P>("[1,2,3]"), json_error_at(C::TrailingCharacters, {}, 1, 6)));
  EXPECT_TRUE(fails_with(json_parse<P>("{}"),
                         json_error_at(C::InvalidType, {"map", "a tuple of size 2"}, 1, 1)));
}

// Repeated keys are allowed in a map, unlike in a record, where a known key given twice is an
// error.
TEST(JsonCodecs, maps_keep_the_later_of_repeated_keys) {
  auto m = json_parse<std::map<std::string, int64_t>>(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("a"), 3);
  EXPECT_EQ(m->size(), 2u);
}

TEST(JsonCodecs, records_count_toward_the_depth_limit) {
  // The outer object counts as one level, so 126 arrays make 127 levels and are accepted, while
  // 127 arrays make 128 and are refused. The value is an unknown member, which shows that skipped
  // content counts as well; `inner` is closed before it starts.
  std::string deep = "{\"name\":\"a\",\"inner\":{\"x\":1},\"zz\":" + std::string(126, '[') +
                     std::string(126, ']') + "}";
  EXPECT_TRUE(json_parse<Outer>(deep).has_value());
  std::string deeper = "{\"name\":\"a\",\"inner\":{\"x\":1},\"zz\":" + std::string(127, '[') +
                       std::string(127, ']') + "}";
  auto r = json_parse<Outer>(deeper);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, kJsonErrorTexts[static_cast<size_t>(C::RecursionLimitExceeded)]);
}

TEST(JsonEnum, plain_form_refuses_other_shapes_with_expected_value) {
  EXPECT_EQ(json_parse<Mode>(R"({"off":null})").value(), Mode::Off);
  struct Case {
    const char* text;
    JsonError want;
  };
  // After null only the closing brace is accepted: a further member is refused, while text that
  // simply ends reports end of input. Empty text is placed at column 0, before any character.
  const Case cases[] = {
      {"3", json_error_at(C::ExpectedValue, {}, 1, 1)},
      {"[]", json_error_at(C::ExpectedValue, {}, 1, 1)},
      {"{}", json_error_at(C::ExpectedValue, {}, 1, 2)},
      {R"({"on":null ,"x":1})", json_error_at(C::ExpectedValue, {}, 1, 11)},
      {R"({"on":null)", json_error_at(C::EofWhileParsingObject, {}, 1, 10)},
      {R"({"on":1})", json_error_at(C::InvalidType, {"integer `1`", "unit"}, 1, 7)},
      {R"("On")", json_error_at(C::UnknownVariant, {"On", "`on` or `off`"}, 1, 4)},
      {"", json_error_at(C::EofWhileParsingValue, {}, 1, 0)},
  };
  for (const auto& c : cases) EXPECT_TRUE(fails_with(json_parse<Mode>(c.text), c.want)) << c.text;
}

// An error without a position is placed where the enclosing record or list
// stops: after a closing brace, or after a comma and the blanks behind it.
TEST(JsonRecord, errors_without_position_are_placed_by_the_enclosing_container) {
  struct Case {
    const char* text;
    JsonError want;
  };
  // In the third case the odd 3 stands at column 13, but the error is placed at 15, after the
  // comma and its blank. In the last case the array form reads "off" as mode and 5 as even, and
  // the error lands on the closing bracket.
  const Case cases[] = {
      {R"({"even":3})", json_error_at(JsonErrorCode{}, {}, 1, 10)},
      {R"({"even":3 , "mode":"on"})", json_error_at(JsonErrorCode{}, {}, 1, 10)},
      {R"({"evens":[2,3, 4]})", json_error_at(JsonErrorCode{}, {}, 1, 15)},
      {R"({"evens":[2,3 ]})", json_error_at(JsonErrorCode{}, {}, 1, 15)},
      {R"([ "off", 5 ])", json_error_at(JsonErrorCode{}, {}, 1, 12)},
  };
  for (const auto& c : cases) {
    JsonError want = c.want;
    // The table supplies only line and column; the message of the codec replaces whatever text the
    // default code gave.
    want.message = "odd";
    EXPECT_TRUE(fails_with(json_parse<Holder>(c.text), want)) << c.text;
  }
  EXPECT_EQ(json_parse<Holder>(R"({"evens":[2,4],"even":-2,"mode":"off"})")->evens.size(), 2u);
}

// Once buffered, a reader goes on to count the elements beyond those consumed and reports the full
// length, where a plain reader stops at the first extra one.
TEST(JsonReader, buffered_sequences_count_surplus_elements) {
  std::string text = "[1,2,3,[4],{}]";
  JsonReader r(text);
  r.set_buffered(true);
  ASSERT_TRUE(r.begin_array("a sequence").has_value());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(r.next_element().value());
    ASSERT_TRUE(r.skip_value().has_value());
  }
  // Two elements were consumed and three remain, a number, a list and an object, so the reported
  // length is 5.
  auto end = r.end_sequence(2);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().message,
            json_error_text(C::InvalidLength, {"5", "2 elements in sequence"}));
  JsonReader one("[1,2]");
  one.set_buffered(true);
  ASSERT_TRUE(one.begin_array("a sequence").has_value());
  ASSERT_TRUE(one.next_element().value());
  ASSERT_TRUE(one.skip_value().has_value());
  EXPECT_EQ(one.end_sequence(1).error().message,
            json_error_text(C::InvalidLength, {"2", "1 element in sequence"}));
  // A plain reader keeps the syntax error.
  JsonReader plain("[1,2]");
  ASSERT_TRUE(plain.begin_array("a sequence").has_value());
  ASSERT_TRUE(plain.next_element().value());
  ASSERT_TRUE(plain.skip_value().has_value());
  EXPECT_EQ(plain.end_sequence(1).error().message, json_error_text(C::TrailingCharacters));
}

// The unsigned codecs take a fast path for short integers; every token must
// read exactly as the general integer reader reads it, errors included.
TEST(JsonCodecs, unsigned_fast_path_agrees_with_the_integer_reader) {
  // The tokens cover both sides of each width's limit, leading zeros, signs, fractions, nine and
  // ten digits, and numbers followed by blanks, a letter, a bracket or a comma.
  const char* tokens[] = {
      "0",         "7",          "255",        "256",        "00",
      "01",        "-0",         "-1",         "1.0",        "1e2",
      "999999999", "1000000000", "4294967295", "4294967296", "18446744073709551615",
      " 12 ",      "3x",         "\"1\"",      "null",       "12]",
      "0,"};
  // The first argument is passed only for its type. An ASSERT that fails returns from this lambda
  // alone, so the remaining tokens are still compared.
  auto compare = [](auto zero, const char* token) {
    using Int = decltype(zero);
    JsonReader general(token);
    auto want = general.read_int<Int>(json_int_kind<Int>());
    JsonReader fast(token);
    Int got{};
    auto res = JsonCodec<Int>::read(fast, got);
    ASSERT_EQ(res.has_value(), want.has_value()) << token;
    if (res) {
      EXPECT_EQ(got, *want) << token;
      // The value alone is not enough: after "12]" both readers must stop at the same place, or
      // the enclosing list would go on from the wrong character.
      EXPECT_EQ(fast.offset(), general.offset()) << token;
    } else {
      EXPECT_EQ(res.error(), want.error()) << token;
    }
  };
  for (const char* t : tokens) {
    // Each token runs at all four widths, so the same text changes outcome: 256 overflows 8 bits
    // but fits 16, and 4294967296 needs 64.
    compare(uint8_t{}, t);
    compare(uint16_t{}, t);
    compare(uint32_t{}, t);
    compare(uint64_t{}, t);
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
