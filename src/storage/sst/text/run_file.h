// Sorted run files of the full-text builders, one protocol for every record
// kind. A run file is a 28-byte header followed by the body, records back
// to back:
//
//   offset  size  field
//   0       8     magic (the codec's)
//   8       8     u64 record count
//   16      8     u64 body length
//   24      4     u32 CRC-32 (IEEE) of the body
//   28      ...   records: u32 term length, term bytes (UTF-8), then the
//                 codec's fixed-size tail
//
// The header is written last, by seeking back, so a run is written in one
// pass. A codec supplies the magic, the record type, its order, its tail
// encoding and check, and the messages of its format:
//
//   struct Codec {
//     using Record = ...;
//     static constexpr std::string_view kMagic;       // 8 bytes
//     static constexpr size_t kTailBytes;              // bytes after the term
//     static constexpr uint64_t kResidentBytes;        // in-memory bytes besides the term
//     static constexpr RunMessages kMessages;
//     static std::string_view term(const Record&);
//     static void encode_tail(const Record&, uint8_t* out);         // kTailBytes
//     static StorageResult<Record> decode(std::string term, const uint8_t* tail);
//     static bool less(const Record&, const Record&);               // the run order
//     static bool duplicate(const Record&, const Record&);
//   };
//
// A reader admits a record of term length n only while n + kResidentBytes
// fits its build limit: the very bound under which the builder buffered the
// record, so a record a builder accepted always reads back.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/binary.h"
#include "core/crc32.h"
#include "core/text_format.h"
#include "core/utf8.h"
#include "storage/sst/scratch_file.h"
#include "storage/storage_error.h"

namespace tavrin {

// A spool file in `dir`, with no fallback; without a directory in
// "/var/tmp", else in the system temporary directory.
StorageResult<ScratchFile> create_spool_file(const std::optional<std::filesystem::path>& dir);

inline constexpr size_t kRunHeaderBytes = 28;

// A finished run: its file length and its file, positioned at offset 0.
struct SpoolRun {
  uint64_t length = 0;
  ScratchFile file;
};

// The texts a run format reports; all Invariant unless said.
struct RunMessages {
  std::string_view term_exceeds_u32;
  bool term_exceeds_u32_is_precondition;
  std::string_view count_overflows;
  std::string_view length_overflows;        // body length while writing, or in a header
  std::string_view total_length_overflows;  // body + header while finishing
  std::string_view file_length_mismatch;    // written file disagrees with its header
  std::string_view magic_mismatch;
  std::string_view header_length_mismatch;  // header, expected length and file disagree
  std::string_view trailing_payload;
  std::string_view checksum_mismatch;
  std::string_view truncated;
  std::string_view exceeds_budget;  // "{}" (if any) is term length + kResidentBytes
  std::string_view term_exceeds_remaining;
  std::string_view term_not_utf8;
  std::string_view merge_duplicate;
  std::string_view merge_non_increasing;
};

namespace run_detail {
inline StorageError fault(std::string_view m) { return StorageError::invariant(m); }
}  // namespace run_detail

template <class Codec>
class RunWriter {
 public:
  using Record = typename Codec::Record;

  static StorageResult<RunWriter> start(const std::optional<std::filesystem::path>& dir) {
    TRY_ASSIGN(ScratchFile file, create_spool_file(dir));
    const std::array<uint8_t, kRunHeaderBytes> placeholder{};
    TRY(file.append(ByteView(placeholder.data(), placeholder.size())));
    return RunWriter(std::move(file));
  }

