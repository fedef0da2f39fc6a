// Private to the parser's .cpp files: shared templates and small helpers.
#pragma once

#include <algorithm>
#include <string_view>

#include "core/ascii.h"
#include "core/text_format.h"
#include "query/parser/parser.h"

namespace tavrin {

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
