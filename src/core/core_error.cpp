/*
 * Renders a CoreError by indexing the header's tables with its kind, so table order must match the
 * enum.
 */
#include "core/core_error.h"

#include "core/text_format.h"

namespace tavrin {

std::string CoreError::to_string() const {
  return fill(kCoreErrorTexts[static_cast<size_t>(kind)], {message});
}

std::string CoreError::debug_string() const {
  std::string out(kCoreErrorKindNames[static_cast<size_t>(kind)]);
  out += "(\"";
  out += message;
  out += "\")";
  return out;
}

}  // namespace tavrin
