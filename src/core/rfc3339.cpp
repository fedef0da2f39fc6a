/*
 * Converts between day counts, instants and their text forms using 64-bit integer arithmetic.
 * Formatting floors a timestamp into days and a second of day, turns the days into a date and
 * appends zero-padded digits to one string. Parsing moves a Scanner from left to right: a failing
 * step sets the fault and returns false, so steps chained with || stop at the first failure. The
 * day is checked against its month only once the whole text has been scanned, so a syntax fault
 * further on is reported before 31 April is.
 */
#include "core/rfc3339.h"

#include <chrono>
#include <limits>

namespace tavrin {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kMicrosPerSecond = 1000000;

// Built-in division truncates toward zero, which would put instants just before the epoch on the
// wrong day: -1 / 86400 is 0, while this returns -1.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Digits come out lowest first, so they are buffered and emitted in reverse after the padding.
// `width` is a minimum and longer values are not cut; 20 characters hold the largest uint64_t.
void append_digits(std::string& out, uint64_t v, int width) {
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

void append_year(std::string& out, int64_t year) {
  if (year >= 0 && year <= 9999) {
    append_digits(out, static_cast<uint64_t>(year), 4);
    return;
  }
  out.push_back(year < 0 ? '-' : '+');
  // Negating in unsigned arithmetic keeps the most negative int64_t defined, where plain -year
  // would overflow.
  uint64_t magnitude = year < 0 ? 0 - static_cast<uint64_t>(year) : static_cast<uint64_t>(year);
  append_digits(out, magnitude, 4);
}

void append_date(std::string& out, int64_t days) {
  CivilDate d = civil_from_days(days);
  append_year(out, d.year);
  out.push_back('-');
  append_digits(out, d.month, 2);
  out.push_back('-');
  append_digits(out, d.day, 2);
}

// The enumerator's value is the index into kRfc3339FaultTexts, so the two must stay in the same
// order.
std::string fault(Rfc3339Fault f) {
  return std::string(kRfc3339FaultTexts[static_cast<size_t>(f)]);
}

// A cursor over the text with the scanning steps of the grammar. Each step
// returns the fault it met, or nothing.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool at_end() const { return pos_ == s_.size(); }
  size_t remaining() const { return s_.size() - pos_; }
  // Precondition: not at_end(). Neither this nor advance() checks bounds, so callers test first.
  char peek() const { return s_[pos_]; }
  void advance(size_t n) { pos_ += n; }
  std::string_view rest() const { return s_.substr(pos_); }

  // Exactly `width` decimal digits.
  bool number(int width, int64_t& out, Rfc3339Fault& f) {
    // Length is tested before content, so "20x" read with width 4 is too short rather than
    // invalid.
    if (remaining() < static_cast<size_t>(width)) {
      f = Rfc3339Fault::kTooShort;
      return false;
    }
    int64_t v = 0;
    for (int i = 0; i < width; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') {
        f = Rfc3339Fault::kInvalid;
        return false;
      }
      v = v * 10 + (c - '0');
    }
    // The position and `out` change only after every digit has passed.
    pos_ += width;
    out = v;
    return true;
  }

  bool expect(char c, Rfc3339Fault& f) {
    if (at_end()) {
      f = Rfc3339Fault::kTooShort;
      return false;
    }
    if (s_[pos_] != c) {
      f = Rfc3339Fault::kInvalid;
      return false;
    }
    ++pos_;
    return true;
  }

