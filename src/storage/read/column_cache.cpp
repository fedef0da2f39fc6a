#include "storage/read/column_cache.h"

namespace tavrin {

std::optional<uint64_t> column_slice_ordinal(uint64_t first_row, uint64_t slot) {
  if (first_row >= (uint64_t{1} << kColumnSliceRowBits)) return std::nullopt;
  if (slot > kColumnSliceLayoutSlot) return std::nullopt;
  return (uint64_t{1} << 63) | (first_row << kColumnSliceSlotBits) | slot;
}

std::optional<uint64_t> column_slice_property_slot(uint64_t index) {
  // The last slot is the layout's.
  if (index >= kColumnSliceLayoutSlot - 1) return std::nullopt;
  return index + 1;
}

namespace {

template <class T>
uint64_t held(const std::vector<T>& v) {
  return sizeof(v) + v.capacity() * sizeof(T);
}

}  // namespace

uint64_t ColumnSliceBase::value_weight() const {
  return held(ids) + held(keys) + held(lsns) + held(tombstone) + held(label_offsets) +
         held(label_ids);
}

uint64_t ColumnSliceLayout::value_weight() const {
  uint64_t w = 24 + held(slice_rows) + held(catalog);
  for (const auto& name : catalog)
    if (name.capacity() > 15) w += name.capacity() + 1;
  return w;
}

}  // namespace tavrin
