// The fast reader of write records in the exact form the writer produces
// (core/write_record.h): compact, the members in their written order, every
// value in the form Value::to_json writes or one the general reader reads to
// the same value. Property names that ascend, as written, cost one
// comparison each.
//
// These readers either decode the whole text or give up: they return false
// on the first byte that leaves the forms they know (whitespace, another
// member order, an unknown or repeated member, the array form, \u escapes,
// integers of more than 18 digits, numbers out of range, deep nesting, any
// fault), and the caller then reads the text with the general reader, which
// gives the result or the error. For every text they accept they give what
// the general reader gives. They never fail otherwise; after false, `out`
// holds an unspecified but valid value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/write_record.h"

namespace tavrin {

// Reuses the property nodes `out` holds while the names match, so that one
// record object read again and again allocates little.
bool read_canonical_node_record(std::string_view text, NodeWriteRecord& out);
bool read_canonical_edge_record(std::string_view text, EdgeWriteRecord& out);
// The labels of a node record and the values of the properties named in
// `names` (ascending, distinct): values[i] is names[i]'s value as the whole
// read gives it, nullopt when the record has no such property. The other
// properties are checked, not decoded; the record's text is accepted or
// declined exactly as the whole read accepts or declines it.
bool read_canonical_node_projection(std::string_view text, std::span<const std::string> names,
                                    std::vector<uint32_t>& labels,
                                    std::vector<std::optional<Value>>& values);
// The labels of a node record; the properties are checked, not decoded.
bool read_canonical_node_labels(std::string_view text, std::vector<uint32_t>& out);

}  // namespace tavrin
