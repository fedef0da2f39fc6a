/*
 * Pins two helpers: label_property, which finds a property through a list of names and returns a
 * pointer into the label's own list or null, and format_property_values, which turns names and
 * their values into text. The label from person() holds two properties called email, told apart by
 * their unique flag.
 */
#include "storage/ingest/schema_lookup.h"

#include <gtest/gtest.h>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

LabelDef person() {
  LabelDef l;
  l.name = "Person";
  PropertyDef email;
  email.name = "email";
  email.data_type = DataType::of(DataTypeKind::Utf8);
  email.unique = true;
  PropertyDef again = email;  // a later duplicate never shadows the first
  again.unique = false;
  l.properties = {email, again};
  return l;
}

TEST(LabelPropertyLookup, matches_the_first_declared_property_byte_for_byte) {
  LabelDef l = person();
  std::vector<std::string> email{"email"}, upper{"Email"}, none;
  const PropertyDef* p = label_property(&l, email);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p, &l.properties[0]);
  EXPECT_TRUE(p->unique);
  EXPECT_EQ(label_property(&l, upper), nullptr);
  EXPECT_EQ(label_property(&l, none), nullptr);
  EXPECT_EQ(label_property(nullptr, email), nullptr);
  LabelDef bare;
  bare.name = "Bare";
  EXPECT_EQ(label_property(&bare, email), nullptr);
}

TEST(FormatPropertyValues, renders_each_name_with_its_debug_value_in_order) {
  ValueMap m;
  m.emplace("email", Value::str("abc"));
  m.emplace("age", Value::i64(42));
  // The output follows this list, and gone, which the map lacks, still gets an entry, as Null.
  std::vector<std::string> names{"email", "age", "gone"};
  EXPECT_EQ(format_property_values(names, m),
            (std::vector<std::string>{"email=Str(\"abc\")", "age=I64(42)", "gone=Null"}));
  EXPECT_TRUE(format_property_values({}, m).empty());
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
