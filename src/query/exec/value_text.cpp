/*
 * Gives scalar values their text form by switching on the kind, with floats handled by a function
 * of their own that can also be called directly.
 */
#include "query/exec/value_text.h"

#include <charconv>
#include <cmath>

#include "core/rfc3339.h"
#include "core/text_format.h"

namespace tavrin {

std::string float_to_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation without a precision is the shortest round-trip form.
  char buf[400];
  // The longest output, a tiny negative number with over 320 decimals, stays under 330 characters
  // and so fits the buffer; that is why r.ec is not looked at.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::optional<std::string> value_to_text(const RuntimeValue& v) {
  switch (v.kind()) {
    case RuntimeKind::String:
      return v.as_string();
    case RuntimeKind::Bool:
      return std::string(v.as_bool() ? "true" : "false");
    case RuntimeKind::Integer:
      return dec(v.as_integer());
    case RuntimeKind::Float:
      return float_to_text(v.as_float());
    case RuntimeKind::Date:
      return format_civil_date(v.as_date());
    case RuntimeKind::DateTime:
      return format_rfc3339_micros(v.as_date_time());
    default:
      return std::nullopt;
  }
}

}  // namespace tavrin
