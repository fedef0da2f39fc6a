// EXPLAIN rendering: a plan as text, one operator per line, each child one
// space deeper than its parent; optionally annotated with cardinality
// estimates (VERBOSE) and followed by route lines that say how index lookups
// are served (not in RAW mode). The query run returns the lines as the one
// column "plan".
//
// Control characters in an operator line (a backtick-quoted name may hold a
// line break) are written as escapes (\n, \r, \t, \xHH), so every operator is
// exactly one line.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/parser/ast.h"
#include "query/plan/logical_plan.h"

namespace tavrin {

// One estimate per plan node, children in the order of LogicalPlan::children.
struct ExplainEstimate {
  double rows = 0;
  std::vector<ExplainEstimate> children;
};

// What EXPLAIN needs from the statistics, the estimator and the snapshot.
// Every member may be empty: missing estimates show as 0, a label or edge
// type without a statistics source has no statistics (", no stats"), and no
// route lines are written.
struct ExplainSources {
  // The estimate tree of a plan.
  std::function<ExplainEstimate(const LogicalPlan&)> estimate;
  // Whether the statistics hold a non-zero node count for the label.
  std::function<bool(std::string_view)> label_has_stats;
  // Whether the statistics hold a non-zero edge count for the type.
  std::function<bool(std::string_view)> edge_type_has_stats;
  // The statistics' total node count.
  std::function<uint64_t()> total_node_count;
  // Appends the "# route: ..." lines of the plan's index lookups.
  std::function<void(const LogicalPlan&, std::vector<std::string>&)> route_lines;
};

// The EXPLAIN lines of a statement. `optimized` is the plan the query would
// run; in RAW mode the statement is lowered again and rendered unoptimized
// (a lowering error becomes the single line "explain error: {}"), and no
// route lines follow. Never fails.
std::vector<std::string> explain_plan(const Statement& statement, const LogicalPlan& optimized,
                                      const ExplainSources& sources = {});

// The plain tree of `plan`, one line per operator, pre-order.
std::vector<std::string> render_plan(const LogicalPlan& plan);

// The tree with "# Estimated rows" and "# Estimated total work" headers and
// an "(est=...)" annotation per operator.
std::vector<std::string> render_plan_verbose(const LogicalPlan& plan,
                                             const ExplainSources& sources);

// The line of one operator (no indentation, control characters escaped).
std::string operator_line(const LogicalPlan& plan);

// An estimate as displayed: NaN or infinite 0; strictly between 0 and 1 is 1;
// otherwise rounded half away from zero, clamped to [0, 2^64-1].
uint64_t display_rows(double rows);

}  // namespace tavrin
