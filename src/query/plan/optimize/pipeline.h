// The optimizer pipeline: the count rewrite once, then up to 8 iterations of
// the rewrite passes until an iteration returns its input unchanged. Never
// fails; a plan still changing after iteration 8 is returned as it stands.
//
// The multiway-join rewrite runs only when both switches are on:
// TAVRIN_WCOJ, and TAVRIN_FACTORIZE (asked only when TAVRIN_WCOJ is on).
// Both are read once per process from the process environment (afresh from
// any other Env, for tests); "1", "on", "yes" and "true" (trimmed, any ASCII
// case) are on, anything else off.
#pragma once

#include <functional>

#include "core/env.h"
#include "query/plan/logical_plan.h"
#include "query/plan/optimize/cost/statistics.h"

namespace tavrin {

inline constexpr int kMaxOptimizerIterations = 8;

// Whether a switch value reads as on; unset and not valid UTF-8 are off.
bool switch_value_on(const std::optional<std::string>& value);
// TAVRIN_FACTORIZE as the factorised executor reads it.
bool factorize_enabled(const Env& env = process_env());

LogicalPlan optimize_plan(LogicalPlan plan, const PlannerStatistics& statistics,
                          const Env& env = process_env());

// The fixpoint loop alone: applies `iteration` to copies of the plan until
// one returns its input unchanged, at most kMaxOptimizerIterations times.
// `iterations` (when given) receives the number run.
LogicalPlan run_to_fixpoint(LogicalPlan plan,
                            const std::function<LogicalPlan(LogicalPlan)>& iteration,
                            int* iterations = nullptr);

// One iteration's passes, without the count rewrite and the fixpoint test.
LogicalPlan optimize_iteration(LogicalPlan plan, const PlannerStatistics& statistics,
                               const Env& env = process_env());

}  // namespace tavrin
