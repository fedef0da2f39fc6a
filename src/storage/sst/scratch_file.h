// ScratchFile: an anonymous read-write file in the spool directory, for the
// spool and run files of SST builds. Created with O_TMPFILE (or, where the
// file system lacks it, mkstemp followed by an immediate unlink), mode 0600,
// so it never has a predictable name and vanishes when its descriptor is
// closed. Appends are buffered and always go to the tracked end; sequential
// reads have their own buffered position; pread/pwrite-style access works at
// any offset. Not thread-safe; not copyable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "storage/object_store/spooled_object.h"
#include "storage/storage_error.h"

namespace tavrin {

// The unit of ScratchFile::insert_front: a multiple of the block size of
// the file systems that can insert ranges (and of their page size).
inline constexpr uint64_t kScratchInsertUnit = 4096;

class ScratchFile {
 public:
  // A new empty file in the spool directory (spool_dir(), read per call) /
  // in `dir`. Failure: Io.
  static StorageResult<ScratchFile> create();
  static StorageResult<ScratchFile> create_in(const std::filesystem::path& dir);

  ScratchFile(ScratchFile&& other) noexcept;
  ScratchFile& operator=(ScratchFile&& other) noexcept;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile();

  // Appends at the end (buffered).
  StorageResult<void> append(ByteView bytes);
  // Bytes appended so far plus bytes written past the end by write_at.
  uint64_t length() const { return length_; }

  // Reads exactly `n` bytes at the sequential read position; a short read is
  // Io "unexpected end of scratch file".
  StorageResult<void> read_exact(uint8_t* out, size_t n);
  // Reads up to `n` bytes; 0 at the end.
  StorageResult<size_t> read_some(uint8_t* out, size_t n);
  // Absolute reads and writes; they do not move the read position.
  StorageResult<void> read_at(uint64_t offset, uint8_t* out, size_t n);
  StorageResult<void> write_at(uint64_t offset, ByteView bytes);

  // Writes out buffered appends and syncs data and metadata to stable storage.
  StorageResult<void> sync();
  // Sets the read position (and the descriptor's offset) to 0.
  StorageResult<void> rewind();
  // Drops every byte, buffered or written: length 0, read position 0.
  StorageResult<void> truncate();
  // The file's size as the operating system reports it.
  StorageResult<uint64_t> file_size();

  // Moves every byte of the file `bytes` further on, leaving `bytes` zero
  // bytes at its front, without copying: the file system moves whole
  // blocks, so `bytes` must be a multiple of kScratchInsertUnit and the
  // file not empty. Io (EOPNOTSUPP, EINVAL, ...) where the file system
  // cannot (tmpfs, ext4 without extents, ...); the file is unchanged then.
  StorageResult<void> insert_front(uint64_t bytes);
  // Whether insert_front works on this file's file system, found on this
  // file, which must be empty and is left empty.
  StorageResult<bool> can_insert_front();

  // The descriptor, valid while this object lives (buffered appends are
  // written out first by sync()).
  int fd() const { return fd_; }
  // Gives up ownership of the descriptor after writing out buffered appends.
  StorageResult<int> release();
  // Hands the file to the spooled upload: synced, rewound, then adopted as
  // an (anonymous) SpoolFile. Consumes this object.
  StorageResult<SpoolFile> into_spool_file() &&;

 private:
  explicit ScratchFile(int fd);
  StorageResult<void> flush_appends();
  void close_fd();

  int fd_ = -1;
  uint64_t length_ = 0;          // logical length including buffered appends
  uint64_t flushed_length_ = 0;  // bytes written to the file by appends
  std::vector<uint8_t> write_buffer_;
  std::vector<uint8_t> read_buffer_;
  size_t read_buffer_pos_ = 0;
  uint64_t read_pos_ = 0;  // file offset of read_buffer_[0]
};

// Copies `length` bytes of `from` at `from_offset` into `to` at
// `to_offset`, a chunk at a time; a short `from` is Io "unexpected end of
// scratch file". Moves neither file's read position.
StorageResult<void> copy_scratch_range(ScratchFile& from, uint64_t from_offset, uint64_t length,
                                       ScratchFile& to, uint64_t to_offset);

}  // namespace tavrin
