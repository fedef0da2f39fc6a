#include "query/exec/sort.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <string_view>

#include "query/exec/expr.h"
#include "query/exec/query_memory.h"
#include "storage/query_limits.h"

namespace tavrin {

namespace {

struct KeyedRow {
  std::vector<RuntimeValue> keys;
  Row row;
  uint64_t seq = 0;
};

QueryResult<std::vector<RuntimeValue>> eval_keys(const Row& row, std::span<const SortKeySpec> keys,
                                                 const Params& params) {
  std::vector<RuntimeValue> out;
  out.reserve(keys.size());
  for (const auto& k : keys) {
    auto v = evaluate(*k.expr, row, params);
    if (!v) return std::unexpected(QueryError::from_eval(std::move(v).error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// Entry order: the sort-key order, then arrival (so never Equal for two entries).
bool entry_less(const KeyedRow& a, const KeyedRow& b, std::span<const SortKeySpec> keys) {
  Ordering o = compare_sort_keys(a.keys, b.keys, keys);
  if (o != Ordering::Equal) return o == Ordering::Less;
  return a.seq < b.seq;
}

}  // namespace

Ordering compare_sort_keys(std::span<const RuntimeValue> left, std::span<const RuntimeValue> right,
                           std::span<const SortKeySpec> keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    const RuntimeValue& a = left[i];
    const RuntimeValue& b = right[i];
    const bool desc = keys[i].descending;
    if (a.is_null() && b.is_null()) continue;
    if (a.is_null()) return desc ? Ordering::Less : Ordering::Greater;
    if (b.is_null()) return desc ? Ordering::Greater : Ordering::Less;
    auto o = compare_values(a, b);
    if (!o || *o == Ordering::Equal) continue;
    return desc ? reverse(*o) : *o;
  }
  return Ordering::Equal;
}

namespace {

// A key value reduced to what the ordering reads, trivially copyable, so the
// merge passes stream over plain memory instead of chasing values. Strings
// keep their first eight bytes big-endian in `bits` and point at the rest
// (the values outlive the sort).
struct SortAtom {
  enum Kind : uint8_t { Null, Bool, Integer, Float, String, Date, DateTime, Other };
  uint64_t bits = 0;  // Bool, Integer, Date, DateTime: the value; Float: the double; String: prefix
  const std::string* str = nullptr;
  Kind kind = Null;
};

SortAtom atom_of(const RuntimeValue& v) {
  SortAtom a;
  switch (v.kind()) {
    case RuntimeKind::Null:
      a.kind = SortAtom::Null;
      break;
    case RuntimeKind::Bool:
      a.kind = SortAtom::Bool;
      a.bits = v.as_bool();
      break;
    case RuntimeKind::Integer:
      a.kind = SortAtom::Integer;
      a.bits = static_cast<uint64_t>(v.as_integer());
      break;
    case RuntimeKind::Float:
      a.kind = SortAtom::Float;
      a.bits = std::bit_cast<uint64_t>(v.as_float());
      break;
    case RuntimeKind::Date:
      a.kind = SortAtom::Date;
      a.bits = static_cast<uint64_t>(int64_t{v.as_date()});
      break;
    case RuntimeKind::DateTime:
      a.kind = SortAtom::DateTime;
      a.bits = static_cast<uint64_t>(v.as_date_time());
      break;
    case RuntimeKind::String: {
      a.kind = SortAtom::String;
      a.str = &v.as_string();
      const std::string& s = v.as_string();
      for (size_t i = 0; i < 8; ++i)
        a.bits = (a.bits << 8) | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
      break;
    }
    default:
      a.kind = SortAtom::Other;
      break;
  }
  return a;
}

template <class T>
int cmp3(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// compare_values over atoms: -1, 0, 1, or 2 for incomparable.
int compare_atoms(const SortAtom& a, const SortAtom& b) {
  auto as_i = [](const SortAtom& x) { return static_cast<int64_t>(x.bits); };
  auto as_d = [](const SortAtom& x) { return std::bit_cast<double>(x.bits); };
  auto doubles = [](double x, double y) {
    return (std::isnan(x) || std::isnan(y)) ? 2 : cmp3(x, y);
  };
  switch (a.kind) {
    case SortAtom::Integer:
      if (b.kind == SortAtom::Integer) return cmp3(as_i(a), as_i(b));
      if (b.kind == SortAtom::Float) return doubles(static_cast<double>(as_i(a)), as_d(b));
      return 2;
    case SortAtom::Float:
      if (b.kind == SortAtom::Float) return doubles(as_d(a), as_d(b));
      if (b.kind == SortAtom::Integer) return doubles(as_d(a), static_cast<double>(as_i(b)));
      return 2;
    case SortAtom::String: {
      if (b.kind != SortAtom::String) return 2;
      if (a.bits != b.bits) return a.bits < b.bits ? -1 : 1;
      // Equal prefixes of texts no longer than the prefix: the shorter is a
      // prefix of the longer (its padding matched NUL bytes), so it is less.
      if (a.str->size() <= 8 && b.str->size() <= 8) return cmp3(a.str->size(), b.str->size());
      int c = std::string_view(*a.str).compare(*b.str);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case SortAtom::Bool:
    case SortAtom::Date:
    case SortAtom::DateTime:
      if (b.kind != a.kind) return 2;
      return cmp3(as_i(a), as_i(b));
    default:
      return 2;
  }
}

// The sort-key order (compare_sort_keys) over atoms.
int compare_atom_keys(const SortAtom* a, const SortAtom* b, std::span<const SortKeySpec> keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    const bool desc = keys[i].descending;
    const bool an = a[i].kind == SortAtom::Null, bn = b[i].kind == SortAtom::Null;
    if (an && bn) continue;
    if (an) return desc ? -1 : 1;
    if (bn) return desc ? 1 : -1;
    const int c = compare_atoms(a[i], b[i]);
    if (c == 0 || c == 2) continue;
    return desc ? -c : c;
  }
  return 0;
}

}  // namespace

QueryResult<void> sort_rows(Rows& rows, std::span<const SortKeySpec> keys, const Params& params) {
  if (rows.empty()) return {};
  const size_t n = rows.size(), width = keys.size();
  const size_t rec = width + 1;  // the last atom's `bits` holds the row position
  auto fail = [&rows](QueryError e) -> QueryResult<void> {
    rows.clear();
    return std::unexpected(std::move(e));
  };
  // The key values, two record buffers and the sorted row vector.
  QueryMemoryCharge held;
  if (auto r = held.charge(
          uint64_t{n} * (width * sizeof(RuntimeValue) + 2 * rec * sizeof(SortAtom) + sizeof(Row)));
      !r)
    return fail(std::move(r).error());
  std::vector<RuntimeValue> values;
  values.reserve(n * width);
  for (const Row& row : rows) {
    if (values.size() % 4096 == 0) {
      if (auto r = check_query_interrupt(); !r) return fail(std::move(r).error());
      if (auto r = held.check(); !r) return fail(std::move(r).error());
    }
    for (const auto& k : keys) {
      auto v = evaluate(*k.expr, row, params);
      if (!v) {
        rows.clear();
        return std::unexpected(QueryError::from_eval(std::move(v).error()));
      }
      held.add(approximate_value_bytes(*v) - sizeof(RuntimeValue));
      values.push_back(std::move(*v));
    }
  }
  // Records of (atoms, row position) in one flat array each; a bottom-up
  // merge sort moves whole records between two buffers. Taking from the
  // right run only when it is strictly less keeps the sort stable, and the
  // loops are bounded whatever the comparison answers.
  std::vector<SortAtom> a(n * rec), b(n * rec);
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < width; ++k) a[i * rec + k] = atom_of(values[i * width + k]);
    a[i * rec + width].bits = i;
  }
  SortAtom* src = a.data();
  SortAtom* dst = b.data();
  size_t merged = 0;
  for (size_t run = 1; run < n; run *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * run) {
      if ((merged += 2 * run) >= 65536) {
        merged = 0;
        if (auto r = check_query_interrupt(); !r) return fail(std::move(r).error());
      }
      const size_t mid = std::min(lo + run, n), hi = std::min(lo + 2 * run, n);
      size_t i = lo, j = mid, o = lo;
      while (i < mid && j < hi) {
        const bool right = compare_atom_keys(src + j * rec, src + i * rec, keys) < 0;
        const size_t from = right ? j++ : i++;
        std::copy_n(src + from * rec, rec, dst + (o++) * rec);
      }
      if (i < mid) std::copy_n(src + i * rec, (mid - i) * rec, dst + o * rec);
      if (j < hi) std::copy_n(src + j * rec, (hi - j) * rec, dst + (o + (mid - i)) * rec);
    }
    std::swap(src, dst);
  }
  Rows sorted;
  sorted.reserve(n);
  for (size_t i = 0; i < n; ++i) sorted.push_back(std::move(rows[src[i * rec + width].bits]));
  rows = std::move(sorted);
  return {};
}

struct TopNSelection::State {
  std::span<const SortKeySpec> keys;
  const Params& params;
  uint64_t k;
  uint64_t seq = 0;
  // A max-heap under the entry order: heap[0] is the entry that would come
  // last among those kept. Sift loops are bounded by the heap's height, so
  // an inconsistent comparison cannot make them misbehave.
  std::vector<KeyedRow> heap;

