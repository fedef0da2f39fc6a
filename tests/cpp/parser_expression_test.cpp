/*
 * Parses single expressions through parse_query and checks the tree that comes back: node tags,
 * fields, byte spans and canonical text. parse_expr puts "RETURN " in front of the text and hands
 * back the first projected expression, so each span from a parsed text is shifted by seven bytes.
 * The ExpressionParsing tests look at what the parser builds, and the ExprValue tests at how nodes
 * compare, copy and move. The last two groups check the order in which for_each_child_expr visits
 * children and how number literals are printed.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "parser_test_tables.h"
#include "query/parser/ast_walk.h"
#include "query/parser/canonical_text.h"
#include "query/parser/parser.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// The expression of `RETURN <text>`, parsed.
Expr parse_expr(const std::string& text) {
  // parse_query takes whole statements, so the expression is wrapped in the shortest clause that
  // can hold one.
  auto r = parse_query("RETURN " + text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
  // EXPECT only records the failure and carries on, so this return keeps the next line from
  // reading clauses out of a result that has none.
  if (!r) return Expr();
  // Returned by value because r, which owns the tree, ends with this function.
  return r->clauses[0].as<ReturnClause>().projection.items[0].expression;
}

// Offsets below are into "RETURN " + text: the expression starts at 7.
constexpr uint64_t kAt = 7;

// Table-driven: each expression is projected without an alias, so its column name is its canonical
// text. A text mismatch lets the loop go on, while a failed parse ends the test.
TEST(ExpressionParsing, canonical_text_of_every_form) {
  for (const auto& c : parser_tables::expression_cases()) {
    auto r = parse_query(std::string("RETURN ") + c.expression);
    ASSERT_TRUE(r.has_value()) << c.expression << ": " << r.error().message;
    auto names = projection_column_names(r->clauses);
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(names->at(0), c.text) << c.expression;
  }
}

// The sign stays out of the literal: "-5" becomes Negate over the integer 5, and code that looks
// for a constant must expect the Unary node.
TEST(ExpressionParsing, minus_is_a_unary_node_never_a_negative_literal) {
  Expr e = parse_expr("-5");
  ASSERT_EQ(e.tag(), ExprTag::Unary);
  const auto& u = e.as<UnaryExpr>();
  EXPECT_EQ(u.op, UnaryOp::Negate);
  ASSERT_EQ(u.operand->tag(), ExprTag::Literal);
  EXPECT_EQ(std::get<int64_t>(u.operand->as<Literal>().value), 5);
  // The span runs from the minus through the digit, bytes 7 to 9.
  EXPECT_EQ(e.span, (Span{kAt, kAt + 2}));
}

TEST(ExpressionParsing, property_chains_nest_with_the_variable_innermost) {
  Expr e = parse_expr("n.name.first");
  ASSERT_EQ(e.tag(), ExprTag::Property);
  // PropertyAccess sits in a Box, so as<> yields the Box and needs a dereference, unlike UnaryExpr
  // above, which is held directly.
  const auto& outer = *e.as<Box<PropertyAccess>>();
  EXPECT_EQ(outer.key.name, "first");
  ASSERT_EQ(outer.base.tag(), ExprTag::Property);
  const auto& inner = *outer.base.as<Box<PropertyAccess>>();
  EXPECT_EQ(inner.key.name, "name");
  EXPECT_EQ(inner.base.as<Variable>().name.name, "n");
  // Both levels start at n and differ only in their end: the outer one covers all 12 bytes, the
  // inner one the 6 bytes of "n.name".
  EXPECT_EQ(e.span, (Span{kAt, kAt + 12}));
  EXPECT_EQ(inner.span, (Span{kAt, kAt + 6}));
}

// The star is an argument of its own with tag Star, which keeps COUNT(*) apart from count() with
// an empty argument list. The function name keeps the case it was written in.
TEST(ExpressionParsing, count_star_has_one_star_argument) {
  Expr star = parse_expr("COUNT( * )");
  const auto& call = star.as<FunctionCall>();
  EXPECT_EQ(call.name[0].name, "COUNT");
  ASSERT_EQ(call.args.size(), 1u);
  EXPECT_EQ(call.args[0].tag(), ExprTag::Star);
  EXPECT_FALSE(call.distinct);
  EXPECT_TRUE(parse_expr("count()").as<FunctionCall>().args.empty());
  EXPECT_TRUE(parse_expr("count(DISTINCT *)").as<FunctionCall>().distinct);
  Expr dotted = parse_expr("db.index.vector.queryNodes(1)");
  // A dotted name is stored as its parts, here db, index, vector and queryNodes. name_span covers
  // the 26 bytes of the name, and the expression's span adds the 3 bytes of "(1)".
  EXPECT_EQ(dotted.as<FunctionCall>().name.size(), 4u);
  EXPECT_EQ(dotted.as<FunctionCall>().name_span, (Span{kAt, kAt + 26}));
  EXPECT_EQ(dotted.span, (Span{kAt, kAt + 29}));
}

// A label test has no node type of its own. "n:Person:Admin" becomes And(__label_eq(n, "Person"),
// __label_eq(n, "Admin")), with the label passed as a string literal.
TEST(ExpressionParsing, label_tests_become_label_eq_calls_on_copies) {
  // "RETURN n:Person:Admin": n at 7, Person at 9..15, Admin at 16..21.
  Expr e = parse_expr("n:Person:Admin");
  ASSERT_EQ(e.tag(), ExprTag::Binary);
  const auto& conj = e.as<BinaryExpr>();
  EXPECT_EQ(conj.op, BinaryOp::And);
  EXPECT_EQ(e.span, (Span{7, 21}));
  const Expr& first = *conj.left;
  const Expr& second = *conj.right;
  // Each call holds its own n, and both carry the span of the single n in the source, so spans
  // don't identify a node uniquely.
  for (const Expr* call_expr : {&first, &second}) {
    const auto& call = call_expr->as<FunctionCall>();
    ASSERT_EQ(call.name.size(), 1u);
    EXPECT_EQ(call.name[0].name, "__label_eq");
    EXPECT_FALSE(call.name[0].quoted);
    EXPECT_FALSE(call.distinct);
    ASSERT_EQ(call.args.size(), 2u);
    EXPECT_EQ(call.args[0].as<Variable>().name.name, "n");
    EXPECT_EQ(call.args[0].span, (Span{7, 8}));
  }
  // A call's span runs from the variable to its own label. The second therefore also starts at 7
  // and overlaps the first.
  EXPECT_EQ(first.span, (Span{7, 15}));
  // The name __label_eq has no text in the source, so name_span points at the label instead, as
  // does the literal argument.
  EXPECT_EQ(first.as<FunctionCall>().name_span, (Span{9, 15}));
  EXPECT_EQ(first.as<FunctionCall>().args[1].span, (Span{9, 15}));
  EXPECT_EQ(std::get<std::string>(first.as<FunctionCall>().args[1].as<Literal>().value), "Person");
  EXPECT_EQ(second.span, (Span{7, 21}));
  EXPECT_EQ(std::get<std::string>(second.as<FunctionCall>().args[1].as<Literal>().value), "Admin");

  // The label reaches the literal decoded: outer backticks are dropped and the doubled one becomes
  // a single backtick.
  Expr quoted = parse_expr("n:`A``B`");
  EXPECT_EQ(std::get<std::string>(quoted.as<FunctionCall>().args[1].as<Literal>().value), "A`B");
}

TEST(ExpressionParsing, operator_spans_cover_their_operands_not_parentheses) {
  // "RETURN (a + b) * c": a at 8, c at 17.
  Expr e = parse_expr("(a + b) * c");
  // The product starts at 8, where its left operand starts, so the "(" at 7 is left out although
  // the ")" at 13 falls inside the range.
  EXPECT_EQ(e.span, (Span{8, 18}));
  EXPECT_EQ(e.as<BinaryExpr>().left->span, (Span{8, 13}));
  Expr isnull = parse_expr("x IS NOT NULL");
  EXPECT_EQ(isnull.span, (Span{7, 20}));
  EXPECT_TRUE(isnull.as<IsNullExpr>().negated);
  // Brackets belong to the slice itself, so its span includes the closing "]", unlike grouping
  // parentheses.
  Expr index = parse_expr("l[1..2]");
  EXPECT_EQ(index.tag(), ExprTag::Slice);
  EXPECT_EQ(index.span, (Span{7, 14}));
  Expr not_expr = parse_expr("NOT x");
  EXPECT_EQ(not_expr.span, (Span{7, 12}));
  // exists(...) around a pattern gives the same tag as the bare pattern below. Only the span tells
  // them apart: 17 bytes with the wrapper, 9 without.
  Expr exists = parse_expr("exists((a)-->(b))");
  EXPECT_EQ(exists.tag(), ExprTag::PatternPredicate);
  EXPECT_EQ(exists.span, (Span{7, 24}));
  Expr bare = parse_expr("(a)-->(b)");
  EXPECT_EQ(bare.tag(), ExprTag::PatternPredicate);
  EXPECT_EQ(bare.span, (Span{7, 16}));
  Expr quant = parse_expr("any(x IN l WHERE x)");
  EXPECT_EQ(quant.span, (Span{7, 26}));
  // A quantifier stores a span inside its boxed node as well as on the Expr, and the two must
  // agree.
  EXPECT_EQ(quant.as<Box<ListQuantifier>>()->span, quant.span);
}

TEST(ExpressionParsing, slices_keep_absent_bounds_absent) {
  // Both trees need names because the references below point into them; a reference into a
  // temporary would dangle.
  Expr e1 = parse_expr("l[..]"), e2 = parse_expr("l[1..]");
  const auto& none = *e1.as<Box<SliceExpr>>();
  EXPECT_FALSE(none.from.has_value());
  EXPECT_FALSE(none.to.has_value());
  const auto& lower = *e2.as<Box<SliceExpr>>();
  EXPECT_TRUE(lower.from.has_value());
  EXPECT_FALSE(lower.to.has_value());
  // Without ".." the brackets give an Index node rather than a Slice with one bound.
  EXPECT_EQ(parse_expr("l[0]").tag(), ExprTag::Index);
}

// The form of CASE is read from operand: absent when conditions follow WHEN directly, present when
// a value is compared with each branch. A missing ELSE leaves otherwise empty, with no null
// literal put in its place.
TEST(ExpressionParsing, case_forms_leave_unused_parts_absent) {
  Expr e1 = parse_expr("CASE WHEN x THEN 1 END");
  Expr e2 = parse_expr("CASE x WHEN 1 THEN 2 WHEN 3 THEN 4 ELSE 5 END");
  const auto& searched = *e1.as<Box<CaseExpr>>();
  EXPECT_FALSE(searched.operand.has_value());
  EXPECT_FALSE(searched.otherwise.has_value());
  EXPECT_EQ(searched.branches.size(), 1u);
  const auto& simple = *e2.as<Box<CaseExpr>>();
  EXPECT_TRUE(simple.operand.has_value());
  EXPECT_TRUE(simple.otherwise.has_value());
  EXPECT_EQ(simple.branches.size(), 2u);
}

TEST(ExpressionParsing, comprehensions_keep_optional_parts) {
  Expr e1 = parse_expr("[x IN l | x.a]");
  Expr e2 = parse_expr("[(a)-->(b) | b]");
  Expr e3 = parse_expr("EXISTS { (a)-->(b) WHERE a.x }");
  const auto& lc = *e1.as<Box<ListComprehension>>();
  EXPECT_FALSE(lc.predicate.has_value());
  EXPECT_TRUE(lc.projection.has_value());
  const auto& pc = *e2.as<Box<PatternComprehension>>();
  EXPECT_FALSE(pc.predicate.has_value());
  EXPECT_FALSE(pc.variable.has_value());
  // chain counts the steps after the start node, each a relationship with the node it leads to, so
  // (a)-->(b) has one.
  EXPECT_EQ(pc.pattern.chain.size(), 1u);
  const auto& ex = *e3.as<ExistsSubquery>().body;
  EXPECT_FALSE(ex.optional);
  EXPECT_TRUE(ex.where_.has_value());
  // The body's span leaves out the braces: it starts at the pattern's "(" at 16 and ends after
  // "a.x" at 35.
  EXPECT_EQ(ex.span, (Span{16, 35}));
}

// One pattern covers many notations at once: labels joined by "|", a parameter as the properties,
// a bounded length, a property map, a bare "*" and an empty node.
TEST(ExpressionParsing, patterns_record_direction_length_and_properties) {
  Expr e = parse_expr("(a:A|B $p)<-[r:T|:U*2..5 {w: 1}]-(b)-[*]->()");
  const auto& part = *e.as<PatternPredicate>().pattern;
  EXPECT_TRUE(part.start.labels_any_of);
  EXPECT_EQ(part.start.properties.tag, PatternProperties::Tag::Parameter);
  EXPECT_EQ(part.start.properties.parameter, "p");
  ASSERT_EQ(part.chain.size(), 2u);
  const auto& r0 = part.chain[0].relationship;
  EXPECT_EQ(r0.direction, Direction::Incoming);
  // The colon after "|" is optional between types, so "T|:U" counts as two.
  EXPECT_EQ(r0.types.size(), 2u);
  EXPECT_EQ(r0.length->min, 2u);
  EXPECT_EQ(r0.length->max, 5u);
  EXPECT_EQ(r0.properties.entries.size(), 1u);
  const auto& r1 = part.chain[1].relationship;
  EXPECT_EQ(r1.direction, Direction::Outgoing);
  // A bare "*" means at least one hop and no upper limit, which max shows as kUnboundedHops.
  EXPECT_EQ(r1.length->min, 1u);
  EXPECT_EQ(r1.length->max, kUnboundedHops);
  EXPECT_EQ(part.chain[1].node.properties.tag, PatternProperties::Tag::None);

  Expr p2 = parse_expr("(a)-[*$p]-(b)");
  const auto& params = *p2.as<PatternPredicate>().pattern;
  const auto& len = *params.chain[0].relationship.length;
  // "*$p" names the same parameter for both bounds and leaves both numbers at kUnboundedHops. Code
  // must look at the parameter names before it uses min or max.
  EXPECT_EQ(len.min_parameter, "p");
  EXPECT_EQ(len.max_parameter, "p");
  EXPECT_EQ(len.min, kUnboundedHops);
  EXPECT_EQ(len.max, kUnboundedHops);
  Expr p3 = parse_expr("(a)--(b)");
  // A relationship without "*" has no length at all, which differs from a length of one to
  // unbounded.
  EXPECT_FALSE(p3.as<PatternPredicate>().pattern->chain[0].relationship.length);
}

// Equality covers shape, values and spans, so the same text parsed twice is equal but a shifted
// copy is not.
TEST(ExprValue, equal_parses_compare_equal_and_spans_count) {
  EXPECT_EQ(parse_expr("a + b * f(c, [1, {k: $p}])"), parse_expr("a + b * f(c, [1, {k: $p}])"));
  EXPECT_NE(parse_expr("a + b"), parse_expr(" a + b"));  // same shape, other position
  EXPECT_NE(parse_expr("a + b"), parse_expr("a - b"));
  EXPECT_NE(parse_expr("`a`"), parse_expr("a  "));  // quoted flag (and span) differ
}

// Floating values compare as doubles do, so a tree that holds NaN differs even from its own copy.
// Tests that compare trees must keep NaN out of them.
TEST(ExprValue, nan_literals_never_compare_equal) {
  Expr a = make_literal(Literal::floating(std::nan("")), Span{0, 1});
  Expr b = a;
  EXPECT_NE(a, b);
  EXPECT_EQ(make_literal(Literal::floating(1.0), {}), make_literal(Literal::floating(1.0), {}));
}

TEST(ExprValue, copies_are_deep_and_independent) {
  Expr original =
      parse_expr("CASE x WHEN 1 THEN [(a)-->(b) | b.x] ELSE reduce(s = 0, y IN l | s) END");
  Expr copy = original;
  EXPECT_EQ(copy, original);
  // Changing a boxed node deep inside the copy shows whether the two trees share storage; if they
  // did, the original's branch would change too.
  copy.as<Box<CaseExpr>>()->branches[0].then = parse_expr("2");
  EXPECT_NE(copy, original);
  EXPECT_EQ(original.as<Box<CaseExpr>>()->branches[0].then.tag(), ExprTag::PatternComprehension);
  // Goes through copy assignment onto an existing node, a separate path from the copy construction
  // above.
  Expr assigned;
  assigned = original;
  EXPECT_EQ(assigned, original);
}

TEST(ExprValue, assigning_a_node_one_of_its_own_descendants_is_safe) {
  Expr e = parse_expr("-(a + b)");
  Expr moved = std::move(e);
  e = parse_expr("c");  // a moved-from expression can be assigned again
  EXPECT_EQ(e.tag(), ExprTag::Variable);
  // Replace a node by one of its own descendants.
  Expr child = *moved.as<UnaryExpr>().operand;
  // The source lives inside the node being overwritten. Assignment has to take the operand out
  // before it destroys the old content, or it would read freed memory. The copy in child keeps the
  // expected value.
  moved = std::move(*moved.as<UnaryExpr>().operand);
  EXPECT_EQ(moved, child);
}

// Only direct children are reported: the list, map and CASE each count once, and b, c, d, e and g
// inside them are left to the caller's own recursion.
TEST(ExprWalk, visits_every_direct_child_in_source_order) {
  Expr e = parse_expr("f(a, [b], {k: c}, CASE d WHEN e THEN g END)");
  std::vector<ExprTag> tags;
  for_each_child_expr(e, [&](const Expr& c) { tags.push_back(c.tag()); });
  EXPECT_EQ(tags,
            (std::vector<ExprTag>{ExprTag::Variable, ExprTag::List, ExprTag::Map, ExprTag::Case}));
  // For a pattern comprehension the children are the property values along the pattern, then the
  // predicate, then the projection. The names a and b bind variables and are not visited.
  Expr pc = parse_expr("[(a {x: 1})-[{y: 2}]->(b {z: 3}) WHERE p | q]");
  std::vector<std::string> texts;
  for_each_child_expr(pc, [&](const Expr& c) { texts.push_back(c.to_text()); });
  EXPECT_EQ(texts, (std::vector<std::string>{"1", "2", "3", "p", "q"}));
}

// Integral values print every digit plus ".0", and others the shortest digits that identify the
// double, without an exponent. So 1e23 shows the double nearest to it, 99999999999999991611392,
// 1e-7 becomes 0.0000001, and negative zero loses its sign.
TEST(CanonicalText, floats_print_integral_values_exactly_and_others_shortest) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {-0.0, "0.0"},
      {2e3, "2000.0"},
      {1e20, "100000000000000000000.0"},
      {1e23, "99999999999999991611392.0"},
      {0.1, "0.1"},
      {3.25, "3.25"},
      {1e-7, "0.0000001"},
      {-1.5, "-1.5"},
      {INFINITY, "inf"},
      {-INFINITY, "-inf"},
      {NAN, "NaN"},
  };
  for (const auto& c : cases) {
    std::string out;
    format_float(c.v, out);
    EXPECT_EQ(out, c.text) << c.v;
  }
  // The literal is built by hand because parsing "-3" would give a Negate node instead.
  EXPECT_EQ(make_literal(Literal::integer(-3), {}).to_text(), "-3");
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
