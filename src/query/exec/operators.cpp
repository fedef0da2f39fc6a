/*
 * Evaluates a binary operator on two runtime values by branching first on the operator and then on
 * the kinds of the operands. Two integers go through the wrapping helpers, a float mixed with an
 * integer or another float is computed in double, and `+` also joins strings and lists.
 * Unsupported kinds, integer division by zero and patterns that do not compile come back as errors
 * over the caller's span. The one thing kept between calls is a per-thread cache of compiled
 * patterns.
 */
#include "query/exec/operators.h"

#include <re2/re2.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <unordered_map>

#include "core/text_format.h"
#include "query/exec/expr.h"
#include "query/exec/functions.h"
#include "query/exec/value_text.h"

namespace tavrin {

// Signed overflow is undefined in C++, so the sum is taken on unsigned values, which wrap, and
// then cast back: INT64_MAX + 1 gives INT64_MIN.
int64_t wrapping_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrapping_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t wrapping_mul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
int64_t wrapping_div(int64_t a, int64_t b) {
  // The one quotient that does not fit (and traps on x86) wraps like the rest.
  if (b == -1) return wrapping_sub(0, a);
  // Truncates toward zero, so -7 / 2 gives -3; it does not pair with euclidean_mod, where -7 and 2
  // give 1.
  return a / b;
}
int64_t euclidean_mod(int64_t a, int64_t b) {
  // INT64_MIN % -1 would overflow just as the quotient does, so -1 must be answered before the `%`
  // below.
  if (b == -1 || b == 1) return 0;
  int64_t r = a % b;
  // C++ gives the remainder the sign of `a`; adding the magnitude of `b` once brings it into
  // 0..|b|-1. Both -7 mod 3 and -7 mod -3 start at -1 and end at 2. Subtracting a negative `b`
  // avoids negating it, which would overflow for INT64_MIN.
  if (r < 0) r = b > 0 ? r + b : r - b;
  return r;
}

namespace {

bool numeric(const RuntimeValue& v) {
  return v.is(RuntimeKind::Integer) || v.is(RuntimeKind::Float);
}
// The value must already have passed numeric(). Integers beyond 2^53 in magnitude may be rounded.
double as_double(const RuntimeValue& v) {
  return v.is(RuntimeKind::Integer) ? static_cast<double>(v.as_integer()) : v.as_float();
}

std::unexpected<EvalError> cannot_apply(std::string_view symbol, const RuntimeValue& l,
                                        const RuntimeValue& r, Span span) {
  return std::unexpected(
      eval_error(fill(kOpCannotApply, {symbol, l.type_name(), r.type_name()}), span));
}

// The order of the cases decides the result: lists are handled before text, so "a" + [1] becomes
// the list ["a", 1] and not a string.
EvalResult<RuntimeValue> add(const RuntimeValue& l, const RuntimeValue& r, Span span) {
  if (l.is(RuntimeKind::Integer) && r.is(RuntimeKind::Integer)) {
    return RuntimeValue::integer(wrapping_add(l.as_integer(), r.as_integer()));
  }
  if (numeric(l) && numeric(r)) return RuntimeValue::floating(as_double(l) + as_double(r));
  if (l.is(RuntimeKind::String) && r.is(RuntimeKind::String)) {
    TRY(check_built_text_bytes("`+`", l.as_string().size() + r.as_string().size(), span));
    return RuntimeValue::string(l.as_string() + r.as_string());
  }
  // Repeated doubling (reduce over acc + acc) is refused before allocating.
  if (l.is(RuntimeKind::List) || r.is(RuntimeKind::List)) {
    // An operand that is not a list counts as the one element it will become: [1, 2] + 3 is
    // checked as length 3.
    const uint64_t n = (l.is(RuntimeKind::List) ? l.as_list().size() : 1) +
                       (r.is(RuntimeKind::List) ? r.as_list().size() : 1);
    TRY(check_built_list_length("`+`", n, span));
  }
  if (l.is(RuntimeKind::List)) {
    RuntimeValue::List out = l.as_list();
    if (r.is(RuntimeKind::List)) {
      out.insert(out.end(), r.as_list().begin(), r.as_list().end());
    } else {
      out.push_back(r);
    }
    return RuntimeValue::list(std::move(out));
  }
  // The left operand cannot be a list here, so it goes in front: 3 + [1, 2] gives [3, 1, 2].
  if (r.is(RuntimeKind::List)) {
    RuntimeValue::List out;
    out.reserve(r.as_list().size() + 1);
    out.push_back(l);
    out.insert(out.end(), r.as_list().begin(), r.as_list().end());
    return RuntimeValue::list(std::move(out));
  }
  if (l.is(RuntimeKind::String)) {
    // A kind without a text form makes the conversion fail, which is reported as an operand
    // mismatch.
    auto t = value_to_text(r);
    if (!t) return cannot_apply("+", l, r, span);
    TRY(check_built_text_bytes("`+`", l.as_string().size() + t->size(), span));
    return RuntimeValue::string(l.as_string() + *t);
  }
  if (r.is(RuntimeKind::String)) {
    auto t = value_to_text(l);
    if (!t) return cannot_apply("+", l, r, span);
    TRY(check_built_text_bytes("`+`", t->size() + r.as_string().size(), span));
    return RuntimeValue::string(*t + r.as_string());
  }
  return cannot_apply("+", l, r, span);
}

// Compiled patterns, per thread, so a pattern evaluated for every row is
// compiled once. Invisible to results: a pattern compiles the same each time.
class RegexCache {
 public:
  // The pointer belongs to the cache and may dangle after the next call that misses, since a full
  // map is emptied whole. Patterns that fail to compile are cached too, so the caller must check
  // ok().
  const RE2* get(const std::string& pattern) {
    auto it = map_.find(pattern);
    if (it != map_.end()) return it->second.get();
    if (map_.size() >= kCapacity) map_.clear();
    RE2::Options opts;
    opts.set_log_errors(false);
    // The group keeps the anchors around the whole pattern: `a|b` must become `^(?:a|b)$`, as
    // `^a|b$` would anchor each alternative on one side only.
    auto re = std::make_unique<RE2>("^(?:" + pattern + ")$", opts);
    const RE2* out = re.get();
    map_.emplace(pattern, std::move(re));
    return out;
  }

