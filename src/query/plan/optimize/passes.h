// The optimizer passes. Each is a total function from plan to plan: it takes
// the plan by value, returns the rewritten plan and has no error result.
// Unless noted, a pass rebuilds every operator with its children rewritten
// by the same pass and returns the leaf kinds unchanged. Passes recurse over
// the plan, whose depth lowering bounds.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "query/plan/logical_plan.h"
#include "query/plan/optimize/cost/statistics.h"
#include "query/plan/variables.h"

namespace tavrin {

// ---- count_rewrite ----
// A whole-graph count of relationships by type (through Project, TopN and
// Distinct only) becomes EdgeTypeCount. Run once, before the fixpoint.
LogicalPlan rewrite_count_aggregates(LogicalPlan plan);

// ---- normalize ----
// Drops Filter(true), merges stacked Filters (inner conjuncts first) and
// drops a lone label test that a non-optional Expand already guarantees.
LogicalPlan normalize_predicates(LogicalPlan plan);

// ---- pushdown ----
// Carries every Filter conjunct down to the lowest operator binding all its
// variables; a comparison of a scanned node's property with a constant
// becomes a PropertyPredicate of the scan.
LogicalPlan push_down_filters(LogicalPlan plan, std::vector<Expr> pending = {});

// ---- property_usage ----
struct PropertyUsage {
  bool all = false;
  std::set<std::string> keys;  // when !all
  bool operator==(const PropertyUsage&) const = default;
};
using PropertyUsageMap = std::map<std::string, PropertyUsage>;
void collect_property_usage(const LogicalPlan& plan, PropertyUsageMap& usage);
// Sets each NodeScan's projection to the keys the rest of the plan reads
// (intersected with an earlier projection, so it only shrinks).
LogicalPlan push_down_property_projections(LogicalPlan plan, const PropertyUsageMap& usage);

// ---- decorrelation ----
// SemiApply over a subquery correlated through one labelled node variable
// becomes a HashSemiJoin on the node's _id.
LogicalPlan decorrelate(LogicalPlan plan);
std::vector<std::vector<std::string>> collect_argument_bindings(const LogicalPlan& plan);
// The label that every node bound to `name` in the rows of `plan` carries,
// from the binding in scope at the top of `plan`; none when not certain.
std::optional<std::string> binding_label(const LogicalPlan& plan, const std::string& name);
bool is_decorrelatable(const LogicalPlan& plan);

// ---- join_placement ----
// Filter over CrossProduct with a cross-side equality becomes a HashJoin,
// the side with fewer estimated rows on the left.
LogicalPlan place_join_predicates(LogicalPlan plan, const PlannerStatistics& statistics);

// ---- unique_lookup ----
// Filter over a plain NodeScan becomes an index seek (value, tuple or id);
// Filter over CrossProduct(left, plain scan) a correlated value seek.
LogicalPlan rewrite_unique_lookups(LogicalPlan plan, const PlannerStatistics& statistics);

struct EqualitySeek {
  std::string label;
  std::string property;
  Expr value;
  std::optional<Expr> residual;
  bool non_unique = false;
};
std::optional<EqualitySeek> choose_equality_seek(const Expr& predicate, const std::string& alias,
                                                 const std::optional<std::string>& label,
                                                 const PlannerStatistics& statistics,
                                                 const VariableSet* outer);

// ---- expand_reversal ----
LogicalPlan reverse_expand_to_seek(LogicalPlan plan, const PlannerStatistics& statistics);

// ---- vector_top_k ----
LogicalPlan rewrite_vector_top_k(LogicalPlan plan, const PlannerStatistics& statistics);
LogicalPlan rewrite_top_n_by_score(LogicalPlan op,
                                   std::span<const VectorIndexDescriptor> vector_indexes);

// ---- degree_counts ----
// An Aggregate whose groups (if any) read only what a single non-optional
// hop's input binds and whose aggregates are all count(*) (or count of the
// hop's target or relationship) becomes a sum over that Expand's per-source
// counts (Expand.degree); without groups a Project gives an empty sum as 0.
// Run once, after the fixpoint.
LogicalPlan rewrite_degree_counts(LogicalPlan plan);

// ---- multiway_join ----
// Replaces a cyclic chain of typed, directed one-hop Expands over a labelled
// NodeScan by one MultiwayJoin leaf.
LogicalPlan rewrite_multiway_joins(LogicalPlan plan);

}  // namespace tavrin
