// Edges of one type that leave (Out) or enter (In) one node, against one
// snapshot: the staged overlay, the memtable and the edge SSTs (or the
// adjacency of the whole type), merged last write wins. Also what the
// other edge reads share: the edge row, the memtable walk of one key, the
// winner table and the decoding of an SST row's properties.
//
// Merge rule of every edge read: per partner (or per pair) the version with
// the strictly greatest LSN is kept, so on equal LSNs the one met first
// stays. The memtable is met first, then the staged overlay, then the SSTs
// (or the adjacency), so on equal LSNs the memtable wins. A winning
// tombstone hides the edge.
//
// Reads are synchronous, lock nothing of their own and may run on many
// threads over one snapshot. They make no query-limit test of their own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/node_id.h"
#include "core/value.h"
#include "storage/read/adjacency.h"
#include "storage/read/memtable_reverse_edges.h"
#include "storage/read/snapshot.h"
#include "storage/sst/edges/paged_reader.h"
#include "storage/sst/edges/property_pages.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr std::string_view kOverflowStream = "__overflow_json";
inline constexpr std::string_view kEdgeLookupRowRangeOverflow =
    "edge lookup row range overflows u64";
inline constexpr std::string_view kEdgeDeclaredPropertyDecode =
    "edge declared property '{}' decode at idx {}: {}";

// One edge as the edge reads return it. `lsn` is the winning write's, or 0
// where a read does not fetch LSNs.
struct EdgeRow {
  std::string edge_type;
  NodeId src;
  NodeId dst;
  ValueMap properties;
  uint64_t lsn = 0;

  bool operator==(const EdgeRow&) const = default;
};

// One declared property's stream of an SST, rows from some base row.
struct DeclaredColumn {
  std::string name;
  PropertyRows rows;
};
// The same as views into a reader's decoded pages (decode_edge_view_properties).
struct DeclaredColumnView {
  std::string_view name;
  PropertyRowView rows;
};

// The property map of row `row`: the overflow object (Json error when it is
// not an object of values), then each declared column's cell at `row` when
// present and not null, replacing an overflow value of that name (Invariant
// kEdgeDeclaredPropertyDecode when the cell is not one value).
StorageResult<ValueMap> decode_edge_properties(std::optional<std::string_view> overflow,
                                               std::span<const DeclaredColumn> columns,
                                               uint64_t row);
StorageResult<ValueMap> decode_edge_view_properties(std::optional<std::string_view> overflow,
                                                    std::span<const DeclaredColumnView> columns,
                                                    uint64_t row);

// The declared property names of `edge_type` in the snapshot's schema, in
// declaration order (none for a type the schema lacks).
std::vector<std::string> declared_edge_properties(const Snapshot& snapshot,
                                                  std::string_view edge_type);

// Calls fn(key, entry) for the memtable's entries, then the staged
// overlay's, that are edges of `edge_type` whose source (Out) or destination
// (In) is `node`, each ascending by partner. The memtable is ordered by
// source, so an In walk visits every edge of the type, unless the memtable's
// reverse view answers (memtable_reverse_edges.h).
template <class Fn>
void for_each_memtable_edge(const Snapshot& snapshot, std::string_view edge_type,
                            const NodeId& node, EdgeDirection direction, Fn&& fn) {
  if (direction == EdgeDirection::In && !snapshot.memtable().empty()) {
    if (auto reverse = MemtableReverseEdges::for_table(snapshot.memtable_view(), edge_type)) {
      reverse->for_each_to(node, fn);
      if (const Memtable* staged = snapshot.staged()) {
        for (auto it = staged->seek_edge_type(edge_type); it != staged->end(); ++it) {
          const MemKey& key = it.key();
          if (!key.is_edge() || key.edge_type() != edge_type) break;
          if (key.dst() == node) fn(key, it.value());
        }
      }
      return;
    }
  }
  auto walk = [&](const Memtable& table) {
    const bool out = direction == EdgeDirection::Out;
    auto it =
        out ? table.seek(MemKey::edge(edge_type, node, NodeId())) : table.seek_edge_type(edge_type);
    for (; it != table.end(); ++it) {
      const MemKey& key = it.key();
      if (!key.is_edge() || key.edge_type() != edge_type) break;
      if (out && key.src() != node) break;
      if (!out && key.dst() != node) continue;
      fn(key, it.value());
    }
  };
  walk(snapshot.memtable());
  if (const Memtable* staged = snapshot.staged()) walk(*staged);
}

// Per partner: the LSN and the row, or nullopt for a tombstone. Inserts
// replace only on a strictly greater LSN.
class EdgeWinnerMap {
 public:
  void insert(const NodeId& partner, uint64_t lsn, std::optional<EdgeRow> row);
  // The live rows in ascending partner order.
  std::vector<EdgeRow> drain();

 private:
  // Offers in arrival order, settled at drain: one source's offers come in
  // partner order already, so most drains sort nothing.
  struct Offer {
    NodeId partner;
    uint64_t lsn;
    std::optional<EdgeRow> row;
  };
  std::vector<Offer> offers_;
};

// Adds the memtable's and staged overlay's edges of `node` to `winners`.
// Json error when an upsert's record does not decode.
StorageResult<void> add_memtable_edges(const Snapshot& snapshot, std::string_view edge_type,
                                       const NodeId& node, EdgeDirection direction,
                                       EdgeWinnerMap& winners);

// The live edges of `edge_type` at `node`, ascending by partner, with their
// properties and LSNs: through the adjacency when TAVRIN_ADJACENCY is on in
// `env` and the snapshot carries an adjacency cache, else through the SSTs.
StorageResult<std::vector<EdgeRow>> edge_lookup(const Snapshot& snapshot,
                                                std::string_view edge_type, const NodeId& node,
                                                EdgeDirection direction,
                                                const Env& env = process_env());

// Memtable, staged overlay, then the covering SSTs of the type (bloom
// checked, readers from the snapshot's cache), last write wins.
StorageResult<std::vector<EdgeRow>> edge_lookup_via_sst(const Snapshot& snapshot,
                                                        std::string_view edge_type,
                                                        const NodeId& node,
                                                        EdgeDirection direction);

// Memtable and staged overlay, then the cached adjacency of the type and
// direction. Rows from the adjacency carry no properties. Requires the
// snapshot's adjacency cache (Invariant without one).
StorageResult<std::vector<EdgeRow>> edge_lookup_via_csr(const Snapshot& snapshot,
                                                        std::string_view edge_type,
                                                        const NodeId& node,
                                                        EdgeDirection direction);

// The adjacency of (edge_type, direction) at the snapshot's manifest
// version, from the snapshot's adjacency cache or built from the whole edge
// SSTs of the type (read through the shared object cache).
StorageResult<std::shared_ptr<const CsrAdjacency>> snapshot_adjacency(const Snapshot& snapshot,
                                                                      std::string_view edge_type,
                                                                      EdgeDirection direction);

// The manifest SST kind read for `direction`.
inline SstKind edge_sst_kind(EdgeDirection direction) {
  return direction == EdgeDirection::Out ? SstKind::EdgesFwd : SstKind::EdgesInv;
}

}  // namespace tavrin
