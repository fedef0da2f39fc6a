/*
 * Turns cells that arrive grouped by property into pages, a page index and a catalog, and joins
 * these with a header and a footer into one object. A filled page goes to the worker pool, where
 * its values are read from the canonical spool, compressed and checksummed, while its step waits
 * in a queue. Steps are joined strictly from the front, and only joining advances the section
 * offsets, running checksums and section spools, so the order in which tasks end does not change
 * the result. The canonical spool must hold all values before the assembler is created, and
 * finish() comes last.
 */
#include "storage/sst/nodes/property_pages/assembly.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/binary.h"
#include "core/text_format.h"
#include "core/utf8.h"
#include "storage/cancel.h"
#include "storage/sst/nodes/property_pages/messages.h"

namespace tavrin {

namespace {

using npp_detail::AssemblyCell;
using npp_detail::BuiltPage;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr size_t kCopyBytes = kNodePropertyCopyBufferBytes;
constexpr size_t kZstdOutBytes = 32 * 1024;

// The kind of error follows its cause: failed accounting, counter overflow and zstd failures are
// invariant errors, cell extents that contradict the spool and names that are not UTF-8 are
// corruption, and exceeded configured limits are precondition errors.
StorageError invariant(std::string_view m) { return StorageError::invariant(m); }
StorageError corrupt(std::string_view m) { return node_property_corrupted(std::string(m)); }
StorageError precondition(std::string m) { return StorageError::precondition(std::move(m)); }

struct CctxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// One compression context per thread, reset for every page (a reset context
// gives the same frame as a fresh one).
ZSTD_CCtx* page_cctx() {
  thread_local std::unique_ptr<ZSTD_CCtx, CctxFree> cctx(ZSTD_createCCtx());
  return cctx.get();
}

// What a page task needs besides its cells.
struct PageJob {
  NodePropertyLimits limits;
  Uuid object_uuid;
  // Borrowed, so the spool has to outlive the task holding this job. Tasks on several threads
  // share it and only call read_at on it.
  ScratchFile* canonical = nullptr;
  uint64_t canonical_len = 0;
  uint32_t property_ordinal = 0;
  uint32_t page_ordinal = 0;
  // Cell headers plus values, without the page header. build_page compares it with the bytes
  // really decoded.
  uint64_t raw_len = 0;
};

// Reads values out of the canonical spool through a window: the values of
// one property lie spread through it in row order, so one read serves the
// many small values between two refills.
class ValueCopier {
 public:
  ValueCopier(ScratchFile& canonical, uint64_t canonical_len)
      : canonical_(canonical), canonical_len_(canonical_len) {}

  // Appends the value of `cell` to `out`, checking its extent and CRC.
  StorageResult<void> copy(const AssemblyCell& cell, std::vector<uint8_t>& out) {
    if (!cell.has_value) {
      // A cell without a value still carries an extent: length and CRC must be 0, while the offset
      // may be anything up to and including the end of the spool.
      if (cell.value_len != 0 || cell.value_crc != 0 || cell.value_offset > canonical_len_)
        return std::unexpected(corrupt(npp_msg::kNullExtent));
      return {};
    }
    // A present value takes at least one byte, so has_value with length 0 is a contradiction and
    // not an empty value.
    if (cell.value_len == 0) return std::unexpected(corrupt(npp_msg::kNonNullExtent));
    // Tested before the addition, which could wrap: offset 2^64 - 4 with length 8 would give end 4
    // and pass the spool length test below.
    if (cell.value_offset > kU64Max - cell.value_len)
      return std::unexpected(corrupt(npp_msg::kExtentEndOverflows));
    const uint64_t end = cell.value_offset + cell.value_len;
    if (end > canonical_len_) return std::unexpected(corrupt(npp_msg::kExtentBeyondSpool));
    Crc32 crc;
    uint64_t at = cell.value_offset;
    // Each round either takes what the window holds at `at` or refills the window from there. With
    // a window over bytes 0 to 99, a value at 90 of length 30 takes 10 bytes, refills at 100 and
    // takes the other 20. A refill is never empty, because `at` < `end` <= canonical_len_, so the
    // loop ends; a value larger than the buffer just refills several times.
    while (at < end) {
      const uint64_t window_end = window_offset_ + window_.size();
      if (at >= window_offset_ && at < window_end) {
        const size_t n = static_cast<size_t>(std::min(end, window_end) - at);
        const ByteView piece(window_.data() + (at - window_offset_), n);
        crc.update(piece);
        out.insert(out.end(), piece.begin(), piece.end());
        at += n;
        continue;
      }
      const size_t fill_len =
          static_cast<size_t>(std::min<uint64_t>(kCopyBytes, canonical_len_ - at));
      window_.resize(fill_len);
      window_offset_ = at;
      auto r = canonical_.read_at(at, window_.data(), fill_len);
      if (!r) {
        // The window was already resized and moved to `at`, so after a failed read it would pass
        // off bytes that were never read as spool content. Emptied, it matches no offset.
        window_.clear();
        return std::unexpected(r.error());
      }
    }
    // The CRC is known only once the whole value has been appended, so on this error `out` already
    // holds the bad bytes. The callers here drop their buffer on any error.
    if (crc.value() != cell.value_crc) return std::unexpected(corrupt(npp_msg::kExtentCrc));
    return {};
  }

