// Parser throughput: a typical short query (goal: at most 10 µs) and
// generated 1 MiB queries (goal: at least 50 MB/s).
#include <benchmark/benchmark.h>

#include <string>

#include "query/parser/lexer.h"
#include "query/parser/parser.h"

namespace tavrin {
namespace {

// Times parse_query and Lexer::tokenize on one fixed query, and parse_query on two generated texts
// of about 1 MiB. Running the same short query through the lexer alone shows how much of its parse
// time is tokenizing. The generated texts are function-local statics, built before the loop and
// kept if the library enters the function again. Bytes processed are iterations times query
// length, from which the library derives the throughput.
constexpr const char* kTypical =
    "MATCH (p:Person {name: $name})-[:KNOWS*1..2]->(f:Person)\n"
    "WHERE f.age > 30 AND NOT f.email ENDS WITH '@example.com'\n"
    "RETURN f.name AS name, count(*) AS friends, collect(f.city)[..3] AS cities\n"
    "ORDER BY friends DESC LIMIT 10";

// UNWIND over a list of row maps: the shape of a bulk load.
std::string generated_rows(size_t target) {
  std::string q = "UNWIND [";
  // The size is tested before a row is added, so the text ends with a whole row and runs slightly
  // past target. A target of 0 leaves an empty list.
  for (size_t i = 0; q.size() < target; ++i) {
    if (i > 0) q += ", ";
    // The remainder keeps the score's fraction to three digits at most: row 1000 gets id 1000 and
    // score 0.3.
    q += "{id: " + std::to_string(i) + ", name: 'person " + std::to_string(i) + "', score: 0." +
         std::to_string(i % 997) + ", tags: ['a', 'b'], active: true}";
  }
  q += "] AS row MERGE (n:Person {id: row.id}) SET n += row";
  return q;
}

// Many small write clauses, each with patterns and expressions.
std::string generated_clauses(size_t target) {
  std::string q;
  for (size_t i = 0; q.size() < target; ++i) {
    // All clauses belong to one query, so the number goes into the variable name as well; a
    // repeated name would refer to the node bound earlier.
    std::string n = std::to_string(i);
    q += "MERGE (a" + n + ":Person {id: " + n + "}) ON CREATE SET a" + n + ".name = 'n" + n +
         "', a" + n + ".score = a" + n + ".score * 2 + 1 CREATE (a" + n + ")-[:KNOWS {since: " + n +
         "}]->(:City {name: 'c" + n + "'}) ";
  }
  q += "RETURN 1";
  return q;
}

void BM_ParseTypicalQuery(benchmark::State& state) {
  const std::string q = kTypical;
  for (auto _ : state) {
    auto r = parse_query(q);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * q.size()));
  state.counters["query_bytes"] = static_cast<double>(q.size());
}
BENCHMARK(BM_ParseTypicalQuery);

void BM_TokenizeTypicalQuery(benchmark::State& state) {
  const std::string q = kTypical;
  for (auto _ : state) {
    auto r = Lexer::tokenize(q);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * q.size()));
}
BENCHMARK(BM_TokenizeTypicalQuery);

void run_large(benchmark::State& state, const std::string& q) {
  for (auto _ : state) {
    auto r = parse_query(q);
    // SkipWithError does not leave the current iteration, but the library runs no further ones.
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * q.size()));
  state.counters["query_bytes"] = static_cast<double>(q.size());
}

void BM_ParseGeneratedRows1MiB(benchmark::State& state) {
  static const std::string q = generated_rows(1 << 20);
  run_large(state, q);
}
BENCHMARK(BM_ParseGeneratedRows1MiB)->Unit(benchmark::kMillisecond);

void BM_ParseGeneratedClauses1MiB(benchmark::State& state) {
  static const std::string q = generated_clauses(1 << 20);
  run_large(state, q);
}
BENCHMARK(BM_ParseGeneratedClauses1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin
