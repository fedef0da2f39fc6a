// Seeks by node id that stand for equality filters on id(n), elementId(n)
// and n._id:
// the optimized plan seeks and must give exactly the rows of the filter over
// a scan (the plan as lowered), for every spelling of an id a parameter may
// hold, wherever the nodes live.
#include <gtest/gtest.h>

#include <cctype>

#include "exec_test_util.h"
#include "support/graph_query_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using exec_test::I;
using exec_test::L;
using exec_test::N;
using exec_test::S;
using plan_test::plan_count;
using testing::node;
using testing::QueryGraph;

std::string canonical(uint64_t i) { return node(i).to_string(); }
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string simple_hex(uint64_t i) {
  std::string s;
  for (char c : canonical(i))
    if (c != '-') s += c;
  return s;
}

// Every value a parameter may bring for node `i`: its id text and other
// spellings that parse as the same UUID but are not its text, and values
// that are no id at all.
std::vector<std::pair<std::string, RuntimeValue>> id_forms(uint64_t i) {
  return {
      {"canonical", S(canonical(i))},
      {"upper case", S(upper(canonical(i)))},
      {"simple hex", S(simple_hex(i))},
      {"braces", S("{" + canonical(i) + "}")},
      {"urn", S("urn:uuid:" + canonical(i))},
      {"never written", S(canonical(999))},
      {"not an id", S("zz")},
      {"integer", I(5)},
      {"null", N()},
      {"list", L({S(canonical(i))})},
  };
}

void check_seeks(QueryGraph& g, const std::string& stage) {
  const char* single[] = {
      "MATCH (n) WHERE n._id = $x RETURN n, n.n",
      "MATCH (n:A) WHERE id(n) = $x RETURN n",
      "MATCH (n:B) WHERE $x = elementId(n) AND n.n >= 0 RETURN n",
      "MATCH (n) WHERE n.n >= 0 AND n._id = $x RETURN n.name",
  };
  auto run = [&](const char* q, const std::string& form, const RuntimeValue& v) {
    const Params params{{"x", v}};
    LogicalPlan plan = optimize_plan(plan_test::lowered(q), PlannerStatistics{}, MapEnv{});
    EXPECT_EQ(plan_count(plan, PlanKind::NodeById), 1u) << q;
    EXPECT_EQ(plan_count(plan, PlanKind::NodeScan), 0u) << q;
    EXPECT_EQ(g.rows(q, params, true), g.rows(q, params, false))
        << stage << ": " << q << " with " << form;
  };
  for (const auto& [i, label] : g.nodes) {
    for (const char* q : single)
      for (const auto& [form, v] : id_forms(i)) run(q, form, v);
  }
}

// Lists a parameter may bring for `id(n) IN $x`: every spelling of node
// `i` and of another node, duplicates, nulls and values that are no list.
std::vector<std::pair<std::string, RuntimeValue>> id_lists(uint64_t i, uint64_t j) {
  std::vector<RuntimeValue> all_forms;
  for (auto& [form, v] : id_forms(i)) all_forms.push_back(v);
  return {
      {"every form", L(all_forms)},
      {"two nodes, duplicated", L({S(canonical(j)), S(canonical(i)), S(canonical(j))})},
      {"null beside an id", L({N(), S(canonical(i))})},
      {"only other spellings", L({S(upper(canonical(i))), S(simple_hex(j)), I(1)})},
      {"empty", L({})},
      {"nested", L({L({S(canonical(i))})})},
      {"null", N()},
      {"one id, not in a list", S(canonical(i))},
  };
}

void check_listed_seeks(QueryGraph& g, const std::string& stage) {
  std::vector<std::string> queries = {
      "MATCH (n) WHERE n._id IN $x RETURN n, n.n",
      "MATCH (n:A) WHERE id(n) IN $x RETURN n",
      "MATCH (n:B) WHERE elementId(n) IN $x AND n.n >= 0 RETURN n",
  };
  // A literal list: every node's text twice, beside values that name none.
  std::string literal = "MATCH (n) WHERE n._id IN [null, 7, 'zz'";
  for (const auto& [i, label] : g.nodes)
    literal += ", '" + canonical(i) + "', '" + upper(canonical(i)) + "', '" + canonical(i) + "'";
  queries.push_back(literal + "] RETURN n");
  for (const auto& q : queries) {
    LogicalPlan plan = optimize_plan(plan_test::lowered(q), PlannerStatistics{}, MapEnv{});
    ASSERT_EQ(plan_count(plan, PlanKind::NodeById), 1u) << q;
    ASSERT_EQ(plan_count(plan, PlanKind::NodeScan), 0u) << q;
    for (const auto& [i, label] : g.nodes) {
      for (const auto& [form, v] : id_lists(i, (i + 1) % 10)) {
        const Params params{{"x", v}};
        EXPECT_EQ(g.rows(q, params, true), g.rows(q, params, false))
            << stage << ": " << q << " with " << form << " of n" << i;
      }
    }
  }
  // The factorized executor runs the same seek.
  EXPECT_EQ(g.factor_rows(queries.back(), MapEnv{}), g.rows(queries.back(), {}, false)) << stage;
}

TEST(IdSeek, the_seek_finds_the_rows_of_the_filter_it_replaces) {
  QueryGraph g(5);
  g.random(8, 10);
  g.commit();
  // The fixture must make rows for the forms that match: a seek that never
  // finds anything would pass every comparison.
  ASSERT_EQ(g.rows("MATCH (n) WHERE n._id = $x RETURN n", {{"x", S(canonical(2))}}),
            std::vector<std::string>{"n=n2 "});
  ASSERT_EQ(g.rows("MATCH (n) WHERE n._id IN $x RETURN n",
                   {{"x", L({S(canonical(4)), S(canonical(2)), S(canonical(4))})}}),
            (std::vector<std::string>{"n=n2 ", "n=n4 "}));
  check_seeks(g, "memtable");
  check_listed_seeks(g, "memtable");
  g.flush();
  check_seeks(g, "flushed");
  check_listed_seeks(g, "flushed");
  // Overwrites (one node changes label) and a deletion in a second SST.
  g.add_node(1, "B");
  ASSERT_TRUE(g.session->tombstone_node(node(3)).has_value());
  g.nodes.erase(3);
  g.nodes[3];  // still sought, now absent
  g.commit();
  g.flush();
  check_seeks(g, "two flushes");
  check_listed_seeks(g, "two flushes");
  g.compact_all();
  check_seeks(g, "compacted");
  check_listed_seeks(g, "compacted");
  // Staged writes over the compacted SSTs.
  g.add_node(4, "A");
  g.add_node(9, "A");
  check_seeks(g, "staged");
  check_listed_seeks(g, "staged");
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
