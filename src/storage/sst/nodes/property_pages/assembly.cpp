#include "storage/sst/nodes/property_pages/assembly.h"

#include <zstd.h>

#include <cstring>
#include <limits>

#include "core/binary.h"
#include "core/text_format.h"
#include "core/utf8.h"
#include "storage/sst/nodes/property_pages/messages.h"

namespace tavrin {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr size_t kCopyBytes = kNodePropertyCopyBufferBytes;
constexpr size_t kZstdOutBytes = 32 * 1024;

StorageError invariant(std::string_view m) { return StorageError::invariant(m); }
StorageError corrupt(std::string_view m) { return node_property_corrupted(std::string(m)); }
StorageError precondition(std::string m) { return StorageError::precondition(std::move(m)); }

struct CctxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

}  // namespace

StorageResult<ScratchFile> seal_spool(std::optional<ScratchFile> spool, uint64_t tracked_len) {
  if (!spool) {
    TRY_ASSIGN(ScratchFile f, ScratchFile::create());
    spool.emplace(std::move(f));
  }
  TRY(spool->sync());
  TRY_ASSIGN(const uint64_t size, spool->file_size());
  if (size != tracked_len || spool->length() != tracked_len)
    return std::unexpected(invariant(fill(npp_msg::kSpoolLength, {dec(tracked_len), dec(size)})));
  TRY(spool->rewind());
  return std::move(*spool);
}

NodePropertyAssembler::NodePropertyAssembler(const NodePropertyLimits& limits,
                                             const Uuid& object_uuid, ScratchFile& canonical)
    : limits_(limits),
      object_uuid_(object_uuid),
      canonical_(canonical),
      canonical_len_(canonical.length()) {}

StorageResult<void> NodePropertyAssembler::append_section(std::optional<ScratchFile>& spool,
                                                          ByteView bytes) {
  if (!spool) {
    TRY_ASSIGN(ScratchFile f, ScratchFile::create());
    spool.emplace(std::move(f));
  }
  if (spool->length() > kU64Max - bytes.size())
    return std::unexpected(StorageError::io(std::string(npp_msg::kSpoolU64)));
  return spool->append(bytes);
}

StorageResult<void> NodePropertyAssembler::add(const NodePropertyScratchRecord& cell) {
  // 1. A new property.
  if (!property_ || property_->name != cell.name) {
    if (property_) TRY(finish_property());
    if (property_count_ == std::numeric_limits<uint32_t>::max())
      return std::unexpected(invariant(npp_msg::kPropertyCountU32));
    if (uint64_t{property_count_} + 1 > limits_.max_properties)
      return std::unexpected(
          precondition(fill(npp_msg::kCatalogProperties, {dec(limits_.max_properties)})));
    if (auto bad = utf8_fault(cell.name))
      return std::unexpected(node_property_corrupted(fill(npp_msg::kSortedNameNotUtf8, {*bad})));
    property_.emplace();
    property_->name = cell.name;
    property_->ordinal = property_count_;
    property_->index_offset = index_len_;
    ++property_count_;
  }
  // 2. Cut the page at the target size.
  const uint64_t cell_bytes = kNodePropertyCellHeaderBytes + uint64_t{cell.value_len};
  uint64_t page_bytes = kNodePropertyPageHeaderBytes + page_.raw_len;
  if (page_bytes > kU64Max - cell_bytes)
    return std::unexpected(invariant(npp_msg::kPageLengthUsize));
  page_bytes += cell_bytes;
  if (page_.rows > 0 && page_bytes > limits_.page_target_bytes) {
    TRY(finish_page());
    page_bytes = kNodePropertyPageHeaderBytes + cell_bytes;
  }
  if (page_bytes > limits_.max_page_bytes)
    return std::unexpected(precondition(
        fill(npp_msg::kOnePageTooLarge, {dec(page_bytes), dec(limits_.max_page_bytes)})));
  // 3.-5. The cell header and its value.
  if (page_.rows == 0) {
    page_.first_node = cell.node;
    page_.first_ordinal = cell.ordinal;
  }
  page_.last_node = cell.node;
  page_.last_ordinal = cell.ordinal;
  if (!page_.raw) {
    TRY_ASSIGN(ScratchFile f, ScratchFile::create());
    page_.raw.emplace(std::move(f));
  }
  uint8_t head[kNodePropertyCellHeaderBytes] = {};
  std::memcpy(head, cell.node.bytes().data(), 16);
  store_le<uint64_t>(head + 16, cell.ordinal);
  head[24] = cell.has_value ? 1 : 0;
  store_le<uint32_t>(head + 28, cell.value_len);
  TRY(page_.raw->append(ByteView(head, sizeof head)));
  TRY(copy_value(cell, *page_.raw));
  page_.raw_len += cell_bytes;
  // 6. Counters.
  if (page_.rows == std::numeric_limits<uint32_t>::max())
    return std::unexpected(invariant(npp_msg::kPageRowsU32));
  ++page_.rows;
  if (property_->cells == kU64Max) return std::unexpected(invariant(npp_msg::kEntryCountU64));
  ++property_->cells;
  ++cell_count_;
  if (!property_->first_node) property_->first_node = cell.node;
  property_->last_node = cell.node;
  property_->min_ordinal = std::min(property_->min_ordinal, cell.ordinal);
  property_->max_ordinal = std::max(property_->max_ordinal, cell.ordinal);
  return {};
}

