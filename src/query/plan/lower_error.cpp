/*
 * Renders a LowerError for display, its span as a half-open range such as [3..9).
 */
#include "query/plan/lower_error.h"

#include "core/text_format.h"

namespace tavrin {

std::string LowerError::to_string() const {
  std::string span_text = "[" + dec(span.start) + ".." + dec(span.end) + ")";
  return fill("{}: {} at {}", {lower_error_kind_name(kind), message, span_text});
}

}  // namespace tavrin
