// The streamed label scan hands over exactly the views scan_label returns,
// over memtable, staged batch, SST rows and tombstones, in its order.
#include "storage/read/scan_columns.h"

#include <gtest/gtest.h>

#include "storage/read/node_decode.h"
#include "storage/sst/nodes/node_sst_schema.h"
#include "support/scan_space.h"
#include "support/snapshot_model.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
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
// some tombstones; `dates` adds a date column.
Space typed_space(bool dates = true) {
  Space s;
  LabelDef def{"A",
               {PropertyDef{"n", DataType::of(DataTypeKind::Int64), true},
                PropertyDef{"f", DataType::of(DataTypeKind::Float32), true},
                PropertyDef{"d", DataType::of(DataTypeKind::Date32), true},
                PropertyDef{"s", DataType::of(DataTypeKind::Utf8), true}}};
  if (!dates) def.properties.erase(def.properties.begin() + 2);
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
      if (dates && i % 3 == 0) r.properties["d"] = Value::date(static_cast<int32_t>(i));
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
}  // namespace tavrin::TAVRIN_TEST_FILE_NS

namespace tavrin::TAVRIN_TEST_FILE_NS {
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
}  // namespace tavrin::TAVRIN_TEST_FILE_NS

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// The table one builder makes of scan_label's views: what the columns built
// straight from the SSTs must equal.
std::optional<LabelTableColumns> table_of_views(const Snapshot& snap, std::string_view label) {
  auto views = snap.scan_label(label);
  if (!views) return std::nullopt;
  LabelTableBuilder table;
  for (const auto& v : *views)
    if (!table.add(v)) return std::nullopt;
  return table.finish();
}

void expect_same_columns(const std::optional<LabelTableColumns>& got,
                         const std::optional<LabelTableColumns>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!got) return;
  ASSERT_EQ(got->size(), want->size());
  for (size_t i = 0; i < got->size(); ++i) {
    SCOPED_TRACE((*want)[i].first);
    EXPECT_EQ((*got)[i].first, (*want)[i].first);
    EXPECT_TRUE((*got)[i].second->Equals(*(*want)[i].second))
        << (*got)[i].second->ToString().substr(0, 400) << "\nwant\n"
        << (*want)[i].second->ToString().substr(0, 400);
  }
}

// Records whose properties all have simple kinds, spread unevenly: a key
// that only some rows carry, ints beside floats, nulls, vectors.
NodeWriteRecord scalar_record(std::mt19937_64& rng, uint64_t n) {
  NodeWriteRecord r;
  r.schema_version = 1 + rng() % 3;
  const uint64_t pick = rng() % 10;
  if (pick < 8) r.labels.push_back(static_cast<uint32_t>(pick % 3));
  if (pick == 7) r.labels.push_back(2);
  r.properties["n"] = Value::i64(static_cast<int64_t>(n));
  if (rng() % 3 != 0) r.properties["s"] = Value::str("text " + std::to_string(rng() % 500));
  if (rng() % 2 == 0) r.properties["b"] = Value::boolean(rng() % 2 == 0);
  r.properties["x"] = rng() % 2 == 0 ? Value::f64(0.25 * static_cast<double>(rng() % 100))
                                     : Value::i64(static_cast<int64_t>(rng() % 100));
  if (rng() % 5 == 0) r.properties["z"] = Value();
  if (n % 5000 == 17) r.properties["rare"] = Value::str("only here");
  if (rng() % 4 == 0) r.properties["v"] = Value::vec({0.5f, static_cast<float>(rng() % 7)});
  if (rng() % 6 == 0) r.properties["raw"] = Value::bytes({1, 2, static_cast<uint8_t>(n)});
  return r;
}

