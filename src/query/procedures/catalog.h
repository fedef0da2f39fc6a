// The catalog procedures: db.labels, db.relationshipTypes, db.propertyKeys
// and db.schema.visualization (one row: a node per label and a relationship
// per edge type whose endpoint labels are known). None takes an argument.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "query/exec/runtime_value.h"
#include "storage/manifest/schema.h"

namespace tavrin {

// Full name.
inline constexpr std::string_view kCatalogTakesNoArguments = "procedure `{}` takes no arguments";
inline constexpr std::string_view kCatalogUnknownProcedure =
    "unknown procedure `{}` (available: db.labels, db.relationshipTypes, db.propertyKeys, "
    "db.schema.visualization)";

// The result columns of the catalog procedure `ns`.`name`, in order; empty
// for a name that is none.
std::vector<std::string_view> catalog_columns(std::string_view ns, std::string_view name);

// The id of a label's visualization node, from its name alone: FNV-1a 64 of
// the bytes (low half) after a second 64-bit hash that shifts each byte left
// by 17 (high half), both with prime 0x100000001b3.
NodeId label_node_id(std::string_view label);

// One visualization node per label, in the given order: id label_node_id,
// the one label, properties name, indexes (the label's declared indexed
// properties in declaration order) and constraints (the schema's
// constraints on the label, in schema order).
std::vector<RuntimeValue> schema_visualization_nodes(const std::vector<std::string>& labels,
                                                     const Schema& schema);

}  // namespace tavrin
