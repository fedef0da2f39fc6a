/*
 * Builds query errors and renders them as text. Each factory pairs a kind with the payload
 * alternative that the matching accessor later reads back, or with an empty one for timeout and
 * cancellation, so the two must change together. Evaluation and storage errors pass through
 * converters that fold interruptions into the query's own kinds.
 */
#include "storage/query_error.h"

#include "core/text_format.h"

namespace tavrin {

std::string EvalError::to_string() const {
  std::string out = "EvalError: ";
  out += message;
  out += " at [";
  // The span prints half-open: message "bad" with span 3 to 7 gives "EvalError: bad at [3..7)".
  out += dec(span_start);
  out += "..";
  out += dec(span_end);
  out += ")";
  return out;
}

QueryError QueryError::eval(EvalError e) { return QueryError(QueryErrorKind::Eval, std::move(e)); }
QueryError QueryError::runtime(std::string message) {
  return QueryError(QueryErrorKind::Runtime, std::move(message));
}
QueryError QueryError::constraint_violation(std::string message) {
  return QueryError(QueryErrorKind::ConstraintViolation, std::move(message));
}
QueryError QueryError::timeout() { return QueryError(QueryErrorKind::Timeout, std::monostate{}); }
QueryError QueryError::cancelled() {
  return QueryError(QueryErrorKind::Cancelled, std::monostate{});
}
QueryError QueryError::row_cap(uint64_t cap) { return QueryError(QueryErrorKind::RowCap, cap); }

QueryError QueryError::from_eval(EvalError e) {
  switch (e.kind) {
    case EvalErrorKind::Timeout:
      return timeout();
    case EvalErrorKind::Cancelled:
      return cancelled();
    // Only the kind has been read so far, so the error is still intact to be moved.
    default:
      return eval(std::move(e));
  }
}

QueryError QueryError::from_storage(StorageError e) {
  if (e.kind() == StorageErrorKind::Timeout) return timeout();
  return QueryError(QueryErrorKind::Storage, std::move(e));
}

QueryError QueryError::storage(StorageError e) {
  return QueryError(QueryErrorKind::Storage, std::move(e));
}

std::string QueryError::to_string() const {
  const auto tmpl = kQueryErrorTexts[static_cast<size_t>(kind_)];
  switch (kind_) {
    case QueryErrorKind::Eval:
      return eval_error().to_string();
    case QueryErrorKind::Storage:
      return fill(tmpl, {storage_error().to_string()});
    case QueryErrorKind::Runtime:
    case QueryErrorKind::ConstraintViolation:
      return fill(tmpl, {message()});
    case QueryErrorKind::RowCap:
      return fill(tmpl, {dec(cap())});
    case QueryErrorKind::Timeout:
    case QueryErrorKind::Cancelled:
      // These two templates have no placeholder and are returned as they stand.
      break;
  }
  return std::string(tmpl);
}

}  // namespace tavrin
