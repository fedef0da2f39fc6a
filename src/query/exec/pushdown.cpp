/*
 * Answers certain plan shapes with less work than a full run and hands the rest back. The two
 * entry points returning an optional test the shape and give nullopt when it does not fit, while
 * storage, parameter and evaluation errors are passed on as errors. execute_subplan carries a row
 * budget down through projections until it meets a node scan, a property lookup or an expansion
 * that can stop early, and leaves other shapes to execute_operator. The inputs of expansions and
 * lookups still run in full through execute_operator, so there the budget bounds only the
 * operator's own output.
 */
#include "query/exec/pushdown.h"

#include "query/exec/expr.h"
#include "query/exec/sort.h"
#include "query/exec/value_key.h"

namespace tavrin {

namespace {

using Unexpected = std::unexpected<QueryError>;

// The view points into `e`, so it is good only while the expression lives. Anything but a bare
// variable gives nullopt, which cannot equal the engaged optional that top_n_from_ordered_index
// compares it with.
std::optional<std::string_view> plain_variable(const Expr& e) {
  if (!e.is<Variable>()) return std::nullopt;
  return std::string_view(e.as<Variable>().name.name);
}

}  // namespace

// Each nullopt return comes before the input is executed, so a caller that falls back does not run
// the input twice. Keep new shape tests above that point. A bad bound parameter is an error here,
// not a reason to fall back.
QueryResult<std::optional<Rows>> try_execute_fast_path(std::optional<uint64_t> limit,
                                                       const ops::Project& op,
                                                       SnapshotReads& snapshot,
                                                       const Params& params, const Row* outer,
                                                       const PlanFootprint& footprint,
                                                       DelegatedOperators* delegated) {
  using Result = std::optional<Rows>;
  const std::vector<SortKey>* keys = nullptr;
  const LogicalPlan* candidate = op.input.get();
  if (candidate->is<ops::TopN>()) {
    const auto& top = candidate->as<ops::TopN>();
    // Skip 0 with limit kAllRows makes the TopN a pure ORDER BY, which can be looked through. Any
    // other skip or limit leaves `candidate` on the TopN, and the Expand test below then refuses
    // it.
    if (!top.keys.empty() && top.skip.is_literal(0) && top.limit.is_literal(kAllRows)) {
      // An expansion cut off after `limit` rows could miss the very target that sorts first, so a
      // budget and an ordering do not combine.
      if (limit) return Result();
      keys = &top.keys;
      candidate = top.input.get();
    }
  }
  if (!candidate->is<ops::Expand>()) return Result();
  const auto& ex = candidate->as<ops::Expand>();
  if (ex.optional || ex.target_bound || ex.shortest != ShortestPathMode::None || ex.path ||
      !ex.length) {
    return Result();
  }
  VariableSet names;
  for (const auto& it : op.items) collect_variables(it.expr, names);
  if (keys) {
    for (const auto& k : *keys) collect_variables(k.expr, names);
  }
  // Constants alone, as in RETURN DISTINCT 1, read no variable and are left to the normal run.
  if (names.empty()) return Result();
  // With target b, `b.name` passes and `a.name, b.name` is refused: the items and keys must not be
  // able to tell two routes to the same target apart, since the expansion is asked for distinct
  // targets.
  for (const auto& n : names) {
    if (n != ex.target) return Result();
  }
  TRY_ASSIGN(auto length, resolve_var_length_range(ex.length, params));
  // *0..3 and *1..2 pass; *2..4 and *1..1 do not. With a minimum of 2, a target one hop away may
  // still match by a longer route, so reaching it once does not settle the matter; a maximum below
  // 2 leaves no longer routes to save.
  if (!length || length->min > 1 || length->max < 2) return Result();
  TRY_ASSIGN(Rows input, execute_operator(*ex.input, snapshot, params, outer, footprint, delegated));
  walker::ExpandArgs args = walker::expand_args(ex, length, footprint);
  args.row_limit = limit;
  args.distinct_targets = true;
  args.path.reset();
  TRY_ASSIGN(Rows rows, walker::execute_expand(args, std::move(input), snapshot));
  // Sorting comes before projection because the keys read the target, which the projected row
  // drops unless keep_input is set.
  if (keys) {
    std::vector<SortKeySpec> specs;
    for (const auto& k : *keys) specs.push_back(SortKeySpec{&k.expr, k.descending});
    TRY(sort_rows(rows, specs, params));
  }
  std::vector<ProjectionRef> items;
  for (const auto& it : op.items) items.push_back(ProjectionRef{it.alias, &it.expr});
  TRY_ASSIGN(Rows projected, project_row(rows, items, !op.keep_input, params));
  // Distinct targets can still project to equal rows, such as two nodes with the same name, so
  // grouping is needed after the projection. The order set by the sort has to survive it.
  return Result(group_rows_by_key(std::move(projected)));
}

QueryResult<std::optional<Rows>> top_n_from_ordered_index(const LogicalPlan& input,
                                                          const std::vector<SortKey>& keys,
                                                          SnapshotReads& snapshot,
                                                          uint64_t count) {
  using Result = std::optional<Rows>;
  if (keys.size() != 1 || keys[0].descending || !input.is<ops::NodeScan>()) return Result();
  const auto& scan = input.as<ops::NodeScan>();
  // The index call below takes only a label, a property and a count. With a predicate on the scan,
  // some of the `count` ids could fail the filter and leave the answer short.
  if (!scan.label || !scan.predicates.empty()) return Result();
  const Expr& key = keys[0].expr;
  if (!key.is<Box<PropertyAccess>>()) return Result();
  const auto& access = *key.as<Box<PropertyAccess>>();
  // The key must read the property straight from the scanned node: for alias n, `n.name` fits and
  // `n.address.city` does not, its base being no plain variable.
  if (plain_variable(access.base) != std::optional<std::string_view>(scan.alias)) return Result();
  auto ids = snapshot.ordered_node_ids_by_string_property(*scan.label, access.key.name, count);
  if (!ids) return Unexpected(QueryError::from_storage(std::move(ids).error()));
  // Fewer ids than asked for: nodes whose property is absent, null or not a
  // string are missing from the index, yet they follow every string and may
  // fill the rest of the answer. Only a full prefix stands for the input.
  if (!*ids || (*ids)->size() < count) return Result();
  auto nodes = snapshot.batch_lookup_nodes(*scan.label, **ids);
  if (!nodes) return Unexpected(QueryError::from_storage(std::move(nodes).error()));
  if (nodes->size() != (*ids)->size()) return Result();
  Rows rows;
  rows.reserve(nodes->size());
  for (const auto& n : *nodes) {
    // A node that can no longer be found would leave fewer than `count` rows, so the whole attempt
    // is dropped rather than returned short.
    if (!n) return Result();
    Row row;
    row.emplace(scan.alias, RuntimeValue::node(NodeValue::from_view(*n)));
    rows.push_back(std::move(row));
  }
  return Result(std::move(rows));
}

namespace {

// Looks up the nodes matching each input row's value and stops once `budget` rows are out. Input
// rows after that point are not evaluated, so an error they would raise does not surface. A budget
// of 0 gives no rows, though the input has run by then.
QueryResult<Rows> property_lookup_with_budget(const ops::NodeByPropertyValue& op,
                                              SnapshotReads& snapshot, const Params& params,
                                              const PlanFootprint& footprint, const Row* outer,
                                              uint64_t budget, DelegatedOperators* delegated) {
  TRY_ASSIGN(Rows input, execute_operator(*op.input, snapshot, params, outer, footprint,
                                          delegated));
  Rows out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(input.size(), budget)));
  for (auto& row : input) {
    if (out.size() >= budget) break;
    auto v = evaluate(op.value, row, params);
    if (!v) return Unexpected(QueryError::from_eval(std::move(v).error()));
    const uint64_t remaining = budget - out.size();
    // Null equals nothing, so the row finds no node.
    if (v->is_null()) continue;
    auto stored = to_property_value(*v);
    std::vector<NodeView> found;
    // A value with no stored form cannot match a stored property; `found` stays empty and the row
    // adds nothing.
    if (stored) {
      auto r = snapshot.lookup_nodes_by_property(op.label, op.property, *stored);
      if (!r) return Unexpected(QueryError::from_storage(std::move(r).error()));
      found = std::move(*r);
    }
    // With a budget of 10 and 8 rows out, 5 matches are cut to 2. `remaining` is at least 1 here
    // because of the test at the top of the loop.
    if (found.size() > remaining) found.resize(static_cast<size_t>(remaining));
    for (const auto& n : found) {
      out.push_back(Row::with(row, op.alias, RuntimeValue::node(NodeValue::from_view(n))));
    }
  }
  return out;
}

}  // namespace

