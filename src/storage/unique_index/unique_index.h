// UniqueIndex: the writer session's in-memory claims of unique-constraint
// keys. For each constraint it has looked at, a claim table records which
// node holds which key, following every staged node write, so that unique
// checks are answered in memory when the table can decide:
//   - a complete table (built from a full label scan) knows every holder, so
//     an unclaimed key is free;
//   - an incomplete table (built from batch lookups and the writes after
//     them) knows only the keys it has seen: a claimed key is held, a key in
//     its released set is free, any other key is undecided.
// Changes made while a batch is staged go to an undo log so that a rollback
// of the batch restores the tables; a commit discards the log.
//
// Thread safety: every UniqueIndex operation takes the index's mutex for its
// whole (in-memory) duration; the writer and the read side may call from
// different threads. Callers that need a scan or lookup release nothing of
// ours across it: they probe, do the I/O, then install. If an operation is
// interrupted half-way (an allocation failure unwinding through it), the
// index is poisoned and every later operation fails with Invariant
// "unique index lock".
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "core/value.h"
#include "storage/storage_error.h"

namespace tavrin {

// One typed component of a key. Equal when kind and payload are equal (byte
// for byte, bit for bit): nothing is normalised, I64 1 and F64 1.0 differ, a
// Str and a Bytes with the same bytes differ, a Date never equals a DateTime;
// -0.0 and +0.0 are the same key.
class UniqueKeyPart {
 public:
  // Positions are the variant tags.
  enum class Kind : uint8_t { Str = 0, I64, Bool, F64, Bytes, Date, DateTime };

  // The part made from `v`; nullopt for Null, Vec, VecI8, List, Map and NaN.
  static std::optional<UniqueKeyPart> of(const Value& v);

  Kind kind() const { return kind_; }
  bool operator==(const UniqueKeyPart&) const = default;
  size_t hash() const;

 private:
  Kind kind_ = Kind::Str;
  uint64_t bits_ = 0;  // I64, Bool, F64 bit pattern, Date, DateTime
  std::string bytes_;  // Str, Bytes
};

// One part per constraint property, in the table's property order.
using UniqueKey = std::vector<UniqueKeyPart>;

struct UniqueKeyHash {
  size_t operator()(const UniqueKey& key) const noexcept;
};

// One part per value in order; nullopt as soon as one value makes no part.
// The empty list gives the empty key.
std::optional<UniqueKey> unique_key_of_values(std::span<const Value* const> values);
// The values of `names` in `properties` (exact names); nullopt when a name is
// missing or its value makes no part.
std::optional<UniqueKey> unique_key_of_properties(const ValueMap& properties,
                                                  std::span<const std::string> names);

// Who holds a key: one node, or (a violation) several; sorted by id, never
// empty while the key is in a table.
using Claimant = std::vector<NodeId>;

// The claim table of one constraint. No lock of its own.
struct UniqueClaims {
  std::unordered_map<UniqueKey, Claimant, UniqueKeyHash> claimants;
  std::unordered_map<NodeId, UniqueKey> node_keys;
  // Keys known to have no holder outside `claimants`; empty when complete.
  std::unordered_set<UniqueKey, UniqueKeyHash> released;
  bool complete = false;

  // `node` claims `key` (removing it from released). The node's previous key
  // is replaced in node_keys but not released: call release_node first.
  void claim_key(const NodeId& node, UniqueKey key);
  // `node` gives up its key; a key left without holder goes to released
  // unless the table is complete.
  void release_node(const NodeId& node);
};

// The decided answer of a probe: available (free, or held only by the
// asking node) or held by `claimant`.
struct ClaimProbe {
  bool available = true;
  NodeId claimant;  // meaningful when !available

  bool operator==(const ClaimProbe&) const = default;
};

// A table's identity: the label ("" applies to every node) and the
// constraint's property names in ascending byte order.
struct UniqueTableId {
  std::string label;
  std::vector<std::string> properties;

  bool operator==(const UniqueTableId&) const = default;
};

struct UniqueTableIdHash {
  size_t operator()(const UniqueTableId& id) const noexcept;
};

// The first-seen state of what a staged batch touched in one table.
struct ClaimUndo {
  std::unordered_map<NodeId, std::optional<UniqueKey>> prior_keys;
  std::unordered_map<UniqueKey, bool, UniqueKeyHash> prior_released;
  // The table was created or rebuilt while node writes were staged: a
  // rollback removes it.
  bool replaced = false;
};

inline constexpr std::string_view kUniqueIndexLock = "unique index lock";

class UniqueIndex {
 public:
  UniqueIndex() = default;
  UniqueIndex(const UniqueIndex&) = delete;
  UniqueIndex& operator=(const UniqueIndex&) = delete;

  // A staged node upsert: in every table, the node releases its key and
  // claims the one its properties make (when the table's label is "" or
  // among `labels`). An incomplete table claims only a key it already knows
  // (claimed or released); other keys stay undecided there, so the check
  // falls back to the data. Tables are never created here.
  StorageResult<void> claim_node(const NodeId& node, std::span<const std::string_view> labels,
                                 const ValueMap& properties);
  // A staged node tombstone: the node releases its key in every table.
  StorageResult<void> release_node(const NodeId& node);

  // The table's answer for `key`, or nullopt when it cannot decide (no
  // table, or an incomplete table that has not seen the key). With several
  // other holders the claimant is the smallest id.
  StorageResult<std::optional<ClaimProbe>> probe(std::string_view label,
                                                 std::span<const std::string> names,
                                                 const UniqueKey& key,
                                                 std::optional<NodeId> asking);
  // The holders of `key` when the table decides (empty when free), else
  // nullopt.
  StorageResult<std::optional<std::vector<NodeId>>> lookup_claimant(
      std::string_view label, std::span<const std::string> names, const UniqueKey& key);

  // Puts a complete table (built by the caller from a label scan) under the
  // identity, replacing any table there. With node writes staged, a rollback
  // will remove it; otherwise it outlives the batch.
  StorageResult<void> install_complete(std::string_view label, std::span<const std::string> names,
                                       UniqueClaims table, bool has_staged_node_writes);
  // Records batch-lookup answers for the single-property table (label,
  // [property]): a holder claims the string value's key, no holder marks
  // the key released. Keys the table already knows are skipped; a complete
  // table is left alone.
  StorageResult<void> record_lookup_answers(
      std::string_view label, std::string_view property,
      std::span<const std::pair<std::string, std::optional<NodeId>>> answers,
      bool has_staged_node_writes);

  // The staged changes became committed: forget the undo log.
  StorageResult<void> commit_staged();
  // After a flush: remove the incomplete tables.
  StorageResult<void> drop_incomplete();
  // After a schema change: no tables, no undo log.
  StorageResult<void> reset();
  // Undoes the staged batch's changes and empties the undo log.
  StorageResult<void> rollback();

  // For tests: the number of tables, and a copy of one (nullopt if absent).
  StorageResult<size_t> table_count();
  StorageResult<std::optional<UniqueClaims>> table(std::string_view label,
                                                   std::span<const std::string> names);

 private:
  class Locked;
  using Tables = std::unordered_map<UniqueTableId, UniqueClaims, UniqueTableIdHash>;

  std::mutex mutex_;
  bool poisoned_ = false;                                                 // guarded by mutex_
  Tables tables_;                                                         // guarded by mutex_
  std::unordered_map<UniqueTableId, ClaimUndo, UniqueTableIdHash> undo_;  // guarded by mutex_
};

}  // namespace tavrin
