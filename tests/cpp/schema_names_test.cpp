/*
 * Pins the naming and matching rules for schema objects and the check on property names. Default
 * names are built from a label and its properties, existing objects are matched by label and
 * properties or found by name, and a property name is either accepted or refused with a schema
 * error. Comparisons are exact, case included.
 */
#include "core/schema_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/text_format.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// The helpers take this local type, so they work on any record with the members they read: name
// for the lookup, label and properties for the match.
struct Constraint {
  std::string name;
  std::string label;
  std::vector<std::string> properties;
};

using Names = std::vector<std::string>;

TEST(SchemaNames, default_names_join_properties_in_the_given_order) {
  EXPECT_EQ(default_unique_constraint_name("Person", Names{"email"}), "uniq_Person_email");
  EXPECT_EQ(default_unique_constraint_name("Person", Names{"b", "a"}), "uniq_Person_b_a");
  // With no properties the separator after the label stays, so the name ends in an underscore.
  EXPECT_EQ(default_unique_constraint_name("Person", Names{}), "uniq_Person_");
  EXPECT_EQ(default_index_name("Person", Names{"first", "last"}), "idx_Person_first_last");
  EXPECT_EQ(default_index_name("Person", Names{}), "idx_Person_");
}

TEST(SchemaNames, label_and_property_multiset_must_match) {
  const Constraint c{"c", "Person", {"a", "b"}};
  EXPECT_TRUE(matches_label_properties(c, "Person", Names{"b", "a"}));
  EXPECT_TRUE(matches_label_properties(c, "Person", Names{"a", "b"}));
  EXPECT_FALSE(matches_label_properties(c, "person", Names{"a", "b"}));
  EXPECT_FALSE(matches_label_properties(c, "Person", Names{"a"}));
  EXPECT_FALSE(matches_label_properties(c, "Person", Names{"a", "b", "b"}));
  // Both lists have two entries and every property of twice occurs in {a, b}, so neither a size
  // check nor a one-way membership check would tell them apart; repeats have to be counted.
  const Constraint twice{"d", "Person", {"a", "a"}};
  EXPECT_FALSE(matches_label_properties(twice, "Person", Names{"a", "b"}));
  EXPECT_TRUE(matches_label_properties(twice, "Person", Names{"a", "a"}));
}

TEST(SchemaNames, find_by_name_returns_the_first_exact_match) {
  const std::vector<Constraint> objects = {
      {"uniq_A_x", "A", {"x"}}, {"idx", "B", {}}, {"idx", "C", {}}};
  const Constraint* found = find_schema_object_by_name(objects, "idx");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->label, "B");
  EXPECT_EQ(find_schema_object_by_name(objects, "IDX"), nullptr);
  EXPECT_EQ(find_schema_object_by_name(objects, "uniq_A"), nullptr);
  EXPECT_EQ(find_schema_object_by_name(std::vector<Constraint>{}, "idx"), nullptr);
}

TEST(SchemaNames, property_name_rules_apply_in_order) {
  // Builds the expected error from the shared text table, using the fault's enum value as the
  // index, so enum and table must keep the same order.
  auto text = [](PropertyNameFault f, std::string_view name) {
    return CoreError::schema(fill(kPropertyNameFaultTexts[static_cast<size_t>(f)], {name}));
  };
  struct Case {
    std::string name;
    std::optional<CoreError> error;
  };
  const Case cases[] = {
      {"", text(PropertyNameFault::kEmpty, "")},
      {"_", std::nullopt},
      {"x", std::nullopt},
      {"_x", std::nullopt},
      {"__", text(PropertyNameFault::kDoubleUnderscore, "__")},
      {"__x", text(PropertyNameFault::kDoubleUnderscore, "__x")},
      {"prop", std::nullopt},
      {"Prop_x", std::nullopt},
      {"prop_", text(PropertyNameFault::kPropPrefix, "prop_")},
      {"prop_x", text(PropertyNameFault::kPropPrefix, "prop_x")},
      {"lsn", text(PropertyNameFault::kEngineColumn, "lsn")},
      {"LSN", std::nullopt},
      {"node_id", text(PropertyNameFault::kEngineColumn, "node_id")},
      {"tombstone", text(PropertyNameFault::kEngineColumn, "tombstone")},
      {"lsn2", std::nullopt},
      {"email", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = validate_property_name(c.name);
    // An empty error means the name must be accepted.
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r.has_value()) << c.name;
    }
  }
  // The cases above take their wording from the table; this literal fixes the final text, prefix
  // and filled-in name included.
  EXPECT_EQ(validate_property_name("__x").error().to_string(),
            "schema error: property name '__x' uses the reserved '__' prefix");
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
