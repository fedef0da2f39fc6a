#include "storage/sst/edges/property_column.h"

#include <zstd.h>

#include <cstring>
#include <limits>
#include <memory>

#include "core/binary.h"
#include "core/text_format.h"
#include "core/xxh3.h"

namespace tavrin {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

StorageError invariant(std::string m) { return StorageError::invariant(m); }

// The calling thread's zstd encoder, made on its first page and kept for the
// thread's life (about a megabyte each): pages are compressed on whichever
// thread closes them or on pool workers, and one encoder per page would
// cost an allocation of its whole workspace.
ZSTD_CCtx* thread_encoder() {
  thread_local std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx{nullptr, ZSTD_freeCCtx};
  if (!cctx) cctx.reset(ZSTD_createCCtx());
  return cctx.get();
}

// The zstd frame of one page body into `encoded` (replaced), its content
// size declared. One call over the whole body (at most 64 MiB, normally
// about 1 MiB) into room for the worst case: the frame streaming the body
// with its size pledged would give, without staging copies on either side.
// Encoder state never carries from one page to the next, so the frame is the
// same on every thread.
StorageResult<void> compress_page(const std::string& name, ByteView body,
                                  std::vector<uint8_t>& encoded) {
  using namespace edge_text;
  ZSTD_CCtx* cctx = thread_encoder();
  if (!cctx) return std::unexpected(invariant(fill(kPcZstdEncoder, {name, "out of memory"})));
  size_t rc = ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
  if (!ZSTD_isError(rc)) {
    rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kPropertyPageZstdLevel);
  }
  if (ZSTD_isError(rc)) {
    return std::unexpected(invariant(fill(kPcZstdEncoder, {name, ZSTD_getErrorName(rc)})));
  }
  encoded.resize(ZSTD_compressBound(body.size()));
  const size_t n = ZSTD_compress2(cctx, encoded.data(), encoded.size(), body.data(), body.size());
  if (ZSTD_isError(n)) {
    encoded.clear();
    return std::unexpected(invariant(fill(kPcZstdFinish, {name, ZSTD_getErrorName(n)})));
  }
  encoded.resize(n);
  return {};
}

// Scratch of more than this is not kept between pages.
constexpr uint64_t kKeptScratchBytes = 2 * kPropertyPageTargetBytes;

}  // namespace

EdgePropertyColumn::EdgePropertyColumn(std::string name, bool zstd_pages, WorkerPool* pool)
    : name_(std::move(name)), zstd_(zstd_pages), pool_(pool) {}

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
  if (!value) {
    body_.push_back(0);
  } else {
    const size_t at = body_.size();
    body_.resize(at + 5 + len);
    uint8_t* row = body_.data() + at;
    row[0] = 1;
    store_le<uint32_t>(row + 1, static_cast<uint32_t>(len));
    if (len != 0) std::memcpy(row + 5, value->data(), len);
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
  const uint32_t rows = page_rows_;
  if (row_count_ < rows) return std::unexpected(invariant(std::string(kPcFirstRow)));
  const uint64_t first_row = row_count_ - rows;
  const uint64_t body_len = body_.size();
  if (body_len > kPropertyPageMaxBytes) {
    return std::unexpected(
        invariant(fill(kPcPageBytes, {name_, dec(body_len), dec(kPropertyPageMaxBytes)})));
  }
  store_le<uint32_t>(body_.data(), rows);
  page_rows_ = 0;
  page_bytes_ = 0;
  if (zstd_ && pool_) {
    // Compressed on the pool (with its checksum) while rows keep arriving;
    // written out in page order by drain_one.
    std::vector<uint8_t> body = std::move(body_);
    body_ = std::move(spare_body_);
    spare_body_ = {};
    body_.clear();
    PendingPage page;
    page.first_row = first_row;
    page.rows = rows;
    page.decoded_len = body_len;
    page.stored = pool_->submit(
        [name = name_, body = std::move(body)]() mutable -> StorageResult<StoredPage> {
          StoredPage stored;
          TRY(compress_page(name, ByteView(body), stored.encoded));
          stored.xxh3 = xxh3_64(ByteView(stored.encoded));
          stored.body = std::move(body);
          return stored;
        });
    pending_.push_back(std::move(page));
    pending_bytes_ += body_len;
    while (pending_.size() > kPropertyPagesInFlight ||
           (pending_.size() > 1 && pending_bytes_ > kPropertyBytesInFlight)) {
      TRY(drain_one());
    }
    return {};
  }
  ByteView stored(body_);
  if (zstd_) {
    TRY(compress_page(name_, ByteView(body_), encoded_));
    stored = ByteView(encoded_);
  }
  TRY(write_page(stored, xxh3_64(stored), first_row, rows, body_len));
  if (body_.capacity() > kKeptScratchBytes) std::vector<uint8_t>().swap(body_);
  if (encoded_.capacity() > kKeptScratchBytes) std::vector<uint8_t>().swap(encoded_);
  body_.clear();
  return {};
}

