/*
 * Copies a byte range between two descriptors with copy_file_range and changes to pread and write
 * when the kernel refuses that call. Both ways advance the same offsets and remaining length, so a
 * change midway resumes where the last in-kernel call stopped. Failures are returned as errno
 * values.
 */
#include "storage/file_copy.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tavrin {

namespace {

// Whether copy_file_range's failure means "not here" rather than an I/O error.
bool copy_range_unsupported(int e) {
  return e == EXDEV || e == ENOSYS || e == EINVAL || e == EOPNOTSUPP || e == ENOTSUP;
}

// Writes all of `n` bytes at `offset`, or at the position when nullopt.
int write_fully(int fd, const uint8_t* p, size_t n, std::optional<uint64_t> offset) {
  // A write may take fewer bytes than asked: if 3000 of 4096 go out, the next round writes the
  // other 1096.
  while (n > 0) {
    const ssize_t w = offset ? ::pwrite(fd, p, n, static_cast<off_t>(*offset)) : ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<size_t>(w);
    if (offset) *offset += static_cast<uint64_t>(w);
  }
  return 0;
}

}  // namespace

int copy_file_bytes(int in, uint64_t in_offset, int out, std::optional<uint64_t> out_offset,
                    uint64_t length, const std::function<int()>& before_range) {
  bool in_kernel = true;
  std::vector<uint8_t> buf;
  while (length > 0) {
    if (in_kernel) {
      int e = before_range ? before_range() : 0;
      ssize_t n = -1;
      if (e == 0) {
        off_t from = static_cast<off_t>(in_offset);
        off_t to = out_offset ? static_cast<off_t>(*out_offset) : 0;
        n = ::copy_file_range(in, &from, out, out_offset ? &to : nullptr,
                              static_cast<size_t>(std::min<uint64_t>(length, 1ull << 30)), 0);
        if (n < 0) e = errno;
      }
      if (n < 0) {
        // An EINTR returned by before_range also lands here, so the hook is then called again.
        if (e == EINTR) continue;
        if (!copy_range_unsupported(e)) return e;
        in_kernel = false;
        continue;
      }
      // Zero bytes with length still to go means the source has ended; without this return the
      // loop would never finish.
      if (n == 0) return ENODATA;
      in_offset += static_cast<uint64_t>(n);
      if (out_offset) *out_offset += static_cast<uint64_t>(n);
      length -= static_cast<uint64_t>(n);
      continue;
    }
    // The buffer is allocated once, on the first fallback round, and holds at most 4 MiB.
    if (buf.empty()) buf.resize(static_cast<size_t>(std::min<uint64_t>(length, 4u << 20)));
    const ssize_t n =
        ::pread(in, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), length)),
                static_cast<off_t>(in_offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENODATA;
    if (int rc = write_fully(out, buf.data(), static_cast<size_t>(n), out_offset); rc != 0)
      return rc;
    in_offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return 0;
}

}  // namespace tavrin
