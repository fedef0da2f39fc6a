#include "storage/read/column_scan.h"

#include <arrow/api.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <numeric>

#include "core/worker_pool.h"
#include "storage/cancel.h"
#include "storage/read/scan.h"
#include "storage/sst/nodes/property_pages/node_key.h"
#include "storage/sst/nodes/property_pages/projection.h"

namespace tavrin {

void PropertyColumn::open_kind(ColumnKind k) {
  kind_ = k;
  const size_t n = present_.size();
  switch (k) {
    case ColumnKind::Bool:
      bools_.assign(n, 0);
      break;
    case ColumnKind::Int:
      ints_.assign(n, 0);
      break;
    case ColumnKind::Float:
      floats_.assign(n, 0.0);
      break;
    case ColumnKind::String:
      strings_.assign(n, std::string());
      break;
    default:
      any_.assign(n, Value::null());
      break;
  }
}

void PropertyColumn::to_any() {
  std::vector<Value> any;
  any.reserve(present_.capacity());
  for (size_t i = 0; i < present_.size(); ++i) {
    if (!present_[i]) {
      any.push_back(Value::null());
      continue;
    }
    switch (kind_) {
      case ColumnKind::Bool:
        any.push_back(Value::boolean(bools_[i] != 0));
        break;
      case ColumnKind::Int:
        any.push_back(Value::i64(ints_[i]));
        break;
      case ColumnKind::Float:
        any.push_back(Value::f64(floats_[i]));
        break;
      case ColumnKind::String:
        any.push_back(Value::str(std::move(strings_[i])));
        break;
      default:
        any.push_back(Value::null());
        break;
    }
  }
  bools_ = {};
  ints_ = {};
  floats_ = {};
  strings_ = {};
  any_ = std::move(any);
  kind_ = ColumnKind::Any;
}

void PropertyColumn::append_absent() {
  present_.push_back(0);
  switch (kind_) {
    case ColumnKind::Null:
      break;
    case ColumnKind::Bool:
      bools_.push_back(0);
      break;
    case ColumnKind::Int:
      ints_.push_back(0);
      break;
    case ColumnKind::Float:
      floats_.push_back(0.0);
      break;
    case ColumnKind::String:
      strings_.emplace_back();
      break;
    case ColumnKind::Any:
      any_.push_back(Value::null());
      break;
  }
}

void PropertyColumn::append_absent(size_t n) {
  present_.resize(present_.size() + n, 0);
  switch (kind_) {
    case ColumnKind::Null:
      break;
    case ColumnKind::Bool:
      bools_.resize(present_.size(), 0);
      break;
    case ColumnKind::Int:
      ints_.resize(present_.size(), 0);
      break;
    case ColumnKind::Float:
      floats_.resize(present_.size(), 0.0);
      break;
    case ColumnKind::String:
      strings_.resize(present_.size());
      break;
    case ColumnKind::Any:
      any_.resize(present_.size(), Value::null());
      break;
  }
}

bool PropertyColumn::take_slot(size_t row, ColumnKind k) {
  if (kind_ == ColumnKind::Null) {
    open_kind(k);
  } else if (kind_ != k && kind_ != ColumnKind::Any) {
    to_any();
  }
  present_[row] = 1;
  return kind_ == k && k != ColumnKind::Any;
}

bool PropertyColumn::fill_bool(size_t row, bool b) {
  if (present_[row]) return false;
  if (take_slot(row, ColumnKind::Bool)) {
    bools_[row] = b ? 1 : 0;
  } else {
    any_[row] = Value::boolean(b);
  }
  return true;
}

bool PropertyColumn::fill_int(size_t row, int64_t x) {
  if (present_[row]) return false;
  if (take_slot(row, ColumnKind::Int)) {
    ints_[row] = x;
  } else {
    any_[row] = Value::i64(x);
  }
  return true;
}

bool PropertyColumn::fill_float(size_t row, double x) {
  if (present_[row]) return false;
  if (take_slot(row, ColumnKind::Float)) {
    floats_[row] = x;
  } else {
    any_[row] = Value::f64(x);
  }
  return true;
}

bool PropertyColumn::fill_string(size_t row, std::string_view s) {
  if (present_[row]) return false;
  if (take_slot(row, ColumnKind::String)) {
    strings_[row].assign(s);
  } else {
    any_[row] = Value::str(std::string(s));
  }
  return true;
}

namespace {

ColumnKind kind_of(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Bool:
      return ColumnKind::Bool;
    case ValueKind::I64:
      return ColumnKind::Int;
    case ValueKind::F64:
      return ColumnKind::Float;
    case ValueKind::Str:
      return ColumnKind::String;
    default:
      return ColumnKind::Any;
  }
}

}  // namespace

