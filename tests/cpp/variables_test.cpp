/*
 * Exercises the helpers that reason about variables in query expressions and plans: splitting and
 * joining predicates, collecting names, and replacing names by aliased expressions. Inputs are
 * query text parsed by expr_of or lowered to a plan, and results are mostly compared as rendered
 * text or as name sets. Scope is the common thread: names a comprehension or reduce declares count
 * when names are collected, but are left alone by substitution. Spans are checked too, since
 * rebuilt expressions must still point into the query text.
 */
#include "query/plan/variables.h"

#include <gtest/gtest.h>

#include "plan_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using plan_test::expr_of;
using plan_test::lowered;

// Rendered text shows grouping as brackets, so a wrong nesting is visible in a failed comparison.
std::vector<std::string> texts(const std::vector<Expr>& exprs) {
  std::vector<std::string> out;
  for (const auto& e : exprs) out.push_back(e.to_text());
  return out;
}

TEST(Conjuncts, split_on_and_only_and_join_left_deep) {
  std::vector<Expr> parts;
  // Both sides of the outer AND are themselves ANDs, so the split has to recurse left and right
  // and keep source order.
  split_conjuncts(expr_of("(a AND b) AND (c AND d)"), parts);
  EXPECT_EQ(texts(parts), (std::vector<std::string>{"a", "b", "c", "d"}));
  // The output vector is reused, so it is cleared to let each expectation see the conjuncts of one
  // call.
  parts.clear();
  split_conjuncts(expr_of("a AND (b OR c)"), parts);
  EXPECT_EQ(texts(parts), (std::vector<std::string>{"a", "(b OR c)"}));
  parts.clear();
  // The AND under NOT must stay whole: NOT (a AND b) does not mean that a and b each hold, or that
  // each fails.
  split_conjuncts(expr_of("NOT (a AND b)"), parts);
  EXPECT_EQ(parts.size(), 1u);

  // Joining nothing gives no expression instead of a constant true, so callers must handle the
  // empty optional. A single term comes back as it was, without a wrapper.
  EXPECT_FALSE(conjoin_predicates({}).has_value());
  Expr a = expr_of("a");
  EXPECT_EQ(*conjoin_predicates({a}), a);
  // "RETURN a, b, c": spans of a, b and c are [7..8), [10..11), [13..14).
  Statement st = plan_test::parse_ok("RETURN a, b, c");
  std::vector<Expr> terms;
  // The terms come from one parsed statement, so their spans are offsets into the same text and
  // can be merged.
  for (const auto& item : st.clauses[0].as<ReturnClause>().projection.items) {
    terms.push_back(item.expression);
  }
  Expr joined = *conjoin_predicates(terms);
  EXPECT_EQ(joined.to_text(), "((a AND b) AND c)");
  // A joined node spans from the start of its first term to the end of its last: a to c is
  // [7..14), and the inner a AND b is [7..11).
  EXPECT_EQ(joined.span, (Span{7, 14}));
  EXPECT_EQ(joined.as<BinaryExpr>().left->span, (Span{7, 11}));
}

TEST(ExprVariables, names_include_declared_and_pattern_variables) {
  struct Case {
    const char* expr;
    VariableSet names;
  };
  // Parameters, property names and map keys are not variables: $min, age, and the k and w of {k:
  // v, w: [u]} are absent. In the last row x and y are property names, while c and d are read as
  // variables.
  const std::vector<Case> cases = {
      {"n.age > $min", {"n"}},
      {"[x IN l WHERE x > 0]", {"l", "x"}},
      {"exists((a)-[r]->(b))", {"a", "b", "r"}},
      {"reduce(acc = 0, x IN l | acc + x + y)", {"acc", "l", "x", "y"}},
      {"CASE k WHEN 1 THEN a ELSE b[c..d] END", {"a", "b", "c", "d", "k"}},
      {"{k: v, w: [u]}", {"u", "v"}},
      {"[(a)-->(b {x: c}) WHERE b.y = d | e]", {"a", "b", "c", "d", "e"}},
  };
  for (const auto& c : cases) EXPECT_EQ(expr_variables(expr_of(c.expr)), c.names) << c.expr;
}

