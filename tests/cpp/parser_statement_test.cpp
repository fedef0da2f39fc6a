/*
 * Checks whole statements: the printed form, the diagnostics for rejected queries, and the fields
 * and spans of each clause. The table-driven tests compare printed text or diagnostics, while the
 * others go through parse_ok and read clauses in source order. Spans are half-open byte ranges
 * into the query, and much of the detail here is about which keywords and brackets they include.
 * The last test derives result column names from a clause list.
 */
#include <gtest/gtest.h>

#include "parser_test_tables.h"
#include "query/parser/ast_printer.h"
#include "query/parser/canonical_text.h"
#include "query/parser/parser.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using parser_tables::expected_span;

// Makes failure messages readable as kind, range and message; "[7,11)" covers bytes 7 to 10.
std::string describe(const Diagnostic& d) {
  return std::string(diagnostic_kind_name(d.kind)) + " [" + std::to_string(d.span.start) + "," +
         std::to_string(d.span.end) + ") " + d.message;
}

// Moves the statement out of the result. A rejected query is recorded as a failure with its
// diagnostic, and the caller gets an empty Statement.
Statement parse_ok(std::string_view q) {
  auto r = parse_query(q);
  EXPECT_TRUE(r.has_value()) << q << " -> " << (r ? "" : describe(r.error()));
  return r ? std::move(*r) : Statement{};
}

TEST(ParseQuery, prints_every_accepted_statement_in_canonical_form) {
  for (const auto& c : parser_tables::statement_cases()) {
    auto r = parse_query(c.query);
    ASSERT_TRUE(r.has_value()) << c.query << " -> " << describe(r.error());
    EXPECT_EQ(format_statement(*r), c.printed) << c.query;
  }
}

// Must return void because it uses ASSERT_FALSE, which returns from this helper only. A wrong
// kind, message, span or hint is recorded and the loop goes on, but a query that parses ends the
// run.
void expect_rejections(const std::vector<parser_tables::Rejected>& cases) {
  for (const auto& c : cases) {
    auto r = parse_query(c.query);
    ASSERT_FALSE(r.has_value()) << c.query << " parsed as " << format_statement(*r);
    const Diagnostic& d = r.error();
    EXPECT_EQ(d.kind, c.kind) << c.query << " -> " << describe(d);
    EXPECT_EQ(d.message, c.message) << c.query;
    EXPECT_EQ(d.span, expected_span(c)) << c.query << " -> " << describe(d);
    // A null hint in the table means that the diagnostic must have none, so an unexpected hint
    // fails as well.
    if (c.hint) {
      // The fallback text gives a readable mismatch when the hint is missing.
      EXPECT_EQ(d.hint.value_or("<none>"), c.hint) << c.query;
    } else {
      EXPECT_FALSE(d.hint.has_value()) << c.query << " hint: " << d.hint.value_or("");
    }
  }
}

TEST(ParseQuery, rejects_each_malformed_query_with_one_diagnostic) {
  expect_rejections(parser_tables::rejected_cases());
}

TEST(ParseQuery, rejects_each_malformed_schema_command_with_one_diagnostic) {
  expect_rejections(parser_tables::rejected_schema_cases());
}

// Only the first branch lives in st.clauses and st.span; later ones sit in unions. UNION starts at
// 19, but the branch's own span starts at 29, after "UNION ALL ". full_span covers the whole
// query.
TEST(ParseQuery, union_branches_keep_their_spans_and_flags) {
  const std::string q = "MATCH (n) RETURN n UNION ALL MATCH (m) RETURN m";
  Statement st = parse_ok(q);
  EXPECT_EQ(st.clauses.size(), 2u);
  ASSERT_EQ(st.unions.size(), 1u);
  EXPECT_TRUE(st.unions[0].all);
  EXPECT_EQ(st.unions[0].union_start, 19u);
  EXPECT_EQ(st.unions[0].span, (Span{29, q.size()}));
  EXPECT_EQ(st.span, (Span{0, 18}));
  EXPECT_EQ(st.full_span, (Span{0, q.size()}));
  EXPECT_FALSE(st.explain);

  Statement plain = parse_ok("RETURN 1 UNION RETURN 2");
  ASSERT_EQ(plain.unions.size(), 1u);
  EXPECT_FALSE(plain.unions[0].all);
}