void PropertyColumn::append(Value v) {
  const ColumnKind k = kind_of(v);
  if (kind_ == ColumnKind::Null) {
    open_kind(k);
  } else if (kind_ != k && kind_ != ColumnKind::Any) {
    to_any();
  }
  present_.push_back(1);
  switch (kind_) {
    case ColumnKind::Bool:
      bools_.push_back(v.as_bool() ? 1 : 0);
      break;
    case ColumnKind::Int:
      ints_.push_back(v.as_i64());
      break;
    case ColumnKind::Float:
      floats_.push_back(v.as_f64());
      break;
    case ColumnKind::String:
      strings_.push_back(std::move(v.as_str()));
      break;
    default:
      any_.push_back(std::move(v));
      break;
  }
}

void PropertyColumn::append_from(PropertyColumn& from, size_t row) {
  if (!from.present_[row]) {
    append_absent();
    return;
  }
  switch (from.kind_) {
    case ColumnKind::Bool:
      if (kind_ == ColumnKind::Bool) {
        present_.push_back(1);
        bools_.push_back(from.bools_[row]);
        return;
      }
      break;
    case ColumnKind::Int:
      if (kind_ == ColumnKind::Int) {
        present_.push_back(1);
        ints_.push_back(from.ints_[row]);
        return;
      }
      break;
    case ColumnKind::Float:
      if (kind_ == ColumnKind::Float) {
        present_.push_back(1);
        floats_.push_back(from.floats_[row]);
        return;
      }
      break;
    case ColumnKind::String:
      if (kind_ == ColumnKind::String) {
        present_.push_back(1);
        strings_.push_back(std::move(from.strings_[row]));
        return;
      }
      break;
    case ColumnKind::Any:
      append(std::move(from.any_[row]));
      return;
    case ColumnKind::Null:
      break;
  }
  append(*from.value(row));
}

bool PropertyColumn::fill(size_t row, Value v) {
  switch (v.kind()) {
    case ValueKind::Bool:
      return fill_bool(row, v.as_bool());
    case ValueKind::I64:
      return fill_int(row, v.as_i64());
    case ValueKind::F64:
      return fill_float(row, v.as_f64());
    case ValueKind::Str:
      return fill_string(row, v.as_str());
    default:
      if (present_[row]) return false;
      take_slot(row, ColumnKind::Any);
      any_[row] = std::move(v);
      return true;
  }
}

std::optional<Value> PropertyColumn::value(size_t row) const {
  if (!present_[row]) return std::nullopt;
  switch (kind_) {
    case ColumnKind::Bool:
      return Value::boolean(bools_[row] != 0);
    case ColumnKind::Int:
      return Value::i64(ints_[row]);
    case ColumnKind::Float:
      return Value::f64(floats_[row]);
    case ColumnKind::String:
      return Value::str(strings_[row]);
    case ColumnKind::Any:
      return any_[row];
    case ColumnKind::Null:
      break;
  }
  return std::nullopt;
}

void PropertyColumn::clear() {
  kind_ = ColumnKind::Null;
  present_.clear();
  bools_.clear();
  ints_.clear();
  floats_.clear();
  strings_.clear();
  any_.clear();
}

void ColumnBatch::clear() {
  ids.clear();
  for (auto& c : columns) c.clear();
}

