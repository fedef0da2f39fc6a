/*
 * Exercises the Parquet bulk loader end to end: Arrow arrays are built in memory, written to a
 * scratch file, loaded through a writer session over an in-memory object store, and the outcome is
 * read back from that session. The usual path is id_column or from_json, then write_parquet, then
 * load_parquet_nodes or load_parquet_edges on a Fixture's session. Tests then look at staged rows,
 * committed rows, log sequence numbers and WAL bytes. Row i normally carries node(i), so an
 * expected record can be found from its row number. Expected errors are built from the loader's
 * own message templates.
 */
#include "storage/parquet_loader/parquet_loader.h"

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/json/from_string.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>

#include "core/text_format.h"
#include "core/value_json.h"
#include "core/write_record.h"
#include "core/xxh3.h"
#include "storage/object_store/memory_store.h"
#include "storage/object_store/paths.h"
#include "storage/wal/wal_segment.h"
#include "support/scratch_dir.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::ScratchDir;

// The first half is fixed, so ids differ only in `i` and can be recomputed anywhere from a row
// number.
NodeId node(uint64_t i) { return NodeId::from_halves(0xabc, i); }

std::shared_ptr<arrow::Array> from_json(const std::shared_ptr<arrow::DataType>& type,
                                        const std::string& json) {
  // A malformed literal is a mistake in the test itself: the expectation logs the type and JSON
  // first, because ValueOrDie then aborts the process.
  auto a = arrow::json::ArrayFromJSONString(type, json);
  EXPECT_TRUE(a.ok()) << a.status().ToString() << " for " << type->ToString() << " " << json;
  return a.ValueOrDie();
}

// FixedSizeBinary(16) ids node(first + i); `nulls` lists the rows left null.
std::shared_ptr<arrow::Array> id_column(int64_t rows, uint64_t first = 0,
                                        std::vector<int64_t> nulls = {}) {
  // A null row still uses up its id, so row r always stands for node(first + r). With id_column(7,
  // 0, {5}), row 5 is null and row 6 is node(6).
  arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(16));
  for (int64_t r = 0; r < rows; ++r) {
    if (std::find(nulls.begin(), nulls.end(), r) != nulls.end()) {
      EXPECT_TRUE(b.AppendNull().ok());
    } else {
      EXPECT_TRUE(b.Append(node(first + static_cast<uint64_t>(r)).bytes().data()).ok());
    }
  }
  return b.Finish().ValueOrDie();
}

// Columns are kept in a vector rather than a map because several tests depend on column order and
// on two columns sharing one name.
struct Column {
  std::string name;
  std::shared_ptr<arrow::Array> array;
};

// Writes the columns to a Parquet file with the Arrow schema stored, so the
// reader gets back exactly the types written.
void write_parquet(
    const std::string& path, const std::vector<Column>& columns, int64_t row_group = 1 << 20,
    std::shared_ptr<parquet::WriterProperties> writer = parquet::default_writer_properties()) {
  // `row_group` is the largest number of rows per group; the default of 1 << 20 keeps the files
  // written with it in a single group. The ASSERTs here return from this helper only, so the
  // calling test carries on after a failed write.
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const auto& c : columns) {
    fields.push_back(arrow::field(c.name, c.array->type()));
    arrays.push_back(c.array);
  }
  // The row count comes from the first column, so all columns passed in must have the same length.
  int64_t rows = columns.empty() ? 0 : columns[0].array->length();
  auto table = arrow::Table::Make(arrow::schema(fields), arrays, rows);
  auto sink = arrow::io::FileOutputStream::Open(path).ValueOrDie();
  // Without the stored schema, Arrow would read large_utf8 back as utf8 and a fixed-size list as a
  // plain list, and those conversions would not be tested.
  auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, row_group,
                                         writer, arrow_props)
                  .ok());
  ASSERT_TRUE(sink->Close().ok());
}

// Tests name the fault and its arguments and take the wording from the loader's table, so
// rewording a message does not break them, while a wrong fault or argument does.
std::string text(ParquetLoadFault f, std::initializer_list<std::string_view> args) {
  return fill(parquet_load_text(f), args);
}

// Members are initialised in declaration order, and that order matters: `path` uses `dir`, and
// `session` calls open(), which reads `ns`. The store belongs to `ns`, so committed data outlives
// a session and open() can be called again to recover it.
struct Fixture {
  ScratchDir dir;
  std::string path = (dir / "in.parquet").string();
  NamespaceHandle ns{NamespaceLocation{"root", "ns"}, std::make_shared<InMemoryObjectStore>()};
  std::unique_ptr<WriterSession> session = open();

  std::unique_ptr<WriterSession> open() {
    auto s = WriterSession::open(ns, WriterSessionOptions{});
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return std::move(*s);
  }

  // The node record staged or committed for `id` (staged writes win).
  std::optional<NodeWriteRecord> node_record(const NodeId& id) {
    // The staged view comes first, so a staged write hides a committed one for the same id. The
    // record is decoded into an owned copy, so the result does not depend on the view staying
    // alive.
    for (ReadView v : {session->staged_view(), session->read_view()}) {
      if (const MemEntry* e = v->lookup(MemKey::node(id))) {
        auto r = NodeWriteRecord::deserialize(e->value.record().view());
        EXPECT_TRUE(r.has_value());
        return *r;
      }
    }
    return std::nullopt;
  }
  // Unlike node_record, the caller passes the view, which lets a test check committed state alone.
  // An absent edge gives nullopt, whereas a record that does not decode fails the test.
  std::optional<EdgeWriteRecord> edge_record(const ReadView& v, std::string type, const NodeId& src,
                                             const NodeId& dst) {
    const MemEntry* e = v->lookup(MemKey::edge(std::move(type), src, dst));
    if (!e) return std::nullopt;
    auto r = EdgeWriteRecord::deserialize(e->value.record().view());
    EXPECT_TRUE(r.has_value());
    return *r;
  }
};

// A fault of the input, never an engine invariant: a file that cannot be
// opened is an io error, a file that is not what the loader needs a
// failed precondition.
void expect_input_fault(const StorageResult<ParquetLoadStats>& r, const std::string& message,
                        StorageErrorKind kind = StorageErrorKind::Precondition) {
  // This must be an ASSERT: it leaves the helper before error() is called on a result that holds a
  // value. Below, any kind other than Io is expected to print with the "precondition failed: "
  // prefix.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), kind);
  EXPECT_EQ(r.error().message(), message);
  EXPECT_EQ(r.error().to_string(),
            (kind == StorageErrorKind::Io ? "io error: " : "precondition failed: ") + message);
}

void expect_unopened(const StorageResult<ParquetLoadStats>& r, const std::string& message) {
  expect_input_fault(r, message, StorageErrorKind::Io);
}

// ---- conversion ----

struct ConversionCase {
  std::shared_ptr<arrow::DataType> type;
  std::string cell;  // JSON of one cell
  Value expected;
};

