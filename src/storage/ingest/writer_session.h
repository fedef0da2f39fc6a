// WriterSession: the single writer of one namespace. It holds the manifest
// version it adopted, the staged batch, the memtable of committed but
// unflushed writes with its published read view, the label dictionary, the
// LSN and WAL sequence counters, the writer identity used for fencing, and
// the poisoned flag.
//
// Locking: every public operation takes the session's writer mutex exactly
// once for its whole run and calls no other public operation, so callers
// need no lock of their own and a caller that already serialises its writes
// (a binding's hold) pays one uncontended lock per call. Published read views
// are immutable and may be read from any thread without the mutex.
//
// Durability contract of commit_batch:
//  - success: the batch is recorded in a published manifest version, and
//    that version is durable (a pointer the store placed but could not make
//    durable is a poisoning failure, though readers may already see it);
//  - a plain failure (session still usable): the batch is not and will never
//    become durable; it stays staged and the commit may be retried;
//  - a poisoning failure: the outcome could not be settled; every later
//    commit fails with kSessionPoisoned, and the next open decides (the
//    message says the write MAY become durable).
//
// Several writers of one namespace: a failed commit deletes only objects its
// own puts created (the put returned success) and that still hold the bytes
// it wrote; an object whose put failed with a store error may still land and
// poisons the session instead. An object at a key is never taken for this
// writer's because its bytes match. A version counts as this writer's only
// when its pointer, its body and the session agree on the epoch, so a fenced
// writer is never acknowledged. Flush, schema publication and compaction
// install settle an unknown pointer outcome the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/label_dict.h"
#include "core/node_id.h"
#include "core/uuid.h"
#include "core/value.h"
#include "storage/cache/cache.h"
#include "storage/cache/engine_state.h"
#include "storage/ingest/staging.h"
#include "storage/ingest/unique_check.h"
#include "storage/ingest/writer_interfaces.h"
#include "storage/manifest/manifest_store.h"
#include "storage/manifest/manifest_view.h"
#include "storage/memtable/memtable.h"
#include "storage/object_store/namespace_handle.h"
#include "storage/read/snapshot.h"
#include "storage/recovery/session_recovery.h"
#include "storage/storage_error.h"
#include "storage/unique_index/unique_index.h"

namespace tavrin {

inline constexpr std::string_view kEnvMemtableSnapshotEvery = "TAVRIN_MEMTABLE_SNAPSHOT_EVERY";

// Precondition texts of commit_batch and its outcome resolution.
inline constexpr std::string_view kSessionPoisoned =
    "writer session poisoned by a prior terminal commit failure; drop and reopen";
// swing error, re-read error
inline constexpr std::string_view kOutcomeUnreadable =
    "commit outcome indeterminate: the manifest pointer CAS failed ({}) and the pointer could "
    "not be re-read ({}); the session is poisoned and the write MAY become durable when the "
    "interrupted commit is repaired on reopen";
// swing error, current version
inline constexpr std::string_view kOutcomeUnknown =
    "commit outcome indeterminate: the manifest pointer write failed ({}) and may still take "
    "effect (current version {}); the session is poisoned and the write MAY become durable "
    "when the interrupted commit is repaired on reopen";
// commit error, object key, delete error
inline constexpr std::string_view kCleanupFailed =
    "commit failed ({}) and orphan cleanup at {} failed too ({}); the session is poisoned and "
    "the write MAY become durable when the interrupted commit is repaired on reopen";
// commit error, object key
inline constexpr std::string_view kOwnWriteUnknown =
    "commit failed ({}) and whether its write of {} took effect is unknown; the session is "
    "poisoned and the write MAY become durable when the interrupted commit is repaired on reopen";
// Corrupted detail of open (the WAL replay's are in session_recovery.h).
inline constexpr std::string_view kPointerWithoutBody =
    "manifest pointer objects exist but the manifest body they name is missing";

// Invariant text of stage_encoded: encoded LSN, the session's LSN.
inline constexpr std::string_view kEncodedLsnMismatch =
    "write encoded with LSN {} staged where the next LSN is {}";

inline constexpr std::string_view kCompactionNotNewer =
    "compaction install reported manifest version {} but the session is at version {}";

// The value of a successful commit of a non-empty batch.
struct CommitReceipt {
  uint64_t wal_seq = 0;
  uint64_t last_lsn = 0;
  uint64_t entry_count = 0;
  uint64_t manifest_version = 0;

