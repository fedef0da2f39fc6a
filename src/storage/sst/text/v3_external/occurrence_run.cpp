#include "storage/sst/text/v3_external/occurrence_run.h"

#include <cstring>
#include <limits>

#include "core/binary.h"
#include "core/crc32.h"
#include "core/text_format.h"
#include "core/utf8.h"

namespace tavrin {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

StorageError fault(std::string_view m) { return StorageError::invariant(m); }

}  // namespace

StorageResult<ScratchFile> create_spool_file(const std::optional<std::filesystem::path>& dir) {
  if (dir) return ScratchFile::create_in(*dir);
  if (auto f = ScratchFile::create_in("/var/tmp")) return f;
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return ScratchFile::create_in(tmp);
}

StorageResult<OccurrenceRunWriter> OccurrenceRunWriter::start(
    const std::optional<std::filesystem::path>& dir) {
  TRY_ASSIGN(ScratchFile file, create_spool_file(dir));
  const std::array<uint8_t, kRunHeaderBytes> placeholder{};
  TRY(file.append(ByteView(placeholder.data(), placeholder.size())));
  return OccurrenceRunWriter(std::move(file));
}

StorageResult<void> OccurrenceRunWriter::flush_pending() {
  if (pending_.empty()) return {};
  const ByteView bytes(pending_.data(), pending_.size());
  TRY(file_.append(bytes));
  crc_ = crc32_update(crc_, bytes);
  pending_.clear();
  return {};
}

StorageResult<void> OccurrenceRunWriter::append(const OccurrenceRecord& record) {
  if (record.term.size() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(fault("text occurrence term exceeds u32 bytes"));
  }
  // One record, staged whole: small pieces would each pay for a CRC update.
  const size_t n = 16 + record.term.size();
  if (payload_ > kU64Max - n) {
    return std::unexpected(fault("text occurrence run length overflows u64"));
  }
  const size_t at = pending_.size();
  pending_.resize(at + n);
  uint8_t* p = pending_.data() + at;
  store_le<uint32_t>(p, static_cast<uint32_t>(record.term.size()));
  std::memcpy(p + 4, record.term.data(), record.term.size());
  p += 4 + record.term.size();
  store_le<uint32_t>(p, record.document);
  store_le<uint32_t>(p + 4, record.position);
  store_le<uint32_t>(p + 8, record.document_length);
  payload_ += n;
  if (pending_.size() >= kPendingBytes) TRY(flush_pending());
  if (records_ == kU64Max) return std::unexpected(fault("text occurrence run count overflows u64"));
  ++records_;
  return {};
}

StorageResult<SpoolRun> OccurrenceRunWriter::finish() && {
  TRY(flush_pending());
  std::array<uint8_t, kRunHeaderBytes> header{};
  std::memcpy(header.data(), kOccurrenceRunMagic.data(), 8);
  store_le<uint64_t>(header.data() + 8, records_);
  store_le<uint64_t>(header.data() + 16, payload_);
  store_le<uint32_t>(header.data() + 24, crc_);
  TRY(file_.write_at(0, ByteView(header.data(), header.size())));
  if (payload_ > kU64Max - kRunHeaderBytes) {
    return std::unexpected(fault("text occurrence run file length overflows u64"));
  }
  TRY_ASSIGN(const uint64_t size, file_.file_size());
  if (size != payload_ + kRunHeaderBytes) {
    return std::unexpected(fault("text occurrence run length does not match its header"));
  }
  TRY(file_.rewind());
  return SpoolRun{payload_ + kRunHeaderBytes, std::move(file_)};
}

StorageResult<OccurrenceRunReader> OccurrenceRunReader::open(SpoolRun run, uint64_t build_limit) {
  TRY(run.file.rewind());
  std::array<uint8_t, kRunHeaderBytes> header{};
  TRY_ASSIGN(const size_t got, run.file.read_some(header.data(), header.size()));
  if (got < 8 || std::memcmp(header.data(), kOccurrenceRunMagic.data(), 8) != 0) {
    return std::unexpected(fault("text occurrence run magic mismatch"));
  }
  if (got < kRunHeaderBytes) {
    return std::unexpected(fault("text occurrence run payload length is inconsistent"));
  }
  OccurrenceRunReader r(std::move(run.file), build_limit);
  r.count_ = load_le<uint64_t>(header.data() + 8);
  r.payload_ = load_le<uint64_t>(header.data() + 16);
  r.expected_crc_ = load_le<uint32_t>(header.data() + 24);
  if (r.payload_ > kU64Max - kRunHeaderBytes) {
    return std::unexpected(fault("text occurrence run length overflows u64"));
  }
  TRY_ASSIGN(const uint64_t size, r.file_.file_size());
  if (run.length != r.payload_ + kRunHeaderBytes || size != run.length) {
    return std::unexpected(fault("text occurrence run payload length is inconsistent"));
  }
  return r;
}