namespace {

// One sorted source of node versions in column form: the staged batch, the
// memtable, or one SST. `live` is 0 for a tombstone and for a node without
// the scanned label: either hides the node's older versions.
struct Run {
  std::vector<NodeId> ids;
  std::vector<NodeKey> keys;  // the ids as compared
  std::vector<uint64_t> lsns;
  std::vector<uint8_t> live;
  std::vector<PropertyColumn> columns;  // one per read name
  // Row positions in ascending id order (stable), when the rows are not.
  std::vector<uint32_t> order;
  size_t at = 0;

  size_t size() const { return ids.size(); }
  bool done() const { return at >= ids.size(); }
  uint32_t row() const { return order.empty() ? static_cast<uint32_t>(at) : order[at]; }
  const NodeKey& head() const { return keys[row()]; }

  // Orders the rows by id when they came otherwise; a stable order keeps
  // the first of equal ids first, as the map merge meets them.
  void seal() {
    bool sorted = true;
    for (size_t i = 1; i < keys.size() && sorted; ++i) sorted = !(keys[i] < keys[i - 1]);
    if (sorted) return;
    order.resize(keys.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
  }
};

bool view_has_label(const NodeView& v, std::string_view label) {
  return std::find(v.labels.begin(), v.labels.end(), label) != v.labels.end();
}

// What the scan reads: the requested names and the predicates' properties,
// sorted, once each.
struct ReadPlan {
  std::optional<std::string_view> label;
  std::span<const PropertyPredicate> predicates;
  std::vector<std::string> read;          // sorted, distinct
  std::vector<size_t> output;             // request position -> read index
  std::vector<size_t> predicate_columns;  // predicate position -> read index
};

size_t read_index(const std::vector<std::string>& read, std::string_view name) {
  return static_cast<size_t>(std::lower_bound(read.begin(), read.end(), name) - read.begin());
}

void add_view_row(Run& run, const ReadPlan& plan, const NodeId& id, uint64_t lsn,
                  std::optional<NodeView> view) {
  run.ids.push_back(id);
  run.keys.push_back(NodeKey::of(id));
  run.lsns.push_back(lsn);
  const bool live = view && (!plan.label || view_has_label(*view, *plan.label));
  run.live.push_back(live ? 1 : 0);
  for (size_t c = 0; c < plan.read.size(); ++c) {
    if (live) {
      auto it = view->properties.find(plan.read[c]);
      if (it != view->properties.end()) {
        run.columns[c].append(std::move(it->second));
        continue;
      }
    }
    run.columns[c].append_absent();
  }
}

Run empty_run(const ReadPlan& plan) {
  Run run;
  run.columns.resize(plan.read.size());
  return run;
}

// Whether a row of an SST batch carries the label: one of its known label
// ids names it, or it has no known label and the SST's scope is the label
// (how node decoding names a row's labels). Answers are kept per id.
class LabelTest {
 public:
  LabelTest(const LabelDict& dict, std::string_view label, std::string_view scope)
      : dict_(dict), label_(label), scope_(scope) {}

  void bind(const arrow::RecordBatch& batch) {
    list_ = node_label_ids(batch);
    values_ = list_ ? static_cast<const arrow::UInt32Array*>(list_->values().get()) : nullptr;
  }

  bool has(int64_t row) {
    bool known = false;
    if (list_ && !list_->IsNull(row)) {
      const int64_t from = list_->value_offset(row);
      const int64_t to = from + list_->value_length(row);
      for (int64_t k = from; k < to; ++k) {
        if (values_->IsNull(k)) continue;
        const int8_t answer = lookup(values_->Value(k));
        if (answer == 2) return true;
        known = known || answer == 1;
      }
    }
    return !known && !scope_.empty() && scope_ == label_;
  }

 private:
  // 0: unknown id; 1: another label; 2: the label. Dictionary ids are
  // small and dense, so the answers sit in a vector.
  int8_t lookup(uint32_t id) {
    if (id >= kCachedIds) return answer(id);
    if (id >= cache_.size()) cache_.resize(id + 1, -1);
    if (cache_[id] < 0) cache_[id] = answer(id);
    return cache_[id];
  }

  int8_t answer(uint32_t id) const {
    const auto name = dict_.name_of(id);
    return !name ? 0 : (*name == label_ ? 2 : 1);
  }