TEST(ParquetLoaderConversion, each_supported_type_converts_and_nulls_add_no_property) {
  // Signed types use their minimum and unsigned ones their maximum, so a wrong width or sign shows
  // up: 4294967295 passed through a signed 32-bit integer would come out as -1. The float32 case
  // expects the double nearest to nothing but 1.1f itself, which is not 1.1. The microsecond
  // timestamps keep their raw count, with or without a time zone, and the binary cell has a zero
  // byte in the middle to catch handling as a C string.
  const ConversionCase cases[] = {
      {arrow::boolean(), "true", Value::boolean(true)},
      {arrow::int8(), "-128", Value::i64(-128)},
      {arrow::int16(), "-32768", Value::i64(-32768)},
      {arrow::int32(), "-2147483648", Value::i64(-2147483648LL)},
      {arrow::int64(), "-9223372036854775808", Value::i64(INT64_MIN)},
      {arrow::uint8(), "255", Value::i64(255)},
      {arrow::uint16(), "65535", Value::i64(65535)},
      {arrow::uint32(), "4294967295", Value::i64(4294967295LL)},
      {arrow::float32(), "1.1", Value::f64(static_cast<double>(1.1f))},
      {arrow::float64(), "-2.5e300", Value::f64(-2.5e300)},
      {arrow::timestamp(arrow::TimeUnit::MICRO), "1700000000123456", Value::i64(1700000000123456)},
      {arrow::timestamp(arrow::TimeUnit::MICRO, "Europe/Paris"), "-1", Value::i64(-1)},
      {arrow::date32(), "19000", Value::i64(19000)},
      {arrow::binary(), "\"a\\u0000b\"", Value::bytes({'a', 0, 'b'})},
      {arrow::large_binary(), "\"xyz\"", Value::bytes({'x', 'y', 'z'})},
      {arrow::utf8(), "\"h\\u00e9llo\"", Value::str("h\xc3\xa9llo")},
      {arrow::large_utf8(), "\"\"", Value::str("")},
      {arrow::fixed_size_list(arrow::float32(), 3), "[1.5, -2, 0.25]",
       Value::vec({1.5f, -2.0f, 0.25f})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type->ToString());
    Fixture f;
    // Row 0 holds the cell under test and row 1 a null of the same type, so one file covers both
    // the conversion and the absence of a property.
    write_parquet(f.path,
                  {{"node_id", id_column(2)}, {"p", from_json(c.type, "[" + c.cell + ", null]")}});
    auto r = load_parquet_nodes(*f.session, "L", f.path);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->rows, 2u);
    auto first = f.node_record(node(0));
    ASSERT_TRUE(first);
    // The count is asserted before at(), which would throw on a missing key.
    ASSERT_EQ(first->properties.count("p"), 1u);
    EXPECT_EQ(first->properties.at("p").debug_string(), c.expected.debug_string());
    auto second = f.node_record(node(1));
    ASSERT_TRUE(second);
    // A null cell leaves the key out altogether instead of storing a null value, and the record is
    // still written.
    EXPECT_TRUE(second->properties.empty());
    EXPECT_EQ(second->schema_version, 1u);
  }
}

TEST(ParquetLoaderConversion, vector_with_null_element_takes_stored_component) {
  Fixture f;
  // The null sits inside a non-null list, so the vector must keep its length of 2 and the 4 must
  // stay at index 1. The component under the null is deliberately not compared.
  write_parquet(f.path,
                {{"node_id", id_column(1)},
                 {"v", from_json(arrow::fixed_size_list(arrow::float32(), 2), "[[null, 4]]")}});
  ASSERT_TRUE(load_parquet_nodes(*f.session, "L", f.path).has_value());
  auto rec = f.node_record(node(0));
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->properties.at("v").as_vec().size(), 2u);
  EXPECT_EQ(rec->properties.at("v").as_vec()[1], 4.0f);
}

TEST(ParquetLoaderConversion, later_duplicate_column_wins_unless_null_and_lsn_case_matters) {
  Fixture f;
  // In row 0 the second "x" overwrites 1 with "later", even though the type differs. In row 1 the
  // second "x" is null, so the 2 from the first one stands. "LSN" is an ordinary property because
  // reserved names are matched by exact case.
  write_parquet(f.path, {{"node_id", id_column(2)},
                         {"x", from_json(arrow::int64(), "[1, 2]")},
                         {"x", from_json(arrow::utf8(), "[\"later\", null]")},
                         {"LSN", from_json(arrow::int64(), "[7, 8]")}});
  ASSERT_TRUE(load_parquet_nodes(*f.session, "L", f.path).has_value());
  EXPECT_EQ(f.node_record(node(0))->properties.at("x").debug_string(),
            Value::str("later").debug_string());
  EXPECT_EQ(f.node_record(node(1))->properties.at("x").as_i64(), 2);
  EXPECT_EQ(f.node_record(node(1))->properties.at("LSN").as_i64(), 8);
}

struct UnsupportedCase {
  std::string name;
  std::shared_ptr<arrow::DataType> type;
  std::string cell;
  std::string message;
};

