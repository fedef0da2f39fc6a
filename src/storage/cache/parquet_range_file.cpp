/*
 * Presents a pinned object to Arrow as a random-access file. Reads pass through bounds, which
 * turns Arrow's signed offsets into a checked range, and then go to the source, whose bytes are
 * wrapped in an Arrow buffer. Sequential reads are positional reads at position_ that then advance
 * it. The async calls do their work before returning and hand back finished futures. Closing only
 * sets a flag that later reads test.
 */
#include "storage/cache/parquet_range_file.h"

#include <arrow/buffer.h>
#include <arrow/memory_pool.h>
#include <arrow/util/future.h>

#include <cstring>
#include <span>
#include <vector>

#include "storage/arrow_pool.h"

namespace tavrin {

namespace {

// An Arrow buffer that keeps a SharedBytes alive: no copy.
class SharedBytesBuffer final : public arrow::Buffer {
 public:
  // The base class is initialised before bytes_, so data() and size() are read before the
  // parameter is moved from. The base keeps only the raw pointer and relies on bytes_ holding the
  // same storage for the buffer's life.
  explicit SharedBytesBuffer(SharedBytes bytes)
      : arrow::Buffer(bytes.data(), static_cast<int64_t>(bytes.size())), bytes_(std::move(bytes)) {}

