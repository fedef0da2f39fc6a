#include "storage/wal/wal_segment.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "core/binary.h"
#include "core/crc32.h"
#include "core/hex.h"
#include "core/text_format.h"
#include "core/worker_pool.h"
#include "core/xxh3.h"
#include "storage/object_store/key_number.h"

namespace tavrin {

namespace {

StorageError fault(uint64_t seq, WalSegmentFault f, std::initializer_list<std::string_view> args) {
  return StorageError::corrupted(fill(kWalArtefact, {dec(seq)}),
                                 fill(kWalSegmentFaultTexts[static_cast<size_t>(f)], args));
}

// "0x" and lower-case hex digits without leading zeros.
std::string hex_checksum(uint32_t v) { return "0x" + hex_digits(v); }

uint32_t record_crc(uint64_t lsn, ByteView payload) {
  uint8_t lsn_bytes[8];
  for (int i = 0; i < 8; ++i) lsn_bytes[i] = static_cast<uint8_t>(lsn >> (8 * i));
  return crc32_update(crc32(ByteView(lsn_bytes, 8)), payload);
}

void write_header(ByteVectorWriter& w, uint32_t count, uint64_t first_lsn) {
  w.bytes(kWalHeaderMagic);
  w.u16(kWalFormatVersion);
  w.u16(0);
  w.u32(count);
  w.u64(first_lsn);
}

void write_footer(ByteVectorWriter& w) {
  uint32_t crc = crc32(ByteView(w.buffer()));
  w.bytes(kWalFooterMagic);
  w.u32(crc);
}

}  // namespace

StorageResult<std::vector<uint8_t>> WalSegment::encode(std::span<const WalRecord> records) {
  size_t total = kWalEmptySegmentBytes;
  size_t largest = 0;
  for (const WalRecord& r : records) {
    largest = std::max(largest, r.payload.size());
    total += kWalRecordHeaderBytes + r.payload.size();
  }
  if (records.size() > std::numeric_limits<uint32_t>::max() ||
      largest > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(
        StorageError::invariant(fill(kWalBatchTooLarge, {dec(static_cast<uint64_t>(records.size())),
                                                         dec(static_cast<uint64_t>(largest))})));
  }
  std::vector<uint8_t> out;
  out.reserve(total);
  ByteVectorWriter w(out);
  write_header(w, static_cast<uint32_t>(records.size()), records.empty() ? 0 : records[0].lsn);
  for (const WalRecord& r : records) {
    w.u32(static_cast<uint32_t>(r.payload.size()));
    w.u32(record_crc(r.lsn, r.payload.span()));
    w.u64(r.lsn);
    w.bytes(r.payload.span());
  }
  write_footer(w);
  return out;
}

namespace {

// Records per piece of a parallel encoding: large enough that a piece's
// bookkeeping is noise, small enough to spread a large batch over the pool.
constexpr size_t kRecordsPerPiece = 16384;

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Frames records[begin, end) at `out` (the place of the first one) and
// returns the CRC-32 of the bytes written.
uint32_t frame_records(std::span<const WalRecord> records, size_t begin, size_t end, uint8_t* out) {
  uint32_t crc = 0;
  for (size_t i = begin; i < end; ++i) {
    const WalRecord& r = records[i];
    uint8_t* at = out;
    put_u32(out, static_cast<uint32_t>(r.payload.size()));
    put_u32(out + 4, record_crc(r.lsn, r.payload.span()));
    put_u64(out + 8, r.lsn);
    if (!r.payload.empty()) std::memcpy(out + 16, r.payload.data(), r.payload.size());
    out += kWalRecordHeaderBytes + r.payload.size();
    crc = crc32_update(crc, ByteView(at, static_cast<size_t>(out - at)));
  }
  return crc;
}

}  // namespace

StorageResult<SharedBytes> WalSegment::encode_shared(std::span<const WalRecord> records) {
  const size_t pieces = (records.size() + kRecordsPerPiece - 1) / kRecordsPerPiece;
  if (pieces <= 1) {
    TRY_ASSIGN(std::vector<uint8_t> bytes, encode(records));
    return SharedBytes::from_vector(std::move(bytes));
  }
  // Where each piece starts, and the checks of encode().
  std::vector<size_t> starts(pieces + 1);
  size_t total = kWalHeaderBytes;
  size_t largest = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i % kRecordsPerPiece == 0) starts[i / kRecordsPerPiece] = total;
    largest = std::max(largest, records[i].payload.size());
    total += kWalRecordHeaderBytes + records[i].payload.size();
  }
  starts[pieces] = total;
  if (records.size() > std::numeric_limits<uint32_t>::max() ||
      largest > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(
        StorageError::invariant(fill(kWalBatchTooLarge, {dec(static_cast<uint64_t>(records.size())),
                                                         dec(static_cast<uint64_t>(largest))})));
  }
  total += kWalFooterBytes;
  // Every byte is written below, so the buffer is not zeroed first.
  std::shared_ptr<uint8_t[]> buffer(new uint8_t[total]);
  uint8_t* out = buffer.get();
  {
    std::vector<uint8_t> header;
    ByteVectorWriter w(header);
    write_header(w, static_cast<uint32_t>(records.size()), records[0].lsn);
    std::memcpy(out, header.data(), header.size());
  }
  std::vector<uint32_t> crcs(pieces);
  parallel_for(pieces, [&](size_t p) {
    const size_t begin = p * kRecordsPerPiece;
    crcs[p] = frame_records(records, begin, std::min(records.size(), begin + kRecordsPerPiece),
                            out + starts[p]);
  });
  uint32_t crc = crc32(ByteView(out, kWalHeaderBytes));
  for (size_t p = 0; p < pieces; ++p) crc = crc32_combine(crc, crcs[p], starts[p + 1] - starts[p]);
  const size_t footer = total - kWalFooterBytes;
  std::memcpy(out + footer, kWalFooterMagic.data(), 4);
  put_u32(out + footer + 4, crc);
  return SharedBytes::from_owner(std::move(buffer), out, total);
}

