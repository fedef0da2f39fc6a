// Row groups written apart and spliced must give the very bytes of one
// writer fed the same rows, and the result must read back as one file.
#include "storage/sst/parquet_splice.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/properties.h>

#include <random>
#include <string>
#include <vector>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

namespace msg = parquet_splice_msg;
using Batches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// Only text may be null at the top level. make_batch fills its columns in this order, so the two
// must change together.
std::shared_ptr<arrow::Schema> test_schema() {
  return arrow::schema(
      {arrow::field("id", arrow::fixed_size_binary(16), false),
       arrow::field("n", arrow::uint64(), false),
       arrow::field("tags", arrow::list(arrow::field("item", arrow::uint32())), false),
       arrow::field("text", arrow::utf8(), true)});
}

// `rows` rows from `first`: ids ascending, texts long enough to spill out
// of the dictionary, some null.
std::shared_ptr<arrow::RecordBatch> make_batch(int64_t first, int64_t rows) {
  // Seeding from `first` makes a batch depend on its arguments alone, so repeated runs build the
  // same rows.
  std::mt19937_64 rng(static_cast<uint64_t>(first) * 7919 + 1);
  arrow::FixedSizeBinaryBuilder ids(arrow::fixed_size_binary(16));
  arrow::UInt64Builder ns;
  arrow::ListBuilder tags(arrow::default_memory_pool(), std::make_shared<arrow::UInt32Builder>());
  auto& items = static_cast<arrow::UInt32Builder&>(*tags.value_builder());
  arrow::StringBuilder text;
  for (int64_t i = first; i < first + rows; ++i) {
    uint8_t id[16] = {};
    // Stores i big-endian in the last 8 bytes, so byte order follows row order: i = 258 gives
    // id[14] = 1 and id[15] = 2.
    for (int k = 0; k < 8; ++k)
      id[15 - k] = static_cast<uint8_t>(static_cast<uint64_t>(i) >> (8 * k));
    EXPECT_TRUE(ids.Append(id).ok());
    EXPECT_TRUE(ns.Append(rng() % 1000).ok());
    // Opens a new list; the values appended to items afterwards belong to it, until the next such
    // call.
    EXPECT_TRUE(tags.Append().ok());
    // The bound is drawn anew at each test, but it is at most 2, so a list has 0, 1 or 2 items.
    for (uint64_t t = 0; t < rng() % 3; ++t) EXPECT_TRUE(items.Append(rng() % 5).ok());
    if (i % 13 == 0) {
      EXPECT_TRUE(text.AppendNull().ok());
    } else {
      EXPECT_TRUE(text.Append("{\"k\":" + std::to_string(rng()) + ",\"pad\":\"" +
                              std::string(rng() % 90, 'a' + static_cast<char>(i % 26)) + "\"}")
                      .ok());
    }
  }
  std::vector<std::shared_ptr<arrow::Array>> columns(4);
  EXPECT_TRUE(ids.Finish(&columns[0]).ok());
  EXPECT_TRUE(ns.Finish(&columns[1]).ok());
  EXPECT_TRUE(tags.Finish(&columns[2]).ok());
  EXPECT_TRUE(text.Finish(&columns[3]).ok());
  return arrow::RecordBatch::Make(test_schema(), rows, columns);
}

// Shared by the single writer and the writers of the parts: a setting that differed between them
// would change the encoded bytes. The small dictionary limit, 16 KiB, makes long text columns fall
// back to plain encoding.
std::shared_ptr<parquet::WriterProperties> props(int64_t group_rows, bool page_index) {
  parquet::WriterProperties::Builder b;
  b.compression(parquet::Compression::ZSTD)
      ->compression_level(3)
      ->data_page_version(parquet::ParquetDataPageVersion::V2)
      ->enable_dictionary()
      ->dictionary_pagesize_limit(16 << 10)
      ->encoding(parquet::Encoding::PLAIN)
      ->enable_statistics()
      ->data_pagesize(64 << 10)
      ->max_rows_per_page(3000)
      ->write_batch_size(1024)
      ->max_row_group_length(group_rows);
  if (page_index) b.enable_write_page_index();
  return b.build();
}

