// Statistics of a node SST's declared properties: the HyperLogLog sketches
// the writer fills batch by batch, and the per-property column statistics
// (null count, minimum, maximum, the encoded sketch) taken from the
// finished file's own Parquet footer, never from its rows.
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/shared_bytes.h"
#include "storage/manifest/schema.h"
#include "storage/manifest/statistics.h"
#include "storage/sst/hll.h"
#include "storage/sst/nodes/node_sst_messages.h"
#include "storage/storage_error.h"

namespace arrow {
class RecordBatch;
}  // namespace arrow

namespace tavrin {

// The sketches of `properties` a writer keeps: one empty precision-10 sketch
// per scalar-typed property, keyed "prop_{name}" (a later duplicate name
// replaces an earlier one).
std::map<std::string, HllSketch> new_property_sketches(std::span<const PropertyDef> properties);

// Adds every non-null value of each sketched column of `batch`.
void update_property_sketches(const arrow::RecordBatch& batch,
                              std::span<const PropertyDef> properties,
                              std::map<std::string, HllSketch>& sketches);

// Per-property statistics from the footer of a finished file (nothing is read
// but the footer; an empty property list returns at once).
StorageResult<std::vector<PropertyColumnStats>> collect_property_column_stats(
    std::span<const PropertyDef> properties, const SharedBytes& file,
    const std::map<std::string, HllSketch>& sketches);

}  // namespace tavrin
