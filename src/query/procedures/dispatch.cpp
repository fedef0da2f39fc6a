/*
 * Carries a CALL from the executor to the procedure its namespace selects, and supplies the
 * helpers those procedures share. Control passes from DelegatedOperators::call_procedure through
 * execute_procedure_call, which turns memory exceptions into an error result, to route. The
 * procedures evaluate arguments and fetch the snapshot through the helpers here, then shape their
 * output with project_procedure_yield. procedure_columns repeats the routing decisions without
 * running anything, so a new namespace or procedure has to be added to both.
 */
#include "query/procedures/dispatch.h"

#include <new>
#include <stdexcept>

#include "core/text_format.h"
#include "query/exec/expr.h"
#include "query/exec/walker.h"
#include "query/procedures/algo.h"
#include "query/procedures/catalog.h"

namespace tavrin {

namespace {

// A missing namespace is reported as algo, matching route: a bare call of `x` appears in messages
// as `algo.x`.
std::string full_name_of(const ops::CallProcedure& op) {
  if (!op.namespace_ || *op.namespace_ == "algo") return "algo." + op.name;
  return *op.namespace_ + "." + op.name;
}

QueryResult<Rows> route(const ops::CallProcedure& op, SnapshotReads& snapshot,
                        const Params& params) {
  // This test comes first because the lines below dereference the namespace.
  if (!op.namespace_) return algorithm_procedure(op, snapshot, params);
  const std::string& ns = *op.namespace_;
  if (ns == "db" || ns == "db.schema") return catalog_procedure(op, snapshot);
  if (ns == "algo") return algorithm_procedure(op, snapshot, params);
  if (ns == "search") return search_procedure(op, snapshot, params);
  if (ns == "db.index.vector") {
    // The name is checked here because the vector entry serves a single procedure; the other
    // routes pass the name on with `op`.
    if (op.name != "queryNodes") {
      return std::unexpected(procedure_error(fill(kProcUnknownVectorProcedure, {op.name})));
    }
    return vector_query_nodes_procedure(op, snapshot, params);
  }
  return std::unexpected(procedure_error(fill(kProcUnknownNamespace, {ns})));
}

// A two-character key compared without ASCII case.
bool key_is(std::string_view key, std::string_view lower) {
  // The length test keeps the indexing below in range. `lower` must itself be two lower-case
  // characters, as only `key` is folded.
  if (key.size() != 2) return false;
  for (size_t i = 0; i < 2; ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_term_value(const RuntimeValue& v) {
  return v.is(RuntimeKind::String) || v.is(RuntimeKind::Bool);
}

// The value must have passed is_term_value: whatever is not a string is read as a boolean.
Value stored(const RuntimeValue& v) {
  return v.is(RuntimeKind::String) ? Value::str(v.as_string()) : Value::boolean(v.as_bool());
}

// All elements as stored values, or nullopt when one is no string or boolean.
std::optional<std::vector<Value>> term_list(const RuntimeValue& list) {
  std::vector<Value> out;
  for (const auto& e : list.as_list()) {
    // One unfit element rejects the whole list, since a shortened list would state a narrower
    // condition than the filter: ["a", 1] gives nullopt, not ["a"]. An empty list gives an empty
    // vector, which is still a term.
    if (!is_term_value(e)) return std::nullopt;
    out.push_back(stored(e));
  }
  return out;
}

}  // namespace

QueryError procedure_error(std::string message) {
  return QueryError::eval(EvalError{std::move(message), 0, 0, EvalErrorKind::Plain});
}

QueryResult<RuntimeValue> evaluate_argument(const Expr& expr, const Params& params) {
  // The shared empty row binds no variables, so an argument can draw on literals and parameters
  // but not on columns of the surrounding query.
  static const Row kEmpty;
  auto v = evaluate(expr, kEmpty, params);
  if (!v) return std::unexpected(QueryError::from_eval(std::move(v).error()));
  return std::move(*v);
}

QueryResult<const Snapshot*> procedure_snapshot(SnapshotReads& reads, std::string_view full_name) {
  const Snapshot* s = reads.storage_snapshot();
  if (!s) return std::unexpected(QueryError::runtime(fill(kProcNeedsStorage, {full_name})));
  return s;
}

// The branches must agree with route, or a call could run whose columns are unknown here, or the
// reverse.
std::optional<std::vector<std::string>> procedure_columns(const ops::CallProcedure& op) {
  std::vector<std::string_view> columns;
  if (!op.namespace_ || *op.namespace_ == "algo") {
    columns = algorithm_columns(op.name);
  } else if (*op.namespace_ == "db" || *op.namespace_ == "db.schema") {
    columns = catalog_columns(*op.namespace_, op.name);
  } else if ((*op.namespace_ == "search" &&
              (op.name == "vector" || op.name == "bm25" || op.name == "hybrid")) ||
             (*op.namespace_ == "db.index.vector" && op.name == "queryNodes")) {
    columns = {"node", "score"};
  }
  if (columns.empty()) return std::nullopt;
  return std::vector<std::string>(columns.begin(), columns.end());
}

QueryResult<Rows> execute_procedure_call(const ops::CallProcedure& op, SnapshotReads& snapshot,
                                         const Params& params) {
  try {
    return route(op, snapshot, params);
  } catch (const std::bad_alloc&) {
    // full_name_of rebuilds the name from `op`, because nothing computed inside route survives the
    // unwinding.
    return std::unexpected(procedure_error(fill(kProcOutOfMemory, {full_name_of(op)})));
  } catch (const std::length_error&) {
    return std::unexpected(procedure_error(fill(kProcOutOfMemory, {full_name_of(op)})));
  }
}

// The executor's CALL lands here; defined beside the procedures so that the
// executor's folder does not include the procedures' one.
QueryResult<Rows> DelegatedOperators::call_procedure(const ops::CallProcedure& op,
                                                     SnapshotReads& snapshot,
                                                     const Params& params) {
  return execute_procedure_call(op, snapshot, params);
}

QueryResult<Rows> project_procedure_yield(std::string_view full_name,
                                          std::span<const std::string_view> columns,
                                          std::vector<std::vector<RuntimeValue>> values,
                                          const std::vector<YieldColumn>& yields) {
  // Pairs of source position and output name, resolved once and reused for all rows. With columns
  // node, score the items `score AS s, node AS n` give (1, s), (0, n).
  std::vector<std::pair<size_t, std::string>> mapping;
  if (yields.empty()) {
    for (size_t i = 0; i < columns.size(); ++i) mapping.emplace_back(i, std::string(columns[i]));
  } else {
    for (const auto& y : yields) {
      // columns.size() marks "not found", as no valid position reaches it.
      size_t found = columns.size();
      for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i] == y.name) {
          found = i;
          break;
        }
      }
      if (found == columns.size()) {
        std::string available;
        for (size_t i = 0; i < columns.size(); ++i) {
          if (i) available += ", ";
          available += columns[i];
        }
        return std::unexpected(
            procedure_error(fill(kProcNoOutputColumn, {full_name, y.name, available})));
      }
      mapping.emplace_back(found, y.alias);
    }
  }
  Rows rows;
  rows.reserve(values.size());
  for (auto& value_row : values) {
    Row row;
    row.reserve(mapping.size());
    // The value is copied rather than moved because two items may name the same column under
    // different aliases.
    for (const auto& [position, alias] : mapping) row.insert_or_assign(alias, value_row[position]);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The result can cover less than the filter: a condition such as "gt" disappears without a trace,
// so a caller must not take the terms for the complete filter. A property may also occur more than
// once, as {in: ["a", "b"], eq: "a"} gives two terms for it, both of which have to hold.
std::vector<std::pair<std::string, std::vector<Value>>> filter_equality_terms(
    const RuntimeValue* filter) {
  std::vector<std::pair<std::string, std::vector<Value>>> terms;
  if (!filter || !filter->is(RuntimeKind::Map)) return terms;
  for (const auto& [property, value] : filter->as_map()) {
    if (is_term_value(value)) {
      terms.emplace_back(property, std::vector<Value>{stored(value)});
    } else if (value.is(RuntimeKind::List)) {
      if (auto list = term_list(value)) terms.emplace_back(property, std::move(*list));
    } else if (value.is(RuntimeKind::Map)) {
      for (const auto& [key, condition] : value.as_map()) {
        if (key_is(key, "in") && condition.is(RuntimeKind::List)) {
          if (auto list = term_list(condition)) terms.emplace_back(property, std::move(*list));
        } else if ((key_is(key, "in") || key_is(key, "eq")) && is_term_value(condition)) {
          terms.emplace_back(property, std::vector<Value>{stored(condition)});
        }
      }
    }
  }
  return terms;
}

}  // namespace tavrin
