/*
 * Pins how a Schema is read from JSON and written back: which fields may be left out, which
 * alternative forms are accepted, and the exact error and position for bad input. Successful cases
 * go through reread, which yields the text written back and can also fill a Schema for inspection.
 * Failing cases mostly go through expect_failures, where the bar in each text marks the place the
 * error is expected at. Failures raised by a finished property record have their columns computed
 * by hand instead.
 */
#include "storage/manifest/schema.h"

#include <gtest/gtest.h>

#include "core/schema_names.h"
#include "core/text_format.h"
#include "manifest_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::expect_failures;
using testing::msg;
using testing::reread;
using C = JsonErrorCode;

// A schema whose label L declares one property with data_type `dt`.
std::string with_data_type(std::string_view dt) {
  // dt is pasted in as it stands, so a plain type name must bring its own quotes, and a failure
  // case can carry its bar along.
  return std::string(
             R"({"version":1,"labels":{"L":{"name":"L","properties":[{"name":"p","data_type":)") +
         std::string(dt) + R"(}]}},"edge_types":{}})";
}

// Only constraints and indexes are left out here; both come back as empty lists, and the writer
// spells them out.
TEST(SchemaRead, minimal_schema_defaults_its_lists_and_writes_them_back) {
  Schema s;
  EXPECT_EQ(reread<Schema>(R"({"version":3,"labels":{},"edge_types":{}})", &s),
            R"({"version":3,"labels":{},"edge_types":{},"constraints":[],"indexes":[]})");
  EXPECT_EQ(s.version, 3u);
  // The array form, with the two lists left out.
  EXPECT_EQ(reread<Schema>("[3, {}, {}]"),
            R"({"version":3,"labels":{},"edge_types":{},"constraints":[],"indexes":[]})");
}

// Byte order puts "B" (0x42) before "a" (0x61) and "b" (0x62), whatever the order in the input.
// The second "a" replaces the whole first record, and its unknown comment field is read past and
// not written back. The edge type may point at the undeclared label Nowhere.
TEST(SchemaRead, maps_are_held_in_byte_order_and_a_repeated_key_keeps_the_later_record) {
  Schema s;
  std::string out = reread<Schema>(
      R"({"version":1,"labels":{"b":{"name":"b","properties":[]},"a":{"name":"first","properties":[]},)"
      R"("B":{"name":"B","properties":[]},"a":{"name":"second","properties":[],"comment":"x"}},)"
      R"("edge_types":{"E":{"name":"E","src_label":"a","dst_label":"Nowhere"}}})",
      &s);
  EXPECT_EQ(
      out,
      R"({"version":1,"labels":{"B":{"name":"B","properties":[]},"a":{"name":"second","properties":[]},)"
      R"("b":{"name":"b","properties":[]}},"edge_types":{"E":{"name":"E","src_label":"a",)"
      R"("dst_label":"Nowhere","properties":[]}},"constraints":[],"indexes":[]})");
  // Keys and names are not compared, nor labels checked.
  EXPECT_EQ(s.labels.at("a").name, "second");
  // An edge type may omit its properties, whereas a label without them is refused, as the Person
  // case in record_failures shows.
  EXPECT_TRUE(s.edge_types.at("E").properties.empty());
}

// Covers the accepted spellings of data_type: a bare name, an object holding dim, a one-element
// array, and a plain kind keyed to null. Each is written back in one form, so [7] becomes
// {"dim":7} and the null form becomes the bare name. The extra key beside dim is dropped, and the
// fields of a property may come in any order.
TEST(SchemaRead, properties_default_their_flags_and_keep_their_types) {
  Schema s;
  std::string out = reread<Schema>(
      R"({"version":1,"labels":{"L":{"name":"L","properties":[)"
      R"({"name":"a","data_type":"Json"},)"
      R"({"data_type":{"FloatVector":{"dim":384,"extra":[1]}},"name":"b","indexed":true},)"
      R"({"name":"c","data_type":{"Int8Vector":[7]},"nullable":true,"unique":true},)"
      R"({"name":"d","data_type":{"TimestampMicrosUtc":null}}]}},"edge_types":{}})",
      &s);
  EXPECT_EQ(
      out,
      R"({"version":1,"labels":{"L":{"name":"L","properties":[)"
      R"({"name":"a","data_type":"Json","nullable":false,"unique":false,"indexed":false},)"
      R"({"name":"b","data_type":{"FloatVector":{"dim":384}},"nullable":false,"unique":false,"indexed":true},)"
      R"({"name":"c","data_type":{"Int8Vector":{"dim":7}},"nullable":true,"unique":true,"indexed":false},)"
      R"({"name":"d","data_type":"TimestampMicrosUtc","nullable":false,"unique":false,"indexed":false}]}},)"
      R"("edge_types":{},"constraints":[],"indexes":[]})");
  const LabelDef& l = s.labels.at("L");
  EXPECT_EQ(l.property("b")->data_type, DataType::float_vector(384));
  EXPECT_EQ(l.property("c")->data_type, DataType::int8_vector(7));
  EXPECT_EQ(l.property("zz"), nullptr);
}

