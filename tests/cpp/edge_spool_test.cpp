#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "storage/settings.h"
#include "storage/sst/edges/spool.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// Writes of the given sizes come back byte for byte, whether they fill the
// in-memory buffer exactly, cross into a spool file, or meet the file's
// write-back buffer exactly, across it or larger than it.
TEST(EdgeSpool, writes_across_buffer_boundaries_read_back_whole) {
  constexpr size_t M = kSpoolMemoryBytes;
  constexpr size_t B = kSpoolBufferBytes;
  struct Case {
    const char* name;
    std::vector<size_t> writes;
    bool in_memory;  // before finish
  };
  std::vector<size_t> small_many(M / 16 + 3 * (B / 16) + 5, 16);
  const Case cases[] = {
      {"memory exactly full", {M - 8, 8}, true},
      {"one byte past memory", {M - 8, 8, 1}, false},
      {"a write across memory", {M - 3, 8}, false},
      {"small writes through several file buffers", small_many, false},
      {"file buffer met, crossed and passed", {M + 1, B - 1, 1, B, 7, B - 7, B + 5, 3, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EdgeSpool spool;
    std::vector<uint8_t> want;
    for (size_t n : c.writes) {
      std::vector<uint8_t> bytes(n);
      for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((want.size() + i) * 131 + 7);
      ASSERT_TRUE(spool.write_all(bytes).has_value());
      want.insert(want.end(), bytes.begin(), bytes.end());
      ASSERT_EQ(spool.length(), want.size());
    }
    EXPECT_EQ(spool.in_memory(), c.in_memory);
    auto part = spool.finish();
    ASSERT_TRUE(part.has_value()) << part.error().to_string();
    auto got = part->read_all();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == want);
  }
}

// Written bytes are read and replaced where they are held: in memory, in
// the file, in the file's unwritten buffer, or across the last two; nothing
// past the written length is.
TEST(EdgeSpool, reads_and_overwrites_written_bytes_wherever_they_are_held) {
  constexpr size_t M = kSpoolMemoryBytes;
  constexpr size_t B = kSpoolBufferBytes;
  struct Case {
    const char* name;
    size_t length;  // written before
    uint64_t offset;
    size_t n;
    bool fits;
  };
  const Case cases[] = {
      {"in memory", 1000, 10, 64, true},
      {"in the file", M + B / 2, 0, 64, true},
      {"in the unwritten buffer", M + B / 2, M + 5, 100, true},
      {"across file and buffer", M + B / 2, M - 30, 64, true},
      {"up to the end", M + B / 2, M + B / 2 - 64, 64, true},
      {"past the end", M + B / 2, M + B / 2 - 63, 64, false},
      {"past the end in memory", 100, 101, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> want(c.length);
    for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<uint8_t>(i * 13 + 1);
    // Past memory the first M + 1 bytes go to the file and the rest waits
    // in its buffer.
    EdgeSpool spool;
    const size_t first = std::min(want.size(), M + 1);
    ASSERT_TRUE(spool.write_all(ByteView(want.data(), first)).has_value());
    ASSERT_TRUE(spool.write_all(ByteView(want.data() + first, want.size() - first)).has_value());
    ASSERT_EQ(spool.in_memory(), c.length <= M);
    std::vector<uint8_t> got(c.n);
    const std::vector<uint8_t> patch(c.n, 0xA5);
    auto read = spool.read_at(c.offset, got.data(), c.n);
    auto written = spool.overwrite(c.offset, patch);
    if (!c.fits) {
      EXPECT_FALSE(read.has_value());
      EXPECT_FALSE(written.has_value());
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(got, std::vector<uint8_t>(want.begin() + c.offset, want.begin() + c.offset + c.n));
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    std::copy(patch.begin(), patch.end(), want.begin() + c.offset);
    // Later appends leave the replaced bytes alone.
    const std::vector<uint8_t> more(B + 3, 0x3C);
    ASSERT_TRUE(spool.write_all(more).has_value());
    want.insert(want.end(), more.begin(), more.end());
    auto part = spool.finish();
    ASSERT_TRUE(part.has_value());
    EXPECT_EQ(*part->read_all(), want);
  }
}

// A copy lands at the offset asked, leaving the bytes before it alone,
// inside the kernel between files and through a buffer from what the
// kernel will not copy (a character device); a source that ends early is an
// error, not a short file.
TEST(EdgeSpool, copy_spool_range_in_kernel_and_through_a_buffer) {
  const std::vector<uint8_t> head(7, 0xEE);
  std::vector<uint8_t> source_bytes(3 * kSpoolBufferBytes + 11);
  for (size_t i = 0; i < source_bytes.size(); ++i) source_bytes[i] = static_cast<uint8_t>(i * 7);
  auto source = SpoolFile::create_anonymous(spool_dir());
  ASSERT_TRUE(source.has_value());
  ASSERT_TRUE(source->write_all(source_bytes).has_value());
  const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(zero, 0);
  struct Case {
    const char* name;
    int in;
    uint64_t in_offset;
    uint64_t length;
    std::vector<uint8_t> want;  // empty: an error
  };
  const Case cases[] = {
      {"file to file", source->fd(), 5, source_bytes.size() - 5,
       std::vector<uint8_t>(source_bytes.begin() + 5, source_bytes.end())},
      {"device through a buffer", zero, 0, 2 * kSpoolBufferBytes * 16 + 3,
       std::vector<uint8_t>(2 * kSpoolBufferBytes * 16 + 3, 0)},
      {"source ends early", source->fd(), 0, source_bytes.size() + 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = SpoolFile::create_anonymous(spool_dir());
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(out->write_all(head).has_value());
    auto copied = copy_spool_range(c.in, c.in_offset, out->fd(), head.size(), c.length);
    if (c.want.empty()) {
      ASSERT_FALSE(copied.has_value());
      EXPECT_EQ(copied.error().kind(), StorageErrorKind::Io);
      continue;
    }
    ASSERT_TRUE(copied.has_value()) << copied.error().to_string();
    std::vector<uint8_t> got(head.size() + c.length);
    ASSERT_EQ(::pread(out->fd(), got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
    std::vector<uint8_t> want = head;
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(got, want);
  }
  ::close(zero);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
