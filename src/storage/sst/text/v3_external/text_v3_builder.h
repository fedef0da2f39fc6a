// Builds one text v3 segment (storage/sst/text/v3/format.h) from the nodes a
// compaction pass keeps, within a memory budget. Nodes arrive in ascending
// NodeId order; each member node's document table entry goes straight to the
// output file, its token occurrences into a buffer that is sorted into a run
// file whenever it would outgrow the budget. Runs merge like a base-2
// counter: level i holds at most one run, built from 2^i spills. finish()
// merges what is left, writes posting blocks, dictionary blocks, footer and
// tail, and hands the file over.
//
// A failed push poisons the builder: later pushes of member nodes with text
// and finish() fail. Dropping a builder removes its output and run files.
// One thread at a time; no locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/chunked_slots.h"
#include "core/node_id.h"
#include "core/value.h"
#include "storage/sst/scratch_file.h"
#include "storage/sst/text/v3_external/occurrence_run.h"
#include "storage/storage_error.h"

namespace tavrin {

// Logical bytes of one buffered occurrence, besides its term.
inline constexpr uint64_t kTextOccurrenceRecordBytes = 40;

struct TextV3BuilderConfig {
  std::string index_name;
  std::string label_name;
  std::vector<std::string> properties;  // in the index's order
  std::optional<uint32_t> label_id;     // position in the label dictionary
  uint64_t memory_budget = 0;           // above 0
  std::optional<std::filesystem::path> spool_directory;
};

struct TextV3BuildStats {
  uint64_t memory_budget = 0;
  uint64_t peak_buffer_bytes = 0;
  uint64_t runs_spilled = 0;
  uint64_t run_merges = 0;
  uint64_t bytes_spooled = 0;
  bool operator==(const TextV3BuildStats&) const = default;
};

// A finished segment, handed to compaction for upload.
struct TextV3Artifact {
  ScratchFile file;  // the object, synced, positioned at offset 0
  uint64_t length = 0;
  NodeId smallest_node_id;
  NodeId largest_node_id;
  uint64_t term_count = 0;
  uint64_t total_tokens = 0;
  uint32_t document_count = 0;
  TextV3BuildStats stats;
};

// Buffered occurrences with their logical-size accounting and the run levels.
// The accounting charges kTextOccurrenceRecordBytes per record plus its term
// bytes; the records take less: a 20-byte slot each, in fixed chunks that
// never move, and the term, behind its u32 length, in an arena of fixed
// chunks. So what is allocated stays below the charge plus one chunk of
// each, with no copy while growing; a spill sorts the slots in place and
// gives all of it back.
class OccurrenceBuffer {
 public:
  OccurrenceBuffer(uint64_t memory_budget, std::optional<std::filesystem::path> spool_directory)
      : budget_(memory_budget), dir_(std::move(spool_directory)) {}

  // Adds one occurrence, spilling the buffer first when the occurrence would
  // take its logical size over the budget.
  StorageResult<void> push_occurrence(std::string_view term, uint32_t document, uint64_t position,
                                      uint32_t document_length, TextV3BuildStats& stats);
  // Sorts the buffer into a run and carries it into the levels.
  StorageResult<void> spill_occurrence_run(TextV3BuildStats& stats);
  // Merges the runs of all levels, lowest first, into one; nullopt without
  // runs. Consumes the levels.
  StorageResult<std::optional<SpoolRun>> merge_levels(TextV3BuildStats& stats);

  uint64_t current_bytes() const { return current_bytes_; }
  // Which levels hold a run, lowest first.
  std::vector<bool> occupied_levels() const;
  const std::optional<std::filesystem::path>& spool_directory() const { return dir_; }
  // Bytes the slot and term chunks take now, whatever the accounting says;
  // zero after a spill.
  uint64_t allocated_bytes() const;

  // Slots per chunk of the buffer.
  static constexpr uint64_t kSlotsPerChunk = 4096;

  // One buffered occurrence; its term lies in arena chunk `chunk` at
  // `offset`, behind its u32 length.
  struct Slot {
    uint32_t chunk;
    uint32_t offset;
    uint32_t document;
    uint32_t position;
    uint32_t document_length;
  };

 private:
  // Copies `term` into the arena and returns where it lies.
  std::pair<uint32_t, uint32_t> store_term(std::string_view term);

  uint64_t budget_;
  std::optional<std::filesystem::path> dir_;
  ChunkedSlots<Slot, kSlotsPerChunk> slot_chunks_;
  uint64_t size_ = 0;  // slots taken
  std::vector<std::unique_ptr<char[]>> chunks_;
  uint32_t shared_chunk_ = 0;  // the chunk short terms go into
  uint64_t shared_left_ = 0;   // its bytes still free
  uint64_t arena_bytes_ = 0;   // allocated by all chunks
  // Accounting: the list grows by one record at a time, whatever the vector
  // reserves underneath.
  uint64_t capacity_ = 0;
  uint64_t term_bytes_ = 0;
  uint64_t current_bytes_ = 0;
  std::vector<std::optional<SpoolRun>> levels_;
};

class TextV3ExternalBuilder {
 public:
  // Creates the output spool file and writes the magic. Precondition error
  // for a zero budget; Io when the file cannot be made.
  static StorageResult<TextV3ExternalBuilder> create(TextV3BuilderConfig config);

  TextV3ExternalBuilder(TextV3ExternalBuilder&&) = default;
  TextV3ExternalBuilder& operator=(TextV3ExternalBuilder&&) = default;
  TextV3ExternalBuilder(const TextV3ExternalBuilder&) = delete;
  TextV3ExternalBuilder& operator=(const TextV3ExternalBuilder&) = delete;

  // One node of the pass, in strictly ascending NodeId order. `label_ids` are
  // label dictionary positions; `fallback_label` names the label of a node
  // whose list is empty. Nodes outside the index, or without a string in any
  // indexed property, succeed without effect.
  StorageResult<void> push_node(const NodeId& id, std::span<const uint32_t> label_ids,
                                const ValueMap& properties, std::string_view fallback_label);

  // The finished segment, or nullopt when no document was pushed. Consumes
  // the builder; on failure every file is gone.
  StorageResult<std::optional<TextV3Artifact>> finish() &&;

  const TextV3BuildStats& stats() const { return stats_; }
  uint32_t document_count() const { return document_count_; }
  bool poisoned() const { return poisoned_; }
  const OccurrenceBuffer& buffer() const { return buffer_; }

 private:
  TextV3ExternalBuilder(TextV3BuilderConfig config, ScratchFile output)
      : config_(std::move(config)),
        buffer_(config_.memory_budget, config_.spool_directory),
        output_(std::move(output)) {
    stats_.memory_budget = config_.memory_budget;
  }

  bool is_member(std::span<const uint32_t> label_ids, std::string_view fallback_label) const;
  StorageResult<void> add_document(const NodeId& id, const std::vector<const std::string*>& texts);
  StorageResult<TextV3Artifact> write_segment();

  TextV3BuilderConfig config_;
  OccurrenceBuffer buffer_;
  TextV3BuildStats stats_;
  uint64_t total_tokens_ = 0;
  ScratchFile output_;
  uint32_t document_count_ = 0;
  std::optional<NodeId> smallest_;
  std::optional<NodeId> largest_;
  std::optional<NodeId> last_;
  bool poisoned_ = false;
};

}  // namespace tavrin
