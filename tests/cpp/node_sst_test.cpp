/*
 * Tests the writing of node rows into Parquet SST bytes and several ways of reading them back.
 * Rows made by upsert() or tombstone() pass through write(), which takes a writer from create
 * through push to finish and returns the file bytes with counts, bounds, column statistics and a
 * possible Bloom filter. Reads open the footer metadata, mostly against a list of property
 * definitions, then fetch whole files, row groups, ordinals or ids. Two fixtures supply files of
 * known layout, one with 10 rows in small row groups and one with 400 rows in small pages. Damage
 * tests alter copies of the bytes.
 */
#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/page_index.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/text_format.h"
#include "core/value_json.h"
#include "core/write_record.h"
#include "sst_test_util.h"
#include "storage/sst/nodes/arrow_bytes.h"
#include "storage/sst/nodes/node_sst_reader.h"
#include "storage/sst/nodes/node_sst_schema.h"
#include "storage/sst/nodes/node_sst_writer.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::id16;
namespace wm = node_sst_msg;
namespace rm = node_read_msg;

// Nodes made here share their leading bytes, so shortened ids in messages read the same for 1, 2,
// 3 and 5; the number shows in the last byte, which id_numbers() reads back.
NodeId node(uint64_t i) { return NodeId(id16(i)); }
// Values are compared through their debug text, which names the kind as well as the content, as in
// I64(3), and prints readably when an expectation fails.
std::string D(const Value& v) { return v.debug_string(); }
std::string D(const ValueMap& m) { return Value::map(m).debug_string(); }

// Builds the JSON text that a row carries into the writer. The default version is 1, so a test
// that does not pass one still gets a schema version that differs from the 0 of a tombstone.
std::string record(ValueMap props, std::vector<uint32_t> labels = {}, uint64_t version = 1) {
  NodeWriteRecord r;
  r.properties = std::move(props);
  r.labels = std::move(labels);
  r.schema_version = version;
  std::string out;
  r.append_json(out);
  return out;
}

PendingNodeRow upsert(uint64_t i, ValueMap props, std::vector<uint32_t> labels = {},
                      uint64_t lsn = 10, uint64_t version = 1) {
  return PendingNodeRow{record(std::move(props), std::move(labels), version), node(i), lsn};
}
// A deletion is a row without JSON: it has an id and an lsn but no properties or labels, and the
// writer stores it with an empty label list, a null overflow cell and schema version 0.
PendingNodeRow tombstone(uint64_t i, uint64_t lsn = 10) {
  return PendingNodeRow{std::nullopt, node(i), lsn};
}

PropertyDef prop(std::string name, DataType t) {
  return PropertyDef{std::move(name), t, true, false, false};
}

// Runs one writer over the rows in the order given, so callers must supply ascending ids unless
// they want the order check to fail. The default batch size is larger than most row sets here,
// while a small one such as 2 makes the rows cross batch borders. Errors from creation, a push or
// finish come back through the one result, so a test need not know which step found the problem.
StorageResult<NodeSstOutput> write(const LabelDef& def, std::vector<PendingNodeRow> rows,
                                   NodeSstWriterOptions options = {}, uint64_t batch = 16384) {
  // Replaces any count the caller set, so the key count handed to the writer matches the rows of
  // the test.
  options.expected_keys = rows.size();
  auto w = NodeSstWriter::create(def, options, batch);
  if (!w) return std::unexpected(w.error());
  for (auto& r : rows) TRY(w->push_row(std::move(r)));
  return std::move(*w).finish();
}

// Label ids are positions in this list: 0 is Person, 1 City, 2 Tag and 3 Admin.
LabelDict dict() { return LabelDict::from_names({"Person", "City", "Tag", "Admin"}); }

TEST(NodeSstSchema, row_group_rows_parse_strictly) {
  struct Case {
    std::optional<std::string> value;
    uint64_t rows;
  };
  // Text that is not an optional plus sign and digits forming a positive number falls back to
  // 131072, without trimming spaces. The 20-digit case exceeds the largest uint64,
  // 18446744073709551615, and takes the fallback too instead of wrapping or being clamped. An
  // unset variable and an empty one give the same result.
  const Case cases[] = {{std::nullopt, 131072},
                        {"0", 131072},
                        {"-5", 131072},
                        {" 100", 131072},
                        {"+", 131072},
                        {"1e6", 131072},
                        {"", 131072},
                        {"\xff", 131072},
                        {"+4096", 4096},
                        {"99999999999999999999", 131072},
                        {"7", 7}};
  for (const auto& c : cases) {
    // Each case gets a fresh environment map, so the unset case cannot see a value from another
    // one.
    MapEnv env;
    if (c.value) env.set(std::string(kEnvNodeSstRowGroupRows), *c.value);
    EXPECT_EQ(node_sst_row_group_rows(env), c.rows) << c.value.value_or("<unset>");
  }
}

TEST(NodeSstSchema, names_columns_and_objects) {
  const std::vector<PropertyDef> props = {prop("age", DataType::of(DataTypeKind::Int32)),
                                          prop("emb", DataType::float_vector(3))};
  auto schema = node_sst_arrow_schema(props);
  // Six fixed columns plus one for each of the two properties. Typed columns sit after the four
  // leading ones (node_id, tombstone, lsn, __labels), so the first property is field 4, and the
  // overflow and schema version columns follow the last property.
  ASSERT_EQ(schema->num_fields(), 8);
  EXPECT_EQ(schema->field(4)->name(), "prop_age");
  EXPECT_EQ(schema->field(5)->type()->ToString(), "fixed_size_list<item: float not null>[3]");
  EXPECT_EQ(schema->field(6)->name(), "__overflow_json");
  EXPECT_EQ(
      node_sst_arrow_schema({})->ToString(),
      "node_id: fixed_size_binary[16] not null\ntombstone: bool not null\nlsn: uint64 not "
      "null\n__labels: list<item: uint32> not null\n__overflow_json: string\n__schema_version: "
      "uint64 not null");
  const Uuid id = *Uuid::parse("0190c8e2-1111-7000-8000-0000000000aa");
  EXPECT_EQ(node_sst_object_name(id), "0190c8e2-1111-7000-8000-0000000000aa-nodes.parquet");
  // The optional tag goes between the "-nodes" part and the extension.
  EXPECT_EQ(node_sst_object_name(id, "L1-3"),
            "0190c8e2-1111-7000-8000-0000000000aa-nodes-L1-3.parquet");
  // Four id bytes in hex, followed by a UTF-8 ellipsis (e2 80 a6).
  EXPECT_EQ(short_node_id_hex(node(1)), "10000000\xe2\x80\xa6");
}

