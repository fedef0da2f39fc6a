// WAL segment: one committed batch of write records as an immutable object,
// framed and checksummed; and the operations on the namespace's segment
// objects (create-only write, read, list).
//
// Object key: <root>/wal/<seq as 16 lower-case hex digits>.wal
//
// Layout (integers little-endian):
//
//   offset   size  field
//   0        4     header magic "ZQWL"
//   4        2     format version (1)
//   6        2     flags (0)
//   8        4     record count n
//   12       8     LSN of the first record (0 when n = 0)
//   20       ...   n records, back to back, in batch order
//   end-8    4     footer magic "ZQEL"
//   end-4    4     CRC-32 of bytes [0, end-8)
//
// One record:
//
//   size  field
//   4     payload length m
//   4     CRC-32 of (LSN as 8 little-endian bytes || payload)
//   8     LSN
//   m     payload (an encoded WAL entry; opaque here)
//
// A segment of n records with payload lengths m1..mn is exactly
// 28 + 16n + (m1 + ... + mn) bytes; an empty segment is 28 bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared_bytes.h"
#include "core/worker_pool.h"
#include "core/xxh3.h"
#include "storage/object_store/namespace_handle.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr std::string_view kWalHeaderMagic = "ZQWL";
inline constexpr std::string_view kWalFooterMagic = "ZQEL";
inline constexpr uint16_t kWalFormatVersion = 1;
inline constexpr size_t kWalHeaderBytes = 20;
inline constexpr size_t kWalFooterBytes = 8;
inline constexpr size_t kWalRecordHeaderBytes = 16;
inline constexpr size_t kWalEmptySegmentBytes = kWalHeaderBytes + kWalFooterBytes;

// One stored write: the encoded entry and its LSN (equal to the LSN inside
// the payload; the segment does not look inside).
struct WalRecord {
  SharedBytes payload;
  uint64_t lsn = 0;

  bool operator==(const WalRecord&) const = default;
};

// Details of the Corrupted errors of WalSegment::decode, indexed by
// WalSegmentFault. The artefact of every such error is "wal#<seq>"
// (kWalArtefact). Checksums are shown as "0x" and lower-case hex digits
// without leading zeros.
enum class WalSegmentFault : uint8_t {
  kTooShort = 0,     // total length
  kFooterMagic,      //
  kFooterCrc,        // declared, actual
  kHeaderMagic,      //
  kNewerVersion,     // version, supported version
  kTruncatedRecord,  // record index
  kPayloadShort,     // missing bytes, record index
  kRecordCrc,        // record index, declared, actual
  kTrailingBytes,    // count
};
inline constexpr std::string_view kWalSegmentFaultTexts[] = {
    "buffer too short ({} bytes)",
    "footer magic mismatch",
    "footer crc mismatch: declared {}, actual {}",
    "header magic mismatch",
    "WAL format version {} is newer than supported {}",
    "truncated record at index {}",
    "payload short by {} bytes at record {}",
    "record {} crc mismatch: declared {}, actual {}",
    "{} trailing bytes after records",
};
inline constexpr std::string_view kWalArtefact = "wal#{}";

// Texts of the segment object operations.
inline constexpr std::string_view kWalSegmentExists =
    "WAL segment {} already exists; another writer raced ahead";  // seq, decimal
inline constexpr std::string_view kWalSeqExhausted =
    "WAL sequence numbers exhausted: segment {} is taken and no later number is left";      // seq
inline constexpr std::string_view kWalObjectNoFilename = "WAL object has no filename: {}";  // key
inline constexpr std::string_view kWalBadFilename =
    "WAL filename '{}' is not a 16-hex-digit seq";  // file name
inline constexpr std::string_view kWalBatchTooLarge =
    "WAL batch of {} records with a largest payload of {} bytes exceeds the segment format "
    "limits";

// The record checksum of the layout above: CRC-32 of the LSN as 8
// little-endian bytes followed by the payload.
uint32_t wal_record_checksum(uint64_t lsn, std::span<const uint8_t> payload);