  // `R` is Record or any other type the codec's term() and encode_tail()
  // take (a builder's compact in-memory form).
  template <class R>
  StorageResult<void> append(const R& record) {
    const std::string_view term = Codec::term(record);
    const auto& m = Codec::kMessages;
    if (term.size() > std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(m.term_exceeds_u32_is_precondition
                                 ? StorageError::precondition(std::string(m.term_exceeds_u32))
                                 : run_detail::fault(m.term_exceeds_u32));
    }
    // One record, staged whole: small pieces would each pay for a CRC update.
    const size_t n = 4 + term.size() + Codec::kTailBytes;
    if (body_ > std::numeric_limits<uint64_t>::max() - n) {
      return std::unexpected(run_detail::fault(m.length_overflows));
    }
    const size_t at = pending_.size();
    pending_.resize(at + n);
    uint8_t* p = pending_.data() + at;
    store_le<uint32_t>(p, static_cast<uint32_t>(term.size()));
    if (!term.empty()) std::memcpy(p + 4, term.data(), term.size());
    Codec::encode_tail(record, p + 4 + term.size());
    body_ += n;
    if (pending_.size() >= kPendingBytes) TRY(flush_pending());
    if (records_ == std::numeric_limits<uint64_t>::max()) {
      return std::unexpected(run_detail::fault(m.count_overflows));
    }
    ++records_;
    return {};
  }

  // One record already in wire form (as a reader hands it out: term length,
  // term, tail), copied as it stands.
  StorageResult<void> append_wire(ByteView wire) {
    const auto& m = Codec::kMessages;
    if (body_ > std::numeric_limits<uint64_t>::max() - wire.size()) {
      return std::unexpected(run_detail::fault(m.length_overflows));
    }
    pending_.insert(pending_.end(), wire.begin(), wire.end());
    body_ += wire.size();
    if (pending_.size() >= kPendingBytes) TRY(flush_pending());
    if (records_ == std::numeric_limits<uint64_t>::max()) {
      return std::unexpected(run_detail::fault(m.count_overflows));
    }
    ++records_;
    return {};
  }

  // Writes the header and rewinds; consumes the writer.
  StorageResult<SpoolRun> finish() && {
    const auto& m = Codec::kMessages;
    TRY(flush_pending());
    std::vector<uint8_t>().swap(pending_);
    std::array<uint8_t, kRunHeaderBytes> header{};
    std::memcpy(header.data(), Codec::kMagic.data(), 8);
    store_le<uint64_t>(header.data() + 8, records_);
    store_le<uint64_t>(header.data() + 16, body_);
    store_le<uint32_t>(header.data() + 24, crc_);
    TRY(file_.write_at(0, ByteView(header.data(), header.size())));
    if (body_ > std::numeric_limits<uint64_t>::max() - kRunHeaderBytes) {
      return std::unexpected(run_detail::fault(m.total_length_overflows));
    }
    TRY_ASSIGN(const uint64_t size, file_.file_size());
    if (size != body_ + kRunHeaderBytes) {
      return std::unexpected(run_detail::fault(m.file_length_mismatch));
    }
    TRY(file_.rewind());
    return SpoolRun{body_ + kRunHeaderBytes, std::move(file_)};
  }

  uint64_t records() const { return records_; }
  uint64_t payload_bytes() const { return body_; }

 private:
  explicit RunWriter(ScratchFile file) : file_(std::move(file)) {}

  StorageResult<void> flush_pending() {
    if (pending_.empty()) return {};
    const ByteView bytes(pending_.data(), pending_.size());
    TRY(file_.append(bytes));
    crc_ = crc32_update(crc_, bytes);
    pending_.clear();
    return {};
  }

  static constexpr size_t kPendingBytes = 64 * 1024;

  ScratchFile file_;
  std::vector<uint8_t> pending_;  // appended records not yet in the file or the CRC
  uint64_t records_ = 0;
  uint64_t body_ = 0;
  uint32_t crc_ = 0;
};

// One record as it lies in a run: its whole wire bytes (term length, term,
// tail), its term and its tail. Valid until the reader moves on.
struct RawRunRecord {
  ByteView wire;
  std::string_view term;
  const uint8_t* tail = nullptr;
};

template <class Codec>
class RunReader {
 public:
  using Record = typename Codec::Record;

