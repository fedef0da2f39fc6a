// The route lines EXPLAIN appends under an optimized plan: one per property
// or tuple seek, in depth-first order (a node before its inputs, inputs in
// LogicalPlan::children order), saying how the snapshot will serve it.
// Reads only the snapshot's in-memory manifest; cannot fail. Plug it into
// ExplainSources::route_lines.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "query/plan/logical_plan.h"
#include "storage/read/snapshot.h"

namespace tavrin {

// `numeric_parameters` names the query parameters whose values are numbers:
// a seek by one of them looks numbers up, as a numeric literal does.
void explain_index_choice(const LogicalPlan& plan, const Snapshot& snapshot,
                          std::vector<std::string>& lines,
                          const std::set<std::string>& numeric_parameters = {});

}  // namespace tavrin