// Builds one segment in place while its records are staged, so that a large
// batch needs no second copy of itself to become a segment: each record is
// framed into one reserved address range as it arrives (its pages are
// taken only as they fill), and finish() writes the header and footer around
// the records. The range lives while the builder, owner() or the finished
// segment does. Not copyable, not synchronised.
class WalSegmentBuilder {
 public:
  // Address space reserved per builder; a batch larger than this goes on
  // without one (append() refuses).
  static constexpr size_t kDefaultReserve = size_t{64} << 30;

  // Bytes per piece of the footer checksum: each piece is checksummed on the
  // pool as soon as the records fill it, so that finish() only takes the
  // last, partial one.
  static constexpr size_t kDefaultCrcPiece = size_t{8} << 20;

  // Null when the address range cannot be reserved. `crc_piece` (non-zero)
  // only sets how the checksum and digest work is split (the digest's pieces
  // rounded up to whole 1 KiB blocks); the bytes are the same.
  static std::unique_ptr<WalSegmentBuilder> create(size_t reserve = kDefaultReserve,
                                                   size_t crc_piece = kDefaultCrcPiece);
  ~WalSegmentBuilder();
  WalSegmentBuilder(const WalSegmentBuilder&) = delete;
  WalSegmentBuilder& operator=(const WalSegmentBuilder&) = delete;

  // Frames one record after the others: `crc` must be
  // wal_record_checksum(lsn, payload). Returns where the payload now lies in
  // the range (alive while owner() is held; no reference is taken per
  // record, which bulk staging would pay for every row); null, placing
  // nothing, once finish() has been called, when the range is full, or when
  // the segment format could not count or frame it.
  const uint8_t* append(uint64_t lsn, std::span<const uint8_t> payload, uint32_t crc);
  size_t record_count() const { return count_; }
  // What keeps the range, and so every payload append() placed, alive.
  std::shared_ptr<const void> owner() const { return range_; }
  // The segment of the records appended, exactly the bytes
  // WalSegment::encode gives for them (the footer checksum is taken in
  // pieces on the worker pool). From the first call on the builder takes no
  // more records; every call returns the same bytes.
  SharedBytes finish();

  // Where the segment's bytes go as the records fill them: as each piece
  // of the checksum (above) is taken on the pool, sink(offset, bytes) is
  // called there with the whole kAheadAlign blocks it completes, past the
  // first block (which holds the header): stretches aligned in the segment
  // and in memory, so that a file can take them past its cache. Together
  // they make [ahead_begin(), ahead_end()), bytes append() never writes
  // again. A stretch's call has returned by the time finish() has taken the
  // checksum of its piece.
  static constexpr size_t kAheadAlign = 4096;
  using Sink = std::function<void(uint64_t offset, ByteView bytes)>;
  // Sends every stretch from here on to `sink`: only before the first
  // append() (false otherwise, and nothing is sent).
  bool write_ahead(Sink sink);
  // The bytes sent to the sink: finish()'s bytes in [ahead_begin(),
  // ahead_end()) went there; those before and after did not (both are
  // kWalHeaderBytes when nothing was sent).
  size_t ahead_begin() const {
    return ahead_end_ > kWalHeaderBytes ? kAheadAlign : kWalHeaderBytes;
  }
  size_t ahead_end() const { return ahead_end_; }

  // Starts the XXH3-64 digest of the segment of the records appended so far
  // on the pool, for digest() to pick up: all of it but the footer, whose
  // checksum may not be known yet. Needs no finish(); records appended
  // afterwards make digest() start over. The digest's blocks were summed on
  // the pool as the records filled them (all but the first, which holds the
  // header), so what is left is folding their sums in order.
  void digest_ahead();
  // XXH3-64 (seed 0) of finish()'s bytes (calls it); the same value on
  // every call.
  uint64_t digest();

 private:
  struct Range;
  WalSegmentBuilder(std::shared_ptr<Range> range, size_t crc_piece)
      : range_(std::move(range)),
        crc_piece_(crc_piece),
        digest_piece_((crc_piece + kXxh3BlockBytes - 1) / kXxh3BlockBytes * kXxh3BlockBytes) {}
  // Gives back the reserved pages after the last one in use.
  void trim();
  // Asks the pool to fault in the next stretch of the range ahead of used_.
  void populate_ahead();
  // Hands every whole checksum piece below used_ to the pool.
  void checksum_ahead();
  // The header of the records appended so far.
  std::vector<uint8_t> header() const;