uint32_t wal_record_checksum(uint64_t lsn, std::span<const uint8_t> payload) {
  return record_crc(lsn, ByteView(payload.data(), payload.size()));
}

// The reserved address range of a builder; unmapped when the last holder
// (the builder, a payload slice or the finished segment) lets go.
struct WalSegmentBuilder::Range {
  uint8_t* base = nullptr;
  size_t mapped = 0;  // bytes still mapped from base

  Range() = default;
  Range(const Range&) = delete;
  Range& operator=(const Range&) = delete;
  ~Range() {
    if (base) munmap(base, mapped);
  }
};

std::unique_ptr<WalSegmentBuilder> WalSegmentBuilder::create(size_t reserve, size_t crc_piece) {
  // Untouched pages of the range cost nothing: they are neither resident
  // nor charged against memory until written.
  void* p = mmap(nullptr, reserve, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Small pages, though the commit and the flush read the records back in
  // key order all over the range: on a host that takes back the memory a
  // guest frees (free page reporting), a fresh large page can cost tens of
  // milliseconds to fault in, more than the page walks it spares.
  auto range = std::make_shared<Range>();
  range->base = static_cast<uint8_t*>(p);
  range->mapped = reserve;
  std::unique_ptr<WalSegmentBuilder> b(
      new WalSegmentBuilder(std::move(range), std::max<size_t>(crc_piece, 1)));
  b->used_ = kWalHeaderBytes;
  return b;
}

WalSegmentBuilder::~WalSegmentBuilder() { trim(); }

namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it (EINVAL)
#endif

// A large batch's pages are faulted in on the pool this far ahead of the
// appending thread, which would otherwise stop for each of them.
// Small batches (under one stretch) fault their own pages as before.
constexpr size_t kPopulateStretch = size_t{64} << 20;

}  // namespace

void WalSegmentBuilder::populate_ahead() {
  if (populating_.valid()) {
    // The writer caught up with the request in flight: it faults its own
    // pages meanwhile rather than wait.
    if (!populating_.ready()) return;
    populating_.get();
  }
  const size_t from =
      std::max(populated_, (used_ + kPopulateStretch - 1) / kPopulateStretch * kPopulateStretch);
  const size_t to = std::min(range_->mapped, from + kPopulateStretch);
  if (to <= from) return;
  populated_ = to;
  // Faulting in writes nothing: the bytes the writer puts there meanwhile stay.
  uint8_t* start = range_->base + from;
  populating_ = global_worker_pool().submit(
      [start, len = to - from] { (void)madvise(start, len, MADV_POPULATE_WRITE); });
}

