#include "storage/ingest/writer_session.h"

#include <algorithm>
#include <future>
#include <limits>
#include <map>
#include <set>

#include "core/heap_trim.h"
#include "core/int_parse.h"
#include "core/profile.h"
#include "core/text_format.h"
#include "core/value_json.h"
#include "core/worker_pool.h"
#include "core/write_record.h"
#include "storage/cancel.h"
#include "storage/ingest/commit_deltas.h"
#include "storage/ingest/session_node_reads.h"
#include "storage/ingest/snapshot_sst_reads.h"
#include "storage/ingest/staged_text_guard.h"
#include "storage/manifest/bootstrap.h"
#include "storage/object_store/paths.h"
#include "storage/recovery/memtable_snapshot.h"
#include "storage/recovery/session_recovery.h"
#include "storage/wal/wal_segment.h"

namespace tavrin {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

uint64_t saturating_inc(uint64_t v) { return v == kMaxU64 ? v : v + 1; }

bool is_not_found(const StorageError& e) { return e.is_store(ObjectStoreErrorKind::NotFound); }

// Create-only put of this commit's segment bytes. Any object already at
// the key is the collision (Precondition kWalSegmentExists), even one with
// the very same bytes: equal bytes say nothing about who wrote them (two
// writers staging the same write produce the same segment).
StorageResult<void> segment_put_result(const StoreResult<PutResult>& put, uint64_t seq) {
  if (put) return {};
  if (put.error().kind != ObjectStoreErrorKind::AlreadyExists) {
    return std::unexpected(StorageError(put.error()));
  }
  return std::unexpected(StorageError::precondition(fill(kWalSegmentExists, {dec(seq)})));
}

StorageResult<void> put_segment_bytes(const NamespaceHandle& ns, uint64_t seq,
                                      const SharedBytes& bytes) {
  ObjectPath key = wal_segment_path(ns.location, seq);
  return segment_put_result(ns.objects().put_opts(key, bytes, PutOptions::create()), seq);
}

}  // namespace

WriterSessionOptions WriterSessionOptions::from_env(const Env& env) {
  WriterSessionOptions o;
  auto raw = env.get(kEnvMemtableSnapshotEvery);
  if (!raw || !Env::is_utf8(*raw)) return o;
  std::string_view text = *raw;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return o;
  auto n = parse_u64(text);
  if (n) o.snapshot_every = *n;
  return o;
}

WriterSession::WriterSession(NamespaceHandle ns, ManifestView manifest, WriterIdentity identity,
                             WriterSessionOptions options)
    : ns_(std::move(ns)),
      manifest_(std::move(manifest)),
      identity_(identity),
      options_(options),
      label_dict_(manifest_.manifest().label_dict) {}

StorageResult<std::unique_ptr<WriterSession>> WriterSession::open(NamespaceHandle ns,
                                                                  WriterSessionOptions options) {
  // 1-2. Find or create the manifest and the writer identity.
  std::optional<ManifestView> view;
  WriterIdentity identity;
  bool bootstrapped = false;
  auto current = read_current_manifest(ns);
  if (current) {
    TRY_ASSIGN(ClaimedManifest claimed, load_manifest(ns));
    view = std::move(claimed.view);
    identity = claimed.identity;
  } else if (is_not_found(current.error())) {
    // Absence of a body is a new namespace only when no pointer names one:
    // a pointer whose body is gone is damage, and bootstrapping over it
    // would hide every committed write.
    auto pointers = ns.objects().list(namespace_path(ns.location, kManifestDir, kPointerDir));
    if (!pointers) return std::unexpected(StorageError(pointers.error()));
    auto copy = ns.objects().head(namespace_path(ns.location, kManifestDir, kCurrentPointerCopy));
    if (!copy && copy.error().kind != ObjectStoreErrorKind::NotFound) {
      return std::unexpected(StorageError(copy.error()));
    }
    if (!pointers->empty() || copy) {
      return std::unexpected(StorageError::corrupted(
          namespace_path(ns.location, kManifestDir).str(), std::string(kPointerWithoutBody)));
    }
    TRY_ASSIGN(ManifestView boot, bootstrap_namespace(ns, Uuid::now_v7()));
    identity = WriterIdentity{Uuid::now_v7(), boot.manifest().epoch};
    view = std::move(boot);
    bootstrapped = true;
  } else {
    return std::unexpected(current.error());
  }

  std::unique_ptr<WriterSession> s(new WriterSession(ns, *view, identity, options));
  s->recovery_.bootstrapped = bootstrapped;
  const Manifest& m = s->manifest_.manifest();

  // 3. Memtable snapshot, when it matches the manifest's WAL list exactly.
  uint64_t covered_lsn = restore_bound_snapshot(ns, m, s->memtable_, s->recovery_);

  // 4. Replay what the snapshot does not cover, by ascending seq.
  TRY_ASSIGN(uint64_t max_seen_lsn, replay_wal(ns, m, covered_lsn, s->memtable_, s->recovery_));

  // 5. Next LSN above everything restored and everything flushed.
  uint64_t top = max_seen_lsn;
  for (const auto& sst : m.ssts) top = std::max(top, sst.max_lsn);
  s->lsns_ = LsnCounter(saturating_inc(top));

  // 6. Next WAL seq from the store: leftovers of failed commits count too.
  TRY_ASSIGN(std::vector<WalListing> listed, list_wal_segments(ns));
  s->next_wal_seq_ = listed.empty() ? 1 : saturating_inc(listed.back().seq);

  s->read_view_ = publish(s->memtable_);

  // 8. With nothing in memory the node SSTs' statistics may prove the node
  // counts; seeding them spares the first count a scan. Never fails open.
  seed_node_counts(s->manifest_, s->label_dict_, s->memtable_, *s->engine_);

  // The shared caches keep only objects the adopted manifest references.
  s->shared_cache_ = global_shared_cache();
  s->refresh_shared_cache_locked();
  // Node SSTs are read through snapshots of them from the start.
  s->shared_node_cache_ = global_node_cache();
  s->sst_reads_ = std::make_shared<SnapshotSstNodeReads>(ns, s->shared_cache_);
  return s;
}

