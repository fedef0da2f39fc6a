/*
 * Turns the sorted term spool into compressed dictionary blocks and a directory of the term range
 * each one covers. finish_assembler walks the spool once in sequence, checking the framing and
 * term order and noting where each payload lies. For every chunk it then calls
 * write_dictionary_block, which reads the payloads again by offset and streams them into the
 * output, and append_sparse_directory_entry, which records the block's first and last term. The
 * sequential walk resumes after each block, so it depends on offset reads leaving the spool's read
 * position alone.
 */
#include "storage/sst/text/v3_external/dictionary_writer.h"

#include <algorithm>
#include <limits>

#include "core/binary.h"
#include "core/crc32.h"
#include "core/text_format.h"
#include "core/utf8.h"
#include "storage/sst/search_delta/wire.h"
#include "storage/sst/search_delta/zstd_block.h"

namespace tavrin {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Upper bound of 268,435,456 bytes on a length read from the spool, applied before memory is
// allocated for a term.
constexpr uint64_t kMaxSpoolRecordBytes = uint64_t{256} << 20;

StorageError fault(std::string_view m) { return StorageError::invariant(m); }

// Skips `n` bytes at the file's sequential read position.
StorageResult<void> skip_bytes(ScratchFile& file, uint64_t n) {
  // Reads into a small stack buffer and discards it, so memory use does not depend on the length
  // skipped.
  uint8_t sink[4096];
  while (n > 0) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(sizeof sink, n));
    TRY(file.read_exact(sink, step));
    n -= step;
  }
  return {};
}

}  // namespace

StorageResult<SparseDirectory> SparseDirectory::create(
    const std::optional<std::filesystem::path>& dir) {
  TRY_ASSIGN(ScratchFile file, create_spool_file(dir));
  return SparseDirectory{std::move(file)};
}

StorageResult<text_v3::BlockRef> write_dictionary_block(ScratchFile& output,
                                                        ScratchFile& term_spool,
                                                        const std::vector<SpoolRecordRef>& chunk) {
  if (chunk.empty() || chunk.size() > text_v3::kTermsPerDictionaryBlock) {
    return std::unexpected(fault("text dictionary spool chunk cardinality is invalid"));
  }
  // The block starts with a u64 record count, hence the 8. Payloads of 40 and 60 bytes give a raw
  // length of 108. The total is settled before compression because the stream is given it at the
  // start.
  uint64_t raw_len = 8;
  for (const auto& r : chunk) {
    if (raw_len > kU64Max - r.length) {
      return std::unexpected(fault("text dictionary raw length overflows u64"));
    }
    raw_len += r.length;
  }
  if (raw_len > text_v3::kMaxRawBlockBytes) {
    return std::unexpected(StorageError::precondition(
        fill("text v3 dictionary block requires {} raw bytes, exceeding the wire-format limit {}",
             {dec(raw_len), dec(text_v3::kMaxRawBlockBytes)})));
  }
  TRY_ASSIGN(auto stream, ZstdBlockStream::start(output, text_v3::kZstdLevel, "dictionary",
                                                 kTextV3BlockLimits, raw_len));
  uint8_t count[8];
  store_le<uint64_t>(count, chunk.size());
  TRY(stream.write(ByteView(count, 8)));
  // Payloads pass through in pieces, so a long record never sits in memory whole. One of 40,000
  // bytes goes as 16,384, 16,384 and 7,232.
  std::vector<uint8_t> piece(16 * 1024);
  for (const auto& r : chunk) {
    Crc32 crc;
    for (uint64_t at = 0; at < r.length;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), r.length - at));
      TRY(term_spool.read_at(r.offset + at, piece.data(), n));
      const ByteView b(piece.data(), n);
      crc.update(b);
      TRY(stream.write(b));
      at += n;
    }
    // The checksum covers the whole payload, so it is known only after the last piece. A mismatch
    // returns before the stream is finished, and no BlockRef is handed out.
    if (crc.value() != r.crc32) return std::unexpected(fault("text term spool checksum mismatch"));
  }
  TRY_ASSIGN(const auto block, stream.finish());
  // The stored size is known only once compression ends, unlike the raw size, which is checked
  // before anything is written.
  if (block.stored_len > text_v3::kMaxStoredBlockBytes) {
    return std::unexpected(StorageError::precondition(
        fill("text v3 dictionary block requires {} wire bytes, exceeding the wire-format limit {}",
             {dec(block.stored_len), dec(text_v3::kMaxStoredBlockBytes)})));
  }
  return text_v3::BlockRef{block.offset, static_cast<uint32_t>(block.stored_len),
                           static_cast<uint32_t>(raw_len), block.crc32};
}

