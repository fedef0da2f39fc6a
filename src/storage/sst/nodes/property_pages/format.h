// Node property pages object ("{sst uuid}-nodes.npp" beside its node SST):
// the property values of one node SST's rows, one property at a time, sorted
// by NodeId and cut into pages a reader fetches by byte range. All integers
// little-endian; sections follow each other without gaps:
//
//   offset                      size                      section
//   0                           192                       header
//   192                         catalog_len               catalog (92 + name bytes per property)
//   index_start                 page_count * 100          page index
//   payload_start               payload_len               payload (stored pages)
//   footer_start                80                        footer
//
// An object without cells is 272 bytes: header and footer only.
//
// Header:
//   offset size field
//   0      8    magic "TAVRNPP1"
//   8      2    version 1
//   10     2    header_len 192
//   12     4    flags (the writer writes 1; above 1 is invalid)
//   16     16   object_uuid: the parent node SST's UUID
//   32     8    node_count: rows of the SST, with or without properties
//   40     8    cell_count
//   48     4    property_count
//   52     4    page_count
//   56     8    catalog_start (192)      64  8  catalog_len
//   72     8    index_start              80  8  index_len (page_count * 100)
//   88     8    payload_start            96  8  payload_len
//   104    8    footer_start             112 8  footer_len (80)
//   120    4    catalog_crc32            124 4  index_crc32
//   128    4    payload_crc32            132 4  zero
//   136    8    catalog_xxh3             144 8  index_xxh3
//   152    8    payload_xxh3             160 28 zero
//   188    4    header_crc32: CRC-32 of bytes 0..188
//
// Catalog entry (one per property with at least one cell, names strictly
// ascending bytewise, a proper prefix first):
//   0  2  name_len (1 ..= max_name_bytes)   2  2  zero
//   4  4  property_ordinal (entry position)
//   8  8  index_offset: 100 * pages of all earlier properties
//   16 4  page_count (>= 1)                 20 4  entries_crc32
//   24 8  entries_xxh3 (both over this property's page entries)
//   32 8  row_count: cells (>= 1)
//   40 16 min_node_id                       56 16 max_node_id
//   72 8  first_ordinal                     80 8  last_ordinal
//   88 4  zero                              92 .. name (UTF-8)
//
// Page entry (100 bytes; grouped by property in catalog order, then page order):
//   0  4  property_ordinal                  4  4  page_ordinal (from 0)
//   8  16 first_node_id                     24 16 last_node_id
//   40 8  first_ordinal                     48 8  last_ordinal
//   56 8  payload_offset (within payload)   64 8  stored_len (1 ..= decoded_len)
//   72 8  decoded_len (<= max_page_bytes)   80 4  row_count (>= 1)
//   84 1  codec: 0 raw, 1 one zstd frame    85 3  zero
//   88 4  page_crc32: CRC-32 of the stored bytes
//   92 8  page_xxh3: XXH3-64 of object_uuid, property_ordinal (u32),
//         page_ordinal (u32) and the stored bytes
//
// Decoded page: "TPPCELL1", u32 row count, u32 zero, then the cells. Cell:
//   0  16 node_id                           16 8  row ordinal in the SST
//   24 1  state: 0 present as Null, 1 value follows
//   25 3  zero                              28 4  value_len (0 for state 0)
//   32 .. value (value_codec.h), never a top-level Null
// Cells of a property ascend strictly by NodeId and by ordinal across its
// pages; a page holds cells of one property only.
//
// Footer:
//   0  8  magic "TPPFTR01"                  8  16 object_uuid
//   24 4  header_crc32                      28 4  catalog_crc32
//   32 4  index_crc32                       36 4  payload_crc32
//   40 8  header_digest                     48 8  object_len
//   56 4  property_count                    60 4  page_count
//   64 8  node_count                        72 4  zero
//   76 4  footer_crc32: CRC-32 of bytes 0..76
//
// header_digest: XXH3-64 of object_uuid, the 192 encoded header bytes, and
// catalog_xxh3, index_xxh3, payload_xxh3 (u64 each), 232 bytes. It names the
// whole object; the manifest records it as content_xxh3.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/node_id.h"
#include "core/uuid.h"
#include "storage/sst/nodes/property_pages/limits.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr std::array<uint8_t, 8> kNodePropertyMagic = {'T', 'A', 'V', 'R',
                                                              'N', 'P', 'P', '1'};
inline constexpr std::array<uint8_t, 8> kNodePropertyCellMagic = {'T', 'P', 'P', 'C',
                                                                  'E', 'L', 'L', '1'};
inline constexpr std::array<uint8_t, 8> kNodePropertyFooterMagic = {'T', 'P', 'P', 'F',
                                                                    'T', 'R', '0', '1'};
inline constexpr uint16_t kNodePropertyFormatVersion = 1;
inline constexpr uint32_t kNodePropertyFlags = 1;
inline constexpr uint64_t kNodePropertyHeaderBytes = 192;
inline constexpr uint64_t kNodePropertyFooterBytes = 80;
inline constexpr uint64_t kNodePropertyEmptyObjectBytes = 272;
inline constexpr uint64_t kNodePropertyCatalogEntryBytes = 92;  // before the name
inline constexpr uint64_t kNodePropertyPageEntryBytes = 100;
inline constexpr uint64_t kNodePropertyPageHeaderBytes = 16;
inline constexpr uint64_t kNodePropertyCellHeaderBytes = 32;
inline constexpr uint8_t kNodePropertyCodecRaw = 0;
inline constexpr uint8_t kNodePropertyCodecZstd = 1;
inline constexpr int kNodePropertyZstdLevel = 3;

