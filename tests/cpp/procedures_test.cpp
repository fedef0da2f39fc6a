// CALL through the planner and the executor over real snapshots: routing
// and its messages, the YIELD projection, the catalog procedures, the algo
// projection with its options, and the guards that keep one call from
// taking the process down.
#include <gtest/gtest.h>

#include <chrono>
#include <new>

#include "core/text_format.h"
#include "fake_snapshot.h"
#include "graph/algo/fast_rp.h"
#include "procedure_world.h"
#include "query/procedures/algo.h"
#include "query/procedures/catalog.h"
#include "query/procedures/dispatch.h"
#include "query/procedures/search.h"
#include "storage/cancel.h"
#include "storage/read/catalog_reads.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace procedure_test;

// Runs each query from its text and compares the message. Namespace matching is case-sensitive, so
// DB is unknown while db is accepted. A name without a namespace is looked up among the algo
// procedures: labels() fails there as unknown, while pagerank() is found and reported as
// algo.pagerank together with its real columns.
TEST(Procedures, routing_messages) {
  World w;
  w.node(1, "Person");
  w.commit();
  struct Case {
    const char* query;
    std::string error;
  };
  const Case cases[] = {
      {"CALL foo.bar()", fill(kProcUnknownNamespace, {"foo"})},
      {"CALL DB.labels()", fill(kProcUnknownNamespace, {"DB"})},
      {"CALL db.index.vector.search()", fill(kProcUnknownVectorProcedure, {"search"})},
      {"CALL db.index.vector.queryNodes('i', 1, [1.0])", fill(kQueryNodesNoIndex, {"i"})},
      {"CALL search.bm25({query: 'x'})", std::string(kBm25Label)},
      {"CALL search.knn({})", fill(kSearchUnknownProcedure, {"knn"})},
      {"CALL db.labels(1)", fill(kCatalogTakesNoArguments, {"db.labels"})},
      {"CALL db.visualization()", fill(kCatalogUnknownProcedure, {"db.visualization"})},
      {"CALL db.schema.labels()", fill(kCatalogUnknownProcedure, {"db.schema.labels"})},
      {"CALL db.labels() YIELD name", fill(kProcNoOutputColumn, {"db.labels", "name", "label"})},
      {"CALL labels()", fill(algo_msg::kUnknownProcedure, {"labels"})},
      {"CALL algo.nosuch()", fill(algo_msg::kUnknownProcedure, {"nosuch"})},
      {"CALL pagerank() YIELD nope",
       fill(kProcNoOutputColumn, {"algo.pagerank", "nope", "node_id, score"})},
  };
  // show renders a failure as text behind "ERR:", so a call that unexpectedly succeeds appears
  // here as a string mismatch.
  for (const auto& c : cases) EXPECT_EQ(w.show(c.query), "ERR:" + eval_text(c.error)) << c.query;
}

TEST(Procedures, namespace_is_checked_before_anything_is_read) {
  // A read view without storage: only the routing errors can come back.
  exec_test::FakeSnapshot fake;
  // Built by hand, so the call reaches execute_procedure_call without passing through the parser.
  ops::CallProcedure call{"foo", "bar", {}, {}};
  auto r = execute_procedure_call(call, fake, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), eval_text(fill(kProcUnknownNamespace, {"foo"})));
  // The counter shows that the refusal came from the namespace check itself and not from a read
  // that failed later.
  EXPECT_EQ(fake.reads, 0u);
}

// A read view whose snapshot access runs out of memory.
struct ExhaustedReads : exec_test::FakeSnapshot {
  const Snapshot* storage_snapshot() const override { throw std::bad_alloc(); }
};

