/*
 * Packs a row and a slot into a cache ordinal, weighs cached slices and layouts, and keeps two
 * short lists inside cached values that are otherwise read as const. Each list has its own mutex
 * and grows at the back, so erasing the front drops the oldest entry.
 */
#include "storage/read/column_cache.h"

namespace tavrin {

std::optional<uint64_t> column_slice_ordinal(uint64_t first_row, uint64_t slot) {
  if (first_row >= (uint64_t{1} << kColumnSliceRowBits)) return std::nullopt;
  if (slot > kColumnSliceLayoutSlot) return std::nullopt;
  // The top bit, 43 row bits and 20 slot bits fill the word without overlap: row 2, slot 3 gives 2
  // * 1048576 + 3 = 2097155 below the top bit.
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

std::shared_ptr<const std::vector<uint8_t>> ColumnSliceBase::liveness(
    std::optional<std::string_view> label, size_t dict_size,
    const std::function<void(std::vector<uint8_t>&)>& make) const {
  // The letter ends the digits, so size and label cannot run together, and "12A" (every label)
  // differs from "12L" (an empty label).
  std::string key = std::to_string(dict_size);
  key.push_back(label ? 'L' : 'A');
  if (label) key.append(*label);
  {
    std::lock_guard lock(liveness_mutex_);
    for (const auto& l : livenesses_)
      if (l.key == key) return l.live;
  }
  // Made outside the lock: two scans meeting a new label at once both make
  // it, and the first kept wins.
  auto live = std::make_shared<std::vector<uint8_t>>(size());
  make(*live);
  std::lock_guard lock(liveness_mutex_);
  for (const auto& l : livenesses_)
    if (l.key == key) return l.live;
  // A hit does not move an entry, so the one made earliest goes first.
  if (livenesses_.size() >= kKeptLivenesses) livenesses_.erase(livenesses_.begin());
  livenesses_.push_back(Liveness{std::move(key), live});
  return live;
}

uint64_t ColumnSliceBase::value_weight() const {
  // The livenesses kept beside the slice are counted as if all were made.
  return held(ids) + held(keys) + held(lsns) + held(tombstone) + held(label_offsets) +
         held(label_ids) + kKeptLivenesses * (64 + ids.size());
}

uint64_t ColumnSliceLayout::value_weight() const {
  uint64_t w = 24 + held(slice_rows) + held(catalog);
  // held already counts the string objects; a name of capacity 20 adds 21 bytes for its buffer.
  for (const auto& name : catalog)
    if (name.capacity() > 15) w += name.capacity() + 1;
  return w;
}

uint32_t ColumnScanSightings::walked(uint64_t set) const {
  std::lock_guard lock(mutex_);
  uint32_t before = 0;
  // Removing the found entry before the size test moves it to the back without evicting another
  // set. Successive walks of one set answer 0, 1, 2.
  for (size_t i = 0; i < seen_.size(); ++i) {
    if (seen_[i].first != set) continue;
    before = seen_[i].second;
    seen_.erase(seen_.begin() + static_cast<ptrdiff_t>(i));
    break;
  }
  if (seen_.size() >= kSets) seen_.erase(seen_.begin());
  seen_.emplace_back(set, before == UINT32_MAX ? before : before + 1);
  return before;
}

}  // namespace tavrin
