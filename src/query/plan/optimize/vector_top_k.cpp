// Vector top-k rewrite: ORDER BY a similarity of a vector property and a
// constant query vector, LIMIT k, over nodes of one label with a matching
// vector index, becomes a VectorSearch.
#include <utility>

#include "core/ascii.h"
#include "query/plan/optimize/passes.h"

namespace tavrin {
namespace {

// A similarity call split into `variable`.`property` and the other argument, `query`, whichever
// order they were written in.
struct SimilarityCall {
  std::string variable;
  std::string property;
  VectorMetric metric;
  Expr query;
};

// The nodes to be searched: one label, plus the condition on them that the search has to take over
// from the operators it replaces.
struct VectorSource {
  std::string alias;
  std::string label;
  std::optional<Expr> filter;
};

const PropertyAccess* variable_property(const Expr& e) {
  if (!e.is<Box<PropertyAccess>>()) return nullptr;
  const PropertyAccess& p = *e.as<Box<PropertyAccess>>();
  return p.base.is<Variable>() ? &p : nullptr;
}

// Recognises the three similarity functions by name, ignoring case. A qualified name keeps its
// dots and so does not match.
std::optional<SimilarityCall> match_similarity_call(const Expr& e) {
  if (!e.is<FunctionCall>()) return std::nullopt;
  const auto& f = e.as<FunctionCall>();
  std::string name;
  for (size_t i = 0; i < f.name.size(); ++i) {
    if (i) name += '.';
    name += f.name[i].name;
  }
  name = ascii_lower(name);
  VectorMetric metric;
  if (name == "cosine_similarity")
    metric = VectorMetric::Cosine;
  else if (name == "dot_product")
    metric = VectorMetric::Dot;
  else if (name == "euclidean_distance")
    metric = VectorMetric::Euclidean;
  else
    return std::nullopt;
  if (f.args.size() != 2) return std::nullopt;
  const PropertyAccess* a = variable_property(f.args[0]);
  const PropertyAccess* b = variable_property(f.args[1]);
  // Exactly one argument must be a property of a variable. With two, as in `dot_product(n.v,
  // m.v)`, there is no telling which is the query; with none, there is no property to look up an
  // index for.
  if ((a != nullptr) == (b != nullptr)) return std::nullopt;
  const PropertyAccess* p = a ? a : b;
  return SimilarityCall{p->base.as<Variable>().name.name, p->key.name, metric,
                        a ? f.args[1] : f.args[0]};
}

// Nearest first means the smallest value for a distance but the largest for cosine or dot product.
// `ORDER BY euclidean_distance(...) DESC` asks for the farthest nodes and is therefore not
// rewritten.
bool required_direction(const SimilarityCall& c, bool descending) {
  return c.metric == VectorMetric::Euclidean ? !descending : descending;
}

bool same_call(const SimilarityCall& a, const SimilarityCall& b) {
  return a.metric == b.metric && a.variable == b.variable && a.property == b.property;
}

Expr property_of(const std::string& alias, const std::string& key, Span span) {
  PropertyAccess p{Identifier{key, span, false}, make_variable(Identifier{alias, span, false}),
                   span};
  return Expr(Expr::Kind(box(std::move(p))), span);
}

std::optional<VectorSource> labelled_scan_source(const LogicalPlan& op) {
  if (!op.is<ops::NodeScan>()) return std::nullopt;
  const auto& s = op.as<ops::NodeScan>();
  // A label is needed because vector indexes are matched by label. Pushed predicates rule the scan
  // out, since the source returned here has no filter to carry them.
  if (!s.label || !s.predicates.empty()) return std::nullopt;
  return VectorSource{s.alias, *s.label, std::nullopt};
}

// Undoes an equality seek: the search takes the place of the seek, so its condition has to come
// back as a filter. A seek of n on property a with value 1 becomes the label plus `n.a = 1`.
std::optional<VectorSource> seek_source(const LogicalPlan& op) {
  if (!op.is<ops::NodeByPropertyValue>()) return std::nullopt;
  const auto& s = op.as<ops::NodeByPropertyValue>();
  // A seek with an input other than Empty runs on top of other rows, which a search built from a
  // label and a filter could not reproduce.
  if (!s.non_unique || s.label.empty() || !s.input->is<ops::Empty>()) return std::nullopt;
  Expr eq = make_binary(BinaryOp::Equal, property_of(s.alias, s.property, s.value.span), s.value);
  eq.span = s.value.span;
  return VectorSource{s.alias, s.label, std::move(eq)};
}

// Accepts a labelled scan or an equality seek, each bare or under one Filter. For a seek under a
// Filter, the rebuilt equality and the Filter's predicate are joined with AND, so neither
// condition is lost.
std::optional<VectorSource> match_vector_source(const LogicalPlan& op) {
  if (auto s = labelled_scan_source(op)) return s;
  if (auto s = seek_source(op)) return s;
  if (!op.is<ops::Filter>()) return std::nullopt;
  const auto& f = op.as<ops::Filter>();
  if (auto s = labelled_scan_source(*f.input)) {
    s->filter = f.predicate;
    return s;
  }
  if (auto s = seek_source(*f.input)) {
    Span span = f.predicate.span;
    Expr both = make_binary(BinaryOp::And, std::move(*s->filter), f.predicate);
    both.span = span;
    s->filter = std::move(both);
    return s;
  }
  return std::nullopt;
}

// The alias of the first item that computes the same similarity as `c`.
std::optional<std::string> score_item(const std::vector<ProjectItem>& items,
                                      const SimilarityCall& c) {
  for (const auto& item : items)
    if (auto m = match_similarity_call(item.expr); m && same_call(*m, c)) return item.alias;
  return std::nullopt;
}

// Checks each condition in turn and returns nullopt at the first that fails, leaving `op`
// untouched. `score_alias` is the name the caller wants for the score; an item of a projection
// below the TopN takes precedence over it, and "score" is the last resort.
std::optional<LogicalPlan> try_vector_search(const LogicalPlan& op,
                                             std::span<const VectorIndexDescriptor> indexes,
                                             std::optional<std::string> score_alias) {
  if (!op.is<ops::TopN>()) return std::nullopt;
  const auto& t = op.as<ops::TopN>();
  // The search gets a limit but no offset, so any skip other than a literal 0 is refused, as is a
  // TopN that keeps all rows. A second sort key would order ties in a way the search knows nothing
  // about.
  if (!t.skip.is_literal(0) || t.limit.is_literal(kAllRows) || t.keys.size() != 1)
    return std::nullopt;
  auto c = match_similarity_call(t.keys[0].expr);
  if (!c || !required_direction(*c, t.keys[0].descending)) return std::nullopt;
  std::optional<VectorSource> source;
  std::string alias;
  const ops::Project* swallowed = nullptr;
  // DISTINCT removes rows before the limit counts them, so a distinct projection is not looked
  // through. It then fails to match as a source and the TopN stays.
  if (t.input->is<ops::Project>() && !t.input->as<ops::Project>().distinct) {
    const auto& p = t.input->as<ops::Project>();
    alias = score_item(p.items, *c).value_or(score_alias.value_or("score"));
    source = match_vector_source(*p.input);
    swallowed = &p;
  } else {
    alias = score_alias.value_or("score");
    source = match_vector_source(*t.input);
  }
  if (!source || source->alias != c->variable) return std::nullopt;
  // The query vector must not depend on a row, because the search has no input to supply one: `$q`
  // passes, `m.v` does not.
  if (!expr_variables(c->query).empty()) return std::nullopt;
  bool indexed = false;
  // Label, property and metric must all agree; a cosine index cannot serve a Euclidean ordering.
  for (const auto& d : indexes)
    indexed |= d.label == source->label && d.property == c->property && d.metric == c->metric;
  if (!indexed) return std::nullopt;
  // The filter moves into the search, where the searched node is the only variable bound.
  // expr_variables also reports names local to a comprehension, so a filter containing `[x IN
  // n.tags | x]` blocks the rewrite.
  if (source->filter)
    for (const auto& v : expr_variables(*source->filter))
      if (v != source->alias) return std::nullopt;
  ops::VectorSearch vs{source->alias,
                       c->property,
                       alias,
                       source->label,
                       t.limit,
                       std::move(c->query),
                       std::move(source->filter),
                       c->metric};
  if (!swallowed) return LogicalPlan(std::move(vs));
  // The search replaces the projection only when the projection adds
  // nothing but the node and the score; otherwise its items are still
  // computed, above the search, which binds the node they read.
  bool passes_through = true;
  for (const auto& item : swallowed->items) {
    bool node = item.expr.is<Variable>() && item.expr.as<Variable>().name.name == source->alias &&
                item.alias == source->alias;
    auto m = match_similarity_call(item.expr);
    bool score = m && same_call(*m, *c) && item.alias == alias;
    passes_through &= node || score;
  }
  if (passes_through) return LogicalPlan(std::move(vs));
  // `op` is const, so the projection is copied and the copy's old input is replaced by the search.
  ops::Project kept = *swallowed;
  kept.input = plan_box(std::move(vs));
  return LogicalPlan(std::move(kept));
}

}  // namespace

// Rewrites a TopN at the root, or directly under a Filter or Project at the root, and otherwise
// returns `op` unchanged. It does not look deeper; walk does the descending.
LogicalPlan rewrite_top_n_by_score(LogicalPlan op, std::span<const VectorIndexDescriptor> indexes) {
  if (op.is<ops::Filter>()) {
    auto& f = op.as<ops::Filter>();
    if (auto v = try_vector_search(*f.input, indexes, std::nullopt))
      f.input = plan_box(std::move(*v));
    return op;
  }
  if (op.is<ops::Project>()) {
    auto& p = op.as<ops::Project>();
    if (!p.input->is<ops::TopN>()) return op;
    const auto& t = p.input->as<ops::TopN>();
    // Takes the score's name from the projection above the TopN, so an item
    // `cosine_similarity(n.v, $q) AS s` makes the search bind s.
    std::optional<std::string> alias;
    if (t.keys.size() == 1)
      if (auto c = match_similarity_call(t.keys[0].expr);
          c && required_direction(*c, t.keys[0].descending))
        alias = score_item(p.items, *c);
    if (auto v = try_vector_search(*p.input, indexes, alias)) p.input = plan_box(std::move(*v));
    return op;
  }
  if (auto v = try_vector_search(op, indexes, std::nullopt)) return std::move(*v);
  return op;
}

namespace {

LogicalPlan walk(LogicalPlan plan, std::span<const VectorIndexDescriptor> indexes) {
  switch (plan.tag()) {
    case PlanKind::Filter:
    case PlanKind::Project:
    case PlanKind::TopN: {
      LogicalPlan& input = plan.mutable_children()[0];
      input = walk(std::move(input), indexes);
      return rewrite_top_n_by_score(std::move(plan), indexes);
    }
    case PlanKind::Aggregate:
    case PlanKind::Distinct:
    case PlanKind::Unwind: {
      LogicalPlan& input = plan.mutable_children()[0];
      input = rewrite_top_n_by_score(walk(std::move(input), indexes), indexes);
      return plan;
    }
    // Every branch of these operators is a plan of its own, so each can hold its own top-k.
    case PlanKind::Union:
    case PlanKind::CrossProduct:
    case PlanKind::HashJoin:
    case PlanKind::SemiApply:
    case PlanKind::Apply:
      for (LogicalPlan* child : plan.mutable_children())
        *child = rewrite_top_n_by_score(walk(std::move(*child), indexes), indexes);
      return plan;
    // The walk ends here: a TopN below a kind not listed above stays as it is.
    default:
      return plan;
  }
}

}  // namespace

LogicalPlan rewrite_vector_top_k(LogicalPlan plan, const PlannerStatistics& statistics) {
  return walk(std::move(plan), statistics.vector_indexes);
}

}  // namespace tavrin