std::string write_file(const Batches& batches, int64_t group_rows, bool page_index) {
  auto sink = *arrow::io::BufferOutputStream::Create();
  auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  auto writer = *parquet::arrow::FileWriter::Open(*test_schema(), arrow::default_memory_pool(),
                                                  sink, props(group_rows, page_index), arrow_props);
  // The writer fills row groups up to the limit in props, so a group may join several batches or
  // end inside one.
  for (const auto& b : batches) EXPECT_TRUE(writer->WriteRecordBatch(*b).ok());
  // Close writes the footer, so it must come before the sink is finished.
  EXPECT_TRUE(writer->Close().ok());
  return (*sink->Finish())->ToString();
}

// The batches cut at row group boundaries, one file per row group, spliced.
std::string splice_groups(const Batches& batches, int64_t group_rows, bool page_index) {
  // The last entry is the group being filled and in_group is its row count. Batches of 3000, 3000,
  // 3000 and 1 with groups of 2500 come out as 2500, 2500, 2500 and 1501 rows.
  std::vector<Batches> groups(1);
  int64_t in_group = 0;
  for (const auto& b : batches) {
    for (int64_t offset = 0; offset < b->num_rows();) {
      // At least 1, since a full group is closed at once and the loop ends with the batch; offset
      // therefore moves forward each time.
      const int64_t take = std::min(group_rows - in_group, b->num_rows() - offset);
      groups.back().push_back(b->Slice(offset, take));
      offset += take;
      in_group += take;
      if (in_group == group_rows) {
        groups.emplace_back();
        in_group = 0;
      }
    }
  }
  // When the rows divide evenly, as 6000 by 2000, closing the last full group leaves an empty one
  // that would become an extra part.
  if (groups.back().empty()) groups.pop_back();
  // Encoded in reverse order: a part's bytes must not depend on the others.
  std::vector<std::string> parts(groups.size());
  // The index is tested before it is decremented, so three groups are written as 2, 1, 0 without
  // the unsigned value wrapping inside the body.
  for (size_t g = groups.size(); g-- > 0;) parts[g] = write_file(groups[g], group_rows, page_index);
  ParquetSplice splice;
  std::string out;
  // Parts are added in row order whatever order they were encoded in. The strings stay alive in
  // `parts` while the splice works on views of them, and after each add length() must match the
  // bytes gathered so far.
  for (const std::string& part : parts) {
    auto bytes = splice.add(ByteView(part));
    EXPECT_TRUE(bytes.has_value()) << bytes.error().to_string();
    if (!bytes) return {};
    for (const ByteView& b : *bytes) out += b.as_chars();
    EXPECT_EQ(splice.length(), out.size());
  }
  // What finish returns goes after all row groups and completes the file. The splice is moved from
  // here and not used again.
  auto tail = std::move(splice).finish();
  EXPECT_TRUE(tail.has_value());
  if (!tail) return {};
  out.append(tail->begin(), tail->end());
  return out;
}

std::shared_ptr<arrow::Table> read_back(const std::string& file) {
  // The buffer refers to the string's bytes without copying, so `file` must stay alive while the
  // reader works.
  auto buffer = std::make_shared<arrow::Buffer>(file);
  auto reader = *parquet::arrow::OpenFile(std::make_shared<arrow::io::BufferReader>(buffer),
                                          arrow::default_memory_pool());
  std::shared_ptr<arrow::Table> table;
  EXPECT_TRUE(reader->ReadTable(&table).ok());
  return table;
}

