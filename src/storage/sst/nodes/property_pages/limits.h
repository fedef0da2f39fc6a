// NodePropertyLimits: the ceilings and sizes shared by the node property pages
// builder and reader, read from eleven TAVRIN_NODE_PROPERTY_ variables each
// time a build starts or a reader opens an object (never cached).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/env.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr std::string_view kEnvNodePropertySortMemoryBytes =
    "TAVRIN_NODE_PROPERTY_SORT_MEMORY_BYTES";
inline constexpr std::string_view kEnvNodePropertyPageTargetBytes =
    "TAVRIN_NODE_PROPERTY_PAGE_TARGET_BYTES";
inline constexpr std::string_view kEnvNodePropertyMaxValueBytes =
    "TAVRIN_NODE_PROPERTY_MAX_VALUE_BYTES";
inline constexpr std::string_view kEnvNodePropertyMaxPageBytes =
    "TAVRIN_NODE_PROPERTY_MAX_PAGE_BYTES";
inline constexpr std::string_view kEnvNodePropertyMaxCatalogBytes =
    "TAVRIN_NODE_PROPERTY_MAX_CATALOG_BYTES";
inline constexpr std::string_view kEnvNodePropertyMaxProperties =
    "TAVRIN_NODE_PROPERTY_MAX_PROPERTIES";
inline constexpr std::string_view kEnvNodePropertyMaxValueDepth =
    "TAVRIN_NODE_PROPERTY_MAX_VALUE_DEPTH";
inline constexpr std::string_view kEnvNodePropertyMaxValueElements =
    "TAVRIN_NODE_PROPERTY_MAX_VALUE_ELEMENTS";
inline constexpr std::string_view kEnvNodePropertyMaxNameBytes =
    "TAVRIN_NODE_PROPERTY_MAX_NAME_BYTES";
inline constexpr std::string_view kEnvNodePropertyMaxIndexQueryBytes =
    "TAVRIN_NODE_PROPERTY_MAX_INDEX_QUERY_BYTES";
inline constexpr std::string_view kEnvNodePropertyMaxQueryRows =
    "TAVRIN_NODE_PROPERTY_MAX_QUERY_ROWS";

// The 16-byte page header and the 32-byte cell header: what a page holds
// besides one value.
inline constexpr uint64_t kNodePropertyPageOverheadBytes = 48;
inline constexpr uint64_t kMinNodePropertySortMemoryBytes = 65'536;

struct NodePropertyLimits {
  uint64_t sort_memory_bytes = 8'388'608;
  uint64_t page_target_bytes = 1'048'576;
  uint64_t max_value_bytes = 67'108'864;
  uint64_t max_page_bytes = 68'157'440;
  uint64_t max_catalog_bytes = 16'777'216;
  uint32_t max_properties = 65'536;
  uint16_t max_value_depth = 32;
  uint64_t max_value_elements = 1'000'000;
  uint64_t max_name_bytes = 1'024;
  uint64_t max_index_query_bytes = 16'777'216;
  uint64_t max_query_rows = 1'000'000;
  bool compress_pages = true;  // not a setting; tests turn it off

  // Reads the variables in field order (unset: the default; set: valid UTF-8
  // and exactly "+"? digits within the field's width, nothing trimmed),
  // stopping at the first that fails, then validate(). All errors
  // Precondition (npp_msg).
  static StorageResult<NodePropertyLimits> from_env(const Env& env = process_env());

  // Checks the combination; Precondition with the first failing rule.
  StorageResult<void> validate() const;

  bool operator==(const NodePropertyLimits&) const = default;
};

}  // namespace tavrin