  // `build_limit` bounds the bytes one record may take: term length +
  // Codec::kResidentBytes.
  static StorageResult<RunReader> open(SpoolRun run, uint64_t build_limit) {
    const auto& m = Codec::kMessages;
    TRY(run.file.rewind());
    std::array<uint8_t, kRunHeaderBytes> header{};
    TRY_ASSIGN(const size_t got, run.file.read_some(header.data(), header.size()));
    if (got < 8 || std::memcmp(header.data(), Codec::kMagic.data(), 8) != 0) {
      return std::unexpected(run_detail::fault(m.magic_mismatch));
    }
    if (got < kRunHeaderBytes) return std::unexpected(run_detail::fault(m.header_length_mismatch));
    RunReader r(std::move(run.file), build_limit);
    r.count_ = load_le<uint64_t>(header.data() + 8);
    r.body_ = load_le<uint64_t>(header.data() + 16);
    r.expected_crc_ = load_le<uint32_t>(header.data() + 24);
    if (r.body_ > std::numeric_limits<uint64_t>::max() - kRunHeaderBytes) {
      return std::unexpected(run_detail::fault(m.length_overflows));
    }
    TRY_ASSIGN(const uint64_t size, r.file_.file_size());
    if (run.length != r.body_ + kRunHeaderBytes || size != run.length) {
      return std::unexpected(run_detail::fault(m.header_length_mismatch));
    }
    return r;
  }

  // The next record, or nullopt at the end once the body CRC has matched.
  StorageResult<std::optional<Record>> next() {
    TRY_ASSIGN(const auto raw, next_raw());
    if (!raw) return std::optional<Record>();
    TRY_ASSIGN(Record rec, Codec::decode(std::string(raw->term), raw->tail));
    return std::optional<Record>(std::move(rec));
  }

  // next() without decoding the tail or copying the term: the record's
  // bytes, checked as far as the term (its bound and UTF-8).
  StorageResult<std::optional<RawRunRecord>> next_raw() {
    const auto& m = Codec::kMessages;
    if (records_read_ == count_) {
      if (finished_) return std::optional<RawRunRecord>();
      if (consumed_ != body_) return std::unexpected(run_detail::fault(m.trailing_payload));
      if (crc_ != expected_crc_) return std::unexpected(run_detail::fault(m.checksum_mismatch));
      finished_ = true;
      return std::optional<RawRunRecord>();
    }
    if (body_ - consumed_ < 4) return std::unexpected(run_detail::fault(m.truncated));
    TRY(load(4));
    const uint32_t term_len = load_le<uint32_t>(buffer_.data() + pos_);
    const uint64_t cost = uint64_t{term_len} + Codec::kResidentBytes;
    if (cost > limit_) {
      return std::unexpected(run_detail::fault(fill(m.exceeds_budget, {dec(cost)})));
    }
    const uint64_t rest = body_ - consumed_ - 4;
    if (term_len > (rest < Codec::kTailBytes ? 0 : rest - Codec::kTailBytes)) {
      return std::unexpected(run_detail::fault(m.term_exceeds_remaining));
    }
    const size_t n = 4 + size_t{term_len} + Codec::kTailBytes;
    TRY(load(n));
    const uint8_t* p = buffer_.data() + pos_;
    const std::string_view term(reinterpret_cast<const char*>(p + 4), term_len);
    if (!is_utf8(term)) return std::unexpected(run_detail::fault(m.term_not_utf8));
    pos_ += n;
    consumed_ += n;
    ++records_read_;
    return std::optional<RawRunRecord>(RawRunRecord{ByteView(p, n), term, p + 4 + term_len});
  }

 private:
  RunReader(ScratchFile file, uint64_t build_limit) : file_(std::move(file)), limit_(build_limit) {}

  // Makes `n` unconsumed body bytes (n <= body bytes left) available at
  // buffer_[pos_]. Body bytes are folded into the CRC as they are loaded;
  // the CRC is compared only once every byte was consumed, so this equals
  // the CRC of the bytes read.
  StorageResult<void> load(size_t n) {
    if (filled_ - pos_ >= n) return {};
    const size_t kept = filled_ - pos_;
    if (kept > 0 && pos_ > 0) std::memmove(buffer_.data(), buffer_.data() + pos_, kept);
    pos_ = 0;
    filled_ = kept;
    if (buffer_.size() < std::max(n, kReadBytes)) buffer_.resize(std::max(n, kReadBytes));
    const uint64_t unloaded = body_ - loaded_;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(buffer_.size() - filled_, unloaded));
    if (filled_ + take < n) {
      return std::unexpected(StorageError::io("scratch file read: unexpected end of scratch file"));
    }
    uint8_t* at = buffer_.data() + filled_;
    TRY(file_.read_at(kRunHeaderBytes + loaded_, at, take));
    crc_ = crc32_update(crc_, ByteView(at, take));
    loaded_ += take;
    filled_ += take;
    return {};
  }