 private:
  ScratchFile& canonical_;
  uint64_t canonical_len_ = 0;
  std::vector<uint8_t> window_;
  uint64_t window_offset_ = 0;
};

// The decoded page: its header, then each cell's header and value.
StorageResult<std::vector<uint8_t>> decode_page(const PageJob& job,
                                                const std::vector<AssemblyCell>& cells) {
  ValueCopier values(*job.canonical, job.canonical_len);
  std::vector<uint8_t> raw;
  // raw_len already counts each cell's header and value, so the inserts below need no reallocation
  // as long as the accounting holds.
  raw.reserve(static_cast<size_t>(kNodePropertyPageHeaderBytes + job.raw_len));
  raw.resize(kNodePropertyPageHeaderBytes);
  std::memcpy(raw.data(), kNodePropertyCellMagic.data(), 8);
  store_le<uint32_t>(raw.data() + 8, static_cast<uint32_t>(cells.size()));
  for (const AssemblyCell& cell : cells) {
    // Zeroed first because the fields leave a gap: node id at 0, ordinal at 16, value flag at 24,
    // value length at 28. Bytes 25 to 27 have to be the same on every run, since the page
    // checksums cover them.
    uint8_t head[kNodePropertyCellHeaderBytes] = {};
    std::memcpy(head, cell.node.bytes().data(), 16);
    store_le<uint64_t>(head + 16, cell.ordinal);
    head[24] = cell.has_value ? 1 : 0;
    store_le<uint32_t>(head + 28, cell.value_len);
    raw.insert(raw.end(), head, head + sizeof head);
    TRY(values.copy(cell, raw));
  }
  return raw;
}

// zstd level 3 over the decoded page, fed as the header and then the cells
// in 64 KiB pieces.
StorageResult<std::vector<uint8_t>> compress_page(const std::vector<uint8_t>& decoded) {
  ZSTD_CCtx* cctx = page_cctx();
  if (!cctx) return std::unexpected(invariant(fill(npp_msg::kZstdInit, {"out of memory"})));
  // The context is shared by all pages of this thread and may still be in the middle of a frame
  // that failed. Resetting session and parameters together drops that state, so the level and the
  // pledged size must be set again afterwards.
  size_t rc = ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  if (!ZSTD_isError(rc))
    rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kNodePropertyZstdLevel);
  // With the pledged size zstd can record the content size in the frame header, and it fails the
  // end of the frame if the bytes fed do not add up to it.
  if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setPledgedSrcSize(cctx, decoded.size());
  if (ZSTD_isError(rc))
    return std::unexpected(invariant(fill(npp_msg::kZstdInit, {ZSTD_getErrorName(rc)})));
  std::vector<uint8_t> compressed;
  uint8_t zbuf[kZstdOutBytes];
  auto drain = [&](ZSTD_inBuffer& in, ZSTD_EndDirective mode) -> StorageResult<void> {
    size_t remaining;
    // The two modes end differently. While feeding, the loop stops once the input is consumed,
    // even if zstd still holds output back; at the end it runs until zstd reports 0 bytes left to
    // flush, which takes several rounds when more than one 32 KiB buffer is pending.
    do {
      ZSTD_outBuffer out{zbuf, sizeof zbuf, 0};
      remaining = ZSTD_compressStream2(cctx, &out, &in, mode);
      if (ZSTD_isError(remaining))
        return std::unexpected(
            invariant(fill(mode == ZSTD_e_end ? npp_msg::kZstdFinish : npp_msg::kZstdInit,
                           {ZSTD_getErrorName(remaining)})));
      compressed.insert(compressed.end(), zbuf, zbuf + out.pos);
    } while (mode == ZSTD_e_end ? remaining != 0 : in.pos < in.size);
    return {};
  };
  size_t at = 0;
  while (at < decoded.size()) {
    // The first piece is taken without a length test, which relies on decode_page always producing
    // at least a full page header.
    const size_t n = at == 0 ? static_cast<size_t>(kNodePropertyPageHeaderBytes)
                             : std::min(kCopyBytes, decoded.size() - at);
    ZSTD_inBuffer in{decoded.data() + at, n, 0};
    TRY(drain(in, ZSTD_e_continue));
    at += n;
  }
  ZSTD_inBuffer none{nullptr, 0, 0};
  TRY(drain(none, ZSTD_e_end));
  return compressed;
}

// A page task: decodes, checks the page's size, compresses and checksums.
StorageResult<BuiltPage> build_page(const PageJob& job, const std::vector<AssemblyCell>& cells) {
  TRY_ASSIGN(std::vector<uint8_t> decoded, decode_page(job, cells));
  if (job.raw_len > kU64Max - kNodePropertyPageHeaderBytes)
    return std::unexpected(invariant(npp_msg::kDecodedPageU64));
  const uint64_t decoded_len = job.raw_len + kNodePropertyPageHeaderBytes;
  if (decoded_len > job.limits.max_page_bytes)
    return std::unexpected(precondition(
        fill(npp_msg::kDecodedPageTooLarge, {dec(decoded_len), dec(job.limits.max_page_bytes)})));
  // Compares the length summed up in place_cell with the bytes really written, so a page whose
  // index entry would state a wrong decoded length is never stored.
  if (decoded.size() != decoded_len)
    return std::unexpected(invariant(npp_msg::kDecodedPageAccounting));
  BuiltPage page;
  page.decoded_len = decoded_len;
  if (job.limits.compress_pages) {
    TRY_ASSIGN(std::vector<uint8_t> compressed, compress_page(decoded));
    // Compression has to win at least one byte. A page of 1,000 decoded bytes that compresses to
    // 1,000 is stored raw, and one that compresses to 999 is stored as zstd.
    if (compressed.size() < decoded_len) {
      page.zstd = true;
      page.stored = std::move(compressed);
    }
  }
  if (!page.zstd) page.stored = std::move(decoded);
  const uint64_t stored_len = page.stored.size();
  if (stored_len == 0 || stored_len > job.limits.max_page_bytes)
    return std::unexpected(precondition(
        fill(npp_msg::kEncodedPageTooLarge, {dec(stored_len), dec(job.limits.max_page_bytes)})));
  // The XXH3 hash starts with the object's UUID and the page's two ordinals, so the same stored
  // bytes at another place or in another object hash differently. The CRC32 covers the stored
  // bytes alone.
  uint8_t prefix[24];
  std::memcpy(prefix, job.object_uuid.bytes().data(), 16);
  store_le<uint32_t>(prefix + 16, job.property_ordinal);
  store_le<uint32_t>(prefix + 20, job.page_ordinal);
  Xxh3Hasher xxh3;
  xxh3.update(ByteView(prefix, sizeof prefix));
  xxh3.update(ByteView(page.stored));
  page.xxh3 = xxh3.digest();
  page.crc32 = crc32(ByteView(page.stored));
  return page;
}

}  // namespace

