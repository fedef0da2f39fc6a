// The recovery steps of opening a writer session, in the order its `open`
// runs them: restore the memtable snapshot when it covers exactly the WAL list
// of the adopted manifest, replay the WAL segments the snapshot does not
// cover, and, with nothing in memory, seed the node counts from the node
// SSTs' statistics.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/label_dict.h"
#include "storage/cache/engine_state.h"
#include "storage/manifest/manifest.h"
#include "storage/manifest/manifest_view.h"
#include "storage/memtable/memtable.h"
#include "storage/object_store/namespace_handle.h"
#include "storage/recovery/memtable_snapshot.h"
#include "storage/storage_error.h"

namespace tavrin {

// What open found, for tests and diagnostics.
struct RecoveryStats {
  bool snapshot_used = false;
  uint64_t segments_replayed = 0;
  uint64_t records_replayed = 0;
  bool bootstrapped = false;
};

// Corrupted details of WAL replay.
inline constexpr std::string_view kWalLastLsnMismatch =
    "wal segment {} declared last_lsn={} in manifest but body carries last_lsn={}";
inline constexpr std::string_view kWalEntryLsnMismatch =
    "wal segment {}: WalEntry.lsn={} differs from WalRecord.lsn={}";
// The segment's bytes are not the ones the manifest recorded: seq, digest
// recorded, digest read (decimal).
inline constexpr std::string_view kWalDigestMismatch =
    "wal segment {} declared xxh3={} in manifest but body hashes to xxh3={}";
// Replay would put an older write over a newer one of the same key: seq,
// the record's LSN, the LSN of the write it would replace.
inline constexpr std::string_view kWalLsnRegress =
    "wal segment {}: record lsn={} would replace the newer write lsn={} of its key";

// The WAL segments `manifest` lists, as a memtable snapshot binds them.
std::vector<BoundWalSegment> bound_segments(const Manifest& manifest);

// Restores the namespace's memtable snapshot into `memtable` when it binds
// exactly the WAL list of `manifest`, and returns the LSN it covers; 0 when
// no snapshot was used (absent, unreadable or bound to another list: the WAL
// is then replayed in full). Sets stats.snapshot_used.
uint64_t restore_bound_snapshot(const NamespaceHandle& ns, const Manifest& manifest,
                                Memtable& memtable, RecoveryStats& stats);

// Replays into `memtable`, by ascending seq, every record above
// `covered_lsn` of the segments `manifest` lists, skipping a segment whose
// last LSN the snapshot covers. Returns the highest LSN seen (at least
// `covered_lsn`). Errors: the segment reads and entry decoding; Corrupted
// (artefact: the descriptor's path) kWalLastLsnMismatch when a segment's
// last record is not the last LSN the manifest declares, kWalDigestMismatch
// when the manifest records a digest the segment's bytes do not have,
// kWalEntryLsnMismatch when an entry's LSN differs from its record's, and
// kWalLsnRegress when a record is older than a replayed write of its key.
StorageResult<uint64_t> replay_wal(const NamespaceHandle& ns, const Manifest& manifest,
                                   uint64_t covered_lsn, Memtable& memtable, RecoveryStats& stats);

// With `memtable` empty, stores the node counts the node SSTs' statistics
// prove into `engine` at its current cache version, sparing the first count
// a scan. Does nothing when the memtable holds writes or a count is not
// proven; never fails.
void seed_node_counts(const ManifestView& manifest, const LabelDict& labels,
                      const Memtable& memtable, EngineState& engine);

}  // namespace tavrin