  bool operator==(const CommitReceipt&) const = default;
};

// Settings of a session; from_env reads TAVRIN_MEMTABLE_SNAPSHOT_EVERY (the
// value verbatim: optional "+", decimal digits within 64 bits; anything else
// is 0, never).
struct WriterSessionOptions {
  uint64_t snapshot_every = 0;

  static WriterSessionOptions from_env(const Env& env = process_env());
};

class WriterSession {
 public:
  WriterSession(const WriterSession&) = delete;
  WriterSession& operator=(const WriterSession&) = delete;

  // Opens the namespace for writing: bootstraps a namespace without a
  // manifest, otherwise claims the next writer epoch (fencing every earlier
  // writer, repairing an interrupted commit); restores the memtable from the
  // memtable snapshot when it matches the manifest's WAL list, replays the
  // WAL segments it does not cover, and numbers the next LSN and WAL
  // segment. Errors: those of the manifest load or bootstrap, of reading a
  // listed segment, Corrupted for a segment whose records disagree with its
  // descriptor or for pointer objects whose body is missing, Invariant for
  // an undecodable entry, the WAL listing's. A bad memtable snapshot never
  // fails open (the WAL is replayed instead). When nothing is restored into
  // the memtable, seeds the engine's node counts from the node SSTs'
  // statistics if they prove them exactly. Writes nothing but the manifest
  // versions of the claim or bootstrap.
  static StorageResult<std::unique_ptr<WriterSession>> open(
      NamespaceHandle ns, WriterSessionOptions options = WriterSessionOptions::from_env());

  // ---- staging (nothing reaches the store until commit_batch) ----

  // A node upsert with at most one label (interned into the session's label
  // dictionary). Properties must pass validate_storable (Core Type error
  // otherwise; the LSN stays consumed). The node claims its unique keys in
  // the claim index (the index's lock error is returned, the write stays
  // staged). Returns the write's LSN.
  StorageResult<uint64_t> upsert_node(std::optional<std::string_view> label, const NodeId& id,
                                      const ValueMap& properties, uint64_t schema_version);
  StorageResult<uint64_t> upsert_edge(std::string_view edge_type, const NodeId& src,
                                      const NodeId& dst, const ValueMap& properties,
                                      uint64_t schema_version);
  StorageResult<uint64_t> tombstone_edge(std::string_view edge_type, const NodeId& src,
                                         const NodeId& dst);
  // A node tombstone; the node releases its unique keys.
  StorageResult<uint64_t> tombstone_node(const NodeId& id);
  // Stages an entry built by the caller; its LSN must come from take_lsn().
  // Claims are the caller's: after a node upsert unique_index()->claim_node,
  // after a node tombstone unique_index()->release_node.
  StorageResult<void> stage(WalEntry entry);
  // The next LSN (saturating at 2^64-1).
  uint64_t take_lsn();
  uint32_t intern_label(std::string_view name);
  // Drops every staged write and returns the unique claims to their state
  // before the batch; the LSN counter, label dictionary, memtable, manifest
  // and engine caches are untouched. Fails only with the claim index's lock
  // error (the batch is dropped anyway).
  StorageResult<void> rollback_staged();
  // A point in the staged batch that rollback_to can return to: a statement
  // takes one before it stages anything, so that its failure undoes its own
  // writes and leaves those staged before it.
  struct StagedMark {
    size_t writes = 0;
  };
  StagedMark staged_mark();
  // Drops the writes staged after `mark` and brings the unique claims back
  // in line with the writes that stay; writes staged before the mark stay as
  // they were (same keys, values and LSNs). A mark counts the writes of the
  // batch it was taken in, so it is meant for that batch (a statement never
  // commits); a mark at or past the batch's end changes nothing. The LSN
  // counter and the label dictionary are not touched. Errors:
  // the claim index's lock, a kept write that no longer stages (the batch
  // is then left empty, as after rollback_staged).
  StorageResult<void> rollback_to(StagedMark mark);
  // Whether a node upsert or tombstone is staged (cleared by commit and
  // rollback).
  bool has_staged_node_writes();

