#include "storage/ingest/staging.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "core/json.h"
#include "core/profile.h"
#include "core/text_format.h"
#include "core/worker_pool.h"

namespace tavrin {

namespace {

StorageError refusal(StagingFault f, std::initializer_list<std::string_view> args = {}) {
  return StorageError::precondition(fill(kStagingFaultTexts[static_cast<size_t>(f)], args));
}

// Profile spans of apply_to (TAVRIN_PROFILE_DUMP).
constexpr std::string_view kApplyReleaseSpan = "StagedBatch::apply_to.release";
constexpr std::string_view kApplyMergeSpan = "StagedBatch::apply_to.merge";
constexpr std::string_view kApplyFreeSpan = "StagedBatch::apply_to.free";

// How far ahead a walk in key order over the staged ops prefetches.
constexpr size_t kPrefetchAhead = 16;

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

bool StagedBatch::Populating::start(uint8_t* from, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  if (task_.valid() && !task_.ready()) return false;
  wait();
  cancelled_ = std::make_shared<std::atomic<bool>>(false);
  // Faulting a page in never changes its bytes, so the staging thread may
  // write into the same pages meanwhile. A kernel without the advice
  // refuses it; the pages then fault in as they are written.
  task_ = global_worker_pool().submit([from, bytes, cancelled = cancelled_] {
    if (!cancelled->load(std::memory_order_acquire)) {
      (void)::madvise(from, bytes, MADV_POPULATE_WRITE);
    }
  });
  return true;
#else
  (void)from;
  (void)bytes;
  return false;
#endif
}

void StagedBatch::Populating::wait() noexcept {
  if (!task_.valid()) return;
  // Pages about to be given back are not worth faulting in.
  cancelled_->store(true, std::memory_order_release);
  task_.wait();
  task_ = TaskFuture<void>();
}

void StagedBatch::expect_writes(size_t n) {
  if (n >= kBuildSegmentMin && pending_.empty() && !builder_) {
    // A system that charges reserved address space against memory refuses
    // the large range; a smaller one still takes most batches.
    builder_reserve_ = WalSegmentBuilder::kDefaultReserve;
    builder_ = WalSegmentBuilder::create();
    if (!builder_) {
      builder_reserve_ = size_t{1} << 30;
      builder_ = WalSegmentBuilder::create(builder_reserve_);
    }
    built_ = 0;
    populated_to_ = nullptr;
    may_populate_ = builder_ != nullptr;
    return;
  }
  if (!may_populate_ || built_ == 0 || built_ != pending_.size() || n == 0) return;
  // The first record lies right after the segment header; the range ends
  // builder_reserve_ bytes from the segment's start.
  const SharedBytes& first = pending_.front().payload;
  const SharedBytes& last = pending_.back().payload;
  uint8_t* start = const_cast<uint8_t*>(first.data()) - kWalRecordHeaderBytes - kWalHeaderBytes;
  uint8_t* end = const_cast<uint8_t*>(last.data()) + last.size();
  const size_t per_write = static_cast<size_t>(end - start) / built_ + 1;
  const size_t room = builder_reserve_ - static_cast<size_t>(end - start);
  const size_t ahead = std::min({per_write * n * 4, kPopulateAheadMax, room});
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  auto page_down = [&](uint8_t* p) {
    return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(p) / page * page);
  };
  // The page the staging thread is writing is already in.
  uint8_t* from = std::max(populated_to_, page_down(end + page - 1));
  uint8_t* to = page_down(end + ahead);
  // Starting once half of what was faulted in is used keeps a task's worth
  // of pages ahead without a task per batch.
  if (to <= from || (populated_to_ && end + ahead / 2 < populated_to_)) return;
  if (populating_.start(from, static_cast<size_t>(to - from))) populated_to_ = to;
}

StorageResult<SharedBytes> StagedBatch::segment() {
  populating_.wait();
  if (builder_ && built_ == pending_.size() && built_ > 0) {
    // The builder gives back its pages past the segment.
    may_populate_ = false;
    return builder_->finish();
  }
  return WalSegment::encode_shared(pending_);
}

void StagedBatch::append(WalEntry entry, SharedBytes payload, std::optional<uint32_t> crc) {
  // Both lists grow before either changes (the moves below allocate
  // nothing), so an allocation failure cannot leave them out of step.
  grow(pending_);
  grow(ops_);
  if (builder_ && built_ == pending_.size()) {
    // The write's bytes move into the segment; its own buffer goes.
    if (!crc) crc = wal_record_checksum(entry.lsn, payload.span());
    if (std::optional<SharedBytes> placed = builder_->append(entry.lsn, payload.span(), *crc)) {
      if (entry.value.is_upsert()) {
        // Only the 8-byte LSN follows the record in the payload.
        const size_t end = placed->size() - 8;
        const uint32_t hint = entry.value.label_hint();
        entry.value = WriteValue::upsert(placed->slice(end - entry.value.record().size(), end));
        entry.value.set_label_hint(hint);
      }
      payload = std::move(*placed);
      ++built_;
    }
  }
  const bool node = entry.key.is_node();
  pending_.push_back(PendingWalRecord{std::move(payload), entry.lsn});
  ops_.push_back(StagedOp{std::move(entry.key), entry.lsn, std::move(entry.value)});
  if (node) has_node_writes_ = true;
}

StorageResult<void> StagedBatch::stage(WalEntry entry) {
  TRY(admit(entry.key, entry.encoded_size()));
  SharedBytes payload = entry.encode();
  append(std::move(entry), std::move(payload), std::nullopt);
  return {};
}

StorageResult<void> StagedBatch::stage(EncodedEntry encoded) {
  TRY(admit(encoded.entry.key, encoded.payload.size()));
  append(std::move(encoded.entry), std::move(encoded.payload), encoded.record_crc);
  return {};
}

std::span<const uint32_t> StagedBatch::key_order() const {
  if (order_of_ != ops_.size()) {
    order_ = sort_key_order(ops_);
    order_of_ = ops_.size();
  }
  return order_;
}

const Memtable& StagedBatch::overlay() const {
  if (overlay_synced_ < ops_.size()) {
    copy_in_key_order(std::span<const StagedOp>(ops_).subspan(overlay_synced_), overlay_);
    overlay_synced_ = ops_.size();
  }
  return overlay_;
}

bool StagedBatch::apply_to(Memtable& memtable) {
  const bool had_node_writes = has_node_writes_;
  std::span<const uint32_t> order = key_order();
  // The pending records are not needed to apply: they go first, so that the
  // memtable's new leaves can take their memory. Each releases a reference
  // to its entry's buffer: scattered writes, spread over the pool for a
  // large batch, unless all of them refer to the one segment built, whose
  // count one thread best changes alone.
  constexpr size_t kReleasePiece = 1 << 16;
  std::optional<ProfileSpan> span(std::in_place, kApplyReleaseSpan);
  const bool one_buffer = builder_ && built_ == pending_.size();
  if (!one_buffer && pending_.size() > kReleasePiece) {
    parallel_for((pending_.size() + kReleasePiece - 1) / kReleasePiece, [&](size_t p) {
      const size_t end = std::min(pending_.size(), (p + 1) * kReleasePiece);
      for (size_t i = p * kReleasePiece; i < end; ++i) pending_[i].payload = SharedBytes();
    });
  }
  std::vector<PendingWalRecord>().swap(pending_);
  span.emplace(kApplyMergeSpan);
  memtable.insert_sorted_run(
      order.size(), [&](size_t i) -> const MemKey& { return ops_[order[i]].key; },
      [&](size_t i) {
        // The ops are visited in key order, not where they lie: fetch ahead.
        if (i + kPrefetchAhead < order.size()) {
          // An op spans two or three cache lines; its key and value both move.
          const char* ahead = reinterpret_cast<const char*>(&ops_[order[i + kPrefetchAhead]]);
          __builtin_prefetch(ahead, 1);
          __builtin_prefetch(ahead + 64, 1);
          __builtin_prefetch(ahead + sizeof(StagedOp) - 1, 1);
        }
        StagedOp& op = ops_[order[i]];
        return std::pair<MemKey, MemEntry>(std::move(op.key),
                                           MemEntry{std::move(op.value), op.lsn});
      });
  span.emplace(kApplyFreeSpan);
  clear();
  return had_node_writes;
}

void StagedBatch::reserve(uint64_t more) {
  const uint64_t staged = ops_.size();
  const uint64_t room = limits_.max_writes > staged ? limits_.max_writes - staged : 0;
  const uint64_t want = staged + std::min({more, room, kMaxReserveWrites});
  if (want <= ops_.capacity() && want <= pending_.capacity()) return;
  try {
    pending_.reserve(static_cast<size_t>(want));
    ops_.reserve(static_cast<size_t>(want));
  } catch (const std::bad_alloc&) {
    // Staging grows the lists as it goes.
  }
}

void StagedBatch::clear() {
  // The lists give their memory back: a bulk load's batch is large, and the
  // memtable now holds what it staged.
  populating_.wait();
  builder_.reset();
  populated_to_ = nullptr;
  may_populate_ = false;
  built_ = 0;
  std::vector<PendingWalRecord>().swap(pending_);
  std::vector<StagedOp>().swap(ops_);
  std::vector<uint32_t>().swap(order_);
  order_of_ = 0;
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

namespace {

// A staged key as integers that compare as the keys do: the kind and edge
// type (0 for nodes, 1 + the type's rank among the batch's types for edges),
// then the id (or source and destination) halves; pos breaks ties, so equal
// keys end in staging order.
struct SortItem {
  uint64_t k[5];
  uint32_t pos;

  bool operator<(const SortItem& o) const {
    for (int j = 0; j < 5; ++j)
      if (k[j] != o.k[j]) return k[j] < o.k[j];
    return pos < o.pos;
  }
  bool same_key(const SortItem& o) const {
    for (int j = 0; j < 5; ++j)
      if (k[j] != o.k[j]) return false;
    return true;
  }
};

// Below this many ops one thread sorts them all.
constexpr size_t kParallelSortMin = 1 << 16;

void parallel_sort(std::vector<SortItem>& items) {
  const size_t n = items.size();
  const size_t pieces = n < kParallelSortMin
                            ? 1
                            : std::min(global_worker_pool().size() + 1, n / (kParallelSortMin / 2));
  if (pieces <= 1) {
    std::sort(items.begin(), items.end());
    return;
  }
  std::vector<size_t> bounds(pieces + 1);
  for (size_t p = 0; p <= pieces; ++p) bounds[p] = n * p / pieces;
  parallel_for(pieces, [&](size_t p) {
    std::sort(items.begin() + static_cast<ptrdiff_t>(bounds[p]),
              items.begin() + static_cast<ptrdiff_t>(bounds[p + 1]));
  });
  // Sorted runs merged pairwise, each round's merges side by side.
  std::vector<SortItem> scratch(n);
  std::vector<SortItem>* from = &items;
  std::vector<SortItem>* to = &scratch;
  while (bounds.size() > 2) {
    const size_t runs = bounds.size() - 1;
    std::vector<size_t> merged;
    for (size_t r = 0; r < runs; r += 2) merged.push_back(bounds[r]);
    merged.push_back(n);
    parallel_for((runs + 1) / 2, [&](size_t m) {
      const size_t r = 2 * m;
      auto at = [](std::vector<SortItem>* v, size_t i) {
        return v->begin() + static_cast<ptrdiff_t>(i);
      };
      if (r + 1 == runs) {
        std::copy(at(from, bounds[r]), at(from, bounds[r + 1]), at(to, bounds[r]));
      } else {
        std::merge(at(from, bounds[r]), at(from, bounds[r + 1]), at(from, bounds[r + 1]),
                   at(from, bounds[r + 2]), at(to, bounds[r]));
      }
    });
    bounds = std::move(merged);
    std::swap(from, to);
  }
  if (from != &items) items.swap(*from);
}

}  // namespace

std::vector<uint32_t> sort_key_order(std::span<const StagedOp> ops) {
  // Edge types ranked in byte order; most batches write runs of one type,
  // so a type equal to the previous op's skips the lookup.
  std::vector<uint32_t> type_index(ops.size(), 0);
  std::vector<std::string_view> types;
  {
    std::unordered_map<std::string_view, uint32_t> seen;
    const std::string* last = nullptr;
    uint32_t last_index = 0;
    for (size_t i = 0; i < ops.size(); ++i) {
      if (!ops[i].key.is_edge()) continue;
      const std::string& t = ops[i].key.edge_type();
      if (!last || t != *last) {
        auto [it, added] = seen.try_emplace(t, static_cast<uint32_t>(types.size()));
        if (added) types.push_back(t);
        last = &t;
        last_index = it->second;
      }
      type_index[i] = last_index;
    }
  }
  std::vector<uint32_t> rank(types.size());
  {
    std::vector<uint32_t> by_name(types.size());
    for (uint32_t t = 0; t < by_name.size(); ++t) by_name[t] = t;
    std::sort(by_name.begin(), by_name.end(),
              [&](uint32_t a, uint32_t b) { return types[a] < types[b]; });
    for (uint32_t r = 0; r < by_name.size(); ++r) rank[by_name[r]] = r;
  }
  std::vector<SortItem> items(ops.size());
  auto fill_items = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const MemKey& key = ops[i].key;
      SortItem& it = items[i];
      it.pos = static_cast<uint32_t>(i);
      if (key.is_node()) {
        it.k[0] = 0;
        it.k[1] = key.node_id().high();
        it.k[2] = key.node_id().low();
        it.k[3] = it.k[4] = 0;
      } else {
        it.k[0] = 1 + uint64_t{rank[type_index[i]]};
        it.k[1] = key.src().high();
        it.k[2] = key.src().low();
        it.k[3] = key.dst().high();
        it.k[4] = key.dst().low();
      }
    }
  };
  constexpr size_t kFillPiece = 1 << 16;
  parallel_for((ops.size() + kFillPiece - 1) / kFillPiece, [&](size_t p) {
    fill_items(p * kFillPiece, std::min(ops.size(), (p + 1) * kFillPiece));
  });
  std::vector<uint32_t>().swap(type_index);
  parallel_sort(items);
  std::vector<uint32_t> order;
  order.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    // Of equal keys only the last staged one counts.
    if (i + 1 < items.size() && items[i + 1].same_key(items[i])) continue;
    order.push_back(items[i].pos);
  }
  return order;
}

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
  const uint32_t crc = wal_record_checksum(lsn, payload.span());
  return EncodedEntry{std::move(entry), std::move(payload), crc};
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

