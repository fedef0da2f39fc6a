/*
 * Converts the header, footer, catalog and page index records of a node property pages object to
 * little-endian bytes at fixed offsets and back, and checks that they agree with one another. The
 * natural reading order is header decode and its section checks, footer decode and its binding to
 * that header, the catalog, whose totals must match the header, and last the page entries. Header,
 * footer and page entry decoders judge one record alone; the check functions then relate it to the
 * object size, the limits or the preceding page. Faults come back as Corrupted errors, and no I/O
 * is done here.
 */
#include "storage/sst/nodes/property_pages/format.h"

#include <cstring>
#include <limits>

#include "core/binary.h"
#include "core/crc32.h"
#include "core/text_format.h"
#include "core/utf8.h"
#include "core/xxh3.h"
#include "storage/sst/nodes/property_pages/messages.h"

namespace tavrin {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Copies 16 bytes rather than casting the pointer, so `p` needs no alignment; the caller must
// already know that 16 bytes are there.
NodeId node_at(const uint8_t* p) {
  NodeId::Bytes b;
  std::memcpy(b.data(), p, 16);
  return NodeId(b);
}
Uuid uuid_at(const uint8_t* p) {
  Uuid::Bytes b;
  std::memcpy(b.data(), p, 16);
  return Uuid(b);
}

// Used on reserved bytes: the encoders leave them zero, so a nonzero one marks a record this code
// did not write.
bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

StorageError corrupt(std::string_view m) { return node_property_corrupted(std::string(m)); }

// a + b, or nullopt on overflow.
std::optional<uint64_t> add(uint64_t a, uint64_t b) {
  // The test comes before the sum because a wrapped sum would look like a small, valid offset.
  // With b = 2 and a = kU64Max - 1, the bound is kU64Max - 2, a exceeds it, and the result is
  // nullopt.
  if (a > kU64Max - b) return std::nullopt;
  return a + b;
}

}  // namespace

// The name depends on nothing but the SST id, so whoever knows the SST can form its pages object's
// name without a lookup.
std::string node_property_pages_object_name(const Uuid& sst_id) {
  return sst_id.to_string() + "-nodes.npp";
}

StorageError node_property_corrupted(std::string detail) {
  return StorageError::corrupted(std::string(kNodePropertyLocation), std::move(detail));
}

// ---------------------------------------------------------------------------
// Header

std::array<uint8_t, kNodePropertyHeaderBytes> NodePropertyHeader::encode() const {
  // Zero-filled first, so the gaps at bytes 132..135 and 160..187 go out as zeros; decode()
  // rejects the header otherwise. A new field placed in a gap needs that test narrowed too.
  std::array<uint8_t, kNodePropertyHeaderBytes> h{};
  uint8_t* p = h.data();
  std::memcpy(p, kNodePropertyMagic.data(), 8);
  store_le<uint16_t>(p + 8, kNodePropertyFormatVersion);
  store_le<uint16_t>(p + 10, static_cast<uint16_t>(kNodePropertyHeaderBytes));
  store_le<uint32_t>(p + 12, flags);
  std::memcpy(p + 16, object_uuid.bytes().data(), 16);
  store_le<uint64_t>(p + 32, node_count);
  store_le<uint64_t>(p + 40, cell_count);
  store_le<uint32_t>(p + 48, property_count);
  store_le<uint32_t>(p + 52, page_count);
  store_le<uint64_t>(p + 56, catalog_start);
  store_le<uint64_t>(p + 64, catalog_len);
  store_le<uint64_t>(p + 72, index_start);
  store_le<uint64_t>(p + 80, index_len);
  store_le<uint64_t>(p + 88, payload_start);
  store_le<uint64_t>(p + 96, payload_len);
  store_le<uint64_t>(p + 104, footer_start);
  store_le<uint64_t>(p + 112, footer_len);
  store_le<uint32_t>(p + 120, catalog_crc32);
  store_le<uint32_t>(p + 124, index_crc32);
  store_le<uint32_t>(p + 128, payload_crc32);
  store_le<uint64_t>(p + 136, catalog_xxh3);
  store_le<uint64_t>(p + 144, index_xxh3);
  store_le<uint64_t>(p + 152, payload_xxh3);
  // Must stay the last store: it covers bytes 0..187, so a field written after it would make
  // decode() report a CRC mismatch. The value goes into the bytes alone; the `header_crc32` member
  // is not updated by encoding.
  store_le<uint32_t>(p + 188, crc32(ByteView(p, 188)));
  return h;
}

