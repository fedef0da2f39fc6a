// ParquetSplice joins Parquet files into one: the parts are whole files
// written apart (each on a thread of its own) with the same schema, writer
// properties and key-value metadata, and the result is the file a single
// writer would have written had it been fed the parts' rows in order, with
// row groups ending where the parts' row groups end. The parts' column
// chunks are taken as they are; their offsets in the footer (data,
// dictionary and index pages, the row group's start), the row group
// ordinals, the page index locations and the page locations of the offset
// indexes are moved to where the chunks land. The page index (every column
// index, then every offset index, in row group then column order) and the
// footer are written at the end.
//
//   file = "PAR1" | part 0 chunks | part 1 chunks | ... | column indexes
//          | offset indexes | footer | footer length (u32 LE) | "PAR1"
//
// Parts with bloom filters or encrypted footers are refused. A part's bytes
// are only read during add(); what the tail needs is copied.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "storage/storage_error.h"

namespace tavrin {

namespace parquet_splice_msg {
inline constexpr std::string_view kNotParquet = "parquet part is not a parquet file";
inline constexpr std::string_view kMalformed = "parquet part footer is malformed";
inline constexpr std::string_view kMismatch = "parquet parts differ in schema or metadata";
inline constexpr std::string_view kUnsupported =
    "parquet part has bloom filters or an encrypted footer";
inline constexpr std::string_view kNoParts = "parquet splice has no parts";
}  // namespace parquet_splice_msg

class ParquetSplice {
 public:
  ParquetSplice() = default;
  ParquetSplice(const ParquetSplice&) = delete;
  ParquetSplice& operator=(const ParquetSplice&) = delete;
  ParquetSplice(ParquetSplice&&) = default;
  ParquetSplice& operator=(ParquetSplice&&) = default;

  // Takes the next part and returns the bytes to append to the file next: a
  // view into `part` (the file's opening magic first, for the first part).
  // Failure (Invariant, nothing taken): a part that is not a Parquet file,
  // a malformed footer, a footer that differs from the first part's in
  // anything but its row groups, bloom filters or encryption.
  StorageResult<std::vector<ByteView>> add(ByteView part);
  // The bytes that end the file: page indexes, footer, length, magic.
  // Failure: Invariant kNoParts before any part.
  StorageResult<std::vector<uint8_t>> finish() &&;

  // Bytes handed out by add() so far.
  uint64_t length() const { return length_; }

 private:
  struct IndexBlob {
    std::vector<uint8_t> bytes;
    bool present = false;
  };
  struct Part {
    std::vector<uint8_t> row_groups;  // the list's elements, as written
    uint64_t row_group_count = 0;
    int64_t delta = 0;                      // the chunks' offset in the file minus in the part
    std::vector<IndexBlob> column_indexes;  // one per column chunk
    std::vector<IndexBlob> offset_indexes;
  };

  uint64_t length_ = 0;
  int64_t rows_ = 0;
  // The first part's footer around its num_rows and row_groups fields
  // (field headers included); every other part must match them.
  std::vector<uint8_t> prefix_, suffix_;
  std::vector<uint8_t> num_rows_header_, row_groups_header_;
  std::vector<Part> parts_;
};

}  // namespace tavrin