TEST(SchemaRead, record_failures) {
  // A missing field is known only once the record closes, so its bar follows the closing brace; a
  // repeated field is caught right after its key, before the colon. When several fields are
  // missing, the first declared is named: {"edge_types":{}} lacks both version and labels and
  // reports version. In array form, too few elements give a length error with the number found,
  // while a sixth element for Schema counts as trailing characters.
  expect_failures<Schema>({
      {R"({"version":3,"edge_types":{}}|)", msg(C::MissingField, {"labels"})},
      {R"({"edge_types":{}}|)", msg(C::MissingField, {"version"})},
      {R"({"version":3,"labels":{},"constraints":[]}|)", msg(C::MissingField, {"edge_types"})},
      {R"({"version":3,"labels":[|],"edge_types":{}})", msg(C::InvalidType, {"sequence", "a map"})},
      {R"({"version":3,"labels":{"Person":{"name":"Person"}|},"edge_types":{}})",
       msg(C::MissingField, {"properties"})},
      {R"({"version":1,"labels":{},"edge_types":{"E":{"name":"E","src_label":"A"}|}})",
       msg(C::MissingField, {"dst_label"})},
      {R"({"version":-1|})", msg(C::InvalidValue, {"integer `-1`", "u64"})},
      {R"({"version":1.0|})", msg(C::InvalidType, {"floating point `1.0`", "u64"})},
      {R"({"version":1,"version"|:2})", msg(C::DuplicateField, {"version"})},
      {R"({"version":1,"labels":{"L":7|}})",
       msg(C::InvalidType, {"integer `7`", "struct LabelDef"})},
      {R"({"version":1,"labels":{"L":["L"]|}})",
       msg(C::InvalidLength, {"1", "struct LabelDef with 2 elements"})},
      {R"({"version":1,"labels":{},"edge_types":{"E":["E","A"]|}})",
       msg(C::InvalidLength, {"2", "struct EdgeTypeDef with 4 elements"})},
      {R"([3, {}]|)", msg(C::InvalidLength, {"2", "struct Schema with 5 elements"})},
      {R"([3, {}, {}, [], [], 1|])", msg(C::TrailingCharacters)},
      {R"("s"|)", msg(C::InvalidType, {"string \"s\"", "struct Schema"})},
      {R"({"version":1,"labels":{"L":{"name":"L","properties":[["p"]|]}},"edge_types":{}})",
       msg(C::InvalidLength, {"1", "struct PropertyDefRepr with 5 elements"})},
      {R"({"version":1,"labels":{"L":{"name":"L","properties":[{"name":"p"}|]}},"edge_types":{}})",
       msg(C::MissingField, {"data_type"})},
      {R"({"version":1,"labels":{"L":{"name":"L","properties":{|}}},"edge_types":{}})",
       msg(C::InvalidType, {"map", "a sequence"})},
  });
}

