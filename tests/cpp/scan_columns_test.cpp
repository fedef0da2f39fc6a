// The streamed label scan hands over exactly the views scan_label returns,
// over memtable, staged batch, SST rows and tombstones, in its order.
#include "storage/read/scan_columns.h"

#include <arrow/array/concatenate.h>
#include <gtest/gtest.h>

#include "storage/read/node_decode.h"
#include "storage/sst/nodes/node_sst_schema.h"
#include "support/fault_store.h"
#include "support/label_table_views.h"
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

// `got` holds the values, types and names of `want`, whatever its chunks:
// the columns are compared as the one array their chunks make.
void expect_same_columns(const std::optional<LabelTableColumns>& got,
                         const std::optional<LabelTableColumns>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!got) return;
  ASSERT_EQ(got->size(), want->size());
  auto whole = [](const arrow::ChunkedArray& c) -> std::shared_ptr<arrow::Array> {
    EXPECT_GE(c.num_chunks(), 1);
    for (const auto& chunk : c.chunks()) EXPECT_TRUE(chunk->type()->Equals(c.type()));
    if (c.num_chunks() == 1) return c.chunk(0);
    auto joined = arrow::Concatenate(c.chunks());
    EXPECT_TRUE(joined.ok()) << joined.status().ToString();
    return joined.ok() ? *joined : nullptr;
  };
  for (size_t i = 0; i < got->size(); ++i) {
    SCOPED_TRACE((*want)[i].first);
    EXPECT_EQ((*got)[i].first, (*want)[i].first);
    const auto got_array = whole(*(*got)[i].second);
    const auto want_array = whole(*(*want)[i].second);
    ASSERT_TRUE(got_array && want_array);
    const auto& a = *got_array;
    const auto& b = *want_array;
    EXPECT_TRUE((*got)[i].second->type()->Equals((*want)[i].second->type()))
        << (*got)[i].second->type()->ToString() << " want "
        << (*want)[i].second->type()->ToString();
    const auto same = arrow::EqualOptions::Defaults().nans_equal(true);
    if (a.length() == b.length() && a.type()->Equals(b.type()))
      for (int64_t r = 0; r < a.length(); ++r) {
        auto x = a.GetScalar(r), y = b.GetScalar(r);
        if (!x.ok() || !y.ok() || !(*x)->Equals(**y, same)) {
          ADD_FAILURE() << "row " << r << ": " << (x.ok() ? (*x)->ToString() : "?") << " want "
                        << (y.ok() ? (*y)->ToString() : "?");
          break;
        }
      }
    EXPECT_TRUE(a.Equals(b, same)) << a.ToString().substr(0, 400) << "\nwant\n"
                                   << b.ToString().substr(0, 400);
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
      {"lists in SST rows and memory writes", make_space(64, false, true)},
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
    std::vector<size_t> splits;              // the first row of each slice after the first
  };
  const Case cases[] = {
      {"ints then floats", {Value::i64(1), Value::f64(2.5), Value::i64(3)}, {1}},
      {"ints, a slice without the key, floats",
       {Value::i64(1), std::nullopt, Value::f64(2.5)},
       {1, 2}},
      {"an inexact int then a float", {Value::i64(big), Value::f64(2.5)}, {1}},
      {"a float then an inexact int", {Value::f64(2.5), Value::i64(big)}, {1}},
      {"inexact ints alone", {Value::i64(big), Value::i64(1)}, {1}},
      {"nulls and absence before text", {Value(), std::nullopt, Value::str("x")}, {2}},
      {"a slice without the key", {std::nullopt, std::nullopt, Value::boolean(true)}, {2}},
      {"slices without the key around one with it",
       {std::nullopt, Value::str(std::string("a\0b", 3)), std::nullopt, std::nullopt},
       {1, 2}},
      {"an empty slice between two", {Value::i64(1), Value::i64(2)}, {1, 1}},
      {"an empty last slice", {Value::str("x"), std::nullopt}, {2}},
      {"bool beside text", {Value::boolean(true), Value::str("x")}, {1}},
      {"an empty vector beside a full one", {Value::vec({}), Value::vec({1.0f})}, {1}},
      {"a slice without the vector", {Value::vec({1.0f}), std::nullopt}, {1}},
      {"empty vectors only", {Value::vec({}), Value::vec({})}, {1}},
      {"bytes", {Value::bytes({1}), Value(), Value::bytes({2, 3})}, {1}},
      {"nulls only", {Value(), std::nullopt}, {1}},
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
    LabelTableBuilder whole;
    std::vector<LabelTableBuilder> slices(c.splits.size() + 1);
    bool whole_ok = true;
    for (size_t i = 0; i < c.rows.size(); ++i) whole_ok = whole_ok && whole.add(view(i));
    bool parts_ok = true;
    for (size_t i = 0; i < c.rows.size(); ++i) {
      const auto slice = std::upper_bound(c.splits.begin(), c.splits.end(), i) - c.splits.begin();
      parts_ok = parts_ok && slices[slice].add(view(i));
    }
    std::optional<LabelTableColumns> want = whole_ok ? whole.finish() : std::nullopt;
    std::optional<LabelTableColumns> got;
    if (parts_ok) {
      std::vector<LabelTableBuilder::Part> parts;
      for (auto& slice : slices)
        if (auto p = slice.finish_part()) parts.push_back(std::move(*p));
      if (parts.size() == slices.size()) got = join_label_table_parts(std::move(parts));
    }
    expect_same_columns(got, want);
  }
}

