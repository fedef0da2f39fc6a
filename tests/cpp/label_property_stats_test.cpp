#include "storage/sst/label_property_stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

StatScalar i64(int64_t v) { return StatScalar{StatScalar::Value(std::in_place_index<2>, v)}; }
StatScalar utf8(std::string v) {
  return StatScalar{StatScalar::Value(std::in_place_index<5>, std::move(v))};
}

ValueMap props(std::initializer_list<std::pair<const std::string, Value>> p) { return ValueMap(p); }

TEST(LabelPropertyStats, minimum_and_maximum_follow_their_replacement_rules) {
  LabelPropertyStatsBuilder b;
  const uint32_t person[] = {1};
  b.add_row(person, props({{"n", Value::i64(5)}}));
  b.add_row(person, props({{"n", Value::i64(3)}}));
  b.add_row(person, props({{"n", Value::i64(7)}}));
  auto s = b.finish();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].min, i64(3));
  EXPECT_EQ(s[0].max, i64(7));
  // A text value afterwards becomes the minimum; the maximum stays.
  b.add_row(person, props({{"n", Value::str("x")}}));
  s = b.finish();
  EXPECT_EQ(s[0].min, utf8("x"));
  EXPECT_EQ(s[0].max, i64(7));
  EXPECT_EQ(s[0].null_count, 0u);
  EXPECT_EQ(HllSketch::decode(*s[0].ndv_estimate)->estimate(), 4u);
}

TEST(LabelPropertyStats, declared_but_unset_properties_count_every_node_as_null) {
  LabelPropertyStatsBuilder b;
  const uint32_t both[] = {2, 0};
  const uint32_t zero[] = {0};
  b.add_row(both, props({{"a", Value::i64(1)}, {"v", Value::vec({1.0f})}}));
  b.add_row(zero, props({}));
  const std::vector<std::string> declared = {"a", "b"};
  b.declare(0, declared);
  b.declare(7, declared);  // a label that never occurred gets nothing
  auto s = b.finish();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].label_id, 0u);
  EXPECT_EQ(s[0].property, "a");
  EXPECT_EQ(s[0].null_count, 1u);
  EXPECT_EQ(s[1].property, "b");
  EXPECT_EQ(s[1].null_count, 2u);
  EXPECT_FALSE(s[1].ndv_estimate || s[1].min || s[1].max);
  EXPECT_EQ(s[2].label_id, 2u);  // "b" was declared for label 0 only
  EXPECT_EQ(s[2].property, "a");
  EXPECT_EQ(s[2].null_count, 0u);
}

TEST(LabelPropertyStats, rows_that_change_labels_or_names_reach_their_own_entries) {
  // Each row lands in the slots the row before used, but with another label,
  // another name, an unsketched value shifting the slots, or a copy of the
  // builder, and must still count into its own entries.
  LabelPropertyStatsBuilder b;
  const uint32_t one[] = {1}, two[] = {2}, both[] = {2, 1};
  b.add_row(one, props({{"a", Value::i64(10)}, {"b", Value::i64(20)}}));
  b.add_row(two, props({{"a", Value::i64(30)}, {"b", Value::i64(40)}}));
  b.add_row(one, props({{"a", Value::i64(5)}, {"c", Value::i64(50)}}));
  b.add_row(both, props({{"a", Value::vec({1.0f})}, {"b", Value::i64(1)}}));
  LabelPropertyStatsBuilder copy = b;
  copy.add_row(both, props({{"b", Value::i64(99)}}));
  const struct {
    uint32_t label;
    const char* property;
    uint64_t null_count;
    int64_t min, max;
  } want[] = {
      {1, "a", 2, 5, 10},  {1, "b", 1, 1, 99}, {1, "c", 3, 50, 50},
      {2, "a", 2, 30, 30}, {2, "b", 0, 1, 99},
  };
  const auto s = copy.finish();
  ASSERT_EQ(s.size(), std::size(want));
  for (size_t i = 0; i < s.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s[i].label_id, want[i].label);
    EXPECT_EQ(s[i].property, want[i].property);
    EXPECT_EQ(s[i].null_count, want[i].null_count);
    EXPECT_EQ(s[i].min, i64(want[i].min));
    EXPECT_EQ(s[i].max, i64(want[i].max));
  }
  // The copy's rows never reach the builder it came from.
  const auto before = b.finish();
  EXPECT_EQ(before[1].max, i64(20));
  EXPECT_EQ(before[4].max, i64(40));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
