// The streamed label scan hands over exactly the views scan_label returns,
// over memtable, staged batch, SST rows and tombstones, in its order.
#include "storage/read/scan_columns.h"

#include <gtest/gtest.h>

#include "support/scan_space.h"

namespace tavrin {
namespace {

using namespace tavrin::testing;

using Space = ScanSpace;

// Two SSTs (disjoint or overlapping key ranges) with tombstones, and when
// `memory` a memtable and a staged batch whose writes are older than some
// SST rows and newer than others.
Space make_space(uint64_t seed, bool overlap, bool memory, uint64_t rows_per_sst = 700,
                 uint64_t row_group_rows = 256) {
  ScanSpaceOptions o;
  o.overlap = overlap;
  o.memory = memory;
  o.rows_per_sst = rows_per_sst;
  o.sst_stride = 2 * rows_per_sst;
  o.row_group_rows = row_group_rows;
  o.memory_ids = 1800;
  o.memtable_lsn_from = 2500;
  return make_scan_space(seed, o);
}

std::vector<std::string> shown(const std::vector<NodeView>& views) { return shown_views(views); }

std::optional<std::vector<NodeView>> streamed(const Snapshot& snap, std::string_view label) {
  std::vector<NodeView> out;
  if (!stream_label_rows(snap, label, [&](NodeView& v) {
        out.push_back(std::move(v));
        return true;
      }))
    return std::nullopt;
  return out;
}

// The streamed views beside scan_label's and the model's.
void expect_same_answer(const Space& s, std::string_view label) {
  SCOPED_TRACE(std::string(label));
  auto snap = s.snapshot();
  auto views = snap->scan_label(label);
  ASSERT_TRUE(views.has_value()) << views.error().to_string();
  EXPECT_EQ(shown(*views), shown(s.model.scan(label)));
  auto got = streamed(*snap, label);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(shown(*got), shown(*views));
}

TEST(ScanColumns, memory_sst_rows_and_tombstones_merge_as_the_scan_merges) {
  for (bool memory : {false, true}) {
    SCOPED_TRACE(memory ? "memory" : "SSTs only");
    for (uint64_t seed : {51u, 52u, 53u}) {
      const Space s = make_space(seed, false, memory);
      for (std::string_view label : {"A", "B", "C", "Z"}) expect_same_answer(s, label);
    }
  }
}

// Batches of several thousand rows are decoded in slices on the worker
// pool; the rows still come in order, merged with memory.
TEST(ScanColumns, large_batches_decode_in_slices_in_order) {
  const Space s = make_space(56, false, true, 9000, 131072);
  for (std::string_view label : {"A", "C"}) expect_same_answer(s, label);
}

TEST(ScanColumns, overlapping_ssts_decline) {
  const Space s = make_space(54, true, false);
  EXPECT_FALSE(streamed(*s.snapshot(), "A").has_value());
}

// A scoped SST with typed columns, some rows with overflow properties and
// some tombstones.
Space typed_space() {
  Space s;
  const LabelDef def{"A",
                     {PropertyDef{"n", DataType::of(DataTypeKind::Int64), true},
                      PropertyDef{"f", DataType::of(DataTypeKind::Float32), true},
                      PropertyDef{"d", DataType::of(DataTypeKind::Date32), true},
                      PropertyDef{"s", DataType::of(DataTypeKind::Utf8), true}}};
  s.space.manifest.schema.labels["A"] = def;
  std::vector<FixtureRow> rows;
  std::vector<ModelWrite> writes;
  for (uint64_t i = 0; i < 600; ++i) {
    ModelWrite w{model_id(i), i + 1, std::nullopt, "A"};
    if (i % 11 != 0) {
      NodeWriteRecord r;
      r.schema_version = 2;
      r.properties["n"] = Value::i64(static_cast<int64_t>(i) * 1000003);
      if (i % 2 == 0) r.properties["f"] = Value::f64(0.5 * static_cast<double>(i));
      if (i % 3 == 0) r.properties["d"] = Value::date(static_cast<int32_t>(i));
      if (i % 4 != 0) r.properties["s"] = Value::str("v" + std::to_string(i));
      if (i % 7 == 0) r.properties["extra"] = Value::boolean(true);
      w.record = r;
    }
    rows.push_back(FixtureRow{w.id, w.lsn, w.record});
    writes.push_back(w);
  }
  SstOptions o;
  o.scope = "A";
  o.definition = def;
  o.row_group_rows = 128;
  s.space.add(rows, o);
  s.model.sources = {{}, {}, writes};
  return s;
}

TEST(ScanColumns, typed_and_overflow_rows_stream_as_the_scan_decodes_them) {
  expect_same_answer(typed_space(), "A");
}

TEST(ScanColumns, a_sink_that_stops_ends_the_stream) {
  const Space s = typed_space();
  uint64_t taken = 0;
  EXPECT_FALSE(stream_label_rows(*s.snapshot(), "A", [&](NodeView&) { return ++taken < 3; }));
  EXPECT_EQ(taken, 3u);
}

TEST(ScanColumns, memory_writes_interleave_with_sst_rows_in_id_order) {
  Space s = typed_space();
  // A newer memtable write without typed columns between SST rows, a newer
  // tombstone, and an older write that the SST row beats.
  std::mt19937_64 rng(5);
  uint64_t counter = 0;
  std::vector<ModelWrite> mem = {
      ModelWrite{model_id(100), 5000, random_record(rng, counter++, false), ""},
      ModelWrite{model_id(201), 5000, std::nullopt, ""},
      ModelWrite{model_id(302), 1, random_record(rng, counter++, false), ""},
      ModelWrite{model_id(5000), 5000, random_record(rng, counter++, false), ""}};
  for (const auto& w : mem) memtable_write(*s.memtable, w);
  s.model.sources[1] = mem;
  for (std::string_view label : {"A", "B"}) expect_same_answer(s, label);
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// A stream that cannot read an SST declines (the caller's scan_label then
// reports the failure) instead of handing over part of the label.
TEST(ScanColumns, an_unreadable_sst_declines) {
  Space s = make_space(55, false, true);
  const SstDescriptor& second = s.space.manifest.ssts.back();
  ASSERT_TRUE(s.space.ns.store->remove(object_path_join_unchecked(s.space.ns.location, second.path))
                  .has_value());
  auto snap = s.snapshot();
  EXPECT_FALSE(snap->scan_label("A").has_value());
  EXPECT_FALSE(streamed(*snap, "A").has_value());
}

}  // namespace
}  // namespace tavrin
