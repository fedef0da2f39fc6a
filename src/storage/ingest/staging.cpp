#include "storage/ingest/staging.h"

#include <algorithm>
#include <string>
#include <type_traits>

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
  if (v.size() == v.capacity()) v.reserve(std::max<size_t>(64, v.capacity() * 2));
}

}  // namespace

StorageResult<void> StagedBatch::admit(const MemKey& key, uint64_t encoded_size) const {
  if (ops_.size() >= limits_.max_writes)
    return std::unexpected(refusal(StagingFault::kBatchFull, {dec(uint64_t{ops_.size()})}));
  if (key.is_edge() && !json_text_is_utf8(key.edge_type()))
    return std::unexpected(refusal(StagingFault::kEdgeTypeNotUtf8));
  if (encoded_size > limits_.max_entry_bytes)
    return std::unexpected(
        refusal(StagingFault::kEntryTooLarge, {dec(encoded_size), dec(limits_.max_entry_bytes)}));
  return {};
}

void StagedBatch::append(WalEntry entry, SharedBytes payload) {
  // Both lists grow before either changes (the moves below allocate
  // nothing), so an allocation failure cannot leave them out of step.
  grow(pending_);
  grow(ops_);
  const bool node = entry.key.is_node();
  pending_.push_back(PendingWalRecord{std::move(payload), entry.lsn});
  ops_.push_back(StagedOp{std::move(entry.key), entry.lsn, std::move(entry.value)});
  if (node) has_node_writes_ = true;
}

StorageResult<void> StagedBatch::stage(WalEntry entry) {
  TRY(admit(entry.key, entry.encoded_size()));
  SharedBytes payload = entry.encode();
  append(std::move(entry), std::move(payload));
  return {};
}

StorageResult<void> StagedBatch::stage(EncodedEntry encoded) {
  TRY(admit(encoded.entry.key, encoded.payload.size()));
  append(std::move(encoded.entry), std::move(encoded.payload));
  return {};
}

const Memtable& StagedBatch::overlay() const {
  if (overlay_synced_ < ops_.size()) {
    copy_in_key_order(std::span<const StagedOp>(ops_).subspan(overlay_synced_), overlay_);
    overlay_synced_ = ops_.size();
  }
  return overlay_;
}

bool StagedBatch::apply_to(Memtable& memtable) {
  bool had_node_writes = has_node_writes_;
  move_in_key_order(ops_, memtable);
  clear();
  return had_node_writes;
}

void StagedBatch::clear() {
  pending_.clear();
  ops_.clear();
  overlay_.clear();
  overlay_synced_ = 0;
  has_node_writes_ = false;
}

namespace {

template <class Op>
void insert_sorted(std::span<Op> ops, Memtable& table) {
  auto put = [&](Op& op) {
    if constexpr (std::is_const_v<Op>)
      table.insert(op.key, op.lsn, op.value);
    else
      table.insert(std::move(op.key), op.lsn, std::move(op.value));
  };
  if (ops.size() == 1) {
    put(ops[0]);
    return;
  }
  // The prefix and the ids settle almost every comparison without touching
  // the keys (edges of one type share their prefix, so comparing the keys
  // would compare the type text every time); ties fall back to the keys,
  // then positions. Nodes and the edges of one type come out in key order;
  // edges of types sharing their first 8 bytes are grouped by ids first,
  // which still puts equal keys next to each other.
  struct Item {
    uint64_t prefix;
    uint64_t ids[4];
    size_t pos;
  };
  std::vector<Item> order;
  order.reserve(ops.size());
  MemKeyPrefix prefix;
  for (size_t i = 0; i < ops.size(); ++i) {
    const MemKey& k = ops[i].key;
    if (k.is_node())
      order.push_back(Item{prefix(k), {k.node_id().high(), k.node_id().low(), 0, 0}, i});
    else
      order.push_back(
          Item{prefix(k), {k.src().high(), k.src().low(), k.dst().high(), k.dst().low()}, i});
  }
  std::sort(order.begin(), order.end(), [&](const Item& a, const Item& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    for (int j = 0; j < 4; ++j)
      if (a.ids[j] != b.ids[j]) return a.ids[j] < b.ids[j];
    auto c = ops[a.pos].key <=> ops[b.pos].key;
    if (c != 0) return c < 0;
    return a.pos < b.pos;
  });
  for (size_t i = 0; i < order.size(); ++i) {
    // Of equal keys only the last staged one counts.
    if (i + 1 < order.size() && order[i + 1].prefix == order[i].prefix &&
        ops[order[i + 1].pos].key == ops[order[i].pos].key)
      continue;
    put(ops[order[i].pos]);
  }
}

}  // namespace

void copy_in_key_order(std::span<const StagedOp> ops, Memtable& table) {
  insert_sorted(ops, table);
}

void move_in_key_order(std::span<StagedOp> ops, Memtable& table) { insert_sorted(ops, table); }

EncodedEntry EncodedEntry::upsert(MemKey key, std::string_view record, uint64_t lsn) {
  // The record is only read while the payload is written.
  const auto* bytes = reinterpret_cast<const uint8_t*>(record.data());
  WalEntry entry{std::move(key),
                 WriteValue::upsert(SharedBytes::from_owner(nullptr, bytes, record.size())), lsn};
  SharedBytes payload = entry.encode();
  // In the payload only the 8-byte LSN follows the record.
  const size_t end = payload.size() - 8;
  entry.value = WriteValue::upsert(payload.slice(end - record.size(), end));
  return EncodedEntry{std::move(entry), std::move(payload)};
}

namespace {

// Scratch a thread keeps between records; an unusually large record's is let go.
constexpr size_t kMaxKeptScratch = size_t{1} << 20;

template <class Record>
EncodedEntry encode_record_upsert(MemKey key, const Record& record, uint64_t lsn) {
  thread_local std::string json;
  json.clear();
  record.append_json(json);
  EncodedEntry out = EncodedEntry::upsert(std::move(key), json, lsn);
  if (json.capacity() > kMaxKeptScratch) std::string().swap(json);
  return out;
}

}  // namespace

EncodedEntry encode_upsert(MemKey key, const NodeWriteRecord& record, uint64_t lsn) {
  return encode_record_upsert(std::move(key), record, lsn);
}

EncodedEntry encode_upsert(MemKey key, const EdgeWriteRecord& record, uint64_t lsn) {
  return encode_record_upsert(std::move(key), record, lsn);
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