namespace {

// Profile spans of the commit's phases (TAVRIN_PROFILE_DUMP).
constexpr std::string_view kCommitSortSpan = "WriterSession::commit_batch.sort";
constexpr std::string_view kCommitDeltasSpan = "WriterSession::commit_batch.deltas";
// Its steps: the batch's node writes read in key order, the label changes,
// the property index changes.
constexpr std::string_view kCommitDeltasWritesSpan = "WriterSession::commit_batch.deltas.writes";
constexpr std::string_view kCommitDeltasLabelsSpan = "WriterSession::commit_batch.deltas.labels";
constexpr std::string_view kCommitDeltasPropertiesSpan =
    "WriterSession::commit_batch.deltas.properties";
constexpr std::string_view kCommitEncodeSpan = "WriterSession::commit_batch.encode";
constexpr std::string_view kCommitWriteSpan = "WriterSession::commit_batch.write";
constexpr std::string_view kCommitApplySpan = "WriterSession::commit_batch.apply";
// The part of an apply built ahead that the commit still waits for once
// the batch is durable.
constexpr std::string_view kCommitApplyWaitSpan = "WriterSession::commit_batch.apply_wait";
// A batch is applied ahead only beside a memtable of at most 1/this of its
// size.
constexpr size_t kApplyAheadRatio = 4;
// Batches of at least this many writes stage their segment's put as the
// commit starts (SegmentAhead).
constexpr size_t kSegmentAheadMinWrites = size_t{1} << 14;
constexpr std::string_view kCommitEngineSpan = "WriterSession::commit_batch.engine";

}  // namespace

// ---- staging ----

uint64_t WriterSession::take_lsn() {
  std::lock_guard lock(mutex_);
  return lsns_.take();
}

uint32_t WriterSession::intern_label(std::string_view name) {
  std::lock_guard lock(mutex_);
  return label_dict_.intern(name);
}

StorageResult<void> WriterSession::stage(WalEntry entry) {
  std::lock_guard lock(mutex_);
  if (entry.key.is_node() && entry.value.is_upsert() &&
      !manifest_.manifest().text_indexes.empty()) {
    TRY_ASSIGN(NodeWriteRecord record, NodeWriteRecord::deserialize(entry.value.record().view()));
    TRY(check_staged_search_text(manifest_.manifest(), label_dict_, record.labels,
                                 record.properties));
  }
  return staged_.stage(std::move(entry));
}

StorageResult<uint64_t> WriterSession::upsert_node(std::optional<std::string_view> label,
                                                   const NodeId& id, const ValueMap& properties,
                                                   uint64_t schema_version) {
  std::lock_guard lock(mutex_);
  uint64_t lsn = lsns_.take();
  TRY(validate_storable(properties));
  NodeWriteRecord record;
  record.properties = properties;
  record.schema_version = schema_version;
  if (label) record.labels.push_back(label_dict_.intern(*label));
  TRY(check_staged_search_text(manifest_.manifest(), label_dict_, record.labels, properties));
  TRY(staged_.stage(encode_upsert(MemKey::node(id), record, lsn)));
  std::vector<std::string_view> labels;
  if (label) labels.push_back(*label);
  TRY(unique_index_->claim_node(id, labels, properties));
  return lsn;
}

StorageResult<uint64_t> WriterSession::upsert_edge(std::string_view edge_type, const NodeId& src,
                                                   const NodeId& dst, const ValueMap& properties,
                                                   uint64_t schema_version) {
  std::lock_guard lock(mutex_);
  uint64_t lsn = lsns_.take();
  TRY(validate_storable(properties));
  EdgeWriteRecord record;
  record.properties = properties;
  record.schema_version = schema_version;
  TRY(staged_.stage(encode_upsert(MemKey::edge(edge_type, src, dst), record, lsn)));
  return lsn;
}

StorageResult<uint64_t> WriterSession::tombstone_edge(std::string_view edge_type, const NodeId& src,
                                                      const NodeId& dst) {
  std::lock_guard lock(mutex_);
  uint64_t lsn = lsns_.take();
  TRY(staged_.stage(edge_tombstone_entry(std::string(edge_type), src, dst, lsn)));
  return lsn;
}

StorageResult<uint64_t> WriterSession::tombstone_node(const NodeId& id) {
  std::lock_guard lock(mutex_);
  uint64_t lsn = lsns_.take();
  TRY(staged_.stage(node_tombstone_entry(id, lsn)));
  TRY(unique_index_->release_node(id));
  return lsn;
}

StorageResult<void> WriterSession::rollback_staged() {
  std::lock_guard lock(mutex_);
  segment_stream_.reset();  // its file goes once its pieces in flight are written
  return tavrin::rollback_staged(staged_, *unique_index_);
}

WriterSession::StagedMark WriterSession::staged_mark() {
  std::lock_guard lock(mutex_);
  return StagedMark{staged_.size()};
}

StorageResult<void> WriterSession::rollback_to(StagedMark mark) {
  std::lock_guard lock(mutex_);
  if (mark.writes >= staged_.size()) return {};
  // The batch cannot be cut in place (its overlay, WAL records and the
  // claims' undo log all follow it), so it is emptied and the kept writes
  // are staged again as they were.
  std::vector<StagedOp> kept;
  kept.reserve(mark.writes);
  for (size_t i = 0; i < mark.writes; ++i) kept.push_back(staged_.staged_op(i));
  segment_stream_.reset();
  StorageResult<void> rolled = tavrin::rollback_staged(staged_, *unique_index_);
  for (StagedOp& op : kept) {
    const bool node = op.key.is_node();
    const NodeId id = node ? op.key.node_id() : NodeId();
    std::optional<NodeWriteRecord> record;
    if (node && op.value.is_upsert()) {
      auto decoded = NodeWriteRecord::deserialize(op.value.record().view());
      if (!decoded) {
        (void)tavrin::rollback_staged(staged_, *unique_index_);
        return std::unexpected(StorageError(std::move(decoded).error()));
      }
      record = std::move(*decoded);
    }
    auto staged = staged_.stage(WalEntry{std::move(op.key), std::move(op.value), op.lsn});
    if (!staged) {
      (void)tavrin::rollback_staged(staged_, *unique_index_);
      return staged;
    }
    if (!node) continue;
    if (!record) {
      TRY(unique_index_->release_node(id));
      continue;
    }
    std::vector<std::string_view> labels;
    for (uint32_t l : record->labels)
      if (auto name = label_dict_.name_of(l)) labels.push_back(*name);
    TRY(unique_index_->claim_node(id, labels, record->properties));
  }
  return rolled;
}

bool WriterSession::has_staged_node_writes() {
  std::lock_guard lock(mutex_);
  return staged_.has_node_writes();
}