TEST(NodeSstWriter, flush_sst_keeps_every_property_in_overflow_json) {
  ValueMap props;
  props.emplace("b", Value::i64(1));
  props.emplace("a", Value::str("x"));
  // The definition declares no properties, so a and b both land in the overflow JSON. The lsns 11,
  // 12 and 13 and the versions 4, 5 and the tombstone's 0 give the minima and maxima checked
  // below.
  auto out = write(
      LabelDef{}, {upsert(1, props, {3, 3, 1}, 11, 4), upsert(2, {}, {}, 12, 5), tombstone(3, 13)});
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->row_count, 3u);
  EXPECT_EQ(out->tombstone_count, 1u);
  EXPECT_EQ(out->min_node_id, node(1));
  EXPECT_EQ(out->max_node_id, node(3));
  EXPECT_EQ(out->min_lsn, 11u);
  EXPECT_EQ(out->max_lsn, 13u);
  EXPECT_EQ(out->min_schema_version, 0u);  // the tombstone's
  EXPECT_EQ(out->max_schema_version, 5u);
  EXPECT_TRUE(out->property_stats.empty());
  EXPECT_FALSE(out->bloom.has_value());  // a small file

  auto meta = open_node_sst_metadata(out->file, {});
  ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
  EXPECT_EQ((*meta)->arrow_schema()->num_fields(), 6);
  auto batches = read_node_sst_batches(**meta, out->file);
  ASSERT_TRUE(batches.has_value());
  ASSERT_EQ(batches->size(), 1u);
  const auto& b = *(*batches)[0];
  const auto& overflow =
      static_cast<const arrow::StringArray&>(*b.GetColumnByName("__overflow_json"));
  EXPECT_EQ(overflow.GetString(0), R"({"a":"x","b":1})");
  // A node with no properties gets a null overflow cell, not an empty JSON object, and so does the
  // tombstone.
  EXPECT_TRUE(overflow.IsNull(1));
  EXPECT_TRUE(overflow.IsNull(2));
  const auto& labels = static_cast<const arrow::ListArray&>(*b.GetColumnByName("__labels"));
  // The label list is stored as given, repeats included, so ids 3, 3, 1 take three entries; the
  // single-row read below returns each name once, sorted by name and not by id.
  EXPECT_EQ(labels.value_length(0), 3);
  // The label column is declared not null, so a tombstone holds an empty list instead of a null.
  EXPECT_TRUE(labels.IsValid(2));
  EXPECT_EQ(labels.value_length(2), 0);
  const auto& versions =
      static_cast<const arrow::UInt64Array&>(*b.GetColumnByName("__schema_version"));
  EXPECT_EQ(versions.Value(2), 0u);

  auto row = read_node_from_sst(out->file, node(1), {}, "", dict());
  ASSERT_TRUE(row.has_value()) << row.error().to_string();
  EXPECT_EQ(row->state, SstNodeRow::State::Node);
  EXPECT_EQ(D(row->properties), D(props));
  EXPECT_EQ(row->labels, (std::vector<std::string>{"City", "Admin"}[0] == "City"
                              ? std::vector<std::string>{"Admin", "City"}
                              : std::vector<std::string>{}));
  EXPECT_EQ(row->lsn, 11u);
  EXPECT_EQ(row->schema_version, 4u);
  auto tomb = read_node_from_sst(out->file, node(3), {}, "", dict());
  EXPECT_EQ(tomb->state, SstNodeRow::State::Tombstone);
  EXPECT_EQ(tomb->lsn, 13u);
  // A stored row without label ids takes the label name passed in by the caller.
  auto bare = read_node_from_sst(out->file, node(2), {}, "Person", dict());
  EXPECT_EQ(bare->labels, std::vector<std::string>{"Person"});
  EXPECT_TRUE(bare->properties.empty());
}

TEST(NodeSstWriter, rows_must_ascend_within_and_across_batches) {
  struct Case {
    std::vector<uint64_t> ids;
    uint64_t batch;
    std::string message;
  };
  // The last argument of the message is the row's position within its batch, not within the file.
  // With batch size 100 the second 2 is at position 2. With batch size 2 the first batch holds 1
  // and 2, so the repeat is at position 0 of the next one, and catching it requires the writer to
  // remember the last id of the previous batch. Equal ids fail just as descending ones do.
  const Case cases[] = {
      {{1, 2, 2}, 100, fill(wm::kNotSorted, {"10000000\xe2\x80\xa6", "10000000\xe2\x80\xa6", "2"})},
      {{1, 2, 2}, 2, fill(wm::kNotSorted, {"10000000\xe2\x80\xa6", "10000000\xe2\x80\xa6", "0"})},
      {{5, 3}, 100, fill(wm::kNotSorted, {"10000000\xe2\x80\xa6", "10000000\xe2\x80\xa6", "1"})},
  };
  for (const auto& c : cases) {
    std::vector<PendingNodeRow> rows;
    for (uint64_t i : c.ids) rows.push_back(tombstone(i));
    auto out = write(LabelDef{}, rows, {}, c.batch);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), c.message);
  }
}

TEST(NodeSstWriter, invalid_property_names_fail_before_any_file) {
  // These cover an engine column name, the double underscore prefix, the prop_ prefix of typed
  // columns, and an empty name. create() itself rejects them, so no writer exists that could take
  // rows.
  for (const char* bad : {"lsn", "__x", "prop_y", ""}) {
    auto w = NodeSstWriter::create(
        LabelDef{"Person", {prop(bad, DataType::of(DataTypeKind::Int64))}}, {}, 1);
    ASSERT_FALSE(w.has_value()) << bad;
    EXPECT_EQ(w.error().kind(), StorageErrorKind::Invariant);
    EXPECT_EQ(w.error().message().rfind(
                  fill("label 'Person' contains invalid property '{}': ", {bad}), 0),
              0u)
        << w.error().message();
  }
}

TEST(NodeSstWriter, converts_typed_cells_or_names_the_mismatch) {
  struct Case {
    DataType type;
    Value value;
    std::string error;  // empty: stored
  };
  const auto k = [](DataTypeKind kind) { return DataType::of(kind); };
  // Several cases sit at the edges: 2147483647 is the largest int32 and 2147483648 the first value
  // beyond it; 1e38 fits a float32, whose maximum is about 3.4e38, and 1e39 does not; 2^40 days
  // does not fit the int32 of a Date32. A Float64 column refuses an integer, while date and
  // timestamp columns accept one. The vector messages give the supplied length first and the
  // declared one second.
  const Case cases[] = {
      {k(DataTypeKind::Int32), Value::i64(2147483647), ""},
      {k(DataTypeKind::Int32), Value::i64(-2147483648LL), ""},
      {k(DataTypeKind::Int32), Value::i64(2147483648LL),
       fill(wm::kInt32Range, {"p", "2147483648"})},
      {k(DataTypeKind::Float32), Value::f64(1e38), ""},
      {k(DataTypeKind::Float32), Value::f64(1e39), fill(wm::kFloat32Overflow, {"p", "1e+39"})},
      {k(DataTypeKind::Float64), Value::i64(3),
       fill(wm::kTypeMismatch, {"p", "I64(3)", "Float64"})},
      {k(DataTypeKind::Date32), Value::date(-3), ""},
      {k(DataTypeKind::Date32), Value::i64(19000), ""},
      {k(DataTypeKind::Date32), Value::i64(1LL << 40),
       fill(wm::kDateRange, {"p", dec(int64_t{1} << 40)})},
      {k(DataTypeKind::TimestampMicrosUtc), Value::date_time(-7), ""},
      {k(DataTypeKind::TimestampMicrosUtc), Value::i64(7), ""},
      {k(DataTypeKind::Utf8), Value::bytes({1}),
       fill(wm::kTypeMismatch, {"p", Value::bytes({1}).debug_string(), "Utf8"})},
      {DataType::float_vector(2), Value::vec({1.0f, 2.0f, 3.0f}),
       fill(wm::kFloatVectorDim, {"p", "3", "2"})},
      {DataType::int8_vector(3), Value::vec({1.0f, 2.0f, 3.0f, 4.0f}),
       fill(wm::kVectorForInt8Dim, {"p", "4", "3"})},
      {DataType::int8_vector(3), Value::vec_i8(VecI8{{1, 2}, 0.5f}),
       fill(wm::kInt8VectorDim, {"p", "2", "3"})},
      {k(DataTypeKind::Json), Value::list({Value::i64(1), Value::str("a")}), ""},
  };
  for (const auto& c : cases) {
    ValueMap props;
    props.emplace("p", c.value);
    auto out = write(LabelDef{"L", {prop("p", c.type)}}, {upsert(1, props)});
    if (c.error.empty()) {
      ASSERT_TRUE(out.has_value()) << c.value.debug_string() << ": " << out.error().to_string();
      auto row = read_node_from_sst(out->file, node(1), std::vector<PropertyDef>{prop("p", c.type)},
                                    "", dict());
      ASSERT_TRUE(row.has_value()) << row.error().to_string();
      ASSERT_EQ(row->properties.count("p"), 1u) << c.value.debug_string();
      const Value& got = row->properties.at("p");
      // Values can come back in the column's own kind: I64(7) in a timestamp column reads as a
      // date-time, I64(19000) in a date column as a date, and 1e38 as the nearest float32 widened
      // to double. So the expected value is built per type.
      switch (c.type.kind) {
        case DataTypeKind::Int32:
        case DataTypeKind::Float64:
        case DataTypeKind::Json:
        case DataTypeKind::TimestampMicrosUtc:
          if (c.value.kind() == ValueKind::I64 && c.type.kind == DataTypeKind::TimestampMicrosUtc)
            EXPECT_EQ(D(got), D(Value::date_time(c.value.as_i64())));
          else
            EXPECT_EQ(D(got), D(c.value));
          break;
        case DataTypeKind::Float32:
          EXPECT_EQ(D(got), D(Value::f64(static_cast<float>(c.value.as_f64()))));
          break;
        case DataTypeKind::Date32:
          EXPECT_EQ(D(got),
                    D(c.value.kind() == ValueKind::Date ? c.value
                                                        : Value::date(int32_t(c.value.as_i64()))));
          break;
        default:
          break;
      }
    } else {
      ASSERT_FALSE(out.has_value()) << c.value.debug_string();
      EXPECT_EQ(out.error().message(), c.error);
    }
  }
}

