// The token-occurrence runs of the text v3 builder ("TFTXRUN1"), in the run
// file protocol of storage/sst/text/run_file.h. Record tail (12 bytes):
// u32 document ordinal, u32 position, u32 document length; the position
// lies below the document length.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sst/text/run_file.h"

namespace tavrin {

inline constexpr std::string_view kOccurrenceRunMagic = "TFTXRUN1";

struct OccurrenceRecord {
  std::string term;
  uint32_t document = 0;  // ordinal in the segment's document table
  uint32_t position = 0;
  uint32_t document_length = 0;

  auto operator<=>(const OccurrenceRecord&) const = default;  // the run order
  bool operator==(const OccurrenceRecord&) const = default;
};

struct OccurrenceRunCodec {
  using Record = OccurrenceRecord;
  static constexpr std::string_view kMagic = kOccurrenceRunMagic;
  static constexpr size_t kTailBytes = 12;
  static constexpr uint64_t kResidentBytes = 40;
  static constexpr RunMessages kMessages = {
      "text occurrence term exceeds u32 bytes",
      false,
      "text occurrence run count overflows u64",
      "text occurrence run length overflows u64",
      "text occurrence run file length overflows u64",
      "text occurrence run length does not match its header",
      "text occurrence run magic mismatch",
      "text occurrence run payload length is inconsistent",
      "text occurrence run has trailing or missing payload bytes",
      "text occurrence run checksum mismatch",
      "text occurrence run record is truncated",
      "text occurrence run record requires {} bytes, exceeding its build limit",
      "text occurrence run term length exceeds remaining payload",
      "text occurrence run term is not UTF-8",
      "duplicate text occurrence encountered while merging runs",
      "text occurrence merge produced non-increasing records",
  };

  static std::string_view term(const Record& r) { return r.term; }
  static void encode_tail(const Record& r, uint8_t* out);
  static StorageResult<Record> decode(std::string term, const uint8_t* tail);
  static bool less(const Record& a, const Record& b) { return a < b; }
  // One token cannot occur twice at one position of one document.
  static bool duplicate(const Record& a, const Record& b) {
    return a.term == b.term && a.document == b.document && a.position == b.position;
  }
};

using OccurrenceRunWriter = RunWriter<OccurrenceRunCodec>;
using OccurrenceRunReader = RunReader<OccurrenceRunCodec>;

// The records of both runs in run order, as a new run in `dir`; both inputs
// are consumed.
inline StorageResult<SpoolRun> merge_occurrence_runs(
    SpoolRun a, SpoolRun b, const std::optional<std::filesystem::path>& dir, uint64_t build_limit) {
  return merge_runs<OccurrenceRunCodec>(std::move(a), std::move(b), dir, build_limit);
}

}  // namespace tavrin
