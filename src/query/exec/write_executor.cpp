/*
 * Runs a plan that contains writes, one operator at a time by recursion, with each operator's
 * whole output held as a list of rows. execute_write sets up the pattern answers, the memory scope
 * and a WriteRun, whose exec either handles an operator itself or delegates it to the read
 * executor. An operator runs its input to the end before its own work, and reads go through a
 * snapshot that includes the staged writes, so later steps see earlier ones. SET and MERGE over an
 * unwound list parameter have a faster path that looks keys up in chunks. The commit is a separate
 * call, run_write_with_query_limits.
 */
#include "query/exec/write_executor.h"

#include <map>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include "core/profile.h"
#include "core/text_format.h"
#include "query/exec/aggregate.h"
#include "query/exec/expr.h"
#include "query/exec/pattern_exists.h"
#include "query/exec/query_memory.h"
#include "query/exec/row_ops.h"
#include "query/exec/sort.h"
#include "query/exec/value_key.h"
#include "query/exec/write_ops.h"
#include "query/plan/variables.h"
#include "storage/read/snapshot_query_reads.h"

namespace tavrin {

namespace {

// 128 << 10 is 131072 bytes, or 128 KiB. WriteRun::exec refuses to go a level deeper once less
// native stack than this is left, since each nested plan operator costs native frames here.
constexpr uint64_t kStackReserve = uint64_t{128} << 10;

// NotHandled sends the caller on to the general path, which runs the whole input again from the
// start. It may therefore be returned only while the fast path has staged nothing.
enum class Correlated : uint8_t { NotHandled = 0, Handled };

// Evaluates one expression for one row and turns a failure into a query error, so that callers can
// use it directly inside TRY_ASSIGN.
QueryResult<RuntimeValue> eval(const Expr& e, const Row& row, const Params& params) {
  auto v = evaluate(e, row, params);
  if (!v) return fail_eval(std::move(v).error());
  return std::move(*v);
}

// `expr` is `variable.property` on exactly this variable.
bool is_unwind_field_access(const Expr& expr, std::string_view variable) {
  if (!expr.is<Box<PropertyAccess>>()) return false;
  const PropertyAccess& access = *expr.as<Box<PropertyAccess>>();
  return access.base.is<Variable>() && access.base.as<Variable>().name.name == variable;
}

// True when every item sets a single property of `variable` other than `key`. The fast paths
// remember nodes by their key value, so an item that changed the key would make that memory wrong.
// An empty list passes, which suits a MERGE without ON MATCH or ON CREATE; correlated_set tests
// for emptiness itself.
bool items_correlatable(std::span<const SetOperation> items, std::string_view variable,
                        std::string_view key) {
  for (const SetOperation& item : items) {
    if (item.tag() != SetOperation::Tag::SetProperty) return false;
    const auto& p = std::get<SetOperation::SetProperty>(item.op);
    if (p.alias != variable || p.key == key) return false;
  }
  return true;
}

// An UNWIND of a parameter over Empty: the parameter's list, else null.
const RuntimeValue::List* unwound_parameter(const LogicalPlan& plan, const Params& params,
                                            const ops::Unwind** unwind) {
  if (!plan.is<ops::Unwind>()) return nullptr;
  const auto& u = plan.as<ops::Unwind>();
  // The input must be Empty, so that the list is the only source of rows and a row can be rebuilt
  // from one element alone.
  if (!u.input->is<ops::Empty>() || !u.list.is<Parameter>()) return nullptr;
  auto it = params.find(u.list.as<Parameter>().name);
  // A missing parameter or one that is not a list gives null, which leaves any error to the
  // general path.
  if (it == params.end() || !it->second.is(RuntimeKind::List)) return nullptr;
  *unwind = &u;
  return &it->second.as_list();
}

// The unique key by which a single-node MERGE can be looked up in batches. `label` is the label
// whose uniqueness was found, while `labels` holds the whole label list of the pattern. `key_expr`
// points into the pattern, so the plan must outlive this value.
struct CorrelatedMergeTarget {
  std::string label;
  std::string variable;
  std::vector<std::string> labels;
  std::string key;
  const Expr* key_expr = nullptr;
};

// Accepts only one node element with at least one label and exactly one property that is not
// `_id`. It then returns the first label, in pattern order, on which that property is unique. For
// a pattern with labels A and B and property k, where only B has k unique, the result has label B
// and labels {A, B}.
std::optional<CorrelatedMergeTarget> correlated_merge_target(
    const std::vector<CreateElement>& pattern, const Schema& schema) {
  if (pattern.size() != 1 || pattern[0].tag() != CreateElement::Tag::Node) return std::nullopt;
  const auto& node = std::get<CreateElement::Node>(pattern[0].element);
  if (node.spread || node.properties.size() != 1 || node.properties[0].key == "_id" ||
      node.labels.empty())
    return std::nullopt;
  const std::string& key = node.properties[0].key;
  for (const std::string& label : node.labels) {
    bool unique = false;
    if (auto def = schema.labels.find(label); def != schema.labels.end())
      unique = label_property_is_unique(def->second, key);
    // Uniqueness may come from the property definition or from a constraint. A constraint over two
    // or more properties does not count, because one key value alone would not identify a node
    // under it.
    for (const Constraint& c : schema.constraints)
      unique = unique || (c.label == label && c.properties.size() == 1 && c.properties[0] == key);
    if (unique)
      return CorrelatedMergeTarget{label, node.alias, node.labels, key, &node.properties[0].value};
  }
  return std::nullopt;
}

// The state of one write execution. It borrows everything it is given, so the session, parameters,
// stats, footprint and delegated operators must outlive it.
class WriteRun {
 public:
  WriteRun(WriterSession& session, const Params& params, WriteStats& stats,
           const PlanFootprint& footprint, DelegatedOperators& delegated)
      : session_(session),
        params_(params),
        stats_(stats),
        footprint_(footprint),
        delegated_(delegated),
        cx_{session, params, stats} {}

