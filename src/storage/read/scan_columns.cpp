#include "storage/read/scan_columns.h"

#include <algorithm>
#include <map>

#include "storage/cancel.h"
#include "storage/read/node_counts.h"
#include "storage/read/node_decode.h"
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
  auto add = [&](const NodeId& id, const MemEntry& e) -> StorageResult<void> {
    auto [it, fresh] = out.try_emplace(id);
    if (!fresh && it->second.lsn >= e.lsn) return {};
    it->second.lsn = e.lsn;
    it->second.view.reset();
    if (e.value.is_tombstone()) return {};
    TRY_ASSIGN(NodeView v,
               node_view_from_record(id, e.lsn, e.value.record().view(), snap.label_dict(), {}));
    if (has_label(v.labels, label)) it->second.view = std::move(v);
    return {};
  };
  if (const Memtable* staged = snap.staged()) {
    for (auto it = staged->begin(), end = staged->edges_begin(); it != end; ++it)
      TRY(add(it->first.node_id(), it->second));
  }
  const Memtable& mem = snap.memtable();
  for (auto it = mem.begin(), end = mem.edges_begin(); it != end; ++it)
    TRY(add(it->first.node_id(), it->second));
  return out;
}

// The node SSTs with rows by min_key when their key ranges are pairwise
// disjoint, whatever memory holds.
std::optional<std::vector<SstPosition>> disjoint_ssts(const Snapshot& snap) {
  const Memtable none;
  return disjoint_node_ssts(NodeMetadataSources{snap.manifest_view(), snap.label_dict(), none});
}

template <class A>
std::shared_ptr<A> column_as(const arrow::RecordBatch& batch, std::string_view name,
                             arrow::Type::type type) {
  auto c = batch.GetColumnByName(std::string(name));
  if (!c || c->type_id() != type) return nullptr;
  return std::static_pointer_cast<A>(c);
}

// Builds the segments while the sources are walked in ascending id.
class ColumnsBuilder {
 public:
  ColumnsBuilder(const Snapshot& snap, std::string_view label, MemoryWinners memory)
      : snap_(snap), label_(label), memory_(std::move(memory)), next_memory_(memory_.begin()) {}

  // Folds one SST's rows in; false: the rows are not in ascending id or a
  // cell does not decode (the caller declines).
  StorageResult<bool> add_sst(const SstDescriptor& sst) {
    const LabelDef def = snap_.label_def(sst.scope);
    TRY_ASSIGN(ObjectPath key, snap_.object_key(sst.path));
    TRY_ASSIGN(NodeSstStream stream, NodeSstStream::open(snap_.store(), key, sst.size_bytes,
                                                         def.properties, {}, std::nullopt));
    TRY(check_node_sst_key_range(stream.metadata(), sst.min_key, sst.max_key, key.str()));
    label_memo_.clear();
    while (true) {
      TRY(check_query_limits());
      TRY_ASSIGN(auto group, stream.next_row_group());
      if (!group) break;
      for (const auto& batch : *group) {
        TRY_ASSIGN(bool ok, add_batch(batch, def, sst.scope));
        if (!ok) return false;
      }
    }
    return true;
  }

  LabelScanColumns finish() {
    for (; next_memory_ != memory_.end(); ++next_memory_) emit_memory(next_memory_->second);
    flush_views();
    return std::move(out_);
  }

