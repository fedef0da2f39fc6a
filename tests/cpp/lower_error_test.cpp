// Lowering errors: every query of the tables fails with its kind, its exact
// message and its span.
#include "query/plan/lower_error.h"

#include <gtest/gtest.h>

#include "core/text_format.h"
#include "plan_test_util.h"
#include "query/plan/lower.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

namespace t = lower_text;
using K = LowerErrorKind;

// A query and its error. The span is the `nth` occurrence of `at` in the
// query; `at` null means the whole query.
struct Rejected {
  const char* query;
  K kind;
  // Owned text, because fill() builds many of the expected messages at run time.
  std::string message;
  const char* at;
  // Counts from zero, so 1 means the second occurrence.
  int nth = 0;
};

// Gives the half-open byte range of the marked text. For "UNWIND [1] AS x UNWIND [2] AS x RETURN
// x" with at "x" and nth 1, the first x is at 14 and the second at 30, so the span is [30..31).
Span span_of(const Rejected& c) {
  std::string_view q(c.query);
  if (c.at == nullptr) return Span{0, q.size()};
  size_t pos = q.find(c.at);
  // This is a plain, case-sensitive substring search, so letters inside words count as well.
  // Stopping at npos matters: npos + 1 wraps to 0 and the search would start over from the front.
  for (int i = 0; i < c.nth && pos != std::string_view::npos; ++i) pos = q.find(c.at, pos + 1);
  // Tells a mistyped marker in a table apart from a wrong span reported by lowering.
  EXPECT_NE(pos, std::string_view::npos) << c.query << " has no " << c.at;
  return Span{pos, pos + std::string_view(c.at).size()};
}

void expect_rejected(const std::vector<Rejected>& cases) {
  for (const auto& c : cases) {
    // Rows must be valid syntax, since the errors under test come from lowering and not from the
    // parser.
    Statement st = plan_test::parse_ok(c.query);
    auto plan = lower_statement(st, true);
    if (plan) {
      // Records the failure and moves on, so one query that lowers does not hide the remaining
      // rows, and error() is not read on a result that holds a plan.
      ADD_FAILURE() << c.query << " lowered";
      continue;
    }
    const LowerError& e = plan.error();
    // Kind, message and span are checked separately and without stopping, so a row that is wrong
    // in several ways shows all of them at once.
    EXPECT_EQ(e.kind, c.kind) << c.query << ": " << e.to_string();
    EXPECT_EQ(e.message, c.message) << c.query;
    EXPECT_EQ(e.span, span_of(c)) << c.query << ": " << e.to_string();
  }
}

// These helpers fill the message templates of lower_text, so the tables follow a change of
// wording. They therefore prove which message is chosen and with which arguments, not how it
// reads.
std::string bound(const char* name) { return fill(t::kAlreadyBound, {name}); }
std::string unbound(const char* name) { return fill(t::kNotInScope, {name}); }
std::string schema(std::string_view what) { return fill(t::kSchemaCommand, {what}); }
// A std::string_view does not convert to std::string implicitly, so the templates without
// placeholders need this step to fit Rejected::message.
std::string str(std::string_view s) { return std::string(s); }

TEST(LowerErrorText, display_form_names_kind_message_and_span) {
  LowerError e{unbound("x"), Span{9, 10}, K::BindingNotFound};
  // The text is spelled out here instead of coming from the template, so this line pins the
  // wording itself, along with the half-open form of the span.
  EXPECT_EQ(e.to_string(), "BindingNotFound: binding `x` is not in scope at [9..10)");
  LowerError u{"m", Span{0, 3}, K::InvalidUnion};
  EXPECT_EQ(u.to_string(), "InvalidUnion: m at [0..3)");
}

