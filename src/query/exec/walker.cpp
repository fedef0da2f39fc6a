/*
 * Executes a logical plan against a snapshot and returns its rows. Walker::run keeps operators on
 * an explicit stack: start() either answers at once, often by a shortcut, or names the inputs to
 * run, and finish() turns their results into the operator's own rows. Subqueries run per row in a
 * nested Walker, which does use the native stack and so has a depth limit. Aggregates over inputs
 * that multiply rows can bypass this and have rows pushed through stream() into a sink. Held rows
 * are charged to the query's memory budget, and long loops poll for interruption.
 */
#include "query/exec/walker.h"

#include <functional>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "core/text_format.h"
#include "query/exec/aggregate.h"
#include "query/exec/edge_probe.h"
#include "query/exec/expr.h"
#include "query/exec/join_key.h"
#include "query/exec/label_aggregate.h"
#include "query/exec/pattern_exists.h"
#include "query/exec/pushdown.h"
#include "query/exec/query_memory.h"
#include "query/exec/sort.h"
#include "query/exec/value_key.h"
#include "query/exec/vector_search.h"
#include "query/plan/variables.h"
#include "storage/query_limits.h"

namespace tavrin {

// The default expansion. The operator and the parameters go unused because `args` already carries
// the resolved hop range, which finish() works out before the call.
QueryResult<Rows> DelegatedOperators::expand(const ops::Expand&, Rows input,
                                             const walker::ExpandArgs& args,
                                             SnapshotReads& snapshot, const Params&) {
  return walker::execute_expand(args, std::move(input), snapshot);
}

// The default declines each plan. An empty optional tells start() to go on with the next way of
// running the operator, while an error would end the query.
QueryResult<std::optional<Rows>> DelegatedOperators::batch_path(const LogicalPlan&, SnapshotReads&,
                                                                const Params&,
                                                                std::optional<TopNBounds>) {
  return std::optional<Rows>();
}

QueryResult<Row> argument_row(const ops::Argument& op, const Row* outer) {
  if (outer == nullptr)
    return std::unexpected(QueryError::runtime(std::string(kWalkerArgumentNoOuter)));
  Row row;
  for (const auto& name : op.bindings) {
    auto it = outer->find(name);
    // A name that the outer row lacks stays unbound here; it is not set to null.
    if (it != outer->end()) row.insert_or_assign(name, it->second);
  }
  return row;
}

// Returns one list of nodes per entry of `values`, in the same positions, so callers can pair
// results with their rows by index. Strings may be fetched in one batch while other kinds are
// looked up one at a time. For ["a", 3, "b"] with batching, the batch request is ["a", "b"];
// `cursor` takes its entry 0 for index 0, stays put for the 3, and takes entry 1 for index 2.
QueryResult<std::vector<std::vector<NodeView>>> match_property_values(
    const ops::NodeByPropertyValue& op, std::span<const RuntimeValue> values,
    SnapshotReads& snapshot, bool batch_all) {
  using Unexpected = std::unexpected<QueryError>;
  auto runtime = [](std::string m) { return Unexpected(QueryError::runtime(std::move(m))); };
  const bool multi = op.non_unique;
  const bool any_label = multi && op.label.empty();
  // A search without a label batches its strings even when the caller did not ask for it.
  const bool batched = batch_all || any_label;
  std::vector<std::string> strings;
  if (batched) {
    for (const auto& v : values)
      if (v.is(RuntimeKind::String)) strings.push_back(v.as_string());
  }
  // One entry per string; nullopt marks no node for that string.
  std::vector<std::optional<std::vector<NodeView>>> batch;
  if (!strings.empty()) {
    if (!multi) {
      auto r = snapshot.batch_lookup_nodes_by_property(op.label, op.property, strings);
      if (!r) return Unexpected(QueryError::from_storage(std::move(r).error()));
      // Results are paired with strings purely by position. One entry too few or too many would
      // attach nodes to the wrong values, so a differing count is an error and not a partial
      // answer.
      if (r->size() != strings.size()) {
        return runtime(
            fill(kWalkerBatchCount, {dec(uint64_t{r->size()}), dec(uint64_t{strings.size()})}));
      }
      batch.reserve(r->size());
      for (auto& n : *r) {
        if (n) {
          batch.emplace_back(std::vector<NodeView>{std::move(*n)});
        } else {
          batch.emplace_back(std::nullopt);
        }
      }
    } else {
      auto r = any_label
                   ? snapshot.batch_lookup_nodes_by_property_any_label(op.property, strings)
                   : snapshot.batch_lookup_nodes_by_property_multi(op.label, op.property, strings);
      if (!r) return Unexpected(QueryError::from_storage(std::move(r).error()));
      // Only a count mismatch loses the alignment; a value without a node is
      // no match.
      if (r->size() != strings.size()) {
        if (any_label) {
          return runtime(
              fill(kWalkerBatchCount, {dec(uint64_t{r->size()}), dec(uint64_t{strings.size()})}));
        }
        return runtime(std::string(kWalkerBatchMultiAlignment));
      }
      batch = std::move(*r);
    }
  }
  std::vector<std::vector<NodeView>> out(values.size());
  size_t cursor = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const RuntimeValue& v = values[i];
    std::vector<NodeView>& found = out[i];
    if (batched && v.is(RuntimeKind::String)) {
      if (cursor >= batch.size()) {
        return runtime(
            std::string(multi && !any_label ? kWalkerBatchMultiAlignment : kWalkerBatchAlignment));
      }
      // Each batch entry is used once, so its nodes can be moved out. The cursor advances for a
      // string without a node too, or every later string would read its neighbour's result.
      if (batch[cursor]) found = std::move(*batch[cursor]);
      ++cursor;
    } else if (v.is_null() && any_label) {
      continue;
    } else {
      auto stored = to_property_value(v);
      if (!stored) continue;  // nodes, relationships and paths equal no stored property
      if (!multi) {
        auto r = snapshot.lookup_node_by_property(op.label, op.property, *stored);
        if (!r) return Unexpected(QueryError::from_storage(std::move(r).error()));
        if (*r) found.push_back(std::move(**r));
      } else {
        auto r = snapshot.lookup_nodes_by_property(op.label, op.property, *stored);
        if (!r) return Unexpected(QueryError::from_storage(std::move(r).error()));
        found = std::move(*r);
      }
    }
  }
  return out;
}