// The labels of a record written here are known without reading it: the
// hint a node record's value carries, when it has at most one.
std::optional<uint32_t> label_hint_of(const NodeWriteRecord& record) {
  if (record.labels.empty()) return kNoLabels;
  if (record.labels.size() == 1 && record.labels[0] < kNoLabels) return record.labels[0];
  return std::nullopt;
}

}  // namespace

EncodedEntry encode_upsert(MemKey key, const NodeWriteRecord& record, uint64_t lsn) {
  EncodedEntry out = encode_record_upsert(std::move(key), record, lsn);
  if (auto hint = label_hint_of(record)) out.entry.value.set_label_hint(*hint);
  return out;
}

EncodedEntry encode_upsert(MemKey key, const EdgeWriteRecord& record, uint64_t lsn) {
  return encode_record_upsert(std::move(key), record, lsn);
}

void EncodedRun::add_json(MemKey key, std::string_view record, uint64_t lsn,
                          std::optional<uint32_t> label_hint) {
  // The record is only read while the payload is written.
  const auto* bytes = reinterpret_cast<const uint8_t*>(record.data());
  WalEntry entry{std::move(key),
                 WriteValue::upsert(SharedBytes::from_owner(nullptr, bytes, record.size())), lsn};
  const size_t offset = bytes_.size();
  if (bytes_.capacity() - offset < entry.encoded_size()) {
    bytes_.reserve(std::max<size_t>(2 * bytes_.capacity(), offset + entry.encoded_size()));
  }
  entry.encode_to(bytes_);
  writes_.push_back(
      Write{std::move(entry.key), lsn, offset, bytes_.size() - offset, record.size(), label_hint});
}

