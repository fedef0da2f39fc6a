/*
 * Collects the writes of one batch before they reach a memtable. Staging checks an entry against
 * the limits, then keeps it in three forms: encoded as a pending WAL record, as an op in staging
 * order, and in an overlay. Applying the batch moves the ops into the memtable and empties all
 * three, so the pending records are gone afterwards. The free functions at the end build node and
 * edge entries.
 */
#include "storage/staging.h"

#include <algorithm>

#include "core/json.h"
#include "core/text_format.h"

namespace tavrin {

namespace {

StorageError refusal(StagingFault f, std::initializer_list<std::string_view> args = {}) {
  return StorageError::precondition(fill(kStagingFaultTexts[static_cast<size_t>(f)], args));
}

// Room for one more element, growing geometrically.
template <class T>
void grow(std::vector<T>& v) {
  // Capacity runs 0, 64, 128, 256, so the push_back that follows finds room and does not allocate.
  if (v.size() == v.capacity()) v.reserve(std::max<size_t>(64, v.capacity() * 2));
}

}  // namespace

StorageResult<void> StagedBatch::stage(WalEntry entry) {
  if (ops_.size() >= limits_.max_writes)
    return std::unexpected(refusal(StagingFault::kBatchFull, {dec(uint64_t{ops_.size()})}));
  if (entry.key.is_edge() && !json_text_is_utf8(entry.key.edge_type()))
    return std::unexpected(refusal(StagingFault::kEdgeTypeNotUtf8));
  uint64_t size = entry.encoded_size();
  // An entry of exactly max_entry_bytes still passes.
  if (size > limits_.max_entry_bytes)
    return std::unexpected(
        refusal(StagingFault::kEntryTooLarge, {dec(size), dec(limits_.max_entry_bytes)}));

  // Everything that allocates for the two lists happens before either
  // changes, so an allocation failure cannot leave them out of step.
  PendingWalRecord record{entry.encode(), entry.lsn};
  // Key and value are copied here because the overlay takes the originals below.
  StagedOp op{entry.key, entry.lsn, entry.value};
  grow(pending_);
  grow(ops_);
  pending_.push_back(std::move(record));
  ops_.push_back(std::move(op));
  // Has to read the key before the next line moves it away.
  if (entry.key.is_node()) has_node_writes_ = true;
  overlay_.insert(std::move(entry.key), entry.lsn, std::move(entry.value));
  return {};
}

bool StagedBatch::apply_to(Memtable& memtable) {
  // Saved first, since clear() resets the flag.
  bool had_node_writes = has_node_writes_;
  for (StagedOp& op : ops_) memtable.insert(std::move(op.key), op.lsn, std::move(op.value));
  clear();
  return had_node_writes;
}

void StagedBatch::clear() {
  pending_.clear();
  ops_.clear();
  overlay_.clear();
  has_node_writes_ = false;
}

WalEntry node_upsert_entry(const NodeId& id, std::shared_ptr<const std::string> record,
                           uint64_t lsn) {
  return WalEntry{MemKey::node(id), WriteValue::upsert(SharedBytes::from_string(std::move(record))),
                  lsn};
}

WalEntry node_tombstone_entry(const NodeId& id, uint64_t lsn) {
  return WalEntry{MemKey::node(id), WriteValue::tombstone(), lsn};
}

WalEntry edge_upsert_entry(std::string edge_type, const NodeId& src, const NodeId& dst,
                           std::shared_ptr<const std::string> record, uint64_t lsn) {
  return WalEntry{MemKey::edge(std::move(edge_type), src, dst),
                  WriteValue::upsert(SharedBytes::from_string(std::move(record))), lsn};
}

WalEntry edge_tombstone_entry(std::string edge_type, const NodeId& src, const NodeId& dst,
                              uint64_t lsn) {
  return WalEntry{MemKey::edge(std::move(edge_type), src, dst), WriteValue::tombstone(), lsn};
}

}  // namespace tavrin