namespace {

constexpr uint64_t kSubplanStackReserve = uint64_t{128} << 10;

using Unexpected = std::unexpected<QueryError>;

Unexpected runtime(std::string m) { return Unexpected(QueryError::runtime(std::move(m))); }
Unexpected from_eval(EvalError e) { return Unexpected(QueryError::from_eval(std::move(e))); }
Unexpected from_storage(StorageError e) {
  return Unexpected(QueryError::from_storage(std::move(e)));
}

RuntimeValue node_value(const NodeView& v) { return RuntimeValue::node(NodeValue::from_view(v)); }

// One operator run in progress on the walk stack.
struct Frame {
  const LogicalPlan* plan = nullptr;
  bool started = false;
  std::vector<const LogicalPlan*> children;  // inputs, in the order they run
  // Index of the next child to push. Once it reaches children.size(), every input has been handed
  // up and finish() may run.
  size_t next = 0;
  std::vector<Rows> inputs;      // their results, in the same order
  uint64_t input_bytes = 0;      // their estimated size, charged while held
  uint64_t skip = 0, limit = 0;  // TopN, resolved before the input runs
};

// One walk over one plan. It holds references alone, so the snapshot, parameters, footprint and
// delegate must outlive it. nesting_ counts the subquery levels above this walk, starting at 0 in
// execute_operator.
class Walker {
 public:
  Walker(SnapshotReads& snapshot, const Params& params, const PlanFootprint& footprint,
         DelegatedOperators& delegated, uint32_t nesting)
      : snapshot_(snapshot),
        params_(params),
        footprint_(footprint),
        delegated_(delegated),
        nesting_(nesting) {}

  QueryResult<Rows> run(const LogicalPlan& root, const Row* outer);

 private:
  // Before the inputs run: the rows when the operator answers without them,
  // or nullopt after filling f.children.
  QueryResult<std::optional<Rows>> start(Frame& f, const Row* outer);
  // After every input ran.
  QueryResult<Rows> finish(Frame& f, const Row* outer);

  QueryResult<Rows> subplan(const LogicalPlan& plan, const Row& outer) {
    // A nested walk recurses on the native stack; stop well before
    // evaluation would.
    if (nesting_ + 1 >= kMaxSubplanNesting || native_stack_left() < kSubplanStackReserve) {
      return runtime(std::string(kWalkerSubplansTooDeep));
    }
    // The nested walk gets its own operator stack but shares the snapshot, the parameters and the
    // delegate. The outer row is passed by pointer and stays in place until the run returns.
    Walker inner(snapshot_, params_, footprint_, delegated_, nesting_ + 1);
    return inner.run(plan, &outer);
  }

  // Whether a SemiApply keeps a row: its subquery run for the row, or, for
  // an edge between two bound nodes, one lookup in the source's partners.
  class SemiApplyTest {
   public:
    SemiApplyTest(Walker& walker, const ops::SemiApply& op) : walker_(walker), op_(op) {
      // Without a probe, keeps() runs the subquery for each row. The shape is read from the plan
      // once here, since it is the same for all rows.
      if (!walker.delegated_.engine_expand() || !edge_probe_enabled()) return;
      if (auto shape = edge_probe_shape(*op.subquery))
        probe_.emplace(std::move(*shape), walker.snapshot_);
    }
    QueryResult<bool> keeps(const Row& row) {
      if (probe_) {
        TRY_ASSIGN(auto joined, probe_->joined(row));
        // The probe may decline a single row with an empty optional, and then the subquery
        // decides. A found edge is kept by a plain semi-join and dropped by an anti one: joined =
        // true with anti = true gives false.
        if (joined) return *joined != op_.anti;
      }
      TRY_ASSIGN(Rows sub, walker_.subplan(*op_.subquery, row));
      // The same rule told by emptiness: a plain semi-join keeps the row when the subquery
      // returned rows, an anti one when it returned none.
      return sub.empty() == op_.anti;
    }

   private:
    Walker& walker_;
    const ops::SemiApply& op_;
    std::optional<EdgeProbe> probe_;
  };

  QueryResult<std::optional<Rows>> count_fast_path(const ops::Aggregate& op);
  // An aggregate whose rows are folded in as they are made, none kept:
  // nullopt when the aggregates or the input do not allow it.
  QueryResult<std::optional<Rows>> streamed_aggregate(const ops::Aggregate& op, const Row* outer);
  // Hands each row of `plan` to `sink` as it is made where the operator
  // allows it (filters, projections, UNWIND, the product's left side),
  // else from the operator's whole output.
  using RowSink = std::function<QueryResult<void>(Row)>;
  QueryResult<void> stream(const LogicalPlan& plan, const Row* outer, const RowSink& sink);
  QueryResult<Rows> node_scan(const ops::NodeScan& op);
  QueryResult<Rows> node_by_id(const ops::NodeById& op, Rows input);
  QueryResult<Rows> node_by_property_value(const ops::NodeByPropertyValue& op, Rows input);
  QueryResult<Rows> node_by_property_tuple(const ops::NodeByPropertyTuple& op, Rows input);
  QueryResult<Rows> hash_join(const ops::HashJoin& op, Rows left, Rows right);
  QueryResult<Rows> hash_semi_join(const ops::HashSemiJoin& op, Rows build, Rows probe);
  QueryResult<Rows> unwind(const ops::Unwind& op, Rows input);
  QueryResult<Rows> top_n(Frame& f, const ops::TopN& op, Rows rows);

