// Golden plans of the lowering, one table per area: each row is a query and
// the EXPLAIN RAW text of the plan it lowers to.
#include "query/plan/lower.h"

#include <gtest/gtest.h>

#include "plan_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using plan_test::expect_plans;
using plan_test::GoldenPlan;

// Plan text puts the last operator on top and indents its inputs one space deeper, so it reads
// bottom up in clause order. A query that starts without a scan or procedure call stands on Empty,
// and a statement that ends in a write is topped by a single DiscardResult.
TEST(LowerStatement, clause_sequences_unions_and_procedure_calls) {
  // UNION chains nest to the left: in the three-branch case UnionAll becomes the first input of
  // Union, and the one Distinct on top removes duplicates across all three branches. A leading
  // CALL subquery is used directly as the input, with no Apply or CrossProduct above Empty.
  expect_plans({
      {"UNWIND [1, 2] AS x RETURN x",
       "Project [x=x]\n"
       " Unwind list=[1, 2] alias=x\n"
       "  Empty"},
      {"MATCH (n) SET n.a = 1",
       "DiscardResult\n"
       " Set [n.a = 1]\n"
       "  NodeScan label=* alias=n"},
      {"CREATE (n:L) SET n.a = 1",
       "DiscardResult\n"
       " Set [n.a = 1]\n"
       "  Create [(n:L)]\n"
       "   Empty"},
      {"RETURN 1 AS x UNION ALL RETURN 2 AS x",
       "UnionAll\n"
       " Project [x=1]\n"
       "  Empty\n"
       " Project [x=2]\n"
       "  Empty"},
      {"RETURN 1 AS x UNION RETURN 2 AS x",
       "Distinct\n"
       " Union\n"
       "  Project [x=1]\n"
       "   Empty\n"
       "  Project [x=2]\n"
       "   Empty"},
      {"RETURN 1 AS x UNION ALL RETURN 2 AS x UNION RETURN 3 AS x",
       "Distinct\n"
       " Union\n"
       "  UnionAll\n"
       "   Project [x=1]\n"
       "    Empty\n"
       "   Project [x=2]\n"
       "    Empty\n"
       "  Project [x=3]\n"
       "   Empty"},
      {"CALL db.labels() YIELD label AS l RETURN l",
       "Project [l=l]\n"
       " CallProcedure db.labels() YIELD l"},
      {"CALL db.index.vector.queryNodes('idx', 3, $v) YIELD node, score",
       "CallProcedure db.index.vector.queryNodes('idx', 3, $v) YIELD node, score"},
      {"CALL { CALL db.labels() YIELD label RETURN label } RETURN label",
       "Project [label=label]\n"
       " Project [label=label]\n"
       "  CallProcedure db.labels() YIELD label"},
  });
}

// The second argument of lower_statement asks for the result of a write to be discarded; it must
// leave a statement that returns rows alone.
TEST(LowerStatement, write_plans_are_discarded_only_when_asked) {
  const Statement st = plan_test::parse_ok("MATCH (n) SET n.a = 1");
  // With false the root stays the Set itself, while the table above expects the same query under
  // DiscardResult.
  auto kept = lower_statement(st, false);
  // ASSERT ends the test here on a failed lowering, because the next line dereferences the result.
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->tag(), PlanKind::Set);
  // The opposite case: the flag is on, but the query ends in RETURN. It also strings together
  // LIMIT, SKIP 0, UNWIND and a WITH ... WHERE, though only success and the root operator are
  // checked.
  auto read = lower_statement(plan_test::parse_ok("MATCH (n) WITH n LIMIT 1 MATCH (n)-->(m) "
                                                  "WITH m SKIP 0 UNWIND [1] AS x WITH x WHERE "
                                                  "x > 0 RETURN x"),
                              true);
  ASSERT_TRUE(read.has_value());
  // A DiscardResult root here would mean that the flag threw away the rows of a read.
  EXPECT_EQ(read->tag(), PlanKind::Project);
}

