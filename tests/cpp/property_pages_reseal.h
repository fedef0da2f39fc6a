// Rewrites the checksums of a node property pages object after a test or
// fuzz input changed its fields, so the checks behind them are reached.
// Header-only and free of test frameworks (the fuzz target includes it).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/crc32.h"
#include "core/xxh3.h"
#include "storage/sst/nodes/property_pages/format.h"

namespace tavrin::testing {

// Little-endian field access on object bytes.
inline uint64_t get_le(const std::vector<uint8_t>& b, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | b[at + i];
  return v;
}
inline void set_le(std::vector<uint8_t>& b, size_t at, int width, uint64_t v) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Recomputes every checksum and digest of an object from its current bytes
// (pages, page entries, catalog entries, sections, header, footer), so a test
// can change a field and reach the check behind the checksums.
inline void reseal(std::vector<uint8_t>& b) {
  if (b.size() < kNodePropertyEmptyObjectBytes) return;
  const uint64_t catalog_len = get_le(b, 64, 8), index_start = get_le(b, 72, 8),
                 index_len = get_le(b, 80, 8), payload_start = get_le(b, 88, 8),
                 payload_len = get_le(b, 96, 8), footer_start = get_le(b, 104, 8);
  const auto in = [&](uint64_t at, uint64_t n) { return at <= b.size() && n <= b.size() - at; };
  Uuid::Bytes ub;
  std::memcpy(ub.data(), b.data() + 16, 16);
  const Uuid uuid(ub);
  // Pages, then the entries that describe them.
  if (in(index_start, index_len) && in(payload_start, payload_len)) {
    for (uint64_t e = index_start; e + 100 <= index_start + index_len; e += 100) {
      const uint64_t off = get_le(b, e + 56, 8), len = get_le(b, e + 64, 8);
      if (!in(payload_start + off, len)) continue;
      const ByteView page(b.data() + payload_start + off, len);
      set_le(b, e + 88, 4, crc32(page));
      set_le(b, e + 92, 8,
             node_property_page_xxh3(uuid, static_cast<uint32_t>(get_le(b, e, 4)),
                                     static_cast<uint32_t>(get_le(b, e + 4, 4)), page));
    }
  }
  if (in(192, catalog_len)) {
    uint64_t at = 192;
    while (at + 92 <= 192 + catalog_len) {
      const uint64_t name_len = get_le(b, at, 2);
      const uint64_t off = get_le(b, at + 8, 8), pages = get_le(b, at + 16, 4);
      if (in(index_start + off, pages * 100)) {
        const ByteView entries(b.data() + index_start + off, pages * 100);
        set_le(b, at + 20, 4, crc32(entries));
        set_le(b, at + 24, 8, xxh3_64(entries));
      }
      at += 92 + name_len;
    }
  }
  const auto section = [&](uint64_t at, uint64_t n, size_t crc_at, size_t xxh_at) {
    if (!in(at, n)) return;
    const ByteView s(b.data() + at, n);
    set_le(b, crc_at, 4, crc32(s));
    set_le(b, xxh_at, 8, xxh3_64(s));
  };
  section(192, catalog_len, 120, 136);
  section(index_start, index_len, 124, 144);
  section(payload_start, payload_len, 128, 152);
  set_le(b, 188, 4, crc32(ByteView(b.data(), 188)));
  if (footer_start < 192 || !in(footer_start, 80)) return;
  auto header = NodePropertyHeader::decode(ByteView(b.data(), 192));
  if (!header) return;
  const uint64_t f = footer_start;
  std::memmove(b.data() + f + 8, b.data() + 16, 16);
  set_le(b, f + 24, 4, get_le(b, 188, 4));
  set_le(b, f + 28, 4, get_le(b, 120, 4));
  set_le(b, f + 32, 4, get_le(b, 124, 4));
  set_le(b, f + 36, 4, get_le(b, 128, 4));
  set_le(b, f + 40, 8, header->digest());
  set_le(b, f + 48, 8, b.size());
  set_le(b, f + 56, 4, get_le(b, 48, 4));
  set_le(b, f + 60, 4, get_le(b, 52, 4));
  set_le(b, f + 64, 8, get_le(b, 32, 8));
  set_le(b, f + 76, 4, crc32(ByteView(b.data() + f, 76)));
}

}  // namespace tavrin::testing
