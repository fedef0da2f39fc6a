// Vector delta fixtures for the query tests: a delta segment written by the
// real v6 builder from a table of versions (live payload or suppression),
// served from memory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/search/read/vector_scan.h"
#include "vector_v6_test_util.h"

namespace tavrin::testing {

// One version of a node: a live payload, or a suppression when none.
struct DeltaVersion {
  NodeId node_id;
  uint64_t lsn = 0;
  std::optional<VectorV6Payload> payload;
  bool existed = false;  // a live payload replaces an earlier one (live count unchanged)
};

struct BuiltDelta {
  std::string object;
  SearchSegmentRef segment;
};

// `versions` ascending by NodeId; `event` numbers the delta in its state.
inline BuiltDelta build_delta(const SearchLsmState& generation, const VectorIndexDescriptor& index,
                              const std::vector<DeltaVersion>& versions,
                              std::vector<std::string> filters, uint64_t event,
                              uint64_t page_rows = 4) {
  VectorV6BuildContext context = v6_context(std::move(filters));
  context.event_ranges = {{event, event + 1}};
  context.sst_id = NodeId::from_halves(0x0190a1b2c3d47e5full, 0x8a9b000000000000ull + event).uuid();
  VectorV6BuildBudget budget = v6_budget();
  budget.page_rows = page_rows;
  auto b = VectorV6ExternalBuilder::create(generation, index, context, budget, false, 0);
  EXPECT_TRUE(b.has_value()) << v6_fault(b);
  // A suppression needs some earlier payload to differ from.
  const VectorV6Payload gone{std::vector<float>(index.dim, 0.5f), {}};
  for (const DeltaVersion& v : versions) {
    auto pushed = v.payload ? b->push(v.existed ? &gone : nullptr, &*v.payload, v.node_id, v.lsn)
                            : b->push(&gone, nullptr, v.node_id, v.lsn);
    EXPECT_TRUE(pushed.has_value()) << v6_fault(pushed);
  }
  auto done = std::move(*b).finish();
  EXPECT_TRUE(done.has_value() && done->has_value()) << v6_fault(done);
  BuiltDelta out;
  out.object = scratch_text((*done)->file);
  out.segment = (*done)->segment;
  return out;
}

inline StorageResult<OpenedVectorV6Segment> open_delta(const std::shared_ptr<RangeSource>& source,
                                                       uint64_t size,
                                                       const SearchLsmState& generation,
                                                       const SearchSegmentRef& segment,
                                                       const VectorIndexDescriptor& index) {
  return open_vector_v6_segment(source, size, generation, segment, index);
}

}  // namespace tavrin::testing
