/*
 * Fixes how runtime values are named, converted from stored values, printed, compared and turned
 * into key text. Sameness comes in several forms that disagree on purpose: compare_values may give
 * no answer, values_equal and structural_eq differ on numbers, nodes, nulls and vectors, and keys
 * follow rules of their own. The tables put such cases side by side, so a change to one form shows
 * up without touching the others. The map tests cover the sorted, unique keys that the printed
 * text and the key text both show.
 */
#include "query/exec/runtime_value.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/debug_text.h"
#include "exec_test_util.h"
#include "query/exec/value_key.h"
#include "query/exec/value_order.h"
#include "storage/node_view.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace exec_test;

TEST(RuntimeValue, type_names_and_conversions) {
  EXPECT_EQ(RuntimeValue::vector8(Vector8Value{{1}, 0.5f}).type_name(), "VECTOR");
  EXPECT_EQ(RuntimeValue::vector({1.0f}).type_name(), "VECTOR");
  EXPECT_EQ(rel("T", 1, 2).type_name(), "RELATIONSHIP");
  EXPECT_EQ(RuntimeValue::path({}).type_name(), "PATH");

  auto q = RuntimeValue::from_property(Value::vec_i8(VecI8{{1, -2}, 0.25f}));
  ASSERT_TRUE(q.is(RuntimeKind::Vector8));
  EXPECT_EQ(q.as_vector8().codes, (std::vector<int8_t>{1, -2}));
  EXPECT_EQ(RuntimeValue::from_property(Value::vec({1.0f})).kind(), RuntimeKind::Vector);

  // "B" prints before "a" because map keys are in byte order (0x42 before 0x61).
  ValueMap inner{{"a", Value::i64(1)}, {"B", Value::str("x")}};
  auto nested = RuntimeValue::from_property(Value::list({Value::map(inner), Value::f64(1.5)}));
  EXPECT_EQ(nested.debug_string(),
            "List([Map({\"B\": String(\"x\"), \"a\": Integer(1)}), Float(1.5)])");

  NodeView view;
  view.id = node_id(7);
  // Labels come out sorted and without the repeat, whatever order the view had.
  view.labels = {"B", "A", "B"};
  view.properties = {{"d", Value::date(3)}};
  NodeValue n = NodeValue::from_view(view);
  EXPECT_EQ(n.labels, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(
      RuntimeValue::node(n).debug_string(),
      "Node(NodeValue { id: NodeId(00000000-0000-0000-0000-000000000007), labels: {\"A\", \"B\"}, "
      "properties: {\"d\": Date(3)} })");

  Row row{{"x", I(1)}};
  row.insert_or_assign("x", I(2));
  EXPECT_EQ(row.size(), 1u);
  EXPECT_EQ(row.at("x").as_integer(), 2);
}

// Text, map keys, labels and edge types are quoted exactly as a stored
// value's debug text quotes them, control characters included.
TEST(RuntimeValue, debug_text_quotes_as_stored_values_do) {
  // The count of 8 covers the bytes up to 0x7f; the NUL is appended separately as the ninth byte.
  const std::string text = std::string("q\"b\\\n\x01\x1f\x7f", 8) + std::string(1, '\0');
  EXPECT_EQ(RuntimeValue::from_property(Value::str(text)).debug_string(),
            "String(" + debug_quoted(text) + ")");
  // Spelled out by hand, so that this check does not lean on debug_quoted as the one above does.
  EXPECT_EQ(RuntimeValue::from_property(Value::str("a\x01\x7f")).debug_string(),
            R"(String("a\u{1}\u{7f}"))");
}

TEST(RuntimeMap, sorted_unique_keys_and_merges) {
  // For a repeated key the last value wins, so b is 3. emplace below leaves an existing key alone,
  // while insert_or_assign replaces it.
  RuntimeMap m{{"b", I(1)}, {"a", I(2)}, {"b", I(3)}};
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.begin()->first, "a");
  EXPECT_EQ(m.at("b").as_integer(), 3);
  EXPECT_FALSE(m.emplace("a", I(9)).second);
  EXPECT_TRUE(m.insert_or_assign("B", I(4)).second);
  EXPECT_EQ(m.begin()->first, "B");  // byte order: upper case first
  // operator[] inserts a null for a missing key, which is why c shows up as -1 in the merged text;
  // at() throws instead.
  EXPECT_TRUE(m["c"].is_null());
  EXPECT_THROW(m.at("zz"), std::out_of_range);

  RuntimeMap over{{"a", I(10)}, {"d", I(11)}};
  // The second map wins on shared keys: a becomes 10, not 2.
  RuntimeMap merged = RuntimeMap::merged(m, over);
  std::string keys;
  for (const auto& [k, v] : merged)
    keys += k + "=" + std::to_string(v.is_null() ? -1 : v.as_integer()) + " ";
  EXPECT_EQ(keys, "B=4 a=10 b=3 c=-1 d=11 ");
  keys.clear();
  for (const auto& [k, v] : RuntimeMap::with(over, "b", I(5))) keys += k;
  EXPECT_EQ(keys, "abd");
  keys.clear();
  // over itself was not changed by the call above: b is absent here, and only a is replaced.
  for (const auto& [k, v] : RuntimeMap::with(over, "a", I(5)))
    keys += k + std::to_string(v.as_integer());
  EXPECT_EQ(keys, "a5d11");
  EXPECT_EQ(RuntimeMap::with({}, "x", I(1)).size(), 1u);
}