void EncodedRun::add(MemKey key, const NodeWriteRecord& record, uint64_t lsn) {
  thread_local std::string json;
  json.clear();
  record.append_json(json);
  add_json(std::move(key), json, lsn, label_hint_of(record));
  if (json.capacity() > kMaxKeptScratch) std::string().swap(json);
}

void EncodedRun::add(MemKey key, const EdgeWriteRecord& record, uint64_t lsn) {
  thread_local std::string json;
  json.clear();
  record.append_json(json);
  add_json(std::move(key), json, lsn, std::nullopt);
  if (json.capacity() > kMaxKeptScratch) std::string().swap(json);
}

void EncodedRun::finish(std::span<EncodedEntry> out) {
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes_));
  bytes_ = {};
  for (size_t i = 0; i < writes_.size(); ++i) {
    Write& w = writes_[i];
    SharedBytes payload = SharedBytes::from_owner(owner, owner->data() + w.offset, w.size);
    // In the payload only the 8-byte LSN follows the record.
    const size_t end = w.size - 8;
    WriteValue value = WriteValue::upsert(payload.slice(end - w.record_size, end));
    if (w.label_hint) value.set_label_hint(*w.label_hint);
    const uint32_t crc = wal_record_checksum(w.lsn, payload.span());
    out[i] =
        EncodedEntry{WalEntry{std::move(w.key), std::move(value), w.lsn}, std::move(payload), crc};
  }
  writes_.clear();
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
