// The memtable's edges of one type ordered by destination, so an incoming
// edge lookup finds a key's entries by a seek instead of walking every edge
// of the type (the memtable is ordered by source).
//
// A view answers for one immutable memtable copy (a ReadView), which it
// holds, so the entries it points to stay valid. Views are kept in a small
// process-wide cache. A commit publishes a new copy; the view of that copy
// is derived from the cached view of an earlier copy of the same table by
// diffing the two (only the paths the commit changed are visited) and
// updating a persistent map that shares everything else with the earlier
// view. Without such a view the first incoming lookup of a (copy, type)
// walks and the second builds the view from scratch, so a one-off lookup
// does not pay for the sort.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/node_id.h"
#include "core/persistent_map.h"
#include "storage/memtable/memtable.h"

namespace tavrin {

class MemtableReverseEdges {
 public:
  // (destination, source); ids compared as two integers each, which is
  // their byte order without a library call per comparison.
  struct DstSrc {
    NodeId dst;
    NodeId src;
  };
  struct DstSrcLess {
    bool operator()(const DstSrc& a, const DstSrc& b) const {
      if (a.dst.high() != b.dst.high()) return a.dst.high() < b.dst.high();
      if (a.dst.low() != b.dst.low()) return a.dst.low() < b.dst.low();
      if (a.src.high() != b.src.high()) return a.src.high() < b.src.high();
      return a.src.low() < b.src.low();
    }
  };
  struct DstPrefix {
    uint64_t operator()(const DstSrc& k) const { return k.dst.high(); }
  };
  // Entries are copies (their records shared, not copied), so a view
  // derived from another needs to touch only the entries that changed, not
  // every entry of a node the table copied.
  using EntryMap = PersistentMap<DstSrc, MemEntry, DstSrcLess, DstPrefix>;

  // The view of `edge_type` in `table`, or null when the caller should walk.
  // Thread-safe; builds and diffs without holding the cache's mutex.
  static std::shared_ptr<const MemtableReverseEdges> for_table(const ReadView& table,
                                                               std::string_view edge_type);

  // Calls fn(key, entry) for the entries whose destination is `dst`,
  // ascending by source. Both are valid during the call only.
  template <class Fn>
  void for_each_to(const NodeId& dst, Fn&& fn) const {
    for (auto it = entries_.lower_bound(DstSrc{dst, NodeId()}); it != entries_.end(); ++it) {
      const auto& [k, entry] = *it;
      if (k.dst != dst) break;
      fn(MemKey::edge_like(type_key_, k.src, k.dst), entry);
    }
  }
  size_t size() const { return entries_.size(); }
  // The copy this view answers for; held, so a later copy can be diffed
  // against it.
  const ReadView& table() const { return table_; }

  // A view of `table` built from scratch.
  static std::shared_ptr<const MemtableReverseEdges> build(ReadView table,
                                                           std::string_view edge_type);
  // The view of `table`, a later (or earlier) version of this view's table,
  // from this view and the difference of the two tables; null when more
  // than `max_changes` entries differ (a build is then cheaper).
  std::shared_ptr<const MemtableReverseEdges> derive(ReadView table, size_t max_changes) const;

 private:
  ReadView table_;
  MemKey type_key_;  // an edge key of the type, whose text the keys made share
  EntryMap entries_;
};

// Views the cache keeps (one per edge type and table lineage in use).
inline constexpr size_t kReverseEdgesCacheEntries = 8;

}  // namespace tavrin