TEST(ParquetLoaderConversion, unsupported_type_fails_at_first_non_null_cell) {
  auto ts_ms = arrow::timestamp(arrow::TimeUnit::MILLI);
  // The second "node_id" column is treated as a property, since the first one of that name serves
  // as the identifier, so its fixed-size binary type is refused. Fixed-size lists have a fault of
  // their own that names the element type rather than the list type.
  const UnsupportedCase cases[] = {
      {"u", arrow::uint64(), "1", text(ParquetLoadFault::UnsupportedType, {"u", "uint64"})},
      {"h", arrow::float16(), "1.0", text(ParquetLoadFault::UnsupportedType, {"h", "halffloat"})},
      {"t", ts_ms, "5", text(ParquetLoadFault::UnsupportedType, {"t", "timestamp[ms]"})},
      {"node_id", arrow::fixed_size_binary(16), "\"0123456789abcdef\"",
       text(ParquetLoadFault::UnsupportedType, {"node_id", "fixed_size_binary[16]"})},
      // Parquet names the list element "element" on the way back.
      {"l", arrow::list(arrow::int32()), "[1]",
       text(ParquetLoadFault::UnsupportedType, {"l", "list<element: int32>"})},
      {"s", arrow::struct_({arrow::field("a", arrow::int32())}), "{\"a\": 1}",
       text(ParquetLoadFault::UnsupportedType, {"s", "struct<a: int32>"})},
      {"fl", arrow::fixed_size_list(arrow::int32(), 2), "[1, 2]",
       text(ParquetLoadFault::VecElementNotFloat32, {"fl", "int32"})},
      {"f64l", arrow::fixed_size_list(arrow::float64(), 1), "[1]",
       text(ParquetLoadFault::VecElementNotFloat32, {"f64l", "double"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type->ToString());
    Fixture f;
    // The offending cell is in row 2, behind two nulls, which shows that the type is judged when a
    // value is met and not when the schema is read.
    write_parquet(f.path, {{"node_id", id_column(3)},
                           {c.name, from_json(c.type, "[null, null, " + c.cell + "]")}});
    expect_input_fault(load_parquet_nodes(*f.session, "L", f.path), c.message);
    // Rows before the offending cell stay staged; the failing row is not.
    EXPECT_EQ(f.session->staged_count(), 2u);
    EXPECT_FALSE(f.node_record(node(2)));
  }
}

// Rows are converted in name order, but the failing cell is the first in
// schema order, as a column-by-column conversion meets it.
TEST(ParquetLoaderConversion, first_unsupported_column_in_schema_order_names_the_failure) {
  Fixture f;
  // The earlier row decides first: row 1 has a value in "a" while "z" is still null there, so "a"
  // is named although "z" precedes it in the schema. Only row 0 is staged.
  write_parquet(f.path, {{"node_id", id_column(3)},
                         {"m", from_json(arrow::int64(), "[1, 2, 3]")},
                         {"z", from_json(arrow::uint64(), "[null, null, 5]")},
                         {"a", from_json(arrow::float16(), "[null, 1.0, 2.0]")}});
  expect_input_fault(load_parquet_nodes(*f.session, "L", f.path),
                     text(ParquetLoadFault::UnsupportedType, {"a", "halffloat"}));
  EXPECT_EQ(f.session->staged_count(), 1u);

  Fixture g;
  // Here both columns fail in row 1, so schema order breaks the tie and "z" is named, although "a"
  // sorts first by name.
  write_parquet(g.path, {{"node_id", id_column(2)},
                         {"z", from_json(arrow::uint64(), "[null, 5]")},
                         {"a", from_json(arrow::float16(), "[null, 2.0]")}});
  expect_input_fault(load_parquet_nodes(*g.session, "L", g.path),
                     text(ParquetLoadFault::UnsupportedType, {"z", "uint64"}));
  EXPECT_EQ(g.session->staged_count(), 1u);
}

TEST(ParquetLoaderConversion, all_null_unsupported_column_loads_without_property) {
  Fixture f;
  // With no value to convert, the unsupported type never matters, and the column leaves no trace
  // in the records.
  write_parquet(
      f.path, {{"node_id", id_column(3)}, {"u", from_json(arrow::uint64(), "[null, null, null]")}});
  auto r = load_parquet_nodes(*f.session, "L", f.path);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->rows, 3u);
  EXPECT_TRUE(f.node_record(node(2))->properties.empty());
}

TEST(ParquetLoaderConversion, unstorable_value_is_refused_without_consuming_an_lsn) {
  Fixture f;
  // The vector type is supported, but a NaN component is not storable, so row 0 goes in and row 1
  // is refused. The error kind is Core rather than Precondition because the value itself is
  // rejected, not the shape of the file.
  write_parquet(f.path,
                {{"node_id", id_column(2)},
                 {"v", from_json(arrow::fixed_size_list(arrow::float32(), 1), "[[1], [NaN]]")}});
  uint64_t before = f.session->next_lsn();
  auto r = load_parquet_nodes(*f.session, "L", f.path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Core);
  EXPECT_EQ(f.session->staged_count(), 1u);
  // Only row 0 took a sequence number. A number spent on the refused row would leave a gap before
  // the next write.
  EXPECT_EQ(f.session->next_lsn(), before + 1);
}

// ---- identifier and schema errors ----

TEST(ParquetLoaderErrors, identifier_column_faults_fail_before_any_row_is_staged) {
  struct Case {
    const char* what;
    std::vector<Column> columns;
    bool edges;
    std::string message;
  };
  // The cases cover a missing identifier, one of the wrong type or width, and a reserved name.
  // Names match by exact case, so "Node_Id" counts as missing. The reserved "tombstone" column is
  // refused even when it comes before the identifier.
  const Case cases[] = {
      {"no node_id",
       {{"id", id_column(2)}},
       false,
       text(ParquetLoadFault::MissingIdColumn, {"node_id"})},
      {"case differs",
       {{"Node_Id", id_column(2)}},
       false,
       text(ParquetLoadFault::MissingIdColumn, {"node_id"})},
      {"binary node_id",
       {{"node_id", from_json(arrow::binary(), "[\"a\", \"b\"]")}},
       false,
       text(ParquetLoadFault::IdColumnNotFixed, {"node_id", "binary"})},
      {"narrow node_id",
       {{"node_id", from_json(arrow::fixed_size_binary(2), "[\"ab\", \"cd\"]")}},
       false,
       text(ParquetLoadFault::IdColumnWidth, {"node_id", "2"})},
      {"lsn column",
       {{"node_id", id_column(2)}, {"lsn", from_json(arrow::int64(), "[1, 2]")}},
       false,
       text(ParquetLoadFault::ReservedColumn, {"lsn"})},
      {"tombstone column",
       {{"tombstone", from_json(arrow::boolean(), "[true, null]")}, {"node_id", id_column(2)}},
       false,
       text(ParquetLoadFault::ReservedColumn, {"tombstone"})},
      {"no dst", {{"src", id_column(2)}}, true, text(ParquetLoadFault::MissingIdColumn, {"dst"})},
      {"no src", {{"dst", id_column(2)}}, true, text(ParquetLoadFault::MissingIdColumn, {"src"})},
      {"int dst",
       {{"src", id_column(2)}, {"dst", from_json(arrow::int64(), "[1, 2]")}},
       true,
       text(ParquetLoadFault::IdColumnNotFixed, {"dst", "int64"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    write_parquet(f.path, c.columns);
    // Both loaders return the same result type, so one table of cases can drive either.
    auto r = c.edges ? load_parquet_edges(*f.session, "E", f.path)
                     : load_parquet_nodes(*f.session, "L", f.path);
    expect_input_fault(r, c.message);
    // These faults show in the schema alone, so not even the first row may have been staged.
    EXPECT_EQ(f.session->staged_count(), 0u);
  }
}

TEST(ParquetLoaderErrors, null_id_names_row_within_its_batch_and_keeps_earlier_rows) {
  Fixture f;
  // Batches of 3 rows; file row 5 is row 2 of the second batch.
  write_parquet(f.path, {{"node_id", id_column(7, 0, {5})}});
  // A commit_every of 3 also makes the batches 3 rows long. File row 5 is therefore reported as 5
  // - 3 = 2, and the row number in the message has to be read relative to its batch.
  expect_input_fault(load_parquet_nodes(*f.session, "L", f.path, 3),
                     text(ParquetLoadFault::NullNodeId, {"2"}));
  // The first batch was committed, rows 3 and 4 stay staged.
  EXPECT_EQ(f.session->read_view()->len(), 3u);
  EXPECT_EQ(f.session->staged_count(), 2u);
}

TEST(ParquetLoaderErrors, failing_row_is_reported_before_a_failure_of_the_next_batch) {
  Fixture f;
  // Batches of 3 rows: file rows 4 and 6 are row 1 of the second batch and
  // row 0 of the third, which is read before the second is staged.
  write_parquet(f.path, {{"node_id", id_column(9, 0, {4, 6})}});
  uint64_t before = f.session->next_lsn();
  // Reporting the third batch's failure would give "0" here, so the expected "1" proves that file
  // order decides and not the order in which batches were read.
  expect_input_fault(load_parquet_nodes(*f.session, "L", f.path, 3),
                     text(ParquetLoadFault::NullNodeId, {"1"}));
  EXPECT_EQ(f.session->read_view()->len(), 3u);
  EXPECT_EQ(f.session->staged_count(), 1u);
  // Rows 0 to 2 were committed and row 3 was staged, which makes four sequence numbers. Neither
  // the commit nor the failing row takes one.
  EXPECT_EQ(f.session->next_lsn(), before + 4);
}

// A failure early in a long file ends the load while batches are still
// being read and encoded ahead of it: none of them is staged, and the
// session takes the next load as if the first had read no further.
TEST(ParquetLoaderErrors, early_failure_in_a_long_file_leaves_nothing_read_ahead) {
  Fixture f;
  // 300 batches of 3 rows; file row 4 is row 1 of the second batch.
  write_parquet(f.path, {{"node_id", id_column(900, 0, {4})}}, /*row_group=*/64);
  const uint64_t before = f.session->next_lsn();
  expect_input_fault(load_parquet_nodes(*f.session, "L", f.path, 3),
                     text(ParquetLoadFault::NullNodeId, {"1"}));
  EXPECT_EQ(f.session->read_view()->len(), 3u);
  EXPECT_EQ(f.session->staged_count(), 1u);
  EXPECT_EQ(f.session->next_lsn(), before + 4);

  // The same path is rewritten and loaded into the same session, which still has row 3 of the
  // failed load staged. The new ids start at 1000, so they replace none of the earlier ones.
  write_parquet(f.path, {{"node_id", id_column(30, 1000)}});
  auto r = load_parquet_nodes(*f.session, "L", f.path, 3);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The count covers this load alone and leaves out the row staged before it.
  EXPECT_EQ(r->rows, 30u);
  EXPECT_EQ(f.session->next_lsn(), before + 34);
  // That is 3 rows committed by the failed load, the 1 it left staged and 30 new ones: the first
  // commit of this load took the left-over row with it.
  EXPECT_EQ(f.session->read_view()->len(), 34u);
}

TEST(ParquetLoaderErrors, null_edge_endpoint_fails_with_row) {
  for (bool null_src : {true, false}) {
    Fixture f;
    // One endpoint is null in row 1 and the other column is complete. Both variants expect the
    // same message, which does not say which endpoint was null.
    write_parquet(
        f.path,
        {{"src", id_column(3, 0, null_src ? std::vector<int64_t>{1} : std::vector<int64_t>{})},
         {"dst", id_column(3, 10, null_src ? std::vector<int64_t>{} : std::vector<int64_t>{1})}});
    expect_input_fault(load_parquet_edges(*f.session, "E", f.path),
                       text(ParquetLoadFault::NullEdgeEndpoint, {"1"}));
    // Row 0 had both endpoints and stays staged.
    EXPECT_EQ(f.session->staged_count(), 1u);
  }
}

TEST(ParquetLoaderErrors, unreadable_inputs_report_the_stage_that_failed) {
  Fixture f;
  std::string missing = (f.dir / "absent.parquet").string();
  auto absent = load_parquet_nodes(*f.session, "L", missing);
  expect_unopened(absent, text(ParquetLoadFault::OpenFile, {missing, std::strerror(ENOENT)}));
  // The system error number is kept next to the text, so a caller can branch on it without parsing
  // the message.
  EXPECT_EQ(absent.error().os_errno(), ENOENT);
  std::string dir = f.dir.path().string();
  // A directory exists but cannot be read as a file, so it is reported at the same opening stage
  // as the absent path, with its own system error.
  expect_unopened(load_parquet_nodes(*f.session, "L", dir),
                  text(ParquetLoadFault::OpenFile, {dir, std::strerror(EISDIR)}));

  std::string junk = (f.dir / "junk.parquet").string();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the loader opens it.
  std::ofstream(junk) << "this is not a parquet file at all";
  auto r = load_parquet_nodes(*f.session, "L", junk);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Precondition);
  // rfind with position 0 is a starts-with test. Only the stage is checked, because the rest of
  // the message comes from the Parquet library.
  EXPECT_EQ(r.error().message().rfind("open parquet reader: ", 0), 0u) << r.error().message();

  // A file cut short keeps its magic at neither end.
  write_parquet(f.path, {{"node_id", id_column(100)}});
  // Parquet keeps its metadata in a footer at the end of the file, so halving the file removes
  // what a reader needs first.
  std::filesystem::resize_file(f.path, std::filesystem::file_size(f.path) / 2);
  r = load_parquet_nodes(*f.session, "L", f.path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Precondition);
  // The session is shared by all the failed loads above, so this covers them together.
  EXPECT_EQ(f.session->staged_count(), 0u);
}

TEST(ParquetLoaderErrors, fifo_without_writer_is_refused_at_once) {
  Fixture f;
  std::string fifo = (f.dir / "pipe").string();
  // Opening a FIFO for reading normally blocks until some process opens it for writing, and
  // nothing does so here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  auto load =
      std::async(std::launch::async, [&] { return load_parquet_nodes(*f.session, "L", fifo); });
  // The 20 seconds are only an upper bound for a slow machine; a load that refuses the FIFO ends
  // the wait as soon as it is ready.
  if (load.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // A writer end lets an open that waits for one return, so the test
    // fails instead of hanging.
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    // The task uses `f` and `fifo` by reference, so it has to end before FAIL returns from the
    // test.
    load.wait();
    FAIL() << "the load waited for a writer of the FIFO";
  }
  expect_unopened(load.get(), text(ParquetLoadFault::OpenFile, {fifo, "not a regular file"}));
  EXPECT_EQ(f.session->staged_count(), 0u);
}

TEST(ParquetLoaderErrors, path_with_nul_byte_is_refused_not_cut_short) {
  Fixture f;
  // The name before the NUL is a loadable file.
  write_parquet(f.path, {{"node_id", id_column(3)}});
  // The explicit length of 7 keeps the leading NUL, where the constructor for C strings would stop
  // and give an empty string. A loader that handed c_str() to the system would open f.path and
  // load its 3 rows without complaint.
  const std::string path = f.path + std::string("\0.other", 7);
  expect_unopened(load_parquet_nodes(*f.session, "L", path),
                  text(ParquetLoadFault::OpenFile, {path, kParquetPathHasNul}));
  EXPECT_EQ(f.session->staged_count(), 0u);
}

// ---- memory ----

// A string column of `rows` cells that all hold `value`.
std::shared_ptr<arrow::Array> repeated_string(int64_t rows, const std::string& value) {
  // Repeating one value makes the column tiny on disk, through the dictionary or compression, yet
  // large once decoded.
  arrow::StringBuilder b;
  for (int64_t r = 0; r < rows; ++r) EXPECT_TRUE(b.Append(value).ok());
  return b.Finish().ValueOrDie();
}

// Files of a few kilobytes whose decoding needs megabytes: each fails with
// the loader's error under a budget below that, having staged nothing, and
// loads in full under the default limits.
TEST(ParquetLoaderErrors, decoding_past_the_memory_budget_fails_before_allocating) {
  // The budget is the larger of a fixed floor and a multiple of the file's size. Here the floor is
  // 4 MiB and the multiple 16.
  const ParquetLoadLimits small{.memory_floor = 4 << 20, .memory_per_file_byte = 16};
  // `column` is a function so that a large array is built only when its case runs. `step` is the
  // fault expected to wrap the budget message, which shows at what stage the decoding was stopped.
  struct Case {
    const char* what;
    int64_t rows;
    std::function<std::shared_ptr<arrow::Array>()> column;
    std::shared_ptr<parquet::WriterProperties> writer;
    ParquetLoadFault step;
  };
  // Against a 4 MiB budget, the first case decodes to 2048 x 16 KiB = 32 MiB and the second has
  // one 16 MiB data page, kept whole by the 64 MiB page size. The third has a dictionary page of 8
  // MiB, for which the writer's dictionary limit is raised, since the writer gives up dictionary
  // encoding once that limit is passed.
  const Case cases[] = {
      // Every cell decodes to its own copy of the dictionary's one value.
      {"dictionary value repeated into a batch", 2048,
       [] { return repeated_string(2048, std::string(16 << 10, 'a')); },
       parquet::WriterProperties::Builder().compression(parquet::Compression::ZSTD)->build(),
       ParquetLoadFault::ReadBatch},
      // One data page, decompressed whole while a batch is read.
      {"data page decompressing to megabytes", 4,
       [] { return repeated_string(4, std::string(4 << 20, 'a')); },
       parquet::WriterProperties::Builder()
           .compression(parquet::Compression::ZSTD)
           ->disable_dictionary()
           ->data_pagesize(int64_t{64} << 20)
           ->build(),
       ParquetLoadFault::ReadBatch},
      // The dictionary page is decompressed while the pages are counted.
      {"dictionary page decompressing to megabytes", 4,
       [] { return repeated_string(4, std::string(8 << 20, 'a')); },
       parquet::WriterProperties::Builder()
           .compression(parquet::Compression::ZSTD)
           ->dictionary_pagesize_limit(int64_t{64} << 20)
           ->build(),
       ParquetLoadFault::OpenReader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    // Passing the row count as the group size puts the whole column in one row group.
    write_parquet(f.path, {{"node_id", id_column(c.rows)}, {"p", c.column()}}, c.rows, c.writer);
    const uint64_t size = std::filesystem::file_size(f.path);
    // This makes sure the floor is the limit in force: 16 times the file must stay below 4 MiB, so
    // the file must be smaller than 256 KiB. Otherwise the message expected below would name
    // another number.
    ASSERT_LT(size * small.memory_per_file_byte, small.memory_floor);
    expect_input_fault(
        load_parquet_nodes(*f.session, "L", f.path, 0, small),
        text(c.step, {fill(kParquetMemoryBudget, {f.path, dec(small.memory_floor), dec(size)})}));
    EXPECT_EQ(f.session->staged_count(), 0u);

    // The same file and the same session are used again, so the earlier refusal came from the
    // limit alone and left the session usable.
    auto loaded = load_parquet_nodes(*f.session, "L", f.path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ(loaded->rows, static_cast<uint64_t>(c.rows));
  }
}

TEST(ParquetLoaderErrors, memory_budget_grows_with_the_file) {
  Fixture f;
  // The decoded column needs 2048 x 16 KiB = 32 MiB. The file holds the value once and
  // uncompressed, so it is at least 16 KiB long and 8192 times its size is at least 128 MiB.
  write_parquet(f.path, {{"node_id", id_column(2048)},
                         {"p", repeated_string(2048, std::string(16 << 10, 'a'))}});
  // The file's 16 KiB value, copied into every cell of the 2048-row batch,
  // fits in 8192 times the file's size but not in 16 times it.
  const uint64_t size = std::filesystem::file_size(f.path);
  // A floor of 1 byte takes the floor out of play, so the budget is exactly the multiple of the
  // file's size, as the expected message shows.
  const auto fails = load_parquet_nodes(*f.session, "L", f.path, 0,
                                        {.memory_floor = 1, .memory_per_file_byte = 16});
  expect_input_fault(fails,
                     text(ParquetLoadFault::ReadBatch,
                          {fill(kParquetMemoryBudget, {f.path, dec(16 * size), dec(size)})}));
  auto loaded = load_parquet_nodes(*f.session, "L", f.path, 0,
                                   {.memory_floor = 1, .memory_per_file_byte = 8192});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded->rows, 2048u);
}

// ---- cadence ----

TEST(ParquetLoaderCadence, commits_at_batch_ends_once_enough_rows_accumulated) {
  struct Case {
    int64_t rows;
    uint64_t commit_every;
    int64_t row_group;
    uint64_t commits;
    uint64_t committed_rows;
  };
  // A batch holds commit_every rows but no more than 8192, and a commit can happen only where a
  // batch ends. With commit_every 10000, the first batch brings 8192 rows, too few, and the second
  // brings 16384, enough; the last 3616 rows stay staged. With commit_every 8192 each of the two
  // full batches commits.
  const Case cases[] = {
      {7, 0, 1 << 20, 0, 0},              // never commits
      {7, 3, 1 << 20, 2, 6},              // batches 3, 3, 1: the last row stays staged
      {6, 3, 1 << 20, 2, 6},              // ends exactly on a commit
      {7, 1, 1 << 20, 7, 7},              // every row
      {20000, 10000, 1 << 20, 1, 16384},  // batches of 8192: commit at 16384 only
      {20000, 8192, 1 << 20, 2, 16384},
      {0, 3, 1 << 20, 0, 0},  // no rows
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dec(c.rows) + " rows, commit_every " + dec(c.commit_every));
    Fixture f;
    arrow::Int64Builder b;
    for (int64_t i = 0; i < c.rows; ++i) ASSERT_TRUE(b.Append(i).ok());
    write_parquet(f.path, {{"node_id", id_column(c.rows)}, {"n", b.Finish().ValueOrDie()}},
                  c.row_group);
    uint64_t seq_before = f.session->next_wal_seq();
    auto r = load_parquet_nodes(*f.session, "L", f.path, c.commit_every);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->rows, static_cast<uint64_t>(c.rows));
    EXPECT_EQ(r->commits, c.commits);
    // The WAL sequence moves by one per commit, so this checks the reported count against what the
    // session really did.
    EXPECT_EQ(f.session->next_wal_seq() - seq_before, c.commits);
    // The ids are distinct, so the number of entries in the view equals the number of committed
    // rows.
    EXPECT_EQ(f.session->read_view()->len(), c.committed_rows);
    EXPECT_EQ(f.session->staged_count(), static_cast<uint64_t>(c.rows) - c.committed_rows);
  }
}

TEST(ParquetLoaderCadence, batches_cross_row_groups_without_extra_commits) {
  Fixture f;
  // The groups hold 4, 4 and 2 rows, so a batch of 5 cannot come from a single group.
  write_parquet(f.path, {{"node_id", id_column(10)}}, /*row_group=*/4);
  auto r = load_parquet_nodes(*f.session, "L", f.path, 5);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->rows, 10u);
  // Every commit covers at least commit_every rows.
  EXPECT_LE(r->commits, 2u);
  // The test sets bounds rather than exact numbers: how rows are cut at group borders may vary, as
  // long as no commit covers fewer than 5 rows.
  EXPECT_GE(f.session->read_view()->len(), 5u * r->commits);
}

// ---- results in the session ----

TEST(ParquetLoaderSession, nodes_carry_the_interned_label_and_later_duplicate_wins) {
  Fixture f;
  // Taking label id 0 beforehand means the load's own label has to get id 1, so a hard-coded 0
  // would be noticed.
  ASSERT_EQ(f.session->intern_label("Other"), 0u);
  arrow::FixedSizeBinaryBuilder ids(arrow::fixed_size_binary(16));
  // Node 1 appears in rows 0 and 2, with 10 and 30 in "n".
  for (uint64_t i : {1, 2, 1}) ASSERT_TRUE(ids.Append(node(i).bytes().data()).ok());
  write_parquet(f.path, {{"node_id", ids.Finish().ValueOrDie()},
                         {"n", from_json(arrow::int64(), "[10, 20, 30]")}});
  uint64_t lsn_before = f.session->next_lsn();
  // The empty string is a valid label and is interned like any other.
  auto r = load_parquet_nodes(*f.session, "", f.path);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rows, 3u);
  // Every row takes a sequence number, including the one that a later duplicate overwrites.
  EXPECT_EQ(f.session->next_lsn(), lsn_before + 3);
  ASSERT_TRUE(f.session->commit_batch().has_value());
  auto rec = f.node_record(node(1));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->labels, std::vector<uint32_t>{1});
  EXPECT_EQ(f.session->label_dict().names()[1], "");
  EXPECT_EQ(rec->properties.at("n").as_i64(), 30);
  // The surviving entry carries the number of row 2, the last write to node 1, while the view
  // counts two distinct nodes.
  EXPECT_EQ(f.session->read_view()->lookup(MemKey::node(node(1)))->lsn, lsn_before + 2);
  EXPECT_EQ(f.session->read_view()->len(), 2u);
}

