// Edge SST object layout: the 64-byte header, the section records of the
// footer's table, the fixed tail and the trailer, with their encoders and
// decoders. An edge SST holds every edge of one edge type in one direction:
// forward SSTs are keyed by source id with destinations as partners, inverse
// ones the other way round. All integers little-endian; node ids are their 16
// raw bytes, ordered as unsigned big-endian numbers.
//
// Object:
//   offset                 size         region
//   0                      64           header
//   64                     ...          sections, back to back in emission order
//   size - footer_len      footer_len   footer: section records, fixed tail, trailer
//
// Header (64 bytes):
//   offset  size  field
//   0       8     magic "ZQEDGE\0\0"
//   8       1     format_major (1)
//   9       1     format_minor (0, 1 or 2 read; 2 written)
//   10      2     header_size (64)
//   12      4     flags (bits 0-3 below; any higher bit refused)
//   16      16    edge_type_digest  BLAKE3(edge type name)[0..16)
//   32      16    src_label_digest  BLAKE3(source label or "_")[0..16)
//   48      16    dst_label_digest  BLAKE3(destination label or "_")[0..16)
//
// Section record (29 + n bytes):
//   offset  size  field
//   0       2     kind (SectionKind)
//   2       8     offset of the section in the object
//   10      8     length of the section as stored
//   18      1     codec (0 but for property streams)
//   19      1     reserved (written 0, ignored)
//   20      8     XXH3-64 of the section's stored bytes
//   28      1     name length n (0..255)
//   29      n     name, UTF-8 (empty but for property streams)
//
// Fixed tail (85 bytes, after the last record):
//   offset  size  field
//   0       4     section_count
//   4       8     key_count K
//   12      8     edge_count E
//   20      1     offsets_bits (24, 32, 40 or 48)
//   21      16    min_key_id (zero when K = 0)
//   37      16    max_key_id (zero when K = 0)
//   53      8     min_lsn (0 when E = 0)
//   61      8     max_lsn (0 when E = 0)
//   69      8     aux0
//   77      8     aux1 (= aux0)
//
// Trailer (the last 20 bytes):
//   offset  size  field
//   0       8     XXH3-64 of the records and the fixed tail
//   8       4     footer_len (whole footer including the trailer)
//   12      8     magic "ZQEDGE\xFE\xEF"
//
// Topology sections, K keys and E edges:
//   key_ids       K x 16        distinct keys, strictly ascending
//   offsets       (K+1) x W     W = offsets_bits / 8; entry i = start of key
//                               i's partner block, entry K = partners length
//   partners      sum of blocks one partner block per key (encoding.h)
//   per_edge_lsn  E x 8         per edge in edge order (key, then partner)
//   tombstones    ceil(E / 8)   bit n mod 8 of byte n div 8 = edge n deleted
//   edge ordinals (K+1) x 8     entry i = edges of keys before i; entry K = E
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "storage/storage_error.h"

