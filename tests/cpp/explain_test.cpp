/*
 * Checks the text that EXPLAIN prints for a query plan. Plans come either from lowering a query
 * string or from operator structs built by hand, and they go through a one-line operator printer,
 * a plain or verbose tree printer, or the full statement entry point. The sources struct supplies
 * estimates, statistics and route lines as callbacks, and the tests leave some of them unset to
 * pin the defaults. Output is compared as whole lines, so spacing and indentation are part of the
 * contract.
 */
#include "query/plan/explain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plan_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using plan_test::expr_of;
using plan_test::lowered;
using plan_test::parse_ok;
using Lines = std::vector<std::string>;

// Builds a scan with no predicates and no projection list, so its line carries just the label and
// alias. An unset label prints as *.
LogicalPlan scan(std::string alias, std::optional<std::string> label = std::nullopt) {
  return ops::NodeScan{std::move(alias), std::move(label), {}, std::nullopt};
}

// Each level adds one leading space, with the root at column zero and its input below it, so a
// plan reads from the last operator down to the scan that feeds it.
TEST(Explain, plain_tree_indents_one_space_per_level) {
  EXPECT_EQ(render_plan(scan("n")), Lines{"NodeScan label=* alias=n"});
  EXPECT_EQ(
      render_plan(lowered("MATCH (a)-->(b) RETURN b")),
      (Lines{"Project [b=b]", " Expand source=a dir=-> target=b", "  NodeScan label=* alias=a"}));
}

