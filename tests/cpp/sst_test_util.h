// Helpers shared by the SST format tests: reading spool files back, keys,
// and an in-memory ranged source with call counters and fault switches.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/shared_bytes.h"
#include "core/text_format.h"
#include "storage/cache/pinned_range_source.h"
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
inline std::string str_of(const std::array<uint8_t, 16>& a) {
  return std::string(a.begin(), a.end());
}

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

// A RangeSource over bytes in memory, counting its calls. A range outside
// the object fails as the pinned source does (Corrupted).
class MemoryRangeSource final : public RangeSource {
 public:
  explicit MemoryRangeSource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) override {
    ++range_calls;
    return slice(start, end);
  }
  StorageResult<std::vector<SharedBytes>> read_ranges(std::span<const ByteRange> ranges) override {
    ++ranges_calls;
    std::vector<SharedBytes> out;
    for (const auto& r : ranges) {
      auto b = slice(r.start, r.end);
      if (!b) return std::unexpected(b.error());
      out.push_back(*b);
    }
    if (drop_last_buffer && !out.empty()) out.pop_back();
    if (shorten_pages)
      for (auto& b : out)
        if (b.size() == 4096) b = b.slice(0, 4095);
    ranges_requested += ranges.size();
    return out;
  }

  std::vector<uint8_t>& bytes() { return bytes_; }

  // Atomic: reads on several threads may share one source.
  std::atomic<int> range_calls = 0;
  std::atomic<int> ranges_calls = 0;
  std::atomic<uint64_t> ranges_requested = 0;
  bool drop_last_buffer = false;
  bool shorten_pages = false;

 private:
  StorageResult<SharedBytes> slice(uint64_t start, uint64_t end) {
    if (start > end || end > bytes_.size())
      return std::unexpected(StorageError::corrupted(
          "memory", fill("requested range {}..{} is outside object memory of size {}",
                         {dec(start), dec(end), dec(uint64_t{bytes_.size()})})));
    return SharedBytes::copy_of(
        std::span<const uint8_t>(bytes_.data() + start, static_cast<size_t>(end - start)));
  }

  std::vector<uint8_t> bytes_;
};

}  // namespace tavrin::testing
