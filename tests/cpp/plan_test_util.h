// Helpers shared by the planner tests: expressions and statements from text,
// and the lowered plan of a query rendered as EXPLAIN RAW lines.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "query/parser/ast.h"
#include "query/parser/parser.h"
#include "query/plan/explain.h"
#include "query/plan/lower.h"

namespace tavrin::plan_test {

// The statement of `query`; fails the test when it does not parse.
inline Statement parse_ok(std::string_view query) {
  auto parsed = parse_query(query);
  EXPECT_TRUE(parsed.has_value()) << query << ": "
                                  << (parsed ? std::string() : parsed.error().message);
  return parsed ? std::move(*parsed) : Statement{};
}

// The expression written after RETURN in `text` (spans as in "RETURN " + text).
inline Expr expr_of(std::string_view text) {
  Statement st = parse_ok("RETURN " + std::string(text));
  if (st.clauses.empty()) return Expr();
  return st.clauses[0].as<ReturnClause>().projection.items[0].expression;
}

// The plan lowering gives for `query` (discarding writes, as the query run
// does), rendered as EXPLAIN RAW lines joined by "\n"; a lowering error as
// "error: " and its display form.
inline std::string raw_plan(std::string_view query) {
  Statement st = parse_ok(query);
  auto plan = lower_statement(st, true);
  if (!plan) return "error: " + plan.error().to_string();
  std::string out;
  for (const auto& line : render_plan(*plan)) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// The lowered plan of `query`; fails the test on a lowering error.
inline LogicalPlan lowered(std::string_view query, bool discard_writes = true) {
  Statement st = parse_ok(query);
  auto plan = lower_statement(st, discard_writes);
  EXPECT_TRUE(plan.has_value()) << query << ": "
                                << (plan ? std::string() : plan.error().to_string());
  return plan ? std::move(*plan) : LogicalPlan();
}

// A table row: a query and the EXPLAIN RAW text of its plan.
struct GoldenPlan {
  const char* query;
  const char* plan;
};

inline void expect_plans(const std::vector<GoldenPlan>& cases) {
  for (const auto& c : cases) EXPECT_EQ(raw_plan(c.query), c.plan) << c.query;
}

// How many operators of `kind` the plan holds.
inline size_t plan_count(const LogicalPlan& plan, PlanKind kind) {
  size_t n = plan.tag() == kind ? 1 : 0;
  for (const LogicalPlan* c : plan.children()) n += plan_count(*c, kind);
  return n;
}
inline bool plan_has(const LogicalPlan& plan, PlanKind kind) { return plan_count(plan, kind) > 0; }

}  // namespace tavrin::plan_test