// "{uuid}-nodes.npp".
std::string node_property_pages_object_name(const Uuid& sst_id);

// A Corrupted error at kNodePropertyLocation.
StorageError node_property_corrupted(std::string detail);

struct NodePropertyHeader {
  uint32_t flags = kNodePropertyFlags;
  Uuid object_uuid;
  uint64_t node_count = 0;
  uint64_t cell_count = 0;
  uint32_t property_count = 0;
  uint32_t page_count = 0;
  uint64_t catalog_start = kNodePropertyHeaderBytes;
  uint64_t catalog_len = 0;
  uint64_t index_start = kNodePropertyHeaderBytes;
  uint64_t index_len = 0;
  uint64_t payload_start = kNodePropertyHeaderBytes;
  uint64_t payload_len = 0;
  uint64_t footer_start = kNodePropertyHeaderBytes;
  uint64_t footer_len = kNodePropertyFooterBytes;
  uint32_t catalog_crc32 = 0;
  uint32_t index_crc32 = 0;
  uint32_t payload_crc32 = 0;
  uint64_t catalog_xxh3 = 0;
  uint64_t index_xxh3 = 0;
  uint64_t payload_xxh3 = 0;
  // Set by decode (and by encode's caller if wanted); encode computes its own.
  uint32_t header_crc32 = 0;

  // The 192 bytes, header_crc32 computed over the first 188.
  std::array<uint8_t, kNodePropertyHeaderBytes> encode() const;
  // header_digest of these field values (encodes first).
  uint64_t digest() const;

  // Checks, in order: 192 bytes, magic, version and header_len, CRC, flags
  // and reserved bytes (Corrupted, npp_msg header texts).
  static StorageResult<NodePropertyHeader> decode(ByteView bytes);

  // Section layout against the object's size and the limits (Corrupted,
  // npp_msg section texts).
  StorageResult<void> check_sections(uint64_t object_size, const NodePropertyLimits& limits) const;

  bool operator==(const NodePropertyHeader&) const = default;
};

struct NodePropertyFooter {
  Uuid object_uuid;
  uint32_t header_crc32 = 0;
  uint32_t catalog_crc32 = 0;
  uint32_t index_crc32 = 0;
  uint32_t payload_crc32 = 0;
  uint64_t header_digest = 0;
  uint64_t object_len = 0;
  uint32_t property_count = 0;
  uint32_t page_count = 0;
  uint64_t node_count = 0;

  std::array<uint8_t, kNodePropertyFooterBytes> encode() const;
  // Length and magic, reserved word, CRC (Corrupted).
  static StorageResult<NodePropertyFooter> decode(ByteView bytes);
  // Every shared field equals the header's (header_crc32 included), object_len
  // equals `object_size`, header_digest equals header.digest(); else
  // Corrupted kFooterBinding.
  StorageResult<void> check_binding(const NodePropertyHeader& header, uint64_t object_size) const;

  bool operator==(const NodePropertyFooter&) const = default;
};

struct NodePropertyCatalogEntry {
  std::string name;
  uint32_t property_ordinal = 0;
  uint64_t index_offset = 0;
  uint32_t page_count = 0;
  uint32_t entries_crc32 = 0;
  uint64_t entries_xxh3 = 0;
  uint64_t row_count = 0;
  NodeId min_node_id;
  NodeId max_node_id;
  uint64_t first_ordinal = 0;
  uint64_t last_ordinal = 0;

  // Appends the 92 fixed bytes and the name. Precondition: name fits u16.
  void encode_to(std::vector<uint8_t>& out) const;

  bool operator==(const NodePropertyCatalogEntry&) const = default;
};

// Decodes and checks the whole catalog section against the header (its
// property_count, index_len, page_count and cell_count) and the limits
// (max_name_bytes). Corrupted with the npp_msg catalog texts.
StorageResult<std::vector<NodePropertyCatalogEntry>> decode_node_property_catalog(
    ByteView bytes, const NodePropertyHeader& header, const NodePropertyLimits& limits);

struct NodePropertyPageEntry {
  uint32_t property_ordinal = 0;
  uint32_t page_ordinal = 0;
  NodeId first_node_id;
  NodeId last_node_id;
  uint64_t first_ordinal = 0;
  uint64_t last_ordinal = 0;
  uint64_t payload_offset = 0;
  uint64_t stored_len = 0;
  uint64_t decoded_len = 0;
  uint32_t row_count = 0;
  uint8_t codec = kNodePropertyCodecRaw;
  uint32_t page_crc32 = 0;
  uint64_t page_xxh3 = 0;

  std::array<uint8_t, kNodePropertyPageEntryBytes> encode() const;
  // Exactly 100 bytes (caller's duty); a codec above 1 or a non-zero reserved
  // byte is Corrupted kPageIndexFlags.
  static StorageResult<NodePropertyPageEntry> decode(ByteView bytes);

  bool operator==(const NodePropertyPageEntry&) const = default;
};

// The checks of entry `k` of a property: its own fields, the payload bounds
// and, given the previous entry of the same property, order and contiguity.
// Corrupted kPagePayloadEnd, kPageEntryInvalid, kPreviousPayloadEnd,
// kPagesOverlap.
StorageResult<void> check_node_property_page_entry(const NodePropertyPageEntry& entry, uint32_t k,
                                                   const NodePropertyPageEntry* previous,
                                                   uint32_t property_ordinal, uint64_t payload_len,
                                                   uint64_t max_page_bytes);

// XXH3-64 of a page as the page entry records it.
uint64_t node_property_page_xxh3(const Uuid& object_uuid, uint32_t property_ordinal,
                                 uint32_t page_ordinal, ByteView stored);

}  // namespace tavrin
