/*
 * Pins down the JSON text of node and edge write records in both directions: the exact text
 * written, the forms accepted on reading, and the code, details and position reported for refused
 * input. Reading tests feed literals to deserialize and compare either the resulting fields or,
 * through fails_with, an expected error built by json_error_at. Edge records have no labels, so
 * the edge tests repeat some of the node inputs with other outcomes. The tests share no state and
 * can run in any order.
 */
#include "core/write_record.h"

#include <gtest/gtest.h>

#include "core/value_json.h"
#include "json_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::fails_with;
using testing::json_error_at;
using C = JsonErrorCode;

TEST(NodeWriteRecord, writes_members_in_order_with_plain_property_object) {
  NodeWriteRecord r;
  // "born" goes in before "age" but is written after it: properties come out in key order, not in
  // the order they were added.
  r.properties.emplace("born", Value::date(-365));
  r.properties.emplace("age", Value::i64(42));
  r.schema_version = 3;
  r.labels = {0};
  EXPECT_EQ(*r.to_json(),
            R"({"properties":{"age":42,"born":{"$date":-365}},"schema_version":3,"labels":[0]})");

  NodeWriteRecord v;
  v.properties.emplace("v", Value::vec({0.5f}));
  v.properties.emplace("name", Value::str("Ann"));
  // The largest u64 must keep all 20 digits, which a detour through a double would round. Labels,
  // unlike properties, stay in the order given: 4294967295 before 2.
  v.schema_version = 18446744073709551615ull;
  v.labels = {4294967295u, 2};
  EXPECT_EQ(*v.to_json(),
            R"({"properties":{"name":"Ann","v":[0.5]},"schema_version":18446744073709551615,)"
            R"("labels":[4294967295,2]})");

  EXPECT_EQ(*NodeWriteRecord{}.to_json(), R"({"properties":{},"schema_version":0,"labels":[]})");
  EXPECT_EQ(*EdgeWriteRecord{}.to_json(), R"({"properties":{},"schema_version":0})");
}

TEST(NodeWriteRecord, appends_into_a_caller_buffer) {
  NodeWriteRecord r;
  r.labels = {1};
  // The leading "x" shows that append_json adds at the end and keeps what the buffer already
  // holds.
  std::string out = "x";
  r.append_json(out);
  EXPECT_EQ(out, R"(x{"properties":{},"schema_version":0,"labels":[1]})");
}

TEST(NodeWriteRecord, reads_object_and_array_forms_with_defaults) {
  struct Case {
    const char* json;
    size_t properties;
    uint64_t version;
    std::vector<uint32_t> labels;
  };
  // Object members may come in any order, unknown ones are skipped with their nested content, and
  // missing ones stay empty or zero. The array form goes by position (properties, schema_version,
  // labels), so [{},5] sets version 5 and leaves the labels empty.
  const Case cases[] = {
      {"{}", 0, 0, {}},
      {" \n{}\n", 0, 0, {}},
      {R"({"properties":{},"schema_version":1,"labels":[2,0],"extra":[1,2]})", 0, 1, {2, 0}},
      {R"({"labels":[7],"schema_version":18446744073709551615,"properties":{"a":1,"a":{}}})",
       1,
       UINT64_MAX,
       {7}},
      {R"({"zzz":{"a":[{"b":null}]},"schema_version":2})", 0, 2, {}},
      {"[{},5]", 0, 5, {}},
      {"[]", 0, 0, {}},
      {R"([{"x":true},0,[3]])", 1, 0, {3}},
  };
  for (const auto& c : cases) {
    auto r = NodeWriteRecord::deserialize(c.json);
    ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error().to_string();
    EXPECT_EQ(r->properties.size(), c.properties) << c.json;
    EXPECT_EQ(r->schema_version, c.version) << c.json;
    EXPECT_EQ(r->labels, c.labels) << c.json;
  }
  // A repeated property key is accepted, unlike a repeated record member, and the later value
  // wins: "a" ends as null, which is how {} reads as a property value, and not as 1.
  auto later = NodeWriteRecord::deserialize(R"({"properties":{"a":1,"a":{}}})");
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(later->properties.at("a").is_null());
}

TEST(NodeWriteRecord, labels_alone_read_like_the_whole_record) {
  const char* texts[] = {
      R"({"properties":{"a":{"$list":[1,{"$map":{"b":"x"}}]},"c":[1.5,2]},"schema_version":3,"labels":[4,1]})",
      R"({"labels":[7],"schema_version":1,"properties":{}})",
      R"([{"x":true},0,[3]])",
      "{}",
  };
  // The full reader is the reference here, whether the labels come last, first, by position or not
  // at all.
  for (const char* text : texts) {
    auto whole = NodeWriteRecord::deserialize(text);
    auto labels = NodeWriteRecord::deserialize_labels(text);
    ASSERT_TRUE(whole.has_value() && labels.has_value()) << text;
    EXPECT_EQ(*labels, whole->labels) << text;
  }
  // Properties are still checked as JSON, and the record's shape as a whole.
  const char* broken[] = {R"({"properties":{"a":},"labels":[1]})", R"({"labels":[1]} x)",
                          R"({"labels":[-1]})", R"({"properties":{"a":[1,2})"};
  // In the first two texts the labels are fine by themselves; the text around them must still make
  // the call fail.
  for (const char* text : broken) {
    EXPECT_FALSE(NodeWriteRecord::deserialize_labels(text).has_value()) << text;
  }
}