// A statement that ends in a CALL subquery takes its answer from the body of that subquery, so the
// test has to look inside the braces. A bare procedure call counts as returning rows even without
// YIELD or RETURN.
TEST(LowerStatement, rows_test_follows_nested_subqueries) {
  struct Case {
    const char* query;
    bool rows;
  };
  // The UNION case differs from the one before it only by a CREATE branch, and that turns true
  // into false: one branch that returns rows is not enough.
  const std::vector<Case> cases = {
      {"RETURN 1 AS x", true},
      {"CALL db.labels()", true},
      {"CREATE (n:L)", false},
      {"CALL { RETURN 1 AS x }", true},
      {"CALL { RETURN 1 AS x UNION CREATE (n:L) }", false},
      {"CALL { CREATE (n:L) }", false},
  };
  for (const auto& c : cases) {
    Statement st = plan_test::parse_ok(c.query);
    // The answer comes from the parsed clauses alone, so no plan is lowered here. EXPECT lets the
    // loop go on after a mismatch, and the query in the message tells which case failed.
    EXPECT_EQ(statement_returns_rows(st.clauses), c.rows) << c.query;
  }
}

// The sort normally sits below the projection, so its keys are rewritten from the alias to the
// source expression, k to n.k. DISTINCT with LIMIT is the exception: the slice must follow
// deduplication. For values 1, 1, 2, 3 and LIMIT 3, slicing first would leave only 1 and 2 instead
// of 1, 2, 3. Without LIMIT the sort goes back below, so ProjectDistinct has to keep the order of
// its input.
TEST(LowerProjection, ordering_slicing_and_aggregation) {
  // Each aggregate call moves into an Aggregate slot and the Project above rebuilds the
  // expression, so count(*) + 1 becomes __agg0 + 1. The other returned items become group keys;
  // ORDER BY a then stays a, because Aggregate already outputs that column. SKIP 0 alone adds no
  // TopN. A WHERE after WITH filters above the projection, where m exists and n no longer does.
  expect_plans({
      {"MATCH (n) RETURN n.k AS k ORDER BY k",
       "Project [k=n.k]\n"
       " TopN keys=[n.k ASC]\n"
       "  NodeScan label=* alias=n"},
      {"MATCH (n) RETURN DISTINCT n.k AS k ORDER BY k LIMIT 3",
       "TopN keys=[k ASC] limit=3\n"
       " ProjectDistinct [k=n.k]\n"
       "  NodeScan label=* alias=n"},
      {"MATCH (n) RETURN DISTINCT n.k AS k ORDER BY k",
       "ProjectDistinct [k=n.k]\n"
       " TopN keys=[n.k ASC]\n"
       "  NodeScan label=* alias=n"},
      {"MATCH (n) RETURN n.k, count(*)",
       "Project [n.k=n.k, count(*)=__agg0]\n"
       " Aggregate group=[n.k=n.k] aggs=[__agg0=count(*)]\n"
       "  NodeScan label=* alias=n"},
      {"MATCH (n) RETURN count(*) + 1 AS c",
       "Project [c=(__agg0 + 1)]\n"
       " Aggregate aggs=[__agg0=count(*)]\n"
       "  NodeScan label=* alias=n"},
      {"MATCH (n) RETURN n.a AS a, count(*) AS c ORDER BY c DESC LIMIT 5",
       "Project [a=a, c=__agg0]\n"
       " TopN keys=[__agg0 DESC] limit=5\n"
       "  Aggregate group=[a=n.a] aggs=[__agg0=count(*)]\n"
       "   NodeScan label=* alias=n"},
      {"MATCH (n) RETURN n.a AS a, count(*) AS c ORDER BY a",
       "Project [a=a, c=__agg0]\n"
       " TopN keys=[a ASC]\n"
       "  Aggregate group=[a=n.a] aggs=[__agg0=count(*)]\n"
       "   NodeScan label=* alias=n"},
      {"MATCH (n) RETURN DISTINCT count(*) AS c LIMIT 1",
       "ProjectDistinct [c=__agg0]\n"
       " TopN limit=1\n"
       "  Aggregate aggs=[__agg0=count(*)]\n"
       "   NodeScan label=* alias=n"},
      {"RETURN 1 AS one SKIP 0", "Project [one=1]\n Empty"},
      {"UNWIND [1] AS x RETURN x SKIP 1 LIMIT 2",
       "Project [x=x]\n"
       " TopN skip=1 limit=2\n"
       "  Unwind list=[1] alias=x\n"
       "   Empty"},
      {"UNWIND [1] AS x RETURN x SKIP $s LIMIT $n",
       "Project [x=x]\n"
       " TopN skip=$s limit=$n\n"
       "  Unwind list=[1] alias=x\n"
       "   Empty"},
      {"MATCH (n) WITH n AS m WHERE m.x > 1 RETURN m",
       "Project [m=m]\n"
       " Filter ((m.x > 1))\n"
       "  Project [m=n]\n"
       "   NodeScan label=* alias=n"},
  });
}

