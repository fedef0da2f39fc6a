// SstDescriptor: the manifest's record of one SST (node SST, forward or
// inverse edge SST, vector graph segment, full-text segment) and of the side
// files built beside it. Every member is written, in this order, absent
// records as null and empty lists as []:
//
//   id kind scope level path size_bytes row_count created_at min_key max_key
//   min_lsn max_lsn schema_version_min schema_version_max property_stats
//   kind_specific bloom unique_property_indices equality_property_indices
//   composite_equality_indices label_index node_locator per_label_property_stats
//
// On read the first fourteen and `kind_specific` are required; the lists
// default to empty and bloom, label_index and node_locator to absent (null
// reads as absent for those three only). Keys are the 16 key bytes in padded
// base64. Nothing relates members to each other or to the objects here.
//
// Every `path` of these records is a key relative to the namespace root, as
// written by this system; read from a stored body it is untrusted and must be
// joined with object_path_join (storage/object_store/paths.h), which refuses keys that
// could leave the namespace. sst_object_keys lists them all.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "storage/manifest/json_forms.h"
#include "storage/manifest/statistics.h"

namespace tavrin {

enum class SstKind : uint8_t { Nodes, EdgesFwd, EdgesInv, VectorGraph, TextIndex };
inline constexpr std::array<std::string_view, 5> kSstKindNames = {"Nodes", "EdgesFwd", "EdgesInv",
                                                                  "VectorGraph", "TextIndex"};

// ---- kind-specific statistics: {"kind":"Nodes","tombstone_count":0} ----

struct NodesSstStats {
  uint64_t tombstone_count = 0;
  bool operator==(const NodesSstStats&) const = default;
};

// Both edge kinds.
struct EdgesSstStats {
  uint64_t key_count = 0;
  uint64_t tombstone_count = 0;
  DegreeHistogram degree_histogram;
  bool operator==(const EdgesSstStats&) const = default;
};

struct VectorGraphSstStats {
  uint32_t dim = 0;
  std::string metric;  // free text here
  uint64_t point_count = 0;
  uint64_t r = 0;
  uint64_t l_build = 0;
  float alpha = 0;  // must be finite to be published
  uint32_t entry_medoid = 0;
  bool operator==(const VectorGraphSstStats&) const = default;
};

struct TextIndexSstStats {
  uint64_t doc_count = 0;
  uint64_t term_count = 0;
  uint64_t total_len = 0;
  bool operator==(const TextIndexSstStats&) const = default;
};

// Tag names "Nodes", "Edges", "VectorGraph", "TextIndex" (kKindSpecificNames).
// Every member of a variant is required. The tag may stand anywhere in the
// object; failures inside the variant's members are placed after the value.
using KindSpecificStats =
    std::variant<NodesSstStats, EdgesSstStats, VectorGraphSstStats, TextIndexSstStats>;
inline constexpr std::array<std::string_view, 4> kKindSpecificNames = {"Nodes", "Edges",
                                                                       "VectorGraph", "TextIndex"};

// ---- side files ----

// The form of a property or label index side file: "compact_v0" (a legacy
// whole object, the default when absent) or "paged_v1".
enum class SidecarFormat : uint8_t { LegacyV0, PagedV1 };

struct BloomDescriptor {
  std::string path;
  uint32_t size_bytes = 0;  // 36 + 32 * block_count
  uint64_t key_count = 0;
  uint8_t bits_per_key = 0;
  uint32_t block_count = 0;
  uint64_t xxhash3_64 = 0;  // the checksum in the side-car's last 8 bytes
  bool operator==(const BloomDescriptor&) const = default;
};

struct PagedPropertyIndexDescriptor {
  std::string path;
  uint64_t size_bytes = 0;
  bool operator==(const PagedPropertyIndexDescriptor&) const = default;
};

struct UniquePropertyIndexDescriptor {
  std::string property;
  std::string path;
  uint64_t size_bytes = 0;
  uint64_t entry_count = 0;
  SidecarFormat format = SidecarFormat::LegacyV0;
  std::optional<PagedPropertyIndexDescriptor> paged;
  bool paged_build_unsupported = false;
  bool operator==(const UniquePropertyIndexDescriptor&) const = default;
};

// "string_v0" (default) or "scalar_v1".
enum class EqualityKeyEncoding : uint8_t { StringV0, ScalarV1 };

struct EqualityIndexDescriptor {
  std::string property;
  std::string path;
  uint64_t size_bytes = 0;
  uint64_t distinct_values = 0;
  EqualityKeyEncoding key_encoding = EqualityKeyEncoding::StringV0;
  bool mixed_type_complete = false;
  bool numeric_complete = false;
  SidecarFormat format = SidecarFormat::LegacyV0;
  std::optional<PagedPropertyIndexDescriptor> paged;
  bool paged_build_unsupported = false;
  bool operator==(const EqualityIndexDescriptor&) const = default;
};

// "tuple_v1", the only one and the default.
enum class CompositeKeyEncoding : uint8_t { TupleV1 };

struct CompositeEqualityIndexDescriptor {
  std::vector<std::string> properties;  // in key order
  std::string path;
  uint64_t size_bytes = 0;
  uint64_t distinct_values = 0;
  bool mixed_type_complete = false;
  CompositeKeyEncoding key_encoding = CompositeKeyEncoding::TupleV1;
  SidecarFormat format = SidecarFormat::LegacyV0;
  std::optional<PagedPropertyIndexDescriptor> paged;
  bool paged_build_unsupported = false;
  bool operator==(const CompositeEqualityIndexDescriptor&) const = default;
};

struct LabelIndexDescriptor {
  std::string path;
  uint64_t size_bytes = 0;
  uint64_t label_count = 0;
  uint64_t posting_count = 0;
  SidecarFormat format = SidecarFormat::LegacyV0;
  // (label id, postings of that label), each written as [id, count].
  std::vector<std::pair<uint32_t, uint64_t>> per_label_counts;
  bool operator==(const LabelIndexDescriptor&) const = default;
};

// Every member is required.
struct NodePropertyPagesDescriptor {
  Uuid id;
  Uuid parent_sst_id;  // the id of the node SST the pages belong to
  std::string path;
  uint64_t size_bytes = 0;
  uint16_t format_version = 0;
  uint64_t node_count = 0;
  uint64_t cell_count = 0;
  uint32_t property_count = 0;
  uint32_t page_count = 0;
  uint64_t content_xxh3 = 0;
  bool operator==(const NodePropertyPagesDescriptor&) const = default;
};

// The node locator object (row positions and exact node records of a node
// SST) and the node property pages of the same SST.
struct NodeLocatorDescriptor {
  std::string path;
  uint64_t size_bytes = 0;
  uint64_t entry_count = 0;
  std::optional<NodePropertyPagesDescriptor> property_pages;
  // Set when the SST's rows exceed the property pages' limits, so that it
  // has none: a rebuild of the same rows would build none again. Stored
  // only when set.
  bool property_pages_unsupported = false;
  bool operator==(const NodeLocatorDescriptor&) const = default;
};

struct SstDescriptor {
  Uuid id;
  SstKind kind = SstKind::Nodes;
  std::string scope;  // the edge type for edge SSTs; set by the writer for the others
  uint32_t level = 0;
  std::string path;  // relative to the namespace root
  uint64_t size_bytes = 0;
  uint64_t row_count = 0;
  UtcTimestamp created_at;
  NodeId min_key;
  NodeId max_key;
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  uint64_t schema_version_min = 0;
  uint64_t schema_version_max = 0;
  std::vector<PropertyColumnStats> property_stats;
  KindSpecificStats kind_specific;
  std::optional<BloomDescriptor> bloom;
  std::vector<UniquePropertyIndexDescriptor> unique_property_indices;
  std::vector<EqualityIndexDescriptor> equality_property_indices;
  std::vector<CompositeEqualityIndexDescriptor> composite_equality_indices;
  std::optional<LabelIndexDescriptor> label_index;
  std::optional<NodeLocatorDescriptor> node_locator;
  std::vector<PerLabelPropertyStat> per_label_property_stats;

