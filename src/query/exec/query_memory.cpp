/*
 * Keeps a running count of the bytes one query holds on its thread and compares it with a budget.
 * The outermost QueryMemoryScope opens the thread's slot; holders then add to it and give back
 * through QueryMemoryCharge, each remembering its own share. Adding does not fail by itself: the
 * count may pass the budget, and the next check reports it. Expression evaluations and growing row
 * lists are built on the same charges, with sizes taken from the estimators at the end.
 */
#include "query/exec/query_memory.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "core/text_format.h"
#include "storage/query_limits.h"
#include "storage/settings.h"

namespace tavrin {

namespace {

struct Slot {
  bool open = false;
  uint64_t budget = 0;
  uint64_t used = 0;
};
thread_local Slot slot;

// The memory limit of the process's control group (v2, else v1), when one
// is set: a container may allow far less than the machine has.
std::optional<uint64_t> cgroup_limit() {
  // A v2 group without a limit holds the word "max", which fails the digit test and moves on to
  // the v1 path, as a missing file does. A number too large for 64 bits, or 0, is passed over too.
  for (const char* path :
       {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
    std::ifstream in(path);
    std::string text;
    if (!(in >> text) || text.empty() || text[0] < '0' || text[0] > '9') continue;
    uint64_t v = 0;
    bool ok = true;
    for (char c : text) {
      if (c < '0' || c > '9' || __builtin_mul_overflow(v, uint64_t{10}, &v) ||
          __builtin_add_overflow(v, uint64_t(c - '0'), &v)) {
        ok = false;
        break;
      }
    }
    if (ok && v > 0) return v;
  }
  return std::nullopt;
}

// A 64 GiB machine with an 8 GiB group limit gives 2 GiB. If sysconf cannot tell the memory size,
// 16 GiB is assumed, giving 4 GiB before any lower group limit.
uint64_t physical_quarter() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  uint64_t memory = uint64_t{16} << 30;
  if (pages > 0 && page > 0) memory = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
  if (auto limit = cgroup_limit()) memory = std::min(memory, *limit);
  return memory / 4;
}

}  // namespace

uint64_t query_memory_budget() {
  static const uint64_t budget = [] {
    const uint64_t v = env_u64_or_default(kEnvQueryMemoryBudget, 0);
    return v == 0 ? physical_quarter() : v;
  }();
  return budget;
}

// A nested scope leaves owner_ false: its own `budget` is ignored, and its end leaves the outer
// count alone.
QueryMemoryScope::QueryMemoryScope(std::optional<uint64_t> budget) {
  if (slot.open) return;
  owner_ = true;
  slot = Slot{true, budget ? *budget : query_memory_budget(), 0};
}

QueryMemoryScope::~QueryMemoryScope() {
  if (owner_) slot = Slot{};
}

uint64_t query_memory_in_use() { return slot.open ? slot.used : 0; }

std::optional<uint64_t> query_memory_headroom() {
  if (!slot.open) return std::nullopt;
  // The comparison comes first because the unsigned difference would wrap: with a budget of 100
  // and 130 used, the answer is 0.
  return slot.used >= slot.budget ? 0 : slot.budget - slot.used;
}

// Outside a scope held_ stays unchanged as well, so a later release does not return bytes that
// were never counted.
void QueryMemoryCharge::add(uint64_t bytes) {
  if (!slot.open) return;
  held_ += bytes;
  slot.used += bytes;
}

// Tests the whole query's count, not this charge's share, so a small holder can be the one to
// report the failure. Using exactly the budget still passes.
QueryResult<void> QueryMemoryCharge::check() const {
  if (!slot.open || slot.used <= slot.budget) return {};
  return std::unexpected(QueryError::runtime(fill(kQueryMemoryExceeded, {dec(slot.budget)})));
}

void QueryMemoryCharge::give_back(uint64_t bytes) {
  bytes = std::min(bytes, held_);
  held_ -= bytes;
  if (slot.open) slot.used -= std::min(slot.used, bytes);
}

void QueryMemoryCharge::release() {
  if (slot.open) slot.used -= std::min(slot.used, held_);
  held_ = 0;
}

namespace {
thread_local QueryMemoryCharge* evaluation_charge = nullptr;
}  // namespace

EvaluationMemoryScope::EvaluationMemoryScope() : previous_(evaluation_charge) {
  evaluation_charge = &charge_;
}
// The pointer is restored before the member charge_ is destroyed and returns its bytes, so it does
// not point at a dying charge. Scopes must end in reverse order of creation.
EvaluationMemoryScope::~EvaluationMemoryScope() { evaluation_charge = previous_; }

// On failure the bytes stay charged until the evaluation's scope ends.
std::optional<std::string> charge_built_value(uint64_t bytes) {
  if (!evaluation_charge) return std::nullopt;
  evaluation_charge->add(bytes);
  if (!slot.open || slot.used <= slot.budget) return std::nullopt;
  return fill(kQueryMemoryExceeded, {dec(slot.budget)});
}

std::optional<std::string> check_value_fits(uint64_t bytes) {
  if (!slot.open) return std::nullopt;
  uint64_t total;
  // With a budget of 100 and 70 used, 30 fits and 31 does not. A sum that overflows counts as not
  // fitting.
  if (!__builtin_add_overflow(slot.used, bytes, &total) && total <= slot.budget)
    return std::nullopt;
  return fill(kQueryMemoryExceeded, {dec(slot.budget)});
}

// Estimates only the rows from counted_ on: after 256 counted rows, a call with 512 sizes rows 256
// to 511. Changes to rows already counted go unnoticed.
QueryResult<void> RowsGrowth::account(const Rows& rows) {
  uint64_t bytes = 0;
  for (size_t i = counted_; i < rows.size(); ++i) bytes += approximate_row_bytes(rows[i]);
  counted_ = rows.size();
  charge_.add(bytes);
  TRY(check_query_interrupt());
  return charge_.check();
}

// Nested values each add their own sizeof, so a list of three integers counts four RuntimeValues.
// Recursion follows the nesting depth.
uint64_t approximate_value_bytes(const RuntimeValue& v) {
  uint64_t n = sizeof(RuntimeValue);
  switch (v.kind()) {
    case RuntimeKind::String:
      n += v.as_string().size();
      break;
    case RuntimeKind::List:
      for (const auto& e : v.as_list()) n += approximate_value_bytes(e);
      break;
    case RuntimeKind::Path:
      for (const auto& e : v.as_path()) n += approximate_value_bytes(e);
      break;
    case RuntimeKind::Map:
      for (const auto& [k, e] : v.as_map()) n += k.size() + approximate_value_bytes(e);
      break;
    case RuntimeKind::Bytes:
      n += v.as_bytes().size();
      break;
    case RuntimeKind::Vector:
      n += v.as_vector().size() * sizeof(float);
      break;
    default:
      break;  // nodes and relationships are shared records
  }
  return n;
}

uint64_t approximate_row_bytes(const Row& row) {
  uint64_t n = sizeof(Row);
  for (const auto& [k, v] : row) n += k.size() + 32 + approximate_value_bytes(v);
  return n;
}

}  // namespace tavrin
