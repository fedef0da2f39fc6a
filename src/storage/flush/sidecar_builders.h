// The collecting half of the property side-cars of a Nodes SST: unique,
// equality and composite builders fed with every live node row in
// ascending node id order while the SST is built. No per-value state is
// held: each builder pushes (ordinal, key, node id) records into its own
// ExternalPairSorter, which spills sorted runs within its memory budget
// (TAVRIN_SIDECAR_SORT_MEMORY_BYTES). The finishers (sidecar_finishers.h)
// consume the builders.
//
// Composite tuple key (tuple_v1): per value, in the index's property order,
// a tag byte, the payload length (u32 LE) and the payload:
//
//   value     tag  payload
//   Bool      b    1 byte, 0 or 1
//   I64       n    the value as a double (rounded), IEEE bits big-endian
//   F64       n    IEEE bits big-endian; -0.0 as 0.0; NaN not encodable
//   Str       s    the UTF-8 bytes
//   Bytes     x    the bytes
//   Date      d    signed days, 4 bytes big-endian
//   DateTime  t    signed microseconds, 8 bytes big-endian
//
// Any other kind, a NaN or a payload of 4 GiB or more makes the tuple not
// encodable. An index without properties has the empty key.
//
// A key of kMaxSidecarKeyBytes or more cannot be stored by any side-car
// format here; rather than fail every flush of the memtable, the builder
// marks that property (or index) as skipped and the finisher writes no
// side-car and no descriptor for it, so readers fall back to the rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/node_id.h"
#include "core/value.h"
#include "storage/manifest/schema.h"
#include "storage/sst/external_pairs.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr size_t kMaxSidecarKeyBytes = 65536;

namespace sidecar_msg {
inline constexpr std::string_view kUniqueCount = "unique property count exceeds u32";
inline constexpr std::string_view kEqualityCount = "equality property count exceeds u32";
inline constexpr std::string_view kCompositeCount = "composite index count exceeds u32";
}  // namespace sidecar_msg

// The tuple_v1 key of `values`, or nullopt when it cannot be encoded.
std::optional<std::string> encode_tuple_key(std::span<const Value* const> values);

// The property list the level-0 side-cars are built for: every property
// some label declares unique or indexed, once per name, in ascending name
// order; the first definition met (labels by name, properties in
// declaration order) is kept, except that a later Bool, Utf8 or LargeUtf8
// definition replaces a kept one of another type. Each comes out indexed,
// not unique.
LabelDef flush_sidecar_label_def(const Schema& schema);

class UniqueSidecarBuilder {
 public:
  // Selects the unique properties of `properties` (declaration order).
  static StorageResult<UniqueSidecarBuilder> create(std::span<const PropertyDef> properties,
                                                    const Env& env = process_env());
  // Pushes each unique property whose value is a string.
  StorageResult<void> push_node(const NodeId& node, const ValueMap& properties);

  const std::vector<std::string>& properties() const { return properties_; }
  ExternalPairSorter& sorter() { return sorter_; }
  // Per ordinal: a key was too long to index.
  const std::vector<bool>& skipped() const { return skipped_; }

 private:
  UniqueSidecarBuilder(std::vector<std::string> properties, ExternalPairSorter sorter)
      : properties_(std::move(properties)),
        sorter_(std::move(sorter)),
        skipped_(properties_.size()) {}
  std::vector<std::string> properties_;
  ExternalPairSorter sorter_;
  std::vector<bool> skipped_;
};

struct EqualityProperty {
  std::string name;
};

class EqualitySidecarBuilder {
 public:
  // Selects the indexed properties of a scalar type Bool .. LargeUtf8.
  static StorageResult<EqualitySidecarBuilder> create(std::span<const PropertyDef> properties,
                                                      const Env& env = process_env());
  // Pushes booleans, strings and numbers under their equality keys, whatever
  // the declared type (a NaN is skipped).
  StorageResult<void> push_node(const NodeId& node, const ValueMap& properties);

  const std::vector<EqualityProperty>& properties() const { return properties_; }
  ExternalPairSorter& sorter() { return sorter_; }
  // Per ordinal: a key was too long to index.
  const std::vector<bool>& skipped() const { return skipped_; }

 private:
  EqualitySidecarBuilder(std::vector<EqualityProperty> properties, ExternalPairSorter sorter)
      : properties_(std::move(properties)),
        sorter_(std::move(sorter)),
        skipped_(properties_.size()) {}
  std::vector<EqualityProperty> properties_;
  ExternalPairSorter sorter_;
  std::vector<bool> skipped_;
  std::string key_;  // reused from row to row
};

class CompositeSidecarBuilder {
 public:
  // Takes the property lists of `indexes` in order, each distinct list once.
  static StorageResult<CompositeSidecarBuilder> create(std::span<const IndexDef> indexes,
                                                       const Env& env = process_env());
  // `properties` null: the node has no property map (only indexes without
  // properties take it). Otherwise one tuple key per index whose values are
  // all present and encodable.
  StorageResult<void> push_node(const NodeId& node, const ValueMap* properties);

  const std::vector<std::vector<std::string>>& indexes() const { return indexes_; }
  ExternalPairSorter& sorter() { return sorter_; }
  // Per ordinal: a key was too long to index.
  const std::vector<bool>& skipped() const { return skipped_; }

 private:
  CompositeSidecarBuilder(std::vector<std::vector<std::string>> indexes, ExternalPairSorter sorter)
      : indexes_(std::move(indexes)), sorter_(std::move(sorter)), skipped_(indexes_.size()) {}
  std::vector<std::vector<std::string>> indexes_;
  ExternalPairSorter sorter_;
  std::vector<bool> skipped_;
  std::string key_;                   // reused from row to row
  std::vector<const Value*> values_;  // reused from row to row
};

}  // namespace tavrin