TEST(NodeSstWriter, quantizes_a_float_vector_into_an_int8_vector_cell) {
  ValueMap props;
  props.emplace("v", Value::vec({0.6f, -2.0f, 0.25f}));
  const std::vector<PropertyDef> defs = {prop("v", DataType::int8_vector(3))};
  auto out = write(LabelDef{"L", defs}, {upsert(1, props)});
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  auto meta = open_node_sst_metadata(out->file, defs);
  auto batches = read_node_sst_batches(**meta, out->file);
  const auto& cells =
      static_cast<const arrow::FixedSizeBinaryArray&>(*(*batches)[0]->GetColumnByName("prop_v"));
  ASSERT_EQ(cells.byte_width(), 7);
  // The cell is 4 bytes of float scale followed by one signed byte per element, 7 bytes for dim 3.
  // The scale is the largest magnitude over 127, here 2/127 = 0.01575: 0.6 / 0.01575 = 38.1 gives
  // 38, -2.0 gives -127, and 0.25 / 0.01575 = 15.9 rounds to 16. memcpy is used because the cell
  // bytes need not be aligned for a float.
  float scale;
  std::memcpy(&scale, cells.GetValue(0), 4);
  EXPECT_EQ(scale, 2.0f / 127.0f);
  EXPECT_EQ(static_cast<int8_t>(cells.GetValue(0)[4]), 38);
  EXPECT_EQ(static_cast<int8_t>(cells.GetValue(0)[5]), -127);
  EXPECT_EQ(static_cast<int8_t>(cells.GetValue(0)[6]), 16);
  // Read with a declared dim of 2 the cell width disagrees.
  auto wrong = property_value_from_array(cells, 0, DataType::int8_vector(2));
  ASSERT_FALSE(wrong.has_value());
  // Dim 2 needs 4 + 2 = 6 bytes, while the cell has 7.
  EXPECT_EQ(wrong.error().message(), fill(rm::kInt8Width, {"6", "7"}));
}

TEST(NodeSstWriter, declared_nulls_stay_out_of_overflow_and_vectors_round_trip) {
  const std::vector<PropertyDef> defs = {prop("name", DataType::of(DataTypeKind::Utf8)),
                                         prop("emb", DataType::float_vector(2)),
                                         prop("bin", DataType::of(DataTypeKind::Binary)),
                                         prop("big", DataType::of(DataTypeKind::LargeUtf8))};
  ValueMap a;
  // A declared property set to null is missing both from the row read back and from the overflow
  // JSON, just as if it had not been given.
  a.emplace("name", Value::null());
  a.emplace("emb", Value::vec({1.5f, -2.5f}));
  a.emplace("bin", Value::bytes({0, 255}));
  a.emplace("big", Value::str("large"));
  a.emplace("extra", Value::date(5));
  ValueMap b;  // every declared property absent: nulls, including the vector
  auto out = write(LabelDef{"L", defs}, {upsert(1, a), upsert(2, b)});
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  auto row = read_node_from_sst(out->file, node(1), defs, "", dict());
  ASSERT_TRUE(row.has_value()) << row.error().to_string();
  EXPECT_EQ(row->properties.count("name"), 0u);
  EXPECT_EQ(D(row->properties.at("emb")), D(Value::vec({1.5f, -2.5f})));
  EXPECT_EQ(D(row->properties.at("bin")), D(Value::bytes({0, 255})));
  EXPECT_EQ(D(row->properties.at("big")), D(Value::str("large")));
  EXPECT_EQ(D(row->properties.at("extra")), D(Value::date(5)));
  auto meta = open_node_sst_metadata(out->file, defs);
  auto batches = read_node_sst_batches(**meta, out->file);
  const auto& overflow =
      static_cast<const arrow::StringArray&>(*(*batches)[0]->GetColumnByName("__overflow_json"));
  // The undeclared property is the one entry here. A date is wrapped in an object with a $date
  // key, so that it reads back as a date and not as the number 5.
  EXPECT_EQ(overflow.GetString(0), R"({"extra":{"$date":5}})");
  auto empty = read_node_from_sst(out->file, node(2), defs, "", dict());
  EXPECT_TRUE(empty->properties.empty());
}

TEST(NodeSstWriter, an_empty_writer_still_produces_a_valid_file) {
  const std::vector<PropertyDef> defs = {prop("age", DataType::of(DataTypeKind::Int64))};
  auto out = write(LabelDef{"L", defs}, {});
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  // With no rows the bounds hold zero values, the file has no row groups, and a declared column
  // still gets a statistics entry, with a null count of 0 and no minimum, maximum or sketch.
  EXPECT_EQ(out->row_count, 0u);
  EXPECT_EQ(out->min_node_id, NodeId());
  EXPECT_EQ(out->max_lsn, 0u);
  EXPECT_EQ(out->max_schema_version, 0u);
  ASSERT_EQ(out->property_stats.size(), 1u);
  EXPECT_EQ(out->property_stats[0], (PropertyColumnStats{"prop_age", 0, {}, {}, {}}));
  auto meta = open_node_sst_metadata(out->file, defs);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ((*meta)->num_row_groups(), 0);
}

TEST(NodeSstWriter, batch_size_zero_writes_each_row_alone) {
  NodeSstWriterOptions options;
  options.row_group_rows = 1000;
  // A batch size of 0 must neither stall the writer nor drop rows: the three tombstones are all
  // counted.
  auto out = write(LabelDef{}, {tombstone(1), tombstone(2), tombstone(3)}, options, 0);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->row_count, 3u);
}

TEST(NodeSstWriter, statistics_come_from_the_footer_and_sketches_from_the_rows) {
  const std::vector<PropertyDef> defs = {
      prop("n", DataType::of(DataTypeKind::Int64)), prop("never", DataType::of(DataTypeKind::Utf8)),
      prop("q", DataType::int8_vector(2)), prop("s", DataType::of(DataTypeKind::Utf8))};
  // Row groups of 2 split n into 5, 7 and 3, 9. The group bounds 5..7 and 3..9 must merge to 3..9,
  // so taking just the first group's would fail. s holds zeta once and alpha three times, which
  // gives 2 distinct values.
  const int64_t values[] = {5, 7, 3, 9};
  std::vector<PendingNodeRow> rows;
  for (int i = 0; i < 4; ++i) {
    ValueMap p;
    p.emplace("n", Value::i64(values[i]));
    // Rows 0 and 2 carry q, so two of its four cells are null.
    if (i % 2 == 0) p.emplace("q", Value::vec_i8(VecI8{{1, 2}, 1.0f}));
    p.emplace("s", Value::str(i == 0 ? "zeta" : "alpha"));
    rows.push_back(upsert(i + 1, p));
  }
  NodeSstWriterOptions options;
  options.row_group_rows = 2;
  auto out = write(LabelDef{"L", defs}, rows, options);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  auto meta = open_node_sst_metadata(out->file, defs);
  EXPECT_EQ((*meta)->num_row_groups(), 2);
  ASSERT_EQ(out->property_stats.size(), 4u);
  const auto& n = out->property_stats[0];
  EXPECT_EQ(n.name, "prop_n");
  EXPECT_EQ(n.null_count, 0u);
  // in_place_index picks the variant alternative by position: 2 is the int64 one and 5, used
  // further down, the string one. A bound stored under another alternative would not compare
  // equal.
  EXPECT_EQ(n.min, (StatScalar{StatScalar::Value(std::in_place_index<2>, int64_t{3})}));
  EXPECT_EQ(n.max, (StatScalar{StatScalar::Value(std::in_place_index<2>, int64_t{9})}));
  ASSERT_TRUE(n.ndv_estimate.has_value());
  EXPECT_EQ(HllSketch::decode(*n.ndv_estimate)->estimate(), 4u);
  const auto& never = out->property_stats[1];
  EXPECT_EQ(never.null_count, 4u);
  // A column without a single value has no minimum, maximum or sketch; its null count equals the
  // row count.
  EXPECT_FALSE(never.min || never.max || never.ndv_estimate);
  const auto& q = out->property_stats[2];
  EXPECT_EQ(q.null_count, 2u);
  // An int8 vector column reports its nulls but no bounds or sketch, even though two of its cells
  // have values.
  EXPECT_FALSE(q.min || q.max || q.ndv_estimate);
  const auto& s = out->property_stats[3];
  EXPECT_EQ(s.min, (StatScalar{StatScalar::Value(std::in_place_index<5>, std::string("alpha"))}));
  EXPECT_EQ(s.max, (StatScalar{StatScalar::Value(std::in_place_index<5>, std::string("zeta"))}));
  EXPECT_EQ(HllSketch::decode(*s.ndv_estimate)->estimate(), 2u);
}

