#include "query/exec/sort.h"

#include <algorithm>
#include <memory>

#include "query/exec/expr.h"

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

QueryResult<void> sort_rows(Rows& rows, std::span<const SortKeySpec> keys, const Params& params) {
  if (rows.empty()) return {};
  std::vector<KeyedRow> keyed;
  keyed.reserve(rows.size());
  for (auto& row : rows) {
    auto k = eval_keys(row, keys, params);
    if (!k) {
      rows.clear();
      return std::unexpected(std::move(k).error());
    }
    keyed.push_back(KeyedRow{std::move(*k), std::move(row), 0});
  }
  merge_sort(keyed, [&](const KeyedRow& a, const KeyedRow& b) {
    return compare_sort_keys(a.keys, b.keys, keys) == Ordering::Less;
  });
  for (size_t i = 0; i < keyed.size(); ++i) rows[i] = std::move(keyed[i].row);
  return {};
}

QueryResult<Rows> top_n_rows(Rows rows, std::span<const SortKeySpec> keys, const Params& params, uint64_t k) {
  if (k == 0) return Rows();
  // A max-heap under the entry order: heap[0] is the entry that would come
  // last among those kept. Sift loops are bounded by the heap's height, so
  // an inconsistent comparison cannot make them misbehave.
  std::vector<KeyedRow> heap;
  heap.reserve(static_cast<size_t>(std::min<uint64_t>({rows.size(), k, 64})));
  auto less = [&](const KeyedRow& a, const KeyedRow& b) { return entry_less(a, b, keys); };
  auto sift_up = [&](size_t i) {
    while (i > 0) {
      size_t p = (i - 1) / 2;
      if (!less(heap[p], heap[i])) break;
      std::swap(heap[p], heap[i]);
      i = p;
    }
  };
  auto sift_down = [&](size_t i) {
    const size_t n = heap.size();
    for (;;) {
      size_t l = 2 * i + 1, r = l + 1, big = i;
      if (l < n && less(heap[big], heap[l])) big = l;
      if (r < n && less(heap[big], heap[r])) big = r;
      if (big == i) break;
      std::swap(heap[i], heap[big]);
      i = big;
    }
  };
  for (uint64_t seq = 0; seq < rows.size(); ++seq) {
    auto kv = eval_keys(rows[seq], keys, params);
    if (!kv) return std::unexpected(std::move(kv).error());
    KeyedRow entry{std::move(*kv), std::move(rows[seq]), seq};
    if (heap.size() < k) {
      heap.push_back(std::move(entry));
      sift_up(heap.size() - 1);
    } else if (less(entry, heap[0])) {
      heap[0] = std::move(entry);
      sift_down(0);
    }
  }
  merge_sort(heap, less);
  Rows out;
  out.reserve(heap.size());
  for (auto& e : heap) out.push_back(std::move(e.row));
  return out;
}

}  // namespace tavrin