using O = std::optional<Ordering>;

TEST(ValueOrder, compare_values_table) {
  const double nan = std::nan("");
  struct Case {
    RuntimeValue a, b;
    O expected;
  };
  // nullopt means the two have no order: NaN or null on either side, different kinds such as a
  // date and a date-time, and lists, even equal ones. Integers and floats do compare by value.
  // Text goes by bytes, so the two-byte letter starting with 0xc3 sorts after "z" (0x7a).
  const std::vector<Case> cases = {
      {I(3), F(2.5), Ordering::Greater},
      {I(1), F(1.0), Ordering::Equal},
      {F(nan), I(1), std::nullopt},
      {I(1), F(nan), std::nullopt},
      {F(-0.0), F(0.0), Ordering::Equal},
      {S("B"), S("a"), Ordering::Less},
      {S("a"), S("ab"), Ordering::Less},
      {S("\xc3\xa9"), S("z"), Ordering::Greater},
      {B(false), B(true), Ordering::Less},
      {N(), N(), std::nullopt},
      {I(1), N(), std::nullopt},
      {RuntimeValue::date(1), RuntimeValue::date_time(1), std::nullopt},
      {RuntimeValue::date(-1), RuntimeValue::date(1), Ordering::Less},
      {L({I(1)}), L({I(1)}), std::nullopt},
      {I(1), S("1"), std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(compare_values(cases[i].a, cases[i].b), cases[i].expected) << i;
}

TEST(ValueOrder, equality_table) {
  struct Case {
    RuntimeValue a, b;
    // `equal` is the answer expected of values_equal, `structural` that of structural_eq.
    bool equal, structural;
  };
  // 9007199254740993 is 2^53 + 1, which rounds to 2^53 as a double, so the first pair is equal
  // only if compared as doubles. Nodes with one id are equal despite other labels, but not once
  // inside lists. Null is the reverse: unequal to itself alone, equal inside a list. Vectors and
  // paths are never values_equal here, even to identical ones, and NaN matches itself under
  // neither rule.
  const std::vector<Case> cases = {
      {I(9007199254740993), F(9007199254740992.0), true, false},
      {RuntimeValue::vector({1.0f}), RuntimeValue::vector({1.0f}), false, true},
      {rel("T", 1, 2, {{"w", I(1)}}), rel("T", 1, 2, {{"w", I(2)}}), true, false},
      {rel("T", 1, 2), rel("U", 1, 2), false, false},
      {RuntimeValue::map({{"a", I(1)}}), RuntimeValue::map({{"a", F(1.0)}}), false, false},
      {node(1, {"A"}), node(1, {"B"}), true, false},
      {L({node(1, {"A"})}), L({node(1, {"B"})}), false, false},
      {L({N()}), L({N()}), true, true},
      {N(), N(), false, true},
      {F(std::nan("")), F(std::nan("")), false, false},
      {RuntimeValue::path({node(1)}), RuntimeValue::path({node(1)}), false, true},
      {RuntimeValue::bytes({1, 2}), RuntimeValue::bytes({1, 2}), true, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(values_equal(cases[i].a, cases[i].b), cases[i].equal) << i;
    EXPECT_EQ(cases[i].a.structural_eq(cases[i].b), cases[i].structural) << i;
  }
}

std::string key(const RuntimeValue& v) {
  std::string out;
  encode_value_key(out, v);
  return out;
}

TEST(ValueKey, encodings) {
  EXPECT_EQ(key(N()), "Z;");
  EXPECT_EQ(key(B(true)), "B1");
  EXPECT_EQ(key(I(-5)), "I-5;");
  EXPECT_EQ(key(F(-0.0)), key(F(0.0)));
  // The digits are the bits of the double in hex. Integer 1 and float 1.0 get different keys
  // although compare_values calls them equal.
  EXPECT_EQ(key(F(1.0)), "F3ff0000000000000;");
  EXPECT_NE(key(I(1)), key(F(1.0)));
  // Text carries its length and lists their count, so neighbouring elements cannot run together:
  // "S2:ab" is one string of two bytes.
  EXPECT_EQ(key(S("ab")), "S2:ab");
  EXPECT_EQ(key(L({I(1), S("x")})), "L2:I1;S1:x");
  // Entries are written in key order, each as key length, "=", key and value, so the order they
  // were given in does not matter.
  EXPECT_EQ(key(RuntimeValue::map({{"b", I(2)}, {"a", I(1)}})), "M2:1=aI1;1=bI2;");
  EXPECT_NE(key(L({I(1), I(2)})), key(L({I(2), I(1)})));
  // A node's key is its id alone; labels and properties do not count.
  EXPECT_EQ(key(node(1, {"A"}, {{"x", I(1)}})), key(node(1)));
  EXPECT_EQ(key(node(1)), "N00000000-0000-0000-0000-000000000001;");
  EXPECT_EQ(key(rel("T", 1, 2)),
            "R1:T00000000-0000-0000-0000-000000000001>00000000-0000-0000-0000-000000000002;");
  EXPECT_EQ(key(RuntimeValue::date(3)), "D3;");
  EXPECT_EQ(key(RuntimeValue::date_time(-3)), "T-3;");
  EXPECT_EQ(key(RuntimeValue::bytes({0, 255})), "Y2:00ff");
  EXPECT_EQ(key(RuntimeValue::vector({1.0f})), "V1:3f800000");
  // 3f800000 is 1.0f as bits, 2 the number of codes, and -1 is written as its two's complement
  // byte ff.
  EXPECT_EQ(key(RuntimeValue::vector8(Vector8Value{{-1, 2}, 1.0f})), "W3f800000:2:ff02");
  EXPECT_EQ(key(RuntimeValue::path({I(1)})), "P1:I1;");
}

TEST(ValueKey, distinct_rows_keep_first_occurrence) {
  Rows rows = {{{"a", I(1)}, {"b", I(2)}},
               {{"a", I(1)}, {"b", I(2)}},
               {{"a", I(1)}, {"b", I(3)}},
               {{"n", node(1, {}, {{"p", I(1)}})}},
               {{"n", node(1, {}, {{"p", I(2)}})}}};
  // Five rows become three: the second repeats the first, and the last two hold the same node id
  // with different properties. The first of those is kept, so p is 1.
  Rows out = group_rows_by_key(std::move(rows));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].at("b").as_integer(), 3);
  EXPECT_EQ(out[2].at("n").as_node().properties.at("p").as_integer(), 1);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
