// Deep and long inputs: nesting up to the limits parses, anything deeper ends
// in a RecursionLimit diagnostic (never a crash), and flat but long inputs
// still parse. Trees of any depth are freed without recursion.
#include <gtest/gtest.h>

#include "core/text_format.h"
#include "query/parser/ast_printer.h"
#include "query/parser/canonical_text.h"
#include "query/parser/parser.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// `head` + n copies of `unit` + `tail`.
std::string chain(std::string_view head, std::string_view unit, size_t n, std::string_view tail) {
  return std::string(head) + repeat(unit, n) + std::string(tail);
}

void expect_recursion_limit(const std::string& q, const char* what) {
  auto r = parse_query(q);
  ASSERT_FALSE(r.has_value()) << what;
  EXPECT_EQ(r.error().kind, DiagnosticKind::RecursionLimit) << what << ": " << r.error().message;
}

TEST(ParserDepth, nesting_limit_is_exactly_128_levels) {
  const std::string expected = fill(diag_text::kExpressionNesting, {"128"});
  // 127 parentheses inside a top-level expression parse; 128 fail at the
  // token where the next level would start.
  EXPECT_TRUE(parse_query("RETURN " + repeat("(", 127) + "1" + repeat(")", 127)).has_value());
  std::string deep = "RETURN " + repeat("(", 128) + "1" + repeat(")", 128);
  auto r = parse_query(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DiagnosticKind::RecursionLimit);
  EXPECT_EQ(r.error().message, expected);
  EXPECT_EQ(r.error().span, (Span{7 + 128, 7 + 129}));
  EXPECT_FALSE(r.error().hint.has_value());

  EXPECT_TRUE(parse_query("RETURN " + repeat("-", 127) + "1").has_value());
  expect_recursion_limit("RETURN " + repeat("-", 128) + "1", "128 prefix minus signs");
  EXPECT_TRUE(parse_query("RETURN x" + repeat("^x", 127)).has_value());
  expect_recursion_limit("RETURN x" + repeat("^x", 128), "power chain of 128 operators");
  EXPECT_TRUE(parse_query("RETURN " + repeat("NOT ", 127) + "x").has_value());
  expect_recursion_limit("RETURN " + repeat("[", 200) + repeat("]", 200), "nested lists");
}

TEST(ParserDepth, long_operator_and_postfix_chains_end_in_a_diagnostic) {
  for (size_t n : {size_t{1000}, size_t{10'000}, size_t{100'000}, size_t{1'000'000}}) {
    SCOPED_TRACE(n);
    expect_recursion_limit(chain("RETURN 1", " + 1", n, ""), "addition chain");
    expect_recursion_limit(chain("MATCH (n) WHERE a", " AND a", n, " RETURN n"), "AND chain");
    expect_recursion_limit(chain("RETURN n", ":A", n, ""), "label chain");
    expect_recursion_limit(chain("RETURN n", ".p", n, ""), "property chain");
    expect_recursion_limit(chain("RETURN (n)", ".p", n, ""), "postfix property chain");
    expect_recursion_limit(chain("RETURN l", "[0]", n, ""), "index chain");
    expect_recursion_limit(chain("RETURN x", " IS NULL", n, ""), "IS NULL chain");
    expect_recursion_limit(chain("RETURN x", " = x", n, ""), "comparison chain");
  }
}

TEST(ParserDepth, nested_clauses_subqueries_and_option_maps_end_in_a_diagnostic) {
  for (size_t n : {size_t{1000}, size_t{10'000}, size_t{100'000}}) {
    SCOPED_TRACE(n);
    expect_recursion_limit(chain("", "CALL { ", n, "RETURN 1" + repeat(" }", n)), "CALL nesting");
    expect_recursion_limit(chain("", "FOREACH (x IN l | ", n, "CREATE (n)" + repeat(")", n)),
                           "FOREACH nesting");
    expect_recursion_limit(chain("CREATE VECTOR INDEX v FOR (d:D) ON (d.e) OPTIONS ",
                                 "{indexConfig: ", n, "{}" + repeat("}", n)),
                           "option map nesting");
    expect_recursion_limit(
        chain("MATCH (n) WHERE ", "EXISTS { MATCH (n) WHERE ", n, "true" + repeat(" }", n)),
        "EXISTS nesting");
    expect_recursion_limit(chain("RETURN ", "[(a)-->(b) | ", n, "1" + repeat("]", n)),
                           "pattern comprehension nesting");
    expect_recursion_limit(chain("RETURN ", "f(", n, "1" + repeat(")", n)), "call nesting");
    expect_recursion_limit(chain("MATCH (a {p: ", "{p: ", n, "1" + repeat("}", n) + "}) RETURN a"),
                           "map nesting in a pattern");
  }
  // Just inside the clause limit: 100 nested CALL subqueries parse.
  EXPECT_TRUE(parse_query(chain("", "CALL { ", 100, "RETURN 1" + repeat(" }", 100))).has_value());
  auto r = parse_query(chain("", "CALL { ", 129, "RETURN 1" + repeat(" }", 129)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, fill(diag_text::kClauseNesting, {"128"}));
}

TEST(ParserDepth, the_tree_depth_limit_counts_chains_and_nesting_together) {
  // 300 terms per level, three levels deep through parentheses: each chain is
  // short, but the tree is ~900 levels deep.
  std::string inner = chain("x", " + x", 300, "");
  std::string mid = "(" + inner + ")" + repeat(" + x", 300);
  std::string outer = "(" + mid + ")" + repeat(" + x", 300);
  EXPECT_TRUE(parse_query("RETURN " + outer).has_value());
  std::string deeper = "(" + outer + ")" + repeat(" + x", 300);
  auto r = parse_query("RETURN " + deeper);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DiagnosticKind::RecursionLimit);
  EXPECT_EQ(r.error().message, fill(diag_text::kSyntaxTreeDepth, {"1000"}));
}

