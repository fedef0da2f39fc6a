// Span: a half-open range of byte offsets into the query text. Every token,
// syntax-tree node and diagnostic carries one; the end of the input is the
// empty span at the text's length.
#pragma once

#include <cstdint>

namespace tavrin {

struct Span {
  uint64_t start = 0;
  uint64_t end = 0;

  // The range from the start of `a` to the end of `b`.
  static Span cover(Span a, Span b) { return {a.start, b.end}; }
  bool operator==(const Span&) const = default;
};

}  // namespace tavrin