TEST(LowerErrors, statements_and_clause_sequences) {
  // Union columns are compared by name and in order, so "x, y" against "y, x" fails, and the span
  // is the later branch. A branch without rows is blamed on the whole query, including a leading
  // EXPLAIN. In the list comprehension row, y is local to the brackets and only z is unbound. When
  // both sides of a union are schema commands, the first one is reported.
  expect_rejected({
      {"MATCH (n) RETURN n.a AS a UNION MATCH (m) RETURN m.a AS b", K::InvalidUnion,
       fill(t::kUnionColumns, {"a", "b"}), "MATCH (m) RETURN m.a AS b"},
      {"RETURN 1 AS x, 2 AS y UNION RETURN 1 AS y, 2 AS x", K::InvalidUnion,
       fill(t::kUnionColumns, {"x, y", "y, x"}), "RETURN 1 AS y, 2 AS x"},
      {"RETURN 1 AS x UNION ALL CREATE (n:L)", K::InvalidUnion, str(t::kUnionRows), nullptr},
      {"EXPLAIN RETURN 1 AS x UNION ALL CREATE (n:L)", K::InvalidUnion, str(t::kUnionRows),
       nullptr},
      {"SET n.a = 1", K::InvalidPattern, str(t::kNeedsInput), "SET n.a = 1"},
      {"REMOVE n.a", K::InvalidPattern, str(t::kNeedsInput), "REMOVE n.a"},
      {"DETACH DELETE n", K::InvalidPattern, str(t::kNeedsInput), "DETACH DELETE n"},
      {"MATCH (n) CALL db.labels() YIELD label RETURN label", K::InvalidPattern, str(t::kCallFirst),
       "CALL db.labels() YIELD label"},
      {"CALL db.labels() YIELD label AS x, label AS x", K::DoubleBinding, bound("x"), nullptr},
      {"UNWIND [1] AS x UNWIND [2] AS x RETURN x", K::DoubleBinding, bound("x"), "x", 1},
      {"UNWIND [y] AS x RETURN x", K::BindingNotFound, unbound("y"), "y"},
      {"RETURN [y IN [1, 2] WHERE y > 0 | y] AS l, z", K::BindingNotFound, unbound("z"), "z"},
      {"MATCH (n) CREATE INDEX ON :Person(name)", K::UnsupportedFeature,
       schema(t::kCreateIndexName), "CREATE INDEX ON :Person(name)"},
      {"MATCH (n) CREATE VECTOR INDEX emb ON :Doc(e) METRIC cosine DIMENSION 3",
       K::UnsupportedFeature, schema(t::kCreateVectorIndexName),
       "CREATE VECTOR INDEX emb ON :Doc(e) METRIC cosine DIMENSION 3"},
      {"MATCH (n) CREATE FULLTEXT INDEX docs ON :Doc(title)", K::UnsupportedFeature,
       schema(t::kCreateFulltextIndexName), "CREATE FULLTEXT INDEX docs ON :Doc(title)"},
      {"MATCH (n) DROP VECTOR INDEX emb", K::UnsupportedFeature, schema(t::kDropVectorIndexName),
       "DROP VECTOR INDEX emb"},
      {"MATCH (n) DROP INDEX docs", K::UnsupportedFeature, schema(t::kDropIndexName),
       "DROP INDEX docs"},
      {"MATCH (n) CREATE CONSTRAINT ON (p:Person) ASSERT p.email IS UNIQUE", K::UnsupportedFeature,
       schema(t::kCreateConstraintName),
       "CREATE CONSTRAINT ON (p:Person) ASSERT p.email IS UNIQUE"},
      {"MATCH (n) SHOW INDEXES", K::UnsupportedFeature, schema(t::kShowName), "SHOW INDEXES"},
      {"CREATE INDEX ON :Person(name) UNION CREATE INDEX ON :Person(age)", K::UnsupportedFeature,
       schema(t::kCreateIndexName), "CREATE INDEX ON :Person(name)"},
  });
}