  // With `want_rows` false an operator still does all its writes and may skip building output.
  // This is a permission and not a promise: seeks, expansions and delegated leaves return their
  // rows anyway, so an operator that passes false must ignore the result.
  QueryResult<Rows> exec(const LogicalPlan& plan, bool want_rows);

 private:
  QueryResult<Rows> delegate(const LogicalPlan& plan) {
    // The reads are built anew for each delegated subtree, after whatever ran before it, so that
    // the subtree sees the writes staged up to that moment.
    SnapshotQueryReads reads(session_.snapshot_with_staged());
    // `outer_` goes along so that an Argument inside the subtree can yield the row of the Apply
    // now running.
    return execute_operator(plan, reads, params_, outer_, footprint_, &delegated_);
  }
  QueryResult<Rows> node_by_id(const ops::NodeById& op);
  QueryResult<Rows> node_by_property_value(const ops::NodeByPropertyValue& op);
  QueryResult<Rows> node_by_property_tuple(const ops::NodeByPropertyTuple& op);
  QueryResult<Rows> expand(const ops::Expand& op);
  QueryResult<Rows> top_n(const ops::TopN& op, bool want_rows);
  QueryResult<Rows> unwind(const ops::Unwind& op, bool want_rows);
  QueryResult<Rows> apply(const ops::Apply& op, bool want_rows);
  QueryResult<Rows> merge(const ops::Merge& op, bool want_rows);
  QueryResult<Rows> per_row(const LogicalPlan& plan, bool want_rows);
  QueryResult<Correlated> correlated_set(const ops::Set& op);
  QueryResult<Correlated> correlated_merge(const ops::Merge& op,
                                           std::span<const SetOperation> trailing);

