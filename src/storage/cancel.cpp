#include "storage/cancel.h"

namespace tavrin {

namespace {

// Points at the context owned by the innermost live scope of this thread. A
// plain pointer is trivially destructible, so reading it is safe even while
// the thread is shutting down.
thread_local const QueryContext* t_context = nullptr;

}  // namespace

QueryStop query_stop_reason() {
  const QueryContext* c = t_context;
  if (c == nullptr) return QueryStop::None;
  if (c->cancel && c->cancel->load(std::memory_order_relaxed)) return QueryStop::Cancelled;
  if (c->deadline && std::chrono::steady_clock::now() >= *c->deadline) return QueryStop::Timeout;
  return QueryStop::None;
}

QueryContextScope::QueryContextScope(std::optional<QueryContext> context)
    : context_(std::move(context)), previous_(t_context) {
  t_context = context_ ? &*context_ : nullptr;
}

QueryContextScope::~QueryContextScope() { t_context = previous_; }

std::optional<QueryContext> current_query_context() {
  if (t_context == nullptr) return std::nullopt;
  return *t_context;
}

bool should_stop() { return query_stop_reason() != QueryStop::None; }

StorageResult<void> check_query_limits() {
  switch (query_stop_reason()) {
    case QueryStop::Cancelled:
      return std::unexpected(StorageError::cancelled());
    case QueryStop::Timeout:
      return std::unexpected(StorageError::timeout());
    case QueryStop::None:
      break;
  }
  return {};
}

}  // namespace tavrin