StorageResult<void> NodePropertyAssembler::copy_value(const NodePropertyScratchRecord& cell,
                                                      ScratchFile& raw) {
  if (!cell.has_value) {
    if (cell.value_len != 0 || cell.value_crc != 0 || cell.value_offset > canonical_len_)
      return std::unexpected(corrupt(npp_msg::kNullExtent));
    return {};
  }
  if (cell.value_len == 0) return std::unexpected(corrupt(npp_msg::kNonNullExtent));
  if (cell.value_offset > kU64Max - cell.value_len)
    return std::unexpected(corrupt(npp_msg::kExtentEndOverflows));
  const uint64_t end = cell.value_offset + cell.value_len;
  if (end > canonical_len_) return std::unexpected(corrupt(npp_msg::kExtentBeyondSpool));
  // Values of one property lie spread through the spool in row order, so a
  // window serves the many small values between two refills.
  Crc32 crc;
  uint64_t at = cell.value_offset;
  while (at < end) {
    const uint64_t window_end = window_offset_ + window_.size();
    if (at >= window_offset_ && at < window_end) {
      const size_t n = static_cast<size_t>(std::min(end, window_end) - at);
      const ByteView piece(window_.data() + (at - window_offset_), n);
      crc.update(piece);
      TRY(raw.append(piece));
      at += n;
      continue;
    }
    const size_t fill_len =
        static_cast<size_t>(std::min<uint64_t>(kCopyBytes, canonical_len_ - at));
    window_.resize(fill_len);
    window_offset_ = at;
    auto r = canonical_.read_at(at, window_.data(), fill_len);
    if (!r) {
      window_.clear();
      return std::unexpected(r.error());
    }
  }
  if (crc.value() != cell.value_crc) return std::unexpected(corrupt(npp_msg::kExtentCrc));
  return {};
}