  bool operator==(const SstDescriptor&) const = default;
};

// What a relative key recorded in an SST descriptor names.
enum class SstObjectRole : uint8_t {
  Sst,
  Bloom,
  UniqueIndex,
  EqualityIndex,
  CompositeIndex,
  PagedIndex,  // the paged companion of a property index
  LabelIndex,
  NodeLocator,  // also holds the exact node records
  PropertyPages,
};

struct SstObjectKey {
  SstObjectRole role;
  std::string_view key;  // into the descriptor; valid while it is unchanged
};

// Every relative key `sst` records, the SST's own path first, then its side
// files in member order (a paged companion right after its index). Keys are
// listed as stored, unchecked and possibly repeated.
std::vector<SstObjectKey> sst_object_keys(const SstDescriptor& sst);

template <>
struct JsonEnumDef<SstKind> {
  static constexpr std::string_view description = "enum SstKind";
  static constexpr auto names = kSstKindNames;
  static constexpr JsonEnumForm form = JsonEnumForm::Plain;
};
template <>
struct JsonEnumDef<SidecarFormat> {
  static constexpr std::string_view description = "enum IndexFormat";
  static constexpr std::array<std::string_view, 2> names = {"compact_v0", "paged_v1"};
  static constexpr JsonEnumForm form = JsonEnumForm::Plain;
};
template <>
struct JsonEnumDef<EqualityKeyEncoding> {
  static constexpr std::string_view description = "enum EqualityKeyEncoding";
  static constexpr std::array<std::string_view, 2> names = {"string_v0", "scalar_v1"};
  static constexpr JsonEnumForm form = JsonEnumForm::Plain;
};
template <>
struct JsonEnumDef<CompositeKeyEncoding> {
  static constexpr std::string_view description = "enum CompositeKeyEncoding";
  static constexpr std::array<std::string_view, 1> names = {"tuple_v1"};
  static constexpr JsonEnumForm form = JsonEnumForm::Plain;
};

TAVRIN_DECLARE_JSON_CODEC(KindSpecificStats);
TAVRIN_DECLARE_JSON_CODEC(BloomDescriptor);
TAVRIN_DECLARE_JSON_CODEC(PagedPropertyIndexDescriptor);
TAVRIN_DECLARE_JSON_CODEC(UniquePropertyIndexDescriptor);
TAVRIN_DECLARE_JSON_CODEC(EqualityIndexDescriptor);
TAVRIN_DECLARE_JSON_CODEC(CompositeEqualityIndexDescriptor);
TAVRIN_DECLARE_JSON_CODEC(LabelIndexDescriptor);
TAVRIN_DECLARE_JSON_CODEC(NodePropertyPagesDescriptor);
TAVRIN_DECLARE_JSON_CODEC(NodeLocatorDescriptor);
TAVRIN_DECLARE_JSON_CODEC(SstDescriptor);

}  // namespace tavrin
