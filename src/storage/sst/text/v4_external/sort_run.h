// The sort records of the text v4 builder, their order, their run files
// ("TFT4RUN1", in the protocol of storage/sst/text/run_file.h) and the
// bounded sort buffer that spills them.
//
// Record tail on the wire (18 bytes after the term):
//   u8 tag (1 df event, 2 occurrence, 3 filter, 4 explicit df) | u64 value
//   (sequence number, ordinal, ordinal, df change) | u32 a (position of an
//   occurrence, else 0) | u32 b (document length of an occurrence, else 0) |
//   u8 c (df event delta 0x01 or 0xFF, else 0)
//
// Order: term bytes (a prefix first); kind filter < df event < explicit df
// < occurrence; then filters by ordinal, df events by sequence then delta
// (-1 first), explicit df by value as signed, occurrences by ordinal,
// position, document length. No two records of a build are equal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sst/text/run_file.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr std::string_view kTextV4RunMagic = "TFT4RUN1";
// Bytes a sort record is charged besides its term, in the buffer and in
// the run reader alike.
inline constexpr uint64_t kTextV4SortRecordBytes = 48;

enum class TextV4RecordKind : uint8_t { Filter = 0, DfEvent = 1, ExplicitDf = 2, Occurrence = 3 };

struct TextV4SortRecord {
  std::string term;
  TextV4RecordKind kind = TextV4RecordKind::Occurrence;
  int8_t delta = 0;  // df events: +1 or -1
  uint32_t position = 0;
  uint32_t document_length = 0;
  uint64_t value = 0;
  bool operator==(const TextV4SortRecord&) const = default;
};

// A record whose term is borrowed (from a run reader's buffer).
struct TextV4RecordView {
  std::string_view term;
  TextV4RecordKind kind = TextV4RecordKind::Occurrence;
  int8_t delta = 0;
  uint32_t position = 0;
  uint32_t document_length = 0;
  uint64_t value = 0;

  static TextV4RecordView of(const TextV4SortRecord& r) {
    return {r.term, r.kind, r.delta, r.position, r.document_length, r.value};
  }
};

// The record order: negative, zero or positive.
int compare_text_v4_records(std::string_view term_a, const TextV4SortRecord& a,
                            std::string_view term_b, const TextV4SortRecord& b);
int compare_text_v4_records(const TextV4RecordView& a, const TextV4RecordView& b);
inline int compare_text_v4_records(const TextV4SortRecord& a, const TextV4SortRecord& b) {
  return compare_text_v4_records(a.term, a, b.term, b);
}

struct TextV4RunCodec {
  using Record = TextV4SortRecord;
  static constexpr std::string_view kMagic = kTextV4RunMagic;
  static constexpr size_t kTailBytes = 18;
  static constexpr uint64_t kResidentBytes = kTextV4SortRecordBytes;
  static constexpr RunMessages kMessages = {
      "text v4 run term exceeds u32",
      true,
      "text v4 run count overflows",
      "text v4 run length overflows",
      "text v4 run total length overflows",
      "text v4 run file length mismatch",
      "text v4 run magic mismatch",
      "text v4 run header length mismatch",
      "text v4 run has trailing payload",
      "text v4 run checksum mismatch",
      "text v4 run record is truncated",
      "text v4 run record exceeds configured build budget",
      "text v4 run term exceeds remaining payload",
      "text v4 run term is not UTF-8",
      "duplicate text v4 record encountered while merging",
      "text v4 run merge produced non-increasing records",
  };

  static std::string_view term(const Record& r) { return r.term; }
  static void encode_tail(const Record& r, uint8_t* out);
  // "text v4 run record tag/body is invalid" for a tag outside 1..4 or
  // fields its tag does not allow.
  static StorageResult<Record> decode(std::string term, const uint8_t* tail);
  // decode() without copying the term.
  using View = TextV4RecordView;
  static StorageResult<View> view(const RawRunRecord& raw);
  static int compare(const View& a, const View& b) { return compare_text_v4_records(a, b); }
  static bool less(const Record& a, const Record& b) { return compare_text_v4_records(a, b) < 0; }
  static bool duplicate(const Record& a, const Record& b) {
    return compare_text_v4_records(a, b) == 0;
  }
};