  static constexpr size_t kReadBytes = 64 * 1024;

  ScratchFile file_;
  uint64_t limit_;
  std::vector<uint8_t> buffer_;  // body bytes [loaded_ - filled_, loaded_)
  size_t pos_ = 0;               // first unconsumed byte in buffer_
  size_t filled_ = 0;
  uint64_t count_ = 0;
  uint64_t body_ = 0;
  uint32_t expected_crc_ = 0;
  uint32_t crc_ = 0;
  uint64_t records_read_ = 0;
  uint64_t consumed_ = 0;
  uint64_t loaded_ = 0;
  bool finished_ = false;
};

// Runs held like the digits of a binary counter: slot k holds at most one
// run, made of about 2^k spills; a new run enters slot 0 and merges upward
// while the slot is taken.
template <class Codec>
class RunLevels {
 public:
  struct Stats {
    uint64_t runs_spilled = 0;
    uint64_t merges = 0;
    uint64_t bytes_written = 0;  // by spills and merges, saturating
  };

  RunLevels(std::optional<std::filesystem::path> dir, uint64_t build_limit)
      : dir_(std::move(dir)), limit_(build_limit) {}

  // Takes a freshly written run into the levels.
  StorageResult<void> carry(SpoolRun run);
  // Merges every slot's run, lowest first, into one; nullopt without runs.
  // Empties the levels.
  StorageResult<std::optional<SpoolRun>> merge_all();

  // Which slots hold a run, lowest first.
  std::vector<bool> occupied() const {
    std::vector<bool> out;
    for (const auto& s : slots_) out.push_back(s.has_value());
    return out;
  }
  const Stats& stats() const { return stats_; }
  const std::optional<std::filesystem::path>& directory() const { return dir_; }

 private:
  static void add_saturating(uint64_t& counter, uint64_t n) {
    counter = counter > std::numeric_limits<uint64_t>::max() - n
                  ? std::numeric_limits<uint64_t>::max()
                  : counter + n;
  }

  std::optional<std::filesystem::path> dir_;
  uint64_t limit_;
  std::vector<std::optional<SpoolRun>> slots_;
  Stats stats_;
};

// A codec that can also order records in place, from their wire bytes:
//   using View = ...;  // with a std::string_view `term` member
//   static StorageResult<View> view(const RawRunRecord&);  // decode()'s checks
//   static int compare(const View&, const View&);          // the run order
// Its merges copy each record's bytes instead of decoding and re-encoding
// it; a record that passes decode()'s checks encodes back to those bytes.
template <class Codec>
concept WireOrderedRunCodec = requires(const RawRunRecord& raw, const typename Codec::View& v) {
  { Codec::view(raw) } -> std::same_as<StorageResult<typename Codec::View>>;
  { Codec::compare(v, v) } -> std::same_as<int>;
  { v.term } -> std::convertible_to<std::string_view>;
};