// Makes a finished section ready for reading from its start. A section that never got a byte has
// no spool and gets an empty file here, so it still becomes a part; its tracked length must then
// be 0. The tracked length has to agree with both the file's size and the spool's own count,
// because the offsets in the header are built from it.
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

// The length of the canonical spool is taken once, so every value a cell points at must have been
// appended before. The queue holds up to two steps per pool thread plus two: a pool of 8 gives 2 *
// (8 + 1) = 18.
NodePropertyAssembler::NodePropertyAssembler(const NodePropertyLimits& limits,
                                             const Uuid& object_uuid, ScratchFile& canonical,
                                             uint64_t payload_start)
    : limits_(limits),
      object_uuid_(object_uuid),
      canonical_(canonical),
      canonical_len_(canonical.length()),
      pool_(global_worker_pool()),
      max_steps_(2 * (pool_.size() + 1)),
      abandoned_(std::make_shared<std::atomic<bool>>(false)),
      payload_front_(payload_start) {}

StorageResult<std::unique_ptr<NodePropertyAssembler>> NodePropertyAssembler::create(
    const NodePropertyLimits& limits, const Uuid& object_uuid, ScratchFile& canonical,
    uint64_t payload_start) {
  // Writes out buffered appends now: from here on the pages only read it.
  TRY(canonical.read_at(0, nullptr, 0));
  return std::unique_ptr<NodePropertyAssembler>(
      new NodePropertyAssembler(limits, object_uuid, canonical, payload_start));
}

