/*
 * Turns a sorted stream of occurrence records into compressed posting blocks on the output file
 * and one checksummed record per term in the term spool. Each incoming record is compared with the
 * one before it: a change of term or document closes the open posting, and a full block or the end
 * of a term flushes the block. Bytes move from the positions spool into the block buffer and on
 * through the compressor, while the reference to each block goes to the block directory, which
 * ends up in the term record. Nothing closes the last term by itself, so finish_term must follow
 * the last consume_final_run.
 */
#include "storage/sst/text/v3_external/output_assembler.h"

#include <limits>
#include <tuple>

#include "core/binary.h"
#include "core/crc32.h"
#include "core/text_format.h"
#include "storage/sst/search_delta/zstd_block.h"
#include "storage/sst/text/v3/format.h"

namespace tavrin {

namespace {

constexpr size_t kSpoolBufferBytes = 16 * 1024;
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMaxBlockBytes = text_v3::kMaxRawBlockBytes;

StorageError fault(std::string_view m) { return StorageError::invariant(m); }

StorageError block_too_large() {
  return StorageError::precondition(
      fill("one text posting block requires more than {} encoded bytes", {dec(kMaxBlockBytes)}));
}

constexpr std::string_view kSpoolChanged = "text posting spool length changed while streaming";

// Counts the bytes append_varint would emit, one for each group of seven bits: 127 takes 1, 128
// takes 2 and 16384 takes 3.
size_t varint_length(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) v >>= 7, ++n;
  return n;
}

}  // namespace

// ---- CountedSpool ----

StorageResult<CountedSpool> CountedSpool::create(const std::optional<std::filesystem::path>& dir) {
  TRY_ASSIGN(ScratchFile file, create_spool_file(dir));
  CountedSpool spool(std::move(file));
  // Reserved in full so that later writes do not reallocate; write empties the buffer before it
  // would pass this size.
  spool.buffer_.reserve(kSpoolBufferBytes);
  return spool;
}

StorageResult<void> CountedSpool::write(ByteView bytes) {
  if (count_ > kU64Max - bytes.size()) {
    return std::unexpected(fault("text posting spool length overflows u64"));
  }
  // The buffer goes to the file before newer bytes are stored, which keeps the file older than the
  // buffer. With 16,000 bytes held, a write of 500 would make 16,500, above 16,384, so the 16,000
  // are appended first.
  if (buffer_.size() + bytes.size() > kSpoolBufferBytes) {
    TRY(file_.append(ByteView(buffer_.data(), buffer_.size())));
    buffer_.clear();
  }
  // A piece larger than the whole buffer goes straight to the file. The branch above has emptied
  // the buffer by then, so the order still holds.
  if (bytes.size() > kSpoolBufferBytes) {
    TRY(file_.append(bytes));
  } else {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }
  count_ += bytes.size();
  return {};
}

