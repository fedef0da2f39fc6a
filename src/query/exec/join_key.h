// Hash-join keys of both executors: two rows join when every pair of their
// key values is equal under `=`. The key string (encode_join_key) puts the
// candidates of a row in one bucket; the values then confirm each candidate,
// since a bucket may hold integers beyond the exact range of a double that
// `=` tells apart.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "query/exec/runtime_value.h"
#include "query/plan/logical_plan.h"
#include "storage/query_error.h"

namespace tavrin {

struct JoinKeyValues {
  std::string key;                   // the bucket
  std::vector<RuntimeValue> values;  // in the order of `on`
};

// The key of `row` under the build (first) or probe (second) expressions of
// `on`; nullopt when a value equals nothing (Null, NaN), so that the row
// never matches. An evaluation error is returned as a QueryError.
QueryResult<std::optional<JoinKeyValues>> evaluate_join_key(const std::vector<ops::JoinKey>& on,
                                                            bool build, const Row& row,
                                                            const Params& params);

// Whether two rows' key values match: each pair equal under `=`.
bool join_values_equal(const std::vector<RuntimeValue>& a, const std::vector<RuntimeValue>& b);

}  // namespace tavrin
