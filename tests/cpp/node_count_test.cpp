// Node counts of a snapshot (cached per engine version, proven by the
// statistics, or reconciled by one scan), the label of a node known by id,
// and the reads of the memtable alone (vectors, property names).
#include <gtest/gtest.h>

#include "core/profile.h"
#include "storage/read/snapshot.h"
#include "support/snapshot_model.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

// Callers read this before and after a step and compare the difference, because the counter may
// already hold calls from earlier work.
uint64_t events(std::string_view label) { return profile::snapshot()[std::string(label)].calls; }

NodeWriteRecord record(std::vector<uint32_t> labels, ValueMap props = {}) {
  NodeWriteRecord r;
  r.labels = std::move(labels);
  r.properties = std::move(props);
  return r;
}

// Proves counts in two worlds: an SST whose statistics are exact, and the same SST below a
// memtable with node writes. The event counters and reconcile_count show which route gave each
// number, since the numbers alone would look the same after a scan.
TEST(CountNodes, statistics_prove_counts_and_memory_writes_force_a_scan) {
  SnapshotNamespace space;
  std::vector<FixtureRow> rows;
  for (uint64_t i = 0; i < 10; ++i) {
    if (i < 2) {
      // Ids 0 and 1 are deleted, so 8 of the 10 rows are live. Even ids 2, 4, 6 and 8 get label 0
      // and odd ids 3, 5, 7 and 9 get label 1, hence 4 each for A and B.
      rows.push_back(tombstone_row(model_id(i), i + 1));
    } else {
      rows.push_back(live_row(model_id(i), i + 1, {i % 2 == 0 ? 0u : 1u}));
    }
  }
  space.add(rows);
  auto engine = EngineState::create();
  SnapshotSources src(space.ns, space.view());
  src.pin = engine->pin_for_snapshot(false);
  auto snap = Snapshot::create(src);
  // Each counter is read just before the calls it judges. The first count is proven by the
  // metadata, and the three label counts that follow must come from the cache.
  const uint64_t metadata = events(profile_labels::kSnapshotCountNodesMetadata);
  EXPECT_EQ(*snap->count_nodes(std::nullopt), 8u);
  EXPECT_EQ(events(profile_labels::kSnapshotCountNodesMetadata), metadata + 1);
  const uint64_t cached = events(profile_labels::kSnapshotCountNodesCache);
  EXPECT_EQ(*snap->count_nodes("A"), 4u);
  EXPECT_EQ(*snap->count_nodes("B"), 4u);
  // A label nobody carries is answered with zero, and that answer is a cache hit like the other
  // two.
  EXPECT_EQ(*snap->count_nodes("Z"), 0u);
  EXPECT_EQ(events(profile_labels::kSnapshotCountNodesCache), cached + 3);
  EXPECT_EQ(engine->reconcile_count(), 0u);

  // A node write in memory: the statistics prove nothing; one scan counts
  // every label and later counts come from the table.
  auto mem = std::make_shared<Memtable>();
  // Node 5 was a B in the SST and now carries labels 0 and 2, while node 50 is new with label 2.
  // So A goes from 4 to 5, B from 4 to 3, C from 0 to 2 and the total from 8 to 9.
  memtable_write(*mem, ModelWrite{model_id(5), 100, record({0, 2}), ""});
  memtable_write(*mem, ModelWrite{model_id(50), 101, record({2}), ""});
  // A second engine starts with no cached counts and a reconcile count of zero, so the scan below
  // can be told from the work done above.
  auto engine2 = EngineState::create();
  SnapshotSources with_mem(space.ns, space.view(), std::nullopt, mem);
  with_mem.pin = engine2->pin_for_snapshot(false);
  auto snap2 = Snapshot::create(with_mem);
  EXPECT_EQ(*snap2->count_nodes("C"), 2u);
  EXPECT_EQ(engine2->reconcile_count(), 1u);
  const uint64_t before = events(profile_labels::kSnapshotCountNodesCache);
  EXPECT_EQ(*snap2->count_nodes("A"), 5u);  // node 5 moved from B to A and C
  EXPECT_EQ(*snap2->count_nodes("B"), 3u);
  EXPECT_EQ(*snap2->count_nodes(std::nullopt), 9u);
  EXPECT_EQ(events(profile_labels::kSnapshotCountNodesCache), before + 3);
  EXPECT_EQ(engine2->reconcile_count(), 1u);  // one scan served every label
  // A snapshot that sees staged writes scans without counting on the engine.
  SnapshotSources staged(space.ns, space.view(), std::nullopt, mem, mem);
  // The same memtable serves as memory and as staged batch, so each written node is seen twice,
  // yet C is still 2. The engine's reconcile count stays at 1.
  staged.pin = engine2->pin_for_snapshot(true);
  EXPECT_EQ(*Snapshot::create(staged)->count_nodes("C"), 2u);
  EXPECT_EQ(engine2->reconcile_count(), 1u);
}

