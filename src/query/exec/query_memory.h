// The per-query memory budget: the bytes one query holds in materialised
// lists, expansion frontiers, hash tables and sort buffers count against one
// budget, so that one query fails with a clear error instead of taking the
// host process down. The budget is TAVRIN_QUERY_MEMORY_BUDGET (bytes), read
// once per process; unset or invalid, a quarter of physical memory (or of the
// control group's memory limit when that is lower).
//
// The count lives in a thread-local slot that a QueryMemoryScope fills for
// one query; outside every scope nothing is counted and nothing fails.
// Figures are estimates of the heap a value holds, not exact allocations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "query/exec/runtime_value.h"
#include "storage/query_error.h"

namespace tavrin {

inline constexpr std::string_view kEnvQueryMemoryBudget = "TAVRIN_QUERY_MEMORY_BUDGET";
inline constexpr std::string_view kQueryMemoryExceeded =
    "query exceeded its memory budget of {} bytes (set TAVRIN_QUERY_MEMORY_BUDGET to change it)";

// The process's budget: the setting, read once, or a quarter of physical
// memory (or of a lower control group limit).
uint64_t query_memory_budget();

// Opens the query's count with `budget` (the process budget when absent)
// unless a scope is already open on this thread (nested runs share the
// outer one). Must end on the thread that made it.
class QueryMemoryScope {
 public:
  explicit QueryMemoryScope(std::optional<uint64_t> budget = std::nullopt);
  ~QueryMemoryScope();
  QueryMemoryScope(const QueryMemoryScope&) = delete;
  QueryMemoryScope& operator=(const QueryMemoryScope&) = delete;

 private:
  bool owner_ = false;
};

// Bytes held now by the running query (0 outside a scope).
uint64_t query_memory_in_use();
// The bytes the running query may still take before its budget fails (0
// when it is past it), nullopt outside a scope: the figure work on other
// threads, which see no scope, checks what it holds against.
std::optional<uint64_t> query_memory_headroom();

// One holder's share of the count: added as it grows, returned when it is
// released or destroyed.
class QueryMemoryCharge {
 public:
  QueryMemoryCharge() = default;
  ~QueryMemoryCharge() { release(); }
  QueryMemoryCharge(const QueryMemoryCharge&) = delete;
  QueryMemoryCharge& operator=(const QueryMemoryCharge&) = delete;

  void add(uint64_t bytes);
  // The budget error when the query holds more than its budget.
  QueryResult<void> check() const;
  // add() then check().
  QueryResult<void> charge(uint64_t bytes) {
    add(bytes);
    return check();
  }
  // Returns `bytes` of what this charge holds (at most all of it).
  void give_back(uint64_t bytes);
  void release();
  uint64_t held() const { return held_; }

 private:
  uint64_t held_ = 0;
};

// The bytes of the values one expression evaluation builds count for as long
// as the evaluation runs: evaluate() opens one scope, and list builders
// (range(), comprehensions) charge what they allocate through
// charge_built_value. Outside a scope nothing is counted.
class EvaluationMemoryScope {
 public:
  EvaluationMemoryScope();
  ~EvaluationMemoryScope();
  EvaluationMemoryScope(const EvaluationMemoryScope&) = delete;
  EvaluationMemoryScope& operator=(const EvaluationMemoryScope&) = delete;

 private:
  QueryMemoryCharge charge_;
  QueryMemoryCharge* previous_;
};
// The budget error (its text, for an evaluation error) when the bytes do not
// fit; nullopt when they do.
std::optional<std::string> charge_built_value(uint64_t bytes);
// The budget error text when a value of `bytes` more would not fit beside
// what the query holds now; nothing is charged (for a value about to be
// built whose holder charges it once it is kept).
std::optional<std::string> check_value_fits(uint64_t bytes);

// Charges the rows an operator appends to its output as they come, so that
// an output too large for the budget stops the query while it is built
// rather than after. Every kRowsPerCheck rows, note() estimates the rows
// appended since its last call, charges them and checks the budget and the
// interruption flag. The charge is returned when the object goes (the
// finished output is then charged whole by whoever holds it).
class RowsGrowth {
 public:
  static constexpr size_t kRowsPerCheck = 256;
  QueryResult<void> note(const Rows& rows) {
    if (rows.size() < counted_ + kRowsPerCheck) {
      if (rows.size() < counted_) counted_ = rows.size();
      return {};
    }
    return account(rows);
  }

 private:
  QueryResult<void> account(const Rows& rows);
  QueryMemoryCharge charge_;
  size_t counted_ = 0;
};

// Estimates of the heap a value or a row holds (the value itself included).
uint64_t approximate_value_bytes(const RuntimeValue& v);
uint64_t approximate_row_bytes(const Row& row);

}  // namespace tavrin
