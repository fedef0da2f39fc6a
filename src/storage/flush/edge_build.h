// The edge half of the level-0 build of a flush: for every edge type of
// the memtable, in ascending name order, a forward SST (keyed by source)
// and an inverse SST (keyed by destination), each with its bloom side-car
// and, for a forward SST whose writer kept them, its edge points. Types are
// built at once on the worker pool. Within a type the records are decoded
// once, in chunks on the pool (which also encodes them for the inverse
// sort), written forward in memtable order (the edge points beside, on the
// pool) and sorted externally for the inverse SST, whose build overlaps the
// forward SST's finish; memory stays within the chunks in flight, the pages
// compressing (kPropertyPagesInFlight per column) and the sort budget
// however many edges there are. Declared
// properties of the type's schema definition get their own streams; every
// other property goes to __overflow_json. The SST descriptors record the
// edge type as scope; object names embed it encoded (object_names.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/node_id.h"
#include "core/shared_bytes.h"
#include "storage/flush/built_sst.h"
#include "storage/manifest/schema.h"
#include "storage/memtable/memtable.h"
#include "storage/object_store/paths.h"
#include "storage/sst/edges/record_sorter.h"
#include "storage/sst/edges/writer.h"

namespace tavrin {

namespace flush_msg {
inline constexpr std::string_view kEdgePropertyEncode = "edge property '{}' encode: {}";
inline constexpr std::string_view kEdgeOverflowEncode = "edge overflow encode: {}";
inline constexpr std::string_view kEdgePointValueMissing = "edge point value missing";
}  // namespace flush_msg

// One memtable edge entry: the EdgeWriteRecord JSON (shared with the
// memtable), absent for a tombstone.
struct FlushEdgeRow {
  std::optional<SharedBytes> payload;
  NodeId src;
  NodeId dst;
  uint64_t lsn = 0;
};

// The edges of one type, ascending by (source, destination): a range of the
// memtable (what a flush passes, so no edge is copied before it is built) or
// rows held here (tests). The memtable must outlive the build.
// The least sort budget of one type's inverse sort.
inline constexpr uint64_t kEdgeSortMinTypeBudgetBytes = 8ull << 20;

struct FlushEdgeInput {
  std::vector<FlushEdgeRow> rows;
  std::optional<std::pair<Memtable::Iterator, Memtable::Iterator>> memtable;
};

// Edge inputs by type, types in byte order.
using FlushEdgeRows = std::map<std::string, FlushEdgeInput, std::less<>>;

// The edges of `table` by type: one memtable range per type, found by one
// seek each, nothing copied.
FlushEdgeRows memtable_edge_inputs(const Memtable& table);

// The writer settings shared by both directions (and the compaction's edge
// merge).
EdgeSstWriterConfig l0_edge_writer_config(const std::string& edge_type, const EdgeTypeDef* def,
                                          bool inverse, uint64_t expected_keys);

// Writes one edge SST of `rows` (sorted by key, partner).
StorageResult<EdgeSstBuild> build_edge_sst(const std::string& edge_type, const EdgeTypeDef* def,
                                           std::vector<EdgeSstRecord> rows, bool inverse,
                                           const Env& env = process_env());

// Names and describes a finished edge SST written to `level` (0 for a
// flush; a compaction passes its output level).
StorageResult<BuiltSst> edge_sst_built(const NamespaceLocation& ns, const std::string& edge_type,
                                       EdgeSstBuild build, uint32_t level = 0);

// Appends the two SSTs of every edge type to `out`, forward first.
// `sort_budget`: the memory of the inverse sorts, shared by the types built
// at once, each getting at least kEdgeSortMinTypeBudgetBytes (tests pass
// less to make them spill).
StorageResult<void> build_l0_edge_ssts(const NamespaceLocation& ns, const FlushEdgeRows& edges,
                                       const Schema& schema, std::vector<BuiltSst>& out,
                                       const Env& env = process_env(),
                                       uint64_t sort_budget = kEdgeSortBudgetBytes);

}  // namespace tavrin