// "EXPLAIN " takes 8 bytes, so span starts at 8 while full_span still starts at 0. RAW and VERBOSE
// are separate flags that can be set together.
TEST(ParseQuery, explain_prefix_sets_flags_and_widens_only_the_full_span) {
  Statement st = parse_ok("EXPLAIN MATCH (n) RETURN n");
  EXPECT_TRUE(st.explain);
  EXPECT_FALSE(st.explain_raw);
  EXPECT_FALSE(st.explain_verbose);
  EXPECT_EQ(st.span.start, 8u);
  EXPECT_EQ(st.full_span, (Span{0, 26}));

  Statement all = parse_ok("EXPLAIN RAW VERBOSE MATCH (n) RETURN n");
  EXPECT_TRUE(all.explain && all.explain_raw && all.explain_verbose);
}

TEST(ParseQuery, optional_match_span_starts_at_optional) {
  Statement st = parse_ok("  OPTIONAL MATCH (n) WHERE n.x = 1 RETURN n");
  const auto& m = st.clauses[0].as<MatchClause>();
  EXPECT_TRUE(m.optional);
  // Starts at OPTIONAL, after the two leading spaces, and ends with the WHERE condition at 34.
  EXPECT_EQ(m.span, (Span{2, 34}));
  EXPECT_EQ(st.span, (Span{2, 43}));
}

TEST(ParseQuery, projection_spans_end_at_the_last_part_read) {
  Statement st = parse_ok("WITH (a + b) AS s ORDER BY s DESC LIMIT 3 WHERE s > 1 RETURN (s)");
  const auto& with = st.clauses[0].as<WithClause>();
  EXPECT_EQ(with.projection.items[0].span, (Span{6, 17}));  // a .. alias, parentheses excluded
  EXPECT_EQ(with.projection.order_by[0].span, (Span{27, 33}));
  EXPECT_TRUE(with.projection.order_by[0].descending);
  // The projection of WITH reaches past ORDER BY and LIMIT to the end of its WHERE condition at
  // 53.
  EXPECT_EQ(with.projection.span, (Span{0, 53}));
  const auto& ret = st.clauses[1].as<ReturnClause>();
  EXPECT_EQ(ret.projection.span, (Span{54, 63}));  // the closing parenthesis is not part
  EXPECT_EQ(st.clauses[1].span(), (Span{54, 63}));
}

// Actions stay in the order written, here ON MATCH before ON CREATE, and are not grouped by kind.
TEST(ParseQuery, merge_keeps_actions_in_source_order) {
  const std::string q =
      "MERGE (n:A {k: 1}) ON MATCH SET n.seen = 1 ON CREATE SET n.created = 1, n.seen = 0";
  Statement st = parse_ok(q);
  const auto& m = st.clauses[0].as<MergeClause>();
  ASSERT_EQ(m.actions.size(), 2u);
  EXPECT_FALSE(m.actions[0].on_create);
  EXPECT_EQ(m.actions[0].items.size(), 1u);
  // An action's span starts at the word MATCH at 22, not at ON at 19.
  EXPECT_EQ(m.actions[0].span, (Span{22, 42}));
  EXPECT_TRUE(m.actions[1].on_create);
  EXPECT_EQ(m.actions[1].items.size(), 2u);
  EXPECT_EQ(m.span, (Span{0, q.size()}));
}

