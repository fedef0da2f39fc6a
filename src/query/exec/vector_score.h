// Vector coercion and exact similarity scoring, shared by the vector
// built-ins, the vector procedures and the vector search operator.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/exec/runtime_value.h"
#include "query/parser/span.h"
#include "storage/query_error.h"
#include "storage/text/tokenizer.h"

namespace tavrin {

// Null: nullopt; Vector: its components; Vector8: code * scale in 32-bit
// arithmetic; List: Integer and Float elements rounded to 32-bit floats.
// Errors: "{name}: vector elements must be numeric; got {} at index {}",
// "{name} requires vectors; got {}".
EvalResult<std::optional<std::vector<float>>> coerce_vector_argument(const RuntimeValue& v,
                                                                     std::string_view name,
                                                                     Span span);

struct VectorScore {
  double score = 0;
  bool higher_is_better = true;
};

// Scores `stored` against `query`. nullopt when either is Null or a cosine
// norm is zero. `metric` is the VectorMetric byte (core/vector_metric.h);
// a byte other than 0 and 1 means Euclidean distance.
// Error on coercion failure or "vector dimension mismatch ({} vs {})".
EvalResult<std::optional<VectorScore>> vector_similarity_score(uint8_t metric,
                                                               const RuntimeValue& stored,
                                                               const RuntimeValue& query,
                                                               Span span);

}  // namespace tavrin
