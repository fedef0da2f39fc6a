// Row operations shared by the operators, the write executor and the
// procedures: projection, cross product, per-row string values for batched
// lookups, SKIP/LIMIT and variable-length bounds from parameters, and node
// ids from values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/node_id.h"
#include "query/exec/runtime_value.h"
#include "query/parser/expr.h"
#include "query/parser/pattern.h"
#include "storage/query_error.h"

namespace tavrin {

// One projection item: the output binding and the expression computing it.
// `expr` must outlive the call.
struct ProjectionRef {
  std::string_view alias;
  const Expr* expr = nullptr;
};

// A count given as a literal or as the name of a parameter (without "$").
using CountArg = std::variant<uint64_t, std::string>;

inline constexpr std::string_view kSkipLimitMissing = "{} parameter `${}` not provided";
inline constexpr std::string_view kSkipLimitNegative = "{} parameter `${}` must be non-negative";
inline constexpr std::string_view kSkipLimitNotInteger =
    "{} parameter `${}` must be an integer, got {}";
inline constexpr std::string_view kBoundMissing =
    "variable-length bound parameter `${}` not provided";
inline constexpr std::string_view kBoundNotInteger =
    "variable-length bound `${}` must be an integer, got {}";
inline constexpr std::string_view kBoundNegative =
    "variable-length bound `${}` must be non-negative";
inline constexpr std::string_view kBoundTooLarge =
    "variable-length bound `${}` must be at most 4294967295";
inline constexpr std::string_view kRangeMaxBelowMin =
    "variable-length range resolves to *{}..{} (max < min)";
inline constexpr std::string_view kInvalidNodeId = "invalid NodeId `{}`: {}";
inline constexpr std::string_view kNodeIdKind = "NodeId must be a UUID string or Node, got {}";

// One output row per input row: empty (replace) or a copy of the input row,
// with every item evaluated against the input row and bound under its alias
// (a later item wins). The first evaluation error is returned
// (QueryError::from_eval) and no row.
QueryResult<Rows> project_row(const Rows& rows, std::span<const ProjectionRef> items, bool replace,
                              const Params& params);

// project_row for one row.
QueryResult<Row> project_one_row(const Row& in, std::span<const ProjectionRef> items, bool replace,
                                 const Params& params);

// Every left row combined with every right row, left-major; on a shared name
// the right row's value wins. Empty when either side is. Fails when the
// query is interrupted or its output passes the memory budget.
QueryResult<Rows> cross_product_rows(Rows left, Rows right);

// The String values of `expr` over `rows`, in row order; rows whose
// evaluation fails or gives another kind are skipped.
std::vector<std::string> evaluate_per_element(const Rows& rows, const Expr& expr,
                                              const Params& params);

// A literal count unchanged; a parameter must be a non-negative Integer.
// `clause` is "SKIP" or "LIMIT". Errors are Runtime.
QueryResult<uint64_t> resolve_skip_limit_parameter(const CountArg& arg, const Params& params,
                                                   std::string_view clause);

struct ResolvedRange {
  uint32_t min = 1;
  uint32_t max = 4294967295u;
  bool operator==(const ResolvedRange&) const = default;
};

// A parameter bound must be an Integer from 0 to 4294967295 (a larger one
// is refused, never truncated). Errors are Runtime.
QueryResult<uint32_t> resolve_var_length_bound(const std::string& name, const Params& params);
// A bound given by parameter (min_parameter / max_parameter) replaces the
// literal; an open maximum stays 4294967295.
QueryResult<std::optional<ResolvedRange>> resolve_var_length_range(
    const std::optional<VarLength>& length, const Params& params);

// Node: its id; String: parsed as a UUID text. Errors are Eval over `span`.
QueryResult<NodeId> node_id_from_value(const RuntimeValue& v, Span span);
// The id a NodeById seek looks up for `v`: node_id_from_value's, or, when
// `text_only` (the seek stands for the filter `id(n) = v`), that of a String
// that is exactly a node's id text; any other value selects no node, as the
// filter selects none. nullopt: no node.
QueryResult<std::optional<NodeId>> seek_node_id(const RuntimeValue& v, bool text_only, Span span);
// The ids a NodeById seek looks up for `v`: seek_node_id's, or, when
// `listed` (the seek stands for `id(n) IN v`), those of the list's elements
// that are exactly a node's id text, ascending and each once, as a filter
// over a scan finds them. A value that is no list selects no node.
QueryResult<std::vector<NodeId>> seek_node_ids(const RuntimeValue& v, bool text_only, bool listed,
                                               Span span);

}  // namespace tavrin