// Joining slices copies none of their arrays: each column's chunks are the
// slices' own arrays, in order, empty slices left out.
TEST(ScanLabelColumns, joined_slices_keep_their_arrays_as_chunks) {
  LabelTableBuilder slices[3];
  std::vector<LabelTableBuilder::Part> parts;
  std::vector<const uint8_t*> ids, names, ints;
  for (size_t k = 0; k < 3; ++k) {
    const size_t rows = k == 1 ? 0 : 4;
    for (size_t i = 0; i < rows; ++i) {
      NodeView v;
      v.id = model_id(10 * k + i);
      v.labels = {"A"};
      v.properties["name"] = Value::str("n" + std::to_string(i));
      v.properties["n"] = Value::i64(static_cast<int64_t>(i));
      ASSERT_TRUE(slices[k].add(v));
    }
    auto p = slices[k].finish_part();
    ASSERT_TRUE(p.has_value());
    if (rows > 0) {
      ids.push_back(p->fixed[0]->data()->buffers[2]->data());
      names.push_back(p->properties.at("name").array->data()->buffers[2]->data());
      ints.push_back(p->properties.at("n").array->data()->buffers[1]->data());
    }
    parts.push_back(std::move(*p));
  }
  auto got = join_label_table_parts(std::move(parts));
  ASSERT_TRUE(got.has_value());
  const std::pair<std::string_view, std::vector<const uint8_t*>*> columns[] = {
      {"id", &ids}, {"name", &names}, {"n", &ints}};
  for (const auto& [name, buffers] : columns) {
    SCOPED_TRACE(std::string(name));
    auto it =
        std::find_if(got->begin(), got->end(), [&](const auto& c) { return c.first == name; });
    ASSERT_NE(it, got->end());
    const arrow::ChunkedArray& column = *it->second;
    ASSERT_EQ(column.num_chunks(), 2);
    const size_t values = name == "n" ? 1 : 2;
    for (int k = 0; k < 2; ++k)
      EXPECT_EQ(column.chunk(k)->data()->buffers[values]->data(), (*buffers)[k]);
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// The columns from the SSTs' own columns, as SSTs without pages give them.
std::optional<LabelTableColumns> columns_without_pages(const Snapshot& snap,
                                                       std::string_view label) {
  set_scan_label_columns_pages(false);
  auto out = scan_label_columns(snap, label);
  set_scan_label_columns_pages(true);
  return out;
}

// What the differential's records hold besides the simple kinds.
enum class Extra { None, List, Map, MixedKinds };

// A record of simple kinds spread unevenly over the nodes, edge values
// among them: text with NULs and empty text, NaN and infinities, explicit
// nulls, keys named like the identity columns, a key on few nodes, ints
// beside floats; `extra` adds, on some nodes, what the columns cannot keep.
NodeWriteRecord rich_record(std::mt19937_64& rng, uint64_t n, Extra extra) {
  NodeWriteRecord r;
  r.schema_version = rng() % 4;
  const uint64_t pick = rng() % 12;
  if (pick < 9) r.labels.push_back(static_cast<uint32_t>(pick % 3));
  if (pick == 7 || pick == 8) r.labels.push_back(static_cast<uint32_t>((pick + 1) % 3));
  std::sort(r.labels.begin(), r.labels.end());
  r.properties["n"] = Value::i64(static_cast<int64_t>(n) - 5000);
  if (rng() % 3 != 0) r.properties["s"] = Value::str("t" + std::to_string(rng() % 97));
  if (rng() % 17 == 0) r.properties["s"] = Value::str(std::string("a\0b", 3));
  if (rng() % 19 == 0) r.properties["s"] = Value::str("");
  if (rng() % 2 == 0) r.properties["b"] = Value::boolean(rng() % 2 == 0);
  // No NaN or infinity: a write stores them as null before any SST sees them.
  const double specials[] = {-0.0, 1e300, 5e-324, -1.5, 0.0};
  const uint64_t f = rng() % 20;
  if (f < 5)
    r.properties["f"] = Value::f64(specials[f]);
  else if (f < 15)
    r.properties["f"] = Value::f64(0.125 * static_cast<double>(rng() % 1000));
  if (rng() % 2 == 0)
    r.properties["x"] = rng() % 2 == 0 ? Value::f64(0.5 * static_cast<double>(rng() % 9))
                                       : Value::i64(static_cast<int64_t>(rng() % 9) - 4);
  if (rng() % 5 == 0) r.properties["z"] = Value();
  if (rng() % 7 == 0) r.properties["id"] = Value::str("mine");
  if (rng() % 7 == 0) r.properties["lsn"] = Value::i64(-1);
  if (rng() % 11 == 0) r.properties["nulls"] = Value();
  if (n % 4001 == 3) r.properties["rare"] = Value::i64(INT64_MIN);
  if (rng() % 9 == 0) r.properties["v"] = Value::vec({0.5f, static_cast<float>(rng() % 5)});
  if (rng() % 13 == 0) r.properties["raw"] = Value::bytes({0, static_cast<uint8_t>(n)});
  if (rng() % 50 == 0) {
    switch (extra) {
      case Extra::List:
        r.properties["list"] = Value::list({Value::i64(1), Value::str("two")});
        break;
      case Extra::Map: {
        ValueMap m;
        m["k"] = Value::i64(static_cast<int64_t>(n));
        r.properties["map"] = Value::map(std::move(m));
        break;
      }
      case Extra::MixedKinds:
        r.properties["s"] = Value::i64(7);
        break;
      case Extra::None:
        break;
    }
  }
  return r;
}

// Four SSTs over disjoint ids, with and without property pages, of a few
// thousand to twenty thousand rows in row groups of several sizes;
// tombstones among the rows. The third SST is scoped to A with typed
// columns, one of which ("t") only ever holds nulls.
ScanSpace differential_space(uint64_t seed, Extra extra, bool all_paged = false) {
  std::mt19937_64 rng(seed);
  ScanSpace s;
  s.model.sources = {{}, {}};
  const uint64_t row_groups[] = {700, 5000, 131072};
  for (uint64_t k = 0; k < 4; ++k) {
    SstOptions o;
    o.pages = all_paged || rng() % 3 != 0;
    o.row_group_rows = row_groups[rng() % 3];
    if (k == 2) {
      o.scope = "A";
      o.definition = LabelDef{"A",
                              {PropertyDef{"n", DataType::of(DataTypeKind::Int64), true},
                               PropertyDef{"t", DataType::of(DataTypeKind::Utf8), true},
                               PropertyDef{"b", DataType::of(DataTypeKind::Bool), true}}};
      s.space.manifest.schema.labels["A"] = o.definition;
    }
    const uint64_t rows = 3000 + rng() % 17000;
    std::vector<FixtureRow> fixture;
    std::vector<ModelWrite> ws;
    for (uint64_t i = 30000 * k; i < 30000 * k + rows; ++i) {
      ModelWrite w{model_id(i), 1 + rng() % 5000, std::nullopt, o.scope};
      if (rng() % 9 != 0) {
        w.record = rich_record(rng, i, extra);
        if (k == 2) {
          // A scoped SST holds its label's nodes.
          w.record->labels = {0};
        }
        if (k == 2 && extra == Extra::None) {
          w.record->properties["t"] = Value();
          w.record->properties.erase("raw");
          w.record->properties.erase("v");
        }
      }
      fixture.push_back(FixtureRow{w.id, w.lsn, w.record});
      ws.push_back(w);
    }
    s.space.add(fixture, o);
    s.model.sources.push_back(ws);
  }
  return s;
}

// The table from the pages equals the table from the SSTs' own columns
// and the table of the scan's views, schema and values, for every label;
// where one needs pyarrow (lists, maps, kinds that do not mix) all decline.
TEST(ScanLabelColumns, pages_give_the_table_the_sst_columns_give) {
  const Extra extras[] = {Extra::None, Extra::List, Extra::Map, Extra::MixedKinds};
  for (uint64_t seed : {71u, 72u, 73u}) {
    for (Extra extra : extras) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " extra " << static_cast<int>(extra));
      const ScanSpace s = differential_space(seed, extra);
      auto snap = s.snapshot();
      for (std::string_view label : {"A", "B", "C", "Z"}) {
        SCOPED_TRACE(std::string(label));
        auto got = scan_label_columns(*snap, label);
        if (extra == Extra::None) ASSERT_TRUE(got.has_value());
        expect_same_columns(got, columns_without_pages(*snap, label));
        expect_same_columns(got, table_of_views(*snap, label));
      }
    }
  }
}