// Two flushed SSTs with disjoint keys, each batch large enough for several
// slices, tombstones among the rows.
Space scalar_space(uint64_t seed, uint64_t rows_per_sst) {
  std::mt19937_64 rng(seed);
  Space s;
  s.model.sources = {{}, {}};
  SstOptions o;
  for (int k = 0; k < 2; ++k) {
    std::vector<FixtureRow> rows;
    std::vector<ModelWrite> ws;
    for (uint64_t i = 2 * rows_per_sst * k; i < 2 * rows_per_sst * k + rows_per_sst; ++i) {
      ModelWrite w{model_id(i), 1 + rng() % 5000, std::nullopt, ""};
      if (rng() % 9 != 0) w.record = scalar_record(rng, i);
      rows.push_back(FixtureRow{w.id, w.lsn, w.record});
      ws.push_back(w);
    }
    s.space.add(rows, o);
    s.model.sources.push_back(ws);
  }
  return s;
}

TEST(ScanLabelColumns, columns_equal_the_table_of_the_scan_views) {
  for (uint64_t seed : {61u, 62u}) {
    const Space s = scalar_space(seed, 20000);
    auto snap = s.snapshot();
    for (std::string_view label : {"A", "B", "C", "Z"}) {
      SCOPED_TRACE(std::string(label));
      auto got = scan_label_columns(*snap, label);
      if (label != "Z") ASSERT_TRUE(got.has_value());
      expect_same_columns(got, table_of_views(*snap, label));
    }
  }
}

TEST(ScanLabelColumns, typed_columns_beside_overflow_members_decode_as_views) {
  for (bool dates : {false, true}) {
    SCOPED_TRACE(dates ? "dates (pyarrow types them)" : "simple kinds");
    const Space s = typed_space(dates);
    auto snap = s.snapshot();
    auto got = scan_label_columns(*snap, "A");
    EXPECT_EQ(got.has_value(), !dates);
    expect_same_columns(got, table_of_views(*snap, "A"));
  }
}

TEST(ScanLabelColumns, declines_where_the_rows_need_the_merge_or_pyarrow) {
  struct Case {
    const char* name;
    Space space;
  };
  Space unreadable = scalar_space(63, 300);
  ASSERT_TRUE(unreadable.space.ns.store
                  ->remove(object_path_join_unchecked(unreadable.space.ns.location,
                                                      unreadable.space.manifest.ssts.back().path))
                  .has_value());
  Case cases[] = {
      {"memory holds node writes", make_space(64, false, true)},
      {"overlapping SSTs", make_space(65, true, false)},
      {"a list property", make_space(66, false, false)},
      {"an unreadable SST", std::move(unreadable)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(scan_label_columns(*c.space.snapshot(), "A").has_value());
  }
}

// A hand-made node SST batch: ids, LSNs and overflow objects as given.
std::shared_ptr<arrow::RecordBatch> overflow_batch(const std::vector<uint64_t>& ids,
                                                   const std::vector<std::string>& json) {
  arrow::FixedSizeBinaryBuilder id_b(arrow::fixed_size_binary(16));
  arrow::BooleanBuilder tomb_b;
  arrow::UInt64Builder lsn_b, version_b;
  arrow::StringBuilder json_b;
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_TRUE(id_b.Append(model_id(ids[i]).bytes().data()).ok());
    EXPECT_TRUE(tomb_b.Append(false).ok());
    EXPECT_TRUE(lsn_b.Append(i + 1).ok());
    EXPECT_TRUE(version_b.Append(1).ok());
    EXPECT_TRUE(json_b.Append(json[i]).ok());
  }
  std::vector<std::shared_ptr<arrow::Array>> arrays(5);
  EXPECT_TRUE(id_b.Finish(&arrays[0]).ok());
  EXPECT_TRUE(tomb_b.Finish(&arrays[1]).ok());
  EXPECT_TRUE(lsn_b.Finish(&arrays[2]).ok());
  EXPECT_TRUE(json_b.Finish(&arrays[3]).ok());
  EXPECT_TRUE(version_b.Finish(&arrays[4]).ok());
  auto schema = arrow::schema({arrow::field(std::string(kNodeIdColumn), arrays[0]->type()),
                               arrow::field(std::string(kTombstoneColumn), arrow::boolean()),
                               arrow::field(std::string(kLsnColumn), arrow::uint64()),
                               arrow::field(std::string(kOverflowJsonColumn), arrow::utf8()),
                               arrow::field(std::string(kSchemaVersionColumn), arrow::uint64())});
  return arrow::RecordBatch::Make(schema, static_cast<int64_t>(ids.size()), arrays);
}