void WalSegmentBuilder::trim() {
  if (!range_) return;
  // No request may touch pages after they are given back (the address range
  // could be somebody else's by then).
  if (populating_.valid()) populating_.wait();
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t keep = (used_ + kWalFooterBytes + page - 1) / page * page;
  if (keep < range_->mapped && munmap(range_->base + keep, range_->mapped - keep) == 0) {
    range_->mapped = keep;
  }
}

const uint8_t* WalSegmentBuilder::append(uint64_t lsn, std::span<const uint8_t> payload,
                                         uint32_t crc) {
  if (finished_ || count_ >= std::numeric_limits<uint32_t>::max() ||
      payload.size() > std::numeric_limits<uint32_t>::max()) {
    return nullptr;
  }
  const size_t need = kWalRecordHeaderBytes + payload.size();
  // Room is kept for the footer.
  if (need + kWalFooterBytes > range_->mapped - used_) return nullptr;
  if (used_ + need + kPopulateStretch > populated_ && used_ >= kPopulateStretch &&
      global_worker_pool().size() > 0) {
    populate_ahead();
  }
  uint8_t* out = range_->base + used_;
  put_u32(out, static_cast<uint32_t>(payload.size()));
  put_u32(out + 4, crc);
  put_u64(out + 8, lsn);
  if (!payload.empty()) std::memcpy(out + kWalRecordHeaderBytes, payload.data(), payload.size());
  if (count_ == 0) first_lsn_ = lsn;
  ++count_;
  used_ += need;
  if (used_ - crc_taken_ >= crc_piece_) checksum_ahead();
  if (digest_blocks_open_ && used_ >= digest_taken_ + digest_piece_) digest_blocks_ahead();
  return out + kWalRecordHeaderBytes;
}

void WalSegmentBuilder::digest_blocks_ahead() {
  // As the checksum pieces: below used_, never written again, and past the
  // first block, whose header finish() writes.
  while (used_ >= digest_taken_ + digest_piece_) {
    const uint8_t* start = range_->base + digest_taken_;
    digest_pieces_.push_back(global_worker_pool().submit([start, len = digest_piece_] {
      std::vector<Xxh3BlockSum> sums(len / kXxh3BlockBytes);
      xxh3_block_sums(ByteView(start, len), sums);
      return sums;
    }));
    digest_taken_ += digest_piece_;
  }
}

void WalSegmentBuilder::checksum_ahead() {
  // The pieces lie below used_, where append() never writes again, and the
  // header is not among them: the pool reads them while records arrive.
  while (used_ - crc_taken_ >= crc_piece_) {
    const uint8_t* start = range_->base + crc_taken_;
    // The whole blocks this piece completes, past the header's.
    const size_t from = std::max(kAheadAlign, crc_taken_ / kAheadAlign * kAheadAlign);
    const size_t to = (crc_taken_ + crc_piece_) / kAheadAlign * kAheadAlign;
    std::shared_ptr<const Sink> sink = to > from ? sink_ : nullptr;
    if (sink) ahead_end_ = to;
    crc_pieces_.push_back(global_worker_pool().submit(
        [start, len = crc_piece_, sink = std::move(sink), block = range_->base + from, from, to] {
          if (sink) (*sink)(from, ByteView(block, to - from));
          return crc32(ByteView(start, len));
        }));
    crc_taken_ += crc_piece_;
  }
}

bool WalSegmentBuilder::write_ahead(Sink sink) {
  if (count_ > 0 || finished_ || !sink) return false;
  sink_ = std::make_shared<const Sink>(std::move(sink));
  return true;
}

std::vector<uint8_t> WalSegmentBuilder::header() const {
  std::vector<uint8_t> out;
  out.reserve(kWalHeaderBytes);
  ByteVectorWriter w(out);
  write_header(w, static_cast<uint32_t>(count_), first_lsn_);
  return out;
}

