/*
 * Runs vector queries: the index gets the first try, and when it gives no answer the scanned nodes
 * are scored against the query vector and the best k become rows. A filter, when present, runs
 * before scoring, and nodes without a scorable value under the property are passed over. The
 * vector checks and the interruption check used by the other search procedures live here too.
 */
#include <algorithm>
#include <cmath>
#include <compare>

#include "query/exec/expr.h"
#include "query/exec/vector_score.h"
#include "query/exec/walker.h"
#include "query/procedures/search.h"
#include "storage/cancel.h"

namespace tavrin {

namespace {

using Unexpected = std::unexpected<QueryError>;

struct Scored {
  double key;  // ascending is best first
  NodeId id;
  double score;
  size_t index;  // in the scan
  Row row;       // the node's binding when a filter built it
};

// Equal keys are settled by NodeId, so the result does not depend on scan order; strong_order
// keeps the sort well defined for NaN keys.
bool scored_before(const Scored& a, const Scored& b) {
  auto c = std::strong_order(a.key, b.key);
  if (c != std::strong_ordering::equal) return c == std::strong_ordering::less;
  return a.id < b.id;
}

}  // namespace

bool scorable_vector(const RuntimeValue& v) {
  if (v.is(RuntimeKind::Vector) || v.is(RuntimeKind::Vector8)) return true;
  if (!v.is(RuntimeKind::List)) return false;
  // Integers and floats may be mixed. An empty list passes, since all_of holds for no elements.
  return std::all_of(v.as_list().begin(), v.as_list().end(), [](const RuntimeValue& x) {
    return x.is(RuntimeKind::Integer) || x.is(RuntimeKind::Float);
  });
}

QueryResult<void> query_interruption_check() {
  switch (query_stop_reason()) {
    case QueryStop::Cancelled:
      return Unexpected(QueryError::cancelled());
    case QueryStop::Timeout:
      return Unexpected(QueryError::timeout());
    case QueryStop::None:
      break;
  }
  return {};
}

std::optional<std::vector<float>> read_query_vector(const RuntimeValue& value) {
  auto v = coerce_vector_argument(value, "vector", Span{});
  if (!v) return std::nullopt;
  return std::move(*v);
}

QueryResult<Rows> execute_vector_query(const VectorQueryRequest& request, SnapshotReads& reads,
                                       const Params& params) {
  auto query = read_query_vector(request.query);
  if (query) {
    for (float x : *query) {
      // Checked before the index is tried, so a NaN or infinite component fails the query
      // whichever path would have answered it.
      if (!std::isfinite(x))
        return Unexpected(QueryError::runtime(std::string(kSearchNonFiniteQuery)));
    }
  }
  // An empty optional means the index gave no answer, which is different from an answer with no
  // rows.
  TRY_ASSIGN(auto indexed, vector_search_with_index(request, reads, params));
  if (indexed) return std::move(*indexed);
  // A query that is no vector scores nothing.
  if (!query || request.k == 0) return Rows{};
  const RuntimeValue query_value = RuntimeValue::vector(std::move(*query));
  const auto metric = static_cast<uint8_t>(request.metric);

  std::optional<std::string_view> label;
  if (request.label) label = *request.label;
  auto nodes = reads.scan_label(label, {}, std::nullopt);
  if (!nodes) return Unexpected(QueryError::from_storage(std::move(nodes).error()));

  // Without a filter a node's value is built only for the k rows returned:
  // the scan scores the stored vector straight from the node view.
  std::vector<Scored> kept;
  for (size_t i = 0; i < nodes->size(); ++i) {
    const NodeView& view = (*nodes)[i];
    TRY(query_interruption_check());
    Row row;
    if (request.filter) {
      // The node is bound under the request's alias because the filter expression reads it from
      // the row. The row is kept and reused for the output.
      row.insert_or_assign(request.alias, RuntimeValue::node(NodeValue::from_view(view)));
      auto pass = evaluate(*request.filter, row, params);
      if (!pass) return Unexpected(QueryError::from_eval(std::move(pass).error()));
      if (!pass->is(RuntimeKind::Bool) || !pass->as_bool()) continue;
    }
    auto found = view.properties.find(request.property);
    if (found == view.properties.end()) continue;
    const RuntimeValue stored = RuntimeValue::from_property(found->second);
    if (!scorable_vector(stored)) continue;
    auto score = vector_similarity_score(metric, stored, query_value, request.span);
    if (!score) return Unexpected(QueryError::from_eval(std::move(score).error()));
    if (!*score) continue;
    // Negating similarities lets one ascending sort serve both kinds of metric: 0.9 and 0.2 become
    // -0.9 and -0.2, so 0.9 comes first, while distances stay as they are. The row later receives
    // the original score, not the key.
    double key = (*score)->higher_is_better ? -(*score)->score : (*score)->score;
    kept.push_back(Scored{key, view.id, (*score)->score, i, std::move(row)});
  }
  std::stable_sort(kept.begin(), kept.end(), scored_before);
  if (kept.size() > request.k)
    kept.erase(kept.begin() + static_cast<ptrdiff_t>(request.k), kept.end());
  Rows out;
  out.reserve(kept.size());
  for (auto& s : kept) {
    // With a filter the row already holds the node; without one it is built now, from the position
    // remembered in the scan.
    if (!request.filter) {
      s.row.insert_or_assign(request.alias,
                             RuntimeValue::node(NodeValue::from_view((*nodes)[s.index])));
    }
    s.row.insert_or_assign(request.score_alias, RuntimeValue::floating(s.score));
    out.push_back(std::move(s.row));
  }
  return out;
}

// The executor's VectorSearch operator lands here, beside the vector query
// it runs (the executor's folder does not include this one).
QueryResult<Rows> DelegatedOperators::vector_search(const ops::VectorSearch& op,
                                                    SnapshotReads& snapshot, const Params& params) {
  return execute_vector_search(op, snapshot, params, execute_vector_query);
}

}  // namespace tavrin
