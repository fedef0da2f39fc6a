// CRC-32 with the IEEE polynomial (the checksum of zlib, gzip and PNG), used
// for WAL records and the headers, footers and blocks of stored objects.
// Inputs of 16 bytes and more fold by carry-less multiplication where the
// processor has it; shorter ones (and, without it, those under 256 bytes) go
// to a table-driven loop, several times faster than zlib's crc32 on small
// pieces, and the rest to zlib. All paths give the same results (the tests
// cover each).
#pragma once

#include <cstdint>

#include "core/bytes.h"

namespace tavrin {

// CRC-32 of `data`; crc32("123456789") == 0xCBF43926.
uint32_t crc32(ByteView data);

// Continues a CRC-32: crc32_update(crc32(a), b) == crc32(a + b). Start from 0.
uint32_t crc32_update(uint32_t crc, ByteView data);

// The CRC-32 of a + b from crc32(a), crc32(b) and the length of b, so that
// pieces checksummed apart (on several threads) give the CRC of the whole.
uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t len_b);

// Incremental CRC-32 over pieces fed in order.
class Crc32 {
 public:
  void update(ByteView data) { crc_ = crc32_update(crc_, data); }
  uint32_t value() const { return crc_; }
  void reset() { crc_ = 0; }

 private:
  uint32_t crc_ = 0;
};

}  // namespace tavrin