StorageResult<void> EdgePropertyColumn::drain_one() {
  PendingPage page = std::move(pending_.front());
  pending_.pop_front();
  pending_bytes_ -= page.decoded_len;
  TRY_ASSIGN(StoredPage stored, page.stored.get());
  TRY(write_page(ByteView(stored.encoded), stored.xxh3, page.first_row, page.rows,
                 page.decoded_len));
  if (stored.body.capacity() <= kKeptScratchBytes) spare_body_ = std::move(stored.body);
  return {};
}

StorageResult<void> EdgePropertyColumn::write_page(ByteView stored, uint64_t stored_xxh3,
                                                   uint64_t first_row, uint32_t rows,
                                                   uint64_t decoded_len) {
  using namespace edge_text;
  const uint64_t payload_offset = payload_.length();
  TRY(payload_.write_all(stored));
  if (page_count_ == std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(invariant(std::string(kPcPageCount)));
  }
  EdgePropertyPageEntry entry;
  entry.first_row = first_row;
  entry.row_count = rows;
  entry.payload_offset = payload_offset;
  entry.stored_len = stored.size();
  entry.decoded_len = decoded_len;
  entry.xxh3 = stored_xxh3;
  std::vector<uint8_t> bytes;
  encode_property_page_entry(entry, bytes);
  TRY(directory_.write_all(bytes));
  ++page_count_;
  return {};
}

StorageResult<std::optional<PropertyStreamSection>> EdgePropertyColumn::finish() && {
  using namespace edge_text;
  if (!used_) return std::optional<PropertyStreamSection>();
  TRY(flush_page());
  while (!pending_.empty()) TRY(drain_one());
  if (directory_.length() != uint64_t{page_count_} * kPropertyPageEntrySize) {
    return std::unexpected(invariant(std::string(kPcDirLength)));
  }
  const uint64_t shift = kPropertyPageHeaderSize + uint64_t{kPropertyPageEntrySize} * page_count_;
  PropertyStreamSection section;
  section.name = name_;
  section.codec =
      static_cast<uint8_t>(zstd_ ? PropertyStreamCodec::ZstdPaged : PropertyStreamCodec::Paged);
  std::vector<uint8_t>& head = section.head;
  head.reserve(shift);
  EdgePropertyPageHeader::encode(page_count_, row_count_, head);
  TRY(directory_.rewind());
  uint8_t raw[kPropertyPageEntrySize];
  for (uint32_t i = 0; i < page_count_; ++i) {
    TRY(directory_.read_exact(raw, sizeof raw));
    uint64_t offset = load_le<uint64_t>(raw + 12);
    if (offset > kU64Max - shift) return std::unexpected(invariant(std::string(kPcOffset)));
    offset += shift;
    for (int b = 0; b < 8; ++b) raw[12 + b] = static_cast<uint8_t>(offset >> (8 * b));
    head.insert(head.end(), raw, raw + sizeof raw);
  }
  TRY_ASSIGN(section.pages, payload_.finish());
  return std::optional<PropertyStreamSection>(std::move(section));
}

StorageResult<std::vector<uint8_t>> PropertyStreamSection::read_all() const {
  std::vector<uint8_t> out(head);
  out.resize(length());
  TRY(pages.read_at(0, out.data() + head.size(), pages.length()));
  return out;
}

}  // namespace tavrin
