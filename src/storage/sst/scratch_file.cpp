/*
 * Implements a temporary file that has no name once created, with buffered appends, a buffered
 * sequential reader and direct access by offset. Appends collect in write_buffer_ until
 * flush_appends writes them at flushed_length_; operations that read, measure, sync, shift or hand
 * over the file flush first, so they see the appended bytes. The sequential position is read_pos_
 * plus read_buffer_pos_, and operations that change existing contents drop the read window. The
 * object owns its descriptor until release() or a move takes it away.
 */
#include "storage/sst/scratch_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/text_format.h"
#include "storage/settings.h"

namespace tavrin {

namespace {

// Serves both as the limit of buffered appends and as the size of the read window.
constexpr size_t kBufferBytes = 64 * 1024;

StorageError io_error(std::string_view what, int err) {
  return StorageError::io(fill("scratch file {}: {}", {what, std::strerror(err)}), err);
}

}  // namespace

StorageResult<ScratchFile> ScratchFile::create() { return create_in(spool_dir()); }

StorageResult<ScratchFile> ScratchFile::create_in(const std::filesystem::path& dir) {
#ifdef O_TMPFILE
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return ScratchFile(fd);
  // Saved at once, since later library calls may overwrite errno.
  const int tmpfile_errno = errno;
  // File systems without O_TMPFILE report EOPNOTSUPP or EISDIR; anything else
  // (a missing directory, no permission) is final.
  if (tmpfile_errno != EOPNOTSUPP && tmpfile_errno != EISDIR && tmpfile_errno != EINVAL)
    return std::unexpected(io_error(fill("create in {}", {dir.string()}), tmpfile_errno));
#endif
  // mkostemp replaces the X's in place, so afterwards `pattern` holds the real name that unlink
  // needs.
  std::string pattern = (dir / ".tmpXXXXXX").string();
  int named = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
  if (named < 0) return std::unexpected(io_error(fill("create in {}", {dir.string()}), errno));
  if (::unlink(pattern.c_str()) != 0) {
    // close() may change errno, so the unlink error is kept first.
    const int err = errno;
    ::close(named);
    return std::unexpected(io_error("unlink", err));
  }
  return ScratchFile(named);
}

ScratchFile::ScratchFile(int fd) : fd_(fd) {}

ScratchFile::ScratchFile(ScratchFile&& o) noexcept
    : fd_(o.fd_),
      length_(o.length_),
      flushed_length_(o.flushed_length_),
      write_buffer_(std::move(o.write_buffer_)),
      read_buffer_(std::move(o.read_buffer_)),
      read_buffer_pos_(o.read_buffer_pos_),
      read_pos_(o.read_pos_) {
  // Leaves the source without a descriptor, so its destructor does not close the one now owned
  // here.
  o.fd_ = -1;
}

ScratchFile& ScratchFile::operator=(ScratchFile&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far would leak if it were overwritten without closing.
    close_fd();
    fd_ = o.fd_;
    length_ = o.length_;
    flushed_length_ = o.flushed_length_;
    write_buffer_ = std::move(o.write_buffer_);
    read_buffer_ = std::move(o.read_buffer_);
    read_buffer_pos_ = o.read_buffer_pos_;
    read_pos_ = o.read_pos_;
    o.fd_ = -1;
  }
  return *this;
}

ScratchFile::~ScratchFile() { close_fd(); }

void ScratchFile::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

StorageResult<void> ScratchFile::write_at(uint64_t offset, ByteView bytes) {
  // Buffered appends must land first; flushed later, they would overwrite these bytes where the
  // two overlap.
  TRY(flush_appends());
  size_t done = 0;
  while (done < bytes.size()) {
    // pwrite may accept fewer bytes than asked, so the loop continues from `done`.
    ssize_t n =
        ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("write", errno));
    }
    done += static_cast<size_t>(n);
  }
  // With the append buffer empty both lengths agree and move together. Writing 50 bytes at offset
  // 100 of a 120-byte file makes both 150; a write that ends inside the file changes neither.
  if (offset + bytes.size() > length_) length_ = flushed_length_ = offset + bytes.size();
  // The cached read window may be stale: drop it, keeping the position.
  read_pos_ += read_buffer_pos_;
  read_buffer_.clear();
  read_buffer_pos_ = 0;
  return {};
}

