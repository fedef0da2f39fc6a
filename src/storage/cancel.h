// The query context: the limits of the query a thread is working for (a shared
// cancellation flag and a deadline), held in a thread-local slot so that code
// deep inside a query can ask whether to stop without the limits being passed
// through every call.
//
// The executor installs the context with a QueryContextScope around one
// query's execution. Work handed to other threads (worker-pool tasks) does not
// inherit it: capture it with current_query_context() and install it in the
// task, or wrap the task with bind_query_context().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "storage/storage_error.h"

namespace tavrin {

// Set from outside (by whoever cancels the query); only read here.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

struct QueryContext {
  CancelFlag cancel;  // null: the query cannot be cancelled
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Installs `context` (or, for nullopt, no context) as the calling thread's
// query context for the scope's lifetime and restores the previous one when it
// ends. Scopes nest. Must be destroyed on the thread that created it.
class QueryContextScope {
 public:
  explicit QueryContextScope(std::optional<QueryContext> context);
  ~QueryContextScope();

  QueryContextScope(const QueryContextScope&) = delete;
  QueryContextScope& operator=(const QueryContextScope&) = delete;

 private:
  std::optional<QueryContext> context_;
  const QueryContext* previous_;
};

// A copy of the calling thread's query context, nullopt outside any query.
std::optional<QueryContext> current_query_context();

// Why the calling thread's query should stop: Cancelled when its flag is set
// (tested first), else Timeout when its deadline is at or before now, else
// None (also outside any query). The clock is read only when a deadline exists.
enum class QueryStop : uint8_t { None = 0, Cancelled, Timeout };
QueryStop query_stop_reason();

// True when the calling thread works for a query whose cancellation flag is set
// or whose deadline is at or before now. False outside any query. Never fails,
// never blocks.
bool should_stop();

// For readers to call before each object read: Cancelled when the flag is
// set, else Timeout when the deadline has passed, else success. Succeeds
// outside any query.
StorageResult<void> check_query_limits();

// Wraps `fn` so that it runs under the calling thread's current query context,
// wherever it is later invoked (e.g. on a worker-pool thread).
template <class F>
auto bind_query_context(F fn) {
  return [context = current_query_context(), fn = std::move(fn)]() mutable -> decltype(auto) {
    QueryContextScope scope(context);
    return fn();
  };
}

}  // namespace tavrin
