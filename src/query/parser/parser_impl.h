// Private to the parser's .cpp files: shared templates and small helpers.
#pragma once

#include <algorithm>
#include <string_view>

#include "core/text_format.h"
#include "query/parser/parser.h"

namespace tavrin {

// ASCII case-insensitive equality.
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Runs `parse` one expression level deeper, failing with RecursionLimit when
// that level would exceed kMaxExpressionNesting.
template <class F>
auto Parser::guarded(F&& parse) -> decltype(parse()) {
  if (depth_ + 1 > kMaxExpressionNesting) return std::unexpected(nesting_error());
  ++depth_;
  auto result = parse();
  --depth_;
  return result;
}

template <class T>
ParseResult<std::decay_t<T>> Parser::finish(T&& value, uint32_t height) {
  if (height > kMaxSyntaxTreeDepth) return std::unexpected(depth_error());
  height_ = height;
  return ParseResult<std::decay_t<T>>(std::in_place, std::forward<T>(value));
}

}  // namespace tavrin