  // What the staged batch holds for one key.
  enum class StagedState : uint8_t { Absent = 0, Tombstone, Upsert };
  struct StagedNode {
    StagedState state = StagedState::Absent;
    NodeView node;  // Upsert: the node as the staged record describes it
  };
  struct StagedEdge {
    StagedState state = StagedState::Absent;
    ValueMap properties;  // Upsert
  };
  // The latest staged write of the node `id`. Errors: the record's decoding,
  // Invariant kStagedUnknownLabel.
  StorageResult<StagedNode> staged_node(const NodeId& id);
  // The state alone of staged_node, nothing decoded.
  StagedState staged_node_state(const NodeId& id);
  // The latest staged write of the edge. Errors: the record's decoding.
  StorageResult<StagedEdge> staged_edge(std::string_view edge_type, const NodeId& src,
                                        const NodeId& dst);
  // Stages writes encoded in advance (the bulk loader encodes them on worker
  // threads), in order and under one hold of the mutex, each as the one-by-
  // one path stages it: it takes the next LSN, which must be the LSN it was
  // encoded with (Invariant kEncodedLsnMismatch otherwise), is staged as
  // stage() stages it, and, when `properties` is not empty and write i is a
  // node upsert, it then claims its unique keys from properties[i] under
  // `labels`.
  // A large run into an empty batch is framed straight into the batch's WAL
  // segment (StagedBatch::expect_writes), so that its bytes are held once;
  // such entries are left whole (StagedBatch::stage_in_place) for the caller
  // to let go, and other entries are moved from.
  // Precondition: `properties` is empty or has one map per entry. Stops at
  // the first failure and returns it; the writes before it stay staged and
  // its LSN stays consumed.
  StorageResult<void> stage_encoded(std::span<EncodedEntry> entries,
                                    std::span<const std::string_view> labels,
                                    std::span<const ValueMap> properties);
  // A hint that about `more` writes are about to be staged
  // (StagedBatch::reserve).
  void reserve_staged(uint64_t more);

  // ---- unique constraints ----

  // Whether the key that `pairs` make under the unique constraint (label,
  // property names of `pairs`, in any order) is free, held only by
  // `asking`, or held by another node, as the committed data and the staged
  // batch see it together. Answers from the claim index; when it cannot
  // decide, scans the label once (staged batch, memtable, and the SSTs
  // through the SstNodeReads installed) and keeps the complete claim table.
  // nullopt when the values make no key (null, missing, list, map, vector,
  // NaN) or nothing can decide. Errors: the scan's; Precondition
  // kNoSstNodeReads when node SSTs exist and no SST reader is installed;
  // the index's lock.
  StorageResult<std::optional<ClaimProbe>> check_unique_constraint(
      std::string_view label, std::span<const UniquePair> pairs, std::optional<NodeId> asking);
  // For each value, the node of `label` whose string `property` holds it as
  // the committed data and the staged batch see it together; the answers
  // are recorded in the claim index. Errors as above, plus a staged record's
  // decoding and Invariant kStagedUnknownLabel.
  StorageResult<std::vector<std::optional<NodeView>>> check_unique_constraints_batch(
      std::string_view label, std::string_view property, std::span<const std::string> values);
  // The SST layer of the unique checks' reads and of the commit's label
  // changes (null: none; then checks that need SST rows fail instead of
  // guessing, and a commit touching a node without a memtable entry carries
  // no node counts forward).
  void set_sst_node_reads(std::shared_ptr<SstNodeReads> reads);
  // The session's claim index, shared with its readers; lives as long as
  // the last holder.
  std::shared_ptr<UniqueIndex> unique_index();

  // ---- commit ----

  // Makes the staged batch durable as one WAL segment named by the next
  // manifest version. nullopt for an empty batch. See the durability
  // contract above. Errors: Precondition kSessionPoisoned first of all;
  // Cancelled / Timeout when the calling thread's query was cancelled or ran
  // out of time, tested before anything is written and again before the
  // retry after a sequence-number collision (batch stays staged, session
  // usable); ManifestCommitCas / Fenced when another writer won (same, but
  // Fenced poisons when only the read-back after an unknown outcome found
  // the newer epoch); a write the store refused (same); a Precondition with
  // kOutcomeUnreadable, kOutcomeUnknown, kOwnWriteUnknown or kCleanupFailed
  // when the outcome could not be settled (session poisoned).
  StorageResult<std::optional<CommitReceipt>> commit_batch();

  // ---- maintenance (through the interfaces of writer_interfaces.h) ----