StorageResult<WriterSession::StagedNode> WriterSession::staged_node(const NodeId& id) {
  std::lock_guard lock(mutex_);
  StagedNode out;
  if (!staged_.has_node_writes()) return out;
  const MemEntry* entry = staged_.overlay().lookup(MemKey::node(id));
  if (entry == nullptr) return out;
  if (entry->value.is_tombstone()) {
    out.state = StagedState::Tombstone;
    return out;
  }
  TRY_ASSIGN(NodeWriteRecord record, NodeWriteRecord::deserialize(entry->value.record().view()));
  TRY_ASSIGN(out.node, node_view_from_record(id, entry->lsn, std::move(record), label_dict_));
  out.state = StagedState::Upsert;
  return out;
}

WriterSession::StagedState WriterSession::staged_node_state(const NodeId& id) {
  std::lock_guard lock(mutex_);
  if (!staged_.has_node_writes()) return StagedState::Absent;
  const MemEntry* entry = staged_.overlay().lookup(MemKey::node(id));
  if (entry == nullptr) return StagedState::Absent;
  return entry->value.is_tombstone() ? StagedState::Tombstone : StagedState::Upsert;
}

StorageResult<WriterSession::StagedEdge> WriterSession::staged_edge(std::string_view edge_type,
                                                                    const NodeId& src,
                                                                    const NodeId& dst) {
  std::lock_guard lock(mutex_);
  StagedEdge out;
  if (staged_.empty()) return out;
  const MemEntry* entry = staged_.overlay().lookup(MemKey::edge(edge_type, src, dst));
  if (entry == nullptr) return out;
  if (entry->value.is_tombstone()) {
    out.state = StagedState::Tombstone;
    return out;
  }
  TRY_ASSIGN(EdgeWriteRecord record, EdgeWriteRecord::deserialize(entry->value.record().view()));
  out.properties = std::move(record.properties);
  out.state = StagedState::Upsert;
  return out;
}

StorageResult<void> WriterSession::stage_encoded(std::span<EncodedEntry> entries,
                                                 std::span<const std::string_view> labels,
                                                 std::span<const ValueMap> properties) {
  std::lock_guard lock(mutex_);
  staged_.expect_writes(entries.size());
  stream_segment_locked();
  std::vector<uint32_t> label_ids;
  for (std::string_view name : labels) {
    if (auto id = label_dict_.id_of(name)) label_ids.push_back(*id);
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint64_t lsn = lsns_.take();
    if (lsn != entries[i].entry.lsn) {
      return std::unexpected(StorageError::invariant(
          fill(kEncodedLsnMismatch, {dec(entries[i].entry.lsn), dec(lsn)})));
    }
    const bool claims = !properties.empty() && entries[i].entry.key.is_node();
    const NodeId id = entries[i].entry.key.node_id();
    if (claims) {
      TRY(check_staged_search_text(manifest_.manifest(), label_dict_, label_ids, properties[i]));
    }
    TRY(staged_.stage_in_place(entries[i]));
    if (claims) TRY(unique_index_->claim_node(id, labels, properties[i]));
  }
  return {};
}

void WriterSession::reserve_staged(uint64_t more) {
  std::lock_guard lock(mutex_);
  staged_.reserve(more);
}

// ---- unique constraints ----

StorageResult<std::optional<ClaimProbe>> WriterSession::check_unique_constraint(
    std::string_view label, std::span<const UniquePair> pairs, std::optional<NodeId> asking) {
  std::lock_guard lock(mutex_);
  SessionNodeReads reads(memtable_, &staged_.overlay(), label_dict_, manifest_, sst_reads_.get());
  return tavrin::check_unique_constraint(*unique_index_, reads, label, pairs, asking,
                                         staged_.has_node_writes());
}

StorageResult<std::vector<std::optional<NodeView>>> WriterSession::check_unique_constraints_batch(
    std::string_view label, std::string_view property, std::span<const std::string> values) {
  std::lock_guard lock(mutex_);
  // The lookup sees the committed state only; the staged batch is merged in
  // by the check itself.
  SessionNodeReads reads(memtable_, nullptr, label_dict_, manifest_, sst_reads_.get());
  return tavrin::check_unique_constraints_batch(*unique_index_, reads, staged_, label_dict_, label,
                                                property, values);
}

void WriterSession::set_sst_node_reads(std::shared_ptr<SstNodeReads> reads) {
  std::lock_guard lock(mutex_);
  sst_reads_ = std::move(reads);
}

std::shared_ptr<UniqueIndex> WriterSession::unique_index() { return unique_index_; }

// ---- commit ----

Manifest WriterSession::prepare_commit_manifest(uint64_t seq, uint64_t last_lsn,
                                                uint64_t digest) const {
  Manifest next = next_manifest_version(manifest_.manifest(), identity_.writer_id);
  next.label_dict = label_dict_;
  next.wal_segments.push_back(
      WalSegmentDescriptor{seq, wal_segment_path(ns_.location, seq).str(), last_lsn, digest});
  return next;
}

StorageResult<std::optional<CommitReceipt>> WriterSession::commit_batch() {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(StorageError::precondition(std::string(kSessionPoisoned)));
  if (staged_.empty()) return std::optional<CommitReceipt>();
  TRY_ASSIGN(CommitReceipt receipt, commit_locked());
  return std::optional<CommitReceipt>(receipt);
}

// What one publication attempt may have left in the store, for its
// clean-up: only what its own put surely created may be deleted again.
enum class SegmentPut : uint8_t { NotTried, Written, Collision, Refused, Unknown };

struct WriterSession::OwnWrites {
  uint64_t version = 0;
  ObjectPath body_key;
  std::string body_bytes;
  BodyPut body = BodyPut::NotCreated;
  bool has_segment = false;
  ObjectPath segment_key;
  SharedBytes segment_bytes;
  SegmentPut segment = SegmentPut::NotTried;
};

namespace {

// The store says the failed put left its key as it was.
bool store_placed_nothing(const StorageError& e) {
  return e.object_store() && e.object_store()->placed_nothing;
}

SegmentPut segment_outcome(const StorageResult<void>& put) {
  if (put) return SegmentPut::Written;
  if (put.error().kind() == StorageErrorKind::Precondition) return SegmentPut::Collision;
  return store_placed_nothing(put.error()) ? SegmentPut::Refused : SegmentPut::Unknown;
}

// A swing failure that created nothing: the pointer was never attempted,
// or the store refused it.
bool swing_wrote_nothing(const StorageError& e) {
  return e.kind() == StorageErrorKind::Invariant || e.kind() == StorageErrorKind::Json ||
         store_placed_nothing(e);
}

bool lost_to_another_writer(const StorageError& e) {
  return e.kind() == StorageErrorKind::ManifestCommitCas || e.kind() == StorageErrorKind::Fenced;
}

// The store placed the object but could not make it durable: reading it
// back would wrongly settle the write as done.
bool placed_not_durable(const StorageError& e) {
  return e.object_store() && e.object_store()->placed_not_durable;
}

}  // namespace

