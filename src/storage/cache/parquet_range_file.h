// The columnar library's random-access file over a PinnedObjectRangeSource,
// so that the Parquet reader reads node SSTs through the range cache: single
// ranges go to read_range, lists of ranges to read_ranges (a one-pass scan's
// reads go to read_once, past the cache on a local store), and the footer
// metadata, decoded when the SST was opened, is handed over without a read.
// A failed read reaches the library as an IOError whose detail holds the
// StorageError (storage_error_from_status in storage/arrow_fence.h recovers
// it).
//
// This header pulls in Arrow and Parquet; include it only where a Parquet
// reader is built.
#pragma once

#include <arrow/io/interfaces.h>
#include <arrow/status.h>
#include <arrow/util/future.h>
#include <parquet/arrow/reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "storage/arrow_fence.h"
#include "storage/arrow_pool.h"
#include "storage/cache/pinned_range_source.h"

namespace tavrin {

// How a Parquet reader reads its object: through the range cache, or as a
// one-pass scan does (PinnedObjectRangeSource::read_once).
enum class ParquetReads : uint8_t { Cached, Once };

class PinnedParquetFile final : public arrow::io::RandomAccessFile {
 public:
  explicit PinnedParquetFile(std::shared_ptr<PinnedObjectRangeSource> source,
                             ParquetReads reads = ParquetReads::Cached);

  arrow::Status Close() override;
  bool closed() const override { return closed_; }
  arrow::Result<int64_t> Tell() const override;
  arrow::Status Seek(int64_t position) override;
  arrow::Result<int64_t> Read(int64_t nbytes, void* out) override;
  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override;
  arrow::Result<int64_t> GetSize() override;
  arrow::Result<int64_t> ReadAt(int64_t position, int64_t nbytes, bool allow_short_read,
                                void* out) override;
  arrow::Result<int64_t> ReadAt(int64_t position, int64_t nbytes, void* out) override;
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes,
                                                       bool allow_short_read) override;
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes) override;
  arrow::Future<std::shared_ptr<arrow::Buffer>> ReadAsync(const arrow::io::IOContext&,
                                                          int64_t position, int64_t nbytes,
                                                          bool allow_short_read) override;
  arrow::Future<std::shared_ptr<arrow::Buffer>> ReadAsync(const arrow::io::IOContext&,
                                                          int64_t position,
                                                          int64_t nbytes) override;
  std::vector<arrow::Future<std::shared_ptr<arrow::Buffer>>> ReadManyAsync(
      const arrow::io::IOContext&, const std::vector<arrow::io::ReadRange>& ranges) override;

  const std::shared_ptr<PinnedObjectRangeSource>& source() const { return source_; }

 private:
  // The checked range [position, position + nbytes) (clipped to the size
  // when short reads are allowed).
  arrow::Result<ByteRange> bounds(int64_t position, int64_t nbytes, bool allow_short_read) const;

  std::shared_ptr<PinnedObjectRangeSource> source_;
  ParquetReads reads_;
  int64_t position_ = 0;  // for Read/Seek/Tell; not shared between threads
  bool closed_ = false;
};

// Opens a Parquet reader of a node SST through `source`, using footer
// metadata already decoded (no footer read); `metadata` null reads it.
arrow::Result<std::unique_ptr<parquet::arrow::FileReader>> open_pinned_parquet_reader(
    std::shared_ptr<PinnedObjectRangeSource> source,
    std::shared_ptr<parquet::FileMetaData> metadata,
    const parquet::ReaderProperties& properties = parquet::ReaderProperties(storage_memory_pool()),
    const parquet::ArrowReaderProperties& arrow_properties =
        parquet::default_arrow_reader_properties(),
    ParquetReads reads = ParquetReads::Cached);

}  // namespace tavrin
