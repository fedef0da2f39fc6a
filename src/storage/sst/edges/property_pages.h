// Edge property streams: the named sections of kind 0x100 of an edge SST,
// one column each ("__overflow_json" and one per declared property), holding
// one optional UTF-8 text per edge in edge order. Writers produce the paged
// form (codec 2 raw pages, 3 zstd pages); the Arrow IPC forms (codec 0: an IPC
// stream of one Utf8 column; 1: that stream zstd-compressed) are read only.
//
// Paged stream header (32 bytes):
//   offset  size  field
//   0       8     magic "ZQEPRP02"
//   8       2     version (1)
//   10      2     flags (0)
//   12      4     page count p (44 x p at most 64 MiB)
//   16      8     row_count (= the SST's edge_count)
//   24      4     entry size (44)
//   28      4     reserved (0)
//
// Page directory: p entries of 44 bytes directly after the header:
//   offset  size  field
//   0       8     first_row (rows run on without gap)
//   8       4     row_count (at least 1)
//   12      8     payload_offset from the section start (payloads back to back,
//                 the first at 32 + 44 p, the last ending at the section's end)
//   20      8     stored_len
//   28      8     decoded_len (at most 64 MiB)
//   36      8     XXH3-64 of the stored bytes
//
// Page body (decoded_len bytes; one zstd frame under codec 3):
//   u32 row count, then per row: tag 0 (no value) or tag 1, u32 length and
//   that many bytes of UTF-8.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "storage/sst/edges/format.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr std::array<uint8_t, 8> kPropertyPageMagic = {'Z', 'Q', 'E', 'P',
                                                              'R', 'P', '0', '2'};
inline constexpr size_t kPropertyPageHeaderSize = 32;
inline constexpr size_t kPropertyPageEntrySize = 44;
inline constexpr uint64_t kPropertyPageMaxBytes = 67108864;
// Directory entries that fit in 64 MiB.
inline constexpr uint64_t kPropertyPageMaxCount = kPropertyPageMaxBytes / kPropertyPageEntrySize;
inline constexpr std::string_view kOverflowJsonStream = "__overflow_json";
// Ceiling on what decoding one Arrow IPC stream may allocate, the zstd
// decompression of codec 1 included: those forms declare no decoded size.
inline constexpr uint64_t kPropertyIpcMaxDecodedBytes = uint64_t{1} << 30;

// One optional text per row; nullopt is an edge without a value.
using PropertyRows = std::vector<std::optional<std::string>>;

struct EdgePropertyPageEntry {
  uint64_t first_row = 0;
  uint32_t row_count = 0;
  uint64_t payload_offset = 0;
  uint64_t stored_len = 0;
  uint64_t decoded_len = 0;
  uint64_t xxh3 = 0;
};

struct EdgePropertyPageHeader {
  // Checks the 32-byte header of a section of `section_length` bytes whose
  // first bytes are `bytes`; returns the end of the directory, 32 + 44 p.
  static StorageResult<uint64_t> decode(ByteView bytes, uint64_t section_length);
  static void encode(uint32_t page_count, uint64_t row_count, std::vector<uint8_t>& out);
};

struct EdgePropertyPageDirectory {
  std::vector<EdgePropertyPageEntry> entries;
  uint64_t row_count = 0;  // the header's
};

// Parses the header and directory from `prefix` (the first bytes of the
// section, at least the directory) of a section of `section_length` bytes.
StorageResult<EdgePropertyPageDirectory> parse_edge_property_page_directory(
    ByteView prefix, uint64_t section_length);

// Appends the 44 bytes of one directory entry.
void encode_property_page_entry(const EdgePropertyPageEntry& entry, std::vector<uint8_t>& out);

// Decodes one page: `stored` is its stored bytes; `compressed` under codec 3.
// Decompression never produces more than entry.decoded_len bytes and must
// consume all stored bytes.
StorageResult<PropertyRows> decode_edge_property_page(ByteView stored,
                                                      const EdgePropertyPageEntry& entry,
                                                      bool compressed);
// The same, appending to `rows`; nothing is appended on error.
StorageResult<void> decode_edge_property_page_into(ByteView stored,
                                                   const EdgePropertyPageEntry& entry,
                                                   bool compressed, PropertyRows& rows);

// One decoded page as its body and where each row starts: two blocks per
// page instead of one per cell, and about half the bytes, so a cache of
// pages holds twice as many.
class PropertyPageCells {
 public:
  size_t size() const { return rows_.size(); }
  // Row i's text (i < size()), nullopt for a row without a value.
  std::optional<std::string_view> operator[](size_t i) const;
  uint64_t heap_bytes() const { return body_.capacity() + rows_.capacity() * sizeof(uint32_t); }

 private:
  friend StorageResult<PropertyPageCells> decode_edge_property_page_cells(
      ByteView stored, const EdgePropertyPageEntry& entry, bool compressed);
  std::vector<uint8_t> body_;   // the page body, checked
  std::vector<uint32_t> rows_;  // per row, the offset of its tag in body_
};

