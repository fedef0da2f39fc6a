#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "storage/sst/edges/spool.h"

namespace tavrin {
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

}  // namespace
}  // namespace tavrin
