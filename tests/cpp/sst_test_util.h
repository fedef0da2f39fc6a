// Helpers shared by the SST format tests: reading spool files back, keys,
// and an in-memory ranged source with call counters and fault switches.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "storage/sst/scratch_file.h"

namespace tavrin::testing {

inline std::vector<uint8_t> read_all(ScratchFile& f) {
  std::vector<uint8_t> out(f.length());
  auto r = f.read_at(0, out.data(), out.size());
  if (!r) out.clear();
  return out;
}

// A 16-byte id whose last 8 bytes hold `i` big-endian (so ids ascend with i).
inline std::array<uint8_t, 16> id16(uint64_t i, uint8_t first = 0x10) {
  std::array<uint8_t, 16> k{};
  k[0] = first;
  for (int b = 0; b < 8; ++b) k[15 - b] = static_cast<uint8_t>(i >> (8 * b));
  return k;
}

inline std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
inline uint64_t le64(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

}  // namespace tavrin::testing