StorageResult<void> ScratchFile::flush_appends() {
  if (write_buffer_.empty()) return {};
  // Both the buffer and flushed_length_ change only after the whole write succeeds, so a retry
  // after a failure writes the same bytes to the same place. With 100 bytes flushed and 30
  // buffered, the write covers offsets 100 to 129 and flushed_length_ becomes 130.
  const uint64_t at = flushed_length_;
  size_t done = 0;
  while (done < write_buffer_.size()) {
    ssize_t n = ::pwrite(fd_, write_buffer_.data() + done, write_buffer_.size() - done,
                         static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("write", errno));
    }
    done += static_cast<size_t>(n);
  }
  flushed_length_ += write_buffer_.size();
  write_buffer_.clear();
  return {};
}

StorageResult<void> ScratchFile::append(ByteView bytes) {
  // With 60000 bytes buffered, 10000 more would exceed 65536, so the 60000 are written out and the
  // 10000 start a new buffer.
  if (write_buffer_.size() + bytes.size() > kBufferBytes) TRY(flush_appends());
  if (bytes.size() >= kBufferBytes) {
    // Large pieces skip the buffer. write_at updates length_ itself, hence the return before the
    // addition below.
    TRY(write_at(flushed_length_, bytes));
    return {};
  }
  if (write_buffer_.capacity() < kBufferBytes) write_buffer_.reserve(kBufferBytes);
  write_buffer_.insert(write_buffer_.end(), bytes.begin(), bytes.end());
  length_ += bytes.size();
  return {};
}

StorageResult<size_t> ScratchFile::read_some(uint8_t* out, size_t n) {
  // The reader uses pread on the file, which would miss appends still in memory.
  TRY(flush_appends());
  size_t got = 0;
  while (got < n) {
    if (read_buffer_pos_ < read_buffer_.size()) {
      const size_t take = std::min(n - got, read_buffer_.size() - read_buffer_pos_);
      std::memcpy(out + got, read_buffer_.data() + read_buffer_pos_, take);
      read_buffer_pos_ += take;
      got += take;
      continue;
    }
    // Refill the window at the sequential position.
    read_pos_ += read_buffer_.size();
    read_buffer_.resize(kBufferBytes);
    read_buffer_pos_ = 0;
    ssize_t r;
    do {
      r = ::pread(fd_, read_buffer_.data(), kBufferBytes, static_cast<off_t>(read_pos_));
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      const int err = errno;
      // An empty window leaves read_pos_ at the offset that failed, so a later call tries it
      // again.
      read_buffer_.clear();
      return std::unexpected(io_error("read", err));
    }
    read_buffer_.resize(static_cast<size_t>(r));
    // End of file leaves an empty window at the end position, so bytes appended later can still be
    // read from there.
    if (r == 0) break;
  }
  return got;
}

StorageResult<void> ScratchFile::read_exact(uint8_t* out, size_t n) {
  TRY_ASSIGN(const size_t got, read_some(out, n));
  if (got != n)
    return std::unexpected(StorageError::io("scratch file read: unexpected end of scratch file"));
  return {};
}

StorageResult<void> ScratchFile::read_at(uint64_t offset, uint8_t* out, size_t n) {
  // Bypasses the read window, so the sequential position is untouched.
  TRY(flush_appends());
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("read", errno));
    }
    if (r == 0)
      return std::unexpected(StorageError::io("scratch file read: unexpected end of scratch file"));
    done += static_cast<size_t>(r);
  }
  return {};
}

