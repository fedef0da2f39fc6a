/*
 * Renders values as one-line debug text and quantizes float vectors to int8 codes. The debug
 * writer appends the kind's name and then its payload to a single string, calling itself for the
 * members of lists and maps. Quantization makes two passes: the first finds the largest finite
 * magnitude, the second divides each component by the scale derived from it.
 */
#include "core/value.h"

#include <charconv>
#include <cmath>

#include "core/debug_text.h"

namespace tavrin {

namespace {

template <class F>
void append_debug_float(std::string& out, F v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "inf" : "-inf");
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
  // Shortest form of 3.0 is "3", which would look like an integer, so ".0" is added; "1e+20"
  // already has an exponent and stays as it is.
  for (const char* c = buf; c != r.ptr; ++c) {
    if (*c == '.' || *c == 'e') return;
  }
  out.append(".0");
}

template <class I>
void append_debug_int(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

template <class T, class F>
void append_debug_seq(std::string& out, const std::vector<T>& items, F each) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(", ");
    each(items[i]);
  }
  out.push_back(']');
}

}  // namespace

void Value::append_debug(std::string& out) const {
  ValueKind k = kind();
  out.append(kValueKindNames[static_cast<size_t>(k)]);
  // The first switch finishes the kinds written without parentheses; the rest share the "(" and
  // ")" around the second one.
  switch (k) {
    case ValueKind::Null:
      return;
    case ValueKind::VecI8: {
      const VecI8& v = as_vec_i8();
      out.append(" { codes: ");
      append_debug_seq(out, v.codes, [&](int8_t c) { append_debug_int(out, int{c}); });
      out.append(", scale: ");
      append_debug_float(out, v.scale);
      out.append(" }");
      return;
    }
    default:
      break;
  }
  out.push_back('(');
  switch (k) {
    case ValueKind::Bool:
      out.append(as_bool() ? "true" : "false");
      break;
    case ValueKind::I64:
      append_debug_int(out, as_i64());
      break;
    case ValueKind::F64:
      append_debug_float(out, as_f64());
      break;
    case ValueKind::Str:
      append_debug_quoted(out, as_str());
      break;
    case ValueKind::Bytes:
      append_debug_seq(out, as_bytes(), [&](uint8_t b) { append_debug_int(out, unsigned{b}); });
      break;
    case ValueKind::Vec:
      append_debug_seq(out, as_vec(), [&](float f) { append_debug_float(out, f); });
      break;
    case ValueKind::Date:
      append_debug_int(out, as_date());
      break;
    case ValueKind::DateTime:
      append_debug_int(out, as_date_time());
      break;
    case ValueKind::List:
      append_debug_seq(out, as_list(), [&](const Value& v) { v.append_debug(out); });
      break;
    case ValueKind::Map: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, v] : as_map()) {
        if (!first) out.append(", ");
        first = false;
        append_debug_quoted(out, key);
        out.append(": ");
        v.append_debug(out);
      }
      out.push_back('}');
      break;
    }
    case ValueKind::Null:
    case ValueKind::VecI8:
      break;
  }
  out.push_back(')');
}

std::string Value::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

VecI8 quantize_int8(std::span<const float> components) {
  VecI8 out;
  out.codes.assign(components.size(), 0);
  float max = 0;
  for (float x : components) {
    // NaN and infinities are skipped, since one infinite component would otherwise make the scale
    // infinite.
    if (std::isfinite(x)) max = std::fmax(max, std::fabs(x));
  }
  // Returning here leaves all codes and the scale at 0 and avoids dividing by zero below.
  if (max == 0) return out;
  // 32-bit divisions, never a multiply by 1/scale: codes must be identical
  // wherever a vector is quantized.
  float scale = max / 127.0f;
  out.scale = scale;
  for (size_t i = 0; i < components.size(); ++i) {
    float x = components[i];
    if (!std::isfinite(x)) continue;
    // With a largest magnitude of 254 the scale is 2, so 5 gives 2.5 and code 3, and -5 gives code
    // -3.
    float q = std::round(x / scale);  // ties away from zero
    // A tiny maximum can make the scale underflow to 0, and then 0 / 0 is NaN, which must not
    // reach the integer cast.
    if (std::isnan(q)) continue;
    // For such tiny inputs the scale is rounded coarsely or is 0, so quotients can exceed 127 or
    // be infinite; converting those to int8_t would be undefined.
    if (q < -127.0f) q = -127.0f;
    if (q > 127.0f) q = 127.0f;
    out.codes[i] = static_cast<int8_t>(q);
  }
  return out;
}

}  // namespace tavrin
