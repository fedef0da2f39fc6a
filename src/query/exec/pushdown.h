// Shortcuts the operator executor tries before running an operator's input:
// the DISTINCT fast path over a variable-length expansion, a TopN served
// from an ordered string index, and sub-plans run with a row budget so that
// scans and expansions under a LIMIT stop early. Each answers "not
// applicable" (nullopt) rather than failing when its shape does not match;
// the caller then runs the plan normally.
#pragma once

#include <cstdint>
#include <optional>

#include "query/exec/walker.h"

namespace tavrin {

// ProjectDistinct over Expand (or over an ORDER BY-only TopN over Expand)
// with a range *0..m or *1..m (m >= 2), projecting and ordering by the
// target only: the expansion runs in distinct-target mode. `limit` (from a
// row budget) is passed to the expansion; with it an ORDER BY shape does not
// apply.
QueryResult<std::optional<Rows>> try_execute_fast_path(std::optional<uint64_t> limit,
                                                       const ops::Project& op,
                                                       SnapshotReads& snapshot,
                                                       const Params& params, const Row* outer,
                                                       const PlanFootprint& footprint,
                                                       DelegatedOperators* delegated);

// The first `count` nodes of a labelled, unfiltered NodeScan in ascending
// order of one string property, when `keys` is that one ascending property
// key. Not applicable unless the index delivers `count` ids whose nodes all
// still exist: nodes without a string value are not in the index, yet sort
// after every string and may still belong in the answer.
QueryResult<std::optional<Rows>> top_n_from_ordered_index(const LogicalPlan& input,
                                                          const std::vector<SortKey>& keys,
                                                          SnapshotReads& snapshot,
                                                          uint64_t count);

// Runs `plan` needing only its first `budget` rows: scans, expansions,
// property lookups and projections stop early; anything else runs in full.
// The result may hold more rows than the budget.
QueryResult<Rows> execute_subplan(const LogicalPlan& plan, SnapshotReads& snapshot,
                                  const Params& params, const PlanFootprint& footprint,
                                  const Row* outer, uint64_t budget,
                                  DelegatedOperators* delegated);

}  // namespace tavrin
