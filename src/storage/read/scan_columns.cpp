#include "storage/read/scan_columns.h"

#include <arrow/api.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <span>

#include "core/heap_trim.h"
#include "core/worker_pool.h"
#include "storage/cache/node_cache.h"
#include "storage/cancel.h"
#include "storage/memtable/memtable.h"
#include "storage/read/memory_decode_cache.h"
#include "storage/read/node_counts.h"
#include "storage/read/node_decode.h"
#include "storage/read/scan.h"
#include "storage/sst/nodes/label_scan.h"
#include "storage/sst/nodes/node_sst_schema.h"
#include "storage/sst/nodes/property_pages/projection.h"

namespace tavrin {

namespace {

// Memory records decoded per pool task.
constexpr size_t kMemoryDecodeChunk = 1024;

// `f(i)` for every i below `n`, a chunk of them per pool task.
template <class F>
void for_memory_chunks(size_t n, const F& f) {
  parallel_for((n + kMemoryDecodeChunk - 1) / kMemoryDecodeChunk, [&](size_t c) {
    const size_t end = std::min(n, (c + 1) * kMemoryDecodeChunk);
    for (size_t i = c * kMemoryDecodeChunk; i < end; ++i) f(i);
  });
}

// A node write in memory and its place in the walk (the staged batch, then
// the memtable).
struct MemoryWrite {
  NodeId id;
  const MemEntry* entry;
  size_t walk;
};

// The node writes in memory: the newest of each node (ascending id), and
// the writes they hide.
struct MemoryWrites {
  std::vector<MemoryWrite> winners;
  std::vector<MemoryWrite> hidden;
};

// Every node write in memory, in walk order.
std::vector<MemoryWrite> memory_writes(const Snapshot& snap) {
  std::vector<MemoryWrite> out;
  for (const Memtable* table : memory_node_tables(snap))
    for (auto it = table->begin(), end = table->edges_begin(); it != end; ++it)
      out.push_back(MemoryWrite{it->first.node_id(), &it->second, out.size()});
  return out;
}

// The winners among `writes` (in walk order): on equal LSNs the one met
// first stays, as the merge scan decides.
MemoryWrites select_memory_winners(std::vector<MemoryWrite> writes) {
  MemoryWrites out;
  // One write per node in id order (the memtable alone): the winners.
  if (std::adjacent_find(writes.begin(), writes.end(), [](const auto& a, const auto& b) {
        return !(a.id < b.id);
      }) == writes.end()) {
    out.winners = std::move(writes);
    return out;
  }
  // Walk order kept among a node's writes, so the first met stays on ties.
  std::stable_sort(writes.begin(), writes.end(),
                   [](const MemoryWrite& a, const MemoryWrite& b) { return a.id < b.id; });
  out.winners.reserve(writes.size());
  for (const MemoryWrite& w : writes) {
    if (out.winners.empty() || out.winners.back().id < w.id) {
      out.winners.push_back(w);
    } else if (out.winners.back().entry->lsn < w.entry->lsn) {
      out.hidden.push_back(out.winners.back());
      out.winners.back() = w;
    } else {
      out.hidden.push_back(w);
    }
  }
  return out;
}

// Decodes memory records on the pool, keeping the failure met first in
// walk order.
class MemoryDecoder {
 public:
  explicit MemoryDecoder(const Snapshot& snap) : snap_(snap) {}

  // The write's view; nullopt for a tombstone or a failure.
  std::optional<NodeView> decode(const MemoryWrite& w) {
    if (w.entry->value.is_tombstone()) return std::nullopt;
    auto v = node_view_from_record(w.id, w.entry->lsn, w.entry->value.record().view(),
                                   snap_.label_dict(), {});
    if (!v) {
      std::lock_guard lock(mutex_);
      if (!failed_ || w.walk < failed_->first) failed_.emplace(w.walk, std::move(v.error()));
      return std::nullopt;
    }
    return std::move(*v);
  }

  // Every write's record decoded, for the failures alone.
  void check(const std::vector<MemoryWrite>& writes) {
    for_memory_chunks(writes.size(), [&](size_t i) { decode(writes[i]); });
  }

  bool failed() const { return failed_.has_value(); }
  StorageError error() && { return std::move(failed_->second); }

