// Writing and reading whole manifest bodies of 100, 1,000 and 10,000 SST
// descriptors with statistics and side files: three of every four SSTs are
// node SSTs (five column statistics, three per-label statistics, bloom, one
// unique and one equality index, label index, node locator with property
// pages), the fourth an edge SST with its degree histogram.
#include <benchmark/benchmark.h>

#include "storage/manifest/manifest.h"

namespace tavrin {
namespace {

// Times turning a synthetic manifest into its JSON body and reading such a body back. node_sst
// fills a descriptor from an index, edge_sst takes that result and cuts it down to an edge SST,
// and manifest_with mixes the two and adds schema, WAL segments and label names. Both benchmarks
// build their input before the timed loop, so descriptor building is not measured. Apart from the
// manifest's writer id and creation time, the content follows from the SST count alone, which
// keeps runs comparable.
SstDescriptor node_sst(uint64_t i) {
  SstDescriptor s;
  s.id = Uuid(NodeId::from_halves(0x0190a1b2c3d47e5full + i, 0x8a9b0c1d2e3f4a5bull ^ i).bytes());
  s.kind = SstKind::Nodes;
  s.scope = "nodes";
  s.level = static_cast<uint32_t>(i % 4);
  std::string name = s.id.to_string();
  // Set before the side files below, whose paths are this one plus a suffix.
  s.path = "sst/level" + std::to_string(s.level) + "/" + name + "-nodes.parquet";
  s.size_bytes = 8 * 1024 * 1024 + i;
  s.row_count = 50000 + i;
  s.created_at = UtcTimestamp{1738311302 + static_cast<int64_t>(i), 250000000};
  // Ranges of neighbouring indexes meet without overlapping: i = 1 covers high halves 0x100000 to
  // 0x1fffff, and i = 2 starts at 0x200000. The LSN ranges below follow the same plan, 1000 to
  // 1999 and then 2000 to 2999.
  s.min_key = NodeId::from_halves(i << 20, 0);
  s.max_key = NodeId::from_halves((i << 20) + 0xfffff, ~0ull);
  s.min_lsn = i * 1000;
  s.max_lsn = i * 1000 + 999;
  s.schema_version_min = 3;
  s.schema_version_max = 4;
  std::vector<uint8_t> sketch(96);
  for (size_t k = 0; k < sketch.size(); ++k) sketch[k] = static_cast<uint8_t>(k * 37 + i);
  s.property_stats = {
      {"name", 12, StatScalar::utf8("Aaron"), StatScalar::utf8("Zygmunt"), sketch},
      {"email", 0, StatScalar::utf8("a@example.org"), StatScalar::utf8("z@example.org"), sketch},
      {"age", 40, StatScalar::int64(0), StatScalar::int64(101), sketch},
      {"score", 3, StatScalar::float64(-0.125), StatScalar::float64(99.5), sketch},
      {"born", 7, StatScalar::date32(-25000), StatScalar::date32(19000), sketch},
  };
  s.kind_specific = NodesSstStats{i % 100};
  s.bloom = BloomDescriptor{s.path + ".bloom",        36 + 32 * 2048, 50000, 10, 2048,
                            0x1234567890abcdefull ^ i};
  s.unique_property_indices = {
      {"email", s.path + ".uniq.email", 900000, 50000, SidecarFormat::PagedV1,
       PagedPropertyIndexDescriptor{s.path + ".uniq.email.pg", 1200000}, false}};
  s.equality_property_indices = {{"name", s.path + ".eq.name", 700000, 31000,
                                  EqualityKeyEncoding::ScalarV1, true, true, SidecarFormat::PagedV1,
                                  std::nullopt, false}};
  // The totals restate the list at the end: 3 labels, and 50000 + 9000 + 2000 = 61000 entries.
  // Change them together.
  s.label_index = LabelIndexDescriptor{s.path + ".labels",
                                       64000,
                                       3,
                                       61000,
                                       SidecarFormat::PagedV1,
                                       {{0, 50000}, {1, 9000}, {2, 2000}}};
  NodePropertyPagesDescriptor pages;
  pages.id = Uuid(NodeId::from_halves(i, 77).bytes());
  pages.parent_sst_id = s.id;
  pages.path = s.path + ".npp";
  pages.size_bytes = 6000000;
  pages.format_version = 1;
  // Taken from row_count, so that must be set first; with five properties per node, i = 0 gives
  // 250000 cells.
  pages.node_count = s.row_count;
  pages.cell_count = s.row_count * 5;
  pages.property_count = 5;
  pages.page_count = 1500;
  pages.content_xxh3 = 0xfedcba9876543210ull ^ i;
  s.node_locator = NodeLocatorDescriptor{s.path + ".nloc2", 2400000, s.row_count, pages};
  s.per_label_property_stats = {
      {0, "age", 30, StatScalar::int64(0), StatScalar::int64(101), sketch},
      {1, "name", 2, StatScalar::utf8("Ada"), StatScalar::utf8("Zoe"), std::nullopt},
      {2, "score", 0, StatScalar::float64(1.5), StatScalar::float64(2.25), std::nullopt},
  };
  return s;
}

// Starts from the node descriptor to keep its id, key range, LSN range and sizes, then drops what
// belongs to nodes. A new optional or list field in node_sst carries over to edge SSTs unless it
// is cleared here too.
SstDescriptor edge_sst(uint64_t i) {
  SstDescriptor s = node_sst(i);
  // manifest_with passes indexes 3, 7, 11 and so on, so the two directions alternate: 3 is
  // forward, 7 inverse, 11 forward.
  s.kind = i % 8 == 3 ? SstKind::EdgesFwd : SstKind::EdgesInv;
  s.scope = "KNOWS";
  s.path = "sst/level0/" + s.id.to_string() + "-edges.zqe";
  s.property_stats.resize(2);
  s.per_label_property_stats.clear();
  s.bloom.reset();
  s.unique_property_indices.clear();
  s.equality_property_indices.clear();
  s.label_index.reset();
  s.node_locator.reset();
  EdgesSstStats e;
  e.key_count = 40000;
  e.tombstone_count = 12;
  // Adds eight degrees spread over the range: 1, 4, 13, 40, 121, 364, 1093 and 3280; the next,
  // 9841, ends the loop.
  for (uint64_t d = 1; d < 5000; d = d * 3 + 1) e.degree_histogram.add(d);
  s.kind_specific = e;
  return s;
}

Manifest manifest_with(size_t ssts) {
  Manifest m;
  m.version = 123456;
  m.epoch = 7;
  // Fresh on each call, as is the creation time below, so two bodies of the same SST count are not
  // byte for byte equal.
  m.writer_id = Uuid::now_v7();
  m.created_at = utc_now();
  m.schema.version = 4;
  LabelDef person{"Person",
                  {{"name", DataType::of(DataTypeKind::Utf8), false, false, true},
                   {"email", DataType::of(DataTypeKind::Utf8), false, true, true},
                   {"age", DataType::of(DataTypeKind::Int64), true, false, false},
                   {"emb", DataType::float_vector(384), true, false, false}}};
  m.schema.labels.emplace("Person", person);
  m.schema.edge_types.emplace("KNOWS", EdgeTypeDef{"KNOWS", "Person", "Person", {}});
  m.schema.constraints = {{"uniq_Person_email", "Person", {"email"}, ConstraintKind::Unique}};
  for (size_t i = 0; i < ssts; ++i) m.ssts.push_back(i % 4 == 3 ? edge_sst(i) : node_sst(i));
  // Stopping at 8 keeps i to one digit, so the zero-padded file names have equal width. The
  // product in the last field wraps modulo 2^64 from i = 2 on, which is well defined for unsigned
  // values.
  for (uint64_t i = 1; i <= 8; ++i)
    m.wal_segments.push_back({i, "tenants/acme/wal/000000000000000" + std::to_string(i) + ".wal",
                              i * 100, i * 0x9e3779b97f4a7c15ull});
  m.label_dict = LabelDict::from_names({"Person", "Company", "City"});
  return m;
}

void BM_ManifestWrite(benchmark::State& state) {
  Manifest m = manifest_with(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto json = Manifest::to_json(m);
    // Summed over the iterations because the byte rate is worked out from the total, not from one
    // body.
    bytes += json->size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ManifestWrite)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ManifestParse(benchmark::State& state) {
  // The manifest is a temporary, gone before timing starts; only its text stays, and the
  // iterations parse that same string.
  std::string json = *Manifest::to_json(manifest_with(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    // The parsed manifest is destroyed at the end of the iteration, so the time includes freeing
    // its descriptors.
    auto m = Manifest::from_json(json);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
  state.SetLabel(std::to_string(json.size() / 1024) + " KiB");
}
BENCHMARK(BM_ManifestParse)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin
