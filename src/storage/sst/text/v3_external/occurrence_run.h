// Spool files and sorted run files of the full-text builders. A run file is
// a 28-byte header (magic, record count, payload length, CRC-32 of the
// payload) followed by records back to back; the header is written last, by
// seeking back, so a run is written in one pass. The text v3 builder spills
// token occurrences into such runs and merges them pairwise.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sst/scratch_file.h"
#include "storage/storage_error.h"

namespace tavrin {

// A spool file in `dir`, with no fallback; without a directory in
// "/var/tmp", else in the system temporary directory.
StorageResult<ScratchFile> create_spool_file(const std::optional<std::filesystem::path>& dir);

inline constexpr size_t kRunHeaderBytes = 28;
inline constexpr std::string_view kOccurrenceRunMagic = "TFTXRUN1";

// A finished run: its file length and its file, positioned at offset 0.
struct SpoolRun {
  uint64_t length = 0;
  ScratchFile file;
};

struct OccurrenceRecord {
  std::string term;
  uint32_t document = 0;  // ordinal in the segment's document table
  uint32_t position = 0;
  uint32_t document_length = 0;

  auto operator<=>(const OccurrenceRecord&) const = default;  // the run order
  bool operator==(const OccurrenceRecord&) const = default;
};

class OccurrenceRunWriter {
 public:
  static StorageResult<OccurrenceRunWriter> start(const std::optional<std::filesystem::path>& dir);
  StorageResult<void> append(const OccurrenceRecord& record);
  // Writes the header and rewinds; consumes the writer.
  StorageResult<SpoolRun> finish() &&;

  uint64_t records() const { return records_; }
  uint64_t payload_bytes() const { return payload_; }

 private:
  explicit OccurrenceRunWriter(ScratchFile file) : file_(std::move(file)) {}
  StorageResult<void> flush_pending();

  static constexpr size_t kPendingBytes = 64 * 1024;

  ScratchFile file_;
  std::vector<uint8_t> pending_;  // appended records not yet in the file or the CRC
  uint64_t records_ = 0;
  uint64_t payload_ = 0;
  uint32_t crc_ = 0;
};

class OccurrenceRunReader {
 public:
  // `build_limit` bounds the bytes one record may take (term length + 40).
  static StorageResult<OccurrenceRunReader> open(SpoolRun run, uint64_t build_limit);
  // The next record, or nullopt at the end once the payload CRC has matched.
  StorageResult<std::optional<OccurrenceRecord>> next();

 private:
  OccurrenceRunReader(ScratchFile file, uint64_t build_limit)
      : file_(std::move(file)), limit_(build_limit) {}
  StorageResult<void> take(uint8_t* out, size_t n);
  StorageResult<uint32_t> take_u32();

  ScratchFile file_;
  uint64_t limit_;
  std::vector<uint8_t> scratch_;  // one record's bytes after its term length
  uint64_t count_ = 0;
  uint64_t payload_ = 0;
  uint32_t expected_crc_ = 0;
  uint32_t crc_ = 0;
  uint64_t records_read_ = 0;
  uint64_t bytes_read_ = 0;
  bool finished_ = false;
};

// The records of both runs in run order, as a new run in `dir`; both inputs
// are consumed.
StorageResult<SpoolRun> merge_occurrence_runs(SpoolRun a, SpoolRun b,
                                              const std::optional<std::filesystem::path>& dir,
                                              uint64_t build_limit);

}  // namespace tavrin
