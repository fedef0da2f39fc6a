// Factorized execution: a result held as an arena of tuples with parent
// links, each leaf standing for one row made of the bindings on its chain up
// to the root. Operators that only add bindings (scans, seeks, filters,
// expansions, joins) extend chains instead of copying rows; operators that
// need whole rows flatten their input and wrap their rows again, and
// sub-plans without a factorized form run through the operator executor.
//
// Where the factorized executor's rows differ from the operator executor's:
// - a cross product keeps the left value of a name both sides bind (the
//   operator executor keeps the right one);
// - a factorized expansion that finds no `source` binding reports it as not
//   bound in the input row rather than as not a Node;
// - MultiwayJoin runs only here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "query/exec/expand.h"
#include "query/exec/query_memory.h"
#include "query/exec/walker.h"

namespace tavrin {

inline constexpr std::string_view kFactorMultiwayNotRequired =
    "MultiwayJoin v0 requires factorize_required=true";
inline constexpr std::string_view kFactorMultiwayCorrelated =
    "MultiwayJoin v0 cannot run under a correlated subplan; detection pass should skip subtrees "
    "referenced from Argument";
inline constexpr std::string_view kMultiwayOrderingLength =
    "MultiwayJoin: ordering length {} does not match vars length {}";
inline constexpr std::string_view kMultiwayUnconnected =
    "MultiwayJoin: variable `{}` at level {} has no edge to a prior variable; planner emitted an "
    "unconnected ordering";
inline constexpr std::string_view kMultiwayNoLabel =
    "MultiwayJoin v0: outer variable `{}` requires a label";
inline constexpr std::string_view kMultiwayUndirected =
    "MultiwayJoin v0: undirected edges (`-[]-`) are not supported; cycle detection pass should "
    "canonicalise to Right or Left";
inline constexpr std::string_view kMultiwayUndirectedLeaf =
    "MultiwayJoin v0: undirected edges not supported";
inline constexpr std::string_view kMultiwayFromUnbound =
    "MultiwayJoin: from_idx not bound at leaf level";
inline constexpr std::string_view kMultiwayToUnbound =
    "MultiwayJoin: to_idx not bound at leaf level";
inline constexpr std::string_view kMultiwayNotMaterialised =
    "MultiwayJoin: variable `{}` not materialised at leaf level";
inline constexpr std::string_view kMultiwayBadIndex =
    "MultiwayJoin: variable index {} is out of range";

using SharedName = std::shared_ptr<const std::string>;

struct FactorBinding {
  RuntimeValue value;
  SharedName name;
};

struct FactorTuple {
  std::vector<FactorBinding> bindings;
  std::optional<uint32_t> parent;  // absent at a root
};

struct FactorizedResult {
  std::vector<FactorTuple> tuples;
  std::vector<uint32_t> leaves;

  // One empty row: a root without bindings, itself the only leaf.
  static FactorizedResult unit();
  // The row of tuple `i`: every binding on its chain, the one nearest the
  // tuple winning.
  static Row materialize(const std::vector<FactorTuple>& tuples, uint32_t i);
  // Appends a tuple under `parent` and returns its index.
  uint32_t append(std::vector<FactorBinding> bindings, std::optional<uint32_t> parent);
  // The value `name` has on the chain of tuple `i`, nearest first.
  const RuntimeValue* lookup(uint32_t i, std::string_view name) const;
  // Charges the tuples and leaves added since the last call to the query's
  // memory budget, held until the result goes, and fails with the budget's
  // error once the query holds more. Loops that grow a result call it at
  // intervals: append() itself cannot fail.
  QueryResult<void> charge_growth();

 private:
  struct Growth {
    QueryMemoryCharge charge;
    size_t tuples = 0;
    size_t leaves = 0;
  };
  std::unique_ptr<Growth> growth_;
};

namespace factor {

// One row per leaf, in leaf order.
Rows flatten(const FactorizedResult& result);
// The same, failing with the budget's error (or an interruption) while the
// rows are built once they pass the query's memory budget.
QueryResult<Rows> flatten_within_budget(const FactorizedResult& result);
// A root with one child per row; the rows are consumed.
FactorizedResult from_rows(Rows rows);
// Every left row with every right row, left-major; a name both sides bind
// keeps the left value. RowCap before anything is built when the product of
// the leaf counts passes the cap.
QueryResult<FactorizedResult> cross_product(FactorizedResult left, FactorizedResult right);
// The rows of a factorized read plan's output, keyed by column name: what
// the query run returns for it.
QueryResult<Rows> output_column_names(const FactorizedResult& result);

}  // namespace factor

// Runs a read plan factorized. `outer` is the row of an enclosing correlated
// operator (none at top level); `delegated` as for execute_operator.
QueryResult<FactorizedResult> execute(const LogicalPlan& plan, SnapshotReads& snapshot,
                                      const Params& params, const Row* outer,
                                      const PlanFootprint& footprint,
                                      DelegatedOperators* delegated = nullptr);
// The same, with the operation's state on the heap: inputs run through it so
// that plan depth does not grow one native frame.
QueryResult<FactorizedResult> execute_boxed(const LogicalPlan& plan, SnapshotReads& snapshot,
                                            const Params& params, const Row* outer,
                                            const PlanFootprint& footprint,
                                            DelegatedOperators* delegated = nullptr);

namespace walker {

// Expand over a factorized input: each result is one new tuple (relationship
// for a single hop, target) under the tuple it extends.
QueryResult<FactorizedResult> execute_expand_factor(FactorizedResult input, const ExpandArgs& args,
                                                    SnapshotReads& snapshot);

// The worst-case-optimal join of a cyclic pattern: variables bound one at a
// time in `ordering`, candidates the leapfrog intersection of the sorted
// partner lists of bound neighbours, each edge confirmed at the leaf. Edges
// of one MATCH (same `pattern_rels`) bind different relationships; each name
// of `pattern_rels_out` is bound to the relationships its edges matched,
// one row per choice, instead of repeating a row per choice.
QueryResult<FactorizedResult> execute_multiway_join_factor(
    const std::vector<JoinVariable>& vars, const std::vector<JoinEdge>& edges,
    const std::vector<uint32_t>& ordering, SnapshotReads& snapshot,
    const std::vector<std::string>& pattern_rels_out = {});

}  // namespace walker

// Ascending union of sorted lists without repeats.
std::vector<NodeId> merge_partner_lists(std::vector<std::vector<NodeId>> lists);
// The keys common to every sorted list, ascending (leapfrog intersection).
std::vector<NodeId> leapfrog_intersect(const std::vector<std::vector<NodeId>>& lists);
// The same into `out` (cleared first), over lists held elsewhere.
void leapfrog_intersect(std::span<const std::vector<NodeId>* const> lists,
                        std::vector<NodeId>& out);

}  // namespace tavrin
