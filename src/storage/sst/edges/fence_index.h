// Fence index of an edge SST (section kind 6): every stride-th key with its
// byte offset in key_ids, so a lookup narrows its binary search to one stride
// of key_ids. Writers sample stride 256 and write the section only above
// 65536 keys.
//
//   offset  size    field
//   0       4       stride (keys per entry, at least 1)
//   4       4       entry count n
//   8       24 x n  entries: 16-byte key, u64 offset of that key in key_ids
//                   (key index x 16); entry k is key k x stride
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "storage/sst/edges/format.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr size_t kFenceHeaderSize = 8;
inline constexpr size_t kFenceEntrySize = 24;
inline constexpr uint32_t kDefaultFenceStride = 256;
inline constexpr uint64_t kDefaultFenceMinKeys = 65536;

struct FenceEntry {
  Id16 key{};
  uint64_t offset = 0;
};

struct FenceIndex {
  uint32_t stride = 0;
  std::vector<FenceEntry> entries;

  // Reads the section as stored; consistency with key_ids is the reader's
  // check. Corrupted at "<edges>" for a short or mis-sized section.
  static StorageResult<FenceIndex> decode(ByteView bytes);
  void encode(std::vector<uint8_t>& out) const;

  // Key-index window [start, end) that can hold `key`: from the last entry
  // whose key is at most `key` to the next entry (or `default_end` after the
  // last entry). With no entries [0, default_end); a key below every entry
  // gives an empty window.
  struct Window {
    uint64_t start = 0;
    uint64_t end = 0;
  };
  static Window locate(std::span<const FenceEntry> entries, const Id16& key, uint64_t default_end);

  // Bytes held in memory.
  uint64_t retained_bytes() const { return entries.capacity() * sizeof(FenceEntry); }
};

namespace edge_text {
inline constexpr std::string_view kFenceTruncated = "fence index header truncated ({} bytes)";
inline constexpr std::string_view kFenceSize = "fence index size mismatch: expected {}, got {}";
}  // namespace edge_text

}  // namespace tavrin