using TextV4RunReader = RunReader<TextV4RunCodec>;

// A run reader positioned at the first record; `per_record_budget` is the
// build's P (term length + 48 must fit it).
inline StorageResult<TextV4RunReader> open_text_v4_run(SpoolRun run, uint64_t per_record_budget) {
  return TextV4RunReader::open(std::move(run), per_record_budget);
}

inline StorageResult<SpoolRun> merge_text_v4_runs(SpoolRun a, SpoolRun b,
                                                  const std::optional<std::filesystem::path>& dir,
                                                  uint64_t per_record_budget) {
  return merge_runs<TextV4RunCodec>(std::move(a), std::move(b), dir, per_record_budget);
}

// The sort buffer of one build. Charged kTextV4SortRecordBytes per slot of
// capacity (grown 1,024 slots at a time, released at every spill) plus the
// bytes an arena of 32 KiB chunks would allocate for every record's term (a
// term above 2 KiB in a block of its own), so the same pushes give the same
// spills and the same charges. What it really holds is less: 24 bytes per
// record, in fixed chunks that never move, and each distinct term once,
// found by hash. A spill ranks the distinct terms by their bytes and then
// sorts the records by rank and fields, comparing integers only.
class TextV4SortBuffer {
 public:
  // `memory_budget` as configured (at least 262,144).
  TextV4SortBuffer(uint64_t memory_budget, std::optional<std::filesystem::path> spool_directory);
  ~TextV4SortBuffer();
  TextV4SortBuffer(TextV4SortBuffer&&) noexcept;
  TextV4SortBuffer& operator=(TextV4SortBuffer&&) noexcept;
  TextV4SortBuffer(const TextV4SortBuffer&) = delete;
  TextV4SortBuffer& operator=(const TextV4SortBuffer&) = delete;

  // Adds one record, spilling the buffer first when the record would take
  // (records + 1) * 48 + term bytes past half the budget. Precondition "one
  // text v4 sort record requires {} bytes, above the per-record budget" when
  // term + 48 exceeds the per-record budget.
  StorageResult<void> add(std::string_view term, TextV4RecordKind kind, int8_t delta,
                          uint32_t position, uint32_t document_length, uint64_t value);
  // Sorts the buffer into a run and carries it into the levels; nothing
  // when empty. Invariant "text v4 external sort contains duplicate records".
  StorageResult<void> spill();
  // Spills, then merges every level into the final run; nullopt when no
  // record was ever added.
  StorageResult<std::optional<SpoolRun>> finish();

  // capacity * 48 + the arena's charge.
  uint64_t resident() const { return resident_; }
  uint64_t peak() const { return peak_; }
  uint64_t records() const { return size_; }
  uint64_t per_record_budget() const { return per_record_; }
  const RunLevels<TextV4RunCodec>::Stats& run_stats() const { return levels_.stats(); }
  std::vector<bool> occupied_levels() const { return levels_.occupied(); }

  struct Slot;  // one compact record; defined in sort_run.cpp

 private:
  struct Terms;
  struct Chunks;
  void release();
  void account();
  void charge_term(uint64_t length);

  uint64_t budget_;
  uint64_t per_record_;
  std::unique_ptr<Chunks> chunks_;
  uint64_t size_ = 0;
  uint64_t capacity_ = 0;
  std::unique_ptr<Terms> terms_;
  uint64_t term_bytes_ = 0;
  uint64_t arena_charge_ = 0;
  uint64_t arena_chunk_left_ = 0;
  uint64_t resident_ = 0;
  uint64_t peak_ = 0;
  RunLevels<TextV4RunCodec> levels_;
};

}  // namespace tavrin
