// The hop table: a top-level projection of a single hop kept as columns,
// filled straight from the expansion's matches with no row per result.
// Each item is read once per input row when it reads only the input's
// bindings, else taken from the match (the target, its property, the
// relationship or its property). The rows, their order and the errors are
// those the walker gives for the same plan.
#pragma once

#include <optional>

#include "query/columnar/result_columns.h"
#include "query/exec/runtime_value.h"
#include "query/plan/footprint.h"
#include "query/plan/logical_plan.h"
#include "storage/query_error.h"
#include "storage/read/snapshot_reads.h"

namespace tavrin::columnar {

inline constexpr std::string_view kEnvHopTable = "TAVRIN_HOP_TABLE";

// On unless TAVRIN_HOP_TABLE is "0", "off" or "false" (read once), or a
// test turned it off.
bool hop_table_enabled();
// The test seam: forces the switch; nullopt restores the setting.
void set_hop_table_enabled(std::optional<bool> on);

// The rows of `plan`, a Project without DISTINCT over one plain hop (see
// walker::plain_single_hop), as columns; nullopt when this does not apply
// (another shape, an item that reads the match otherwise than whole or
// through one property, the switch off, or a row cap in force). The hop's
// input runs on the walker with `footprint` (the whole plan's). For a
// top-level plan only; the columns count against the query's memory budget
// while they are built.
QueryResult<std::optional<ResultTable>> run_hop_table(const LogicalPlan& plan, SnapshotReads& reads,
                                                      const Params& params,
                                                      const PlanFootprint& footprint);

}  // namespace tavrin::columnar
