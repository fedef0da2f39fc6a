// What the schema commands look up on the writer side: a label's declared
// property, and the rendering of a node's values for the error that names
// an existing duplicate of a new unique constraint.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/value.h"
#include "storage/manifest/schema.h"

namespace tavrin {

// The first declared property of `label` (null: the schema declares no such
// label) named exactly (byte for byte) like the first of `names`; null when
// there is none, when the label declares no properties or when `names` is
// empty. Valid while the label is unchanged.
const PropertyDef* label_property(const LabelDef* label, std::span<const std::string> names);

// One text per name, in order: the name, "=", and the value in its debug
// notation (Value::debug_string), e.g. email=Str("abc"). A name the map
// does not hold renders as Null, the value a read of it gives.
std::vector<std::string> format_property_values(std::span<const std::string> names,
                                                const ValueMap& properties);

}  // namespace tavrin