namespace tavrin {

// A node id as stored: 16 raw bytes.
using Id16 = std::array<uint8_t, 16>;

// Unsigned big-endian order of two ids: -1, 0 or 1 (compared as two
// big-endian words).
inline int compare_id16(const uint8_t* a, const uint8_t* b) {
  uint64_t x, y;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  if (x == y) {
    std::memcpy(&x, a + 8, 8);
    std::memcpy(&y, b + 8, 8);
    if (x == y) return 0;
  }
  return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
}
inline int compare_id16(const Id16& a, const Id16& b) { return compare_id16(a.data(), b.data()); }

inline constexpr size_t kEdgeHeaderSize = 64;
inline constexpr size_t kEdgeTrailerSize = 20;
inline constexpr size_t kEdgeFixedTailSize = 85;
// Fixed tail plus trailer: the smallest footer that carries the counts.
inline constexpr size_t kEdgeFooterMinSize = kEdgeFixedTailSize + kEdgeTrailerSize;
inline constexpr size_t kSectionRecordFixedSize = 29;
inline constexpr std::array<uint8_t, 8> kEdgeHeaderMagic = {'Z', 'Q', 'E', 'D', 'G', 'E', 0, 0};
inline constexpr std::array<uint8_t, 8> kEdgeTrailerMagic = {'Z', 'Q', 'E',  'D',
                                                             'G', 'E', 0xFE, 0xEF};
inline constexpr uint8_t kEdgeFormatMajor = 1;
inline constexpr uint8_t kEdgeFormatMinor = 2;

// Header flags.
inline constexpr uint32_t kHasPropertyStreams = 1;
inline constexpr uint32_t kHasTombstones = 2;
inline constexpr uint32_t kHasHighDegreeKeys = 4;
inline constexpr uint32_t kInverseDirection = 8;
inline constexpr uint32_t kKnownEdgeFlags = 15;

enum class SectionKind : uint16_t {
  KeyIds = 1,
  Offsets = 2,
  Partners = 3,
  PerEdgeLsn = 4,
  Tombstones = 5,
  Fence = 6,
  EdgeOrdinals = 7,
  PageChecksums = 8,
  Binding = 9,
  PropertyStream = 0x100,
};

// Codec byte of a property stream section.
enum class PropertyStreamCodec : uint8_t {
  ArrowIpc = 0,
  ZstdArrowIpc = 1,
  Paged = 2,
  ZstdPaged = 3,
};

struct EdgeSstHeader {
  uint8_t format_major = kEdgeFormatMajor;
  uint8_t format_minor = kEdgeFormatMinor;
  uint16_t header_size = kEdgeHeaderSize;
  uint32_t flags = 0;
  Id16 edge_type_digest{};
  Id16 src_label_digest{};
  Id16 dst_label_digest{};

  // Major 1, minor 2, the three BLAKE3 digests (first 16 bytes) and `flags`.
  static EdgeSstHeader make(std::string_view edge_type, std::string_view src_label,
                            std::string_view dst_label, uint32_t flags);
  // Appends exactly 64 bytes.
  void encode(std::vector<uint8_t>& out) const;
  // Reads the first 64 bytes of `bytes` (more may follow). Corrupted at
  // "<edges>" on any fault.
  static StorageResult<EdgeSstHeader> decode(ByteView bytes);

  // Whether the header is that of an edge SST of `edge_type` in the inverse
  // (true) or forward direction.
  bool is_of(std::string_view edge_type, bool inverse) const;
};

struct SectionRecord {
  std::string name;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t xxh3 = 0;
  uint16_t kind = 0;
  uint8_t codec = 0;

  uint64_t end() const { return offset + length; }  // valid after footer decode
  // Appends 29 + name bytes; Invariant for a name of 256 bytes or more.
  StorageResult<void> encode(std::vector<uint8_t>& out) const;
};

struct EdgeSstFooter {
  std::vector<SectionRecord> sections;  // in table order
  uint64_t key_count = 0;
  uint64_t edge_count = 0;
  uint8_t offsets_bits = 24;
  Id16 min_key_id{};
  Id16 max_key_id{};
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  uint64_t aux0 = 0;
  uint64_t aux1 = 0;
  // object size - footer_len: where the body ends.
  uint64_t footer_start = 0;

