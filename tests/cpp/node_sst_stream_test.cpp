/*
 * Checks a stream that opens a node SST through an object store and hands back its rows one row
 * group after another or by group index. The stored() helper builds a file with the node writer,
 * puts it in an in-memory store, and returns the store handle, path, byte size and property
 * definitions that opening needs. The tests pass these to open(), then step with next_row_group()
 * until it gives an empty optional, or call read_row_group(). The last test changes these inputs
 * and checks which error comes back.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/text_format.h"
#include "core/write_record.h"
#include "sst_test_util.h"
#include "storage/object_store/memory_store.h"
#include "storage/sst/nodes/node_sst_reader.h"
#include "storage/sst/nodes/node_sst_writer.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::id16;
namespace rm = node_read_msg;

// The size and definitions have to describe the file as it was written, because open() checks both
// against the stored object.
struct Stored {
  ObjectStoreHandle store = std::make_shared<InMemoryObjectStore>();
  ObjectPath path = ObjectPath::from_text("ns/sst/level0/a-nodes.parquet");
  uint64_t size = 0;
  std::vector<PropertyDef> defs = {{"age", DataType::of(DataTypeKind::Int64)}};
};

Stored stored(uint64_t rows, uint64_t group_rows) {
  Stored s;
  NodeSstWriterOptions options;
  options.row_group_rows = group_rows;
  auto w = NodeSstWriter::create(LabelDef{"L", s.defs}, options, 100);
  for (uint64_t i = 0; i < rows; ++i) {
    NodeWriteRecord r;
    r.properties.emplace("age", Value::i64(int64_t(i)));
    // nick is not declared in defs, so it goes to the overflow JSON column and not to a column of
    // its own; the projection test relies on this.
    r.properties.emplace("nick", Value::str("x"));
    std::string json;
    r.append_json(json);
    EXPECT_TRUE(w->push_row(PendingNodeRow{json, NodeId(id16(i)), i}).has_value());
  }
  auto out = std::move(*w).finish();
  EXPECT_TRUE(out.has_value());
  s.size = out->file.size();
  EXPECT_TRUE(s.store->put(s.path, out->file).has_value());
  return s;
}

TEST(NodeSstStream, reads_one_row_group_at_a_time_by_range) {
  auto s = stored(250, 100);
  auto stream = NodeSstStream::open(s.store, s.path, s.size, s.defs, {}, std::nullopt);
  ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
  std::vector<int64_t> sizes;
  while (true) {
    auto group = stream->next_row_group();
    ASSERT_TRUE(group.has_value()) << group.error().to_string();
    // Success with an empty optional marks the end of the file, as distinct from an error: 250
    // rows in groups of 100 give 100, 100 and 50 rows before it.
    if (!*group) break;
    int64_t rows = 0;
    for (const auto& b : **group) rows += b->num_rows();
    sizes.push_back(rows);
  }
  EXPECT_EQ(sizes, (std::vector<int64_t>{100, 100, 50}));
}

// Row groups read by index from several threads at once, each through a
// reader of its own, answer as the stream read in order; an index beyond
// the groups fails.
TEST(NodeSstStream, row_groups_read_by_index_from_many_threads_match_the_stream) {
  auto s = stored(1000, 100);
  auto stream = NodeSstStream::open(s.store, s.path, s.size, s.defs, {}, std::nullopt);
  ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
  // Per row group: its rows' ages in order.
  auto ages = [](const RecordBatchList& group) {
    std::vector<int64_t> out;
    for (const auto& b : group) {
      auto col = std::static_pointer_cast<arrow::Int64Array>(b->GetColumnByName("prop_age"));
      // Value(i) does not look at nulls; stored() gives each row an age, so none occur here.
      for (int64_t i = 0; i < col->length(); ++i) out.push_back(col->Value(i));
    }
    return out;
  };
  std::vector<std::vector<int64_t>> want;
  while (true) {
    auto group = stream->next_row_group();
    ASSERT_TRUE(group.has_value()) << group.error().to_string();
    if (!*group) break;
    want.push_back(ages(**group));
  }
  ASSERT_EQ(want.size(), 10u);
  constexpr int kThreads = 6;
  std::vector<std::vector<std::vector<int64_t>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A thread touches only its own got[t], so no lock is needed.
      got[t].resize(want.size());
      // Each thread walks the groups from another start.
      for (size_t k = 0; k < want.size(); ++k) {
        // With 10 groups, threads 0 to 5 start at groups 0, 3, 6, 9, 2 and 5.
        const size_t g = (k + size_t(t) * 3) % want.size();
        auto group = stream->read_row_group(int(g));
        // A failed read leaves its slot empty, and the comparison after the join reports it on the
        // main thread.
        if (group) got[t][g] = ages(*group);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], want) << "thread " << t;
  for (int beyond : {-1, 10}) {
    auto bad = stream->read_row_group(beyond);
    ASSERT_FALSE(bad.has_value()) << beyond;
    EXPECT_EQ(bad.error().kind(), StorageErrorKind::Invariant);
    EXPECT_EQ(bad.error().message(),
              fill(rm::kRowGroupIndex, {dec(int64_t{beyond}), dec(int64_t{10})}));
  }
}

TEST(NodeSstStream, projected_stream_decodes_only_the_projection) {
  auto s = stored(10, 100);
  auto stream =
      NodeSstStream::open(s.store, s.path, s.size, s.defs, {}, std::vector<std::string>{"nick"});
  ASSERT_TRUE(stream.has_value());
  auto group = stream->next_row_group();
  ASSERT_TRUE(group.has_value() && *group);
  const auto& schema = *(**group)[0]->schema();
  // Asking for nick brings in the overflow column that holds it and leaves the typed age column
  // out; GetFieldIndex gives -1 for an absent name.
  EXPECT_EQ(schema.GetFieldIndex("prop_age"), -1);
  EXPECT_NE(schema.GetFieldIndex("__overflow_json"), -1);
}

TEST(NodeSstStream, open_checks_head_and_schema) {
  auto s = stored(5, 100);
  // The object exists, so the one-byte difference is what fails; the detail gives the stored size
  // first and the size passed in second.
  auto wrong_size = NodeSstStream::open(s.store, s.path, s.size + 1, s.defs, {}, std::nullopt);
  ASSERT_FALSE(wrong_size.has_value());
  EXPECT_EQ(wrong_size.error().kind(), StorageErrorKind::Corrupted);
  EXPECT_EQ(wrong_size.error().path_text(), s.path.str());
  EXPECT_EQ(wrong_size.error().detail(), fill(rm::kHeadSize, {dec(s.size), dec(s.size + 1)}));

  auto missing = NodeSstStream::open(s.store, ObjectPath::from_text("ns/none.parquet"), 1, s.defs,
                                     {}, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_store(ObjectStoreErrorKind::NotFound));

  // With no definitions the expected schema lacks prop_age, which the file has.
  auto schema = NodeSstStream::open(s.store, s.path, s.size, {}, {}, std::nullopt);
  ASSERT_FALSE(schema.has_value());
  EXPECT_EQ(schema.error().kind(), StorageErrorKind::Corrupted);
  EXPECT_EQ(schema.error().detail(), rm::kStreamSchema);

  // A file that is not Parquet at all.
  const auto junk = ObjectPath::from_text("ns/junk.parquet");
  ASSERT_TRUE(
      s.store->put(junk, SharedBytes::copy_of(std::string_view("not a parquet file"))).has_value());
  // The text is 18 bytes long, so the size check passes and the failure comes from the Parquet
  // open.
  auto bad = NodeSstStream::open(s.store, junk, 18, s.defs, {}, std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), StorageErrorKind::Invariant);
  EXPECT_EQ(bad.error().message().rfind("parquet limited open async ns/junk.parquet: ", 0), 0u)
      << bad.error().message();
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
