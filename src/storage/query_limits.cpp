/*
 * Keeps the calling thread's row cap in thread-local slots that nested scopes save and restore,
 * and turns stop reasons and exceeded caps into query errors.
 */
#include "storage/query_limits.h"

namespace tavrin {

namespace {
// A plain integer pair: trivially destructible, safe to read during thread exit.
thread_local bool t_has_cap = false;
thread_local uint64_t t_cap = 0;
}  // namespace

RowCapScope::RowCapScope(uint64_t cap) {
  // A cap of 0 is a real limit, so the flag, not the value, says whether an outer cap exists to
  // restore.
  if (t_has_cap) previous_ = t_cap;
  t_has_cap = true;
  t_cap = cap;
}

RowCapScope::~RowCapScope() {
  t_has_cap = previous_.has_value();
  t_cap = previous_.value_or(0);
}

std::optional<uint64_t> current_row_cap() {
  if (!t_has_cap) return std::nullopt;
  return t_cap;
}

QueryResult<void> check_query_interrupt() {
  switch (query_stop_reason()) {
    case QueryStop::Cancelled:
      return std::unexpected(QueryError::cancelled());
    case QueryStop::Timeout:
      return std::unexpected(QueryError::timeout());
    case QueryStop::None:
      break;
  }
  return {};
}

QueryResult<void> check_row_cap(uint64_t count) {
  if (t_has_cap && count > t_cap) return std::unexpected(QueryError::row_cap(t_cap));
  return {};
}

}  // namespace tavrin