// RETURN * lists the names the query wrote and leaves out generated ones. A plain unnamed hop gets
// no relationship name at all, but a named path needs one for every element so that __path can
// refer to it. The (keep) projection adds p without dropping a, which the top Project still reads.
TEST(LowerProjection, star_and_pattern_comprehensions) {
  // A pattern comprehension becomes a PatternList with two inputs: first the rows to extend, then
  // the pattern plan, which starts from an Argument carrying the bound n. Its WHERE stays in the
  // second input, so it trims the list and not the rows. Two comprehensions nest, with __pc0
  // computed below __pc1.
  expect_plans({
      {"MATCH (a)-->() RETURN *",
       "Project [a=a]\n"
       " Expand source=a dir=-> target=__anon0\n"
       "  NodeScan label=* alias=a"},
      // Unnamed elements of a named path get internal names, not columns.
      {"MATCH p = (a)-->() RETURN *",
       "Project [a=a, p=p]\n"
       " Project [p=__path(a,  anon0,  anon1)] (keep)\n"
       "  Expand source=a dir=-> rel= anon0 target= anon1\n"
       "   NodeScan label=* alias=a"},
      {"UNWIND [1] AS x RETURN *, x AS y",
       "Project [x=x, y=x]\n"
       " Unwind list=[1] alias=x\n"
       "  Empty"},
      {"MATCH (n) RETURN [(n)-->(m) | m.name]",
       "Project [__pc0=__pc0]\n"
       " PatternList alias=__pc0 projection=m.name\n"
       "  NodeScan label=* alias=n\n"
       "  Expand source=n dir=-> target=m\n"
       "   Argument bindings=[n]"},
      {"MATCH (n) RETURN [(n)-->(m) WHERE m.x > 1 | m.name] AS a, [(n)<--(k) | k] AS b",
       "Project [a=__pc0, b=__pc1]\n"
       " PatternList alias=__pc1 projection=k\n"
       "  PatternList alias=__pc0 projection=m.name\n"
       "   NodeScan label=* alias=n\n"
       "   Filter ((m.x > 1))\n"
       "    Expand source=n dir=-> target=m\n"
       "     Argument bindings=[n]\n"
       "  Expand source=n dir=<- target=k\n"
       "   Argument bindings=[n]"},
  });
}

// ORDER BY names a projection alias inside forms a plain substitution used
// to skip: the sort below the projection must read the aliased expression.
TEST(LowerProjection, order_by_alias_is_substituted_inside_every_form) {
  // In the comprehension case only the middle k of [k IN k | k] changes, since the other two name
  // the local variable. In the exists case the lower projection is a (keep) one, so n is still in
  // the row during the sort and the top Project has to narrow it to k.
  expect_plans({
      {"MATCH (n) RETURN n.k AS k ORDER BY k STARTS WITH 'a'",
       "Project [k=n.k]\n"
       " TopN keys=[(n.k STARTS WITH 'a') ASC]\n"
       "  NodeScan label=* alias=n"},
      {"MATCH (n) RETURN n.k AS k ORDER BY CASE WHEN k > 1 THEN [k][0] ELSE {v: k[1..2]} END",
       "Project [k=n.k]\n"
       " TopN keys=[CASE WHEN (n.k > 1) THEN [n.k][0] ELSE {v: n.k[1..2]} END ASC]\n"
       "  NodeScan label=* alias=n"},
      // The comprehension's own k is local; the list's k is the alias.
      {"MATCH (n) RETURN n.k AS k ORDER BY size([k IN k | k])",
       "Project [k=n.k]\n"
       " TopN keys=[size([k IN n.k | k]) ASC]\n"
       "  NodeScan label=* alias=n"},
      // A pattern cannot take an expression for k: sort on the projected row.
      {"MATCH (n) RETURN n AS k ORDER BY exists((k)-->())",
       "Project [k=k]\n"
       " TopN keys=[exists((k)-->()) ASC]\n"
       "  Project [k=n] (keep)\n"
       "   NodeScan label=* alias=n"},
  });
}

