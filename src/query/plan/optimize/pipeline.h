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

#include <cstdint>
#include <functional>

#include "core/env.h"
#include "query/plan/logical_plan.h"
#include "query/plan/optimize/cost/statistics.h"

namespace tavrin {

inline constexpr int kMaxOptimizerIterations = 8;

// The rewrites of the pipeline, each of which can be switched off so that a
// test can compare the rows of plans built with and without it.
enum class OptimizerPass : uint8_t {
  CountRewrite,
  UniqueLookups,
  ExpandReversal,
  VectorTopK,
  TopNByScore,
  FilterPushdown,
  Normalize,
  JoinPlacement,
  Decorrelation,
  HashJoinOrder,
  MultiwayJoins,
  PropertyProjections,
  DegreeCounts,
};
inline constexpr int kOptimizerPassCount = 13;

// Which passes run; all by default.
struct OptimizerPasses {
  uint32_t off = 0;

  bool runs(OptimizerPass p) const { return (off & bit(p)) == 0; }
  static OptimizerPasses all_but(OptimizerPass p) { return OptimizerPasses{bit(p)}; }
  static uint32_t bit(OptimizerPass p) { return uint32_t{1} << static_cast<uint32_t>(p); }
};

// Whether a switch value reads as on; unset and not valid UTF-8 are off.
bool switch_value_on(const std::optional<std::string>& value);
// TAVRIN_FACTORIZE as the factorised executor reads it.
bool factorize_enabled(const Env& env = process_env());

LogicalPlan optimize_plan(LogicalPlan plan, const PlannerStatistics& statistics,
                          const Env& env = process_env(), OptimizerPasses passes = {});

// The fixpoint loop alone: applies `iteration` to copies of the plan until
// one returns its input unchanged, at most kMaxOptimizerIterations times.
// `iterations` (when given) receives the number run.
LogicalPlan run_to_fixpoint(LogicalPlan plan,
                            const std::function<LogicalPlan(LogicalPlan)>& iteration,
                            int* iterations = nullptr);

// One iteration's passes, without the count rewrite and the fixpoint test.
LogicalPlan optimize_iteration(LogicalPlan plan, const PlannerStatistics& statistics,
                               const Env& env = process_env(), OptimizerPasses passes = {});

}  // namespace tavrin
