// Calendar dates and RFC 3339 date-times in UTC: days since 1970-01-01 to and
// from proleptic Gregorian dates, and the text form of instants.
//
// The date arithmetic is done here in 64-bit integers rather than through
// std::chrono::year_month_day, whose years stop at +-32767: stored dates
// (signed 32-bit days) and instants (signed 64-bit microseconds) reach
// further. Within chrono's range the results are the same as chrono's.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tavrin {

// A proleptic Gregorian date. Year 0 is 1 BC.
struct CivilDate {
  int64_t year = 1970;
  uint32_t month = 1;  // 1..12
  uint32_t day = 1;    // 1..days_in_month
  auto operator<=>(const CivilDate&) const = default;
};

bool is_leap_year(int64_t year);
// 28..31; 0 for a month outside 1..12.
uint32_t days_in_month(int64_t year, uint32_t month);

// Days since 1970-01-01 (negative before) to the date and back. Exact for
// |days| < 2^60 and |year| < 2^50, far beyond any stored value.
CivilDate civil_from_days(int64_t days);
// Precondition: month and day valid for the year.
int64_t days_from_civil(const CivilDate& date);

// "YYYY-MM-DD". Years outside 0..9999 are written with a sign and at least
// four digits ("+10000-01-01", "-0001-12-31"), as ISO 8601 extends them.
std::string format_civil_date(int64_t days);

// An instant: whole seconds since the Unix epoch (floor) and the nanoseconds
// past that second (0..999,999,999).
struct UtcTimestamp {
  int64_t seconds = 0;
  uint32_t nanos = 0;
  auto operator<=>(const UtcTimestamp&) const = default;
};

// The instant of `micros` microseconds since the epoch (negative before).
UtcTimestamp timestamp_from_micros(int64_t micros);
// Microseconds since the epoch, dropping (not rounding) sub-microsecond
// digits; fails only when the value does not fit 64 bits.
Result<int64_t, std::string> timestamp_to_micros(const UtcTimestamp& t);
// The current time of the system clock.
UtcTimestamp utc_now();

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z": no fraction for whole
// seconds, else 3 digits for whole milliseconds, 6 for whole microseconds,
// otherwise 9. Years outside 0..9999 as in format_civil_date (such texts are
// no longer RFC 3339 and parse_rfc3339 refuses them).
std::string format_rfc3339(const UtcTimestamp& t);
// The same for a microsecond count (never 9 digits).
std::string format_rfc3339_micros(int64_t micros);

// Faults of the parsers below, one fixed text each.
enum class Rfc3339Fault : uint8_t {
  kInvalid = 0,  // a character where another was required
  kTooShort,     // the text ends before the date-time does
  kTooLong,      // something follows the date-time
  kOutOfRange,   // a field outside its range (month 13, hour 24, 31 April)
  kImpossible,   // fields that contradict each other
  kNotEnough,    // fields missing to fix one instant
};
inline constexpr std::string_view kRfc3339FaultTexts[] = {
    "input contains invalid characters",
    "premature end of input",
    "trailing input",
    "input is out of range",
    "no possible date and time matching input",
    "input is not enough for unique date and time",
};

// Parses an RFC 3339 date-time: 4-digit year "-" 2-digit month "-" 2-digit
// day, "T" (or "t" or a blank), hh ":" mm ":" ss (second 60, a leap second,
// is the instant one second after second 59), an optional "." and one or
// more digits (the first nine are the fraction, further digits are ignored),
// then "Z", "z" or an offset sign hh ":" mm below 24 hours, converted to UTC.
// Fails with one of kRfc3339FaultTexts.
Result<UtcTimestamp, std::string> parse_rfc3339(std::string_view text);
// parse_rfc3339, as microseconds since the epoch (fraction truncated).
Result<int64_t, std::string> parse_rfc3339_micros(std::string_view text);

// Parses exactly "YYYY-MM-DD" (4-digit year) into days since 1970-01-01;
// fails with one of kRfc3339FaultTexts.
Result<int64_t, std::string> parse_civil_date(std::string_view text);

}  // namespace tavrin