  // Appends records, fixed tail (aux0 = aux1 = `aux`) and trailer; returns
  // footer_len. Invariant on too many records, a long name or a footer past
  // u32.
  static StorageResult<uint32_t> encode(const std::vector<SectionRecord>& records,
                                        uint64_t key_count, uint64_t edge_count,
                                        uint8_t offsets_bits, const Id16& min_key_id,
                                        const Id16& max_key_id, uint64_t min_lsn, uint64_t max_lsn,
                                        uint64_t aux, std::vector<uint8_t>& out);
  // `footer` is the last footer_len bytes of an object of `object_size` bytes.
  // Checks the trailer, checksum, table shape and that every section lies in
  // [64, footer start) without overlap. Corrupted at "<edges>" on any fault.
  static StorageResult<EdgeSstFooter> decode(uint64_t object_size, ByteView footer);
};

// footer_len from the trailer at the end of `bytes` (the object or its tail).
StorageResult<uint32_t> decode_footer_trailer(ByteView bytes);

// 24, 32, 40, 48 -> 0, 1, 2, 3 (entry width in bytes = code + 3); Invariant
// otherwise.
StorageResult<uint8_t> offsets_width_code(uint8_t offsets_bits);

// The smallest offsets entry width in bytes (3 to 6) that holds
// `partners_length`; the length must be below 2^48.
uint8_t offsets_width_for(uint64_t partners_length);

// The bytes of `record` inside `object` without checksum verification:
// Invariant on offset overflow or an object shorter than its trailer,
// Corrupted at "<edges>" for a section outside [64, size - 20).
StorageResult<ByteView> edge_section_slice(ByteView object, const SectionRecord& record);
// edge_section_slice, then the record's XXH3-64 verified.
StorageResult<ByteView> edge_verified_section(ByteView object, const SectionRecord& record);

// Little-endian unsigned integer of `width` (1..8) bytes at `p`.
uint64_t load_le_width(const uint8_t* p, size_t width);

namespace edge_text {
inline constexpr std::string_view kHeaderTruncated = "edge SST header truncated ({} bytes)";
inline constexpr std::string_view kHeaderMagic = "edge SST header magic mismatch";
inline constexpr std::string_view kFormatMajor = "unsupported edge SST format_major={}";
inline constexpr std::string_view kFormatMinor = "unsupported edge SST format_minor={}";
inline constexpr std::string_view kHeaderSize = "edge SST header_size={} != {}";
inline constexpr std::string_view kReservedFlags =
    "edge SST sets unknown reserved flag bits in 0x{}";
inline constexpr std::string_view kSectionCountU32 = "edge footer section count exceeds u32";
inline constexpr std::string_view kSectionNameLong = "section name '{}' exceeds 255 bytes";
inline constexpr std::string_view kFooterLenU32 = "encoded edge footer length exceeds u32";
inline constexpr std::string_view kTrailerTruncated =
    "edge SST footer trailer truncated ({} bytes)";
inline constexpr std::string_view kFooterMagic = "edge SST footer magic mismatch";
inline constexpr std::string_view kFooterLenSmall =
    "footer_len {} is smaller than trailer length {}";
inline constexpr std::string_view kFooterSuffixLen =
    "footer suffix length {} does not match encoded footer_len {}";
inline constexpr std::string_view kFooterExceedsFile = "footer_len {} exceeds file size {}";
inline constexpr std::string_view kFooterBeforeHeader =
    "footer starts at {}, before {}-byte edge header";
inline constexpr std::string_view kFooterChecksum = "edge SST footer xxhash mismatch";
inline constexpr std::string_view kFooterNoTail = "footer body too small to contain the fixed tail";
inline constexpr std::string_view kSectionCountFit =
    "section_count {} cannot fit in {}-byte footer table";
inline constexpr std::string_view kTableEndedEarly = "section table ended before declared count";
inline constexpr std::string_view kNameTruncated = "section entry name truncated";
inline constexpr std::string_view kNameNotUtf8 = "section entry name not utf-8: {}";
inline constexpr std::string_view kTableEndedAt = "section table ended at {}, expected {}";
inline constexpr std::string_view kTableNotSorted =
    "section table not sorted by offset: entry {} at {} precedes entry {} at {}";
inline constexpr std::string_view kSectionOverflow = "section '{}' offset+length overflow";
inline constexpr std::string_view kSectionOutsideBody =
    "section '{}' [{}, {}) outside of file body [{}, {})";
inline constexpr std::string_view kSectionOverlap =
    "section '{}' overlaps a prior section: starts at {} but body before it ends at {}";
inline constexpr std::string_view kSliceOverflow = "section offset+length overflows u64";
inline constexpr std::string_view kBodyShort = "edge body is shorter than its footer trailer";
inline constexpr std::string_view kSliceOutside =
    "section '{}' [{}, {}) outside body window [{}, {})";
inline constexpr std::string_view kSectionXxhash = "section '{}' (kind 0x{}) xxhash mismatch";
inline constexpr std::string_view kOffsetsBits =
    "unsupported offsets_bits={}; expected one of 24/32/40/48";
}  // namespace edge_text

}  // namespace tavrin
