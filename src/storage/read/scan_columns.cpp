#include "storage/read/scan_columns.h"

#include <arrow/api.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>

#include "core/heap_trim.h"
#include "core/worker_pool.h"
#include "storage/cancel.h"
#include "storage/read/node_counts.h"
#include "storage/read/node_decode.h"
#include "storage/read/scan.h"
#include "storage/sst/nodes/label_scan.h"
#include "storage/sst/nodes/node_sst_schema.h"
#include "storage/sst/nodes/property_pages/projection.h"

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

// 0: the columnar scan reads property pages where an SST has them; 1: it
// decodes every SST's own columns.
std::atomic<bool> global_column_pages_off{false};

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
                                     std::optional<NodeId>& last,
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
    TRY_ASSIGN(bool ok, decode_column_slices(snap, def, sst.scope, label, slices));
    if (!ok || !take_parts(slices, last, parts)) return false;
  }
  return true;
}

// Files one slice's page cells into a table part: the identity columns of
// the slice's live rows with the label are laid out first, then each
// property's cells go to its column in row order. A property's column is
// made at its first kept cell, so a key no kept row has gets none.
class TableCellSink final : public NodePropertyCellSink {
 public:
  TableCellSink(const arrow::RecordBatch& batch, const LabelDict& dict, std::string_view label,
                std::string_view scope, const std::vector<std::string>& typed)
      : batch_(batch), dict_(dict), label_(label), scope_(scope), typed_(typed) {}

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
    ok_ = table_.reserve(n);
    for (int64_t row = 0; row < n && ok_; ++row) {
      const NodeId id(*reinterpret_cast<const NodeId::Bytes*>(cols.ids->GetValue(row)));
      if (last_ && !(*last_ < id)) {
        ordered_ = false;
        break;
      }
      if (!first_) first_ = id;
      last_ = id;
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
  std::optional<LabelTableBuilder::Part> finish_part() { return table_.finish_part(); }

 private:
  // The cell of batch row `row` appended by `append` to the current
  // property's column; a column that cannot take it stops the filing.
  template <class Append>
  StorageResult<void> put(uint32_t row, const Append& append) {
    const int64_t at = out_row_[row];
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

// One SST's label rows: its base columns (ids, LSNs, labels, schema
// versions, tombstones) from the SST, every property the pages hold from
// the pages. The slices are filed on the pool a few ahead of the one taken,
// across row groups, each page decoded once for the slices that read it.
StorageResult<PagedRead> scan_sst_pages(const Snapshot& snap, const SstDescriptor& sst,
                                        const LabelDef& def, std::string_view label,
                                        std::optional<NodeId>& last,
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
  auto file = [&](std::shared_ptr<arrow::RecordBatch> rows, uint64_t ordinal) {
    TableCellSink sink(*rows, snap.label_dict(), label, sst.scope, typed);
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
        filing.push_back(global_worker_pool().submit(
            bind_query_context([&file, rows = b->Slice(offset, n), at = ordinal]() mutable {
              return file(std::move(rows), at);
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
    if (taken % kSlicesPerHeapTrim == 0) give_freed_heap_back();
  }
  // Rows that disagree with the manifest's count: the pages may describe
  // other rows.
  if (ordinal != sst.row_count) return PagedRead::Unserved;
  return PagedRead::Served;
}

// The label's live rows of every SST as slices in id order; false when it
// declines.
StorageResult<bool> scan_columns(const Snapshot& snap, std::string_view label,
                                 std::vector<LabelTableBuilder::Part>& parts) {
  const auto ssts = disjoint_ssts(snap);
  if (!ssts) return false;
  TRY_ASSIGN(MemoryWinners memory, memory_winners(snap, label));
  if (!memory.empty()) return false;
  const bool pages = !global_column_pages_off.load(std::memory_order_relaxed);
  std::optional<NodeId> last;
  for (SstPosition p : *ssts) {
    const SstDescriptor& sst = snap.manifest().ssts[p];
    if (!sst_may_hold_label(label_scan_sst(sst), snap.label_dict(), label)) continue;
    const LabelDef def = snap.label_def(sst.scope);
    if (pages) {
      const size_t parts_before = parts.size();
      const std::optional<NodeId> last_before = last;
      TRY_ASSIGN(PagedRead read, scan_sst_pages(snap, sst, def, label, last, parts));
      if (read == PagedRead::Declined) return false;
      if (read == PagedRead::Served) continue;
      // What the pages gave of this SST goes; its own columns answer.
      parts.resize(parts_before);
      last = last_before;
      give_freed_heap_back();
    }
    TRY_ASSIGN(bool ok, scan_sst_columns(snap, sst, def, label, last, parts));
    if (!ok) return false;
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

void set_scan_label_columns_pages(bool on) {
  global_column_pages_off.store(!on, std::memory_order_relaxed);
}

bool stream_label_rows(const Snapshot& snap, std::string_view label, const LabelRowSink& sink) {
  auto done = stream_rows(snap, label, sink);
  return done && *done;
}

}  // namespace tavrin