  // A field in [lo, hi], else out of range.
  bool field(int width, int64_t lo, int64_t hi, int64_t& out, Rfc3339Fault& f) {
    if (!number(width, out, f)) return false;
    // By now the digits are consumed and `out` is written, so after a failure neither can be
    // relied on as unchanged.
    if (out < lo || out > hi) {
      f = Rfc3339Fault::kOutOfRange;
      return false;
    }
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

bool scan_date(Scanner& sc, CivilDate& date, Rfc3339Fault& f) {
  int64_t year, month, day;
  // The day is held only to 1..31 here; both parsers compare it with days_in_month themselves.
  if (!sc.number(4, year, f) || !sc.expect('-', f) || !sc.field(2, 1, 12, month, f) ||
      !sc.expect('-', f) || !sc.field(2, 1, 31, day, f)) {
    return false;
  }
  date = CivilDate{year, static_cast<uint32_t>(month), static_cast<uint32_t>(day)};
  return true;
}

// The fraction after ".": one or more digits, the first nine significant.
bool scan_fraction(Scanner& sc, uint32_t& nanos, Rfc3339Fault& f) {
  if (sc.at_end()) {
    f = Rfc3339Fault::kTooShort;
    return false;
  }
  size_t digits = 0;
  uint32_t v = 0;
  while (!sc.at_end() && sc.peek() >= '0' && sc.peek() <= '9') {
    // Nine digits are at most 999,999,999, which fits uint32_t; a tenth could overflow it.
    if (digits < 9) {
      v = v * 10 + static_cast<uint32_t>(sc.peek() - '0');
      ++digits;
    }
    sc.advance(1);
    // Skips the digits past the ninth, so that the offset scan starts on the character after the
    // fraction.
    if (digits == 9) {
      while (!sc.at_end() && sc.peek() >= '0' && sc.peek() <= '9') sc.advance(1);
    }
  }
  if (digits == 0) {
    f = Rfc3339Fault::kInvalid;
    return false;
  }
  // Scales a short fraction to nanoseconds: ".5" gives v = 5 and digits = 1, and eight
  // multiplications make 500,000,000.
  for (size_t i = digits; i < 9; ++i) v *= 10;
  nanos = v;
  return true;
}

// "Z", "z" or sign hh ":" mm; the sign may also be U+2212 MINUS SIGN.
bool scan_offset(Scanner& sc, int64_t& offset_seconds, Rfc3339Fault& f) {
  if (sc.at_end()) {
    f = Rfc3339Fault::kTooShort;
    return false;
  }
  bool negative;
  char c = sc.peek();
  if (c == 'Z' || c == 'z') {
    sc.advance(1);
    offset_seconds = 0;
    return true;
  } else if (c == '+' || c == '-') {
    negative = c == '-';
    sc.advance(1);
  } else if (sc.rest().starts_with("\xE2\x88\x92")) {
    negative = true;
    // The minus sign U+2212 takes three bytes in UTF-8.
    sc.advance(3);
  } else {
    f = Rfc3339Fault::kInvalid;
    return false;
  }
  int64_t hours, minutes;
  if (!sc.number(2, hours, f) || !sc.expect(':', f)) return false;
  if (sc.remaining() < 2) {
    f = Rfc3339Fault::kTooShort;
    return false;
  }
  std::string_view mm = sc.rest().substr(0, 2);
  if (mm[1] < '0' || mm[1] > '9' || mm[0] < '0' || mm[0] > '9') {
    f = Rfc3339Fault::kInvalid;
    return false;
  }
  minutes = (mm[0] - '0') * 10 + (mm[1] - '0');
  sc.advance(2);
  // Ranges are tested after the minute digits, so "+99:xx" is invalid rather than out of range.
  if (minutes > 59 || hours > 23) {
    f = Rfc3339Fault::kOutOfRange;
    return false;
  }
  // The sign is kept apart from the hours because "-00:30" has hours of 0 yet must give -1800.
  offset_seconds = (hours * 3600 + minutes * 60) * (negative ? -1 : 1);
  return true;
}

}  // namespace

// 2000 is a leap year and 1900 is not. Negative years work too, since a remainder of zero does not
// depend on sign.
bool is_leap_year(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

uint32_t days_in_month(int64_t year, uint32_t month) {
  static constexpr uint32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Also guards the table index: month 0 would wrap around in `month - 1`.
  if (month < 1 || month > 12) return 0;
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Era-based conversion (an era is 400 years = 146097 days), exact over the
// whole proleptic Gregorian calendar.
CivilDate civil_from_days(int64_t days) {
  // Years are counted from 1 March, which puts the leap day last in its year. Day 0 gives z =
  // 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, hence 1970-01-01.
  int64_t z = days + 719468;  // days since 0000-03-01
  int64_t era = floor_div(z, 146097);
  int64_t doe = z - era * 146097;                                       // [0, 146096]
  // Takes out the leap days passed so far, so that dividing by 365 does not drift into the next
  // year.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  // Five months from March on span 153 days (31+30+31+30+31), so this linear formula finds the
  // month without a table.
  int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11], March first
  uint32_t day = static_cast<uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  uint32_t month = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a March-based year, so they belong to the next calendar year.
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{year, month, day};
}

// Runs the steps of civil_from_days backwards. 1970-01-01 becomes y = 1969, era 4, yoe 369, doy
// 306 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
int64_t days_from_civil(const CivilDate& date) {
  int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  int64_t era = floor_div(y, 400);
  int64_t yoe = y - era * 400;
  int64_t m = date.month;
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + date.day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string format_civil_date(int64_t days) {
  std::string out;
  out.reserve(10);
  append_date(out, days);
  return out;
}

UtcTimestamp timestamp_from_micros(int64_t micros) {
  // Remainder first: seconds * 10^6 can fall below the 64-bit range.
  int64_t sub = micros % kMicrosPerSecond;
  if (sub < 0) sub += kMicrosPerSecond;
  // -1 microsecond becomes second -1 with 999,999,000 nanoseconds, keeping nanos non-negative.
  return UtcTimestamp{floor_div(micros, kMicrosPerSecond), static_cast<uint32_t>(sub * 1000)};
}

Result<int64_t, std::string> timestamp_to_micros(const UtcTimestamp& t) {
  int64_t micros;
  if (__builtin_mul_overflow(t.seconds, kMicrosPerSecond, &micros) ||
      __builtin_add_overflow(micros, static_cast<int64_t>(t.nanos / 1000), &micros)) {
    return std::unexpected(fault(Rfc3339Fault::kOutOfRange));
  }
  return micros;
}

UtcTimestamp utc_now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Flooring keeps the remainder in 0..999,999,999 even for a clock set before 1970.
  int64_t seconds = floor_div(ns, 1000000000);
  return UtcTimestamp{seconds, static_cast<uint32_t>(ns - seconds * 1000000000)};
}

std::string format_rfc3339(const UtcTimestamp& t) {
  int64_t days = floor_div(t.seconds, kSecondsPerDay);
  int64_t sod = t.seconds % kSecondsPerDay;
  // Matches the floored day: -1 second is day -1 and second 86399, or 1969-12-31T23:59:59Z.
  if (sod < 0) sod += kSecondsPerDay;
  std::string out;
  // Room for the longest text with a four-digit year, one with nine fraction digits.
  out.reserve(30);
  append_date(out, days);
  out.push_back('T');
  append_digits(out, static_cast<uint64_t>(sod / 3600), 2);
  out.push_back(':');
  append_digits(out, static_cast<uint64_t>(sod / 60 % 60), 2);
  out.push_back(':');
  append_digits(out, static_cast<uint64_t>(sod % 60), 2);
  if (t.nanos != 0) {
    out.push_back('.');
    if (t.nanos % 1000000 == 0) {
      // Padding keeps leading zeros: 50,000,000 ns is written ".050".
      append_digits(out, t.nanos / 1000000, 3);
    } else if (t.nanos % 1000 == 0) {
      append_digits(out, t.nanos / 1000, 6);
    } else {
      append_digits(out, t.nanos, 9);
    }
  }
  out.push_back('Z');
  return out;
}

std::string format_rfc3339_micros(int64_t micros) {
  return format_rfc3339(timestamp_from_micros(micros));
}

Result<UtcTimestamp, std::string> parse_rfc3339(std::string_view text) {
  Scanner sc(text);
  Rfc3339Fault f = Rfc3339Fault::kInvalid;
  CivilDate date;
  if (!scan_date(sc, date, f)) return std::unexpected(fault(f));
  // Must come before peek(), which would read past the end of a bare date.
  if (sc.at_end()) return std::unexpected(fault(Rfc3339Fault::kTooShort));
  char sep = sc.peek();
  if (sep != 'T' && sep != 't' && sep != ' ') return std::unexpected(fault(Rfc3339Fault::kInvalid));
  sc.advance(1);
  int64_t hour, minute, second;
  if (!sc.field(2, 0, 23, hour, f) || !sc.expect(':', f) || !sc.field(2, 0, 59, minute, f) ||
      !sc.expect(':', f) || !sc.field(2, 0, 60, second, f)) {
    return std::unexpected(fault(f));
  }
  uint32_t nanos = 0;
  if (!sc.at_end() && sc.peek() == '.') {
    sc.advance(1);
    if (!scan_fraction(sc, nanos, f)) return std::unexpected(fault(f));
  }
  int64_t offset;
  if (!scan_offset(sc, offset, f)) return std::unexpected(fault(f));
  // Comes before the day check, so "2023-02-30T00:00:00Zx" is reported as trailing input.
  if (!sc.at_end()) return std::unexpected(fault(Rfc3339Fault::kTooLong));
  if (date.day > days_in_month(date.year, date.month)) {
    return std::unexpected(fault(Rfc3339Fault::kOutOfRange));
  }
  // Second 60 lands on second 0 of the next minute.
  int64_t seconds = days_from_civil(date) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // Local time is ahead of UTC by the offset, so it is subtracted: 12:00+02:00 is 10:00Z.
  return UtcTimestamp{seconds - offset, nanos};
}

Result<int64_t, std::string> parse_rfc3339_micros(std::string_view text) {
  TRY_ASSIGN(UtcTimestamp t, parse_rfc3339(text));
  // Four-digit years stay within 3 * 10^17 microseconds of the epoch, so a parsed instant cannot
  // overflow here.
  return timestamp_to_micros(t);
}

Result<int64_t, std::string> parse_civil_date(std::string_view text) {
  Scanner sc(text);
  Rfc3339Fault f = Rfc3339Fault::kInvalid;
  CivilDate date;
  if (!scan_date(sc, date, f)) return std::unexpected(fault(f));
  // A full date-time is refused here, since the text must end right after the day.
  if (!sc.at_end()) return std::unexpected(fault(Rfc3339Fault::kTooLong));
  if (date.day > days_in_month(date.year, date.month)) {
    return std::unexpected(fault(Rfc3339Fault::kOutOfRange));
  }
  return days_from_civil(date);
}

}  // namespace tavrin
