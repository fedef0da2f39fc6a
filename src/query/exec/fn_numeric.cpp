// Numeric, cast and conversion built-ins, and range().
#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/text_format.h"
#include "query/exec/builtins.h"
#include "query/exec/expr.h"
#include "query/exec/query_memory.h"
#include "query/exec/value_text.h"
#include "storage/query_limits.h"

namespace tavrin {

namespace {

constexpr std::string_view kRangeCount = "range(start, end[, step]) expects two or three integers";
constexpr std::string_view kRangeStepZero = "range(): step must be non-zero";
constexpr std::string_view kRangeRowCap =
    "range() of {} items exceeds the configured row cap of {}; use a smaller range or batch the "
    "work";
constexpr std::string_view kToStringScalar = "toString() expects a scalar value, got {}";

// Folds only the first argument, so the second must already be lower case. Bytes outside A to Z
// are compared unchanged, which keeps the result independent of the locale.
bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Accepts an optional sign and then decimal digits only; an empty text, a lone sign, a point or an
// inner space gives no value. The magnitude is gathered unsigned so that the smallest int64_t,
// whose magnitude does not fit a signed 64-bit value, can still be read.
std::optional<int64_t> parse_integer_text(std::string_view t) {
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  uint64_t mag = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, because unsigned wraparound would go unnoticed afterwards. The
    // condition holds exactly when mag * 10 + d would pass the uint64_t maximum.
    if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    mag = mag * 10 + d;
  }
  // The negative side reaches one further than the positive: "-9223372036854775808" parses, but
  // the same digits without the sign do not.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (mag > limit) return std::nullopt;
  return neg ? static_cast<int64_t>(uint64_t{0} - mag) : static_cast<int64_t>(mag);
}

// Checks the whole grammar by hand before calling strtod_l, which alone would also take
// hexadecimal text or stop quietly at trailing characters. The sign is removed first and applied
// to the result at the end.
std::optional<double> parse_float_text(std::string_view t) {
  std::string_view body = t;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  const double inf = std::numeric_limits<double>::infinity();
  if (ascii_ieq(body, "inf") || ascii_ieq(body, "infinity")) return neg ? -inf : inf;
  if (ascii_ieq(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Digits before and after the point share one count, so "5." and ".5" pass while "." and "e3"
  // are refused.
  size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" give no value instead
    // of being read as 1.
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // strtod with the C locale whatever the host process set (a Python
  // program may change LC_NUMERIC); HUGE_VAL for a text too large, as wanted.
  static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  // The copy supplies the terminating zero that strtod_l needs, since a string_view does not
  // promise one.
  std::string s(body);
  double v = strtod_l(s.c_str(), nullptr, c_locale);
  return neg ? -v : v;
}

// Returns an owned string, so callers can pass the temporary straight to a parser: it lives until
// the full expression ends, and the parsers return numbers, not views.
std::string trimmed(const std::string& s) { return std::string(trim_white_space(s, true, true)); }

EvalError range_error(std::string message, Span span) {
  return eval_error(std::move(message), span);
}

}  // namespace

RuntimeValue fn_abs(const RuntimeValue& v) {
  if (v.is(RuntimeKind::Integer)) {
    // The smallest integer has no positive counterpart; it wraps to itself
    // as negation does.
    const int64_t x = v.as_integer();
    // The subtraction is done unsigned because negating the smallest int64_t as a signed value
    // would be undefined behaviour.
    return RuntimeValue::integer(
        x < 0 ? static_cast<int64_t>(uint64_t{0} - static_cast<uint64_t>(x)) : x);
  }
  if (v.is(RuntimeKind::Float)) return RuntimeValue::floating(std::fabs(v.as_float()));
  return RuntimeValue::null();
}

// The result is an Integer even for a Float argument. NaN and negative zero fail both comparisons
// and give 0.
RuntimeValue fn_sign(const RuntimeValue& v) {
  if (v.is(RuntimeKind::Integer)) {
    const int64_t x = v.as_integer();
    return RuntimeValue::integer(x < 0 ? -1 : (x > 0 ? 1 : 0));
  }
  if (v.is(RuntimeKind::Float)) {
    const double x = v.as_float();
    return RuntimeValue::integer(x < 0 ? -1 : (x > 0 ? 1 : 0));
  }
  return RuntimeValue::null();
}

namespace {
// Shared body of the rounding and root functions. The result is a Float even for an Integer
// argument, and integers beyond 2^53 in magnitude may lose low digits in the conversion to double.
// Kinds other than these two give null.
template <class F>
RuntimeValue float_fn(const RuntimeValue& v, F f) {
  if (v.is(RuntimeKind::Integer))
    return RuntimeValue::floating(f(static_cast<double>(v.as_integer())));
  if (v.is(RuntimeKind::Float)) return RuntimeValue::floating(f(v.as_float()));
  return RuntimeValue::null();
}
}  // namespace

// A negative argument gives NaN, not null or an error.
RuntimeValue fn_sqrt(const RuntimeValue& v) {
  return float_fn(v, [](double x) { return std::sqrt(x); });
}
RuntimeValue fn_ceil(const RuntimeValue& v) {
  return float_fn(v, [](double x) { return std::ceil(x); });
}
RuntimeValue fn_floor(const RuntimeValue& v) {
  return float_fn(v, [](double x) { return std::floor(x); });
}
// Halves go away from zero, so 2.5 gives 3.0 and -2.5 gives -3.0.
RuntimeValue fn_round(const RuntimeValue& v) {
  return float_fn(v, [](double x) { return std::round(x); });
}

// Floats are cut towards zero (-2.7 gives -2) and strings must hold a whole number, so "42"
// surrounded by spaces gives 42 but "1.5" gives null.
RuntimeValue fn_to_integer(const RuntimeValue& v) {
  switch (v.kind()) {
    case RuntimeKind::Bool:
      return RuntimeValue::integer(v.as_bool() ? 1 : 0);
    case RuntimeKind::Integer:
      return v;
    case RuntimeKind::Float: {
      const double x = v.as_float();
      // NaN and out-of-range values must be handled before the cast, which is undefined for them.
      // They become 0 and the nearest int64_t limit.
      if (std::isnan(x)) return RuntimeValue::integer(0);
      // The bound is 2^63, which a double holds exactly, while the int64_t maximum is not
      // representable. The lower test is strict because -2^63 itself is a valid int64_t.
      if (x >= 9223372036854775808.0)
        return RuntimeValue::integer(std::numeric_limits<int64_t>::max());
      if (x < -9223372036854775808.0)
        return RuntimeValue::integer(std::numeric_limits<int64_t>::min());
      return RuntimeValue::integer(static_cast<int64_t>(x));
    }
    case RuntimeKind::String: {
      auto r = parse_integer_text(trimmed(v.as_string()));
      return r ? RuntimeValue::integer(*r) : RuntimeValue::null();
    }
    default:
      return RuntimeValue::null();
  }
}

RuntimeValue fn_to_float(const RuntimeValue& v) {
  switch (v.kind()) {
    case RuntimeKind::Integer:
      return RuntimeValue::floating(static_cast<double>(v.as_integer()));
    case RuntimeKind::Float:
      return v;
    case RuntimeKind::String: {
      auto r = parse_float_text(trimmed(v.as_string()));
      return r ? RuntimeValue::floating(*r) : RuntimeValue::null();
    }
    default:
      return RuntimeValue::null();
  }
}

RuntimeValue fn_to_boolean(const RuntimeValue& v) {
  switch (v.kind()) {
    case RuntimeKind::Bool:
      return v;
    // Only 0 and 1 have a truth value here; an integer such as 2 gives null, as does any Float.
    case RuntimeKind::Integer:
      if (v.as_integer() == 0) return RuntimeValue::boolean(false);
      if (v.as_integer() == 1) return RuntimeValue::boolean(true);
      return RuntimeValue::null();
    case RuntimeKind::String: {
      std::string t = trimmed(v.as_string());
      if (ascii_ieq(t, "true")) return RuntimeValue::boolean(true);
      if (ascii_ieq(t, "false")) return RuntimeValue::boolean(false);
      return RuntimeValue::null();
    }
    default:
      return RuntimeValue::null();
  }
}

// Null passes through as null. A value that value_to_text yields no text for is an error naming
// its type, where the other casts above would give null.
EvalResult<RuntimeValue> fn_to_string(const RuntimeValue& v, Span span) {
  if (v.is_null()) return RuntimeValue::null();
  auto t = value_to_text(v);
  if (!t) return std::unexpected(eval_error(fill(kToStringScalar, {v.type_name()}), span));
  return RuntimeValue::string(std::move(*t));
}

// Builds the inclusive sequence from start to end. The item count is worked out first, so that the
// limits can be applied before the list is built. range(1, 10, 3) has (10 - 1) / 3 + 1 = 4 items:
// 1, 4, 7, 10.
EvalResult<RuntimeValue> fn_range(Args& args, Span span) {
  if (args.size() != 2 && args.size() != 3)
    return std::unexpected(range_error(std::string(kRangeCount), span));
  // An empty optional stands for a null bound and an error for a wrong kind. Both bounds are
  // examined before null is returned, so range(null, 'a') is an error and not null.
  auto bound = [&](const RuntimeValue& v) -> EvalResult<std::optional<int64_t>> {
    if (v.is_null()) return std::optional<int64_t>();
    if (v.is(RuntimeKind::Integer)) return std::optional<int64_t>(v.as_integer());
    return std::unexpected(range_error(fill(kFnExpectsInteger, {"range()", v.type_name()}), span));
  };
  TRY_ASSIGN(auto start, bound(args[0]));
  TRY_ASSIGN(auto end, bound(args[1]));
  if (!start || !end) return RuntimeValue::null();
  int64_t step = 1;
  if (args.size() == 3) {
    if (args[2].is_null()) return RuntimeValue::null();
    if (!args[2].is(RuntimeKind::Integer)) {
      return std::unexpected(
          range_error(fill(kFnExpectsInteger, {"range()", args[2].type_name()}), span));
    }
    step = args[2].as_integer();
    if (step == 0) return std::unexpected(range_error(std::string(kRangeStepZero), span));
  }
  // Item count in 128 bits: no overflow whatever the bounds. A step that
  // points away from the end gives no item, even when it is longer than the
  // distance (the quotient then truncates to 0).
  const bool away = (step > 0 && *start > *end) || (step < 0 && *start < *end);
  const __int128 q = (static_cast<__int128>(*end) - *start) / step;
  const __int128 items128 = away ? 0 : q + 1;
  const uint64_t items = static_cast<uint64_t>(items128);  // at most 2^64 - 1 + 1 fits below
  // Compares the 128-bit count, not its 64-bit form. The full int64_t span with a step of 1 or -1
  // has 2^64 items, which wraps to 0 in items; that is the one count the literal text below is
  // for.
  if (auto cap = current_row_cap(); cap && items128 > static_cast<__int128>(*cap)) {
    return std::unexpected(range_error(
        fill(kRangeRowCap,
             {items128 > static_cast<__int128>(UINT64_MAX) ? std::string("18446744073709551616")
                                                           : dec(items),
              dec(*cap)}),
        span));
  }
  // Refused before anything is allocated.
  if (items128 > static_cast<__int128>(kMaxBuiltListLength)) {
    TRY(check_built_list_length(
        "range()", items128 > static_cast<__int128>(UINT64_MAX) ? UINT64_MAX : items, span));
  }
  // Charges the memory for the whole list before reserve asks for it, and a returned message
  // becomes the error.
  if (auto over = charge_built_value(items * sizeof(RuntimeValue))) {
    return std::unexpected(range_error(std::move(*over), span));
  }
  RuntimeValue::List out;
  out.reserve(static_cast<size_t>(items));
  int64_t cur = *start;
  for (uint64_t i = 0; i < items; ++i) {
    // A long range stays interruptible: the check runs at the first item and then every 1024
    // items, which keeps its cost small.
    if (i % 1024 == 0) TRY(check_eval_interrupt(span));
    out.push_back(RuntimeValue::integer(cur));
    int64_t next;
    // Every counted item lies between the bounds, so an overflow can happen only when stepping
    // past the last one, as in a range ending at the int64_t maximum. That item is already stored,
    // so leaving the loop loses nothing.
    if (__builtin_add_overflow(cur, step, &next)) break;
    cur = next;
  }
  return RuntimeValue::list(std::move(out));
}

}  // namespace tavrin