  static constexpr uint32_t kCachedIds = 1u << 16;

  const LabelDict& dict_;
  std::string_view label_;
  std::string_view scope_;
  const arrow::ListArray* list_ = nullptr;
  const arrow::UInt32Array* values_ = nullptr;
  std::vector<int8_t> cache_;
};

// Files a batch's page cells into a run's columns: the batch's rows are
// laid out on begin() as absent cells, which the cells then fill in place,
// scalars straight from the page.
class RunSink final : public NodePropertyCellSink {
 public:
  RunSink(Run& run, const ReadPlan& plan, const LabelDef& def, LabelTest* labels)
      : run_(run), plan_(plan), labels_(labels) {
    typed_.assign(plan.read.size(), 0);
    for (const auto& p : def.properties)
      if (auto c = read_index(plan.read, p.name); c < plan.read.size() && plan.read[c] == p.name)
        typed_[c] = 1;
  }

  void begin(const NodePropertyBatchColumns& cols) override {
    const size_t n = static_cast<size_t>(cols.ids->length());
    base_ = run_.size();
    for (size_t i = 0; i < n; ++i) {
      const auto at = static_cast<int64_t>(i);
      const uint8_t* id = cols.ids->GetValue(at);
      NodeId::Bytes b;
      std::memcpy(b.data(), id, 16);
      run_.ids.push_back(NodeId(b));
      run_.keys.push_back(NodeKey::of(id));
      run_.lsns.push_back(cols.lsn->Value(at));
      const bool live = !cols.tombstone->Value(at) && (!labels_ || labels_->has(at));
      run_.live.push_back(live ? 1 : 0);
    }
    for (auto& c : run_.columns) c.append_absent(n);
    current_ = SIZE_MAX;
  }

  bool keeps(uint32_t row) const override {
    return base_ + row < run_.size() && run_.live[base_ + row];
  }

  void property(std::string_view name) override {
    const size_t c = read_index(plan_.read, name);
    current_ = c < plan_.read.size() && plan_.read[c] == name ? c : SIZE_MAX;
  }

  StorageResult<void> cell(uint32_t row, Value value) override {
    if (current_ == SIZE_MAX) return {};
    // A typed column's null cell reads as absent, as the SST's own columns
    // read it; elsewhere an explicit Null is kept.
    if (value.is_null() && typed_[current_]) return {};
    return filled(run_.columns[current_].fill(base_ + row, std::move(value)));
  }

  StorageResult<void> scalar_cell(uint32_t row, const NodePropertyScalar& v) override {
    if (current_ == SIZE_MAX) return {};
    PropertyColumn& column = run_.columns[current_];
    const size_t at = base_ + row;
    switch (v.kind) {
      case ValueKind::Bool:
        return filled(column.fill_bool(at, v.boolean));
      case ValueKind::I64:
        return filled(column.fill_int(at, v.integer));
      case ValueKind::F64:
        return filled(column.fill_float(at, v.real));
      case ValueKind::Str:
        return filled(column.fill_string(at, v.text));
      default:
        return filled(column.fill(at, v.to_value()));
    }
  }

 private:
  static StorageResult<void> filled(bool fresh) {
    if (!fresh) return std::unexpected(StorageError::invariant("duplicate node property cell"));
    return {};
  }