namespace run_detail {

template <class Codec>
StorageResult<SpoolRun> merge_wire_runs(SpoolRun a, SpoolRun b,
                                        const std::optional<std::filesystem::path>& dir,
                                        uint64_t build_limit) {
  using View = typename Codec::View;
  const auto& m = Codec::kMessages;
  TRY_ASSIGN(auto ra, RunReader<Codec>::open(std::move(a), build_limit));
  TRY_ASSIGN(auto rb, RunReader<Codec>::open(std::move(b), build_limit));
  TRY_ASSIGN(auto out, RunWriter<Codec>::start(dir));
  struct Head {
    View view{};
    ByteView wire;
    bool present = false;
  };
  const auto advance = [](RunReader<Codec>& reader, Head& head) -> StorageResult<void> {
    TRY_ASSIGN(const auto raw, reader.next_raw());
    head.present = raw.has_value();
    if (!raw) return {};
    TRY_ASSIGN(head.view, Codec::view(*raw));
    head.wire = raw->wire;
    return {};
  };
  Head ha, hb;
  TRY(advance(ra, ha));
  TRY(advance(rb, hb));
  // The record written last and the run it came from. A record from the
  // other run is above it already (the heads were compared when it was
  // chosen), so only records of one run are compared with it.
  View last{};
  std::string last_term;
  bool has_last = false;
  bool last_from_a = false;
  while (ha.present || hb.present) {
    bool from_a;
    if (!hb.present) {
      from_a = true;
    } else if (!ha.present) {
      from_a = false;
    } else {
      const int c = Codec::compare(ha.view, hb.view);
      if (c == 0) return std::unexpected(fault(m.merge_duplicate));
      from_a = c < 0;
    }
    const Head& cur = from_a ? ha : hb;
    if (has_last && last_from_a == from_a && Codec::compare(last, cur.view) >= 0) {
      return std::unexpected(fault(m.merge_non_increasing));
    }
    TRY(out.append_wire(cur.wire));
    last = cur.view;
    last_term.assign(cur.view.term.data(), cur.view.term.size());
    last.term = last_term;
    has_last = true;
    last_from_a = from_a;
    if (from_a) {
      TRY(advance(ra, ha));
    } else {
      TRY(advance(rb, hb));
    }
  }
  return std::move(out).finish();
}

}  // namespace run_detail

// The records of both runs in run order, as a new run in `dir`; both inputs
// are consumed. Equal heads (Codec::duplicate) and any output that does not
// rise fail with the codec's merge messages.
template <class Codec>
StorageResult<SpoolRun> merge_runs(SpoolRun a, SpoolRun b,
                                   const std::optional<std::filesystem::path>& dir,
                                   uint64_t build_limit) {
  if constexpr (WireOrderedRunCodec<Codec>) {
    return run_detail::merge_wire_runs<Codec>(std::move(a), std::move(b), dir, build_limit);
  }
  using Record = typename Codec::Record;
  const auto& m = Codec::kMessages;
  TRY_ASSIGN(auto ra, RunReader<Codec>::open(std::move(a), build_limit));
  TRY_ASSIGN(auto rb, RunReader<Codec>::open(std::move(b), build_limit));
  TRY_ASSIGN(auto out, RunWriter<Codec>::start(dir));
  TRY_ASSIGN(auto ca, ra.next());
  TRY_ASSIGN(auto cb, rb.next());
  std::optional<Record> last;
  while (ca || cb) {
    bool from_a;
    if (!cb) {
      from_a = true;
    } else if (!ca) {
      from_a = false;
    } else {
      if (Codec::duplicate(*ca, *cb)) return std::unexpected(run_detail::fault(m.merge_duplicate));
      from_a = Codec::less(*ca, *cb);
    }
    auto& cur = from_a ? ca : cb;
    if (last && !Codec::less(*last, *cur)) {
      return std::unexpected(run_detail::fault(m.merge_non_increasing));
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

template <class Codec>
StorageResult<void> RunLevels<Codec>::carry(SpoolRun run) {
  add_saturating(stats_.runs_spilled, 1);
  add_saturating(stats_.bytes_written, run.length);
  size_t level = 0;
  while (level < slots_.size() && slots_[level]) {
    SpoolRun lower = std::move(*slots_[level]);
    slots_[level].reset();
    TRY_ASSIGN(run, merge_runs<Codec>(std::move(lower), std::move(run), dir_, limit_));
    add_saturating(stats_.merges, 1);
    add_saturating(stats_.bytes_written, run.length);
    ++level;
  }
  if (level == slots_.size()) slots_.emplace_back();
  slots_[level] = std::move(run);
  return {};
}

template <class Codec>
StorageResult<std::optional<SpoolRun>> RunLevels<Codec>::merge_all() {
  std::optional<SpoolRun> acc;
  for (auto& slot : slots_) {
    if (!slot) continue;
    SpoolRun run = std::move(*slot);
    slot.reset();
    if (!acc) {
      acc = std::move(run);
      continue;
    }
    TRY_ASSIGN(SpoolRun merged, merge_runs<Codec>(std::move(*acc), std::move(run), dir_, limit_));
    add_saturating(stats_.merges, 1);
    add_saturating(stats_.bytes_written, merged.length);
    acc = std::move(merged);
  }
  slots_.clear();
  return acc;
}

}  // namespace tavrin