// Deletes what this attempt's own puts created, the body first (without it
// no repair can adopt the segment), each only while it still holds the
// bytes written: a repair may have deleted it meanwhile and another writer
// taken the key. A write whose outcome is unknown may still land; it is
// left for the repair on reopen and poisons the session. Returns the error
// the caller reports: `cause` when nothing poisoned, else the poisoning
// Precondition (a failed delete first, it also stops the clean-up).
StorageError WriterSession::release_own_writes(const StorageError& cause, const OwnWrites& w) {
  std::optional<StorageError> unsettled;
  auto release = [&](const ObjectPath& key, std::string_view bytes, bool created,
                     bool unknown) -> std::optional<StorageError> {
    if (unknown) {
      poisoned_ = true;
      if (!unsettled) {
        unsettled =
            StorageError::precondition(fill(kOwnWriteUnknown, {cause.to_string(), key.str()}));
      }
      return std::nullopt;
    }
    if (!created) return std::nullopt;
    auto failed = [&](const ObjectStoreError& e) {
      poisoned_ = true;
      return StorageError::precondition(
          fill(kCleanupFailed, {cause.to_string(), key.str(), StorageError(e).to_string()}));
    };
    auto got = ns_.objects().get(key);
    if (!got) {
      if (got.error().kind == ObjectStoreErrorKind::NotFound) return std::nullopt;
      return failed(got.error());
    }
    if (got->bytes.view() != bytes) return std::nullopt;  // no longer what we wrote
    auto removed = ns_.objects().remove(key);
    if (removed || removed.error().kind == ObjectStoreErrorKind::NotFound) return std::nullopt;
    return failed(removed.error());
  };
  if (w.body == BodyPut::Created) {
    // A body that a pointer names is no longer ours to delete: a repair on
    // another writer's open may have completed it.
    const ObjectPath pointer_key = manifest_pointer_path(ns_.location, w.version);
    auto head = ns_.objects().head(pointer_key);
    if (head) return poison_unsettled(cause);
    if (head.error().kind != ObjectStoreErrorKind::NotFound) {
      poisoned_ = true;
      return StorageError::precondition(
          fill(kCleanupFailed,
               {cause.to_string(), pointer_key.str(), StorageError(head.error()).to_string()}));
    }
  }
  if (auto e = release(w.body_key, w.body_bytes, w.body == BodyPut::Created,
                       w.body == BodyPut::Unknown)) {
    return *e;
  }
  if (w.has_segment) {
    if (auto e = release(w.segment_key, w.segment_bytes.view(), w.segment == SegmentPut::Written,
                         w.segment == SegmentPut::Unknown)) {
      return *e;
    }
  }
  return unsettled ? *unsettled : cause;
}

// The outcome of `cause` cannot be settled now: poison, delete nothing.
StorageError WriterSession::poison_unsettled(const StorageError& cause) {
  poisoned_ = true;
  auto cur = read_current_manifest(ns_);
  if (!cur) {
    return StorageError::precondition(
        fill(kOutcomeUnreadable, {cause.to_string(), cur.error().to_string()}));
  }
  return StorageError::precondition(
      fill(kOutcomeUnknown, {cause.to_string(), dec(cur->manifest().version)}));
}

// Settles a failed pointer swing by reading pointer `w.version` back:
//  - the store placed the pointer but could not make it durable: readers may
//    see the version, a crash may lose it; nothing is deleted and the
//    session is poisoned;
//  - this publication's own version there (pointer, body and session agree
//    on the epoch, the body is ours): durable, whatever the swing said;
//  - no pointer: the failed request may still create it; nothing is
//    deleted and the session is poisoned;
//  - another publication's pointer: ours can never be created. When that
//    pointer names our own body under another epoch the body must stay and
//    the session is poisoned as fenced; otherwise our segment is released
//    and the loss reported.
StorageResult<ManifestView> WriterSession::settle_swing_failure(
    const StorageError& swing_error, const OwnWrites& w,
    const std::function<bool(const Manifest&)>& is_own) {
  if (placed_not_durable(swing_error)) return std::unexpected(poison_unsettled(swing_error));
  auto owner = check_version_owner(ns_, identity_, w.version, is_own);
  if (!owner) {
    poisoned_ = true;
    return std::unexpected(StorageError::precondition(
        fill(kOutcomeUnreadable, {swing_error.to_string(), owner.error().to_string()})));
  }
  if (owner->holder == VersionHolder::Publisher) return std::move(*owner->view);
  if (owner->holder == VersionHolder::Absent) {
    return std::unexpected(poison_unsettled(swing_error));
  }
  const ManifestPointer& theirs = *owner->pointer;
  if (w.body != BodyPut::NotCreated) {
    auto got = ns_.objects().get(w.body_key);
    if (!got && got.error().kind != ObjectStoreErrorKind::NotFound) {
      poisoned_ = true;
      return std::unexpected(StorageError::precondition(fill(
          kOutcomeUnreadable, {swing_error.to_string(), StorageError(got.error()).to_string()})));
    }
    if (got && got->bytes.view() == w.body_bytes) {
      poisoned_ = true;
      return std::unexpected(StorageError::fenced(identity_.epoch, theirs.epoch));
    }
  }
  StorageError lost = swing_error;
  bool newer_epoch = false;
  if (!lost_to_another_writer(swing_error)) {
    lost = StorageError::manifest_commit_cas(w.version - 1, w.version);
    if (auto cur = read_current_manifest(ns_); cur && cur->manifest().epoch > identity_.epoch) {
      lost = StorageError::fenced(identity_.epoch, cur->manifest().epoch);
      newer_epoch = true;
    }
  }
  // Our body is not at the key: nothing there is ours to delete.
  OwnWrites segment_only = w;
  segment_only.body = BodyPut::NotCreated;
  StorageError out = release_own_writes(lost, segment_only);
  if (newer_epoch) poisoned_ = true;
  return std::unexpected(out);
}

// The put of a large batch's segment, staged on the pool as the commit
// starts: the local store writes the file out and starts its writeback
// while the batch is sorted, its deltas taken and its memtable built. The
// object appears only when the attempt completes it beside the manifest
// body, as a put staged there would; dropped, it leaves nothing behind.
struct WriterSession::SegmentAhead {
  uint64_t seq = 0;
  TaskFuture<StoreResult<std::unique_ptr<PreparedPut>>> staged;

