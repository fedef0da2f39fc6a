// The VectorSearch operator: evaluates the query vector, resolves k, reads
// the beam width from the "__vector_ef" parameter and extracts equality and
// membership filters on the result node from its predicate, then hands the
// search to the vector query that also serves the vector procedures.
//
// The vector query is passed in by the caller (the procedures' folder owns
// it and defines DelegatedOperators::vector_search); a query installed with
// set_vector_query replaces it, as a test seam.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "query/exec/runtime_value.h"
#include "query/plan/logical_plan.h"
#include "storage/query_error.h"
#include "storage/read/snapshot_reads.h"

namespace tavrin {

inline constexpr std::string_view kVectorEfParameter = "__vector_ef";

// One filter taken from the predicate: the node's `property` equals one of
// `values` (each a String or a Bool).
struct VectorFilter {
  std::string property;
  std::vector<RuntimeValue> values;
};

// What the vector query receives.
struct VectorQueryRequest {
  std::optional<uint64_t> ef;
  std::string alias;
  std::string property;
  RuntimeValue query;
  std::string score_alias;
  std::optional<std::string> label;
  Span span;  // of the query expression
  uint64_t k = 0;
  const Expr* filter = nullptr;
  std::optional<std::vector<VectorFilter>> filters;  // present exactly with `filter`
  VectorMetric metric = VectorMetric::Cosine;
};

// At most k rows binding `alias` to a Node and `score_alias` to a Float,
// best first.
using VectorQueryFn =
    std::function<QueryResult<Rows>(const VectorQueryRequest&, SnapshotReads&, const Params&)>;

// Installs a vector query that replaces the one callers pass (empty: none).
// Not thread-safe against running queries: for tests.
void set_vector_query(VectorQueryFn fn);

// Builds the request of `op` and runs it with the installed query, else
// `fallback`; with neither, the executor's "not available" error.
QueryResult<Rows> execute_vector_search(const ops::VectorSearch& op, SnapshotReads& snapshot,
                                        const Params& params, const VectorQueryFn& fallback = {});

// The filters of `filter` on `alias`: conjuncts `alias.p = constant` (either
// side) and `alias.p IN [constants]` whose values are Strings or Bools.
std::vector<VectorFilter> extract_vector_filters(const Expr& filter, std::string_view alias,
                                                 const Params& params);
// A literal, a parameter, or a list of them, evaluated; nothing otherwise.
std::optional<RuntimeValue> constant_filter_value(const Expr& e, const Params& params);

}  // namespace tavrin