// RETURN * columns are compared once the star is expanded.
TEST(LowerErrors, union_of_star_returns_compares_expanded_columns) {
  // The star stands for the names in scope, so the first row compares a with b although both
  // branches read RETURN *. In the last row, RETURN *, x AS z expands to the columns x and z,
  // which the message lists against y.
  expect_rejected({
      {"MATCH (a) RETURN * UNION MATCH (b) RETURN *", K::InvalidUnion,
       fill(t::kUnionColumns, {"a", "b"}), "MATCH (b) RETURN *"},
      {"UNWIND [1] AS x RETURN * UNION RETURN 1 AS y", K::InvalidUnion,
       fill(t::kUnionColumns, {"x", "y"}), "RETURN 1 AS y"},
      {"RETURN 1 AS y UNION ALL UNWIND [1] AS x RETURN *, x AS z", K::InvalidUnion,
       fill(t::kUnionColumns, {"y", "x, z"}), "UNWIND [1] AS x RETURN *, x AS z"},
  });
  // The counterpart that must lower: both stars expand to the single column a. One more leading
  // space means one level deeper, so the Projects are the two children of UnionAll, in branch
  // order, and an UNWIND with nothing before it reads from Empty.
  EXPECT_EQ(plan_test::raw_plan("MATCH (a) RETURN * UNION ALL UNWIND [1] AS a RETURN *"),
            "UnionAll\n"
            " Project [a=a]\n"
            "  NodeScan label=* alias=a\n"
            " Project [a=a]\n"
            "  Unwind list=[1] alias=a\n"
            "   Empty");
}

TEST(LowerErrors, projections_and_aggregates) {
  // A star needs at least one named binding, and anonymous nodes give none. WITH replaces the
  // scope, and its own WHERE already sees only the new names, so n is gone after WITH n AS m. SKIP
  // and LIMIT refuse even a variable in scope; SKIP is reported before LIMIT, and in the last row
  // the LIMIT error wins over the wrong argument count of sum. Messages keep the function name as
  // the query spells it, as with MIN.
  expect_rejected({
      {"RETURN *", K::InvalidPattern, str(t::kStarEmpty), "*"},
      {"MATCH ()-->() RETURN *", K::InvalidPattern, str(t::kStarEmpty), "*"},
      {"MATCH (n) RETURN * AS everything", K::InvalidPattern, str(t::kStarAlias),
       "* AS everything"},
      {"RETURN 1 AS x SKIP -1", K::InvalidPattern, str(t::kSkipLimit), "-1"},
      {"RETURN 1 AS x LIMIT 1.5", K::InvalidPattern, str(t::kSkipLimit), "1.5"},
      {"WITH 1 AS x RETURN x LIMIT x", K::InvalidPattern, str(t::kSkipLimit), "x", 2},
      {"RETURN 1 AS x SKIP 'a' LIMIT -1", K::InvalidPattern, str(t::kSkipLimit), "'a'"},
      {"MATCH (node) WITH node.k AS k RETURN node", K::BindingNotFound, unbound("node"), "node", 2},
      {"MATCH (n) WITH n AS m WHERE n.x > 1 RETURN m", K::BindingNotFound, unbound("n"), "n", 2},
      {"MATCH (n) RETURN size([(n)-->(m) | m])", K::UnsupportedFeature,
       str(t::kNestedComprehension), "[(n)-->(m) | m]"},
      {"MATCH (n) RETURN count(n, n)", K::InvalidPattern, str(t::kCountArity), "count(n, n)"},
      {"MATCH (n) RETURN percentileCont(n.x)", K::InvalidPattern,
       fill(t::kTwoArguments, {"percentileCont"}), "percentileCont(n.x)"},
      {"MATCH (n) RETURN avg()", K::InvalidPattern, fill(t::kOneArgument, {"avg"}), "avg()"},
      {"MATCH (n) RETURN MIN(n, n) AS m", K::InvalidPattern, fill(t::kOneArgument, {"MIN"}),
       "MIN(n, n)"},
      {"MATCH (n) RETURN n.a AS a ORDER BY a LIMIT 1 + sum(n, 1)", K::InvalidPattern,
       str(t::kSkipLimit), "1 + sum(n, 1)"},
  });
}