 private:
  const Snapshot& snap_;
  std::mutex mutex_;
  std::optional<std::pair<size_t, StorageError>> failed_;  // guarded by mutex_
};

// The newest write in memory of a node: its LSN and, when it is live and
// carries the label, its view.
struct MemoryWinner {
  NodeId id;
  uint64_t lsn = 0;
  std::optional<NodeView> view;
};
// Ascending id, one per node.
using MemoryWinners = std::vector<MemoryWinner>;

bool has_label(const std::vector<std::string>& labels, std::string_view label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// The label's memory winners as views. Every record is decoded on the
// pool; the first that fails in walk order is the error.
StorageResult<MemoryWinners> memory_winners(const Snapshot& snap, std::string_view label) {
  const MemoryWrites writes = select_memory_winners(memory_writes(snap));
  MemoryDecoder decoder(snap);
  MemoryWinners out(writes.winners.size());
  for_memory_chunks(out.size(), [&](size_t i) {
    const MemoryWrite& w = writes.winners[i];
    out[i].id = w.id;
    out[i].lsn = w.entry->lsn;
    auto v = decoder.decode(w);
    if (v && has_label(v->labels, label)) out[i].view = std::move(*v);
  });
  decoder.check(writes.hidden);
  if (decoder.failed()) return std::unexpected(std::move(decoder).error());
  return out;
}

// The label's memory winners as the columnar scan keeps them: one entry
// per node in ascending id (its LSN, and its labels and schema version when
// it is live with the label, else hidden: a tombstone or a node without the
// label, kept only to hide older SST rows), and the live winners'
// properties as one column per name. A column holds the first simple kind
// (bool, int, double, text) its values take in dense typed arrays; a value
// of any other kind, or of a second kind, is kept whole beside them.
// About 40 bytes a node and 9 to 17 a property, where whole views weigh
// over a kilobyte: the winners of a large memtable stay in the cache.
struct WinnerColumn {
  enum State : uint8_t { kAbsent = 0, kTyped = 1, kWhole = 2 };

  std::string name;
  ValueKind kind = ValueKind::Null;  // of the typed cells; Null until the first
  std::vector<uint8_t> state;        // per winner
  std::vector<int64_t> ints;         // per winner, for Bool (0 or 1) and I64
  std::vector<double> reals;         // per winner, for F64
  std::vector<uint64_t> text_ends;   // per winner, for Str: where its text ends
  std::string text;
  std::vector<std::pair<uint32_t, Value>> whole;  // (winner, value), ascending winner

  // Winner `w`'s value appended; `w` is past every winner appended before.
  void add(uint32_t w, const Value& v) {
    extend(w + 1);
    const ValueKind k = v.kind();
    const bool simple =
        k == ValueKind::Bool || k == ValueKind::I64 || k == ValueKind::F64 || k == ValueKind::Str;
    if (simple && kind == ValueKind::Null) {
      kind = k;
      extend(w + 1);
    }
    if (!simple || k != kind) {
      state[w] = kWhole;
      whole.emplace_back(w, v);
      return;
    }
    state[w] = kTyped;
    switch (k) {
      case ValueKind::Bool:
        ints[w] = v.as_bool() ? 1 : 0;
        break;
      case ValueKind::I64:
        ints[w] = v.as_i64();
        break;
      case ValueKind::F64:
        reals[w] = v.as_f64();
        break;
      default:
        text.append(v.as_str());
        text_ends[w] = text.size();
        break;
    }
  }

  // Room for `n` winners, the new ones absent.
  void extend(size_t n) {
    if (state.size() < n) state.resize(n, kAbsent);
    switch (kind) {
      case ValueKind::Bool:
      case ValueKind::I64:
        if (ints.size() < n) ints.resize(n, 0);
        break;
      case ValueKind::F64:
        if (reals.size() < n) reals.resize(n, 0);
        break;
      case ValueKind::Str:
        if (text_ends.size() < n) text_ends.resize(n, text.size());
        break;
      default:
        break;
    }
  }

  // Winner `w`'s value (present) appended to `out`.
  bool put(uint32_t w, PropertyColumnBuilder& out) const {
    if (state[w] == kWhole) {
      const auto it = std::lower_bound(
          whole.begin(), whole.end(), w,
          [](const std::pair<uint32_t, Value>& c, uint32_t at) { return c.first < at; });
      return out.append(&it->second);
    }
    switch (kind) {
      case ValueKind::Bool:
        return out.append_bool(ints[w] != 0);
      case ValueKind::I64:
        return out.append_i64(ints[w]);
      case ValueKind::F64:
        return out.append_f64(reals[w]);
      default: {
        const uint64_t from = w == 0 ? 0 : text_ends[w - 1];
        return out.append_str(std::string_view(text).substr(from, text_ends[w] - from));
      }
    }
  }

  uint64_t bytes() const {
    uint64_t b = sizeof(WinnerColumn) + name.size() + state.capacity() +
                 ints.capacity() * sizeof(int64_t) + reals.capacity() * sizeof(double) +
                 text_ends.capacity() * sizeof(uint64_t) + text.capacity() +
                 whole.capacity() * sizeof(whole[0]);
    for (const auto& [w, v] : whole) b += NodeCache::value_weight(v);
    return b;
  }
};

struct MemoryWinnerColumns {
  static constexpr uint32_t kHidden = UINT32_MAX;

  std::vector<NodeId> ids;  // ascending
  std::vector<uint64_t> lsns;
  std::vector<uint64_t> schema_versions;
  std::vector<uint32_t> label_sets;  // per winner: an index into `labels`, or kHidden
  std::vector<std::vector<std::string>> labels;
  std::vector<WinnerColumn> columns;  // ascending name

  size_t size() const { return ids.size(); }
  bool live(size_t w) const { return label_sets[w] != kHidden; }

  // The column of `name`, or null.
  const WinnerColumn* column(std::string_view name) const {
    const auto it =
        std::lower_bound(columns.begin(), columns.end(), name,
                         [](const WinnerColumn& c, std::string_view n) { return c.name < n; });
    return it != columns.end() && it->name == name ? &*it : nullptr;
  }

  uint64_t bytes() const {
    uint64_t b =
        sizeof(MemoryWinnerColumns) + ids.capacity() * sizeof(NodeId) +
        lsns.capacity() * sizeof(uint64_t) + schema_versions.capacity() * sizeof(uint64_t) +
        label_sets.capacity() * sizeof(uint32_t) + columns.capacity() * sizeof(WinnerColumn);
    for (const auto& set : labels) {
      b += sizeof(set);
      for (const auto& l : set) b += sizeof(l) + l.size();
    }
    for (const WinnerColumn& c : columns) b += c.bytes();
    return b;
  }
};

// Winners decoded per pass: the views of one pass live until their values
// are in the columns.
constexpr size_t kWinnerDecodeBlock = 16 * kMemoryDecodeChunk;

// Builds the columns from the winners' views, a block at a time.
class WinnerColumnsBuilder {
 public:
  explicit WinnerColumnsBuilder(std::string_view label) : label_(label) {}

  void add(const NodeId& id, uint64_t lsn, const std::optional<NodeView>& view) {
    const auto w = static_cast<uint32_t>(out_.ids.size());
    out_.ids.push_back(id);
    out_.lsns.push_back(lsn);
    if (!view || !has_label(view->labels, label_)) {
      out_.schema_versions.push_back(0);
      out_.label_sets.push_back(MemoryWinnerColumns::kHidden);
      return;
    }
    out_.schema_versions.push_back(view->schema_version);
    out_.label_sets.push_back(label_set(view->labels));
    for (const auto& [key, value] : view->properties) column(key).add(w, value);
  }

  MemoryWinnerColumns finish() && {
    std::vector<std::pair<std::string_view, WinnerColumn*>> sorted;
    for (auto& [name, c] : by_name_) sorted.emplace_back(name, &c);
    out_.columns.reserve(sorted.size());
    for (auto& [name, c] : sorted) {
      c->name = std::string(name);
      c->extend(out_.ids.size());
      c->state.shrink_to_fit();
      c->ints.shrink_to_fit();
      c->reals.shrink_to_fit();
      c->text_ends.shrink_to_fit();
      c->text.shrink_to_fit();
      c->whole.shrink_to_fit();
      out_.columns.push_back(std::move(*c));
    }
    out_.ids.shrink_to_fit();
    out_.lsns.shrink_to_fit();
    out_.schema_versions.shrink_to_fit();
    out_.label_sets.shrink_to_fit();
    return std::move(out_);
  }

 private:
  uint32_t label_set(const std::vector<std::string>& labels) {
    if (last_set_ != MemoryWinnerColumns::kHidden && out_.labels[last_set_] == labels)
      return last_set_;
    auto [it, added] = sets_.try_emplace(labels, static_cast<uint32_t>(out_.labels.size()));
    if (added) out_.labels.push_back(labels);
    return last_set_ = it->second;
  }

  WinnerColumn& column(const std::string& key) {
    if (last_column_ && last_name_ == key) return *last_column_;
    auto it = by_name_.find(key);
    if (it == by_name_.end()) it = by_name_.try_emplace(key).first;
    last_name_ = key;
    return *(last_column_ = &it->second);
  }

  std::string_view label_;
  MemoryWinnerColumns out_;
  std::map<std::vector<std::string>, uint32_t> sets_;
  uint32_t last_set_ = MemoryWinnerColumns::kHidden;
  std::map<std::string, WinnerColumn, std::less<>> by_name_;
  std::string last_name_;
  WinnerColumn* last_column_ = nullptr;
};

// The label's memory winners as columns: the staged batch, then the
// memtable; on equal LSNs the one met first stays, as the merge scan
// decides. Every record is decoded, on the pool, a block of winners at a
// time (then the writes they hide); the first that fails in that walk
// order is the error.
StorageResult<MemoryWinnerColumns> memory_winner_columns(const Snapshot& snap,
                                                         std::string_view label) {
  const MemoryWrites writes = select_memory_winners(memory_writes(snap));
  MemoryDecoder decoder(snap);
  WinnerColumnsBuilder built(label);
  std::vector<std::optional<NodeView>> views;
  for (size_t from = 0; from < writes.winners.size(); from += kWinnerDecodeBlock) {
    const size_t n = std::min(kWinnerDecodeBlock, writes.winners.size() - from);
    views.assign(n, std::nullopt);
    for_memory_chunks(n, [&](size_t i) { views[i] = decoder.decode(writes.winners[from + i]); });
    if (decoder.failed()) continue;  // every record is still decoded, for the first failure
    for (size_t i = 0; i < n; ++i) {
      const MemoryWrite& w = writes.winners[from + i];
      built.add(w.id, w.entry->lsn, views[i]);
    }
  }
  views.clear();
  decoder.check(writes.hidden);
  if (decoder.failed()) return std::unexpected(std::move(decoder).error());
  return std::move(built).finish();
}

// The label's memory winners as columns, shared. Without staged node
// writes they are the memtable version's alone, decoded once per (version,
// label, label dictionary) and kept (MemoryDecodeCache); a staged batch
// changes at every write, so a read that sees one decodes both, uncached.
// A failure is never kept: every read of the version meets it again.
StorageResult<std::shared_ptr<const MemoryWinnerColumns>> shared_memory_winners(
    const Snapshot& snap, std::string_view label) {
  const ReadView& table = snap.memtable_view();
  const Memtable* staged = snap.staged();
  const bool cached = table && MemoryDecodeCache::enabled() &&
                      table->begin() != table->edges_begin() &&
                      (!staged || staged->begin() == staged->edges_begin());
  if (!cached) {
    TRY_ASSIGN(MemoryWinnerColumns winners, memory_winner_columns(snap, label));
    return std::make_shared<const MemoryWinnerColumns>(std::move(winners));
  }
  // The label, then the dictionary that names the records' label ids.
  std::string key;
  append_key_part(key, label);
  append_label_dict_part(key, snap.label_dict());
  if (auto hit = MemoryDecodeCache::find<MemoryWinnerColumns>(table, key)) return hit;
  TRY_ASSIGN(MemoryWinnerColumns winners, memory_winner_columns(snap, label));
  const uint64_t bytes = winners.bytes() + key.size();
  auto shared = std::make_shared<const MemoryWinnerColumns>(std::move(winners));
  MemoryDecodeCache::offer<MemoryWinnerColumns>(table, std::move(key), shared, bytes);
  return shared;
}

// The winners handed to the pool when the scan is done with them: their
// views, unless the cache keeps them, are freed there, beside the join, not
// on the scan's thread.
class FreedOnPool {
 public:
  explicit FreedOnPool(std::shared_ptr<const MemoryWinnerColumns>& winners) : winners_(winners) {}
  FreedOnPool(const FreedOnPool&) = delete;
  FreedOnPool& operator=(const FreedOnPool&) = delete;
  ~FreedOnPool() {
    if (!winners_ || winners_->size() == 0) return;
    global_worker_pool().post([winners = std::move(winners_)]() mutable { winners.reset(); });
  }

 private:
  std::shared_ptr<const MemoryWinnerColumns>& winners_;
};

// The node SSTs with rows by min_key when their key ranges are pairwise
// disjoint, whatever memory holds.
std::optional<std::vector<SstPosition>> disjoint_ssts(const Snapshot& snap) {
  const Memtable none;
  return disjoint_node_ssts(NodeMetadataSources{snap.manifest_view(), snap.label_dict(), none});
}

// Hands the scan's views to the sink while the sources are walked in
// ascending id.
class RowStreamer {
 public:
  RowStreamer(const Snapshot& snap, std::string_view label, MemoryWinners memory,
              const LabelRowSink& sink)
      : snap_(snap),
        label_(label),
        memory_(std::move(memory)),
        next_memory_(memory_.begin()),
        sink_(sink) {}

  // Streams one SST's rows; false: the rows are not in ascending id, a
  // decoded row lacks its view, or the sink stopped (the caller declines).
  StorageResult<bool> add_sst(const SstDescriptor& sst) {
    const LabelDef def = snap_.label_def(sst.scope);
    TRY_ASSIGN(ObjectPath key, snap_.object_key(sst.path));
    TRY_ASSIGN(NodeSstStream stream, NodeSstStream::open(snap_.store(), key, sst.size_bytes,
                                                         def.properties, {}, std::nullopt));
    TRY(check_node_sst_key_range(stream.metadata(), sst.min_key, sst.max_key, key.str()));
    while (true) {
      TRY(check_query_limits());
      TRY_ASSIGN(auto group, stream.next_row_group());
      if (!group) break;
      for (const auto& batch : *group) {
        TRY_ASSIGN(bool ok, add_batch(*batch, def, sst.scope));
        if (!ok) return false;
      }
    }
    return true;
  }

  // The memory winners after the last SST row.
  bool finish() {
    for (; next_memory_ != memory_.end(); ++next_memory_)
      if (!emit_memory(*next_memory_)) return false;
    return true;
  }

 private:
  struct Row {
    NodeId id;
    uint64_t lsn = 0;
    std::optional<NodeView> view;
  };
  // Rows decoded per pool task: enough work to outweigh the hand-out.
  static constexpr int64_t kDecodeSliceRows = 4096;

  // The batch is decoded by the merge scan's own rules (views only for live
  // rows with the label), slices of it on the worker pool, then merged with
  // memory row by row in order.
  StorageResult<bool> add_batch(const arrow::RecordBatch& b, const LabelDef& def,
                                const std::string& scope) {
    ScanDecodeOptions options;
    options.required_label = label_;
    const int64_t n = b.num_rows();
    const size_t slices = static_cast<size_t>((n + kDecodeSliceRows - 1) / kDecodeSliceRows);
    std::vector<std::vector<Row>> decoded(slices);
    std::vector<std::optional<StorageError>> failed(slices);
    parallel_for(slices, [&](size_t i) {
      const int64_t from = static_cast<int64_t>(i) * kDecodeSliceRows;
      const auto slice = b.Slice(from, std::min(kDecodeSliceRows, n - from));
      auto& rows = decoded[i];
      rows.reserve(static_cast<size_t>(slice->num_rows()));
      auto done = decode_scan_batch(*slice, def.properties, snap_.label_dict(), scope, options,
                                    [&](const NodeId& id, uint64_t lsn, std::optional<NodeView> v) {
                                      rows.push_back(Row{id, lsn, std::move(v)});
                                      return StorageResult<bool>(true);
                                    });
      if (!done) failed[i] = std::move(done.error());
    });
    // The first failure in row order, as a walk of the whole batch meets it.
    for (auto& f : failed)
      if (f) return std::unexpected(std::move(*f));
    for (auto& rows : decoded)
      if (!merge_rows(rows)) return false;
    // The views were made on the pool's threads; they are freed there too,
    // not one by one on this thread.
    parallel_for(slices, [&](size_t i) { std::vector<Row>().swap(decoded[i]); });
    return true;
  }

  bool merge_rows(std::vector<Row>& rows) {
    for (Row& row : rows) {
      if (last_id_ && !(*last_id_ < row.id)) return false;
      last_id_ = row.id;
      for (; next_memory_ != memory_.end() && next_memory_->id < row.id; ++next_memory_)
        if (!emit_memory(*next_memory_)) return false;
      if (next_memory_ != memory_.end() && next_memory_->id == row.id) {
        MemoryWinner& m = *next_memory_;
        const bool row_wins = row.lsn > m.lsn;
        ++next_memory_;
        if (!row_wins) {
          if (!emit_memory(m)) return false;
          continue;
        }
      }
      if (row.view && !sink_(*row.view)) return false;
    }
    return true;
  }

  bool emit_memory(MemoryWinner& m) { return !m.view || sink_(*m.view); }

  const Snapshot& snap_;
  std::string_view label_;
  MemoryWinners memory_;
  MemoryWinners::iterator next_memory_;
  const LabelRowSink& sink_;
  std::optional<NodeId> last_id_;
};

StorageResult<bool> stream_rows(const Snapshot& snap, std::string_view label,
                                const LabelRowSink& sink) {
  const auto ssts = disjoint_ssts(snap);
  if (!ssts) return false;
  TRY_ASSIGN(MemoryWinners memory, memory_winners(snap, label));
  const bool memory_empty = memory.empty();
  RowStreamer streamer(snap, label, std::move(memory), sink);
  for (SstPosition p : *ssts) {
    const SstDescriptor& sst = snap.manifest().ssts[p];
    // A row of an SST that cannot hold the label can still hide a write in
    // memory; without any, such an SST adds nothing.
    if (memory_empty && !sst_may_hold_label(label_scan_sst(sst), snap.label_dict(), label))
      continue;
    TRY_ASSIGN(bool ok, streamer.add_sst(sst));
    if (!ok) return false;
  }
  return streamer.finish();
}

// Rows decoded per pool task on the columnar path: enough to outweigh a
// slice's own builders and its share of the join.
constexpr int64_t kColumnSliceRows = 8192;

// 0: the columnar scan reads property pages where an SST has them; 1: it
// decodes every SST's own columns.
std::atomic<bool> global_column_pages_off{false};

// The memory winners a slice merges, ascending id: winners [from, from +
// size()) of `all`.
struct MemorySpan {
  const MemoryWinnerColumns* all = nullptr;
  size_t from = 0;
  size_t count = 0;

  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  // The k-th winner's index in `all`, and its id.
  uint32_t operator[](size_t k) const { return static_cast<uint32_t>(from + k); }
  const NodeId& id(size_t k) const { return all->ids[from + k]; }
};

// Hands memory winners to the slices of the SSTs in row order: a slice
// takes those after the previous slice's and up to its own last id, so a
// winner lands before the first SST row with a larger id.
class MemoryCursor {
 public:
  explicit MemoryCursor(const MemoryWinnerColumns& memory) : memory_(memory) {}

  bool empty() const { return memory_.size() == 0; }
  size_t position() const { return next_; }
  void rewind(size_t position) { next_ = position; }

  // The winners of a slice whose rows are `rows` (nullopt when its last id
  // cannot be read).
  std::optional<MemorySpan> take(const arrow::RecordBatch& rows) {
    if (empty()) return MemorySpan();
    const int64_t n = rows.num_rows();
    auto column = rows.GetColumnByName(std::string(kNodeIdColumn));
    if (n == 0 || !column || column->type_id() != arrow::Type::FIXED_SIZE_BINARY)
      return std::nullopt;
    const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(*column);
    if (ids.byte_width() != 16) return std::nullopt;
    const NodeId last(*reinterpret_cast<const NodeId::Bytes*>(ids.GetValue(n - 1)));
    const auto from = memory_.ids.begin() + static_cast<std::ptrdiff_t>(next_);
    const auto to = std::upper_bound(from, memory_.ids.end(), last);
    const MemorySpan out{&memory_, next_, static_cast<size_t>(to - from)};
    next_ += out.size();
    return out;
  }

  // Whether a winner lies in [min, max]: an SST over it must be read, for
  // its rows can hide the winner.
  bool any_within(const NodeId& min, const NodeId& max) const {
    const auto it = std::lower_bound(memory_.ids.begin() + static_cast<std::ptrdiff_t>(next_),
                                     memory_.ids.end(), min);
    return it != memory_.ids.end() && !(max < *it);
  }

  // The winners after every SST row.
  MemorySpan rest() const { return MemorySpan{&memory_, next_, memory_.size() - next_}; }

 private:
  const MemoryWinnerColumns& memory_;
  size_t next_ = 0;
};

// Whether the SST row (its LSN) gives way to the memory winner of its id:
// memory wins equal LSNs, as the merge scan decides.
bool memory_hides(uint64_t row_lsn, const MemoryWinnerColumns& all, uint32_t w) {
  return !(row_lsn > all.lsns[w]);
}

// A live memory winner's row appended whole; none for a hidden winner.
bool add_memory_row(const MemoryWinnerColumns& all, uint32_t w, LabelTableBuilder& table) {
  if (!all.live(w)) return true;
  if (!table.begin_row(all.ids[w], all.labels[all.label_sets[w]], all.lsns[w],
                       all.schema_versions[w]))
    return false;
  size_t k = 0;
  for (const WinnerColumn& c : all.columns)
    if (c.state[w] != WinnerColumn::kAbsent && !c.put(w, table.column(c.name, k++))) return false;
  return table.end_row();
}

// One slice of a row group decoded into its own builders, with the memory
// winners it merges.
struct ColumnSlice {
  std::shared_ptr<arrow::RecordBatch> rows;
  MemorySpan memory;
  std::optional<NodeId> first, last;
  std::optional<LabelTableBuilder::Part> part;
  std::optional<StorageError> error;
};

std::vector<ColumnSlice> column_slices(const RecordBatchList& group) {
  std::vector<ColumnSlice> out;
  for (const auto& batch : group)
    for (int64_t from = 0; from < batch->num_rows(); from += kColumnSliceRows)
      out.push_back(ColumnSlice{batch->Slice(from, kColumnSliceRows), {}, {}, {}, {}, {}});
  return out;
}

// The slice's rows merged with its memory winners by id: the SST rows
// between winners decoded as runs, each winner added at its place, an SST
// row a winner hides left out. false when the rows decline (ids that do
// not ascend, a column that cannot stay native).
StorageResult<bool> decode_merged_columns(const arrow::RecordBatch& rows, MemorySpan memory,
                                          const LabelDef& def, const LabelDict& dict,
                                          const std::string& scope, std::string_view label,
                                          std::optional<NodeId>& last, LabelTableBuilder& table) {
  if (memory.empty())
    return decode_scan_batch_columns(rows, def.properties, dict, scope, label, last, table);
  auto id_column = rows.GetColumnByName(std::string(kNodeIdColumn));
  auto lsn_column = rows.GetColumnByName(std::string(kLsnColumn));
  if (!id_column || id_column->type_id() != arrow::Type::FIXED_SIZE_BINARY || !lsn_column ||
      lsn_column->type_id() != arrow::Type::UINT64)
    return false;
  const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(*id_column);
  const auto& lsns = static_cast<const arrow::UInt64Array&>(*lsn_column);
  if (ids.byte_width() != 16) return false;
  if (!table.reserve(rows.num_rows() + static_cast<int64_t>(memory.size()))) return false;
  int64_t run = 0;  // the first row of the run not yet decoded
  auto decode_run = [&](int64_t end) -> StorageResult<bool> {
    if (end <= run) return true;
    return decode_scan_batch_columns(*rows.Slice(run, end - run), def.properties, dict, scope,
                                     label, last, table);
  };
  size_t m = 0;
  std::optional<NodeId> previous;
  for (int64_t row = 0; row < rows.num_rows(); ++row) {
    const NodeId id(*reinterpret_cast<const NodeId::Bytes*>(ids.GetValue(row)));
    if (previous && !(*previous < id)) return false;
    previous = id;
    if (m < memory.size() && !(id < memory.id(m))) {
      TRY_ASSIGN(bool ok, decode_run(row));
      if (!ok) return false;
      run = row;
      for (; m < memory.size() && memory.id(m) < id; ++m)
        if (!add_memory_row(*memory.all, memory[m], table)) return false;
      if (m < memory.size() && memory.id(m) == id) {
        const uint32_t w = memory[m++];
        if (memory_hides(lsns.Value(row), *memory.all, w)) {
          run = row + 1;
          if (!add_memory_row(*memory.all, w, table)) return false;
        }
      }
    }
  }
  return decode_run(rows.num_rows());
}

// Decodes a row group's slices on the pool; false when the rows decline.
StorageResult<bool> decode_column_slices(const Snapshot& snap, const LabelDef& def,
                                         const std::string& scope, std::string_view label,
                                         std::vector<ColumnSlice>& slices) {
  parallel_for(slices.size(), [&](size_t i) {
    ColumnSlice& s = slices[i];
    LabelTableBuilder table;
    auto done = decode_merged_columns(*s.rows, s.memory, def, snap.label_dict(), scope, label,
                                      s.last, table);
    if (!done) {
      s.error = std::move(done.error());
    } else if (*done) {
      auto first = node_ids_from_column(*s.rows->GetColumnByName(std::string(kNodeIdColumn)), 0, 1);
      if (first && !first->empty()) {
        s.first = first->front();
        s.part = table.finish_part();
      }
    }
    s.rows.reset();
  });
  for (ColumnSlice& s : slices) {
    if (s.error) return std::unexpected(std::move(*s.error));
    if (!s.part || !s.first) return false;
  }
  return true;
}

// Appends the slices' parts, whose ids must ascend across their borders
// too; false when they do not.
bool take_parts(std::vector<ColumnSlice>& slices, std::optional<NodeId>& last,
                std::vector<LabelTableBuilder::Part>& parts) {
  for (ColumnSlice& s : slices) {
    if (last && !(*last < *s.first)) return false;
    last = s.last;
    parts.push_back(std::move(*s.part));
  }
  // The row group's batches and the slices' builders were freed on the
  // pool's threads, each into its own arena: handed back, so that the next
  // row group does not add to them.
  slices.clear();
  give_freed_heap_back();
  return true;
}

// One SST's label rows from its own columns, the overflow JSON decoded per
// row; false when the rows decline. The next row group is read while the
// current one decodes.
StorageResult<bool> scan_sst_columns(const Snapshot& snap, const SstDescriptor& sst,
                                     const LabelDef& def, std::string_view label,
                                     MemoryCursor& memory, std::optional<NodeId>& last,
                                     std::vector<LabelTableBuilder::Part>& parts) {
  TRY_ASSIGN(ObjectPath key, snap.object_key(sst.path));
  TRY_ASSIGN(NodeSstStream stream, NodeSstStream::open(snap.store(), key, sst.size_bytes,
                                                       def.properties, {}, std::nullopt));
  TRY(check_node_sst_key_range(stream.metadata(), sst.min_key, sst.max_key, key.str()));
  auto read_next = [&stream] { return stream.next_row_group(); };
  TRY(check_query_limits());
  auto pending = global_worker_pool().submit(read_next);
  while (true) {
    TRY_ASSIGN(auto group, pending.get());
    if (!group) break;
    TRY(check_query_limits());
    pending = global_worker_pool().submit(read_next);
    std::vector<ColumnSlice> slices = column_slices(*group);
    group.reset();
    for (ColumnSlice& s : slices) {
      auto taken = memory.take(*s.rows);
      if (!taken) return false;
      s.memory = *taken;
    }
    TRY_ASSIGN(bool ok, decode_column_slices(snap, def, sst.scope, label, slices));
    if (!ok || !take_parts(slices, last, parts)) return false;
  }
  return true;
}

// Files one slice's page cells into a table part: the identity columns of
// the slice's live rows with the label are laid out first, merged by id
// with the slice's memory winners (a row a winner hides is not kept), then
// each property's cells go to its column in row order, the winners' own
// values of that property placed among them. A property's column is made
// at its first kept cell, so a key no kept row has gets none.
class TableCellSink final : public NodePropertyCellSink {
 public:
  TableCellSink(const arrow::RecordBatch& batch, const LabelDict& dict, std::string_view label,
                std::string_view scope, const std::vector<std::string>& typed,
                MemorySpan memory = {})
      : batch_(batch), dict_(dict), label_(label), scope_(scope), typed_(typed), memory_(memory) {}

  void begin(const NodePropertyBatchColumns& cols) override {
    const int64_t n = cols.ids->length();
    out_row_.assign(static_cast<size_t>(n), -1);
    const arrow::ListArray* list = node_label_ids(batch_);
    const auto* items =
        list ? static_cast<const arrow::UInt32Array*>(list->values().get()) : nullptr;
    // Rows of a label mostly carry the same label ids: the last resolution
    // is reused.
    std::vector<uint32_t> ids, resolved_ids;
    std::vector<std::string> resolved = resolve_label_ids({}, dict_, scope_);
    bool has_label = std::binary_search(resolved.begin(), resolved.end(), label_);
    ok_ = table_.reserve(n + static_cast<int64_t>(memory_.size()));
    size_t m = 0;
    for (int64_t row = 0; row < n && ok_; ++row) {
      const NodeId id(*reinterpret_cast<const NodeId::Bytes*>(cols.ids->GetValue(row)));
      if (last_ && !(*last_ < id)) {
        ordered_ = false;
        break;
      }
      if (!first_) first_ = id;
      last_ = id;
      for (; m < memory_.size() && memory_.id(m) < id && ok_; ++m) ok_ = add_memory(memory_[m]);
      if (!ok_) break;
      if (m < memory_.size() && memory_.id(m) == id) {
        const uint32_t w = memory_[m++];
        if (memory_hides(cols.lsn->Value(row), *memory_.all, w)) {
          ok_ = add_memory(w);
          continue;
        }
      }
      if (cols.tombstone->Value(row)) continue;
      ids.clear();
      if (list && list->IsValid(row))
        for (int64_t i = list->value_offset(row); i < list->value_offset(row + 1); ++i)
          if (items->IsValid(i)) ids.push_back(items->Value(i));
      if (ids != resolved_ids) {
        resolved = resolve_label_ids(ids, dict_, scope_);
        resolved_ids = ids;
        has_label = std::binary_search(resolved.begin(), resolved.end(), label_);
      }
      if (!has_label) continue;
      out_row_[static_cast<size_t>(row)] = table_.rows();
      ok_ = table_.begin_row(id, resolved, cols.lsn->Value(row), cols.schema_version->Value(row)) &&
            table_.end_row();
    }
  }

  bool keeps(uint32_t row) const override {
    return ok_ && ordered_ && row < out_row_.size() && out_row_[row] >= 0;
  }

  void property(std::string_view name) override {
    name_ = name;
    column_ = nullptr;
    typed_name_ = std::binary_search(typed_.begin(), typed_.end(), name);
    memory_column_ = nullptr;
    if (!memory_cells_.empty())
      if (const WinnerColumn* c = memory_.all->column(name))
        memory_column_ = &memory_cells_[static_cast<size_t>(c - memory_.all->columns.data())];
  }

  StorageResult<void> cell(uint32_t row, Value value) override {
    // A typed column's null cell reads as absent, as the SST's own columns
    // read it; elsewhere an explicit null is kept.
    if (value.is_null() && typed_name_) return {};
    return put(row, [&](PropertyColumnBuilder& c) { return c.append(&value); });
  }

  StorageResult<void> scalar_cell(uint32_t row, const NodePropertyScalar& v) override {
    switch (v.kind) {
      case ValueKind::Bool:
        return put(row, [&](PropertyColumnBuilder& c) { return c.append_bool(v.boolean); });
      case ValueKind::I64:
        return put(row, [&](PropertyColumnBuilder& c) { return c.append_i64(v.integer); });
      case ValueKind::F64:
        return put(row, [&](PropertyColumnBuilder& c) { return c.append_f64(v.real); });
      case ValueKind::Str:
        return put(row, [&](PropertyColumnBuilder& c) { return c.append_str(v.text); });
      default:
        return cell(row, v.to_value());
    }
  }

  // Whether every row kept so far went in: false when the ids do not
  // ascend or a column cannot stay native (the rows decline).
  bool accepted() const { return ok_ && ordered_; }
  const std::optional<NodeId>& first() const { return first_; }
  const std::optional<NodeId>& last() const { return last_; }
  // The part, with the winners' values the pages' cells did not reach;
  // nullopt when a column cannot stay native.
  std::optional<LabelTableBuilder::Part> finish_part() {
    for (MemoryCells& cells : memory_cells_) {
      PropertyColumnBuilder* column = nullptr;
      if (!put_memory(cells, INT64_MAX, column)) return std::nullopt;
    }
    return table_.finish_part();
  }

 private:
  // The winners' values of one property: table rows and winners, in
  // ascending rows, and how many are in the column.
  struct MemoryCells {
    const WinnerColumn* values = nullptr;
    std::vector<std::pair<int64_t, uint32_t>> cells;
    size_t put = 0;
  };

  // Winner `w`'s row: its identity now, its values listed for the filing
  // of their properties.
  bool add_memory(uint32_t w) {
    const MemoryWinnerColumns& all = *memory_.all;
    if (!all.live(w)) return true;
    const int64_t at = table_.rows();
    if (!table_.begin_row(all.ids[w], all.labels[all.label_sets[w]], all.lsns[w],
                          all.schema_versions[w]) ||
        !table_.end_row())
      return false;
    if (memory_cells_.empty()) {
      memory_cells_.resize(all.columns.size());
      for (size_t c = 0; c < all.columns.size(); ++c) memory_cells_[c].values = &all.columns[c];
    }
    for (MemoryCells& m : memory_cells_)
      if (m.values->state[w] != WinnerColumn::kAbsent) m.cells.emplace_back(at, w);
    return true;
  }

  // The winners' values of `m` in rows before `before`, into `column`
  // (that of its name, made here when null).
  bool put_memory(MemoryCells& m, int64_t before, PropertyColumnBuilder*& column) {
    for (; m.put < m.cells.size() && m.cells[m.put].first < before; ++m.put) {
      const auto [at, w] = m.cells[m.put];
      if (!column) column = &table_.column_from(m.values->name, at);
      if (!column->fill_to(at) || !m.values->put(w, *column)) return false;
    }
    return true;
  }

  // The cell of batch row `row` appended by `append` to the current
  // property's column, after the winners' values of rows before it; a
  // column that cannot take either stops the filing.
  template <class Append>
  StorageResult<void> put(uint32_t row, const Append& append) {
    const int64_t at = out_row_[row];
    if (memory_column_ && !put_memory(*memory_column_, at, column_)) {
      ok_ = false;
      return std::unexpected(StorageError::invariant("label table column is not native"));
    }
    if (!column_) column_ = &table_.column_from(name_, at);
    if (!column_->fill_to(at) || !append(*column_)) {
      ok_ = false;
      return std::unexpected(StorageError::invariant("label table column is not native"));
    }
    return {};
  }

  const arrow::RecordBatch& batch_;
  const LabelDict& dict_;
  std::string_view label_;
  std::string_view scope_;
  const std::vector<std::string>& typed_;  // the SST's typed property names, sorted
  MemorySpan memory_;
  // The winners' values by property, as the winners' columns (made at the
  // first live winner).
  std::vector<MemoryCells> memory_cells_;
  MemoryCells* memory_column_ = nullptr;  // the current property's
  LabelTableBuilder table_;
  std::vector<int64_t> out_row_;  // batch row -> table row, -1 when not kept
  std::optional<NodeId> first_, last_;
  bool ok_ = true;
  bool ordered_ = true;
  std::string_view name_;
  bool typed_name_ = false;
  PropertyColumnBuilder* column_ = nullptr;
};

// How the pages answered for one SST.
enum class PagedRead : uint8_t {
  Served,    // its rows are in the parts
  Unserved,  // no usable pages, or they declined a slice: read its columns
  Declined,  // the rows decline (ids out of order, a column needs pyarrow)
};

// What filing one slice of an SST's base columns gave.
struct PagedSlice {
  StorageResult<std::optional<NodePropertyFiling>> filed;
  bool accepted = false;
  std::optional<NodeId> first, last;
  std::optional<LabelTableBuilder::Part> part;
};

// Rows filed per pool task: a page of one property spans a few slices,
// whose filings share its decoding.
constexpr int64_t kPagedSliceRows = 16384;
// Row groups of base columns read ahead of the filing.
constexpr size_t kPagedGroupsAhead = 2;
// Slices taken between hand-backs of the heap their filings freed.
constexpr size_t kSlicesPerHeapTrim = 16;

// Hands the freed heap back from a pool thread, one hand-back at a time:
// it walks every arena's free lists (long when memory holds many small
// writes), and the scan's thread must meanwhile keep the filings topped up.
void give_freed_heap_back_on_pool() {
  static std::atomic<bool> global_heap_trim_running{false};
  if (global_heap_trim_running.exchange(true)) return;
  global_worker_pool().post([] {
    give_freed_heap_back();
    global_heap_trim_running.store(false);
  });
}

// One SST's label rows: its base columns (ids, LSNs, labels, schema
// versions, tombstones) from the SST, every property the pages hold from
// the pages. The slices are filed on the pool a few ahead of the one taken,
// across row groups, each page decoded once for the slices that read it.
StorageResult<PagedRead> scan_sst_pages(const Snapshot& snap, const SstDescriptor& sst,
                                        const LabelDef& def, std::string_view label,
                                        MemoryCursor& memory, std::optional<NodeId>& last,
                                        std::vector<LabelTableBuilder::Part>& parts) {
  TRY_ASSIGN(auto groups,
             PagedRowGroups::open(snap, sst, def, kProjectedScanRead, kPagedGroupsAhead));
  if (!groups) return PagedRead::Unserved;
  const NodePropertyReader& reader = *groups->reader();
  // Every name the pages hold; a request the reader's limits refuse is
  // left to the SST's columns.
  const NodePropertyLimits& limits = reader.limits();
  std::vector<std::string> names;
  for (const auto& entry : reader.catalog()) {
    if (entry.name.empty() || entry.name.size() > limits.max_name_bytes) return PagedRead::Unserved;
    names.push_back(entry.name);
  }
  if (names.size() > limits.max_properties ||
      static_cast<uint64_t>(kPagedSliceRows) > limits.max_query_rows)
    return PagedRead::Unserved;
  std::vector<std::string> typed;
  for (const auto& p : def.properties) typed.push_back(p.name);
  std::sort(typed.begin(), typed.end());
  NodePropertyPageShare share;
  auto file = [&](std::shared_ptr<arrow::RecordBatch> rows, uint64_t ordinal, MemorySpan winners) {
    TableCellSink sink(*rows, snap.label_dict(), label, sst.scope, typed, winners);
    PagedSlice out{
        file_node_properties(reader, *rows, names, ordinal, sink, &share), false, {}, {}, {}};
    out.accepted = sink.accepted();
    out.first = sink.first();
    out.last = sink.last();
    if (out.accepted && out.filed && *out.filed) out.part = sink.finish_part();
    return out;
  };
  const size_t ahead = 2 * global_worker_pool().size() + 1;
  RecordBatchList group;
  size_t batch = 0;
  int64_t offset = 0;
  uint64_t ordinal = 0;
  bool walked = false;
  // Declared last: the filings in flight are waited for before what they
  // read goes.
  std::deque<TaskFuture<PagedSlice>> filing;
  auto top_up = [&]() -> StorageResult<bool> {
    while (filing.size() < ahead && !walked) {
      if (batch >= group.size()) {
        TRY_ASSIGN(auto next, groups->next());
        if (!next) {
          walked = true;
          break;
        }
        group = std::move(*next);
        batch = 0;
        offset = 0;
        continue;
      }
      const std::shared_ptr<arrow::RecordBatch>& b = group[batch];
      const int64_t n = std::min(kPagedSliceRows, b->num_rows() - offset);
      if (n > 0) {
        if (ordinal > UINT64_MAX - static_cast<uint64_t>(n)) return false;
        auto rows = b->Slice(offset, n);
        auto winners = memory.take(*rows);
        if (!winners) return false;
        filing.push_back(global_worker_pool().submit(bind_query_context(
            [&file, rows = std::move(rows), at = ordinal, winners = *winners]() mutable {
              return file(std::move(rows), at, winners);
            })));
        ordinal += static_cast<uint64_t>(n);
        offset += n;
      }
      if (offset >= b->num_rows()) {
        ++batch;
        offset = 0;
      }
    }
    return true;
  };
  for (size_t taken = 1;; ++taken) {
    TRY_ASSIGN(bool counted, top_up());
    if (!counted) return PagedRead::Unserved;
    if (filing.empty()) break;
    PagedSlice s = filing.front().get();
    filing.pop_front();
    if (!s.accepted) return PagedRead::Declined;
    if (!s.filed) return std::unexpected(std::move(s.filed.error()));
    if (!*s.filed) return PagedRead::Unserved;
    if (!s.part || !s.first) return PagedRead::Declined;
    // The slices' ids ascend across their borders too.
    if (last && !(*last < *s.first)) return PagedRead::Declined;
    last = s.last;
    parts.push_back(std::move(*s.part));
    // The filings free their pages and builders on the pool's threads,
    // each into its own arena: handed back now and then, so that later
    // slices do not add to them.
    if (taken % kSlicesPerHeapTrim == 0) give_freed_heap_back_on_pool();
  }
  // Rows that disagree with the manifest's count: the pages may describe
  // other rows.
  if (ordinal != sst.row_count) return PagedRead::Unserved;
  return PagedRead::Served;
}

// The label's live rows of every SST as slices in id order, merged with
// the memory winners; false when it declines.
StorageResult<bool> scan_columns(const Snapshot& snap, std::string_view label,
                                 std::vector<LabelTableBuilder::Part>& parts) {
  const auto ssts = disjoint_ssts(snap);
  if (!ssts) return false;
  TRY_ASSIGN(std::shared_ptr<const MemoryWinnerColumns> winners,
             shared_memory_winners(snap, label));
  const FreedOnPool freed(winners);
  MemoryCursor memory(*winners);
  const bool pages = !global_column_pages_off.load(std::memory_order_relaxed);
  std::optional<NodeId> last;
  for (SstPosition p : *ssts) {
    const SstDescriptor& sst = snap.manifest().ssts[p];
    // An SST that cannot hold the label adds no rows, but its rows can
    // still hide a memory write within its keys.
    if (!sst_may_hold_label(label_scan_sst(sst), snap.label_dict(), label) &&
        !memory.any_within(sst.min_key, sst.max_key))
      continue;
    const LabelDef def = snap.label_def(sst.scope);
    if (pages) {
      const size_t parts_before = parts.size();
      const std::optional<NodeId> last_before = last;
      const size_t memory_before = memory.position();
      TRY_ASSIGN(PagedRead read, scan_sst_pages(snap, sst, def, label, memory, last, parts));
      if (read == PagedRead::Declined) return false;
      if (read == PagedRead::Served) continue;
      // What the pages gave of this SST goes; its own columns answer.
      parts.resize(parts_before);
      last = last_before;
      memory.rewind(memory_before);
      give_freed_heap_back();
    }
    TRY_ASSIGN(bool ok, scan_sst_columns(snap, sst, def, label, memory, last, parts));
    if (!ok) return false;
  }
  const MemorySpan rest = memory.rest();
  if (rest.empty()) return true;
  LabelTableBuilder table;
  for (size_t k = 0; k < rest.size(); ++k)
    if (!add_memory_row(*rest.all, rest[k], table)) return false;
  auto part = table.finish_part();
  if (!part) return false;
  parts.push_back(std::move(*part));
  return true;
}

}  // namespace

std::optional<LabelTableColumns> scan_label_columns(const Snapshot& snap, std::string_view label) {
  std::vector<LabelTableBuilder::Part> parts;
  auto done = scan_columns(snap, label, parts);
  if (!done || !*done) return std::nullopt;
  return join_label_table_parts(std::move(parts));
}

void set_scan_label_columns_pages(bool on) {
  global_column_pages_off.store(!on, std::memory_order_relaxed);
}

bool stream_label_rows(const Snapshot& snap, std::string_view label, const LabelRowSink& sink) {
  auto done = stream_rows(snap, label, sink);
  return done && *done;
}

}  // namespace tavrin
