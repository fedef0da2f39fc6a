// Errors are values: every fallible operation returns Result<T, E>, a
// std::expected that must be used. TRY / TRY_ASSIGN give early return on
// failure; the error is converted to the caller's error type when that type is
// constructible from it (for example StorageError from CoreError).
//
// Result is [[nodiscard]] and the build turns a discarded one into an error
// (-Werror=unused-result). Where an error is dropped on purpose, say why on
// the line and cast to void: `(void)store.remove(key);  // best effort: ...`.
#pragma once

#include <expected>
#include <utility>

namespace tavrin {

template <class T, class E>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;

  // Two Results compare as their expecteds do. Without this, std::expected's
  // comparison with a plain value would also match and recurse.
  template <class T2, class E2>
  friend constexpr bool operator==(const Result& x, const Result<T2, E2>& y) {
    return static_cast<const std::expected<T, E>&>(x) ==
           static_cast<const std::expected<T2, E2>&>(y);
  }
};

#define TAVRIN_CONCAT_INNER(a, b) a##b
#define TAVRIN_CONCAT(a, b) TAVRIN_CONCAT_INNER(a, b)

// Evaluates `expr`; on failure returns its error from the enclosing function.
#define TRY(expr)                                             \
  do {                                                        \
    auto&& try_result_ = (expr);                              \
    if (!try_result_) [[unlikely]]                            \
      return std::unexpected(std::move(try_result_).error()); \
  } while (0)

// Declares or assigns `lhs` from the value of `expr`, or returns its error.
//   TRY_ASSIGN(auto v, parse(x));   TRY_ASSIGN(existing, parse(y));
// Each expansion names its temporary apart, so two may share a line (inside
// another macro, for instance).
#define TRY_ASSIGN(lhs, expr) \
  TAVRIN_TRY_ASSIGN_IMPL(TAVRIN_CONCAT(try_tmp_, __COUNTER__), lhs, expr)
#define TAVRIN_TRY_ASSIGN_IMPL(tmp, lhs, expr)      \
  auto&& tmp = (expr);                              \
  if (!tmp) [[unlikely]]                            \
    return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)

}  // namespace tavrin
