/*
 * Builds default names for constraints and indexes, compares label and property lists, and vets
 * property names. The functions are stateless; both name builders share join_properties, and each
 * rejection goes through property_name_fault.
 */
#include "core/schema_names.h"

#include "core/text_format.h"

namespace tavrin {

namespace {

// The separator goes before each element but the first, so an empty list yields an empty string.
std::string join_properties(std::span<const std::string> properties) {
  std::string out;
  for (size_t i = 0; i < properties.size(); ++i) {
    if (i > 0) out.push_back('_');
    out += properties[i];
  }
  return out;
}

// Indexes the text table by the enumerator's value, so a new fault needs its text at the same
// position.
CoreError property_name_fault(PropertyNameFault f, std::string_view name) {
  return CoreError::schema(fill(kPropertyNameFaultTexts[static_cast<size_t>(f)], {name}));
}

}  // namespace

std::string default_unique_constraint_name(std::string_view label,
                                           std::span<const std::string> properties) {
  return fill("{}_{}_{}", {"uniq", label, join_properties(properties)});
}

std::string default_index_name(std::string_view label, std::span<const std::string> properties) {
  return fill("idx_{}_{}", {label, join_properties(properties)});
}

bool label_properties_match(std::string_view object_label,
                            std::span<const std::string> object_properties, std::string_view label,
                            std::span<const std::string> properties) {
  if (object_label != label) return false;
  if (object_properties.size() != properties.size()) return false;
  // Sorting views leaves the callers' lists in their order and copies no strings. Duplicates still
  // count: [a, a, b] does not match [a, b, b].
  std::vector<std::string_view> a(object_properties.begin(), object_properties.end());
  std::vector<std::string_view> b(properties.begin(), properties.end());
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

CoreResult<void> validate_property_name(std::string_view name) {
  if (name.empty()) return std::unexpected(property_name_fault(PropertyNameFault::kEmpty, name));
  // No later test can match a single byte, so even "_" is accepted.
  if (name.size() == 1) return {};
  if (name.starts_with("__")) {
    return std::unexpected(property_name_fault(PropertyNameFault::kDoubleUnderscore, name));
  }
  if (name.starts_with("prop_")) {
    return std::unexpected(property_name_fault(PropertyNameFault::kPropPrefix, name));
  }
  if (name == "lsn" || name == "node_id" || name == "tombstone") {
    return std::unexpected(property_name_fault(PropertyNameFault::kEngineColumn, name));
  }
  return {};
}

}  // namespace tavrin
