// The limits of one query execution: the deadline and cancellation flag of the
// query context (storage/cancel.h) and a row cap, each in a thread-local slot
// that a scope fills for the duration of the wrapped work. Code outside every
// scope sees no limits, and its checks never fire.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "storage/cancel.h"
#include "storage/query_error.h"

namespace tavrin {

struct QueryLimits {
  std::optional<std::chrono::steady_clock::time_point> deadline;  // absent: no time limit
  std::optional<uint64_t> row_cap;                                // absent: no row cap
};

// Installs `cap` as the calling thread's row cap for the scope's lifetime and
// restores the previous one afterwards. Must end on the thread that made it.
class RowCapScope {
 public:
  explicit RowCapScope(uint64_t cap);
  ~RowCapScope();
  RowCapScope(const RowCapScope&) = delete;
  RowCapScope& operator=(const RowCapScope&) = delete;

 private:
  std::optional<uint64_t> previous_;
};

// The calling thread's row cap, nullopt outside any cap scope.
std::optional<uint64_t> current_row_cap();

// Cancelled (tested first) or Timeout when the query should stop, success
// otherwise and outside any query.
QueryResult<void> check_query_interrupt();

// RowCap carrying the cap when a cap is set and count > cap; a count equal to
// the cap passes.
QueryResult<void> check_row_cap(uint64_t count);

// Runs `fn` under `limits`. A deadline opens a new query context that keeps
// the enclosing context's cancellation flag (not its deadline); a row cap
// opens a row-cap scope. Absent limits leave the enclosing ones in force.
// Returns fn's result unchanged.
template <class F>
decltype(auto) run_with_query_limits(const QueryLimits& limits, F&& fn) {
  std::optional<QueryContextScope> context_scope;
  if (limits.deadline) {
    CancelFlag flag;
    if (auto outer = current_query_context()) flag = outer->cancel;
    context_scope.emplace(QueryContext{std::move(flag), limits.deadline});
  }
  std::optional<RowCapScope> cap_scope;
  if (limits.row_cap) cap_scope.emplace(*limits.row_cap);
  return std::forward<F>(fn)();
}

}  // namespace tavrin
