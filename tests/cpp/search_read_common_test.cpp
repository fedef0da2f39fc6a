/*
 * Exercises the helpers that search reads share: turning query filters into native values, folding
 * per-segment statistics into totals, sorting storage errors into fallbacks and real failures, and
 * counting fallbacks by cause. Small builders make segment references, and tables of named cases
 * run them through the sums, where nullopt means the statistics were refused. The fallback
 * counters keep their values between calls, so exact checks compare against a reading taken
 * beforehand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "storage/search/read/read_common.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// Role and figures are passed separately so a case can pair them wrongly, such as a Base carrying
// SearchStatDelta. text_base and text_delta fix the pairing that the sums accept. A nonzero
// violations count is enough to have the segment refused.
SearchSegmentRef text_segment(SearchSegmentRole role, SearchStatCount docs, SearchStatCount len,
                              uint64_t violations = 0) {
  SearchSegmentRef s;
  s.role = role;
  s.format = SearchSegmentFormat::TextV4;
  s.stats = TextSegmentStats{docs, len, violations};
  return s;
}
// Figures are unsigned, so a case can start at the uint64 maximum.
SearchSegmentRef text_base(uint64_t docs, uint64_t len) {
  return text_segment(SearchSegmentRole::Base, SearchStatAbsolute{docs}, SearchStatAbsolute{len});
}
// Figures are signed because a delta can take documents and length away as well as add them.
SearchSegmentRef text_delta(int64_t docs, int64_t len) {
  return text_segment(SearchSegmentRole::Delta, SearchStatDelta{docs}, SearchStatDelta{len});
}
// The caller picks the kind of count, which lets the role mismatch case give a Delta an absolute
// figure.
SearchSegmentRef vector_segment(SearchSegmentRole role, SearchStatCount live) {
  SearchSegmentRef s;
  s.role = role;
  s.format = SearchSegmentFormat::VectorV6;
  s.stats = VectorSegmentStats{live};
  return s;
}

TEST(NativeFilters, ValuesAreSortedDistinctAndSignedZerosMerge) {
  const std::vector<SearchQueryFilter> filters = {
      {"tag", {Value::i64(3), Value::i64(-1), Value::i64(3), Value::i64(2)}},
      {"w", {Value::f64(-0.0), Value::f64(0.0), Value::str("b"), Value::str("a")}},
      {"none", {}},
  };
  const auto native = build_native_filters(filters);
  ASSERT_TRUE(native);
  ASSERT_EQ(native->size(), 3u);
  EXPECT_EQ((*native)[0].property, "tag");
  EXPECT_EQ((*native)[0].values,
            (std::vector<FilterValue>{FilterValue::of_i64(-1), FilterValue::of_i64(2),
                                      FilterValue::of_i64(3)}));
  // One zero (stored as +0.0), then the strings: F64 orders before Str.
  EXPECT_EQ((*native)[1].values,
            (std::vector<FilterValue>{*FilterValue::of_f64(0.0), FilterValue::of_str("a"),
                                      FilterValue::of_str("b")}));
  // Comparing doubles would not tell -0.0 from 0.0, since they are equal. The bit pattern does:
  // -0.0 has its sign bit set, so zero bits prove that +0.0 was stored.
  EXPECT_EQ((*native)[1].values[0].f64_bits(), 0u);
  // A filter without values keeps its place with an empty list; it is not dropped, so positions
  // still match the input.
  EXPECT_EQ((*native)[2].property, "none");
  EXPECT_TRUE((*native)[2].values.empty());
}

TEST(NativeFilters, ValueWithoutNativeFormRefusesTheWholeList) {
  const std::vector<Value> refused = {
      Value::null(),
      Value::f64(std::nan("")),
      Value::f64(std::numeric_limits<double>::infinity()),
      Value::list({Value::i64(1)}),
      Value::vec({1.0f}),
  };
  // Each bad value sits behind a valid filter and a valid value. An implementation that skipped
  // what it could not convert would still return a list and fail here.
  for (const Value& bad : refused) {
    const std::vector<SearchQueryFilter> filters = {{"ok", {Value::i64(1)}},
                                                    {"p", {Value::i64(1), bad}}};
    EXPECT_FALSE(build_native_filters(filters)) << bad.debug_string();
  }
}

TEST(SegmentStatsSums, TextTotalsFollowTheSegmentsInOrder) {
  struct Case {
    const char* name;
    std::vector<SearchSegmentRef> segments;
    std::optional<TextSegmentTotals> want;
  };
  // Adding 1 to this value would wrap to 0, so the sum has to detect the overflow before trusting
  // the result.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Order matters. Base then deltas gives 10+3-2 = 11 documents and 100+40-30 = 110 length, while
  // a later base discards the 5 and 50 before it and leaves 1 and 2. INT64_MIN has no positive
  // int64 counterpart, so plain negation cannot yield its magnitude. Zero documents with leftover
  // length is refused even when a delta causes it: 1-1 = 0 documents, length still 5.
  const std::vector<Case> cases = {
      {"empty state", {}, TextSegmentTotals{0, 0}},
      {"base then deltas",
       {text_base(10, 100), text_delta(3, 40), text_delta(-2, -30)},
       TextSegmentTotals{11, 110}},
      {"deltas alone", {text_delta(2, 7), text_delta(1, 1)}, TextSegmentTotals{3, 8}},
      {"later base resets", {text_delta(5, 50), text_base(1, 2)}, TextSegmentTotals{1, 2}},
      {"below zero", {text_base(1, 10), text_delta(-2, -1)}, std::nullopt},
      {"int64 min change", {text_base(5, 5), text_delta(INT64_MIN, 0)}, std::nullopt},
      {"past u64 max", {text_base(max, 1), text_delta(1, 0)}, std::nullopt},
      {"zero docs with length", {text_base(0, 5)}, std::nullopt},
      {"zero docs with length after a delta", {text_base(1, 5), text_delta(-1, 0)}, std::nullopt},
      {"term df violations",
       {text_segment(SearchSegmentRole::Base, SearchStatAbsolute{1}, SearchStatAbsolute{1}, 1)},
       std::nullopt},
      {"base with signed figures",
       {text_segment(SearchSegmentRole::Base, SearchStatDelta{1}, SearchStatAbsolute{1})},
       std::nullopt},
      {"delta with absolute figures",
       {text_base(1, 1),
        text_segment(SearchSegmentRole::Delta, SearchStatDelta{1}, SearchStatAbsolute{1})},
       std::nullopt},
      {"vector statistics",
       {vector_segment(SearchSegmentRole::Base, SearchStatAbsolute{1})},
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sum_text_segment_stats(c.segments), c.want) << c.name;
  }
}

TEST(SegmentStatsSums, VectorLiveCountFollowsTheSegmentsInOrder) {
  struct Case {
    const char* name;
    std::vector<SearchSegmentRef> segments;
    std::optional<uint64_t> want;
  };
  // The count may touch zero midway: 5-5+2 = 2. Going below it is refused, as 1-2 shows, and so is
  // a segment holding text statistics.
  const std::vector<Case> cases = {
      {"base and deltas",
       {vector_segment(SearchSegmentRole::Base, SearchStatAbsolute{5}),
        vector_segment(SearchSegmentRole::Delta, SearchStatDelta{-5}),
        vector_segment(SearchSegmentRole::Delta, SearchStatDelta{2})},
       2},
      {"below zero",
       {vector_segment(SearchSegmentRole::Base, SearchStatAbsolute{1}),
        vector_segment(SearchSegmentRole::Delta, SearchStatDelta{-2})},
       std::nullopt},
      {"role mismatch",
       {vector_segment(SearchSegmentRole::Delta, SearchStatAbsolute{1})},
       std::nullopt},
      {"text statistics", {text_base(1, 1)}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sum_vector_segment_live_counts(c.segments), c.want) << c.name;
  }
}

TEST(SearchErrorRule, OnlyUntrustworthyIndexDataBecomesAFallback) {
  const auto store = [](ObjectStoreErrorKind k) { return StorageError(ObjectStoreError{k, "x"}); };
  struct Case {
    StorageError error;
    bool fallback;
  };
  // The two preconditions differ: one reported by the object store becomes a fallback, while
  // StorageError::precondition stays an error. Cancellation, timeouts and exceeded limits also
  // stay errors, so they reach the caller.
  const std::vector<Case> cases = {
      {StorageError::corrupted("p", "d"), true},
      {StorageError::invariant("bad"), true},
      {store(ObjectStoreErrorKind::NotFound), true},
      {store(ObjectStoreErrorKind::Precondition), true},
      {store(ObjectStoreErrorKind::Generic), false},
      {store(ObjectStoreErrorKind::PermissionDenied), false},
      {StorageError::io("disk", 5), false},
      {StorageError::cancelled(), false},
      {StorageError::timeout(), false},
      {StorageError::precondition("bad input"), false},
      {StorageError::query_workspace_exceeded("op", 2, 1), false},
      {StorageError::search_result_limit_exceeded("full-text", 2, 1), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(search_error_is_not_authoritative(c.error), c.fallback) << c.error.debug_string();
    // Earlier cases have already raised this counter, so it is read afresh for each case.
    const uint64_t before = search_fallback_count(kFallbackStorageFault);
    const auto absorbed = absorb_search_error(c.error);
    EXPECT_EQ(absorbed.has_value(), c.fallback);
    // An error that is not absorbed must come back with its kind unchanged.
    if (!absorbed) {
      EXPECT_EQ(absorbed.error().kind(), c.error.kind());
    }
    // Absorbing counts exactly one fallback; passing an error through counts none.
    EXPECT_EQ(search_fallback_count(kFallbackStorageFault), before + (c.fallback ? 1 : 0));
  }
}

TEST(SearchFallbackCounters, CountPerCause) {
  const uint64_t a = search_fallback_count("test_cause_a");
  count_search_fallback("test_cause_a");
  count_search_fallback("test_cause_a");
  count_search_fallback("test_cause_b");
  EXPECT_EQ(search_fallback_count("test_cause_a"), a + 2);
  // No earlier reading was taken for this cause, so the check sets a lower bound instead of an
  // exact count.
  EXPECT_GE(search_fallback_count("test_cause_b"), 1u);
  bool listed = false;
  // The listing may also hold causes counted by other tests in the same process, so this looks for
  // one entry and does not compare the whole list.
  for (const auto& [cause, n] : search_fallback_counts())
    listed = listed || cause == "test_cause_a";
  EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