  Run& run_;
  const ReadPlan& plan_;
  LabelTest* labels_;
  std::vector<uint8_t> typed_;
  size_t base_ = 0;
  size_t current_ = SIZE_MAX;
};

// The staged batch, then the memtable, as one run: sealing it sorts it
// stably, so on equal ids the staged write comes first and wins equal LSNs.
StorageResult<void> read_memory(const Snapshot& snap, const ReadPlan& plan, Run& memory) {
  return visit_memory_nodes(snap,
                            [&](const NodeId& id, uint64_t lsn, std::optional<NodeView> view) {
                              add_view_row(memory, plan, id, lsn, std::move(view));
                            });
}

// One batch of an SST's base columns with its page cells, as a run; nullopt
// when the pages decline the batch.
StorageResult<std::optional<Run>> read_paged_batch(const Snapshot& snap, const SstDescriptor& sst,
                                                   const LabelDef& def, const ReadPlan& plan,
                                                   const NodePropertyReader& reader,
                                                   const arrow::RecordBatch& batch,
                                                   uint64_t ordinal) {
  Run run = empty_run(plan);
  const auto rows = static_cast<size_t>(batch.num_rows());
  run.ids.reserve(rows);
  run.keys.reserve(rows);
  run.lsns.reserve(rows);
  run.live.reserve(rows);
  std::optional<LabelTest> labels;
  if (plan.label) {
    labels.emplace(snap.label_dict(), *plan.label, sst.scope);
    labels->bind(batch);
  }
  RunSink sink(run, plan, def, labels ? &*labels : nullptr);
  TRY_ASSIGN(auto filed, file_node_properties(reader, batch, plan.read, ordinal, sink));
  if (!filed) return std::optional<Run>();
  return std::optional<Run>(std::move(run));
}

// One SST as runs in row order: a run per batch through its property pages
// when they serve every batch (the batches filed in parallel on the worker
// pool, under the query's context), else one run from its own columns.
StorageResult<void> read_sst(const Snapshot& snap, const SstDescriptor& sst, const ReadPlan& plan,
                             std::vector<Run>& runs) {
  const LabelDef def = snap.label_def(sst.scope);
  std::vector<TaskFuture<StorageResult<std::optional<Run>>>> parts;
  auto walk = walk_paged_batches(
      snap, sst, def, kProjectedScanRead,
      [&](const std::shared_ptr<const NodePropertyReader>& reader,
          const std::shared_ptr<arrow::RecordBatch>& batch,
          uint64_t ordinal) -> StorageResult<std::optional<bool>> {
        parts.push_back(global_worker_pool().submit(
            bind_query_context([&snap, &sst, &def, &plan, reader, batch, ordinal] {
              return read_paged_batch(snap, sst, def, plan, *reader, *batch, ordinal);
            })));
        return std::optional<bool>(true);
      });
  // Every part is waited for, in order; the walk's error first, then the
  // first part's.
  std::optional<StorageError> failed;
  if (!walk) failed = walk.error();
  bool paged = walk && *walk && (*walk)->ordinal == sst.row_count;
  std::vector<Run> got;
  got.reserve(parts.size());
  for (auto& part : parts) {
    auto r = part.get();
    if (failed || !paged) continue;
    if (!r) {
      failed = std::move(r).error();
    } else if (!*r) {
      paged = false;
    } else {
      got.push_back(std::move(**r));
    }
  }
  if (failed) return std::unexpected(std::move(*failed));
  if (paged) {
    for (auto& r : got) runs.push_back(std::move(r));
    return {};
  }
  Run run = empty_run(plan);
  const NameSet read_columns(plan.read.begin(), plan.read.end());
  TRY(read_sst_whole(
      snap, sst, def, {}, read_columns, plan.label,
      [&](const NodeId& id, uint64_t lsn, std::optional<NodeView> view) -> StorageResult<bool> {
        add_view_row(run, plan, id, lsn, std::move(view));
        return true;
      }));
  runs.push_back(std::move(run));
  return {};
}

// Where one merge reads a run: rows [at, end) in id order.
struct Cursor {
  Run* run = nullptr;
  size_t at = 0;
  size_t end = 0;