SharedBytes WalSegmentBuilder::finish() {
  if (finished_) return *finished_;
  uint8_t* base = range_->base;
  const std::vector<uint8_t> head = header();
  std::memcpy(base, head.data(), head.size());
  // The header, the pieces the pool took while the records arrived, and the
  // rest.
  uint32_t crc = crc32(ByteView(head));
  for (TaskFuture<uint32_t>& piece : crc_pieces_) crc = crc32_combine(crc, piece.get(), crc_piece_);
  crc_pieces_.clear();
  if (used_ > crc_taken_) {
    crc = crc32_combine(crc, crc32(ByteView(base + crc_taken_, used_ - crc_taken_)),
                        used_ - crc_taken_);
  }
  std::memcpy(base + used_, kWalFooterMagic.data(), 4);
  put_u32(base + used_ + 4, crc);
  const size_t total = used_ + kWalFooterBytes;
  trim();
  finished_ = SharedBytes::from_owner(range_, base, total);
  return *finished_;
}

void WalSegmentBuilder::digest_ahead() {
  if (digest_ || (digesting_.valid() && digest_used_ == used_)) return;
  // The first block goes in from a copy with the header: finish() may write
  // the range's own one meanwhile. Records appended later lie beyond what
  // the task reads. The pieces summed while records arrived go with it
  // (none are summed after): a digest started over takes the bytes whole.
  digest_used_ = used_;
  const bool with_pieces = std::exchange(digest_blocks_open_, false);
  std::vector<TaskFuture<std::vector<Xxh3BlockSum>>> pieces;
  if (with_pieces) pieces = std::move(digest_pieces_);
  std::vector<uint8_t> first = header();
  const size_t whole = used_ / kXxh3BlockBytes;
  if (whole > 0) {
    first.resize(kXxh3BlockBytes);
    std::memcpy(first.data() + kWalHeaderBytes, range_->base + kWalHeaderBytes,
                kXxh3BlockBytes - kWalHeaderBytes);
  }
  digesting_ = global_worker_pool().submit(
      [first = std::move(first), pieces = std::move(pieces), base = range_->base,
       taken = with_pieces ? std::min(digest_taken_, whole * kXxh3BlockBytes) : kXxh3BlockBytes,
       whole]() mutable {
        Xxh3BlockChain chain;
        if (whole == 0) return chain;
        Xxh3BlockSum sum;
        xxh3_block_sums(ByteView(first), std::span(&sum, 1));
        chain.fold(sum);
        for (TaskFuture<std::vector<Xxh3BlockSum>>& piece : pieces) {
          for (const Xxh3BlockSum& s : piece.get()) chain.fold(s);
        }
        // The whole blocks after the pieces, here.
        for (size_t at = taken; at < whole * kXxh3BlockBytes; at += kXxh3BlockBytes) {
          xxh3_block_sums(ByteView(base + at, kXxh3BlockBytes), std::span(&sum, 1));
          chain.fold(sum);
        }
        return chain;
      });
}

uint64_t WalSegmentBuilder::digest() {
  if (digest_) return *digest_;
  const SharedBytes bytes = finish();
  if (digesting_.valid() && digest_used_ == used_) {
    // The chain holds the blocks wholly before the footer; the rest (and
    // the footer) are taken now.
    digest_ = digesting_.get().digest(ByteView(bytes.data(), bytes.size()));
  } else {
    digest_ = xxh3_64(ByteView(bytes.data(), bytes.size()));
  }
  return *digest_;
}

std::vector<uint8_t> WalSegment::encode_empty() {
  std::vector<uint8_t> out;
  out.reserve(kWalEmptySegmentBytes);
  ByteVectorWriter w(out);
  write_header(w, 0, 0);
  write_footer(w);
  return out;
}