  bool less(const KeyedRow& a, const KeyedRow& b) const { return entry_less(a, b, keys); }
  // A row with key values `kv` in input order: kept while fewer than k are
  // held, else only when it comes before heap[0], which it replaces.
  void offer(std::vector<RuntimeValue> kv, const std::function<Row()>& make);
  void sift_up(size_t i) {
    while (i > 0) {
      size_t p = (i - 1) / 2;
      if (!less(heap[p], heap[i])) break;
      std::swap(heap[p], heap[i]);
      i = p;
    }
  }
  void sift_down(size_t i) {
    const size_t n = heap.size();
    for (;;) {
      size_t l = 2 * i + 1, r = l + 1, big = i;
      if (l < n && less(heap[big], heap[l])) big = l;
      if (r < n && less(heap[big], heap[r])) big = r;
      if (big == i) break;
      std::swap(heap[i], heap[big]);
      i = big;
    }
  }
};

TopNSelection::TopNSelection(std::span<const SortKeySpec> keys, const Params& params, uint64_t k)
    : state_(new State{keys, params, k, 0, {}}) {}

TopNSelection::~TopNSelection() = default;

QueryResult<void> TopNSelection::push(Row row) {
  return push_with(row, [&] { return std::move(row); });
}

QueryResult<void> TopNSelection::push_with(const Row& probe, const std::function<Row()>& make) {
  State& s = *state_;
  if (s.k == 0) return {};
  if (s.seq % 1024 == 0) TRY(check_query_interrupt());
  auto kv = eval_keys(probe, s.keys, s.params);
  if (!kv) return std::unexpected(std::move(kv).error());
  s.offer(std::move(*kv), make);
  return {};
}

QueryResult<void> TopNSelection::push_keys(std::vector<RuntimeValue> keys,
                                           const std::function<Row()>& make) {
  State& s = *state_;
  if (s.k == 0) return {};
  if (s.seq % 1024 == 0) TRY(check_query_interrupt());
  s.offer(std::move(keys), make);
  return {};
}

void TopNSelection::pass_over(uint64_t rows) {
  if (state_->k != 0) state_->seq += rows;
}

bool TopNSelection::full() const { return state_->k != 0 && state_->heap.size() == state_->k; }

std::span<const RuntimeValue> TopNSelection::boundary_keys() const {
  return state_->heap.front().keys;
}

size_t TopNSelection::held() const { return state_->heap.size(); }

const RuntimeValue& TopNSelection::held_key(size_t entry, size_t key) const {
  return state_->heap[entry].keys[key];
}

void TopNSelection::State::offer(std::vector<RuntimeValue> kv, const std::function<Row()>& make) {
  KeyedRow entry{std::move(kv), Row(), seq++};
  if (heap.size() < k) {
    entry.row = make();
    heap.push_back(std::move(entry));
    sift_up(heap.size() - 1);
  } else if (less(entry, heap[0])) {
    entry.row = make();
    heap[0] = std::move(entry);
    sift_down(0);
  }
}

uint64_t TopNSelection::pushed() const { return state_->seq; }

Rows TopNSelection::finish() {
  State& s = *state_;
  merge_sort(s.heap, [&](const KeyedRow& a, const KeyedRow& b) { return s.less(a, b); });
  Rows out;
  out.reserve(s.heap.size());
  for (auto& e : s.heap) out.push_back(std::move(e.row));
  return out;
}

Rows TopNSelection::finish_in_input_order() {
  State& s = *state_;
  merge_sort(s.heap, [](const KeyedRow& a, const KeyedRow& b) { return a.seq < b.seq; });
  Rows out;
  out.reserve(s.heap.size());
  for (auto& e : s.heap) out.push_back(std::move(e.row));
  return out;
}

QueryResult<Rows> top_n_rows(Rows rows, std::span<const SortKeySpec> keys, const Params& params,
                             uint64_t k) {
  if (k == 0) return Rows();
  TopNSelection selection(keys, params, k);
  for (auto& row : rows) TRY(selection.push(std::move(row)));
  return selection.finish();
}

}  // namespace tavrin
