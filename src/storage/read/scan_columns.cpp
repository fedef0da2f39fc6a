#include "storage/read/scan_columns.h"

#include <arrow/api.h>

#include <algorithm>
#include <map>

#include "core/heap_trim.h"
#include "core/worker_pool.h"
#include "storage/cancel.h"
#include "storage/read/node_counts.h"
#include "storage/read/node_decode.h"
#include "storage/read/scan.h"
#include "storage/sst/nodes/label_scan.h"
#include "storage/sst/nodes/node_sst_schema.h"

namespace tavrin {

namespace {

// The newest write in memory of a node: its LSN and, when it is live and
// carries the label, its view.
struct MemoryWinner {
  uint64_t lsn = 0;
  std::optional<NodeView> view;
};
using MemoryWinners = std::map<NodeId, MemoryWinner>;

bool has_label(const std::vector<std::string>& labels, std::string_view label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// The staged batch, then the memtable; on equal LSNs the one met first
// stays, as the merge scan decides.
StorageResult<MemoryWinners> memory_winners(const Snapshot& snap, std::string_view label) {
  MemoryWinners out;
  TRY(visit_memory_nodes(snap, [&](const NodeId& id, uint64_t lsn, std::optional<NodeView> view) {
    auto [it, fresh] = out.try_emplace(id);
    if (!fresh && it->second.lsn >= lsn) return;
    it->second.lsn = lsn;
    it->second.view.reset();
    if (view && has_label(view->labels, label)) it->second.view = std::move(view);
  }));
  return out;
}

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
      if (!emit_memory(next_memory_->second)) return false;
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
      for (; next_memory_ != memory_.end() && next_memory_->first < row.id; ++next_memory_)
        if (!emit_memory(next_memory_->second)) return false;
      if (next_memory_ != memory_.end() && next_memory_->first == row.id) {
        MemoryWinner& m = next_memory_->second;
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

// One slice of a row group decoded into its own builders.
struct ColumnSlice {
  std::shared_ptr<arrow::RecordBatch> rows;
  std::optional<NodeId> first, last;
  std::optional<LabelTableBuilder::Part> part;
  std::optional<StorageError> error;
};

std::vector<ColumnSlice> column_slices(const RecordBatchList& group) {
  std::vector<ColumnSlice> out;
  for (const auto& batch : group)
    for (int64_t from = 0; from < batch->num_rows(); from += kColumnSliceRows)
      out.push_back(ColumnSlice{batch->Slice(from, kColumnSliceRows), {}, {}, {}, {}});
  return out;
}

// Decodes a row group's slices on the pool; false when the rows decline.
StorageResult<bool> decode_column_slices(const Snapshot& snap, const LabelDef& def,
                                         const std::string& scope, std::string_view label,
                                         std::vector<ColumnSlice>& slices) {
  parallel_for(slices.size(), [&](size_t i) {
    ColumnSlice& s = slices[i];
    LabelTableBuilder table;
    auto done = decode_scan_batch_columns(*s.rows, def.properties, snap.label_dict(), scope, label,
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

// The label's live rows of every SST as slices in id order; false when it
// declines. The next row group is read while the current one decodes.
StorageResult<bool> scan_columns(const Snapshot& snap, std::string_view label,
                                 std::vector<LabelTableBuilder::Part>& parts) {
  const auto ssts = disjoint_ssts(snap);
  if (!ssts) return false;
  TRY_ASSIGN(MemoryWinners memory, memory_winners(snap, label));
  if (!memory.empty()) return false;
  std::optional<NodeId> last;
  for (SstPosition p : *ssts) {
    const SstDescriptor& sst = snap.manifest().ssts[p];
    if (!sst_may_hold_label(label_scan_sst(sst), snap.label_dict(), label)) continue;
    const LabelDef def = snap.label_def(sst.scope);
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
      TRY_ASSIGN(bool ok, decode_column_slices(snap, def, sst.scope, label, slices));
      if (!ok) return false;
      for (ColumnSlice& s : slices) {
        // The slices' ids ascend across their borders too.
        if (last && !(*last < *s.first)) return false;
        last = s.last;
        parts.push_back(std::move(*s.part));
      }
      // The row group's batches and the slices' builders were freed on the
      // pool's threads, each into its own arena: handed back, so that the
      // next row group does not add to them.
      slices.clear();
      give_freed_heap_back();
    }
  }
  return true;
}

}  // namespace

std::optional<LabelTableColumns> scan_label_columns(const Snapshot& snap, std::string_view label) {
  std::vector<LabelTableBuilder::Part> parts;
  auto done = scan_columns(snap, label, parts);
  if (!done || !*done) return std::nullopt;
  return join_label_table_parts(std::move(parts));
}

bool stream_label_rows(const Snapshot& snap, std::string_view label, const LabelRowSink& sink) {
  auto done = stream_rows(snap, label, sink);
  return done && *done;
}

}  // namespace tavrin
