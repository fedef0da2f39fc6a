/*
 * Builds the limits from environment variables and refuses combinations that the page format
 * cannot carry. A variable overwrites its default only when it is set and parses into the field's
 * own type, and the first bad one ends the load. The whole set is compared only after the last
 * variable is in, because the rules relate fields to each other.
 */
#include "storage/sst/nodes/property_pages/limits.h"

#include <limits>

#include "core/int_parse.h"
#include "core/text_format.h"
#include "storage/sst/nodes/property_pages/messages.h"

namespace tavrin {

namespace {

// T is deduced from the field, so the width check follows the declaration: max_value_depth is a
// uint16_t, and 70000 is an error there rather than a truncated 4464. The field keeps its default
// on every early return.
template <class T>
StorageResult<void> read_field(const Env& env, std::string_view name, T& field) {
  const auto raw = env.get(name);
  if (!raw) return {};
  if (!Env::is_utf8(*raw))
    return std::unexpected(StorageError::precondition(fill(npp_msg::kEnvNotUtf8, {name})));
  auto parsed = parse_int<T>(*raw);
  if (!parsed)
    return std::unexpected(StorageError::precondition(
        fill(npp_msg::kEnvNotInteger, {name, int_parse_error_text(parsed.error())})));
  field = *parsed;
  return {};
}

StorageError precondition(std::string_view m) { return StorageError::precondition(std::string(m)); }

}  // namespace

StorageResult<NodePropertyLimits> NodePropertyLimits::from_env(const Env& env) {
  NodePropertyLimits l;
  TRY(read_field(env, kEnvNodePropertySortMemoryBytes, l.sort_memory_bytes));
  TRY(read_field(env, kEnvNodePropertyPageTargetBytes, l.page_target_bytes));
  TRY(read_field(env, kEnvNodePropertyMaxValueBytes, l.max_value_bytes));
  TRY(read_field(env, kEnvNodePropertyMaxPageBytes, l.max_page_bytes));
  TRY(read_field(env, kEnvNodePropertyMaxCatalogBytes, l.max_catalog_bytes));
  TRY(read_field(env, kEnvNodePropertyMaxProperties, l.max_properties));
  TRY(read_field(env, kEnvNodePropertyMaxValueDepth, l.max_value_depth));
  TRY(read_field(env, kEnvNodePropertyMaxValueElements, l.max_value_elements));
  TRY(read_field(env, kEnvNodePropertyMaxNameBytes, l.max_name_bytes));
  TRY(read_field(env, kEnvNodePropertyMaxIndexQueryBytes, l.max_index_query_bytes));
  TRY(read_field(env, kEnvNodePropertyMaxQueryRows, l.max_query_rows));
  TRY(l.validate());
  return l;
}

StorageResult<void> NodePropertyLimits::validate() const {
  if (sort_memory_bytes < kMinNodePropertySortMemoryBytes)
    return std::unexpected(precondition(npp_msg::kSortMemoryTooSmall));
  // sort_memory_bytes is not in this list because its minimum of 65,536 already rules out zero.
  if (page_target_bytes == 0 || max_value_bytes == 0 || max_page_bytes == 0 ||
      max_catalog_bytes == 0 || max_properties == 0 || max_value_depth == 0 ||
      max_value_elements == 0 || max_name_bytes == 0 || max_index_query_bytes == 0 ||
      max_query_rows == 0)
    return std::unexpected(precondition(npp_msg::kLimitsZero));
  if (page_target_bytes > max_page_bytes)
    return std::unexpected(precondition(npp_msg::kTargetAboveCeiling));
  // This test must come before the sum below: for a value ceiling of 2^64 - 1, adding 48 would
  // wrap to 47 and nearly any page ceiling would pass.
  if (max_value_bytes > std::numeric_limits<uint64_t>::max() - kNodePropertyPageOverheadBytes)
    return std::unexpected(precondition(npp_msg::kValueCeilingOverflows));
  if (max_page_bytes < max_value_bytes + kNodePropertyPageOverheadBytes)
    return std::unexpected(precondition(npp_msg::kPageCannotHoldValue));
  if (max_value_bytes > std::numeric_limits<uint32_t>::max())
    return std::unexpected(precondition(npp_msg::kValueCeilingAboveU32));
  if (max_name_bytes > std::numeric_limits<uint16_t>::max())
    return std::unexpected(precondition(npp_msg::kNameCeilingAboveU16));
  return {};
}

}  // namespace tavrin