StorageResult<void> NodePropertyAssembler::finish_page() {
  if (page_.rows == 0) return {};
  Page page = std::move(page_);
  page_ = Page{};
  if (page.raw_len > kU64Max - kNodePropertyPageHeaderBytes)
    return std::unexpected(invariant(npp_msg::kDecodedPageU64));
  const uint64_t decoded_len = page.raw_len + kNodePropertyPageHeaderBytes;
  if (decoded_len > limits_.max_page_bytes)
    return std::unexpected(precondition(
        fill(npp_msg::kDecodedPageTooLarge, {dec(decoded_len), dec(limits_.max_page_bytes)})));
  if (!page.raw || page.raw->length() != page.raw_len)
    return std::unexpected(invariant(npp_msg::kDecodedPageAccounting));
  uint8_t page_head[kNodePropertyPageHeaderBytes] = {};
  std::memcpy(page_head, kNodePropertyCellMagic.data(), 8);
  store_le<uint32_t>(page_head + 8, page.rows);
  if (copy_buffer_.size() != kCopyBytes) copy_buffer_.resize(kCopyBytes);

  // Feeds the decoded page (header, then the raw cells) to `piece` in
  // pieces of at most 64 KiB.
  auto for_each_decoded_piece = [&](auto&& piece) -> StorageResult<void> {
    TRY(piece(ByteView(page_head, sizeof page_head)));
    TRY(page.raw->rewind());
    uint64_t copied = 0;
    for (;;) {
      TRY_ASSIGN(const size_t n, page.raw->read_some(copy_buffer_.data(), kCopyBytes));
      if (n == 0) break;
      copied += n;
      TRY(piece(ByteView(copy_buffer_.data(), n)));
    }
    if (copied != page.raw_len) return std::unexpected(invariant(npp_msg::kDecodedPageAccounting));
    return {};
  };

  // Compress, keeping the frame only when strictly shorter.
  std::optional<ScratchFile> compressed;
  uint64_t compressed_len = 0;
  if (limits_.compress_pages) {
    std::unique_ptr<ZSTD_CCtx, CctxFree> cctx(ZSTD_createCCtx());
    if (!cctx) return std::unexpected(invariant(fill(npp_msg::kZstdInit, {"out of memory"})));
    size_t rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kNodePropertyZstdLevel);
    if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setPledgedSrcSize(cctx.get(), decoded_len);
    if (ZSTD_isError(rc))
      return std::unexpected(invariant(fill(npp_msg::kZstdInit, {ZSTD_getErrorName(rc)})));
    TRY_ASSIGN(ScratchFile out, ScratchFile::create());
    compressed.emplace(std::move(out));
    uint8_t zbuf[kZstdOutBytes];
    auto drain = [&](ZSTD_inBuffer& in, ZSTD_EndDirective mode) -> StorageResult<size_t> {
      size_t remaining;
      do {
        ZSTD_outBuffer out{zbuf, sizeof zbuf, 0};
        remaining = ZSTD_compressStream2(cctx.get(), &out, &in, mode);
        if (ZSTD_isError(remaining))
          return std::unexpected(
              invariant(fill(mode == ZSTD_e_end ? npp_msg::kZstdFinish : npp_msg::kZstdInit,
                             {ZSTD_getErrorName(remaining)})));
        if (out.pos != 0) {
          TRY(compressed->append(ByteView(zbuf, out.pos)));
          compressed_len += out.pos;
        }
      } while (mode == ZSTD_e_end ? remaining != 0 : in.pos < in.size);
      return remaining;
    };
    TRY(for_each_decoded_piece([&](ByteView piece) -> StorageResult<void> {
      ZSTD_inBuffer in{piece.data(), piece.size(), 0};
      TRY(drain(in, ZSTD_e_continue));
      return {};
    }));
    ZSTD_inBuffer none{nullptr, 0, 0};
    TRY(drain(none, ZSTD_e_end));
  }
  const bool use_zstd = compressed && compressed_len < decoded_len;
  const uint64_t stored_len = use_zstd ? compressed_len : decoded_len;
  if (stored_len == 0 || stored_len > limits_.max_page_bytes)
    return std::unexpected(precondition(
        fill(npp_msg::kEncodedPageTooLarge, {dec(stored_len), dec(limits_.max_page_bytes)})));

  // Append the stored page to the payload.
  NodePropertyPageEntry entry;
  entry.property_ordinal = property_->ordinal;
  entry.page_ordinal = property_->pages;
  entry.first_node_id = page.first_node;
  entry.last_node_id = page.last_node;
  entry.first_ordinal = page.first_ordinal;
  entry.last_ordinal = page.last_ordinal;
  entry.payload_offset = payload_len_;
  entry.stored_len = stored_len;
  entry.decoded_len = decoded_len;
  entry.row_count = page.rows;
  entry.codec = use_zstd ? kNodePropertyCodecZstd : kNodePropertyCodecRaw;
  Crc32 page_crc;
  Xxh3Hasher page_xxh3;
  {
    uint8_t prefix[24];
    std::memcpy(prefix, object_uuid_.bytes().data(), 16);
    store_le<uint32_t>(prefix + 16, entry.property_ordinal);
    store_le<uint32_t>(prefix + 20, entry.page_ordinal);
    page_xxh3.update(ByteView(prefix, sizeof prefix));
  }
  uint64_t appended = 0;
  auto to_payload = [&](ByteView piece) -> StorageResult<void> {
    page_crc.update(piece);
    page_xxh3.update(piece);
    payload_crc_.update(piece);
    payload_xxh3_.update(piece);
    TRY(append_section(payload_, piece));
    appended += piece.size();
    return {};
  };
  if (use_zstd) {
    TRY(compressed->rewind());
    for (;;) {
      TRY_ASSIGN(const size_t n, compressed->read_some(copy_buffer_.data(), kCopyBytes));
      if (n == 0) break;
      TRY(to_payload(ByteView(copy_buffer_.data(), n)));
    }
  } else {
    TRY(for_each_decoded_piece(to_payload));
  }
  if (appended != stored_len) return std::unexpected(invariant(npp_msg::kDecodedPageAccounting));
  payload_len_ += stored_len;
  entry.page_crc32 = page_crc.value();
  entry.page_xxh3 = page_xxh3.digest();

  const auto encoded = entry.encode();
  property_->entries_crc.update(encoded);
  property_->entries_xxh3.update(encoded);
  index_crc_.update(encoded);
  index_xxh3_.update(encoded);
  TRY(append_section(index_, encoded));
  index_len_ += encoded.size();
  if (property_->pages == std::numeric_limits<uint32_t>::max())
    return std::unexpected(invariant(npp_msg::kPageCountU32));
  ++property_->pages;
  if (page_count_ == std::numeric_limits<uint32_t>::max())
    return std::unexpected(invariant(npp_msg::kTotalPageCountU32));
  ++page_count_;
  return {};
}

