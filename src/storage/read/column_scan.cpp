#include "storage/read/column_scan.h"

#include <arrow/api.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <numeric>
#include <type_traits>

#include "core/canonical_record.h"
#include "core/worker_pool.h"
#include "storage/cancel.h"
#include "storage/read/column_cache.h"
#include "storage/read/memory_decode_cache.h"
#include "storage/read/scan.h"
#include "storage/sst/nodes/node_sst_schema.h"
#include "storage/sst/nodes/property_pages/node_key.h"
#include "storage/sst/nodes/property_pages/projection.h"

namespace tavrin {

void PropertyColumn::open_kind(ColumnKind k) {
  kind_ = k;
  const size_t n = present_.size();
  // The typed cells take the room reserved for the rows (a batch's), so
  // that they never grow by copies either.
  const size_t room = present_.capacity();
  auto open = [&](auto& cells, auto fill) {
    cells.reserve(room);
    cells.assign(n, fill);
  };
  switch (k) {
    case ColumnKind::Bool:
      open(bools_, uint8_t{0});
      break;
    case ColumnKind::Int:
      open(ints_, int64_t{0});
      break;
    case ColumnKind::Float:
      open(floats_, 0.0);
      break;
    case ColumnKind::String:
      open(strings_, std::string());
      break;
    default:
      open(any_, Value::null());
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

void PropertyColumn::append_copy(const PropertyColumn& from, size_t row) {
  if (!from.present_[row]) {
    append_absent();
    return;
  }
  if (from.kind_ == kind_) {
    switch (kind_) {
      case ColumnKind::Bool:
        present_.push_back(1);
        bools_.push_back(from.bools_[row]);
        return;
      case ColumnKind::Int:
        present_.push_back(1);
        ints_.push_back(from.ints_[row]);
        return;
      case ColumnKind::Float:
        present_.push_back(1);
        floats_.push_back(from.floats_[row]);
        return;
      case ColumnKind::String:
        present_.push_back(1);
        strings_.push_back(from.strings_[row]);
        return;
      default:
        break;
    }
  }
  append(*from.value(row));
}

namespace {

// Cells `rows` of `from` after `base` in `to`: a present row's cell (moved
// out of a mutable `from`), else the typed storage's default.
template <class T, class From>
void gather(std::vector<T>& to, size_t base, From& from, std::span<const uint32_t> rows,
            const std::vector<uint8_t>& present) {
  to.resize(base + rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!present[rows[i]]) continue;
    if constexpr (std::is_const_v<From>) {
      to[base + i] = from[rows[i]];
    } else {
      to[base + i] = std::move(from[rows[i]]);
    }
  }
}

}  // namespace

template <class From>
void PropertyColumn::gather_rows(From& from, std::span<const uint32_t> rows) {
  const ColumnKind k = from.kind_;
  if (k == ColumnKind::Null) {
    append_absent(rows.size());
    return;
  }
  if (k == ColumnKind::Any || (kind_ != ColumnKind::Null && kind_ != k)) {
    for (const uint32_t r : rows) {
      if constexpr (std::is_const_v<From>) {
        append_copy(from, r);
      } else {
        append_from(from, r);
      }
    }
    return;
  }
  if (kind_ == ColumnKind::Null) {
    // The column takes the kind only once a row holds a value, as rows
    // appended one by one give it.
    const bool any =
        std::any_of(rows.begin(), rows.end(), [&](uint32_t r) { return from.present_[r] != 0; });
    if (!any) {
      append_absent(rows.size());
      return;
    }
    open_kind(k);
  }
  const size_t base = present_.size();
  present_.resize(base + rows.size());
  for (size_t i = 0; i < rows.size(); ++i) present_[base + i] = from.present_[rows[i]];
  switch (k) {
    case ColumnKind::Bool:
      gather(bools_, base, from.bools_, rows, from.present_);
      break;
    case ColumnKind::Int:
      gather(ints_, base, from.ints_, rows, from.present_);
      break;
    case ColumnKind::Float:
      gather(floats_, base, from.floats_, rows, from.present_);
      break;
    case ColumnKind::String:
      gather(strings_, base, from.strings_, rows, from.present_);
      break;
    default:
      break;
  }
}

void PropertyColumn::append_rows(PropertyColumn& from, std::span<const uint32_t> rows) {
  gather_rows(from, rows);
}

void PropertyColumn::append_rows_copy(const PropertyColumn& from, std::span<const uint32_t> rows) {
  gather_rows(from, rows);
}

namespace {

// Cells [at, at + n) of `from` after `to`'s own: as gather() over those
// rows, whose absent cells hold the typed storage's default already.
template <class T>
void append_cells(std::vector<T>& to, const std::vector<T>& from, size_t at, size_t n) {
  to.insert(to.end(), from.begin() + static_cast<std::ptrdiff_t>(at),
            from.begin() + static_cast<std::ptrdiff_t>(at + n));
}

}  // namespace

void PropertyColumn::append_range(const PropertyColumn& from, size_t at, size_t n) {
  const ColumnKind k = from.kind_;
  if (k == ColumnKind::Null) {
    append_absent(n);
    return;
  }
  const auto first = from.present_.begin() + static_cast<std::ptrdiff_t>(at);
  if (k == ColumnKind::Any || (kind_ != ColumnKind::Null && kind_ != k)) {
    for (size_t r = at; r < at + n; ++r) append_copy(from, r);
    return;
  }
  if (kind_ == ColumnKind::Null) {
    // The column takes the kind only once a row holds a value.
    if (std::find(first, first + static_cast<std::ptrdiff_t>(n), 1) ==
        first + static_cast<std::ptrdiff_t>(n)) {
      append_absent(n);
      return;
    }
    open_kind(k);
  }
  present_.insert(present_.end(), first, first + static_cast<std::ptrdiff_t>(n));
  switch (k) {
    case ColumnKind::Bool:
      append_cells(bools_, from.bools_, at, n);
      break;
    case ColumnKind::Int:
      append_cells(ints_, from.ints_, at, n);
      break;
    case ColumnKind::Float:
      append_cells(floats_, from.floats_, at, n);
      break;
    case ColumnKind::String:
      append_cells(strings_, from.strings_, at, n);
      break;
    default:
      break;
  }
}

namespace {

// Cells `rows` of `from` after `out`: a stretch of consecutive rows (the
// common case, a run's rows between two memory rows) copied as one range.
template <class T>
T* copy_rows(T* out, const T* from, std::span<const uint32_t> rows) {
  if (rows.empty()) return out;
  if (rows.back() - rows.front() == rows.size() - 1)
    return std::copy(from + rows.front(), from + rows.front() + rows.size(), out);
  for (const uint32_t r : rows) *out++ = from[r];
  return out;
}

// Cells `rows` of `from` with the spliced cells among them, after `base`
// in `to`; an absent cell keeps the typed storage's default.
template <class T>
void splice_cells(std::vector<T>& to, size_t base, const std::vector<T>& from,
                  std::span<const uint32_t> rows, std::span<const PropertyColumn::Splice> splices,
                  const std::vector<T>& (*cells)(const PropertyColumn&)) {
  to.resize(base + rows.size() + splices.size());
  T* out = to.data() + base;
  size_t r = 0;
  for (const PropertyColumn::Splice& s : splices) {
    out = copy_rows(out, from.data(), rows.subspan(r, s.before - r));
    r = s.before;
    if (s.column->present(s.row)) *out = cells(*s.column)[s.row];
    ++out;
  }
  copy_rows(out, from.data(), rows.subspan(r));
}

}  // namespace

void PropertyColumn::append_spliced(const PropertyColumn& from, std::span<const uint32_t> rows,
                                    std::span<const Splice> splices) {
  if (splices.empty()) {
    append_rows_copy(from, rows);
    return;
  }
  const ColumnKind k = from.kind_;
  bool typed =
      k != ColumnKind::Null && k != ColumnKind::Any && (kind_ == ColumnKind::Null || kind_ == k);
  for (size_t s = 0; s < splices.size() && typed; ++s) {
    const PropertyColumn& c = *splices[s].column;
    typed = !c.present(splices[s].row) || c.kind_ == k;
  }
  bool any = typed && kind_ == ColumnKind::Null;
  if (any) {
    // The column takes the kind only once a row holds a value.
    any =
        std::any_of(rows.begin(), rows.end(), [&](uint32_t r) { return from.present_[r] != 0; }) ||
        std::any_of(splices.begin(), splices.end(),
                    [](const Splice& s) { return s.column->present(s.row); });
    if (!any) {
      append_absent(rows.size() + splices.size());
      return;
    }
    open_kind(k);
  }
  if (!typed) {
    size_t s = 0;
    for (size_t i = 0; i <= rows.size(); ++i) {
      for (; s < splices.size() && splices[s].before == i; ++s)
        append_copy(*splices[s].column, splices[s].row);
      if (i < rows.size()) append_copy(from, rows[i]);
    }
    return;
  }
  const size_t base = present_.size();
  present_.resize(base + rows.size() + splices.size());
  {
    uint8_t* out = present_.data() + base;
    size_t r = 0;
    for (const Splice& s : splices) {
      out = copy_rows(out, from.present_.data(), rows.subspan(r, s.before - r));
      r = s.before;
      *out++ = s.column->present_[s.row];
    }
    copy_rows(out, from.present_.data(), rows.subspan(r));
  }
  switch (k) {
    case ColumnKind::Bool:
      splice_cells(
          bools_, base, from.bools_, rows, splices,
          +[](const PropertyColumn& c) -> const std::vector<uint8_t>& { return c.bools_; });
      break;
    case ColumnKind::Int:
      splice_cells(
          ints_, base, from.ints_, rows, splices,
          +[](const PropertyColumn& c) -> const std::vector<int64_t>& { return c.ints_; });
      break;
    case ColumnKind::Float:
      splice_cells(
          floats_, base, from.floats_, rows, splices,
          +[](const PropertyColumn& c) -> const std::vector<double>& { return c.floats_; });
      break;
    case ColumnKind::String:
      splice_cells(
          strings_, base, from.strings_, rows, splices,
          +[](const PropertyColumn& c) -> const std::vector<std::string>& { return c.strings_; });
      break;
    default:
      break;
  }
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

namespace {

uint64_t string_heap(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

// The heap a value holds beyond its own slot.
uint64_t value_heap(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Str:
      return string_heap(v.as_str());
    case ValueKind::Bytes:
      return v.as_bytes().capacity();
    case ValueKind::Vec:
      return v.as_vec().capacity() * sizeof(float);
    case ValueKind::VecI8:
      return v.as_vec_i8().codes.capacity();
    case ValueKind::List: {
      uint64_t w = v.as_list().capacity() * sizeof(Value);
      for (const Value& e : v.as_list()) w += value_heap(e);
      return w;
    }
    case ValueKind::Map: {
      uint64_t w = 0;
      for (const auto& [k, e] : v.as_map())
        w += 64 + sizeof(Value) + sizeof(std::string) + string_heap(k) + value_heap(e);
      return w;
    }
    default:
      return 0;
  }
}

}  // namespace

uint64_t PropertyColumn::heap_bytes() const {
  uint64_t w = present_.capacity() + bools_.capacity() + ints_.capacity() * sizeof(int64_t) +
               floats_.capacity() * sizeof(double) + strings_.capacity() * sizeof(std::string) +
               any_.capacity() * sizeof(Value);
  for (const auto& s : strings_) w += string_heap(s);
  for (const auto& v : any_) w += value_heap(v);
  return w;
}

void ColumnBatch::clear() {
  ids.clear();
  rows = 0;
  for (auto& c : columns) c.clear();
}

namespace {

// One sorted source of node versions in column form: the staged batch, the
// memtable, or one SST. `live` is 0 for a tombstone and for a node without
// the scanned label: either hides the node's older versions.
//
// A run is filled through its own vectors, or views a cached slice's rows
// (`base`) and columns (`cached`) without copying them; seal() points the
// merge's views (id_at, key_at, lsn_at, column) at whichever holds them.
// The merge reads a run as const.
struct Run {
  std::vector<NodeId> ids;
  std::vector<NodeKey> keys;  // the ids as compared
  std::vector<uint64_t> lsns;
  std::vector<uint8_t> live;
  // A cached slice's liveness for the scanned label, viewed in place of
  // `live` (which then stays empty).
  std::shared_ptr<const std::vector<uint8_t>> live_kept;
  std::vector<PropertyColumn> columns;  // one per read name
  // A cached slice whose ids, keys and LSNs the run views (its own three
  // vectors then stay empty), and per read name the cached column viewed
  // in place of columns[c] (null: columns[c]).
  std::shared_ptr<const ColumnSliceBase> base;
  std::vector<std::shared_ptr<const ColumnSliceProperty>> cached;
  // Row positions in ascending id order (stable), when the rows are not.
  std::vector<uint32_t> order;
  bool ascending = false;  // the keys are known to ascend
  bool distinct = false;   // ... and no two rows share an id
  // The views, set by seal().
  const NodeId* id_at = nullptr;
  const NodeKey* key_at = nullptr;
  const uint64_t* lsn_at = nullptr;
  const uint8_t* live_at = nullptr;
  std::vector<const PropertyColumn*> column;

  size_t size() const { return base ? base->size() : ids.size(); }

  // Sets the views and orders the rows by id when they came otherwise; a
  // stable order keeps the first of equal ids first, as the map merge meets
  // them.
  void seal() {
    id_at = base ? base->ids.data() : ids.data();
    key_at = base ? base->keys.data() : keys.data();
    lsn_at = base ? base->lsns.data() : lsns.data();
    live_at = live_kept ? live_kept->data() : live.data();
    column.resize(columns.size());
    for (size_t c = 0; c < columns.size(); ++c)
      column[c] = c < cached.size() && cached[c] ? &cached[c]->column : &columns[c];
    const size_t n = size();
    if (base && base->ascending) {
      ascending = true;
      distinct = base->distinct;
      return;
    }
    bool sorted = true, unique = true;
    for (size_t i = 1; i < n && sorted; ++i) {
      sorted = !(key_at[i] < key_at[i - 1]);
      unique = unique && !(key_at[i] == key_at[i - 1]);
    }
    if (sorted) {
      ascending = true;
      distinct = unique;
      return;
    }
    order.resize(n);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return key_at[a] < key_at[b]; });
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

// A row's id, LSN and liveness; its cells follow.
void start_row(Run& run, const NodeId& id, uint64_t lsn, bool live) {
  run.ids.push_back(id);
  run.keys.push_back(NodeKey::of(id));
  run.lsns.push_back(lsn);
  run.live.push_back(live ? 1 : 0);
}

void add_view_row(Run& run, const ReadPlan& plan, const NodeId& id, uint64_t lsn,
                  std::optional<NodeView> view) {
  const bool live = view && (!plan.label || view_has_label(*view, *plan.label));
  start_row(run, id, lsn, live);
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

// Whether a row of an SST slice carries the label: one of its known label
// ids names it, or it has no known label and the SST's scope is the label
// (how node decoding names a row's labels). Answers are kept per id.
class LabelTest {
 public:
  LabelTest(const LabelDict& dict, std::string_view label, std::string_view scope)
      : dict_(dict), label_(label), scope_(scope) {}

  // live[i] = row i is no tombstone and carries the label, for every row.
  void fill_live(const ColumnSliceBase& base, std::vector<uint8_t>& live) {
    const size_t n = base.size();
    if (!base.label_offsets.empty()) {
      for (size_t i = 0; i < n; ++i) live[i] = !base.tombstone[i] && has(base, i);
      return;
    }
    // One label id per row: a row without the label is live only when its
    // id is unknown and the scope is the label.
    const bool scoped = !scope_.empty() && scope_ == label_;
    const uint32_t top =
        n == 0 ? 0 : *std::max_element(base.label_ids.begin(), base.label_ids.begin() + n);
    if (top < kTableIds) {
      // Few, small ids: whether each makes a row live, from a table.
      std::vector<uint8_t> ok(size_t{top} + 1);
      for (uint32_t id = 0; id <= top; ++id) {
        const int8_t answer = lookup(id);
        ok[id] = answer == 2 || (answer == 0 && scoped) ? 1 : 0;
      }
      for (size_t i = 0; i < n; ++i)
        live[i] = static_cast<uint8_t>((base.tombstone[i] ^ 1) & ok[base.label_ids[i]]);
      return;
    }
    for (size_t i = 0; i < n; ++i) {
      const int8_t answer = lookup(base.label_ids[i]);
      live[i] = !base.tombstone[i] && (answer == 2 || (answer == 0 && scoped));
    }
  }

  bool has(const ColumnSliceBase& base, size_t row) {
    bool known = false;
    for (const uint32_t id : base.labels(row)) {
      const int8_t answer = lookup(id);
      if (answer == 2) return true;
      known = known || answer == 1;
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
  // Below it, fill_live answers every id up to the slice's highest first.
  static constexpr uint32_t kTableIds = 1024;

  const LabelDict& dict_;
  std::string_view label_;
  std::string_view scope_;
  std::vector<int8_t> cache_;
};

static_assert(sizeof(NodeId) == 16 && std::is_trivially_copyable_v<NodeId>,
              "a column of ids is copied as its bytes");

// The base layout of a slice from its checked base columns and its
// "__labels" column (null lists and null ids name no label).
std::shared_ptr<ColumnSliceBase> slice_base(const NodePropertyBatchColumns& cols,
                                            const arrow::RecordBatch& batch) {
  auto base = std::make_shared<ColumnSliceBase>();
  const size_t n = static_cast<size_t>(cols.ids->length());
  base->ids.resize(n);
  if (n > 0) std::memcpy(base->ids.data(), cols.ids->GetValue(0), 16 * n);
  base->keys.assign(cols.keys.begin(), cols.keys.end());
  base->ascending = std::is_sorted(base->keys.begin(), base->keys.end());
  base->distinct = base->ascending &&
                   std::adjacent_find(base->keys.begin(), base->keys.end()) == base->keys.end();
  const uint64_t* lsns = cols.lsn->raw_values();
  base->lsns.assign(lsns, lsns + n);
  base->tombstone.resize(n);
  for (size_t i = 0; i < n; ++i) base->tombstone[i] = cols.tombstone->Value(int64_t(i)) ? 1 : 0;
  base->label_offsets.resize(n + 1, 0);
  bool one_each = true;
  if (const arrow::ListArray* list = node_label_ids(batch)) {
    const auto* values = static_cast<const arrow::UInt32Array*>(list->values().get());
    for (size_t i = 0; i < n; ++i) {
      const auto row = static_cast<int64_t>(i);
      if (!list->IsNull(row)) {
        const int64_t from = list->value_offset(row);
        const int64_t to = from + list->value_length(row);
        for (int64_t k = from; k < to; ++k)
          if (!values->IsNull(k)) base->label_ids.push_back(values->Value(k));
      }
      base->label_offsets[i + 1] = static_cast<uint32_t>(base->label_ids.size());
      one_each = one_each && base->label_offsets[i + 1] == i + 1;
    }
  } else {
    one_each = n == 0;
  }
  // Rows of one label each (the common case) need no offsets.
  if (one_each) base->label_offsets = {};
  return base;
}

// The slice's rows laid out on `run` (which holds none yet), viewed in
// `base`, with every cell absent unless `cells` is false (the caller fills
// the columns): a tombstone and a row without the label are not live. The
// liveness is the one kept beside the slice for the label, made once.
void lay_out(Run& run, std::shared_ptr<const ColumnSliceBase> base, LabelTest* labels,
             const ReadPlan& plan, const LabelDict& dict, bool cells = true) {
  const size_t n = base->size();
  const ColumnSliceBase& b = *base;
  run.live_kept = b.liveness(plan.label, dict.size(), [&](std::vector<uint8_t>& live) {
    if (labels) {
      labels->fill_live(b, live);
    } else {
      for (size_t i = 0; i < n; ++i) live[i] = !b.tombstone[i];
    }
  });
  run.live_at = run.live_kept->data();
  run.base = std::move(base);
  if (cells)
    for (auto& c : run.columns) c.append_absent(n);
}

// Per read name, whether the label's schema declares it: a declared
// property's null cell reads as absent, as the SST's own columns read it.
std::vector<uint8_t> declared_columns(const ReadPlan& plan, const LabelDef& def) {
  std::vector<uint8_t> typed(plan.read.size(), 0);
  for (const auto& p : def.properties)
    if (auto c = read_index(plan.read, p.name); c < plan.read.size() && plan.read[c] == p.name)
      typed[c] = 1;
  return typed;
}

// Files a slice's page cells into a run's columns: the slice's rows are
// laid out on begin() as absent cells, which the cells then fill in place,
// scalars straight from the page.
class RunSink final : public NodePropertyCellSink {
 public:
  // `whole`: every row's cells are kept but a tombstone's, so that the
  // columns serve any label's scan.
  RunSink(Run& run, const ReadPlan& plan, const std::vector<uint8_t>& typed,
          const arrow::RecordBatch& batch, LabelTest* labels, const LabelDict& dict, bool whole)
      : run_(run),
        plan_(plan),
        typed_(typed),
        batch_(batch),
        labels_(labels),
        dict_(dict),
        whole_(whole) {}

  void begin(const NodePropertyBatchColumns& cols) override {
    base_ = slice_base(cols, batch_);
    lay_out(run_, base_, labels_, plan_, dict_);
    current_ = SIZE_MAX;
  }

  // The slice's base layout, once begin() has run.
  const std::shared_ptr<ColumnSliceBase>& base() const { return base_; }

  bool keeps(uint32_t row) const override {
    if (row >= run_.size()) return false;
    return whole_ ? base_->tombstone[row] == 0 : run_.live_at[row] != 0;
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
    return filled(run_.columns[current_].fill(row, std::move(value)));
  }

  StorageResult<void> scalar_cell(uint32_t row, const NodePropertyScalar& v) override {
    if (current_ == SIZE_MAX) return {};
    PropertyColumn& column = run_.columns[current_];
    switch (v.kind) {
      case ValueKind::Bool:
        return filled(column.fill_bool(row, v.boolean));
      case ValueKind::I64:
        return filled(column.fill_int(row, v.integer));
      case ValueKind::F64:
        return filled(column.fill_float(row, v.real));
      case ValueKind::Str:
        return filled(column.fill_string(row, v.text));
      default:
        return filled(column.fill(row, v.to_value()));
    }
  }

 private:
  static StorageResult<void> filled(bool fresh) {
    if (!fresh) return std::unexpected(StorageError::invariant("duplicate node property cell"));
    return {};
  }

  Run& run_;
  const ReadPlan& plan_;
  const std::vector<uint8_t>& typed_;
  const arrow::RecordBatch& batch_;
  LabelTest* labels_;
  const LabelDict& dict_;
  const bool whole_;
  std::shared_ptr<ColumnSliceBase> base_;
  size_t current_ = SIZE_MAX;
};

// One node entry of the staged batch or the memtable.
struct MemoryNode {
  NodeId id;
  const MemEntry* entry = nullptr;
};

// Memory entries decoded by one task: enough to outweigh its hand-out.
constexpr size_t kMemorySliceRows = 8 * 1024;
// 0: kMemorySliceRows; else the forced entries per decoded slice.
std::atomic<size_t> global_forced_memory_slice{0};

// The rows of `nodes` appended to `run`, as add_view_row files their views:
// of each record only the labels and the read names are decoded. A record
// the fast reader declines is read whole, giving the whole read's row or
// its error.
StorageResult<void> read_memory_slice(const LabelDict& dict, const ReadPlan& plan,
                                      std::span<const MemoryNode> nodes, Run& run) {
  run.ids.reserve(nodes.size());
  run.keys.reserve(nodes.size());
  run.lsns.reserve(nodes.size());
  run.live.reserve(nodes.size());
  std::vector<uint32_t> labels;
  std::vector<std::optional<Value>> values;
  for (const MemoryNode& node : nodes) {
    const MemEntry& e = *node.entry;
    if (e.value.is_tombstone()) {
      add_view_row(run, plan, node.id, e.lsn, std::nullopt);
      continue;
    }
    const std::string_view text = e.value.record().view();
    if (!read_canonical_node_projection(text, plan.read, labels, values)) {
      TRY_ASSIGN(NodeView view, node_view_from_record(node.id, e.lsn, text, dict, {}));
      add_view_row(run, plan, node.id, e.lsn, std::move(view));
      continue;
    }
    // Label ids the dictionary does not name name no label.
    bool live = !plan.label;
    for (size_t i = 0; i < labels.size() && !live; ++i) {
      const auto name = dict.name_of(labels[i]);
      live = name && *name == *plan.label;
    }
    start_row(run, node.id, e.lsn, live);
    for (size_t c = 0; c < plan.read.size(); ++c) {
      if (live && values[c]) {
        run.columns[c].append(std::move(*values[c]));
      } else {
        run.columns[c].append_absent();
      }
    }
  }
  return {};
}

// The node entries of `tables` in turn, as runs of at most `slice` entries
// each, decoded on the worker pool; the first failure in that order is the
// read's, as one pass over them meets it. A table holds one entry per node,
// so the runs of one table hold distinct nodes.
StorageResult<std::vector<std::shared_ptr<Run>>> decode_memory(
    const LabelDict& dict, const ReadPlan& plan, std::span<const Memtable* const> tables,
    size_t slice) {
  std::vector<MemoryNode> nodes;
  // Where each table's entries end in `nodes`: a slice stays in one table.
  std::vector<size_t> table_ends;
  for (const Memtable* table : tables) {
    for (auto it = table->begin(), end = table->edges_begin(); it != end; ++it)
      nodes.push_back(MemoryNode{it->first.node_id(), &it->second});
    table_ends.push_back(nodes.size());
  }
  std::vector<std::pair<size_t, size_t>> slices;
  size_t from = 0;
  for (size_t end : table_ends) {
    for (; from < end; from = std::min(end, from + slice))
      slices.emplace_back(from, std::min(end, from + slice));
  }
  std::vector<std::shared_ptr<Run>> runs;
  for (size_t i = 0; i < slices.size(); ++i) runs.push_back(std::make_shared<Run>(empty_run(plan)));
  auto decode = [&](size_t i) -> StorageResult<void> {
    const auto [at, end] = slices[i];
    TRY(read_memory_slice(dict, plan, std::span(nodes).subspan(at, end - at), *runs[i]));
    runs[i]->seal();
    return {};
  };
  if (slices.size() <= 1) {
    if (!slices.empty()) TRY(decode(0));
  } else {
    std::vector<TaskFuture<StorageResult<void>>> tasks;
    tasks.reserve(slices.size());
    for (size_t i = 0; i < slices.size(); ++i)
      tasks.push_back(
          global_worker_pool().submit(bind_query_context([&decode, i] { return decode(i); })));
    // Every task is waited for (they read `nodes` and `runs`); the first
    // failure in slice order is kept.
    std::optional<StorageError> failed;
    for (auto& t : tasks) {
      auto r = t.get();
      if (!r && !failed) failed = std::move(r).error();
    }
    if (failed) return std::unexpected(std::move(*failed));
  }
  return runs;
}

// A memtable version's decoded runs as the cache keeps them.
struct DecodedMemoryRuns {
  std::vector<std::shared_ptr<const Run>> runs;
};

// The heap and slots a run holds.
uint64_t run_bytes(const Run& run) {
  uint64_t w = sizeof(Run) + run.ids.capacity() * sizeof(NodeId) +
               run.keys.capacity() * sizeof(NodeKey) + run.lsns.capacity() * sizeof(uint64_t) +
               run.live.capacity() + run.order.capacity() * sizeof(uint32_t);
  for (const PropertyColumn& c : run.columns) w += sizeof(PropertyColumn) + c.heap_bytes();
  return w;
}

// What a memtable's decoded runs depend on besides the table: the label,
// the read names, the slicing and the label dictionary (which names the
// records' label ids), each length-prefixed.
std::string memory_runs_key(const ReadPlan& plan, const LabelDict& dict, size_t slice) {
  std::string key;
  key.push_back(plan.label ? 'L' : 'A');
  if (plan.label) append_key_part(key, *plan.label);
  append_key_part(key, std::to_string(slice));
  append_key_part(key, std::to_string(plan.read.size()));
  for (const auto& name : plan.read) append_key_part(key, name);
  append_label_dict_part(key, dict);
  return key;
}

// The staged batch's runs, then the memtable's: the staged runs, listed
// first, win equal LSNs over the memtable's. The staged batch changes at
// every write and is decoded each time; the memtable's runs are decoded
// once per table version and read plan, and kept (MemoryDecodeCache). A
// failure is never kept: every read of the version decodes again and
// meets it again.
StorageResult<std::vector<std::shared_ptr<const Run>>> read_memory(const Snapshot& snap,
                                                                   const ReadPlan& plan) {
  const size_t forced = global_forced_memory_slice.load(std::memory_order_relaxed);
  const size_t slice = forced != 0 ? forced : kMemorySliceRows;
  std::vector<std::shared_ptr<const Run>> runs;
  if (const Memtable* staged = snap.staged()) {
    const Memtable* tables[] = {staged};
    TRY_ASSIGN(auto fresh, decode_memory(snap.label_dict(), plan, tables, slice));
    for (auto& r : fresh) runs.push_back(std::move(r));
  }
  const ReadView& table = snap.memtable_view();
  const Memtable* tables[] = {&snap.memtable()};
  if (!table || !MemoryDecodeCache::enabled() || table->begin() == table->edges_begin()) {
    TRY_ASSIGN(auto fresh, decode_memory(snap.label_dict(), plan, tables, slice));
    for (auto& r : fresh) runs.push_back(std::move(r));
    return runs;
  }
  const std::string key = memory_runs_key(plan, snap.label_dict(), slice);
  std::shared_ptr<const DecodedMemoryRuns> decoded =
      MemoryDecodeCache::find<DecodedMemoryRuns>(table, key);
  if (!decoded) {
    TRY_ASSIGN(auto fresh, decode_memory(snap.label_dict(), plan, tables, slice));
    auto made = std::make_shared<DecodedMemoryRuns>();
    uint64_t bytes = sizeof(DecodedMemoryRuns) + key.size();
    for (auto& r : fresh) {
      bytes += run_bytes(*r);
      made->runs.push_back(std::move(r));
    }
    decoded = made;
    MemoryDecodeCache::offer<DecodedMemoryRuns>(table, key, decoded, bytes);
  }
  // The merge reads runs as const: the cached runs are shared, not copied
  // (a copy would keep views into the cached vectors).
  for (const auto& r : decoded->runs) runs.push_back(r);
  return runs;
}

// Where an SST's slices go in the shared cache: its object key there, the
// read names' catalog slots (nullopt: not in the catalog, or past the slots;
// filed, never cached) and their schema flags. Absent for a snapshot without shared caches, or
// when the request is one the pages would refuse (the filing reports it).
struct SliceCache {
  SharedCache& shared;
  const std::string& key;
  const std::vector<std::optional<uint64_t>>& slots;
  const std::vector<uint8_t>& typed;
};

// Whether the pages take `names` under these limits as file_node_properties
// checks them: a request it would refuse is never answered from the cache.
bool names_within(std::span<const std::string> names, uint64_t max_properties,
                  uint64_t max_name_bytes) {
  if (names.size() > max_properties) return false;
  for (const auto& n : names)
    if (n.empty() || n.size() > max_name_bytes) return false;
  return true;
}

// Offers a decoded piece of a slice; one that does not fit the ordinals
// stays uncached.
void offer(SharedCache& shared, const std::string& key, uint64_t first_row, uint64_t slot,
           CacheValueHandle value) {
  if (const auto ordinal = column_slice_ordinal(first_row, slot))
    shared.insert(CacheKind::DecodedNodeRowGroup, key, std::move(value), *ordinal);
}

template <class T>
std::shared_ptr<const T> look_up(SharedCache& shared, const std::string& key, uint64_t first_row,
                                 uint64_t slot) {
  const auto ordinal = column_slice_ordinal(first_row, slot);
  if (!ordinal) return nullptr;
  return shared.get_as<T>(CacheKind::DecodedNodeRowGroup, key, *ordinal);
}

// One slice of an SST's base columns with its page cells, as a run; nullopt
// when the pages decline the slice. With `cache`, the properties cached for
// the slice are taken from it, only the others filed from the pages, and
// what was decoded is offered to it.
StorageResult<std::optional<Run>> read_paged_batch(const Snapshot& snap, const SstDescriptor& sst,
                                                   const ReadPlan& plan,
                                                   const std::vector<uint8_t>& typed,
                                                   const NodePropertyReader& reader,
                                                   const arrow::RecordBatch& batch,
                                                   uint64_t ordinal, NodePropertyPageShare& pages,
                                                   const std::optional<SliceCache>& cache) {
  Run run = empty_run(plan);
  const auto rows = static_cast<size_t>(batch.num_rows());
  std::optional<LabelTest> labels;
  if (plan.label) labels.emplace(snap.label_dict(), *plan.label, sst.scope);
  std::vector<std::shared_ptr<const ColumnSliceProperty>> hits(plan.read.size());
  std::vector<std::string> filed_names;
  std::span<const std::string> names = plan.read;
  if (cache) {
    for (size_t c = 0; c < plan.read.size(); ++c) {
      const auto& slot = cache->slots[c];
      auto hit =
          slot ? look_up<ColumnSliceProperty>(cache->shared, cache->key, ordinal, *slot) : nullptr;
      if (hit && hit->column.size() == rows && hit->typed == (typed[c] != 0)) {
        hits[c] = std::move(hit);
      } else {
        filed_names.push_back(plan.read[c]);
      }
    }
    names = filed_names;
  }
  RunSink sink(run, plan, typed, batch, labels ? &*labels : nullptr, snap.label_dict(),
               cache.has_value());
  TRY_ASSIGN(auto filed, file_node_properties(reader, batch, names, ordinal, sink, &pages));
  if (!filed) return std::optional<Run>();
  if (cache) {
    // A cached column is viewed, not copied (the run keeps it alive).
    run.cached.resize(plan.read.size());
    for (size_t c = 0; c < plan.read.size(); ++c)
      if (hits[c]) run.cached[c] = hits[c];
    // What the SST's slices of this read would hold, projected from this
    // one: a scan that cannot stay in the cache whole would only push its
    // own earlier slices (and everything else) out, so it offers none.
    uint64_t weight = sink.base() ? sink.base()->value_weight() : 0;
    for (size_t c = 0; c < plan.read.size(); ++c)
      weight += 16 + (hits[c] ? hits[c]->column : run.columns[c]).heap_bytes();
    const uint64_t slices = rows == 0 ? 1 : (sst.row_count + rows - 1) / rows;
    const uint64_t budget = cache->shared.budget(CacheKind::DecodedNodeRowGroup);
    if (weight > budget / 4 * 3 / std::max<uint64_t>(slices, 1))
      return std::optional<Run>(std::move(run));
    for (size_t c = 0; c < plan.read.size(); ++c) {
      if (hits[c]) {
        continue;
      } else if (cache->slots[c]) {
        auto piece = std::make_shared<ColumnSliceProperty>();
        piece->column = run.columns[c];
        piece->typed = typed[c] != 0;
        offer(cache->shared, cache->key, ordinal, *cache->slots[c], std::move(piece));
      }
    }
    const auto base_ordinal = column_slice_ordinal(ordinal, kColumnSliceBaseSlot);
    if (sink.base() && base_ordinal &&
        !cache->shared.contains_key(
            CacheKey{CacheKind::DecodedNodeRowGroup, cache->key, *base_ordinal}))
      offer(cache->shared, cache->key, ordinal, kColumnSliceBaseSlot, sink.base());
  }
  return std::optional<Run>(std::move(run));
}

// The most SST rows a scan held read for its merge, since the last take.
std::atomic<size_t> global_peak_loaded_rows{0};
// SST slices laid out from the cache alone, since the last take.
std::atomic<size_t> global_served_slices{0};

// A slice whose base and read properties all came from the cache, as a run.
struct CachedSlice {
  uint64_t first_row = 0;
  std::shared_ptr<const ColumnSliceBase> base;
  std::vector<std::shared_ptr<const ColumnSliceProperty>> columns;  // null: not in the catalog
};

Run cached_run(const Snapshot& snap, const SstDescriptor& sst, const ReadPlan& plan,
               const CachedSlice& slice) {
  Run run = empty_run(plan);
  std::optional<LabelTest> labels;
  if (plan.label) labels.emplace(snap.label_dict(), *plan.label, sst.scope);
  lay_out(run, slice.base, labels ? &*labels : nullptr, plan, snap.label_dict(), false);
  run.cached = slice.columns;
  for (size_t c = 0; c < plan.read.size(); ++c)
    if (!slice.columns[c]) run.columns[c].append_absent(slice.base->size());
  return run;
}

// The most row groups of one SST read ahead of its filings.
constexpr size_t kGroupsAhead = 4;

// Rows of a paged batch filed by one task: few enough that the runs filed
// ahead of the merge stay small, many enough that a property page serves
// several rows of each task that reads it.
constexpr int64_t kFilingRows = 16 * 1024;
// 0: kFilingRows; else the forced rows per filed slice.
std::atomic<int64_t> global_forced_filing_rows{0};

// One SST's rows as runs in row order, which is id order: its property
// pages' batches filed in slices on the worker pool, a few ahead of the
// merge (under the query's context); or, where the pages do not serve it,
// the SST read whole as one run. The errors and their precedence are those
// of reading the whole SST before any merge: a failed walk through the
// row groups first, then the first failed slice in row order; a slice the
// pages decline sends the SST to the whole read.
//
// With shared caches, an SST whose every slice (base and read properties)
// a walk left in the cache is served from it, with no page or row group
// read; otherwise its walk takes the properties cached per slice and files
// the rest, offering what it decoded, and a walk that served every row
// leaves the SST's layout for the next scan.
class SstSource {
 public:
  // `ahead` slices in flight; `groups_ahead` row groups read ahead of them.
  SstSource(const Snapshot& snap, const SstDescriptor& sst, const ReadPlan& plan, size_t ahead,
            size_t groups_ahead)
      : snap_(snap),
        sst_(sst),
        plan_(plan),
        def_(snap.label_def(sst.scope)),
        typed_(declared_columns(plan, def_)),
        ahead_(ahead),
        groups_ahead_(groups_ahead) {
    if (const auto& shared = snap.shared_caches()) {
      if (auto key = snap.object_key(sst.path)) {
        shared_ = shared;
        key_ = key->str();
      }
    }
  }
  SstSource(const SstSource&) = delete;
  SstSource& operator=(const SstSource&) = delete;

  // The next run (sealed), nullopt after the last. Rows below `from` are
  // merged already: a whole read keeps only the rest.
  StorageResult<std::optional<std::shared_ptr<Run>>> next(const std::optional<NodeKey>& from) {
    using Out = std::optional<std::shared_ptr<Run>>;
    if (failed_) return std::unexpected(*failed_);
    if (state_ == State::Start) {
      if (take_cached()) {
        state_ = State::Paged;
      } else {
        auto opened = PagedRowGroups::open(snap_, sst_, def_, kProjectedScanRead, groups_ahead_);
        if (!opened) return fail(Failure::Walk, std::move(opened).error());
        if (*opened) {
          groups_.emplace(std::move(**opened));
          state_ = State::Paged;
          prepare_cache();
        } else {
          state_ = State::Whole;
        }
      }
    }
    if (state_ == State::Paged) {
      if (auto r = top_up(); !r) return fail(Failure::Walk, std::move(r).error());
      if (filing_.empty()) {
        // Rows that disagree with the manifest's count: the rest is read
        // whole.
        if (ordinal_ == sst_.row_count) {
          state_ = State::Done;
          offer_layout();
          return Out();
        }
        state_ = State::Whole;
      }
    }
    if (state_ == State::Paged) {
      auto part = filing_.front().get();
      filing_.pop_front();
      if (!part) return fail(Failure::Part, std::move(part).error());
      if (*part) {
        auto run = std::make_shared<Run>(std::move(**part));
        run->seal();
        return Out(std::move(run));
      }
      // Declined: the walk still runs to its end, as its failure comes
      // first; then the SST is read whole.
      filing_.clear();
      if (auto r = finish_walk(); !r) return fail(Failure::Walk, std::move(r).error());
      state_ = State::Whole;
    }
    if (state_ == State::Whole) {
      state_ = State::Done;
      auto run = std::make_shared<Run>(empty_run(plan_));
      if (auto r = read_whole(from, dropping_ ? nullptr : run.get()); !r)
        return fail(Failure::Whole, std::move(r).error());
      run->seal();
      return Out(std::move(run));
    }
    return Out();
  }

  // Submits slices for filing up to the number in flight, so that the pool
  // keeps filing while the merge and the sink are busy. A failed walk is
  // kept for next() to report, as it would have met it.
  void feed() {
    if (state_ != State::Paged || failed_) return;
    if (auto r = top_up(false); !r) fail(Failure::Walk, std::move(r).error());
  }

  // The error reading the whole SST meets first (nothing when it reads
  // cleanly), the rows left unread read and dropped: what the scan reports
  // once it stops or fails.
  StorageResult<void> drain() {
    dropping_ = true;
    while (!failed_) {
      auto r = next(std::nullopt);
      if (!r) break;
      if (!*r) return {};
    }
    // A failed slice gives way to a failure of the walk further on.
    if (failure_ == Failure::Part) {
      filing_.clear();
      if (auto r = finish_walk(); !r) failed_ = std::move(r).error();
      failure_ = Failure::Walk;
    }
    return std::unexpected(*failed_);
  }

 private:
  enum class State : uint8_t { Start, Paged, Whole, Done };
  enum class Failure : uint8_t { None, Walk, Part, Whole };

  std::unexpected<StorageError> fail(Failure kind, StorageError e) {
    failure_ = kind;
    failed_ = e;
    state_ = State::Done;
    return std::unexpected(std::move(e));
  }

  // Whether the cache holds the SST's layout and, for each of its slices,
  // the base and every read property the catalog has; if so the slices are
  // taken (and held) for the walk.
  bool take_cached() {
    if (!shared_) return false;
    auto layout = look_up<ColumnSliceLayout>(*shared_, key_, 0, kColumnSliceLayoutSlot);
    if (!layout || !names_within(plan_.read, layout->max_properties, layout->max_name_bytes))
      return false;
    std::vector<std::optional<uint64_t>> slots(plan_.read.size());
    for (size_t c = 0; c < plan_.read.size(); ++c) {
      const auto it = std::find(layout->catalog.begin(), layout->catalog.end(), plan_.read[c]);
      if (it == layout->catalog.end()) continue;
      slots[c] = column_slice_property_slot(static_cast<uint64_t>(it - layout->catalog.begin()));
      if (!slots[c]) return false;
    }
    std::vector<CachedSlice> slices;
    slices.reserve(layout->slice_rows.size());
    uint64_t first = 0;
    for (const uint64_t rows : layout->slice_rows) {
      if (rows > layout->max_query_rows) return false;
      CachedSlice& slice = slices.emplace_back();
      slice.first_row = first;
      slice.base = look_up<ColumnSliceBase>(*shared_, key_, first, kColumnSliceBaseSlot);
      if (!slice.base || slice.base->size() != rows) return false;
      slice.columns.resize(plan_.read.size());
      for (size_t c = 0; c < plan_.read.size(); ++c) {
        if (!slots[c]) continue;
        auto column = look_up<ColumnSliceProperty>(*shared_, key_, first, *slots[c]);
        if (!column || column->column.size() != rows || column->typed != (typed_[c] != 0))
          return false;
        slice.columns[c] = std::move(column);
      }
      first += rows;
    }
    if (first != sst_.row_count) return false;
    cached_ = std::move(slices);
    cached_at_ = 0;
    return true;
  }

  // Sets the walk up to take and offer cached slices, when the request is
  // one the pages take.
  void prepare_cache() {
    if (!shared_) return;
    const NodePropertyReader& reader = *groups_->reader();
    const NodePropertyLimits& limits = reader.limits();
    if (!names_within(plan_.read, limits.max_properties, limits.max_name_bytes)) return;
    // The read set's walks so far: caching starts once it recurs.
    uint64_t set = 0xcbf29ce484222325ull;
    for (const auto& name : plan_.read) {
      for (const char ch : name) set = (set ^ static_cast<uint8_t>(ch)) * 0x100000001b3ull;
      set = (set ^ 0xff) * 0x100000001b3ull;  // a byte no name ends with
    }
    if (auto seen = look_up<ColumnScanSightings>(*shared_, key_, 1, kColumnSliceLayoutSlot)) {
      if (seen->walked(set) < kColumnScanWalksBeforeCaching) return;
    } else {
      auto fresh = std::make_shared<ColumnScanSightings>();
      fresh->walked(set);
      offer(*shared_, key_, 1, kColumnSliceLayoutSlot, std::move(fresh));
      if (kColumnScanWalksBeforeCaching > 0) return;
    }
    slots_.assign(plan_.read.size(), std::nullopt);
    for (size_t c = 0; c < plan_.read.size(); ++c)
      if (const NodePropertyCatalogEntry* entry = reader.find(plan_.read[c]))
        slots_[c] =
            column_slice_property_slot(static_cast<uint64_t>(entry - reader.catalog().data()));
    cache_.emplace(SliceCache{*shared_, key_, slots_, typed_});
  }

  // After a walk that filed every row from the pages: how it was sliced,
  // for the next scan to find the slices without the walk.
  void offer_layout() {
    if (!cache_ || cached_) return;
    // Slices the scan did not offer (too heavy for the budget) leave no
    // layout either.
    const auto first = column_slice_ordinal(0, kColumnSliceBaseSlot);
    if (sst_.row_count > 0 &&
        !shared_->contains_key(CacheKey{CacheKind::DecodedNodeRowGroup, key_, *first}))
      return;
    const NodePropertyReader& reader = *groups_->reader();
    auto layout = std::make_shared<ColumnSliceLayout>();
    layout->slice_rows = std::move(slice_rows_);
    for (const auto& entry : reader.catalog()) layout->catalog.push_back(entry.name);
    layout->max_properties = reader.limits().max_properties;
    layout->max_name_bytes = reader.limits().max_name_bytes;
    layout->max_query_rows = reader.limits().max_query_rows;
    offer(*shared_, key_, 0, kColumnSliceLayoutSlot, std::move(layout));
  }

  // Slices submitted for filing up to the number in flight, so that the
  // pool keeps filing while the merge and the sink are busy. A failed walk is
  // kept for next() to report, as it would have met it.
  StorageResult<void> top_up(bool wait = true) {
    if (cached_) return top_up_cached();
    while (filing_.size() < ahead_ && !walk_done_) {
      if (batch_ >= group_.size()) {
        if (!wait && !groups_->ready()) break;
        TRY_ASSIGN(auto group, groups_->next());
        if (!group) {
          walk_done_ = true;
          break;
        }
        group_ = std::move(*group);
        batch_ = 0;
        offset_ = 0;
        continue;
      }
      const std::shared_ptr<arrow::RecordBatch>& batch = group_[batch_];
      const int64_t rows = batch->num_rows();
      const int64_t forced = global_forced_filing_rows.load(std::memory_order_relaxed);
      const int64_t n = std::min(forced > 0 ? forced : kFilingRows, rows - offset_);
      if (n > 0) {
        std::shared_ptr<arrow::RecordBatch> slice =
            offset_ == 0 && n == rows ? batch : batch->Slice(offset_, n);
        if (ordinal_ > UINT64_MAX - static_cast<uint64_t>(n))
          return std::unexpected(StorageError::invariant("node property ordinal exceeds u64"));
        filing_.push_back(global_worker_pool().submit(bind_query_context(
            [this, reader = groups_->reader(), slice = std::move(slice), ordinal = ordinal_] {
              return read_paged_batch(snap_, sst_, plan_, typed_, *reader, *slice, ordinal, pages_,
                                      cache_);
            })));
        if (cache_) slice_rows_.push_back(static_cast<uint64_t>(n));
        ordinal_ += static_cast<uint64_t>(n);
        offset_ += n;
      }
      if (offset_ >= rows) {
        ++batch_;
        offset_ = 0;
      }
    }
    return {};
  }

  // The cached slices laid out as runs on the pool, as many in flight as
  // filings; the query limits tested per slice, as the walk tests them per
  // row group.
  StorageResult<void> top_up_cached() {
    while (filing_.size() < ahead_ && !walk_done_) {
      if (cached_at_ >= cached_->size()) {
        walk_done_ = true;
        break;
      }
      TRY(check_query_limits());
      const CachedSlice& slice = (*cached_)[cached_at_++];
      global_served_slices.fetch_add(1, std::memory_order_relaxed);
      filing_.push_back(global_worker_pool().submit(
          bind_query_context([this, &slice]() -> StorageResult<std::optional<Run>> {
            return std::optional<Run>(cached_run(snap_, sst_, plan_, slice));
          })));
      ordinal_ += slice.base->size();
    }
    return {};
  }

  // The rest of the walk, read and dropped; then whether it met every row
  // the manifest counts (a walk that ends short makes the whole read).
  StorageResult<void> finish_walk() {
    if (cached_) {
      for (; cached_at_ < cached_->size(); ++cached_at_)
        ordinal_ += (*cached_)[cached_at_].base->size();
      walk_done_ = true;
      return {};
    }
    while (!walk_done_) {
      TRY_ASSIGN(auto group, groups_->next());
      if (!group) break;
      for (const auto& b : *group) ordinal_ += static_cast<uint64_t>(b->num_rows());
    }
    walk_done_ = true;
    return {};
  }

  // The SST from its own columns; rows below `from` are dropped, and every
  // row when `run` is null.
  StorageResult<void> read_whole(const std::optional<NodeKey>& from, Run* run) {
    const NameSet read_columns(plan_.read.begin(), plan_.read.end());
    return read_sst_whole(
        snap_, sst_, def_, {}, read_columns, plan_.label,
        [&](const NodeId& id, uint64_t lsn, std::optional<NodeView> view) -> StorageResult<bool> {
          if (run && (!from || !(NodeKey::of(id) < *from)))
            add_view_row(*run, plan_, id, lsn, std::move(view));
          return true;
        });
  }

  const Snapshot& snap_;
  const SstDescriptor& sst_;
  const ReadPlan& plan_;
  const LabelDef def_;
  const std::vector<uint8_t> typed_;
  const size_t ahead_;
  const size_t groups_ahead_;
  State state_ = State::Start;
  std::optional<PagedRowGroups> groups_;
  RecordBatchList group_;
  size_t batch_ = 0;
  int64_t offset_ = 0;
  uint64_t ordinal_ = 0;
  bool walk_done_ = false;
  bool dropping_ = false;  // draining: a whole read keeps no row
  // The shared caches and the SST's key in them (null: no caching).
  std::shared_ptr<SharedCache> shared_;
  std::string key_;
  // The walk's catalog slots and cache (set once the pages opened).
  std::vector<std::optional<uint64_t>> slots_;
  std::optional<SliceCache> cache_;
  std::vector<uint64_t> slice_rows_;  // the walk's slices so far
  // Every slice from the cache, when it held them all.
  std::optional<std::vector<CachedSlice>> cached_;
  size_t cached_at_ = 0;
  // A page spans several slices: the slices in flight decode it once.
  NodePropertyPageShare pages_;
  // The slices being filed, in row order; declared last so that they are
  // waited for before what they read goes.
  std::deque<TaskFuture<StorageResult<std::optional<Run>>>> filing_;
  Failure failure_ = Failure::None;
  std::optional<StorageError> failed_;
};

// Where one merge reads a run: rows [at, end) in id order.
struct Cursor {
  const Run* run = nullptr;
  size_t at = 0;
  size_t end = 0;

  bool done() const { return at >= end; }
  uint32_t row() const { return run->order.empty() ? static_cast<uint32_t>(at) : run->order[at]; }
  const NodeKey& head() const { return run->key_at[row()]; }
};

// The first position of `run` (in id order) whose id is not below `key`.
size_t lower_position(const Run& run, const NodeKey& key) {
  size_t lo = 0, hi = run.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const uint32_t row = run.order.empty() ? static_cast<uint32_t>(mid) : run.order[mid];
    if (run.key_at[row] < key) {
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

// keep[i] &= whether row from + i of `column` matches `p`, for every i, as
// typed_match (else the predicate's general rule) answers row by row: a
// typed cell compared with a constant of its own kind a column at a time,
// an absent cell by the general rule's answer for a missing value.
void narrow_by_predicate(const PropertyPredicate& p, const PropertyColumn& column, size_t from,
                         std::span<uint8_t> keep) {
  const size_t n = keep.size();
  const uint8_t* present = column.presence().data() + from;
  auto typed = [&](const auto* cells, int64_t k) {
    const uint8_t absent = p.matches(nullptr) ? 1 : 0;
    auto run = [&](auto cmp) {
      for (size_t i = 0; i < n; ++i)
        keep[i] &= present[i] ? static_cast<uint8_t>(cmp(static_cast<int64_t>(cells[i]))) : absent;
    };
    switch (p.kind) {
      case PredicateKind::Eq:
        return run([k](int64_t c) { return c == k; });
      case PredicateKind::Lt:
        return run([k](int64_t c) { return c < k; });
      case PredicateKind::Le:
        return run([k](int64_t c) { return c <= k; });
      case PredicateKind::Gt:
        return run([k](int64_t c) { return c > k; });
      default:
        return run([k](int64_t c) { return c >= k; });
    }
  };
  const bool compares = p.kind == PredicateKind::Eq || p.kind == PredicateKind::Lt ||
                        p.kind == PredicateKind::Le || p.kind == PredicateKind::Gt ||
                        p.kind == PredicateKind::Ge;
  if (compares && column.kind() == ColumnKind::Int &&
      p.scalar.kind() == PredicateScalarKind::Int64) {
    typed(column.ints().data() + from, std::get<2>(p.scalar.value));
    return;
  }
  if (compares && column.kind() == ColumnKind::Bool &&
      p.scalar.kind() == PredicateScalarKind::Bool) {
    typed(column.bools().data() + from, std::get<0>(p.scalar.value) ? 1 : 0);
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    const auto row = static_cast<uint32_t>(from + i);
    if (const auto t = typed_match(p, column, row)) {
      keep[i] = *t ? 1 : 0;
      continue;
    }
    const auto v = column.value(row);
    keep[i] = p.matches(v ? &*v : nullptr) ? 1 : 0;
  }
}

// Takes a full (or the last) batch of one merge; false stops it.
using MergedBatchFn = std::function<StorageResult<bool>(ColumnBatch&)>;

// What a merge hands on besides the winners: the test they pass where they
// are held, and whether the batches carry ids and cells.
struct MergeOut {
  const ColumnViewTest* test = nullptr;
  bool ids = true;
  bool cells = true;
};

// Stretches taken whole with their memory rows placed by position, since
// the last take.
std::atomic<size_t> global_override_stretches{0};

// A stretch of a run is taken whole when the other runs hold at most one
// row per this many of its rows over it: the few overrides are placed by
// position, the stretch's own rows never compared one by one.
constexpr size_t kOverrideSparsity = 4;

// The first position in [lo, hi) of an ascending run whose id is not below
// `key`: galloping from `lo`, as the keys sought ascend through the run.
size_t gallop(const Run& run, size_t lo, size_t hi, const NodeKey& key) {
  if (lo >= hi || !(run.key_at[lo] < key)) return lo;
  size_t below = lo;  // key_at[below] < key
  size_t step = 1;
  while (below + step < hi && run.key_at[below + step] < key) {
    below += step;
    step *= 2;
  }
  const size_t end = std::min(hi, below + step);
  return static_cast<size_t>(std::lower_bound(run.key_at + below + 1, run.key_at + end, key) -
                             run.key_at);
}

// Merges the cursors' rows by id, the newest version of each node winning
// (the earlier cursor on equal LSNs), and hands the live, matching winners
// that pass `out.test` on in batches. The runs are read, never changed:
// their cells are copied.
StorageResult<void> merge_cursors(std::vector<Cursor> cursors, const ReadPlan& plan, size_t columns,
                                  const MergeOut& out, const MergedBatchFn& on_batch) {
  const auto predicates = plan.predicates;
  ColumnBatch batch;
  // A batch's room is taken once: its vectors never grow by copies.
  auto reset = [&] {
    batch.clear();
    batch.columns.resize(columns);
    batch.ids_kept = out.ids;
    if (out.ids) batch.ids.reserve(kColumnBatchRows);
    if (out.cells)
      for (PropertyColumn& c : batch.columns) c.reserve(kColumnBatchRows);
  };
  reset();
  auto emit = [&]() -> StorageResult<bool> {
    TRY(check_query_limits());
    TRY_ASSIGN(bool go_on, on_batch(batch));
    // The callee may have moved the batch away.
    reset();
    return go_on;
  };
  // The requested columns of `run` over rows [from, from + n).
  std::vector<const PropertyColumn*> viewed(plan.output.size());
  auto view_of = [&](const Run& run, size_t from, size_t n) {
    for (size_t c = 0; c < plan.output.size(); ++c) viewed[c] = run.column[plan.output[c]];
    return ColumnView{viewed, from, n};
  };
  // Whether the winning version of a node is kept: live, matching and
  // passing the test.
  auto keeps = [&](const Run& run, uint32_t row) {
    if (!run.live_at[row]) return false;
    for (size_t p = 0; p < predicates.size(); ++p) {
      const PropertyColumn& column = *run.column[plan.predicate_columns[p]];
      if (const auto typed = typed_match(predicates[p], column, row)) {
        if (!*typed) return false;
        continue;
      }
      const auto v = column.value(row);
      if (!predicates[p].matches(v ? &*v : nullptr)) return false;
    }
    if (out.test) {
      uint8_t keep = 1;
      (*out.test)(view_of(run, row, 1), {&keep, 1});
      return keep != 0;
    }
    return true;
  };
  // A kept row into the batch.
  auto append_row = [&](const Run& run, uint32_t row) {
    if (out.ids) {
      batch.ids.push_back(run.id_at[row]);
    } else {
      ++batch.rows;
    }
    if (out.cells)
      for (size_t c = 0; c < plan.output.size(); ++c)
        batch.columns[c].append_copy(*run.column[plan.output[c]], row);
  };
  auto take = [&](const Run& run, uint32_t row) -> StorageResult<bool> {
    if (!keeps(run, row)) return true;
    append_row(run, row);
    if (batch.size() < kColumnBatchRows) return true;
    return emit();
  };
  // The newest of `cursor`'s versions at its head (the first on equal LSNs),
  // moving past them; `best` keeps a winner from an earlier cursor.
  auto newest = [](Cursor& cursor, const NodeKey& key, const Run*& best, uint32_t& best_row) {
    while (!cursor.done() && cursor.head() == key) {
      const uint32_t row = cursor.row();
      if (!best || cursor.run->lsn_at[row] > best->lsn_at[best_row]) {
        best = cursor.run;
        best_row = row;
      }
      ++cursor.at;
    }
  };
  // The picked rows of `run` into the batch, a column at a time; `span`
  // says they are the rows [picked[0], picked[0] + picked.size()).
  std::vector<uint32_t> picked;
  std::vector<uint8_t> mask;
  // A batch of neither ids nor cells only counts its rows: pick() then
  // counts them in `counted`, leaving `picked` empty.
  const bool count_only = !out.ids && !out.cells;
  size_t counted = 0;
  auto gather = [&](const Run& run, bool span) {
    if (!out.ids) batch.rows += picked.size() + counted;
    counted = 0;
    if (picked.empty()) return;
    if (span) {
      const size_t from = picked.front();
      if (out.ids)
        batch.ids.insert(batch.ids.end(), run.id_at + from, run.id_at + from + picked.size());
      if (out.cells)
        for (size_t c = 0; c < plan.output.size(); ++c)
          batch.columns[c].append_range(*run.column[plan.output[c]], from, picked.size());
      return;
    }
    if (out.ids)
      for (const uint32_t row : picked) batch.ids.push_back(run.id_at[row]);
    if (out.cells)
      for (size_t c = 0; c < plan.output.size(); ++c)
        batch.columns[c].append_rows_copy(*run.column[plan.output[c]], picked);
  };
  // mask[i] = whether row from + i of `run` is kept, over [from, to); false
  // when every live row is (no predicate, no test): live_at says it then.
  auto narrow = [&](const Run& run, size_t from, size_t to) {
    if (predicates.empty() && !out.test) return false;
    mask.assign(run.live_at + from, run.live_at + to);
    for (size_t p = 0; p < predicates.size(); ++p)
      narrow_by_predicate(predicates[p], *run.column[plan.predicate_columns[p]], from, mask);
    if (out.test) (*out.test)(view_of(run, from, to - from), mask);
    return true;
  };
  // The kept rows of [from, to) of `run` into `picked`, `mask` (at
  // mask_from) made by narrow() over them when `masked`; whether all of
  // them are kept.
  auto pick = [&](const Run& run, size_t from, size_t to, bool masked, size_t mask_from) {
    const uint8_t* keep = masked ? mask.data() + (from - mask_from) : run.live_at + from;
    size_t k = 0;
    if (count_only) {
      for (size_t i = 0; i < to - from; ++i) k += keep[i];
      picked.clear();
      counted = k;
      return k == to - from;
    }
    picked.resize(to - from);
    for (size_t i = from; i < to; ++i) {
      picked[k] = static_cast<uint32_t>(i);
      k += keep[i - from];
    }
    picked.resize(k);
    return k == to - from;
  };

  // A stretch of the lowest run `big` taken whole when the other runs are
  // sparse over it (all of them ascending and distinct): their rows up to
  // the stretch's last id are overrides, placed by position: a row of the
  // stretch with the same id is hidden when the override is newer (or as
  // new and from an earlier run), else the override is dropped. nullopt
  // when the stretch does not apply; else whether the merge goes on.
  struct Candidate {
    size_t cursor;
    uint32_t row;
    uint8_t keep;  // live, matching and passing the test
  };
  struct Override {
    size_t at;  // the stretch row it goes before (or hides)
    const Run* run;
    uint32_t row;
    bool hides;
    uint8_t keep;
  };
  // A kept override: it goes after the first `before` picked rows.
  struct Kept {
    size_t before;
    const Run* run;
    uint32_t row;
  };
  std::vector<Candidate> candidates;
  std::vector<Override> overrides;
  std::vector<Kept> kept;
  std::vector<PropertyColumn::Splice> splices;
  std::vector<size_t> counts;
  auto stretch = [&](size_t low) -> StorageResult<std::optional<bool>> {
    using Out = std::optional<bool>;
    Cursor& big = cursors[low];
    const Run& run = *big.run;
    for (size_t i = 0; i < cursors.size(); ++i)
      if (i != low && (!cursors[i].run->order.empty() || !cursors[i].run->distinct)) return Out();
    const size_t room = kColumnBatchRows - batch.size();
    counts.assign(cursors.size(), 0);
    // The other runs' rows up to the id of the stretch's last row.
    auto count_others = [&](size_t s) {
      const NodeKey& last = run.key_at[big.at + s - 1];
      size_t k = 0;
      for (size_t i = 0; i < cursors.size(); ++i) {
        if (i == low) continue;
        const Cursor& c = cursors[i];
        counts[i] = static_cast<size_t>(
            std::upper_bound(c.run->key_at + c.at, c.run->key_at + c.end, last) -
            (c.run->key_at + c.at));
        k += counts[i];
      }
      return k;
    };
    size_t s = std::min(big.end - big.at, room);
    size_t k = count_others(s);
    if (s + k > room) {
      if (k >= room) return Out();
      s = room - k;
      k = count_others(s);
    }
    if (k * kOverrideSparsity > s) return Out();
    global_override_stretches.fetch_add(1, std::memory_order_relaxed);
    // Each other run's rows over the stretch, tested as one range (as
    // keeps() tests a row) rather than one by one.
    candidates.clear();
    for (size_t i = 0; i < cursors.size(); ++i) {
      if (i == low || counts[i] == 0) continue;
      Cursor& c = cursors[i];
      const bool masked = narrow(*c.run, c.at, c.at + counts[i]);
      const uint8_t* keep = masked ? mask.data() : c.run->live_at + c.at;
      for (size_t r = c.at; r < c.at + counts[i]; ++r)
        candidates.push_back(Candidate{i, static_cast<uint32_t>(r), keep[r - c.at]});
      c.at += counts[i];
    }
    auto key_of = [&](const Candidate& c) -> const NodeKey& {
      return cursors[c.cursor].run->key_at[c.row];
    };
    // By id, the runs' own order kept among equal ids (one run's rows
    // ascend already).
    size_t sources = 0;
    for (size_t i = 0; i < cursors.size(); ++i) sources += i != low && counts[i] > 0;
    if (sources > 1)
      std::stable_sort(
          candidates.begin(), candidates.end(),
          [&](const Candidate& a, const Candidate& b) { return key_of(a) < key_of(b); });
    const size_t start = big.at;
    const size_t stop = big.at + s;
    overrides.clear();
    size_t at = start;
    for (size_t g = 0; g < candidates.size();) {
      const NodeKey& key = key_of(candidates[g]);
      size_t best = g;
      size_t h = g + 1;
      for (; h < candidates.size() && key_of(candidates[h]) == key; ++h) {
        const Candidate& c = candidates[h];
        if (cursors[c.cursor].run->lsn_at[c.row] >
            cursors[candidates[best].cursor].run->lsn_at[candidates[best].row])
          best = h;
      }
      const Candidate& w = candidates[best];
      const Run& wr = *cursors[w.cursor].run;
      g = h;
      at = gallop(run, at, stop, key);
      bool hides = false;
      if (at < stop && run.key_at[at] == key) {
        const uint64_t mine = run.lsn_at[at];
        const uint64_t theirs = wr.lsn_at[w.row];
        if (mine > theirs || (mine == theirs && low < w.cursor)) continue;
        hides = true;
      }
      overrides.push_back(Override{at, &wr, w.row, hides, w.keep});
    }
    big.at = stop;
    if (overrides.empty()) {
      // No memory row over the stretch: its rows are gathered as they are.
      gather(run, pick(run, start, stop, narrow(run, start, stop), start));
    } else {
      // The stretch's kept rows gathered once, the kept overrides spliced
      // among them.
      const bool masked = narrow(run, start, stop);
      const uint8_t* keep = masked ? mask.data() : run.live_at + start;
      picked.resize(count_only ? 0 : stop - start);
      size_t k = 0;
      kept.clear();
      size_t from = start;
      auto pick_to = [&](size_t to) {
        if (count_only) {
          for (size_t i = from; i < to; ++i) k += keep[i - start];
          return;
        }
        for (size_t i = from; i < to; ++i) {
          picked[k] = static_cast<uint32_t>(i);
          k += keep[i - start];
        }
      };
      for (const Override& o : overrides) {
        pick_to(o.at);
        if (o.keep) kept.push_back(Kept{k, o.run, o.row});
        from = o.at + (o.hides ? 1 : 0);
      }
      pick_to(stop);
      picked.resize(count_only ? 0 : k);
      if (!out.ids) batch.rows += k + kept.size();
      if (out.ids) {
        size_t s = 0;
        for (size_t i = 0; i <= picked.size(); ++i) {
          for (; s < kept.size() && kept[s].before == i; ++s)
            batch.ids.push_back(kept[s].run->id_at[kept[s].row]);
          if (i < picked.size()) batch.ids.push_back(run.id_at[picked[i]]);
        }
      }
      if (out.cells) {
        for (size_t c = 0; c < plan.output.size(); ++c) {
          splices.clear();
          for (const Kept& o : kept)
            splices.push_back(
                PropertyColumn::Splice{o.before, o.run->column[plan.output[c]], o.row});
          batch.columns[c].append_spliced(*run.column[plan.output[c]], picked, splices);
        }
      }
    }
    if (batch.size() < kColumnBatchRows) return Out(true);
    TRY_ASSIGN(bool go_on, emit());
    return Out(go_on);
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
    const Run& run = *first.run;
    if (bound && run.order.empty() && run.distinct) {
      TRY_ASSIGN(std::optional<bool> went, stretch(low));
      if (went) {
        if (!*went) return {};
        std::erase_if(cursors, [](const Cursor& c) { return c.done(); });
        continue;
      }
    }
    if (bound && first.head() == *bound) {
      // Versions of one node in several runs: the runs in preference order.
      const NodeKey key = *bound;
      const Run* best = nullptr;
      uint32_t best_row = 0;
      for (Cursor& c : cursors) newest(c, key, best, best_row);
      TRY_ASSIGN(bool go_on, take(*best, best_row));
      if (!go_on) return {};
    } else if (run.order.empty() && run.distinct) {
      // The lowest run alone below every other head, its rows in id order
      // and each its node's only version here: every row below the bound is
      // a winner, picked a batch's room at a time with no key compared.
      const size_t stop = bound ? std::min(first.end, lower_position(run, *bound)) : first.end;
      while (first.at < stop) {
        const size_t from = first.at;
        const size_t to = std::min(stop, from + (kColumnBatchRows - batch.size()));
        const bool span = pick(run, from, to, narrow(run, from, to), from);
        first.at = to;
        gather(run, span);
        if (batch.size() < kColumnBatchRows) continue;
        TRY_ASSIGN(bool go_on, emit());
        if (!go_on) return {};
      }
    } else {
      // The lowest run alone below every other head: no other run to ask.
      // Its winners are picked a batch's room at a time and their cells
      // gathered a column at a time.
      while (!first.done() && (!bound || first.head() < *bound)) {
        picked.clear();
        const size_t room = kColumnBatchRows - batch.size();
        while (picked.size() < room && !first.done()) {
          if (run.order.empty()) {
            // Rows in id order: a row whose next row has another id is its
            // node's only version here.
            const size_t i = first.at;
            if (bound && !(run.key_at[i] < *bound)) break;
            if (i + 1 >= first.end || !(run.key_at[i + 1] == run.key_at[i])) {
              ++first.at;
              if (keeps(run, static_cast<uint32_t>(i))) picked.push_back(static_cast<uint32_t>(i));
              continue;
            }
          } else if (bound && !(first.head() < *bound)) {
            break;
          }
          const NodeKey key = first.head();
          const Run* best = nullptr;
          uint32_t best_row = 0;
          newest(first, key, best, best_row);
          if (keeps(run, best_row)) picked.push_back(best_row);
        }
        gather(run, false);
        if (batch.size() < kColumnBatchRows) continue;
        TRY_ASSIGN(bool go_on, emit());
        if (!go_on) return {};
      }
    }
    std::erase_if(cursors, [](const Cursor& c) { return c.done(); });
  }
  if (batch.size() > 0) TRY(emit());
  return {};
}

// Drops the rows of `batch` that fail `test`, the kept cells gathered a
// column at a time.
void retain_passing(ColumnBatch& batch, const ColumnBatchTest& test) {
  std::vector<uint8_t> keep(batch.size(), 1);
  test(batch, keep);
  std::vector<uint32_t> rows;
  rows.reserve(batch.size());
  for (size_t i = 0; i < batch.size(); ++i)
    if (keep[i]) rows.push_back(static_cast<uint32_t>(i));
  if (rows.size() == batch.size()) return;
  ColumnBatch out;
  out.ids_kept = batch.ids_kept;
  out.rows = rows.size();
  if (batch.ids_kept) {
    out.ids.reserve(rows.size());
    for (const uint32_t i : rows) out.ids.push_back(batch.ids[i]);
  }
  out.columns.resize(batch.columns.size());
  for (size_t c = 0; c < batch.columns.size(); ++c)
    out.columns[c].append_rows(batch.columns[c], rows);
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

// Keys that split the cursors' rows into about `pieces` id ranges:
// ascending, distinct, each above the lowest row. Sampled from every cursor
// so that the ranges hold about as many rows each.
std::vector<NodeKey> range_splits(const std::vector<Cursor>& cursors, size_t rows, size_t pieces) {
  if (pieces <= 1 || rows == 0) return {};
  const size_t stride = std::max<size_t>(1, rows / (pieces * 16));
  std::vector<NodeKey> samples;
  for (const Cursor& c : cursors)
    for (size_t i = c.at; i < c.end; i += stride)
      samples.push_back(c.run->key_at[c.run->order.empty() ? i : c.run->order[i]]);
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  std::vector<NodeKey> splits;
  for (size_t p = 1; p < pieces; ++p) {
    const NodeKey& k = samples[p * samples.size() / pieces];
    if (!(k == samples.front()) && (splits.empty() || splits.back() < k)) splits.push_back(k);
  }
  return splits;
}

// The highest id of a sealed, non-empty run.
const NodeKey& last_key(const Run& run) {
  return run.key_at[run.order.empty() ? run.size() - 1 : run.order.back()];
}

const NodeKey& first_key(const Run& run) {
  return run.key_at[run.order.empty() ? 0 : run.order.front()];
}

StorageResult<void> scan_columns_tested(const Snapshot& snap, std::optional<std::string_view> label,
                                        std::span<const PropertyPredicate> predicates,
                                        std::span<const std::string> names,
                                        const ColumnBatchSink& sink, const ColumnBatchTest* test,
                                        MergeOut out);

}  // namespace

void set_column_scan_ranges(std::optional<size_t> ranges) {
  global_forced_ranges.store(ranges ? std::max<size_t>(*ranges, 1) : 0, std::memory_order_relaxed);
}

void set_column_scan_window(std::optional<size_t> window) {
  global_forced_window.store(window ? std::max<size_t>(*window, 1) : 0, std::memory_order_relaxed);
}

void set_column_scan_filing_rows(std::optional<size_t> rows) {
  global_forced_filing_rows.store(rows ? static_cast<int64_t>(std::max<size_t>(*rows, 1)) : 0,
                                  std::memory_order_relaxed);
}

void set_column_scan_memory_slice(std::optional<size_t> rows) {
  global_forced_memory_slice.store(rows ? std::max<size_t>(*rows, 1) : 0,
                                   std::memory_order_relaxed);
}

size_t take_column_scan_peak_held_rows() { return global_peak_held_rows.exchange(0); }

size_t take_column_scan_peak_loaded_rows() { return global_peak_loaded_rows.exchange(0); }

size_t take_column_scan_served_slices() { return global_served_slices.exchange(0); }

size_t take_column_scan_override_stretches() { return global_override_stretches.exchange(0); }

StorageResult<void> scan_label_columns(const Snapshot& snap, std::optional<std::string_view> label,
                                       std::span<const PropertyPredicate> predicates,
                                       std::span<const std::string> names,
                                       const ColumnBatchSink& sink, const ColumnRowTest* test) {
  const ColumnBatchTest* none = nullptr;
  if (!test) return scan_label_columns(snap, label, predicates, names, sink, none);
  const ColumnBatchTest each = [test](const ColumnBatch& batch, std::span<uint8_t> keep) {
    for (size_t i = 0; i < batch.size(); ++i) keep[i] = (*test)(batch, i) ? 1 : 0;
  };
  return scan_label_columns(snap, label, predicates, names, sink, &each);
}

StorageResult<void> scan_label_columns(const Snapshot& snap, std::optional<std::string_view> label,
                                       std::span<const PropertyPredicate> predicates,
                                       std::span<const std::string> names,
                                       const ColumnBatchSink& sink, const ColumnBatchTest* test) {
  return scan_columns_tested(snap, label, predicates, names, sink, test, MergeOut{});
}

StorageResult<void> scan_label_columns(const Snapshot& snap, std::optional<std::string_view> label,
                                       std::span<const PropertyPredicate> predicates,
                                       std::span<const std::string> names,
                                       const ColumnBatchSink& sink,
                                       const ColumnScanOptions& options) {
  return scan_columns_tested(snap, label, predicates, names, sink, nullptr,
                             MergeOut{options.test, options.ids, options.cells});
}

namespace {

// The scan: `test` on the batches the merges cut, `shape` within them.
StorageResult<void> scan_columns_tested(const Snapshot& snap, std::optional<std::string_view> label,
                                        std::span<const PropertyPredicate> predicates,
                                        std::span<const std::string> names,
                                        const ColumnBatchSink& sink, const ColumnBatchTest* test,
                                        MergeOut shape) {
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

  // The staged batch and the memtable are read whole, first; the SSTs are
  // streams of runs in id order, read ahead only as far as the merge needs
  // (the rows held are the window's, not the label's).
  TRY_ASSIGN(const std::vector<std::shared_ptr<const Run>> memory, read_memory(snap, plan));
  size_t window = global_forced_window.load(std::memory_order_relaxed);
  if (window == 0) window = global_worker_pool().size() + 1;
  std::vector<std::unique_ptr<SstSource>> sources;
  uint64_t total = 0;
  for (const auto& r : memory) total += r->size();
  const auto positions = snap.node_sst_positions();
  // Row groups read ahead of each SST's filings, so that they find their
  // base columns in: as many as the window's filings span in row groups of
  // the writer's default size (a row group is several filings), at least
  // one. Each is held decoded until its last slice is filed, so a group read
  // further ahead only waits, holding its rows (a scan of many SSTs holds
  // one of each at once).
  const uint64_t window_rows = uint64_t{window} * static_cast<uint64_t>(kFilingRows);
  const size_t groups_ahead = static_cast<size_t>(std::clamp<uint64_t>(
      window_rows / (kDefaultNodeSstRowGroupRows * std::max<size_t>(positions.size(), 1)), 1,
      kGroupsAhead));
  for (SstPosition position : positions) {
    const SstDescriptor& sst = snap.manifest().ssts[position];
    sources.push_back(std::make_unique<SstSource>(snap, sst, plan, window, groups_ahead));
    total = total > UINT64_MAX - sst.row_count ? UINT64_MAX : total + sst.row_count;
  }
  const size_t forced = global_forced_ranges.load(std::memory_order_relaxed);
  const bool on_pool = forced != 0 ? forced > 1 : total >= kParallelMergeRows;
  const uint64_t range_rows =
      forced > 1 ? std::max<uint64_t>(1, total / forced) : uint64_t{kRowsPerRange};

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
  // The ranges merged (and their rows tested) on the worker pool, at most
  // `window` of them ahead of the sink; their batches reach the sink in id
  // order, as one merge hands them over. A part keeps the runs it reads.
  std::deque<TaskFuture<Part>> parts;
  std::optional<StorageError> failed;
  bool sink_stopped = false;
  // The SSTs' slices topped up from the row groups read already: the
  // calling thread merges and sinks between its pulls, and the pool keeps
  // filing meanwhile.
  auto feed = [&] {
    for (auto& s : sources) s->feed();
  };
  // Hands the oldest part's batches to the sink.
  auto take_part = [&]() {
    feed();
    auto r = parts.front().get();
    parts.pop_front();
    if (!r) {
      failed = std::move(r).error();
      return;
    }
    for (ColumnBatch& batch : *r) {
      const size_t rows = batch.size();
      feed();
      auto go_on = sink(batch);
      held.fetch_sub(rows);
      if (!go_on) {
        failed = std::move(go_on).error();
      } else if (*go_on) {
        continue;
      }
      sink_stopped = true;
      return;
    }
  };
  auto to_sink = [&](ColumnBatch& batch) -> StorageResult<bool> {
    if (test) retain_passing(batch, *test);
    if (batch.size() == 0) return true;
    TRY_ASSIGN(bool go_on, sink(batch));
    if (!go_on) sink_stopped = true;
    return go_on;
  };
  // Merges the rows of every loaded run in [from, to) (unbounded where
  // absent).
  struct Loaded {
    std::deque<std::shared_ptr<Run>> runs;
    bool exhausted = false;
    std::optional<NodeKey> last;  // the highest id pulled
  };
  std::vector<Loaded> loaded(sources.size());
  auto merge_range = [&](const std::optional<NodeKey>& from, const std::optional<NodeKey>& to) {
    std::vector<std::shared_ptr<const Run>> keep;
    std::vector<Cursor> cursors;
    uint64_t rows = 0;
    auto add = [&](const std::shared_ptr<const Run>& r) {
      const size_t at = from ? lower_position(*r, *from) : 0;
      const size_t end = to ? lower_position(*r, *to) : r->size();
      if (at >= end) return;
      keep.push_back(r);
      cursors.push_back(Cursor{r.get(), at, end});
      rows += end - at;
    };
    // Runs in the order the merge prefers on equal LSNs: staged, memtable,
    // then the SSTs as the manifest lists them.
    for (const auto& r : memory) add(r);
    for (const Loaded& l : loaded)
      for (const auto& r : l.runs) add(r);
    if (cursors.empty()) return;
    if (!on_pool) {
      auto r = merge_cursors(std::move(cursors), plan, names.size(), shape, to_sink);
      if (!r) failed = std::move(r).error();
      return;
    }
    const std::vector<NodeKey> splits =
        range_splits(cursors, rows, static_cast<size_t>((rows + range_rows - 1) / range_rows));
    auto shared = std::make_shared<std::vector<std::shared_ptr<const Run>>>(std::move(keep));
    for (size_t p = 0; p <= splits.size(); ++p) {
      std::vector<Cursor> piece = cursors;
      for (Cursor& c : piece) {
        if (p > 0) c.at = std::max(c.at, lower_position(*c.run, splits[p - 1]));
        if (p < splits.size()) c.end = std::min(c.end, lower_position(*c.run, splits[p]));
      }
      while (parts.size() >= window && !failed && !sink_stopped) take_part();
      if (failed || sink_stopped) return;
      parts.push_back(global_worker_pool().submit(
          bind_query_context([&, shared, piece = std::move(piece)]() mutable -> Part {
            std::vector<ColumnBatch> out;
            TRY(merge_cursors(std::move(piece), plan, names.size(), shape,
                              [&](ColumnBatch& batch) -> StorageResult<bool> {
                                if (stopped.load(std::memory_order_relaxed)) return false;
                                if (test) retain_passing(batch, *test);
                                if (batch.size() == 0) return true;
                                hold(batch.size());
                                out.push_back(std::move(batch));
                                return true;
                              }));
            return out;
          })));
    }
  };
  // The next run of source `i` with rows; false when it failed.
  std::optional<NodeKey> lower;  // every row below it is merged
  size_t loaded_rows = 0;        // rows of the runs in `loaded`
  auto pull = [&](size_t i) -> bool {
    Loaded& l = loaded[i];
    while (!l.exhausted) {
      feed();
      auto r = sources[i]->next(lower);
      if (!r) {
        failed = std::move(r).error();
        return false;
      }
      if (!*r) {
        l.exhausted = true;
        break;
      }
      std::shared_ptr<Run>& run = **r;
      if (run->size() == 0) continue;
      // The merge is past every id below `lower`: an SST whose rows go
      // back below it is not in id order.
      if (lower && first_key(*run) < *lower) {
        failed = StorageError::invariant("node SST rows out of id order");
        return false;
      }
      if (!l.last || *l.last < last_key(*run)) l.last = last_key(*run);
      loaded_rows += run->size();
      size_t peak = global_peak_loaded_rows.load(std::memory_order_relaxed);
      while (peak < loaded_rows &&
             !global_peak_loaded_rows.compare_exchange_weak(peak, loaded_rows)) {
      }
      l.runs.push_back(std::move(run));
      break;
    }
    return true;
  };
  for (size_t i = 0; i < sources.size() && !failed; ++i) pull(i);
  while (!failed && !sink_stopped) {
    // Every source that is not done has pulled past `bound`, so the rows
    // below it are all loaded.
    std::optional<NodeKey> bound;
    for (const Loaded& l : loaded)
      if (!l.exhausted && l.last && (!bound || *l.last < *bound)) bound = *l.last;
    merge_range(lower, bound);
    if (!bound || failed || sink_stopped) break;
    lower = bound;
    for (Loaded& l : loaded)
      while (!l.runs.empty() && last_key(*l.runs.front()) < *lower) {
        loaded_rows -= l.runs.front()->size();
        l.runs.pop_front();
      }
    for (size_t i = 0; i < sources.size() && !failed; ++i)
      if (!loaded[i].exhausted && loaded[i].last && !(*lower < *loaded[i].last)) pull(i);
  }
  while (!parts.empty() && !failed && !sink_stopped) take_part();
  // Ranges still in flight see the stop and end early.
  stopped.store(true, std::memory_order_relaxed);
  parts.clear();
  if (failed || sink_stopped) {
    // A read of every SST before the merge would have met its failures
    // first: the rest of each is read (and dropped) for them.
    loaded.clear();
    for (auto& s : sources)
      if (auto r = s->drain(); !r) return std::unexpected(std::move(r).error());
  }
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

}  // namespace

}  // namespace tavrin
