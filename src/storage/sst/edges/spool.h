// EdgeSpool: the append-only scratch storage of the edge SST builders. Bytes
// are buffered in memory; a spool that grows past kSpoolMemoryBytes moves to
// an anonymous spool file (SpoolFile::create_anonymous in spool_dir(), read
// at each creation), so memory stays bounded whatever the
// number of edges. A finished spool is a SpoolPart: its bytes in memory, or
// the file (scratch, not synced) with its length checked.
//
// Nothing is read back from a spool before rewind() or finish(). Not
// thread-safe; one builder owns each spool. Files disappear when closed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/shared_bytes.h"
#include "storage/object_store/spooled_object.h"
#include "storage/storage_error.h"

namespace tavrin {

// In-memory bytes a spool keeps before it moves to a file.
inline constexpr size_t kSpoolMemoryBytes = 256 * 1024;
// Write-back buffer of a file-backed spool.
inline constexpr size_t kSpoolBufferBytes = 64 * 1024;

// A finished spool: in-memory bytes or a file of known length.
// Reads are positional and leave the file offset alone. Not copyable.
class SpoolPart {
 public:
  SpoolPart() = default;
  static SpoolPart from_bytes(SharedBytes bytes);
  static SpoolPart from_file(SpoolFile file, uint64_t length);
  SpoolPart(SpoolPart&&) noexcept = default;
  SpoolPart& operator=(SpoolPart&&) noexcept = default;
  SpoolPart(const SpoolPart&) = delete;
  SpoolPart& operator=(const SpoolPart&) = delete;

  uint64_t length() const { return length_; }
  bool in_memory() const { return !file_; }
  // The bytes of an in-memory part (empty for a file part).
  const SharedBytes& bytes() const { return bytes_; }
  // The descriptor of a file part (-1 for an in-memory part).
  int fd() const { return file_ ? file_->fd() : -1; }
  // The file of a file part, handed over (for uploads).
  std::optional<SpoolFile> take_file() { return std::exchange(file_, std::nullopt); }
  // Exactly `n` bytes at `offset` into `out`; Io on a failed or short read.
  StorageResult<void> read_at(uint64_t offset, uint8_t* out, size_t n) const;
  // The whole part (tests and small parts).
  StorageResult<std::vector<uint8_t>> read_all() const;

 private:
  SharedBytes bytes_;
  std::optional<SpoolFile> file_;
  uint64_t length_ = 0;
};

// Copies `length` bytes of file `in` from `in_offset` to file `out` at
// `out_offset` (copy_file_bytes: inside the kernel where it can). Io on
// failure or when `in` ends early.
StorageResult<void> copy_spool_range(int in, uint64_t in_offset, int out, uint64_t out_offset,
                                     uint64_t length);

class EdgeSpool {
 public:
  EdgeSpool() = default;
  EdgeSpool(EdgeSpool&&) noexcept = default;
  EdgeSpool& operator=(EdgeSpool&&) noexcept = default;
  EdgeSpool(const EdgeSpool&) = delete;
  EdgeSpool& operator=(const EdgeSpool&) = delete;

  // Appends; Invariant "edge spool length exceeds u64" past 2^64 - 1 bytes.
  StorageResult<void> write_all(ByteView bytes) {
    // The writers append a few bytes at a time, several per edge: what fits
    // the buffer is copied here, inline; the rest takes the long way.
    const size_t limit = file_ ? kSpoolBufferBytes : kSpoolMemoryBytes;
    if (bytes.size() <= limit - buffer_.size() && bytes.size() <= ~uint64_t{0} - length_) {
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
      length_ += bytes.size();
      return {};
    }
    return write_beyond_buffer(bytes);
  }
  // Appends every byte of `part`, 8 KiB at a time for files.
  StorageResult<void> append_from(const SpoolPart& part);
  // Appends the unread rest of `other` (after other.rewind()).
  StorageResult<void> append_rest_of(EdgeSpool& other);
  // Exactly `n` written bytes at `offset` into `out`, wherever they are
  // held; Io past the written length. Leaves the read position alone.
  StorageResult<void> read_at(uint64_t offset, uint8_t* out, size_t n) const;
  // Replaces `bytes.size()` written bytes at `offset` (a placeholder written
  // earlier); Io past the written length.
  StorageResult<void> overwrite(uint64_t offset, ByteView bytes);
  // Makes the written bytes readable from the start (read()).
  StorageResult<void> rewind();
  // Empties the spool.
  StorageResult<void> reset();
  // Up to `n` bytes from the read position; 0 at the end.
  StorageResult<size_t> read(uint8_t* out, size_t n);
  // Exactly `n` bytes from the read position (Io when fewer remain).
  StorageResult<void> read_exact(uint8_t* out, size_t n);
  // The spool as a part: memory bytes as they are, a file with its buffer
  // written out and checked against the tracked length ("edge spool length {}
  // disagrees with file length {}").
  StorageResult<SpoolPart> finish();

  uint64_t length() const { return length_; }
  // True while every byte is held in memory.
  bool in_memory() const { return !file_; }
  // The bytes of an in-memory spool.
  ByteView memory() const { return ByteView(buffer_); }

 private:
  // write_all for bytes that do not fit the buffer as it stands.
  StorageResult<void> write_beyond_buffer(ByteView bytes);
  StorageResult<void> spill();
  StorageResult<void> flush_buffer();

  std::vector<uint8_t> buffer_;  // all bytes (in memory) or unwritten tail (file)
  std::optional<SpoolFile> file_;
  uint64_t length_ = 0;
  uint64_t read_pos_ = 0;  // for read(): position in the bytes
  bool reading_ = false;
};

namespace edge_text {
inline constexpr std::string_view kSpoolLength = "edge spool length exceeds u64";
inline constexpr std::string_view kSpoolFileLength =
    "edge spool length {} disagrees with file length {}";
}  // namespace edge_text

}  // namespace tavrin