TEST(SchemaRead, data_type_forms_and_failures) {
  EXPECT_EQ(json_serialize(DataType::float_vector(384)), R"({"FloatVector":{"dim":384}})");
  EXPECT_EQ(json_serialize(DataType::int8_vector(3)), R"({"Int8Vector":{"dim":3}})");
  EXPECT_EQ(json_serialize(DataType::of(DataTypeKind::Json)), R"("Json")");
  // Walks every kind through the name table, whose indexes double as enum values, so a newly added
  // kind is covered too. Vector kinds get a dimension of 9, and each value must survive being
  // written and read again.
  for (size_t i = 0; i < kDataTypeNames.size(); ++i) {
    DataType dt{static_cast<DataTypeKind>(i), 0};
    if (dt.is_vector()) dt.dim = 9;
    EXPECT_EQ(json_parse<DataType>(json_serialize(dt)).value(), dt) << kDataTypeNames[i];
  }
  EXPECT_EQ(json_parse<DataType>(R"({"FloatVector":[384]})").value(),
            json_parse<DataType>(R"({"FloatVector":{"dim":384}})").value());

  // The names are listed in full, so adding, renaming or reordering a kind changes this message
  // and must be matched here.
  std::string all_names =
      "one of `Bool`, `Int32`, `Int64`, `Float32`, `Float64`, `Utf8`, `LargeUtf8`, `Binary`, "
      "`Date32`, `TimestampMicrosUtc`, `FloatVector`, `Int8Vector`, `Json`";
  auto in_schema = [](std::string_view dt) { return with_data_type(dt); };
  // 4294967296 is 2^32, one more than a u32 can hold, so it is refused as a value of the wrong
  // range, not of the wrong type. An object form must have exactly one key: {} fails, and so does
  // a second key after "Bool":null, at the comma. Names match by case, so json is unknown.
  expect_failures<Schema>({
      {in_schema(R"({"FloatVector":{"dim":4294967296|}})"),
       msg(C::InvalidValue, {"integer `4294967296`", "u32"})},
      {in_schema(R"({"FloatVector":{"dim":1,"dim"|:2}})"), msg(C::DuplicateField, {"dim"})},
      {in_schema(R"({"Int8Vector":{}|})"), msg(C::MissingField, {"dim"})},
      {in_schema(R"({"FloatVector":[]|})"),
       msg(C::InvalidLength, {"0", "struct variant DataType::FloatVector with 1 element"})},
      {in_schema(R"({"Int8Vector":[]|})"),
       msg(C::InvalidLength, {"0", "struct variant DataType::Int8Vector with 1 element"})},
      {in_schema(R"({"FloatVector":7|})"),
       msg(C::InvalidType, {"integer `7`", "struct variant DataType::FloatVector"})},
      {in_schema(R"({"Bool":1|})"), msg(C::InvalidType, {"integer `1`", "unit"})},
      {in_schema(R"({"Bool":null|,"x":1})"), msg(C::ExpectedValue)},
      {in_schema(R"({}|)"), msg(C::ExpectedValue)},
      {in_schema(R"(3|)"), msg(C::ExpectedValue)},
      {in_schema(R"("Vector"|)"), msg(C::UnknownVariant, {"Vector", all_names})},
      {in_schema(R"({"json"|:null})"), msg(C::UnknownVariant, {"json", all_names})},
  });
  // The null form reads as the same value as the bare name "Bool"; the 1 in its place above is
  // refused because a unit is expected.
  EXPECT_EQ(json_parse<DataType>(R"({"Bool":null})").value(), DataType::of(DataTypeKind::Bool));
}

// The failure has no position of its own: the property record places it
// where it stops, after its closing brace.
TEST(SchemaRead, vector_type_named_without_dimension_is_placed_after_the_property) {
  std::string text = with_data_type(R"("FloatVector")");
  auto r = json_parse<Schema>(text);
  ASSERT_FALSE(r.has_value());
  size_t after = text.find(R"("FloatVector"})") + std::string_view(R"("FloatVector"})").size();
  EXPECT_EQ(r.error(), (JsonError{msg(C::InvalidType, {"unit variant", "struct variant"}), 1,
                                  static_cast<uint64_t>(after)}));
}

