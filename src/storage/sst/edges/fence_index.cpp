/*
 * Converts the sparse key index between its stored bytes and a vector of entries, and narrows a
 * key lookup to a window of key positions. The search relies on entries being in ascending key
 * order, which decoding does not check.
 */
#include "storage/sst/edges/fence_index.h"

#include <cstring>

#include "core/binary.h"
#include "core/text_format.h"
#include "storage/sst/edges/edge_errors.h"

namespace tavrin {

StorageResult<FenceIndex> FenceIndex::decode(ByteView bytes) {
  if (bytes.size() < kFenceHeaderSize) {
    return std::unexpected(
        edge_corrupted(fill(edge_text::kFenceTruncated, {dec(uint64_t{bytes.size()})})));
  }
  BinaryReader r(bytes);
  FenceIndex f;
  f.stride = *r.u32();
  const uint32_t n = *r.u32();
  const uint64_t expected = kFenceHeaderSize + uint64_t{kFenceEntrySize} * n;
  if (bytes.size() != expected) {
    return std::unexpected(
        edge_corrupted(fill(edge_text::kFenceSize, {dec(expected), dec(uint64_t{bytes.size()})})));
  }
  // The exact size match above comes first, so a corrupt count cannot cause a large allocation or
  // a read past the end.
  f.entries.resize(n);
  for (auto& e : f.entries) {
    std::memcpy(e.key.data(), r.bytes(16)->data(), 16);
    e.offset = *r.u64();
  }
  return f;
}

void FenceIndex::encode(std::vector<uint8_t>& out) const {
  ByteVectorWriter w(out);
  w.u32(stride);
  w.u32(static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    w.bytes(e.key);
    w.u64(e.offset);
  }
}

FenceIndex::Window FenceIndex::locate(std::span<const FenceEntry> entries, const Id16& key,
                                      uint64_t default_end) {
  if (entries.empty()) return {0, default_end};
  // u = number of entries whose key is at most `key`.
  size_t lo = 0, hi = entries.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (compare_id16(entries[mid].key, key) <= 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const size_t u = lo;
  // With offsets 0, 4096 and 8192 and a key between the second and third, u is 2 and the window is
  // [256, 512).
  const size_t chosen = u == 0 ? 0 : u - 1;
  Window w;
  w.start = entries[chosen].offset / 16;
  w.end = u == entries.size() ? default_end : entries[u].offset / 16;
  return w;
}

}  // namespace tavrin