// Hashes the object UUID, the whole encoded header and the three section hashes, so a change in a
// header field such as `cell_count`, which the footer does not carry itself, still changes the
// digest. It encodes the header afresh and so does not depend on the `header_crc32` member. The
// order and widths of these pieces are part of the stored format, since footers keep the result.
uint64_t NodePropertyHeader::digest() const {
  uint8_t buf[16 + kNodePropertyHeaderBytes + 24];
  std::memcpy(buf, object_uuid.bytes().data(), 16);
  const auto h = encode();
  std::memcpy(buf + 16, h.data(), h.size());
  store_le<uint64_t>(buf + 16 + kNodePropertyHeaderBytes, catalog_xxh3);
  store_le<uint64_t>(buf + 24 + kNodePropertyHeaderBytes, index_xxh3);
  store_le<uint64_t>(buf + 32 + kNodePropertyHeaderBytes, payload_xxh3);
  return xxh3_64(ByteView(buf, sizeof buf));
}

StorageResult<NodePropertyHeader> NodePropertyHeader::decode(ByteView bytes) {
  // The exact length is settled first, because the loads below use fixed offsets without further
  // bounds checks.
  if (bytes.size() != kNodePropertyHeaderBytes)
    return std::unexpected(corrupt(npp_msg::kHeaderLength));
  const uint8_t* p = bytes.data();
  if (std::memcmp(p, kNodePropertyMagic.data(), 8) != 0)
    return std::unexpected(corrupt(npp_msg::kHeaderMagic));
  const uint16_t version = load_le<uint16_t>(p + 8);
  const uint16_t header_len = load_le<uint16_t>(p + 10);
  // Tested before the CRC, so a header of another format version is reported as such and not as
  // damage; the place and range of the CRC are known for this version alone.
  if (version != kNodePropertyFormatVersion || header_len != kNodePropertyHeaderBytes)
    return std::unexpected(
        node_property_corrupted(fill(npp_msg::kHeaderVersion, {dec(version), dec(header_len)})));
  const uint32_t stored_crc = load_le<uint32_t>(p + 188);
  if (crc32(ByteView(p, 188)) != stored_crc) return std::unexpected(corrupt(npp_msg::kHeaderCrc));
  NodePropertyHeader h;
  h.flags = load_le<uint32_t>(p + 12);
  // Bit 0 is the one flag bit accepted. The zero ranges are the gaps encode() leaves, and they are
  // tested after the CRC, so a failure here means the header was written that way rather than
  // damaged later.
  if (h.flags > 1 || !all_zero(p + 132, 4) || !all_zero(p + 160, 28))
    return std::unexpected(corrupt(npp_msg::kHeaderReserved));
  h.object_uuid = uuid_at(p + 16);
  h.node_count = load_le<uint64_t>(p + 32);
  h.cell_count = load_le<uint64_t>(p + 40);
  h.property_count = load_le<uint32_t>(p + 48);
  h.page_count = load_le<uint32_t>(p + 52);
  h.catalog_start = load_le<uint64_t>(p + 56);
  h.catalog_len = load_le<uint64_t>(p + 64);
  h.index_start = load_le<uint64_t>(p + 72);
  h.index_len = load_le<uint64_t>(p + 80);
  h.payload_start = load_le<uint64_t>(p + 88);
  h.payload_len = load_le<uint64_t>(p + 96);
  h.footer_start = load_le<uint64_t>(p + 104);
  h.footer_len = load_le<uint64_t>(p + 112);
  h.catalog_crc32 = load_le<uint32_t>(p + 120);
  h.index_crc32 = load_le<uint32_t>(p + 124);
  h.payload_crc32 = load_le<uint32_t>(p + 128);
  h.catalog_xxh3 = load_le<uint64_t>(p + 136);
  h.index_xxh3 = load_le<uint64_t>(p + 144);
  h.payload_xxh3 = load_le<uint64_t>(p + 152);
  // Keeps the CRC as read, because the footer's check_binding() compares it with the footer's
  // copy.
  h.header_crc32 = stored_crc;
  return h;
}

