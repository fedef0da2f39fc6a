// EdgePropertyColumn: builds one paged property stream (property_pages.h) of
// an edge SST while the writer receives edges, with bounded memory: it holds
// the values of the open page only (at most 1024 values, normally at most
// 1 MiB of value bytes), writes finished pages to spools and assembles the
// stream section at the end. The writer feeds every column once per edge, so
// each stream has exactly one row per edge.
//
// Given a worker pool, a column compresses its closed zstd pages there while
// rows keep arriving, and writes them out in page order: the stream's bytes
// and the first error reported are those of the same column without a pool.
// Memory then adds the pages in flight: at most kPropertyPagesInFlight of
// them and, beyond the one just closed, kPropertyBytesInFlight of bodies.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/worker_pool.h"
#include "storage/sst/edges/property_pages.h"
#include "storage/sst/edges/spool.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr size_t kPropertyPageMaxRows = 1024;
inline constexpr uint64_t kPropertyPageTargetBytes = 1048576;
inline constexpr int kPropertyPageZstdLevel = 3;
// Closed pages a column may have compressing on its pool at once, and the
// body bytes they may hold.
inline constexpr size_t kPropertyPagesInFlight = 8;
inline constexpr uint64_t kPropertyBytesInFlight = 8ull << 20;

// A finished property stream section: `head` (the page header and
// directory) then the pages as spooled, left where they were written rather
// than copied behind the head.
struct PropertyStreamSection {
  std::string name;
  uint8_t codec = 0;
  std::vector<uint8_t> head;
  SpoolPart pages;

  uint64_t length() const { return head.size() + pages.length(); }
  // The section's bytes (tests and small streams).
  StorageResult<std::vector<uint8_t>> read_all() const;
};

class EdgePropertyColumn {
 public:
  // `pool`: where zstd pages are compressed (nullptr: on the caller's
  // thread). The pool must outlive the column.
  EdgePropertyColumn(std::string name, bool zstd_pages, WorkerPool* pool = nullptr);
  EdgePropertyColumn(EdgePropertyColumn&&) noexcept = default;
  EdgePropertyColumn& operator=(EdgePropertyColumn&&) noexcept = default;
  EdgePropertyColumn(const EdgePropertyColumn&) = delete;
  EdgePropertyColumn& operator=(const EdgePropertyColumn&) = delete;

  // Buffers one row (nullopt: no value), closing pages at 1024 rows or 1 MiB
  // of value bytes; a value that would push a non-empty page past 1 MiB
  // starts a new page. Invariant for a value of 4 GiB or more, a page body
  // past 64 MiB or counter overflow; Io for spool failures.
  StorageResult<void> push(std::optional<std::string_view> value);
  // The stream section (codec 3 with zstd pages, else 2), or nullopt when no
  // row had a value.
  StorageResult<std::optional<PropertyStreamSection>> finish() &&;

  const std::string& name() const { return name_; }
  uint64_t row_count() const { return row_count_; }
  // Pages written to the payload so far (not those still compressing).
  uint32_t page_count() const { return page_count_; }

 private:
  // A closed page as it goes to the payload: its stored bytes (the zstd
  // frame, or the body itself for raw pages) and the body, kept for reuse.
  struct StoredPage {
    std::vector<uint8_t> body;
    std::vector<uint8_t> encoded;
    uint64_t xxh3 = 0;
  };
  struct PendingPage {
    TaskFuture<StorageResult<StoredPage>> stored;
    uint64_t first_row = 0;
    uint32_t rows = 0;
    uint64_t decoded_len = 0;
  };
  StorageResult<void> flush_page();
  // Writes the oldest page in flight (waiting for it) to the payload.
  StorageResult<void> drain_one();
  StorageResult<void> write_page(ByteView stored, uint64_t stored_xxh3, uint64_t first_row,
                                 uint32_t rows, uint64_t decoded_len);

  std::string name_;
  bool zstd_ = true;
  WorkerPool* pool_ = nullptr;
  bool used_ = false;
  uint32_t page_rows_ = 0;
  uint64_t page_bytes_ = 0;  // value bytes of the open page
  uint64_t row_count_ = 0;
  uint32_t page_count_ = 0;
  EdgeSpool payload_;
  EdgeSpool directory_;
  // The open page's body as it grows, and the scratch of flush_page kept
  // between pages (its zstd frame); the compressor is the thread's own.
  std::vector<uint8_t> body_;
  std::vector<uint8_t> encoded_;
  // Pages compressing on pool_, oldest first, and the bytes of their bodies.
  std::deque<PendingPage> pending_;
  uint64_t pending_bytes_ = 0;
  // A drained page's body, to grow the next one in.
  std::vector<uint8_t> spare_body_;
};

namespace edge_text {
inline constexpr std::string_view kPcRowCount = "edge property row count exceeds u64";
inline constexpr std::string_view kPcPageRows = "edge property page row count exceeds u32";
inline constexpr std::string_view kPcFirstRow = "edge property first-row underflow";
inline constexpr std::string_view kPcValueU32 = "edge property '{}' value exceeds u32 bytes";
inline constexpr std::string_view kPcPageBytes =
    "edge property '{}' page requires {} decoded bytes, above {}";
inline constexpr std::string_view kPcZstdEncoder = "edge property '{}' zstd encoder: {}";
inline constexpr std::string_view kPcZstdFinish = "edge property '{}' zstd finish: {}";
inline constexpr std::string_view kPcPageCount = "edge property page count exceeds u32";
inline constexpr std::string_view kPcDirLength = "edge property directory spool length mismatch";
inline constexpr std::string_view kPcOffset = "edge property page offset exceeds u64";
}  // namespace edge_text

}  // namespace tavrin
