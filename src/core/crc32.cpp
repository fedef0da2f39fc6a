#include "core/crc32.h"

#include <zlib.h>

namespace tavrin {

uint32_t crc32_update(uint32_t crc, ByteView data) {
  // zlib answers 0 for a null buffer whatever the running value, so an empty
  // piece must not reach it.
  if (data.empty()) return crc;
  // crc32_z takes a size_t length, so inputs above 4 GiB need no chunking.
  return static_cast<uint32_t>(::crc32_z(crc, data.data(), data.size()));
}

uint32_t crc32(ByteView data) { return crc32_update(0, data); }

}  // namespace tavrin