TEST(NodeWriteRecord, reading_failures) {
  struct Case {
    const char* json;
    JsonError want;
  };
  // Columns count from 1 and name the last character read when the error arose: for the first case
  // that is the closing quote of the second "labels", column 22. A container of the wrong type is
  // reported at its opening bracket. 4294967296 is a valid integer too large for u32, hence
  // InvalidValue, while 18446744073709551616 exceeds u64, is read as floating point and gives
  // InvalidType.
  const Case cases[] = {
      {R"({"labels":[1],"labels":[2]})", json_error_at(C::DuplicateField, {"labels"}, 1, 22)},
      {R"({"properties":{},"properties":{}})",
       json_error_at(C::DuplicateField, {"properties"}, 1, 29)},
      {R"({"labels":[4294967296]})",
       json_error_at(C::InvalidValue, {"integer `4294967296`", "u32"}, 1, 21)},
      {R"({"labels":[-1]})", json_error_at(C::InvalidValue, {"integer `-1`", "u32"}, 1, 13)},
      {R"({"labels":5})", json_error_at(C::InvalidType, {"integer `5`", "a sequence"}, 1, 11)},
      {R"({"labels":null})", json_error_at(C::InvalidType, {"null", "a sequence"}, 1, 14)},
      {R"({"schema_version":-1})", json_error_at(C::InvalidValue, {"integer `-1`", "u64"}, 1, 20)},
      {R"({"schema_version":1.0})",
       json_error_at(C::InvalidType, {"floating point `1.0`", "u64"}, 1, 21)},
      {R"({"schema_version":18446744073709551616})",
       json_error_at(C::InvalidType, {"floating point `18446744073709551616.0`", "u64"}, 1, 38)},
      {R"({"properties":[]})", json_error_at(C::InvalidType, {"sequence", "a map"}, 1, 15)},
      {R"({"properties":{"a":{"x":1}}})",
       json_error_at(C::UnknownField,
                     {"x", "one of `$date`, `$datetime`, `$list`, `$map`, `$bytes`, `$i8vec`"}, 1,
                     23)},
      {"[{},5,[1],0]", json_error_at(C::TrailingCharacters, {}, 1, 11)},
      {R"("x")", json_error_at(C::InvalidType, {"string \"x\"", "struct NodeWriteRecord"}, 1, 3)},
      {"5", json_error_at(C::InvalidType, {"integer `5`", "struct NodeWriteRecord"}, 1, 1)},
      {"{}\n{}", json_error_at(C::TrailingCharacters, {}, 2, 1)},
      {"", json_error_at(C::EofWhileParsingValue, {}, 1, 0)},
      {"  ", json_error_at(C::EofWhileParsingValue, {}, 1, 2)},
      {R"({"properties":{})", json_error_at(C::EofWhileParsingObject, {}, 1, 16)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(NodeWriteRecord::deserialize(c.json), c.want)) << c.json;
  }
}

TEST(NodeWriteRecord, nesting_counts_from_the_record_object) {
  // 62 lists take 124 levels; with the record and property objects, 126.
  std::string ok = R"({"properties":{"p":)";
  for (int i = 0; i < 62; ++i) ok += R"({"$list":[)";
  for (int i = 0; i < 62; ++i) ok += "]}";
  ok += "}}";
  EXPECT_TRUE(NodeWriteRecord::deserialize(ok).has_value());

  // [] inside adds the 127th level; {"$list":[]} would add the 127th and 128th.
  std::string with_vec = ok;
  // Each {"$list":[ has 10 characters and the prefix has 19, so offset 19 + 62 * 10 = 639 lies
  // just inside the innermost brackets.
  with_vec.insert(std::string(R"({"properties":{"p":)").size() + 62 * 10, "[]");
  EXPECT_TRUE(NodeWriteRecord::deserialize(with_vec).has_value());
  std::string too_deep = ok;
  size_t at = std::string(R"({"properties":{"p":)").size() + 62 * 10;
  too_deep.insert(at, R"({"$list":[]})");
  // The inserted "[" is the 10th character from offset at, so the 1-based column at + 10 = 649
  // names the bracket that opens level 128. Level 127 was still accepted above.
  EXPECT_TRUE(fails_with(NodeWriteRecord::deserialize(too_deep),
                         json_error_at(C::RecursionLimitExceeded, {}, 1, at + 10)));
}

TEST(EdgeWriteRecord, reads_like_a_node_record_without_labels) {
  // The labels are read past and not kept, so the text written back below lacks them.
  auto r =
      EdgeWriteRecord::deserialize(R"({"labels":[1,2],"properties":{"w":0.5},"schema_version":4})");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->schema_version, 4u);
  EXPECT_EQ(r->properties.at("w").debug_string(), "F64(0.5)");
  EXPECT_EQ(*r->to_json(), R"({"properties":{"w":0.5},"schema_version":4})");

  auto empty = EdgeWriteRecord::deserialize("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->properties.empty());
  EXPECT_EQ(empty->schema_version, 0u);

  // An edge array has two places, so the 2 at column 7 is already trailing; a node array would try
  // to read a third element as labels.
  EXPECT_TRUE(fails_with(EdgeWriteRecord::deserialize("[{},1,2]"),
                         json_error_at(C::TrailingCharacters, {}, 1, 7)));
  EXPECT_TRUE(fails_with(
      EdgeWriteRecord::deserialize("true"),
      json_error_at(C::InvalidType, {"boolean `true`", "struct EdgeWriteRecord"}, 1, 4)));
  // "labels" is an unknown member of an edge record: skipped, even twice.
  EXPECT_TRUE(EdgeWriteRecord::deserialize(R"({"labels":1,"labels":2})").has_value());
}

TEST(WriteRecordJson, storage_error_wraps_the_reader_text_with_position) {
  // Same input as the first reading failure, now checking the finished message, with the field
  // name and position filled in.
  auto r = NodeWriteRecord::deserialize(R"({"labels":[1],"labels":[2]})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "duplicate field `labels` at line 1 column 22");
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