std::string random_text(std::mt19937_64& rng, size_t n) {
  static const char hex[] = "0123456789abcdef";
  std::string s(n, ' ');
  for (auto& c : s) c = hex[rng() % 16];
  return s;
}

TEST(NodeSstWriter, keeps_the_bloom_filter_only_for_files_of_256_kib_or_more) {
  // A fixed seed gives the same texts on every run, so the file size does not vary between runs.
  std::mt19937_64 rng(3);
  std::vector<PendingNodeRow> rows;
  for (uint64_t i = 0; i < 20000; ++i) {
    ValueMap p;
    // Random hex keeps the file large even under compression: a character carries 4 bits, so 20000
    // strings of 40 characters need about 400000 bytes however tightly packed, which is above the
    // 262144 bytes of 256 KiB.
    p.emplace("r", Value::str(random_text(rng, 40)));
    rows.push_back(upsert(i, p));
  }
  auto out = write(LabelDef{}, rows);
  ASSERT_TRUE(out.has_value());
  ASSERT_GE(out->file.size(), kNodeSstBloomMinFileBytes);
  ASSERT_TRUE(out->bloom.has_value());
  EXPECT_EQ(out->bloom->key_count(), 20000u);
  // write() passes 20000 as the expected key count, and the filter has the block count computed
  // for that many keys.
  EXPECT_EQ(out->bloom->block_count(), BloomFilter::block_count_for(20000, 10));
  // A Bloom filter can give false positives but not false negatives, so each written id must
  // answer true; every 97th id is sampled.
  for (uint64_t i = 0; i < 20000; i += 97) EXPECT_TRUE(out->bloom->might_contain(node(i).bytes()));
}

// ---- reads ----

struct Fixture {
  std::vector<PropertyDef> defs;
  NodeSstOutput out;
  NodeSstMetadataPtr meta;
};

// 10 rows in row groups of 3: ids 10, 20, ..., 100; prop "age" typed, "nick"
// only in the overflow column.
Fixture fixture() {
  Fixture f;
  f.defs = {prop("age", DataType::of(DataTypeKind::Int64))};
  std::vector<PendingNodeRow> rows;
  for (uint64_t i = 1; i <= 10; ++i) {
    ValueMap p;
    p.emplace("age", Value::i64(int64_t(i)));
    p.emplace("nick", Value::str("n" + std::to_string(i)));
    // The lsns run from 101 to 110, and label id 0 is Person.
    rows.push_back(upsert(i * 10, p, {0}, 100 + i));
  }
  NodeSstWriterOptions options;
  // Ten rows in groups of 3 give the id ranges 10-30, 40-60 and 70-90, and a last group with 100
  // alone. The pruning and splitting tests depend on this layout.
  options.row_group_rows = 3;
  auto out = write(LabelDef{"Person", f.defs}, rows, options);
  EXPECT_TRUE(out.has_value());
  f.out = std::move(*out);
  f.meta = *open_node_sst_metadata(f.out.file, f.defs);
  return f;
}

std::vector<uint64_t> id_numbers(const RecordBatchList& batches) {
  std::vector<uint64_t> out;
  for (const auto& b : batches) {
    const auto& ids =
        static_cast<const arrow::FixedSizeBinaryArray&>(*b->GetColumnByName("node_id"));
    // Reads just the last byte of the id, which is enough for numbers up to 255; the fixture used
    // with it stops at 100.
    for (int64_t i = 0; i < ids.length(); ++i) out.push_back(ids.GetValue(i)[15]);
  }
  return out;
}

TEST(NodeSstReader, schema_check_names_the_first_differing_field) {
  auto f = fixture();
  auto other = f.defs;
  other[0].data_type = DataType::of(DataTypeKind::Int32);
  auto r = open_node_sst_metadata(f.out.file, other);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Corrupted);
  EXPECT_EQ(r.error().path_text(), "<in-memory>");
  // The message gives the file's field first and the expected one second.
  EXPECT_EQ(r.error().detail(), fill(rm::kColumnMismatch, {"prop_age: int64", "prop_age: int32"}));
  auto count = open_node_sst_metadata(f.out.file, {});
  ASSERT_FALSE(count.has_value());
  // Without definitions six columns are expected against the file's seven, and the counts are
  // reported, not a field.
  EXPECT_EQ(count.error().detail(), fill(rm::kColumnCount, {"7", "6"}));
}

TEST(NodeSstReader, nullability_alone_makes_a_column_mismatch) {
  // A file with the right names whose node_id column is nullable.
  auto schema = node_sst_arrow_schema({});
  auto fields = schema->fields();
  // The nullable flag of node_id is the one thing changed in the schema.
  fields[0] = fields[0]->WithNullable(true);
  auto altered = arrow::schema(fields);
  arrow::FixedSizeBinaryBuilder ids(arrow::fixed_size_binary(16));
  ASSERT_TRUE(ids.Append(node(1).bytes().data()).ok());
  std::vector<std::shared_ptr<arrow::Array>> cols;
  cols.push_back(*ids.Finish());
  auto batch = build_node_sst_batch(schema, {}, std::vector<PendingNodeRow>{tombstone(1)});
  ASSERT_TRUE(batch.has_value());
  // The columns come from the regular batch builder and are paired with the altered schema, so
  // names, types and values match what that builder makes. store_schema() keeps the Arrow schema
  // in the file. The error expected below prints both fields with the same type, so the missing
  // "not null" is the whole difference.
  auto table = arrow::Table::FromRecordBatches(
      altered, {arrow::RecordBatch::Make(altered, 1, (*batch)->columns())});
  ASSERT_TRUE(table.ok());
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  ASSERT_TRUE(
      parquet::arrow::WriteTable(**table, arrow::default_memory_pool(), sink, 10,
                                 parquet::default_writer_properties(),
                                 parquet::ArrowWriterProperties::Builder().store_schema()->build())
          .ok());
  auto buffer = sink->Finish().ValueOrDie();
  auto bytes = SharedBytes::copy_of(std::span<const uint8_t>(buffer->data(), buffer->size()));
  auto r = open_node_sst_metadata(bytes, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().detail(),
            fill(rm::kColumnMismatch,
                 {"node_id: fixed_size_binary[16]", "node_id: fixed_size_binary[16] not null"}));
}

TEST(NodeSstReader, prunes_row_groups_by_node_id_statistics) {
  auto f = fixture();
  ASSERT_EQ(f.meta->num_row_groups(), 4);
  auto groups = [&](std::vector<uint64_t> ids) {
    std::vector<NodeId> n;
    for (uint64_t i : ids) n.push_back(node(i));
    return *row_groups_for_node_ids(*f.meta, n);
  };
  // The groups cover 10-30, 40-60, 70-90 and 100. An id is matched against these ranges: 5 and 200
  // lie outside them, and 35 falls in the gap between groups 0 and 1, so {35, 40, 100} gives
  // groups 1 and 3.
  EXPECT_EQ(groups({5}), std::vector<int>{});
  EXPECT_EQ(groups({200}), std::vector<int>{});
  EXPECT_EQ(groups({}), std::vector<int>{});
  EXPECT_EQ(groups({10}), std::vector<int>{0});
  EXPECT_EQ(groups({35, 40, 100}), (std::vector<int>{1, 3}));
  EXPECT_EQ(groups({15}), std::vector<int>{0});  // bracketed though absent
  // An id that no group covers gives a successful result with the state NotFound, not an error.
  auto missing = read_node_from_sst(f.out.file, node(5), f.defs, "", dict());
  EXPECT_EQ(missing->state, SstNodeRow::State::NotFound);
  auto found = read_node_from_sst(f.out.file, node(70), f.defs, "", dict());
  EXPECT_EQ(D(found->properties.at("age")), D(Value::i64(7)));
  EXPECT_EQ(D(found->properties.at("nick")), D(Value::str("n7")));
  EXPECT_EQ(found->labels, std::vector<std::string>{"Person"});
}

