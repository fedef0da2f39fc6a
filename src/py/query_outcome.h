// QueryOutcome: what one query run hands to QueryResult.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "query/columnar/result_columns.h"
#include "query/exec/runtime_value.h"

namespace tavrin::py {

// The result's column names in order and its rows; both empty for a schema
// command other than SHOW. A projection the batch path answered holds its
// rows as `table` instead (named by `columns`, `rows` empty).
struct QueryOutcome {
  std::vector<std::string> columns;
  Rows rows;
  std::optional<columnar::ResultTable> table;

  size_t size() const { return table ? table->rows : rows.size(); }
};

}  // namespace tavrin::py