NodePropertyAssembler::~NodePropertyAssembler() {
  // Set before the steps are dropped, so that tasks that have not started yet return at once.
  // Relaxed order is enough because the flag publishes no other data, and the tasks share its
  // ownership, so it can outlive the assembler.
  abandoned_->store(true, std::memory_order_relaxed);
  steps_.clear();
}

StorageResult<void> NodePropertyAssembler::append_section(std::optional<ScratchFile>& spool,
                                                          ByteView bytes) {
  // Spools are created on the first append, so an empty optional means an empty section; finish()
  // and seal_spool rely on that.
  if (!spool) {
    TRY_ASSIGN(ScratchFile f, ScratchFile::create());
    spool.emplace(std::move(f));
  }
  if (spool->length() > kU64Max - bytes.size())
    return std::unexpected(StorageError::io(std::string(npp_msg::kSpoolU64)));
  return spool->append(bytes);
}

// Picks the error that comes first in cell order. Page errors surface late, so when `error` arises
// an earlier page may already have failed unnoticed; settle() looks for that, and what it finds
// replaces `error`. The outcome then does not depend on how far the pool has got.
StorageError NodePropertyAssembler::fail(StorageError error) {
  auto settled = settle();
  if (!settled) return std::move(settled).error();
  return error;
}

StorageResult<void> NodePropertyAssembler::settle() {
  while (!steps_.empty()) TRY(join_front());
  // The cells of the open page have no task yet, so their values are read here only to check
  // extent and CRC; the bytes are thrown away.
  if (page_.cells.empty()) return {};
  ValueCopier values(canonical_, canonical_len_);
  std::vector<uint8_t> scratch;
  for (const AssemblyCell& cell : page_.cells) {
    scratch.clear();
    TRY(values.copy(cell, scratch));
  }
  return {};
}

StorageResult<void> NodePropertyAssembler::add(std::string_view name,
                                               const NodePropertyCell& cell) {
  // 1. A new property.
  if (!property_ || property_->name != name) {
    // A change of name is the only sign of a new property, so all cells of one property must
    // arrive together. The old property is closed before the new one is checked, so its pages are
    // already queued when fail() settles.
    if (property_) TRY(close_property());
    if (property_count_ == std::numeric_limits<uint32_t>::max())
      return std::unexpected(fail(invariant(npp_msg::kPropertyCountU32)));
    // Widened to 64 bits before adding 1. With a limit of 3, the third property passes (2 + 1 = 3)
    // and the fourth is refused (3 + 1 > 3).
    if (uint64_t{property_count_} + 1 > limits_.max_properties)
      return std::unexpected(
          fail(precondition(fill(npp_msg::kCatalogProperties, {dec(limits_.max_properties)}))));
    if (auto bad = utf8_fault(name))
      return std::unexpected(
          fail(node_property_corrupted(fill(npp_msg::kSortedNameNotUtf8, {*bad}))));
    property_.emplace();
    property_->name = std::string(name);
    property_->ordinal = property_count_;
    ++property_count_;
  }
  // 2. The cell on the page; its value is copied when the page is built.
  TRY(place_cell(cell));
  // 3. Counters.
  if (property_->cells == kU64Max) return std::unexpected(fail(invariant(npp_msg::kEntryCountU64)));
  ++property_->cells;
  ++cell_count_;
  // The first and the latest node become the catalog's min and max node id without any comparison,
  // so cells of a property must come in ascending node order. The ordinals are compared and need
  // no order.
  if (!property_->first_node) property_->first_node = cell.node;
  property_->last_node = cell.node;
  property_->min_ordinal = std::min(property_->min_ordinal, cell.ordinal);
  property_->max_ordinal = std::max(property_->max_ordinal, cell.ordinal);
  return {};
}