TEST(PlanOutputVariables, follow_each_operator) {
  struct Case {
    const char* query;
    VariableSet names;
  };
  const std::vector<Case> cases = {
      {"MATCH (a)-[r]->(b) RETURN a", {"a"}},
      {"MATCH (a) RETURN a AS x UNION MATCH (b) RETURN b AS x", {"x"}},
      {"MATCH (n) RETURN count(*) AS c", {"c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_output_variables(lowered(c.query)), c.names) << c.query;
  }
  // Below the final projection.
  LogicalPlan p = lowered("MATCH p = (a)-[r]->(b) WITH * UNWIND [1] AS x RETURN x");
  // The walk goes down from the final projection: UNWIND adds x to what it receives, and the WITH
  // * projection passes on a, b, p and r. The path name p is bound just like the nodes and the
  // relationship.
  const LogicalPlan& unwind = *p.as<ops::Project>().input;
  EXPECT_EQ(plan_output_variables(unwind), (VariableSet{"a", "b", "p", "r", "x"}));
  const LogicalPlan& with = *unwind.as<ops::Unwind>().input;
  const LogicalPlan& keep = *with.as<ops::Project>().input;
  EXPECT_EQ(plan_output_variables(keep), (VariableSet{"a", "b", "p", "r"}));
  // A union binds what both sides bind.
  LogicalPlan u =
      ops::Union{plan_box(ops::Argument{{"a", "b"}}), plan_box(ops::Argument{{"b", "c"}}), true};
  EXPECT_EQ(plan_output_variables(u), (VariableSet{"b"}));
}

TEST(SubstituteVariables, replaces_free_variables_with_the_span_of_the_replaced) {
  // "RETURN m > 2": m at [7..8).
  Expr e = expr_of("m > 2");
  AliasMap aliases;
  aliases.emplace("m", expr_of("n.x"));
  Expr out = substitute_variables(e, aliases, {});
  EXPECT_EQ(out.to_text(), "(n.x > 2)");
  // The inserted n.x takes the one-character span of the m it replaces, so the enclosing
  // expression keeps a consistent span.
  EXPECT_EQ(out.as<BinaryExpr>().left->span, (Span{7, 8}));
  EXPECT_EQ(out.span, e.span);
  // The third argument holds names to treat as locally bound, so the alias for m does not apply.
  EXPECT_EQ(substitute_variables(e, aliases, {"m"}), e);
}

// The substitution reaches every form, and leaves the names a form
// declares alone inside it.
TEST(SubstituteVariables, descends_into_every_form_respecting_local_names) {
  AliasMap aliases;
  aliases.emplace("m", expr_of("n.x"));
  struct Case {
    const char* in;
    const char* out;
  };
  // A declared name hides the alias only inside its own scope. In [m IN m WHERE m > 0 | m] the
  // source list is evaluated outside, so only that m becomes n.x. In reduce the initial value and
  // the list are outside as well, and the body is inside.
  const std::vector<Case> cases = {
      {"m STARTS WITH 'a'", "(n.x STARTS WITH 'a')"},
      {"m[0]", "n.x[0]"},
      {"m[1..m]", "n.x[1..n.x]"},
      {"CASE m WHEN m THEN m ELSE m END", "CASE n.x WHEN n.x THEN n.x ELSE n.x END"},
      {"[m, {k: m}]", "[n.x, {k: n.x}]"},
      {"[m IN m WHERE m > 0 | m]", "[m IN n.x WHERE (m > 0) | m]"},
      {"all(y IN m WHERE y < m)", "all(y IN n.x WHERE (y < n.x))"},
      {"reduce(m = m, y IN m | m + y)", "reduce(m = n.x, y IN n.x | (m + y))"},
      {"reduce(a = 0, m IN [m] | a + m)", "reduce(a = 0, m IN [n.x] | (a + m))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(substitute_variables(expr_of(c.in), aliases, {}).to_text(), c.out) << c.in;
  }
  // Patterns keep their names; patterns_mention reports it.
  Expr pattern = expr_of("exists((m)-->())");
  // A pattern position takes a variable name, so n.x cannot stand there. The expression comes back
  // unchanged, and a caller has to ask patterns_mention whether an alias was left unapplied.
  EXPECT_EQ(substitute_variables(pattern, aliases, {}), pattern);
  EXPECT_TRUE(patterns_mention(pattern, aliases, {}));
  EXPECT_FALSE(patterns_mention(pattern, aliases, {"m"}));
  // Here m is declared by the comprehension, so the pattern refers to the local name and not to
  // the alias.
  EXPECT_FALSE(patterns_mention(expr_of("[m IN [1] WHERE exists((m)-->())]"), aliases, {}));
  AliasMap identity;
  identity.emplace("m", expr_of("m"));
  // Mapping m to itself changes nothing, so a pattern that uses m is not reported.
  EXPECT_FALSE(patterns_mention(pattern, identity, {}));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
