/*
 * Runs PersistentSet through random and hand-picked operations and compares the results with
 * std::set or fixed answers. One test keeps copies taken along the way, each paired with the model
 * of that moment, so that later changes leaking into an old copy show up. The others cover root
 * sharing between copies, ordered iteration and erasing down to empty.
 */
#include "core/persistent_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

template <class S>
std::vector<int> contents(const S& s) {
  return {s.begin(), s.end()};
}

TEST(PersistentSet, matches_ordered_set_model_and_copies_keep_their_keys) {
  std::mt19937 rng(3);
  PersistentSet<int> set;
  std::set<int> model;
  std::vector<std::pair<PersistentSet<int>, std::set<int>>> copies;
  for (int step = 0; step < 20000; ++step) {
    int key = static_cast<int>(rng() % 3000);
    if (rng() % 3 != 0) {
      ASSERT_EQ(set.insert(key), model.insert(key).second) << "step " << step;
    } else {
      ASSERT_EQ(set.erase(key), model.erase(key) == 1) << "step " << step;
    }
    ASSERT_EQ(set.contains(key), model.count(key) == 1);
    ASSERT_EQ(set.size(), model.size());
    // The copy is taken after the step's own change, at steps 0, 500 and so on up to 19500, which
    // gives 40 pairs to compare once the mutations are over.
    if (step % 500 == 0) copies.emplace_back(set, model);
  }
  EXPECT_TRUE(set.check_invariants());
  EXPECT_EQ(contents(set), contents(model));
  for (const auto& [copy, held] : copies) {
    ASSERT_TRUE(copy.check_invariants());
    ASSERT_EQ(contents(copy), contents(held));
  }
}

TEST(PersistentSet, inserting_a_present_key_keeps_sharing) {
  PersistentSet<int> set;
  for (int i = 0; i < 100; ++i) set.insert(i);
  PersistentSet<int> copy = set;
  EXPECT_FALSE(set.insert(42));
  // The keys are 0 to 99, so this erase finds nothing and, like the refused insert, must leave the
  // root shared.
  EXPECT_FALSE(set.erase(1000));
  EXPECT_TRUE(set.shares_root_with(copy));
  EXPECT_TRUE(set.insert(1000));
  EXPECT_FALSE(set.shares_root_with(copy));
  EXPECT_FALSE(copy.contains(1000));
}

TEST(PersistentSet, ordered_iteration_lower_bound_and_erase_to_empty) {
  PersistentSet<std::string> set;
  for (const char* s : {"delta", "alpha", "charlie", "bravo"}) set.insert(s);
  EXPECT_EQ(*set.begin(), "alpha");
  // No key equals "c", so the bound is the next greater one.
  EXPECT_EQ(*set.lower_bound(std::string_view("c")), "charlie");
  EXPECT_EQ(set.lower_bound(std::string_view("e")), set.end());
  std::vector<std::string> seen(set.begin(), set.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"alpha", "bravo", "charlie", "delta"}));
  for (const auto& s : seen) EXPECT_TRUE(set.erase(s));
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.begin(), set.end());
  EXPECT_TRUE(set.check_invariants());
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
