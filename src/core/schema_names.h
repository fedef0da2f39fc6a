// Names of schema objects: the default names of unique constraints and
// indexes, how a constraint or index is matched to a label and properties,
// lookup by name, and the rule every property name must obey.
#pragma once

#include <algorithm>
#include <concepts>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.h"

namespace tavrin {

// A schema object with a name, a label and a list of property names, such as
// a unique constraint or an index definition of the manifest's schema.
template <class T>
concept NamedSchemaObject = requires(const T& t) {
  { std::string_view(t.name) };
  { std::string_view(t.label) };
  { std::span<const std::string>(t.properties) };
};

// "uniq_<label>_<properties joined by '_'>", properties in the order given:
// (Person, [email]) -> "uniq_Person_email"; (Person, []) -> "uniq_Person_".
std::string default_unique_constraint_name(std::string_view label,
                                           std::span<const std::string> properties);

// "idx_<label>_<properties joined by '_'>": (Person, [first, last]) ->
// "idx_Person_first_last".
std::string default_index_name(std::string_view label, std::span<const std::string> properties);

// True when `object_label` equals `label` byte for byte and the two property
// lists hold the same names the same number of times, in any order.
bool label_properties_match(std::string_view object_label,
                            std::span<const std::string> object_properties, std::string_view label,
                            std::span<const std::string> properties);

template <NamedSchemaObject T>
bool matches_label_properties(const T& object, std::string_view label,
                              std::span<const std::string> properties) {
  return label_properties_match(object.label, object.properties, label, properties);
}

// The first object whose name equals `name` byte for byte, or nullptr. The
// pointer is into `objects` and lives as long as it is unchanged.
template <NamedSchemaObject T>
const T* find_schema_object_by_name(std::span<const T> objects, std::string_view name) {
  auto it =
      std::ranges::find_if(objects, [&](const T& o) { return std::string_view(o.name) == name; });
  return it == objects.end() ? nullptr : &*it;
}
template <NamedSchemaObject T>
const T* find_schema_object_by_name(const std::vector<T>& objects, std::string_view name) {
  return find_schema_object_by_name(std::span<const T>(objects), name);
}

// Faults of validate_property_name, indexed by PropertyNameFault; the
// placeholder holds the name.
enum class PropertyNameFault : uint8_t {
  kEmpty = 0,
  kDoubleUnderscore,
  kPropPrefix,
  kEngineColumn
};
inline constexpr std::string_view kPropertyNameFaultTexts[] = {
    "property name must be non-empty",
    "property name '{}' uses the reserved '__' prefix",
    "property name '{}' uses the reserved 'prop_' prefix",
    "property name '{}' collides with an engine-managed column",
};

// Accepts a property name or returns CoreError Schema with one of
// kPropertyNameFaultTexts. Tests, in order, the first that applies deciding:
// empty -> kEmpty; a single byte -> accepted; starts with "__" ->
// kDoubleUnderscore; starts with "prop_" -> kPropPrefix; exactly "lsn",
// "node_id" or "tombstone" -> kEngineColumn; otherwise accepted. Byte-wise
// and case-sensitive.
CoreResult<void> validate_property_name(std::string_view name);

}  // namespace tavrin