// Names the query writes never collide with the names lowering generates.
TEST(LowerProjection, generated_names_skip_names_the_query_writes) {
  // Numbering starts at 0 and skips just the names that are taken: a written __agg0 pushes
  // count(*) to __agg1, while a written __pc1 leaves __pc0 free. The last case writes ` anon0` in
  // its second MATCH, yet the path in the first already avoids it, so names must be gathered from
  // the whole query before any are generated. __anon0 can serve twice in the third case because
  // WITH dropped the first one.
  expect_plans({
      {"WITH 5 AS __agg0 RETURN __agg0 AS g, count(*) AS c",
       "Project [g=g, c=__agg1]\n"
       " Aggregate group=[g=__agg0] aggs=[__agg1=count(*)]\n"
       "  Project [__agg0=5]\n"
       "   Empty"},
      {"WITH 1 AS __pc1 RETURN __pc1 AS a, [(x)-->(y) | y] AS b",
       "Project [a=__pc1, b=__pc0]\n"
       " PatternList alias=__pc0 projection=y\n"
       "  Project [__pc1=1]\n"
       "   Empty\n"
       "  Expand source=x dir=-> target=y\n"
       "   NodeScan label=* alias=x"},
      {"MATCH ()-->(x) WITH x AS `__anon1` MATCH ()-->(`__anon1`) RETURN *",
       "Project [__anon1=__anon1]\n"
       " Expand source=__anon0 dir=-> target=__anon1\n"
       "  CrossProduct\n"
       "   Project [__anon1=x]\n"
       "    Expand source=__anon0 dir=-> target=x\n"
       "     NodeScan label=* alias=__anon0\n"
       "   NodeScan label=* alias=__anon0"},
      {"MATCH p = (a)-->(b) MATCH (c)-[` anon0`]->(d) RETURN p",
       "Project [p=p]\n"
       " Expand source=c dir=-> rel= anon0 target=d\n"
       "  CrossProduct\n"
       "   Project [p=__path(a,  anon1, b)] (keep)\n"
       "    Expand source=a dir=-> rel= anon1 target=b\n"
       "     NodeScan label=* alias=a\n"
       "   NodeScan label=* alias=c"},
  });
}

