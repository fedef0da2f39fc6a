#include "storage/read/memtable_reverse_edges.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <string>

namespace tavrin {

namespace {

struct Slot {
  std::weak_ptr<const Memtable> table;
  std::string edge_type;
  // Null until the second lookup builds it.
  std::shared_ptr<const MemtableReverseEdges> view;
};

bool same_owner(const std::weak_ptr<const Memtable>& a, const ReadView& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

std::mutex g_mutex;
std::list<Slot>& global_slots() {  // guarded by g_mutex; most recent first
  static auto* slots = new std::list<Slot>();
  return *slots;
}

}  // namespace

std::shared_ptr<const MemtableReverseEdges> MemtableReverseEdges::build(
    const Memtable& table, std::string_view edge_type) {
  auto view = std::make_shared<MemtableReverseEdges>();
  for (auto it = table.seek_edge_type(edge_type); it != table.end(); ++it) {
    const MemKey& key = it.key();
    if (!key.is_edge() || key.edge_type() != edge_type) break;
    view->items_.push_back(Item{key.dst(), &key, &it.value()});
  }
  // Stable, so each destination keeps the walk's source order. The ids are
  // compared as two integers: the byte compare of the id's own ordering
  // costs a library call per comparison, most of a large build.
  std::stable_sort(view->items_.begin(), view->items_.end(), [](const Item& a, const Item& b) {
    const uint64_t ah = a.dst.high(), bh = b.dst.high();
    return ah != bh ? ah < bh : a.dst.low() < b.dst.low();
  });
  return view;
}

std::shared_ptr<const MemtableReverseEdges> MemtableReverseEdges::for_table(
    const ReadView& table, std::string_view edge_type) {
  if (!table) return nullptr;
  {
    std::lock_guard lock(g_mutex);
    auto& slots = global_slots();
    for (auto it = slots.begin(); it != slots.end(); ++it) {
      if (it->edge_type != edge_type || !same_owner(it->table, table)) continue;
      slots.splice(slots.begin(), slots, it);
      if (it->view) return it->view;
      break;  // seen once: build below
    }
    if (slots.empty() || slots.front().edge_type != edge_type ||
        !same_owner(slots.front().table, table)) {
      // First sight: remember it and let the caller walk.
      slots.push_front(Slot{table, std::string(edge_type), nullptr});
      while (slots.size() > kReverseEdgesCacheEntries) slots.pop_back();
      return nullptr;
    }
  }
  auto view = build(*table, edge_type);
  std::lock_guard lock(g_mutex);
  for (auto& slot : global_slots()) {
    if (slot.edge_type == edge_type && same_owner(slot.table, table)) {
      if (!slot.view) slot.view = view;
      return slot.view;
    }
  }
  return view;
}

std::span<const MemtableReverseEdges::Item> MemtableReverseEdges::entries_to(
    const NodeId& dst) const {
  auto lo = std::lower_bound(items_.begin(), items_.end(), dst,
                             [](const Item& a, const NodeId& d) { return a.dst < d; });
  auto hi = std::upper_bound(lo, items_.end(), dst,
                             [](const NodeId& d, const Item& a) { return d < a.dst; });
  return {lo, hi};
}

}  // namespace tavrin