// decode_edge_property_page with the same checks and errors, kept as cells.
StorageResult<PropertyPageCells> decode_edge_property_page_cells(ByteView stored,
                                                                 const EdgePropertyPageEntry& entry,
                                                                 bool compressed);

// The rows of the stream named `name` in an SST (its table, whole bytes and
// edge_count), nullopt when no stream carries that name. The stream's
// checksum is verified first. Either every row comes back or an error.
StorageResult<std::optional<PropertyRows>> decode_edge_property_streams(
    const std::vector<SectionRecord>& table, ByteView object, uint64_t edge_count,
    std::string_view name);

// The rows of one stream section's bytes (already verified), by its codec.
StorageResult<PropertyRows> decode_property_stream_bytes(ByteView section, uint8_t codec,
                                                         uint64_t edge_count,
                                                         std::string_view name);

// The page body of `rows` (row count, tags, lengths, values). Values must
// be below 4 GiB each.
void encode_property_page_body(const PropertyRows& rows, std::vector<uint8_t>& out);

namespace edge_text {
inline constexpr std::string_view kPpHeaderTruncated = "edge property-page header truncated";
inline constexpr std::string_view kPpMagic = "edge property-page magic mismatch";
inline constexpr std::string_view kPpVersion = "unsupported edge property-page version {}";
inline constexpr std::string_view kPpFlags = "edge property-page flags are non-zero";
inline constexpr std::string_view kPpEntryLength = "edge property-page entry length {} != {}";
inline constexpr std::string_view kPpReserved = "edge property-page reserved bytes are non-zero";
inline constexpr std::string_view kPpDirTooLarge =
    "edge property-page directory requires {} bytes, above {}";
inline constexpr std::string_view kPpDirExceedsSection =
    "edge property-page directory exceeds its section";
inline constexpr std::string_view kPpDirTruncated = "edge property-page directory truncated";
inline constexpr std::string_view kPpZeroRows = "edge property page has zero rows";
inline constexpr std::string_view kPpRowsGap = "edge property pages do not cover rows contiguously";
inline constexpr std::string_view kPpPayloadGap = "edge property page payloads are not contiguous";
inline constexpr std::string_view kPpDecodedLen = "edge property page decoded length {} exceeds {}";
inline constexpr std::string_view kPpRowOverflow = "edge property row count exceeds u64";
inline constexpr std::string_view kPpPayloadOverflow = "edge property payload end exceeds u64";
inline constexpr std::string_view kPpPastSection = "edge property page exceeds its section";
inline constexpr std::string_view kPpCoverRows =
    "edge property pages cover {} rows, header declares {}";
inline constexpr std::string_view kPpEndAt = "edge property pages end at {}, section length is {}";
inline constexpr std::string_view kPpEncodedLen = "edge property page encoded length mismatch";
inline constexpr std::string_view kPpChecksum = "edge property page checksum mismatch";
inline constexpr std::string_view kPpZstd = "edge property page zstd decode: {}";
inline constexpr std::string_view kPpDecodedMismatch = "edge property page decoded length mismatch";
inline constexpr std::string_view kPpRawLen = "raw edge property page length mismatch";
inline constexpr std::string_view kPpRowHeader = "edge property page row header truncated";
inline constexpr std::string_view kPpRowCount = "edge property page row count mismatch";
inline constexpr std::string_view kPpTagTruncated = "edge property row tag truncated";
inline constexpr std::string_view kPpLenTruncated = "edge property row length truncated";
inline constexpr std::string_view kPpValueTruncated = "edge property row value truncated";
inline constexpr std::string_view kPpNotUtf8 = "edge property row is not utf-8: {}";
inline constexpr std::string_view kPpUnknownTag = "edge property row has unknown tag {}";
inline constexpr std::string_view kPpTrailing = "edge property page has trailing bytes";
inline constexpr std::string_view kPsRowCount =
    "property page stream {} row count {} != edge_count {}";
inline constexpr std::string_view kPsPageEnd = "property page end exceeds u64";
inline constexpr std::string_view kPsTruncated = "property page stream {} is truncated";
inline constexpr std::string_view kPsZstd = "zstd decode (property stream {}): {}";
inline constexpr std::string_view kPsIpcReader = "property IPC reader ({}): {}";
inline constexpr std::string_view kPsIpcNotUtf8 = "property IPC column ({}) is not Utf8";
inline constexpr std::string_view kPsIpcNoColumn = "property IPC batch ({}) has no column";
inline constexpr std::string_view kPsIpcRowCount =
    "property stream {} row count {} != edge_count {}";
inline constexpr std::string_view kPsUnknownCodec = "unknown codec {} for property stream {}";
inline constexpr std::string_view kPsDecodedTooLarge = "decoded size exceeds {} bytes";
inline constexpr std::string_view kPsZstdIncomplete = "truncated zstd frame";
}  // namespace edge_text

}  // namespace tavrin