 private:
  StorageResult<bool> add_batch(const std::shared_ptr<arrow::RecordBatch>& batch,
                                const LabelDef& def, const std::string& scope) {
    const auto& b = *batch;
    run_ = ScanSstRun{};
    ScanSstRun& run = run_;
    run.ids = column_as<arrow::FixedSizeBinaryArray>(b, kNodeIdColumn,
                                                     arrow::Type::FIXED_SIZE_BINARY);
    auto tombstone = column_as<arrow::BooleanArray>(b, kTombstoneColumn, arrow::Type::BOOL);
    run.lsn = column_as<arrow::UInt64Array>(b, kLsnColumn, arrow::Type::UINT64);
    run.schema_version = column_as<arrow::UInt64Array>(b, kSchemaVersionColumn, arrow::Type::UINT64);
    if (!run.ids || !tombstone || !run.lsn || !run.schema_version || run.ids->byte_width() != 16) 
      return false;
    auto overflow = column_as<arrow::StringArray>(b, kOverflowJsonColumn, arrow::Type::STRING);
    auto labels = column_as<arrow::ListArray>(b, kLabelsColumn, arrow::Type::LIST);
    if (labels && labels->values()->type_id() != arrow::Type::UINT32) labels.reset();
    for (const auto& p : def.properties)
      run.properties.push_back({p, b.GetColumnByName(node_sst_property_column(p.name))});
    // Rows the merge scan decodes (live, with the label): their cells must
    // decode as it decodes them, else the caller's merge scan reports it.
    std::vector<uint32_t> decoded;
    const int64_t n = b.num_rows();
    auto with_overflow = overflow_views(b, overflow.get(), def, scope);
    if (!with_overflow) return false;
    std::vector<uint32_t> ids_of_row;
    for (int64_t row = 0; row < n; ++row) {
      const NodeId id(*reinterpret_cast<const NodeId::Bytes*>(run.ids->GetValue(row)));
      if (last_id_ && !(*last_id_ < id)) return false;
      last_id_ = id;
      for (; next_memory_ != memory_.end() && next_memory_->first < id; ++next_memory_)
        emit_memory(next_memory_->second);
      const uint64_t lsn = run.lsn->Value(row);
      const bool live = !tombstone->Value(row);
      uint32_t set = 0;
      bool labelled = false;
      if (live) {
        set = label_set(labels.get(), row, scope, ids_of_row);
        labelled = set_has_label_[set];
        if (labelled) decoded.push_back(static_cast<uint32_t>(row));
      }
      if (next_memory_ != memory_.end() && next_memory_->first == id) {
        MemoryWinner& m = next_memory_->second;
        const bool row_wins = lsn > m.lsn;
        if (!row_wins) emit_memory(m);
        ++next_memory_;
        if (!row_wins) continue;
      }
      if (!labelled) continue;
      if (overflow && overflow->IsValid(row)) {
        auto& view = (*with_overflow)[static_cast<size_t>(row)];
        if (!view) return false;
        emit_view(std::move(*view));
        continue;
      }
      flush_views();
      run.rows.push_back(static_cast<uint32_t>(row));
      run.label_sets.push_back(set);
    }
    if (!cells_decode(run, decoded)) return false;
    push_run();
    return true;
  }

  // Whether each typed column's cells decode as the merge scan decodes
  // them: the column's type is checked on one cell; a JSON column's cells
  // are each parsed.
  static bool cells_decode(const ScanSstRun& run, const std::vector<uint32_t>& rows) {
    for (const auto& col : run.properties) {
      if (!col.array) continue;
      const bool each = col.def.data_type.kind == DataTypeKind::Json;
      for (uint32_t row : rows) {
        if (col.array->IsNull(row)) continue;
        if (!property_value_from_array(*col.array, row, col.def.data_type)) return false;
        if (!each) break;
      }
    }
    return true;
  }

  // The views of the batch's rows that carry overflow properties, decoded
  // once for the batch by the merge scan's own rules; empty when none does.
  StorageResult<std::vector<std::optional<NodeView>>> overflow_views(
      const arrow::RecordBatch& b, const arrow::StringArray* overflow, const LabelDef& def,
      const std::string& scope) {
    std::vector<std::optional<NodeView>> out;
    if (!overflow || overflow->null_count() == overflow->length()) return out;
    out.resize(static_cast<size_t>(b.num_rows()));
    ScanDecodeOptions options;
    options.required_label = label_;
    size_t row = 0;
    TRY(decode_scan_batch(b, def.properties, snap_.label_dict(), scope, options,
                          [&](const NodeId&, uint64_t, std::optional<NodeView> v) {
                            if (overflow->IsValid(static_cast<int64_t>(row))) out[row] = std::move(v);
                            ++row;
                            return StorageResult<bool>(true);
                          }));
    return out;
  }

  // The index of the row's label set, resolved once per distinct id list.
  uint32_t label_set(const arrow::ListArray* labels, int64_t row, const std::string& scope,
                     std::vector<uint32_t>& ids) {
    ids.clear();
    if (labels && labels->IsValid(row)) {
      const auto& items = static_cast<const arrow::UInt32Array&>(*labels->values());
      for (int64_t i = labels->value_offset(row); i < labels->value_offset(row + 1); ++i)
        if (items.IsValid(i)) ids.push_back(items.Value(i));
    }
    if (last_set_ && ids == last_ids_) return *last_set_;
    auto [it, fresh] = label_memo_.try_emplace(ids, 0);
    if (fresh) {
      it->second = static_cast<uint32_t>(out_.label_sets.size());
      out_.label_sets.push_back(resolve_label_ids(ids, snap_.label_dict(), scope));
      set_has_label_.push_back(has_label(out_.label_sets.back(), label_));
    }
    last_ids_ = ids;
    last_set_ = it->second;
    return it->second;
  }