StorageResult<void> NodePropertyAssembler::place_cell(const NodePropertyCell& cell) {
  const uint64_t cell_bytes = kNodePropertyCellHeaderBytes + uint64_t{cell.value_len};
  uint64_t page_bytes = kNodePropertyPageHeaderBytes + page_.raw_len;
  if (page_bytes > kU64Max - cell_bytes)
    return std::unexpected(fail(invariant(npp_msg::kPageLengthUsize)));
  page_bytes += cell_bytes;
  // The target is soft and applies only to a page that already has cells. With a target of 1,000
  // and a page at 900 bytes including its header, a cell of 100 still fits, while one of 150
  // closes the page and starts the next. A cell larger than the target gets a page to itself, as
  // long as it stays within max_page_bytes.
  if (!page_.cells.empty() && page_bytes > limits_.page_target_bytes) {
    TRY(close_page());
    page_bytes = kNodePropertyPageHeaderBytes + cell_bytes;
  }
  if (page_bytes > limits_.max_page_bytes)
    return std::unexpected(fail(precondition(
        fill(npp_msg::kOnePageTooLarge, {dec(page_bytes), dec(limits_.max_page_bytes)}))));
  if (page_.cells.size() == std::numeric_limits<uint32_t>::max())
    return std::unexpected(fail(invariant(npp_msg::kPageRowsU32)));
  page_.cells.push_back(cell);
  page_.raw_len += cell_bytes;
  return {};
}

// All cells must belong to `name`, since only the first goes through the name test. The end state,
// after an error too, is that of calling add() for each cell.
StorageResult<void> NodePropertyAssembler::add_run(std::string_view name,
                                                   std::span<const NodePropertyCell> cells) {
  if (cells.empty()) return {};
  // The first cell may start the property; the rest only extend it, so the
  // loop skips the name test and folds the property's counters once.
  TRY(add(name, cells.front()));
  // Stays valid through the loop: place_cell may close pages but never the property.
  Property& p = *property_;
  uint64_t min_ordinal = p.min_ordinal, max_ordinal = p.max_ordinal;
  size_t added = 0;
  auto settle_counters = [&] {
    if (added == 0) return;
    p.cells += added;  // kept below the count of cells ever fed
    cell_count_ += added;
    // `added` does not count the first cell, which add() has already counted, so it is also the
    // index of the last cell placed: after the first cell and two more, that is cells[2].
    p.last_node = cells[added].node;
    p.min_ordinal = min_ordinal;
    p.max_ordinal = max_ordinal;
  };
  for (const NodePropertyCell& cell : cells.subspan(1)) {
    auto placed = place_cell(cell);
    if (placed && p.cells + added == kU64Max)
      placed = std::unexpected(fail(invariant(npp_msg::kEntryCountU64)));
    if (!placed) {
      settle_counters();
      return placed;
    }
    min_ordinal = std::min(min_ordinal, cell.ordinal);
    max_ordinal = std::max(max_ordinal, cell.ordinal);
    ++added;
  }
  settle_counters();
  return {};
}

StorageResult<void> NodePropertyAssembler::close_page() {
  if (page_.cells.empty()) return {};
  Step step;
  // Everything the index entry needs from the cells is copied into the step now, because the cells
  // themselves move into the task below.
  step.property_ordinal = property_->ordinal;
  step.page_ordinal = property_->pages;
  step.rows = static_cast<uint32_t>(page_.cells.size());
  step.first_node = page_.cells.front().node;
  step.last_node = page_.cells.back().node;
  step.first_ordinal = page_.cells.front().ordinal;
  step.last_ordinal = page_.cells.back().ordinal;
  step.raw_len = page_.raw_len;
  PageJob job{limits_,           object_uuid_, &canonical_, canonical_len_, step.property_ordinal,
              step.page_ordinal, page_.raw_len};
  step.page =
      pool_.submit(bind_query_context([job = std::move(job), cells = std::move(page_.cells),
                                       abandoned = abandoned_]() -> StorageResult<BuiltPage> {
        // An assembler that failed drops the pages it no longer needs.
        if (abandoned->load(std::memory_order_relaxed))
          return std::unexpected(invariant(npp_msg::kDecodedPageAccounting));
        return build_page(job, cells);
      }));
  page_ = Page{};
  // The next page most likely holds about as many cells.
  page_.cells.reserve(step.rows);
  // The join counts pages with its own checks; this only numbers them.
  if (property_->pages != std::numeric_limits<uint32_t>::max()) ++property_->pages;
  raw_in_flight_ += step.raw_len;
  steps_.push_back(std::move(step));
  // Bounds memory by waiting for the oldest pages. Property ends count as steps too but add no
  // bytes. A single page above the byte limit leaves the queue again at once, after all steps
  // before it, so the queue can run empty here.
  while (!steps_.empty() &&
         (steps_.size() > max_steps_ || raw_in_flight_ > kNodePropertyPagesInFlightBytes))
    TRY(join_front());
  return {};
}

