// The memtable snapshot object: a copy of the whole memtable together with
// the list of WAL segments it covers, so that open can restore the memtable
// without replaying the log. Optional: a missing, damaged or stale snapshot
// only means the WAL is replayed from the start. One object per namespace,
// replaced in place: <root>/memtable_snapshot.bin.
//
// Layout (integers little-endian, nothing between fields):
//
//   payload
//     size  field
//     4     payload version (2)
//     8     snapshot LSN: the highest last_lsn of the bound segments, 0 if none
//     8     entry count N
//           N entries in ascending MemKey order, each:
//             key     the MemKey encoding of storage/wal/wal_entry.h
//             8       LSN of the entry's last write
//             value   the WriteValue encoding of storage/wal/wal_entry.h
//   appendix
//     8     magic "TAVRMS02"
//     8     binding length B
//     B     binding:
//             1   presence: 0 = absent (nothing follows), 1 = present
//             8   segment count c, then c segments, each:
//                   8 seq, 8 path length + path (UTF-8), 8 last_lsn,
//                   1 xxh3 presence (0 / 1), [8 xxh3]
//     8     XXH3-64 (seed 0) of every byte before it
//
// Unlike a WalEntry, an entry puts its LSN between key and value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/shared_bytes.h"
#include "storage/memtable/memtable.h"
#include "storage/object_store/object_store.h"
#include "storage/object_store/paths.h"
#include "storage/storage_error.h"
#include "storage/wal/wal_entry.h"

namespace tavrin {

inline constexpr uint32_t kMemtableSnapshotVersion = 2;
inline constexpr std::string_view kMemtableSnapshotMagic = "TAVRMS02";

// One WAL segment the snapshot covers: the fields of the manifest's WAL
// segment descriptor, compared field by field when open decides whether the
// snapshot matches the manifest.
struct BoundWalSegment {
  uint64_t seq = 0;
  std::string path;
  uint64_t last_lsn = 0;
  std::optional<uint64_t> xxh3;

  bool operator==(const BoundWalSegment&) const = default;
};

struct SnapshotEntry {
  MemKey key;
  uint64_t lsn = 0;
  WriteValue value;

  bool operator==(const SnapshotEntry&) const = default;
};

// A decoded snapshot. Its format has been verified; whether it may be used
// is memtable_snapshot_matches().
struct MemtableSnapshot {
  uint32_t payload_version = 0;
  uint64_t snapshot_lsn = 0;
  std::vector<SnapshotEntry> entries;
  std::optional<std::vector<BoundWalSegment>> binding;

  bool operator==(const MemtableSnapshot&) const = default;
};

// Decoder messages, placeholders in order.
enum class SnapshotFault : uint8_t {
  kPayload = 0,         // decoder message
  kVersion,             // version, supported version
  kShortAppendix,       //
  kMagic,               //
  kBindingEndOverflow,  //
  kWireLengthOverflow,  //
  kWireLength,          // declared, actual
  kChecksum,            // declared, actual ("0x" hex)
  kBinding,             // decoder message
};
inline constexpr std::string_view kSnapshotFaultTexts[] = {
    "snapshot payload decoding failed: {}",
    "snapshot payload version {} is unsupported (expected {})",
    "body is too short for the v2 appendix",
    "missing or unknown snapshot appendix magic",
    "snapshot binding end overflow",
    "snapshot wire length overflow",
    "snapshot wire length mismatch: declared {}, actual {}",
    "snapshot checksum mismatch: declared {}, actual {}",
    "snapshot binding decoding failed: {}",
};
// Messages of the payload and binding decoders besides kMemKeyFaultTexts.
enum class SnapshotPartFault : uint8_t {
  kTruncated = 0,  // what was being read
  kPresenceTag,    // what, tag
  kPathUtf8,       //
};
inline constexpr std::string_view kSnapshotPartFaultTexts[] = {
    "input ends inside the {}",
    "invalid {} presence tag {}",
    "segment path is not valid UTF-8",
};
// Encoding refusal (Invariant): something that decoding would reject.
inline constexpr std::string_view kSnapshotEncodeFailed = "memtable snapshot encoding failed: {}";

// Encodes `table` with a present binding of `wal_segments` (the WAL list of
// the manifest version the table belongs to, in its order); the snapshot LSN
// is their highest last_lsn. Fails with Invariant (kSnapshotEncodeFailed)
// only for a segment path or an edge type that is not UTF-8, which could not
// be read back.
StorageResult<SharedBytes> encode_memtable_snapshot(const Memtable& table,
                                                    std::span<const BoundWalSegment> wal_segments);

// The general form: any snapshot LSN, and an absent binding when
// `wal_segments` is nullopt.
StorageResult<SharedBytes> encode_memtable_snapshot(
    const Memtable& table, uint64_t snapshot_lsn,
    const std::optional<std::vector<BoundWalSegment>>& wal_segments);

// Verifies and decodes untrusted bytes: every count and length is checked
// against the bytes present before it sizes anything, the checksum is
// verified before the binding is read. Fails with a text from
// kSnapshotFaultTexts. Record bytes share `bytes` or are copied (`hold`).
Result<MemtableSnapshot, std::string> decode_memtable_snapshot(
    const SharedBytes& bytes, RecordBytes hold = RecordBytes::Copy);

// Whether open may restore `snapshot` for a manifest whose WAL segment list
// is `manifest_segments`: the binding is present and equals the list
// (seq, path, last_lsn and xxh3 of each, in order), the version is 2, the
// snapshot LSN is the list's highest last_lsn (0 when empty), no entry's LSN
// exceeds it, and an empty list comes with no entries.
bool memtable_snapshot_matches(const MemtableSnapshot& snapshot,
                               std::span<const BoundWalSegment> manifest_segments);

// Inserts the snapshot's entries into `table` in stored order, moving them.
void restore_memtable_snapshot(MemtableSnapshot&& snapshot, Memtable& table);

// <root>/memtable_snapshot.bin
ObjectPath memtable_snapshot_path(const NamespaceLocation& loc);

// Replaces the namespace's snapshot object with `encoded` (overwrite put).
// Errors: the store's, as ObjectStore.
StorageResult<void> write_memtable_snapshot(ObjectStore& store, const NamespaceLocation& loc,
                                            SharedBytes encoded);

// Reads and decodes the namespace's snapshot object. Any failure (a missing
// object included) is returned as a text naming the cause: the snapshot is
// optional and its only reader falls back to WAL replay.
Result<MemtableSnapshot, std::string> read_memtable_snapshot(ObjectStore& store,
                                                             const NamespaceLocation& loc,
                                                             RecordBytes hold = RecordBytes::Copy);

}  // namespace tavrin