StorageResult<void> NodePropertyAssembler::finish_property() {
  TRY(finish_page());
  Property& p = *property_;
  if (p.cells == 0 || p.pages == 0) return std::unexpected(invariant(npp_msg::kEmptyProperty));
  const uint64_t span = uint64_t{p.pages} * kNodePropertyPageEntryBytes;
  if (p.index_offset > kU64Max - span) return std::unexpected(invariant(npp_msg::kIndexSpanU64));
  if (p.index_offset + span != index_len_)
    return std::unexpected(invariant(npp_msg::kIndexSpanNotContiguous));
  if (!p.first_node) return std::unexpected(invariant(npp_msg::kNoMinNodeId));
  if (!p.last_node) return std::unexpected(invariant(npp_msg::kNoMaxNodeId));
  if (p.name.size() > std::numeric_limits<uint16_t>::max())
    return std::unexpected(invariant(npp_msg::kCatalogNameU16));
  NodePropertyCatalogEntry c;
  c.name = p.name;
  c.property_ordinal = p.ordinal;
  c.index_offset = p.index_offset;
  c.page_count = p.pages;
  c.entries_crc32 = p.entries_crc.value();
  c.entries_xxh3 = p.entries_xxh3.digest();
  c.row_count = p.cells;
  c.min_node_id = *p.first_node;
  c.max_node_id = *p.last_node;
  c.first_ordinal = p.min_ordinal;
  c.last_ordinal = p.max_ordinal;
  std::vector<uint8_t> bytes;
  bytes.reserve(kNodePropertyCatalogEntryBytes + c.name.size());
  c.encode_to(bytes);
  if (catalog_len_ > kU64Max - bytes.size())
    return std::unexpected(invariant(npp_msg::kCatalogLengthU64));
  const uint64_t new_len = catalog_len_ + bytes.size();
  if (new_len > limits_.max_catalog_bytes)
    return std::unexpected(precondition(
        fill(npp_msg::kCatalogTooLarge, {dec(new_len), dec(limits_.max_catalog_bytes)})));
  catalog_crc_.update(bytes);
  catalog_xxh3_.update(bytes);
  TRY(append_section(catalog_, bytes));
  catalog_len_ = new_len;
  property_.reset();
  return {};
}

