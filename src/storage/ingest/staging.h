// The staged batch of a writer session: the writes staged since the last
// commit, kept three ways in step: the encoded WAL records the commit will
// write, the staged operations the commit will apply to the memtable, and the
// staged overlay (a Memtable of the latest staged write per key) that
// snapshots with staged writes and the unique checks read. Also the LSN
// counter that numbers writes.
//
// Not synchronised: the writer session uses it with exclusive access (also
// overlay(), which updates the overlay behind a const interface).
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "core/shared_bytes.h"
#include "core/write_record.h"
#include "storage/memtable/memtable.h"
#include "storage/storage_error.h"
#include "storage/wal/wal_entry.h"
#include "storage/wal/wal_segment.h"

namespace tavrin {

// Hands out LSNs: each take() returns the next one; at 2^64-1 it saturates
// and every later take() returns 2^64-1 too. An LSN taken by a write that
// fails later is not given out again.
class LsnCounter {
 public:
  explicit LsnCounter(uint64_t next = 1) : next_(next) {}

  uint64_t take() {
    uint64_t lsn = next_;
    if (next_ != std::numeric_limits<uint64_t>::max()) ++next_;
    return lsn;
  }
  uint64_t next() const { return next_; }

 private:
  uint64_t next_;
};

// One staged write for the memtable: key, LSN, and the value whose record
// bytes are shared with the staged overlay.
struct StagedOp {
  MemKey key;
  uint64_t lsn = 0;
  WriteValue value;

