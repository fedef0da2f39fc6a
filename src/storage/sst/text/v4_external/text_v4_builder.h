// TextV4ExternalBuilder: writes one text v4 segment (storage/sst/text/v4/
// format.h) from node mutations pushed in strictly ascending NodeId order,
// within a memory budget:
//   - version records go to a version-table spool, document records to a
//     document spool (both copied into the object at finish);
//   - every pushed document becomes small sort records (df events,
//     occurrences, filter values) in a bounded sort buffer that spills into
//     sorted runs (sort_run.h);
//   - finish merges the runs, assembles postings, dictionary and filters
//     (postings_assembler.h, sections.h), and writes footer and trailer.
// Derived from the budget B: the per-record budget P = max(4096, B / 8)
// bounds one sort record, posting block, term entry, filter posting and
// the footer; the sort buffer spills at B / 2; resident directories stay
// within R = B / 8.
//
// Three roles: a delta (the search flush: push), a base (compaction of a
// new base: push with after-images only) and a DeltaRun (delta with
// reconciled statistics: push_reconciled and push_term_delta). A failed
// push poisons the builder: every later push and finish fail. Dropping a
// builder closes its spool files, which vanish with it. One thread at a
// time; no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/uuid.h"
#include "core/xxh3.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/settings.h"
#include "storage/sst/scratch_file.h"
#include "storage/sst/search_delta/version_table.h"
#include "storage/sst/search_delta/version_table_writer.h"
#include "storage/sst/text/v4/format.h"
#include "storage/sst/text/v4_external/sort_run.h"
#include "storage/sst/text/v4_external/text_document.h"
#include "storage/storage_error.h"

namespace tavrin {

struct TextV4SegmentBinding {
  std::vector<SearchEventRange> event_ranges;
  std::vector<std::string> complete_filter_properties;
  Uuid segment_id;
};

// The statistics a DeltaRun carries, fixed by compaction.
struct ReconciledStatistics {
  int64_t document_delta = 0;
  int64_t total_length_delta = 0;
};

struct TextV4Mutation {
  std::optional<TextDocument> before;
  std::optional<TextDocument> after;
  NodeId node_id;
  uint64_t lsn = 0;
};

// One version a DeltaRun keeps: live with its document, or a suppression.
struct ReconciledWinner {
  NodeId node_id;
  uint64_t lsn = 0;
  SearchVersionOperation operation;
  uint64_t payload_fingerprint = 0;
  std::optional<TextDocument> document;
};

struct TextV4BuildStats {
  uint64_t memory_budget = 0;
  uint64_t sort_buffer_peak = 0;
  uint64_t logical_high_water = 0;
  uint64_t largest_raw_block = 0;
  uint64_t largest_dictionary_block = 0;
  uint64_t resident_directories = 0;
  uint64_t runs_spilled = 0;
  uint64_t merges = 0;
  uint64_t bytes_spooled = 0;
};

struct FinishedTextV4Segment {
  ScratchFile file;  // synced, positioned at offset 0
  uint64_t length = 0;
  SearchVersionTableRef version_table;  // offset 8
  SearchSegmentRef segment;             // what the binding and catalog entry carry
  TextV4Footer footer;
  uint32_t dictionary_blocks = 0;
  TextV4BuildStats stats;
};

class TextV4ExternalBuilder {
 public:
  // Checks `config`, `generation` (text kind, a generation id, a name) and
  // `binding`, and creates the version and document spools. `delta` is true
  // for the search flush and a DeltaRun, false for a base; `reconciled` is
  // given only for a DeltaRun.
  static StorageResult<TextV4ExternalBuilder> create(
      const SearchLsmState& generation, TextV4SegmentBinding binding, TextV4BuildConfig config,
      bool delta, std::optional<ReconciledStatistics> reconciled);

  TextV4ExternalBuilder(TextV4ExternalBuilder&&) noexcept;
  TextV4ExternalBuilder& operator=(TextV4ExternalBuilder&&) noexcept;
  TextV4ExternalBuilder(const TextV4ExternalBuilder&) = delete;
  TextV4ExternalBuilder& operator=(const TextV4ExternalBuilder&) = delete;
  ~TextV4ExternalBuilder();

  // One node's before and after document. Equal or absent payloads record
  // nothing but still advance the NodeId order.
  StorageResult<void> push(const TextV4Mutation& mutation);
  // DeltaRun only: one reconciled winner, ascending NodeIds.
  StorageResult<void> push_reconciled(const ReconciledWinner& winner);
  // DeltaRun only: the df change of one term, terms strictly ascending.
  StorageResult<void> push_term_delta(std::string_view term, int64_t df_change);

  // The segment, or nullopt when no mutation recorded anything. Consumes
  // the builder; on failure every spool file is closed.
  StorageResult<std::optional<FinishedTextV4Segment>> finish() &&;

  bool poisoned() const;
  uint64_t mutation_count() const;
  uint64_t live_count() const;
  uint64_t per_record_budget() const;
  const TextV4SortBuffer& sort_buffer() const;
  uint64_t logical_high_water() const;

 private:
  struct State;
  explicit TextV4ExternalBuilder(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace tavrin
