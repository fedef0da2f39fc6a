// PlanFootprint: which variables a final plan's expressions actually read,
// computed once per query after optimization. The executor consults it to
// decide how much of a binding to materialise: nothing for a variable no
// expression reads, the identity for one that is only deleted, no
// properties for one that is only counted.
#pragma once

#include <optional>
#include <string_view>

#include "query/parser/expr.h"
#include "query/plan/logical_plan.h"
#include "query/plan/variables.h"

namespace tavrin {

struct PlanFootprint {
  // Every variable any expression of the plan reads, bare DELETE targets
  // included.
  VariableSet referenced;
  // The same without the expressions of a Delete that are a bare variable.
  VariableSet referenced_outside_delete;
  // Variables whose every reference is the argument of count(v) or
  // count(id(v)).
  VariableSet count_only;
  // The `source` of every Expand whose length has a minimum of 0.
  VariableSet zero_hop_sources;
  // Whether some write of the plan can change a node (not only
  // relationships).
  bool writes_nodes = false;

  // How much of an expansion's relationship the executor must bind, given
  // the `rel` and `path` of the Expand: 1 when `path` is present (whatever
  // `rel`); else 0 when `rel` is absent, 1 when it is read outside DELETE,
  // 2 when its only use is as a bare DELETE target, 0 when unused.
  int contains_variable(std::optional<std::string_view> rel,
                        std::optional<std::string_view> path) const;

  bool operator==(const PlanFootprint&) const = default;
};

// The footprint of `plan`. Walks every node and expression once; iterative
// over the plan.
PlanFootprint collect_plan_footprint(const LogicalPlan& plan);

// Inserts every variable `e` reads into `out`. The names comprehensions,
// quantifiers and reduce declare are not subtracted; variables that appear
// only inside patterns (pattern predicates, EXISTS, pattern comprehensions)
// are not collected.
void collect_variables(const Expr& e, VariableSet& out);

}  // namespace tavrin