  SegmentAhead() = default;
  SegmentAhead(const SegmentAhead&) = delete;
  SegmentAhead& operator=(const SegmentAhead&) = delete;
  // A put staged and not taken goes here, before the commit returns: left
  // in the task's result, it would go (with its temporary file) whenever
  // the pool lets go of the task.
  ~SegmentAhead() {
    if (!staged.valid()) return;
    try {
      (void)staged.get();
    } catch (...) {
      // The task failed: it staged nothing.
    }
  }
};

// A segment written out to the store while its batch is staged: the put of
// the segment at `seq` of the batch framed in `identity`.
struct WriterSession::SegmentStream {
  uint64_t seq = 0;
  const void* identity = nullptr;
  std::unique_ptr<PieceWisePut> put;
};

void WriterSession::stream_segment_locked() {
  const void* identity = staged_.segment_identity();
  if (!identity || !staged_.empty() || (segment_stream_ && segment_stream_->identity == identity))
    return;
  auto put =
      ns_.objects().begin_put(wal_segment_path(ns_.location, next_wal_seq_), PutOptions::create());
  if (!put) return;  // the commit puts the segment whole
  auto stream =
      std::make_shared<SegmentStream>(SegmentStream{next_wal_seq_, identity, std::move(*put)});
  // The pieces reach the file only while the session holds the stream: a
  // batch rolled back, or a commit that took the stream, lets its file go
  // once the pieces in flight are written.
  const bool taken = staged_.write_segment_ahead(
      [weak = std::weak_ptr<SegmentStream>(stream)](uint64_t at, ByteView bytes) {
        if (auto s = weak.lock()) s->put->write_at(at, bytes);
      });
  if (taken) segment_stream_ = std::move(stream);
}

// One write attempt at `seq`: segment and body (concurrently, or body then
// segment), then the swing. nullopt when the segment key holds another
// object (the collision), after releasing what this attempt wrote. The
// segment's put staged `ahead` is taken when it is for `seq`.
StorageResult<std::optional<ManifestView>> WriterSession::attempt_locked(uint64_t seq,
                                                                         bool concurrent,
                                                                         bool& collided,
                                                                         SegmentAhead* ahead) {
  collided = false;
  std::optional<ProfileSpan> encode_span(std::in_place, kCommitEncodeSpan);
  TRY_ASSIGN(SharedBytes bytes, staged_.segment());
  const uint64_t digest = staged_.segment_digest(bytes);
  encode_span.reset();
  ProfileSpan write_span(kCommitWriteSpan);
  Manifest next = prepare_commit_manifest(seq, staged_.last_lsn(), digest);

  OwnWrites w;
  w.version = next.version;
  w.body_key = manifest_body_path(ns_.location, w.version);
  TRY_ASSIGN(w.body_bytes, Manifest::to_json(next));
  w.has_segment = true;
  w.segment_key = wal_segment_path(ns_.location, seq);
  w.segment_bytes = bytes;

  StorageResult<void> seg_result;
  BodyWrite body;
  std::optional<StorageResult<StagedPointer>> staged;
  if (concurrent) {
    // All three objects are staged first; the segment and the body then
    // complete together (the store may sync them at once and place both
    // before it syncs their directories), and the pointer, whose bytes were
    // written beside theirs, only has its creation left.
    auto seg_staged = ahead && ahead->seq == seq && ahead->staged.valid()
                          ? ahead->staged.get()
                          : ns_.objects().prepare_put(w.segment_key, bytes, PutOptions::create());
    auto body_staged = stage_manifest_body(ns_, identity_, manifest_, next);
    staged = stage_manifest_pointer(ns_, next);
    std::vector<PreparedPut*> group;
    if (seg_staged) group.push_back(seg_staged->get());
    if (body_staged) group.push_back(body_staged->put.get());
    std::vector<StoreResult<PutResult>> done = ns_.objects().complete_puts(group);
    size_t at = 0;
    if (seg_staged) {
      seg_result = segment_put_result(done[at++], seq);
      w.segment = segment_outcome(seg_result);
    } else {
      seg_result = std::unexpected(StorageError(seg_staged.error()));  // never attempted
    }
    body = body_staged ? settle_manifest_body(ns_, identity_, manifest_, next, *body_staged,
                                              std::move(done[at]))
                       : BodyWrite{std::unexpected(body_staged.error()), BodyPut::NotCreated};
  } else {
    body = write_manifest_body_tracked(ns_, identity_, manifest_, next);
    if (body.result) {
      seg_result = put_segment_bytes(ns_, seq, bytes);
      w.segment = segment_outcome(seg_result);
    }
  }
  w.body = body.put;

  if (w.segment == SegmentPut::Collision) {
    StorageError after = release_own_writes(seg_result.error(), w);
    if (poisoned_) return std::unexpected(after);
    collided = true;
    return std::optional<ManifestView>();
  }
  if (w.segment == SegmentPut::Unknown || !seg_result) {
    return std::unexpected(release_own_writes(seg_result.error(), w));
  }
  if (!body.result) return std::unexpected(release_own_writes(body.result.error(), w));
  // A pointer that could not be staged was never attempted.
  if (staged && !*staged) return std::unexpected(release_own_writes(staged->error(), w));

  auto swung =
      staged ? swing_manifest_pointer(ns_, identity_, manifest_, std::move(next), *body.result,
                                      **staged)
             : swing_manifest_pointer(ns_, identity_, manifest_, std::move(next), *body.result);
  if (swung) return std::optional<ManifestView>(std::move(*swung));
  if (swing_wrote_nothing(swung.error())) {
    return std::unexpected(release_own_writes(swung.error(), w));
  }
  // Ours when the version lists this commit's segment (seq and digest).
  auto lists_segment = [seq, digest](const Manifest& m) {
    return std::any_of(m.wal_segments.begin(), m.wal_segments.end(),
                       [&](const WalSegmentDescriptor& d) {
                         return d.seq == seq && d.xxh3 == std::optional<uint64_t>(digest);
                       });
  };
  TRY_ASSIGN(ManifestView resolved, settle_swing_failure(swung.error(), w, lists_segment));
  return std::optional<ManifestView>(std::move(resolved));
}