StorageResult<void> append_sparse_directory_entry(SparseDirectory& dir,
                                                  const text_v3::DictionaryBlockRef& ref) {
  // Encoded in memory first, because the length and checksum go ahead of the record.
  std::vector<uint8_t> record;
  BasicWireWriter<std::vector<uint8_t>> w(record);
  ref.encode(w);
  if (record.size() > UINT32_MAX) {
    return std::unexpected(fault("text sparse directory record exceeds u32"));
  }
  uint8_t head[8];
  store_le<uint32_t>(head, static_cast<uint32_t>(record.size()));
  store_le<uint32_t>(head + 4, crc32(ByteView(record.data(), record.size())));
  TRY(dir.file.append(ByteView(head, 8)));
  TRY(dir.file.append(ByteView(record.data(), record.size())));
  if (dir.entries == kU64Max) {
    return std::unexpected(fault("text sparse directory count overflows u64"));
  }
  ++dir.entries;
  if (dir.length > kU64Max - record.size() - 8) {
    return std::unexpected(fault("text sparse directory length overflows u64"));
  }
  // Counts the 8 header bytes as well, so a 100-byte record adds 108.
  dir.length += record.size() + 8;
  return {};
}

StorageResult<void> finish_assembler(OutputAssembler& assembler, ScratchFile& output,
                                     SparseDirectory& sparse) {
  if (assembler.has_unfinished_state()) {
    return std::unexpected(fault("text output assembler retained unfinished state"));
  }
  ScratchFile& spool = assembler.term_spool();
  TRY_ASSIGN(const uint64_t spool_size, spool.file_size());
  const uint64_t length = assembler.term_spool_length();
  // The assembler's own count must agree with the file, since length serves below as the bound for
  // every record.
  if (spool_size != length) return std::unexpected(fault("text term spool length is inconsistent"));
  TRY(spool.rewind());

  // Start of the current record's header. It is tracked by hand, because the offsets noted in
  // chunk are absolute.
  uint64_t position = 0;
  uint64_t remaining = assembler.term_spool_records();
  std::string previous;
  bool has_previous = false;
  std::vector<SpoolRecordRef> chunk;
  while (remaining > 0) {
    // The last chunk takes what is left: 300 records at 128 per block give 128, 128 and 44.
    const uint64_t c = std::min<uint64_t>(remaining, text_v3::kTermsPerDictionaryBlock);
    chunk.clear();
    std::string first;
    for (uint64_t i = 0; i < c; ++i) {
      uint8_t head[8];
      TRY(spool.read_exact(head, 8));
      const uint32_t t = load_le<uint32_t>(head);
      const uint32_t crc = load_le<uint32_t>(head + 4);
      if (t > kMaxSpoolRecordBytes || t > length) {
        return std::unexpected(fault("text term spool record length is invalid"));
      }
      if (position + 8 + t > length) {
        return std::unexpected(fault("text term spool record range is invalid"));
      }
      uint8_t len_bytes[8];
      // A payload begins with the u64 term length. Ruling out anything shorter also keeps t - 8
      // below from wrapping.
      if (t < 8) return std::unexpected(fault("text term spool term length is invalid"));
      TRY(spool.read_exact(len_bytes, 8));
      const uint64_t l = load_le<uint64_t>(len_bytes);
      if (l > kMaxSpoolRecordBytes || l > t - 8) {
        return std::unexpected(fault("text term spool term length is invalid"));
      }
      std::string term(static_cast<size_t>(l), '\0');
      TRY(spool.read_exact(reinterpret_cast<uint8_t*>(term.data()), term.size()));
      if (auto bad = utf8_fault(term)) {
        return std::unexpected(fault(fill("text term is not utf8: {}", {*bad})));
      }
      // previous outlives the chunk, so the order is enforced across block borders too, and equal
      // terms are rejected. Lookups by a block's first and last term depend on this.
      if (has_previous && !(term > previous)) {
        return std::unexpected(fault("text term spool is not strictly sorted"));
      }
      // A record at 500 with t = 60 and a 12-byte term has its payload at 508. The 8 length bytes
      // and the term are read, 40 bytes are skipped, and the next record starts at 568.
      chunk.push_back({position + 8, t, crc});
      TRY(skip_bytes(spool, t - 8 - l));
      position += 8 + t;
      // Copied before term is moved into previous on the next line.
      if (i == 0) first = term;
      previous = std::move(term);
      has_previous = true;
    }
    TRY_ASSIGN(const auto block, write_dictionary_block(output, spool, chunk));
    // previous holds the chunk's last term here. It is passed without a move because the next
    // chunk's first term is still compared with it.
    TRY(append_sparse_directory_entry(sparse, {std::move(first), previous, block}));
    remaining -= c;
  }
  // The record count and the byte length are kept separately, so both have to run out together.
  if (position != length) return std::unexpected(fault("text term spool has trailing bytes"));
  return {};
}

}  // namespace tavrin