TEST(NodeSstReader, reads_rows_by_ordinal_once_in_order) {
  auto f = fixture();
  auto sel = row_selection_for_ordinals(10, {5, 5, 2, 3, 9});
  ASSERT_TRUE(sel.has_value());
  // The flag is true for a skip. Sorted and without the repeat, the ordinals are 2, 3, 5 and 9:
  // skip 0-1, take 2-3, skip 4, take 5, skip 6-8, take 9. The lengths add up to the 10 rows.
  EXPECT_EQ(*sel, (std::vector<RowSelector>{
                      {2, true}, {2, false}, {1, true}, {1, false}, {3, true}, {1, false}}));
  auto rows = read_node_sst_rows_by_ordinal(*f.meta, f.out.file, {5, 5, 2});
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  // Ordinals count from 0, so 2 and 5 are the rows with ids 30 and 60.
  EXPECT_EQ(id_numbers(*rows), (std::vector<uint64_t>{30, 60}));
  // Rows run from ordinal 0 to 9, so 10 is the first one out of range.
  auto beyond = read_node_sst_rows_by_ordinal(*f.meta, f.out.file, {10});
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message(), rm::kOrdinalBeyond);
}

// A footer whose row counts claim 2^40 rows (file and row group alike): the
// ordinal read must answer with an error, not size anything by that count.
TEST(NodeSstReader, footer_claiming_huge_row_counts_fails_ordinal_reads_cleanly) {
  std::vector<PropertyDef> defs = {prop("age", DataType::of(DataTypeKind::Int64))};
  std::vector<PendingNodeRow> rows;
  for (uint64_t i = 1; i <= 77; ++i)
    rows.push_back(upsert(i, ValueMap{{"age", Value::i64(1)}}, {0}, i));
  auto out = write(LabelDef{"Person", defs}, rows, NodeSstWriterOptions{});
  ASSERT_TRUE(out.has_value());
  std::vector<uint8_t> file(out->file.data(), out->file.data() + out->file.size());
  // Thrift compact form of an i64 field one id after the previous one,
  // holding 77: header 0x16, zigzag varint 0x9a 0x01. Replace every such
  // count in the footer by 2^40 (zigzag 2^41) and fix the footer length.
  const size_t n = file.size();
  // A Parquet file ends with a 4-byte little-endian footer length and the magic PAR1, so the
  // footer stops 8 bytes before the end. With the 4-byte magic at the start, that makes at least
  // 12 bytes.
  ASSERT_GE(n, 12u);
  const uint32_t footer_len = testing::le32(file, n - 8);
  const size_t footer_at = n - 8 - footer_len;
  const std::vector<uint8_t> from = {0x16, 0x9a, 0x01};
  // The varint for 2^41 takes 6 bytes: five with an empty payload and the continuation bit cover
  // bits 0 to 34, and 0x40 sets bit 6 of the next group, 35 + 6 = 41. A replacement therefore
  // makes the footer 4 bytes longer.
  const std::vector<uint8_t> to = {0x16, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40};
  std::vector<uint8_t> footer(file.begin() + footer_at, file.end() - 8);
  int replaced = 0;
  for (size_t i = 0; i + from.size() <= footer.size();) {
    if (std::equal(from.begin(), from.end(), footer.begin() + i)) {
      footer.erase(footer.begin() + i, footer.begin() + i + from.size());
      footer.insert(footer.begin() + i, to.begin(), to.end());
      // Resume after the inserted bytes, so that they are not searched again.
      i += to.size();
      ++replaced;
    } else {
      ++i;
    }
  }
  ASSERT_GE(replaced, 2);  // the file's and the row group's row counts
  std::vector<uint8_t> patched(file.begin(), file.begin() + footer_at);
  patched.insert(patched.end(), footer.begin(), footer.end());
  // The length is taken from the grown footer; with the old one a reader would look for the
  // footer's start in the wrong place.
  const uint32_t len = static_cast<uint32_t>(footer.size());
  for (int b = 0; b < 4; ++b) patched.push_back(static_cast<uint8_t>(len >> (8 * b)));
  patched.insert(patched.end(), {'P', 'A', 'R', '1'});
  const SharedBytes bytes = SharedBytes::copy_of(std::span<const uint8_t>(patched));
  auto meta = decode_node_sst_metadata(bytes);
  ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
  // Decoding the metadata alone accepts the claimed count, so the error has to come from the row
  // reads that follow.
  ASSERT_EQ((*meta)->num_rows(), 1ull << 40);
  // Ordinals 0 and 76 exist in the data, and 2^40 - 1 is the last one the footer claims. All three
  // lie within the claimed count, so a range check against it would let them through.
  for (std::vector<uint64_t> ordinals : {std::vector<uint64_t>{0}, {76}, {(1ull << 40) - 1}}) {
    auto r = read_node_sst_rows_by_ordinal(**meta, bytes, ordinals);
    EXPECT_FALSE(r.has_value());
  }
}

TEST(NodeSstReader, sparse_read_returns_only_wanted_ids) {
  auto f = fixture();
  const std::vector<NodeId> ids = {node(100), node(20), node(25), node(30)};
  auto rows = read_node_sst_sparse_batch(*f.meta, f.out.file, ids);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  // The order of the ids in the request does not matter: rows come back in file order. 25 lies
  // within the range of the first group but has no row, so it adds nothing.
  EXPECT_EQ(id_numbers(*rows), (std::vector<uint64_t>{20, 30, 100}));
  const NodeIdSparsePredicate pred(ids);
  arrow::StringBuilder text;
  ASSERT_TRUE(text.Append("x").ok());
  // A batch whose one column is text, not a 16-byte id, makes the predicate return an error
  // instead of a mask.
  auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("s", arrow::utf8())}), 1,
                                        {*text.Finish()});
  auto r = pred.evaluate(*batch);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), rm::kSparseType);
}

// 400 rows in row groups of 150 whose data pages hold 8 rows each: typed
// columns with nulls, a vector column, one or two labels, tombstones and
// overflow values, so that every kind of column is cut into many pages.
struct PagedFixture {
  std::vector<PropertyDef> defs;
  NodeSstOutput out;
  NodeSstMetadataPtr meta;
};

PagedFixture paged_fixture() {
  PagedFixture f;
  f.defs = {prop("age", DataType::of(DataTypeKind::Int64)),
            prop("name", DataType::of(DataTypeKind::Utf8)), prop("emb", DataType::float_vector(2))};
  std::vector<PendingNodeRow> rows;
  for (uint64_t i = 1; i <= 400; ++i) {
    // Ids 37, 74 and so on up to 370 are tombstones, 10 in all.
    if (i % 37 == 0) {
      rows.push_back(tombstone(i, 1000 + i));
      continue;
    }
    ValueMap p;
    // The divisors 5, 3 and 7 differ, so missing values in age, emb and the overflow column fall
    // on different rows. If one column slipped against another, the row text would show it.
    if (i % 5 != 0) p.emplace("age", Value::i64(int64_t(i)));
    p.emplace("name", Value::str("name-" + std::to_string(i)));
    if (i % 3 == 0) p.emplace("emb", Value::vec({float(i), -float(i)}));
    if (i % 7 == 0) p.emplace("nick", Value::str("n" + std::to_string(i)));
    rows.push_back(
        upsert(i, p, i % 2 ? std::vector<uint32_t>{0} : std::vector<uint32_t>{0, 2}, 1000 + i));
  }
  NodeSstWriterOptions options;
  options.row_group_rows = 150;
  // A limit of 1 byte is exceeded as soon as it is checked, and the Parquet writer checks it after
  // each write batch, so a batch of 8 ends a page.
  options.data_page_size_limit = 1;
  options.write_batch_size = 8;
  auto out = write(LabelDef{"Person", f.defs}, rows, options);
  EXPECT_TRUE(out.has_value());
  f.out = std::move(*out);
  f.meta = *open_node_sst_metadata(f.out.file, f.defs);
  return f;
}

// The rows of `batches` as text, one line per row, every column shown.
std::vector<std::string> row_texts(const RecordBatchList& batches) {
  // Each cell is printed with its column name, nulls included, so two reads match when their
  // columns, column order and values agree. Where the batches begin and end does not show.
  std::vector<std::string> out;
  for (const auto& b : batches)
    for (int64_t r = 0; r < b->num_rows(); ++r) {
      std::string line;
      for (int c = 0; c < b->num_columns(); ++c)
        line += b->schema()->field(c)->name() + "=" +
                b->column(c)->GetScalar(r).ValueOrDie()->ToString() + ";";
      out.push_back(std::move(line));
    }
  return out;
}