StorageResult<void> ScratchFile::sync() {
  TRY(flush_appends());
  int rc;
  do {
    rc = ::fsync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(io_error("sync", errno));
  return {};
}

StorageResult<void> ScratchFile::rewind() {
  TRY(flush_appends());
  // Swapping with an empty vector gives the memory back, which clear() would not; a later append
  // reserves it again.
  std::vector<uint8_t>().swap(write_buffer_);  // reading from now on
  read_pos_ = 0;
  read_buffer_.clear();
  read_buffer_pos_ = 0;
  if (::lseek(fd_, 0, SEEK_SET) < 0) return std::unexpected(io_error("seek", errno));
  return {};
}

StorageResult<void> ScratchFile::truncate() {
  // Buffered appends are discarded rather than flushed, as their bytes are to vanish anyway.
  write_buffer_.clear();
  if (::ftruncate(fd_, 0) != 0) return std::unexpected(io_error("truncate", errno));
  length_ = flushed_length_ = 0;
  read_pos_ = 0;
  read_buffer_.clear();
  read_buffer_pos_ = 0;
  return {};
}

StorageResult<uint64_t> ScratchFile::file_size() {
  TRY(flush_appends());
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(io_error("stat", errno));
  return static_cast<uint64_t>(st.st_size);
}

StorageResult<void> ScratchFile::insert_front(uint64_t bytes) {
  TRY(flush_appends());
  // fallocate rejects a zero length, so this case returns before the call.
  if (bytes == 0) return {};
#ifdef FALLOC_FL_INSERT_RANGE
  int rc;
  do {
    rc = ::fallocate(fd_, FALLOC_FL_INSERT_RANGE, 0, static_cast<off_t>(bytes));
  } while (rc != 0 && errno == EINTR);
  const int err = rc == 0 ? 0 : errno;
#else
  const int err = EOPNOTSUPP;
#endif
  if (err != 0) return std::unexpected(io_error("insert range", err));
  // Appends must continue at the shifted end: 8192 bytes with 4096 inserted give 12288 for both
  // lengths. The sequential position restarts at 0 instead of following the data.
  length_ += bytes;
  flushed_length_ += bytes;
  read_pos_ = 0;
  read_buffer_.clear();
  read_buffer_pos_ = 0;
  return {};
}

StorageResult<bool> ScratchFile::can_insert_front() {
  // One unit with one more inserted before it: the smallest insert.
  const std::vector<uint8_t> zeros(kScratchInsertUnit, 0);
  // The insert needs existing data, because fallocate refuses an insert offset at or past the end
  // of the file.
  TRY(write_at(0, ByteView(zeros.data(), zeros.size())));
  // Any failure counts as "does not work"; the error itself is dropped.
  const bool works = insert_front(kScratchInsertUnit).has_value();
  if (::ftruncate(fd_, 0) != 0) return std::unexpected(io_error("truncate", errno));
  length_ = flushed_length_ = 0;
  read_pos_ = 0;
  read_buffer_.clear();
  read_buffer_pos_ = 0;
  return works;
}

StorageResult<SpoolFile> ScratchFile::into_spool_file() && {
  // The order matters: sync and rewind need the descriptor that release() gives away. If either
  // fails, this object still owns it and closes it on destruction.
  TRY(sync());
  TRY(rewind());
  TRY_ASSIGN(const int fd, release());
  return SpoolFile::adopt(fd);
}

StorageResult<int> ScratchFile::release() {
  TRY(flush_appends());
  int fd = fd_;
  // Keeps the destructor from closing a descriptor that now belongs to the caller.
  fd_ = -1;
  return fd;
}

StorageResult<void> copy_scratch_range(ScratchFile& from, uint64_t from_offset, uint64_t length,
                                       ScratchFile& to, uint64_t to_offset) {
  // Memory stays at 1 MiB or less: a 2.5 MiB copy runs as 1, 1 and 0.5 MiB. A zero length
  // allocates nothing and skips the loop.
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(length, 1 << 20)));
  for (uint64_t done = 0; done < length;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), length - done));
    TRY(from.read_at(from_offset + done, chunk.data(), n));
    TRY(to.write_at(to_offset + done, ByteView(chunk.data(), n)));
    done += n;
  }
  return {};
}

}  // namespace tavrin
