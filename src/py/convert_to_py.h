// The system's values to Python objects, on the calling thread with the
// interpreter lock held. Each returns a new reference, or null with the
// Python error set (nothing partial survives).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/node_id.h"
#include "core/value.h"
#include "py/client_services.h"
#include "py/py_ref.h"
#include "query/columnar/result_columns.h"
#include "query/exec/runtime_value.h"
#include "storage/node_view.h"

namespace tavrin::py {

// A date or date-time outside the years 1 to 9999 has no Python form: it
// raises ValueError with these texts instead of turning into another date.
inline constexpr std::string_view kDateOutOfRange =
    "Date of {} days from 1970-01-01 is outside the years 1 to 9999";
inline constexpr std::string_view kDateTimeOutOfRange =
    "DateTime of {} microseconds from the epoch is outside the years 1 to 9999";

PyRef node_id_to_python(const NodeId& id);
PyRef property_value_to_python(const Value& v);
PyRef properties_to_python(const ValueMap& properties);
// Dict "id", "label", "labels", "lsn", "schema_version", "properties".
PyRef node_to_python(const NodeView& node);
// Dict "edge_type", "src", "dst", "lsn", "properties".
PyRef edge_to_python(const EdgeRead& edge);
PyRef nodes_to_python(std::span<const NodeView> nodes);
PyRef edges_to_python(std::span<const EdgeRead> edges);

// A query value: the stored kinds as property_value_to_python converts
// them; a node as the dict "_kind" ("node"), "id", "label", "labels",
// "properties"; a relationship as "_kind" ("rel"), "edge_type", "src",
// "dst", "properties"; a path as the list of its converted elements.
PyRef value_to_python(const RuntimeValue& v);
// One dict per row with exactly the keys of `columns`, in that order; a
// column the row lacks maps to None.
PyRef row_to_python(const Row& row, std::span<const std::string> columns);

// A result held as columns (result_columns.h): one cell, and one row as
// row_to_python makes it, keyed by the table's names in order. Each gives
// exactly what value_to_python gives for the cell's value.
PyRef cell_to_python(const columnar::ResultColumn& column, size_t row);
PyRef table_row_to_python(const columnar::ResultTable& table, size_t row);

// Estimates of the interpreter's memory held by what value_to_python and
// row_to_python make of a value or a row (object headers and allocator
// rounding included): what a result's conversion counts against the query
// memory budget.
uint64_t python_value_bytes(const RuntimeValue& v);
uint64_t python_row_bytes(const Row& row, std::span<const std::string> columns);
// python_value_bytes and python_row_bytes of a result held as columns.
uint64_t python_cell_bytes(const columnar::ResultColumn& column, size_t row);
uint64_t python_table_row_bytes(const columnar::ResultTable& table, size_t row);

// The node's labels in ascending byte order, without duplicates.
std::vector<std::string> sorted_labels(const NodeView& node);

}  // namespace tavrin::py