// execute_procedure_call has to turn std::bad_alloc into an ordinary Eval error that carries the
// procedure's full name. Both the db and the algo route are tried, because an exception escaping
// from either would bypass the result the caller checks.
TEST(Procedures, out_of_memory_ends_the_call_not_the_process) {
  ExhaustedReads reads;
  for (auto [ns, name, full] :
       {std::tuple{"db", "labels", "db.labels"}, std::tuple{"algo", "pagerank", "algo.pagerank"}}) {
    ops::CallProcedure call{std::string(ns), name, {}, {}};
    auto r = execute_procedure_call(call, reads, {});
    ASSERT_FALSE(r.has_value()) << full;
    EXPECT_EQ(r.error().kind(), QueryErrorKind::Eval);
    EXPECT_EQ(r.error().to_string(), eval_text(fill(kProcOutOfMemory, {full})));
  }
}

// An empty YIELD list keeps the columns as they are; otherwise the items decide which columns come
// out and under which names. A column may be yielded twice, and an unknown one gives an error that
// lists the columns there are.
TEST(Procedures, yield_projection) {
  const std::string_view columns[] = {"a", "b"};
  // Makes new rows for each case, since they are handed to the projection as a temporary.
  auto values = [] {
    std::vector<std::vector<RuntimeValue>> v;
    v.push_back({RuntimeValue::integer(1), RuntimeValue::integer(2)});
    v.push_back({RuntimeValue::integer(3), RuntimeValue::integer(4)});
    return v;
  };
  struct Case {
    std::vector<YieldColumn> yields;
    std::string rows;
  };
  const Case cases[] = {
      {{}, "a=1, b=2; a=3, b=4"},
      {{{"b", "b"}}, "b=2; b=4"},
      {{{"a", "x"}, {"b", "x"}}, "x=2; x=4"},  // the later item wins
      {{{"a", "p"}, {"a", "q"}}, "p=1, q=1; p=3, q=3"},
      {{{"c", "c"}}, "ERR:" + eval_text(fill(kProcNoOutputColumn, {"t.p", "c", "a, b"}))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(World::text(project_procedure_yield("t.p", columns, values(), c.yields)), c.rows);
  }
}

// A term survives only if its values are strings or booleans. The operator names eq and in match
// in any letter case, while eqq, gt and an eq with a number add no term. Two spellings of one
// operator give two terms for the same property, as g shows.
TEST(Procedures, filter_equality_terms_keep_plain_string_and_boolean_equalities) {
  auto terms_of = [](const std::string& map_text) {
    auto parsed = parse_query("RETURN " + map_text);
    if (!parsed) return "parse error: " + map_text;
    const Expr& e = parsed->clauses[0].as<ReturnClause>().projection.items[0].expression;
    // The map text goes through the real parser and evaluator, so the terms are read from the kind
    // of value a query would supply.
    auto v = evaluate_argument(e, {});
    EXPECT_TRUE(v.has_value()) << map_text;
    std::string out;
    for (const auto& [name, values] : filter_equality_terms(&*v)) {
      out += name + ":[";
      for (const auto& x : values) out += x.debug_string() + ",";
      out += "] ";
    }
    return out;
  };
  EXPECT_EQ(terms_of("{year: 2020}"), "");
  EXPECT_EQ(terms_of("{tag: ['a', 'b'], kind: {EQ: 'x', gt: 'y'}}"),
            "kind:[Str(\"x\"),] tag:[Str(\"a\"),Str(\"b\"),] ");
  // One number in the list drops the whole term; keeping just 'a' would narrow the filter wrongly.
  EXPECT_EQ(terms_of("{tag: ['a', 1]}"), "");
  // An empty list stays as a term without values, which is different from having no term for the
  // property.
  EXPECT_EQ(terms_of("{tag: []}"), "tag:[] ");
  EXPECT_EQ(terms_of("{f: true, g: {`In`: [false], `iN`: 'z', eqq: 'no', eq: 3}}"),
            "f:[Bool(true),] g:[Bool(false),] g:[Str(\"z\"),] ");
  EXPECT_TRUE(filter_equality_terms(nullptr).empty());
  RuntimeValue not_map = RuntimeValue::string("x");
  EXPECT_TRUE(filter_equality_terms(&not_map).empty());
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