StorageResult<void> NodePropertyAssembler::close_property() {
  // Comes first because close_page reads the ordinal and page number from property_. The step
  // pushed below carries no page and follows the property's last page, so the catalog entry is
  // made only when all its pages are joined.
  TRY(close_page());
  Step step;
  step.property_end = std::move(property_);
  // Moving from an optional leaves it engaged, and add() would take the emptied property for an
  // open one.
  property_.reset();
  steps_.push_back(std::move(step));
  return {};
}

StorageResult<void> NodePropertyAssembler::join_front() {
  Step step = std::move(steps_.front());
  // Removed before it is joined, so a step that fails is not joined a second time when fail() or
  // finish() goes through the queue.
  steps_.pop_front();
  if (step.page) {
    raw_in_flight_ -= step.raw_len;
    return join_page(step);
  }
  return join_property_end(*step.property_end);
}

StorageResult<void> NodePropertyAssembler::join_page(Step& step) {
  // Waits for the task. An error of the page therefore surfaces from a later add() or from
  // finish(), not from the call that filled the page.
  TRY_ASSIGN(BuiltPage page, step.page->get());
  NodePropertyPageEntry entry;
  entry.property_ordinal = step.property_ordinal;
  entry.page_ordinal = step.page_ordinal;
  entry.first_node_id = step.first_node;
  entry.last_node_id = step.last_node;
  entry.first_ordinal = step.first_ordinal;
  entry.last_ordinal = step.last_ordinal;
  // Counted from the start of the payload section, not of the object: after pages of 700 and 300
  // stored bytes the next one gets 1,000.
  entry.payload_offset = payload_len_;
  entry.stored_len = page.stored.size();
  entry.decoded_len = page.decoded_len;
  entry.row_count = step.rows;
  entry.codec = page.zstd ? kNodePropertyCodecZstd : kNodePropertyCodecRaw;
  entry.page_crc32 = page.crc32;
  entry.page_xxh3 = page.xxh3;
  const ByteView stored(page.stored);
  payload_crc_.update(stored);
  payload_xxh3_.update(stored);
  // A payload_front_ of 0 means there is no forecast, and the payload then starts at offset 0 of
  // its spool.
  if (!payload_ && payload_front_ != 0) {
    // Room for the sections before the payload: one byte at its end makes
    // the appends start there; the rest stays a hole until finish().
    TRY_ASSIGN(ScratchFile f, ScratchFile::create());
    const uint8_t zero = 0;
    TRY(f.write_at(payload_front_ - 1, ByteView(&zero, 1)));
    payload_.emplace(std::move(f));
  }
  TRY(append_section(payload_, stored));
  payload_len_ += stored.size();

  const auto encoded = entry.encode();
  // The same entry bytes feed two pairs of checksums: one restarts with each property and ends up
  // in its catalog entry, the other runs over the whole index for the header.
  joined_.entries_crc.update(encoded);
  joined_.entries_xxh3.update(encoded);
  index_crc_.update(encoded);
  index_xxh3_.update(encoded);
  TRY(append_section(index_, encoded));
  index_len_ += encoded.size();
  if (joined_.pages == std::numeric_limits<uint32_t>::max())
    return std::unexpected(invariant(npp_msg::kPageCountU32));
  ++joined_.pages;
  if (page_count_ == std::numeric_limits<uint32_t>::max())
    return std::unexpected(invariant(npp_msg::kTotalPageCountU32));
  ++page_count_;
  return {};
}

