#include "storage/sst/label_property_stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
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

}  // namespace
}  // namespace tavrin
