/*
 * Turns expressions, parameters and values into the rows, counts and node ids that operators work
 * with. Projection and cross product build new row lists and report their growth to RowsGrowth,
 * which can stop them midway. The resolve functions check a parameter's presence, kind and range
 * before narrowing it. The seek functions decide whether a value that cannot name a node is an
 * error or simply selects nothing, depending on whether the seek stands in for a filter.
 */
#include "query/exec/row_ops.h"

#include <algorithm>

#include "core/text_format.h"
#include "core/uuid.h"
#include "query/exec/expr.h"
#include "query/exec/query_memory.h"

namespace tavrin {

// Items read `in`, not the row being built, so they do not see each other's results: from a=1,
// b=2, the items `a AS b, b AS a` give b=1, a=2.
QueryResult<Row> project_one_row(const Row& in, std::span<const ProjectionRef> items, bool replace,
                                 const Params& params) {
  Row row = replace ? Row() : in;
  for (const auto& item : items) {
    auto v = evaluate(*item.expr, in, params);
    if (!v) return std::unexpected(QueryError::from_eval(std::move(v).error()));
    row.insert_or_assign(std::string(item.alias), std::move(*v));
  }
  return row;
}

QueryResult<Rows> project_row(const Rows& rows, std::span<const ProjectionRef> items, bool replace,
                              const Params& params) {
  Rows out;
  out.reserve(rows.size());
  RowsGrowth growth;
  for (const Row& in : rows) {
    TRY_ASSIGN(Row row, project_one_row(in, items, replace, params));
    out.push_back(std::move(row));
    // The growth charge ends with this call, so a caller that keeps the rows has to charge them
    // itself.
    TRY(growth.note(out));
  }
  return out;
}

QueryResult<Rows> cross_product_rows(Rows left, Rows right) {
  Rows out;
  if (left.empty() || right.empty()) return out;
  // Reserved for what fits at most: the whole product may pass the budget.
  uint64_t product;
  // The product is only a hint for the reservation, so an overflow is capped instead of failing.
  // 1000 by 1000 rows reserve 65536 places, and the list grows from there as rows arrive.
  if (__builtin_mul_overflow(uint64_t{left.size()}, uint64_t{right.size()}, &product))
    product = UINT64_MAX;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(product, 1u << 16)));
  RowsGrowth growth;
  for (const Row& l : left) {
    for (const Row& r : right) {
      out.push_back(Row::merged(l, r));
      // Noted per output row rather than per left row, since a single left row can already produce
      // more than the budget allows.
      TRY(growth.note(out));
    }
  }
  return out;
}

// Skipped rows leave no gap, so position i in the result need not belong to row i. A caller that
// needs the pairing cannot recover it from here.
std::vector<std::string> evaluate_per_element(const Rows& rows, const Expr& expr,
                                              const Params& params) {
  std::vector<std::string> out;
  for (const Row& row : rows) {
    auto v = evaluate(expr, row, params);
    if (v && v->is(RuntimeKind::String)) out.push_back(std::move(v->as_string()));
  }
  return out;
}

QueryResult<uint64_t> resolve_skip_limit_parameter(const CountArg& arg, const Params& params,
                                                   std::string_view clause) {
  if (const uint64_t* n = std::get_if<uint64_t>(&arg)) return *n;
  const std::string& name = std::get<std::string>(arg);
  auto it = params.find(name);
  if (it == params.end())
    return std::unexpected(QueryError::runtime(fill(kSkipLimitMissing, {clause, name})));
  const RuntimeValue& v = it->second;
  if (!v.is(RuntimeKind::Integer)) {
    return std::unexpected(
        QueryError::runtime(fill(kSkipLimitNotInteger, {clause, name, v.type_name()})));
  }
  // The sign is tested before the cast, because -1 would turn into 18446744073709551615 and read
  // as a huge count.
  if (v.as_integer() < 0)
    return std::unexpected(QueryError::runtime(fill(kSkipLimitNegative, {clause, name})));
  return static_cast<uint64_t>(v.as_integer());
}