StorageResult<CommitReceipt> WriterSession::commit_locked() {
  // Cache deltas come from the state before the batch, so they are taken
  // before anything is written; they never fail the commit.
  const bool node_writes = staged_.has_node_writes();
  // The segment's digest needs none of the steps before the write: it is
  // taken on the pool meanwhile.
  staged_.digest_segment_ahead();
  SegmentAhead ahead;
  // A segment written out while the batch was staged only has its header
  // and its last bytes left to write (a collided or failed commit drops it;
  // a later one puts the segment whole).
  std::shared_ptr<SegmentStream> stream = std::exchange(segment_stream_, nullptr);
  if (stream && (!staged_.segment_framed() || stream->identity != staged_.segment_identity() ||
                 stream->seq != next_wal_seq_)) {
    stream.reset();
  }
  if (stream) {
    if (auto bytes = staged_.segment()) {
      ahead.seq = stream->seq;
      ahead.staged = global_worker_pool().submit(
          [this, stream, bytes = *bytes,
           sent = staged_.segment_ahead()]() -> StoreResult<std::unique_ptr<PreparedPut>> {
            const auto [begin, end] = sent;
            stream->put->write_at(0, ByteView(bytes.data(), begin));
            stream->put->write_at(end, ByteView(bytes.data() + end, bytes.size() - end));
            auto prepared = stream->put->prepare(bytes.size());
            if (prepared) return prepared;
            // The file written ahead failed: the segment is put whole.
            return ns_.objects().prepare_put(wal_segment_path(ns_.location, stream->seq), bytes,
                                             PutOptions::create());
          });
    }
  } else if (staged_.segment_framed() && staged_.size() >= kSegmentAheadMinWrites) {
    if (auto bytes = staged_.segment()) {
      ahead.seq = next_wal_seq_;
      ahead.staged = global_worker_pool().submit([this, seq = ahead.seq, bytes = *bytes] {
        return ns_.objects().prepare_put(wal_segment_path(ns_.location, seq), bytes,
                                         PutOptions::create());
      });
    }
  }
  {
    // The batch in key order, for the deltas and the apply.
    ProfileSpan span(kCommitSortSpan);
    (void)staged_.key_order();
  }
  // A batch framed in place is applied ahead, on the pool, while the deltas
  // are taken and the segment is encoded and written: the new memtable is
  // built beside the working one and adopted only once the commit is
  // durable, so a failed commit just drops it. It starts once the deltas
  // have the node writes (the build lets go of the sorted keys they are read
  // from as it passes them); what the deltas read after that, the working
  // memtable among it, the build only reads too. Not beside a memtable that
  // is large for the batch: the leaves the batch touches would be held
  // twice meanwhile. Declared first, so that an early return waits for the
  // build before the table it fills goes.
  std::optional<Memtable> applied;
  TaskFuture<void> applying;
  auto apply_ahead = [&] {
    if (!staged_.applies_ahead() || memtable_.len() > staged_.size() / kApplyAheadRatio) return;
    staged_.release_staging_order();
    applying = global_worker_pool().submit([this, &applied] {
      ProfileSpan span(kCommitApplySpan);
      applied.emplace(staged_.applied_to(memtable_));
    });
  };
  std::optional<std::vector<NodeLabelChange>> label_changes;
  std::optional<PropertyDelta> property_delta;
  if (node_writes) {
    ProfileSpan span(kCommitDeltasSpan);
    // The batch in key order, read in place: no overlay table is built for it.
    StagedNodeWrites nodes;
    {
      ProfileSpan step(kCommitDeltasWritesSpan);
      nodes = staged_node_writes(staged_);
    }
    apply_ahead();
    CommitDeltaInputs in{memtable_, nodes, label_dict_, manifest_, sst_reads_.get()};
    {
      ProfileSpan step(kCommitDeltasLabelsSpan);
      label_changes = commit_label_changes(in, *engine_);
    }
    ProfileSpan step(kCommitDeltasPropertiesSpan);
    property_delta = commit_property_delta(in, *engine_);
  } else {
    apply_ahead();
  }
  // A write query that was cancelled or ran out of time commits nothing.
  TRY(check_query_limits());
  const uint64_t first_seq = next_wal_seq_;
  const uint64_t last_lsn = staged_.last_lsn();
  const uint64_t entry_count = staged_.size();
  uint64_t seq = first_seq;
  bool collided = false;
  TRY_ASSIGN(std::optional<ManifestView> view, attempt_locked(seq, true, collided, &ahead));
  if (collided) {
    // The first attempt released what it wrote, so stopping here leaves
    // nothing new behind.
    TRY(check_query_limits());
    // Another batch holds the number: take the next free one, once. Another
    // writer is evidently at work in the namespace, so any failure of this
    // one retry ends the session (next_wal_seq_ has not moved).
    TRY_ASSIGN(std::vector<WalListing> listed, list_wal_segments(ns_));
    // Past the number that collided as well: an entry the listing does not
    // show (a directory or link planted under a segment's name) would
    // otherwise be chosen again, and stop every commit of every session.
    const uint64_t taken = std::max(listed.empty() ? first_seq : listed.back().seq, seq);
    // Nothing follows the last number: a retry could only collide again and
    // blame a writer that does not exist. Nothing of this attempt is left.
    if (taken == kMaxU64) {
      return std::unexpected(StorageError::precondition(fill(kWalSeqExhausted, {dec(taken)})));
    }
    seq = taken + 1;
    auto retried = attempt_locked(seq, false, collided);
    if (!retried || collided) {
      poisoned_ = true;
      if (!retried) return std::unexpected(retried.error());
      return std::unexpected(StorageError::precondition(fill(kWalSegmentExists, {dec(seq)})));
    }
    view = std::move(*retried);
  }
  if (!view) return std::unexpected(StorageError::invariant("commit attempt ended without a view"));

  if (applying.valid()) {
    {
      ProfileSpan span(kCommitApplyWaitSpan);
      applying.get();
    }
    memtable_ = std::move(*applied);
    staged_.clear();
  } else {
    // Our own reference to the published view would make the apply copy
    // every node it touches; snapshots that hold the view keep it intact.
    read_view_.reset();
    ProfileSpan span(kCommitApplySpan);
    staged_.apply_to(memtable_);
  }
  next_wal_seq_ = saturating_inc(seq);
  manifest_ = std::move(*view);
  // The caches move to the batch's state before readers can see it.
  if (node_writes) {
    ProfileSpan span(kCommitEngineSpan);
    engine_->apply_commit(label_changes, property_delta);
  }
  read_view_ = publish(memtable_);
  // The batch is durable: its claims become committed ones. A lock error
  // here must not report a durable commit as failed; the poisoned index
  // reports itself on its next use.
  (void)unique_index_->commit_staged();
  if (commits_since_snapshot_ != kMaxU64) ++commits_since_snapshot_;
  maybe_write_snapshot();
  return CommitReceipt{seq, last_lsn, entry_count, manifest_.manifest().version};
}