// The pages are what the scan reads when an SST has them, and only then.
TEST(ScanLabelColumns, pages_are_read_only_where_they_serve) {
  const ScanSpace s = differential_space(74, Extra::None, true);
  std::vector<std::string> pages;
  for (const auto& d : s.space.manifest.ssts)
    pages.push_back(s.space.key(d.node_locator->property_pages->path));
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "pages" : "SST columns");
    std::atomic<uint64_t> page_reads{0};
    auto counting = counting_gets(s.space.ns.store, pages, page_reads);
    set_scan_label_columns_pages(on);
    auto got = scan_label_columns(*s.snapshot(counting), "A");
    set_scan_label_columns_pages(true);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(page_reads.load() > 0, on);
  }
}

// Damaged pages (the object's header, or pages past it) are not an error:
// what the pages gave of that SST is dropped and its own columns answer,
// as the Cypher batch scan reads such an SST whole.
TEST(ScanLabelColumns, damaged_pages_leave_the_sst_to_its_own_columns) {
  struct Case {
    const char* name;
    double from;  // where the damage starts, as a share of the object
    size_t step;
  };
  const Case cases[] = {{"every part", 0.01, 53}, {"one byte of a page mid-object", 0.5, SIZE_MAX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanSpace s = differential_space(75, Extra::None, true);
    auto want = table_of_views(*s.snapshot(), "A");
    ASSERT_TRUE(want.has_value());
    // The second SST's pages only: the first SST's rows are in the parts
    // already when the second's pages fail.
    const auto& d = s.space.manifest.ssts[1];
    const ObjectPath key =
        object_path_join_unchecked(s.space.ns.location, d.node_locator->property_pages->path);
    auto object = s.space.ns.store->get(key);
    ASSERT_TRUE(object.has_value());
    std::vector<uint8_t> b(object->bytes.data(), object->bytes.data() + object->bytes.size());
    const auto from = static_cast<size_t>(c.from * static_cast<double>(b.size()));
    for (size_t i = from; i < b.size(); i = c.step == SIZE_MAX ? b.size() : i + c.step)
      b[i] ^= 0x5a;
    ASSERT_TRUE(s.space.ns.store->put(key, SharedBytes::from_vector(std::move(b))).has_value());
    auto got = scan_label_columns(*s.snapshot(), "A");
    ASSERT_TRUE(got.has_value());
    expect_same_columns(got, want);
  }
}

// Pages of 300 rows over an SST object that holds other values for its
// first 297 rows only: the rows disagree with the pages' count, so what the
// pages gave is dropped and the SST's own columns answer.
TEST(ScanLabelColumns, pages_that_disagree_with_the_rows_leave_the_sst_to_its_columns) {
  SnapshotNamespace space;
  std::mt19937_64 rng(84);
  std::vector<FixtureRow> paged, read;
  for (uint64_t i = 0; i < 300; ++i) {
    paged.push_back(FixtureRow{model_id(i), i + 1, scalar_record(rng, i)});
    NodeWriteRecord other = *paged.back().record;
    other.properties["n"] = Value::i64(-static_cast<int64_t>(i));
    if (i < 297) read.push_back(FixtureRow{model_id(i), i + 1, other});
  }
  SstOptions o;
  o.row_group_rows = 100;
  space.add(paged, o);
  space.add(read, o);
  SstDescriptor& full = space.manifest.ssts[0];
  const SstDescriptor shorter = space.manifest.ssts[1];
  full.path = shorter.path;
  full.size_bytes = shorter.size_bytes;
  space.manifest.ssts.pop_back();
  auto snap = Snapshot::create(SnapshotSources(space.ns, space.view()));
  for (std::string_view label : {"A", "B"}) {
    SCOPED_TRACE(std::string(label));
    auto got = scan_label_columns(*snap, label);
    ASSERT_TRUE(got.has_value());
    expect_same_columns(got, columns_without_pages(*snap, label));
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// Three SSTs whose rows take every third id (first ids from 1000, row
// groups of 700 or 5000 rows: many slices), the second scoped to A with
// typed columns, and writes in memory over them: overwrites newer, older
// and as old as the SST row (tombstones and relabels among them, some with
// a key no SST row has or with an int where the SSTs hold a float), new
// nodes before, between and after the SSTs' ids and at the borders of row
// groups, and a staged batch over some of the same nodes (on equal LSNs
// it is met first and wins).
ScanSpace memory_space(uint64_t seed, bool paged) {
  std::mt19937_64 rng(seed);
  ScanSpace s;
  s.model.sources = {{}, {}};
  s.staged = std::make_shared<Memtable>();
  uint64_t made = 0;
  auto memory_record = [&](uint64_t n) -> std::optional<NodeWriteRecord> {
    if (rng() % 6 == 0) return std::nullopt;
    NodeWriteRecord r = rich_record(rng, n, Extra::None);
    if (rng() % 5 == 0) r.properties["mem_only"] = Value::str("m" + std::to_string(made++));
    if (rng() % 5 == 0) r.properties["f"] = Value::i64(static_cast<int64_t>(rng() % 1000));
    return r;
  };
  auto write = [&](Memtable& table, uint64_t i, uint64_t lsn) {
    memtable_write(table, ModelWrite{model_id(i), lsn, memory_record(i), ""});
  };
  const uint64_t group_rows = rng() % 2 == 0 ? 700 : 5000;
  uint64_t next_free = 0;
  for (uint64_t k = 0; k < 3; ++k) {
    SstOptions o;
    o.pages = paged;
    o.row_group_rows = group_rows;
    if (k == 1) {
      o.scope = "A";
      o.definition = LabelDef{"A",
                              {PropertyDef{"n", DataType::of(DataTypeKind::Int64), true},
                               PropertyDef{"b", DataType::of(DataTypeKind::Bool), true}}};
      s.space.manifest.schema.labels["A"] = o.definition;
    }
    const uint64_t base = 1000 + 40000 * k;
    const uint64_t rows = 2000 + rng() % 3000;
    std::vector<FixtureRow> fixture;
    for (uint64_t r = 0; r < rows; ++r) {
      const uint64_t i = base + 3 * r;
      const uint64_t lsn = 2 + rng() % 5000;
      std::optional<NodeWriteRecord> record;
      if (rng() % 9 != 0) {
        record = rich_record(rng, i, Extra::None);
        // A scoped SST holds its label's nodes.
        if (k == 1) record->labels = {0};
      }
      fixture.push_back(FixtureRow{model_id(i), lsn, record});
      const bool border = r % group_rows == 0 || r % group_rows == group_rows - 1;
      // Over the row: newer, older or as old.
      if (border || rng() % 8 == 0) {
        const uint64_t pick = rng() % 3;
        const uint64_t mem_lsn = pick == 0 ? lsn + 1 + rng() % 100 : pick == 1 ? lsn - 1 : lsn;
        write(*s.memtable, i, mem_lsn);
        if (rng() % 4 == 0) write(*s.staged, i, rng() % 2 == 0 ? mem_lsn : mem_lsn - 1);
      }
      // A new node beside it.
      if (border || rng() % 20 == 0) write(*s.memtable, i + 1 + rng() % 2, 6000 + rng() % 100);
      if (rng() % 40 == 0) write(*s.staged, i + 1, 1 + rng() % 9000);
    }
    s.space.add(fixture, o);
    // New nodes before the SST's first id.
    for (uint64_t i = next_free; i < base; i += 1 + rng() % 4000) write(*s.memtable, i, 100);
    next_free = base + 3 * rows;
  }
  // And after the last.
  for (uint64_t i = next_free; i < next_free + 50; i += 7) write(*s.memtable, i, 100);
  return s;
}

// With writes in memory the table still equals the table of the scan's
// views, from the pages and from the SSTs' own columns.
TEST(ScanLabelColumns, memory_writes_merge_into_the_columns_as_into_the_views) {
  for (uint64_t seed : {81u, 82u, 83u, 84u}) {
    for (bool paged : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << (paged ? " paged" : ""));
      const ScanSpace s = memory_space(seed, paged);
      auto snap = s.snapshot();
      for (std::string_view label : {"A", "B", "C", "Z"}) {
        SCOPED_TRACE(std::string(label));
        const auto want = table_of_views(*snap, label);
        ASSERT_TRUE(want.has_value());
        auto got = scan_label_columns(*snap, label);
        ASSERT_TRUE(got.has_value());
        expect_same_columns(got, want);
        expect_same_columns(columns_without_pages(*snap, label), want);
      }
    }
  }
}

// Pages that fail part-way through an SST: its own columns answer for the
// whole SST, with the memory writes the failed pages had taken.
TEST(ScanLabelColumns, memory_writes_survive_pages_that_fail_part_way) {
  ScanSpace s = memory_space(85, true);
  auto want = table_of_views(*s.snapshot(), "B");
  ASSERT_TRUE(want.has_value());
  const auto& d = s.space.manifest.ssts[2];
  const ObjectPath key =
      object_path_join_unchecked(s.space.ns.location, d.node_locator->property_pages->path);
  auto object = s.space.ns.store->get(key);
  ASSERT_TRUE(object.has_value());
  std::vector<uint8_t> b(object->bytes.data(), object->bytes.data() + object->bytes.size());
  b[b.size() * 3 / 4] ^= 0x5a;
  ASSERT_TRUE(s.space.ns.store->put(key, SharedBytes::from_vector(std::move(b))).has_value());
  auto got = scan_label_columns(*s.snapshot(), "B");
  ASSERT_TRUE(got.has_value());
  expect_same_columns(got, want);
}

// The builder's reserve counts the rows it holds: asking again for room it
// has allocates nothing (slices decoded in runs reserve once per run).
TEST(LabelTable, reserving_room_already_there_allocates_nothing) {
  LabelTableBuilder table;
  ASSERT_TRUE(table.reserve(4096));
  const std::string labels[] = {"A"};
  for (uint64_t i = 0; i < 4000; ++i)
    ASSERT_TRUE(table.begin_row(model_id(i), labels, i, 1) && table.end_row());
  const int64_t before = label_table_pool()->bytes_allocated();
  ASSERT_TRUE(table.reserve(4096));
  EXPECT_EQ(label_table_pool()->bytes_allocated(), before);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// The id column's text is written in place with offsets made from the row
// count: rows added with room reserved, past it and with none, in one
// table and in joined slices, give valid columns of each row's UUID text.
TEST(LabelTable, id_text_written_in_place_reads_back_as_each_row_id) {
  const std::string labels[] = {"A"};
  auto fill = [&](LabelTableBuilder& table, uint64_t from, uint64_t rows, int64_t reserved) {
    EXPECT_TRUE(table.reserve(reserved));
    for (uint64_t i = from; i < from + rows; ++i)
      EXPECT_TRUE(table.begin_row(model_id(i), labels, i, 1) && table.end_row());
  };
  auto expect_ids = [](const arrow::ChunkedArray& column, uint64_t from, uint64_t rows) {
    ASSERT_TRUE(column.type()->Equals(arrow::utf8()));
    ASSERT_TRUE(column.ValidateFull().ok()) << column.ValidateFull().ToString();
    ASSERT_EQ(column.length(), static_cast<int64_t>(rows));
    uint64_t i = from;
    for (const auto& chunk : column.chunks()) {
      const auto& text = static_cast<const arrow::StringArray&>(*chunk);
      EXPECT_EQ(text.null_count(), 0);
      for (int64_t r = 0; r < text.length(); ++r, ++i)
        ASSERT_EQ(text.GetView(r), model_id(i).to_string()) << "row " << r;
    }
  };
  struct Case {
    const char* name;
    uint64_t rows;
    int64_t reserved;
  };
  const Case cases[] = {
      {"none", 0, 0}, {"within room", 300, 400}, {"past room", 1000, 10}, {"no room", 777, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LabelTableBuilder whole;
    fill(whole, 5, c.rows, c.reserved);
    auto columns = whole.finish();
    ASSERT_TRUE(columns.has_value());
    ASSERT_EQ(columns->front().first, "id");
    expect_ids(*columns->front().second, 5, c.rows);
    // The same rows as two slices, joined.
    std::vector<LabelTableBuilder::Part> parts;
    for (auto [from, rows] :
         {std::pair{uint64_t{5}, c.rows / 3}, std::pair{5 + c.rows / 3, c.rows - c.rows / 3}}) {
      LabelTableBuilder slice;
      fill(slice, from, rows, c.reserved);
      auto part = slice.finish_part();
      ASSERT_TRUE(part.has_value());
      parts.push_back(std::move(*part));
    }
    auto joined = join_label_table_parts(std::move(parts));
    ASSERT_TRUE(joined.has_value());
    expect_ids(*joined->front().second, 5, c.rows);
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
