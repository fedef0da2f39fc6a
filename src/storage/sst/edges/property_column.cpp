#include "storage/sst/edges/property_column.h"

#include <zstd.h>

#include <limits>
#include <memory>

#include "core/binary.h"
#include "core/text_format.h"
#include "core/xxh3.h"

namespace tavrin {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

StorageError invariant(std::string m) { return StorageError::invariant(m); }

}  // namespace

EdgePropertyColumn::EdgePropertyColumn(std::string name, bool zstd_pages)
    : name_(std::move(name)), zstd_(zstd_pages) {}

StorageResult<void> EdgePropertyColumn::push(std::optional<std::string_view> value) {
  const uint64_t len = value ? value->size() : 0;
  if (value) {
    used_ = true;
    if (len > std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(invariant(fill(edge_text::kPcValueU32, {name_})));
    }
  }
  if (page_rows_ != 0 && page_bytes_ + len > kPropertyPageTargetBytes) TRY(flush_page());
  if (row_count_ == kU64Max) return std::unexpected(invariant(std::string(edge_text::kPcRowCount)));
  // The page body grows as rows arrive: u32 row count (filled in when the
  // page closes), then tag (and u32 length and bytes) per row.
  if (page_rows_ == 0) body_.assign(4, 0);
  {
    ByteVectorWriter w(body_);
    if (!value) {
      w.u8(0);
    } else {
      w.u8(1);
      w.u32(static_cast<uint32_t>(len));
      w.bytes(*value);
    }
  }
  ++page_rows_;
  page_bytes_ += len;
  ++row_count_;
  if (page_rows_ >= kPropertyPageMaxRows || page_bytes_ >= kPropertyPageTargetBytes) {
    TRY(flush_page());
  }
  return {};
}

StorageResult<void> EdgePropertyColumn::flush_page() {
  using namespace edge_text;
  if (page_rows_ == 0) return {};
  const uint64_t rows = page_rows_;
  if (row_count_ < rows) return std::unexpected(invariant(std::string(kPcFirstRow)));
  const uint64_t first_row = row_count_ - rows;
  std::vector<uint8_t>& body = body_;
  const uint64_t body_len = body.size();
  if (body_len > kPropertyPageMaxBytes) {
    return std::unexpected(
        invariant(fill(kPcPageBytes, {name_, dec(body_len), dec(kPropertyPageMaxBytes)})));
  }
  store_le<uint32_t>(body.data(), static_cast<uint32_t>(rows));
  // Compressed from memory (at most 64 MiB, normally about 1 MiB) in the
  // same 64 KiB steps a streaming reader would feed, by one encoder kept for
  // the column's life.
  ByteView stored(body);
  if (zstd_) {
    if (!cctx_) {
      cctx_ = std::shared_ptr<ZSTD_CCtx>(ZSTD_createCCtx(), ZSTD_freeCCtx);
      if (!cctx_) {
        return std::unexpected(invariant(fill(kPcZstdEncoder, {name_, "out of memory"})));
      }
    }
    ZSTD_CCtx* cctx = cctx_.get();
    size_t rc = ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
    if (!ZSTD_isError(rc)) {
      rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kPropertyPageZstdLevel);
    }
    if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setPledgedSrcSize(cctx, body_len);
    if (ZSTD_isError(rc)) {
      return std::unexpected(invariant(fill(kPcZstdEncoder, {name_, ZSTD_getErrorName(rc)})));
    }
    std::vector<uint8_t>& encoded = encoded_;
    encoded.clear();
    uint8_t out[32768];
    for (size_t at = 0; at < body.size();) {
      const size_t n = std::min<size_t>(65536, body.size() - at);
      at += n;
      const bool last = at == body.size();
      ZSTD_inBuffer input{body.data() + at - n, n, 0};
      while (true) {
        ZSTD_outBuffer output{out, sizeof out, 0};
        const size_t left =
            ZSTD_compressStream2(cctx, &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(left)) {
          return std::unexpected(invariant(
              fill(last ? kPcZstdFinish : kPcZstdEncoder, {name_, ZSTD_getErrorName(left)})));
        }
        encoded.insert(encoded.end(), out, out + output.pos);
        if (last ? left == 0 : input.pos == input.size) break;
      }
    }
    stored = ByteView(encoded);
  }

  const uint64_t payload_offset = payload_.length();
  TRY(payload_.write_all(stored));
  const uint64_t stored_len = stored.size();
  const uint64_t stored_xxh3 = xxh3_64(stored);
  if (body.capacity() > 2 * kPropertyPageTargetBytes) std::vector<uint8_t>().swap(body);
  if (encoded_.capacity() > 2 * kPropertyPageTargetBytes) std::vector<uint8_t>().swap(encoded_);
  if (page_count_ == std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(invariant(std::string(kPcPageCount)));
  }
  EdgePropertyPageEntry entry;
  entry.first_row = first_row;
  entry.row_count = static_cast<uint32_t>(rows);
  entry.payload_offset = payload_offset;
  entry.stored_len = stored_len;
  entry.decoded_len = body_len;
  entry.xxh3 = stored_xxh3;
  std::vector<uint8_t> bytes;
  encode_property_page_entry(entry, bytes);
  TRY(directory_.write_all(bytes));
  ++page_count_;
  body.clear();
  page_rows_ = 0;
  page_bytes_ = 0;
  return {};
}

StorageResult<std::optional<PropertyStreamSection>> EdgePropertyColumn::finish() && {
  using namespace edge_text;
  if (!used_) return std::optional<PropertyStreamSection>();
  TRY(flush_page());
  if (directory_.length() != uint64_t{page_count_} * kPropertyPageEntrySize) {
    return std::unexpected(invariant(std::string(kPcDirLength)));
  }
  const uint64_t shift = kPropertyPageHeaderSize + uint64_t{kPropertyPageEntrySize} * page_count_;
  EdgeSpool stream;
  std::vector<uint8_t> buf;
  EdgePropertyPageHeader::encode(page_count_, row_count_, buf);
  TRY(stream.write_all(buf));
  TRY(directory_.rewind());
  uint8_t raw[kPropertyPageEntrySize];
  for (uint32_t i = 0; i < page_count_; ++i) {
    TRY(directory_.read_exact(raw, sizeof raw));
    uint64_t offset = load_le<uint64_t>(raw + 12);
    if (offset > kU64Max - shift) return std::unexpected(invariant(std::string(kPcOffset)));
    offset += shift;
    for (int b = 0; b < 8; ++b) raw[12 + b] = static_cast<uint8_t>(offset >> (8 * b));
    TRY(stream.write_all(ByteView(raw, sizeof raw)));
  }
  TRY(payload_.rewind());
  TRY(stream.append_rest_of(payload_));
  PropertyStreamSection section;
  section.name = name_;
  section.codec =
      static_cast<uint8_t>(zstd_ ? PropertyStreamCodec::ZstdPaged : PropertyStreamCodec::Paged);
  TRY_ASSIGN(section.part, stream.finish());
  return std::optional<PropertyStreamSection>(std::move(section));
}

}  // namespace tavrin
