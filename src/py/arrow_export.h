// scan_label_arrow: a label's nodes as a pyarrow.Table. Columns whose
// values all have one simple kind are built as Arrow arrays in C++ and
// handed to pyarrow through the Arrow C data interface (PyCapsules), with
// no Python object per value; any other column (lists, maps, dates, mixed
// kinds) goes through pyarrow.array on a list of Python values, so that it
// is typed exactly as pyarrow infers it (and fails as pyarrow fails).
//
// The label is first streamed into those builders as the scan reads it
// (scan_columns.h), holding no list of views; when the stream declines or a
// column needs pyarrow's inference, the table is built from scan_label's
// views instead.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "py/py_ref.h"
#include "query/exec/runtime_value.h"
#include "storage/node_view.h"

namespace arrow {
class Array;
}  // namespace arrow

namespace tavrin::py {

inline constexpr std::string_view kPyarrowMissing =
    "pyarrow is required for Arrow / pandas / polars output. It is a hard dependency of "
    "`tavrin` \xe2\x80\x94 if you are seeing this, your environment is broken. Original error: {}";

// One column of a query result, `rows` cells given by `cell` (null: the row
// lacks the binding, which reads as null), as a pyarrow array built
// natively, when its values are null, bool, integer, float or string in one
// kind that the label scan's columns also take (so pyarrow would infer the
// same type). An empty ref means: build it through pyarrow.array; a Python
// error is then set only when the import failed.
PyRef native_result_column(PyObject* pa, size_t rows,
                           const std::function<const RuntimeValue*(size_t)>& cell);

// An Arrow array handed to pyarrow without a copy (pyarrow shares its
// buffers); null with the Python error set.
PyRef array_to_pyarrow(PyObject* pa, const std::shared_ptr<arrow::Array>& array);
// Chunks of one type as one pyarrow.ChunkedArray sharing their buffers.
PyRef chunks_to_pyarrow(PyObject* pa, const std::vector<std::shared_ptr<arrow::Array>>& chunks);

// The table: "id", "label", "labels", "lsn", "schema_version", then one
// column per property key of any node, in ascending byte order. A property
// named like an identity column is the column "property.<name>" ("_"
// appended while that name is taken too).
inline constexpr size_t kIdentityColumns = 5;
inline constexpr std::string_view kCollidingPropertyPrefix = "property.";
PyRef nodes_to_arrow_table(std::span<const NodeView> nodes);

}  // namespace tavrin::py
