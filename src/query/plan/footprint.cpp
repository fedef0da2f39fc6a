/*
 * Walks a finished plan and works out which variable names its expressions read, which names are
 * read only through count, and whether a write can touch a node. collect_plan_footprint drives the
 * work: it runs plan_expression_variables three times under different WalkOptions, then walks the
 * tree once more for zero-length expansions, counted names and node writes, and finally compares
 * the sets. writes_nodes_at relies on bound_kinds to tell relationship names from node names.
 * PlanFootprint::contains_variable later answers from the stored sets alone. Names are compared as
 * plain strings over the whole plan, without regard to scope.
 */
#include "query/plan/footprint.h"

#include <vector>

#include "core/ascii.h"
#include "query/parser/ast_walk.h"
#include "query/plan/variables.h"

namespace tavrin {

// Recurses through child expressions and only ever adds to `out`, so a caller can gather many
// expressions into one set.
void collect_variables(const Expr& e, VariableSet& out) {
  switch (e.tag()) {
    case ExprTag::Variable:
      out.insert(e.as<Variable>().name.name);
      return;
    case ExprTag::PatternPredicate:
    case ExprTag::ExistsSubquery:
      // Evaluated where it stands, against the values of the row: every
      // name it mentions may be an outer binding it reads.
      expr_variables(e, out);
      return;
    // Adds nothing, not even names used inside the comprehension. The projection of a PatternList
    // operator is an expression of its own, which plan_expression_variables visits separately.
    case ExprTag::PatternComprehension:
      return;
    default:
      for_each_child_expr(e, [&](const Expr& child) { collect_variables(child, out); });
  }
}

int PlanFootprint::contains_variable(std::optional<std::string_view> rel,
                                     std::optional<std::string_view> path) const {
  // A present path settles the answer before any set is consulted, even when `rel` is absent.
  if (path) return 1;
  if (!rel) return 0;
  std::string name(*rel);
  // Must be tested before `referenced`, which holds these names too. If DELETE r is the sole use
  // of r, only `referenced` has it and the result is 2; if the query also returns r.w, both sets
  // have it and the result is 1.
  if (referenced_outside_delete.count(name) != 0) return 1;
  if (referenced.count(name) != 0) return 2;
  return 0;
}

namespace {

const std::string* bare_variable(const Expr& e) {
  return e.is<Variable>() ? &e.as<Variable>().name.name : nullptr;
}

// The variable v of a count argument that is v or id(v); null otherwise.
const std::string* counted_variable(const Expr& e) {
  if (const std::string* v = bare_variable(e)) return v;
  if (!e.is<FunctionCall>()) return nullptr;
  const auto& f = e.as<FunctionCall>();
  // Only a one-part name with a single plain argument qualifies: id(r) yields r, while id(DISTINCT
  // r) and id(r.w) yield null. The name is matched without regard to ASCII case.
  if (f.name.size() != 1 || f.distinct || f.args.size() != 1) return nullptr;
  if (!ascii_iequals(f.name[0].name, "id")) return nullptr;
  return bare_variable(f.args[0]);
}

// Selects which references a walk leaves out. Comparing walks that differ in one flag shows
// whether a name survives without that sort of reference.
struct WalkOptions {
  bool include_bare_delete = true;
  bool skip_counted = false;
};

// Visits a node before its children, and the last child's subtree before the first's. Callers here
// only fill sets or raise a flag, so they don't depend on sibling order. The explicit stack keeps
// deep plans off the native stack.
template <class F>
void for_each_node(const LogicalPlan& plan, F&& fn) {
  std::vector<const LogicalPlan*> stack{&plan};
  while (!stack.empty()) {
    const LogicalPlan* p = stack.back();
    stack.pop_back();
    fn(*p);
    for (const LogicalPlan* c : p->children()) stack.push_back(c);
  }
}

// The assigned variable counts as read even though it stands on the left: SET r.w = x adds both r
// and x. A label operation has no value and adds the alias alone.
void set_operation_variables(const SetOperation& op, VariableSet& out) {
  out.insert(op.alias());
  if (const Expr* v = op.value()) collect_variables(*v, out);
}

void element_variables(const CreateElement& item, VariableSet& out) {
  std::visit(
      [&](const auto& el) {
        for (const auto& p : el.properties) collect_variables(p.value, out);
      },
      item.element);
}

// Gathers names from all operators into one set. The visitor picks a branch by record type, and a
// kind that matches none adds nothing without any error, so a new operator that holds expressions
// needs its own branch here.
VariableSet plan_expression_variables(const LogicalPlan& plan, WalkOptions opt) {
  VariableSet out;
  auto add = [&out](const Expr& e) { collect_variables(e, out); };
  for_each_node(plan, [&](const LogicalPlan& node) {
    std::visit(
        [&](const auto& op) {
          using T = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<T, ops::NodeById>) {
            add(op.id);
          } else if constexpr (std::is_same_v<T, ops::NodeByPropertyValue>) {
            add(op.value);
          } else if constexpr (std::is_same_v<T, ops::NodeByPropertyTuple>) {
            for (const auto& v : op.values) add(v);
          } else if constexpr (std::is_same_v<T, ops::Filter>) {
            add(op.predicate);
          } else if constexpr (std::is_same_v<T, ops::Project>) {
            for (const auto& item : op.items) add(item.expr);
          } else if constexpr (std::is_same_v<T, ops::Aggregate>) {
            for (const auto& g : op.group) add(g.expr);
            for (const auto& a : op.aggregates) {
              const AggregateFunction& f = a.function;
              // `distinct` isn't looked at, so count(DISTINCT r) is skipped just as count(r) is.
              // Other aggregates over r, such as collect(r), still add it.
              if (f.kind == AggregateKind::Count && f.expr && opt.skip_counted &&
                  counted_variable(*f.expr) != nullptr) {
                continue;
              }
              if (f.expr) add(*f.expr);
              if (f.percentile) add(*f.percentile);
            }
          } else if constexpr (std::is_same_v<T, ops::TopN>) {
            for (const auto& k : op.keys) add(k.expr);
          } else if constexpr (std::is_same_v<T, ops::Unwind> || std::is_same_v<T, ops::Foreach>) {
            add(op.list);
          } else if constexpr (std::is_same_v<T, ops::PatternList>) {
            add(op.projection);
          } else if constexpr (std::is_same_v<T, ops::HashJoin> ||
                               std::is_same_v<T, ops::HashSemiJoin>) {
            for (const auto& k : op.on) {
              add(k.left);
              add(k.right);
            }
            if (op.residual) add(*op.residual);
          } else if constexpr (std::is_same_v<T, ops::Create>) {
            for (const auto& item : op.items) element_variables(item, out);
          } else if constexpr (std::is_same_v<T, ops::Merge>) {
            for (const auto& item : op.items) element_variables(item, out);
            for (const auto& s : op.on_match) set_operation_variables(s, out);
            for (const auto& s : op.on_create) set_operation_variables(s, out);
          } else if constexpr (std::is_same_v<T, ops::Set>) {
            for (const auto& s : op.items) set_operation_variables(s, out);
          } else if constexpr (std::is_same_v<T, ops::Remove>) {
            // REMOVE carries no value expressions, but it needs the element it changes, so the
            // alias itself counts as read.
            for (const auto& r : op.items) out.insert(r.alias());
          } else if constexpr (std::is_same_v<T, ops::Delete>) {
            for (const auto& e : op.expressions) {
              // Drops DELETE r but keeps a target such as list[0], whose variables have to be
              // evaluated to find the element.
              if (!opt.include_bare_delete && e.template is<Variable>()) continue;
              add(e);
            }
          } else if constexpr (std::is_same_v<T, ops::VectorSearch>) {
            add(op.query);
          } else if constexpr (std::is_same_v<T, ops::CallProcedure>) {
            for (const auto& a : op.args) add(a);
          }
        },
        node.kind);
  });
  return out;
}

// Relationship and node variables bound by a subplan.
struct BoundKinds {
  // The two sets may overlap, because both are filled from the whole subplan and the same name can
  // be bound as either kind in different places.
  VariableSet rels;
  VariableSet nodes;