// The four SET forms map to four kinds: "=" on a variable replaces the properties, "+=" merges
// them, ":" adds labels, and "=" after a dot sets one property.
TEST(ParseQuery, set_and_remove_items_have_their_kinds) {
  Statement st = parse_ok("SET n = {a: 1}, n += {b: 2}, n:Tag, n.c = 3 REMOVE n.a, n:T:U");
  const auto& set = st.clauses[0].as<SetClause>();
  ASSERT_EQ(set.items.size(), 4u);
  EXPECT_EQ(set.items[0].tag(), SetItemTag::ReplaceProperties);
  EXPECT_EQ(set.items[1].tag(), SetItemTag::MergeProperties);
  EXPECT_EQ(set.items[2].tag(), SetItemTag::Labels);
  EXPECT_EQ(set.items[3].tag(), SetItemTag::Property);
  const auto& prop = std::get<SetProperty>(set.items[3].item);
  // The assignment target is split into the object and the key, so n.c is stored as Variable n
  // plus c rather than as a Property expression.
  EXPECT_EQ(prop.target.tag(), ExprTag::Variable);
  EXPECT_EQ(prop.key.name, "c");
  EXPECT_EQ(prop.span, (Span{36, 43}));
  EXPECT_EQ(set.span, (Span{0, 43}));
  const auto& rem = st.clauses[1].as<RemoveClause>();
  ASSERT_EQ(rem.items.size(), 2u);
  EXPECT_EQ(rem.items[0].tag(), RemoveItemTag::Property);
  // "n:T:U" is one item with two labels, not two items.
  EXPECT_EQ(std::get<RemoveLabels>(rem.items[1].item).labels.size(), 2u);
}

TEST(ParseQuery, delete_and_unwind_record_their_parts) {
  Statement st = parse_ok("DETACH DELETE a, b UNWIND [1] AS `x y`");
  const auto& del = st.clauses[0].as<DeleteClause>();
  EXPECT_TRUE(del.detach);
  EXPECT_EQ(del.expressions.size(), 2u);
  EXPECT_EQ(del.span, (Span{0, 18}));
  const auto& un = st.clauses[1].as<UnwindClause>();
  EXPECT_EQ(un.variable.name, "x y");
  EXPECT_TRUE(un.variable.quoted);
  // The span counts the backticks, which the decoded name leaves out.
  EXPECT_EQ(un.span, (Span{19, 38}));
}

// Everything before the last dot is the namespace, so db.index.vector.queryNodes splits into
// "db.index.vector" and "queryNodes". A function call in an expression keeps a list of parts
// instead.
TEST(ParseQuery, call_procedure_splits_the_name_at_its_last_dot) {
  Statement st = parse_ok("CALL db.index.vector.queryNodes('idx', 5, $v) YIELD node, score AS s");
  const auto& call = st.clauses[0].as<CallProcedureClause>();
  EXPECT_EQ(call.namespace_, "db.index.vector");
  EXPECT_EQ(call.name, "queryNodes");
  EXPECT_EQ(call.args.size(), 3u);
  ASSERT_EQ(call.yields.size(), 2u);
  EXPECT_FALSE(call.yields[0].alias.has_value());
  EXPECT_EQ(call.yields[1].alias->name, "s");
  EXPECT_EQ(call.yields[1].span, (Span{58, 68}));
  EXPECT_EQ(call.span, (Span{0, 68}));

  // Leaving out the parentheses gives the same empty lists as writing them. In these checks only
  // the end of the span differs, 14 against 16.
  for (const char* q : {"CALL db.labels", "CALL db.labels()"}) {
    Statement s = parse_ok(q);
    const auto& c = s.clauses[0].as<CallProcedureClause>();
    EXPECT_EQ(c.namespace_, "db") << q;
    EXPECT_EQ(c.name, "labels") << q;
    EXPECT_TRUE(c.args.empty() && c.yields.empty()) << q;
    EXPECT_EQ(c.span.end, std::string_view(q).size()) << q;
  }
  Statement bare = parse_ok("CALL labels");
  // Without a dot the namespace is absent, not an empty string.
  EXPECT_FALSE(bare.clauses[0].as<CallProcedureClause>().namespace_.has_value());
}

// The union belongs to the body, a full Statement, and the outer statement sees just two clauses.
// The clause's span includes the closing brace at 55.
TEST(ParseQuery, call_subquery_body_is_a_statement_with_its_own_unions) {
  const std::string q = "CALL { MATCH (n) RETURN n UNION ALL MATCH (m) RETURN m } RETURN 1";
  Statement st = parse_ok(q);
  ASSERT_EQ(st.clauses.size(), 2u);
  const auto& sub = st.clauses[0].as<CallSubqueryClause>();
  EXPECT_EQ(sub.span, (Span{0, 56}));
  const Statement& body = *sub.body;
  EXPECT_EQ(body.clauses.size(), 2u);
  ASSERT_EQ(body.unions.size(), 1u);
  EXPECT_TRUE(body.unions[0].all);
  EXPECT_FALSE(body.explain || body.explain_raw || body.explain_verbose);
  EXPECT_EQ(st.clauses[1].tag(), ClauseTag::Return);
}