QueryResult<uint32_t> resolve_var_length_bound(const std::string& name, const Params& params) {
  auto it = params.find(name);
  if (it == params.end()) return std::unexpected(QueryError::runtime(fill(kBoundMissing, {name})));
  const RuntimeValue& v = it->second;
  if (!v.is(RuntimeKind::Integer)) {
    return std::unexpected(QueryError::runtime(fill(kBoundNotInteger, {name, v.type_name()})));
  }
  if (v.as_integer() < 0) return std::unexpected(QueryError::runtime(fill(kBoundNegative, {name})));
  // Without this test the cast would wrap, turning 4294967296 into 0.
  if (v.as_integer() > 4294967295LL)
    return std::unexpected(QueryError::runtime(fill(kBoundTooLarge, {name})));
  return static_cast<uint32_t>(v.as_integer());
}

// No length gives an empty range without reading a parameter.
QueryResult<std::optional<ResolvedRange>> resolve_var_length_range(
    const std::optional<VarLength>& length, const Params& params) {
  if (!length) return std::optional<ResolvedRange>();
  auto resolve = [&](const std::optional<std::string>& name,
                     uint32_t literal) -> QueryResult<uint32_t> {
    if (!name) return literal;
    return resolve_var_length_bound(*name, params);
  };
  TRY_ASSIGN(uint32_t lo, resolve(length->min_parameter, length->min));
  TRY_ASSIGN(uint32_t hi, resolve(length->max_parameter, length->max));
  // Checked after both bounds are resolved, as only then are parameter values known: `*$lo..3`
  // with lo = 5 is refused, with lo = 3 it is the range 3..3.
  if (hi < lo)
    return std::unexpected(QueryError::runtime(fill(kRangeMaxBelowMin, {dec(lo), dec(hi)})));
  return std::optional<ResolvedRange>(ResolvedRange{lo, hi});
}

QueryResult<NodeId> node_id_from_value(const RuntimeValue& v, Span span) {
  if (v.is(RuntimeKind::Node)) return v.as_node().id;
  if (v.is(RuntimeKind::String)) {
    auto u = Uuid::parse(v.as_string());
    if (!u)
      return std::unexpected(
          QueryError::eval(eval_error(fill(kInvalidNodeId, {v.as_string(), u.error()}), span)));
    return NodeId(*u);
  }
  return std::unexpected(QueryError::eval(eval_error(fill(kNodeIdKind, {v.type_name()}), span)));
}

// Without `text_only` a value that names no node is an error; with it the same value gives
// nullopt. A Node value also gives nullopt under `text_only`, since the filter compares id text.
QueryResult<std::optional<NodeId>> seek_node_id(const RuntimeValue& v, bool text_only, Span span) {
  if (!text_only) {
    TRY_ASSIGN(NodeId id, node_id_from_value(v, span));
    return std::optional<NodeId>(id);
  }
  if (!v.is(RuntimeKind::String)) return std::optional<NodeId>();
  auto u = Uuid::parse(v.as_string());
  // Other accepted spellings (upper case, braces, plain hex) are not the
  // id text the filter compares with.
  if (!u || u->to_string() != v.as_string()) return std::optional<NodeId>();
  return std::optional<NodeId>(NodeId(*u));
}

// Without `listed` the result has at most one id, and errors from seek_node_id pass through. With
// it, a value that is not a list gives an empty result instead of an error.
QueryResult<std::vector<NodeId>> seek_node_ids(const RuntimeValue& v, bool text_only, bool listed,
                                               Span span) {
  std::vector<NodeId> ids;
  if (!listed) {
    TRY_ASSIGN(std::optional<NodeId> id, seek_node_id(v, text_only, span));
    if (id) ids.push_back(*id);
    return ids;
  }
  if (!v.is(RuntimeKind::List)) return ids;
  for (const auto& item : v.as_list()) {
    // Elements are always matched as text, whatever `text_only` says, so an unsuitable element is
    // skipped and cannot fail the seek.
    TRY_ASSIGN(std::optional<NodeId> id, seek_node_id(item, true, span));
    if (id) ids.push_back(*id);
  }
  // std::unique drops only neighbouring duplicates, so the sort has to come first: [b, a, b]
  // becomes [a, b, b] and then [a, b]. Without this a repeated id would yield its node twice,
  // where a filter over a scan yields it once.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace tavrin