  SnapshotReads& snapshot_;
  const Params& params_;
  const PlanFootprint& footprint_;
  DelegatedOperators& delegated_;
  uint32_t nesting_;
};

uint64_t rows_bytes(const Rows& rows) {
  uint64_t n = 0;
  for (const auto& r : rows) n += approximate_row_bytes(r);
  return n;
}

// For a Filter over a NodeScan, the Filter is pushed, start() names the scan as its child and the
// scan is pushed. The scan answers in start(), is popped, and its rows are handed up to the
// Filter. With no child left, finish() filters them, the stack is empty and the rows are returned.
// Plan depth therefore costs heap memory and not native stack.
QueryResult<Rows> Walker::run(const LogicalPlan& root, const Row* outer) {
  std::vector<Frame> stack;
  stack.emplace_back();
  stack.back().plan = &root;
  // The rows the walk holds between operators count against the query's
  // memory budget until the operator that consumes them finishes.
  QueryMemoryCharge held;
  // Must run after the finished frame is popped, because stack.back() then is the parent that
  // takes the rows. The bytes are added to the parent's input_bytes so that the same amount is
  // given back when the parent is done.
  auto hand_up = [&](Rows rows) -> QueryResult<void> {
    const uint64_t bytes = rows_bytes(rows);
    stack.back().input_bytes += bytes;
    stack.back().inputs.push_back(std::move(rows));
    return held.charge(bytes);
  };
  for (;;) {
    // Fetched anew on each turn: pushing a frame may move the vector's storage, and popping one
    // ends its life. No use of `f` may follow either step.
    Frame& f = stack.back();
    if (!f.started) {
      f.started = true;
      TRY(check_query_interrupt());
      TRY_ASSIGN(std::optional<Rows> early, start(f, outer));
      if (early) {
        TRY(check_row_cap(early->size()));
        // Read from the frame before pop_back() destroys it.
        held.give_back(f.input_bytes);
        stack.pop_back();
        if (stack.empty()) return std::move(*early);
        TRY(hand_up(std::move(*early)));
        continue;
      }
    }
    if (f.next < f.children.size()) {
      // `next` advances before the push, while `f` still refers to a live frame.
      const LogicalPlan* child = f.children[f.next++];
      stack.emplace_back();
      stack.back().plan = child;
      continue;
    }
    TRY_ASSIGN(Rows rows, finish(f, outer));
    TRY(check_row_cap(rows.size()));
    held.give_back(f.input_bytes);
    stack.pop_back();
    if (stack.empty()) return rows;
    TRY(hand_up(std::move(rows)));
  }
}

// The shortcuts are tried from the cheapest to the most general, and one that does not apply
// returns an empty optional so the next can try. Those that are not given the outer row are
// skipped when there is one, since they could not see its bindings.
QueryResult<std::optional<Rows>> Walker::start(Frame& f, const Row* outer) {
  const LogicalPlan& p = *f.plan;
  auto one_input = [&](const PlanBox& in) { f.children = {in.get()}; };
  switch (p.tag()) {
    case PlanKind::NodeScan: {
      TRY_ASSIGN(Rows rows, node_scan(p.as<ops::NodeScan>()));
      return std::optional<Rows>(std::move(rows));
    }
    case PlanKind::Empty: {
      // One row without bindings, not zero rows. Operators above it run once per input row, so
      // with no row here an UNWIND on top would produce nothing.
      Rows rows(1);
      return std::optional<Rows>(std::move(rows));
    }
    case PlanKind::Argument: {
      TRY_ASSIGN(Row row, argument_row(p.as<ops::Argument>(), outer));
      Rows rows;
      rows.push_back(std::move(row));
      return std::optional<Rows>(std::move(rows));
    }
    case PlanKind::EdgeTypeCount: {
      uint64_t total = 0;
      for (const auto& t : p.as<ops::EdgeTypeCount>().edge_types) {
        auto c = snapshot_.count_edges_of_type(t);
        if (!c) return from_storage(std::move(c).error());
        total += *c;
      }
      Rows rows(1);
      rows[0].insert_or_assign(p.as<ops::EdgeTypeCount>().alias,
                               RuntimeValue::integer(static_cast<int64_t>(total)));
      return std::optional<Rows>(std::move(rows));
    }
    case PlanKind::Create:
    case PlanKind::Merge:
    case PlanKind::Set:
    case PlanKind::Remove:
    case PlanKind::Delete:
    case PlanKind::Foreach:
      // This walk reads a snapshot and has no way to write, so write operators end in an error
      // before their inputs run.
      return runtime(std::string(kWalkerWriteOperator));
    case PlanKind::MultiwayJoin:
      return runtime(std::string(kWalkerMultiwayJoin));
    case PlanKind::VectorSearch: {
      TRY_ASSIGN(Rows rows,
                 delegated_.vector_search(p.as<ops::VectorSearch>(), snapshot_, params_));
      return std::optional<Rows>(std::move(rows));
    }
    case PlanKind::CallProcedure: {
      TRY_ASSIGN(Rows rows,
                 delegated_.call_procedure(p.as<ops::CallProcedure>(), snapshot_, params_));
      return std::optional<Rows>(std::move(rows));
    }
    case PlanKind::Aggregate: {
      // Order of attempts: a node count from the snapshot, the label aggregate, the delegate's
      // batch path, then folding streamed rows. If all decline, the input is run in full and
      // finish() aggregates the held rows.
      TRY_ASSIGN(std::optional<Rows> counted, count_fast_path(p.as<ops::Aggregate>()));
      if (counted) return counted;
      if (!outer && delegated_.engine_expand()) {
        TRY_ASSIGN(std::optional<Rows> grouped,
                   run_label_aggregate(p, snapshot_, params_, footprint_, std::nullopt));
        if (grouped) return grouped;
      }
      if (!outer) {
        TRY_ASSIGN(std::optional<Rows> batched,
                   delegated_.batch_path(p, snapshot_, params_, std::nullopt));
        if (batched) return batched;
      }
      TRY_ASSIGN(std::optional<Rows> streamed, streamed_aggregate(p.as<ops::Aggregate>(), outer));
      if (streamed) return streamed;
      one_input(p.as<ops::Aggregate>().input);
      return std::optional<Rows>();
    }
    case PlanKind::TopN: {
      const auto& op = p.as<ops::TopN>();
      // Resolved ahead of the input, so a bad SKIP or LIMIT fails before any row is read. The
      // values stay in the frame because top_n() needs them again when it is reached through
      // finish().
      TRY_ASSIGN(f.skip, resolve_skip_limit_parameter(op.skip.value, params_, "SKIP"));
      TRY_ASSIGN(f.limit, resolve_skip_limit_parameter(op.limit.value, params_, "LIMIT"));
      if (!outer && delegated_.engine_expand()) {
        TRY_ASSIGN(
            std::optional<Rows> grouped,
            run_label_aggregate(p, snapshot_, params_, footprint_, TopNBounds{f.skip, f.limit}));
        if (grouped) return grouped;
      }
      if (f.limit != kAllRows) {
        uint64_t c;
        // c is the number of leading rows that can matter: SKIP 10 LIMIT 5 needs 15. A sum that
        // overflows is pinned to the maximum, which then means "all rows".
        if (__builtin_add_overflow(f.skip, f.limit, &c)) c = UINT64_MAX;
        // The ordered index, or the input stopping once it has c rows.
        std::optional<Rows> input;
        // With sort keys, stopping early is correct only if the rows already come in order, so the
        // ordered index must supply them or decline. Without keys any first c rows will do, and
        // the input can be told to stop there.
        if (!op.keys.empty()) {
          TRY_ASSIGN(input, top_n_from_ordered_index(*op.input, op.keys, snapshot_, c));
        } else {
          TRY_ASSIGN(Rows rows, execute_subplan(*op.input, snapshot_, params_, footprint_, outer, c,
                                                &delegated_));
          input = std::move(rows);
        }
        if (input) {
          TRY(check_row_cap(input->size()));
          // The shortened input still goes through top_n(), which applies the sort keys and cuts
          // off the skipped rows; up to here c has covered both parts.
          TRY_ASSIGN(Rows rows, top_n(f, op, std::move(*input)));
          return std::optional<Rows>(std::move(rows));
        }
        if (!outer) {
          TRY_ASSIGN(std::optional<Rows> batched,
                     delegated_.batch_path(p, snapshot_, params_, TopNBounds{f.skip, f.limit}));
          if (batched) return batched;
        }
      }
      one_input(op.input);
      return std::optional<Rows>();
    }
    case PlanKind::NodeById:
      one_input(p.as<ops::NodeById>().input);
      break;
    case PlanKind::NodeByPropertyValue:
      one_input(p.as<ops::NodeByPropertyValue>().input);
      break;
    case PlanKind::NodeByPropertyTuple:
      one_input(p.as<ops::NodeByPropertyTuple>().input);
      break;
    case PlanKind::Expand:
      one_input(p.as<ops::Expand>().input);
      break;
    case PlanKind::Filter:
      one_input(p.as<ops::Filter>().input);
      break;
    case PlanKind::Project: {
      const auto& op = p.as<ops::Project>();
      // Only a DISTINCT projection has this shortcut. It is given the outer row, so it can serve
      // subqueries as well.
      if (op.distinct) {
        TRY_ASSIGN(std::optional<Rows> fast,
                   try_execute_fast_path(std::nullopt, op, snapshot_, params_, outer, footprint_,
                                         &delegated_));
        if (fast) return fast;
      }
      if (!outer) {
        TRY_ASSIGN(std::optional<Rows> batched,
                   delegated_.batch_path(p, snapshot_, params_, std::nullopt));
        if (batched) return batched;
      }
      one_input(op.input);
      break;
    }
    case PlanKind::DiscardResult:
      one_input(p.as<ops::DiscardResult>().input);
      break;
    case PlanKind::Distinct:
      one_input(p.as<ops::Distinct>().input);
      break;
    case PlanKind::Unwind:
      one_input(p.as<ops::Unwind>().input);
      break;
    case PlanKind::SemiApply:
      one_input(p.as<ops::SemiApply>().input);
      break;
    case PlanKind::Apply:
      one_input(p.as<ops::Apply>().input);
      break;
    case PlanKind::PatternList:
      one_input(p.as<ops::PatternList>().input);
      break;
    case PlanKind::Union:
      // Input order fixes the output order: finish() puts the left rows first and appends the
      // right ones.
      f.children = {p.as<ops::Union>().left.get(), p.as<ops::Union>().right.get()};
      break;
    case PlanKind::CrossProduct:
      f.children = {p.as<ops::CrossProduct>().left.get(), p.as<ops::CrossProduct>().right.get()};
      break;
    case PlanKind::HashJoin:
      // The left side becomes input 0, from which hash_join builds its table; the right side
      // probes it. Swapping them would also swap which side's key expressions are evaluated.
      f.children = {p.as<ops::HashJoin>().left.get(), p.as<ops::HashJoin>().right.get()};
      break;
    case PlanKind::HashSemiJoin:
      // The build side (right) runs first.
      f.children = {p.as<ops::HashSemiJoin>().right.get(), p.as<ops::HashSemiJoin>().left.get()};
      break;
  }
  return std::optional<Rows>();
}

// Each operator consumes its inputs by moving them, so a frame can be finished once. The position
// in f.inputs matches the order in which start() listed the children.
QueryResult<Rows> Walker::finish(Frame& f, const Row* outer) {
  (void)outer;
  const LogicalPlan& p = *f.plan;
  auto input = [&](size_t i) -> Rows& { return f.inputs[i]; };
  switch (p.tag()) {
    case PlanKind::NodeById:
      return node_by_id(p.as<ops::NodeById>(), std::move(input(0)));
    case PlanKind::NodeByPropertyValue:
      return node_by_property_value(p.as<ops::NodeByPropertyValue>(), std::move(input(0)));
    case PlanKind::NodeByPropertyTuple:
      return node_by_property_tuple(p.as<ops::NodeByPropertyTuple>(), std::move(input(0)));
    case PlanKind::Expand: {
      const auto& op = p.as<ops::Expand>();
      TRY_ASSIGN(auto length, resolve_var_length_range(op.length, params_));
      return delegated_.expand(op, std::move(input(0)), walker::expand_args(op, length, footprint_),
                               snapshot_, params_);
    }
    case PlanKind::Filter: {
      const auto& op = p.as<ops::Filter>();
      Rows out;
      out.reserve(input(0).size());
      uint64_t seen = 0;
      for (auto& row : input(0)) {
        if (++seen % 1024 == 0) TRY(check_query_interrupt());
        auto v = evaluate(op.predicate, row, params_);
        if (!v) return from_eval(std::move(v).error());
        // A predicate that yields null, or anything else that is not a Bool, drops the row without
        // an error.
        if (v->is(RuntimeKind::Bool) && v->as_bool()) out.push_back(std::move(row));
      }
      return out;
    }
    case PlanKind::Project: {
      const auto& op = p.as<ops::Project>();
      std::vector<ProjectionRef> items;
      items.reserve(op.items.size());
      for (const auto& it : op.items) items.push_back(ProjectionRef{it.alias, &it.expr});
      // The projection drops a row's other bindings unless keep_input is set, hence the negation.
      TRY_ASSIGN(Rows rows, project_row(input(0), items, !op.keep_input, params_));
      if (op.distinct) return group_rows_by_key(std::move(rows));
      return rows;
    }
    case PlanKind::DiscardResult:
      return Rows();
    case PlanKind::Distinct:
      return group_rows_by_key(std::move(input(0)));
    case PlanKind::Aggregate: {
      const auto& op = p.as<ops::Aggregate>();
      return aggregate_plan_rows(op, std::move(input(0)), params_);
    }
    case PlanKind::TopN:
      return top_n(f, p.as<ops::TopN>(), std::move(input(0)));
    case PlanKind::Union: {
      Rows rows = std::move(input(0));
      for (auto& r : input(1)) rows.push_back(std::move(r));
      // Deduplication covers the joined rows, so a plain UNION also removes repeats within one
      // side. UNION ALL skips it.
      if (!p.as<ops::Union>().all) rows = group_rows_by_key(std::move(rows));
      return rows;
    }
    case PlanKind::CrossProduct: {
      // The size is checked before the product is built, as two modest inputs can already exceed
      // the cap: 100,000 by 100,000 rows make 10 billion. An overflowing product is pinned to the
      // maximum so that it cannot wrap to a small number.
      if (current_row_cap()) {
        const uint64_t a = input(0).size(), b = input(1).size();
        uint64_t product;
        if (__builtin_mul_overflow(a, b, &product)) product = UINT64_MAX;
        TRY(check_row_cap(product));
      }
      return cross_product_rows(std::move(input(0)), std::move(input(1)));
    }
    case PlanKind::HashJoin:
      return hash_join(p.as<ops::HashJoin>(), std::move(input(0)), std::move(input(1)));
    case PlanKind::HashSemiJoin:
      return hash_semi_join(p.as<ops::HashSemiJoin>(), std::move(input(0)), std::move(input(1)));
    case PlanKind::Unwind:
      return unwind(p.as<ops::Unwind>(), std::move(input(0)));
    case PlanKind::SemiApply: {
      const auto& op = p.as<ops::SemiApply>();
      SemiApplyTest test(*this, op);
      Rows out;
      for (auto& row : input(0)) {
        TRY(check_query_interrupt());
        TRY_ASSIGN(const bool keep, test.keeps(row));
        if (keep) out.push_back(std::move(row));
      }
      return out;
    }
    case PlanKind::Apply: {
      const auto& op = p.as<ops::Apply>();
      VariableSet nullable;
      // The variables that the subquery would bind. An optional Apply needs them for rows without
      // a match, where no subquery row exists to name them.
      if (op.optional) nullable = plan_output_variables(*op.subquery);
      Rows out;
      RowsGrowth growth;
      for (auto& row : input(0)) {
        TRY(check_query_interrupt());
        TRY_ASSIGN(Rows sub, subplan(*op.subquery, row));
        for (auto& s : sub) {
          out.push_back(Row::merged(row, s));
          TRY(growth.note(out));
        }
        // Reached with no subquery rows: a plain Apply drops the outer row, an optional one keeps
        // it once, with nulls.
        if (!sub.empty() || !op.optional) continue;
        for (const auto& name : nullable) {
          // Names already bound in the outer row keep their value. If the subquery outputs `a` and
          // `b` and the row holds `a`, only `b` becomes null.
          if (row.find(name) == row.end()) row.insert_or_assign(name, RuntimeValue::null());
        }
        out.push_back(std::move(row));
      }
      return out;
    }
    case PlanKind::PatternList: {
      // Makes exactly one row per input row, with the projected values of all its matches
      // collected in a list. No match gives an empty list, so the row survives. The projection is
      // evaluated on the subquery's row, not on the outer one.
      const auto& op = p.as<ops::PatternList>();
      Rows out;
      out.reserve(input(0).size());
      RowsGrowth growth;
      for (auto& row : input(0)) {
        TRY(check_query_interrupt());
        TRY_ASSIGN(Rows sub, subplan(*op.pattern, row));
        RuntimeValue::List values;
        values.reserve(sub.size());
        for (const auto& s : sub) {
          auto v = evaluate(op.projection, s, params_);
          if (!v) return from_eval(std::move(v).error());
          values.push_back(std::move(*v));
        }
        row.insert_or_assign(op.alias, RuntimeValue::list(std::move(values)));
        out.push_back(std::move(row));
        TRY(growth.note(out));
      }
      return out;
    }
    default:
      return Rows();  // answered in start()
  }
}

QueryResult<std::optional<Rows>> Walker::count_fast_path(const ops::Aggregate& op) {
  // Applies to a single count without grouping, directly over a scan without predicates. Any of
  // these would need the nodes themselves or more than one result, while the snapshot can give the
  // plain count alone.
  if (!op.group.empty() || op.aggregates.size() != 1) return std::optional<Rows>();
  const auto& fn = op.aggregates[0].function;
  if (fn.kind != AggregateKind::Count || !op.input->is<ops::NodeScan>())
    return std::optional<Rows>();
  const auto& scan = op.input->as<ops::NodeScan>();
  if (!scan.predicates.empty()) return std::optional<Rows>();
  // count(*) has no expression, and counting the scanned variable comes to the same number because
  // a scanned node is not null. Something like count(n.x) skips nulls and must see the rows.
  if (fn.expr && !(fn.expr->is<Variable>() && fn.expr->as<Variable>().name.name == scan.alias)) {
    return std::optional<Rows>();
  }
  auto count = snapshot_.count_nodes(scan.label ? std::optional<std::string_view>(*scan.label)
                                                : std::nullopt);
  if (!count) return from_storage(std::move(count).error());
  // A larger count would turn negative in the cast below.
  if (*count > static_cast<uint64_t>(INT64_MAX)) return runtime(std::string(kWalkerNodeCountRange));
  Rows rows(1);
  rows[0].insert_or_assign(op.aggregates[0].alias,
                           RuntimeValue::integer(static_cast<int64_t>(*count)));
  return std::optional<Rows>(std::move(rows));
}

// True when `plan` makes rows from fewer held ones (a product, an UNWIND),
// reached through operators that pass rows on one by one. `hops`: single
// hops may stream (the expansion is the engine's own).
bool streams_rows(const LogicalPlan& plan, bool hops) {
  // An Expand over a NodeScan gives false, and an Expand over another Expand gives true when
  // `hops` is set. Without `hops` a single hop gives false even above a product, though a
  // variable-length one still gives true.
  switch (plan.tag()) {
    case PlanKind::CrossProduct:
    case PlanKind::Unwind:
      return true;
    case PlanKind::Expand: {
      // A range's rows outnumber its sources by far; a single hop's do when
      // it follows other hops (each fanning out again), not over a scan.
      const auto& x = plan.as<ops::Expand>();
      if (x.length) return true;
      return hops && (x.input->is<ops::Expand>() || streams_rows(*x.input, hops));
    }
    case PlanKind::SemiApply:
      return streams_rows(*plan.as<ops::SemiApply>().input, hops);
    case PlanKind::Filter:
      return streams_rows(*plan.as<ops::Filter>().input, hops);
    case PlanKind::Project:
      // DISTINCT has to compare a row with those before it, so it does not pass rows on one by
      // one.
      return !plan.as<ops::Project>().distinct &&
             streams_rows(*plan.as<ops::Project>().input, hops);
    default:
      return false;
  }
}

QueryResult<std::optional<Rows>> Walker::streamed_aggregate(const ops::Aggregate& op,
                                                            const Row* outer) {
  // A row cap counts the input rows, which are never held here.
  if (current_row_cap() || !streams_rows(*op.input, delegated_.engine_expand()))
    return std::optional<Rows>();
  const PlannedAggregation planned = planned_aggregation(op);
  // Checked before any input runs. After rows have been folded in there would be no way back to
  // the ordinary path short of running the input again.
  if (!StreamingAggregation::supports(planned.aggs)) return std::optional<Rows>();
  StreamingAggregation aggregation(planned.group, planned.aggs, params_);
  // The sink hands each row to the aggregation and lets go of it, so only the aggregation's own
  // state grows. An error from add() stops the whole stream.
  TRY(stream(*op.input, outer, [&](Row row) { return aggregation.add(row); }));
  TRY_ASSIGN(Rows rows, aggregation.finish());
  return std::optional<Rows>(std::move(rows));
}

// Each operator wraps the caller's sink in its own step and passes that down to its input, so a
// row made at the bottom climbs through the steps one call at a time. The lambdas capture locals
// by reference, which holds because the inner stream() returns before those locals go away. An
// error in any step travels back through every level and ends the stream.
QueryResult<void> Walker::stream(const LogicalPlan& p, const Row* outer, const RowSink& sink) {
  switch (p.tag()) {
    case PlanKind::Filter: {
      const auto& op = p.as<ops::Filter>();
      return stream(*op.input, outer, [&](Row row) -> QueryResult<void> {
        auto v = evaluate(op.predicate, row, params_);
        if (!v) return from_eval(std::move(v).error());
        if (v->is(RuntimeKind::Bool) && v->as_bool()) return sink(std::move(row));
        return {};
      });
    }
    case PlanKind::Project: {
      const auto& op = p.as<ops::Project>();
      // Leaves the switch for the fallback at the end, which runs the operator as a whole and then
      // feeds its rows to the sink.
      if (op.distinct) break;
      std::vector<ProjectionRef> items;
      items.reserve(op.items.size());
      for (const auto& it : op.items) items.push_back(ProjectionRef{it.alias, &it.expr});
      return stream(*op.input, outer, [&](Row row) -> QueryResult<void> {
        TRY_ASSIGN(Row projected, project_one_row(row, items, !op.keep_input, params_));
        return sink(std::move(projected));
      });
    }
    case PlanKind::Unwind: {
      const auto& op = p.as<ops::Unwind>();
      // Counts across all input rows, so many short lists reach the interrupt check as surely as
      // one long list does.
      uint64_t made = 0;
      return stream(*op.input, outer, [&](Row row) -> QueryResult<void> {
        auto v = evaluate(op.list, row, params_);
        if (!v) return from_eval(std::move(v).error());
        if (v->is_null()) return {};
        if (!v->is(RuntimeKind::List)) return runtime(fill(kWalkerUnwindNotList, {v->type_name()}));
        // Charged for as long as this list's elements are being handed on; each input row makes a
        // new charge.
        QueryMemoryCharge list_bytes;
        TRY(list_bytes.charge(v->as_list().size() * sizeof(RuntimeValue)));
        for (auto& elem : v->as_list()) {
          if (++made % 1024 == 0) TRY(check_query_interrupt());
          TRY(sink(Row::with(row, op.alias, std::move(elem))));
        }
        return {};
      });
    }
    case PlanKind::SemiApply: {
      const auto& op = p.as<ops::SemiApply>();
      // Built once outside the lambda, so one probe serves every row of the stream.
      SemiApplyTest test(*this, op);
      return stream(*op.input, outer, [&](Row row) -> QueryResult<void> {
        TRY_ASSIGN(const bool keep, test.keeps(row));
        if (keep) return sink(std::move(row));
        return {};
      });
    }
    case PlanKind::Expand: {
      const auto& op = p.as<ops::Expand>();
      // The sources are held (and charged); the paths stream past. The
      // rows come from the expansion engine itself, not a delegated
      // expand(), as a range's always have.
      Walker inner(snapshot_, params_, footprint_, delegated_, nesting_);
      // Runs at the same nesting level, since this is the operator's own input and not a subquery.
      // The whole input is collected before the first path is made.
      TRY_ASSIGN(Rows sources, inner.run(*op.input, outer));
      QueryMemoryCharge held;
      TRY(held.charge(rows_bytes(sources)));
      TRY_ASSIGN(auto length, resolve_var_length_range(op.length, params_));
      return walker::execute_expand_into(walker::expand_args(op, length, footprint_),
                                         std::move(sources), snapshot_, sink);
    }
    case PlanKind::CrossProduct: {
      const auto& op = p.as<ops::CrossProduct>();
      // The right side is held (and charged); the left one streams past it.
      Walker inner(snapshot_, params_, footprint_, delegated_, nesting_);
      TRY_ASSIGN(Rows right, inner.run(*op.right, outer));
      QueryMemoryCharge held;
      TRY(held.charge(rows_bytes(right)));
      // With no right row there is no product, so the left side is not run at all.
      if (right.empty()) return {};
      uint64_t made = 0;
      // The left row is the outer loop: left rows 1, 2 and right rows a, b come out as 1a, 1b, 2a,
      // 2b. The right rows are read again for each left row, so they are merged by copy and not
      // moved.
      return stream(*op.left, outer, [&](Row left) -> QueryResult<void> {
        for (const Row& r : right) {
          if (++made % 1024 == 0) TRY(check_query_interrupt());
          TRY(sink(Row::merged(left, r)));
        }
        return {};
      });
    }
    default:
      break;
  }
  // Fallback for operators that cannot pass rows on singly: a full walk of this subtree, whose
  // rows are charged while they are fed to the sink. The inner walk may still use its own
  // shortcuts.
  Walker inner(snapshot_, params_, footprint_, delegated_, nesting_);
  TRY_ASSIGN(Rows rows, inner.run(p, outer));
  QueryMemoryCharge held;
  TRY(held.charge(rows_bytes(rows)));
  for (auto& row : rows) TRY(sink(std::move(row)));
  return {};
}

QueryResult<Rows> Walker::node_scan(const ops::NodeScan& op) {
  // Predicates and projection are passed down to the scan, so no filtering is left to do here. A
  // scan without a label covers all nodes.
  auto nodes =
      snapshot_.scan_label(op.label ? std::optional<std::string_view>(*op.label) : std::nullopt,
                           op.predicates, op.projection);
  if (!nodes) return from_storage(std::move(nodes).error());
  Rows rows;
  rows.reserve(nodes->size());
  for (const auto& n : *nodes) {
    Row row;
    row.emplace(op.alias, node_value(n));
    rows.push_back(std::move(row));
  }
  return rows;
}

QueryResult<Rows> Walker::node_by_id(const ops::NodeById& op, Rows input) {
  Rows out;
  out.reserve(input.size());
  RowsGrowth growth;
  for (auto& row : input) {
    auto v = evaluate(op.id, row, params_);
    if (!v) return from_eval(std::move(v).error());
    // One expression may name several nodes, so a row can yield many rows or none.
    TRY_ASSIGN(std::vector<NodeId> ids, seek_node_ids(*v, op.text_only, op.listed, op.id.span));
    for (const NodeId& id : ids) {
      auto found =
          op.label ? snapshot_.lookup_node(*op.label, id) : snapshot_.lookup_node_by_id(id);
      if (!found) return from_storage(std::move(found).error());
      // An id without a node, or without one under the wanted label, gives no row and no error.
      if (!*found) continue;
      Row r = row;
      r.insert_or_assign(op.alias, node_value(**found));
      out.push_back(std::move(r));
      TRY(growth.note(out));
    }
  }
  return out;
}

// Evaluates the value for all rows first, so that the strings among them go to storage in one
// request instead of one per row. An evaluation error in a late row therefore surfaces before any
// lookup.
QueryResult<Rows> Walker::node_by_property_value(const ops::NodeByPropertyValue& op, Rows input) {
  std::vector<RuntimeValue> values;
  values.reserve(input.size());
  for (const auto& row : input) {
    auto v = evaluate(op.value, row, params_);
    if (!v) return from_eval(std::move(v).error());
    values.push_back(std::move(*v));
  }
  TRY_ASSIGN(auto matches, match_property_values(op, values, snapshot_, true));
  Rows out;
  out.reserve(input.size());
  RowsGrowth growth;
  for (size_t i = 0; i < input.size(); ++i) {
    auto& found = matches[i];
    for (size_t k = 0; k < found.size(); ++k) {
      // The input row is copied for every match but the last, which takes it by move: three
      // matches cost two copies. The move must come last, since the earlier matches still read the
      // row. Rows without a match are dropped.
      Row row = k + 1 == found.size() ? std::move(input[i]) : input[i];
      row.insert_or_assign(op.alias, node_value(found[k]));
      out.push_back(std::move(row));
      TRY(growth.note(out));
    }
  }
  return out;
}

QueryResult<Rows> Walker::node_by_property_tuple(const ops::NodeByPropertyTuple& op, Rows input) {
  Rows out;
  RowsGrowth growth;
  for (auto& row : input) {
    std::vector<Value> values;
    bool convertible = true;
    for (const auto& e : op.values) {
      auto v = evaluate(e, row, params_);
      if (!v) return from_eval(std::move(v).error());
      auto stored = to_property_value(*v);
      if (!stored) {
        // The loop goes on after a value that cannot be stored, so the remaining expressions are
        // still evaluated and their errors reported. The row itself is dropped afterwards, because
        // such a value matches no stored tuple.
        convertible = false;
        continue;
      }
      values.push_back(std::move(*stored));
    }
    if (!convertible) continue;
    auto nodes = snapshot_.indexed_node_ids_by_property_tuple(op.label, op.properties, values);
    if (!nodes) return from_storage(std::move(nodes).error());
    for (const auto& n : *nodes) {
      Row r = row;
      r.insert_or_assign(op.alias, node_value(n));
      out.push_back(std::move(r));
      TRY(growth.note(out));
    }
  }
  return out;
}

// Builds a table from the left rows, keyed by the encoded join key, and probes it with the right
// ones. Rows come out in the order of the right side and, within one right row, in the order of
// the left. Entries are row indexes, so `left` must stay unchanged while the table is in use.
QueryResult<Rows> Walker::hash_join(const ops::HashJoin& op, Rows left, Rows right) {
  std::unordered_map<std::string, std::vector<size_t>> table;
  std::vector<std::vector<RuntimeValue>> build_values(left.size());
  QueryMemoryCharge table_bytes;
  for (size_t i = 0; i < left.size(); ++i) {
    TRY_ASSIGN(auto key, evaluate_join_key(op.on, true, left[i], params_));
    // A side without a key can match nothing. Its slot in build_values stays empty and is not
    // read, because no table entry points to it.
    if (!key) continue;
    // The size is worked out before the key and its values are moved into the table, as they are
    // empty to us afterwards. The charge comes before the insertion, so an exceeded budget stops
    // the build first.
    uint64_t bytes = 2 * key->key.size() + 64;
    for (const auto& v : key->values) bytes += approximate_value_bytes(v);
    if (i % 1024 == 0) TRY(check_query_interrupt());
    TRY(table_bytes.charge(bytes));
    table[std::move(key->key)].push_back(i);
    build_values[i] = std::move(key->values);
  }
  Rows out;
  RowsGrowth growth;
  uint64_t probed = 0;
  for (const auto& probe : right) {
    if (++probed % 1024 == 0) TRY(check_query_interrupt());
    TRY_ASSIGN(auto key, evaluate_join_key(op.on, false, probe, params_));
    if (!key) continue;
    auto it = table.find(key->key);
    if (it == table.end()) continue;
    for (size_t bi : it->second) {
      // Equal keys are only candidates. 9007199254740992 and 9007199254740993 share a key as
      // doubles, so the original values must be compared before rows are joined.
      if (!join_values_equal(build_values[bi], key->values)) continue;
      Row merged = Row::merged(left[bi], probe);
      if (op.residual) {
        auto keep = evaluate(*op.residual, merged, params_);
        if (!keep) return from_eval(std::move(keep).error());
        // As in a filter, a residual that is null or not a Bool rejects the pair.
        if (!keep->is(RuntimeKind::Bool) || !keep->as_bool()) continue;
      }
      out.push_back(std::move(merged));
      TRY(growth.note(out));
    }
  }
  return out;
}

// Keeps or drops each probe row by whether it has a partner, so the number of build rows behind a
// key does not matter. A probe row comes out at most once, unchanged, in probe order.
QueryResult<Rows> Walker::hash_semi_join(const ops::HashSemiJoin& op, Rows build, Rows probe) {
  // Per join key, the distinct key values under it (by their exact value
  // key) with the build rows that have them; the rows are kept only for a
  // residual to read.
  struct Entry {
    std::vector<RuntimeValue> values;
    std::vector<size_t> rows;
  };
  std::unordered_map<std::string, std::unordered_map<std::string, Entry>> table;
  QueryMemoryCharge table_bytes;
  for (size_t i = 0; i < build.size(); ++i) {
    if (i % 1024 == 0) TRY(check_query_interrupt());
    TRY_ASSIGN(auto key, evaluate_join_key(op.on, true, build[i], params_));
    if (!key) continue;
    std::string exact;
    // The inner map needs the exact encoding because the join key is coarser. Build values 5, 5
    // and 7 give two outer keys with one entry each, while 9007199254740992 and 9007199254740993
    // give one outer key with two entries.
    for (const auto& v : key->values) encode_value_key(exact, v);
    TRY(table_bytes.charge(key->key.size() + 2 * exact.size() + 96));
    // try_emplace leaves an existing entry alone, so repeated build values cost no further copies
    // of the key values.
    auto [it, fresh] = table[std::move(key->key)].try_emplace(std::move(exact));
    if (fresh) it->second.values = std::move(key->values);
    // Without a residual the existence of the entry is the whole answer, so storing indexes would
    // waste memory on frequent values.
    if (op.residual) it->second.rows.push_back(i);
  }
  Rows out;
  uint64_t probed = 0;
  for (auto& row : probe) {
    if (++probed % 1024 == 0) TRY(check_query_interrupt());
    TRY_ASSIGN(auto key, evaluate_join_key(op.on, false, row, params_));
    bool matched = false;
    // A probe row without a key counts as unmatched: the plain semi-join drops it and the anti one
    // keeps it.
    auto it = key ? table.find(key->key) : table.end();
    if (it != table.end()) {
      for (const auto& [exact, entry] : it->second) {
        // Ends the search once a residual has accepted a pair; the `break` further in leaves just
        // the loop over rows.
        if (matched) break;
        if (!join_values_equal(entry.values, key->values)) continue;
        if (!op.residual) {
          matched = true;
          break;
        }
        for (size_t bi : entry.rows) {
          Row merged = Row::merged(build[bi], row);
          auto keep = evaluate(*op.residual, merged, params_);
          if (!keep) return from_eval(std::move(keep).error());
          if (keep->is(RuntimeKind::Bool) && keep->as_bool()) {
            matched = true;
            break;
          }
        }
      }
    }
    // Keeps matched rows for a semi-join and unmatched ones for an anti-join, so one test serves
    // either kind.
    if (matched != op.anti) out.push_back(std::move(row));
  }
  return out;
}

QueryResult<Rows> Walker::unwind(const ops::Unwind& op, Rows input) {
  Rows out;
  RowsGrowth growth;
  for (auto& row : input) {
    TRY(check_query_interrupt());
    auto v = evaluate(op.list, row, params_);
    if (!v) return from_eval(std::move(v).error());
    // UNWIND of null makes no rows, the same as an empty list. Any other value that is not a list
    // is an error.
    if (v->is_null()) continue;
    if (!v->is(RuntimeKind::List)) return runtime(fill(kWalkerUnwindNotList, {v->type_name()}));
    // The list is held while its rows are made.
    QueryMemoryCharge list_bytes;
    TRY(list_bytes.charge(v->as_list().size() * sizeof(RuntimeValue)));
    for (auto& elem : v->as_list()) {
      // The cap is tested during the loop as well, so a huge list is stopped after at most about
      // 1024 further rows and not after it has been unrolled in full.
      if (out.size() % 1024 == 0) {
        TRY(check_query_interrupt());
        TRY(check_row_cap(out.size()));
      }
      out.push_back(Row::with(row, op.alias, std::move(elem)));
      TRY(growth.note(out));
    }
  }
  return out;
}

// Sorts as far as needed, then cuts out the window. The frame supplies the skip and limit that
// start() resolved, so it must have run for this frame.
QueryResult<Rows> Walker::top_n(Frame& f, const ops::TopN& op, Rows rows) {
  uint64_t c;
  if (__builtin_add_overflow(f.skip, f.limit, &c)) c = UINT64_MAX;
  if (!op.keys.empty()) {
    std::vector<SortKeySpec> keys;
    keys.reserve(op.keys.size());
    for (const auto& k : op.keys) keys.push_back(SortKeySpec{&k.expr, k.descending});
    // When the window reaches the end of the input, every row is needed and a full sort is done.
    // Otherwise the first c rows suffice: SKIP 10 LIMIT 5 over 1000 rows keeps 15.
    if (c == UINT64_MAX || c >= rows.size()) {
      TRY(sort_rows(rows, keys, params_));
    } else {
      TRY_ASSIGN(rows, top_n_rows(std::move(rows), keys, params_, c));
    }
  }
  Rows out;
  if (f.skip >= rows.size()) return out;
  // The limit can be enormous when none was given, so the reservation is bounded and the vector
  // grows as required.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(f.limit, 64)));
  // Written as i - skip < limit because skip + limit could overflow. Skip 10 and limit 5 take
  // indexes 10 to 14.
  for (uint64_t i = f.skip; i < rows.size() && i - f.skip < f.limit; ++i)
    out.push_back(std::move(rows[i]));
  return out;
}

}  // namespace

// Sets up what a whole run shares and then starts the walk at nesting level 0. The order of the
// locals matters: `answers` refers to `existence`, and the walker may refer to `fallback`, so each
// is declared before its user and destroyed after it.
QueryResult<Rows> execute_operator(const LogicalPlan& plan, SnapshotReads& snapshot,
                                   const Params& params, const Row* outer,
                                   const PlanFootprint& footprint, DelegatedOperators* delegated) {
  DelegatedOperators fallback;
  QueryMemoryScope memory;  // nested runs share the outermost one
  SnapshotPatternExistence existence(snapshot, params, delegated);
  ScopedPatternExistence answers(&existence);
  Walker walker(snapshot, params, footprint, delegated ? *delegated : fallback, 0);
  try {
    return walker.run(plan, outer);
  } catch (const std::bad_alloc&) {
    // Failed allocations anywhere in the walk become an ordinary query error here, as does a
    // container asked to grow past its maximum size. Other exceptions pass through.
    return runtime(std::string(kWalkerOutOfMemory));
  } catch (const std::length_error&) {
    return runtime(std::string(kWalkerOutOfMemory));
  }
}

}  // namespace tavrin