 private:
  static constexpr size_t kCapacity = 64;
  std::unordered_map<std::string, std::unique_ptr<RE2>> map_;
};

EvalResult<RuntimeValue> regex_match(const RuntimeValue& l, const RuntimeValue& r, Span span) {
  // An operand that is not a string gives Null here, where the arithmetic operators report an
  // error.
  if (!l.is(RuntimeKind::String) || !r.is(RuntimeKind::String)) return RuntimeValue::null();
  thread_local RegexCache cache;
  const RE2* re = cache.get(r.as_string());
  if (!re->ok()) {
    return std::unexpected(eval_error(fill(kOpInvalidRegex, {r.as_string(), re->error()}), span));
  }
  return RuntimeValue::boolean(RE2::FullMatch(l.as_string(), *re));
}

}  // namespace

EvalResult<RuntimeValue> apply_binary_operator(BinaryOp op, const RuntimeValue& l,
                                               const RuntimeValue& r, Span span) {
  const bool ints = l.is(RuntimeKind::Integer) && r.is(RuntimeKind::Integer);
  switch (op) {
    case BinaryOp::Add:
      return add(l, r, span);
    case BinaryOp::Subtract:
      if (ints) return RuntimeValue::integer(wrapping_sub(l.as_integer(), r.as_integer()));
      if (numeric(l) && numeric(r)) return RuntimeValue::floating(as_double(l) - as_double(r));
      return cannot_apply("-", l, r, span);
    case BinaryOp::Multiply:
      if (ints) return RuntimeValue::integer(wrapping_mul(l.as_integer(), r.as_integer()));
      if (numeric(l) && numeric(r)) return RuntimeValue::floating(as_double(l) * as_double(r));
      return cannot_apply("*", l, r, span);
    case BinaryOp::Divide:
      // Tested before the kinds, so any left operand over integer 0 is this error, 1.5 / 0
      // included; 1.5 / 0.0 goes on to floating division and gives infinity.
      if (r.is(RuntimeKind::Integer) && r.as_integer() == 0) {
        return std::unexpected(eval_error(std::string(kOpDivisionByZero), span));
      }
      if (ints) return RuntimeValue::integer(wrapping_div(l.as_integer(), r.as_integer()));
      if (numeric(l) && numeric(r)) return RuntimeValue::floating(as_double(l) / as_double(r));
      return std::unexpected(
          eval_error(fill(kOpCannotDivide, {l.type_name(), r.type_name()}), span));
    case BinaryOp::Modulo:
      if (ints) {
        if (r.as_integer() == 0)
          return std::unexpected(eval_error(std::string(kOpDivisionByZero), span));
        return RuntimeValue::integer(euclidean_mod(l.as_integer(), r.as_integer()));
      }
      // fmod keeps the sign of the left operand, unlike the integer case: -7.5 % 2 gives -1.5. A
      // zero divisor gives NaN here, not an error.
      if (numeric(l) && numeric(r))
        return RuntimeValue::floating(std::fmod(as_double(l), as_double(r)));
      return cannot_apply("%", l, r, span);
    case BinaryOp::Power:
      // The result is a float even for two integers: 2 ^ 3 gives 8.0.
      if (numeric(l) && numeric(r))
        return RuntimeValue::floating(std::pow(as_double(l), as_double(r)));
      return std::unexpected(
          eval_error(fill(kOpCannotPower, {l.type_name(), r.type_name()}), span));
    case BinaryOp::RegexMatch:
      return regex_match(l, r, span);
    default:
      return RuntimeValue::null();
  }
}

}  // namespace tavrin