// Create lists nodes before relationships, because a relationship entry refers to its two ends by
// name only. That is also why an unnamed node gets a generated name. An end that is already bound,
// like a in MATCH (a:A) CREATE (a)-[:R]->(b:B), is not listed as a node again.
TEST(LowerUpdate, create_merge_set_remove_delete_foreach) {
  // SET items keep their written order, which matters: n = {b: 2} replaces what n += {a: 1} added,
  // and the reverse order would leave both. Repeated ON MATCH parts are joined in order into one
  // list, even with an ON CREATE between them. Foreach takes the outer rows first and the body
  // second; the body's Argument carries the outer bindings plus the loop variable.
  expect_plans({
      {"CREATE (a:A {x: 1})-[:R]->(b:B)",
       "DiscardResult\n"
       " Create [(a:A {x: 1}), (b:B), (a)-[:R]->(b)]\n"
       "  Empty"},
      {"CREATE (a:A)<-[r:R {w: 2}]-(b:B) RETURN a, b",
       "Project [a=a, b=b]\n"
       " Create [(a:A), (b:B), (a)<-[r:R {w: 2}]-(b)]\n"
       "  Empty"},
      {"CREATE (:A)", "DiscardResult\n Create [(__anon0:A)]\n  Empty"},
      {"CREATE (n:L $props)", "DiscardResult\n Create [(n:L spread=$props)]\n  Empty"},
      {"MATCH (a:A) CREATE (a:Other {x: 1})",
       "DiscardResult\n"
       " Create []\n"
       "  NodeScan label=A alias=a"},
      {"MATCH (a:A) CREATE (a)-[:R]->(b:B)",
       "DiscardResult\n"
       " Create [(b:B), (a)-[:R]->(b)]\n"
       "  NodeScan label=A alias=a"},
      {"MERGE (n:A {k: 1}) ON MATCH SET n.seen = 1 ON CREATE SET n.made = 1 ON MATCH SET n.hits = "
       "2",
       "DiscardResult\n"
       " Merge [(n:A {k: 1})] ON MATCH [n.seen = 1, n.hits = 2] ON CREATE [n.made = 1]\n"
       "  Empty"},
      {"MATCH (n) SET n += {a: 1}, n = {b: 2}, n:L:M",
       "DiscardResult\n"
       " Set [n += {a: 1}, n = {b: 2}, n:L:M]\n"
       "  NodeScan label=* alias=n"},
      {"MATCH (n) REMOVE n:Tag, n.x",
       "DiscardResult\n"
       " Remove [n:Tag, n.x]\n"
       "  NodeScan label=* alias=n"},
      {"MATCH (n) DETACH DELETE n",
       "DiscardResult\n"
       " DetachDelete [n]\n"
       "  NodeScan label=* alias=n"},
      {"FOREACH (x IN [1, 2] | CREATE (:L {v: x}))",
       "DiscardResult\n"
       " Foreach x IN [1, 2]\n"
       "  Empty\n"
       "  Create [(__anon0:L {v: x})]\n"
       "   Argument bindings=[x]"},
      {"MATCH (n) FOREACH (n IN [1] | CREATE (:L)) RETURN n",
       "Project [n=n]\n"
       " Foreach n IN [1]\n"
       "  NodeScan label=* alias=n\n"
       "  Create [(__anon0:L)]\n"
       "   Argument bindings=[n, n]"},
      {"FOREACH (x IN [1] | SET x.a = 1)",
       "DiscardResult\n"
       " Foreach x IN [1]\n"
       "  Empty\n"
       "  Set [x.a = 1]\n"
       "   Argument bindings=[x]"},
  });
}

// A name bound inside a FOREACH body is not bound after it: a later CREATE
// of the same name creates a new node instead of silently reusing nothing.
TEST(LowerUpdate, foreach_body_bindings_end_with_the_loop) {
  // The expected text may also be an error. Its span is a half-open range of offsets from 0: the m
  // after RETURN is character 40, hence [40..41). The Argument in the first case lists x alone, as
  // n is bound inside the body.
  expect_plans({
      {"FOREACH (x IN [1] | CREATE (n:A)) CREATE (n:B)",
       "DiscardResult\n"
       " Create [(n:B)]\n"
       "  Foreach x IN [1]\n"
       "   Empty\n"
       "   Create [(n:A)]\n"
       "    Argument bindings=[x]"},
      {"FOREACH (x IN [1] | MERGE (m:A)) RETURN m",
       "error: BindingNotFound: binding `m` is not "
       "in scope at [40..41)"},
  });
}

