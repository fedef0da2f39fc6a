#include "query/exec/node_id_index.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <vector>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// Ids that differ only in their low half, only in their high half, and in
// both, against std::unordered_map numbering ids in arrival order.
TEST(NodeIdIndex, numbers_ids_in_arrival_order_like_a_map_model) {
  std::mt19937_64 rng(3);
  std::vector<NodeId> pool;
  for (uint64_t i = 0; i < 3000; ++i) pool.push_back(NodeId::from_halves(42, i));
  for (uint64_t i = 0; i < 3000; ++i) pool.push_back(NodeId::from_halves(i, 42));
  for (uint64_t i = 0; i < 3000; ++i) pool.push_back(NodeId::from_halves(rng(), rng()));
  pool.push_back(NodeId());  // all zero bytes
  NodeIdIndex index;
  std::unordered_map<NodeId, uint32_t> model;
  for (int step = 0; step < 40000; ++step) {
    const NodeId& id = pool[rng() % pool.size()];
    if (rng() % 2) {
      const auto [n, added] = index.insert(id);
      const auto [it, model_added] = model.emplace(id, static_cast<uint32_t>(model.size()));
      ASSERT_EQ(added, model_added) << step;
      ASSERT_EQ(n, it->second) << step;
    } else {
      auto it = model.find(id);
      ASSERT_EQ(index.find(id), it == model.end() ? NodeIdIndex::kAbsent : it->second) << step;
    }
    ASSERT_EQ(index.size(), model.size());
  }
  // Cleared, it forgets every id and numbers from 0 again.
  index.clear();
  EXPECT_EQ(index.size(), 0u);
  for (const NodeId& id : pool) ASSERT_EQ(index.find(id), NodeIdIndex::kAbsent);
  EXPECT_EQ(index.insert(pool[7]), std::make_pair(uint32_t{0}, true));
  EXPECT_EQ(index.insert(pool[7]), std::make_pair(uint32_t{0}, false));
  EXPECT_EQ(index.find(pool[7]), 0u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