TEST(LowerErrors, updating_clauses) {
  // CREATE wants a label on a new node and, on a relationship, exactly one type, a direction and
  // no length. Those relationship errors span the whole arrow with its dashes, while a variable
  // bound twice spans just the second r, even when the two uses are in separate patterns of one
  // clause. Unbound names are caught on the target of SET, REMOVE and DELETE, on the value side of
  // SET, and in the list of FOREACH.
  expect_rejected({
      {"CREATE (n)", K::InvalidPattern, str(t::kCreateNodeLabel), "(n)"},
      {"CREATE (a:A)-[:R|S]->(b:B)", K::InvalidPattern, str(t::kCreateRelType), "-[:R|S]->"},
      {"CREATE (a:A)-[]->(b:B)", K::InvalidPattern, str(t::kCreateRelType), "-[]->"},
      {"CREATE (a:A)-[:R]-(b:B)", K::InvalidPattern, str(t::kCreateRelDirection), "-[:R]-"},
      {"CREATE (a:A)-[:R*2]->(b:B)", K::InvalidPattern, str(t::kCreateVarLength), "-[:R*2]->"},
      {"CREATE (a:A)-[:R]->(b)", K::InvalidPattern, str(t::kCreateNodeLabel), "(b)"},
      {"CREATE (a:A)-[r:R]->(b:B), (c:C)-[r:R]->(d:D)", K::DoubleBinding, bound("r"), "r", 1},
      {"CREATE p = (a:A)", K::UnsupportedFeature, str(t::kCreatePath), "p = (a:A)"},
      {"MERGE p = (a:A)", K::UnsupportedFeature, str(t::kMergePath), "p = (a:A)"},
      {"MERGE (a:A) ON CREATE SET b.x = 1", K::BindingNotFound, unbound("b"), "b"},
      {"MATCH (n) SET m.x = 1", K::BindingNotFound, unbound("m"), "m"},
      {"MATCH (n) SET n.x = m.y", K::BindingNotFound, unbound("m"), "m"},
      {"MATCH (n) SET m += {a: 1}", K::BindingNotFound, unbound("m"), "m"},
      {"MATCH (n) SET m:L", K::BindingNotFound, unbound("m"), "m"},
      {"MATCH (n) REMOVE m:L", K::BindingNotFound, unbound("m"), "m"},
      {"MATCH (n) REMOVE m.x", K::BindingNotFound, unbound("m"), "m"},
      {"MATCH (n) DELETE n, m", K::BindingNotFound, unbound("m"), "m"},
      {"FOREACH (x IN l | CREATE (:A))", K::BindingNotFound, unbound("l"), "l"},
      {"FOREACH (x IN [1] | MATCH (n) SET n.x = x)", K::UnsupportedFeature, str(t::kForeachBody),
       "MATCH (n)"},
  });
}

