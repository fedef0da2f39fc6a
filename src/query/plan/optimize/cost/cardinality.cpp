/*
 * Estimates from planner statistics how many rows each operator of a logical plan yields, without
 * running anything. The walk goes bottom-up: the children are estimated first, then an operator
 * derives its rows from theirs and passes up a map from each alias to the label or edge types
 * known for it. Selectivity and distinct-count lookups higher in the plan use that map to find the
 * statistics of a variable. The resulting tree is summed into a work figure, decides the input
 * order of hash joins and feeds the explain callbacks. No estimate is cached, so each request
 * walks its subtree again.
 */
#include "query/plan/optimize/cost/cardinality.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/env.h"

namespace tavrin {
namespace {

// Expressions built here do not come from the query text, so they have no position to point to.
const Span kNoSpan{};
// Ids a listed id seek is guessed to find when its list is a parameter.
constexpr double kUnknownListedIds = 10;

Expr var_expr(const std::string& name) { return make_variable(Identifier{name, kNoSpan, false}); }

Expr property_access_expr(const std::string& alias, const std::string& key) {
  PropertyAccess p{Identifier{key, kNoSpan, false}, var_expr(alias), kNoSpan};
  return Expr(Expr::Kind(box(std::move(p))), kNoSpan);
}

Expr literal_expr(Literal l) { return make_literal(std::move(l), kNoSpan); }

// The std::get indexes follow the order of alternatives in the scalar's variant and must change
// with it; an index that does not match the held alternative throws.
Literal scalar_to_literal(const PredicateScalar& s) {
  switch (s.kind()) {
    case PredicateScalarKind::Bool:
      return Literal::boolean(std::get<0>(s.value));
    case PredicateScalarKind::Int32:
      return Literal::integer(std::get<1>(s.value));
    case PredicateScalarKind::Int64:
      return Literal::integer(std::get<2>(s.value));
    case PredicateScalarKind::Float32:
      return Literal::floating(std::get<3>(s.value));
    case PredicateScalarKind::Float64:
      return Literal::floating(std::get<4>(s.value));
    case PredicateScalarKind::Utf8:
      return Literal::string(std::get<5>(s.value));
    case PredicateScalarKind::LargeUtf8:
      return Literal::string(std::get<6>(s.value));
    case PredicateScalarKind::Binary: {
      const auto& b = std::get<7>(s.value);
      std::string text(b.begin(), b.end());
      if (!Env::is_utf8(text)) text = "\xEF\xBF\xBD";  // not text: one replacement character
      return Literal::string(std::move(text));
    }
    // Dates and timestamps lose their type here and are compared as their plain stored integers.
    case PredicateScalarKind::Date32:
      return Literal::integer(std::get<8>(s.value));
    case PredicateScalarKind::TimestampMicros:
      return Literal::integer(std::get<9>(s.value));
  }
  return Literal::null();
}

// Rebuilds a scan's property predicate as a query expression, so that it goes through the same
// predicate_selectivity as a Filter. Alias `n`, property `age`, kind Gt and scalar 30 become
// `n.age > 30`.
Expr predicate_expr(const std::string& alias, const PropertyPredicate& p) {
  Expr prop = property_access_expr(alias, p.property);
  // Moves `prop` out, so it can run only once per call; each case that uses it returns right away.
  auto cmp = [&](BinaryOp op) {
    return make_binary(op, std::move(prop), literal_expr(scalar_to_literal(p.scalar)));
  };
  switch (p.kind) {
    case PredicateKind::Eq:
      return cmp(BinaryOp::Equal);
    case PredicateKind::Lt:
      return cmp(BinaryOp::Less);
    case PredicateKind::Le:
      return cmp(BinaryOp::LessEqual);
    case PredicateKind::Gt:
      return cmp(BinaryOp::Greater);
    case PredicateKind::Ge:
      return cmp(BinaryOp::GreaterEqual);
    // Both null tests share one expression type; its flag is true for IS NOT NULL.
    case PredicateKind::IsNull:
    case PredicateKind::IsNotNull:
      return Expr(Expr::Kind(IsNullExpr{box(std::move(prop)), p.kind == PredicateKind::IsNotNull}),
                  kNoSpan);
    case PredicateKind::In: {
      ListExpr list;
      for (const auto& s : p.list) list.items.push_back(literal_expr(scalar_to_literal(s)));
      return Expr(
          Expr::Kind(InExpr{box(std::move(prop)), box(Expr(Expr::Kind(std::move(list)), kNoSpan))}),
          kNoSpan);
    }
  }
  // A kind without a case becomes the constant true.
  return literal_expr(Literal::boolean(true));
}

// An undirected step follows edges both ways, so averages of 3 out and 2 in give 5.
double degree(const EdgeTypeStatistics& e, Direction d) {
  switch (d) {
    case Direction::Outgoing:
      return e.avg_out_degree;
    case Direction::Incoming:
      return e.avg_in_degree;
    default:
      return e.avg_out_degree + e.avg_in_degree;
  }
}

// Expected number of output rows per input row of an Expand. With named types the degrees of those
// found in the statistics are added: degree 3 for one type and no entry for the other gives 3. If
// none is found, each type is guessed at 2, so two types give 4.
double fan_out(const ops::Expand& x, const PlannerStatistics& s) {
  double f;
  if (x.edge_types && !x.edge_types->empty()) {
    double n = static_cast<double>(x.edge_types->size());
    f = 0;
    bool any = false;
    for (const auto& t : *x.edge_types) {
      auto it = s.edge_types.find(t);
      if (it == s.edge_types.end()) continue;
      any = true;
      double d = degree(it->second, x.direction);
      // The comparison is false for NaN too, so a missing average cannot spoil the sum.
      if (d > 0) f += d;
    }
    // Only a lack of entries leads to the guess. A type that is listed with degree 0 keeps the
    // fan-out at 0, which the Expand branch of estimate relies on.
    if (s.edge_types.empty() || !any) f = 2 * n;
  } else {
    f = 0;
    for (const auto& [name, e] : s.edge_types) f += degree(e, x.direction);
    // Written as a negation so that NaN, as well as 0, falls back to 2.
    if (!(f > 0)) f = 2;
  }
  if (x.length) {
    // An unbounded (or parameter) upper bound is capped like any large bound.
    double hops = static_cast<double>(x.length->max);
    // Only paths of the greatest length are counted, not the shorter ones. A fan-out of 3 over 4
    // hops gives 81; 10 over 15 hops would give 10^15 and is cut to 10000.
    f = std::min(std::pow(f, hops), 10000.0);
  }
  return f;
}

// Only a bare variable passes on what is known about it. For `n.age`, or a name the input does not
// bind, the result is an empty binding.
VariableBinding binding_of_variable(const Expr& e, const BindingsMap& input) {
  if (e.is<Variable>()) {
    auto it = input.find(e.as<Variable>().name.name);
    if (it != input.end()) return it->second;
  }
  return {};
}

// Bounds the join size by multiplying the edge counts, each raised to the power 1/min(degree of
// its two variables). Between distinct variables these weights add up to at least 1 at every
// variable an edge touches, as the AGM bound requires. A triangle of three 1000-edge types has
// degree 2 everywhere, giving 1000^1.5, about 31623. If each variable's label has 20 nodes, the
// cap of 20^3 = 8000 wins.
double multiway_rows(const ops::MultiwayJoin& m, const PlannerStatistics& s) {
  if (m.vars.empty()) return 1;
  auto label_count = [&](const JoinVariable& v) -> std::optional<double> {
    if (!v.label) return std::nullopt;
    auto it = s.labels.find(*v.label);
    if (it == s.labels.end()) return std::nullopt;
    // Raised to at least 1, so an empty label neither zeroes the products below nor meets infinity
    // as 0, which would give NaN.
    return std::max(static_cast<double>(it->second.node_count), 1.0);
  };
  // Without edges the result is a cross product. A label of 50 nodes and a variable without a
  // known count, guessed at 1000, give 50000.
  if (m.edges.empty()) {
    double p = 1;
    for (const auto& v : m.vars) p *= label_count(v).value_or(1000.0);
    return std::max(p, 1.0);
  }
  // Counts the join edges that touch each variable; this is the shape of the pattern, not a degree
  // from the statistics.
  std::vector<double> deg(m.vars.size(), 0);
  for (const auto& e : m.edges) {
    if (e.from_idx < deg.size()) deg[e.from_idx] += 1;
    if (e.to_idx < deg.size()) deg[e.to_idx] += 1;
  }
  double sum_l = 0;
  for (const auto& e : m.edges) {
    double size = 0;
    bool known = false;
    for (const auto& t : e.edge_types)
      if (auto it = s.edge_types.find(t); it != s.edge_types.end()) {
        size += static_cast<double>(it->second.edge_count);
        known = true;
      }
    // The logarithm below needs a positive size, so an unknown or empty edge set is guessed at
    // 1000 per type, and at 1000 when no type is named.
    if (!known || size == 0 || s.edge_types.empty())
      size = 1000.0 * std::max(static_cast<double>(e.edge_types.size()), 1.0);
    double da = e.from_idx < deg.size() ? deg[e.from_idx] : 0;
    double db = e.to_idx < deg.size() ? deg[e.to_idx] : 0;
    sum_l += std::log(size) / std::max(std::min(da, db), 1.0);
  }
  double bound = std::max(std::exp(sum_l), 1.0);
  // One variable without a known count makes the cap infinite, which leaves the edge bound as the
  // result.
  double cap = 1;
  for (const auto& v : m.vars)
    cap *= label_count(v).value_or(std::numeric_limits<double>::infinity());
  return std::max(std::min(bound, cap), 1.0);
}

void bind_projection(const std::vector<ProjectItem>& items, bool keep_input,
                     const BindingsMap& input, BindingsMap& out) {
  if (keep_input) out = input;
  // Looks up in `input`, not in `out`, so a swap such as `a AS b, b AS a` reads the old bindings
  // even when `out` started as a copy.
  for (const auto& item : items) out[item.alias] = binding_of_variable(item.expr, input);
}

BindingsMap union_bindings(const BindingsMap& a, const BindingsMap& b) {
  BindingsMap out = a;
  // When both sides bind a name, the binding from `b` wins.
  for (const auto& [k, v] : b) out[k] = v;
  return out;
}

CardinalityEstimate estimate(const LogicalPlan& plan, const PlannerStatistics& s) {
  CardinalityEstimate est;
  est.operator_name = std::string(plan.name());
  // Only the input of a FOREACH is estimated, so its body adds nothing to the estimate tree or to
  // total_work.
  if (plan.is<ops::Foreach>()) {
    est.children.push_back(estimate(*plan.as<ops::Foreach>().input, s));
  } else {
    for (const LogicalPlan* child : plan.children()) est.children.push_back(estimate(*child, s));
  }
  // Rows of the first and second child, 0 where there is none. The references below point into
  // est.children, which must not change from here on.
  const double a = est.children.empty() ? 0 : est.children[0].rows;
  const double b = est.children.size() > 1 ? est.children[1].rows : 0;
  static const BindingsMap kNone;
  const BindingsMap& in = est.children.empty() ? kNone : est.children[0].bindings;
  const BindingsMap& in2 = est.children.size() > 1 ? est.children[1].bindings : kNone;
  std::visit(
      [&](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, ops::NodeScan>) {
          double base;
          SelectivityContext ctx;
          ctx.statistics = &s;
          // A label missing from the statistics counts as 0 nodes, not as unknown. Where there is
          // an entry, the predicates get it through the context.
          if (op.label) {
            auto it = s.labels.find(*op.label);
            base = it == s.labels.end() ? 0 : static_cast<double>(it->second.node_count);
            if (it != s.labels.end()) ctx.variables.emplace(op.alias, &it->second);
          } else {
            base = static_cast<double>(s.total_nodes);
          }
          // Predicates are treated as independent: 1000 nodes with selectivities 0.1 and 0.5 give
          // 50.
          for (const auto& p : op.predicates)
            base *= clamp_selectivity(predicate_selectivity(predicate_expr(op.alias, p), ctx));
          est.rows = base;
          est.bindings[op.alias] = VariableBinding{op.label, std::nullopt};
        } else if constexpr (std::is_same_v<T, ops::NodeById>) {
          double per_row = 1;
          // A listed seek finds at most one node per item of a literal list;
          // a parameter's list is unknown until run time.
          if (op.listed)
            per_row = op.id.template is<ListExpr>()
                          ? static_cast<double>(op.id.template as<ListExpr>().items.size())
                          : kUnknownListedIds;
          // A NaN input counts as one row. Four input rows and a literal list of 3 ids give 12.
          est.rows = (std::isnan(a) ? 1 : a) * per_row;
          est.bindings = in;
          est.bindings[op.alias] = VariableBinding{op.label, std::nullopt};
        } else if constexpr (std::is_same_v<T, ops::NodeByPropertyValue>) {
          // A unique property finds at most one node per input row; otherwise the statistics give
          // the average matches per value.
          est.rows = a * (op.non_unique ? lookup_rows_per_value(s, op.label, op.property) : 1.0);
          est.bindings = in;
          est.bindings[op.alias] = VariableBinding{
              op.label.empty() ? std::nullopt : std::optional<std::string>(op.label), std::nullopt};
        } else if constexpr (std::is_same_v<T, ops::NodeByPropertyTuple>) {
          double r = 1;
          if (!op.properties.empty()) {
            // A node must match every property, so the tuple finds no more than its most selective
            // one: 40, 5 and 12 rows per value give 5.
            r = std::numeric_limits<double>::infinity();
            for (const auto& p : op.properties)
              r = std::min(r, lookup_rows_per_value(s, op.label, p));
          }
          est.rows = a * r;
          est.bindings = in;
          est.bindings[op.alias] = VariableBinding{
              op.label.empty() ? std::nullopt : std::optional<std::string>(op.label), std::nullopt};
        } else if constexpr (std::is_same_v<T, ops::Expand>) {
          double f = fan_out(op, s);
          // An optional expand keeps an input row that finds no match, so a fan-out of 0 leaves
          // the input count.
          est.rows = (op.optional && f == 0) ? a : a * f;
          est.bindings = in;
          est.bindings[op.target] = VariableBinding{
              op.target_labels.empty() ? std::nullopt
                                       : std::optional<std::string>(op.target_labels[0]),
              std::nullopt};
          if (op.rel) est.bindings[*op.rel] = VariableBinding{std::nullopt, op.edge_types};
        } else if constexpr (std::is_same_v<T, ops::Filter>) {
          double sel = clamp_selectivity(
              predicate_selectivity(op.predicate, build_selectivity_context(s, in)));
          est.rows = std::max(a * sel, 0.0);
          est.bindings = in;
        } else if constexpr (std::is_same_v<T, ops::Project>) {
          // DISTINCT leaves one row per combination of item values, so the items are estimated as
          // grouping keys.
          if (op.distinct) {
            std::vector<const Expr*> keys;
            for (const auto& item : op.items) keys.push_back(&item.expr);
            est.rows = group_count_estimate(keys, s, in, a);
          } else {
            est.rows = a;
          }
          bind_projection(op.items, op.keep_input, in, est.bindings);
        } else if constexpr (std::is_same_v<T, ops::DiscardResult>) {
          est.rows = 0;
        } else if constexpr (std::is_same_v<T, ops::Aggregate>) {
          // Without grouping keys an aggregate returns one row, even over empty input.
          if (op.group.empty()) {
            est.rows = 1;
          } else {
            // Multiplies the distinct counts of the keys, with unknown ones as 1, and caps the
            // product at the input rows: 10 countries times 4 years give 40 groups, but only 25
            // when 25 rows come in.
            double p = 1;
            for (const auto& g : op.group) {
              auto [known, d] = key_distinct_count(g.expr, s, in);
              p *= known ? d : 1.0;
            }
            est.rows = std::max(std::min(p, a), 1.0);
          }
          for (const auto& g : op.group) est.bindings[g.alias] = binding_of_variable(g.expr, in);
          for (const auto& item : op.aggregates) est.bindings[item.alias] = VariableBinding{};
        } else if constexpr (std::is_same_v<T, ops::TopN>) {
          // A skip or limit that is not a literal has no effect on the estimate. 100 rows with
          // skip 90 and limit 20 give 10.
          double skip = op.skip.is_literal() ? static_cast<double>(op.skip.count()) : 0;
          double r = std::max(a - skip, 0.0);
          if (op.limit.is_literal()) r = std::min(r, static_cast<double>(op.limit.count()));
          est.rows = r;
          est.bindings = in;
        } else if constexpr (std::is_same_v<T, ops::Distinct>) {
          // 1000 rows give about 126. The min matters below one row, where the power is larger
          // than its base: 0.5^0.7 is about 0.62.
          est.rows = std::min(std::pow(a, 0.7), a);
          est.bindings = in;
        } else if constexpr (std::is_same_v<T, ops::Union>) {
          // Without ALL, half of the smaller side is taken as duplicates: 100 and 40 rows give 120
          // instead of 140.
          est.rows = op.all ? a + b : std::max(a, b) + 0.5 * std::min(a, b);
          // Only names bound on both sides survive, with what the left side knows about them.
          for (const auto& [k, v] : in)
            if (in2.count(k)) est.bindings[k] = v;
        } else if constexpr (std::is_same_v<T, ops::Unwind>) {
          // A list that is not written out is guessed at 5 items; a null literal unwinds to no
          // rows.
          double n = 5;
          if (op.list.template is<ListExpr>())
            n = static_cast<double>(op.list.template as<ListExpr>().items.size());
          else if (op.list.template is<Literal>() &&
                   op.list.template as<Literal>().tag() == Literal::Tag::Null)
            n = 0;
          est.rows = a * n;
          est.bindings = in;
          est.bindings[op.alias] = VariableBinding{};
        } else if constexpr (std::is_same_v<T, ops::Empty>) {
          // One row rather than 0, because the operators above multiply by it.
          est.rows = 1;
        } else if constexpr (std::is_same_v<T, ops::CrossProduct>) {
          est.rows = a * b;
          est.bindings = union_bindings(in, in2);
        } else if constexpr (std::is_same_v<T, ops::HashJoin>) {
          double div = 1;
          for (const auto& k : op.on) {
            auto [kl, dl] = key_distinct_count(k.left, s, in);
            auto [kr, dr] = key_distinct_count(k.right, s, in2);
            // Each key divides by the larger distinct count of its two sides: 1000 and 200 rows
            // with 100 and 50 distinct values give 2000. An unknown count is 1 and reduces
            // nothing.
            div *= std::max({kl ? dl : 1.0, kr ? dr : 1.0, 1.0});
          }
          // Set before the residual is estimated, because that predicate may read variables of
          // both sides.
          est.bindings = union_bindings(in, in2);
          double r = std::max(a * b / div, 0.0);
          if (op.residual)
            r *= clamp_selectivity(
                predicate_selectivity(*op.residual, build_selectivity_context(s, est.bindings)));
          est.rows = r;
        } else if constexpr (std::is_same_v<T, ops::HashSemiJoin> ||
                             std::is_same_v<T, ops::SemiApply>) {
          double p = 0;
          if (a > 0) {
            // The ratio of the two estimates stands for the share of input rows with a match: 50
            // over 200 gives 0.25, so 50 rows stay, or 150 for the anti form. NaN is handled first
            // because clamp would let it through.
            p = b / a;
            if (std::isnan(p)) p = 0;
            p = std::clamp(p, 0.0, 1.0);
          }
          double g = op.anti ? 1 - p : p;
          est.rows = std::max(a * g, 0.0);
          est.bindings = in;
        } else if constexpr (std::is_same_v<T, ops::Argument>) {
          // The outer names arrive here without labels, so predicates inside the subplan find no
          // label statistics for them.
          est.rows = 1;
          for (const auto& name : op.bindings) est.bindings[name] = VariableBinding{};
        } else if constexpr (std::is_same_v<T, ops::Apply>) {
          // The right side is an estimate per outer row; less than one counts as one, so the
          // result is not below the left input.
          est.rows = a * std::max(b, 1.0);
          est.bindings = union_bindings(in, in2);
        } else if constexpr (std::is_same_v<T, ops::PatternList>) {
          est.rows = a;
          est.bindings = in;
          est.bindings[op.alias] = VariableBinding{};
        } else if constexpr (std::is_same_v<T, ops::Create> || std::is_same_v<T, ops::Merge>) {
          // Writes count 0 rows and so add nothing of their own to total_work, but new aliases
          // still get their first label or their edge type.
          est.rows = 0;
          est.bindings = in;
          for (const auto& item : op.items) {
            if (const auto* n = std::get_if<CreateElement::Node>(&item.element)) {
              est.bindings[n->alias] = VariableBinding{
                  n->labels.empty() ? std::nullopt : std::optional<std::string>(n->labels[0]),
                  std::nullopt};
            } else {
              const auto& r = std::get<CreateElement::Relationship>(item.element);
              if (r.alias)
                est.bindings[*r.alias] =
                    VariableBinding{std::nullopt, std::vector<std::string>{r.edge_type}};
            }
          }
        } else if constexpr (std::is_same_v<T, ops::Set> || std::is_same_v<T, ops::Remove> ||
                             std::is_same_v<T, ops::Delete>) {
          est.rows = 0;
          est.bindings = in;
        } else if constexpr (std::is_same_v<T, ops::Foreach>) {
          est.rows = a;
          est.bindings = in;
        } else if constexpr (std::is_same_v<T, ops::MultiwayJoin>) {
          est.rows = multiway_rows(op, s);
          for (const auto& v : op.vars)
            est.bindings[v.name] = VariableBinding{v.label, std::nullopt};
        } else if constexpr (std::is_same_v<T, ops::EdgeTypeCount>) {
          est.rows = 1;
          est.bindings[op.alias] = VariableBinding{};
        } else if constexpr (std::is_same_v<T, ops::VectorSearch>) {
          // A result count that is not a literal is guessed at 10.
          est.rows = op.k.is_literal() ? static_cast<double>(op.k.count()) : 10.0;
          est.bindings[op.alias] = VariableBinding{};
          est.bindings[op.score_alias] = VariableBinding{};
        } else if constexpr (std::is_same_v<T, ops::CallProcedure>) {
          est.rows = 1000;
          for (const auto& y : op.yields) est.bindings[y.alias] = VariableBinding{};
        }
      },
      plan.kind);
  return est;
}

// Keeps the shape of the tree and the row counts, and drops operator names and bindings.
ExplainEstimate to_explain(const CardinalityEstimate& e) {
  ExplainEstimate out;
  out.rows = e.rows;
  for (const auto& c : e.children) out.children.push_back(to_explain(c));
  return out;
}

}  // namespace