// The parser sets no limit on clause kinds in the body: MATCH and RETURN are taken beside CREATE,
// giving three clauses.
TEST(ParseQuery, foreach_body_accepts_any_clause) {
  const std::string q = "FOREACH (x IN [1, 2] | CREATE (:N {v: x}) MATCH (m) RETURN m)";
  Statement st = parse_ok(q);
  const auto& f = st.clauses[0].as<ForeachClause>();
  EXPECT_EQ(f.variable.name, "x");
  EXPECT_EQ(f.body.size(), 3u);
  EXPECT_EQ(f.span, (Span{0, q.size()}));
}

// The wrapper is not a node of its own: it sets shortest on the pattern it encloses, and a plain
// pattern has None. The path variable belongs to the pattern too, so the span starts at p.
TEST(ParseQuery, shortest_path_wrappers_set_the_kind) {
  Statement st = parse_ok(
      "MATCH p = shortestPath((a)-[*]-(b)), q = allShortestPaths((a)-[*]-(b)), (c) RETURN p");
  const auto& m = st.clauses[0].as<MatchClause>();
  EXPECT_EQ(m.patterns[0].shortest, ShortestKind::Shortest);
  EXPECT_EQ(m.patterns[0].variable->name, "p");
  EXPECT_EQ(m.patterns[0].span, (Span{6, 34}));  // the wrapper's ")" is not part
  EXPECT_EQ(m.patterns[1].shortest, ShortestKind::AllShortest);
  EXPECT_EQ(m.patterns[2].shortest, ShortestKind::None);
  EXPECT_FALSE(m.patterns[2].variable.has_value());
}

// CREATE (n) and CREATE INDEX share their first word, so the clause that was built decides, not
// the keyword.
TEST(ParseQuery, schema_command_clauses_are_recognised_as_such) {
  EXPECT_TRUE(parse_ok("SHOW INDEXES").clauses[0].is_schema_command());
  EXPECT_TRUE(parse_ok("DROP INDEX x").clauses[0].is_schema_command());
  EXPECT_FALSE(parse_ok("CREATE (n)").clauses[0].is_schema_command());
  EXPECT_FALSE(parse_ok("CALL db.labels").clauses[0].is_schema_command());
}

// An alias is used as its bare name, while an expression without one gives its canonical text, so
// `my var` keeps its backticks and "1 + 2" gains parentheses.
TEST(ProjectionColumnNames, name_columns_by_alias_or_canonical_text) {
  struct Case {
    const char* query;
    // Absent when the clauses give no known columns, which differs from an empty list.
    std::optional<std::vector<std::string>> names;
  };
  // The final clause decides: a RETURN followed by WITH gives no names. CALL gives names only when
  // it has YIELD.
  const Case cases[] = {
      {"RETURN n.name, count(*)", std::vector<std::string>{"n.name", "count(*)"}},
      {"RETURN 1 + 2, -1, 'it\\'s'", std::vector<std::string>{"(1 + 2)", "-(1)", "'it\\'s'"}},
      {"RETURN `my var`, 1 AS `my col`", std::vector<std::string>{"`my var`", "my col"}},
      {"RETURN *", std::vector<std::string>{"*"}},
      {"RETURN 1.0, 1.5, 1e20, 1e999",
       std::vector<std::string>{"1.0", "1.5", "100000000000000000000.0", "inf"}},
      {"CALL db.labels() YIELD label", std::vector<std::string>{"label"}},
      {"CALL x.y() YIELD a AS b, c", std::vector<std::string>{"b", "c"}},
      {"CALL db.labels()", std::nullopt},
      {"MATCH (n) CREATE (m)", std::nullopt},
      {"RETURN 1 AS x WITH x AS y", std::nullopt},
  };
  for (const auto& c : cases) {
    Statement st = parse_ok(c.query);
    EXPECT_EQ(projection_column_names(st.clauses), c.names) << c.query;
  }
  // An empty clause list has no final clause and so gives no names.
  EXPECT_EQ(projection_column_names({}), std::nullopt);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