void WriterSession::maybe_write_snapshot() {
  if (options_.snapshot_every == 0 || commits_since_snapshot_ < options_.snapshot_every) return;
  auto encoded = encode_memtable_snapshot(memtable_, bound_segments(manifest_.manifest()));
  if (!encoded) return;
  if (write_memtable_snapshot(ns_.objects(), ns_.location, std::move(*encoded))) {
    commits_since_snapshot_ = 0;
  }
}

// ---- maintenance ----

// Publishes `next`, built on the adopted manifest, with a commit's outcome
// resolution: a body put that may still land poisons the session, and a
// failed pointer swing is settled by reading the version back (ours when it
// carries this publication's writer, epoch and creation time).
StorageResult<ManifestView> WriterSession::publish_locked(Manifest next) {
  OwnWrites w;
  w.version = next.version;
  w.body_key = manifest_body_path(ns_.location, next.version);
  TRY_ASSIGN(w.body_bytes, Manifest::to_json(next));
  BodyWrite body = write_manifest_body_tracked(ns_, identity_, manifest_, next);
  w.body = body.put;
  if (!body.result) return std::unexpected(release_own_writes(body.result.error(), w));
  const UtcTimestamp created_at = next.created_at;
  auto swung = swing_manifest_pointer(ns_, identity_, manifest_, std::move(next), *body.result);
  if (swung) return std::move(*swung);
  if (swing_wrote_nothing(swung.error())) {
    return std::unexpected(release_own_writes(swung.error(), w));
  }
  return settle_swing_failure(swung.error(), w,
                              [&](const Manifest& m) { return m.created_at == created_at; });
}

StorageResult<uint64_t> WriterSession::publish_manifest_update(const ManifestUpdate& update) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(StorageError::precondition(std::string(kSessionPoisoned)));
  // The label dictionary stays the adopted manifest's: labels interned by
  // staged writes are published by the commit that makes them durable.
  Manifest next = next_manifest_version(manifest_.manifest(), identity_.writer_id);
  TRY(update(next));
  // A search state built for an index definition or filter schema that no
  // longer holds would fail validation and so stop every later flush; it
  // goes with this version, its objects left to the orphan sweep.
  retire_stale_search_builds(next);
  TRY_ASSIGN(ManifestView view, publish_locked(std::move(next)));
  manifest_ = std::move(view);
  read_view_ = publish(memtable_);
  // The schema may have changed what the cached values and the constraints
  // mean.
  engine_->invalidate_caches();
  (void)unique_index_->reset();  // fails only when poisoned, which its next use reports
  refresh_shared_cache_locked();
  return manifest_.manifest().version;
}

StorageResult<uint64_t> WriterSession::publish_manifest_update(Schema schema) {
  return publish_manifest_update([&schema](Manifest& next) -> StorageResult<void> {
    next.schema = std::move(schema);
    return {};
  });
}

StorageResult<void> WriterSession::check_not_fenced() {
  std::lock_guard lock(mutex_);
  return check_not_fenced_locked();
}

StorageResult<void> WriterSession::check_not_fenced_locked() {
  TRY_ASSIGN(ManifestView current, read_current_manifest(ns_));
  if (current.manifest().epoch > identity_.epoch)
    return std::unexpected(StorageError::fenced(identity_.epoch, current.manifest().epoch));
  return {};
}

void WriterSession::refresh_read_view() {
  std::lock_guard lock(mutex_);
  read_view_ = publish(memtable_);
}

StorageResult<std::optional<uint64_t>> WriterSession::flush(MemtableFlusher& flusher) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(StorageError::precondition(std::string(kSessionPoisoned)));
  if (!staged_.empty()) TRY(commit_locked());
  if (memtable_.empty()) {
    // Nothing to publish, so no publication meets the fence: a fenced
    // session must hear it here rather than be told that all is flushed.
    TRY(check_not_fenced_locked());
    // Nothing to write, but the session still ends where a flush leaves it.
    read_view_ = publish(memtable_);
    engine_->reset_memtable_property_index();
    (void)unique_index_->drop_incomplete();  // fails only when poisoned, which its next use reports
    return std::optional<uint64_t>();
  }
  ReadView table = publish(memtable_);
  TRY_ASSIGN(ManifestUpdate update, flusher.write_ssts(*table, manifest_));
  Manifest next = next_manifest_version(manifest_.manifest(), identity_.writer_id);
  next.label_dict = label_dict_;
  TRY(update(next));
  TRY_ASSIGN(ManifestView view, publish_locked(std::move(next)));
  manifest_ = std::move(view);
  memtable_.clear();
  read_view_ = publish(memtable_);
  engine_->reset_memtable_property_index();
  refresh_shared_cache_locked();
  // Incomplete tables answered from memtable rows that now live in SSTs.
  (void)unique_index_->drop_incomplete();  // fails only when poisoned, which its next use reports
  return std::optional<uint64_t>(manifest_.manifest().version);
}

StorageResult<std::optional<uint64_t>> WriterSession::flush() {
  // ns_ and identity_ are fixed after open: no lock needed to read them.
  auto flushed = flush(*make_default_memtable_flusher(ns_, identity_));
  // The table's leaves (unless a snapshot still holds them) and the SST
  // builds' buffers are free once the flusher goes; the allocator would
  // keep their pages, and the next load, whose large buffers are mapped
  // afresh, would stand beside them.
  if (flushed && *flushed) give_freed_heap_back();
  return flushed;
}

StorageResult<CompactionInstallResult> WriterSession::install_compaction(
    PreparedCompaction& prepared) {
  std::lock_guard lock(mutex_);
  // A poisoned session's manifest may be behind an unsettled commit.
  if (poisoned_) return std::unexpected(StorageError::precondition(std::string(kSessionPoisoned)));
  auto installed = prepared.install(ns_, identity_, manifest_);
  if (!installed) {
    // Only a store failure can hide a publication that took effect; the
    // version the install would have taken tells.
    if (installed.error().kind() != StorageErrorKind::ObjectStore) {
      return std::unexpected(installed.error());
    }
    // Visible but perhaps not durable: adopting it could let the sources'
    // deletion outlive a version that a crash then loses.
    if (placed_not_durable(installed.error())) {
      return std::unexpected(poison_unsettled(installed.error()));
    }
    auto owner = check_version_owner(ns_, identity_, manifest_.manifest().version + 1,
                                     [](const Manifest&) { return true; });
    if (!owner) {
      poisoned_ = true;
      return std::unexpected(StorageError::precondition(
          fill(kOutcomeUnreadable, {installed.error().to_string(), owner.error().to_string()})));
    }
    if (owner->holder == VersionHolder::Other) return std::unexpected(installed.error());
    if (owner->holder == VersionHolder::Absent) {
      return std::unexpected(poison_unsettled(installed.error()));
    }
    // Published after all; the install's figures went with its result.
    installed = CompactionInstallResult{std::move(*owner->view), {}};
  }
  CompactionInstallResult result = std::move(*installed);
  uint64_t got = result.manifest.manifest().version;
  uint64_t have = manifest_.manifest().version;
  if (got <= have) {
    return std::unexpected(
        StorageError::invariant(fill(kCompactionNotNewer, {dec(got), dec(have)})));
  }
  manifest_ = result.manifest;
  refresh_shared_cache_locked();
  return result;
}