CardinalityEstimate estimate_cardinality(const LogicalPlan& plan, const PlannerStatistics& s) {
  return estimate(plan, s);
}

// Adds up the rows of every operator in the tree: a scan of 1000 rows under a filter that keeps
// 100 makes 1100.
double total_work(const CardinalityEstimate& e) {
  double w = e.rows > 0 ? e.rows : 0;  // NaN and negatives count 0
  for (const auto& c : e.children) w += total_work(c);
  return w;
}

LogicalPlan order_hash_join_inputs(LogicalPlan plan, const PlannerStatistics& s) {
  // Children go first, so a join compares inputs whose own joins are already in their final order.
  for (LogicalPlan* child : plan.mutable_children())
    *child = order_hash_join_inputs(std::move(*child), s);
  if (plan.is<ops::HashJoin>()) {
    auto& j = plan.as<ops::HashJoin>();
    double l = estimate_cardinality(*j.left, s).rows;
    double r = estimate_cardinality(*j.right, s).rows;
    // Puts the smaller input on the left: 5000 and 200 rows are swapped. Equal estimates, or a
    // NaN, keep the written order.
    if (r < l) {
      std::swap(j.left, j.right);
      // Each key pair must follow its inputs, since k.left is read against the left input and
      // k.right against the right.
      for (auto& k : j.on) std::swap(k.left, k.right);
    }
  }
  return plan;
}

ExplainSources explain_sources(const PlannerStatistics& s) {
  ExplainSources out;
  // The callbacks keep this pointer and copy nothing, so the statistics must outlive the returned
  // object.
  const PlannerStatistics* sp = &s;
  out.estimate = [sp](const LogicalPlan& plan) {
    return to_explain(estimate_cardinality(plan, *sp));
  };
  out.label_has_stats = [sp](std::string_view label) {
    auto it = sp->labels.find(label);
    // An entry with a count of 0 is reported as having no statistics, just like a missing one.
    return it != sp->labels.end() && it->second.node_count != 0;
  };
  out.edge_type_has_stats = [sp](std::string_view type) {
    auto it = sp->edge_types.find(type);
    return it != sp->edge_types.end() && it->second.edge_count != 0;
  };
  out.total_node_count = [sp] { return sp->total_nodes; };
  return out;
}

}  // namespace tavrin
