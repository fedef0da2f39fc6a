// Property usage and projection pushdown: which property keys the plan reads
// of each variable, stored as the projection of the scans that bind it.
#include <utility>

#include "query/parser/ast.h"
#include "query/plan/optimize/passes.h"

namespace tavrin {
namespace {

// Adds one key to what is read of `var`, creating the entry on first use. Once the variable is
// marked as wholly read, single keys are no longer stored.
void record(PropertyUsageMap& m, const std::string& var, const std::string& key) {
  PropertyUsage& u = m[var];
  if (!u.all) u.keys.insert(key);
}

// Marks the whole value of `var` as needed. Together with the test in record this keeps one
// invariant: when `all` is set, `keys` is empty. The order of calls therefore does not matter:
// "age", then mark_all, then "name" ends the same as mark_all alone.
void mark_all(PropertyUsageMap& m, const std::string& var) {
  PropertyUsage& u = m[var];
  u.all = true;
  u.keys.clear();
}

// Declared early because patterns hold expressions and expressions hold patterns, so visit and
// visit_pattern call each other.
void visit(const Expr& e, PropertyUsageMap& m);

void visit_properties(const PatternProperties& props, PropertyUsageMap& m) {
  for (const auto& entry : props.entries) visit(entry.value, m);
}

// Walks a pattern from its start node along the chain of relationship and node steps. Named nodes
// and relationships count as wholly read, while unnamed ones add only what their property
// expressions use.
void visit_pattern(const PatternPart& part, PropertyUsageMap& m) {
  auto node = [&](const NodePattern& n) {
    if (n.variable) mark_all(m, n.variable->name);
    // Inline property maps: every value expression.
    visit_properties(n.properties, m);
  };
  node(part.start);
  for (const auto& step : part.chain) {
    if (step.relationship.variable) mark_all(m, step.relationship.variable->name);
    visit_properties(step.relationship.properties, m);
    node(step.node);
  }
}

// Records what one expression reads, by recursion over its kinds. Kinds without a branch below add
// nothing. Variables are told apart by name alone, so one bound inside a comprehension or a
// subquery shares the entry of an outer variable with the same name; that can widen the entry but
// never narrow it.
void visit(const Expr& e, PropertyUsageMap& m) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Variable>) {
          // A bare variable may be returned, compared or passed on as a whole, so no key list
          // would be enough.
          mark_all(m, x.name.name);
        } else if constexpr (std::is_same_v<T, Box<PropertyAccess>>) {
          // The one case that keeps the key list narrow: n.age records "age" for n without
          // visiting n itself, which would mark it as wholly read. For n.address.city the base is
          // another access, so the recursion records "address" for n and drops "city".
          if (x->base.template is<Variable>())
            record(m, x->base.template as<Variable>().name.name, x->key.name);
          else
            visit(x->base, m);
        } else if constexpr (std::is_same_v<T, IndexExpr>) {
          // A base that is a plain variable gets marked as wholly read here, since the index is an
          // expression and its key may be known only at run time.
          visit(*x.base, m);
          visit(*x.index, m);
        } else if constexpr (std::is_same_v<T, Box<SliceExpr>>) {
          visit(x->base, m);
          if (x->from) visit(*x->from, m);
          if (x->to) visit(*x->to, m);
        } else if constexpr (std::is_same_v<T, UnaryExpr>) {
          visit(*x.operand, m);
        } else if constexpr (std::is_same_v<T, BinaryExpr> || std::is_same_v<T, StringMatchExpr>) {
          visit(*x.left, m);
          visit(*x.right, m);
        } else if constexpr (std::is_same_v<T, InExpr>) {
          visit(*x.element, m);
          visit(*x.list, m);
        } else if constexpr (std::is_same_v<T, IsNullExpr>) {
          visit(*x.operand, m);
        } else if constexpr (std::is_same_v<T, FunctionCall>) {
          for (const auto& a : x.args) visit(a, m);
        } else if constexpr (std::is_same_v<T, Box<CaseExpr>>) {
          if (x->operand) visit(*x->operand, m);
          for (const auto& b : x->branches) {
            visit(b.when, m);
            visit(b.then, m);
          }
          if (x->otherwise) visit(*x->otherwise, m);
        } else if constexpr (std::is_same_v<T, ListExpr>) {
          for (const auto& i : x.items) visit(i, m);
        } else if constexpr (std::is_same_v<T, MapExpr>) {
          for (const auto& en : x.entries) visit(en.value, m);
        } else if constexpr (std::is_same_v<T, Box<ListComprehension>>) {
          // The comprehension's own variable is not removed from the map; a read of x.name in the
          // projection leaves an entry for x.
          visit(x->list, m);
          if (x->predicate) visit(*x->predicate, m);
          if (x->projection) visit(*x->projection, m);
        } else if constexpr (std::is_same_v<T, Box<ListQuantifier>>) {
          visit(x->list, m);
          visit(x->predicate, m);
        } else if constexpr (std::is_same_v<T, Box<ReduceExpr>>) {
          visit(x->init, m);
          visit(x->list, m);
          visit(x->body, m);
        } else if constexpr (std::is_same_v<T, PatternPredicate>) {
          visit_pattern(*x.pattern, m);
        } else if constexpr (std::is_same_v<T, ExistsSubquery>) {
          // The subquery's patterns and its WHERE are searched too, because they can refer to
          // variables bound outside it.
          for (const auto& path : x.body->patterns) visit_pattern(path.part, m);
          if (x.body->where_) visit(*x.body->where_, m);
        } else if constexpr (std::is_same_v<T, Box<PatternComprehension>>) {
          visit_pattern(x->pattern, m);
          if (x->predicate) visit(*x->predicate, m);
          visit(x->projection, m);
        }
      },
      e.kind);
}

