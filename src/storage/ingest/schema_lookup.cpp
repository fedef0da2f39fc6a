/*
 * Finds a label's declared property by name and renders a node's values as name=value texts; both
 * functions only read their arguments.
 */
#include "storage/ingest/schema_lookup.h"

namespace tavrin {

const PropertyDef* label_property(const LabelDef* label, std::span<const std::string> names) {
  if (!label || label->properties.empty() || names.empty()) return nullptr;
  for (const PropertyDef& p : label->properties)
    if (p.name == names.front()) return &p;
  return nullptr;
}

std::vector<std::string> format_property_values(std::span<const std::string> names,
                                                const ValueMap& properties) {
  // Const like the map's values, so the conditional below yields a reference and copies no Value.
  static const Value kNull;
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    auto it = properties.find(name);
    std::string text = name;
    text += '=';
    (it == properties.end() ? kNull : it->second).append_debug(text);
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace tavrin
