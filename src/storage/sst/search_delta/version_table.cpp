/*
 * Encodes, decodes and checks a version table: a fixed header, then node records sorted by id and
 * cut into pages, then a sparse directory with one entry per page. A lookup decodes the header,
 * decodes the directory against it, picks a page with locate_version_page, gets its byte range
 * from version_page_range and decodes those bytes with decode_version_page. Each level is checked
 * against the one above it, so the later steps rely on the earlier ones having succeeded. Sizes
 * and offsets go through overflow-checked arithmetic before they are compared.
 */
#include "storage/sst/search_delta/version_table.h"

#include <algorithm>
#include <cstring>

#include "core/binary.h"
#include "core/crc32.h"
#include "core/text_format.h"
#include "core/xxh3.h"

namespace tavrin {

namespace {

StorageError inv(std::string_view message) { return StorageError::invariant(message); }

// Returns true on overflow, in which case out holds the wrapped result and must not be used. Both
// operands and the result share one type, which is why 32-bit counts are widened at the calls that
// add them to 64-bit totals.
template <class T>
bool add_overflows(T a, T b, T& out) {
  return __builtin_add_overflow(a, b, &out);
}
template <class T>
bool mul_overflows(T a, T b, T& out) {
  return __builtin_mul_overflow(a, b, &out);
}

// Copies 16 bytes, so the caller must already know that many are readable at p.
NodeId node_at(const uint8_t* p) {
  NodeId::Bytes b;
  std::memcpy(b.data(), p, 16);
  return NodeId(b);
}

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace

// Reads the 100 bytes in order, 40 for five u64 fields, 4 for the page count, 32 for two ids and
// 24 for three more u64 fields. Nothing is judged here; validate does that as a separate step.
WireResult<SearchVersionTableRef> SearchVersionTableRef::decode(WireReader& r) {
  SearchVersionTableRef ref;
  TRY_ASSIGN(ref.offset, r.u64());
  TRY_ASSIGN(ref.byte_len, r.u64());
  TRY_ASSIGN(ref.record_count, r.u64());
  TRY_ASSIGN(ref.live_count, r.u64());
  TRY_ASSIGN(ref.suppress_count, r.u64());
  TRY_ASSIGN(ref.page_count, r.u32());
  TRY_ASSIGN(ref.first_node_id, r.node_id());
  TRY_ASSIGN(ref.last_node_id, r.node_id());
  TRY_ASSIGN(ref.min_lsn, r.u64());
  TRY_ASSIGN(ref.max_lsn, r.u64());
  TRY_ASSIGN(ref.semantic_xxh3, r.u64());
  return ref;
}

// Checks the reference using its own numbers alone, without reading the table. Page count and byte
// length are both derived again from the record count, so a reference cannot claim a size that its
// records do not explain.
StorageResult<void> SearchVersionTableRef::validate() const {
  uint64_t sum = 0;
  // Overflow is tested before the sum is compared, since a wrapped sum could match: 2^64 - 1 live
  // plus 2 suppressed would wrap to 1 and agree with a record count of 1. LSN zero and a zero hash
  // are refused as well.
  if (record_count == 0 || page_count == 0 || first_node_id > last_node_id || min_lsn == 0 ||
      min_lsn > max_lsn || semantic_xxh3 == 0 || add_overflows(live_count, suppress_count, sum) ||
      sum != record_count) {
    return std::unexpected(inv("search version table reference has inconsistent statistics"));
  }
  uint64_t padded = 0;
  // Adding one less than the page size makes the later division round up. With 100 records per
  // page, 101 records would give 200 / 100 = 2 pages and 100 records 199 / 100 = 1.
  if (add_overflows(record_count, kSvRecordsPerPage - 1, padded))
    return std::unexpected(inv("search version page count overflows"));
  if (record_count > kSvMaxRecords)
    return std::unexpected(inv("search version table exceeds the bounded sparse directory"));
  if (page_count != padded / kSvRecordsPerPage)
    return std::unexpected(inv("search version table reference has inconsistent page count"));
  uint64_t record_bytes = 0, dir_bytes = 0, len = 0;
  if (mul_overflows(record_count, kSvRecordLen, record_bytes))
    return std::unexpected(inv("search version record bytes overflow"));
  // The page count is widened first so that the multiplication is done in 64 bits.
  dir_bytes = uint64_t{page_count} * kSvEntryLen;
  // Header, records and directory lie back to back. The second addition uses the result of the
  // first, so the left-to-right order of the test matters.
  if (add_overflows(kSvHeaderLen, record_bytes, len) || add_overflows(len, dir_bytes, len))
    return std::unexpected(inv("search version table length overflows"));
  if (len != byte_len)
    return std::unexpected(inv("search version table reference has inconsistent byte length"));
  uint64_t end = 0;
  // The table may sit at any offset within its object, and its end still has to be expressible in
  // 64 bits.
  if (add_overflows(offset, byte_len, end))
    return std::unexpected(inv("search version table object range overflows u64"));
  return {};
}

std::array<uint8_t, kSvHeaderLen> SearchVersionTableHeader::encode() const {
  // The array starts zeroed, so the gaps at bytes 20, 52 and 148 are written as zero, which decode
  // requires.
  std::array<uint8_t, kSvHeaderLen> h{};
  uint8_t* p = h.data();
  std::memcpy(p, kSearchVersionMagic.data(), 8);
  store_le<uint16_t>(p + 8, kSearchVersionFormat);
  store_le<uint16_t>(p + 10, kSvHeaderLen);
  store_le<uint16_t>(p + 12, kSvRecordLen);
  store_le<uint16_t>(p + 14, kSvEntryLen);
  store_le<uint32_t>(p + 16, kSvRecordsPerPage);
  store_le<uint64_t>(p + 24, record_count);
  store_le<uint64_t>(p + 32, live_count);
  store_le<uint64_t>(p + 40, suppress_count);
  store_le<uint32_t>(p + 48, page_count);
  store_le<uint64_t>(p + 56, kSvHeaderLen);
  store_le<uint64_t>(p + 64, directory_offset);
  store_le<uint64_t>(p + 72, directory_len);
  store_le<uint64_t>(p + 80, min_lsn);
  store_le<uint64_t>(p + 88, max_lsn);
  std::memcpy(p + 96, first_node_id.bytes().data(), 16);
  std::memcpy(p + 112, last_node_id.bytes().data(), 16);
  store_le<uint64_t>(p + 128, semantic_xxh3);
  store_le<uint64_t>(p + 136, directory_xxh3);
  // The checksum has to come last and covers the whole header while its own four bytes at 144 are
  // still zero. A field stored after this line would make decode report a checksum mismatch.
  store_le<uint32_t>(p + 144, crc32(ByteView(p, kSvHeaderLen)));
  return h;
}

StorageResult<SearchVersionTableHeader> SearchVersionTableHeader::decode(ByteView bytes) {
  // The length is tested first, so the magic comparison and the fixed offsets below stay within
  // the bytes given.
  if (bytes.size() != kSvHeaderLen ||
      std::memcmp(bytes.data(), kSearchVersionMagic.data(), 8) != 0) {
    return std::unexpected(inv("search version table header magic/length mismatch"));
  }
  const uint8_t* p = bytes.data();
  uint8_t copy[kSvHeaderLen];
  std::memcpy(copy, p, kSvHeaderLen);
  // Clears the checksum field in a copy, which recreates the bytes that encode hashed and leaves
  // the caller's buffer untouched.
  std::memset(copy + 144, 0, 4);
  if (crc32(ByteView(copy, kSvHeaderLen)) != load_le<uint32_t>(p + 144))
    return std::unexpected(inv("search version table header checksum mismatch"));
  // The header repeats the header, record, entry and page sizes it was written with. They must
  // equal this code's constants, because everything after this point computes offsets from those
  // constants and not from the stored sizes.
  if (load_le<uint16_t>(p + 8) != kSearchVersionFormat ||
      load_le<uint16_t>(p + 10) != kSvHeaderLen || load_le<uint16_t>(p + 12) != kSvRecordLen ||
      load_le<uint16_t>(p + 14) != kSvEntryLen || load_le<uint32_t>(p + 16) != kSvRecordsPerPage ||
      !all_zero(p + 20, 4) || !all_zero(p + 52, 4) || !all_zero(p + 148, 12) ||
      load_le<uint64_t>(p + 56) != kSvHeaderLen) {
    return std::unexpected(inv("search version table header format is unsupported"));
  }
  SearchVersionTableHeader h;
  h.record_count = load_le<uint64_t>(p + 24);
  h.live_count = load_le<uint64_t>(p + 32);
  h.suppress_count = load_le<uint64_t>(p + 40);
  h.page_count = load_le<uint32_t>(p + 48);
  h.directory_offset = load_le<uint64_t>(p + 64);
  h.directory_len = load_le<uint64_t>(p + 72);
  h.min_lsn = load_le<uint64_t>(p + 80);
  h.max_lsn = load_le<uint64_t>(p + 88);
  h.first_node_id = node_at(p + 96);
  h.last_node_id = node_at(p + 112);
  h.semantic_xxh3 = load_le<uint64_t>(p + 128);
  h.directory_xxh3 = load_le<uint64_t>(p + 136);
  // The table's place in its object is not known here, so offset 0 stands in for it. This reuses
  // the count, LSN, page and length rules of validate, and with offset 0 the range test there
  // cannot overflow.
  TRY_ASSIGN(SearchVersionTableRef ref, h.table_ref(0));
  TRY(ref.validate());
  if (h.directory_len > kSvMaxDirectoryBytes || h.directory_xxh3 == 0)
    return std::unexpected(inv("search version table header bounds are inconsistent"));
  uint64_t record_bytes = 0, dir_offset = 0;
  if (mul_overflows(h.record_count, kSvRecordLen, record_bytes))
    return std::unexpected(inv("search version table records overflow object offsets"));
  if (add_overflows(kSvHeaderLen, record_bytes, dir_offset))
    return std::unexpected(inv("search version table directory offset overflows"));
  // The directory must begin exactly where the records end. Since validate already fixed the total
  // length, this also forces directory_len to be the page count times the entry length.
  if (dir_offset != h.directory_offset)
    return std::unexpected(inv("search version table header bounds are inconsistent"));
  return h;
}

// The byte length is the end of the directory, the table's last part. The result is not validated
// here; decode does that for the reference it builds.
StorageResult<SearchVersionTableRef> SearchVersionTableHeader::table_ref(uint64_t offset) const {
  SearchVersionTableRef ref;
  ref.offset = offset;
  if (add_overflows(directory_offset, directory_len, ref.byte_len))
    return std::unexpected(inv("search version table length overflows"));
  ref.record_count = record_count;
  ref.live_count = live_count;
  ref.suppress_count = suppress_count;
  ref.page_count = page_count;
  ref.first_node_id = first_node_id;
  ref.last_node_id = last_node_id;
  ref.min_lsn = min_lsn;
  ref.max_lsn = max_lsn;
  ref.semantic_xxh3 = semantic_xxh3;
  return ref;
}

void SearchVersionPageEntry::encode(std::string& out) const {
  // The zeroed buffer leaves the last 8 bytes, from 72 on, at zero; decode_version_directory
  // refuses an entry where they are not.
  uint8_t e[kSvEntryLen] = {};
  std::memcpy(e, first_node_id.bytes().data(), 16);
  std::memcpy(e + 16, last_node_id.bytes().data(), 16);
  store_le<uint64_t>(e + 32, first_record);
  store_le<uint32_t>(e + 40, record_count);
  store_le<uint32_t>(e + 44, live_count);
  store_le<uint32_t>(e + 48, suppress_count);
  store_le<uint32_t>(e + 52, page_crc32);
  store_le<uint64_t>(e + 56, min_lsn);
  store_le<uint64_t>(e + 64, max_lsn);
  out.append(reinterpret_cast<const char*>(e), kSvEntryLen);
}

// The caller provides room for one whole record of 48 bytes, and all of them are written.
void SearchVersionRecord::encode_to(uint8_t* out) const {
  std::memcpy(out, node_id.bytes().data(), 16);
  store_le<uint64_t>(out + 16, lsn);
  store_le<uint64_t>(out + 24, payload_fingerprint);
  // A suppress record has no payload, so it stores the sentinel ordinal. decode_version_page
  // insists on this pairing in both directions.
  store_le<uint64_t>(out + 32, operation.is_live() ? operation.ordinal : kSvSuppressOrdinal);
  // The enum's value goes to storage as it is, and the decoder knows 1 as live and 2 as suppress,
  // so renumbering the enum would break stored pages.
  out[40] = static_cast<uint8_t>(operation.kind);
  // The reserved tail is cleared explicitly because the caller's buffer may hold old bytes, and
  // the decoder demands zeros.
  std::memset(out + 41, 0, 7);
}

// Needs a header that has already been decoded, since the totals gathered from the entries are
// compared with it at the end.
StorageResult<std::vector<SearchVersionPageEntry>> decode_version_directory(
    ByteView bytes, const SearchVersionTableHeader& header) {
  if (bytes.size() % kSvEntryLen != 0 || bytes.size() / kSvEntryLen != header.page_count)
    return std::unexpected(inv("search version directory entry count is inconsistent"));
  const size_t n = bytes.size() / kSvEntryLen;
  std::vector<SearchVersionPageEntry> out;
  out.reserve(n);
  // The running record total is also the first_record that the next entry must carry.
  uint64_t records = 0, live = 0, suppress = 0;
  uint64_t min_lsn = UINT64_MAX, max_lsn = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* e = bytes.data() + i * kSvEntryLen;
    if (!all_zero(e + 72, 8))
      return std::unexpected(inv("search version directory entry is malformed"));
    SearchVersionPageEntry en;
    en.first_node_id = node_at(e);
    en.last_node_id = node_at(e + 16);
    en.first_record = load_le<uint64_t>(e + 32);
    en.record_count = load_le<uint32_t>(e + 40);
    en.live_count = load_le<uint32_t>(e + 44);
    en.suppress_count = load_le<uint32_t>(e + 48);
    en.page_crc32 = load_le<uint32_t>(e + 52);
    en.min_lsn = load_le<uint64_t>(e + 56);
    en.max_lsn = load_le<uint64_t>(e + 64);
    uint32_t page_sum = 0;
    // The strict comparison keeps page ranges from touching, so an id falls in at most one page.
    // The first entry has no predecessor, and the index test keeps back() from being called on an
    // empty vector.
    const bool ordered = i == 0 || out.back().last_node_id < en.first_node_id;
    // Entries have to tile the records without gap or overlap. Two pages of 100 and 40 records
    // must start at records 0 and 100, and the header must then count 140.
    if (en.record_count < 1 || en.record_count > kSvRecordsPerPage || en.first_record != records ||
        en.first_node_id > en.last_node_id || en.min_lsn == 0 || en.max_lsn < en.min_lsn ||
        add_overflows(en.live_count, en.suppress_count, page_sum) || page_sum != en.record_count ||
        !ordered) {
      return std::unexpected(inv("search version directory is not a valid ordered partition"));
    }
    if (add_overflows(records, uint64_t{en.record_count}, records))
      return std::unexpected(inv("search version directory count overflows"));
    if (add_overflows(live, uint64_t{en.live_count}, live))
      return std::unexpected(inv("search version directory live count overflows"));
    if (add_overflows(suppress, uint64_t{en.suppress_count}, suppress))
      return std::unexpected(inv("search version directory suppress count overflows"));
    min_lsn = std::min(min_lsn, en.min_lsn);
    max_lsn = std::max(max_lsn, en.max_lsn);
    out.push_back(en);
  }
  // The emptiness test comes first because front() and back() need an element.
  if (out.empty() || records != header.record_count || live != header.live_count ||
      suppress != header.suppress_count || min_lsn != header.min_lsn || max_lsn != header.max_lsn ||
      out.front().first_node_id != header.first_node_id ||
      out.back().last_node_id != header.last_node_id) {
    return std::unexpected(inv("search version directory disagrees with header statistics"));
  }
  return out;
}

// Decodes one page and holds it to its directory entry. The entry supplies the length, the
// checksum, the id bounds and the counts, so passing the entry of another page normally fails on
// the first test.
StorageResult<std::vector<SearchVersionRecord>> decode_version_page(
    ByteView bytes, const SearchVersionPageEntry& entry) {
  // The exact length bounds the reads in the loop, and the checksum is compared before a record is
  // interpreted.
  if (bytes.size() != kSvRecordLen * entry.record_count || crc32(bytes) != entry.page_crc32)
    return std::unexpected(inv("search version page length/checksum mismatch"));
  std::vector<SearchVersionRecord> out;
  out.reserve(entry.record_count);
  uint64_t live = 0, suppress = 0, min_lsn = UINT64_MAX, max_lsn = 0;
  for (size_t i = 0; i < entry.record_count; ++i) {
    const uint8_t* p = bytes.data() + i * kSvRecordLen;
    if (!all_zero(p + 41, 7))
      return std::unexpected(inv("search version record reserved bytes are non-zero"));
    SearchVersionRecord rec;
    rec.node_id = node_at(p);
    rec.lsn = load_le<uint64_t>(p + 16);
    rec.payload_fingerprint = load_le<uint64_t>(p + 24);
    const uint64_t ordinal = load_le<uint64_t>(p + 32);
    const uint8_t tag = p[40];
    if (tag == 1) {
      // The sentinel ordinal is kept for suppress records; a live record that carried it could not
      // be told from a missing payload.
      if (ordinal == kSvSuppressOrdinal)
        return std::unexpected(inv("search version live record uses suppress sentinel"));
      rec.operation = SearchVersionOperation::live(ordinal);
      ++live;
    } else if (tag == 2) {
      if (ordinal != kSvSuppressOrdinal)
        return std::unexpected(inv("search version suppress record has a payload ordinal"));
      rec.operation = SearchVersionOperation::suppress();
      ++suppress;
    } else {
      return std::unexpected(
          inv(fill("search version record has unknown operation tag {}", {dec(tag)})));
    }
    if (rec.lsn == 0) return std::unexpected(inv("search version record uses reserved LSN zero"));
    // The strict order also refuses duplicates, so a node id occurs at most once in a page.
    if (!out.empty() && !(out.back().node_id < rec.node_id))
      return std::unexpected(inv("search version page records are not strictly sorted"));
    min_lsn = std::min(min_lsn, rec.lsn);
    max_lsn = std::max(max_lsn, rec.lsn);
    out.push_back(rec);
  }
  if (out.empty() || out.front().node_id != entry.first_node_id ||
      out.back().node_id != entry.last_node_id || live != entry.live_count ||
      suppress != entry.suppress_count || min_lsn != entry.min_lsn || max_lsn != entry.max_lsn) {
    return std::unexpected(inv("search version page disagrees with its sparse directory entry"));
  }
  return out;
}

// Turns an entry's record numbers into a half-open byte range within the object that holds the
// table. With 48-byte records, first_record 100 and 40 records, the page starts 4800 bytes after
// the header and spans 1920 bytes. Each step is checked for overflow so that a wrapped offset
// cannot pass the final bounds test.
StorageResult<ByteRange> version_page_range(uint64_t offset, uint64_t byte_len,
                                            const SearchVersionPageEntry& entry) {
  uint64_t rel = 0, rel_start = 0, rel_end = 0, span = 0, table_end = 0, abs_start = 0, abs_end = 0;
  if (mul_overflows(kSvRecordLen, entry.first_record, rel))
    return std::unexpected(inv("search version page offset overflows"));
  if (add_overflows(kSvHeaderLen, rel, rel_start))
    return std::unexpected(inv("search version page start overflows"));
  span = kSvRecordLen * entry.record_count;  // at most 48 x (2^32 - 1)
  if (add_overflows(rel_start, span, rel_end))
    return std::unexpected(inv("search version page end overflows"));
  if (add_overflows(offset, byte_len, table_end))
    return std::unexpected(inv("search version table end overflows"));
  if (add_overflows(offset, rel_start, abs_start))
    return std::unexpected(inv("search version absolute page start overflows"));
  if (add_overflows(offset, rel_end, abs_end))
    return std::unexpected(inv("search version absolute page end overflows"));
  // The strict comparison also refuses an entry with no records, whose range would be empty.
  if (!(abs_start < abs_end && abs_end <= table_end))
    return std::unexpected(inv("search version page range leaves the containing table"));
  return ByteRange{abs_start, abs_end};
}

// Finds the page that could hold an id by binary search, which needs the entries in the ascending,
// disjoint order that decode_version_directory enforces. True means the id lies within the page's
// bounds, not that a record for it exists. For pages covering 10 to 20 and 30 to 40, id 35 gives
// true and 1, id 25 gives false and 1, and id 50 gives false and 2, which is past the last page.
std::pair<bool, size_t> locate_version_page(const std::vector<SearchVersionPageEntry>& entries,
                                            const NodeId& id) {
  auto it =
      std::partition_point(entries.begin(), entries.end(),
                           [&](const SearchVersionPageEntry& e) { return e.last_node_id < id; });
  const size_t index = static_cast<size_t>(it - entries.begin());
  return {it != entries.end() && !(id < it->first_node_id), index};
}

}  // namespace tavrin
