/*
 * Compares the CRC-32 code with known check values, with bit-by-bit references written out here
 * and with zlib. Each comparison is made for whole inputs and, in most tests, also for a CRC
 * continued from an earlier piece, as both have to give the same value. Lengths and start offsets
 * are varied so that block handling and leftover bytes are both exercised. Random data comes from
 * fixed seeds, so a failure repeats.
 */
#include "core/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

TEST(Crc32, matches_the_ieee_check_values) {
  struct Case {
    std::string input;
    uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string(32, '\0'), 0x190A55ADu},
  };
  for (const auto& c : cases) EXPECT_EQ(crc32(c.input), c.crc) << c.input;
}

TEST(Crc32, incremental_equals_one_shot_whatever_the_split) {
  std::string text = "The quick brown fox jumps over the lazy dog";
  // The bound is inclusive, so the first piece is empty at cut 0 and the last one is empty at the
  // full length.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    Crc32 c;
    c.update(std::string_view(text).substr(0, cut));
    c.update(ByteView());  // an empty piece must not reset the running value
    c.update(std::string_view(text).substr(cut));
    EXPECT_EQ(c.value(), 0x414FA339u) << cut;
  }
  // crc32_update takes a finished CRC, not the inner state: continuing that of "1234" with "56789"
  // must give the value listed above for "123456789".
  EXPECT_EQ(crc32_update(crc32("1234"), "56789"), 0xCBF43926u);
}

TEST(Crc32, short_and_long_inputs_agree_across_the_path_boundary) {
  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  // Bitwise reference.
  auto reference = [](std::string_view s) {
    // The register starts as all ones and is inverted at the end. Bits go in lowest first, hence
    // the right shift and the reflected polynomial.
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : s) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
  };
  for (size_t len :
       {1u, 7u, 8u, 9u, 15u, 16u, 63u, 64u, 65u, 79u, 80u, 81u, 170u, 255u, 256u, 257u, 1000u}) {
    const std::string_view s(data.data(), len);
    // A third of the length goes first: 81 bytes split into 27 and 54, while a length of 1 gives
    // an empty head.
    EXPECT_EQ(crc32(s), reference(s)) << len;
    // Pieces that cross the boundary in both directions.
    EXPECT_EQ(crc32_update(crc32(s.substr(0, len / 3)), s.substr(len / 3)), reference(s)) << len;
  }
}

TEST(Crc32, every_short_length_alignment_and_running_value_agrees_with_the_table) {
  // The folded path takes a partial last block by shifting the state: each
  // tail length 1..15 after one to several whole blocks, at any alignment,
  // from a running value, must give the byte-at-a-time CRC.
  std::mt19937_64 rng(7);
  // The furthest read ends at byte 215, from offset 15 and length 200, so 300 bytes are enough.
  std::vector<uint8_t> data(300);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  auto bytewise = [](uint32_t crc, const uint8_t* p, size_t n) {
    // Inverting first undoes the final inversion of the earlier CRC. A start of 0 thus becomes all
    // ones, the normal initial state.
    uint32_t c = ~crc;
    for (size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
  };
  for (size_t offset = 0; offset < 16; offset += 5) {
    for (size_t len = 0; len <= 200; ++len) {
      const uint8_t* p = data.data() + offset;
      EXPECT_EQ(crc32(ByteView(p, len)), bytewise(0, p, len)) << offset << "+" << len;
      EXPECT_EQ(crc32_update(0x9E3779B9u, ByteView(p, len)), bytewise(0x9E3779B9u, p, len))
          << offset << "+" << len;
    }
  }
}

TEST(Crc32, long_inputs_agree_with_zlib_at_every_length_and_alignment) {
  std::mt19937_64 rng(42);
  // The largest offset and length together reach byte 69015, so the buffer must not shrink below
  // that.
  std::vector<uint8_t> data(70000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t offset : {0, 1, 3, 8, 15}) {
    for (size_t len :
         {101, 127, 128, 129, 170, 255, 256, 257, 271, 319, 320, 4080, 4096, 4097, 65536, 69000}) {
      const uint8_t* p = data.data() + offset;
      const auto want = static_cast<uint32_t>(::crc32_z(0, p, len));
      EXPECT_EQ(crc32(ByteView(p, len)), want) << offset << "+" << len;
      // Running values carry through the fast path too.
      const uint32_t head = crc32(ByteView(p, 100));
      // The split is fixed at 100 bytes, so each length in the list must be at least 100 or len -
      // 100 would wrap around. The shortest, 101, leaves a tail of one byte.
      EXPECT_EQ(crc32_update(head, ByteView(p + 100, len - 100)), want) << offset << "+" << len;
    }
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
