/*
 * Gathers statistics per label and property while rows stream by. add_row updates the entries in
 * place, declare then adds pairs that no row carried, and finish turns the entries into records
 * without changing them. Nulls are not counted row by row: finish derives them from a label's node
 * count and an entry's non-null count.
 */
#include "storage/sst/label_property_stats.h"

#include <cmath>

namespace tavrin {

namespace {

// Gate for add_row: a kind refused here reaches neither hash_of nor the minimum and maximum.
// Accepting a new kind also needs cases in hash_of, less and to_scalar.
bool sketched(ValueKind k) {
  switch (k) {
    case ValueKind::Bool:
    case ValueKind::I64:
    case ValueKind::F64:
    case ValueKind::Str:
    case ValueKind::Bytes:
    case ValueKind::Date:
    case ValueKind::DateTime:
      return true;
    default:
      return false;
  }
}

// The kind is not part of the hash, so I64 5 and DateTime 5 under one property count as one
// distinct value.
uint64_t hash_of(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Bool:
      return hll_hash_bool(v.as_bool());
    case ValueKind::I64:
      return hll_hash_i64(v.as_i64());
    case ValueKind::F64:
      return hll_hash_f64(v.as_f64());
    case ValueKind::Str:
      return hll_hash_bytes(v.as_str());
    case ValueKind::Bytes:
      return hll_hash_bytes(v.as_bytes());
    case ValueKind::Date:
      return hll_hash_i32(v.as_date());
    case ValueKind::DateTime:
      return hll_hash_i64(v.as_date_time());
    default:
      return 0;
  }
}

// a < b for values of one sketched kind; false across kinds and for NaN.
bool less(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::Bool:
      return !a.as_bool() && b.as_bool();
    case ValueKind::I64:
      return a.as_i64() < b.as_i64();
    case ValueKind::F64:
      return a.as_f64() < b.as_f64();
    case ValueKind::Str:
      return a.as_str() < b.as_str();
    case ValueKind::Bytes:
      return a.as_bytes() < b.as_bytes();
    case ValueKind::Date:
      return a.as_date() < b.as_date();
    case ValueKind::DateTime:
      return a.as_date_time() < b.as_date_time();
    default:
      return false;
  }
}

std::optional<StatScalar> to_scalar(const std::optional<Value>& v) {
  if (!v) return std::nullopt;
  using S = StatScalar::Value;
  // Alternatives are chosen by position, so these indexes must follow the order of
  // StatScalar::Value.
  switch (v->kind()) {
    case ValueKind::Bool:
      return StatScalar{S(std::in_place_index<0>, v->as_bool())};
    case ValueKind::I64:
      return StatScalar{S(std::in_place_index<2>, v->as_i64())};
    case ValueKind::F64:
      // A NaN or infinite bound is left out, while a finite bound on the other side is still
      // recorded.
      if (!std::isfinite(v->as_f64())) return std::nullopt;
      return StatScalar{S(std::in_place_index<4>, v->as_f64())};
    case ValueKind::Str:
      return StatScalar{S(std::in_place_index<5>, v->as_str())};
    case ValueKind::Bytes:
      return StatScalar{S(std::in_place_index<7>, v->as_bytes())};
    case ValueKind::Date:
      return StatScalar{S(std::in_place_index<8>, v->as_date())};
    case ValueKind::DateTime:
      return StatScalar{S(std::in_place_index<9>, v->as_date_time())};
    default:
      return std::nullopt;
  }
}

}  // namespace

void LabelPropertyStatsBuilder::add_row(std::span<const uint32_t> labels,
                                        const ValueMap& properties) {
  if (reached_.rows.size() < labels.size()) reached_.rows.resize(labels.size());
  for (size_t j = 0; j < labels.size(); ++j) {
    const uint32_t label = labels[j];
    // Counted even for a row without properties, since finish derives the nulls from this count.
    ++label_nodes_[label];
    size_t slot = 0;
    for (const auto& [name, value] : properties) {
      if (!sketched(value.kind())) continue;
      Entry& e = entry_for(reached_.rows[j], slot++, label, name);
      ++e.non_null;
      // The stored minimum stays only below a greater value of its own kind.
      if (!e.min || !(e.min->kind() == value.kind() && less(*e.min, value))) e.min = value;
      // The maximum keeps the kind of the first value seen: I64 5 followed by a Str stays 5.
      if (!e.max || (e.max->kind() == value.kind() && less(*e.max, value))) e.max = value;
      e.sketch.insert_hash(hash_of(value));
    }
  }
}

// A cache hit saves building a key with a copied name and searching the map. After a row with a
// and b, a row with only b finds a in slot 0, falls back to the map and leaves b in slot 0 for the
// next row.
LabelPropertyStatsBuilder::Entry& LabelPropertyStatsBuilder::entry_for(std::vector<Reached>& row,
                                                                       size_t slot, uint32_t label,
                                                                       const std::string& name) {
  if (slot < row.size() && row[slot].label == label && *row[slot].name == name)
    return *row[slot].entry;
  auto it = entries_.try_emplace({label, name}).first;
  if (slot >= row.size()) row.resize(slot + 1);
  row[slot] = Reached{label, &it->first.second, &it->second};
  return it->second;
}

void LabelPropertyStatsBuilder::declare(uint32_t label, std::span<const std::string> properties) {
  // Only add_row counts labels, so declaring before the rows would add nothing. A label on 5 rows
  // with a declared property that none carried gets an entry with a null count of 5.
  if (label_nodes_.count(label) == 0) return;
  for (const auto& p : properties) entries_.try_emplace({label, p});
}

std::vector<PerLabelPropertyStat> LabelPropertyStatsBuilder::finish() const {
  std::vector<PerLabelPropertyStat> out;
  out.reserve(entries_.size());
  for (const auto& [key, e] : entries_) {
    PerLabelPropertyStat s;
    s.label_id = key.first;
    s.property = key.second;
    const auto it = label_nodes_.find(key.first);
    const uint64_t nodes = it == label_nodes_.end() ? 0 : it->second;
    // With 10 nodes and 7 non-null values this gives 3. The comparison keeps the unsigned
    // subtraction from wrapping.
    s.null_count = nodes > e.non_null ? nodes - e.non_null : 0;
    s.min = to_scalar(e.min);
    s.max = to_scalar(e.max);
    if (!e.sketch.empty()) s.ndv_estimate = e.sketch.encode();
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tavrin
