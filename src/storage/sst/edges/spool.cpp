/*
 * Keeps scratch bytes in a buffer and, past a size limit, in a file reached by positional I/O. One
 * rule ties the methods of EdgeSpool together: buffer_ is the tail of the data, so the first
 * length_ - buffer_.size() bytes are in the file, and without a file that difference is 0.
 * Appends, positional reads and overwrites work out their places from it. Sequential reading goes
 * through rewind(), which moves the tail into the file, and finish() hands the bytes over as a
 * SpoolPart.
 */
#include "storage/sst/edges/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/text_format.h"
#include "storage/file_copy.h"
#include "storage/settings.h"

namespace tavrin {

namespace {

StorageError io_error(std::string_view what, int err) {
  return StorageError::io(fill("{}: {}", {what, std::strerror(err)}), err);
}

// A write may take fewer bytes than asked, so the loop moves on by what was taken and retries
// after a signal. A result of 0 would otherwise loop forever, hence the EIO.
StorageResult<void> pwrite_all(int fd, const uint8_t* p, size_t n, uint64_t offset) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("edge spool write", errno));
    }
    if (w == 0) return std::unexpected(io_error("edge spool write made no progress", EIO));
    p += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return {};
}

// Gives what one read yields: perhaps fewer than n bytes, and 0 at the end of the file. Callers
// that need an exact count loop over it and treat 0 as an error.
StorageResult<size_t> pread_some(int fd, uint8_t* p, size_t n, uint64_t offset) {
  while (true) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("edge spool read", errno));
    }
    return static_cast<size_t>(r);
  }
}

}  // namespace

StorageResult<void> copy_spool_range(int in, uint64_t in_offset, int out, uint64_t out_offset,
                                     uint64_t length) {
  const int rc = copy_file_bytes(in, in_offset, out, out_offset, length);
  if (rc == ENODATA) return std::unexpected(io_error("edge spool ended early", EIO));
  if (rc != 0) return std::unexpected(io_error("edge spool copy", rc));
  return {};
}

SpoolPart SpoolPart::from_bytes(SharedBytes bytes) {
  SpoolPart p;
  p.length_ = bytes.size();
  p.bytes_ = std::move(bytes);
  return p;
}

// The length is taken as given, not compared with the file; EdgeSpool::finish() makes that check
// before it calls this.
SpoolPart SpoolPart::from_file(SpoolFile file, uint64_t length) {
  SpoolPart p;
  p.file_ = std::move(file);
  p.length_ = length;
  return p;
}

StorageResult<void> SpoolPart::read_at(uint64_t offset, uint8_t* out, size_t n) const {
  // Written as a subtraction so that offset + n cannot wrap. With a length of 100, 10 bytes at 90
  // pass and 11 fail.
  if (offset > length_ || n > length_ - offset) {
    return std::unexpected(io_error("edge spool read past its end", EIO));
  }
  if (in_memory()) {
    if (n) std::memcpy(out, bytes_.data() + offset, n);
    return {};
  }
  while (n > 0) {
    TRY_ASSIGN(const size_t r, pread_some(file_->fd(), out, n, offset));
    if (r == 0) return std::unexpected(io_error("edge spool ended early", EIO));
    out += r;
    n -= r;
    offset += r;
  }
  return {};
}

StorageResult<std::vector<uint8_t>> SpoolPart::read_all() const {
  std::vector<uint8_t> out(length_);
  TRY(read_at(0, out.data(), out.size()));
  return out;
}

StorageResult<void> EdgeSpool::spill() {
  TRY_ASSIGN(SpoolFile f, SpoolFile::create_anonymous(spool_dir()));
  file_ = std::move(f);
  // Until now the buffer held every byte, so it goes to offset 0 and length_ stays as it is.
  TRY(pwrite_all(file_->fd(), buffer_.data(), buffer_.size(), 0));
  buffer_.clear();
  buffer_.shrink_to_fit();
  buffer_.reserve(kSpoolBufferBytes);
  return {};
}

StorageResult<void> EdgeSpool::flush_buffer() {
  if (!file_ || buffer_.empty()) return {};
  // Must run before length_ counts newer bytes: at a length_ of 300 KiB with 60 KiB buffered, the
  // tail goes to 240 KiB.
  TRY(pwrite_all(file_->fd(), buffer_.data(), buffer_.size(), length_ - buffer_.size()));
  buffer_.clear();
  return {};
}

StorageResult<void> EdgeSpool::write_beyond_buffer(ByteView bytes) {
  if (bytes.size() > std::numeric_limits<uint64_t>::max() - length_) {
    return std::unexpected(StorageError::invariant(edge_text::kSpoolLength));
  }
  if (bytes.empty()) return {};
  if (!file_) {
    if (buffer_.size() + bytes.size() <= kSpoolMemoryBytes) {
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
      length_ += bytes.size();
      return {};
    }
    TRY(spill());
  }
  if (buffer_.size() + bytes.size() > kSpoolBufferBytes) TRY(flush_buffer());
  length_ += bytes.size();
  // A piece this large skips the buffer, which is empty here: any held bytes would have pushed the
  // sum above past the limit and been flushed. File order is kept.
  if (bytes.size() >= kSpoolBufferBytes) {
    return pwrite_all(file_->fd(), bytes.data(), bytes.size(), length_ - bytes.size());
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

StorageResult<void> EdgeSpool::append_from(const SpoolPart& part) {
  if (part.in_memory()) return write_all(ByteView(part.bytes().data(), part.bytes().size()));
  uint8_t chunk[8192];
  for (uint64_t off = 0; off < part.length(); off += sizeof chunk) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, part.length() - off));
    TRY(part.read_at(off, chunk, n));
    TRY(write_all(ByteView(chunk, n)));
  }
  return {};
}

