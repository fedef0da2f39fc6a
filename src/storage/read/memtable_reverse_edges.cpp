#include "storage/read/memtable_reverse_edges.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include "core/worker_pool.h"
#include "storage/memtable/read_view_identity.h"

namespace tavrin {

namespace {

// Changes a derivation may meet before a build from scratch is preferred:
// this many, or a 32nd of the view's entries when that is more.
constexpr size_t kMinDeriveChanges = size_t{1} << 12;
// A build sorts and fills in runs of at least this many entries, at most
// kMaxRuns of them at once on the worker pool.
constexpr size_t kMinParallelRun = size_t{1} << 16;
constexpr size_t kMaxRuns = 16;

struct Slot {
  std::string edge_type;
  // The view, or null while only `seen` is known.
  std::shared_ptr<const MemtableReverseEdges> view;
  // The copy an incoming lookup met once without a view to derive from.
  std::weak_ptr<const Memtable> seen;
};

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
  view->type_key_ = MemKey::edge_type_start(edge_type);
  using Item = std::pair<DstSrc, const MemEntry*>;
  std::vector<Item> items;
  for (auto it = table->seek_edge_type(edge_type); it != table->end(); ++it) {
    const MemKey& key = it.key();
    if (!key.is_edge() || key.edge_type() != edge_type) break;
    items.emplace_back(DstSrc{key.dst(), key.src()}, &it.value());
  }
  // Sorted in runs on the pool, then the runs merged pairwise (keys are
  // distinct: one entry per source and destination).
  const auto less = [](const Item& a, const Item& b) { return DstSrcLess{}(a.first, b.first); };
  const size_t runs = std::clamp<size_t>(items.size() / kMinParallelRun, 1, kMaxRuns);
  std::vector<size_t> cut(runs + 1);
  for (size_t r = 0; r <= runs; ++r) cut[r] = items.size() * r / runs;
  parallel_for(runs, [&](size_t r) {
    std::sort(items.begin() + static_cast<ptrdiff_t>(cut[r]),
              items.begin() + static_cast<ptrdiff_t>(cut[r + 1]), less);
  });
  for (size_t width = 1; width < runs; width *= 2) {
    parallel_for((runs + 2 * width - 1) / (2 * width), [&](size_t pair) {
      const size_t lo = pair * 2 * width, mid = std::min(lo + width, runs),
                   hi = std::min(lo + 2 * width, runs);
      if (mid < hi) {
        std::inplace_merge(items.begin() + static_cast<ptrdiff_t>(cut[lo]),
                           items.begin() + static_cast<ptrdiff_t>(cut[mid]),
                           items.begin() + static_cast<ptrdiff_t>(cut[hi]), less);
      }
    });
  }
  const size_t pieces = std::clamp<size_t>(items.size() / kMinParallelRun, 1, kMaxRuns);
  view->entries_.merge_sorted_split(
      items.size(), pieces, [&](size_t i) -> const DstSrc& { return items[i].first; },
      [&](size_t, size_t i) {
        return std::pair<DstSrc, MemEntry>(items[i].first, *items[i].second);
      },
      [](size_t, size_t, MemEntry&&) {},
      [](size_t count, auto&& body) { parallel_for(count, body); });
  view->table_ = std::move(table);
  return view;
}

std::shared_ptr<const MemtableReverseEdges> MemtableReverseEdges::derive(ReadView table,
                                                                         size_t max_changes) const {
  auto view = std::make_shared<MemtableReverseEdges>();
  view->type_key_ = type_key_;
  view->entries_ = entries_;
  const std::string& type = type_key_.edge_type();
  // Entries changed, and entries of copied nodes compared (cheaper: a
  // find, not a path copy).
  size_t changes = 0, compared = 0;
  auto of_type = [&](const MemKey& k) { return k.is_edge() && k.edge_type() == type; };
  const bool within = table_->map().diff(
      table->map(),
      [&](const MemKey& k) {
        if (++changes > max_changes) return false;
        if (of_type(k)) view->entries_.erase(DstSrc{k.dst(), k.src()});
        return true;
      },
      [&](const MemKey& k, const MemEntry& e) {
        if (++changes > max_changes) return false;
        if (of_type(k)) view->entries_.insert(DstSrc{k.dst(), k.src()}, e);
        return true;
      },
      [&](const MemKey& k, const MemEntry& e) {
        // A key of a node the new table copied: most are the same write.
        if (!of_type(k)) return true;
        if (++compared > 4 * max_changes) return false;
        const DstSrc at{k.dst(), k.src()};
        const MemEntry* had = view->entries_.find(at);
        if (had && *had == e) return true;
        if (++changes > max_changes) return false;
        view->entries_.insert(at, e);
        return true;
      });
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
      if (!it->view && same_table(it->seen, table)) seen = true;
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
  if (base) view = base->derive(table, std::max(kMinDeriveChanges, base->size() / 32));
  if (!view) view = build(table, edge_type);
  std::lock_guard lock(g_mutex);
  auto& slots = global_slots();
  // The newest view of a (type, lineage) replaces the one it came from.
  for (auto it = slots.begin(); it != slots.end();) {
    const bool same_lineage =
        it->view && table->lineage() && it->view->table()->lineage() == table->lineage();
    if (it->edge_type == edge_type && (same_lineage || same_table(it->seen, table))) {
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