// Lowered queries cannot reach these lines, so the structs are filled in directly and printed one
// operator at a time, without their inputs.
TEST(Explain, operator_lines_of_the_kinds_lowering_never_builds) {
  // Covers one predicate per scalar type. The printed form drops what the type adds: float64 1.0
  // shows as 1, while the bytes 0x0a 0xff become 0x0aff and dates and timestamps keep their raw
  // number, as in date(-3).
  ops::NodeScan ns{
      "n",
      "Person",
      {PropertyPredicate::compare("age", PredicateKind::Gt, PredicateScalar::int64(30)),
       PropertyPredicate::compare("w", PredicateKind::Le, PredicateScalar::float64(1.0)),
       PropertyPredicate::compare("f", PredicateKind::Lt, PredicateScalar::float32(2.5f)),
       PropertyPredicate::compare("s", PredicateKind::Eq, PredicateScalar::utf8("a b")),
       PropertyPredicate::compare("b", PredicateKind::Ge, PredicateScalar::binary({0x0a, 0xff})),
       PropertyPredicate::compare("d", PredicateKind::Eq, PredicateScalar::date32(-3)),
       PropertyPredicate::compare("t", PredicateKind::Eq, PredicateScalar::timestamp_micros(5)),
       PropertyPredicate::is_null("x"), PropertyPredicate::is_not_null("y"),
       PropertyPredicate::in("z", {PredicateScalar::boolean(true), PredicateScalar::int32(7)})},
      std::vector<std::string>{"name", "age"}};
  // The label prints in a quoted debug form, where the quote is escaped and the line break becomes
  // \x0a. A row count given as a parameter prints as a bare ? here, not by its name.
  ops::VectorSearch vs{"n",
                       "emb",
                       "score",
                       "Do\"c\n",
                       RowCount::parameter("k"),
                       expr_of("$q"),
                       std::nullopt,
                       VectorMetric::Euclidean};
  ops::Expand ex;
  ex.source = "a";
  ex.target = "b";
  ex.rel = "r";
  ex.edge_types = std::vector<std::string>{"KNOWS", "LIKES"};
  // The two unset fields leave no trace in the line; 1 and 3 give length=1..3.
  ex.length = VarLength{std::nullopt, std::nullopt, 1, 3};
  ex.input = plan_box(scan("a"));
  struct Case {
    LogicalPlan plan;
    const char* line;
  };
  std::vector<Case> cases;
  cases.push_back({ns,
                   "NodeScan label=Person alias=n projection=[name, age] predicates=[n.age > 30, "
                   "n.w <= 1, n.f < 2.5, n.s = \"a b\", n.b >= 0x0aff, n.d = date(-3), "
                   "n.t = timestamp(5), n.x IS NULL, n.y IS NOT NULL, n.z IN [true, 7]]"});
  cases.push_back({ex, "Expand source=a edge_type=KNOWS|LIKES dir=-> rel=r target=b length=1..3"});
  cases.push_back({vs,
                   "VectorSearch label=Some(\"Do\\\"c\\x0a\") prop=emb k=? "
                   "metric=euclidean_distance => n (score=score)"});
  // An unset label prints as None in this operator, not as the * that scans use, and a literal row
  // count prints as its number.
  cases.push_back({ops::VectorSearch{"n", "emb", "s", std::nullopt, RowCount::literal(10),
                                     expr_of("$q"), std::nullopt, VectorMetric::Dot},
                   "VectorSearch label=None prop=emb k=10 metric=dot_product => n (score=s)"});
  // An empty label string prints as *, like an unset one on a scan. The flag set to true does not
  // appear in the line.
  cases.push_back(
      {ops::NodeByPropertyValue{"", "n", "k", expr_of("$v"), true, plan_box(ops::Empty{})},
       "NodeByPropertyValue label=* alias=n k=$v"});
  // Three properties meet two values: pairs are printed up to the shorter list, so c is left out.
  cases.push_back(
      {ops::NodeByPropertyTuple{
           "L", "n", {"a", "b", "c"}, {expr_of("1"), expr_of("'x'")}, plan_box(ops::Empty{})},
       "NodeByPropertyTuple label=L alias=n (a=1, b='x')"});
  cases.push_back({ops::HashJoin{{{expr_of("a.id"), expr_of("b.owner")}},
                                 expr_of("a.x > 1"),
                                 plan_box(scan("a")),
                                 plan_box(scan("b"))},
                   "HashJoin on=[(a.id, b.owner)] residual=((a.x > 1))"});
  // The trailing true selects the Anti form of the name. With no residual condition the residual
  // part is dropped altogether, unlike the hash join above.
  cases.push_back({ops::HashSemiJoin{{{expr_of("a"), expr_of("b")}},
                                     std::nullopt,
                                     plan_box(scan("a")),
                                     plan_box(scan("b")),
                                     true},
                   "AntiHashSemiJoin on=[(a, b)]"});
  // Variables print in the order {1, 0}, so b comes before a, but the edges keep their own order
  // and look up endpoints in the original list: 0 is a and 1 is b. The second edge therefore reads
  // b to a, and Direction::Both prints without an arrowhead.
  cases.push_back({ops::MultiwayJoin{{{"a", {}, "L"}, {"b", {}, std::nullopt}},
                                     {{{"KNOWS"}, 0, 1, Direction::Outgoing},
                                      {{"X", "Y"}, 1, 0, Direction::Both}},
                                     {1, 0},
                                     true},
                   "MultiwayJoin vars=[b, a:L] edges=[a-[:KNOWS]->-b, b-[:X|Y]---a]"});
  cases.push_back({ops::EdgeTypeCount{{"A", "B"}, "c"}, "EdgeTypeCount types=[A|B] => c"});
  // Without a namespace the dot before the procedure name still prints.
  cases.push_back(
      {ops::CallProcedure{std::nullopt, "f", {expr_of("1")}, {}}, "CallProcedure .f(1)"});
  // Empty sort keys and the literal count 0 are left out, so just the limit remains. Here a
  // parameter prints with its name, as $n.
  cases.push_back(
      {ops::TopN{{}, RowCount::literal(0), RowCount::parameter("n"), plan_box(scan("n"))},
       "TopN limit=$n"});
  cases.push_back({ops::Argument{}, "Argument"});
  for (const auto& c : cases) EXPECT_EQ(operator_line(c.plan), c.line);
}