  std::shared_ptr<Range> range_;
  size_t used_ = 0;              // bytes of header space and records so far
  size_t populated_ = 0;         // bytes from the base asked to be faulted in ahead
  TaskFuture<void> populating_;  // at most one such request in flight
  size_t count_ = 0;
  uint64_t first_lsn_ = 0;
  std::optional<SharedBytes> finished_;
  // The footer checksum: pieces of crc_piece_ bytes from the end of the
  // header up to crc_taken_, in order, each on the pool; the rest is taken
  // by finish().
  size_t crc_piece_;
  size_t crc_taken_ = kWalHeaderBytes;
  std::vector<TaskFuture<uint32_t>> crc_pieces_;
  std::shared_ptr<const Sink> sink_;    // where the pieces also go, if anywhere
  size_t ahead_end_ = kWalHeaderBytes;  // the end of the stretches sent to sink_
  // Hands every whole piece of digest blocks below used_ to the pool.
  void digest_blocks_ahead();

  // The digest's block sums: pieces of digest_piece_ bytes from the second
  // block (the first holds the header, which finish() writes) up to
  // digest_taken_, in order, each summed on the pool. None are taken once
  // digest_ahead() has handed them on.
  size_t digest_piece_;
  size_t digest_taken_ = kXxh3BlockBytes;
  bool digest_blocks_open_ = true;
  std::vector<TaskFuture<std::vector<Xxh3BlockSum>>> digest_pieces_;
  // The digest of the first digest_used_ bytes (with their header) on the pool.
  size_t digest_used_ = 0;
  TaskFuture<Xxh3BlockChain> digesting_;
  std::optional<uint64_t> digest_;
};

class WalSegment {
 public:
  // The segment bytes of `records`. Fails with Invariant (kWalBatchTooLarge)
  // only when the batch exceeds the format: 2^32 or more records, or a
  // payload of 4 GiB or more.
  static StorageResult<std::vector<uint8_t>> encode(std::span<const WalRecord> records);
  // The same bytes in a shared buffer, large batches framed and checksummed
  // in pieces on the worker pool (the CRCs of the pieces are combined).
  static StorageResult<SharedBytes> encode_shared(std::span<const WalRecord> records);

  // The 28 bytes of a segment without records.
  static std::vector<uint8_t> encode_empty();

  // Verifies and splits a segment. The returned payloads share `bytes`'s
  // storage (no copy). Every failure is Corrupted with the artefact
  // "wal#<seq>" and one of kWalSegmentFaultTexts; `seq` only names the object.
  static StorageResult<std::vector<WalRecord>> decode(uint64_t seq, const SharedBytes& bytes);
};

// One segment object found by list_wal_segments.
struct WalListing {
  ObjectPath location;
  uint64_t seq = 0;

  bool operator==(const WalListing&) const = default;
};

// Writes the segment of `records` create-only at wal_segment_path(seq) and
// returns the key. An existing object at the key is left untouched and
// reported as Precondition (kWalSegmentExists); other store failures are
// ObjectStore.
StorageResult<ObjectPath> put_wal_segment(const NamespaceHandle& ns, uint64_t seq,
                                          std::span<const WalRecord> records);

// Reads and decodes the segment of `seq`. A missing object is the store's
// NotFound as ObjectStore; damage is Corrupted (WalSegment::decode).
StorageResult<std::vector<WalRecord>> read_wal_segment(const NamespaceHandle& ns, uint64_t seq);

// Every segment object under <root>/wal, ascending by seq. Names not ending in
// ".wal" are skipped; a ".wal" name whose stem is not a hex number (optional
// "+", any count of digits, value within 64 bits) fails with Corrupted (the
// key, kWalBadFilename). Listing failures are ObjectStore.
StorageResult<std::vector<WalListing>> list_wal_segments(const NamespaceHandle& ns);

}  // namespace tavrin
