/*
 * Runs a projection over one plain hop and collects the result directly in columns. run_hop_table
 * checks the plan's shape and hop_items works out where each item's value comes from; if either
 * declines, an empty optional is returned before anything has run. Otherwise the hop's input is
 * executed to rows, and the expansion hands each input row with its matches to HopColumns::add,
 * which appends one cell per item and match. HopColumns::finish then turns the builders into a
 * ResultTable. Memory is charged as the columns grow, and a projection error is held back until
 * finish.
 */
#include "query/columnar/hop_table.h"

#include <new>
#include <stdexcept>

#include "core/env_switch.h"
#include "query/columnar/batch_path.h"
#include "query/exec/expand.h"
#include "query/exec/expr.h"
#include "query/exec/query_memory.h"
#include "query/exec/walker.h"
#include "query/plan/variables.h"
#include "storage/query_limits.h"

namespace tavrin::columnar {

namespace {

ForcibleSwitch hop_table_switch{kEnvHopTable};

// Where an item's value comes from.
enum class Source : uint8_t {
  Input,      // the input row: read once per input row
  Target,     // the target node
  TargetKey,  // one property of the target
  Rel,        // the relationship
  RelKey,     // one property of the relationship
};

// `expr` points into the plan, which must outlive the item. It is evaluated only for Input items;
// `key` is read only for TargetKey and RelKey.
struct HopItem {
  Source source = Source::Input;
  const Expr* expr = nullptr;
  std::string key;
};

bool names(const Expr& e, const std::string& name) {
  return e.is<Variable>() && e.as<Variable>().name.name == name;
}

// The items' sources; nullopt when one reads the match in another way.
std::optional<std::vector<HopItem>> hop_items(const ops::Project& p, const ops::Expand& e) {
  // Lowering gives every item a name of its own: one column each.
  std::vector<HopItem> items;
  for (const auto& it : p.items) {
    HopItem item;
    item.expr = &it.expr;
    const VariableSet vars = expr_variables(it.expr);
    const bool reads_target = vars.count(e.target) != 0;
    const bool reads_rel = e.rel && vars.count(*e.rel) != 0;
    // An item that touches neither the target nor the relationship keeps the default source Input,
    // however complex its expression is.
    if (!reads_target && !reads_rel) {
      items.push_back(std::move(item));
      continue;
    }
    // `base` moves inward only for a property access: with target n, the item n.x has base n and
    // becomes TargetKey, while plain n becomes Target. For n.x.y the base is n.x, which is not a
    // variable, and n.x + 1 is no property access at all, so both end in nullopt.
    const Expr* base = &it.expr;
    if (it.expr.tag() == ExprTag::Property) {
      const auto& access = *it.expr.as<Box<PropertyAccess>>();
      base = &access.base;
      item.key = access.key.name;
    }
    const bool keyed = base != &it.expr;
    if (names(*base, e.target)) {
      item.source = keyed ? Source::TargetKey : Source::Target;
    } else if (e.rel && names(*base, *e.rel)) {
      // A relationship's `_id` text is left to the evaluator.
      if (keyed && item.key == "_id") return std::nullopt;
      item.source = keyed ? Source::RelKey : Source::Rel;
    } else {
      return std::nullopt;
    }
    items.push_back(std::move(item));
  }
  return items;
}

// `node.key` as the evaluator reads it (null for a null target).
RuntimeValue target_property(const RuntimeValue* target, const std::string& key) {
  if (target == nullptr || !target->is(RuntimeKind::Node)) return RuntimeValue::null();
  const NodeValue& n = target->as_node();
  // Answered from the node's id before the map is searched, so a stored property named `_id` is
  // not consulted.
  if (key == "_id") return RuntimeValue::string(n.id.to_string());
  auto it = n.properties.find(key);
  return it == n.properties.end() ? RuntimeValue::null() : it->second;
}

RuntimeValue rel_property(const EdgeRow* edge, const std::string& key) {
  if (edge == nullptr) return RuntimeValue::null();
  auto it = edge->properties.find(key);
  return it == edge->properties.end() ? RuntimeValue::null()
                                      : RuntimeValue::from_property(it->second);
}

// Appends each input row's matches to the columns. A projection error is
// kept, not returned, so that an error the expansion meets later wins as
// it does on the row path, where the expansion runs to its end first.
class HopColumns {
 public:
  HopColumns(const ops::Project& project, std::vector<HopItem> items, const Params& params)
      : project_(project), items_(std::move(items)), params_(params), builders_(items_.size()) {}

