// Errors are values: every fallible operation returns Result<T, E>, a
// std::expected. TRY / TRY_ASSIGN give early return on failure; the error is
// converted to the caller's error type when that type is constructible from it
// (for example StorageError from CoreError).
#pragma once

#include <expected>
#include <utility>

namespace tavrin {

template <class T, class E>
using Result = std::expected<T, E>;

#define TAVRIN_CONCAT_INNER(a, b) a##b
#define TAVRIN_CONCAT(a, b) TAVRIN_CONCAT_INNER(a, b)

// Evaluates `expr`; on failure returns its error from the enclosing function.
#define TRY(expr)                                                   \
  do {                                                              \
    auto&& try_result_ = (expr);                                    \
    if (!try_result_) [[unlikely]]                                  \
      return std::unexpected(std::move(try_result_).error());       \
  } while (0)

// Declares or assigns `lhs` from the value of `expr`, or returns its error.
//   TRY_ASSIGN(auto v, parse(x));   TRY_ASSIGN(existing, parse(y));
#define TRY_ASSIGN(lhs, expr)                                              \
  auto&& TAVRIN_CONCAT(try_tmp_, __LINE__) = (expr);                       \
  if (!TAVRIN_CONCAT(try_tmp_, __LINE__)) [[unlikely]]                     \
    return std::unexpected(std::move(TAVRIN_CONCAT(try_tmp_, __LINE__)).error()); \
  lhs = std::move(*TAVRIN_CONCAT(try_tmp_, __LINE__))

}  // namespace tavrin
