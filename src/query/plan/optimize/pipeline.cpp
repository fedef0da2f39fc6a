/*
 * Threads one LogicalPlan by value through the rewrite passes. optimize_plan runs the count
 * rewrite, hands the repeated middle part to run_to_fixpoint as a lambda over optimize_iteration,
 * and finishes with the degree counts. Each pass consumes the plan and returns its successor, so a
 * later pass works on what the earlier ones made. The two switches are read through an Env, and
 * the answers for the process environment are kept in function-local statics.
 */
#include "query/plan/optimize/pipeline.h"

#include <string_view>
#include <utility>

#include "core/ascii.h"
#include "query/plan/optimize/cost/cardinality.h"
#include "query/plan/optimize/passes.h"

namespace tavrin {
namespace {

// Unicode White_Space code points, as UTF-8.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// Tests each table entry as a byte prefix and suffix, so multi-byte code points need no decoding.
// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  // One walk of the table is not enough for mixed runs: on a space, a tab and "x", the first walk
  // passes the tab entry before it removes the space, and the second removes the tab. The loop
  // ends after a walk that removes nothing.
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    for (auto ws : kWhiteSpace) {
      if (s.substr(0, ws.size()) == ws) {
        s.remove_prefix(ws.size());
        changed = true;
      }
      if (s.size() >= ws.size() && s.substr(s.size() - ws.size()) == ws) {
        s.remove_suffix(ws.size());
        changed = true;
      }
    }
  }
  return s;
}

// A switch of `env`; read once per process when `env` is the process
// environment, since a read of it while another thread (a Python one
// changing os.environ) writes it is a data race.
bool switch_on(const Env& env, std::string_view name) { return switch_value_on(env.get(name)); }

bool wcoj_enabled(const Env& env) {
  // The address decides, not the contents: a copy of the process environment is read afresh on
  // each call.
  if (&env == &process_env()) {
    static const bool once = switch_on(env, "TAVRIN_WCOJ");
    return once;
  }
  return switch_on(env, "TAVRIN_WCOJ");
}

bool multiway_enabled(const Env& env) {
  if (!wcoj_enabled(env)) return false;
  return factorize_enabled(env);
}

}  // namespace

bool switch_value_on(const std::optional<std::string>& value) {
  if (!value || !Env::is_utf8(*value)) return false;
  std::string v = ascii_lower(trim(*value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool factorize_enabled(const Env& env) {
  if (&env == &process_env()) {
    static const bool once = switch_on(env, "TAVRIN_FACTORIZE");
    return once;
  }
  return switch_on(env, "TAVRIN_FACTORIZE");
}

LogicalPlan optimize_iteration(LogicalPlan plan, const PlannerStatistics& statistics,
                               const Env& env, OptimizerPasses passes) {
  using P = OptimizerPass;
  if (passes.runs(P::UniqueLookups)) plan = rewrite_unique_lookups(std::move(plan), statistics);
  if (passes.runs(P::ExpandReversal)) plan = reverse_expand_to_seek(std::move(plan), statistics);
  if (passes.runs(P::VectorTopK)) plan = rewrite_vector_top_k(std::move(plan), statistics);
  if (passes.runs(P::TopNByScore)) {
    plan = rewrite_top_n_by_score(std::move(plan), statistics.vector_indexes);
  }
  if (passes.runs(P::FilterPushdown)) plan = push_down_filters(std::move(plan), {});
  if (passes.runs(P::Normalize)) plan = normalize_predicates(std::move(plan));
  if (passes.runs(P::JoinPlacement)) plan = place_join_predicates(std::move(plan), statistics);
  if (passes.runs(P::Decorrelation)) plan = decorrelate(std::move(plan));
  if (passes.runs(P::HashJoinOrder)) plan = order_hash_join_inputs(std::move(plan), statistics);
  if (passes.runs(P::MultiwayJoins) && multiway_enabled(env)) {
    plan = rewrite_multiway_joins(std::move(plan));
  }
  if (!passes.runs(P::PropertyProjections)) return plan;
  // Collected here, after the other passes, so that the keys match the filters and joins as they
  // now stand. The map starts empty in each iteration.
  PropertyUsageMap usage;
  collect_property_usage(plan, usage);
  return push_down_property_projections(std::move(plan), usage);
}

LogicalPlan run_to_fixpoint(LogicalPlan current,
                            const std::function<LogicalPlan(LogicalPlan)>& iteration,
                            int* iterations) {
  for (int i = 1; i <= kMaxOptimizerIterations; ++i) {
    if (iterations) *iterations = i;
    // The iteration consumes its argument, so it gets a copy and `current` stays whole for the
    // comparison.
    LogicalPlan candidate = iteration(LogicalPlan(current));
    // A plan that changes once and then settles reports 2 iterations: the second is needed to see
    // that nothing moved. A count of 8 can mean settled or cut off.
    if (candidate == current) return candidate;
    current = std::move(candidate);
  }
  return current;  // still changing: cut after the last iteration, no report
}

LogicalPlan optimize_plan(LogicalPlan plan, const PlannerStatistics& statistics, const Env& env,
                          OptimizerPasses passes) {
  if (passes.runs(OptimizerPass::CountRewrite)) plan = rewrite_count_aggregates(std::move(plan));
  plan = run_to_fixpoint(std::move(plan), [&](LogicalPlan p) {
    return optimize_iteration(std::move(p), statistics, env, passes);
  });
  // Last: the Expand it marks is no longer a hop the other passes may move.
  if (passes.runs(OptimizerPass::DegreeCounts)) plan = rewrite_degree_counts(std::move(plan));
  return plan;
}

}  // namespace tavrin
