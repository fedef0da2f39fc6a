/*
 * Feeds environment settings to the search compaction policy reader and compares the whole
 * resulting policy, or the exact error text, with a table row. Accepted settings pass through
 * clamping and must then satisfy within_bounds(). Refused ones must give a Precondition error
 * naming the variable. Later tests cover what a single good or bad row cannot show: which of
 * several bad settings is reported, the fallback to defaults, and the bounds of policies that
 * never went through the reader.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/int_parse.h"
#include "core/text_format.h"
#include "storage/search/compaction/policy.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

namespace m = search_policy_msg;

// The operand is 64 bits wide because 8 * kGiB is 2^33, which does not fit in 32 bits.
constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(SearchCompactionPolicy, defaults_when_nothing_is_set) {
  auto p = SearchLsmCompactionPolicy::from_env(MapEnv{});
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  EXPECT_EQ(*p, (SearchLsmCompactionPolicy{8, 6, 8 * kGiB, 800, false}));
  EXPECT_TRUE(p->within_bounds());
}

// The failure messages print vars[0], so a row needs at least one variable.
struct Good {
  std::vector<std::pair<std::string, std::string>> vars;
  SearchLsmCompactionPolicy want;
};

TEST(SearchCompactionPolicy, reads_and_clamps_values) {
  const std::string max(kEnvSearchLsmMaxSegments), compact(kEnvSearchLsmCompactSegments),
      bytes(kEnvSearchLsmBaseCompactBytes), stale(kEnvSearchLsmBaseStalePercent),
      force(kEnvSearchLsmForceBaseCompaction);
  // Only the segment counts are capped. The byte and percent settings take any positive 64-bit
  // value, so 18446744073709551615 comes back unchanged as UINT64_MAX.
  const std::vector<Good> cases = {
      // The compact default follows the maximum: max - 2, at least 2, at most max.
      {{{max, "3"}}, {3, 2, 8 * kGiB, 800, false}},
      {{{max, "2"}}, {2, 2, 8 * kGiB, 800, false}},
      {{{max, "32"}}, {32, 30, 8 * kGiB, 800, false}},
      // Above the hard cap is clamped, not refused; blanks and "+" are accepted.
      {{{max, " \t+40 \n"}}, {32, 30, 8 * kGiB, 800, false}},
      {{{max, "33"}}, {32, 30, 8 * kGiB, 800, false}},
      // An explicit compact count above the maximum is cut to it.
      {{{compact, "20"}}, {8, 8, 8 * kGiB, 800, false}},
      {{{max, "4"}, {compact, "3"}}, {4, 3, 8 * kGiB, 800, false}},
      {{{bytes, "1"}, {stale, "18446744073709551615"}}, {8, 6, 1, UINT64_MAX, false}},
      {{{force, "  YES "}}, {8, 6, 8 * kGiB, 800, true}},
      {{{force, "On"}}, {8, 6, 8 * kGiB, 800, true}},
      {{{force, "1"}}, {8, 6, 8 * kGiB, 800, true}},
      {{{force, "TRUE"}}, {8, 6, 8 * kGiB, 800, true}},
      {{{force, "off"}}, {8, 6, 8 * kGiB, 800, false}},
      {{{force, "No"}}, {8, 6, 8 * kGiB, 800, false}},
      {{{force, "0"}}, {8, 6, 8 * kGiB, 800, false}},
      {{{force, "false"}}, {8, 6, 8 * kGiB, 800, false}},
  };
  for (const Good& c : cases) {
    // A fresh environment for each row keeps one row's settings out of the next.
    MapEnv env;
    for (const auto& [k, v] : c.vars) env.set(k, v);
    auto p = SearchLsmCompactionPolicy::from_env(env);
    ASSERT_TRUE(p.has_value()) << c.vars[0].first << "=" << c.vars[0].second << ": "
                               << p.error().to_string();
    EXPECT_EQ(*p, c.want) << c.vars[0].first << "=" << c.vars[0].second;
    EXPECT_TRUE(p->within_bounds());
  }
}

struct Bad {
  std::string name;
  std::string value;
  std::string message;
};

TEST(SearchCompactionPolicy, refuses_bad_values_with_their_messages) {
  const std::string max(kEnvSearchLsmMaxSegments), compact(kEnvSearchLsmCompactSegments),
      bytes(kEnvSearchLsmBaseCompactBytes), stale(kEnvSearchLsmBaseStalePercent),
      force(kEnvSearchLsmForceBaseCompaction);
  // The indexes rely on the order of kIntParseErrorTexts: 0 for no text, 1 for a bad digit, 2 for
  // a number too large.
  const std::string empty(kIntParseErrorTexts[0]), digit(kIntParseErrorTexts[1]),
      large(kIntParseErrorTexts[2]);
  // Parsing comes before the range check, so "-3" is a digit error and not a value below the
  // minimum. Blanks are trimmed first, which makes "   " the same as empty, while a lone "+" is a
  // digit error. 18446744073709551616 is one more than UINT64_MAX. The bytes \xff and \xc3 are not
  // complete UTF-8 on their own.
  const std::vector<Bad> cases = {
      {max, "1", fill(m::kBelowMinimum, {max, "2"})},
      {max, "0", fill(m::kBelowMinimum, {max, "2"})},
      {max, "-3", fill(m::kNotInteger, {max, digit})},
      {max, "", fill(m::kNotInteger, {max, empty})},
      {max, "   ", fill(m::kNotInteger, {max, empty})},
      {max, "+", fill(m::kNotInteger, {max, digit})},
      {max, "8x", fill(m::kNotInteger, {max, digit})},
      {max, "\xff", fill(m::kNotUtf8, {max})},
      {compact, "1", fill(m::kBelowMinimum, {compact, "2"})},
      {compact, "99999999999999999999", fill(m::kNotInteger, {compact, large})},
      {bytes, "0", fill(m::kZero, {bytes})},
      {bytes, "1.5", fill(m::kNotPositiveInteger, {bytes, digit})},
      {stale, "0", fill(m::kZero, {stale})},
      {stale, "18446744073709551616", fill(m::kNotPositiveInteger, {stale, large})},
      {stale, "", fill(m::kNotPositiveInteger, {stale, empty})},
      {force, "2", fill(m::kNotSwitch, {force})},
      {force, "", fill(m::kNotSwitch, {force})},
      {force, "yes please", fill(m::kNotSwitch, {force})},
      {force, "\xc3", fill(m::kNotUtf8, {force})},
  };
  for (const Bad& c : cases) {
    MapEnv env;
    env.set(c.name, c.value);
    auto p = SearchLsmCompactionPolicy::from_env(env);
    ASSERT_FALSE(p.has_value()) << c.name << "=" << c.value;
    EXPECT_EQ(p.error().kind(), StorageErrorKind::Precondition);
    EXPECT_EQ(p.error().message(), c.message) << c.name << "=" << c.value;
    EXPECT_EQ(p.error().to_string(), "precondition failed: " + c.message);
  }
}

// All three settings are bad, and the compact count is reported although it is listed last here.
// The order in which the reader looks at variables decides, not the order in which they were set.
TEST(SearchCompactionPolicy, stops_at_the_first_bad_variable_in_reading_order) {
  MapEnv env{{std::string(kEnvSearchLsmForceBaseCompaction), "maybe"},
             {std::string(kEnvSearchLsmBaseCompactBytes), "0"},
             {std::string(kEnvSearchLsmCompactSegments), "1"}};
  auto p = SearchLsmCompactionPolicy::from_env(env);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), fill(m::kBelowMinimum, {kEnvSearchLsmCompactSegments, "2"}));
}

// The fallback is all or nothing: the valid maximum of 4 is dropped along with the bad percent,
// leaving a default policy.
TEST(SearchCompactionPolicy, capture_falls_back_to_defaults_on_a_bad_setting) {
  MapEnv env{{std::string(kEnvSearchLsmMaxSegments), "4"},
             {std::string(kEnvSearchLsmBaseStalePercent), "0"}};
  EXPECT_EQ(SearchLsmCompactionPolicy::from_env_or_defaults(env), SearchLsmCompactionPolicy{});
  MapEnv good{{std::string(kEnvSearchLsmMaxSegments), "4"}};
  EXPECT_EQ(SearchLsmCompactionPolicy::from_env_or_defaults(good).max_segments, 4u);
}

// The standalone reader must agree with from_env: 8 when unset, 50 cut to 32, and 1 refused with
// the same text.
TEST(SearchCompactionPolicy, flush_limit_reads_the_maximum_by_the_same_rule) {
  EXPECT_EQ(search_lsm_max_segments_from_env(MapEnv{}).value(), 8u);
  EXPECT_EQ(search_lsm_max_segments_from_env(MapEnv{{std::string(kEnvSearchLsmMaxSegments), "50"}})
                .value(),
            32u);
  auto bad = search_lsm_max_segments_from_env(MapEnv{{std::string(kEnvSearchLsmMaxSegments), "1"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), fill(m::kBelowMinimum, {kEnvSearchLsmMaxSegments, "2"}));
}

// Aggregate initialisation skips the reader's clamping, so within_bounds() has to catch these
// itself: a compact count below 2 or above the maximum, a maximum outside 2 to 32, and zero bytes
// or percent.
TEST(SearchCompactionPolicy, bounds_refuse_a_policy_built_by_hand) {
  const std::vector<SearchLsmCompactionPolicy> bad = {
      {8, 1, 1, 1, false}, {8, 9, 1, 1, false}, {33, 6, 1, 1, false},
      {1, 1, 1, 1, false}, {8, 6, 0, 1, false}, {8, 6, 1, 0, false},
  };
  for (const auto& p : bad)
    EXPECT_FALSE(p.within_bounds()) << p.max_segments << "/" << p.compact_segments;
  // Both ends of the segment range are allowed, as is a compact count equal to the maximum.
  EXPECT_TRUE((SearchLsmCompactionPolicy{2, 2, 1, 1, true}.within_bounds()));
  EXPECT_TRUE((SearchLsmCompactionPolicy{32, 32, 1, 1, false}.within_bounds()));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
