/*
 * Checks the conversions between day counts, UTC timestamps and their text. Day counts are
 * compared with the standard calendar first, then with fixed values beyond its range. The
 * timestamp tests build on that: fixed texts are checked for formatting and parsing separately,
 * and round trips tie the two together. Rejected text is matched to one of four faults through a
 * shared helper, so a parser that fails for the wrong reason is caught too.
 */
#include "core/rfc3339.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// The fault's numeric value is the index into the text table, so the enum and the table must keep
// the same order.
std::string fault_text(Rfc3339Fault f) {
  return std::string(kRfc3339FaultTexts[static_cast<size_t>(f)]);
}

// The range reaches about 2190 years to each side of 1970. A 400-year cycle has 146097 days, a
// multiple of 7, so the step visits the same 20871 positions in each cycle.
TEST(CivilDate, agrees_with_chrono_across_four_centuries_and_beyond) {
  using namespace std::chrono;
  for (int64_t d = -800000; d <= 800000; d += 7) {
    year_month_day ymd{sys_days{days{d}}};
    CivilDate c = civil_from_days(d);
    ASSERT_EQ(c.year, static_cast<int>(ymd.year())) << d;
    ASSERT_EQ(c.month, static_cast<unsigned>(ymd.month())) << d;
    ASSERT_EQ(c.day, static_cast<unsigned>(ymd.day())) << d;
    ASSERT_EQ(days_from_civil(c), d);
  }
}

// Chrono years end at 32767, so these far dates are checked against fixed values and by converting
// there and back. Day -719528 is the first day of year 0, where the sign of the year changes.
TEST(CivilDate, covers_every_signed_32_bit_day_count) {
  for (int64_t d : {int64_t{std::numeric_limits<int32_t>::min()},
                    int64_t{std::numeric_limits<int32_t>::max()}, int64_t{-719528}}) {
    EXPECT_EQ(days_from_civil(civil_from_days(d)), d) << d;
  }
  EXPECT_EQ(civil_from_days(-719528), (CivilDate{0, 1, 1}));
  EXPECT_EQ(civil_from_days(std::numeric_limits<int32_t>::max()), (CivilDate{5881580, 7, 11}));
}

