/*
 * Reads a Parquet file held in an object store through Arrow, with range sources and a shared
 * cache in between. The fixture writes one table to memory, stores it as an object and builds the
 * cache; sources are then made from the store, the object's metadata and that cache. Where a table
 * is read back, the footer is parsed first and handed to a separate reader, so the calls of the
 * two steps can be told apart. Store counts and cache statistics show where bytes came from.
 */
#include "storage/cache/parquet_range_file.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>

#include "storage/object_store/memory_store.h"
#include "storage/object_store/store_identity.h"
#include "support/fault_store.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::FaultInjectingStore;
using testing::StoreOp;

std::shared_ptr<arrow::Table> sample_table() {
  arrow::Int64Builder ids;
  arrow::StringBuilder names;
  for (int64_t i = 0; i < 5000; ++i) {
    (void)ids.Append(i);
    (void)names.Append("node-" + std::to_string(i));
  }
  auto schema =
      arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8())});
  return arrow::Table::Make(schema, {*ids.Finish(), *names.Finish()});
}

// The 5000 sample rows at 1000 per row group give five groups, which the tests rely on when they
// count groups or pick one by index.
SharedBytes parquet_bytes(const arrow::Table& t) {
  auto sink = *arrow::io::BufferOutputStream::Create();
  auto props = parquet::WriterProperties::Builder().max_row_group_length(1000)->build();
  EXPECT_TRUE(parquet::arrow::WriteTable(t, arrow::default_memory_pool(), sink, 1000, props).ok());
  auto buf = *sink->Finish();
  return SharedBytes::copy_of(std::span(buf->data(), static_cast<size_t>(buf->size())));
}

class ParquetRangeFileTest : public ::testing::Test {
 protected:
  // The object must be stored before head() is asked for its metadata, because source() pins what
  // meta_ describes.
  void SetUp() override {
    store_ = std::make_shared<FaultInjectingStore>(std::make_shared<InMemoryObjectStore>());
    table_ = sample_table();
    ASSERT_TRUE(store_->put(loc_, parquet_bytes(*table_)));
    meta_ = *store_->head(loc_);
    RangeCacheConfig c;
    c.cache_namespace = "t";
    c.ram_budget = 16 << 20;
    c.max_entry_bytes = 1 << 20;
    c.page_bytes = 16 * 1024;
    cache_ = *RangeCache::build(c);
  }
  // Uses the members as they are at the call, so a test that replaces store_ or cache_ has to ask
  // for a new source afterwards.
  std::shared_ptr<PinnedObjectRangeSource> source() {
    return *PinnedObjectRangeSource::create(store_, meta_, *ObjectGeneration::from_meta(meta_),
                                            cache_);
  }

  std::shared_ptr<FaultInjectingStore> store_;
  ObjectPath loc_ = ObjectPath::from_text("ns/sst/level0/n.sst");
  ObjectMeta meta_;
  std::shared_ptr<arrow::Table> table_;
  std::shared_ptr<RangeCache> cache_;
};

TEST_F(ParquetRangeFileTest, reads_a_node_sst_through_the_source_with_given_metadata) {
  auto file = std::make_shared<PinnedParquetFile>(source());
  auto metadata = parquet::ReadMetaData(file);
  ASSERT_EQ(metadata->num_row_groups(), 5);
  // Drops the Gets made for the footer, so the bound below covers only opening the reader and
  // reading the table.
  store_->reset_counts();
  auto reader = open_pinned_parquet_reader(source(), metadata);
  ASSERT_TRUE(reader.ok()) << reader.status().ToString();
  auto back = (*reader)->ReadTable();
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE((*back)->Equals(*table_));
  // Pages already cached by the footer read are not fetched again; nothing
  // is read twice.
  EXPECT_LE(store_->count(StoreOp::Get), meta_.size / (16 * 1024) + 1);
  // Index 2 is the third group, rows 2000 to 2999. It is read after the Get count was checked and
  // cannot disturb it.
  auto rg = (*reader)->ReadRowGroup(2);
  ASSERT_TRUE(rg.ok());
  EXPECT_EQ((*rg)->num_rows(), 1000);
}

