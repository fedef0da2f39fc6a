/*
 * Checks the row-level steps of query execution on small hand-made rows: projection, cross
 * product, strings per element, SKIP and LIMIT counts, variable-length bounds and node ids taken
 * from values. Most failures are compared with a message template filled in by the test, so
 * rewording a template breaks nothing, while reporting another template or argument does. Each
 * test builds its own input, and none depends on another.
 */
#include "query/exec/row_ops.h"

#include <gtest/gtest.h>

#include "core/text_format.h"
#include "exec_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace exec_test;

TEST(ProjectRow, items_see_the_input_row_only) {
  Expr a = parse_expr("a"), x1 = parse_expr("x + 1"), one = parse_expr("1"),
       name = parse_expr("n.name");
  // The second item reads x, which only the first item defines. The input row holds just a, so the
  // projection fails with x unbound.
  std::vector<ProjectionRef> chained = {{"x", &a}, {"y", &x1}};
  auto r = project_row({Row{{"a", I(1)}}}, chained, true, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().eval_error().message, fill(kEvalBindingNotBound, {"x"}));

  // Of two items with one name the later wins: b is 1, not the 5 read from a.
  std::vector<ProjectionRef> twice = {{"b", &a}, {"b", &one}};
  auto t = project_row({Row{{"a", I(5)}}}, twice, true, {});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->at(0).at("b").as_integer(), 1);

  Rows in = {Row{{"n", node(1, {}, {{"name", S("x")}})}}};
  std::vector<ProjectionRef> item = {{"name", &name}};
  // The flag decides whether input bindings survive: false keeps n beside name (2 entries), true
  // leaves name alone (1).
  EXPECT_EQ(project_row(in, item, false, {})->at(0).size(), 2u);
  EXPECT_EQ(project_row(in, item, true, {})->at(0).size(), 1u);
}

TEST(CrossProduct, order_and_right_wins) {
  Rows left = {{{"l", I(1)}, {"x", I(0)}}, {{"l", I(2)}, {"x", I(0)}}};
  Rows right = {{{"r", I(1)}, {"x", I(9)}}, {{"r", I(2)}}, {{"r", I(3)}}};
  Rows out = cross_product_rows(left, right).value();
  // The left row varies slowest: 2 x 3 rows, with index 2 pairing l=1 with r=3 and index 3
  // starting l=2.
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[2].at("l").as_integer(), 1);
  EXPECT_EQ(out[2].at("r").as_integer(), 3);
  EXPECT_EQ(out[3].at("l").as_integer(), 2);
  EXPECT_EQ(out[0].at("x").as_integer(), 9);
  EXPECT_TRUE(cross_product_rows(left, {})->empty());
}

TEST(RowOps, per_element_strings) {
  Expr v = parse_expr("v");
  // The integer, the null and the row without v are skipped without an error, and the repeated "a"
  // is kept.
  Rows rows = {{{"v", S("a")}}, {{"v", I(1)}}, {{"v", N()}}, {}, {{"v", S("a")}}};
  EXPECT_EQ(evaluate_per_element(rows, v, {}), (std::vector<std::string>{"a", "a"}));
}

TEST(RowOps, skip_limit_parameters) {
  Params p{{"neg", I(-1)}, {"f", F(1.5)}, {"ok", I(3)}};
  EXPECT_EQ(*resolve_skip_limit_parameter(CountArg(uint64_t{7}), p, "SKIP"), 7u);
  EXPECT_EQ(*resolve_skip_limit_parameter(CountArg(std::string("ok")), p, "SKIP"), 3u);
  // to_string() puts the "runtime: " category before the text; message(), used below, gives the
  // text alone.
  EXPECT_EQ(
      resolve_skip_limit_parameter(CountArg(std::string("neg")), p, "SKIP").error().to_string(),
      "runtime: " + fill(kSkipLimitNegative, {"SKIP", "neg"}));
  EXPECT_EQ(resolve_skip_limit_parameter(CountArg(std::string("f")), p, "LIMIT").error().message(),
            fill(kSkipLimitNotInteger, {"LIMIT", "f", "FLOAT"}));
  EXPECT_EQ(resolve_skip_limit_parameter(CountArg(std::string("s")), p, "SKIP").error().message(),
            fill(kSkipLimitMissing, {"SKIP", "s"}));
}

// A bound above 32 bits is refused, never truncated to its low 32 bits.
TEST(RowOps, var_length_bounds) {
  // The low 32 bits of 4294967298 are 2, so a truncated bound would pass as the plausible range 1
  // to 2.
  Params p{{"big", I(4294967296 + 2)},
           {"max32", I(4294967295)},
           {"two", I(2)},
           {"f", F(2.0)},
           {"neg", I(-1)}};
  using Bound = std::variant<uint32_t, std::string>;
  // Sets each bound either as a number or as a parameter name, never both.
  auto range = [&](Bound lo, Bound hi) {
    VarLength v;
    if (auto* n = std::get_if<uint32_t>(&lo))
      v.min = *n;
    else
      v.min_parameter = std::get<std::string>(lo);
    if (auto* n = std::get_if<uint32_t>(&hi))
      v.max = *n;
    else
      v.max_parameter = std::get<std::string>(hi);
    return resolve_var_length_range(v, p);
  };
  auto big = range(uint32_t{1}, std::string("big"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), fill(kBoundTooLarge, {"big"}));
  EXPECT_EQ(range(uint32_t{1}, std::string("max32"))->value(), (ResolvedRange{1, 4294967295u}));
  EXPECT_EQ(range(uint32_t{3}, std::string("two")).error().message(),
            fill(kRangeMaxBelowMin, {"3", "2"}));
  // 2.0 is refused although it is whole: the value's kind decides.
  EXPECT_EQ(range(std::string("f"), uint32_t{3}).error().message(),
            fill(kBoundNotInteger, {"f", "FLOAT"}));
  EXPECT_EQ(range(std::string("neg"), uint32_t{3}).error().message(),
            fill(kBoundNegative, {"neg"}));
  EXPECT_EQ(range(std::string("nope"), uint32_t{3}).error().message(),
            fill(kBoundMissing, {"nope"}));
  // Without a variable length the call succeeds and holds no range.
  EXPECT_FALSE(resolve_var_length_range(std::nullopt, p)->has_value());
}

TEST(RowOps, node_id_from_values) {
  EXPECT_EQ(*node_id_from_value(node(4), Span{}), node_id(4));
  // Upper-case hex digits are accepted.
  EXPECT_EQ(*node_id_from_value(S("00000000-0000-0000-0000-0000000000AB"), Span{}), node_id(0xab));
  auto bad = node_id_from_value(S("abc"), Span{2, 5});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().eval_error().message.starts_with("invalid NodeId `abc`: "));
  EXPECT_EQ(bad.error().eval_error().span_start, 2u);
  EXPECT_EQ(node_id_from_value(I(42), Span{}).error().eval_error().message,
            fill(kNodeIdKind, {"INTEGER"}));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