  WriterSession& session_;
  const Params& params_;
  WriteStats& stats_;
  const PlanFootprint& footprint_;
  DelegatedOperators& delegated_;
  WriteContext cx_;
  // The row an Argument stands for while the body of a CALL subquery runs
  // for it; null outside one.
  const Row* outer_ = nullptr;
};

QueryResult<Rows> WriteRun::exec(const LogicalPlan& plan, bool want_rows) {
  // exec calls itself for every nested input, unlike the read executor with its explicit stack.
  // The check turns a plan that is too deep into a query error before the native stack runs out.
  if (native_stack_left() < kStackReserve) return fail_runtime(std::string(kWritePlanTooDeep));
  switch (plan.tag()) {
    case PlanKind::NodeById:
      return node_by_id(plan.as<ops::NodeById>());
    case PlanKind::NodeByPropertyValue:
      return node_by_property_value(plan.as<ops::NodeByPropertyValue>());
    case PlanKind::NodeByPropertyTuple:
      return node_by_property_tuple(plan.as<ops::NodeByPropertyTuple>());
    case PlanKind::Expand:
      // An Expand whose input only reads can be run whole by the read executor. Over a writing
      // input, the input has to run here first.
      if (!plan.as<ops::Expand>().input->is_write_plan()) return delegate(plan);
      return expand(plan.as<ops::Expand>());
    case PlanKind::Apply:
      if (!plan.as<ops::Apply>().subquery->is_write_plan()) return delegate(plan);
      return apply(plan.as<ops::Apply>(), want_rows);
    case PlanKind::Create:
    case PlanKind::Set:
    case PlanKind::Remove:
    case PlanKind::Delete:
    case PlanKind::Foreach:
      return per_row(plan, want_rows);
    case PlanKind::Merge:
      return merge(plan.as<ops::Merge>(), want_rows);
    case PlanKind::Filter:
    case PlanKind::Project:
    case PlanKind::DiscardResult:
    case PlanKind::Aggregate:
    case PlanKind::TopN:
    case PlanKind::Distinct:
    case PlanKind::Union:
    case PlanKind::Unwind:
    case PlanKind::CrossProduct:
      // These kinds go on to the code after the switch, which first tests whether the subtree
      // writes at all.
      break;
    default:
      return delegate(plan);
  }
  // The relational arms. A subtree without a write reads the same through
  // the read executor, in one walk.
  if (!plan.is_write_plan()) {
    TRY_ASSIGN(Rows rows, delegate(plan));
    if (!want_rows) rows.clear();
    return rows;
  }
  switch (plan.tag()) {
    case PlanKind::Filter: {
      const auto& op = plan.as<ops::Filter>();
      TRY_ASSIGN(Rows input, exec(*op.input, true));
      Rows out;
      for (Row& row : input) {
        // The predicate is evaluated even when no rows are wanted, so an evaluation error still
        // fails the query. Only a boolean true keeps a row; null and values of other types drop
        // it.
        TRY_ASSIGN(RuntimeValue keep, eval(op.predicate, row, params_));
        if (want_rows && keep.is(RuntimeKind::Bool) && keep.as_bool())
          out.push_back(std::move(row));
      }
      return out;
    }
    case PlanKind::Project: {
      const auto& op = plan.as<ops::Project>();
      TRY_ASSIGN(Rows input, exec(*op.input, true));
      // The references point at the expressions inside the plan, so no expression is copied for
      // the projection.
      std::vector<ProjectionRef> items;
      for (const auto& it : op.items) items.push_back(ProjectionRef{it.alias, &it.expr});
      TRY_ASSIGN(Rows rows, project_row(input, items, !op.keep_input, params_));
      if (op.distinct) rows = group_rows_by_key(std::move(rows));
      if (!want_rows) rows.clear();
      return rows;
    }
    case PlanKind::DiscardResult:
      // This is where unwanted output starts: passing false lets a SET or MERGE below try its
      // correlated path.
      TRY(exec(*plan.as<ops::DiscardResult>().input, false));
      return Rows();
    case PlanKind::Aggregate: {
      const auto& op = plan.as<ops::Aggregate>();
      TRY_ASSIGN(Rows input, exec(*op.input, true));
      TRY_ASSIGN(Rows rows, aggregate_plan_rows(op, std::move(input), params_));
      if (!want_rows) rows.clear();
      return rows;
    }
    case PlanKind::TopN:
      return top_n(plan.as<ops::TopN>(), want_rows);
    case PlanKind::Distinct: {
      // Distinct evaluates no expression of its own, so `want_rows` can be passed down as it is.
      // Filter, Project and Aggregate must ask for their input rows in any case.
      TRY_ASSIGN(Rows input, exec(*plan.as<ops::Distinct>().input, want_rows));
      if (!want_rows) return Rows();
      return group_rows_by_key(std::move(input));
    }
    case PlanKind::Union: {
      const auto& op = plan.as<ops::Union>();
      // The left side runs to its end before the right side starts, so reads on the right see what
      // the left has staged. Swapping the two would change results.
      TRY_ASSIGN(Rows left, exec(*op.left, want_rows));
      TRY_ASSIGN(Rows right, exec(*op.right, want_rows));
      if (!want_rows) return Rows();
      for (Row& r : right) left.push_back(std::move(r));
      // Without ALL, duplicates are removed over both sides together, so a row that occurs once on
      // each side comes out once.
      if (!op.all) left = group_rows_by_key(std::move(left));
      return left;
    }
    case PlanKind::Unwind:
      return unwind(plan.as<ops::Unwind>(), want_rows);
    case PlanKind::CrossProduct: {
      const auto& op = plan.as<ops::CrossProduct>();
      TRY_ASSIGN(Rows left, exec(*op.left, want_rows));
      TRY_ASSIGN(Rows right, exec(*op.right, want_rows));
      if (!want_rows) return Rows();
      return cross_product_rows(std::move(left), std::move(right));
    }
    default:
      return delegate(plan);
  }
}

QueryResult<Rows> WriteRun::top_n(const ops::TopN& op, bool want_rows) {
  // Both bounds are resolved before the input runs, so a bad SKIP or LIMIT fails before this
  // subtree has staged a write.
  TRY_ASSIGN(uint64_t skip, resolve_skip_limit_parameter(op.skip.value, params_, "SKIP"));
  TRY_ASSIGN(uint64_t limit, resolve_skip_limit_parameter(op.limit.value, params_, "LIMIT"));
  // The input runs completely whatever the limit is: LIMIT cuts the rows returned, not the writes
  // below it.
  TRY_ASSIGN(Rows rows, exec(*op.input, true));
  if (!op.keys.empty()) {
    std::vector<SortKeySpec> keys;
    for (const auto& k : op.keys) keys.push_back(SortKeySpec{&k.expr, k.descending});
    TRY(sort_rows(rows, keys, params_));
  }
  Rows out;
  if (!want_rows || skip >= rows.size()) return out;
  // The reservation is capped at 64 rows because the limit is the query's own number and may be
  // far larger than the row count.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(limit, 64)));
  // Comparing `i - skip` with the limit avoids the sum skip + limit, which could overflow. With
  // skip 2, limit 3 and 10 rows, i takes the values 2, 3 and 4.
  for (uint64_t i = skip; i < rows.size() && i - skip < limit; ++i)
    out.push_back(std::move(rows[i]));
  return out;
}

QueryResult<Rows> WriteRun::unwind(const ops::Unwind& op, bool want_rows) {
  TRY_ASSIGN(Rows input, exec(*op.input, true));
  Rows out;
  RowsGrowth growth;
  for (Row& row : input) {
    TRY(check_query_interrupt());
    TRY_ASSIGN(RuntimeValue list, eval(op.list, row, params_));
    // A null list yields no rows, just as an empty list does.
    if (list.is_null()) continue;
    if (!list.is(RuntimeKind::List))
      return fail_runtime(fill(kWriteUnwindNotList, {list.type_name()}));
    // The skip comes after the type check, so a value that is not a list fails the query even when
    // nobody wants the rows.
    if (!want_rows) continue;
    for (RuntimeValue& element : list.as_list()) {
      out.push_back(Row::with(row, op.alias, std::move(element)));
      // The output can be much longer than the input, so its growth is noted after each row and
      // not once at the end.
      TRY(growth.note(out));
    }
  }
  return out;
}

QueryResult<Rows> WriteRun::apply(const ops::Apply& op, bool want_rows) {
  TRY_ASSIGN(Rows input, exec(*op.input, true));
  VariableSet nullable;
  // For OPTIONAL, these are the names that must appear as null when the body returns nothing.
  if (op.optional) nullable = plan_output_variables(*op.subquery);
  Rows out;
  // A body that is more than a chain of writes (CALL { WITH x CREATE ...
  // RETURN ... }) runs as a plan of its own for each row.
  const bool chain = is_write_chain(*op.subquery);
  for (Row& row : input) {
    TRY(check_query_interrupt());
    Rows sub;
    if (chain) {
      // OPTIONAL needs the body's rows even if the caller wants none, so the request is widened
      // here and in the other branch.
      TRY_ASSIGN(sub, run_write_subplan(*op.subquery, row, cx_, want_rows || op.optional));
    } else {
      const Row* saved = outer_;
      // The row must stay in place while the body runs, because exec and the subtrees it delegates
      // read it through this pointer.
      outer_ = &row;
      auto ran = exec(*op.subquery, want_rows || op.optional);
      // The former row is restored before the result is tested, so an error cannot leave `outer_`
      // pointing at this row. Saving it, and not just setting null, is what makes nested Apply
      // work.
      outer_ = saved;
      if (!ran) return std::unexpected(std::move(ran).error());
      sub = std::move(*ran);
    }
    if (!want_rows) continue;
    // One input row yields one output row per body row, so a body with three rows gives three, and
    // without OPTIONAL an empty body drops the input row.
    for (const Row& s : sub) out.push_back(Row::merged(row, s));
    if (!sub.empty() || !op.optional) continue;
    // Names the input row already binds keep their values; only the variables the body would have
    // added become null.
    for (const auto& name : nullable)
      if (row.find(name) == row.end()) row.insert_or_assign(name, RuntimeValue::null());
    out.push_back(std::move(row));
  }
  return out;
}

QueryResult<Rows> WriteRun::per_row(const LogicalPlan& plan, bool want_rows) {
  // The correlated paths produce no rows, so they are tried only when none are wanted. A
  // NotHandled answer falls through to the general loop below.
  if (!want_rows && plan.is<ops::Set>()) {
    const auto& set = plan.as<ops::Set>();
    TRY_ASSIGN(Correlated done, correlated_set(set));
    if (done == Correlated::Handled) return Rows();
    // A SET directly over a MERGE can be folded into the correlated merge, which applies the SET
    // items to each row as trailing items.
    if (set.input->is<ops::Merge>()) {
      TRY_ASSIGN(done, correlated_merge(set.input->as<ops::Merge>(), set.items));
      if (done == Correlated::Handled) return Rows();
    }
  }
  const LogicalPlan* input_plan = nullptr;
  switch (plan.tag()) {
    case PlanKind::Create:
      input_plan = plan.as<ops::Create>().input.get();
      break;
    case PlanKind::Set:
      input_plan = plan.as<ops::Set>().input.get();
      break;
    case PlanKind::Remove:
      input_plan = plan.as<ops::Remove>().input.get();
      break;
    case PlanKind::Delete:
      input_plan = plan.as<ops::Delete>().input.get();
      break;
    default:
      // exec sends only five kinds here, so what remains after the four cases above is Foreach.
      input_plan = plan.as<ops::Foreach>().input.get();
      break;
  }
  // The whole input is read before the first row is written, so the writes of this operator cannot
  // change which rows it receives.
  TRY_ASSIGN(Rows input, exec(*input_plan, true));
  Rows out;
  if (want_rows) out.reserve(input.size());
  for (Row& row : input) {
    if (!plan.is<ops::Foreach>()) TRY(check_query_interrupt());
    switch (plan.tag()) {
      case PlanKind::Create: {
        TRY_ASSIGN(Row r, execute_create(plan.as<ops::Create>().items, std::move(row), cx_));
        if (want_rows) out.push_back(std::move(r));
        break;
      }
      case PlanKind::Set: {
        TRY_ASSIGN(Row r, execute_set_clause(plan.as<ops::Set>().items, std::move(row), cx_));
        if (want_rows) out.push_back(std::move(r));
        break;
      }
      case PlanKind::Remove: {
        TRY_ASSIGN(Row r, execute_remove(plan.as<ops::Remove>().items, std::move(row), cx_));
        if (want_rows) out.push_back(std::move(r));
        break;
      }
      case PlanKind::Delete: {
        const auto& op = plan.as<ops::Delete>();
        // The row is lent and not moved, since it is passed on afterwards when rows are wanted.
        TRY(execute_delete(op.expressions, op.detach, row, cx_));
        if (want_rows) out.push_back(std::move(row));
        break;
      }
      default:
        TRY(execute_foreach(plan.as<ops::Foreach>(), row, cx_));
        if (want_rows) out.push_back(std::move(row));
        break;
    }
  }
  return out;
}

// ---- seeks and expansion over a writing input ----

QueryResult<Rows> WriteRun::node_by_id(const ops::NodeById& op) {
  TRY_ASSIGN(Rows input, exec(*op.input, true));
  // The snapshot is taken after the input has run; taken earlier, it would miss nodes that the
  // input staged.
  SnapshotQueryReads reads(session_.snapshot_with_staged());
  Rows out;
  out.reserve(input.size());
  for (Row& row : input) {
    TRY_ASSIGN(RuntimeValue v, eval(op.id, row, params_));
    // One value can stand for several ids, so a row may come out several times, once for each id
    // that is found.
    TRY_ASSIGN(std::vector<NodeId> ids, seek_node_ids(v, op.text_only, op.listed, op.id.span));
    for (const NodeId& id : ids) {
      auto found = op.label ? reads.lookup_node(*op.label, id) : reads.lookup_node_by_id(id);
      if (!found) return fail_storage(std::move(found).error());
      // An id without a node is no error; it simply yields no row.
      if (!*found) continue;
      // The input row is copied, because the next id in the list may need it again.
      Row r = row;
      r.insert_or_assign(op.alias, RuntimeValue::node(NodeValue::from_view(**found)));
      out.push_back(std::move(r));
    }
  }
  return out;
}

// Seeks in three steps: evaluate the value for every row, look all string values up in one batch,
// then walk the rows again and pair each with its answer. Values that are not strings are looked
// up one by one in the last step.
QueryResult<Rows> WriteRun::node_by_property_value(const ops::NodeByPropertyValue& op) {
  TRY_ASSIGN(Rows input, exec(*op.input, true));
  // True when this plan writes nodes or the session already holds staged ones. Unique lookups then
  // go through the session's constraint check instead of the plain batch read.
  const bool consult = footprint_.writes_nodes || session_.has_staged_node_writes();
  SnapshotQueryReads reads(session_.snapshot_with_staged());
  // Every row's value is evaluated once, here: the batch answers and the
  // per-row pass pair up through these values, never through a second
  // evaluation that could disagree with the first.
  std::vector<RuntimeValue> values;
  values.reserve(input.size());
  std::vector<std::string> strings;
  for (const Row& row : input) {
    TRY_ASSIGN(RuntimeValue v, eval(op.value, row, params_));
    if (v.is(RuntimeKind::String)) strings.push_back(v.as_string());
    values.push_back(std::move(v));
  }
  auto count_error = [&](size_t results) {
    return fail_runtime(fill(kBatchCount, {dec(uint64_t{results}), dec(uint64_t{strings.size()})}));
  };
  std::vector<std::vector<NodeView>> batch;
  const bool any_label = op.non_unique && op.label.empty();
  if (!strings.empty()) {
    if (!op.non_unique) {
      auto r = consult ? session_.check_unique_constraints_batch(op.label, op.property, strings)
                       : reads.batch_lookup_nodes_by_property(op.label, op.property, strings);
      if (!r) return fail_storage(std::move(r).error());
      if (r->size() != strings.size()) return count_error(r->size());
      // Every string gets an entry, empty when no node matched. Dropping the empty ones would
      // shift all later answers to the wrong rows.
      for (auto& n : *r) {
        batch.emplace_back();
        if (n) batch.back().push_back(std::move(*n));
      }
    } else {
      auto r = any_label
                   ? reads.batch_lookup_nodes_by_property_any_label(op.property, strings)
                   : reads.batch_lookup_nodes_by_property_multi(op.label, op.property, strings);
      if (!r) return fail_storage(std::move(r).error());
      // Only the any-label answer is counted here. In the labelled case a short answer is noticed
      // in the row loop, when the cursor reaches the end of the batch.
      if (any_label && r->size() != strings.size()) return count_error(r->size());
      for (auto& n : *r) {
        if (!n)
          return fail_runtime(std::string(any_label ? kBatchAlignment : kBatchMultiAlignment));
        batch.push_back(std::move(*n));
      }
    }
  }
  ManifestView manifest = session_.manifest();
  Rows out;
  out.reserve(input.size());
  // Moves only on string values. For the values "a", 5, "b" the batch holds two answers: row 0
  // takes the first, row 1 is looked up alone, and row 2 takes the second.
  size_t cursor = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    const RuntimeValue& v = values[i];
    std::vector<NodeView> found;
    if (v.is(RuntimeKind::String)) {
      if (cursor >= batch.size()) {
        return fail_runtime(
            std::string(op.non_unique && !any_label ? kBatchMultiAlignment : kBatchAlignment));
      }
      found = std::move(batch[cursor++]);
    } else if (!op.non_unique) {
      TRY_ASSIGN(auto n, lookup_unique_node(session_, *reads.snapshot(), manifest.manifest().schema,
                                            op.label, op.property, v, consult));
      if (n) found.push_back(std::move(*n));
    } else {
      // Null matches nothing, and neither does a value that has no stored form.
      if (v.is_null()) continue;
      auto stored = to_property_value(v);
      if (!stored) continue;
      auto r = reads.lookup_nodes_by_property(op.label, op.property, *stored);
      if (!r) return fail_storage(std::move(r).error());
      found = std::move(*r);
    }
    for (size_t k = 0; k < found.size(); ++k) {
      // The last match takes the input row by move and the earlier ones copy it. With three
      // matches, k = 0 and 1 copy and k = 2 moves; moving sooner would leave nothing for the rest.
      Row row = k + 1 == found.size() ? std::move(input[i]) : input[i];
      row.insert_or_assign(op.alias, RuntimeValue::node(NodeValue::from_view(found[k])));
      out.push_back(std::move(row));
    }
  }
  return out;
}

QueryResult<Rows> WriteRun::node_by_property_tuple(const ops::NodeByPropertyTuple& op) {
  TRY_ASSIGN(Rows input, exec(*op.input, true));
  SnapshotQueryReads reads(session_.snapshot_with_staged());
  Rows out;
  for (const Row& row : input) {
    std::vector<Value> values;
    bool storable = true;
    for (const Expr& e : op.values) {
      TRY_ASSIGN(RuntimeValue v, eval(e, row, params_));
      auto stored = to_property_value(v);
      // The loop goes on after a value that cannot be stored, so the remaining expressions are
      // still evaluated and their errors still reported. The shortened list is never used, as the
      // row is skipped below.
      if (!stored)
        storable = false;
      else
        values.push_back(std::move(*stored));
    }
    if (!storable) continue;
    auto nodes = reads.indexed_node_ids_by_property_tuple(op.label, op.properties, values);
    if (!nodes) return fail_storage(std::move(nodes).error());
    for (const NodeView& n : *nodes)
      out.push_back(Row::with(row, op.alias, RuntimeValue::node(NodeValue::from_view(n))));
  }
  return out;
}

QueryResult<Rows> WriteRun::expand(const ops::Expand& op) {
  TRY_ASSIGN(Rows input, exec(*op.input, true));
  SnapshotQueryReads reads(session_.snapshot_with_staged());
  // The range is resolved once and holds for all rows. The expansion itself is left to the
  // delegated operators, which get the rows already computed and a view of the staged writes.
  TRY_ASSIGN(auto length, resolve_var_length_range(op.length, params_));
  return delegated_.expand(op, std::move(input), walker::expand_args(op, length, footprint_), reads,
                           params_);
}

// ---- MERGE ----

QueryResult<Rows> WriteRun::merge(const ops::Merge& op, bool want_rows) {
  // Tries the correlated path first, with no trailing items. The general path then prepares in one
  // of two ways: single nodes under a uniqueness rule load the existing holders ahead, and other
  // patterns may get a relationship batch.
  if (!want_rows) {
    TRY_ASSIGN(Correlated done, correlated_merge(op, {}));
    if (done == Correlated::Handled) return Rows();
  }
  TRY_ASSIGN(Rows input, exec(*op.input, true));
  Rows out;
  if (want_rows) out.reserve(std::max<size_t>(1, input.size()));
  auto emit = [&](Rows rows) {
    if (want_rows)
      for (Row& r : rows) out.push_back(std::move(r));
  };

  // The span is optional so that it can be ended by hand once preparation is over, before the rows
  // run.
  std::optional<ProfileSpan> span(std::in_place, "writer::prepare_single_node_merge_batch");
  ManifestView manifest = session_.manifest();
  const Schema& schema = manifest.manifest().schema;
  bool node_batch = false;
  // Preparing ahead pays only if a unique key can find the nodes. One constraint or unique
  // property on any label of the pattern is enough to choose it.
  if (op.items.size() == 1 && op.items[0].tag() == CreateElement::Tag::Node && !input.empty()) {
    for (const std::string& label : std::get<CreateElement::Node>(op.items[0].element).labels) {
      for (const Constraint& c : schema.constraints) node_batch = node_batch || c.label == label;
      if (auto def = schema.labels.find(label); def != schema.labels.end())
        for (const PropertyDef& p : def->second.properties) node_batch = node_batch || p.unique;
    }
  }
  if (node_batch) {
    const auto& el = std::get<CreateElement::Node>(op.items[0].element);
    std::vector<EvaluatedProperties> entries;
    entries.reserve(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
      if (i % 1024 == 0) TRY(check_query_interrupt());
      // The pattern's properties are evaluated for all rows before any row merges, and each row is
      // later given its own entry by the same index.
      TRY_ASSIGN(EvaluatedProperties e,
                 evaluate_node_pattern_properties(el.properties, el.spread, input[i], params_,
                                                  std::nullopt));
      entries.push_back(std::move(e));
    }
    // Existing nodes by id, loaded ahead and shared by every row of this MERGE.
    NodeOverlay overlay;
    // Key strings are grouped by label and property, so each pair costs one lookup. A thousand
    // rows with the same unique property make one call with a thousand strings.
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> groups;
    for (const EvaluatedProperties& e : entries) {
      if (auto key = first_single_string_unique_key(schema, el.labels, e.stored)) {
        auto& [label, property, value] = *key;
        groups[{label, property}].push_back(value);
      }
    }
    for (const auto& [group, strings] : groups) {
      auto found = session_.check_unique_constraints_batch(group.first, group.second, strings);
      if (!found) return fail_storage(std::move(found).error());
      for (const auto& n : *found)
        if (n) overlay.insert_or_assign(n->id, NodeValue::from_view(*n));
    }
    std::vector<NodeId> missing;
    std::set<NodeId> seen;
    for (const EvaluatedProperties& e : entries) {
      // The batch above covers a single string key per row. This pass asks for the holders of a
      // row's unique keys and collects those not loaded yet.
      TRY_ASSIGN(auto holders, find_unique_key_holders(session_, schema, el.labels, e.stored));
      if (!holders) continue;
      for (const NodeId& id : holders->second)
        if (seen.insert(id).second && !overlay.count(id)) missing.push_back(id);
    }
    if (!missing.empty()) {
      auto found = session_.snapshot_with_staged()->batch_lookup_nodes("", missing);
      if (!found) return fail_storage(std::move(found).error());
      // Answers are paired with ids by position, so a different count would attach nodes to the
      // wrong ids.
      if (found->size() != missing.size()) {
        return fail_runtime(
            fill(kMergeHydration, {dec(uint64_t{found->size()}), dec(uint64_t{missing.size()})}));
      }
      for (size_t i = 0; i < missing.size(); ++i)
        if ((*found)[i]) overlay.insert_or_assign(missing[i], NodeValue::from_view(*(*found)[i]));
    }
    span.reset();
    for (size_t i = 0; i < input.size(); ++i) {
      TRY(check_query_interrupt());
      TRY_ASSIGN(Rows rows, execute_merge_row(op, std::move(input[i]), cx_, &entries[i], nullptr,
                                              &overlay, nullptr));
      emit(std::move(rows));
    }
    return out;
  }
  span.reset();
  // The result may be empty, in which case each row merges without prepared data. Otherwise
  // `first` has one entry per input row and `second` is shared by all rows.
  TRY_ASSIGN(auto batch, prepare_bound_relationship_merge_batch(op.items, input, session_));
  for (size_t i = 0; i < input.size(); ++i) {
    TRY(check_query_interrupt());
    if (batch) {
      TRY_ASSIGN(Rows rows, execute_merge_row(op, std::move(input[i]), cx_, nullptr,
                                              &batch->first[i], nullptr, &batch->second));
      emit(std::move(rows));
    } else {
      TRY_ASSIGN(Rows rows, execute_merge_row(op, std::move(input[i]), cx_, nullptr, nullptr,
                                              nullptr, nullptr));
      emit(std::move(rows));
    }
  }
  return out;
}

// ---- correlated writes ----

QueryResult<Correlated> WriteRun::correlated_set(const ops::Set& op) {
  if (!op.input->is<ops::NodeByPropertyValue>()) return Correlated::NotHandled;
  const auto& seek = op.input->as<ops::NodeByPropertyValue>();
  if (seek.non_unique) return Correlated::NotHandled;
  const ops::Unwind* unwind = nullptr;
  const RuntimeValue::List* list = unwound_parameter(*seek.input, params_, &unwind);
  if (!list || !is_unwind_field_access(seek.value, unwind->alias)) return Correlated::NotHandled;
  // The batch lookups below read the plain snapshot, which does not include staged writes, so the
  // path starts only when no node write is staged.
  if (session_.has_staged_node_writes()) return Correlated::NotHandled;
  if (op.items.empty() || !items_correlatable(op.items, seek.alias, seek.property))
    return Correlated::NotHandled;

  std::vector<std::optional<std::string>> keys;
  keys.reserve(list->size());
  for (const RuntimeValue& element : *list) {
    Row row;
    row.insert_or_assign(unwind->alias, element);
    TRY_ASSIGN(RuntimeValue key, eval(seek.value, row, params_));
    // A flag kept as a maximum. It becomes 1 as soon as a key has been evaluated, even if a later
    // key sends the query to the general path.
    stats_.correlated_used = std::max<uint64_t>(stats_.correlated_used, 1);
    if (key.is(RuntimeKind::String)) {
      keys.emplace_back(std::move(key.as_string()));
    } else if (key.is_null()) {
      // A null key holds its place as an empty entry, so that `keys` and the list keep the same
      // indexes. It matches nothing.
      keys.emplace_back();
    } else {
      return Correlated::NotHandled;
    }
  }
  const uint64_t chunk = correlated_write_chunk_rows();
  stats_.correlated_max_chunk_rows = std::max(stats_.correlated_max_chunk_rows, chunk);
  // Maps a key to the node that a row of this run has staged for it. The snapshot answers do not
  // show such writes, so later chunks look here as well.
  std::unordered_map<std::string, NodeId> local;
  // With 300 keys and chunks of 128, the ranges are 0 to 128, 128 to 256 and 256 to 300.
  for (size_t begin = 0; begin < keys.size(); begin += chunk) {
    const size_t end = std::min<size_t>(keys.size(), begin + chunk);
    TRY(check_query_interrupt());
    std::vector<std::string> values;
    for (size_t i = begin; i < end; ++i)
      if (keys[i]) values.push_back(*keys[i]);
    std::vector<std::optional<NodeView>> results;
    if (!values.empty()) {
      stats_.correlated_lookups += 1;
      auto r =
          session_.snapshot()->batch_lookup_nodes_by_property(seek.label, seek.property, values);
      if (!r) return fail_storage(std::move(r).error());
      if (r->size() != values.size()) {
        return fail_runtime(
            fill(kBatchCount, {dec(uint64_t{r->size()}), dec(uint64_t{values.size()})}));
      }
      results = std::move(*r);
    }
    std::vector<std::optional<NodeView>> nodes(end - begin);
    size_t cursor = 0;
    uint64_t matches = 0;
    for (size_t i = begin; i < end; ++i) {
      if (!keys[i]) continue;
      if (cursor >= results.size()) return fail_runtime(std::string(kBatchAlignment));
      std::optional<NodeView> node = std::move(results[cursor++]);
      // The snapshot's answer is taken first even if the key is known here, because the cursor
      // must move once per key that is not null. The staged version then replaces it.
      if (auto hit = local.find(*keys[i]); hit != local.end()) {
        stats_.correlated_overlay_hits += 1;
        auto staged = session_.staged_node(hit->second);
        if (!staged) return fail_storage(std::move(staged).error());
        if (staged->state == WriterSession::StagedState::Absent)
          return fail_runtime(std::string(kCorrelatedSetLost));
        node.reset();
        // Any other staged state leaves the node empty, so the row is skipped as having no match.
        if (staged->state == WriterSession::StagedState::Upsert) node = std::move(staged->node);
      }
      if (node) ++matches;
      nodes[i - begin] = std::move(node);
    }
    if (cursor != results.size()) return fail_runtime(std::string(kBatchExtra));
    stats_.correlated_max_matches = std::max(stats_.correlated_max_matches, matches);
    for (size_t i = begin; i < end; ++i) {
      TRY(check_query_interrupt());
      if (!nodes[i - begin]) continue;
      const NodeId id = nodes[i - begin]->id;
      Row row;
      // Since the UNWIND runs over Empty, the element and the found node are all that the row
      // holds.
      row.insert_or_assign(unwind->alias, (*list)[i]);
      row.insert_or_assign(seek.alias, RuntimeValue::node(NodeValue::from_view(*nodes[i - begin])));
      TRY(execute_set_clause(op.items, std::move(row), cx_));
      // The node is remembered only if the SET really staged something; otherwise the snapshot's
      // answer still holds.
      if (session_.staged_node_state(id) != WriterSession::StagedState::Absent)
        local.insert_or_assign(*keys[i], id);
    }
  }
  return Correlated::Handled;
}

// Does for MERGE what correlated_set does for SET, with `trailing` as the items of a SET directly
// above. Unlike there, staged nodes are looked for at each row's turn, so a key repeated inside a
// chunk finds the node its first row created.
QueryResult<Correlated> WriteRun::correlated_merge(const ops::Merge& op,
                                                   std::span<const SetOperation> trailing) {
  const ops::Unwind* unwind = nullptr;
  if (!op.input->is<ops::Unwind>()) return Correlated::NotHandled;
  if (session_.has_staged_node_writes()) return Correlated::NotHandled;
  const RuntimeValue::List* list = unwound_parameter(*op.input, params_, &unwind);
  if (!list) return Correlated::NotHandled;
  ManifestView manifest = session_.manifest();
  auto target = correlated_merge_target(op.items, manifest.manifest().schema);
  if (!target || !is_unwind_field_access(*target->key_expr, unwind->alias))
    return Correlated::NotHandled;
  if (!items_correlatable(op.on_match, target->variable, target->key) ||
      !items_correlatable(op.on_create, target->variable, target->key) ||
      !items_correlatable(trailing, target->variable, target->key))
    return Correlated::NotHandled;

  std::vector<std::string> keys;
  keys.reserve(list->size());
  for (const RuntimeValue& element : *list) {
    Row row;
    row.insert_or_assign(unwind->alias, element);
    TRY_ASSIGN(RuntimeValue key, eval(*target->key_expr, row, params_));
    stats_.correlated_used = std::max<uint64_t>(stats_.correlated_used, 1);
    // Every key must be a string. Even null goes to the general path, where for SET it would just
    // be skipped.
    if (!key.is(RuntimeKind::String)) return Correlated::NotHandled;
    keys.push_back(std::move(key.as_string()));
  }
  const uint64_t chunk = correlated_write_chunk_rows();
  stats_.correlated_max_chunk_rows = std::max(stats_.correlated_max_chunk_rows, chunk);
  std::unordered_map<std::string, NodeId> local;
  for (size_t begin = 0; begin < keys.size(); begin += chunk) {
    const size_t end = std::min<size_t>(keys.size(), begin + chunk);
    TRY(check_query_interrupt());
    std::vector<bool> mask(end - begin);
    std::vector<std::string> values;
    for (size_t i = begin; i < end; ++i) {
      // Keys staged by earlier chunks need no lookup. The mask is kept because `local` grows while
      // the rows run, and the cursor must follow what was asked, not what is known by then.
      mask[i - begin] = !local.count(keys[i]);
      if (mask[i - begin]) values.push_back(keys[i]);
    }
    std::vector<std::optional<NodeView>> results;
    if (!values.empty()) {
      stats_.correlated_lookups += 1;
      auto r =
          session_.snapshot()->batch_lookup_nodes_by_property(target->label, target->key, values);
      if (!r) return fail_storage(std::move(r).error());
      results = std::move(*r);
      // The answers prime the claims of the key's constraint, so that the
      // rows' own unique checks are answered in memory.
      std::vector<std::pair<std::string, std::optional<NodeId>>> answers;
      // The smaller of the two sizes keeps the pairs in range, as the counts are compared only
      // further down.
      for (size_t i = 0; i < std::min(values.size(), results.size()); ++i)
        answers.emplace_back(values[i],
                             results[i] ? std::optional<NodeId>(results[i]->id) : std::nullopt);
      auto primed = session_.unique_index()->record_lookup_answers(
          target->label, target->key, answers, session_.has_staged_node_writes());
      if (!primed) return fail_storage(std::move(primed).error());
      if (results.size() != values.size()) {
        return fail_runtime(
            fill(kMergeBatchCount, {dec(uint64_t{results.size()}), dec(uint64_t{values.size()})}));
      }
    }
    uint64_t matches = 0;
    for (const auto& r : results) matches += r.has_value();
    stats_.correlated_max_matches = std::max(stats_.correlated_max_matches, matches);
    size_t cursor = 0;
    for (size_t i = begin; i < end; ++i) {
      TRY(check_query_interrupt());
      std::optional<NodeView> candidate;
      if (mask[i - begin]) {
        if (cursor >= results.size()) return fail_runtime(std::string(kMergeBatchAlignment));
        candidate = std::move(results[cursor++]);
      }
      // Take a new key "a" twice in one chunk. Both lookups find nothing and row 0 creates the
      // node. Row 1 uses up its empty answer, then finds "a" here and goes on with the staged
      // node, so it matches instead of creating a second one.
      if (auto hit = local.find(keys[i]); hit != local.end()) {
        stats_.correlated_overlay_hits += 1;
        auto staged = session_.staged_node(hit->second);
        if (!staged) return fail_storage(std::move(staged).error());
        if (staged->state == WriterSession::StagedState::Absent)
          return fail_runtime(std::string(kCorrelatedMergeLost));
        candidate.reset();
        if (staged->state == WriterSession::StagedState::Upsert)
          candidate = std::move(staged->node);
      }
      stats_.correlated_used = std::max<uint64_t>(stats_.correlated_used, 1);
      Row row;
      row.insert_or_assign(unwind->alias, (*list)[i]);
      bool matched = false;
      if (candidate) {
        NodeValue node = NodeValue::from_view(*candidate);
        // The lookup used one label only, so the others are tested here. For a pattern with labels
        // A and B, a node found through A that lacks B is no match, and the row goes on to the
        // creation.
        bool labelled = true;
        for (const std::string& l : target->labels)
          labelled =
              labelled && std::find(node.labels.begin(), node.labels.end(), l) != node.labels.end();
        const RuntimeMap key_map{{target->key, RuntimeValue::string(keys[i])}};
        if (labelled && properties_match(key_map, node.properties)) {
          matched = true;
          row.insert_or_assign(target->variable, RuntimeValue::node(std::move(node)));
          TRY_ASSIGN(row, execute_set_clause(op.on_match, std::move(row), cx_));
        }
      }
      if (!matched) {
        // The key was evaluated once above; the creation takes that value.
        EvaluatedProperties prepared;
        prepared.stored.emplace(target->key, Value::str(keys[i]));
        prepared.values.insert_or_assign(target->key, RuntimeValue::string(keys[i]));
        TRY_ASSIGN(row, execute_create(op.items, std::move(row), cx_, &prepared));
        TRY_ASSIGN(row, execute_set_clause(op.on_create, std::move(row), cx_));
      }
      // Runs after ON MATCH or ON CREATE, as the SET stands above the MERGE in the plan. An empty
      // span applies no items.
      TRY_ASSIGN(row, execute_set_clause(trailing, std::move(row), cx_));
      // The node id is needed for `local`, so the variable must still be bound to a node after all
      // the SET items.
      auto bound = row.find(target->variable);
      if (bound == row.end() || !bound->second.is(RuntimeKind::Node))
        return fail_runtime(fill(kCorrelatedMergeUnbound, {target->variable}));
      const NodeId id = bound->second.as_node().id;
      if (session_.staged_node_state(id) != WriterSession::StagedState::Absent)
        local.insert_or_assign(keys[i], id);
    }
    if (cursor != results.size()) return fail_runtime(std::string(kMergeBatchExtra));
  }
  return Correlated::Handled;
}

}  // namespace

