// Vector v6 fixtures: a generation, an index, a build context, a builder
// driven by a table of pushes, and the object of a finished build read back
// whole, with its version records.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "search_delta_test_util.h"
#include "storage/sst/search_delta/version_table_reader.h"
#include "storage/sst/vector/v6/builder.h"
#include "storage/sst/vector/v6/reader.h"

namespace tavrin::testing {

inline SearchLsmState v6_generation(std::string name = "emb") {
  SearchLsmState g;
  g.index_name = std::move(name);
  g.kind = SearchIndexKind::Vector;
  g.catalog_signature = "search-lsm-v1:vec";
  g.generation_id = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a01");
  return g;
}

inline VectorIndexDescriptor v6_index(uint32_t dim, VectorMetric metric = VectorMetric::Dot) {
  VectorIndexDescriptor d;
  d.name = "emb";
  d.label = "Doc";
  d.property = "embedding";
  d.dim = dim;
  d.metric = metric;
  return d;
}

inline VectorV6BuildContext v6_context(std::vector<std::string> filters = {}) {
  VectorV6BuildContext c;
  c.event_ranges = {{10, 12}};
  c.complete_filter_properties = std::move(filters);
  c.sst_id = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a02");
  return c;
}

inline VectorV6BuildBudget v6_budget(uint64_t memory = 64ull << 20) {
  VectorV6BuildBudget b;
  b.memory_bytes = memory;
  return b;
}

inline std::string v6_fault(const StorageResult<void>& r) {
  return r.has_value() ? "(succeeded)" : r.error().to_string();
}
template <class T>
std::string v6_fault(const StorageResult<T>& r) {
  return r.has_value() ? "(succeeded)" : r.error().to_string();
}

// Not `scratch_bytes`: support/node_sst_fixture.h has that name in this
// namespace, returning a Result; two inline functions of one name and
// parameters are one symbol to the linker.
inline std::string scratch_text(ScratchFile& f) {
  std::string out(f.length(), '\0');
  EXPECT_TRUE(f.read_at(0, reinterpret_cast<uint8_t*>(out.data()), out.size()).has_value());
  return out;
}

// A finished segment read back through every reading routine.
struct V6Readback {
  std::string object;
  VectorV6Segment segment;
  VectorV6Scan scan;
  std::vector<SearchVersionRecord> versions;
};

inline std::vector<SearchVersionRecord> v6_versions(const std::string& object,
                                                    const SearchVersionTableRef& ref) {
  auto table = open_version_table(std::make_shared<FaultRangeSource>(object), ref);
  EXPECT_TRUE(table.has_value()) << v6_fault(table);
  std::vector<SearchVersionRecord> out;
  if (!table) return out;
  for (size_t i = 0; i < table->pages.size(); ++i) {
    auto page = read_version_page(*table, i);
    EXPECT_TRUE(page.has_value()) << v6_fault(page);
    if (page) out.insert(out.end(), page->begin(), page->end());
  }
  return out;
}

inline V6Readback v6_read_back(VectorV6Segment segment, const VectorIndexDescriptor& index,
                               const SearchLsmState& generation = v6_generation()) {
  V6Readback r{scratch_text(segment.file), std::move(segment), {}, {}};
  EXPECT_EQ(r.object.size(), r.segment.object_len);
  auto scan = scan_vector_v6_object(ByteView(r.object), generation, r.segment.segment, index);
  EXPECT_TRUE(scan.has_value()) << v6_fault(scan);
  if (scan) r.scan = std::move(*scan);
  r.versions = v6_versions(r.object, r.segment.version_table);
  return r;
}

inline NodeId v6_node(uint64_t i) { return NodeId::from_halves(0x0190, 100 + i); }

}  // namespace tavrin::testing
