// Index seeks from filters: the unique-lookup rewrite and the expansion
// reversal that seeks an expansion's target through an index and expands
// backwards. Which indexes exist comes from the IndexCatalog.
#include <limits>
#include <utility>

#include "core/ascii.h"
#include "query/plan/optimize/index_catalog.h"
#include "query/plan/optimize/passes.h"

namespace tavrin {
namespace {

// The reversal rebuilds the source scan as the target of an Expand that keeps only its alias and
// label, so a scan that already carries pushed predicates is refused: they would be lost.
bool plain_scan(const LogicalPlan& p) {
  if (!p.is<ops::NodeScan>()) return false;
  const auto& s = p.as<ops::NodeScan>();
  return s.predicates.empty() && !s.projection;
}

// Turns a pushed predicate's scalar back into a literal. Each std::get index has to match the
// alternative its kind stands for, because std::get throws std::bad_variant_access on a mismatch.
// The nullopt for other kinds travels up through predicate_conjunct and makes seekable_scan give
// up on the whole scan.
std::optional<Expr> scalar_literal(const PredicateScalar& s) {
  switch (s.kind()) {
    case PredicateScalarKind::Bool:
      return make_literal(Literal::boolean(std::get<0>(s.value)), Span{});
    case PredicateScalarKind::Int64:
      return make_literal(Literal::integer(std::get<2>(s.value)), Span{});
    case PredicateScalarKind::Float64:
      return make_literal(Literal::floating(std::get<4>(s.value)), Span{});
    case PredicateScalarKind::Utf8:
      return make_literal(Literal::string(std::get<5>(s.value)), Span{});
    default:
      return std::nullopt;  // not made by the filter pushdown
  }
}

// The conjunct the filter pushdown turned into `p`, on the scanned `alias`.
std::optional<Expr> predicate_conjunct(const PropertyPredicate& p, const std::string& alias) {
  // Built once up front and moved into at most one result: a call takes a single branch of the
  // switch, so it is not read again after the move.
  Expr prop(
      Expr::Kind(box(PropertyAccess{Identifier{p.property, Span{}, false},
                                    make_variable(Identifier{alias, Span{}, false}), Span{}})),
      Span{});
  auto compare = [&](BinaryOp op) -> std::optional<Expr> {
    auto value = scalar_literal(p.scalar);
    if (!value) return std::nullopt;
    return make_binary(op, std::move(prop), std::move(*value));
  };
  switch (p.kind) {
    case PredicateKind::Eq:
      return compare(BinaryOp::Equal);
    case PredicateKind::Lt:
      return compare(BinaryOp::Less);
    case PredicateKind::Le:
      return compare(BinaryOp::LessEqual);
    case PredicateKind::Gt:
      return compare(BinaryOp::Greater);
    case PredicateKind::Ge:
      return compare(BinaryOp::GreaterEqual);
    case PredicateKind::IsNull:
    case PredicateKind::IsNotNull:
      return Expr(Expr::Kind(IsNullExpr{box(std::move(prop)), p.kind == PredicateKind::IsNotNull}),
                  Span{});
    case PredicateKind::In: {
      ListExpr list;
      // One item that cannot be converted gives up the whole list, since a shorter IN list would
      // reject rows the pushed predicate accepts.
      for (const auto& item : p.list) {
        auto v = scalar_literal(item);
        if (!v) return std::nullopt;
        list.items.push_back(std::move(*v));
      }
      return Expr(
          Expr::Kind(InExpr{box(std::move(prop)), box(Expr(Expr::Kind(std::move(list)), Span{}))}),
          Span{});
    }
  }
  return std::nullopt;
}

// A scan the seek rules may replace, with the predicate a seek must keep:
// the Filter's conjuncts (when there is a Filter) followed by the
// conjuncts the filter pushdown already moved into the scan. Seeing through
// the pushed form keeps a seek from depending on whether the pushdown got
// to the scan first. The scan's property projection only narrows what a
// scan reads, so it does not stand in the way.
struct SeekableScan {
  // Points into the plan given to seekable_scan, so it is valid only while that plan node stays in
  // place.
  const ops::NodeScan* scan = nullptr;
  std::optional<Expr> predicate;
};

// With `n.a = 1` in the Filter and `n.b > 2` pushed into the scan, the predicate becomes `n.a = 1
// AND n.b > 2`. A null `filter` leaves the pushed conjuncts on their own, and without any conjunct
// there is nothing to seek by, so the result is nullopt.
std::optional<SeekableScan> seekable_scan(const LogicalPlan& p, const Expr* filter) {
  if (!p.is<ops::NodeScan>()) return std::nullopt;
  SeekableScan out;
  out.scan = &p.as<ops::NodeScan>();
  std::vector<Expr> conjuncts;
  if (filter != nullptr) split_conjuncts(*filter, conjuncts);
  for (const auto& pred : out.scan->predicates) {
    auto c = predicate_conjunct(pred, out.scan->alias);
    // All or nothing: a seek replaces the scan together with its pushed predicates, so one that
    // cannot be turned back into an expression would vanish from the plan.
    if (!c) return std::nullopt;
    conjuncts.push_back(std::move(*c));
  }
  out.predicate = conjoin_predicates(std::move(conjuncts));
  if (!out.predicate) return std::nullopt;
  return out;
}

// Matches `alias.key = value` in either operand order and returns the key with a copy of the
// value. The left operand is tried first as the property, so `n.a = n.b` gives key a and value
// `n.b`. Variables in the value are not checked here; the callers do that with expr_variables.
std::optional<std::pair<std::string, Expr>> match_property_equality(const Expr& c,
                                                                    const std::string& alias) {
  if (!c.is<BinaryExpr>() || c.as<BinaryExpr>().op != BinaryOp::Equal) return std::nullopt;
  const auto& b = c.as<BinaryExpr>();
  auto side = [&](const Expr& prop,
                  const Expr& value) -> std::optional<std::pair<std::string, Expr>> {
    if (!prop.is<Box<PropertyAccess>>()) return std::nullopt;
    const PropertyAccess& p = *prop.as<Box<PropertyAccess>>();
    if (!p.base.is<Variable>() || p.base.as<Variable>().name.name != alias) return std::nullopt;
    return std::make_pair(p.key.name, value);
  };
  if (auto m = side(*b.left, *b.right)) return m;
  return side(*b.right, *b.left);
}

// id(alias), elementId(alias) or alias._id: the node's id text.
bool is_id_call(const Expr& e, const std::string& alias) {
  if (e.is<Box<PropertyAccess>>()) {
    const PropertyAccess& p = *e.as<Box<PropertyAccess>>();
    return p.key.name == "_id" && p.base.is<Variable>() && p.base.as<Variable>().name.name == alias;
  }
  if (!e.is<FunctionCall>()) return false;
  const auto& f = e.as<FunctionCall>();
  std::string name;
  // The parts of a qualified name are joined with dots, so `ID(n)` matches after lowercasing while
  // `x.id(n)` does not.
  for (size_t i = 0; i < f.name.size(); ++i) {
    if (i) name += '.';
    name += f.name[i].name;
  }
  name = ascii_lower(name);
  return (name == "id" || name == "elementid") && f.args.size() == 1 && f.args[0].is<Variable>() &&
         f.args[0].as<Variable>().name.name == alias;
}

// `id = value` over the id text of `alias`: the value.
std::optional<Expr> match_id_equality(const Expr& p, const std::string& alias) {
  if (!p.is<BinaryExpr>() || p.as<BinaryExpr>().op != BinaryOp::Equal) return std::nullopt;
  const auto& b = p.as<BinaryExpr>();
  // The value may still read variables, as in `id(n) = id(m)`; id_seek turns those away.
  if (is_id_call(*b.left, alias)) return *b.right;
  if (is_id_call(*b.right, alias)) return *b.left;
  return std::nullopt;
}

// `id IN list` over the id text of `alias`: the list.
std::optional<Expr> match_id_membership(const Expr& p, const std::string& alias) {
  if (!p.is<InExpr>()) return std::nullopt;
  const auto& in = p.as<InExpr>();
  // Only the element side counts: `id(n) IN $ids` matches, `$x IN [id(n)]` does not.
  if (!is_id_call(*in.element, alias)) return std::nullopt;
  return *in.list;
}

// Rebuilds the filter that remains once a seek has used up the conjuncts at the positions in
// `drop`. Dropping position 1 of [a, b, c] leaves `a AND c`. Dropping every position gives
// nullopt, and wrap then adds no Filter.
std::optional<Expr> without(const std::vector<Expr>& conjuncts, const std::vector<size_t>& drop) {
  std::vector<Expr> rest;
  for (size_t i = 0; i < conjuncts.size(); ++i) {
    bool dropped = false;
    for (size_t d : drop) dropped |= d == i;
    if (!dropped) rest.push_back(conjuncts[i]);
  }
  return conjoin_predicates(std::move(rest));
}

// values[i] belongs to properties[i], and both follow the property order of the index definition,
// not the order of the filter.
struct CompositeSeek {
  std::vector<std::string> properties;
  std::vector<Expr> values;
  std::optional<Expr> residual;
};

// Picks the index on `label` whose properties are all fixed by variable-free equalities,
// preferring the one with the most properties. With a = 1, b = 2 and c = 3, an index on (a, b, c)
// beats one on (a, b); on a tie the earlier one stays. Fewer than two fixed properties give
// nullopt, which leaves the case to the single-property seek.
std::optional<CompositeSeek> choose_composite_seek(const Expr& p, const std::string& alias,
                                                   const std::string& label,
                                                   const std::vector<IndexDef>& indexes) {
  std::vector<Expr> conjuncts;
  split_conjuncts(p, conjuncts);
  std::map<std::string, std::pair<size_t, Expr>> found;
  for (size_t i = 0; i < conjuncts.size(); ++i) {
    auto m = match_property_equality(conjuncts[i], alias);
    if (!m || !expr_variables(m->second).empty()) continue;
    // emplace keeps the first conjunct for a property. In `n.a = 1 AND n.a = 2` the seek uses 1,
    // and the second equality survives in the residual because its position never enters `used`.
    found.emplace(m->first, std::make_pair(i, std::move(m->second)));
  }
  if (found.size() < 2) return std::nullopt;
  const IndexDef* best = nullptr;
  for (const auto& def : indexes) {
    if (def.label != label) continue;
    bool all = true;
    for (const auto& prop : def.properties) all &= found.count(prop) > 0;
    if (all && (!best || def.properties.size() > best->properties.size())) best = &def;
  }
  if (!best) return std::nullopt;
  CompositeSeek c;
  std::vector<size_t> used;
  for (const auto& prop : best->properties) {
    const auto& [index, value] = found.at(prop);
    c.properties.push_back(prop);
    c.values.push_back(value);
    used.push_back(index);
  }
  c.residual = without(conjuncts, used);
  return c;
}

LogicalPlan wrap(LogicalPlan plan, std::optional<Expr> residual) {
  if (!residual) return plan;
  return ops::Filter{std::move(*residual), plan_box(std::move(plan))};
}

// The residual goes above the seek, where the variables of `input` and `alias` are both bound.
LogicalPlan value_seek(EqualitySeek s, const std::string& alias, LogicalPlan input) {
  ops::NodeByPropertyValue seek{
      s.label, alias, s.property, std::move(s.value), s.non_unique, plan_box(std::move(input))};
  return wrap(std::move(seek), std::move(s.residual));
}

}  // namespace

// Picks one equality on `alias` that an index can answer. The first conjunct with a unique index
// wins wherever it stands; failing that, the first one that qualifies. `outer` names the variables
// the value may read, and null means it may read none. All other conjuncts come back in the
// residual, further indexed equalities included.
std::optional<EqualitySeek> choose_equality_seek(const Expr& predicate, const std::string& alias,
                                                 const std::optional<std::string>& label,
                                                 const PlannerStatistics& statistics,
                                                 const VariableSet* outer) {
  IndexCatalog catalog(statistics);
  std::vector<Expr> conjuncts;
  split_conjuncts(predicate, conjuncts);
  std::optional<size_t> chosen;
  std::optional<std::pair<std::string, Expr>> choice;
  bool chosen_non_unique = true;
  for (size_t i = 0; i < conjuncts.size(); ++i) {
    auto m = match_property_equality(conjuncts[i], alias);
    if (!m) continue;
    VariableSet vars = expr_variables(m->second);
    bool value_ok = true;
    // A value without variables passes whatever `outer` is. With outer = {m}, `n.a = m.b` passes
    // but `n.a = n.b` does not: n is bound only by the seek itself.
    for (const auto& v : vars) value_ok &= outer != nullptr && outer->count(v) > 0;
    if (!value_ok) continue;
    bool qualifies = false, non_unique = true;
    if (label) {
      if (catalog.is_seekable(*label, m->first)) {
        qualifies = true;
        non_unique = !catalog.is_unique(*label, m->first);
      }
    } else {
      // Without a label there is no single index to ask about uniqueness, so non_unique keeps its
      // initial true.
      qualifies = catalog.seekable_in_any_label(m->first);
    }
    if (!qualifies) continue;
    // If a and b have non-unique indexes and c a unique one, the choice starts at a, passes over b
    // and moves to c. Once a unique choice is made, nothing replaces it.
    if (!chosen || (chosen_non_unique && !non_unique)) {
      chosen = i;
      choice = std::move(m);
      chosen_non_unique = non_unique;
    }
  }
  if (!chosen) return std::nullopt;
  EqualitySeek s;
  s.label = label.value_or("");
  s.property = choice->first;
  s.value = std::move(choice->second);
  s.non_unique = chosen_non_unique;
  s.residual = without(conjuncts, {*chosen});
  return s;
}

namespace {

// The id seek for a conjunct of `predicate` comparing the id text of the
// scanned node with a value of parameters and literals only (evaluated
// once, before any node is bound); the other conjuncts stay a filter.
std::optional<LogicalPlan> id_seek(const ops::NodeScan& scan, const Expr& predicate) {
  std::vector<Expr> conjuncts;
  split_conjuncts(predicate, conjuncts);
  for (size_t i = 0; i < conjuncts.size(); ++i) {
    auto id = match_id_equality(conjuncts[i], scan.alias);
    const bool listed = !id;
    if (listed) id = match_id_membership(conjuncts[i], scan.alias);
    // An unsuitable id conjunct does not end the search: in `id(n) = m.x AND id(n) = $p` the
    // second one becomes the seek and the first stays in the filter.
    if (!id || !expr_variables(*id).empty()) continue;
    ops::NodeById seek{scan.alias, scan.label, std::move(*id), plan_box(ops::Empty{}),
                       true,       listed};
    return wrap(std::move(seek), without(conjuncts, {i}));
  }
  return std::nullopt;
}

// The seek that replaces `scan` under `predicate` (uncorrelated, from
// Empty), or nullopt. An id seek, which finds one node at most, comes first.
std::optional<LogicalPlan> scan_seek(const ops::NodeScan& scan, const Expr& predicate,
                                     const PlannerStatistics& statistics) {
  if (auto seek = id_seek(scan, predicate)) return seek;
  auto s = choose_equality_seek(predicate, scan.alias, scan.label, statistics, nullptr);
  // A non-unique match is held back until the composite indexes have been tried, because several
  // fixed properties narrow the result further than one.
  if (s && !s->non_unique) return value_seek(std::move(*s), scan.alias, ops::Empty{});
  if (scan.label) {
    if (auto c = choose_composite_seek(predicate, scan.alias, *scan.label,
                                       IndexCatalog(statistics).indexes())) {
      ops::NodeByPropertyTuple t{*scan.label, scan.alias, std::move(c->properties),
                                 std::move(c->values), plan_box(ops::Empty{})};
      return wrap(std::move(t), std::move(c->residual));
    }
  }
  if (s) return value_seek(std::move(*s), scan.alias, ops::Empty{});
  return std::nullopt;
}

}  // namespace

// Tries to turn the root of `plan` into a seek and otherwise rewrites its children in place. The
// seek builders copy what they need out of the scan, so the old nodes can be dropped when the seek
// is returned.
LogicalPlan rewrite_unique_lookups(LogicalPlan plan, const PlannerStatistics& statistics) {
  if (plan.is<ops::Filter>()) {
    auto& f = plan.as<ops::Filter>();
    if (auto seekable = seekable_scan(*f.input, &f.predicate)) {
      if (auto seek = scan_seek(*seekable->scan, *seekable->predicate, statistics)) {
        return std::move(*seek);
      }
    } else if (f.input->is<ops::CrossProduct>()) {
      auto& cp = f.input->as<ops::CrossProduct>();
      // For `MATCH (m), (n:L) WHERE n.a = m.b` the right-hand scan of n becomes a seek whose input
      // is the plan of m, and the cross product disappears. Only the right side is tried as the
      // seek.
      if (auto seekable = seekable_scan(*cp.right, &f.predicate)) {
        const auto& scan = *seekable->scan;
        VariableSet outer = plan_output_variables(*cp.left);
        if (auto s = choose_equality_seek(*seekable->predicate, scan.alias, scan.label, statistics,
                                          &outer)) {
          std::string alias = scan.alias;
          // Returning from here skips the child loop at the end, so the left side has to be
          // rewritten now.
          LogicalPlan left = rewrite_unique_lookups(std::move(*cp.left), statistics);
          return value_seek(std::move(*s), alias, std::move(left));
        }
      }
    }
  }
  // When the pushdown has absorbed every conjunct there may be no Filter above the scan, so its
  // own predicates are tried alone.
  if (plan.is<ops::NodeScan>() && !plan.as<ops::NodeScan>().predicates.empty()) {
    if (auto seekable = seekable_scan(plan, nullptr)) {
      if (auto seek = scan_seek(*seekable->scan, *seekable->predicate, statistics)) {
        return std::move(*seek);
      }
    }
  }
  switch (plan.tag()) {
    case PlanKind::NodeScan:
    case PlanKind::Empty:
    case PlanKind::Argument:
    case PlanKind::MultiwayJoin:
    case PlanKind::EdgeTypeCount:
    case PlanKind::VectorSearch:
    case PlanKind::CallProcedure:
      return plan;
    default:
      break;
  }
  for (LogicalPlan* child : plan.mutable_children())
    *child = rewrite_unique_lookups(std::move(*child), statistics);
  return plan;
}

namespace {

// Labels of a label disjunction on `alias`, left operand first.
bool disjunction_labels(const Expr& e, const std::string& alias, std::vector<std::string>& out) {
  // `a:X OR a:Y` yields [X, Y]. An operand that is not a label test on `alias` makes the result
  // false, and `out` may already hold some labels by then, so it must be ignored on false.
  if (e.is<BinaryExpr>() && e.as<BinaryExpr>().op == BinaryOp::Or) {
    const auto& b = e.as<BinaryExpr>();
    return disjunction_labels(*b.left, alias, out) && disjunction_labels(*b.right, alias, out);
  }
  if (!e.is<FunctionCall>()) return false;
  const auto& f = e.as<FunctionCall>();
  if (f.name.size() != 1 || !ascii_iequals(f.name[0].name, "__label_eq") || f.args.size() != 2)
    return false;
  if (!f.args[0].is<Variable>() || f.args[0].as<Variable>().name.name != alias) return false;
  if (!f.args[1].is<Literal>() || f.args[1].as<Literal>().tag() != Literal::Tag::String)
    return false;
  out.push_back(std::get<2>(f.args[1].as<Literal>().value));
  return true;
}

// nullopt means there are no statistics for the label, which is not the same as a count of zero;
// try_reverse then declines to compare.
std::optional<uint64_t> node_count(const PlannerStatistics& s, const std::string& label) {
  auto it = s.labels.find(label);
  if (it == s.labels.end()) return std::nullopt;
  return it->second.node_count;
}

std::optional<LogicalPlan> try_reverse(ops::Filter& f, const PlannerStatistics& s) {
  if (!f.input->is<ops::Expand>()) return std::nullopt;
  auto& e = f.input->as<ops::Expand>();
  if (e.optional || e.target_bound || e.shortest != ShortestPathMode::None || e.path || e.length ||
      e.target_labels.size() != 1)
    return std::nullopt;
  const std::string target_label = e.target_labels[0];
  const ops::NodeScan* scan = nullptr;
  std::optional<Expr> disjunction;
  std::vector<std::string> source_labels;
  if (plain_scan(*e.input)) {
    scan = &e.input->as<ops::NodeScan>();
    if (scan->label) source_labels.push_back(*scan->label);
  } else if (e.input->is<ops::Filter>() && plain_scan(*e.input->as<ops::Filter>().input) &&
             !e.input->as<ops::Filter>().input->as<ops::NodeScan>().label) {
    const auto& q = e.input->as<ops::Filter>();
    scan = &q.input->as<ops::NodeScan>();
    if (!disjunction_labels(q.predicate, scan->alias, source_labels)) return std::nullopt;
    disjunction = q.predicate;
  } else {
    return std::nullopt;
  }
  auto w = choose_equality_seek(f.predicate, e.target, target_label, s, nullptr);
  if (!w) return std::nullopt;
  // A unique seek is taken without looking at counts. A non-unique one must have no more nodes
  // under the target label than under the source label: 500 against 2000 reverses, 3000 against
  // 2000 does not, and a tie reverses.
  if (w->non_unique) {
    auto nt = node_count(s, target_label);
    if (!nt) return std::nullopt;
    if (!disjunction) {
      if (!scan->label) return std::nullopt;
      auto nl = node_count(s, *scan->label);
      if (!nl || *nt > *nl) return std::nullopt;
    } else {
      uint64_t sum = 0;
      // A node with several of the labels is counted once for each, so the sum can exceed the
      // number of distinct source nodes.
      for (const auto& l : source_labels) {
        auto n = node_count(s, l);
        if (!n) return std::nullopt;
        // Saturates at the maximum instead of wrapping, since a wrapped sum would look small and
        // block the reversal.
        sum = sum > std::numeric_limits<uint64_t>::max() - *n ? std::numeric_limits<uint64_t>::max()
                                                              : sum + *n;
      }
      if (*nt > sum) return std::nullopt;
    }
  }
  ops::Expand r;
  r.source = e.target;
  r.target = scan->alias;
  // A label disjunction is not put into target_labels; it returns as a Filter above the new
  // Expand, where the source alias is bound.
  if (!disjunction && scan->label) r.target_labels = {*scan->label};
  r.edge_types = e.edge_types;
  r.rel = e.rel;
  // The walk now starts at the other end, so the arrow is flipped; an undirected expansion stays
  // as it is.
  r.direction = e.direction == Direction::Outgoing   ? Direction::Incoming
                : e.direction == Direction::Incoming ? Direction::Outgoing
                                                     : Direction::Both;
  r.input = plan_box(ops::NodeByPropertyValue{w->label, e.target, w->property, std::move(w->value),
                                              w->non_unique, plan_box(ops::Empty{})});
  LogicalPlan out = std::move(r);
  if (disjunction) out = ops::Filter{std::move(*disjunction), plan_box(std::move(out))};
  // The residual goes on top because it may read the source or the relationship as well as the
  // target, and all of them are bound only here.
  return wrap(std::move(out), std::move(w->residual));
}

}  // namespace

LogicalPlan reverse_expand_to_seek(LogicalPlan plan, const PlannerStatistics& statistics) {
  // A reversed plan is returned without visiting its children: below the new Expand there is only
  // the seek from Empty.
  if (plan.is<ops::Filter>())
    if (auto r = try_reverse(plan.as<ops::Filter>(), statistics)) return std::move(*r);
  for (LogicalPlan* child : plan.mutable_children())
    *child = reverse_expand_to_seek(std::move(*child), statistics);
  return plan;
}

}  // namespace tavrin
