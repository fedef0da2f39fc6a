// Predicate selectivity and the statistics lookups of the cardinality
// estimator: the fraction of rows a predicate keeps, the nodes one property
// value selects, the distinct values of a key and the groups of a key set.
// Pure functions of the statistics; where they say nothing, fixed defaults
// (0.1 for =, 0.9 for <>, 0.33 for ranges, 0.5 otherwise) answer.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/parser/expr.h"
#include "query/plan/optimize/cost/statistics.h"

namespace tavrin {

// What is known about one variable of a plan's rows.
struct VariableBinding {
  std::optional<std::string> label;
  std::optional<std::vector<std::string>> edge_types;
  bool operator==(const VariableBinding&) const = default;
};
using BindingsMap = std::map<std::string, VariableBinding, std::less<>>;

struct SelectivityContext {
  std::map<std::string, const LabelStatistics*, std::less<>> variables;
  const PlannerStatistics* statistics = nullptr;
};

SelectivityContext build_selectivity_context(const PlannerStatistics& statistics,
                                             const BindingsMap& bindings);

// Not clamped: callers map NaN to 0.5 and clamp to [0, 1].
double predicate_selectivity(const Expr& predicate, const SelectivityContext& context);
double comparison_selectivity(BinaryOp op, const PropertyStatistics& property,
                              const Literal& value);
double label_predicate_selectivity(const std::vector<Expr>& args,
                                   const PlannerStatistics* statistics);

// Expected nodes of `label` with one given value of `property`.
double rows_per_value(const PlannerStatistics& statistics, const std::string& label,
                      const std::string& property);
// The same for a lookup (an empty label: summed over every label), at least 1.
double lookup_rows_per_value(const PlannerStatistics& statistics, const std::string& label,
                             const std::string& property);

// (known, count)
std::pair<bool, double> key_distinct_count(const Expr& key, const PlannerStatistics& statistics,
                                           const BindingsMap& bindings);
double group_count_estimate(const std::vector<const Expr*>& keys,
                            const PlannerStatistics& statistics, const BindingsMap& bindings,
                            double rows);

// Maps NaN to 0.5 and clamps to [0, 1].
double clamp_selectivity(double s);

}  // namespace tavrin