// The same rows picked out of a read of every row.
std::vector<std::string> expected_rows(const PagedFixture& f, std::vector<uint64_t> ordinals,
                                       const NodeSstProjection& projection) {
  // The full read does not choose rows by ordinal or id, which makes it a reference for the reads
  // that do. The ordinals are sorted and stripped of repeats because those reads return a row once
  // and in file order: {399, 3, 200, 3} gives rows 3, 200 and 399.
  const auto all = row_texts(*read_node_sst_batches(*f.meta, f.out.file, projection));
  std::sort(ordinals.begin(), ordinals.end());
  ordinals.erase(std::unique(ordinals.begin(), ordinals.end()), ordinals.end());
  std::vector<std::string> out;
  for (uint64_t o : ordinals) out.push_back(all.at(o));
  return out;
}

TEST(NodeSstReader, ordinal_and_sparse_reads_of_paged_files_match_a_full_read) {
  const auto f = paged_fixture();
  ASSERT_EQ(f.meta->num_row_groups(), 3);
  const NodeSstProjection every;
  // name has a typed column, so this projection leaves out the age, vector and overflow columns,
  // and both kinds of read also run with fewer columns.
  const auto projected =
      node_sst_projection_mask(*f.meta, f.defs, {}, std::vector<std::string>{"name"});
  std::vector<uint64_t> all_rows(400);
  std::iota(all_rows.begin(), all_rows.end(), 0);
  struct Case {
    const char* what;
    std::vector<uint64_t> ordinals;
  };
  // Pages of 8 put rows 6-7 and 8-9 on different pages; groups of 150 put 148-149 and 150-151 in
  // different groups. Row 36 in the scattered case is id 37, a tombstone. In the case with one row
  // per page, the offsets within group 1 are 1, 10, 18 and so on up to 58, one on each of its
  // first eight pages.
  const Case cases[] = {
      {"first row", {0}},
      {"last row", {399}},
      {"a run across a page boundary", {6, 7, 8, 9}},
      {"a run across a row-group boundary", {148, 149, 150, 151}},
      {"scattered, repeated, unordered", {399, 3, 200, 3, 77, 149, 36, 300}},
      {"one row per page of a group", {151, 160, 168, 176, 184, 192, 200, 208}},
      {"every row", all_rows},
  };
  for (const auto& c : cases) {
    for (const auto* projection : {&every, &projected}) {
      auto got = read_node_sst_rows_by_ordinal(*f.meta, f.out.file, c.ordinals, *projection);
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().to_string();
      EXPECT_EQ(row_texts(*got), expected_rows(f, c.ordinals, *projection)) << c.what;

      // The same rows asked for by id (row r holds id r + 1).
      std::vector<NodeId> ids;
      for (uint64_t o : c.ordinals) ids.push_back(node(o + 1));
      auto sparse = read_node_sst_sparse_batch(*f.meta, f.out.file, ids, std::nullopt, *projection);
      ASSERT_TRUE(sparse.has_value()) << c.what << ": " << sparse.error().to_string();
      EXPECT_EQ(row_texts(*sparse), expected_rows(f, c.ordinals, *projection)) << c.what;
    }
  }
}

// Columns arrive in decoded batches of 64Ki rows whose ends differ from
// column to column (their pages differ); a run of wanted rows across such an
// end must come back whole and aligned.
TEST(NodeSstReader, runs_across_decoded_batch_ends_stay_aligned) {
  const std::vector<PropertyDef> defs = {prop("name", DataType::of(DataTypeKind::Utf8))};
  std::vector<PendingNodeRow> rows;
  for (uint64_t i = 0; i < 100000; ++i) {
    ValueMap p;
    if (i % 3 != 0) p.emplace("name", Value::str(std::string(i % 50, 'x') + std::to_string(i)));
    // Name lengths and nulls vary with i, and a row has one or two labels, so the columns fill
    // their pages at different rows. The lsn equals the row's ordinal, which the last check uses.
    rows.push_back(upsert(i, p, i % 2 ? std::vector<uint32_t>{0} : std::vector<uint32_t>{1, 2}, i));
  }
  NodeSstWriterOptions options;
  // A single row group puts the batch end near row 65536 inside a group, where no group border can
  // hide it.
  options.row_group_rows = 100000;
  auto out = write(LabelDef{"L", defs}, rows, options);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  const auto meta = *open_node_sst_metadata(out->file, defs);
  // One row every 4096 keeps every page before the run, so the run sits
  // where the first decoded batch of each column ends.
  std::vector<uint64_t> ordinals;
  // This adds 0, 4096 and so on up to 61440, 16 rows; the run after it covers 65530 to 65544, 15
  // rows on both sides of 65536.
  for (uint64_t o = 0; o < 65530; o += 4096) ordinals.push_back(o);
  for (uint64_t o = 65530; o < 65545; ++o) ordinals.push_back(o);
  auto got = read_node_sst_rows_by_ordinal(*meta, out->file, ordinals);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  std::sort(ordinals.begin(), ordinals.end());
  std::vector<std::string> want;
  for (uint64_t o : ordinals) {
    // A read of one row cannot straddle a batch end, so these reads give the reference for the
    // longer one.
    auto one = read_node_sst_rows_by_ordinal(*meta, out->file, {o});
    ASSERT_TRUE(one.has_value()) << one.error().to_string();
    for (auto& line : row_texts(*one)) want.push_back(std::move(line));
  }
  EXPECT_EQ(row_texts(*got), want);
  ASSERT_EQ(want.size(), ordinals.size());
  // Index 16 is the first row after the 16 spaced ones, which ties the result to a known ordinal
  // and not just to another read.
  EXPECT_NE(want[16].find("lsn=65530;"), std::string::npos) << want[16];
}

// The offset of the first byte after the header of the `page`-th data page
// of `leaf` in row group `rg`. The header's first three fields are its type
// and its two sizes (thrift compact i32s); the body is the last
// compressed-size bytes of the page.
size_t page_body_at(const SharedBytes& file, int rg, int leaf, size_t page) {
  auto reader = parquet::ParquetFileReader::Open(reader_over(file));
  auto index = reader->GetPageIndexReader()->RowGroup(rg)->GetOffsetIndex(leaf);
  const auto& loc = index->page_locations().at(page);
  const uint8_t* p = file.data() + loc.offset;
  int64_t field = 0;
  for (int f = 0; f < 3; ++f) {
    // A thrift compact field header holds the type in its low four bits; the pointer moves on to
    // the value.
    EXPECT_EQ(*p++ & 0x0f, 5);  // i32
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      // A varint has seven payload bits per byte, lowest first, and ends at a byte without the top
      // bit.
      v |= uint64_t(*p & 0x7f) << shift;
      if ((*p++ & 0x80) == 0) break;
    }
    // Undoes zigzag, in which 2 stands for 1 and 1 for -1. Each round overwrites field, so after
    // the third it holds the compressed size of the body.
    field = static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
  }
  // The size in the page location counts header and body, so the page's end minus the body size is
  // the start of the body, and the rest of the header need not be parsed.
  return static_cast<size_t>(loc.offset + loc.compressed_page_size - field);
}

