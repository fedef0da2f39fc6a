#include "core/crc32.h"

#include <zlib.h>

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavrin {

namespace {

// Below 256 bytes a table-driven CRC (eight bytes per step) beats zlib, whose
// per-call set-up dominates on the small records and values that SST builds
// checksum one by one.
constexpr size_t kSmallInput = 256;
// The carry-less folding needs one whole 16-byte block.
constexpr size_t kFoldedFrom = 16;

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

#if defined(__x86_64__)

// CRC-32 (IEEE, reflected) by carry-less multiplication: from 64 bytes four
// lanes folded 64 bytes at a time, then one lane 16 bytes at a time, the last
// partial block folded in by byte shifts, then down to 64 and 32 bits with a
// Barrett reduction (the folding constants of the reflected polynomial
// 0xEDB88320). `crc` is the pre-inverted running value; the result is
// pre-inverted too. Precondition: len >= 16.
__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_folded(const uint8_t* buf, size_t len,
                                                               uint32_t crc) {
  alignas(16) static const uint64_t k1k2[] = {0x0154442bd4ull, 0x01c6e41596ull};
  alignas(16) static const uint64_t k3k4[] = {0x01751997d0ull, 0x00ccaa009eull};
  alignas(16) static const uint64_t k5k0[] = {0x0163cd6124ull, 0x0000000000ull};
  alignas(16) static const uint64_t poly[] = {0x01db710641ull, 0x01f7011641ull};
  // Byte-shuffle masks: 16 bytes at kShift + 16 + r move a register down by
  // r bytes (0x80 zeroes a byte), at kShift + r up by 16 - r bytes.
  alignas(16) static const uint8_t kShift[48] = {
      0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
      0x80, 0x80, 0x80, 0x80, 0,    1,    2,    3,    4,    5,    6,    7,
      8,    9,    10,   11,   12,   13,   14,   15,   0x80, 0x80, 0x80, 0x80,
      0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
  const uint8_t* const end = buf + len;

  __m128i x0, x1, x2, x3, x4, x5, x6, x7, x8, y5, y6, y7, y8;
  x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf));
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  if (len < 64) {
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    buf += 16;
    len -= 16;
  } else {
    x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
    x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
    x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    buf += 64;
    len -= 64;

    while (len >= 64) {
      x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
      x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
      x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
      x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
      x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
      x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
      x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
      x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
      y5 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
      y6 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
      y7 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
      y8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
      x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), y5);
      x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), y6);
      x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), y7);
      x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), y8);
      buf += 64;
      len -= 64;
    }

    // Fold the four lanes into one.
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x2), x5);
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x3), x5);
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x4), x5);
  }

  while (len >= 16) {
    x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf));
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x2), x5);
    buf += 16;
    len -= 16;
  }

  // The last r < 16 bytes: the state and the tail read as 16 + r bytes,
  // i.e. the state's first r bytes (as a block of their own, zeros before
  // them) followed by one block, its remaining bytes then the tail. The
  // tail is read as the input's last 16 bytes, the bytes before it masked.
  if (len != 0) {
    const __m128i down = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kShift + 16 + len));
    const __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kShift + len));
    const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
    x2 = _mm_blendv_epi8(_mm_shuffle_epi8(x1, down), last, down);
    x1 = _mm_shuffle_epi8(x1, up);
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x2), x5);
  }

  // 128 bits to 64.
  x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
  x3 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_srli_si128(x1, 8);
  x1 = _mm_xor_si128(x1, x2);
  x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, x3);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);

  // Barrett reduction to 32 bits.
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_and_si128(x1, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
  x2 = _mm_and_si128(x2, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool have_clmul() {
  static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return yes;
}

#endif

}  // namespace

uint32_t crc32_update(uint32_t crc, ByteView data) {
  // zlib answers 0 for a null buffer whatever the running value, so an empty
  // piece must not reach it.
  if (data.empty()) return crc;
  const uint8_t* p = data.data();
  const size_t n = data.size();
#if defined(__x86_64__)
  // From one 16-byte block (the records and values the builds checksum one
  // by one too) the carry-less path takes the whole input, tail included:
  // several times faster than the table.
  if (n >= kFoldedFrom && have_clmul()) return ~crc32_folded(p, n, ~crc);
#endif
  if (n < kSmallInput) return small_crc32(crc, p, n);
  // crc32_z takes a size_t length, so inputs above 4 GiB need no chunking.
  return static_cast<uint32_t>(::crc32_z(crc, p, n));
}

uint32_t crc32(ByteView data) { return crc32_update(0, data); }

uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t len_b) {
  return static_cast<uint32_t>(::crc32_combine(crc_a, crc_b, static_cast<z_off_t>(len_b)));
}

}  // namespace tavrin