StorageResult<void> NodePropertyAssembler::join_property_end(const Property& p) {
  // Takes this property's totals and starts the next one's at the current end of the index, before
  // any of its pages can be joined.
  npp_detail::JoinedProperty j = std::move(joined_);
  joined_ = npp_detail::JoinedProperty{};
  joined_.index_offset = index_len_;
  if (p.cells == 0 || j.pages == 0) return std::unexpected(invariant(npp_msg::kEmptyProperty));
  const uint64_t span = uint64_t{j.pages} * kNodePropertyPageEntryBytes;
  if (j.index_offset > kU64Max - span) return std::unexpected(invariant(npp_msg::kIndexSpanU64));
  // The entries of a property must form one gapless run that ends where the index ends now: a
  // property that starts at entry 3 and has 2 pages needs an index of exactly 5 entries.
  if (j.index_offset + span != index_len_)
    return std::unexpected(invariant(npp_msg::kIndexSpanNotContiguous));
  if (!p.first_node) return std::unexpected(invariant(npp_msg::kNoMinNodeId));
  if (!p.last_node) return std::unexpected(invariant(npp_msg::kNoMaxNodeId));
  if (p.name.size() > std::numeric_limits<uint16_t>::max())
    return std::unexpected(invariant(npp_msg::kCatalogNameU16));
  NodePropertyCatalogEntry c;
  c.name = p.name;
  c.property_ordinal = p.ordinal;
  c.index_offset = j.index_offset;
  c.page_count = j.pages;
  c.entries_crc32 = j.entries_crc.value();
  c.entries_xxh3 = j.entries_xxh3.digest();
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
  // The limit is tested before the entry reaches the checksums and the spool, so a refused entry
  // leaves the catalog as it was.
  if (new_len > limits_.max_catalog_bytes)
    return std::unexpected(precondition(
        fill(npp_msg::kCatalogTooLarge, {dec(new_len), dec(limits_.max_catalog_bytes)})));
  catalog_crc_.update(bytes);
  catalog_xxh3_.update(bytes);
  TRY(append_section(catalog_, bytes));
  catalog_len_ = new_len;
  return {};
}

StorageResult<NodePropertyPagesOutput> NodePropertyAssembler::finish(uint64_t node_count) && {
  if (property_) TRY(close_property());
  while (!steps_.empty()) TRY(join_front());
  NodePropertyHeader h;
  h.object_uuid = object_uuid_;
  h.node_count = node_count;
  h.cell_count = cell_count_;
  h.property_count = property_count_;
  h.page_count = page_count_;
  h.catalog_start = kNodePropertyHeaderBytes;
  h.catalog_len = catalog_len_;
  // The sections follow one another as header, catalog, index, payload and footer, and each start
  // is the previous start plus its length, tested for overflow first. With a catalog of 100 bytes
  // and an index of 200, the payload starts 300 bytes after the end of the header.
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
  // Reads the CRC back from the encoded header, little-endian, so that the footer repeats exactly
  // the stored value: bytes 78 56 34 12 give 0x12345678. It is set before digest() is called on
  // the header.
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

  NodePropertyPagesOutput out;
  // The start of the payload depends on the catalog and index lengths, known only now. If the
  // forecast was exact, the payload is not copied: the header, catalog and index fill the space
  // left in front of it, the footer goes behind it, and the object is a single part.
  if (payload_ && payload_front_ != 0 && payload_front_ == h.payload_start) {
    // The payload sits where the object has it: the sections around it.
    ScratchFile& whole = *payload_;
    TRY(whole.write_at(0, header_bytes));
    if (catalog_) TRY(copy_scratch_range(*catalog_, 0, catalog_len_, whole, h.catalog_start));
    if (index_) TRY(copy_scratch_range(*index_, 0, index_len_, whole, h.index_start));
    TRY(whole.append(footer_bytes));
    TRY_ASSIGN(ScratchFile sealed, seal_spool(std::move(payload_), object_len));
    out.parts.push_back(std::move(sealed));
  } else {
    if (payload_ && payload_front_ != 0) {
      // The forecast missed: the payload alone, as a file of its own.
      TRY_ASSIGN(ScratchFile moved, ScratchFile::create());
      // Copied to offset 0, because seal_spool expects the file to be exactly payload_len_ long
      // and the reserved space would count as well.
      TRY(copy_scratch_range(*payload_, payload_front_, payload_len_, moved, 0));
      payload_.emplace(std::move(moved));
    }
    std::optional<ScratchFile> header_spool, footer_spool;
    TRY(append_section(header_spool, header_bytes));
    TRY(append_section(footer_spool, footer_bytes));
    // Five parts in object order, whose lengths add up to object_len. Without any cells the three
    // in the middle are empty files, so the number and order of the parts stay the same.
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
  }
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