// A fixed-length named path is assembled by a __path projection above the Expand; variable-length
// and shortest paths have no such projection. A missing lower bound counts as 1, so *..15 prints
// as 1..15. With *$n..5 the parameter has no value yet at lowering, and the plan prints 4294967295
// in its place.
TEST(LowerMatch, named_paths_shortest_paths_and_subqueries) {
  // A subquery that imports n through a leading WITH n runs under Apply and reads n from an
  // Argument; the import itself leaves no Project. One that imports nothing is joined by
  // CrossProduct. WITH 1 AS k is no import, so it lowers to an ordinary projection. A subquery
  // that only writes gets no DiscardResult, and the outer n stays readable after it.
  expect_plans({
      {"MATCH (a)-[r]->(b) RETURN r",
       "Project [r=r]\n"
       " Expand source=a dir=-> rel=r target=b\n"
       "  NodeScan label=* alias=a"},
      {"MATCH p = (a)-->(b) RETURN p",
       "Project [p=p]\n"
       " Project [p=__path(a,  anon0, b)] (keep)\n"
       "  Expand source=a dir=-> rel= anon0 target=b\n"
       "   NodeScan label=* alias=a"},
      {"MATCH p = ()-[*1..3]->(b) RETURN p",
       "Project [p=p]\n"
       " Expand source= anon0 dir=-> rel= anon1 target=b length=1..3\n"
       "  NodeScan label=* alias= anon0"},
      {"MATCH (a), (b) MATCH p = shortestPath((a)-[*..15]-(b)) RETURN p",
       "Project [p=p]\n"
       " Expand source=a dir=-- target=b length=1..15\n"
       "  CrossProduct\n"
       "   NodeScan label=* alias=a\n"
       "   NodeScan label=* alias=b"},
      {"MATCH (a), (b) MATCH p = allShortestPaths((a)-[:R*$n..5]->(b)) RETURN p",
       "Project [p=p]\n"
       " Expand source=a edge_type=R dir=-> target=b length=4294967295..5\n"
       "  CrossProduct\n"
       "   NodeScan label=* alias=a\n"
       "   NodeScan label=* alias=b"},
      {"MATCH (n) CALL { WITH n MATCH (n)-->(m) RETURN m } RETURN m",
       "Project [m=m]\n"
       " Apply\n"
       "  NodeScan label=* alias=n\n"
       "  Project [m=m]\n"
       "   Expand source=n dir=-> target=m\n"
       "    Argument bindings=[n]"},
      {"MATCH (n) CALL { MATCH (m) RETURN count(m) AS c } RETURN n, c",
       "Project [n=n, c=c]\n"
       " CrossProduct\n"
       "  NodeScan label=* alias=n\n"
       "  Project [c=__agg0]\n"
       "   Aggregate aggs=[__agg0=count(m)]\n"
       "    NodeScan label=* alias=m"},
      {"CALL { RETURN 1 AS x } RETURN x",
       "Project [x=x]\n"
       " Project [x=1]\n"
       "  Empty"},
      {"MATCH (n) CALL { WITH 1 AS k RETURN k } RETURN n, k",
       "Project [n=n, k=k]\n"
       " CrossProduct\n"
       "  NodeScan label=* alias=n\n"
       "  Project [k=k]\n"
       "   Project [k=1]\n"
       "    Empty"},
      {"MATCH (n) CALL { WITH n SET n.x = 1 } RETURN n",
       "Project [n=n]\n"
       " Apply\n"
       "  NodeScan label=* alias=n\n"
       "  Set [n.x = 1]\n"
       "   Argument bindings=[n]"},
      {"CALL { RETURN 1 AS x UNION RETURN 2 AS x } RETURN x",
       "Project [x=x]\n"
       " Distinct\n"
       "  Union\n"
       "   Project [x=1]\n"
       "    Empty\n"
       "   Project [x=2]\n"
       "    Empty"},
      {"OPTIONAL MATCH (a)-->(b) WHERE b.x = 1 RETURN b",
       "Project [b=b]\n"
       " OptionalApply\n"
       "  Empty\n"
       "  Filter ((b.x = 1))\n"
       "   Expand source=a dir=-> target=b\n"
       "    NodeScan label=* alias=a"},
  });
}

