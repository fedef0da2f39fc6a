// Edge expansion: the row-at-a-time engine of Expand and OptionalExpand.
// One engine serves single hops and variable-length ranges: it walks level by
// level (breadth first) from the source of each input row, up to the range's
// maximum, and emits the rows of the levels inside the range. Modes for the
// distinct-target fast path and for shortest paths restrict repeated nodes;
// a shortest path between two bound ends goes to the grouped search.
//
// Relationship uniqueness: no relationship occurs twice in one path, and,
// when the Expand names a pattern binding (`pattern_rels`), none that an
// earlier hop of the same MATCH bound either. That binding carries the
// identities of the pattern's relationships from hop to hop in the rows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "query/exec/node_id_index.h"
#include "query/exec/row_ops.h"
#include "query/exec/runtime_value.h"
#include "query/plan/footprint.h"
#include "query/plan/logical_plan.h"
#include "storage/query_error.h"
#include "storage/read/snapshot_reads.h"

namespace tavrin {

inline constexpr std::string_view kExpandSourceNotNode = "Expand source `{}` is not a Node";
inline constexpr std::string_view kExpandSourceUnbound =
    "Expand source `{}` is not bound in the input row";
inline constexpr std::string_view kExpandDegreeShape =
    "Expand from `{}` can count its matches only over one hop";
inline constexpr std::string_view kExpandHopShape =
    "Expand from `{}` hands its matches over only from one plain hop";
inline constexpr std::string_view kExpandTargetNotNode =
    "Expand back-reference target `{}` is not a Node (got {})";

// Whether an Expand may start from `source`: a node, or null (an OPTIONAL
// MATCH that found nothing), from which nothing is reached.
inline bool expandable_source(const RuntimeValue& source) {
  return source.is(RuntimeKind::Node) || source.is_null();
}

// An open range maximum is walked up to this depth.
inline constexpr uint32_t kOpenRangeDepth = 64;
// The edge-list cache of one expansion holds at most this many edges.
inline constexpr uint64_t kEdgeListCacheEdges = 1000000;

// One relationship's identity: a relationship is (edge type, src, dst).
struct RelKey {
  std::string edge_type;
  NodeId src;
  NodeId dst;
  bool operator==(const RelKey&) const = default;
};

// The relationships bound so far by a pattern, as held in its hidden
// binding (a String value; see expand.cpp for the layout). Decoding a value
// that is not such a string yields no key.
std::vector<RelKey> decode_pattern_rels(const RuntimeValue& v);
RuntimeValue encode_pattern_rels(std::span<const RelKey> keys);

namespace walker {

// Everything one expansion needs besides its rows and the snapshot.
struct ExpandArgs {
  std::optional<uint64_t> row_limit;    // only pushed-down limits set it
  std::optional<ResolvedRange> length;  // absent: one hop
  std::string source;
  std::string target;
  std::vector<std::string> target_labels;
  std::optional<std::vector<std::string>> edge_types;  // absent: every known type
  std::optional<std::string> rel;
  std::optional<std::string> path;
  std::optional<std::string> pattern_rels;
  std::optional<std::string> degree;  // the Expand's: one counting row per matched input row
  // The Expand's: the only target properties read (sorted).
  std::optional<std::vector<std::string>> target_keys;
  bool optional = false;
  bool target_bound = false;
  bool existence_only = false;    // the target's value is never read
  bool distinct_targets = false;  // the DISTINCT fast path asks for each target once
  uint8_t dir = 0;                // 0 out, 1 in, 2 both
  uint8_t shortest = 0;           // 0 off, 1 one path, 2 all shortest paths
  int rel_mode = 1;               // PlanFootprint::contains_variable
};

// The arguments of `op` as the operator executor passes them: `rel_mode` and
// `existence_only` from the footprint, no row limit, no distinct targets.
ExpandArgs expand_args(const ops::Expand& op, const std::optional<ResolvedRange>& length,
                       const PlanFootprint& footprint);

QueryResult<Rows> execute_expand(const ExpandArgs& args, Rows rows, SnapshotReads& snapshot);

inline constexpr std::string_view kEnvExpandTargetKeys = "TAVRIN_EXPAND_TARGET_KEYS";
// Whether expansions make use of `target_keys`: on unless
// TAVRIN_EXPAND_TARGET_KEYS is "0", "off" or "false" (read once), to compare
// against whole targets.
bool expand_target_keys_enabled();

// A single hop whose target is read only through `target_keys` switches to
// one column scan of the target label once the targets it has read one by
// one reach this many (at least kColumnTargetsMin, else a sixteenth of the
// nodes the snapshot may hold).
inline constexpr uint64_t kColumnTargetsMin = 8192;
inline constexpr uint64_t kColumnTargetsShare = 16;
// The test seam: a fixed number of targets for the switch (0: from the
// start, UINT64_MAX: never); nullopt restores the choice by size.
void set_column_targets_threshold(std::optional<uint64_t> targets);

// A count of a single hop's matches per source (ExpandArgs::degree) over at
// least this many sources, and at least a kBulkDegreeShare-th of the
// relationships its types may hold, reads every relationship of its types
// once in key order instead of each source's list on its own; its targets
// are checked from one scan of the target label. Out or In only.
inline constexpr uint64_t kBulkDegreeSourcesMin = 4096;
inline constexpr uint64_t kBulkDegreeShare = 64;
inline constexpr std::string_view kEnvBulkDegrees = "TAVRIN_BULK_DEGREES";
// Whether counts may take that route: on unless TAVRIN_BULK_DEGREES is
// "0", "off" or "false" (read once).
bool bulk_degrees_enabled();
// The test seam: a fixed number of sources for the switch (0: always,
// UINT64_MAX: never); nullopt restores the choice by size and setting.
void set_bulk_degree_threshold(std::optional<uint64_t> sources);
// The event counter (core/profile.h) of each count answered that way.
inline constexpr std::string_view kBulkDegreeEvent = "Expand::bulk_degrees";
// That read is split by key ranges across the worker pool: at most
// kBulkDegreePartsPerThread ranges per thread (the calling one too), and
// one per this many stored relationships at most.
inline constexpr uint64_t kBulkDegreeEdgesPerPart = uint64_t{1} << 13;
inline constexpr uint64_t kBulkDegreePartsPerThread = 4;
// The test seam: a fixed number of ranges (1: one thread); nullopt
// restores the choice by size.
void set_bulk_degree_parts(std::optional<size_t> parts);

// Every source's number of matches of a counted hop (`args.degree` and
// `existence_only` set, Out or In), read the way a count over `sources`
// input rows reads its types whole: the sources with a match in `index`,
// their numbers in `counts` by index number. Handed to `use` while held
// (and charged). False, with `use` not called, when a count over that many
// sources would read each source's list instead, or the tables would pass
// the query's memory budget.
using HopDegreesUse =
    std::function<QueryResult<void>(const NodeIdIndex& index, std::span<const uint64_t> counts)>;
QueryResult<bool> with_hop_degrees(const ExpandArgs& args, SnapshotReads& snapshot,
                                   uint64_t sources, const HopDegreesUse& use);

// Receives output rows one at a time; its error stops the expansion.
using ExpandSink = std::function<QueryResult<void>(Row)>;
// execute_expand's rows, each handed to `sink` in the same order as made,
// for a consumer that folds them (an aggregate): a variable-length range
// holds its frontier but not its output. Other shapes are run whole first.
QueryResult<void> execute_expand_into(const ExpandArgs& args, Rows rows, SnapshotReads& snapshot,
                                      const ExpandSink& sink);

// One match of a single hop as a HopSink receives it: the accepted target
// and the relationship (null where the hop reads none); both null for the
// row an OPTIONAL hop makes for an input row that matched nothing.
struct HopMatch {
  const RuntimeValue* target = nullptr;
  const EdgeRow* edge = nullptr;
};
// Receives the matches of one input row, in the order execute_expand makes
// their rows; what they point at lives until it returns. Its error stops
// the expansion.
using HopSink = std::function<QueryResult<void>(const Row& input, std::span<const HopMatch>)>;
// Whether execute_hop_into takes `args`: one hop, without a path, a bound
// target, a row limit, a count, shortest paths or distinct targets.
bool plain_single_hop(const ExpandArgs& args);
// execute_expand's matches handed to `sink` per input row instead of made
// into rows (an input row without a match and not OPTIONAL is not handed
// over), for a consumer that reads a few values of each. The expansion's
// own errors are execute_expand's. Precondition: plain_single_hop(args).
QueryResult<void> execute_hop_into(const ExpandArgs& args, Rows rows, SnapshotReads& snapshot,
                                   const HopSink& sink);

// Shortest paths between a source and a target both bound in every row;
// consecutive rows sharing a source share one search.
QueryResult<Rows> execute_expand_shortest_grouped(const ExpandArgs& args,
                                                  std::span<const std::string> edge_types,
                                                  uint32_t min, uint32_t max, Rows rows,
                                                  SnapshotReads& snapshot);

}  // namespace walker

// The outcome of testing one expansion target: its value, and whether it
// may end a result (a var-length path may pass through a node lacking a
// target label).
struct AcceptedTarget {
  RuntimeValue value;
  bool passes = true;
};
// nullopt: the edge to `id` is rejected. `sorted_labels` are the target
// labels sorted without repeats (the labels of an existence-only node).
QueryResult<std::optional<AcceptedTarget>> accept_expand_target(
    const walker::ExpandArgs& a, uint32_t max, const std::vector<std::string>& sorted_labels,
    const NodeId& id, const TargetView& view, SnapshotReads& snapshot);

// The outcome of accept_expand_target per node id over one expansion: a
// node met again (the target of many sources) is neither read nor copied
// again, its value shared. Holds at most kTargetMemoNodes ids.
inline constexpr size_t kTargetMemoNodes = 262144;
class TargetMemo {
 public:
  static constexpr uint32_t kAbsent = NodeIdIndex::kAbsent;