// The buffers of staged batches are reused by later ones, each row's
// properties updated in place: every row must still carry exactly its own
// cells, whatever the row that held the slot before (present or null,
// longer or shorter text). Columns are in reverse name order.
TEST(ParquetLoaderSession, rows_in_reused_buffers_carry_only_their_own_cells) {
  constexpr int64_t kRows = 3000;  // 60 batches of 50
  Fixture f;
  arrow::StringBuilder z;
  arrow::Int64Builder m;
  arrow::LargeStringBuilder a;
  // Each column goes null on a period of its own, and the text lengths vary. Rows 0, 50 and 100,
  // the first of their batches, have z null, 9 and 18 characters long. Row 41 has an empty but
  // present z, which must not be mistaken for a null.
  auto expected = [](int64_t r) {
    ValueMap p;
    if (r % 3 != 0) p.emplace("z", Value::str(std::string(static_cast<size_t>(r % 41), 'z')));
    if (r % 5 != 1) p.emplace("m", Value::i64(r));
    if (r % 4 != 2) p.emplace("a", Value::str("a" + std::to_string(r * r)));
    return p;
  };
  for (int64_t r = 0; r < kRows; ++r) {
    const ValueMap p = expected(r);
    // A key missing from the expected map becomes a null cell, so the file and the expectation
    // come from the same rule.
    ASSERT_TRUE((p.count("z") ? z.Append(p.at("z").as_str()) : z.AppendNull()).ok());
    ASSERT_TRUE((p.count("m") ? m.Append(r) : m.AppendNull()).ok());
    ASSERT_TRUE((p.count("a") ? a.Append(p.at("a").as_str()) : a.AppendNull()).ok());
  }
  write_parquet(f.path,
                {{"node_id", id_column(kRows)},
                 {"z", z.Finish().ValueOrDie()},
                 {"m", m.Finish().ValueOrDie()},
                 {"a", a.Finish().ValueOrDie()}},
                700);
  auto r = load_parquet_nodes(*f.session, "L", f.path, 50);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // 3000 is a multiple of 50, so the last batch ends on a commit as well.
  EXPECT_EQ(r->commits, static_cast<uint64_t>(kRows / 50));
  for (int64_t row = 0; row < kRows; ++row) {
    auto rec = f.node_record(node(static_cast<uint64_t>(row)));
    ASSERT_TRUE(rec) << row;
    // The whole map is compared, so a property left over from an earlier row fails the test just
    // as a missing or wrong one does.
    ASSERT_EQ(Value::map(rec->properties).debug_string(), Value::map(expected(row)).debug_string())
        << row;
  }
}