  QueryResult<void> add(const Row& input, std::span<const walker::HopMatch> matches) {
    if (error_) return {};
    // The input's values, once for all its matches, in item order as the
    // row path meets them.
    inputs_.resize(items_.size());
    for (size_t j = 0; j < items_.size(); ++j) {
      if (items_[j].source != Source::Input) continue;
      auto v = evaluate(*items_[j].expr, input, params_);
      if (!v) {
        // Found before any match of this row is appended, so the columns keep equal lengths. Later
        // calls return at once while the expansion runs on.
        error_ = QueryError::from_eval(std::move(v).error());
        return {};
      }
      inputs_[j] = std::move(*v);
    }
    for (const walker::HopMatch& m : matches) {
      for (size_t j = 0; j < items_.size(); ++j) {
        if (!builders_[j].append(value(j, m))) return out_of_memory();
      }
    }
    // Counted apart from the builders, so the count does not depend on there being any item.
    rows_ += matches.size();
    // The builders are summed once at least kBatchRows new rows have come in, not on each call;
    // finish() charges the remainder.
    if (rows_ - charged_rows_ >= kBatchRows) TRY(charge());
    return {};
  }

  QueryResult<ResultTable> finish() {
    // Charged before the kept error is looked at, so a budget failure here wins over a projection
    // error.
    TRY(charge());
    if (error_) return std::unexpected(std::move(*error_));
    ResultTable out;
    out.rows = rows_;
    for (size_t j = 0; j < items_.size(); ++j) {
      auto column = builders_[j].finish();
      if (!column) return out_of_memory();
      // `items_` has one entry per projected item in the same order, so j is the same column in
      // both.
      out.names.push_back(project_.items[j].alias);
      out.columns.push_back(std::move(*column));
    }
    return out;
  }

 private:
  RuntimeValue value(size_t j, const walker::HopMatch& m) const {
    const HopItem& item = items_[j];
    switch (item.source) {
      case Source::Input:
        // Copied, not moved out, because the next match of the same input row reads it again.
        return inputs_[j];
      case Source::Target:
        return m.target ? *m.target : RuntimeValue::null();
      case Source::TargetKey:
        return target_property(m.target, item.key);
      case Source::Rel:
        return m.edge ? RuntimeValue::rel(rel_value_from_row(*m.edge)) : RuntimeValue::null();
      case Source::RelKey:
        return rel_property(m.edge, item.key);
    }
    return RuntimeValue::null();
  }

  // The columns' growth charged to the query's budget.
  QueryResult<void> charge() {
    uint64_t bytes = 0;
    for (const auto& b : builders_) bytes += b.bytes();
    charged_rows_ = rows_;
    // Only growth past the largest total so far is charged: after 1000 bytes, a total of 1500
    // charges 500 more, and a total of 900 charges nothing.
    if (bytes <= charged_bytes_) return {};
    const uint64_t more = bytes - charged_bytes_;
    charged_bytes_ = bytes;
    return charge_.charge(more);
  }

  static std::unexpected<QueryError> out_of_memory() {
    return std::unexpected(QueryError::runtime(std::string(kWalkerOutOfMemory)));
  }

  const ops::Project& project_;
  std::vector<HopItem> items_;
  const Params& params_;
  std::vector<ResultColumnBuilder> builders_;
  std::vector<RuntimeValue> inputs_;
  std::optional<QueryError> error_;
  uint64_t rows_ = 0;
  uint64_t charged_rows_ = 0;
  uint64_t charged_bytes_ = 0;
  QueryMemoryCharge charge_;
};

}  // namespace

bool hop_table_enabled() { return hop_table_switch.on(); }

void set_hop_table_enabled(std::optional<bool> on) { hop_table_switch.force(on); }

QueryResult<std::optional<ResultTable>> run_hop_table(const LogicalPlan& plan, SnapshotReads& reads,
                                                      const Params& params,
                                                      const PlanFootprint& footprint) {
  using Out = std::optional<ResultTable>;
  if (!hop_table_enabled() || current_row_cap() || !plan.is<ops::Project>()) return Out();
  const auto& project = plan.as<ops::Project>();
  if (project.distinct || project.keep_input || !project.input->is<ops::Expand>()) return Out();
  const auto& expand = project.input->as<ops::Expand>();
  if (expand.length) return Out();
  const walker::ExpandArgs args = walker::expand_args(expand, std::nullopt, footprint);
  if (!walker::plain_single_hop(args)) return Out();
  std::optional<std::vector<HopItem>> items = hop_items(project, expand);
  // The last point where the plan can be declined. From here on the input runs, so a failure is
  // returned as an error and not as an empty optional.
  if (!items) return Out();
  try {
    BatchOperators batch;
    TRY_ASSIGN(Rows input,
               execute_operator(*expand.input, reads, params, nullptr, footprint, &batch));
    HopColumns columns(project, std::move(*items), params);
    TRY(walker::execute_hop_into(args, std::move(input), reads,
                                 [&](const Row& row, std::span<const walker::HopMatch> matches) {
                                   return columns.add(row, matches);
                                 }));
    TRY_ASSIGN(ResultTable table, columns.finish());
    return Out(std::move(table));
  } catch (const std::bad_alloc&) {
    return std::unexpected(QueryError::runtime(std::string(kWalkerOutOfMemory)));
  } catch (const std::length_error&) {
    // A container asked to grow past its maximum size throws this instead of bad_alloc; both are
    // reported as the same error.
    return std::unexpected(QueryError::runtime(std::string(kWalkerOutOfMemory)));
  }
}

}  // namespace tavrin::columnar
