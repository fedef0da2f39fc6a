// Whether an edge joins two nodes a row already binds, for a pattern
// predicate such as `NOT (a)-[:T]->(b)` over many rows: the partners of each
// source are read once and kept as a set, so a row costs one set lookup
// instead of a sub-plan run and a point read. Rows answer exactly as the
// sub-plan would; a row whose ends are not nodes or nulls is left to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/exec/node_id_index.h"
#include "query/exec/query_memory.h"
#include "query/exec/runtime_value.h"
#include "query/plan/logical_plan.h"
#include "storage/query_error.h"
#include "storage/read/snapshot_reads.h"

namespace tavrin {

// A single hop between two bound ends, binding nothing: the one shape an
// EdgeProbe answers.
struct EdgeProbeShape {
  std::string source;
  std::string target;
  std::vector<std::string> target_labels;
  std::optional<std::vector<std::string>> edge_types;  // absent: every known type
  uint8_t dir = 0;                                     // 0 out, 1 in, 2 both
};

// The shape of `subquery` when it is exactly an Expand of one hop from
// `source` to the bound `target`, over the Argument that carries both, with
// no relationship, path or pattern binding; nullopt otherwise.
std::optional<EdgeProbeShape> edge_probe_shape(const LogicalPlan& subquery);

inline constexpr std::string_view kEnvEdgeProbe = "TAVRIN_EDGE_PROBE";
// Whether SemiApply answers its edge shapes through an EdgeProbe: on unless
// TAVRIN_EDGE_PROBE is "0", "off" or "false" (read once), to compare against
// the sub-plan run per row.
bool edge_probe_enabled();
// The test seam: forces the choice; nullopt restores the environment's.
void set_edge_probe_enabled(std::optional<bool> on);

// Kept source partner sets hold at most this many partners in all; the
// sources met after that are answered by a point read per row.
inline constexpr uint64_t kEdgeProbePartners = 1000000;

class EdgeProbe {
 public:
  // `snapshot` must outlive the probe.
  EdgeProbe(EdgeProbeShape shape, SnapshotReads& snapshot)
      : shape_(std::move(shape)), snapshot_(snapshot) {}
  EdgeProbe(const EdgeProbe&) = delete;
  EdgeProbe& operator=(const EdgeProbe&) = delete;

  // Whether the sub-plan would yield a row for `row`; nullopt when `row`
  // binds an end to something other than a node or null (the sub-plan then
  // gives its error). The kept sets are charged to the query's budget.
  QueryResult<std::optional<bool>> joined(const Row& row);

  // The test seam: the partner count past which sources are no longer kept.
  void set_partner_cap(uint64_t cap) { cap_ = cap; }

 private:
  QueryResult<void> resolve_types();

  EdgeProbeShape shape_;
  SnapshotReads& snapshot_;
  std::optional<std::vector<std::string>> types_;
  uint64_t cap_ = kEdgeProbePartners;
  uint64_t kept_ = 0;
  NodeIdIndex sources_;
  std::vector<NodeIdIndex> partners_;  // by the number of their source
  QueryMemoryCharge charge_;
};

}  // namespace tavrin
