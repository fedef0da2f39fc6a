// Turns the text v3 builder's final occurrence run (sorted by term, document,
// position) into the segment's posting blocks, compressed straight onto the
// end of the output file, and one term spool record per term (u32 payload
// length, u32 CRC-32 of the payload, payload = the serialised TermEntry) from
// which finish builds the dictionary. A posting's positions, a block's
// postings and a term's block references go through spool files, so memory
// holds only counters, the current term and the current document, whatever
// the term frequencies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "storage/sst/scratch_file.h"
#include "storage/sst/text/v3_external/occurrence_run.h"
#include "storage/storage_error.h"

namespace tavrin {

// A spool file that counts the bytes written to it and keeps the last 16 KiB
// in memory, so the small spools of most postings never reach the file.
// Not copyable.
class CountedSpool {
 public:
  static StorageResult<CountedSpool> create(const std::optional<std::filesystem::path>& dir);

  StorageResult<void> write(ByteView bytes);
  // Appends the unsigned LEB128 form of `value`. Precondition error when the
  // count passes the 256 MiB a posting block may take.
  StorageResult<void> append_varint(uint64_t value);
  uint64_t count() const { return count_; }
  // Every byte, when none has reached the file yet.
  std::optional<ByteView> in_memory() const {
    if (file_.length() > 0) return std::nullopt;
    return ByteView(buffer_.data(), buffer_.size());
  }
  // Empties the spool.
  StorageResult<void> clear() { return finish_drain(count_); }

  // Passes every byte, in order and in pieces, to `sink(ByteView) ->
  // StorageResult<void>`, then empties the spool.
  template <class Sink>
  StorageResult<void> drain(Sink&& sink);

 private:
  explicit CountedSpool(ScratchFile file) : file_(std::move(file)) {}
  StorageResult<void> read_file_piece(uint64_t offset, uint8_t* out, size_t n);
  StorageResult<void> finish_drain(uint64_t copied);

  ScratchFile file_;             // bytes beyond the buffer's reach, oldest first
  std::vector<uint8_t> buffer_;  // the newest bytes
  uint64_t count_ = 0;
};

template <class Sink>
StorageResult<void> CountedSpool::drain(Sink&& sink) {
  uint64_t copied = 0;
  uint8_t piece[8192];
  for (uint64_t at = 0; at < file_.length();) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof piece, file_.length() - at));
    TRY(read_file_piece(at, piece, n));
    TRY(sink(ByteView(piece, n)));
    at += n;
    copied += n;
  }
  if (!buffer_.empty()) {
    TRY(sink(ByteView(buffer_.data(), buffer_.size())));
    copied += buffer_.size();
  }
  return finish_drain(copied);
}

class OutputAssembler {
 public:
  // Creates the positions, block buffer, block directory and term spool files
  // in `dir`. `output` must outlive the assembler.
  static StorageResult<OutputAssembler> create(ScratchFile& output,
                                               const std::optional<std::filesystem::path>& dir);

  // One record of the final run, in run order.
  StorageResult<void> consume_final_run(const OccurrenceRecord& record);
  // Closes the current term (if any): its last posting, last block and its
  // term spool record.
  StorageResult<void> finish_term();

  // Whether a term, document, position, block or term data is still open.
  bool has_unfinished_state() const;

  // What finish takes over once every term is finished.
  ScratchFile& term_spool() { return term_spool_; }
  uint64_t term_spool_records() const { return term_spool_records_; }
  uint64_t term_spool_length() const { return term_spool_length_; }
  uint64_t term_count() const { return term_count_; }

 private:
  OutputAssembler(ScratchFile& output, CountedSpool positions, CountedSpool block_buffer,
                  CountedSpool block_directory, ScratchFile term_spool)
      : output_(&output),
        positions_(std::move(positions)),
        block_buffer_(std::move(block_buffer)),
        block_directory_(std::move(block_directory)),
        term_spool_(std::move(term_spool)) {}

  StorageResult<void> finish_posting();
  StorageResult<void> flush_posting_block();
  StorageResult<void> write_term_record();
  void reset_block();

  ScratchFile* output_;

  // Current term and the last record seen.
  bool has_term_ = false;
  std::string term_;
  bool has_previous_ = false;
  uint32_t previous_document_ = 0;
  uint32_t previous_record_position_ = 0;
  uint32_t previous_document_length_ = 0;

  // Current document (posting) of the current term.
  bool has_document_ = false;
  uint32_t document_ = 0;
  uint32_t document_length_ = 0;
  uint32_t term_frequency_ = 0;
  std::optional<uint32_t> previous_position_;
  CountedSpool positions_;

  // Current posting block.
  CountedSpool block_buffer_;
  uint32_t block_postings_ = 0;
  std::optional<uint32_t> block_first_doc_;
  std::optional<uint32_t> block_last_doc_;
  uint32_t block_max_tf_ = 0;
  uint32_t block_min_doc_len_ = UINT32_MAX;

  // Current term's blocks.
  CountedSpool block_directory_;
  uint64_t term_posting_blocks_ = 0;
  uint32_t term_doc_freq_ = 0;

  ScratchFile term_spool_;
  uint64_t term_spool_records_ = 0;
  uint64_t term_spool_length_ = 0;
  uint64_t term_count_ = 0;
};

}  // namespace tavrin
