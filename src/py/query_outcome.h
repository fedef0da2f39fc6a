// QueryOutcome: what one query run hands to QueryResult.
#pragma once

#include <string>
#include <vector>

#include "query/exec/runtime_value.h"

namespace tavrin::py {

// The result's column names in order and its rows; both empty for a schema
// command other than SHOW.
struct QueryOutcome {
  std::vector<std::string> columns;
  Rows rows;
};

}  // namespace tavrin::py