  // The recorded outcome for `id`, or null when none is. Valid until the
  // next insert.
  const std::optional<AcceptedTarget>* find(const NodeId& id) const {
    const uint32_t n = index_.find(id);
    return n == kAbsent ? nullptr : &outcomes_[n];
  }
  // The number under which `id`'s outcome is recorded, or kAbsent.
  uint32_t number(const NodeId& id) const { return index_.find(id); }
  const std::optional<AcceptedTarget>& at(uint32_t number) const { return outcomes_[number]; }
  // Start loading what number(id) and at(number) will read.
  void prefetch(const NodeId& id) const { index_.prefetch(id); }
  void prefetch_at(uint32_t number) const { prefetch_line(&outcomes_[number]); }
  // Records `outcome` unless `id` has one; the number it is recorded under,
  // or kAbsent when the memo is full.
  uint32_t insert(const NodeId& id, const std::optional<AcceptedTarget>& outcome) {
    if (index_.size() >= kTargetMemoNodes) return index_.find(id);
    auto [n, added] = index_.insert(id);
    if (added) outcomes_.push_back(outcome);
    return n;
  }
  size_t size() const { return index_.size(); }

 private:
  NodeIdIndex index_;
  std::vector<std::optional<AcceptedTarget>> outcomes_;
};
// accept_expand_target through `memo`.
QueryResult<std::optional<AcceptedTarget>> accept_expand_target(
    const walker::ExpandArgs& a, uint32_t max, const std::vector<std::string>& sorted_labels,
    const NodeId& id, const TargetView& view, SnapshotReads& snapshot, TargetMemo& memo);

// True when the target of an Expand is only tested for existence: no path,
// not a back-reference, never read (or read only inside count()), not the
// target of a zero-minimum range, and at most one hop.
bool footprint_lookup(const PlanFootprint& footprint, std::string_view name,
                      const std::optional<std::string>& path,
                      const std::optional<ResolvedRange>& length, bool target_bound);

// The reads every expansion shares, in edge-type order.
QueryResult<std::vector<EdgeRow>> fetch_edges_for_types(SnapshotReads& snapshot, const NodeId& node,
                                                        std::span<const std::string> types,
                                                        uint8_t dir, int rel_mode);
// The edges joining a and b (dir 0 a->b, 1 b->a, 2 both, a->b first per type).
QueryResult<std::vector<EdgeRow>> fetch_edge_points_for_types(SnapshotReads& snapshot,
                                                              const NodeId& a, const NodeId& b,
                                                              std::span<const std::string> types,
                                                              uint8_t dir, int rel_mode);
QueryResult<std::optional<NodeView>> fetch_node_by_id(SnapshotReads& snapshot, const NodeId& id);
// The edge type list of an expansion: `types` or every known type.
QueryResult<std::vector<std::string>> expansion_edge_types(
    SnapshotReads& snapshot, const std::optional<std::vector<std::string>>& types);

RelValue rel_value_from_row(const EdgeRow& edge);
// The end of `edge` away from `from` for `dir` (both: dst unless src is
// `from`).
inline const NodeId& far_end(const EdgeRow& edge, const NodeId& from, uint8_t dir) {
  if (dir == 0) return edge.dst;
  if (dir == 1) return edge.src;
  return edge.src == from ? edge.dst : edge.src;
}

}  // namespace tavrin
