#include "storage/read/column_scan.h"

#include <arrow/api.h>

#include <algorithm>
#include <cstring>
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

}  // namespace

StorageResult<void> scan_label_columns(const Snapshot& snap, std::optional<std::string_view> label,
                                       std::span<const PropertyPredicate> predicates,
                                       std::span<const std::string> names,
                                       const ColumnBatchSink& sink) {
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
  for (auto& r : runs) r.seal();

  ColumnBatch batch;
  batch.columns.resize(names.size());
  auto emit = [&]() -> StorageResult<bool> {
    TRY(check_query_limits());
    TRY_ASSIGN(bool go_on, sink(batch));
    batch.clear();
    return go_on;
  };
  // The winning version of a node: kept when live and matching.
  auto take = [&](Run& run, uint32_t row) -> StorageResult<bool> {
    if (!run.live[row]) return true;
    for (size_t p = 0; p < predicates.size(); ++p) {
      const auto v = run.columns[plan.predicate_columns[p]].value(row);
      if (!predicates[p].matches(v ? &*v : nullptr)) return true;
    }
    batch.ids.push_back(run.ids[row]);
    for (size_t c = 0; c < plan.output.size(); ++c)
      batch.columns[c].append_from(run.columns[plan.output[c]], row);
    if (batch.size() < kColumnBatchRows) return true;
    return emit();
  };
  // The newest of `run`'s versions at its head (the first on equal LSNs),
  // moving past them; `best` keeps a winner from an earlier run.
  auto newest = [](Run& run, const NodeKey& key, Run*& best, uint32_t& best_row) {
    while (!run.done() && run.head() == key) {
      const uint32_t row = run.row();
      if (!best || run.lsns[row] > best->lsns[best_row]) {
        best = &run;
        best_row = row;
      }
      ++run.at;
    }
  };
  std::vector<Run*> active;
  for (auto& r : runs)
    if (!r.done()) active.push_back(&r);
  while (!active.empty()) {
    size_t low = 0;
    for (size_t i = 1; i < active.size(); ++i)
      if (active[i]->head() < active[low]->head()) low = i;
    std::optional<NodeKey> bound;
    for (size_t i = 0; i < active.size(); ++i)
      if (i != low && (!bound || active[i]->head() < *bound)) bound = active[i]->head();
    Run& first = *active[low];
    if (bound && first.head() == *bound) {
      // Versions of one node in several runs: the runs in preference order.
      const NodeKey key = *bound;
      Run* best = nullptr;
      uint32_t best_row = 0;
      for (Run* r : active) newest(*r, key, best, best_row);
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
    std::erase_if(active, [](Run* r) { return r->done(); });
  }
  if (batch.size() > 0) TRY(emit());
  return {};
}

}  // namespace tavrin