// A page that holds no wanted row is never decoded: damage to one makes no
// difference to reads of rows elsewhere, only to reads of its own rows.
TEST(NodeSstReader, reads_by_ordinal_and_id_leave_pages_without_wanted_rows_undecoded) {
  const auto f = paged_fixture();
  int lsn_leaf = -1;
  // The field index can serve as the leaf index because lsn and the columns before it are not
  // nested.
  for (int i = 0; i < f.meta->arrow_schema()->num_fields(); ++i)
    if (f.meta->arrow_schema()->field(i)->name() == "lsn") lsn_leaf = i;
  ASSERT_GE(lsn_leaf, 0);
  // Rows 16..23 of group 0, the third page of its lsn column: dictionary
  // indices without levels, whose first byte is their bit width.
  const size_t at = page_body_at(f.out.file, 0, lsn_leaf, 2);
  std::vector<uint8_t> damaged(f.out.file.data(), f.out.file.data() + f.out.file.size());
  // Parquet allows bit widths up to 32 for dictionary indices, so a byte in that range agrees with
  // page_body_at() having found the body, and 0x7f, which is 127, cannot be a width.
  ASSERT_LE(damaged.at(at), 32);
  damaged[at] = 0x7f;
  const auto bytes = SharedBytes::copy_of(std::span<const uint8_t>(damaged));
  const auto meta = *open_node_sst_metadata(bytes, f.defs);

  // Rows 15 and 24 are the direct neighbours of the damaged page, 149 and 150 meet at a group
  // border, and 399 is the last row of the file.
  const std::vector<uint64_t> elsewhere = {0, 15, 24, 149, 150, 399};
  auto rows = read_node_sst_rows_by_ordinal(*meta, bytes, elsewhere);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  // The expected rows are read from the undamaged fixture.
  EXPECT_EQ(row_texts(*rows), expected_rows(f, elsewhere, {}));
  std::vector<NodeId> ids;
  for (uint64_t o : elsewhere) ids.push_back(node(o + 1));
  auto sparse = read_node_sst_sparse_batch(*meta, bytes, ids);
  ASSERT_TRUE(sparse.has_value()) << sparse.error().to_string();
  EXPECT_EQ(row_texts(*sparse), expected_rows(f, elsewhere, {}));

  // The damage is real: a row of that page cannot be read.
  EXPECT_FALSE(read_node_sst_rows_by_ordinal(*meta, bytes, {20}).has_value());
  EXPECT_FALSE(read_node_sst_sparse_batch(*meta, bytes, std::vector<NodeId>{node(21)}).has_value());
}

TEST(NodeSstReader, projection_keeps_overflow_when_a_name_has_no_typed_column) {
  auto f = fixture();
  auto names = [&](const NodeSstProjection& p) {
    std::set<std::string> out;
    auto batches = read_node_sst_batches(*f.meta, f.out.file, p);
    for (const auto& field : (*batches)[0]->schema()->fields()) out.insert(field->name());
    return out;
  };
  // These five columns come back in each of the three projections below, though none of them is
  // asked for.
  const std::set<std::string> engine = {"node_id", "tombstone", "lsn", "__schema_version",
                                        "__labels"};
  auto typed_only = node_sst_projection_mask(*f.meta, f.defs, {}, std::vector<std::string>{"age"});
  auto expect = engine;
  expect.insert("prop_age");
  EXPECT_EQ(names(typed_only), expect);
  // nick has no typed column, so its value can only be in the overflow JSON, which therefore has
  // to be read.
  auto overflow_kept =
      node_sst_projection_mask(*f.meta, f.defs, {}, std::vector<std::string>{"nick"});
  expect = engine;
  expect.insert("__overflow_json");
  EXPECT_EQ(names(overflow_kept), expect);
  const std::vector<PropertyPredicate> preds = {
      PropertyPredicate::compare("nick", PredicateKind::Eq, PredicateScalar::utf8("n1"))};
  auto predicated =
      node_sst_projection_mask(*f.meta, f.defs, preds, std::vector<std::string>{"age"});
  // expect still holds the overflow column from the case above. Asking for age alone would drop
  // that column, but the predicate on nick needs it.
  expect.insert("prop_age");
  EXPECT_EQ(names(predicated), expect);
  // Without a list of wanted names the projection keeps every column.
  EXPECT_TRUE(node_sst_projection_mask(*f.meta, f.defs, {}, std::nullopt).all);
}

TEST(NodeSstReader, overflow_values_replace_typed_ones) {
  const std::vector<PropertyDef> defs = {prop("age", DataType::of(DataTypeKind::Int64))};
  auto batch = build_node_sst_batch(node_sst_arrow_schema(defs), {}, {});
  // Write with no declared properties, read declaring none; then patch: a
  // row whose overflow repeats a typed name, built by hand.
  arrow::FixedSizeBinaryBuilder ids(arrow::fixed_size_binary(16));
  ASSERT_TRUE(ids.Append(node(1).bytes().data()).ok());
  arrow::BooleanBuilder tomb;
  ASSERT_TRUE(tomb.Append(false).ok());
  arrow::UInt64Builder lsn, version;
  ASSERT_TRUE(lsn.Append(1).ok());
  ASSERT_TRUE(version.Append(2).ok());
  arrow::ListBuilder labels(arrow::default_memory_pool(), std::make_shared<arrow::UInt32Builder>(),
                            arrow::list(arrow::field("item", arrow::uint32(), true)));
  // Append() without values adds an empty list, so the label below comes from the Person argument.
  ASSERT_TRUE(labels.Append().ok());
  arrow::Int64Builder age;
  ASSERT_TRUE(age.Append(5).ok());
  arrow::StringBuilder overflow;
  ASSERT_TRUE(overflow.Append(R"({"age":"five"})").ok());
  // The arrays have to follow the schema's field order by hand, since RecordBatch::Make does not
  // check them against it.
  auto b = arrow::RecordBatch::Make(node_sst_arrow_schema(defs), 1,
                                    {*ids.Finish(), *tomb.Finish(), *lsn.Finish(), *labels.Finish(),
                                     *age.Finish(), *overflow.Finish(), *version.Finish()});
  auto row = decode_node_row({b}, node(1), defs, "Person", dict());
  ASSERT_TRUE(row.has_value()) << row.error().to_string();
  // The text from the overflow replaces the typed 5 and keeps its own kind, although the property
  // is declared as Int64.
  EXPECT_EQ(D(row->properties.at("age")), D(Value::str("five")));
  EXPECT_EQ(row->labels, std::vector<std::string>{"Person"});
  EXPECT_EQ(row->schema_version, 2u);
}

TEST(NodeSstReader, decode_row_groups_checked_splits_by_declared_counts) {
  auto f = fixture();
  const std::vector<int> all = {0, 1, 2, 3};
  auto batches = read_node_sst_row_groups(*f.meta, f.out.file, all);
  ASSERT_TRUE(batches.has_value());
  // The metadata declares 3, 3, 3 and 1 rows, and the split goes by these counts. Ten rows for
  // groups 0 and 1, which declare 6, are too many; six rows for all four groups, which declare 10,
  // are too few. Both mismatches are errors, so rows cannot be assigned to the wrong group.
  auto split = decode_row_groups_checked(all, *f.meta, *batches);
  ASSERT_TRUE(split.has_value());
  ASSERT_EQ(split->size(), 4u);
  EXPECT_EQ(id_numbers((*split)[3]), std::vector<uint64_t>{100});
  const std::vector<int> fewer = {0, 1};
  EXPECT_EQ(decode_row_groups_checked(fewer, *f.meta, *batches).error().message(),
            rm::kSplitTooMany);
  auto first = read_node_sst_row_groups(*f.meta, f.out.file, fewer);
  EXPECT_EQ(decode_row_groups_checked(all, *f.meta, *first).error().message(), rm::kSplitTooFew);
}

TEST(NodeSstReader, cell_decoding_names_the_expected_array) {
  // One int64 array is offered for each type in the table, and the refusal must name the array
  // type that was expected. The last check shows that the same array is accepted for Int64.
  arrow::Int64Builder b;
  ASSERT_TRUE(b.Append(1).ok());
  auto a = *b.Finish();
  struct Case {
    DataType type;
    std::string_view message;
  };
  const Case cases[] = {
      {DataType::of(DataTypeKind::Bool), rm::kExpectedBoolean},
      {DataType::of(DataTypeKind::Int32), rm::kExpectedInt32},
      {DataType::of(DataTypeKind::Float32), rm::kExpectedFloat32},
      {DataType::of(DataTypeKind::Utf8), rm::kExpectedString},
      {DataType::of(DataTypeKind::LargeUtf8), rm::kExpectedLargeString},
      {DataType::of(DataTypeKind::Binary), rm::kExpectedBinary},
      {DataType::of(DataTypeKind::Date32), rm::kExpectedDate32},
      {DataType::of(DataTypeKind::TimestampMicrosUtc), rm::kExpectedTimestamp},
      {DataType::float_vector(2), rm::kExpectedFixedSizeList},
      {DataType::int8_vector(2), rm::kExpectedFixedSizeBinary},
      {DataType::of(DataTypeKind::Json), rm::kExpectedJsonString},
  };
  for (const auto& c : cases) {
    auto r = property_value_from_array(*a, 0, c.type);
    ASSERT_FALSE(r.has_value()) << c.type.name();
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(D(**property_value_from_array(*a, 0, DataType::of(DataTypeKind::Int64))),
            D(Value::i64(1)));
}

TEST(NodeSstReader, corrupt_files_fail_cleanly) {
  auto f = fixture();
  const auto good = f.out.file.to_vector();
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  auto edit = [&](auto fn) {
    auto b = good;
    fn(b);
    return b;
  };
  // The footer length is the little-endian number in the four bytes before the magic, so 0x7F in
  // the sixth byte from the end makes it at least 127 * 65536 = 8323072 bytes, far beyond this
  // ten-row file. The other cases lose or change the closing magic, or have no bytes at all.
  const Case cases[] = {
      {"empty", {}},
      {"truncated footer", std::vector<uint8_t>(good.begin(), good.end() - 10)},
      {"wrong magic", edit([](auto& b) { b[b.size() - 1] = 'X'; })},
      {"footer length beyond file", edit([](auto& b) { b[b.size() - 6] = 0x7F; })},
      {"half the file", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2)},
  };
  for (const auto& c : cases) {
    auto bytes = SharedBytes::copy_of(std::span<const uint8_t>(c.bytes.data(), c.bytes.size()));
    auto r = open_node_sst_metadata(bytes, f.defs);
    ASSERT_FALSE(r.has_value()) << c.name;
    // rfind with position 0 tests for a prefix, so the wording after it is left open.
    EXPECT_EQ(r.error().message().rfind("parquet open: ", 0), 0u) << c.name;
  }
  // Damage inside a data page: the footer opens, the read fails or the data
  // differs, but nothing crashes.
  auto damaged = good;
  for (size_t i = 100; i < 400; ++i) damaged[i] ^= 0x5A;
  auto bytes = SharedBytes::copy_of(std::span<const uint8_t>(damaged.data(), damaged.size()));
  auto meta = open_node_sst_metadata(bytes, f.defs);
  // Either outcome passes, so the result is dropped; the calls just have to return.
  if (meta) (void)read_node_sst_batches(**meta, bytes);
}

