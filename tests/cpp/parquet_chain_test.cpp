// Proves the link to the Arrow and Parquet C++ libraries of the pyarrow wheel:
// write a Parquet file (zstd, FixedSizeBinary(16), statistics) and read it
// back by row group and by projection.
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/statistics.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace TAVRIN_TEST_FILE_NS {
namespace {

constexpr int64_t kRows = 1000;
// 1000 rows in groups of 300 make four row groups, the last holding 100 rows.
constexpr int64_t kRowGroup = 300;

std::shared_ptr<arrow::Table> make_table() {
  arrow::FixedSizeBinaryBuilder ids(arrow::fixed_size_binary(16));
  arrow::Int64Builder lsn;
  arrow::StringBuilder name;
  for (int64_t i = 0; i < kRows; ++i) {
    uint8_t id[16] = {};
    // Writes the row number big-endian into the last 8 bytes, leaving the first 8 zero, so byte
    // order matches row order. Row 600 is 0x258, which puts 0x02 in id[14] and 0x58 in id[15].
    for (int b = 0; b < 8; ++b) id[15 - b] = static_cast<uint8_t>(i >> (8 * b));
    EXPECT_TRUE(ids.Append(id).ok());
    EXPECT_TRUE(lsn.Append(i * 10).ok());
    EXPECT_TRUE(name.Append("n" + std::to_string(i)).ok());
  }
  // The field order matters: the checks below address columns by position, with node_id 0, lsn 1
  // and name 2.
  auto schema = arrow::schema({arrow::field("node_id", arrow::fixed_size_binary(16), false),
                               arrow::field("lsn", arrow::int64(), false),
                               arrow::field("name", arrow::utf8())});
  return arrow::Table::Make(
      schema, {ids.Finish().ValueOrDie(), lsn.Finish().ValueOrDie(), name.Finish().ValueOrDie()});
}

// The environment variable lets the caller choose where the file is written; otherwise it goes to
// the temporary directory.
std::string out_path() {
  if (const char* p = std::getenv("TAVRIN_TEST_PARQUET_OUT")) return p;
  return (std::filesystem::temp_directory_path() / "tavrin_parquet_chain.parquet").string();
}

TEST(ParquetChain, writes_zstd_with_statistics_and_reads_by_row_group_and_projection) {
  const std::string path = out_path();
  auto table = make_table();
  {
    auto sink = arrow::io::FileOutputStream::Open(path).ValueOrDie();
    auto props = parquet::WriterProperties::Builder()
                     .compression(parquet::Compression::ZSTD)
                     ->enable_statistics()
                     ->build();
    ASSERT_TRUE(
        parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, kRowGroup, props)
            .ok());
    // The sink must be closed before the file is opened for reading, so that buffered data and any
    // late write error surface here.
    ASSERT_TRUE(sink->Close().ok());
  }

  auto file = arrow::io::ReadableFile::Open(path).ValueOrDie();
  auto reader_r = parquet::arrow::OpenFile(file, arrow::default_memory_pool());
  ASSERT_TRUE(reader_r.ok()) << reader_r.status().ToString();
  auto reader = std::move(reader_r).ValueOrDie();
  // A borrowed pointer into metadata owned by the reader, so the reader must outlive it.
  auto* meta = reader->parquet_reader()->metadata().get();
  ASSERT_EQ(meta->num_row_groups(), 4);
  ASSERT_EQ(meta->num_rows(), kRows);

  // Row group 1 holds rows 300 to 599 and column 1 is lsn, ten times the row number, so the
  // statistics must be 3000 and 5990.
  auto col = meta->RowGroup(1)->ColumnChunk(1);
  EXPECT_EQ(col->compression(), parquet::Compression::ZSTD);
  ASSERT_TRUE(col->is_stats_set());
  // The downcast is valid because lsn is stored as a 64-bit integer; another column type would
  // need a different statistics class.
  auto stats = std::static_pointer_cast<parquet::Int64Statistics>(col->statistics());
  EXPECT_EQ(stats->min(), kRowGroup * 10);
  EXPECT_EQ(stats->max(), (2 * kRowGroup - 1) * 10);

  // Row group 2, projected to columns node_id and name.
  auto read = reader->ReadRowGroup(2, {0, 2});
  ASSERT_TRUE(read.ok());
  std::shared_ptr<arrow::Table> part = *read;
  ASSERT_EQ(part->num_columns(), 2);
  ASSERT_EQ(part->num_rows(), kRowGroup);
  auto ids = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(part->column(0)->chunk(0));
  EXPECT_EQ(ids->byte_width(), 16);
  // Row group 2 starts at row 600, and the cast keeps its low byte, 600 - 512 = 88, matching the
  // last byte of the id.
  EXPECT_EQ(ids->GetValue(0)[15], static_cast<uint8_t>(2 * kRowGroup));
  // The projection renumbers columns: name was column 2 in the file and is column 1 in the table
  // read back.
  auto names = std::static_pointer_cast<arrow::StringArray>(part->column(1)->chunk(0));
  EXPECT_EQ(names->GetString(0), "n" + std::to_string(2 * kRowGroup));
}

}  // namespace
}  // namespace TAVRIN_TEST_FILE_NS