StorageResult<std::vector<WalRecord>> WalSegment::decode(uint64_t seq, const SharedBytes& bytes) {
  const size_t size = bytes.size();
  if (size < kWalEmptySegmentBytes) {
    return std::unexpected(fault(seq, WalSegmentFault::kTooShort, {dec(uint64_t{size})}));
  }
  const size_t footer = size - kWalFooterBytes;
  BinaryReader tail(bytes.span().subspan(footer));
  ByteView footer_magic = *tail.bytes(4);
  if (footer_magic.as_chars() != kWalFooterMagic) {
    return std::unexpected(fault(seq, WalSegmentFault::kFooterMagic, {}));
  }
  uint32_t declared = *tail.u32();
  uint32_t actual = crc32(ByteView(bytes.data(), footer));
  if (declared != actual) {
    return std::unexpected(
        fault(seq, WalSegmentFault::kFooterCrc, {hex_checksum(declared), hex_checksum(actual)}));
  }

  BinaryReader r(ByteView(bytes.data(), footer));
  if (r.bytes(4)->as_chars() != kWalHeaderMagic) {
    return std::unexpected(fault(seq, WalSegmentFault::kHeaderMagic, {}));
  }
  uint16_t version = *r.u16();
  if (version > kWalFormatVersion) {
    return std::unexpected(fault(seq, WalSegmentFault::kNewerVersion,
                                 {dec(uint64_t{version}), dec(uint64_t{kWalFormatVersion})}));
  }
  (void)*r.u16();  // flags
  uint32_t count = *r.u32();
  (void)*r.u64();  // first LSN, implied by the first record

  // The count is covered by the footer checksum but may still be wrong; the
  // bytes present bound the real count.
  std::vector<WalRecord> records;
  records.reserve(std::min<size_t>(count, r.remaining() / kWalRecordHeaderBytes));
  for (uint32_t i = 0; i < count; ++i) {
    if (r.remaining() < kWalRecordHeaderBytes) {
      return std::unexpected(fault(seq, WalSegmentFault::kTruncatedRecord, {dec(i)}));
    }
    uint32_t length = *r.u32();
    uint32_t stored_crc = *r.u32();
    uint64_t lsn = *r.u64();
    if (length > r.remaining()) {
      return std::unexpected(fault(seq, WalSegmentFault::kPayloadShort,
                                   {dec(uint64_t{length - r.remaining()}), dec(i)}));
    }
    const size_t start = r.position();
    ByteView payload = *r.bytes(length);
    uint32_t computed = record_crc(lsn, payload);
    if (computed != stored_crc) {
      return std::unexpected(fault(seq, WalSegmentFault::kRecordCrc,
                                   {dec(i), hex_checksum(stored_crc), hex_checksum(computed)}));
    }
    records.push_back(WalRecord{bytes.slice(start, start + length), lsn});
  }
  if (!r.at_end()) {
    return std::unexpected(
        fault(seq, WalSegmentFault::kTrailingBytes, {dec(uint64_t{r.remaining()})}));
  }
  return records;
}

StorageResult<ObjectPath> put_wal_segment(const NamespaceHandle& ns, uint64_t seq,
                                          std::span<const WalRecord> records) {
  ObjectPath key = wal_segment_path(ns.location, seq);
  TRY_ASSIGN(SharedBytes bytes, WalSegment::encode_shared(records));
  auto put = ns.objects().put_opts(key, std::move(bytes), PutOptions::create());
  if (!put) {
    if (put.error().kind == ObjectStoreErrorKind::AlreadyExists) {
      return std::unexpected(StorageError::precondition(fill(kWalSegmentExists, {dec(seq)})));
    }
    return std::unexpected(StorageError(std::move(put.error())));
  }
  return key;
}

StorageResult<std::vector<WalRecord>> read_wal_segment(const NamespaceHandle& ns, uint64_t seq) {
  TRY_ASSIGN(GetResult got, ns.objects().get(wal_segment_path(ns.location, seq)));
  return WalSegment::decode(seq, got.bytes);
}

StorageResult<std::vector<WalListing>> list_wal_segments(const NamespaceHandle& ns) {
  TRY_ASSIGN(std::vector<ObjectMeta> listed,
             ns.objects().list(namespace_path(ns.location, kWalDir)));
  std::vector<WalListing> out;
  out.reserve(listed.size());
  for (ObjectMeta& meta : listed) {
    std::string_view name = meta.location.filename();
    if (name.empty()) {
      return std::unexpected(
          StorageError::invariant(fill(kWalObjectNoFilename, {meta.location.str()})));
    }
    static constexpr std::string_view kSuffix = ".wal";
    if (!name.ends_with(kSuffix)) continue;
    auto seq = parse_key_hex_u64(name.substr(0, name.size() - kSuffix.size()));
    if (!seq) {
      return std::unexpected(
          StorageError::corrupted(meta.location.str(), fill(kWalBadFilename, {name})));
    }
    out.push_back(WalListing{std::move(meta.location), *seq});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const WalListing& a, const WalListing& b) { return a.seq < b.seq; });
  return out;
}

}  // namespace tavrin