// One flipped byte in any data page fails every read that decodes the page
// as a damaged object: the writer stores each page's CRC and every read
// checks it, so the damage never decodes into other rows or ids.
TEST(NodeSstReader, a_damaged_data_page_fails_each_read_as_corrupted) {
  auto f = fixture();
  const auto good = f.out.file.to_vector();
  ASSERT_TRUE(read_node_sst_batches(*f.meta, f.out.file).has_value());
  // The buffer points into good without copying it, so good must stay alive and unchanged while
  // this reader is in use; the loop damages copies.
  auto file = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(
      std::make_shared<arrow::Buffer>(good.data(), static_cast<int64_t>(good.size()))));
  auto index = file->GetPageIndexReader();
  ASSERT_NE(index, nullptr);
  int pages = 0;
  for (int rg = 0; rg < file->metadata()->num_row_groups(); ++rg) {
    const auto group = file->metadata()->RowGroup(rg);
    // The ids of this row group, by their row ordinals.
    std::vector<uint64_t> ordinals;
    uint64_t first = 0;
    for (int g = 0; g < rg; ++g) first += static_cast<uint64_t>(f.meta->row_group_rows(g));
    // Asking for every row of the group means that each of its pages has to be decoded, whichever
    // one is damaged.
    for (uint64_t r = 0; r < f.meta->row_group_rows(rg); ++r) ordinals.push_back(first + r);
    // This is the first id of the group: group 1 starts at ordinal 3, which is id 40.
    const NodeId id = node((first + 1) * 10);
    auto group_index = index->RowGroup(rg);
    ASSERT_NE(group_index, nullptr);
    for (int col = 0; col < group->num_columns(); ++col) {
      auto offsets = group_index->GetOffsetIndex(col);
      ASSERT_NE(offsets, nullptr) << col;
      for (const auto& page : offsets->page_locations()) {
        SCOPED_TRACE("row group " + std::to_string(rg) + " column " + std::to_string(col));
        ++pages;
        // Starting again from the good bytes keeps the damage to one page at a time.
        auto damaged = good;
        // The page's last byte lies in its body, past the header.
        const int64_t last = page.offset + page.compressed_page_size - 1;
        ASSERT_GT(last, 0);
        ASSERT_LT(static_cast<uint64_t>(last), damaged.size());
        damaged[static_cast<size_t>(last)] ^= 0x01;
        auto bytes = SharedBytes::copy_of(std::span<const uint8_t>(damaged.data(), damaged.size()));
        auto meta = open_node_sst_metadata(bytes, f.defs);
        // The flipped byte lies outside the footer, so the open succeeds and the error has to come
        // from the reads.
        ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
        auto whole = read_node_sst_batches(**meta, bytes);
        ASSERT_FALSE(whole.has_value());
        EXPECT_EQ(whole.error().kind(), StorageErrorKind::Corrupted) << whole.error().to_string();
        auto by_ordinal = read_node_sst_rows_by_ordinal(**meta, bytes, ordinals);
        ASSERT_FALSE(by_ordinal.has_value());
        EXPECT_EQ(by_ordinal.error().kind(), StorageErrorKind::Corrupted);
        auto one = read_node_from_sst(bytes, id, f.defs, "", dict());
        ASSERT_FALSE(one.has_value());
        EXPECT_EQ(one.error().kind(), StorageErrorKind::Corrupted) << one.error().to_string();
      }
    }
  }
  // Four row groups with seven columns have at least one page per column, 28 in all. The count
  // also catches a loop that visited no pages.
  EXPECT_GE(pages, 4 * 7);
}

// Writes a node SST with typed columns to TAVRIN_TEST_NODE_SST_OUT for the
// Python test that reads it with pyarrow.
TEST(NodeSstFile, writes_a_file_for_pyarrow) {
  // Without the variable the file is still built and checked in memory; only saving it is skipped.
  const char* path = std::getenv("TAVRIN_TEST_NODE_SST_OUT");
  const std::vector<PropertyDef> defs = {
      prop("name", DataType::of(DataTypeKind::Utf8)),
      prop("age", DataType::of(DataTypeKind::Int32)),
      prop("score", DataType::of(DataTypeKind::Float64)),
      prop("born", DataType::of(DataTypeKind::Date32)),
      prop("seen", DataType::of(DataTypeKind::TimestampMicrosUtc)),
      prop("emb", DataType::float_vector(2)),
      prop("q", DataType::int8_vector(2)),
      prop("doc", DataType::of(DataTypeKind::Json))};
  std::vector<PendingNodeRow> rows;
  for (uint64_t i = 0; i < 1000; ++i) {
    // Ids 99, 199 and so on up to 999 are tombstones, so row 500, read back below, is a node.
    if (i % 100 == 99) {
      rows.push_back(tombstone(i, 5000 + i));
      continue;
    }
    ValueMap p;
    p.emplace("name", Value::str("n" + std::to_string(i)));
    p.emplace("age", Value::i64(int64_t(i % 90)));
    p.emplace("score", Value::f64(double(i) / 4));
    p.emplace("born", Value::date(int32_t(i)));
    p.emplace("seen", Value::date_time(int64_t(i) * 1000000));
    p.emplace("emb", Value::vec({float(i), -float(i)}));
    // Floats given to an int8 vector column are quantized: the largest magnitude is 1, so the
    // scale is 1/127 and the bytes are 127 and -127, as checked below.
    p.emplace("q", Value::vec({1.0f, -1.0f}));
    p.emplace("doc", Value::map(ValueMap{{"k", Value::i64(int64_t(i))}}));
    // other is not declared, so it goes to the overflow JSON and the file also has values in that
    // column.
    p.emplace("other", Value::boolean(i % 2 == 0));
    rows.push_back(upsert(i, p, {0, 2}, 5000 + i, 3));
  }
  NodeSstWriterOptions options;
  // 1000 rows in groups of 256 give groups of 256, 256, 256 and 232 rows.
  options.row_group_rows = 256;
  auto out = write(LabelDef{"Person", defs}, rows, options);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  auto meta = open_node_sst_metadata(out->file, defs);
  ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
  EXPECT_EQ((*meta)->num_row_groups(), 4);
  auto row = read_node_from_sst(out->file, node(500), defs, "", dict());
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(D(row->properties.at("doc")), D(Value::map(ValueMap{{"k", Value::i64(500)}})));
  EXPECT_EQ(D(row->properties.at("q")), D(Value::vec_i8(VecI8{{127, -127}, 1.0f / 127.0f})));
  EXPECT_EQ(row->labels, (std::vector<std::string>{"Person", "Tag"}));
  if (path != nullptr) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(out->file.data()),
               static_cast<std::streamsize>(out->file.size()));
    ASSERT_TRUE(file.good());
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