  void add_elements(const std::vector<CreateElement>& items) {
    for (const auto& item : items) {
      if (const auto* n = std::get_if<CreateElement::Node>(&item.element)) {
        nodes.insert(n->alias);
      } else {
        const auto& r = std::get<CreateElement::Relationship>(item.element);
        if (r.alias) rels.insert(*r.alias);
        // Both ends are recorded as nodes even when no Node element introduces them, as when a
        // relationship is created between variables matched earlier.
        nodes.insert(r.left);
        nodes.insert(r.right);
      }
    }
  }

  // False for a name in neither set, so a variable whose binding wasn't seen is treated as a
  // possible node.
  bool relationship_only(const std::string& name) const {
    return rels.count(name) != 0 && nodes.count(name) == 0;
  }
};

// Records the names bound by scans, seeks, expansions, joins and created or merged elements. Names
// that arrive through an Argument leaf are not recorded, so relationship_only answers false for
// them.
BoundKinds bound_kinds(const LogicalPlan& subplan) {
  BoundKinds k;
  for_each_node(subplan, [&](const LogicalPlan& node) {
    std::visit(
        [&](const auto& op) {
          using T = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<T, ops::NodeScan> || std::is_same_v<T, ops::NodeById> ||
                        std::is_same_v<T, ops::NodeByPropertyValue> ||
                        std::is_same_v<T, ops::NodeByPropertyTuple> ||
                        std::is_same_v<T, ops::VectorSearch>) {
            k.nodes.insert(op.alias);
          } else if constexpr (std::is_same_v<T, ops::Expand>) {
            if (op.rel) k.rels.insert(*op.rel);
            k.nodes.insert(op.target);
          } else if constexpr (std::is_same_v<T, ops::MultiwayJoin>) {
            for (const auto& v : op.vars) k.nodes.insert(v.name);
          } else if constexpr (std::is_same_v<T, ops::Create> || std::is_same_v<T, ops::Merge>) {
            k.add_elements(op.items);
          }
        },
        node.kind);
  });
  return k;
}

