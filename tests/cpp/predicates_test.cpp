/*
 * Checks how a stored property value is ordered against a predicate's scalar, and what the
 * predicates make of that ordering. A table drives compare_value_with_scalar directly; the later
 * tests go through PropertyPredicate::matches, where a null pointer stands for an absent property,
 * and through all_predicates_match, which finds the values in a map by name. An incomparable pair
 * satisfies no comparison, whichever way it points.
 */
#include "storage/sst/predicates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using K = PredicateKind;
using S = PredicateScalar;

// Passes the address of v, so the value is present here; tests of absence hand nullptr to matches
// themselves.
bool test(K kind, const Value& v, S s) {
  return PropertyPredicate::compare("p", kind, s).matches(&v);
}

TEST(PredicateCompare, pairs_of_the_table) {
  struct Case {
    Value stored;
    S scalar;
    ScalarOrdering expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The ordering reads from stored to scalar. Widened to double, 0.1f is about 0.1000000015 and so
  // above the double 0.1, hence Less and not Equal. The byte 0xc3 is 195 against 122 for "z"; read
  // as signed it would be negative and sort first. INT64_MAX against INT64_MIN would overflow if
  // the two were subtracted.
  const Case cases[] = {
      {Value::boolean(false), S::boolean(true), ScalarOrdering::Less},
      {Value::i64(7), S::int32(5), ScalarOrdering::Greater},
      {Value::i64(-3), S::date32(-3), ScalarOrdering::Equal},
      {Value::i64(INT64_MAX), S::int64(INT64_MIN), ScalarOrdering::Greater},
      {Value::i64(10), S::timestamp_micros(11), ScalarOrdering::Less},
      {Value::i64(2), S::float64(2.5), ScalarOrdering::Less},
      {Value::i64(2), S::float32(2.0f), ScalarOrdering::Equal},
      {Value::f64(2.5), S::int64(2), ScalarOrdering::Greater},
      {Value::f64(0.1), S::float32(0.1f), ScalarOrdering::Less},  // the scalar widened
      {Value::str("ab"), S::utf8("abc"), ScalarOrdering::Less},
      {Value::str("\xc3\xa9"), S::large_utf8("z"), ScalarOrdering::Greater},  // unsigned bytes
      {Value::bytes({1, 2}), S::binary({1, 2}), ScalarOrdering::Equal},
      {Value::date(100), S::date32(99), ScalarOrdering::Greater},
      {Value::date_time(-5), S::timestamp_micros(-5), ScalarOrdering::Equal},
      // Incomparable pairs.
      {Value::str("7"), S::int32(5), ScalarOrdering::Incomparable},
      {Value::i64(1), S::boolean(true), ScalarOrdering::Incomparable},
      {Value::f64(1), S::date32(1), ScalarOrdering::Incomparable},
      {Value::date(1), S::int32(1), ScalarOrdering::Incomparable},
      {Value::bytes({}), S::utf8(""), ScalarOrdering::Incomparable},
      {Value::vec({1.0f}), S::float32(1.0f), ScalarOrdering::Incomparable},
      {Value::null(), S::int64(0), ScalarOrdering::Incomparable},
      {Value::f64(nan), S::float64(1.5), ScalarOrdering::Incomparable},
      {Value::f64(1.5), S::float32(std::nanf("")), ScalarOrdering::Incomparable},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compare_value_with_scalar(c.stored, c.scalar), c.expected) << c.stored.debug_string();
}

TEST(PropertyPredicate, a_stored_nan_satisfies_no_comparison) {
  const Value nan = Value::f64(std::numeric_limits<double>::quiet_NaN());
  for (K k : {K::Eq, K::Lt, K::Le, K::Gt, K::Ge}) EXPECT_FALSE(test(k, nan, S::float64(1.5)));
  EXPECT_FALSE(PropertyPredicate::in("p", {S::float64(1.5)}).matches(&nan));
  // NaN is a present value, so the null test sees it as not null.
  EXPECT_TRUE(PropertyPredicate::is_not_null("p").matches(&nan));
}

TEST(PropertyPredicate, kinds_apply_the_ordering) {
  EXPECT_TRUE(test(K::Gt, Value::i64(7), S::int32(5)));
  // Gt and the Le below both fail on this pair, so one must not be computed as the negation of the
  // other.
  EXPECT_FALSE(test(K::Gt, Value::str("7"), S::int32(5)));
  EXPECT_FALSE(test(K::Le, Value::str("7"), S::int32(5)));
  EXPECT_TRUE(test(K::Ge, Value::i64(5), S::int32(5)));
  EXPECT_TRUE(test(K::Le, Value::i64(5), S::int32(5)));
  EXPECT_FALSE(test(K::Lt, Value::i64(5), S::int32(5)));
  EXPECT_TRUE(test(K::Eq, Value::date(3), S::date32(3)));
  // An empty list has no member to equal, whether the value is absent or present.
  EXPECT_FALSE(PropertyPredicate::in("p", {}).matches(nullptr));
  const Value two = Value::i64(2);
  EXPECT_FALSE(PropertyPredicate::in("p", {}).matches(&two));
  EXPECT_TRUE(PropertyPredicate::in("p", {S::int64(1), S::int64(2), S::int64(3)}).matches(&two));
}

TEST(PropertyPredicate, null_tests_and_absent_values) {
  const Value null = Value::null();
  EXPECT_TRUE(PropertyPredicate::is_null("p").matches(nullptr));
  EXPECT_TRUE(PropertyPredicate::is_null("p").matches(&null));
  EXPECT_FALSE(PropertyPredicate::is_not_null("p").matches(nullptr));
  EXPECT_FALSE(PropertyPredicate::is_not_null("p").matches(&null));
  // Null is not taken for zero: even Eq, Le and Ge against 0 fail.
  for (K k : {K::Eq, K::Lt, K::Le, K::Gt, K::Ge}) {
    EXPECT_FALSE(PropertyPredicate::compare("p", k, S::int64(0)).matches(nullptr));
    EXPECT_FALSE(PropertyPredicate::compare("p", k, S::int64(0)).matches(&null));
  }
}

TEST(AllPredicatesMatch, looks_properties_up_by_name) {
  const std::vector<PropertyPredicate> only_null = {PropertyPredicate::is_null("a")};
  const std::vector<PropertyPredicate> mixed = {
      PropertyPredicate::is_null("a"), PropertyPredicate::compare("b", K::Eq, S::int64(1))};
  // With no predicates there is nothing to fail, even without a property map.
  EXPECT_TRUE(all_predicates_match(nullptr, {}));
  EXPECT_TRUE(all_predicates_match(nullptr, only_null));
  // Without a map both properties are absent: is_null on a holds, but the comparison on b fails,
  // and one failure is enough.
  EXPECT_FALSE(all_predicates_match(nullptr, mixed));
  ValueMap props;
  props.emplace("b", Value::i64(1));
  // The map has no a, which counts as null; adding a below turns the answer round while b still
  // matches.
  EXPECT_TRUE(all_predicates_match(&props, mixed));
  props.emplace("a", Value::str("x"));
  EXPECT_FALSE(all_predicates_match(&props, mixed));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