  void emit_memory(MemoryWinner& m) {
    if (m.view) emit_view(std::move(*m.view));
  }

  // Rows and views alternate as segments: at most one of the two is open.
  void emit_view(NodeView view) {
    push_run();
    views_.push_back(std::move(view));
  }

  void flush_views() {
    if (views_.empty()) return;
    out_.rows += views_.size();
    out_.segments.push_back(ScanSegment{std::nullopt, std::move(views_)});
    views_.clear();
  }

  // Hands over the current run's rows so far; it keeps its columns for more.
  void push_run() {
    ScanSstRun& run = run_;
    if (run.rows.empty()) return;
    out_.rows += run.rows.size();
    ScanSstRun part{run.ids, run.lsn, run.schema_version, run.properties, {}, {}};
    part.rows = std::move(run.rows);
    part.label_sets = std::move(run.label_sets);
    run.rows.clear();
    run.label_sets.clear();
    out_.segments.push_back(ScanSegment{std::move(part), {}});
  }

  const Snapshot& snap_;
  std::string_view label_;
  MemoryWinners memory_;
  MemoryWinners::iterator next_memory_;
  ScanSstRun run_;  // the batch being walked
  std::optional<NodeId> last_id_;
  std::vector<NodeView> views_;
  std::map<std::vector<uint32_t>, uint32_t> label_memo_;
  std::vector<uint32_t> last_ids_;
  std::optional<uint32_t> last_set_;
  std::vector<bool> set_has_label_;
  LabelScanColumns out_;
};

StorageResult<std::optional<LabelScanColumns>> scan_columns(const Snapshot& snap,
                                                            std::string_view label) {
  using Out = std::optional<LabelScanColumns>;
  const auto ssts = disjoint_ssts(snap);
  if (!ssts) return Out();
  TRY_ASSIGN(MemoryWinners memory, memory_winners(snap, label));
  const bool memory_empty = memory.empty();
  ColumnsBuilder builder(snap, label, std::move(memory));
  for (SstPosition p : *ssts) {
    const SstDescriptor& sst = snap.manifest().ssts[p];
    // A row of an SST that cannot hold the label can still hide a write in
    // memory; without any, such an SST adds nothing.
    if (memory_empty && !sst_may_hold_label(label_scan_sst(sst), snap.label_dict(), label))
      continue;
    TRY_ASSIGN(bool ok, builder.add_sst(sst));
    if (!ok) return Out();
  }
  return Out(builder.finish());
}

}  // namespace

std::optional<LabelScanColumns> scan_label_columns(const Snapshot& snap, std::string_view label) {
  auto out = scan_columns(snap, label);
  if (!out) return std::nullopt;
  return std::move(*out);
}

StorageResult<std::vector<NodeView>> scan_column_views(const LabelScanColumns& columns) {
  std::vector<NodeView> out;
  out.reserve(columns.rows);
  for (const auto& segment : columns.segments) {
    if (!segment.run) {
      out.insert(out.end(), segment.views.begin(), segment.views.end());
      continue;
    }
    const ScanSstRun& run = *segment.run;
    for (size_t i = 0; i < run.rows.size(); ++i) {
      const int64_t row = run.rows[i];
      NodeView& v = out.emplace_back();
      v.id = NodeId(*reinterpret_cast<const NodeId::Bytes*>(run.ids->GetValue(row)));
      v.labels = columns.label_sets[run.label_sets[i]];
      v.lsn = run.lsn->Value(row);
      v.schema_version = run.schema_version->Value(row);
      for (const auto& col : run.properties) {
        if (!col.array) continue;
        TRY_ASSIGN(auto value, property_value_from_array(*col.array, row, col.def.data_type));
        if (value) v.properties.insert_or_assign(col.def.name, std::move(*value));
      }
    }
  }
  return out;
}

}  // namespace tavrin
