// The postings assembly of a text v4 build: reads the final run once, in
// record order (all filter records first, then per term its df records and
// its occurrences by ordinal and position), and produces
//   - the postings region: posting blocks appended to the output file as
//     soon as they are complete, with the region digest;
//   - the term entries, each as u32 length, u32 CRC-32 and the entry, in a
//     term spool;
//   - the native-filter postings, each starting Sparse and turning Dense for
//     good once its varints reach the bitmap's size or the per-record
//     budget, in a filter spool, with a directory kept in memory.
// Memory: one run record, one open posting and one pending block (each
// within P), the current term's block list (at most P / 64 entries) and the
// filter directory (within R). Every failure ends the build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/xxh3.h"
#include "storage/sst/scratch_file.h"
#include "storage/sst/search_delta/segment_binding.h"
#include "storage/sst/text/run_file.h"
#include "storage/sst/text/v4/format.h"
#include "storage/sst/text/v4_external/sort_run.h"

namespace tavrin {

struct TextV4AssemblySettings {
  uint64_t document_count = 0;     // N, the live count
  uint64_t mutation_count = 0;     // M
  bool reconciled = false;         // a DeltaRun: explicit df, no df events
  uint64_t per_record_budget = 0;  // P
  uint64_t resident_budget = 0;    // R
  uint64_t filter_value_cap = 0;
  uint64_t posting_block_cardinality = 0;
  int32_t compression_level = 3;
};

// One filter posting in the filter spool.
struct TextV4FilterSpoolEntry {
  std::string property;
  FilterValue value = FilterValue::of_bool(false);
  uint64_t offset = 0;
  uint32_t length = 0;
  uint32_t crc32 = 0;
  uint64_t cardinality = 0;
  FilterPostingEncoding encoding = FilterPostingEncoding::Sparse;
};

struct TextV4AssemblyResult {
  std::vector<TextV4FilterSpoolEntry> filter_directory;  // by property, then value
  uint64_t filter_directory_resident = 0;
  uint64_t term_count = 0;
  uint64_t term_spool_length = 0;
  uint64_t filter_spool_length = 0;
  uint64_t region_start = 0;
  uint64_t region_end = 0;
  uint64_t posting_blocks = 0;
  uint64_t region_digest = 0;
  uint64_t largest_raw_block = 0;
  ScratchFile term_spool;    // rewound
  ScratchFile filter_spool;  // rewound
};

class PostingsAssembler {
 public:
  // The region starts at `output`'s current length; `output` must outlive
  // the assembler and take no other writes meanwhile.
  PostingsAssembler(ScratchFile& output, ScratchFile term_spool, ScratchFile filter_spool,
                    const TextV4AssemblySettings& settings);
  PostingsAssembler(PostingsAssembler&&) = default;
  PostingsAssembler(const PostingsAssembler&) = delete;
  PostingsAssembler& operator=(const PostingsAssembler&) = delete;

  // Reads every record of the final run (budget P) and applies it, then
  // closes the open posting and term.
  StorageResult<void> consume_run(SpoolRun run);
  // One record of the final run, in order.
  StorageResult<void> apply(const TextV4SortRecord& record);
  StorageResult<void> apply(const TextV4RecordView& record);
  // Closes the open filter posting, posting and term.
  StorageResult<void> end_of_run();

  StorageResult<TextV4AssemblyResult> finish() &&;

 private:
  struct Posting {
    uint64_t ordinal = 0;
    uint32_t document_length = 0;
    std::vector<uint32_t> positions;
  };

  StorageResult<void> apply_filter(const TextV4RecordView& r);
  StorageResult<void> add_filter_ordinal(uint64_t ordinal);
  StorageResult<void> close_filter_posting();
  StorageResult<void> close_posting();
  StorageResult<void> write_pending_block();
  StorageResult<void> close_term();

  ScratchFile* output_;
  ScratchFile term_spool_;
  ScratchFile filter_spool_;
  TextV4AssemblySettings s_;
  uint64_t region_start_ = 0;
  Xxh3Hasher region_digest_;
  uint64_t term_spool_length_ = 0;
  uint64_t filter_spool_length_ = 0;
  uint64_t term_count_ = 0;
  // The last record applied, its term in previous_term_.
  std::optional<TextV4RecordView> previous_;
  std::string previous_term_;

  // filters
  bool filter_keyspace_closed_ = false;
  std::optional<std::string> filter_key_;
  std::optional<std::string> filter_property_;
  std::optional<FilterValue> filter_value_;
  bool accumulating_ = false;
  std::optional<uint64_t> filter_previous_;
  FilterPostingEncoding filter_encoding_ = FilterPostingEncoding::Sparse;
  std::vector<uint8_t> filter_bytes_;
  uint64_t filter_cardinality_ = 0;
  std::vector<TextV4FilterSpoolEntry> filter_directory_;
  uint64_t filter_resident_ = 0;

  // terms
  std::optional<std::string> term_;
  int64_t df_change_ = 0;
  bool explicit_df_ = false;
  std::optional<Posting> posting_;
  std::vector<Posting> pending_;
  uint64_t pending_estimate_ = 0;
  std::vector<PostingBlockMeta> term_blocks_;
  uint64_t term_block_workspace_ = 0;

  uint64_t posting_blocks_ = 0;
  uint64_t largest_raw_block_ = 0;
};

}  // namespace tavrin