// A scan takes one label, so for n:A:B the scan reads A and a filter checks B. With A|B neither
// label alone would find every match, so the scan covers all nodes and one OR filter decides. An
// _id property turns the scan into a NodeById lookup, and the remaining constraints stay as
// filters above it.
TEST(LowerPattern, scans_lookups_expansions_and_inline_filters) {
  // Repeated relationship types collapse, T|U|T to T|U. A pattern that shares a bound node extends
  // the existing plan, while an unconnected one is scanned apart and joined by CrossProduct. In
  // (a)-->(b)-->(a) the second Expand ends on the bound a, so it has to check that node instead of
  // binding a new one. An open upper bound, as in *2.., prints as 4294967295.
  expect_plans({
      {"MATCH (n) RETURN n", "Project [n=n]\n NodeScan label=* alias=n"},
      {"MATCH (n:A:B {x: 1}) RETURN n",
       "Project [n=n]\n"
       " Filter (__label_eq(n, 'B'))\n"
       "  Filter ((n.x = 1))\n"
       "   NodeScan label=A alias=n"},
      {"MATCH (n:A|B) RETURN n",
       "Project [n=n]\n"
       " Filter ((__label_eq(n, 'A') OR __label_eq(n, 'B')))\n"
       "  NodeScan label=* alias=n"},
      {"MATCH (n:A {x: 1, y: $p}) RETURN n",
       "Project [n=n]\n"
       " Filter ((n.y = $p))\n"
       "  Filter ((n.x = 1))\n"
       "   NodeScan label=A alias=n"},
      {"MATCH (n:A:C {_id: $id, x: 1}) RETURN n",
       "Project [n=n]\n"
       " Filter (__label_eq(n, 'C'))\n"
       "  Filter ((n.x = 1))\n"
       "   NodeById label=A alias=n id=$id\n"
       "    Empty"},
      {"MATCH (a)-[r:T|U|T]->(b:B) RETURN r",
       "Project [r=r]\n"
       " Expand source=a edge_type=T|U dir=-> rel=r target=b\n"
       "  NodeScan label=* alias=a"},
      {"MATCH (a) MATCH (a)-->(b {k: 2}) RETURN b",
       "Project [b=b]\n"
       " Filter ((b.k = 2))\n"
       "  Expand source=a dir=-> target=b\n"
       "   NodeScan label=* alias=a"},
      {"MATCH ()-->() MATCH (x:X) RETURN x",
       "Project [x=x]\n"
       " CrossProduct\n"
       "  Expand source=__anon0 dir=-> target=__anon1\n"
       "   NodeScan label=* alias=__anon0\n"
       "  NodeScan label=X alias=x"},
      {"MATCH (a)-->(b)-->(a) RETURN a",
       "Project [a=a]\n"
       " Expand source=b dir=-> target=a\n"
       "  Expand source=a dir=-> target=b\n"
       "   NodeScan label=* alias=a"},
      {"MATCH (a)<-[:T*2..]-(b:X|Y) RETURN b",
       "Project [b=b]\n"
       " Filter ((__label_eq(b, 'X') OR __label_eq(b, 'Y')))\n"
       "  Expand source=a edge_type=T dir=<- target=b length=2..4294967295\n"
       "   NodeScan label=* alias=a"},
      {"MATCH (a)-[*3]-(b) RETURN b",
       "Project [b=b]\n"
       " Expand source=a dir=-- target=b length=3\n"
       "  NodeScan label=* alias=a"},
  });
}

// Inline constraints on a bound start node and on relationships filter the
// match instead of being dropped.
TEST(LowerPattern, bound_start_and_relationship_properties_become_filters) {
  // A bound start has no scan left to take a label, so L and M both become filters. An unnamed
  // relationship gets a generated name only so that its filter can refer to it, and RETURN * hides
  // that name. For a variable-length hop r is a list, so every element must pass: a two-hop match
  // with w of 1 and 2 is rejected.
  expect_plans({
      {"MATCH (a) MATCH (a:L:M {k: 1})-->(b) RETURN b",
       "Project [b=b]\n"
       " Expand source=a dir=-> target=b\n"
       "  Filter ((a.k = 1))\n"
       "   Filter (__label_eq(a, 'M'))\n"
       "    Filter (__label_eq(a, 'L'))\n"
       "     NodeScan label=* alias=a"},
      {"MATCH (a) MATCH (a:L|M) RETURN a",
       "Project [a=a]\n"
       " Filter ((__label_eq(a, 'L') OR __label_eq(a, 'M')))\n"
       "  NodeScan label=* alias=a"},
      {"MATCH (a)-[r:T {since: 2020}]->(b) RETURN b",
       "Project [b=b]\n"
       " Filter ((r.since = 2020))\n"
       "  Expand source=a edge_type=T dir=-> rel=r target=b\n"
       "   NodeScan label=* alias=a"},
      {"MATCH (a)-[:T {since: 2020, w: $w}]->(b) RETURN *",
       "Project [a=a, b=b]\n"
       " Filter ((__anon0.w = $w))\n"
       "  Filter ((__anon0.since = 2020))\n"
       "   Expand source=a edge_type=T dir=-> rel=__anon0 target=b\n"
       "    NodeScan label=* alias=a"},
      {"MATCH (a)-[r:T*1..2 {w: 1}]->(b) RETURN b",
       "Project [b=b]\n"
       " Filter (all(__anon0 IN r WHERE (__anon0.w = 1)))\n"
       "  Expand source=a edge_type=T dir=-> rel=r target=b length=1..2\n"
       "   NodeScan label=* alias=a"},
      {"MATCH (a) WHERE (a:Foo)-->() RETURN a",
       "Project [a=a]\n"
       " SemiApply\n"
       "  NodeScan label=* alias=a\n"
       "  Expand source=a dir=-> target=__anon0\n"
       "   Filter (__label_eq(a, 'Foo'))\n"
       "    Argument bindings=[a]"},
  });
}