TEST(ParquetSplice, spliced_row_groups_equal_one_writers_bytes) {
  struct Case {
    const char* name;
    std::vector<int64_t> batch_rows;
    int64_t group_rows;
    bool page_index;
  };
  // The cases vary how batch ends and group ends fall. Forty batches of 1500 rows are 60000 rows,
  // which makes 16 groups of 3700 and a last one of 800.
  const Case cases[] = {
      {"one group", {700}, 5000, true},
      {"groups of whole batches", {2000, 2000, 2000, 2000, 2000}, 4000, true},
      {"batches cut by the group end", {3000, 3000, 3000, 1}, 2500, true},
      // Offsets past 2^14 and 2^21 take longer varints than the parts'.
      {"many groups, last one short", std::vector<int64_t>(40, 1500), 3700, true},
      {"no page index", {3000, 3000}, 2000, false},
  };
  for (const Case& c : cases) {
    Batches batches;
    int64_t first = 0;
    for (int64_t rows : c.batch_rows) {
      batches.push_back(make_batch(first, rows));
      // Carries the row number on, so ids keep ascending across batches and each batch gets its
      // own seed.
      first += rows;
    }
    const std::string want = write_file(batches, c.group_rows, c.page_index);
    const std::string got = splice_groups(batches, c.group_rows, c.page_index);
    // Sizes are compared first and the contents as a plain bool, so a failure prints two numbers
    // or a case name instead of whole binary files.
    ASSERT_EQ(got.size(), want.size()) << c.name;
    EXPECT_TRUE(got == want) << c.name;
    EXPECT_TRUE(read_back(got)->Equals(*read_back(want))) << c.name;
  }
}

TEST(ParquetSplice, refuses_what_it_cannot_splice) {
  const std::string part = write_file({make_batch(0, 100)}, 1000, true);
  std::string other;
  {
    // Another schema: the footers differ outside their row groups.
    auto schema = arrow::schema({arrow::field("x", arrow::int32(), false)});
    auto sink = *arrow::io::BufferOutputStream::Create();
    auto writer = *parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), sink,
                                                    props(1000, true));
    arrow::Int32Builder b;
    ASSERT_TRUE(b.Append(1).ok());
    auto batch = arrow::RecordBatch::Make(schema, 1, {*b.Finish()});
    ASSERT_TRUE(writer->WriteRecordBatch(*batch).ok());
    ASSERT_TRUE(writer->Close().ok());
    other = (*sink->Finish())->ToString();
  }
  std::string truncated_footer = part;
  // A Parquet file ends with a 4-byte little-endian footer length and a 4-byte magic. This is the
  // third length byte, so the length becomes at least 0x7f0000, over 8 million, while the magic
  // stays intact.
  truncated_footer[truncated_footer.size() - 6] = '\x7f';  // footer longer than the file
  std::string torn = part;
  // A footer whose bytes stop short: its length says less than it holds.
  {
    // Takes only the low two length bytes, which is enough while the footer is shorter than 65536
    // bytes.
    const uint32_t len = static_cast<uint8_t>(torn[torn.size() - 8]) |
                         static_cast<uint8_t>(torn[torn.size() - 7]) << 8;
    // Cuts the second half of the footer and keeps the 8 bytes after it. With a length of 1001,
    // 500 bytes go and 501 stay.
    torn.erase(torn.size() - 8 - len / 2, len / 2 - 0);
    // Indexed from the new end, since the erase moved the trailer. The length now equals the bytes
    // left, so the case gets past the length check and fails on the footer's content.
    torn[torn.size() - 8] = static_cast<char>((len - len / 2) & 0xff);
    torn[torn.size() - 7] = static_cast<char>((len - len / 2) >> 8);
  }
  struct Case {
    const char* name;
    std::string first, second;
    std::string_view want;
  };
  const Case cases[] = {
      {"not parquet", "PAR1 but not really", "", msg::kNotParquet},
      {"footer length past the start", truncated_footer, "", msg::kNotParquet},
      {"torn footer", torn, "", msg::kMalformed},
      {"another schema", part, other, msg::kMismatch},
  };
  for (const Case& c : cases) {
    // A new splice for each case, so that no earlier part is there to be compared with.
    ParquetSplice splice;
    auto first = splice.add(ByteView(c.first));
    // An empty second part marks a case where the first add must already fail; otherwise the first
    // is accepted and the second refused.
    if (c.second.empty()) {
      ASSERT_FALSE(first.has_value()) << c.name;
      EXPECT_EQ(first.error().message(), c.want) << c.name;
      continue;
    }
    ASSERT_TRUE(first.has_value()) << c.name;
    auto second = splice.add(ByteView(c.second));
    ASSERT_FALSE(second.has_value()) << c.name;
    EXPECT_EQ(second.error().message(), c.want) << c.name;
  }
  // Finishing without a single part is an error as well, not an empty file.
  auto none = ParquetSplice().finish();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), msg::kNoParts);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
