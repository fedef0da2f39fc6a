// Comparisons with their operands swapped, for the planner's estimates and
// the executor's column filters alike.
#pragma once

#include "query/parser/expr.h"

namespace tavrin {

// The comparison that answers alike with its operands swapped (a < b is
// b > a); any other operator as it is.
constexpr BinaryOp mirrored(BinaryOp op) {
  switch (op) {
    case BinaryOp::Less:
      return BinaryOp::Greater;
    case BinaryOp::Greater:
      return BinaryOp::Less;
    case BinaryOp::LessEqual:
      return BinaryOp::GreaterEqual;
    case BinaryOp::GreaterEqual:
      return BinaryOp::LessEqual;
    default:
      return op;
  }
}

}  // namespace tavrin