StorageResult<void> NodePropertyHeader::check_sections(uint64_t object_size,
                                                       const NodePropertyLimits& limits) const {
  // The ceilings come first, so a header with outsized counts is refused before a caller sizes a
  // read or an allocation from them.
  if (property_count > limits.max_properties)
    return std::unexpected(node_property_corrupted(
        fill(npp_msg::kPropertyCountCeiling, {dec(property_count), dec(limits.max_properties)})));
  if (catalog_len > limits.max_catalog_bytes)
    return std::unexpected(node_property_corrupted(
        fill(npp_msg::kCatalogLengthCeiling, {dec(catalog_len), dec(limits.max_catalog_bytes)})));
  // The index holds fixed-size entries, so its length follows from the page count; widening to 64
  // bits first keeps the product from wrapping at 32.
  if (catalog_start != kNodePropertyHeaderBytes ||
      index_len != uint64_t{page_count} * kNodePropertyPageEntryBytes)
    return std::unexpected(corrupt(npp_msg::kSectionsNotExact));
  // Each section must start exactly where the one before it ends, with neither gap nor overlap.
  // With catalog, index and payload lengths of 200, 300 and 1000, they end 200, 500 and 1500 bytes
  // past the header, and the footer must start at that last point. Every end is overflow-checked
  // before it is compared.
  const auto catalog_end = add(kNodePropertyHeaderBytes, catalog_len);
  if (!catalog_end) return std::unexpected(corrupt(npp_msg::kCatalogEndOverflows));
  if (index_start != *catalog_end) return std::unexpected(corrupt(npp_msg::kSectionsNotExact));
  const auto index_end = add(index_start, index_len);
  if (!index_end) return std::unexpected(corrupt(npp_msg::kIndexEndOverflows));
  if (payload_start != *index_end) return std::unexpected(corrupt(npp_msg::kSectionsNotExact));
  const auto payload_end = add(payload_start, payload_len);
  if (!payload_end) return std::unexpected(corrupt(npp_msg::kPayloadEndOverflows));
  if (footer_start != *payload_end || footer_len != kNodePropertyFooterBytes)
    return std::unexpected(corrupt(npp_msg::kSectionsNotExact));
  const auto footer_end = add(footer_start, kNodePropertyFooterBytes);
  if (!footer_end) return std::unexpected(corrupt(npp_msg::kFooterEndOverflows));
  // Closes the chain: the footer's end must be the object's real size, so a truncated object or
  // one with trailing bytes is refused.
  if (object_size != *footer_end) return std::unexpected(corrupt(npp_msg::kSectionsNotExact));
  if (cell_count != 0) {
    if (property_count == 0) return std::unexpected(corrupt(npp_msg::kEmptyAccounting));
    if (page_count == 0 || payload_len == 0)
      return std::unexpected(corrupt(npp_msg::kEmptyRequiredSection));
  } else {
    // An object without cells must have no properties, catalog, pages or payload, though
    // `node_count` may be nonzero, as rows can have empty maps. One property with no sections
    // fails the first test; one property with one page makes both flags false, passes it, and
    // fails the second.
    const bool no_properties = property_count == 0;
    const bool no_sections = catalog_len == 0 && page_count == 0 && payload_len == 0;
    if (no_properties != no_sections) return std::unexpected(corrupt(npp_msg::kEmptyAccounting));
    if (!no_properties) return std::unexpected(corrupt(npp_msg::kEmptyRequiredSection));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Footer

std::array<uint8_t, kNodePropertyFooterBytes> NodePropertyFooter::encode() const {
  std::array<uint8_t, kNodePropertyFooterBytes> f{};
  uint8_t* p = f.data();
  std::memcpy(p, kNodePropertyFooterMagic.data(), 8);
  std::memcpy(p + 8, object_uuid.bytes().data(), 16);
  store_le<uint32_t>(p + 24, header_crc32);
  store_le<uint32_t>(p + 28, catalog_crc32);
  store_le<uint32_t>(p + 32, index_crc32);
  store_le<uint32_t>(p + 36, payload_crc32);
  store_le<uint64_t>(p + 40, header_digest);
  store_le<uint64_t>(p + 48, object_len);
  store_le<uint32_t>(p + 56, property_count);
  store_le<uint32_t>(p + 60, page_count);
  store_le<uint64_t>(p + 64, node_count);
  // Covers bytes 0..75, including the zero word at 72, so it has to follow the other stores.
  store_le<uint32_t>(p + 76, crc32(ByteView(p, 76)));
  return f;
}

StorageResult<NodePropertyFooter> NodePropertyFooter::decode(ByteView bytes) {
  // The size test short-circuits the memcmp, so a short buffer is not read; both cases share one
  // message.
  if (bytes.size() != kNodePropertyFooterBytes ||
      std::memcmp(bytes.data(), kNodePropertyFooterMagic.data(), 8) != 0)
    return std::unexpected(corrupt(npp_msg::kFooterMagic));
  const uint8_t* p = bytes.data();
  // Unlike in the header, the reserved word is tested before the CRC, so damage to bytes 72..75 is
  // reported as a reserved-field fault.
  if (load_le<uint32_t>(p + 72) != 0) return std::unexpected(corrupt(npp_msg::kFooterReserved));
  if (crc32(ByteView(p, 76)) != load_le<uint32_t>(p + 76))
    return std::unexpected(corrupt(npp_msg::kFooterCrc));
  NodePropertyFooter f;
  f.object_uuid = uuid_at(p + 8);
  f.header_crc32 = load_le<uint32_t>(p + 24);
  f.catalog_crc32 = load_le<uint32_t>(p + 28);
  f.index_crc32 = load_le<uint32_t>(p + 32);
  f.payload_crc32 = load_le<uint32_t>(p + 36);
  f.header_digest = load_le<uint64_t>(p + 40);
  f.object_len = load_le<uint64_t>(p + 48);
  f.property_count = load_le<uint32_t>(p + 56);
  f.page_count = load_le<uint32_t>(p + 60);
  f.node_count = load_le<uint64_t>(p + 64);
  return f;
}

StorageResult<void> NodePropertyFooter::check_binding(const NodePropertyHeader& header,
                                                      uint64_t object_size) const {
  // Ties the footer to this header and object, so two intact records from different objects do not
  // pass together. `header` must come from decode() or have `header_crc32` set by the caller,
  // since encode() does not fill that member. The digest stands last because it re-encodes and
  // hashes the header, which is skipped once a cheaper field differs.
  const bool bound = object_uuid == header.object_uuid && header_crc32 == header.header_crc32 &&
                     catalog_crc32 == header.catalog_crc32 && index_crc32 == header.index_crc32 &&
                     payload_crc32 == header.payload_crc32 &&
                     property_count == header.property_count && page_count == header.page_count &&
                     node_count == header.node_count && object_len == object_size &&
                     header_digest == header.digest();
  if (!bound) return std::unexpected(corrupt(npp_msg::kFooterBinding));
  return {};
}

// ---------------------------------------------------------------------------
// Catalog

void NodePropertyCatalogEntry::encode_to(std::vector<uint8_t>& out) const {
  // The zero fill supplies the reserved bytes 2..3 and 88..91 that the catalog decoder insists on.
  // The name must fit a 16-bit length, as the cast keeps just the low 16 bits.
  uint8_t e[kNodePropertyCatalogEntryBytes] = {};
  store_le<uint16_t>(e, static_cast<uint16_t>(name.size()));
  store_le<uint32_t>(e + 4, property_ordinal);
  store_le<uint64_t>(e + 8, index_offset);
  store_le<uint32_t>(e + 16, page_count);
  store_le<uint32_t>(e + 20, entries_crc32);
  store_le<uint64_t>(e + 24, entries_xxh3);
  store_le<uint64_t>(e + 32, row_count);
  std::memcpy(e + 40, min_node_id.bytes().data(), 16);
  std::memcpy(e + 56, max_node_id.bytes().data(), 16);
  store_le<uint64_t>(e + 72, first_ordinal);
  store_le<uint64_t>(e + 80, last_ordinal);
  out.insert(out.end(), e, e + sizeof e);
  // The name follows its fixed part with no padding or terminator, so entries vary in length and
  // can be found only by walking the catalog from its start.
  out.insert(out.end(), name.begin(), name.end());
}

StorageResult<std::vector<NodePropertyCatalogEntry>> decode_node_property_catalog(
    ByteView bytes, const NodePropertyHeader& header, const NodePropertyLimits& limits) {
  std::vector<NodePropertyCatalogEntry> entries;
  // Capped by how many entries the bytes could hold, so a large `property_count` over a small
  // catalog does not reserve a large block.
  entries.reserve(
      std::min<uint64_t>(header.property_count, bytes.size() / kNodePropertyCatalogEntryBytes));
  uint64_t cursor = 0;
  uint64_t index_offset = 0;
  uint32_t pages = 0;
  uint64_t rows = 0;
  const std::string* previous = nullptr;
  for (uint32_t i = 0; i < header.property_count; ++i) {
    const auto fixed_end = add(cursor, kNodePropertyCatalogEntryBytes);
    if (!fixed_end) return std::unexpected(corrupt(npp_msg::kCatalogCursor));
    if (*fixed_end > bytes.size()) return std::unexpected(corrupt(npp_msg::kCatalogEntryTruncated));
    const uint8_t* e = bytes.data() + cursor;
    if (load_le<uint16_t>(e + 2) != 0 || load_le<uint32_t>(e + 88) != 0)
      return std::unexpected(corrupt(npp_msg::kCatalogReserved));
    const uint16_t name_len = load_le<uint16_t>(e);
    // `fixed_end` is already known to lie within the bytes, so adding a 16-bit length needs no
    // overflow helper.
    if (*fixed_end + name_len > bytes.size())
      return std::unexpected(corrupt(npp_msg::kCatalogNameTruncated));
    const ByteView name = bytes.subview(*fixed_end, name_len);
    if (auto bad = utf8_fault(name.as_chars()))
      return std::unexpected(node_property_corrupted(fill(npp_msg::kCatalogNameNotUtf8, {*bad})));
    if (name_len == 0 || name_len > limits.max_name_bytes)
      return std::unexpected(
          node_property_corrupted(fill(npp_msg::kCatalogNameLength, {dec(uint64_t{name_len})})));
    NodePropertyCatalogEntry c;
    c.name = name.to_string();
    c.property_ordinal = load_le<uint32_t>(e + 4);
    c.index_offset = load_le<uint64_t>(e + 8);
    c.page_count = load_le<uint32_t>(e + 16);
    c.entries_crc32 = load_le<uint32_t>(e + 20);
    c.entries_xxh3 = load_le<uint64_t>(e + 24);
    c.row_count = load_le<uint64_t>(e + 32);
    c.min_node_id = node_at(e + 40);
    c.max_node_id = node_at(e + 56);
    c.first_ordinal = load_le<uint64_t>(e + 72);
    c.last_ordinal = load_le<uint64_t>(e + 80);
    // Names must rise strictly in byte order, which also rules out duplicates. The index spans
    // must follow one another from offset 0: if the first property has 2 pages and the second 3,
    // the second must start at 2 entry sizes and the third at 5.
    const bool ordered = previous == nullptr || *previous < c.name;
    if (!ordered || c.property_ordinal != i || c.page_count == 0 || c.row_count == 0 ||
        c.min_node_id > c.max_node_id || c.last_ordinal < c.first_ordinal ||
        c.index_offset != index_offset)
      return std::unexpected(corrupt(npp_msg::kCatalogOrder));
    const auto span_end = add(index_offset, uint64_t{c.page_count} * kNodePropertyPageEntryBytes);
    if (!span_end) return std::unexpected(corrupt(npp_msg::kCatalogIndexEnd));
    if (*span_end > header.index_len) return std::unexpected(corrupt(npp_msg::kCatalogIndexSpan));
    // Compares against the room left, since `pages` is 32 bits wide and a wrapped sum could happen
    // to equal the header's count.
    if (pages > std::numeric_limits<uint32_t>::max() - c.page_count)
      return std::unexpected(corrupt(npp_msg::kCatalogPageCount));
    const auto new_rows = add(rows, c.row_count);
    if (!new_rows) return std::unexpected(corrupt(npp_msg::kCatalogEntryCount));
    index_offset = *span_end;
    pages += c.page_count;
    rows = *new_rows;
    cursor = *fixed_end + name_len;
    entries.push_back(std::move(c));
    // Taken again after every push_back, which may move the entries; the old pointer is last used
    // before the push.
    previous = &entries.back().name;
  }
  // The per-entry tests allow a catalog that stops early, so the totals must match exactly: no
  // bytes left over, the whole index assigned, and the header's page and cell counts reached. With
  // no properties, all four must be zero.
  if (cursor != bytes.size() || index_offset != header.index_len || pages != header.page_count ||
      rows != header.cell_count)
    return std::unexpected(corrupt(npp_msg::kCatalogTotals));
  return entries;
}

// ---------------------------------------------------------------------------
// Page entries

std::array<uint8_t, kNodePropertyPageEntryBytes> NodePropertyPageEntry::encode() const {
  // Bytes 85..87 stay zero from the fill, and decode() requires that. The record has no checksum
  // of its own; `page_crc32` and `page_xxh3` are fields about the page.
  std::array<uint8_t, kNodePropertyPageEntryBytes> e{};
  uint8_t* p = e.data();
  store_le<uint32_t>(p, property_ordinal);
  store_le<uint32_t>(p + 4, page_ordinal);
  std::memcpy(p + 8, first_node_id.bytes().data(), 16);
  std::memcpy(p + 24, last_node_id.bytes().data(), 16);
  store_le<uint64_t>(p + 40, first_ordinal);
  store_le<uint64_t>(p + 48, last_ordinal);
  store_le<uint64_t>(p + 56, payload_offset);
  store_le<uint64_t>(p + 64, stored_len);
  store_le<uint64_t>(p + 72, decoded_len);
  store_le<uint32_t>(p + 80, row_count);
  p[84] = codec;
  store_le<uint32_t>(p + 88, page_crc32);
  store_le<uint64_t>(p + 92, page_xxh3);
  return e;
}

StorageResult<NodePropertyPageEntry> NodePropertyPageEntry::decode(ByteView bytes) {
  // Precondition: `bytes` holds a whole entry, as loads reach byte 99 with no length test here.
  // Beyond the codec and reserved bytes nothing is judged; check_node_property_page_entry() does
  // the range and order checks.
  const uint8_t* p = bytes.data();
  NodePropertyPageEntry e;
  e.codec = p[84];
  if (e.codec > kNodePropertyCodecZstd || !all_zero(p + 85, 3))
    return std::unexpected(corrupt(npp_msg::kPageIndexFlags));
  e.property_ordinal = load_le<uint32_t>(p);
  e.page_ordinal = load_le<uint32_t>(p + 4);
  e.first_node_id = node_at(p + 8);
  e.last_node_id = node_at(p + 24);
  e.first_ordinal = load_le<uint64_t>(p + 40);
  e.last_ordinal = load_le<uint64_t>(p + 48);
  e.payload_offset = load_le<uint64_t>(p + 56);
  e.stored_len = load_le<uint64_t>(p + 64);
  e.decoded_len = load_le<uint64_t>(p + 72);
  e.row_count = load_le<uint32_t>(p + 80);
  e.page_crc32 = load_le<uint32_t>(p + 88);
  e.page_xxh3 = load_le<uint64_t>(p + 92);
  return e;
}

StorageResult<void> check_node_property_page_entry(const NodePropertyPageEntry& e, uint32_t k,
                                                   const NodePropertyPageEntry* previous,
                                                   uint32_t property_ordinal, uint64_t payload_len,
                                                   uint64_t max_page_bytes) {
  const auto end = add(e.payload_offset, e.stored_len);
  if (!end) return std::unexpected(corrupt(npp_msg::kPagePayloadEnd));
  // row_count is a u32, so the minimum decoded size cannot overflow.
  const uint64_t min_decoded =
      kNodePropertyPageHeaderBytes + kNodePropertyCellHeaderBytes * uint64_t{e.row_count};
  // A page must have rows, sit at position `k` of its property, lie within the payload and stay
  // under the size limit both stored and decoded. The decoded length must at least hold the page
  // header and one cell header per row, which bounds `row_count` by the page size. A raw page is
  // stored as is, so its two lengths must be equal.
  const bool valid = e.row_count != 0 && e.property_ordinal == property_ordinal &&
                     e.page_ordinal == k && e.first_node_id <= e.last_node_id &&
                     e.stored_len != 0 && e.last_ordinal >= e.first_ordinal &&
                     e.decoded_len >= min_decoded && e.decoded_len <= max_page_bytes &&
                     e.stored_len <= max_page_bytes && *end <= payload_len &&
                     (e.codec != kNodePropertyCodecRaw || e.stored_len == e.decoded_len);
  if (!valid)
    return std::unexpected(node_property_corrupted(fill(npp_msg::kPageEntryInvalid, {dec(k)})));
  // Pass `previous` for pages of the same property, null for its first: another property's pages
  // may cover the same NodeIds and would fail the strict order. Payloads must touch, so after a
  // page at offset 1000 with 500 stored bytes the next starts at 1500. Strict order of NodeIds and
  // ordinals means no node is split across two pages.
  if (previous != nullptr) {
    const auto prev_end = add(previous->payload_offset, previous->stored_len);
    if (!prev_end) return std::unexpected(corrupt(npp_msg::kPreviousPayloadEnd));
    if (!(previous->last_node_id < e.first_node_id) || e.payload_offset != *prev_end ||
        !(previous->last_ordinal < e.first_ordinal))
      return std::unexpected(corrupt(npp_msg::kPagesOverlap));
  }
  return {};
}

uint64_t node_property_page_xxh3(const Uuid& object_uuid, uint32_t property_ordinal,
                                 uint32_t page_ordinal, ByteView stored) {
  // The object UUID and both ordinals are hashed ahead of the page, so the same bytes placed in
  // another object, property or position give a different hash. It runs over the stored bytes, so
  // a page can be verified before it is decompressed.
  Xxh3Hasher h;
  uint8_t prefix[24];
  std::memcpy(prefix, object_uuid.bytes().data(), 16);
  store_le<uint32_t>(prefix + 16, property_ordinal);
  store_le<uint32_t>(prefix + 20, page_ordinal);
  h.update(ByteView(prefix, sizeof prefix));
  h.update(stored);
  return h.digest();
}

}  // namespace tavrin