namespace {

// Projections nest by native recursion; deeper than this the rest runs in
// full.
constexpr int kMaxBudgetDepth = 64;

QueryResult<Rows> subplan_at(const LogicalPlan& plan, SnapshotReads& snapshot,
                             const Params& params, const PlanFootprint& footprint,
                             const Row* outer, uint64_t budget, DelegatedOperators* delegated,
                             int depth) {
  auto full = [&] { return execute_operator(plan, snapshot, params, outer, footprint, delegated); };
  if (plan.is<ops::NodeScan>()) {
    const auto& scan = plan.as<ops::NodeScan>();
    auto nodes = snapshot.scan_label_limited(
        scan.label ? std::optional<std::string_view>(*scan.label) : std::nullopt, scan.predicates,
        scan.projection, budget);
    if (!nodes) return Unexpected(QueryError::from_storage(std::move(nodes).error()));
    Rows rows;
    rows.reserve(nodes->size());
    for (const auto& n : *nodes) {
      Row row;
      row.emplace(scan.alias, RuntimeValue::node(NodeValue::from_view(n)));
      rows.push_back(std::move(row));
    }
    return rows;
  }
  // A lookup without the non_unique flag goes to the full run at the end.
  if (plan.is<ops::NodeByPropertyValue>() && plan.as<ops::NodeByPropertyValue>().non_unique) {
    return property_lookup_with_budget(plan.as<ops::NodeByPropertyValue>(), snapshot, params,
                                       footprint, outer, budget, delegated);
  }
  if (plan.is<ops::Expand>()) {
    const auto& ex = plan.as<ops::Expand>();
    TRY_ASSIGN(Rows input, execute_operator(*ex.input, snapshot, params, outer, footprint,
                                            delegated));
    TRY_ASSIGN(auto length, resolve_var_length_range(ex.length, params));
    walker::ExpandArgs args = walker::expand_args(ex, length, footprint);
    args.row_limit = budget;
    return walker::execute_expand(args, std::move(input), snapshot);
  }
  if (plan.is<ops::Project>()) {
    const auto& op = plan.as<ops::Project>();
    // Without DISTINCT each input row yields exactly one output row, so the first `budget` inputs
    // are enough and the budget passes down unchanged. DISTINCT may fold several inputs into one,
    // so the same cut would come up short.
    if (!op.distinct && depth < kMaxBudgetDepth) {
      TRY_ASSIGN(Rows input, subplan_at(*op.input, snapshot, params, footprint, outer, budget,
                                        delegated, depth + 1));
      std::vector<ProjectionRef> items;
      for (const auto& it : op.items) items.push_back(ProjectionRef{it.alias, &it.expr});
      return project_row(input, items, !op.keep_input, params);
    }
    TRY_ASSIGN(auto fast, try_execute_fast_path(budget, op, snapshot, params, outer, footprint,
                                                delegated));
    if (fast) return std::move(*fast);
  }
  return full();
}

}  // namespace

QueryResult<Rows> execute_subplan(const LogicalPlan& plan, SnapshotReads& snapshot,
                                  const Params& params, const PlanFootprint& footprint,
                                  const Row* outer, uint64_t budget,
                                  DelegatedOperators* delegated) {
  return subplan_at(plan, snapshot, params, footprint, outer, budget, delegated, 0);
}

}  // namespace tavrin