// Handles the elements of both Create and Merge: the value expressions of their properties and the
// optional spread expression.
void visit_items(const std::vector<CreateElement>& items, PropertyUsageMap& m) {
  for (const auto& item : items) {
    std::visit(
        [&](const auto& el) {
          for (const auto& p : el.properties) visit(p.value, m);
          if (el.spread) visit(*el.spread, m);
          if constexpr (std::is_same_v<std::decay_t<decltype(el)>, CreateElement::Relationship>) {
            // The endpoints are held as variable names, not as expressions, so visit would not
            // find them; they are marked by hand.
            mark_all(m, el.left);
            mark_all(m, el.right);
          }
        },
        item.element);
  }
}

// The target of an assignment is marked as wholly read, whichever property is set. A value
// expression, when the operation has one, is searched for the variables it reads.
void visit_sets(const std::vector<SetOperation>& items, PropertyUsageMap& m) {
  for (const auto& s : items) {
    mark_all(m, s.alias());
    if (const Expr* v = s.value()) visit(*v, m);
  }
}

}  // namespace

// Adds the reads of this operator and then those of its children to `m`. The map is not cleared
// first, so a caller that wants the usage of one plan passes an empty map. The result describes
// the plan as it is now; a rewrite that moves or adds expressions makes it stale.
void collect_property_usage(const LogicalPlan& plan, PropertyUsageMap& m) {
  std::visit(
      [&](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, ops::NodeScan>) {
          // Filters folded into the scan no longer appear as expressions anywhere else, so their
          // keys must be recorded from the predicates.
          for (const auto& p : op.predicates) record(m, op.alias, p.property);
        } else if constexpr (std::is_same_v<T, ops::NodeById>) {
          visit(op.id, m);
        } else if constexpr (std::is_same_v<T, ops::NodeByPropertyValue>) {
          record(m, op.alias, op.property);
          visit(op.value, m);
        } else if constexpr (std::is_same_v<T, ops::NodeByPropertyTuple>) {
          for (const auto& p : op.properties) record(m, op.alias, p);
          for (const auto& v : op.values) visit(v, m);
        } else if constexpr (std::is_same_v<T, ops::Expand>) {
          // The source's "id" is recorded even when no expression mentions it, so that a
          // projection below the hop retains it.
          record(m, op.source, "id");
          // A zero-length match binds the target to the source's own value,
          // so the source must carry whatever the target is read for.
          const bool zero_length =
              op.length && (op.length->min == 0 || op.length->min_parameter.has_value());
          if (op.path || zero_length) mark_all(m, op.source);
          // A bound target's labels are tested against the value it was
          // bound with, which must keep them.
          if (op.target_bound) mark_all(m, op.target);
        } else if constexpr (std::is_same_v<T, ops::Filter>) {
          visit(op.predicate, m);
        } else if constexpr (std::is_same_v<T, ops::Project>) {
          for (const auto& i : op.items) visit(i.expr, m);
        } else if constexpr (std::is_same_v<T, ops::Aggregate>) {
          for (const auto& g : op.group) visit(g.expr, m);
          for (const auto& a : op.aggregates) {
            if (a.function.expr) visit(*a.function.expr, m);
            if (a.function.percentile) visit(*a.function.percentile, m);
          }
        } else if constexpr (std::is_same_v<T, ops::TopN>) {
          for (const auto& k : op.keys) visit(k.expr, m);
        } else if constexpr (std::is_same_v<T, ops::Unwind>) {
          visit(op.list, m);
        } else if constexpr (std::is_same_v<T, ops::HashJoin> ||
                             std::is_same_v<T, ops::HashSemiJoin>) {
          // Both key sides go into the same map, since it is indexed by variable and not by input.
          // The residual condition can read variables of either side.
          for (const auto& k : op.on) {
            visit(k.left, m);
            visit(k.right, m);
          }
          if (op.residual) visit(*op.residual, m);
        } else if constexpr (std::is_same_v<T, ops::PatternList>) {
          visit(op.projection, m);
        } else if constexpr (std::is_same_v<T, ops::Create>) {
          visit_items(op.items, m);
        } else if constexpr (std::is_same_v<T, ops::Merge>) {
          visit_items(op.items, m);
          visit_sets(op.on_match, m);
          visit_sets(op.on_create, m);
        } else if constexpr (std::is_same_v<T, ops::Set>) {
          visit_sets(op.items, m);
        } else if constexpr (std::is_same_v<T, ops::Remove>) {
          for (const auto& r : op.items) mark_all(m, r.alias());
        } else if constexpr (std::is_same_v<T, ops::Delete>) {
          for (const auto& e : op.expressions) visit(e, m);
        } else if constexpr (std::is_same_v<T, ops::Foreach>) {
          visit(op.list, m);
        } else if constexpr (std::is_same_v<T, ops::MultiwayJoin>) {
          // The variables' predicates sit inside the operator here as well, so their keys are
          // recorded next to "id".
          for (const auto& v : op.vars) {
            record(m, v.name, "id");
            for (const auto& p : v.predicates) record(m, v.name, p.property);
          }
        }
      },
      plan.kind);
  // The whole tree shares one map, so a scan at the bottom sees the reads of operators far above
  // it. Variables of the same name in separate branches pool their keys.
  for (const LogicalPlan* child : plan.children()) collect_property_usage(*child, m);
}