StorageResult<void> EdgeSpool::append_rest_of(EdgeSpool& other) {
  uint8_t chunk[8192];
  while (true) {
    TRY_ASSIGN(const size_t n, other.read(chunk, sizeof chunk));
    if (n == 0) return {};
    TRY(write_all(ByteView(chunk, n)));
  }
}

StorageResult<void> EdgeSpool::read_at(uint64_t offset, uint8_t* out, size_t n) const {
  if (offset > length_ || n > length_ - offset) {
    return std::unexpected(io_error("edge spool read past its end", EIO));
  }
  // The file holds [0, in_file), the buffer the rest.
  const uint64_t in_file = length_ - buffer_.size();
  // Skipped for an in-memory spool, where in_file is 0. With 240 KiB in the file and 60 KiB
  // buffered, 20 KiB at 230 KiB takes 10 KiB from each.
  while (n > 0 && offset < in_file) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, in_file - offset));
    TRY_ASSIGN(const size_t r, pread_some(file_->fd(), out, want, offset));
    if (r == 0) return std::unexpected(io_error("edge spool ended early", EIO));
    out += r;
    n -= r;
    offset += r;
  }
  if (n > 0) std::memcpy(out, buffer_.data() + (offset - in_file), n);
  return {};
}

StorageResult<void> EdgeSpool::overwrite(uint64_t offset, ByteView bytes) {
  if (offset > length_ || bytes.size() > length_ - offset) {
    return std::unexpected(io_error("edge spool write past its end", EIO));
  }
  const uint64_t in_file = length_ - buffer_.size();
  size_t done = 0;
  // The same split as in read_at(): bytes below in_file go to the file, the rest over the buffered
  // tail. length_ does not change.
  if (offset < in_file) {
    done = static_cast<size_t>(std::min<uint64_t>(bytes.size(), in_file - offset));
    TRY(pwrite_all(file_->fd(), bytes.data(), done, offset));
  }
  if (done < bytes.size()) {
    std::memcpy(buffer_.data() + (offset + done - in_file), bytes.data() + done,
                bytes.size() - done);
  }
  return {};
}

StorageResult<void> EdgeSpool::rewind() {
  TRY(flush_buffer());
  read_pos_ = 0;
  reading_ = true;
  return {};
}

StorageResult<void> EdgeSpool::reset() {
  buffer_.clear();
  if (file_) {
    // The file is kept, so a spool that has spilled stays file-backed in its next use. Truncating
    // matters because finish() compares the file's size with length_.
    while (::ftruncate(file_->fd(), 0) != 0) {
      if (errno != EINTR) return std::unexpected(io_error("edge spool truncate", errno));
    }
  }
  length_ = 0;
  read_pos_ = 0;
  reading_ = false;
  return {};
}

StorageResult<size_t> EdgeSpool::read(uint8_t* out, size_t n) {
  if (!reading_) TRY(rewind());
  if (read_pos_ >= length_) return size_t{0};
  n = static_cast<size_t>(std::min<uint64_t>(n, length_ - read_pos_));
  if (!file_) {
    std::memcpy(out, buffer_.data() + read_pos_, n);
    read_pos_ += n;
    return n;
  }
  TRY_ASSIGN(const size_t r, pread_some(file_->fd(), out, n, read_pos_));
  read_pos_ += r;
  return r;
}

StorageResult<void> EdgeSpool::read_exact(uint8_t* out, size_t n) {
  while (n > 0) {
    TRY_ASSIGN(const size_t r, read(out, n));
    if (r == 0) return std::unexpected(io_error("edge spool ended early", EIO));
    out += r;
    n -= r;
  }
  return {};
}

StorageResult<SpoolPart> EdgeSpool::finish() {
  if (!file_) {
    SpoolPart p = SpoolPart::from_bytes(SharedBytes::from_vector(std::move(buffer_)));
    buffer_ = {};
    length_ = 0;
    return p;
  }
  // Not synced: the file is anonymous scratch, read back through the page
  // cache by the upload and gone after it; forcing it to disk first only
  // made the flush wait for writes of bytes about to be dropped.
  TRY(flush_buffer());
  struct stat st;
  if (::fstat(file_->fd(), &st) != 0) return std::unexpected(io_error("edge spool stat", errno));
  const uint64_t file_len = static_cast<uint64_t>(st.st_size);
  if (file_len != length_) {
    return std::unexpected(
        StorageError::invariant(fill(edge_text::kSpoolFileLength, {dec(length_), dec(file_len)})));
  }
  // Positional I/O leaves the descriptor's offset alone; this sets it to the first byte for a
  // consumer that reads from the current offset.
  if (::lseek(file_->fd(), 0, SEEK_SET) < 0) {
    return std::unexpected(io_error("edge spool seek", errno));
  }
  const uint64_t len = length_;
  length_ = 0;
  SpoolFile f = std::move(*file_);
  // A moved-from optional still counts as holding a value, so it is cleared to make in_memory()
  // true again.
  file_.reset();
  return SpoolPart::from_file(std::move(f), len);
}

}  // namespace tavrin
