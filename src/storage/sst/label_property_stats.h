// Per-(label, property) statistics that compaction records for each node SST
// it writes: null count, least and greatest value and a distinct-value
// sketch of the values each label's nodes carry. Statistics are advisory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/value.h"
#include "storage/manifest/statistics.h"
#include "storage/sst/hll.h"

namespace tavrin {

// Collects the statistics of one SST's output rows.
class LabelPropertyStatsBuilder {
 public:
  // update_label_property_stats: counts the row for each of its labels and
  // adds each property value of a sketched kind (Bool, I64, F64, Str, Bytes,
  // Date, DateTime) to the (label, property) entry: non-null count, minimum,
  // maximum, sketch. Values of other kinds are left out.
  void add_row(std::span<const uint32_t> labels, const ValueMap& properties);

  // property_stats_entry: an empty entry for each declared property of a
  // label that occurred and has no entry yet. Call after the last row.
  void declare(uint32_t label, std::span<const std::string> properties);

  // The entries in (label id, property name) order; the null count is the
  // label's node count minus the non-null count (0 when negative); the
  // sketch only when it saw a value.
  std::vector<PerLabelPropertyStat> finish() const;

 private:
  struct Entry {
    HllSketch sketch;
    std::optional<Value> min;
    std::optional<Value> max;
    uint64_t non_null = 0;
  };
  // The entry of (label, name) that a row reached, at the label's position
  // in the row and the value's slot among the row's sketched values.
  struct Reached {
    uint32_t label = 0;
    const std::string* name = nullptr;  // the entry's key
    Entry* entry = nullptr;
  };
  // Rows mostly repeat the previous row's labels and names, so each slot
  // first tries the entry it reached last time. Map nodes stay put, so the
  // pointers hold while the map grows or moves; a copy starts without them.
  struct ReachedCache {
    std::vector<std::vector<Reached>> rows;
    ReachedCache() = default;
    ReachedCache(const ReachedCache&) {}
    ReachedCache& operator=(const ReachedCache&) {
      rows.clear();
      return *this;
    }
    ReachedCache(ReachedCache&&) noexcept = default;
    ReachedCache& operator=(ReachedCache&&) noexcept = default;
  };

  Entry& entry_for(std::vector<Reached>& row, size_t slot, uint32_t label, const std::string& name);

  std::map<uint32_t, uint64_t> label_nodes_;
  std::map<std::pair<uint32_t, std::string>, Entry> entries_;
  ReachedCache reached_;
};

}  // namespace tavrin