StorageResult<void> OccurrenceRunReader::take(uint8_t* out, size_t n) {
  TRY(file_.read_exact(out, n));
  crc_ = crc32_update(crc_, ByteView(out, n));
  bytes_read_ += n;
  return {};
}

StorageResult<uint32_t> OccurrenceRunReader::take_u32() {
  if (payload_ - bytes_read_ < 4) {
    return std::unexpected(fault("text occurrence run record is truncated"));
  }
  uint8_t b[4];
  TRY(take(b, 4));
  return load_le<uint32_t>(b);
}

StorageResult<std::optional<OccurrenceRecord>> OccurrenceRunReader::next() {
  if (records_read_ == count_) {
    if (finished_) return std::optional<OccurrenceRecord>();
    if (bytes_read_ != payload_) {
      return std::unexpected(fault("text occurrence run has trailing or missing payload bytes"));
    }
    if (crc_ != expected_crc_)
      return std::unexpected(fault("text occurrence run checksum mismatch"));
    finished_ = true;
    return std::optional<OccurrenceRecord>();
  }
  TRY_ASSIGN(const uint32_t term_len, take_u32());
  if (uint64_t{term_len} + 40 > limit_) {
    return std::unexpected(
        fault(fill("text occurrence run record requires {} bytes, exceeding its build limit",
                   {dec(uint64_t{term_len} + 40)})));
  }
  const uint64_t rest = payload_ - bytes_read_;
  if (term_len > (rest < 12 ? 0 : rest - 12)) {
    return std::unexpected(fault("text occurrence run term length exceeds remaining payload"));
  }
  // The term and the three numbers after it in one read.
  scratch_.resize(term_len + 12);
  TRY(take(scratch_.data(), scratch_.size()));
  OccurrenceRecord rec;
  rec.term.assign(reinterpret_cast<const char*>(scratch_.data()), term_len);
  if (!is_utf8(rec.term)) return std::unexpected(fault("text occurrence run term is not UTF-8"));
  const uint8_t* tail = scratch_.data() + term_len;
  rec.document = load_le<uint32_t>(tail);
  rec.position = load_le<uint32_t>(tail + 4);
  rec.document_length = load_le<uint32_t>(tail + 8);
  if (rec.position >= rec.document_length) {
    return std::unexpected(fault("text occurrence run position exceeds document length"));
  }
  ++records_read_;
  return std::optional<OccurrenceRecord>(std::move(rec));
}

StorageResult<SpoolRun> merge_occurrence_runs(SpoolRun a, SpoolRun b,
                                              const std::optional<std::filesystem::path>& dir,
                                              uint64_t build_limit) {
  TRY_ASSIGN(auto ra, OccurrenceRunReader::open(std::move(a), build_limit));
  TRY_ASSIGN(auto rb, OccurrenceRunReader::open(std::move(b), build_limit));
  TRY_ASSIGN(auto out, OccurrenceRunWriter::start(dir));
  TRY_ASSIGN(auto ca, ra.next());
  TRY_ASSIGN(auto cb, rb.next());
  std::optional<OccurrenceRecord> last;
  while (ca || cb) {
    bool from_a;
    if (!cb) {
      from_a = true;
    } else if (!ca) {
      from_a = false;
    } else {
      if (ca->term == cb->term && ca->document == cb->document && ca->position == cb->position) {
        return std::unexpected(fault("duplicate text occurrence encountered while merging runs"));
      }
      from_a = *ca < *cb;
    }
    auto& cur = from_a ? ca : cb;
    if (last && !(*last < *cur)) {
      return std::unexpected(fault("text occurrence merge produced non-increasing records"));
    }
    TRY(out.append(*cur));
    last = std::move(cur);
    if (from_a) {
      TRY_ASSIGN(ca, ra.next());
    } else {
      TRY_ASSIGN(cb, rb.next());
    }
  }
  return std::move(out).finish();
}

}  // namespace tavrin