// Judges one operator, looking below it only to learn what its names are bound to. Foreach falls
// to the default because its body is a child that the caller's walk reaches by itself.
bool writes_nodes_at(const LogicalPlan& node) {
  // One matching operation is enough. Label operations count whatever the alias is bound to;
  // property operations count unless the alias is known purely as a relationship.
  auto names_non_rel = [](const auto& operations, const BoundKinds& k, auto is_labels) {
    for (const auto& o : operations) {
      if (is_labels(o) || !k.relationship_only(o.alias())) return true;
    }
    return false;
  };
  auto set_labels = [](const SetOperation& o) { return o.tag() == SetOperation::Tag::SetLabels; };
  auto has_node_element = [](const std::vector<CreateElement>& items) {
    for (const auto& item : items) {
      if (item.tag() == CreateElement::Tag::Node) return true;
    }
    return false;
  };
  switch (node.tag()) {
    case PlanKind::Create:
      return has_node_element(node.as<ops::Create>().items);
    case PlanKind::Merge: {
      const auto& m = node.as<ops::Merge>();
      if (has_node_element(m.items)) return true;
      BoundKinds k = bound_kinds(*m.input);
      // ON CREATE and ON MATCH may name elements of the MERGE itself, which the input doesn't
      // bind. Without this step a merged relationship r would be unknown, and setting r.w would
      // pass for a node write.
      k.add_elements(m.items);
      return names_non_rel(m.on_create, k, set_labels) || names_non_rel(m.on_match, k, set_labels);
    }
    case PlanKind::Set: {
      const auto& s = node.as<ops::Set>();
      return names_non_rel(s.items, bound_kinds(*s.input), set_labels);
    }
    case PlanKind::Remove: {
      const auto& r = node.as<ops::Remove>();
      return names_non_rel(r.items, bound_kinds(*r.input), [](const RemoveOperation& o) {
        return o.tag() == RemoveOperation::Tag::RemoveLabels;
      });
    }
    case PlanKind::Delete: {
      const auto& d = node.as<ops::Delete>();
      if (d.detach) return true;
      BoundKinds k = bound_kinds(*d.input);
      for (const auto& e : d.expressions) {
        const std::string* v = bare_variable(e);
        // An expression that isn't a bare variable could evaluate to a node, so it counts as a
        // node write too.
        if (v == nullptr || !k.relationship_only(*v)) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

}  // namespace

PlanFootprint collect_plan_footprint(const LogicalPlan& plan) {
  PlanFootprint fp;
  fp.referenced = plan_expression_variables(plan, {true, false});
  fp.referenced_outside_delete = plan_expression_variables(plan, {false, false});
  // Keeps bare DELETE targets, so that a variable both counted and deleted still appears here and
  // is not taken for count-only.
  VariableSet counted_skipped = plan_expression_variables(plan, {true, true});
  VariableSet counted;
  for_each_node(plan, [&](const LogicalPlan& node) {
    if (const auto* e = std::get_if<ops::Expand>(&node.kind)) {
      // A pattern such as *0..3 records its source; an expansion without a length is one hop and
      // does not.
      if (e->length && e->length->min == 0) fp.zero_hop_sources.insert(e->source);
    }
    if (const auto* a = std::get_if<ops::Aggregate>(&node.kind)) {
      for (const auto& item : a->aggregates) {
        if (item.function.kind != AggregateKind::Count || !item.function.expr) continue;
        if (const std::string* v = counted_variable(*item.function.expr)) counted.insert(*v);
      }
    }
    // Once the flag is set the test is skipped, which saves walking the input of each further
    // write again in bound_kinds.
    if (!fp.writes_nodes && writes_nodes_at(node)) fp.writes_nodes = true;
  });
  for (const auto& name : counted) {
    // A counted name missing from the walk without counts has no other use. For count(r) alone, r
    // is missing there and becomes count-only; for count(r) with max(r.w), the second aggregate
    // puts r back and it does not.
    if (fp.referenced.count(name) != 0 && counted_skipped.count(name) == 0) {
      fp.count_only.insert(name);
    }
  }
  return fp;
}

}  // namespace tavrin
