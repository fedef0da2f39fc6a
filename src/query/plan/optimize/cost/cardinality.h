// Cardinality estimation: a tree of estimated row counts parallel to a plan,
// computed on demand and never stored on the plan. The total work of a plan
// is the sum of its operators' rows. Estimates are f64 and may be fractional,
// infinite or NaN; they become integers only for display.
#pragma once

#include <string>
#include <vector>

#include "query/plan/explain.h"
#include "query/plan/logical_plan.h"
#include "query/plan/optimize/cost/selectivity.h"
#include "query/plan/optimize/cost/statistics.h"

namespace tavrin {

struct CardinalityEstimate {
  std::vector<CardinalityEstimate> children;  // Foreach: only its input
  std::string operator_name;
  double rows = 0;
  BindingsMap bindings;
};

// Recursive over the plan (bounded by kMaxPlanDepth). Never fails.
CardinalityEstimate estimate_cardinality(const LogicalPlan& plan,
                                         const PlannerStatistics& statistics);

// max(rows, 0) (NaN as 0) summed over the tree.
double total_work(const CardinalityEstimate& estimate);

// Pass: puts the input with fewer estimated rows on the left of every
// HashJoin, exchanging each key pair with it. Equal or NaN estimates keep
// the order.
LogicalPlan order_hash_join_inputs(LogicalPlan plan, const PlannerStatistics& statistics);

// The EXPLAIN hooks backed by `statistics` (estimates, "no stats" checks);
// `statistics` must outlive the result. Route lines are left unset.
ExplainSources explain_sources(const PlannerStatistics& statistics);

}  // namespace tavrin
