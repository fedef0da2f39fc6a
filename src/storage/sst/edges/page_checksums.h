// Page checksum directory of an edge SST (section kind 8, unnamed, codec 0):
// one XXH3-64 per fixed-size page of every other section, so a reader that
// fetches part of a section can verify exactly the pages it fetched. Covers
// the data sections and the identity binding, not itself. At most 64 MiB.
//
//   offset  size         field
//   0       8            magic "ZQEPGC02"
//   8       4            page size P (power of two in [4096, 1048576]; 65536 written)
//   12      4            section count m (records of the footer not of kind 8)
//   16      ...          m entries, in footer table order skipping kind 8:
//     0     8              section offset
//     8     8              section length L
//     16    4              page count c = ceil(L / P)
//     20    8 x c          XXH3-64 of page k = section bytes [kP, min((k+1)P, L))
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "storage/sst/edges/format.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr std::array<uint8_t, 8> kPageChecksumMagic = {'Z', 'Q', 'E', 'P',
                                                              'G', 'C', '0', '2'};
inline constexpr uint64_t kPageChecksumDirectoryMaxBytes = 67108864;
inline constexpr uint32_t kEdgeChecksumPageSize = 65536;
inline constexpr uint32_t kMinChecksumPageSize = 4096;
inline constexpr uint32_t kMaxChecksumPageSize = 1048576;

struct PageChecksumSection {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint16_t kind = 0;
  std::vector<uint64_t> checksums;
};

struct PageChecksumDirectory {
  uint32_t page_size = kEdgeChecksumPageSize;
  std::vector<PageChecksumSection> sections;  // footer table order

  // Checks the directory against the footer's section table (Corrupted at
  // "<edges>").
  static StorageResult<PageChecksumDirectory> decode(ByteView bytes,
                                                     const std::vector<SectionRecord>& table);
  // Builds the directory of `object` (the whole object) for `table`, pages of
  // `page_size` bytes. For in-memory writers and tests.
  static PageChecksumDirectory compute(ByteView object, const std::vector<SectionRecord>& table,
                                       uint32_t page_size = kEdgeChecksumPageSize);
  void encode(std::vector<uint8_t>& out) const;

  // The entry with this offset and length, or null.
  const PageChecksumSection* find(uint64_t offset, uint64_t length) const;
  uint64_t retained_bytes() const;
};

// The one encoder of the directory: its byte length, and the bytes in
// order handed to `sink` in chunks of at most 64 KiB (writers stream it to
// a spool, encode() to memory). Sections are written in the order given.
uint64_t page_checksum_directory_length(std::span<const PageChecksumSection> sections);
StorageResult<void> encode_page_checksum_directory(
    uint32_t page_size, std::span<const PageChecksumSection> sections,
    const std::function<StorageResult<void>(ByteView)>& sink);

// The once-only directory slot of a reader: filled at most once, read without
// blocking. Safe for concurrent installers and readers.
class PageChecksumSlot {
 public:
  PageChecksumSlot() = default;
  PageChecksumSlot(const PageChecksumSlot&) = delete;
  PageChecksumSlot& operator=(const PageChecksumSlot&) = delete;

  // Stores `directory`; a second install fails with Invariant "edge page
  // checksum directory installed twice" and keeps the first.
  StorageResult<void> install(PageChecksumDirectory directory);
  // The installed directory or null; the pointer lives as long as the slot.
  const PageChecksumDirectory* get() const { return ptr_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::unique_ptr<PageChecksumDirectory> owned_;  // guarded by mutex_
  std::atomic<const PageChecksumDirectory*> ptr_{nullptr};
};

// install_page_checksum_directory: `slot.install(directory)`.
inline StorageResult<void> install_page_checksum_directory(PageChecksumSlot& slot,
                                                           PageChecksumDirectory directory) {
  return slot.install(std::move(directory));
}

namespace edge_text {
inline constexpr std::string_view kDirLength = "page checksum directory length {} exceeds limit {}";
inline constexpr std::string_view kDirHeaderTruncated = "page checksum directory header truncated";
inline constexpr std::string_view kDirMagic = "page checksum directory magic mismatch";
inline constexpr std::string_view kDirPageSize =
    "edge checksum page size {} must be a power of two in [{}, {}]";
inline constexpr std::string_view kDirSectionCount =
    "page checksum directory covers {} sections, footer requires {}";
inline constexpr std::string_view kDirCannotContain =
    "page checksum directory cannot contain its declared section records";
inline constexpr std::string_view kDirRecordTruncated = "page checksum section record truncated";
inline constexpr std::string_view kDirTarget =
    "page checksum target [{}, {}) does not match footer section kind 0x{} [{}, {})";
inline constexpr std::string_view kDirPageCount =
    "page checksum count {} for section kind 0x{} != ceil({}/{}) ({})";
inline constexpr std::string_view kDirValuesTruncated = "page checksum values truncated";
inline constexpr std::string_view kDirTrailing = "page checksum directory has {} trailing bytes";
inline constexpr std::string_view kDirInstalledTwice =
    "edge page checksum directory installed twice";
}  // namespace edge_text

}  // namespace tavrin
