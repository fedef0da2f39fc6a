// A whole-label grouping read from columns: an Aggregate over a NodeScan,
// or over one counted hop from it (the degree rewrite's sum), whose grouping
// items read the scanned node only through its properties. The nodes come as
// column batches with no node value or row per node; each distinct tuple of
// the properties read has its grouping values evaluated once, and a hop's
// matches are counted per source from its relationship type read whole.
// Only the output rows are ever made: a TopN over such an Aggregate whose
// keys name its outputs picks its rows among the groups first.
//
// The rows, their order and the errors are those of the row path for the
// same plan. The interruption check runs per batch, and the groups are
// charged to the query's memory budget.
#pragma once

#include <optional>
#include <string_view>

#include "query/exec/runtime_value.h"
#include "query/exec/walker.h"
#include "query/plan/footprint.h"
#include "query/plan/logical_plan.h"
#include "storage/query_error.h"
#include "storage/read/snapshot_reads.h"

namespace tavrin {

inline constexpr std::string_view kEnvLabelAggregate = "TAVRIN_LABEL_AGGREGATE";

// The event counter (core/profile.h) of each plan this route reads for.
inline constexpr std::string_view kLabelAggregateEvent = "Aggregate::label_columns";

// On unless TAVRIN_LABEL_AGGREGATE is "0", "off" or "false" (read once), or
// a test turned it off.
bool label_aggregate_enabled();
// The test seam: forces the switch; nullopt restores the setting.
void set_label_aggregate_enabled(std::optional<bool> on);

// A grouping without a hop over more of the label's nodes than this is
// left to the batch path, whose grouping folds on every core: this route
// folds on one thread, which pays only below it (or with a hop, which the
// batch path does not count per source).
inline constexpr uint64_t kLabelAggregateSerialNodes = uint64_t{1} << 16;
// The test seam: replaces that bound; nullopt restores it.
void set_label_aggregate_serial_nodes(std::optional<uint64_t> nodes);

// The rows of `plan`, an Aggregate (no `bounds`) or a TopN over one (its
// resolved `bounds`), or nullopt when this does not apply: another shape,
// an aggregate other than the count of the nodes or of the hop's matches,
// a grouping item that reads anything but the scanned node's properties,
// a grouping without a hop over more nodes than the serial bound,
// literals and parameters through operators, a TopN key that is not an
// output's name, a row cap in force, the switch off, or a hop whose
// relationships a count would not read whole (expand.h,
// with_hop_degrees). For a top-level plan only; `footprint` is the whole
// plan's.
QueryResult<std::optional<Rows>> run_label_aggregate(const LogicalPlan& plan, SnapshotReads& reads,
                                                     const Params& params,
                                                     const PlanFootprint& footprint,
                                                     std::optional<TopNBounds> bounds);

}  // namespace tavrin
