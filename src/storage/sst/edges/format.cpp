/*
 * Writes and reads the header and footer of an edge SST and cuts sections out of an object. A
 * reader starts from the end: the trailer gives the footer length, the decoded footer gives the
 * section records, and each record then locates its section's bytes. Encoders append to the
 * caller's buffer. Header and footer decoding report bad bytes as corrupted, while encoding
 * reports unusable arguments as invariant errors.
 */
#include "storage/sst/edges/format.h"

#include <bit>
#include <cstring>
#include <limits>

#include "core/binary.h"
#include "core/blake3.h"
#include "core/hex.h"
#include "core/text_format.h"
#include "core/utf8.h"
#include "core/xxh3.h"
#include "storage/sst/edges/edge_errors.h"

namespace tavrin {

namespace {

Id16 digest16(std::string_view text) {
  Blake3Digest d = blake3(text);
  Id16 out;
  std::memcpy(out.data(), d.data(), out.size());
  return out;
}

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

}  // namespace

// Each byte is widened to 64 bits before the shift, so bytes past the fourth keep their place.
// Bytes 0x34 0x12 with width 2 give 0x1234.
uint64_t load_le_width(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

EdgeSstHeader EdgeSstHeader::make(std::string_view edge_type, std::string_view src_label,
                                  std::string_view dst_label, uint32_t flags) {
  EdgeSstHeader h;
  h.flags = flags;
  h.edge_type_digest = digest16(edge_type);
  h.src_label_digest = digest16(src_label);
  h.dst_label_digest = digest16(dst_label);
  return h;
}

// The masked flag is 8 or 0, so it is turned into a bool before the comparison: flags 10 gives 8,
// which counts as inverse. The label digests are not compared.
bool EdgeSstHeader::is_of(std::string_view edge_type, bool inverse) const {
  return ((flags & kInverseDirection) != 0) == inverse && edge_type_digest == digest16(edge_type);
}

void EdgeSstHeader::encode(std::vector<uint8_t>& out) const {
  ByteVectorWriter w(out);
  w.bytes(kEdgeHeaderMagic);
  w.u8(format_major);
  w.u8(format_minor);
  w.u16(header_size);
  w.u32(flags);
  w.bytes(edge_type_digest);
  w.bytes(src_label_digest);
  w.bytes(dst_label_digest);
}

StorageResult<EdgeSstHeader> EdgeSstHeader::decode(ByteView bytes) {
  using namespace edge_text;
  if (bytes.size() < kEdgeHeaderSize) {
    return std::unexpected(edge_corrupted(fill(kHeaderTruncated, {dec(uint64_t{bytes.size()})})));
  }
  if (std::memcmp(bytes.data(), kEdgeHeaderMagic.data(), 8) != 0) {
    return std::unexpected(edge_corrupted(std::string(kHeaderMagic)));
  }
  EdgeSstHeader h;
  h.format_major = bytes[8];
  h.format_minor = bytes[9];
  h.header_size = static_cast<uint16_t>(bytes[10] | (bytes[11] << 8));
  h.flags = static_cast<uint32_t>(load_le_width(bytes.data() + 12, 4));
  if (h.format_major != kEdgeFormatMajor) {
    return std::unexpected(edge_corrupted(fill(kFormatMajor, {dec(uint32_t{h.format_major})})));
  }
  if (h.format_minor > kEdgeFormatMinor) {
    return std::unexpected(edge_corrupted(fill(kFormatMinor, {dec(uint32_t{h.format_minor})})));
  }
  if (h.header_size != kEdgeHeaderSize) {
    return std::unexpected(edge_corrupted(
        fill(kHeaderSize, {dec(uint32_t{h.header_size}), dec(uint64_t{kEdgeHeaderSize})})));
  }
  // The known flags fill the four lowest bits, so a plain comparison finds any higher bit: 15
  // passes, 16 is refused. A new flag must extend kKnownEdgeFlags without leaving a gap.
  if (h.flags > kKnownEdgeFlags) {
    return std::unexpected(edge_corrupted(fill(kReservedFlags, {hex_digits(h.flags, 8)})));
  }
  std::memcpy(h.edge_type_digest.data(), bytes.data() + 16, 16);
  std::memcpy(h.src_label_digest.data(), bytes.data() + 32, 16);
  std::memcpy(h.dst_label_digest.data(), bytes.data() + 48, 16);
  return h;
}

// The length is checked before anything is appended, because it is stored in one byte; a refused
// record leaves `out` unchanged. IdentityBinding::compute hashes these same bytes, so a change of
// layout here also changes section roots.
StorageResult<void> SectionRecord::encode(std::vector<uint8_t>& out) const {
  if (name.size() > 255) {
    return std::unexpected(StorageError::invariant(fill(edge_text::kSectionNameLong, {name})));
  }
  ByteVectorWriter w(out);
  w.u16(kind);
  w.u64(offset);
  w.u64(length);
  w.u8(codec);
  w.u8(0);
  w.u64(xxh3);
  w.u8(static_cast<uint8_t>(name.size()));
  w.bytes(name);
  return {};
}

StorageResult<uint32_t> EdgeSstFooter::encode(const std::vector<SectionRecord>& records,
                                              uint64_t key_count, uint64_t edge_count,
                                              uint8_t offsets_bits, const Id16& min_key_id,
                                              const Id16& max_key_id, uint64_t min_lsn,
                                              uint64_t max_lsn, uint64_t aux,
                                              std::vector<uint8_t>& out) {
  if (records.size() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(StorageError::invariant(edge_text::kSectionCountU32));
  }
  // The buffer may already hold other bytes, so the checksum and the footer length are both
  // counted from this position.
  const size_t start = out.size();
  for (const auto& r : records) TRY(r.encode(out));
  ByteVectorWriter w(out);
  w.u32(static_cast<uint32_t>(records.size()));
  w.u64(key_count);
  w.u64(edge_count);
  w.u8(offsets_bits);
  w.bytes(min_key_id);
  w.bytes(max_key_id);
  w.u64(min_lsn);
  w.u64(max_lsn);
  w.u64(aux);
  w.u64(aux);
  // Taken after the records and the tail but before the length and magic, so it covers neither
  // itself nor the rest of the trailer.
  const uint64_t checksum = xxh3_64(ByteView(out.data() + start, out.size() - start));
  w.u64(checksum);
  const size_t len_pos = out.size();
  // A placeholder, since the footer length includes these four bytes and the magic after them; it
  // is patched once the end is known. One unnamed record gives 29 + 85 + 20 = 134.
  w.u32(0);
  w.bytes(kEdgeTrailerMagic);
  const uint64_t footer_len = out.size() - start;
  if (footer_len > std::numeric_limits<uint32_t>::max()) {
    out.resize(start);
    return std::unexpected(StorageError::invariant(edge_text::kFooterLenU32));
  }
  w.patch_u32(len_pos, static_cast<uint32_t>(footer_len));
  return static_cast<uint32_t>(footer_len);
}

// Reads backwards from the end of `bytes`, so the tail of an object is enough. A returned length
// is at least 20, which the subtraction of the trailer size in EdgeSstFooter::decode needs.
StorageResult<uint32_t> decode_footer_trailer(ByteView bytes) {
  using namespace edge_text;
  if (bytes.size() < kEdgeTrailerSize) {
    return std::unexpected(edge_corrupted(fill(kTrailerTruncated, {dec(uint64_t{bytes.size()})})));
  }
  const uint8_t* end = bytes.data() + bytes.size();
  if (std::memcmp(end - 8, kEdgeTrailerMagic.data(), 8) != 0) {
    return std::unexpected(edge_corrupted(std::string(kFooterMagic)));
  }
  const auto footer_len = static_cast<uint32_t>(load_le_width(end - 12, 4));
  if (footer_len < kEdgeTrailerSize) {
    return std::unexpected(
        edge_corrupted(fill(kFooterLenSmall, {dec(footer_len), dec(uint64_t{kEdgeTrailerSize})})));
  }
  return footer_len;
}

StorageResult<EdgeSstFooter> EdgeSstFooter::decode(uint64_t object_size, ByteView footer) {
  using namespace edge_text;
  auto bad = [](std::string m) { return std::unexpected(edge_corrupted(std::move(m))); };
  TRY_ASSIGN(const uint32_t footer_len, decode_footer_trailer(footer));
  if (footer.size() != footer_len) {
    return bad(fill(kFooterSuffixLen, {dec(uint64_t{footer.size()}), dec(footer_len)}));
  }
  // Checked before the subtraction below, which would otherwise wrap to a huge start.
  if (footer_len > object_size) {
    return bad(fill(kFooterExceedsFile, {dec(footer_len), dec(object_size)}));
  }
  const uint64_t footer_start = object_size - footer_len;
  if (footer_start < kEdgeHeaderSize) {
    return bad(fill(kFooterBeforeHeader, {dec(footer_start), dec(uint64_t{kEdgeHeaderSize})}));
  }
  // With the 134-byte footer of one unnamed record, the first 114 bytes are hashed and the stored
  // checksum sits at 114. Counts and records are read only after this matches.
  const size_t checked_len = footer_len - kEdgeTrailerSize;
  if (xxh3_64(footer.subview(0, checked_len)) != load_le<uint64_t>(footer.data() + checked_len)) {
    return bad(std::string(kFooterChecksum));
  }
  // From here on at least 105 bytes are present, so the fixed tail can be read without testing
  // each read.
  if (footer_len < kEdgeFooterMinSize) return bad(std::string(kFooterNoTail));

  const size_t table_len = footer_len - kEdgeFooterMinSize;
  BinaryReader tail(footer.subview(table_len, kEdgeFixedTailSize));
  EdgeSstFooter f;
  const uint32_t section_count = *tail.u32();
  f.key_count = *tail.u64();
  f.edge_count = *tail.u64();
  f.offsets_bits = *tail.u8();
  std::memcpy(f.min_key_id.data(), tail.bytes(16)->data(), 16);
  std::memcpy(f.max_key_id.data(), tail.bytes(16)->data(), 16);
  f.min_lsn = *tail.u64();
  f.max_lsn = *tail.u64();
  f.aux0 = *tail.u64();
  f.aux1 = *tail.u64();
  f.footer_start = footer_start;

  // Bounds the count by the smallest record before the reserve: a 58-byte table can hold at most
  // two.
  if (section_count > table_len / kSectionRecordFixedSize) {
    return bad(fill(kSectionCountFit, {dec(section_count), dec(uint64_t{table_len})}));
  }
  f.sections.reserve(section_count);
  // Records are read from the whole footer: a record's fixed part always fits
  // (the tail follows the table), a name may run past the footer's end.
  BinaryReader r(footer);
  for (uint32_t i = 0; i < section_count; ++i) {
    if (r.position() >= table_len) return bad(std::string(kTableEndedEarly));
    SectionRecord s;
    s.kind = *r.u16();
    s.offset = *r.u64();
    s.length = *r.u64();
    s.codec = *r.u8();
    (void)r.u8();
    s.xxh3 = *r.u64();
    const uint8_t name_len = *r.u8();
    auto name = r.bytes(name_len);
    if (!name) return bad(std::string(kNameTruncated));
    if (auto fault = utf8_fault(name->as_chars())) return bad(fill(kNameNotUtf8, {*fault}));
    s.name = name->to_string();
    f.sections.push_back(std::move(s));
  }
  // Catches both leftover bytes and a last name that ran on into the tail or trailer.
  if (r.position() != table_len) {
    return bad(fill(kTableEndedAt, {dec(uint64_t{r.position()}), dec(uint64_t{table_len})}));
  }
  for (size_t i = 0; i < f.sections.size(); ++i) {
    const SectionRecord& s = f.sections[i];
    // Equal offsets pass this test, which lets an empty section share its start with the next one;
    // the overlap test below rejects them if the earlier section has bytes.
    if (i >= 1 && s.offset < f.sections[i - 1].offset) {
      return bad(fill(kTableNotSorted, {dec(uint64_t{i}), dec(s.offset), dec(uint64_t{i - 1}),
                                        dec(f.sections[i - 1].offset)}));
    }
    // Compares with the remaining room, as the sum itself could wrap and look like a valid end.
    if (s.length > kU64Max - s.offset) return bad(fill(kSectionOverflow, {s.name}));
    const uint64_t end = s.offset + s.length;
    if (s.offset < kEdgeHeaderSize || end > footer_start) {
      return bad(fill(kSectionOutsideBody, {s.name, dec(s.offset), dec(end),
                                            dec(uint64_t{kEdgeHeaderSize}), dec(footer_start)}));
    }
    if (i >= 1) {
      // The previous round has already shown that this sum does not overflow. Gaps between
      // sections are accepted.
      const uint64_t prev_end = f.sections[i - 1].offset + f.sections[i - 1].length;
      if (s.offset < prev_end) {
        return bad(fill(kSectionOverlap, {s.name, dec(s.offset), dec(prev_end)}));
      }
    }
  }
  return f;
}

StorageResult<uint8_t> offsets_width_code(uint8_t offsets_bits) {
  switch (offsets_bits) {
    case 24:
      return 0;
    case 32:
      return 1;
    case 40:
      return 2;
    case 48:
      return 3;
    default:
      return std::unexpected(
          StorageError::invariant(fill(edge_text::kOffsetsBits, {dec(uint32_t{offsets_bits})})));
  }
}

// The overflow test precedes the sum, and the size test precedes the subtraction of 20, so neither
// can wrap. The window ends at the trailer, because the footer's length is not known here; the
// tighter limit at the footer's start is applied by EdgeSstFooter::decode.
StorageResult<ByteView> edge_section_slice(ByteView object, const SectionRecord& record) {
  using namespace edge_text;
  if (record.length > kU64Max - record.offset) {
    return std::unexpected(StorageError::invariant(kSliceOverflow));
  }
  const uint64_t size = object.size();
  if (size < kEdgeTrailerSize) return std::unexpected(StorageError::invariant(kBodyShort));
  const uint64_t end = record.offset + record.length;
  if (record.offset < kEdgeHeaderSize || end > size - kEdgeTrailerSize) {
    return std::unexpected(edge_corrupted(
        fill(kSliceOutside, {record.name, dec(record.offset), dec(end),
                             dec(uint64_t{kEdgeHeaderSize}), dec(size - kEdgeTrailerSize)})));
  }
  return object.subview(static_cast<size_t>(record.offset), static_cast<size_t>(record.length));
}

StorageResult<ByteView> edge_verified_section(ByteView object, const SectionRecord& record) {
  TRY_ASSIGN(ByteView bytes, edge_section_slice(object, record));
  if (xxh3_64(bytes) != record.xxh3) {
    return std::unexpected(
        edge_corrupted(fill(edge_text::kSectionXxhash, {record.name, hex_digits(record.kind, 4)})));
  }
  return bytes;
}

// The limits are strict because the value itself must fit, as the last offsets entry stores it:
// 16777215 takes 3 bytes, 16777216 takes 4.
uint8_t offsets_width_for(uint64_t partners_length) {
  if (partners_length < (uint64_t{1} << 24)) return 3;
  if (partners_length < (uint64_t{1} << 32)) return 4;
  if (partners_length < (uint64_t{1} << 40)) return 5;
  return 6;
}

}  // namespace tavrin