// Unlike the data type list, the unknown-variant message here names its single choice without "one
// of". Besides bad kinds, the failures cover input that ends inside the kind object, a constraint
// without properties and an index without a label.
TEST(SchemaRead, constraint_kind_is_the_name_unique_or_its_one_key_object) {
  auto schema_with_kind = [](std::string_view kind) {
    return std::string(
               R"({"version":1,"labels":{},"edge_types":{},"constraints":[{"name":"c","label":"L","properties":["a"],"kind":)") +
           std::string(kind) + "}]}";
  };
  Schema s;
  reread<Schema>(schema_with_kind(R"({"Unique":null})"), &s);
  // Stops the test here if the list is not of size one, as the next line indexes into it.
  ASSERT_EQ(s.constraints.size(), 1u);
  EXPECT_EQ(s.constraints[0].kind, ConstraintKind::Unique);
  expect_failures<Schema>({
      {schema_with_kind(R"("unique"|)"), msg(C::UnknownVariant, {"unique", "`Unique`"})},
      {schema_with_kind(R"({"Unique":null|,"x":1})"), msg(C::ExpectedValue)},
      {schema_with_kind(R"(1|)"), msg(C::ExpectedValue)},
      {schema_with_kind(R"({"Unique":null|])"), msg(C::ExpectedValue)},
      {R"({"version":1,"labels":{},"edge_types":{},"constraints":[{"kind":{"Unique":null|)",
       msg(C::EofWhileParsingObject)},
      {R"({"version":1,"labels":{},"edge_types":{},"constraints":[{"name":"c","label":"L","kind":"Unique"}|]})",
       msg(C::MissingField, {"properties"})},
      {R"({"version":1,"labels":{},"edge_types":{},"indexes":[{"name":"i","properties":[]}|]})",
       msg(C::MissingField, {"label"})},
  });
}

TEST(SchemaRead, property_names_are_checked_and_the_failure_placed_after_the_property) {
  // Expected text in full: the same prefix and fault table that validate_property_name errors
  // show, so reading a schema must report that error's wording unchanged.
  auto rule = [](PropertyNameFault f, std::string_view name) {
    return "schema error: " + fill(kPropertyNameFaultTexts[static_cast<size_t>(f)], {name});
  };
  auto props = [](std::string_view list) {
    return std::string(R"({"version":1,"labels":{"L":{"name":"L","properties":[)") +
           std::string(list) + R"(]}},"edge_types":{}})";
  };
  struct Case {
    std::string_view name;
    PropertyNameFault fault;
  };
  const Case bad[] = {{"", PropertyNameFault::kEmpty},
                      {"__x", PropertyNameFault::kDoubleUnderscore},
                      {"__", PropertyNameFault::kDoubleUnderscore},
                      {"prop_a", PropertyNameFault::kPropPrefix},
                      {"prop_", PropertyNameFault::kPropPrefix},
                      {"lsn", PropertyNameFault::kEngineColumn},
                      {"node_id", PropertyNameFault::kEngineColumn},
                      {"tombstone", PropertyNameFault::kEngineColumn}};
  for (const Case& c : bad) {
    // First in the list: placed after the comma that follows it.
    std::string first = "{\"name\":\"" + std::string(c.name) + "\",\"data_type\":\"Bool\"}, ";
    // The valid second property supplies what follows the comma, so the only fault in the text is
    // the first name.
    std::string text = props(first + R"({"name":"ok","data_type":"Bool"})");
    auto r = json_parse<Schema>(text);
    ASSERT_FALSE(r.has_value()) << c.name;
    // For the empty name the list starts at offset 53 and first is 32 bytes long, giving column
    // 85. That length takes in the space after the comma, so the position lies just before the
    // next property.
    size_t after = text.find(first) + first.size();
    EXPECT_EQ(r.error(), (JsonError{rule(c.fault, c.name), 1, static_cast<uint64_t>(after)}))
        << c.name;
    // Last in the list: placed after the closing bracket.
    std::string last = "{\"name\":\"" + std::string(c.name) + "\",\"data_type\":\"Bool\"}]";
    // props adds the closing bracket itself, so it is cut from last here, while the search below
    // still uses last with its bracket. For the empty name that gives 53 + 31 = 84.
    text = props(last.substr(0, last.size() - 1));
    r = json_parse<Schema>(text);
    ASSERT_FALSE(r.has_value()) << c.name;
    after = text.find(last) + last.size();
    EXPECT_EQ(r.error(), (JsonError{rule(c.fault, c.name), 1, static_cast<uint64_t>(after)}))
        << c.name;
  }
  // Near misses that must pass: a single underscore, prop without its underscore, and reserved
  // names in another case, since the rules compare case exactly.
  for (std::string_view good : {"_", "x", "prop", "Prop_a", "PROP_A", "Lsn", "propx"}) {
    std::string text = props("{\"name\":\"" + std::string(good) + "\",\"data_type\":\"Bool\"}");
    EXPECT_TRUE(json_parse<Schema>(text).has_value()) << good;
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
