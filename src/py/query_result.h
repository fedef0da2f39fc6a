// QueryResult: the Python object that owns the columns and rows of one query
// run and converts them on demand (rows, first, to_arrow, to_pandas,
// to_polars). Immutable; every member converts afresh from the stored rows.
#pragma once

#include "py/py_ref.h"
#include "py/query_outcome.h"

namespace tavrin::py {

inline constexpr std::string_view kPolarsMissing =
    "polars is required for QueryResult.to_polars(). Install it with `pip install "
    "'tavrin[polars]'`. Original error: {}";

// The type spec of tavrin.QueryResult; register_query_result_type keeps the
// built type for make_query_result.
extern PyType_Spec query_result_spec;
void register_query_result_type(PyObject* type);

// A new QueryResult owning `outcome`; null with the Python error set.
PyObject* make_query_result(QueryOutcome outcome);

// "QueryResult(rows={}, columns=[...])", each name in double quotes with
// quotes, backslashes, control characters, other non-printable characters
// and combining marks escaped. Null with the Python error set.
PyRef query_result_repr_text(const QueryOutcome& outcome);

}  // namespace tavrin::py
