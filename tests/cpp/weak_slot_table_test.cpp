// The weak slot table: slots answer only while their owner keeps the value,
// indexes past the end neither answer nor store, and concurrent stores and
// loads of shared chunks stay consistent.
#include "storage/cache/weak_slot_table.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

class Number final : public CacheValue {
 public:
  explicit Number(uint64_t n) : n_(n) {}
  uint64_t n() const { return n_; }
  uint64_t value_weight() const override { return 8; }

 private:
  uint64_t n_;
};

TEST(WeakSlotTable, a_slot_answers_only_while_its_owner_keeps_the_value) {
  WeakSlotTable table(600);  // three chunks, the last one partial
  auto owned = std::make_shared<const Number>(7);
  table.set(599, owned);
  EXPECT_EQ(table.get_as<Number>(599)->n(), 7u);
  EXPECT_EQ(table.get(598), nullptr);  // same chunk, never set
  EXPECT_EQ(table.get(0), nullptr);    // chunk never allocated
  EXPECT_EQ(table.live(), 1u);
  owned.reset();  // the owner (the shared cache) let go
  EXPECT_EQ(table.get(599), nullptr);
  EXPECT_EQ(table.live(), 0u);
}

TEST(WeakSlotTable, indexes_past_the_end_neither_store_nor_answer) {
  WeakSlotTable table(256);
  auto owned = std::make_shared<const Number>(1);
  for (uint64_t i : {uint64_t{256}, uint64_t{1000}, UINT64_MAX}) {
    table.set(i, owned);
    EXPECT_EQ(table.get(i), nullptr) << i;
  }
  EXPECT_EQ(table.live(), 0u);
  WeakSlotTable empty(0);
  empty.set(0, owned);
  EXPECT_EQ(empty.get(0), nullptr);
}

TEST(WeakSlotTable, concurrent_stores_share_one_chunk_and_every_load_sees_a_whole_value) {
  constexpr uint64_t kSlots = 512;
  WeakSlotTable table(kSlots);
  std::vector<std::shared_ptr<const Number>> values;
  for (uint64_t i = 0; i < kSlots; ++i) values.push_back(std::make_shared<const Number>(i));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (uint64_t i = t; i < kSlots; i += 2) {
          table.set(i, values[i]);
          auto got = table.get_as<Number>(i);
          if (got) ASSERT_EQ(got->n(), i);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(table.live(), kSlots);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