  // Commits the staged batch, runs `flusher` over the memtable, publishes
  // the manifest it returns and empties the memtable; then the read view
  // shows the empty memtable, the memtable property index is emptied and
  // incomplete claim tables are dropped (also when there was nothing to
  // write, which returns nullopt and publishes nothing, unless the session
  // is fenced: then Fenced, as check_not_fenced). Errors: the
  // commit's (nothing else happens), the flusher's or the publication's
  // (the commit stays, the memtable keeps every entry and a retry flushes
  // the same entries). A publication whose pointer outcome is unknown is
  // settled as a commit settles it: adopted when the version is this
  // session's, else the session is poisoned.
  StorageResult<std::optional<uint64_t>> flush(MemtableFlusher& flusher);
  // The same with the default flusher (make_default_memtable_flusher): the
  // memtable becomes level-0 SSTs in the session's namespace. A flush that
  // wrote something then hands the heap pages it freed back to the system
  // (give_freed_heap_back).
  StorageResult<std::optional<uint64_t>> flush();
  // Publishes `update` applied to the adopted manifest as the next version
  // (its label dictionary stays the adopted manifest's; the search states
  // it leaves stale are retired with retire_stale_search_builds), then republishes
  // the read view, invalidates the engine caches and empties the claim
  // index. Staged writes stay staged. Errors: Precondition kSessionPoisoned;
  // the update's; publish_manifest's (lost race, fencing, the store's), the
  // session then keeping its manifest; an unknown pointer outcome is settled
  // as flush settles it.
  StorageResult<uint64_t> publish_manifest_update(const ManifestUpdate& update);
  // The same with `schema` as the next version's schema.
  StorageResult<uint64_t> publish_manifest_update(Schema schema);
  // Fenced (this session's epoch, the current one) when another writer has
  // claimed the namespace since this session opened, read from the store's
  // current manifest; its read errors pass on. For the maintenance calls
  // that would otherwise publish nothing and so never meet the fence.
  StorageResult<void> check_not_fenced();
  // Publishes the working memtable as the read view again (O(1)).
  void refresh_read_view();
  // Installs a prepared compaction: on success adopts the manifest version
  // it published and refreshes the shared caches' path set; the memtable,
  // engine caches and claims stay as they are (a compaction only moves
  // committed rows between SSTs). Errors: Precondition kSessionPoisoned on
  // a poisoned session; the install's, unchanged (the
  // session keeps its manifest); Invariant kCompactionNotNewer when the
  // install reports a version that is not newer than the adopted one. After
  // a store failure the next version is read back: this session's (writer
  // id and epoch) is adopted with empty figures, a missing one poisons the
  // session (the publication may still land), and so does a version the
  // store placed but could not make durable.
  StorageResult<CompactionInstallResult> install_compaction(PreparedCompaction& prepared);
  // Edge types the session knows of, in byte order without duplicates: the
  // schema's declared ones, those of memtable and staged entries (tombstones
  // included), and the scopes of edge SSTs at any level.
  std::vector<std::string> known_edge_types();
  // The largest number of level-0 SSTs sharing one (kind, scope) in the
  // adopted manifest; 0 without level-0 SSTs.
  uint64_t l0_depth();

  // ---- engine caches ----

  // The cache pin of a snapshot of the committed state, or (with
  // `with_staged` and a non-empty staged batch) of one that also sees the
  // staged writes: such a pin neither reads from nor inserts into the
  // shared caches, so nothing computed over uncommitted writes is ever
  // shared, and a rollback leaves nothing behind in them.
  CachePin pin_caches(bool with_staged);
  std::shared_ptr<EngineState> engine();
  // The process-wide shared caches this session keeps pointed at its
  // manifest (refreshed after open and after each manifest adoption);
  // null: none. open() picks global_shared_cache().
  void set_shared_cache(std::shared_ptr<SharedCache> cache);

  // ---- snapshots (each takes the mutex once, so what one captures is one
  // consistent state) ----