// Rows are converted on several threads but must be staged as the single
// calls would stage them, in row order, up to the first failing row of the
// file, whichever thread met it first. Both sessions commit and their WAL
// segments are compared byte for byte.
TEST(ParquetLoaderSession, loads_exactly_as_single_upserts_up_to_the_first_failing_row) {
  // Three record batches, each converted by several tasks; the third reuses
  // the buffers of the first.
  constexpr int64_t kBatch = static_cast<int64_t>(kParquetLoadBatchRows);
  constexpr int64_t kRows = 2 * kBatch + 1500;
  struct Case {
    const char* what;
    bool edges;
    int64_t null_id_row;  // -1: none
    int64_t nan_row;      // -1: none
    int64_t row_group = 1 << 20;
  };
  // The null id and the NaN cell are placed so that each comes first in some cases, within one
  // batch or across batches. A NaN at row 700 must hide a null id at row 1400, and a null id at
  // row 300 must hide a NaN at row 1400.
  const Case cases[] = {
      {"nodes, no failure", false, -1, -1},
      {"edges, no failure", true, -1, -1},
      {"nodes, unstorable cell before a null id", false, 1400, 700},
      {"nodes, null id before an unstorable cell", false, 300, 1400},
      {"edges, null endpoint before an unstorable cell", true, 513, 1200},
      {"nodes, third batch fails after the others are staged", false, 2 * kBatch + 900,
       2 * kBatch + 1300},
      {"edges, third batch fails after the others are staged", true, 2 * kBatch + 1300,
       2 * kBatch + 700},
      // Batches read ahead side by side, each spanning row groups: the
      // earlier failing row wins although a later batch failed too.
      {"nodes, row groups of 3000, null id in the second batch", false, kBatch + 5000,
       2 * kBatch + 100, 3000},
      {"edges, row groups of 1000, unstorable cell in the second batch", true, 2 * kBatch + 10,
       kBatch + 7000, 1000},
  };
  // This is the reference form of a row: "s" is absent in every seventh row, and the NaN row
  // carries the one component that validate_storable refuses.
  auto properties = [](const Case& c, int64_t r) {
    ValueMap p;
    p.emplace("n", Value::i64(r));
    if (r % 7 != 0) p.emplace("s", Value::str("s" + std::to_string(r)));
    p.emplace("v", Value::vec({r == c.nan_row ? NAN : static_cast<float>(r)}));
    return p;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    std::vector<int64_t> null_ids;
    if (c.null_id_row >= 0) null_ids.push_back(c.null_id_row);
    arrow::Int64Builder n;
    arrow::StringBuilder str;
    // The list width is 1, so each row needs one Append on the list and one on its float child.
    // `comp` refers to the child builder that `vec` owns.
    arrow::FixedSizeListBuilder vec(arrow::default_memory_pool(),
                                    std::make_shared<arrow::FloatBuilder>(), 1);
    auto& comp = static_cast<arrow::FloatBuilder&>(*vec.value_builder());
    for (int64_t r = 0; r < kRows; ++r) {
      ASSERT_TRUE(n.Append(r).ok());
      ASSERT_TRUE((r % 7 == 0 ? str.AppendNull() : str.Append("s" + std::to_string(r))).ok());
      ASSERT_TRUE(vec.Append().ok());
      ASSERT_TRUE(comp.Append(r == c.nan_row ? NAN : static_cast<float>(r)).ok());
    }
    std::vector<Column> columns;
    if (c.edges) {
      // For edges the null goes into "src"; the "dst" column is complete, and its ids start at
      // 5000.
      columns.push_back({"src", id_column(kRows, 0, null_ids)});
      columns.push_back({"dst", id_column(kRows, 5000)});
    } else {
      columns.push_back({"node_id", id_column(kRows, 0, null_ids)});
    }
    columns.push_back({"n", n.Finish().ValueOrDie()});
    columns.push_back({"s", str.Finish().ValueOrDie()});
    columns.push_back({"v", vec.Finish().ValueOrDie()});
    write_parquet(f.path, columns, c.row_group);

    // A second fixture has its own store but the same namespace location, so its WAL segment lies
    // under the same path and can be compared directly.
    Fixture one_by_one;
    // `stop` ends up as the index of the first failing row, which is also the number of rows that
    // must be staged; without a failure it stays at kRows.
    int64_t stop = kRows;
    std::optional<std::string> error;
    for (int64_t r = 0; r < kRows && !error; ++r) {
      const NodeId id = node(static_cast<uint64_t>(r));
      if (r == c.null_id_row) {
        // The loader numbers rows within their batch: a null id at row kBatch + 5000 is reported
        // as row 5000.
        error = "precondition failed: " +
                text(c.edges ? ParquetLoadFault::NullEdgeEndpoint : ParquetLoadFault::NullNodeId,
                     {dec(r % kBatch)});
      } else if (auto valid = validate_storable(properties(c, r)); !valid) {
        // The expected error is taken from the validator itself and printed as a storage error, so
        // the loader must pass it on unchanged.
        error = StorageError(valid.error()).to_string();
      } else if (c.edges) {
        ASSERT_TRUE(
            one_by_one.session
                ->upsert_edge("E", id, node(5000 + static_cast<uint64_t>(r)), properties(c, r), 1)
                .has_value());
      } else {
        ASSERT_TRUE(one_by_one.session->upsert_node("L", id, properties(c, r), 1).has_value());
      }
      if (error) stop = r;
    }

    auto loaded = c.edges ? load_parquet_edges(*f.session, "E", f.path)
                          : load_parquet_nodes(*f.session, "L", f.path);
    if (error) {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().to_string(), *error);
    } else {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
      EXPECT_EQ(loaded->rows, static_cast<uint64_t>(kRows));
    }
    // The default cadence commits nothing, so every row before the failure is still staged, even
    // when it lies in the third batch.
    EXPECT_EQ(f.session->staged_count(), static_cast<size_t>(stop));
    // Rows converted ahead of the failure and then dropped must not have used sequence numbers or
    // interned anything the single calls did not.
    EXPECT_EQ(f.session->next_lsn(), one_by_one.session->next_lsn());
    EXPECT_EQ(f.session->label_dict(), one_by_one.session->label_dict());
    ASSERT_TRUE(f.session->commit_batch().has_value());
    ASSERT_TRUE(one_by_one.session->commit_batch().has_value());
    // The commits just above are the first in each store, hence segment 1. A missing segment fails
    // the expectation and yields an empty string instead of dereferencing an error.
    auto wal = [](Fixture& x) {
      auto got = x.ns.objects().get(wal_segment_path(x.ns.location, 1));
      EXPECT_TRUE(got.has_value());
      return got ? std::string(got->bytes.view()) : std::string();
    };
    EXPECT_EQ(wal(f), wal(one_by_one));
  }
}