// Rewrites the children first, then this node. Only Expand and NodeScan are changed; other
// operators just pass through with their rewritten children. `usage` must have been collected from
// this same plan, or a key that is read could be left out.
LogicalPlan push_down_property_projections(LogicalPlan plan, const PropertyUsageMap& usage) {
  for (LogicalPlan* child : plan.mutable_children())
    *child = push_down_property_projections(std::move(*child), usage);
  if (plan.is<ops::Expand>()) {
    auto& e = plan.as<ops::Expand>();
    // Only a plain single hop that binds a new target gets a key list. With a bound target, a
    // path, a variable length or a shortest-path mode, target_keys stays as it was.
    if (e.target_bound || e.path || e.length || e.shortest != ShortestPathMode::None) return plan;
    auto it = usage.find(e.target);
    if (it != usage.end() && it->second.all) return plan;
    std::vector<std::string> keys;
    // A target without a usage entry gets an empty list, meaning that none of its properties are
    // read. A scan differs: without an entry it is left alone.
    if (it != usage.end()) keys.assign(it->second.keys.begin(), it->second.keys.end());
    e.target_keys = std::move(keys);
    return plan;
  }
  if (!plan.is<ops::NodeScan>()) return plan;
  auto& s = plan.as<ops::NodeScan>();
  auto it = usage.find(s.alias);
  // Both cases leave the projection as it stands: with no entry nothing is known about the alias,
  // and with `all` set a key list would cut off part of a value that is needed whole.
  if (it == usage.end() || it->second.all) return plan;
  std::vector<std::string> keys(it->second.keys.begin(), it->second.keys.end());
  // A projection already on the scan is only ever narrowed: with {age, name} there and {age} read,
  // {age} remains. The result follows the order of the usage keys, not of the old projection.
  if (s.projection) {
    std::vector<std::string> both;
    for (const auto& k : keys)
      for (const auto& p : *s.projection)
        if (p == k) {
          both.push_back(k);
          break;
        }
    keys = std::move(both);
  }
  s.projection = std::move(keys);
  return plan;
}

}  // namespace tavrin
