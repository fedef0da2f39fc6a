/*
 * Answers who holds a unique-constraint key from in-memory claim tables and keeps those tables in
 * step with staged node writes. Property values become typed keys; claim_node and release_node
 * then move a node between keys in each table, while probe and lookup_claimant read through the
 * shared rule in decide. Before a staged change the old state goes into undo_, once per node or
 * key; commit_staged drops that log and rollback applies it. Every UniqueIndex operation runs
 * under the mutex and returns an error once the index is poisoned.
 */
#include "storage/unique_index/unique_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>

#include "core/xxh3.h"

namespace tavrin {

namespace {

// The result depends on the order of the calls, so keys with the same parts in a different order
// normally hash apart.
size_t mix(size_t h, size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

// The dereference needs no check: a Str value makes a part in UniqueKeyPart::of, even when the
// text is empty.
UniqueKey string_key(const std::string& text) {
  Value v = Value::str(text);
  return UniqueKey{*UniqueKeyPart::of(v)};
}

// Records whether `key` was released before the batch first touched it.
void note_released(ClaimUndo& undo, const UniqueClaims& table, const UniqueKey& key) {
  // A later touch must not overwrite the first record, or rollback would restore a state the batch
  // itself made. Callers run this before they change the table.
  if (!undo.prior_released.contains(key))
    undo.prior_released.emplace(key, table.released.contains(key));
}

// Records the key `node` held before the batch first touched it.
void note_prior_key(ClaimUndo& undo, const UniqueClaims& table, const NodeId& node) {
  // An entry holding nullopt means the node had no key, which differs from no entry at all: that
  // node was not touched.
  if (undo.prior_keys.contains(node)) return;
  auto it = table.node_keys.find(node);
  undo.prior_keys.emplace(
      node, it == table.node_keys.end() ? std::nullopt : std::optional<UniqueKey>(it->second));
}

const UniqueKey* key_of(const UniqueClaims& table, const NodeId& node) {
  auto it = table.node_keys.find(node);
  return it == table.node_keys.end() ? nullptr : &it->second;
}

// The decision rule shared by probe and lookup_claimant: the holders of
// `key`, or nullopt when the table cannot tell.
std::optional<const Claimant*> decide(const UniqueClaims& table, const UniqueKey& key) {
  // Three outcomes: a pointer to the holders, nullptr for a free key, nullopt for undecided. The
  // pointer refers into the table, so it is good only while the mutex is held and the table is
  // unchanged.
  auto it = table.claimants.find(key);
  if (it != table.claimants.end()) return &it->second;
  if (table.complete || table.released.contains(key)) return nullptr;
  return std::nullopt;
}

}  // namespace

std::optional<UniqueKeyPart> UniqueKeyPart::of(const Value& v) {
  UniqueKeyPart p;
  switch (v.kind()) {
    case ValueKind::Str:
      p.kind_ = Kind::Str;
      p.bytes_ = v.as_str();
      return p;
    case ValueKind::I64:
      p.kind_ = Kind::I64;
      p.bits_ = static_cast<uint64_t>(v.as_i64());
      return p;
    case ValueKind::Bool:
      p.kind_ = Kind::Bool;
      p.bits_ = v.as_bool() ? 1 : 0;
      return p;
    case ValueKind::F64: {
      double d = v.as_f64();
      if (std::isnan(d)) return std::nullopt;
      p.kind_ = Kind::F64;
      // The two zeros differ in their sign bit, and both equality and hash work on bits_, so one
      // pattern has to stand for both.
      p.bits_ = d == 0.0 ? 0 : std::bit_cast<uint64_t>(d);  // -0.0 is +0.0
      return p;
    }
    case ValueKind::Bytes:
      p.kind_ = Kind::Bytes;
      p.bytes_.assign(v.as_bytes().begin(), v.as_bytes().end());
      return p;
    case ValueKind::Date:
      p.kind_ = Kind::Date;
      p.bits_ = static_cast<uint64_t>(static_cast<int64_t>(v.as_date()));
      return p;
    case ValueKind::DateTime:
      p.kind_ = Kind::DateTime;
      p.bits_ = static_cast<uint64_t>(v.as_date_time());
      return p;
    default:
      return std::nullopt;
  }
}

size_t UniqueKeyPart::hash() const {
  size_t h = mix(static_cast<size_t>(kind_), bits_);
  if (!bytes_.empty()) h = mix(h, xxh3_64(bytes_));
  return h;
}

size_t UniqueKeyHash::operator()(const UniqueKey& key) const noexcept {
  size_t h = key.size();
  for (const UniqueKeyPart& p : key) h = mix(h, p.hash());
  return h;
}

size_t UniqueTableIdHash::operator()(const UniqueTableId& id) const noexcept {
  size_t h = xxh3_64(id.label);
  for (const std::string& p : id.properties) h = mix(h, xxh3_64(p));
  return h;
}

std::optional<UniqueKey> unique_key_of_values(std::span<const Value* const> values) {
  UniqueKey key;
  key.reserve(values.size());
  for (const Value* v : values) {
    auto part = UniqueKeyPart::of(*v);
    if (!part) return std::nullopt;
    key.push_back(std::move(*part));
  }
  return key;
}

std::optional<UniqueKey> unique_key_of_properties(const ValueMap& properties,
                                                  std::span<const std::string> names) {
  UniqueKey key;
  key.reserve(names.size());
  for (const std::string& name : names) {
    auto it = properties.find(name);
    if (it == properties.end()) return std::nullopt;
    auto part = UniqueKeyPart::of(it->second);
    if (!part) return std::nullopt;
    key.push_back(std::move(*part));
  }
  return key;
}

// Keeps both directions in step: claimants maps key to nodes, node_keys maps node to key. Claiming
// the same key twice leaves a single entry, because the sorted insert skips a node already
// present.
void UniqueClaims::claim_key(const NodeId& node, UniqueKey key) {
  released.erase(key);
  Claimant& holders = claimants[key];
  auto pos = std::lower_bound(holders.begin(), holders.end(), node);
  if (pos == holders.end() || *pos != node) holders.insert(pos, node);
  // The key is moved last, since the released set and claimants both needed it above.
  node_keys.insert_or_assign(node, std::move(key));
}

void UniqueClaims::release_node(const NodeId& node) {
  auto it = node_keys.find(node);
  if (it == node_keys.end()) return;
  // The key is taken out before the erase destroys its entry; it is still needed to find the
  // holders and perhaps to go into released.
  UniqueKey key = std::move(it->second);
  node_keys.erase(it);
  auto c = claimants.find(key);
  if (c == claimants.end()) return;
  Claimant& holders = c->second;
  auto pos = std::lower_bound(holders.begin(), holders.end(), node);
  if (pos != holders.end() && *pos == node) holders.erase(pos);
  // With holders {3, 7}, releasing 3 leaves 7 and the key stays claimed; releasing 7 as well
  // empties the list, and the entry must go because a claimed key never has an empty holder list.
  if (!holders.empty()) return;
  claimants.erase(c);
  if (!complete) released.insert(std::move(key));
}

// Holds the index's mutex; an exception unwinding through an operation
// poisons the index, whose tables may then be half-changed.
class UniqueIndex::Locked {
 public:
  // The count at entry is kept because an operation may itself run during unwinding; only a rise
  // above it means that this operation was interrupted.
  explicit Locked(UniqueIndex& index)
      : index_(index), lock_(index.mutex_), exceptions_(std::uncaught_exceptions()) {}
  ~Locked() {
    // The destructor body runs before lock_ is destroyed, so the flag is still written under the
    // mutex. Errors returned as StorageResult raise no exception and do not poison.
    if (std::uncaught_exceptions() > exceptions_) index_.poisoned_ = true;
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  UniqueIndex& index_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

// Declares a local that holds the lock until the enclosing function returns, so use it once, as
// the first statement of a member returning StorageResult. The caller's semicolon ends the return
// statement.
#define UNIQUE_INDEX_LOCK()   \
  Locked locked_(*this);      \
  if (poisoned_) [[unlikely]] \
  return std::unexpected(StorageError::invariant(kUniqueIndexLock))

StorageResult<void> UniqueIndex::claim_node(const NodeId& node,
                                            std::span<const std::string_view> labels,
                                            const ValueMap& properties) {
  UNIQUE_INDEX_LOCK();
  for (auto& [id, table] : tables_) {
    ClaimUndo& undo = undo_[id];
    // Undo notes are taken before the table changes. A table marked replaced needs none, since
    // rollback removes it whole.
    if (!undo.replaced) note_prior_key(undo, table, node);
    std::optional<UniqueKey> new_key;
    if (id.label.empty() || std::find(labels.begin(), labels.end(), id.label) != labels.end())
      new_key = unique_key_of_properties(properties, id.properties);
    // An incomplete table claims only keys it has seen: for another key the
    // committed data may hold a second claimant it never looked up, and a
    // claim would make it answer "held only by the writer".
    if (new_key && !table.complete && !table.claimants.contains(*new_key) &&
        !table.released.contains(*new_key))
      new_key.reset();
    // These are the two keys whose released state may change below: release_node can add the
    // current one and claim_key removes the new one. A complete table keeps no released set, so
    // there is nothing to note.
    if (!table.complete && !undo.replaced) {
      if (const UniqueKey* current = key_of(table, node)) note_released(undo, table, *current);
      if (new_key) note_released(undo, table, *new_key);
    }
    // Release comes first because claim_key does not drop the node from its old key's holders. If
    // the key is unchanged, an incomplete table may put it into released here and the claim takes
    // it out again.
    table.release_node(node);
    if (new_key) table.claim_key(node, std::move(*new_key));
  }
  return {};
}

StorageResult<void> UniqueIndex::release_node(const NodeId& node) {
  UNIQUE_INDEX_LOCK();
  for (auto& [id, table] : tables_) {
    ClaimUndo& undo = undo_[id];
    if (!undo.replaced) note_prior_key(undo, table, node);
    if (!table.complete && !undo.replaced) {
      if (const UniqueKey* current = key_of(table, node)) note_released(undo, table, *current);
    }
    table.release_node(node);
  }
  return {};
}

StorageResult<std::optional<ClaimProbe>> UniqueIndex::probe(std::string_view label,
                                                            std::span<const std::string> names,
                                                            const UniqueKey& key,
                                                            std::optional<NodeId> asking) {
  UNIQUE_INDEX_LOCK();
  auto t = tables_.find(UniqueTableId{std::string(label), {names.begin(), names.end()}});
  if (t == tables_.end()) return std::optional<ClaimProbe>();
  // An empty optional means undecided and sends the caller to the data; a null pointer inside it
  // means the key is known to be free.
  auto holders = decide(t->second, key);
  if (!holders) return std::optional<ClaimProbe>();
  if (*holders == nullptr) return std::optional<ClaimProbe>(ClaimProbe{});
  // Holders are sorted, so the first one that differs from the asker is the smallest. With holders
  // {3, 7}, asking as 3 reports 7, and asking as nobody reports 3. If the asker is the sole
  // holder, the key counts as available.
  for (const NodeId& n : **holders) {
    if (!asking || n != *asking) return std::optional<ClaimProbe>(ClaimProbe{false, n});
  }
  return std::optional<ClaimProbe>(ClaimProbe{});
}

StorageResult<std::optional<std::vector<NodeId>>> UniqueIndex::lookup_claimant(
    std::string_view label, std::span<const std::string> names, const UniqueKey& key) {
  UNIQUE_INDEX_LOCK();
  using Answer = std::optional<std::vector<NodeId>>;
  auto t = tables_.find(UniqueTableId{std::string(label), {names.begin(), names.end()}});
  if (t == tables_.end()) return Answer();
  auto holders = decide(t->second, key);
  if (!holders) return Answer();
  if (*holders == nullptr) return Answer(std::vector<NodeId>{});
  // Copies the holders, so the answer stays usable after the lock is gone.
  return Answer(**holders);
}

StorageResult<void> UniqueIndex::install_complete(std::string_view label,
                                                  std::span<const std::string> names,
                                                  UniqueClaims table, bool has_staged_node_writes) {
  UNIQUE_INDEX_LOCK();
  UniqueTableId id{std::string(label), {names.begin(), names.end()}};
  table.complete = true;
  table.released.clear();
  tables_.insert_or_assign(id, std::move(table));
  // Notes taken against the old table no longer fit the new one. With staged writes they give way
  // to the replaced flag; without them the entry is dropped, so that a rollback leaves the new
  // table alone.
  if (has_staged_node_writes) {
    ClaimUndo& undo = undo_[id];
    undo.replaced = true;
    undo.prior_keys.clear();
    undo.prior_released.clear();
  } else {
    undo_.erase(id);
  }
  return {};
}

StorageResult<void> UniqueIndex::record_lookup_answers(
    std::string_view label, std::string_view property,
    std::span<const std::pair<std::string, std::optional<NodeId>>> answers,
    bool has_staged_node_writes) {
  UNIQUE_INDEX_LOCK();
  UniqueTableId id{std::string(label), {std::string(property)}};
  auto it = tables_.find(id);
  if (it != tables_.end() && it->second.complete) return {};
  bool existed = it != tables_.end();
  if (!existed) it = tables_.emplace(id, UniqueClaims{}).first;
  UniqueClaims& table = it->second;
  ClaimUndo* undo = nullptr;
  if (has_staged_node_writes) {
    undo = &undo_[id];
    // A table first created during the batch has no earlier state to return to, so rollback
    // removes it.
    if (!existed) {
      undo->replaced = true;
      undo->prior_keys.clear();
      undo->prior_released.clear();
    }
  }
  for (const auto& [value, holder] : answers) {
    UniqueKey key = string_key(value);
    // What the table already knows wins, because it may reflect a staged write that the answer
    // does not. This also makes a value repeated in answers count once.
    if (table.claimants.contains(key) || table.released.contains(key)) continue;
    if (undo && !undo->replaced) {
      // Recording a holder can move it off another key, so its prior key and that key's released
      // state are noted along with the new key's.
      if (holder) {
        note_prior_key(*undo, table, *holder);
        if (const UniqueKey* current = key_of(table, *holder))
          note_released(*undo, table, *current);
      }
      note_released(*undo, table, key);
    }
    if (holder) {
      table.release_node(*holder);
      table.claim_key(*holder, std::move(key));
    } else {
      table.released.insert(std::move(key));
    }
  }
  return {};
}

StorageResult<void> UniqueIndex::commit_staged() {
  UNIQUE_INDEX_LOCK();
  // The tables already contain the staged changes, so dropping the log is all a commit needs.
  undo_.clear();
  return {};
}

StorageResult<void> UniqueIndex::drop_incomplete() {
  UNIQUE_INDEX_LOCK();
  // Undo entries for the removed tables may remain; rollback skips an id that has no table.
  std::erase_if(tables_, [](const auto& entry) { return !entry.second.complete; });
  return {};
}

StorageResult<void> UniqueIndex::reset() {
  UNIQUE_INDEX_LOCK();
  tables_.clear();
  undo_.clear();
  return {};
}

StorageResult<void> UniqueIndex::rollback() {
  UNIQUE_INDEX_LOCK();
  // The log is moved out and undo_ cleared explicitly, since a moved-from map has no guaranteed
  // content.
  auto log = std::move(undo_);
  undo_.clear();
  for (auto& [id, undo] : log) {
    if (undo.replaced) {
      tables_.erase(id);
      continue;
    }
    auto t = tables_.find(id);
    if (t == tables_.end()) continue;
    UniqueClaims& table = t->second;
    for (auto& [node, prior] : undo.prior_keys) {
      // Drops whatever key the batch left the node with before restoring the earlier one. Nodes
      // that swapped keys may share a key for a moment, which the holder list allows.
      table.release_node(node);
      if (prior) table.claim_key(node, std::move(*prior));
    }
    // Must follow the node loop, whose releases add keys to released. Example: a key undecided
    // before the batch was claimed after a lookup; undoing the claim puts it into released, and
    // the recorded false removes it, so it is undecided again.
    for (auto& [key, was_released] : undo.prior_released) {
      if (was_released)
        table.released.insert(key);
      else
        table.released.erase(key);
    }
  }
  return {};
}

StorageResult<size_t> UniqueIndex::table_count() {
  UNIQUE_INDEX_LOCK();
  return tables_.size();
}

StorageResult<std::optional<UniqueClaims>> UniqueIndex::table(std::string_view label,
                                                              std::span<const std::string> names) {
  UNIQUE_INDEX_LOCK();
  auto t = tables_.find(UniqueTableId{std::string(label), {names.begin(), names.end()}});
  if (t == tables_.end()) return std::optional<UniqueClaims>();
  // Returns a copy, so the caller can inspect it without the mutex.
  return std::optional<UniqueClaims>(t->second);
}

#undef UNIQUE_INDEX_LOCK

}  // namespace tavrin
