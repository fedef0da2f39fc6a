/*
 * Decides whether a plan can run over column batches and, if so, builds the expressions it would
 * run with. The match walks from the top operator down through its Filters to a NodeScan, then
 * passes copies of all their expressions through one Rewriter, which gathers the property names as
 * it goes. Any mismatch gives nullopt and leaves the plan unchanged. The chain returned points
 * into the plan, so the plan must outlive it.
 */
#include "query/columnar/scan_chain.h"

#include <algorithm>
#include <set>

#include "query/exec/aggregate.h"
#include "query/exec/expr.h"
#include "query/parser/ast_walk.h"

namespace tavrin::columnar {

namespace {

// Native stack a rewrite step keeps free; deeper trees stay on the row path.
constexpr uint64_t kRewriteStackReserve = uint64_t{64} << 10;

class Rewriter {
 public:
  explicit Rewriter(std::string_view alias) : alias_(alias) {}

  // Rewrites `e` in place; false when it reads the node otherwise than by a
  // property, or holds a form the batch path does not take.
  bool rewrite(Expr& e) {
    if (native_stack_left() < kRewriteStackReserve) return false;
    switch (e.tag()) {
      case ExprTag::Variable:
        // The scanned node itself, or a name the scan does not bind.
        return false;
      case ExprTag::Property: {
        auto& p = *e.as<Box<PropertyAccess>>();
        if (p.base.is<Variable>() && p.base.as<Variable>().name.name == alias_) {
          if (p.key.name == "_id") return false;
          // Copied out first, since p lives inside `e` and the assignment to `e` below destroys
          // it.
          const std::string key = p.key.name;
          const Span span = p.key.span;
          keys_.insert(key);
          e = Expr(Variable{Identifier{column_binding(key), span, false}}, e.span);
          return true;
        }
        // For `n.a.b` the outer access stops here; the child walk then turns its base `n.a` into
        // the binding of `a`, and `.b` reads from that value.
        break;
      }
      case ExprTag::PatternPredicate:
      case ExprTag::ExistsSubquery:
      case ExprTag::ListComprehension:
      case ExprTag::PatternComprehension:
      case ExprTag::Quantifier:
      case ExprTag::Reduce:
        return false;
      default:
        break;
    }
    bool ok = true;
    // The callback returns nothing, so `ok` makes it skip the remaining children after a failure.
    // `e` may then be partly rewritten, which is why callers pass copies and drop them.
    for_each_child_expr(e, [&](Expr& child) {
      if (ok) ok = rewrite(child);
    });
    return ok;
  }

  std::vector<std::string> keys() const { return {keys_.begin(), keys_.end()}; }

 private:
  std::string_view alias_;
  std::set<std::string, std::less<>> keys_;
};

}  // namespace

std::string column_binding(std::string_view key) {
  std::string out("\x01");
  out += key;
  return out;
}

std::optional<ScanChain> match_scan_chain(const LogicalPlan& top) {
  ScanChain chain;
  const LogicalPlan* below = nullptr;
  if (top.is<ops::Aggregate>()) {
    const auto& op = top.as<ops::Aggregate>();
    for (const auto& a : op.aggregates) {
      const auto kind = static_cast<AggKind>(a.function.kind);
      // Only the kind is filled in, as that is all supports() reads.
      const AggOutput out{a.alias, AggregateSpec{kind}};
      if (!StreamingAggregation::supports({&out, 1})) return std::nullopt;
    }
    below = op.input.get();
  } else if (top.is<ops::Project>()) {
    const auto& op = top.as<ops::Project>();
    if (op.keep_input) return std::nullopt;
    below = op.input.get();
  } else if (top.is<ops::TopN>()) {
    const auto& op = top.as<ops::TopN>();
    if (op.keys.empty()) return std::nullopt;
    chain.top_n = &op;
    below = op.input.get();
  } else {
    return std::nullopt;
  }
  std::vector<const ops::Filter*> filters;
  while (below && below->is<ops::Filter>()) {
    filters.push_back(&below->as<ops::Filter>());
    below = below->as<ops::Filter>().input.get();
  }
  if (!below || !below->is<ops::NodeScan>()) return std::nullopt;
  chain.scan = &below->as<ops::NodeScan>();
  Rewriter rw(chain.scan->alias);
  // Collected from the top down, so walked in reverse: Filter B over Filter A over the scan gives
  // {B, A} above and {A, B} in the chain.
  for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
    Expr e = (*it)->predicate;
    if (!rw.rewrite(e)) return std::nullopt;
    chain.filters.push_back(std::move(e));
  }
  if (chain.top_n) {
    std::vector<SortKey> keys = chain.top_n->keys;
    for (auto& k : keys)
      if (!rw.rewrite(k.expr)) return std::nullopt;
    chain.top_n_keys = std::move(keys);
  } else if (top.is<ops::Aggregate>()) {
    const auto& op = top.as<ops::Aggregate>();
    ops::Aggregate copy{op.group, op.aggregates, PlanBox()};
    for (auto& g : copy.group)
      if (!rw.rewrite(g.expr)) return std::nullopt;
    for (auto& a : copy.aggregates) {
      // count(*) has no argument expression, so there is nothing to rewrite.
      if (a.function.expr && !rw.rewrite(*a.function.expr)) return std::nullopt;
      if (a.function.percentile && !rw.rewrite(*a.function.percentile)) return std::nullopt;
    }
    chain.aggregate = std::move(copy);
  } else {
    const auto& op = top.as<ops::Project>();
    ops::Project copy{op.items, op.distinct, false, PlanBox()};
    for (auto& item : copy.items)
      if (!rw.rewrite(item.expr)) return std::nullopt;
    chain.project = std::move(copy);
  }
  // Read last, once every expression has added its properties.
  chain.keys = rw.keys();
  return chain;
}

}  // namespace tavrin::columnar