std::vector<std::string> WriterSession::known_edge_types() {
  std::lock_guard lock(mutex_);
  const Manifest& m = manifest_.manifest();
  std::set<std::string, std::less<>> names;
  for (const auto& [name, def] : m.schema.edge_types) names.insert(name);
  for (auto& name : memtable_.edge_types()) names.insert(std::move(name));
  for (auto& name : staged_.overlay().edge_types()) names.insert(std::move(name));
  for (const auto& d : m.ssts) {
    if (d.kind == SstKind::EdgesFwd || d.kind == SstKind::EdgesInv) names.insert(d.scope);
  }
  return std::vector<std::string>(names.begin(), names.end());
}

uint64_t WriterSession::l0_depth() {
  std::lock_guard lock(mutex_);
  // The deepest stack of level-0 SSTs that one read of a (kind, scope) meets.
  std::map<std::pair<SstKind, std::string_view>, uint64_t> groups;
  uint64_t depth = 0;
  for (const auto& d : manifest_.manifest().ssts) {
    if (d.level != 0) continue;
    depth = std::max(depth, ++groups[{d.kind, d.scope}]);
  }
  return depth;
}

// ---- engine caches ----

void WriterSession::refresh_shared_cache_locked() {
  if (!shared_cache_) return;
  std::vector<SstReferencedPaths> paths;
  for (const auto& d : manifest_.manifest().ssts) {
    SstReferencedPaths p;
    p.path = d.path;
    if (d.bloom) p.bloom = d.bloom->path;
    for (const auto& u : d.unique_property_indices) p.unique_property_indices.push_back(u.path);
    for (const auto& e : d.equality_property_indices) p.equality_property_indices.push_back(e.path);
    if (d.label_index) p.label_index = d.label_index->path;
    if (d.node_locator) p.node_locator = d.node_locator->path;
    paths.push_back(std::move(p));
  }
  shared_cache_->refresh_namespace(namespace_path(ns_.location).str(), paths);
}

CachePin WriterSession::pin_caches(bool with_staged) {
  std::lock_guard lock(mutex_);
  return engine_->pin_for_snapshot(with_staged && !staged_.empty());
}

std::shared_ptr<EngineState> WriterSession::engine() { return engine_; }

void WriterSession::set_shared_cache(std::shared_ptr<SharedCache> cache) {
  std::lock_guard lock(mutex_);
  shared_cache_ = std::move(cache);
  refresh_shared_cache_locked();
}

// ---- snapshots ----

SnapshotSources WriterSession::committed_sources_locked() {
  if (!read_view_) read_view_ = publish(memtable_);
  SnapshotSources src(ns_, manifest_, manifest_.manifest().label_dict, read_view_);
  src.pin = engine_->pin_for_snapshot(false);
  src.shared_caches = shared_cache_;
  src.shared_node_cache = shared_node_cache_;
  src.adjacency = AdjacencyCache::global();
  return src;
}

std::shared_ptr<Snapshot> WriterSession::snapshot() {
  std::lock_guard lock(mutex_);
  return Snapshot::create(committed_sources_locked());
}

std::shared_ptr<Snapshot> WriterSession::snapshot_with_caches(std::shared_ptr<SharedCache> caches) {
  std::lock_guard lock(mutex_);
  SnapshotSources src = committed_sources_locked();
  src.shared_caches = std::move(caches);
  return Snapshot::create(std::move(src));
}

std::shared_ptr<Snapshot> WriterSession::snapshot_with_staged() {
  std::lock_guard lock(mutex_);
  if (staged_.empty()) return Snapshot::create(committed_sources_locked());
  if (!read_view_) read_view_ = publish(memtable_);
  SnapshotSources src(ns_, manifest_, label_dict_, read_view_, publish(staged_.overlay()));
  if (staged_.has_node_writes()) src.unique_index = unique_index_;
  src.shared_caches = shared_cache_;
  src.adjacency = AdjacencyCache::global();
  return Snapshot::create(std::move(src));
}

std::shared_ptr<Snapshot> WriterSession::snapshot_at(ManifestView manifest, ReadView memtable) {
  std::lock_guard lock(mutex_);
  SnapshotSources src(ns_, std::move(manifest), std::nullopt, std::move(memtable));
  src.shared_caches = shared_cache_;
  return Snapshot::create(std::move(src));
}

void WriterSession::set_shared_node_cache(std::shared_ptr<NodeCache> cache) {
  std::lock_guard lock(mutex_);
  shared_node_cache_ = std::move(cache);
}

// ---- state ----

ReadView WriterSession::read_view() {
  std::lock_guard lock(mutex_);
  return read_view_;
}
ReadView WriterSession::staged_view() {
  std::lock_guard lock(mutex_);
  return publish(staged_.overlay());
}
ManifestView WriterSession::manifest() {
  std::lock_guard lock(mutex_);
  return manifest_;
}
uint64_t WriterSession::next_lsn() {
  std::lock_guard lock(mutex_);
  return lsns_.next();
}
uint64_t WriterSession::next_wal_seq() {
  std::lock_guard lock(mutex_);
  return next_wal_seq_;
}
WriterIdentity WriterSession::identity() { return identity_; }
bool WriterSession::poisoned() {
  std::lock_guard lock(mutex_);
  return poisoned_;
}
size_t WriterSession::staged_count() {
  std::lock_guard lock(mutex_);
  return staged_.size();
}
LabelDict WriterSession::label_dict() {
  std::lock_guard lock(mutex_);
  return label_dict_;
}
RecoveryStats WriterSession::recovery_stats() { return recovery_; }
uint64_t WriterSession::commits_since_snapshot() {
  std::lock_guard lock(mutex_);
  return commits_since_snapshot_;
}

}  // namespace tavrin
