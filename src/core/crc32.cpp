#include "core/crc32.h"

#include <zlib.h>

#include <array>
#include <cstring>

namespace tavrin {

namespace {

// Below this length a table-driven CRC (eight bytes per step) beats zlib,
// whose per-call set-up dominates on the small records and values that SST
// builds checksum one by one; from here on zlib's braided code is faster.
constexpr size_t kSmallInput = 256;

constexpr std::array<std::array<uint32_t, 256>, 8> make_tables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (size_t s = 1; s < 8; ++s)
    for (size_t i = 0; i < 256; ++i) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  return t;
}
constexpr auto kTables = make_tables();

uint32_t small_crc32(uint32_t crc, const uint8_t* p, size_t n) {
  crc = ~crc;
  while (n >= 8) {
    uint8_t b[8];
    std::memcpy(b, p, 8);
    const uint32_t lo = (static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24) ^
                        crc;
    crc = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
          kTables[4][lo >> 24] ^ kTables[3][b[4]] ^ kTables[2][b[5]] ^ kTables[1][b[6]] ^
          kTables[0][b[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = kTables[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace

uint32_t crc32_update(uint32_t crc, ByteView data) {
  // zlib answers 0 for a null buffer whatever the running value, so an empty
  // piece must not reach it.
  if (data.empty()) return crc;
  if (data.size() < kSmallInput) return small_crc32(crc, data.data(), data.size());
  // crc32_z takes a size_t length, so inputs above 4 GiB need no chunking.
  return static_cast<uint32_t>(::crc32_z(crc, data.data(), data.size()));
}

uint32_t crc32(ByteView data) { return crc32_update(0, data); }

}  // namespace tavrin
