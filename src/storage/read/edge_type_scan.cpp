/*
 * Resolves the writes of one edge type, spread over in-memory tables and SSTs, into one state per
 * node pair: the greatest LSN wins, and the earlier source wins a tie. The row scan and the count
 * gather offers into a map, memory first and SSTs after. LiveEdges opens its sources once, sorted
 * by the direction's key, and each for_each call then merges them with cursors of its own.
 * Tombstones take part in the merges and are dropped at the output, because dropping one earlier
 * would let an older live write reappear.
 */
#include "storage/read/edge_type_scan.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "core/write_record.h"
#include "storage/cancel.h"
#include "storage/read/edge_reader_cache.h"
#include "storage/sst/edges/reader.h"

namespace tavrin {

namespace {

using Pair = std::pair<NodeId, NodeId>;

// Calls fn(key, entry) for every memtable, then staged, entry of the type.
template <class Fn>
void for_each_type_entry(const Snapshot& snapshot, std::string_view edge_type, Fn&& fn) {
  auto walk = [&](const Memtable& table) {
    for (auto it = table.seek_edge_type(edge_type); it != table.end(); ++it) {
      const MemKey& key = it.key();
      // Entries of one type lie together from the seek position on, so the first foreign key ends
      // the walk instead of scanning the rest of the table.
      if (!key.is_edge() || key.edge_type() != edge_type) break;
      fn(key, it.value());
    }
  };
  walk(snapshot.memtable());
  // The order matters to callers: they replace an offer on a strictly greater LSN, so visiting the
  // memtable first gives it the ties.
  if (const Memtable* staged = snapshot.staged()) walk(*staged);
}

// The decoded forward SST at `pos` and its edges.
struct WholeSst {
  // Kept beside the edges because the property streams are read from it later, where row i of a
  // stream belongs to edges[i].
  EdgeSst sst;
  std::vector<EdgeRecord> edges;
};

StorageResult<WholeSst> read_whole(const Snapshot& snapshot, SstPosition pos) {
  const SstDescriptor& entry = snapshot.manifest().ssts[pos];
  TRY_ASSIGN(SharedBytes bytes, snapshot.read_sst_object(entry));
  TRY_ASSIGN(EdgeSst sst, EdgeSst::decode(std::move(bytes)));
  TRY_ASSIGN(ObjectPath key, snapshot.object_key(entry.path));
  // Checked before the edges are decoded, so a header that does not fit its manifest entry ends
  // the read with an error.
  TRY(check_edge_sst_header(sst.header(), entry, key));
  TRY_ASSIGN(auto edges, sst.all_edges());
  return WholeSst{std::move(sst), std::move(edges)};
}

// Returns a copy of the group's positions, empty when the manifest has no group for the type, so
// callers can loop without a null test.
std::vector<SstPosition> forward_group(const Snapshot& snapshot, std::string_view edge_type) {
  const SstGroup* group = snapshot.manifest_view().sst_group(SstKind::EdgesFwd, edge_type);
  return group ? group->ssts : std::vector<SstPosition>{};
}

}  // namespace

StorageResult<std::vector<EdgeRow>> scan_edge_type(const Snapshot& snapshot,
                                                   std::string_view edge_type) {
  // Each pair maps to its winning LSN and row, where nullopt marks a tombstone. The map's key
  // order also gives the result its (src, dst) order.
  std::map<Pair, std::pair<uint64_t, std::optional<EdgeRow>>> merged;
  auto insert = [&](const Pair& key, uint64_t lsn, std::optional<EdgeRow> row) {
    // A new pair starts with an empty slot at the same LSN, so `fresh` is what lets its own row
    // in. For a pair held at LSN 7, an offer at 7 is dropped and one at 8 replaces it, row or
    // tombstone alike.
    auto [it, fresh] = merged.try_emplace(key, lsn, std::nullopt);
    if (fresh || lsn > it->second.first) it->second = {lsn, std::move(row)};
  };
  std::optional<StorageError> failed;
  for_each_type_entry(snapshot, edge_type, [&](const MemKey& key, const MemEntry& entry) {
    // The walk has no way to stop early, so entries after the first failure are skipped and that
    // first error is the one returned.
    if (failed) return;
    const Pair pair{key.src(), key.dst()};
    if (entry.value.is_tombstone()) return insert(pair, entry.lsn, std::nullopt);
    auto record = EdgeWriteRecord::deserialize(entry.value.record().view());
    if (!record) {
      failed = StorageError(std::move(record).error());
      return;
    }
    insert(
        pair, entry.lsn,
        EdgeRow{key.edge_type(), key.src(), key.dst(), std::move(record->properties), entry.lsn});
  });
  if (failed) return std::unexpected(std::move(*failed));

  const auto declared = declared_edge_properties(snapshot, edge_type);
  for (SstPosition pos : forward_group(snapshot, edge_type)) {
    TRY_ASSIGN(WholeSst whole, read_whole(snapshot, pos));
    TRY_ASSIGN(auto overflow, whole.sst.property_stream(kOverflowStream));
    std::vector<DeclaredColumn> columns;
    for (const std::string& name : declared) {
      // A declared property without a stream in this SST adds no column, so the columns can differ
      // from one SST to the next.
      TRY_ASSIGN(auto rows, whole.sst.property_stream(name));
      if (rows) columns.push_back(DeclaredColumn{name, std::move(*rows)});
    }
    // An empty cell with a lasting address, so the conditional below can bind a reference to it.
    static const std::optional<std::string> kNoCell;
    for (size_t i = 0; i < whole.edges.size(); ++i) {
      // Zero is a multiple too: an SST with edges is checked before its first edge, then at 1024,
      // 2048 and so on.
      if (i % kEdgeScanCheckStride == 0) TRY(check_query_limits());
      const EdgeRecord& e = whole.edges[i];
      const NodeId src(e.key), dst(e.partner);
      // Handled before the properties, so nothing is decoded for a deleted edge.
      if (e.tombstone) {
        insert({src, dst}, e.lsn, std::nullopt);
        continue;
      }
      // A missing overflow stream, or one shorter than the edge list, yields no cell instead of an
      // index out of range.
      const auto& cell = overflow && i < overflow->size() ? (*overflow)[i] : kNoCell;
      TRY_ASSIGN(ValueMap props, decode_edge_properties(cell, columns, i));
      insert({src, dst}, e.lsn, EdgeRow{std::string(edge_type), src, dst, std::move(props), e.lsn});
    }
  }
  std::vector<EdgeRow> out;
  out.reserve(4);
  for (auto& [pair, slot] : merged)
    if (slot.second) out.push_back(std::move(*slot.second));
  return out;
}

StorageResult<uint64_t> count_edges_of_type(const Snapshot& snapshot, std::string_view edge_type) {
  // The bool tells whether the pair's winning write is live. Deleted pairs stay in the table, as
  // they must hide older SST rows.
  std::map<Pair, std::pair<uint64_t, bool>> table;
  auto insert = [&](const Pair& key, uint64_t lsn, bool live) {
    auto [it, fresh] = table.try_emplace(key, lsn, live);
    if (!fresh && lsn > it->second.first) it->second = {lsn, live};
  };
  for_each_type_entry(snapshot, edge_type, [&](const MemKey& key, const MemEntry& entry) {
    insert({key.src(), key.dst()}, entry.lsn, entry.value.is_upsert());
  });
  auto live_count = [&] {
    uint64_t n = 0;
    for (const auto& [pair, slot] : table) n += slot.second ? 1 : 0;
    return n;
  };
  const auto group = forward_group(snapshot, edge_type);
  // Without an SST the in-memory winners are the whole answer.
  if (group.empty()) return live_count();

  if (group.size() == 1) {
    const SstDescriptor& sst = snapshot.manifest().ssts[group[0]];
    // A lone SST without edge statistics falls through to the full merge below.
    if (const auto* stats = std::get_if<EdgesSstStats>(&sst.kind_specific)) {
      // Live rows of the SST, floored at zero: 10 rows with 3 tombstones give 7, and 12 tombstones
      // would give 0 rather than wrap.
      const uint64_t base =
          stats->tombstone_count > sst.row_count ? 0 : sst.row_count - stats->tombstone_count;
      if (table.empty()) return base;
      TRY_ASSIGN(auto reader, fetch_edge_sst_reader(snapshot, sst));
      uint64_t added = 0, removed = 0;
      // Only a change of state moves the count. A live write over an absent or deleted edge adds
      // one, a delete over a live edge removes one, and the other cases leave it alone. From a
      // base of 7, two added and one removed give 8.
      for (const auto& [pair, slot] : table) {
        TRY_ASSIGN(auto hit, reader->edge_point(pair.first.bytes(), pair.second.bytes()));
        const bool sst_live = hit && !hit->tombstone;
        // The memtable holds the newer write of every pair it has.
        if (slot.second && !sst_live) ++added;
        if (!slot.second && sst_live) ++removed;
      }
      // Stored counts are untrusted: saturate rather than wrap.
      const uint64_t total = base > UINT64_MAX - added ? UINT64_MAX : base + added;
      return total > removed ? total - removed : uint64_t{0};
    }
  }

  // The table already holds the in-memory winners, so SST rows compete with them by LSN, and an
  // equal LSN leaves memory's state in place.
  for (SstPosition pos : group) {
    TRY_ASSIGN(WholeSst whole, read_whole(snapshot, pos));
    for (size_t i = 0; i < whole.edges.size(); ++i) {
      if (i % kEdgeScanCheckStride == 0) TRY(check_query_limits());
      const EdgeRecord& e = whole.edges[i];
      insert({NodeId(e.key), NodeId(e.partner)}, e.lsn, !e.tombstone);
    }
  }
  return live_count();
}

namespace {

using Offer = LiveEdges::Offer;

// Unsigned byte order by key, then by partner. The merge depends on memory_ and the SST records
// both following it.
int compare_pair(const Offer& a, const Offer& b) {
  if (int c = std::memcmp(a.key.data(), b.key.data(), a.key.size())) return c;
  return std::memcmp(a.partner.data(), b.partner.data(), a.partner.size());
}

// One SST's edges of a key range in edge order, its next one at hand.
struct SstStream {
  EdgeSst::Cursor cursor;
  Offer head;
  bool done = false;