TEST(LowerErrors, match_clauses_shortest_paths_and_subqueries) {
  // shortestPath needs a fixed upper hop bound, a path variable, and both ends named and bound by
  // an earlier MATCH; if neither end is bound, the source is reported. There nth is 1 because the
  // first "a" is inside the word shortestPath. The span for a missing path variable ends before
  // the last closing parenthesis, so the marker leaves it out. In a CALL subquery the leading WITH
  // may only list bound variables: renaming, WHERE and DISTINCT are refused, and an unbound import
  // is InvalidPattern, not BindingNotFound.
  expect_rejected({
      {"MATCH p = (a)-->(b), p = (c)-->(d) RETURN p", K::DoubleBinding, bound("p"), "p", 1},
      {"MATCH (a), (b) MATCH p = shortestPath((a)-[*]-(b)) RETURN p", K::UnsupportedFeature,
       str(t::kShortestBound), "-[*]-"},
      {"MATCH (a), (b) MATCH p = shortestPath((a)-[*2..]-(b)) RETURN p", K::UnsupportedFeature,
       str(t::kShortestBound), "-[*2..]-"},
      {"MATCH (a), (b) MATCH p = shortestPath((a)-[*..$m]-(b)) RETURN p", K::UnsupportedFeature,
       str(t::kShortestBound), "-[*..$m]-"},
      {"MATCH (a), (b) MATCH p = shortestPath((a)-[:R]-(b)) RETURN p", K::UnsupportedFeature,
       str(t::kShortestBound), "-[:R]-"},
      {"MATCH (a) MATCH p = shortestPath((a)-[*..5]-(b)) RETURN p", K::UnsupportedFeature,
       fill(t::kShortestEndpoint, {"b"}), "b"},
      {"MATCH p = shortestPath((a)-[*..5]-(b)) RETURN p", K::UnsupportedFeature,
       fill(t::kShortestEndpoint, {"a"}), "a", 1},
      {"MATCH (a), (b) MATCH shortestPath((a)-[*..5]-(b)) RETURN a", K::UnsupportedFeature,
       str(t::kShortestNoPath), "shortestPath((a)-[*..5]-(b)"},
      {"MATCH (a), (b) MATCH p = shortestPath(()-[*..5]-(b)) RETURN p", K::UnsupportedFeature,
       str(t::kShortestSource), "()"},
      {"MATCH (a), (b) MATCH p = shortestPath((a)-[*..5]-()) RETURN p", K::UnsupportedFeature,
       str(t::kShortestTarget), "()"},
      {"MATCH (a), (b) MATCH p = shortestPath((a)-[*..5]-(b)), p = (a) RETURN p", K::DoubleBinding,
       bound("p"), "p", 1},
      {"MATCH (a), (b) MATCH p = (a) MATCH p = shortestPath((a)-[*..5]-(b)) RETURN p",
       K::DoubleBinding, bound("p"), "p", 1},
      {"MATCH (n) WHERE m.x = 1 RETURN n", K::BindingNotFound, unbound("m"), "m"},
      {"MATCH (n) CALL { WITH n AS m RETURN m } RETURN m", K::UnsupportedFeature,
       str(t::kImportingWith), "WITH n AS m"},
      {"MATCH (n) CALL { WITH n WHERE n.x > 1 RETURN n AS k } RETURN k", K::UnsupportedFeature,
       str(t::kImportingWith), "WITH n WHERE n.x > 1"},
      {"MATCH (n) CALL { WITH DISTINCT n RETURN n AS k } RETURN k", K::UnsupportedFeature,
       str(t::kImportingWith), "WITH DISTINCT n"},
      {"MATCH (n) CALL { WITH n, x RETURN n AS k } RETURN k", K::InvalidPattern,
       str(t::kImportUnbound), "WITH n, x"},
      {"MATCH (n) CALL { WITH n MATCH (n)-->(m) RETURN m UNION RETURN n AS m } RETURN m",
       K::UnsupportedFeature, str(t::kCorrelatedUnion),
       "CALL { WITH n MATCH (n)-->(m) RETURN m UNION RETURN n AS m }"},
      {"MATCH (n) CALL { WITH n MATCH (n)-->(m) } RETURN m", K::BindingNotFound, unbound("m"), "m",
       1},
      {"CALL { MATCH (n) RETURN n } RETURN m", K::BindingNotFound, unbound("m"), "m"},
  });
}

TEST(LowerErrors, match_patterns) {
  // A parameter in place of a property map is refused in each position: on a new node, on a
  // relationship, on a node that is already bound and in a WHERE pattern. A lookup by _id fails
  // both without a label and with A|B, as neither names a single label. Reusing a relationship
  // variable is an error within one pattern and across MATCH clauses, and the span covers the
  // whole second arrow, unlike in CREATE, where it covers only the name.
  expect_rejected({
      {"MATCH (n $p) RETURN n", K::UnsupportedFeature, str(t::kParamSpread), "$p"},
      {"MATCH (a)-->(b $p) RETURN b", K::UnsupportedFeature, str(t::kParamSpread), "$p"},
      {"MATCH (a)-[r $p]->(b) RETURN b", K::UnsupportedFeature, str(t::kParamSpread), "$p"},
      {"MATCH (a) MATCH (a $p)-->(b) RETURN b", K::UnsupportedFeature, str(t::kParamSpread), "$p"},
      {"MATCH (n {_id: 1}) RETURN n", K::UnsupportedFeature, str(t::kIdLookupLabel),
       "(n {_id: 1})"},
      {"MATCH (n:A|B {_id: 1}) RETURN n", K::UnsupportedFeature, str(t::kIdLookupLabel),
       "(n:A|B {_id: 1})"},
      {"MATCH (a)-[r]->(b)-[r]->(c) RETURN a", K::DoubleBinding, bound("r"), "-[r]->", 1},
      {"MATCH (a)-[r]->(b) MATCH (c)-[r]->(d) RETURN a", K::DoubleBinding, bound("r"), "-[r]->", 1},
      {"OPTIONAL MATCH (a)-->(b:X|Y) RETURN b", K::UnsupportedFeature, str(t::kOptionalDisjunction),
       "(b:X|Y)"},
      {"MATCH (a) WHERE (a)-->(b $p) RETURN a", K::UnsupportedFeature, str(t::kParamSpread), "$p"},
  });
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