TEST(ParserDepth, flat_long_inputs_still_parse) {
  const size_t n = 100'000;
  EXPECT_TRUE(parse_query("RETURN [" + chain("0", ", 1", n, "]")).has_value());
  EXPECT_TRUE(parse_query(chain("MATCH (a)", "-->()", n, " RETURN a")).has_value());
  EXPECT_TRUE(parse_query(chain("CREATE (a)", " SET a.x = 1", n, "")).has_value());
  EXPECT_TRUE(parse_query(chain("RETURN 1", " UNION RETURN 1", 10'000, "")).has_value());
  EXPECT_TRUE(parse_query(chain("MATCH (n:A", ":A", n, ") RETURN n")).has_value());
  EXPECT_TRUE(parse_query(chain("RETURN f(1", ", 1", n, ")")).has_value());
}

TEST(ParserDepth, label_tests_may_not_multiply_an_expression_beyond_the_query_size) {
  // "[0, 0, ...]" of 1001 nodes and about 2000 tokens: one copy fits the
  // budget of 8 nodes per token, a hundred do not.
  std::string list = "[" + chain("0", ", 0", 999, "]");
  EXPECT_TRUE(parse_query("RETURN " + list + ":A:B").has_value());
  auto r = parse_query("RETURN " + list + repeat(":A", 100));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DiagnosticKind::UnsupportedFeature);
  const uint64_t tokens = 1 + 1 + 1000 + 999 + 1 + 200;  // RETURN [ items commas ] labels
  EXPECT_EQ(r.error().message,
            fill(diag_text::kLabelTestTooLarge,
                 {dec(kLabelTestCopyNodesBase + kLabelTestCopyNodesPerToken * tokens)}));
  EXPECT_EQ(r.error().span, (Span{7 + 3000 + 3, 7 + 3000 + 4}));  // the second label
  // Alternating properties and label pairs double the expression each time.
  auto doubling = parse_query("RETURN n" + repeat(".p:A:B", 40));
  ASSERT_FALSE(doubling.has_value());
  EXPECT_EQ(doubling.error().kind, DiagnosticKind::UnsupportedFeature);
  // Labels on a variable copy one node each and stay well inside the budget.
  EXPECT_TRUE(parse_query("MATCH (n) WHERE n" + repeat(":A", 900) + " RETURN n").has_value());
}

TEST(ParserDepth, deepest_accepted_tree_can_be_copied_compared_printed_and_freed) {
  // The deepest chain below the limit.
  size_t n = 990;
  auto r = parse_query(chain("RETURN 1", " + 1", n, ""));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  Statement copy = *r;
  EXPECT_EQ(copy, *r);
  std::string printed = format_statement(copy);
  auto again = parse_query(printed);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(format_statement(*again), printed);
  // The canonical column name is fully parenthesised.
  auto names = projection_column_names(copy.clauses);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->at(0).size(), 4 * n + 1 + 2 * n);
}

TEST(ExprValue, freeing_a_million_level_tree_does_not_recurse) {
  Expr e = make_literal(Literal::integer(1), {});
  for (int i = 0; i < 1'000'000; ++i) {
    e = make_binary(BinaryOp::And, std::move(e), make_literal(Literal::integer(i), {}));
  }
  Expr right = make_literal(Literal::integer(0), {});
  for (int i = 0; i < 1'000'000; ++i) {
    right = make_unary(UnaryOp::Not, std::move(right), {});
  }
  // Destructors run at scope end; reassignment frees the old tree too.
  e = Expr();
  EXPECT_EQ(e.tag(), ExprTag::Star);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