// Plain conditions joined by AND stay together in one Filter, but pattern predicates need a plan
// of their own and are split off. Each becomes a SemiApply, or an AntiSemiApply under NOT, whose
// second input starts from the bound a. What is left of the WHERE is filtered above them.
TEST(LowerExpr, where_conjuncts_and_aggregates) {
  // Aggregate names match in any case and print in one spelling. Min drops DISTINCT because
  // duplicates cannot change a minimum, whereas count and collect keep it. Two equal sum(n.x)
  // calls still get a slot each. The namespaced db.sum is an ordinary function call, so no
  // Aggregate appears.
  expect_plans({
      {"MATCH (a), (b) WHERE a.x = 1 AND b.y = 2 RETURN a",
       "Project [a=a]\n"
       " Filter (((a.x = 1) AND (b.y = 2)))\n"
       "  CrossProduct\n"
       "   NodeScan label=* alias=a\n"
       "   NodeScan label=* alias=b"},
      {"MATCH (a) WHERE (a)-->(:B) AND a.x > 1 RETURN a",
       "Project [a=a]\n"
       " Filter ((a.x > 1))\n"
       "  SemiApply\n"
       "   NodeScan label=* alias=a\n"
       "   Expand source=a dir=-> target=__anon0\n"
       "    Argument bindings=[a]"},
      {"MATCH (a) WHERE NOT exists((a)-->()) AND EXISTS { MATCH (a)<--(c) WHERE c.x = 1 } RETURN a",
       "Project [a=a]\n"
       " SemiApply\n"
       "  AntiSemiApply\n"
       "   NodeScan label=* alias=a\n"
       "   Expand source=a dir=-> target=__anon0\n"
       "    Argument bindings=[a]\n"
       "  Filter ((c.x = 1))\n"
       "   Expand source=a dir=<- target=c\n"
       "    Argument bindings=[a]"},
      {"MATCH (n) RETURN count(*) AS a, COUNT(DISTINCT n) AS b, Min(DISTINCT n.x) AS c",
       "Project [a=__agg0, b=__agg1, c=__agg2]\n"
       " Aggregate aggs=[__agg0=count(*), __agg1=count(DISTINCT n), __agg2=min(n.x)]\n"
       "  NodeScan label=* alias=n"},
      {"MATCH (n) RETURN sum(n.x) + sum(n.x) AS s",
       "Project [s=(__agg0 + __agg1)]\n"
       " Aggregate aggs=[__agg0=sum(n.x), __agg1=sum(n.x)]\n"
       "  NodeScan label=* alias=n"},
      {"MATCH (n) RETURN n.g AS g, collect(DISTINCT n.x) AS c, stdevp(n.x) AS d, "
       "percentileCont(n.x, 0.5) AS p, percentileDisc(n.x, 0.9) AS q, avg(n.x) AS v",
       "Project [g=g, c=__agg0, d=__agg1, p=__agg2, q=__agg3, v=__agg4]\n"
       " Aggregate group=[g=n.g] aggs=[__agg0=collect(DISTINCT n.x), __agg1=stdevp(n.x), "
       "__agg2=percentileCont(n.x, 0.5), __agg3=percentileDisc(n.x, 0.9), __agg4=avg(n.x)]\n"
       "  NodeScan label=* alias=n"},
      {"MATCH (n) RETURN db.sum(n.x) AS s", "Project [s=db.sum(n.x)]\n NodeScan label=* alias=n"},
  });
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