TEST(CountNodes, touching_ranges_and_missing_per_label_counts_fall_back_to_scanning) {
  SnapshotNamespace space;
  space.add({live_row(model_id(1), 1, {0}), live_row(model_id(2), 2, {1})});
  // Node 2 is a B at 2 in the first SST and an A at 3 in the second. The newer row wins, so A
  // holds nodes 1, 2 and 3 and B holds none; adding up the rows would give 4 nodes.
  space.add({live_row(model_id(2), 3, {0}), live_row(model_id(3), 4, {0})});  // touches at 2
  auto snap = Snapshot::create(SnapshotSources(space.ns, space.view()));
  EXPECT_EQ(*snap->count_nodes(std::nullopt), 3u);
  EXPECT_EQ(*snap->count_nodes("A"), 3u);
  EXPECT_EQ(*snap->count_nodes("B"), 0u);
}

TEST(FindNodeLabel, the_callers_map_first_then_the_smallest_label_that_finds_it) {
  SnapshotNamespace space;
  // The node carries labels 1 and 2, which are B and C, and the smaller one is the expected
  // answer.
  space.add({live_row(model_id(1), 1, {1, 2})});
  auto snap = Snapshot::create(SnapshotSources(space.ns, space.view()));
  EXPECT_EQ(*snap->find_node_label(model_id(1)), std::optional<std::string>("B"));
  EXPECT_EQ(*snap->find_node_label(model_id(9)), std::nullopt);
  // Node 9 is stored nowhere, so X can only come from the caller's map. Without the map the same
  // id gives an empty optional, not an error.
  std::unordered_map<NodeId, std::string> known = {{model_id(9), "X"}};
  EXPECT_EQ(*snap->find_node_label(model_id(9), &known), std::optional<std::string>("X"));
}

TEST(MemtableReads, vectors_of_the_label_and_property_names) {
  SnapshotNamespace space;
  space.manifest.schema.labels["A"] =
      LabelDef{"A", {PropertyDef{"declared", DataType::of(DataTypeKind::Int64)}}};
  SstDescriptor stats;
  stats.kind = SstKind::Nodes;
  stats.scope = "A";
  stats.path = "sst/level0/none.parquet";
  // The first column has a minimum and so counts as a property, listed as "extra" without its
  // "prop_" prefix. The second has no bounds and must not appear among the names.
  PropertyColumnStats typed;
  typed.name = "prop_extra";
  typed.min = StatScalar::int64(1);
  PropertyColumnStats empty;
  empty.name = "prop_unknown";
  stats.property_stats = {typed, empty};
  space.manifest.ssts.push_back(stats);
  auto mem = std::make_shared<Memtable>();
  auto staged = std::make_shared<Memtable>();
  memtable_write(*mem,
                 ModelWrite{model_id(1), 1, record({0}, {{"v", Value::vec({1.f, 2.f})}}), ""});
  // The quantized vector comes back as floats, each element times the scale: 1 and -2 at 0.5 give
  // 0.5 and -1.0.
  memtable_write(*mem, ModelWrite{model_id(2), 2,
                                  record({0}, {{"v", Value::vec_i8(VecI8{{1, -2}, 0.5f})}}), ""});
  memtable_write(*mem, ModelWrite{model_id(3), 3, std::nullopt, ""});
  memtable_write(
      *mem, ModelWrite{model_id(4), 4,
                       record({1}, {{"v", Value::vec({3.f})}, {"only_here", Value::i64(1)}}), ""});
  // Re-upserted without the label in the staged batch: no vector any more.
  memtable_write(*staged, ModelWrite{model_id(1), 9, record({1}, {{"v", Value::vec({5.f})}}), ""});
  SnapshotSources src(space.ns, space.view(), std::nullopt, mem, staged);
  auto snap = Snapshot::create(src);
  auto vectors = snap->memtable_scan_label_nodes("A", "v");
  ASSERT_TRUE(vectors.has_value());
  // Each of the four nodes in memory has an entry, in id order, even when it yields no vector:
  // node 1 lost the label, node 3 has no record and node 4 never had label 0.
  ASSERT_EQ(vectors->size(), 4u);
  EXPECT_FALSE((*vectors)[0].vector.has_value());
  EXPECT_EQ((*vectors)[1].vector, (std::vector<float>{0.5f, -1.0f}));
  EXPECT_FALSE((*vectors)[2].vector.has_value());
  EXPECT_FALSE((*vectors)[3].vector.has_value());
  auto names = snap->property_keys();
  ASSERT_TRUE(names.has_value());
  // The names are sorted and unite three sources: the schema gives "declared", the SST statistics
  // "extra", and the memtable records "only_here" and "v".
  EXPECT_EQ(*names, (std::vector<std::string>{"declared", "extra", "only_here", "v"}));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
