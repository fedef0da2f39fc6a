#include "query/exec/query_memory.h"

#include <unistd.h>

#include <algorithm>

#include "core/text_format.h"
#include "storage/settings.h"

namespace tavrin {

namespace {

struct Slot {
  bool open = false;
  uint64_t budget = 0;
  uint64_t used = 0;
};
thread_local Slot slot;

uint64_t physical_quarter() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return uint64_t{4} << 30;
  return static_cast<uint64_t>(pages) / 4 * static_cast<uint64_t>(page);
}

}  // namespace

uint64_t query_memory_budget() {
  static const uint64_t budget = [] {
    const uint64_t v = env_u64_or_default(kEnvQueryMemoryBudget, 0);
    return v == 0 ? physical_quarter() : v;
  }();
  return budget;
}

QueryMemoryScope::QueryMemoryScope(std::optional<uint64_t> budget) {
  if (slot.open) return;
  owner_ = true;
  slot = Slot{true, budget ? *budget : query_memory_budget(), 0};
}

QueryMemoryScope::~QueryMemoryScope() {
  if (owner_) slot = Slot{};
}

uint64_t query_memory_in_use() { return slot.open ? slot.used : 0; }

void QueryMemoryCharge::add(uint64_t bytes) {
  if (!slot.open) return;
  held_ += bytes;
  slot.used += bytes;
}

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
EvaluationMemoryScope::~EvaluationMemoryScope() { evaluation_charge = previous_; }

std::optional<std::string> charge_built_value(uint64_t bytes) {
  if (!evaluation_charge) return std::nullopt;
  evaluation_charge->add(bytes);
  if (!slot.open || slot.used <= slot.budget) return std::nullopt;
  return fill(kQueryMemoryExceeded, {dec(slot.budget)});
}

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