  bool done() const { return at >= end; }
  uint32_t row() const { return run->order.empty() ? static_cast<uint32_t>(at) : run->order[at]; }
  const NodeKey& head() const { return run->keys[row()]; }
};

// The first position of `run` (in id order) whose id is not below `key`.
size_t lower_position(const Run& run, const NodeKey& key) {
  size_t lo = 0, hi = run.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const uint32_t row = run.order.empty() ? static_cast<uint32_t>(mid) : run.order[mid];
    if (run.keys[row] < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// A pushed predicate on a cell of an Int or Bool column compared with a
// constant of its own kind, answered without a value; nullopt leaves it to
// the predicate's general rule.
std::optional<bool> typed_match(const PropertyPredicate& p, const PropertyColumn& column,
                                uint32_t row) {
  int64_t cell = 0, k = 0;
  if (column.kind() == ColumnKind::Int && p.scalar.kind() == PredicateScalarKind::Int64) {
    if (!column.present(row)) return std::nullopt;
    cell = column.ints()[row];
    k = std::get<2>(p.scalar.value);
  } else if (column.kind() == ColumnKind::Bool && p.scalar.kind() == PredicateScalarKind::Bool) {
    if (!column.present(row)) return std::nullopt;
    cell = column.bools()[row];
    k = std::get<0>(p.scalar.value) ? 1 : 0;
  } else {
    return std::nullopt;
  }
  switch (p.kind) {
    case PredicateKind::Eq:
      return cell == k;
    case PredicateKind::Lt:
      return cell < k;
    case PredicateKind::Le:
      return cell <= k;
    case PredicateKind::Gt:
      return cell > k;
    case PredicateKind::Ge:
      return cell >= k;
    default:
      return std::nullopt;
  }
}

// Takes a full (or the last) batch of one merge; false stops it.
using MergedBatchFn = std::function<StorageResult<bool>(ColumnBatch&)>;

// Merges the cursors' rows by id, the newest version of each node winning
// (the earlier cursor on equal LSNs), and hands the live, matching winners
// on in batches. Rows are moved out of the runs' columns.
StorageResult<void> merge_cursors(std::vector<Cursor> cursors, const ReadPlan& plan, size_t columns,
                                  const MergedBatchFn& on_batch) {
  const auto predicates = plan.predicates;
  ColumnBatch batch;
  batch.columns.resize(columns);
  auto emit = [&]() -> StorageResult<bool> {
    TRY(check_query_limits());
    TRY_ASSIGN(bool go_on, on_batch(batch));
    // The callee may have moved the batch away.
    batch.clear();
    batch.columns.resize(columns);
    return go_on;
  };
  // The winning version of a node: kept when live and matching.
  auto take = [&](Run& run, uint32_t row) -> StorageResult<bool> {
    if (!run.live[row]) return true;
    for (size_t p = 0; p < predicates.size(); ++p) {
      const PropertyColumn& column = run.columns[plan.predicate_columns[p]];
      if (const auto typed = typed_match(predicates[p], column, row)) {
        if (!*typed) return true;
        continue;
      }
      const auto v = column.value(row);
      if (!predicates[p].matches(v ? &*v : nullptr)) return true;
    }
    batch.ids.push_back(run.ids[row]);
    for (size_t c = 0; c < plan.output.size(); ++c)
      batch.columns[c].append_from(run.columns[plan.output[c]], row);
    if (batch.size() < kColumnBatchRows) return true;
    return emit();
  };
  // The newest of `cursor`'s versions at its head (the first on equal LSNs),
  // moving past them; `best` keeps a winner from an earlier cursor.
  auto newest = [](Cursor& cursor, const NodeKey& key, Run*& best, uint32_t& best_row) {
    while (!cursor.done() && cursor.head() == key) {
      const uint32_t row = cursor.row();
      if (!best || cursor.run->lsns[row] > best->lsns[best_row]) {
        best = cursor.run;
        best_row = row;
      }
      ++cursor.at;
    }
  };
  std::erase_if(cursors, [](const Cursor& c) { return c.done(); });
  while (!cursors.empty()) {
    size_t low = 0;
    for (size_t i = 1; i < cursors.size(); ++i)
      if (cursors[i].head() < cursors[low].head()) low = i;
    std::optional<NodeKey> bound;
    for (size_t i = 0; i < cursors.size(); ++i)
      if (i != low && (!bound || cursors[i].head() < *bound)) bound = cursors[i].head();
    Cursor& first = cursors[low];
    if (bound && first.head() == *bound) {
      // Versions of one node in several runs: the runs in preference order.
      const NodeKey key = *bound;
      Run* best = nullptr;
      uint32_t best_row = 0;
      for (Cursor& c : cursors) newest(c, key, best, best_row);
      TRY_ASSIGN(bool go_on, take(*best, best_row));
      if (!go_on) return {};
    } else {
      // The lowest run alone below every other head: no other run to ask.
      while (!first.done() && (!bound || first.head() < *bound)) {
        const NodeKey key = first.head();
        Run* best = nullptr;
        uint32_t best_row = 0;
        newest(first, key, best, best_row);
        TRY_ASSIGN(bool go_on, take(*best, best_row));
        if (!go_on) return {};
      }
    }
    std::erase_if(cursors, [](const Cursor& c) { return c.done(); });
  }
  if (batch.size() > 0) TRY(emit());
  return {};
}

// Drops the rows of `batch` that fail `test`.
void retain_passing(ColumnBatch& batch, const ColumnRowTest& test) {
  std::vector<uint8_t> keep(batch.size());
  size_t kept = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    keep[i] = test(batch, i) ? 1 : 0;
    kept += keep[i];
  }
  if (kept == batch.size()) return;
  ColumnBatch out;
  out.ids.reserve(kept);
  out.columns.resize(batch.columns.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!keep[i]) continue;
    out.ids.push_back(batch.ids[i]);
    for (size_t c = 0; c < batch.columns.size(); ++c)
      out.columns[c].append_from(batch.columns[c], i);
  }
  batch = std::move(out);
}

// 0: by the scan's size and the pool; else the forced number of ranges, or
// of ranges merged ahead of the sink.
std::atomic<size_t> global_forced_ranges{0};
std::atomic<size_t> global_forced_window{0};
// The most merged rows a scan held ahead of its sink, since the last take.
std::atomic<size_t> global_peak_held_rows{0};

// Rows below which one thread merges the whole scan: splitting costs more
// than it saves.
constexpr size_t kParallelMergeRows = 32 * kColumnBatchRows;
// Rows per merged range: small enough that the ranges merged ahead of the
// sink hold few rows, large enough to outweigh a range's hand-out.
constexpr size_t kRowsPerRange = 4 * kColumnBatchRows;

// The id ranges the merge is split into: ascending, distinct keys, each
// the first id of a range after the first. Sampled from every run so that
// the ranges hold about as many rows each.
std::vector<NodeKey> range_splits(const std::vector<Run>& runs, size_t total) {
  size_t ranges = global_forced_ranges.load(std::memory_order_relaxed);
  if (ranges == 0) {
    if (total < kParallelMergeRows) return {};
    ranges = total / kRowsPerRange;
  }
  if (ranges <= 1 || total == 0) return {};
  const size_t stride = std::max<size_t>(1, total / (ranges * 16));
  std::vector<NodeKey> samples;
  for (const Run& r : runs)
    for (size_t i = 0; i < r.size(); i += stride)
      samples.push_back(r.keys[r.order.empty() ? i : r.order[i]]);
  std::sort(samples.begin(), samples.end());
  std::vector<NodeKey> splits;
  for (size_t p = 1; p < ranges; ++p) {
    const NodeKey& k = samples[p * samples.size() / ranges];
    if (!(k == samples.front()) && (splits.empty() || splits.back() < k)) splits.push_back(k);
  }
  return splits;
}

}  // namespace

void set_column_scan_ranges(std::optional<size_t> ranges) {
  global_forced_ranges.store(ranges ? std::max<size_t>(*ranges, 1) : 0, std::memory_order_relaxed);
}

void set_column_scan_window(std::optional<size_t> window) {
  global_forced_window.store(window ? std::max<size_t>(*window, 1) : 0, std::memory_order_relaxed);
}

size_t take_column_scan_peak_held_rows() { return global_peak_held_rows.exchange(0); }

StorageResult<void> scan_label_columns(const Snapshot& snap, std::optional<std::string_view> label,
                                       std::span<const PropertyPredicate> predicates,
                                       std::span<const std::string> names,
                                       const ColumnBatchSink& sink, const ColumnRowTest* test) {
  ReadPlan plan;
  plan.label = label;
  plan.predicates = predicates;
  plan.read.assign(names.begin(), names.end());
  for (const auto& p : predicates) plan.read.push_back(p.property);
  std::sort(plan.read.begin(), plan.read.end());
  plan.read.erase(std::unique(plan.read.begin(), plan.read.end()), plan.read.end());
  for (const auto& n : names) plan.output.push_back(read_index(plan.read, n));
  for (const auto& p : predicates)
    plan.predicate_columns.push_back(read_index(plan.read, p.property));

  // Runs in the order the merge prefers on equal LSNs: staged, memtable,
  // then the SSTs as the manifest lists them.
  std::vector<Run> runs;
  runs.push_back(empty_run(plan));
  TRY(read_memory(snap, plan, runs[0]));
  for (SstPosition position : snap.node_sst_positions()) {
    TRY(read_sst(snap, snap.manifest().ssts[position], plan, runs));
  }
  size_t total = 0;
  for (auto& r : runs) {
    r.seal();
    total += r.size();
  }

  const std::vector<NodeKey> splits = range_splits(runs, total);
  // The cursors of id range `p`: every version of a node falls in one
  // range, so each range merges alone.
  auto range_cursors = [&](size_t p) {
    std::vector<Cursor> cursors;
    for (Run& r : runs) {
      const size_t from = p == 0 ? 0 : lower_position(r, splits[p - 1]);
      const size_t to = p == splits.size() ? r.size() : lower_position(r, splits[p]);
      cursors.push_back(Cursor{&r, from, to});
    }
    return cursors;
  };
  if (splits.empty()) {
    return merge_cursors(range_cursors(0), plan, names.size(),
                         [&](ColumnBatch& batch) -> StorageResult<bool> {
                           if (test) retain_passing(batch, *test);
                           if (batch.size() == 0) return true;
                           return sink(batch);
                         });
  }
  // The ranges merge (and test their rows) on the worker pool, at most
  // `window` of them ahead of the sink; their batches reach the sink in id
  // order, as one merge hands them over.
  size_t window = global_forced_window.load(std::memory_order_relaxed);
  if (window == 0) window = global_worker_pool().size() + 1;
  std::atomic<bool> stopped{false};
  // Merged rows not yet handed to the sink.
  std::atomic<size_t> held{0};
  auto hold = [&](size_t rows) {
    const size_t now = held.fetch_add(rows) + rows;
    size_t peak = global_peak_held_rows.load(std::memory_order_relaxed);
    while (peak < now && !global_peak_held_rows.compare_exchange_weak(peak, now)) {
    }
  };
  using Part = StorageResult<std::vector<ColumnBatch>>;
  auto merge_range = [&](size_t p) -> Part {
    std::vector<ColumnBatch> out;
    TRY(merge_cursors(range_cursors(p), plan, names.size(),
                      [&](ColumnBatch& batch) -> StorageResult<bool> {
                        if (stopped.load(std::memory_order_relaxed)) return false;
                        if (test) retain_passing(batch, *test);
                        if (batch.size() == 0) return true;
                        hold(batch.size());
                        out.push_back(std::move(batch));
                        return true;
                      }));
    return out;
  };
  const size_t ranges = splits.size() + 1;
  std::deque<TaskFuture<Part>> parts;
  size_t submitted = 0;
  auto top_up = [&] {
    while (submitted < ranges && parts.size() < window && !stopped.load()) {
      parts.push_back(global_worker_pool().submit(
          bind_query_context([&merge_range, p = submitted] { return merge_range(p); })));
      ++submitted;
    }
  };
  std::optional<StorageError> failed;
  top_up();
  while (!parts.empty() && !failed && !stopped.load(std::memory_order_relaxed)) {
    auto r = parts.front().get();
    parts.pop_front();
    if (!r) {
      failed = std::move(r).error();
      break;
    }
    top_up();
    for (ColumnBatch& batch : *r) {
      const size_t rows = batch.size();
      auto go_on = sink(batch);
      held.fetch_sub(rows);
      if (!go_on) {
        failed = std::move(go_on).error();
      } else if (*go_on) {
        continue;
      }
      stopped.store(true, std::memory_order_relaxed);
      break;
    }
  }
  // Ranges still in flight see the stop and end early.
  stopped.store(true, std::memory_order_relaxed);
  parts.clear();
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

}  // namespace tavrin