// A reader that reads once (a scan's) reads a local store's object past the
// range cache, single ranges and lists alike; a cached reader fills it.
TEST_F(ParquetRangeFileTest, once_reads_of_a_local_object_leave_the_cache_empty) {
  for (const ParquetReads reads : {ParquetReads::Cached, ParquetReads::Once}) {
    SCOPED_TRACE(reads == ParquetReads::Once ? "once" : "cached");
    // Without this the Once round would see the bytes fetched by the Cached round before it, and
    // its zero check would fail.
    SetUp();  // a fresh store and cache
    // Has to follow SetUp, which replaces store_ with a new object.
    LocalStoreRegistry::register_store(store_);
    auto file = std::make_shared<PinnedParquetFile>(source(), reads);
    auto metadata = parquet::ReadMetaData(file);
    auto reader = open_pinned_parquet_reader(source(), metadata, parquet::ReaderProperties(),
                                             parquet::default_arrow_reader_properties(), reads);
    ASSERT_TRUE(reader.ok()) << reader.status().ToString();
    auto back = (*reader)->ReadTable();
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE((*back)->Equals(*table_));
    const std::vector<arrow::io::ReadRange> ranges = {{0, 100}, {200, 50'000}};
    for (auto& f : file->ReadManyAsync(arrow::io::IOContext(), ranges))
      EXPECT_TRUE(f.result().ok());
    // The footer, the table and the range list all went through sources on this cache_, so zero
    // covers all three kinds of read.
    if (reads == ParquetReads::Once) {
      EXPECT_EQ(cache_->stats().fetched, 0u);
    } else {
      EXPECT_GT(cache_->stats().fetched, 0u);
    }
  }
}

TEST_F(ParquetRangeFileTest, failed_range_reaches_the_reader_with_the_storage_error_inside) {
  auto file = std::make_shared<PinnedParquetFile>(source());
  auto metadata = parquet::ReadMetaData(file);
  // The threshold is one past the Gets already made: after 3 Gets it is 4, so the footer read
  // above is unaffected.
  store_->fail_from(StoreOp::Get, store_->count(StoreOp::Get) + 1);
  // Pages kept from the footer read could otherwise serve the table without a Get, and the failure
  // would not show.
  RangeCacheConfig c = cache_->config();
  cache_ = *RangeCache::build(c);  // cold again
  // Opening succeeds despite the failing store because the metadata is supplied; the error first
  // appears in ReadTable.
  auto reader = open_pinned_parquet_reader(source(), metadata);
  ASSERT_TRUE(reader.ok());
  arrow::Status st = (*reader)->ReadTable().status();
  ASSERT_FALSE(st.ok());
  auto inner = storage_error_from_status(st);
  ASSERT_TRUE(inner) << st.ToString();
  EXPECT_EQ(inner->kind(), StorageErrorKind::ObjectStore);
}

TEST_F(ParquetRangeFileTest, reads_outside_the_object_are_refused) {
  PinnedParquetFile file(source());
  EXPECT_EQ(*file.GetSize(), static_cast<int64_t>(meta_.size));
  auto past = file.ReadAt(static_cast<int64_t>(meta_.size) - 4, 100);  // short read allowed
  ASSERT_TRUE(past.ok());
  EXPECT_EQ((*past)->size(), 4);
  // The same range as above, but with short reads disallowed, turns the 4 available bytes into an
  // error.
  auto strict = file.ReadAt(static_cast<int64_t>(meta_.size) - 4, 100, false);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(storage_error_from_status(strict.status())->kind(), StorageErrorKind::Corrupted);
  EXPECT_FALSE(file.ReadAt(-1, 10).ok());
  // Two adjacent ranges must still give two futures, in request order; the first holds the magic
  // that opens a Parquet file.
  std::vector<arrow::io::ReadRange> ranges = {{0, 4}, {4, 4}};
  auto futs = file.ReadManyAsync(arrow::io::default_io_context(), ranges);
  ASSERT_EQ(futs.size(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>((*futs[0].result())->data()), 4), "PAR1");
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