  // Must run once before `head` is first read. At the end `head` keeps its last record, so `done`
  // has to be tested before it.
  StorageResult<void> advance() {
    EdgeRecord r;
    TRY_ASSIGN(const bool more, cursor.next(r));
    done = !more;
    if (more) head = Offer{r.key, r.partner, r.lsn, !r.tombstone};
    return {};
  }
};

}  // namespace

StorageResult<LiveEdges> LiveEdges::open(const Snapshot& snapshot, std::string_view edge_type,
                                         EdgeDirection direction) {
  const bool out = direction == EdgeDirection::Out;
  LiveEdges edges;
  // The in-memory writes, keyed as the direction keys; a stable sort keeps
  // the memtable's offer of a pair before the staged overlay's.
  for_each_type_entry(snapshot, edge_type, [&](const MemKey& key, const MemEntry& entry) {
    // An edge from A to B is held as (A, B) for Out and as (B, A) for In. The tables are not
    // walked in the latter order, hence the sort below.
    const NodeId& k = out ? key.src() : key.dst();
    const NodeId& p = out ? key.dst() : key.src();
    edges.memory_.push_back(Offer{k.bytes(), p.bytes(), entry.lsn, entry.value.is_upsert()});
  });
  std::stable_sort(edges.memory_.begin(), edges.memory_.end(),
                   [](const Offer& a, const Offer& b) { return compare_pair(a, b) < 0; });

  const SstKind kind = out ? SstKind::EdgesFwd : SstKind::EdgesInv;
  const SstGroup* group = snapshot.manifest_view().sst_group(kind, edge_type);
  for (SstPosition pos : group ? group->ssts : std::vector<SstPosition>{}) {
    const SstDescriptor& entry = snapshot.manifest().ssts[pos];
    TRY_ASSIGN(SharedBytes bytes, snapshot.read_sst_object(entry));
    TRY_ASSIGN(EdgeSst sst, EdgeSst::decode(std::move(bytes)));
    TRY_ASSIGN(ObjectPath path, snapshot.object_key(entry.path));
    TRY(check_edge_sst_header(sst.header(), entry, path));
    edges.ssts_.push_back(std::move(sst));
  }
  return edges;
}

// A sum over sources, not a count of live edges: a pair recorded in the memtable and in two SSTs
// adds three.
uint64_t LiveEdges::stored_edges() const {
  uint64_t n = memory_.size();
  for (const EdgeSst& sst : ssts_) n += sst.edge_count();
  return n;
}

StorageResult<std::vector<Id16>> LiveEdges::split_keys(size_t parts) const {
  std::vector<Id16> keys;
  const EdgeSst* largest = nullptr;
  for (const EdgeSst& sst : ssts_)
    if (largest == nullptr || sst.edge_count() > largest->edge_count()) largest = &sst;
  // An empty list means a single run over all keys. The cuts follow the largest SST alone, so the
  // other sources can make the runs uneven.
  if (largest == nullptr || parts < 2 || largest->key_count() == 0) return keys;
  // The key holding each even edge ordinal: a key of many edges may hold
  // several, and opens one run only.
  const std::vector<uint64_t>& cumulative = largest->cumulative();
  const uint64_t edges = largest->edge_count();
  for (size_t p = 1; p < parts; ++p) {
    // The product is taken in 128 bits because edges * p may exceed 64 bits before the division
    // brings it back in range.
    const uint64_t ordinal =
        static_cast<uint64_t>(static_cast<unsigned __int128>(edges) * p / parts);
    // Finds the last key whose first edge is at or before the ordinal. With cumulative 0, 5, 6, 10
    // and three parts, the ordinals are 3 and 6: the first falls in key 0 and is skipped, the
    // second gives key 2.
    const auto at = std::upper_bound(cumulative.begin(), cumulative.end(), ordinal);
    const uint64_t index = static_cast<uint64_t>(at - cumulative.begin()) - 1;
    // The first key opens the first run anyway, so a cut there would only make an empty run.
    if (index == 0 || index >= largest->key_count()) continue;
    TRY_ASSIGN(Id16 key, largest->key_at(index));
    if (keys.empty() || compare_id16(keys.back(), key) < 0) keys.push_back(key);
  }
  return keys;
}

StorageResult<void> LiveEdges::for_each(const Id16* from, const Id16* to,
                                        const LiveEdgeFn& fn) const {
  // Bounds compare the key alone, so all partners of a key land in one range. As `to` is
  // exclusive, ranges that meet at a key share no edge.
  const auto key_less = [](const Offer& o, const Id16& k) { return compare_id16(o.key, k) < 0; };
  auto mem_begin =
      from ? std::lower_bound(memory_.begin(), memory_.end(), *from, key_less) : memory_.begin();
  auto mem_end = to ? std::lower_bound(mem_begin, memory_.end(), *to, key_less) : memory_.end();
  // Cursors and heads belong to this call while memory_ and ssts_ are only read, which is what
  // allows concurrent walks.
  std::vector<SstStream> ssts;
  ssts.reserve(ssts_.size());
  for (const EdgeSst& sst : ssts_) {
    uint64_t first = 0, end = sst.key_count();
    if (from) {
      TRY_ASSIGN(first, sst.key_lower_bound(*from));
    }
    if (to) {
      TRY_ASSIGN(end, sst.key_lower_bound(*to));
    }
    ssts.push_back(SstStream{EdgeSst::Cursor(sst, first, end), {}, false});
    TRY(ssts.back().advance());
  }

  uint64_t seen = 0;
  // The test looks at memory within the range, so a range without in-memory writes takes this path
  // even when memory_ is not empty.
  if (mem_begin == mem_end && ssts.size() == 1) {
    // One SST alone (the common state after a flush or a compaction): its
    // records come in pair order, so a pair's offers are adjacent and no
    // heads need comparing.
    SstStream& s = ssts.front();
    while (!s.done) {
      // Copied, because advance() overwrites the head.
      Offer best = s.head;
      TRY(s.advance());
      while (!s.done && compare_pair(s.head, best) == 0) {
        if (s.head.lsn > best.lsn) best = s.head;
        TRY(s.advance());
      }
      // Counts pairs whether live or deleted, so a long stretch of tombstones still reaches the
      // limit check.
      if (++seen % kEdgeScanCheckStride == 0) TRY(check_query_limits());
      if (best.alive) TRY(fn(NodeId(best.key), NodeId(best.partner)));
    }
    return {};
  }
  auto in_memory = mem_begin;
  while (true) {
    // The least pair among the heads.
    const Offer* least = in_memory != mem_end ? &*in_memory : nullptr;
    for (const auto& s : ssts)
      if (!s.done && (least == nullptr || compare_pair(s.head, *least) < 0)) least = &s.head;
    if (least == nullptr) return {};
    // A copy again: `least` may point at a head that the loops below advance.
    const Offer pair = *least;
    // Every offer of that pair, in merge order; a strictly greater LSN wins.
    std::optional<Offer> best;
    auto offer = [&](const Offer& o) {
      if (!best || o.lsn > best->lsn) best = o;
    };
    // Memory goes first and so keeps a tie. If memory offers a delete at LSN 9 and an SST a live
    // edge at 9, the delete stands and fn is not called.
    for (; in_memory != mem_end && compare_pair(*in_memory, pair) == 0; ++in_memory)
      offer(*in_memory);
    for (auto& s : ssts) {
      while (!s.done && compare_pair(s.head, pair) == 0) {
        offer(s.head);
        TRY(s.advance());
      }
    }
    if (++seen % kEdgeScanCheckStride == 0) TRY(check_query_limits());
    // `best` is set here, since the pair came from one of the heads just offered.
    if (best->alive) TRY(fn(NodeId(pair.key), NodeId(pair.partner)));
  }
}

StorageResult<void> for_each_live_edge(const Snapshot& snapshot, std::string_view edge_type,
                                       EdgeDirection direction, const LiveEdgeFn& fn) {
  TRY_ASSIGN(LiveEdges edges, LiveEdges::open(snapshot, edge_type, direction));
  return edges.for_each(nullptr, nullptr, fn);
}

}  // namespace tavrin
