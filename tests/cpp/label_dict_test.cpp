/*
 * Checks that a label dictionary keeps names and ids in step, whether filled from a list or by
 * interning. An id is the name's position, counted from 0, and a lookup that finds nothing gives
 * nullopt.
 */
#include "core/label_dict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

TEST(LabelDict, repeated_names_keep_positions_and_the_first_id) {
  LabelDict d = LabelDict::from_names({"A", "B", "A"});
  EXPECT_EQ(d.names(), (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_EQ(d.id_of("A"), 0u);
  EXPECT_EQ(d.id_of("B"), 1u);
  EXPECT_EQ(d.name_of(2), "A");
  EXPECT_EQ(d.intern("C"), 3u);  // the next position, not the count of distinct names
  EXPECT_EQ(d.name_of(3), "C");
  EXPECT_EQ(d.size(), 4u);
}

TEST(LabelDict, intern_is_idempotent_and_exact) {
  LabelDict d;
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(d.intern("Person"), 0u);
  EXPECT_EQ(d.intern("Movie"), 1u);
  EXPECT_EQ(d.intern("Person"), 0u);
  EXPECT_EQ(d.intern("person"), 2u);  // case matters
  EXPECT_EQ(d.intern(""), 3u);
  EXPECT_EQ(d.size(), 4u);
  EXPECT_EQ(d.id_of("Nobody"), std::nullopt);
  EXPECT_EQ(d.name_of(4), std::nullopt);
  // Equality holds because the second "Person" added no entry: four distinct names were stored, in
  // this order.
  EXPECT_EQ(d, LabelDict::from_names({"Person", "Movie", "person", ""}));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
