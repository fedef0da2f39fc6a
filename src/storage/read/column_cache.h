// What the column scan keeps of an immutable node SST in the shared cache, so
// that a repeated whole-label scan skips the property pages and the SST's
// base columns: per slice of rows, its base layout (ids, LSNs, tombstones,
// label ids) and each property's typed column; per SST, the slices it was
// cut into and the names of its page catalog.
//
// Entries live in the decoded-row-group kind under the SST's own object key
// (so that the path registry admits them only while the manifest references
// the SST, and drops them with it). Their ordinals have the top bit set,
// which row-group ordinals never have; an ordinal that does not fit the
// encoding leaves the piece uncached rather than colliding.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "storage/cache/cache.h"
#include "storage/read/column_scan.h"
#include "storage/sst/nodes/property_pages/node_key.h"

namespace tavrin {

// Slots of a slice: the base layout, then property `i` of the page catalog
// at 1 + i; the SST's layout sits at row 0 in the last slot.
inline constexpr uint64_t kColumnSliceBaseSlot = 0;
inline constexpr uint64_t kColumnSliceSlotBits = 20;
inline constexpr uint64_t kColumnSliceLayoutSlot = (uint64_t{1} << kColumnSliceSlotBits) - 1;
inline constexpr uint64_t kColumnSliceRowBits = 63 - kColumnSliceSlotBits;

// The cache ordinal of `slot` of the slice starting at row `first_row`, or
// nullopt when either does not fit (the piece then stays uncached).
std::optional<uint64_t> column_slice_ordinal(uint64_t first_row, uint64_t slot);
// The slot of catalog entry `index`, or nullopt past the slots.
std::optional<uint64_t> column_slice_property_slot(uint64_t index);

// A slice's rows as the SST's base columns give them, with their ids as
// compared and whether those ascend (and are distinct). Row i's label ids are
// label_ids[label_offsets[i], label_offsets[i + 1]) (null ids left out; a row without a list has
// none); when every row has exactly one, label_offsets is empty and row i's is label_ids[i].
struct ColumnSliceBase final : CacheValue {
  std::vector<NodeId> ids;
  std::vector<NodeKey> keys;
  bool ascending = false;
  bool distinct = false;  // ascending, and no two rows share an id
  std::vector<uint64_t> lsns;
  std::vector<uint8_t> tombstone;
  std::vector<uint32_t> label_offsets;
  std::vector<uint32_t> label_ids;

  size_t size() const { return ids.size(); }
  // Row `row`'s label ids.
  std::span<const uint32_t> labels(size_t row) const {
    if (label_offsets.empty()) return {label_ids.data() + row, 1};
    return {label_ids.data() + label_offsets[row], label_offsets[row + 1] - label_offsets[row]};
  }
  // Which rows a scan of `label` (every label when nullopt) finds live: no
  // tombstone, and the label carried as the label dictionary of
  // `dict_size` names reads the rows' label ids (the dictionary only
  // grows, so its size pins every answer). Made by `make` (which fills
  // one entry per row) on the first call for a label and dictionary, and
  // kept beside the slice for the next scans; the newest
  // kKeptLivenesses are kept.
  std::shared_ptr<const std::vector<uint8_t>> liveness(
      std::optional<std::string_view> label, size_t dict_size,
      const std::function<void(std::vector<uint8_t>&)>& make) const;
  uint64_t value_weight() const override;

  static constexpr size_t kKeptLivenesses = 4;

 private:
  struct Liveness {
    std::string key;
    std::shared_ptr<const std::vector<uint8_t>> live;
  };
  mutable std::mutex liveness_mutex_;
  mutable std::vector<Liveness> livenesses_;  // guarded by liveness_mutex_; newest last
};

// One property of a slice as filed from the pages. `typed` says whether the
// label's schema declared it (its null cells then read as absent): a column
// filed under another schema is not reused.
struct ColumnSliceProperty final : CacheValue {
  PropertyColumn column;
  bool typed = false;

  uint64_t value_weight() const override { return 16 + column.heap_bytes(); }
};

// How an SST's pages were walked: the slices' row counts in row order
// (covering every row), the page catalog's names in catalog order, and the
// pages' request limits a filing checks names against.
struct ColumnSliceLayout final : CacheValue {
  std::vector<uint64_t> slice_rows;
  std::vector<std::string> catalog;
  uint64_t max_properties = 0;
  uint64_t max_name_bytes = 0;
  uint64_t max_query_rows = 0;

  uint64_t value_weight() const override;
};

// How often scans walked an SST's pages for each set of read names: a scan
// offers what it decodes only once the same set was walked this many times
// before. A one-off scan (or the first few of a new projection) leaves the
// cache, and the resident size, as they were; a projection scanned again
// and again is kept. Held at row 1 in the layout slot.
inline constexpr uint32_t kColumnScanWalksBeforeCaching = 2;

class ColumnScanSightings final : public CacheValue {
 public:
  // Counts one more walk of the read set `set` (a hash of its names) and
  // answers the walks of it before this one. The latest sets are kept.
  uint32_t walked(uint64_t set) const;
  uint64_t value_weight() const override { return 64 + kSets * 16; }

 private:
  static constexpr size_t kSets = 16;
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<uint64_t, uint32_t>> seen_;  // newest last
};

}  // namespace tavrin