// A backtick-quoted name holding a line break must not forge plan lines.
TEST(Explain, control_characters_in_names_are_escaped) {
  // The alias holds a complete fake operator line. The result must still be two entries, with line
  // break, carriage return and tab as short escapes and the 0x01 byte as \x01.
  LogicalPlan p = lowered("MATCH (`a\nProject [x=1]\r\t\x01`) RETURN 1 AS one");
  Lines lines = render_plan(p);
  EXPECT_EQ(lines,
            (Lines{"Project [one=1]", " NodeScan label=* alias=a\\nProject [x=1]\\r\\t\\x01"}));
  // Raw mode lowers the statement itself, so an unbound name surfaces as a single error line and
  // the plan passed in is not printed. The name is escaped there too. The span counts from the
  // start of the whole statement: the text before the name is 29 characters long, and the name
  // with its backticks takes 10.
  Statement st = parse_ok("EXPLAIN RAW MATCH (n) RETURN `bad\nname`");
  Lines err = explain_plan(st, LogicalPlan());
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0],
            "explain error: BindingNotFound: binding `bad\\nname` is not in scope at "
            "[29..39)");
}

// The optimized plan scans a different alias, which shows which plan was printed: raw mode lowers
// the statement afresh and skips the route callback, while plain mode prints the given plan and
// then appends the route lines.
TEST(Explain, raw_mode_shows_the_lowered_plan_without_route_lines) {
  ExplainSources sources;
  sources.route_lines = [](const LogicalPlan&, Lines& out) { out.push_back("# route: x"); };
  LogicalPlan optimized = scan("other");
  Statement raw = parse_ok("EXPLAIN RAW MATCH (n) RETURN n");
  EXPECT_EQ(explain_plan(raw, optimized, sources),
            (Lines{"Project [n=n]", " NodeScan label=* alias=n"}));
  Statement plain = parse_ok("EXPLAIN MATCH (n) RETURN n");
  EXPECT_EQ(explain_plan(plain, optimized, sources),
            (Lines{"NodeScan label=* alias=other", "# route: x"}));
  // A lowering failure replaces the output and does not fall back to the optimized plan.
  Statement bad = parse_ok("EXPLAIN RAW RETURN z");
  EXPECT_EQ(explain_plan(bad, optimized, sources),
            (Lines{"explain error: BindingNotFound: binding `z` is not in scope at [19..20)"}));
}

TEST(Explain, verbose_mode_annotates_estimates_and_missing_statistics) {
  Statement st = parse_ok("EXPLAIN VERBOSE MATCH (a:A), (b) WHERE a.k = b.k RETURN a");
  LogicalPlan plan = lowered("MATCH (a:A), (b) WHERE a.k = b.k RETURN a");
  // Without any source every estimate is 0 and no label has statistics.
  EXPECT_EQ(explain_plan(st, plan),
            (Lines{"# Estimated rows: 0", "# Estimated total work: 0", "Project [a=a] (est=0)",
                   " Filter ((a.k = b.k)) [join candidate] (est=0)", "  CrossProduct (est=0)",
                   "   NodeScan label=A alias=a (est=0, no stats)",
                   "   NodeScan label=* alias=b (est=0, no stats)"}));
  ExplainSources sources;
  sources.label_has_stats = [](std::string_view l) { return l == "A"; };
  // Estimates for the top three only: the rest count as 0.
  sources.estimate = [](const LogicalPlan&) {
    // The nested estimates line up with Project, Filter and CrossProduct, and the scans below have
    // none. Rows show as 2.5 to 3, 0.4 to 1 and -3 to 0. The total of 3 agrees with 2.5 + 0.4 =
    // 2.9 rounded once at the end; adding the displayed figures would give 4.
    return ExplainEstimate{2.5, {ExplainEstimate{0.4, {ExplainEstimate{-3, {}}}}}};
  };
  EXPECT_EQ(explain_plan(st, plan, sources),
            (Lines{"# Estimated rows: 3", "# Estimated total work: 3", "Project [a=a] (est=3)",
                   " Filter ((a.k = b.k)) [join candidate] (est=1)", "  CrossProduct (est=0)",
                   "   NodeScan label=A alias=a (est=0)",
                   "   NodeScan label=* alias=b (est=0, no stats)"}));
}