  // The committed state: the published read view, the adopted manifest with
  // its label dictionary, the engine's pin, the shared caches and the shared
  // node cache.
  std::shared_ptr<Snapshot> snapshot();
  // The committed state as snapshot() captures it, but reading objects
  // through `caches` in place of the session's shared caches (null: none),
  // so a client's reads fill and count its own cache set. The engine pin
  // and the shared node cache stay the session's.
  std::shared_ptr<Snapshot> snapshot_with_caches(std::shared_ptr<SharedCache> caches);
  // The committed state and the staged batch; the committed snapshot when
  // nothing is staged. It reads with the session's label dictionary (labels
  // of staged writes included) and, when the batch holds node writes, the
  // claim index; it takes no engine pin and no shared node cache, so nothing
  // computed over staged writes reaches a shared cache.
  std::shared_ptr<Snapshot> snapshot_with_staged();
  // `manifest` and `memtable` as the caller holds them (a commit or search
  // maintenance working on a version of its own), with the session's store
  // and shared caches and no engine caches.
  std::shared_ptr<Snapshot> snapshot_at(ManifestView manifest, ReadView memtable);
  // The node cache the committed snapshots share (null: none). open() picks
  // global_node_cache().
  void set_shared_node_cache(std::shared_ptr<NodeCache> cache);

  ReadView read_view();
  // Where the session's objects live; fixed at open (no lock).
  const NamespaceHandle& namespace_handle() const { return ns_; }
  // The staged overlay as an immutable copy (O(1)).
  ReadView staged_view();
  ManifestView manifest();
  uint64_t next_lsn();
  uint64_t next_wal_seq();
  WriterIdentity identity();
  bool poisoned();
  size_t staged_count();
  LabelDict label_dict();
  RecoveryStats recovery_stats();
  uint64_t commits_since_snapshot();

 private:
  WriterSession(NamespaceHandle ns, ManifestView manifest, WriterIdentity identity,
                WriterSessionOptions options);

  struct OwnWrites;
  struct SegmentAhead;
  struct SegmentStream;
  // Begins writing the segment of a batch that staging has just begun to
  // frame in place out to the store (ObjectStore::begin_put), as its
  // pieces fill; a no-op otherwise, or where the store refuses.
  void stream_segment_locked();
  StorageResult<CommitReceipt> commit_locked();
  // `ahead`: the segment's put, staged early for `seq` (taken when the
  // attempt is for that number).
  StorageResult<std::optional<ManifestView>> attempt_locked(uint64_t seq, bool concurrent,
                                                            bool& collided,
                                                            SegmentAhead* ahead = nullptr);
  StorageResult<ManifestView> publish_locked(Manifest next);
  StorageResult<void> check_not_fenced_locked();
  StorageResult<ManifestView> settle_swing_failure(
      const StorageError& swing_error, const OwnWrites& writes,
      const std::function<bool(const Manifest&)>& is_own);
  StorageError release_own_writes(const StorageError& cause, const OwnWrites& writes);
  StorageError poison_unsettled(const StorageError& cause);
  Manifest prepare_commit_manifest(uint64_t seq, uint64_t last_lsn, uint64_t digest) const;
  void maybe_write_snapshot();
  void refresh_shared_cache_locked();
  SnapshotSources committed_sources_locked();

  std::mutex mutex_;
  NamespaceHandle ns_;
  ManifestView manifest_;         // guarded by mutex_
  WriterIdentity identity_;       // fixed after open
  WriterSessionOptions options_;  // fixed after open
  StagedBatch staged_;            // guarded by mutex_
  // The segment of staged_ being written out while it is staged, if any;
  // one commit takes it (guarded by mutex_).
  std::shared_ptr<SegmentStream> segment_stream_;
  Memtable memtable_;                    // guarded by mutex_
  ReadView read_view_;                   // guarded by mutex_
  LabelDict label_dict_;                 // guarded by mutex_
  LsnCounter lsns_;                      // guarded by mutex_
  uint64_t next_wal_seq_ = 1;            // guarded by mutex_
  uint64_t commits_since_snapshot_ = 0;  // guarded by mutex_
  bool poisoned_ = false;                // guarded by mutex_
  RecoveryStats recovery_;               // fixed after open
  // Own lock; taken after mutex_, never the other way round.
  std::shared_ptr<UniqueIndex> unique_index_ = std::make_shared<UniqueIndex>();
  std::shared_ptr<SstNodeReads> sst_reads_;  // guarded by mutex_
  // Own locks; its update lock is taken after mutex_ and released before
  // the unique index's lock is taken.
  std::shared_ptr<EngineState> engine_ = EngineState::create();
  std::shared_ptr<SharedCache> shared_cache_;     // guarded by mutex_
  std::shared_ptr<NodeCache> shared_node_cache_;  // guarded by mutex_
};

}  // namespace tavrin