StorageResult<void> CountedSpool::append_varint(uint64_t value) {
  uint8_t bytes[10];
  size_t n = 0;
  while (value >= 0x80) {
    // The low seven bits go out first, with the top bit set to say that more follow: 300 becomes
    // 0xAC 0x02.
    bytes[n++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  bytes[n++] = static_cast<uint8_t>(value);
  TRY(write(ByteView(bytes, n)));
  // Tested after the write, so when this error is returned the bytes are already in the spool.
  if (count_ > kMaxBlockBytes) return std::unexpected(block_too_large());
  return {};
}

StorageResult<void> CountedSpool::read_file_piece(uint64_t offset, uint8_t* out, size_t n) {
  return file_.read_at(offset, out, n);
}

StorageResult<void> CountedSpool::finish_drain(uint64_t copied) {
  // The spool is emptied only if the sink was given as many bytes as were written; on a mismatch
  // the contents stay.
  if (copied != count_) return std::unexpected(fault(kSpoolChanged));
  if (file_.length() > 0) TRY(file_.truncate());
  buffer_.clear();
  count_ = 0;
  return {};
}

// ---- OutputAssembler ----

StorageResult<OutputAssembler> OutputAssembler::create(
    ScratchFile& output, const std::optional<std::filesystem::path>& dir) {
  TRY_ASSIGN(CountedSpool positions, CountedSpool::create(dir));
  TRY_ASSIGN(CountedSpool block_buffer, CountedSpool::create(dir));
  TRY_ASSIGN(CountedSpool block_directory, CountedSpool::create(dir));
  TRY_ASSIGN(ScratchFile term_spool, create_spool_file(dir));
  return OutputAssembler(output, std::move(positions), std::move(block_buffer),
                         std::move(block_directory), std::move(term_spool));
}

// Looks at counters and spools as well as the flags, because finish_posting and finish_term drop
// their flag first and may then fail with data still held. has_previous_ and term_ stay set after
// a finished term and are left out on purpose of the answer.
bool OutputAssembler::has_unfinished_state() const {
  return has_term_ || has_document_ || previous_position_.has_value() || positions_.count() > 0 ||
         block_postings_ > 0 || block_buffer_.count() > 0 || block_directory_.count() > 0 ||
         term_posting_blocks_ > 0 || term_doc_freq_ > 0;
}

StorageResult<void> OutputAssembler::consume_final_run(const OccurrenceRecord& r) {
  // term_ still holds the term of the last record at this point, even if finish_term has closed
  // it, so the check spans terms too. A record equal to the last one is refused as well.
  if (has_previous_) {
    const int by_term = r.term.compare(term_);
    const bool greater =
        by_term > 0 || (by_term == 0 && std::tie(r.document, r.position, r.document_length) >
                                            std::tie(previous_document_, previous_record_position_,
                                                     previous_document_length_));
    if (!greater) return std::unexpected(fault("final text occurrence run is not strictly sorted"));
  }
  if (!has_term_ || r.term != term_) {
    // Must run while term_ has the old text, since write_term_record reads it from there.
    TRY(finish_term());
    term_ = r.term;
    has_term_ = true;
  }
  has_previous_ = true;
  previous_document_ = r.document;
  previous_record_position_ = r.position;
  previous_document_length_ = r.document_length;

  // A change of term has already closed the posting through finish_term; this handles a new
  // document within the same term.
  if (has_document_ && document_ != r.document) TRY(finish_posting());
  if (!has_document_) {
    has_document_ = true;
    document_ = r.document;
    document_length_ = r.document_length;
    term_frequency_ = 0;
  } else if (document_length_ != r.document_length) {
    return std::unexpected(fault("text occurrence document metadata is inconsistent"));
  }
  if (previous_position_ && *previous_position_ >= r.position) {
    return std::unexpected(fault("text occurrence positions are not strictly increasing"));
  }
  // Positions are stored as gaps after the first one: 3, 7, 12 become 3, 4, 5.
  TRY(positions_.append_varint(previous_position_ ? r.position - *previous_position_ : r.position));
  if (term_frequency_ == UINT32_MAX) {
    return std::unexpected(fault("text posting term frequency exceeds u32"));
  }
  ++term_frequency_;
  previous_position_ = r.position;
  return {};
}

// Closes the open document by appending four varints and then its position bytes to the block
// buffer. It does nothing when no document is open, so finish_term can call it without asking.
StorageResult<void> OutputAssembler::finish_posting() {
  if (!has_document_) return {};
  has_document_ = false;
  if (term_frequency_ == 0) return std::unexpected(fault("text posting has no positions"));
  if (block_last_doc_ && document_ <= *block_last_doc_) {
    return std::unexpected(fault("text v3 builder received unsorted postings"));
  }
  // The first document of a block is stored whole and the later ones as gaps, so 10, 12, 20 become
  // 10, 2, 8. reset_block clears block_last_doc_, which lets each block be decoded without the one
  // before it.
  const uint32_t value = block_last_doc_ ? document_ - *block_last_doc_ : document_;
  TRY(block_buffer_.append_varint(value));
  TRY(block_buffer_.append_varint(term_frequency_));
  TRY(block_buffer_.append_varint(document_length_));
  // Written a second time right before the positions, whose varints it also counts:
  // consume_final_run appends one per increment.
  TRY(block_buffer_.append_varint(term_frequency_));
  // Summed before the drain, so a posting that would make the block too large fails before its
  // positions are copied.
  const uint64_t together = block_buffer_.count() + positions_.count();
  if (together > kMaxBlockBytes) {
    return std::unexpected(StorageError::precondition(
        fill("one text posting block requires {} encoded bytes, exceeding the wire-format limit {}",
             {dec(together), dec(kMaxBlockBytes)})));
  }
  TRY(positions_.drain([&](ByteView piece) { return block_buffer_.write(piece); }));
  if (block_buffer_.count() != together) return std::unexpected(fault(kSpoolChanged));

  // Lets the next posting store its first position whole.
  previous_position_.reset();
  if (block_postings_ == UINT32_MAX) {
    return std::unexpected(fault("text posting block count exceeds u32"));
  }
  ++block_postings_;
  if (!block_first_doc_) block_first_doc_ = document_;
  block_last_doc_ = document_;
  // The block's reference carries its highest frequency and its shortest document length. The
  // length starts at UINT32_MAX, so the first posting replaces it.
  block_max_tf_ = std::max(block_max_tf_, term_frequency_);
  block_min_doc_len_ = std::min(block_min_doc_len_, document_length_);
  if (term_doc_freq_ == UINT32_MAX) {
    return std::unexpected(fault("text term document frequency exceeds u32"));
  }
  // Each posting stands for one document, so this counts the term's documents over all its blocks.
  ++term_doc_freq_;
  if (block_postings_ == text_v3::kPostingsPerBlock) TRY(flush_posting_block());
  return {};
}

void OutputAssembler::reset_block() {
  block_postings_ = 0;
  block_first_doc_.reset();
  block_last_doc_.reset();
  block_max_tf_ = 0;
  block_min_doc_len_ = UINT32_MAX;
}

// Compresses the block, with its posting count in front, to the output and adds a reference to it
// to the term's directory. An empty block is skipped; finish_term meets one when the term's last
// posting filled a block exactly.
StorageResult<void> OutputAssembler::flush_posting_block() {
  if (block_postings_ == 0) return {};
  // The count is not in the buffer, as it is final only now. Its length is needed beforehand
  // because the compressor is told the raw size at the start: 5 postings in 40 bytes make 41.
  const size_t count_len = varint_length(block_postings_);
  if (block_buffer_.count() > kU64Max - count_len) {
    return std::unexpected(fault("text v3 posting raw length overflows u64"));
  }
  const uint64_t raw_len = block_buffer_.count() + count_len;
  if (raw_len > kMaxBlockBytes) {
    return std::unexpected(StorageError::precondition(
        fill("text v3 posting block requires {} raw bytes, exceeding the wire-format limit",
             {dec(raw_len)})));
  }
  TRY_ASSIGN(auto stream, ZstdBlockStream::start(*output_, text_v3::kZstdLevel, "posting",
                                                 kTextV3BlockLimits, raw_len));
  std::vector<uint8_t> head;
  text_v3::append_varint(head, block_postings_);
  TRY(stream.write(ByteView(head.data(), head.size())));
  TRY(block_buffer_.drain([&](ByteView piece) { return stream.write(piece); }));
  TRY_ASSIGN(const auto block, stream.finish());
  // The stored size is known only once the stream is finished, so this limit cannot be tested
  // earlier.
  if (block.stored_len > text_v3::kMaxStoredBlockBytes) {
    return std::unexpected(StorageError::precondition(
        fill("text v3 posting block requires {} wire bytes, exceeding the wire-format limit {}",
             {dec(block.stored_len), dec(text_v3::kMaxStoredBlockBytes)})));
  }
  if (block.raw_len != raw_len) return std::unexpected(fault(kSpoolChanged));

  // Both document optionals hold a value here, because finish_posting sets them whenever it raises
  // block_postings_.
  const text_v3::PostingBlockRef ref{{block.offset, static_cast<uint32_t>(block.stored_len),
                                      static_cast<uint32_t>(raw_len), block.crc32},
                                     *block_first_doc_,
                                     *block_last_doc_,
                                     block_max_tf_,
                                     block_min_doc_len_};
  std::vector<uint8_t> bytes;
  BasicWireWriter<std::vector<uint8_t>> w(bytes);
  ref.encode(w);
  TRY(block_directory_.write(ByteView(bytes.data(), bytes.size())));
  if (block_directory_.count() > kMaxBlockBytes) return std::unexpected(block_too_large());

  reset_block();
  if (term_posting_blocks_ == kU64Max) {
    return std::unexpected(fault("text term posting-block count overflows u64"));
  }
  ++term_posting_blocks_;
  return {};
}

// The order of steps matters: the posting goes into the block, the block's reference into the
// directory, and the directory into the term record. The counters are reset last because that
// record contains them.
StorageResult<void> OutputAssembler::finish_term() {
  if (!has_term_) return {};
  has_term_ = false;
  TRY(finish_posting());
  TRY(flush_posting_block());
  if (term_posting_blocks_ == 0 || term_doc_freq_ == 0 || block_directory_.count() == 0) {
    return std::unexpected(fault("text external builder produced an empty term"));
  }
  TRY(write_term_record());
  term_posting_blocks_ = 0;
  term_doc_freq_ = 0;
  return {};
}

StorageResult<void> OutputAssembler::write_term_record() {
  // Covers what the three writes to w below add: 8 bytes plus the term for its text, 4 for the u32
  // and 8 for the u64. A 5-byte term gives 25.
  const uint64_t fixed = 8 + uint64_t{term_.size()} + 4 + 8;
  if (block_directory_.count() > kU64Max - fixed) {
    return std::unexpected(fault("text term spool record length overflows u64"));
  }
  const uint64_t payload_len = fixed + block_directory_.count();
  if (payload_len > text_v3::kMaxTermEntryBytes) {
    return std::unexpected(StorageError::precondition(
        fill("one text term directory entry requires {} bytes, exceeding the wire-format limit",
             {dec(payload_len)})));
  }
  // Fields before the block directory, then the header that covers them all.
  std::vector<uint8_t> head(8);
  // The first eight bytes stay reserved for the length and the CRC, which is why the checksum and
  // the byte count below leave them out.
  BasicWireWriter<std::vector<uint8_t>> w(head);
  w.text(term_);
  w.u32(term_doc_freq_);
  w.u64(term_posting_blocks_);
  Crc32 crc;
  crc.update(ByteView(head.data() + 8, head.size() - 8));
  uint64_t written = head.size() - 8;
  if (auto whole = block_directory_.in_memory()) {
    // The common case: the whole record is known, so it is written once.
    crc.update(*whole);
    written += whole->size();
    if (written != payload_len) {
      return std::unexpected(fault("text term spool payload length changed while streaming"));
    }
    store_le<uint32_t>(head.data(), static_cast<uint32_t>(payload_len));
    store_le<uint32_t>(head.data() + 4, crc.value());
    TRY(term_spool_.append(ByteView(head.data(), head.size())));
    TRY(term_spool_.append(*whole));
    TRY(block_directory_.clear());
  } else {
    // A placeholder header, the payload streamed, then the header in place.
    const uint64_t start = term_spool_.length();
    TRY(term_spool_.append(ByteView(head.data(), head.size())));
    TRY(block_directory_.drain([&](ByteView piece) -> StorageResult<void> {
      TRY(term_spool_.append(piece));
      // Feeding the pieces in file order gives the same CRC as one pass over the whole directory.
      crc.update(piece);
      written += piece.size();
      return {};
    }));
    if (written != payload_len) {
      return std::unexpected(fault("text term spool payload length changed while streaming"));
    }
    uint8_t header[8];
    store_le<uint32_t>(header, static_cast<uint32_t>(payload_len));
    store_le<uint32_t>(header + 4, crc.value());
    TRY(term_spool_.write_at(start, ByteView(header, 8)));
  }

  if (term_spool_records_ == kU64Max) {
    return std::unexpected(fault("text term spool count overflows u64"));
  }
  ++term_spool_records_;
  if (term_spool_length_ > kU64Max - payload_len - 8) {
    return std::unexpected(fault("text term spool length overflows u64"));
  }
  // The 8 header bytes belong to the spool length, though payload_len and the CRC leave them out.
  term_spool_length_ += payload_len + 8;
  if (term_count_ == kU64Max) return std::unexpected(fault("text term count overflows u64"));
  ++term_count_;
  return {};
}

}  // namespace tavrin
