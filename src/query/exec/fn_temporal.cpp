// date(), datetime(), localdatetime() and timestamp(). Everything is UTC.
#include "core/rfc3339.h"
#include "core/text_format.h"
#include "query/exec/builtins.h"
#include "query/exec/expr.h"

namespace tavrin {

namespace {

constexpr std::string_view kDateArgs = "date() takes no arguments or a single YYYY-MM-DD string";
constexpr std::string_view kDatetimeArgs = "{}() takes no arguments or a single ISO-8601 string";
constexpr std::string_view kTimestampArgs = "timestamp() takes no arguments";
constexpr std::string_view kDateParse = "date(): could not parse `{}` as YYYY-MM-DD";
constexpr std::string_view kDatetimeParse =
    "datetime(): could not parse `{}` as an ISO-8601 datetime";

// The wall clock; a clock set before 1970 counts as the epoch.
UtcTimestamp now_clamped() {
  UtcTimestamp t = utc_now();
  // The callers divide these values, and C++ division rounds toward zero, so a negative time would
  // land on the wrong day. The clamp keeps every clock reading at zero or above.
  if (t.seconds < 0) return UtcTimestamp{};
  return t;
}

std::optional<int64_t> parse_date_days(std::string_view text) {
  // Drops the parser's own error, since each caller words its own or tries another form. The
  // result counts days from 1970-01-01.
  auto r = parse_civil_date(text);
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace

EvalResult<RuntimeValue> fn_date(Args& args, Span span) {
  if (args.empty()) {
    UtcTimestamp t = now_clamped();
    const int64_t micros = t.seconds * 1'000'000 + t.nanos / 1000;
    // Whole days since the epoch: 86,399 seconds still give day 0, and 86,400 give day 1.
    return RuntimeValue::date(static_cast<int32_t>(micros / 86'400'000'000LL));
  }
  if (args.size() == 1) {
    const RuntimeValue& a = args[0];
    if (a.is_null()) return RuntimeValue::null();
    if (a.is(RuntimeKind::Date)) return a;
    if (a.is(RuntimeKind::String)) {
      auto d = parse_date_days(a.as_string());
      if (!d) return std::unexpected(eval_error(fill(kDateParse, {a.as_string()}), span));
      return RuntimeValue::date(static_cast<int32_t>(*d));
    }
  }
  // Reached with two or more arguments, or with one of another kind; a DateTime is refused here
  // too, not cut down to its date.
  return std::unexpected(eval_error(std::string(kDateArgs), span));
}

EvalResult<RuntimeValue> fn_datetime(std::string_view name, Args& args, Span span) {
  if (args.empty()) {
    UtcTimestamp t = now_clamped();
    // Nanoseconds are cut, not rounded, to microseconds: 1,999 becomes 1.
    return RuntimeValue::date_time(t.seconds * 1'000'000 + t.nanos / 1000);
  }
  if (args.size() == 1) {
    const RuntimeValue& a = args[0];
    if (a.is_null()) return RuntimeValue::null();
    if (a.is(RuntimeKind::DateTime)) return a;
    if (a.is(RuntimeKind::String)) {
      const std::string& text = a.as_string();
      if (text.size() >= 19) {
        // A failed parse is not yet an error; the text falls through to the narrower forms below.
        if (auto r = parse_rfc3339_micros(text)) return RuntimeValue::date_time(*r);
      }
      // "YYYY-MM-DDTHH:MM:SS" or with a blank, no fraction, no offset: UTC.
      if (text.size() == 19 && (text[10] == 'T' || text[10] == ' ')) {
        if (auto r = parse_rfc3339_micros(text + "Z")) return RuntimeValue::date_time(*r);
      }
      // A bare date means midnight UTC, so day 1 becomes 86,400,000,000 microseconds.
      if (auto d = parse_date_days(text)) return RuntimeValue::date_time(*d * 86'400'000'000LL);
      return std::unexpected(eval_error(fill(kDatetimeParse, {text}), span));
    }
  }
  return std::unexpected(eval_error(fill(kDatetimeArgs, {name}), span));
}

EvalResult<RuntimeValue> fn_timestamp(Args& args, Span span) {
  // Even a null argument is refused, unlike in date() and datetime(), which answer null with null.
  if (!args.empty()) return std::unexpected(eval_error(std::string(kTimestampArgs), span));
  UtcTimestamp t = now_clamped();
  // Milliseconds, where fn_datetime keeps microseconds: 1 s and 500,000,000 ns give 1500.
  return RuntimeValue::integer(t.seconds * 1000 + t.nanos / 1'000'000);
}

}  // namespace tavrin
