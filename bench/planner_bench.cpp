// Lowering cost of parsed statements (parsing excluded): a point lookup, a
// three-hop pattern with filters (goal for typical queries: at most 20 µs),
// and growing UNION and MATCH sequences, whose cost should grow linearly.
#include <benchmark/benchmark.h>

#include <string>

#include "query/parser/parser.h"
#include "query/plan/explain.h"
#include "query/plan/lower.h"

namespace tavrin {
namespace {

// Parses each query once off the clock and then times lower_statement on that same statement in
// every iteration. lower_bench holds the loop for the fixed queries and for texts that grow with
// the benchmark argument; the growing cases also report that argument as N, so the library can fit
// the linear cost requested at registration. BM_ExplainThreeHop goes one step further: it lowers
// once and times only render_plan.
constexpr const char* kPointLookup = "MATCH (p:Person {_id: $id}) RETURN p.name AS name";

constexpr const char* kThreeHop =
    "MATCH (a:Person {name: $name})-[:KNOWS]->(b:Person)-[:WORKS_AT]->(c:Company)"
    "<-[:WORKS_AT]-(d:Person)\n"
    "WHERE b.age > 30 AND c.size < 100 AND d.name STARTS WITH 'A'\n"
    "RETURN d.name AS name, count(*) AS paths ORDER BY paths DESC LIMIT 10";

// Numbers the label and the literal so that branches differ, while each returns the column x,
// since the branches of a UNION must agree on column names. For n = 2, "MATCH (n:L0 {k: 0}) RETURN
// n.name AS x" is followed by " UNION " and the same with 1.
std::string union_branches(int n) {
  std::string q;
  for (int i = 0; i < n; ++i) {
    if (i > 0) q += " UNION ";
    q += "MATCH (n:L" + std::to_string(i) + " {k: " + std::to_string(i) + "}) RETURN n.name AS x";
  }
  return q;
}

// Both variables carry the clause number, so the patterns share none, and n = 10 leaves twenty
// variables for RETURN * to cover.
std::string match_clauses(int n) {
  std::string q;
  for (int i = 0; i < n; ++i) {
    std::string v = std::to_string(i);
    q += "MATCH (a" + v + ":L {k: " + v + "})-[:T]->(b" + v + ") ";
  }
  return q + "RETURN *";
}

void lower_bench(benchmark::State& state, const std::string& query) {
  auto st = parse_query(query);
  if (!st) {
    state.SkipWithError("parse failed");
    return;
  }
  for (auto _ : state) {
    auto plan = lower_statement(*st, true);
    if (!plan) {
      state.SkipWithError(plan.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(plan);
  }
}

void BM_LowerPointLookup(benchmark::State& state) { lower_bench(state, kPointLookup); }
void BM_LowerThreeHopWithFilters(benchmark::State& state) { lower_bench(state, kThreeHop); }
void BM_LowerUnion(benchmark::State& state) {
  lower_bench(state, union_branches(static_cast<int>(state.range(0))));
  state.SetComplexityN(state.range(0));
}
void BM_LowerMatchClauses(benchmark::State& state) {
  lower_bench(state, match_clauses(static_cast<int>(state.range(0))));
  state.SetComplexityN(state.range(0));
}

void BM_ExplainThreeHop(benchmark::State& state) {
  auto st = parse_query(kThreeHop);
  auto plan = lower_statement(*st, true);
  for (auto _ : state) {
    auto lines = render_plan(*plan);
    benchmark::DoNotOptimize(lines);
  }
}

BENCHMARK(BM_LowerPointLookup);
BENCHMARK(BM_LowerThreeHopWithFilters);
BENCHMARK(BM_LowerUnion)->Arg(10)->Arg(50)->Arg(100)->Complexity(benchmark::oN);
BENCHMARK(BM_LowerMatchClauses)->Arg(10)->Arg(30)->Arg(60)->Complexity(benchmark::oN);
BENCHMARK(BM_ExplainThreeHop);

}  // namespace
}  // namespace tavrin