// The WAL segment a load commits is, byte for byte, the reference encoding
// of its rows: each a WalEntry of the node's record JSON, framed in order
// (enough rows that the commit frames them in pieces on the pool).
TEST(ParquetLoaderSession, committed_wal_is_the_reference_encoding_of_the_rows) {
  constexpr int64_t kRows = 40000;
  Fixture f;
  arrow::Int64Builder n;
  arrow::StringBuilder str;
  for (int64_t r = 0; r < kRows; ++r) {
    ASSERT_TRUE(n.Append(r * 3).ok());
    ASSERT_TRUE((r % 5 == 0 ? str.AppendNull() : str.Append("e" + std::to_string(r))).ok());
  }
  write_parquet(f.path, {{"node_id", id_column(kRows)},
                         {"n", n.Finish().ValueOrDie()},
                         {"s", str.Finish().ValueOrDie()}});
  // Read before the load, because the reference entries below must carry the numbers the rows were
  // given.
  const uint64_t first_lsn = f.session->next_lsn();
  auto loaded = load_parquet_nodes(*f.session, "L", f.path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  auto receipt = f.session->commit_batch();
  // Both levels are needed: the commit must succeed, and it must hold a receipt, whose sequence
  // number locates the segment below.
  ASSERT_TRUE(receipt && *receipt);

  std::vector<WalRecord> reference;
  for (int64_t r = 0; r < kRows; ++r) {
    // The record is put together by hand instead of being read from the session, so an error in
    // the loader cannot slip into the reference. Label id 0 is right because "L" is the first
    // label interned in a new session.
    NodeWriteRecord record;
    record.labels = {0};
    record.schema_version = 1;
    record.properties.emplace("n", Value::i64(r * 3));
    if (r % 5 != 0) record.properties.emplace("s", Value::str("e" + std::to_string(r)));
    // Rows are staged in file order with consecutive numbers, so row r has first_lsn + r.
    const uint64_t lsn = first_lsn + static_cast<uint64_t>(r);
    WalEntry entry = node_upsert_entry(node(static_cast<uint64_t>(r)), record.to_json(), lsn);
    reference.push_back(WalRecord{entry.encode(), lsn});
  }
  auto expected = WalSegment::encode(reference);
  ASSERT_TRUE(expected.has_value());
  auto got = f.ns.objects().get(wal_segment_path(f.ns.location, (*receipt)->wal_seq));
  ASSERT_TRUE(got.has_value());
  // The size check stops the test early, and the EXPECT_TRUE that follows reports a mismatch
  // without printing both segments in full.
  ASSERT_EQ(got->bytes.size(), expected->size());
  EXPECT_TRUE(got->bytes.view() ==
              std::string_view(reinterpret_cast<const char*>(expected->data()), expected->size()));
  // And the manifest's digest is that of those bytes.
  const auto& segments = f.session->manifest().manifest().wal_segments;
  ASSERT_FALSE(segments.empty());
  // The segment just committed is the last one in the manifest. Its digest is recomputed from the
  // reference bytes, so a digest taken over anything else would differ.
  EXPECT_EQ(segments.back().xxh3,
            std::optional<uint64_t>(xxh3_64(ByteView(expected->data(), expected->size()))));
}

TEST(ParquetLoaderSession, edges_committed_and_recovered_on_reopen) {
  Fixture f;
  // Identifiers are found by name, so they need not come first. The second "src", a text column,
  // goes to the properties.
  write_parquet(f.path, {{"w", from_json(arrow::float64(), "[0.5, null, 2]")},
                         {"src", id_column(3, 0)},
                         {"dst", id_column(3, 100)},
                         {"src", from_json(arrow::utf8(), "[\"a\", \"b\", \"c\"]")}});
  // A commit_every of 2 gives batches of 2 and 1 rows: the first is committed and the third row
  // waits for the explicit commit below.
  auto r = load_parquet_edges(*f.session, "KNOWS", f.path, 2);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->rows, 3u);
  EXPECT_EQ(r->commits, 1u);
  EXPECT_EQ(f.session->staged_count(), 1u);
  ASSERT_TRUE(f.session->commit_batch().has_value());

  // The old session is destroyed before the new one is opened, so what follows can come only from
  // the store.
  f.session.reset();
  f.session = f.open();
  ReadView v = f.session->read_view();
  EXPECT_EQ(v->len(), 3u);
  auto e0 = f.edge_record(v, "KNOWS", node(0), node(100));
  ASSERT_TRUE(e0);
  EXPECT_EQ(e0->properties.at("w").as_f64(), 0.5);
  // A second column named like an identifier is an ordinary property.
  EXPECT_EQ(e0->properties.at("src").as_str(), "a");
  auto e1 = f.edge_record(v, "KNOWS", node(1), node(101));
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->properties.count("w"), 0u);
  EXPECT_EQ(e1->schema_version, 1u);
  EXPECT_TRUE(f.edge_record(v, "KNOWS", node(2), node(102)));
  // The edge type is part of the key, so the same endpoints under another type find nothing.
  EXPECT_FALSE(f.edge_record(v, "OTHER", node(2), node(102)));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// Damaged files are outside input: each must end in a value (an error or a
