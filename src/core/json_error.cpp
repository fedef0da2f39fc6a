/*
 * Renders a JSON error as text, adding the position only when known.
 */
#include "core/json_error.h"

#include "core/text_format.h"

namespace tavrin {

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return message + fill(" at line {} column {}", {dec(line), dec(column)});
}

}  // namespace tavrin
