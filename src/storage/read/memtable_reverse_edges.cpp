#include "storage/read/memtable_reverse_edges.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

namespace tavrin {

namespace {

// Changes a derivation may meet before a build from scratch is preferred:
// this many, or an eighth of the view's entries when that is more.
constexpr size_t kMinDeriveChanges = size_t{1} << 12;

struct Slot {
  std::string edge_type;
  // The view, or null while only `seen` is known.
  std::shared_ptr<const MemtableReverseEdges> view;
  // The copy an incoming lookup met once without a view to derive from.
  std::weak_ptr<const Memtable> seen;
};

bool same_owner(const std::weak_ptr<const Memtable>& a, const ReadView& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

std::mutex g_mutex;
std::list<Slot>& global_slots() {  // guarded by g_mutex; most recent first
  static auto* slots = new std::list<Slot>();
  return *slots;
}

// Drops the views whose table lineage only the cache still holds (its
// writer cleared it at a flush, or is gone, and no snapshot reads it), so a
// flushed memtable is not kept alive by its view.
void sweep_locked(std::list<Slot>& slots) {
  for (auto it = slots.begin(); it != slots.end();) {
    if (!it->view) {
      ++it;
      continue;
    }
    const Memtable* table = it->view->table().get();
    std::vector<const Memtable*> held;
    for (const Slot& s : slots) {
      if (!s.view || s.view->table()->lineage() != table->lineage()) continue;
      if (std::find(held.begin(), held.end(), s.view->table().get()) == held.end())
        held.push_back(s.view->table().get());
    }
    if (table->lineage_holders() <= static_cast<long>(held.size())) {
      it = slots.erase(it);
    } else {
      ++it;
    }
  }
}

void trim_locked(std::list<Slot>& slots) {
  while (slots.size() > kReverseEdgesCacheEntries) slots.pop_back();
}

}  // namespace

std::shared_ptr<const MemtableReverseEdges> MemtableReverseEdges::build(
    ReadView table, std::string_view edge_type) {
  auto view = std::make_shared<MemtableReverseEdges>();
  std::vector<std::pair<DstSrc, Item>> items;
  for (auto it = table->seek_edge_type(edge_type); it != table->end(); ++it) {
    const MemKey& key = it.key();
    if (!key.is_edge() || key.edge_type() != edge_type) break;
    items.emplace_back(DstSrc{key.dst(), key.src()}, Item{&key, &it.value()});
  }
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return DstSrcLess{}(a.first, b.first); });
  view->items_.merge_sorted(
      items.size(), [&](size_t i) { return std::move(items[i]); }, [](size_t, Item&&) {});
  view->table_ = std::move(table);
  view->edge_type_ = std::string(edge_type);
  return view;
}

std::shared_ptr<const MemtableReverseEdges> MemtableReverseEdges::derive(ReadView table,
                                                                         size_t max_changes) const {
  auto view = std::make_shared<MemtableReverseEdges>();
  view->edge_type_ = edge_type_;
  view->items_ = items_;
  size_t changes = 0;
  auto of_type = [&](const MemKey& k) { return k.is_edge() && k.edge_type() == edge_type_; };
  // Every entry of a node the new table does not share is pointed at
  // afresh: the entry of the old node may be gone with the old table.
  auto put = [&](const MemKey& k, const MemEntry& e) {
    if (++changes > max_changes) return false;
    if (of_type(k)) view->items_.insert(DstSrc{k.dst(), k.src()}, Item{&k, &e});
    return true;
  };
  const bool within = table_->map().diff(
      table->map(),
      [&](const MemKey& k) {
        if (++changes > max_changes) return false;
        if (of_type(k)) view->items_.erase(DstSrc{k.dst(), k.src()});
        return true;
      },
      put, put);
  if (!within) return nullptr;
  view->table_ = std::move(table);
  return view;
}

std::shared_ptr<const MemtableReverseEdges> MemtableReverseEdges::for_table(
    const ReadView& table, std::string_view edge_type) {
  if (!table) return nullptr;
  std::shared_ptr<const MemtableReverseEdges> base;
  {
    std::lock_guard lock(g_mutex);
    auto& slots = global_slots();
    sweep_locked(slots);
    bool seen = false;
    for (auto it = slots.begin(); it != slots.end(); ++it) {
      if (it->edge_type != edge_type) continue;
      if (it->view && it->view->table() == table) {
        slots.splice(slots.begin(), slots, it);
        return it->view;
      }
      if (it->view && table->lineage() && it->view->table()->lineage() == table->lineage())
        base = it->view;
      if (!it->view && same_owner(it->seen, table)) seen = true;
    }
    if (!base && !seen) {
      // First sight without a view to derive from: remember it and let the
      // caller walk.
      slots.push_front(Slot{std::string(edge_type), nullptr, table});
      trim_locked(slots);
      return nullptr;
    }
  }
  std::shared_ptr<const MemtableReverseEdges> view;
  if (base) view = base->derive(table, std::max(kMinDeriveChanges, base->size() / 8));
  if (!view) view = build(table, edge_type);
  std::lock_guard lock(g_mutex);
  auto& slots = global_slots();
  // The newest view of a (type, lineage) replaces the one it came from.
  for (auto it = slots.begin(); it != slots.end();) {
    const bool same_lineage =
        it->view && table->lineage() && it->view->table()->lineage() == table->lineage();
    if (it->edge_type == edge_type && (same_lineage || same_owner(it->seen, table))) {
      it = slots.erase(it);
    } else {
      ++it;
    }
  }
  slots.push_front(Slot{std::string(edge_type), view, {}});
  trim_locked(slots);
  return view;
}

}  // namespace tavrin