// Entry point for a plan with writes. It stages them in the session and does not commit. A null
// `delegated` selects the default operators, held by `fallback` for the length of the call.
QueryResult<Rows> execute_write(const LogicalPlan& plan, WriterSession& session,
                                const Params& params, WriteStats& stats,
                                const PlanFootprint& footprint, bool want_rows,
                                DelegatedOperators* delegated) {
  DelegatedOperators fallback;
  // Pattern predicates evaluated by the write run see the writes staged so far.
  SnapshotPatternExistence existence(
      [&session] { return std::make_shared<SnapshotQueryReads>(session.snapshot_with_staged()); },
      params, delegated);
  // Declared after `existence`, which it points to, so it is destroyed first.
  ScopedPatternExistence answers(&existence);
  // The write operators' rows count against the budget as the reads' do.
  QueryMemoryScope memory;
  WriteRun run(session, params, stats, footprint, delegated ? *delegated : fallback);
  // Allocation failures anywhere in the run become an ordinary query error. Containers throw
  // length_error when asked for more than their maximum size, so both exceptions get the same
  // message.
  try {
    return run.exec(plan, want_rows);
  } catch (const std::bad_alloc&) {
    return fail_runtime(std::string(kWalkerOutOfMemory));
  } catch (const std::length_error&) {
    return fail_runtime(std::string(kWalkerOutOfMemory));
  }
}

StorageResult<std::optional<CommitReceipt>> run_write_with_query_limits(const QueryLimits& limits,
                                                                        WriterSession& session) {
  // Only the commit runs under the limits here; the plan must have been executed on this session
  // before.
  return run_with_query_limits(limits, [&] { return session.commit_batch(); });
}

// Reads the chunk size from the environment and always returns 1 to 1024. "+64" gives 64 and
// "5000" is cut to 1024, while an unset value, "0", "12x" or a number too big for 64 bits gives
// the default of 128.
uint64_t correlated_write_chunk_rows(const Env& env) {
  constexpr uint64_t kDefault = 128, kMax = 1024;
  std::optional<std::string> text = env.get(kEnvCorrelatedWriteChunkRows);
  if (!text || !Env::is_utf8(*text)) return kDefault;
  std::string_view digits = *text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefault;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefault;
    if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value))
      return kDefault;
  }
  // Zero must not get through: the chunk loops advance by this value and would never end.
  if (value == 0) return kDefault;
  return std::min(value, kMax);
}

}  // namespace tavrin