// Rows the direct decoder cannot append as they come: it declines, and the
// views (which keep the last of repeated keys) answer.
TEST(ScanLabelColumns, the_decoder_declines_rows_out_of_order) {
  struct Case {
    const char* name;
    std::vector<uint64_t> ids;
    std::vector<std::string> json;
    bool accepted;
  };
  const Case cases[] = {
      {"ascending ids and keys", {1, 2}, {R"({"a":1,"b":"x"})", R"({"a":2})"}, true},
      {"a repeated key", {1, 2}, {R"({"a":1})", R"({"a":1,"a":2})"}, false},
      {"keys out of order", {1, 2}, {R"({"b":1,"a":2})", R"({"a":1})"}, false},
      {"ids out of order", {2, 1}, {R"({"a":1})", R"({"a":2})"}, false},
      {"a repeated id", {1, 1}, {R"({"a":1})", R"({"a":2})"}, false},
  };
  LabelDict labels;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LabelTableBuilder table;
    std::optional<NodeId> last;
    auto done = decode_scan_batch_columns(*overflow_batch(c.ids, c.json), {}, labels, "A", "A",
                                          last, table);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_EQ(*done, c.accepted);
  }
}

// Columns built in slices and joined are the columns one builder makes of
// all the rows, including where one builder would need pyarrow.
TEST(ScanLabelColumns, joined_slices_type_columns_as_one_builder) {
  const auto big = int64_t{1} << 60;  // not exact as a double
  struct Case {
    const char* name;
    std::vector<std::optional<Value>> rows;  // nullopt: the row lacks the key
    size_t split;                            // rows before it in the first slice
  };
  const Case cases[] = {
      {"ints then floats", {Value::i64(1), Value::f64(2.5), Value::i64(3)}, 1},
      {"an inexact int then a float", {Value::i64(big), Value::f64(2.5)}, 1},
      {"a float then an inexact int", {Value::f64(2.5), Value::i64(big)}, 1},
      {"inexact ints alone", {Value::i64(big), Value::i64(1)}, 1},
      {"nulls and absence before text", {Value(), std::nullopt, Value::str("x")}, 2},
      {"a slice without the key", {std::nullopt, std::nullopt, Value::boolean(true)}, 2},
      {"bool beside text", {Value::boolean(true), Value::str("x")}, 1},
      {"an empty vector beside a full one", {Value::vec({}), Value::vec({1.0f})}, 1},
      {"empty vectors only", {Value::vec({}), Value::vec({})}, 1},
      {"bytes", {Value::bytes({1}), Value(), Value::bytes({2, 3})}, 1},
      {"nulls only", {Value(), std::nullopt}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = [&](size_t i) {
      NodeView v;
      v.id = model_id(i);
      v.labels = {"A"};
      v.lsn = i + 1;
      if (c.rows[i]) v.properties["p"] = *c.rows[i];
      return v;
    };
    LabelTableBuilder whole, first, second;
    bool whole_ok = true;
    for (size_t i = 0; i < c.rows.size(); ++i) whole_ok = whole_ok && whole.add(view(i));
    bool parts_ok = true;
    for (size_t i = 0; i < c.rows.size(); ++i)
      parts_ok = parts_ok && (i < c.split ? first : second).add(view(i));
    std::optional<LabelTableColumns> want = whole_ok ? whole.finish() : std::nullopt;
    std::optional<LabelTableColumns> got;
    if (parts_ok) {
      auto a = first.finish_part();
      auto b = second.finish_part();
      if (a && b) {
        std::vector<LabelTableBuilder::Part> parts;
        parts.push_back(std::move(*a));
        parts.push_back(std::move(*b));
        got = join_label_table_parts(std::move(parts));
      }
    }
    expect_same_columns(got, want);
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