 private:
  SharedBytes bytes_;
};

std::shared_ptr<arrow::Buffer> to_buffer(SharedBytes bytes) {
  return std::make_shared<SharedBytesBuffer>(std::move(bytes));
}

// Each range read once, in list order; the first failure fails all.
StorageResult<std::vector<SharedBytes>> read_each_once(PinnedObjectRangeSource& source,
                                                       std::span<const ByteRange> ranges) {
  std::vector<SharedBytes> out;
  out.reserve(ranges.size());
  for (const ByteRange& r : ranges) {
    TRY_ASSIGN(SharedBytes bytes, source.read_once(r.start, r.end));
    out.push_back(std::move(bytes));
  }
  return out;
}

}  // namespace

PinnedParquetFile::PinnedParquetFile(std::shared_ptr<PinnedObjectRangeSource> source,
                                     ParquetReads reads)
    : source_(std::move(source)), reads_(reads) {}

arrow::Status PinnedParquetFile::Close() {
  closed_ = true;
  return arrow::Status::OK();
}

arrow::Result<int64_t> PinnedParquetFile::Tell() const { return position_; }

// A position past the end is accepted. With a 100-byte object, Seek(150) and Read(10) clip to
// 100..100, give an empty buffer and leave the position at 150.
arrow::Status PinnedParquetFile::Seek(int64_t position) {
  if (position < 0) return arrow::Status::Invalid("negative seek position");
  position_ = position;
  return arrow::Status::OK();
}

arrow::Result<int64_t> PinnedParquetFile::GetSize() {
  return static_cast<int64_t>(source_->meta().size);
}

arrow::Result<ByteRange> PinnedParquetFile::bounds(int64_t position, int64_t nbytes,
                                                   bool allow_short_read) const {
  if (closed_) return arrow::Status::Invalid("file is closed");
  if (position < 0 || nbytes < 0) return arrow::Status::Invalid("negative read position or length");
  uint64_t size = source_->meta().size;
  uint64_t start = static_cast<uint64_t>(position);
  uint64_t end = start + static_cast<uint64_t>(nbytes);
  if (end < start) return arrow::Status::Invalid("read range overflows");
  // For a 100-byte object, position 90 and length 20 become 90..100 with short reads. Without them
  // the range stays 90..110, passes here and fails in the source.
  if (allow_short_read) {
    start = std::min(start, size);
    end = std::min(end, size);
  }
  // Outside the object without short reads: the source reports it (Corrupted).
  return ByteRange{start, end};
}

arrow::Result<std::shared_ptr<arrow::Buffer>> PinnedParquetFile::ReadAt(int64_t position,
                                                                        int64_t nbytes,
                                                                        bool allow_short_read) {
  ARROW_ASSIGN_OR_RAISE(ByteRange r, bounds(position, nbytes, allow_short_read));
  auto bytes = reads_ == ParquetReads::Once ? source_->read_once(r.start, r.end)
                                            : source_->read_range(r.start, r.end);
  if (!bytes) return status_from_storage_error(bytes.error());
  return to_buffer(std::move(*bytes));
}

arrow::Result<std::shared_ptr<arrow::Buffer>> PinnedParquetFile::ReadAt(int64_t position,
                                                                        int64_t nbytes) {
  return ReadAt(position, nbytes, true);
}

arrow::Result<int64_t> PinnedParquetFile::ReadAt(int64_t position, int64_t nbytes,
                                                 bool allow_short_read, void* out) {
  ARROW_ASSIGN_OR_RAISE(auto buf, ReadAt(position, nbytes, allow_short_read));
  // out must have room for nbytes. The size test matters because an empty buffer may have a null
  // data pointer, which memcpy must not be given.
  if (buf->size() > 0) std::memcpy(out, buf->data(), static_cast<size_t>(buf->size()));
  return buf->size();
}

arrow::Result<int64_t> PinnedParquetFile::ReadAt(int64_t position, int64_t nbytes, void* out) {
  return ReadAt(position, nbytes, true, out);
}

arrow::Result<int64_t> PinnedParquetFile::Read(int64_t nbytes, void* out) {
  // A failed read returns from this line, so position_ moves only on success, and by the bytes
  // delivered, not those asked for.
  ARROW_ASSIGN_OR_RAISE(int64_t n, ReadAt(position_, nbytes, true, out));
  position_ += n;
  return n;
}

arrow::Result<std::shared_ptr<arrow::Buffer>> PinnedParquetFile::Read(int64_t nbytes) {
  ARROW_ASSIGN_OR_RAISE(auto buf, ReadAt(position_, nbytes, true));
  position_ += buf->size();
  return buf;
}

// The read runs on the calling thread and blocks it; the future is complete on return, and an
// error travels inside it.
arrow::Future<std::shared_ptr<arrow::Buffer>> PinnedParquetFile::ReadAsync(
    const arrow::io::IOContext&, int64_t position, int64_t nbytes, bool allow_short_read) {
  return arrow::Future<std::shared_ptr<arrow::Buffer>>::MakeFinished(
      ReadAt(position, nbytes, allow_short_read));
}

arrow::Future<std::shared_ptr<arrow::Buffer>> PinnedParquetFile::ReadAsync(
    const arrow::io::IOContext& ctx, int64_t position, int64_t nbytes) {
  return ReadAsync(ctx, position, nbytes, true);
}

std::vector<arrow::Future<std::shared_ptr<arrow::Buffer>>> PinnedParquetFile::ReadManyAsync(
    const arrow::io::IOContext&, const std::vector<arrow::io::ReadRange>& ranges) {
  using Fut = arrow::Future<std::shared_ptr<arrow::Buffer>>;
  std::vector<Fut> out;
  std::vector<ByteRange> byte_ranges;
  for (const auto& r : ranges) {
    auto b = bounds(r.offset, r.length, false);
    if (!b.ok()) {
      // Arrow expects one future per range, so a single bad range fails them all with its status
      // and nothing is read. out is still empty here, which keeps the count right.
      for (size_t i = 0; i < ranges.size(); ++i) out.push_back(Fut::MakeFinished(b.status()));
      return out;
    }
    byte_ranges.push_back(*b);
  }
  // A one-pass scan of a local object reads range by range on this thread. A remote one takes
  // read_ranges, because read_once would only forward to read_range there, one range at a time.
  auto all = reads_ == ParquetReads::Once && source_->local()
                 ? read_each_once(*source_, byte_ranges)
                 : source_->read_ranges(byte_ranges);
  if (!all) {
    arrow::Status s = status_from_storage_error(all.error());
    for (size_t i = 0; i < ranges.size(); ++i) out.push_back(Fut::MakeFinished(s));
    return out;
  }
  for (auto& bytes : *all) out.push_back(Fut::MakeFinished(to_buffer(std::move(bytes))));
  return out;
}

arrow::Result<std::unique_ptr<parquet::arrow::FileReader>> open_pinned_parquet_reader(
    std::shared_ptr<PinnedObjectRangeSource> source,
    std::shared_ptr<parquet::FileMetaData> metadata, const parquet::ReaderProperties& properties,
    const parquet::ArrowReaderProperties& arrow_properties, ParquetReads reads) {
  auto file = std::make_shared<PinnedParquetFile>(std::move(source), reads);
  // ParquetFileReader::Open throws on failure, so it runs inside arrow_call. The lambda moves
  // metadata away and must run at most once: a second run would find it null.
  return arrow_call([&]() -> arrow::Result<std::unique_ptr<parquet::arrow::FileReader>> {
    auto reader = parquet::ParquetFileReader::Open(file, properties, std::move(metadata));
    return parquet::arrow::FileReader::Make(storage_memory_pool(), std::move(reader),
                                            arrow_properties);
  });
}

}  // namespace tavrin