// load), never a crash or an exception.
TEST(ParquetLoaderErrors, damaged_files_fail_cleanly) {
  // One intact file serves as the template, and each round damages a fresh copy of its bytes. A
  // crash or an uncaught exception would end the test program, so reaching the end is part of the
  // check.
  testing::ScratchDir dir;
  std::string good = (dir / "good.parquet").string();
  write_parquet(good, {{"node_id", id_column(50)},
                       {"s", from_json(
                                 arrow::utf8(), "[" +
                                                    [] {
                                                      // Builds the quoted items "v0" to "v49", with a
                                                      // comma before each except the first.
                                                      std::string j;
                                                      for (int i = 0; i < 50; ++i)
                                                        j += (i ? ",\"v" : "\"v") + dec(i) + "\"";
                                                      return j;
                                                    }() +
                                                    "]")},
                       {"v", from_json(
                                 arrow::fixed_size_list(arrow::float32(), 2), "[" + [] {
                                   std::string j;
                                   for (int i = 0; i < 50; ++i) j += i ? ",[1,2]" : "[1,2]";
                                   return j;
                                 }() + "]")}});
  std::string bytes;
  {
    std::ifstream in(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(bytes.size(), 64u);
  // The fixed seed makes the same damage on every run, so a failing round can be repeated. It must
  // not be zero, because this xorshift would then return zero for ever.
  uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  NamespaceHandle ns{NamespaceLocation{"root", "ns"}, std::make_shared<InMemoryObjectStore>()};
  auto session = WriterSession::open(ns, WriterSessionOptions{});
  ASSERT_TRUE(session.has_value());
  std::string bad = (dir / "bad.parquet").string();
  for (int round = 0; round < 300; ++round) {
    std::string damaged = bytes;
    // One to four bytes are altered per round.
    int flips = 1 + static_cast<int>(next() % 4);
    for (int i = 0; i < flips; ++i) {
      // The mask lies between 1 and 255, never 0, so each step changes its byte; two steps that
      // hit the same byte may still cancel out.
      damaged[next() % damaged.size()] ^= static_cast<char>(1 + next() % 255);
    }
    // The stream is a temporary, so the file is complete and closed before the load on the next
    // line.
    std::ofstream(bad, std::ios::binary | std::ios::trunc) << damaged;
    auto r = load_parquet_nodes(**session, "L", bad);
    // A successful load is accepted too, since the damage may fall on bytes that still decode. An
    // Io error is not, because the file itself can be opened.
    if (!r) {
      EXPECT_TRUE(r.error().kind() == StorageErrorKind::Precondition ||
                  r.error().kind() == StorageErrorKind::Core)
          << r.error().to_string();
    }
    // A damaged file must leave the session able to drop what it staged.
    auto rolled = (*session)->rollback_staged();
    // All rounds share one session, so a failed rollback ends the test instead of carrying staged
    // rows into later rounds.
    ASSERT_TRUE(rolled.has_value()) << rolled.error().to_string();
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