TEST(CivilDate, formats_and_parses_the_plain_date) {
  struct Case {
    int64_t days;
    const char* text;
  };
  // Years 0 to 9999 take four digits. Outside them a sign is written: day 2932897 is one past
  // 9999-12-31 and gets a plus.
  const Case cases[] = {
      {0, "1970-01-01"},       {-1, "1969-12-31"},       {19782, "2024-02-29"},
      {-719528, "0000-01-01"}, {-719529, "-0001-12-31"}, {2932897, "+10000-01-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_civil_date(c.days), c.text) << c.days;
  EXPECT_EQ(parse_civil_date("2024-02-29"), 19782);
  // 2023 is not a leap year, so the digits read well but the day does not exist. In the calls
  // below, a one-digit month is malformed, while text that stops after the month is too short.
  EXPECT_EQ(parse_civil_date("2023-02-29").error(), fault_text(Rfc3339Fault::kOutOfRange));
  EXPECT_EQ(parse_civil_date("2024-01-05T10:00:00").error(), fault_text(Rfc3339Fault::kTooLong));
  EXPECT_EQ(parse_civil_date("2024-1-05").error(), fault_text(Rfc3339Fault::kInvalid));
  EXPECT_EQ(parse_civil_date("2024-01").error(), fault_text(Rfc3339Fault::kTooShort));
}

TEST(Rfc3339, formats_with_only_the_fraction_digits_needed) {
  const int64_t base = 1704448800;  // 2024-01-05T10:00:00Z
  struct Case {
    UtcTimestamp t;
    const char* text;
  };
  // Fractions are written in groups of three digits, as few as hold the value: 500000000 ns gives
  // .500, 1000 ns gives .000001, and zero gives no fraction at all.
  const Case cases[] = {
      {{base, 0}, "2024-01-05T10:00:00Z"},
      {{base, 500000000}, "2024-01-05T10:00:00.500Z"},
      {{base, 120000000}, "2024-01-05T10:00:00.120Z"},
      {{base, 1000}, "2024-01-05T10:00:00.000001Z"},
      {{base, 1}, "2024-01-05T10:00:00.000000001Z"},
      {{base, 999999999}, "2024-01-05T10:00:00.999999999Z"},
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      // The extremes of the seconds field format without overflow.
      {{std::numeric_limits<int64_t>::min(), 0}, "-292277022657-01-27T08:29:52Z"},
      {{std::numeric_limits<int64_t>::max(), 1}, "+292277026596-12-04T15:30:07.000000001Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.t), c.text);
}

// The fraction has to stay non-negative, so -1 microsecond is second -1 plus 999999 microseconds.
// Division that rounds toward zero would give second 0 and a negative fraction.
TEST(Rfc3339, micros_before_the_epoch_floor_to_the_earlier_second) {
  struct Case {
    int64_t micros;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {-1000, "1969-12-31T23:59:59.999Z"},
      {1, "1970-01-01T00:00:00.000001Z"},
      {1704448800123456, "2024-01-05T10:00:00.123456Z"},
      {std::numeric_limits<int64_t>::max(), "+294247-01-10T04:00:54.775807Z"},
      {std::numeric_limits<int64_t>::min(), "-290308-12-21T19:59:05.224192Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_micros(c.micros), c.text) << c.micros;
  }
  // -1000001 splits into second -2 and 999999 microseconds, and parsing must add them back to the
  // same number.
  for (int64_t m : {int64_t{-1}, int64_t{-999999}, int64_t{-1000001}, int64_t{1704448800123456}}) {
    EXPECT_EQ(parse_rfc3339_micros(format_rfc3339_micros(m)), m);
  }
}

TEST(Rfc3339, parses_offsets_fractions_and_separators) {
  const int64_t base = 1704448800;  // 2024-01-05T10:00:00Z
  struct Case {
    const char* text;
    UtcTimestamp t;
  };
  // The offset is subtracted to reach UTC: 07:30 at -02:30 is 10:00. The three escaped bytes are
  // the Unicode minus sign, accepted like a hyphen; the literal is split after them because the
  // digits that follow would otherwise join the last escape. In the final case the offset moves
  // the instant an hour before year 0, which is still accepted.
  const Case cases[] = {
      {"2024-01-05T10:00:00Z", {base, 0}},
      {"2024-01-05t10:00:00z", {base, 0}},
      {"2024-01-05 10:00:00Z", {base, 0}},
      {"2024-01-05T12:00:00+02:00", {base, 0}},
      {"2024-01-05T07:30:00-02:30", {base, 0}},
      {"2024-01-05T07:30:00\xE2\x88\x92"
       "02:30",
       {base, 0}},
      {"2024-01-06T09:59:00+23:59", {base, 0}},
      {"2024-01-05T10:00:00.5Z", {base, 500000000}},
      {"2024-01-05T10:00:00.000001Z", {base, 1000}},
      {"2024-01-05T10:00:00.123456789Z", {base, 123456789}},
      {"2024-01-05T10:00:00.1234567891234Z", {base, 123456789}},  // digits past 9 ignored
      {"2024-01-05T09:59:60Z", {base, 0}},  // leap second: the next minute's instant
      {"0000-01-01T00:00:00Z", {-62167219200, 0}},
      {"9999-12-31T23:59:59.999999999Z", {253402300799, 999999999}},
      {"0000-01-01T00:00:00+01:00", {-62167222800, 0}},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.t) << c.text;
  }
  // Read with an offset, written back in UTC.
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2024-01-05T12:15:02.250+02:00")),
            "2024-01-05T10:15:02.250Z");
}

TEST(Rfc3339, rejects_malformed_text_with_the_fault_it_meets) {
  struct Case {
    const char* text;
    Rfc3339Fault fault;
  };
  // Text that is well formed but stops early is too short, a wrong character is invalid, and
  // anything after a complete zone, even a space, is too long. Second 60 is accepted as a leap
  // second, so 61 is the first one out of range. A leading plus is refused, although the formatter
  // writes one for years past 9999.
  const Case cases[] = {
      {"", Rfc3339Fault::kTooShort},
      {"2024", Rfc3339Fault::kTooShort},
      {"2024-01-05", Rfc3339Fault::kTooShort},
      {"2024-01-05T10:00", Rfc3339Fault::kTooShort},
      {"2024-01-05T10:00:00", Rfc3339Fault::kTooShort},
      {"2024-01-05T10:00:00.", Rfc3339Fault::kTooShort},
      {"2024-01-05T10:00:00+02", Rfc3339Fault::kTooShort},
      {"2024-01-05T10:00:00+02:0", Rfc3339Fault::kTooShort},
      {"24-01-05T10:00:00Z", Rfc3339Fault::kInvalid},
      {"2024/01/05T10:00:00Z", Rfc3339Fault::kInvalid},
      {"2024-01-05X10:00:00Z", Rfc3339Fault::kInvalid},
      {"2024-01-05T10:00:00.Z", Rfc3339Fault::kInvalid},
      {"2024-01-05T10:00:00UTC", Rfc3339Fault::kInvalid},
      {"2024-01-05T10:00:00+0200", Rfc3339Fault::kInvalid},
      {"2024-01-05T10:00:00+02:x0", Rfc3339Fault::kInvalid},
      {"+2024-01-05T10:00:00Z", Rfc3339Fault::kInvalid},
      {"2024-01-05T10:00:00Z ", Rfc3339Fault::kTooLong},
      {"2024-01-05T10:00:00Zjunk", Rfc3339Fault::kTooLong},
      {"2024-13-05T10:00:00Z", Rfc3339Fault::kOutOfRange},
      {"2024-00-05T10:00:00Z", Rfc3339Fault::kOutOfRange},
      {"2024-01-32T10:00:00Z", Rfc3339Fault::kOutOfRange},
      {"2024-04-31T10:00:00Z", Rfc3339Fault::kOutOfRange},
      {"2023-02-29T10:00:00Z", Rfc3339Fault::kOutOfRange},
      {"2024-01-05T24:00:00Z", Rfc3339Fault::kOutOfRange},
      {"2024-01-05T10:60:00Z", Rfc3339Fault::kOutOfRange},
      {"2024-01-05T10:00:61Z", Rfc3339Fault::kOutOfRange},
      {"2024-01-05T10:00:00+24:00", Rfc3339Fault::kOutOfRange},
      {"2024-01-05T10:00:00+02:60", Rfc3339Fault::kOutOfRange},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), fault_text(c.fault)) << c.text;
  }
}

TEST(Rfc3339, now_round_trips_through_its_text) {
  UtcTimestamp now = utc_now();
  // This count falls in November 2023, so a clock that reads zero or is set earlier fails here.
  EXPECT_GT(now.seconds, 1700000000);
  // Holds to the nanosecond, because the text carries up to nine fraction digits.
  EXPECT_EQ(parse_rfc3339(format_rfc3339(now)), now);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