// The mark needs an equality whose two sides draw on different inputs of the cross product, in
// either order. Two properties of one alias, a constant side, or an inequality do not qualify.
TEST(Explain, join_candidate_needs_each_side_from_one_input) {
  struct Case {
    const char* query;
    bool candidate;
  };
  const std::vector<Case> cases = {
      {"MATCH (a), (b) WHERE b.k = a.k RETURN a", true},
      {"MATCH (a), (b) WHERE a.k = a.j RETURN a", false},
      {"MATCH (a), (b) WHERE a.k = 1 RETURN a", false},
      {"MATCH (a), (b) WHERE a.k < b.k RETURN a", false},
  };
  for (const auto& c : cases) {
    // Two header lines come first and then Project, so the Filter is at index 3. Empty sources are
    // enough, since the mark depends on the plan alone.
    Lines lines = render_plan_verbose(lowered(c.query), {});
    EXPECT_EQ(lines[3].find("[join candidate]") != std::string::npos, c.candidate) << c.query;
  }
}

// The operator under test is the root, so its line is at index 2, right after the two header
// lines.
TEST(Explain, statistics_test_per_operator) {
  ExplainSources s;
  s.label_has_stats = [](std::string_view l) { return l == "A"; };
  s.edge_type_has_stats = [](std::string_view t) { return t == "T"; };
  // A node count of zero means that a lookup without a label has no statistics to go by, so the
  // empty-label case below is marked. NodeById with an unset label is not marked, even with this
  // count.
  s.total_node_count = [] { return uint64_t{0}; };
  struct Case {
    LogicalPlan plan;
    bool no_stats;
  };
  ops::Expand with_types;
  // One known type in the list is enough: U is unknown but T is not, so no mark appears.
  with_types.edge_types = std::vector<std::string>{"U", "T"};
  with_types.input = plan_box(ops::Empty{});
  ops::Expand unknown_types = with_types;
  unknown_types.edge_types = std::vector<std::string>{"U"};
  ops::Expand any_type = with_types;
  // An unset type list and an empty one differ: unset is not marked, while an empty list holds no
  // type with statistics and is.
  any_type.edge_types.reset();
  ops::Expand empty_types = with_types;
  empty_types.edge_types = std::vector<std::string>{};
  std::vector<Case> cases;
  cases.push_back({ops::NodeById{"n", std::nullopt, expr_of("1"), plan_box(ops::Empty{})}, false});
  cases.push_back({ops::NodeById{"n", "B", expr_of("1"), plan_box(ops::Empty{})}, true});
  cases.push_back(
      {ops::NodeByPropertyValue{"", "n", "k", expr_of("1"), false, plan_box(ops::Empty{})}, true});
  cases.push_back(
      {ops::NodeByPropertyValue{"A", "n", "k", expr_of("1"), false, plan_box(ops::Empty{})},
       false});
  cases.push_back({with_types, false});
  cases.push_back({unknown_types, true});
  cases.push_back({any_type, false});
  cases.push_back({empty_types, true});
  for (const auto& c : cases) {
    Lines lines = render_plan_verbose(c.plan, s);
    EXPECT_EQ(lines[2].find(", no stats") != std::string::npos, c.no_stats) << lines[2];
  }
}

TEST(Explain, estimates_round_for_display) {
  struct Case {
    double rows;
    uint64_t shown;
  };
  const std::vector<Case> cases = {
      {0.4, 1},
      {2.5, 3},
      {2.49, 2},
      {-3, 0},
      {0, 0},
      {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), 0},
      {1e30, 18446744073709551615ull},
  };
  for (const auto& c : cases) EXPECT_EQ(display_rows(c.rows), c.shown) << c.rows;
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