  bool operator==(const StagedOp&) const = default;
};

// A staged node write as the commit's deltas read it, borrowed from the
// staged batch (or an overlay table) and valid while that is unchanged.
// Storage for a list whose resize() writes nothing: every new element is
// constructed in place by whoever fills the list (placement new), so that a
// large list filled on the pool is first touched there, side by side, not
// written by one thread first. Only for trivially destructible elements.
template <class T>
struct UnfilledAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnfilledAllocator<U>;
  };
  UnfilledAllocator() = default;
  template <class U>
  UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
  template <class U>
  void construct(U*) noexcept {
    static_assert(std::is_trivially_destructible_v<U>);
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

struct StagedNodeWrite {
  NodeId id;
  bool tombstone = true;
  uint32_t label_hint = kLabelsUnread;  // WriteValue::label_hint
  std::string_view record;              // an upsert's record bytes
};
using StagedNodeWrites = std::vector<StagedNodeWrite, UnfilledAllocator<StagedNodeWrite>>;
// Positions of staged writes in key order, written on the pool.
using KeyOrder = std::vector<uint32_t, UnfilledAllocator<uint32_t>>;

// One staged write as the WAL segment stores it: the encoded WalEntry (its
// own buffer) and its LSN; the segment's own record type, so the commit
// frames the staged records without copying the list.
using PendingWalRecord = WalRecord;

// A write whose WalEntry encoding was made ahead of staging (on a worker
// thread, say), so that staging it only appends. Built by of(), which keeps
// the payload equal to entry.encode().
struct EncodedEntry {
  WalEntry entry;
  SharedBytes payload;
  // wal_record_checksum(entry.lsn, payload) when taken with the encoding
  // (on the thread that encoded); staging takes it otherwise.
  std::optional<uint32_t> record_crc;

  static EncodedEntry of(WalEntry entry) {
    SharedBytes payload = entry.encode();
    const uint32_t crc = wal_record_checksum(entry.lsn, payload.span());
    return EncodedEntry{std::move(entry), std::move(payload), crc};
  }
  // The upsert of `key` with the write-record bytes `record` (copied): the
  // entry's record is the slice of the payload that holds it, so the write
  // takes one buffer, not two.
  static EncodedEntry upsert(MemKey key, std::string_view record, uint64_t lsn);
};

// Smallest announced run of writes that StagedBatch frames straight into a
// segment: below it the pages of a segment of its own would hold little.
inline constexpr size_t kBuildSegmentMin = 4096;

// Refusals of StagedBatch::stage (Precondition). The WAL segment frames
// each record with a 32-bit payload length and counts records in 32 bits;
// a write that could not be framed is refused here rather than truncated at
// commit.
enum class StagingFault : uint8_t {
  kEntryTooLarge = 0,  // encoded size, limit
  kBatchFull,          // record count
  kEdgeTypeNotUtf8,    //
};
inline constexpr std::string_view kStagingFaultTexts[] = {
    "write of {} encoded bytes exceeds the WAL record limit of {} bytes",
    "staged batch already holds {} writes, the most one WAL segment can carry; commit first",
    "edge type is not valid UTF-8",
};

// What one staged batch may hold; the defaults are the WAL segment's limits.
struct StagingLimits {
  // Largest encoded WalEntry one WAL record can frame.
  uint64_t max_entry_bytes = std::numeric_limits<uint32_t>::max();
  // Most writes one WAL segment can count.
  uint64_t max_writes = std::numeric_limits<uint32_t>::max();
};

// The most writes one reserve() call makes room for: a size taken from a
// file's metadata is not trusted with more.
inline constexpr uint64_t kMaxReserveWrites = uint64_t{1} << 24;

// How the key-order sort cuts a batch: below parallel_min writes one thread
// sorts it; a larger batch is filled, bucketed and sorted in pieces of at
// least fill_piece writes on the worker pool, into buckets of about
// bucket_items writes each (at most 1024 buckets). The result is the same
// either way; tests shrink them to reach the cuts with small batches.
struct KeySortShape {
  size_t parallel_min = size_t{1} << 15;
  size_t fill_piece = size_t{1} << 16;
  size_t bucket_items = 4096;
};

class StagedBatch {
 public:
  StagedBatch();
  explicit StagedBatch(StagingLimits limits);
  ~StagedBatch();
  StagedBatch(const StagedBatch&) = delete;
  StagedBatch& operator=(const StagedBatch&) = delete;
  StagedBatch(StagedBatch&&) noexcept;
  StagedBatch& operator=(StagedBatch&&) noexcept;

  // Stages `entry` (which carries its LSN): appends its encoding to the
  // pending WAL records, appends a StagedOp, and puts it into the overlay,
  // replacing an earlier staged write of the key there. The record bytes are
  // shared between the StagedOp and the overlay. Fails with Precondition
  // (kStagingFaultTexts) for an edge type that is not UTF-8 (it could not be
  // read back), an entry too large for one WAL record, or a batch that
  // already holds the most writes one segment can carry (StagingLimits);
  // nothing is staged then.
  StorageResult<void> stage(WalEntry entry);
  // The same for an entry encoded in advance: the same checks and the same
  // staged state, the payload taken as the pending WAL record.
  StorageResult<void> stage(EncodedEntry encoded);
  // The same, taking from `encoded` only what the batch keeps: a write
  // framed straight into the segment (expect_writes) leaves it whole, for
  // its owner to let go where it likes (a bulk load lets go on the pool, off
  // the thread that stages); any other write is moved out of it.
  StorageResult<void> stage_in_place(EncodedEntry& encoded);

  // Announces `n` writes about to be staged one after the other (a bulk
  // load's batch). When the batch is empty and `n` is large, the writes are
  // framed straight into the segment the commit will write
  // (WalSegmentBuilder), so that staging keeps each write's bytes once and
  // the commit copies none of them; their records then share that segment.
  // While every write of the batch lies there, the batch keeps of each only
  // where it lies (16 bytes) and reads key, value and LSN back from the
  // segment when it needs them; the first write that cannot be framed turns
  // the batch back into one held write by write.
  void expect_writes(size_t n);
  // The WAL segment of the staged batch: the segment built while staging
  // when every pending record went into it, else WalSegment::encode_shared
  // of pending_wal(). Once taken from the builder, later writes of this
  // batch go the usual way. Errors: WalSegment::encode_shared's.
  StorageResult<SharedBytes> segment();
  // Whether segment() only finishes the segment the writes were framed
  // into while staging (a few header bytes and checksums, nothing encoded).
  bool segment_framed() const { return built_in_place(); }
  // Sends the segment's bytes to `sink` as the writes fill it
  // (WalSegmentBuilder::write_ahead), so that the segment can be written
  // out while the batch is still staged: only when expect_writes() has just
  // begun framing the batch in place and nothing is staged yet. Returns
  // whether the sink was taken.
  bool write_segment_ahead(WalSegmentBuilder::Sink sink);
  // What the segment being framed is, while it is (null otherwise): the
  // same value as long as the writes go into one segment.
  const void* segment_identity() const { return builder_ ? builder_->owner().get() : nullptr; }
  // After segment() of a batch framed in place: the bytes sent to the
  // write-ahead sink (WalSegmentBuilder::ahead_begin, ahead_end).
  std::pair<size_t, size_t> segment_ahead() const {
    return builder_ ? std::pair(builder_->ahead_begin(), builder_->ahead_end())
                    : std::pair(kWalHeaderBytes, kWalHeaderBytes);
  }
  // Starts the digest of the segment on the pool, so that segment_digest()
  // need not take it all then: for a batch framed in place (a no-op
  // otherwise); later writes only make it start over.
  void digest_segment_ahead();
  // XXH3-64 (seed 0) of `segment`, the bytes segment() returned.
  uint64_t segment_digest(const SharedBytes& segment);

  bool empty() const { return size() == 0; }
  size_t size() const { return placed_count_ > 0 ? placed_count_ : ops_.size(); }
  // One record per staged write, in staging (ascending LSN) order; a copy
  // sharing the record bytes.
  std::vector<PendingWalRecord> pending_wal() const;
  // The writes held one by one, in staging order: every write, unless the
  // batch is framed in place (then none; staged_op reads any write).
  std::span<const StagedOp> staged_ops() const { return ops_; }
  // Write i in staging order, sharing its record bytes.
  StagedOp staged_op(size_t i) const;
  // The last write of each staged node, in key order, read in place.
  StagedNodeWrites node_writes() const;
  // The latest staged write per key, including every write staged so far:
  // writes staged since the previous call are merged in here, in key order
  // (cheaper than one random insert per write). The reference stays valid
  // for the life of the batch, but shows later writes only once overlay() is
  // called again; publish(overlay()) gives a snapshot of it.
  const Memtable& overlay() const;
  // True once a node key has been staged in this batch.
  bool has_node_writes() const { return has_node_writes_; }
  // LSN of the last staged write; 0 when empty.
  uint64_t last_lsn() const { return last_lsn_; }

  // Positions (staging order) of the last staged write of each key, in key
  // order: what the batch leaves per key. Sorted on the worker pool when
  // large; kept until more is staged.
  std::span<const uint32_t> key_order() const;

  // The commit's apply step: stores every staged op in `memtable` as
  // inserting them one by one in staging order would (the later write of a
  // key replacing the earlier, whatever the LSNs), as one run in key order,
  // and empties the batch. Returns whether the batch held node writes, as
  // the engine-cache step needs it. A batch framed in place is read from its
  // segment; its records in the memtable share the segment through one
  // holder per merge piece, so that the pieces never count references on
  // one shared counter.
  bool apply_to(Memtable& memtable);

  // Whether applied_to can build the applied table ahead of the commit:
  // the batch is framed in place, so building it consumes nothing.
  bool applies_ahead() const { return placed_count_ > 0; }
  // While the applied table is built ahead, the batch needs its framed
  // writes only in key order: this lets the list in staging order and the
  // positions of key_order() go (both are rebuilt from the segment when
  // asked for). Call after key_order(),
  // before applied_to; a no-op otherwise.
  void release_staging_order();
  // The table that applying the batch to `base` gives, built beside it as
  // apply_to would build it: `base` and the batch stay as they are, so a
  // commit that fails just drops the result. Leaves of `base` the batch
  // falls into are copied, not taken. Precondition: applies_ahead(), and
  // key_order() taken since the last write and the last applied_to (a
  // large batch's sorted keys are let go as they are applied, and sorted
  // again when asked for); then this only reads the batch, and may run
  // beside the batch's other const reads and segment().
  Memtable applied_to(const Memtable& base) const;

  // Drops everything staged (rollback): pending records, ops, overlay and
  // the node-writes flag. Snapshots holding a published copy of the overlay
  // keep it.
  void clear();

  // Makes room for `more` further writes (capped by the write limit and
  // kMaxReserveWrites), so that a bulk load that knows its size does not
  // move every staged write each time the lists outgrow their memory. A
  // hint only: staging behaves the same without it, and a reservation that
  // cannot be had is skipped.
  void reserve(uint64_t more);

  // How key_order() cuts the batch (tests only: the default suits any batch).
  void set_sort_shape(KeySortShape shape) { sort_shape_ = shape; }

 private:
  // The checks of stage(): nothing is staged when they fail.
  StorageResult<void> admit(const MemKey& key, uint64_t encoded_size) const;
  // `crc`: the payload's record checksum, when known.
  // Moves out of `entry` and `payload` only what is kept.
  void append(WalEntry& entry, SharedBytes& payload, std::optional<uint32_t> crc);
  // Turns the writes framed in place into writes held one by one.
  void hold_placed();

  // A write framed into the segment being built: its payload there, and
  // what its value knew of its labels (not part of the payload).
  // Trivial, so that a list of them grows without writing what the
  // caller writes next.
  struct Placed {
    const uint8_t* payload;
    uint32_t size;
    uint32_t label_hint;
  };
  using PlacedRun = std::vector<Placed, UnfilledAllocator<Placed>>;
  // `typed`, when given, is an edge key (or a node key) the caller keeps
  // for a run of writes: an edge write of its type shares its text, and one
  // of another type makes it that type's first.
  StagedOp placed_op(const Placed& w, const std::shared_ptr<const void>& owner,
                     MemKey* typed = nullptr) const;
  // Stores `run` (placed writes in key order, one per key) in `into`.
  void merge_placed(std::span<const Placed> run, Memtable& into) const;

  // The sort items of the writes, appended as they are staged so that the
  // commit's sort does not read every key back; taken by key_order().
  struct SortItems;
  SortItems& sort_items() const;

  // The framed writes in staging order (placed_ rebuilt when released).
  const std::vector<Placed>& placed() const;

  // Either every write is framed in place (placed_count_ of them, in
  // placed_) or every write is in pending_ and ops_, in staging order.
  mutable std::vector<Placed> placed_;
  size_t placed_count_ = 0;
  mutable bool placed_released_ = false;
  const uint8_t* first_payload_ = nullptr;  // of the first framed write
  // The first framed write's LSN, and whether each framed write's is that
  // plus its position (a batch staged with consecutive LSNs).
  uint64_t first_lsn_ = 0;
  bool lsns_follow_ = true;
  // The LSN of the framed write at `pos` whose payload is `payload`: by its
  // position when the LSNs follow, else read where it lies.
  uint64_t lsn_of(size_t pos, const uint8_t* payload) const;
  std::vector<PendingWalRecord> pending_;
  std::vector<StagedOp> ops_;
  uint64_t last_lsn_ = 0;
  // Every write of the batch lies in the segment being built.
  bool built_in_place() const { return builder_ && built_ > 0 && built_ == size(); }
  // The segment being built, holding the first built_ writes (null: none).
  std::unique_ptr<WalSegmentBuilder> builder_;
  size_t built_ = 0;
  // key_order() of ops_[0, order_of_); recomputed once more is staged.
  mutable KeyOrder order_;
  mutable size_t order_of_ = 0;
  // The merge let go of the sorted items (a large batch): key_order()
  // sorts again.
  mutable bool keys_released_ = false;
  // With placed_: placed_[order_[i]] for each i, kept with order_.
  // Filled on the pool as the key order is made.
  mutable PlacedRun placed_in_order_;
  // The overlay holds ops_[0, overlay_synced_); overlay() merges the rest.
  mutable Memtable overlay_;
  mutable size_t overlay_synced_ = 0;
  bool has_node_writes_ = false;
  bool has_edge_writes_ = false;  // some staged write has an edge key
  KeySortShape sort_shape_;
  StagingLimits limits_;
  mutable std::unique_ptr<SortItems> items_;  // made when first needed
};

// Positions of `ops` in key order, one per key: the last op of each key.
std::vector<uint32_t> sort_key_order(std::span<const StagedOp> ops, KeySortShape shape = {});

// What the key order of a staged write is made of, read in place.
struct StagedKeyFields {
  bool edge = false;
  std::string_view edge_type;  // edges
  NodeId a;                    // node id, or edge source
  NodeId b;                    // edge destination
};

// Key fields order among memtable keys as the keys they name, so that a
// merge compares a staged write against the table without making its key.
inline std::strong_ordering operator<=>(const StagedKeyFields& f, const MemKey& key) {
  return 0 <=> key.compare_fields(f.edge, f.edge_type, f.a, f.b);
}

// Inserts `ops` into `table` as inserting them one by one in order would
// (the last write of a key wins, whatever the LSNs), but sorted (in key
// order for nodes and for the edges of one type), so that neighbouring keys
// share the path they touch. The first copies the
// ops; the second moves their keys and values out.
void copy_in_key_order(std::span<const StagedOp> ops, Memtable& table);
void move_in_key_order(std::span<StagedOp> ops, Memtable& table);

// The upsert of `key` with the JSON of `record`, encoded in one buffer
// (EncodedEntry::upsert); the JSON is written through per-thread scratch. A
// node record's value carries its labels as a hint (WriteValue::label_hint)
// when it has at most one.
EncodedEntry encode_upsert(MemKey key, const NodeWriteRecord& record, uint64_t lsn);
EncodedEntry encode_upsert(MemKey key, const EdgeWriteRecord& record, uint64_t lsn);

// Upserts encoded one after another into one shared buffer, each entry's
// payload (and the record inside it) a slice of that buffer: a run of writes
// takes one allocation rather than one each. The entries are those
// encode_upsert gives, byte for byte, with the same label hints and record
// checksums. Not synchronised: one thread builds a run.
class EncodedRun {
 public:
  void add(MemKey key, const NodeWriteRecord& record, uint64_t lsn);
  void add(MemKey key, const EdgeWriteRecord& record, uint64_t lsn);
  size_t size() const { return writes_.size(); }
  // Moves the entries added, in order, into out[0, size()) and empties the
  // run. Precondition: out.size() >= size().
  void finish(std::span<EncodedEntry> out);

 private:
  struct Write {
    MemKey key;
    uint64_t lsn = 0;
    size_t offset = 0;       // of the payload in bytes_
    size_t size = 0;         // of the payload
    size_t record_size = 0;  // of the record, which ends 8 bytes before the payload does
    std::optional<uint32_t> label_hint;
  };
  void add_json(MemKey key, std::string_view record, uint64_t lsn,
                std::optional<uint32_t> label_hint);

  std::vector<uint8_t> bytes_;
  std::vector<Write> writes_;
};

// Entries of the common writes. `record` is the JSON of the write record
// (NodeWriteRecord::to_json, EdgeWriteRecord::to_json).
WalEntry node_upsert_entry(const NodeId& id, std::shared_ptr<const std::string> record,
                           uint64_t lsn);
WalEntry node_tombstone_entry(const NodeId& id, uint64_t lsn);
WalEntry edge_upsert_entry(std::string edge_type, const NodeId& src, const NodeId& dst,
                           std::shared_ptr<const std::string> record, uint64_t lsn);
WalEntry edge_tombstone_entry(std::string edge_type, const NodeId& src, const NodeId& dst,
                              uint64_t lsn);

}  // namespace tavrin
