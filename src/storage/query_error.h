// QueryError: the one error of query execution, and EvalError, the error of
// expression evaluation that it wraps. They live in storage, below the
// executor, so that storage reads that work for a query (and later the write
// operators and procedures) can produce them without depending on the
// executor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"
#include "storage/storage_error.h"

namespace tavrin {

enum class EvalErrorKind : uint8_t {
  Plain = 0,        // an ordinary evaluation error
  Unsupported = 1,  // a call of a function name no built-in bears
  Timeout = 2,      // the query deadline passed inside an evaluation that checks it
  Cancelled = 3,    // the query was cancelled inside such an evaluation
};

// Message of the built-ins that notice an interruption (kinds Timeout, Cancelled).
inline constexpr std::string_view kEvalInterrupted = "expression evaluation interrupted";

struct EvalError {
  std::string message;
  uint64_t span_start = 0;  // byte offsets of the failing expression, end exclusive
  uint64_t span_end = 0;
  EvalErrorKind kind = EvalErrorKind::Plain;

  // "EvalError: {message} at [{start}..{end})".
  std::string to_string() const;
  bool operator==(const EvalError&) const = default;
};

template <class T>
using EvalResult = Result<T, EvalError>;

enum class QueryErrorKind : uint8_t {
  Eval = 0,
  Storage = 1,
  Runtime = 2,
  ConstraintViolation = 3,
  Timeout = 4,
  Cancelled = 5,
  RowCap = 6,
};

// Display templates, indexed by QueryErrorKind (Eval shows the EvalError's own text).
inline constexpr std::string_view kQueryErrorTexts[] = {
    "{}",
    "storage: {}",
    "runtime: {}",
    "constraint violation: {}",
    "query exceeded the configured timeout",
    "query cancelled by administrator",
    "query exceeded the configured row cap of {}",
};

class QueryError {
 public:
  static QueryError eval(EvalError e);
  static QueryError runtime(std::string message);
  static QueryError constraint_violation(std::string message);
  static QueryError timeout();
  static QueryError cancelled();
  static QueryError row_cap(uint64_t cap);
  // Kinds Timeout and Cancelled become the variants of those names (message
  // and span dropped); every other kind is wrapped whole as Eval.
  static QueryError from_eval(EvalError e);
  // Storage kind Timeout becomes Timeout; every other kind, Cancelled
  // included, is kept as Storage.
  static QueryError from_storage(StorageError e);
  // Kind Storage whatever the storage kind (a storage Timeout included), for
  // the callers that report a storage timeout as it came.
  static QueryError storage(StorageError e);

  QueryErrorKind kind() const { return kind_; }
  const EvalError& eval_error() const { return std::get<EvalError>(payload_); }
  const StorageError& storage_error() const { return std::get<StorageError>(payload_); }
  // The Runtime or ConstraintViolation message.
  const std::string& message() const { return std::get<std::string>(payload_); }
  uint64_t cap() const { return std::get<uint64_t>(payload_); }

  std::string to_string() const;

 private:
  QueryError(QueryErrorKind kind,
             std::variant<std::monostate, EvalError, StorageError, std::string, uint64_t> payload)
      : kind_(kind), payload_(std::move(payload)) {}

  QueryErrorKind kind_;
  std::variant<std::monostate, EvalError, StorageError, std::string, uint64_t> payload_;
};

template <class T>
using QueryResult = Result<T, QueryError>;

}  // namespace tavrin
