// The plans the batch path runs: an Aggregate whose aggregates all stream,
// a Project that does not keep its input, or a TopN with sort keys, over
// Filters over a NodeScan,
// whose expressions read the scanned node only through its properties
// (`n.key`, never `n` itself, `n._id` or a scoped form such as a list
// comprehension). The chain carries copies of its expressions in which each
// `n.key` reads the column binding of `key` (column_binding), so that a row
// of column values evaluates exactly as the node's row would.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/plan/logical_plan.h"

namespace tavrin::columnar {

// The binding a row of column values holds the property `key` under: a name
// no query can bind.
std::string column_binding(std::string_view key);

struct ScanChain {
  const ops::NodeScan* scan = nullptr;
  // The properties the expressions read, ascending, once each.
  std::vector<std::string> keys;
  // The Filters' predicates, innermost first, rewritten.
  std::vector<Expr> filters;
  // Exactly one of these is set: the Aggregate, the Project or the TopN on
  // top, its expressions rewritten.
  std::optional<ops::Aggregate> aggregate;  // `input` left empty
  std::optional<ops::Project> project;      // `input` left empty
  std::optional<std::vector<SortKey>> top_n_keys;
  // The TopN as planned (its rows bind the scanned node).
  const ops::TopN* top_n = nullptr;
};

// The chain `top` heads, or nullopt when the batch path cannot run it.
std::optional<ScanChain> match_scan_chain(const LogicalPlan& top);

}  // namespace tavrin::columnar