StorageResult<NodePropertyPagesOutput> NodePropertyAssembler::finish(uint64_t node_count) && {
  if (property_) TRY(finish_property());
  NodePropertyHeader h;
  h.object_uuid = object_uuid_;
  h.node_count = node_count;
  h.cell_count = cell_count_;
  h.property_count = property_count_;
  h.page_count = page_count_;
  h.catalog_start = kNodePropertyHeaderBytes;
  h.catalog_len = catalog_len_;
  if (catalog_len_ > kU64Max - kNodePropertyHeaderBytes)
    return std::unexpected(invariant(npp_msg::kIndexOffsetU64));
  h.index_start = kNodePropertyHeaderBytes + catalog_len_;
  h.index_len = index_len_;
  if (h.index_start > kU64Max - index_len_)
    return std::unexpected(invariant(npp_msg::kPayloadOffsetU64));
  h.payload_start = h.index_start + index_len_;
  h.payload_len = payload_len_;
  if (h.payload_start > kU64Max - payload_len_)
    return std::unexpected(invariant(npp_msg::kFooterOffsetU64));
  h.footer_start = h.payload_start + payload_len_;
  h.footer_len = kNodePropertyFooterBytes;
  if (h.footer_start > kU64Max - kNodePropertyFooterBytes)
    return std::unexpected(invariant(npp_msg::kObjectLengthU64));
  const uint64_t object_len = h.footer_start + kNodePropertyFooterBytes;
  h.catalog_crc32 = catalog_crc_.value();
  h.index_crc32 = index_crc_.value();
  h.payload_crc32 = payload_crc_.value();
  h.catalog_xxh3 = catalog_xxh3_.digest();
  h.index_xxh3 = index_xxh3_.digest();
  h.payload_xxh3 = payload_xxh3_.digest();
  const auto header_bytes = h.encode();
  h.header_crc32 = static_cast<uint32_t>(header_bytes[188]) |
                   static_cast<uint32_t>(header_bytes[189]) << 8 |
                   static_cast<uint32_t>(header_bytes[190]) << 16 |
                   static_cast<uint32_t>(header_bytes[191]) << 24;
  const uint64_t digest = h.digest();

  NodePropertyFooter f;
  f.object_uuid = object_uuid_;
  f.header_crc32 = h.header_crc32;
  f.catalog_crc32 = h.catalog_crc32;
  f.index_crc32 = h.index_crc32;
  f.payload_crc32 = h.payload_crc32;
  f.header_digest = digest;
  f.object_len = object_len;
  f.property_count = property_count_;
  f.page_count = page_count_;
  f.node_count = node_count;
  const auto footer_bytes = f.encode();

  std::optional<ScratchFile> header_spool, footer_spool;
  TRY(append_section(header_spool, header_bytes));
  TRY(append_section(footer_spool, footer_bytes));

  NodePropertyPagesOutput out;
  out.parts.reserve(5);
  TRY_ASSIGN(ScratchFile p0, seal_spool(std::move(header_spool), kNodePropertyHeaderBytes));
  out.parts.push_back(std::move(p0));
  TRY_ASSIGN(ScratchFile p1, seal_spool(std::move(catalog_), catalog_len_));
  out.parts.push_back(std::move(p1));
  TRY_ASSIGN(ScratchFile p2, seal_spool(std::move(index_), index_len_));
  out.parts.push_back(std::move(p2));
  TRY_ASSIGN(ScratchFile p3, seal_spool(std::move(payload_), payload_len_));
  out.parts.push_back(std::move(p3));
  TRY_ASSIGN(ScratchFile p4, seal_spool(std::move(footer_spool), kNodePropertyFooterBytes));
  out.parts.push_back(std::move(p4));
  out.object_len = object_len;
  out.node_count = node_count;
  out.cell_count = cell_count_;
  out.property_count = property_count_;
  out.page_count = page_count_;
  out.object_uuid = object_uuid_;
  out.header_digest = digest;
  return out;
}

}  // namespace tavrin
