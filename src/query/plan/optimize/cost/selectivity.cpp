/*
 * Turns predicates, lookup keys and grouping keys into estimated fractions and counts, reading a
 * PlannerStatistics record without changing it. A caller first resolves the variables of a plan's
 * rows to label statistics with build_selectivity_context, then passes that context to
 * predicate_selectivity, which recurses through the expression tree. Comparisons of a property
 * with a literal go on to comparison_selectivity, and label tests to label_predicate_selectivity.
 * Distinct counts drive the remaining functions, which estimate rows per looked-up value and
 * groups per key set. Wherever a label, property or count is unknown, the functions fall back to a
 * fixed answer instead of failing.
 */
#include "query/plan/optimize/cost/selectivity.h"

#include <cmath>
#include <cstdint>

#include "core/ascii.h"
#include "query/parser/mirrored_op.h"

namespace tavrin {
namespace {

double default_selectivity(BinaryOp op) {
  switch (op) {
    case BinaryOp::Equal:
      return 0.1;
    case BinaryOp::NotEqual:
      return 0.9;
    case BinaryOp::Less:
    case BinaryOp::Greater:
    case BinaryOp::LessEqual:
    case BinaryOp::GreaterEqual:
      return 0.33;
    default:
      return 0.5;
  }
}

// v.key with a plain variable base.
const PropertyAccess* variable_property(const Expr& e) {
  // Accepts v.key but not v.a.b, whose base is itself a property access. Statistics are kept per
  // label and property, so only a key read directly from a variable can be looked up.
  if (!e.is<Box<PropertyAccess>>()) return nullptr;
  const PropertyAccess& p = *e.as<Box<PropertyAccess>>();
  return p.base.is<Variable>() ? &p : nullptr;
}

// Null means no statistics: the variable has no entry in the context, or its label has none for
// this key. The pointer leads into the statistics record and lives no longer than that record.
const PropertyStatistics* lookup_property(const SelectivityContext& c, const std::string& var,
                                          const std::string& key) {
  auto it = c.variables.find(var);
  if (it == c.variables.end()) return nullptr;
  auto p = it->second->properties.find(key);
  return p == it->second->properties.end() ? nullptr : &p->second;
}

// Places a stored extreme on a numeric axis so that ranges can be interpolated. Dates and
// timestamps keep their raw integer units, and a literal is compared in those same units. Text and
// binary values have no such position and give nullopt. Large 64-bit integers may be rounded by
// the conversion to double, which an estimate tolerates.
std::optional<double> scalar_number(const PredicateScalar& s) {
  switch (s.kind()) {
    case PredicateScalarKind::Bool:
      return std::get<0>(s.value) ? 1.0 : 0.0;
    case PredicateScalarKind::Int32:
      return static_cast<double>(std::get<1>(s.value));
    case PredicateScalarKind::Int64:
      return static_cast<double>(std::get<2>(s.value));
    case PredicateScalarKind::Float32:
      return static_cast<double>(std::get<3>(s.value));
    case PredicateScalarKind::Float64:
      return std::get<4>(s.value);
    case PredicateScalarKind::Date32:
      return static_cast<double>(std::get<8>(s.value));
    case PredicateScalarKind::TimestampMicros:
      return static_cast<double>(std::get<9>(s.value));
    default:
      return std::nullopt;
  }
}

// A literal, or a minus sign on a numeric literal: the parser writes -5 as a
// negation, and a range against it is as estimable as one against 5.
std::optional<Literal> literal_value(const Expr& e) {
  if (e.is<Literal>()) return e.as<Literal>();
  if (!e.is<UnaryExpr>() || e.as<UnaryExpr>().op != UnaryOp::Negate) return std::nullopt;
  const Expr& operand = *e.as<UnaryExpr>().operand;
  if (!operand.is<Literal>()) return std::nullopt;
  const Literal& l = operand.as<Literal>();
  if (l.tag() == Literal::Tag::Float) return Literal::floating(-std::get<1>(l.value));
  // INT64_MIN is excluded because its negation does not fit in int64_t and would be signed
  // overflow. The caller then treats the operand as an unknown value.
  if (l.tag() == Literal::Tag::Integer && std::get<0>(l.value) != INT64_MIN)
    return Literal::integer(-std::get<0>(l.value));
  return std::nullopt;
}

bool is_label_test(const FunctionCall& f) {
  return !f.name.empty() && ascii_iequals(f.name[0].name, "__label_eq");
}

}  // namespace

// NaN must be tested first: it fails both comparisons below and would otherwise be returned
// unchanged.
double clamp_selectivity(double s) {
  if (std::isnan(s)) return 0.5;
  if (s < 0) return 0;
  if (s > 1) return 1;
  return s;
}

// Variables without a label, or whose label has no statistics, are left out, so later lookups on
// them fail and the defaults apply. The context borrows pointers into `statistics`, which must
// outlive it.
SelectivityContext build_selectivity_context(const PlannerStatistics& statistics,
                                             const BindingsMap& bindings) {
  SelectivityContext c;
  c.statistics = &statistics;
  for (const auto& [name, b] : bindings) {
    if (!b.label) continue;
    auto it = statistics.labels.find(*b.label);
    if (it != statistics.labels.end()) c.variables.emplace(name, &it->second);
  }
  return c;
}

double comparison_selectivity(BinaryOp op, const PropertyStatistics& p, const Literal& value) {
  if (value.tag() == Literal::Tag::Null) return default_selectivity(op);
  // Assumes that values are spread evenly: with 20 distinct values, = keeps 1/20 = 0.05 of the
  // rows and <> keeps 0.95. An unknown or zero count gives 0.1, which also avoids a division by
  // zero.
  auto equal = [&] {
    if (!p.distinct_count) return 0.1;
    return *p.distinct_count == 0 ? 0.1 : 1.0 / static_cast<double>(*p.distinct_count);
  };
  switch (op) {
    case BinaryOp::Equal:
      return equal();
    case BinaryOp::NotEqual:
      return 1.0 - equal();
    case BinaryOp::Less:
    case BinaryOp::Greater:
    case BinaryOp::LessEqual:
    case BinaryOp::GreaterEqual: {
      if (!p.min || !p.max || value.tag() == Literal::Tag::String) return 0.33;
      // A range needs both extremes as numbers; if either is text or binary, the fixed 0.33
      // answers.
      auto g = scalar_number(*p.min), h = scalar_number(*p.max);
      if (!g || !h) return 0.33;
      double l = 0;
      switch (value.tag()) {
        case Literal::Tag::Integer:
          l = static_cast<double>(std::get<0>(value.value));
          break;
        case Literal::Tag::Float:
          l = std::get<1>(value.value);
          break;
        case Literal::Tag::Bool:
          l = std::get<3>(value.value) ? 1.0 : 0.0;
          break;
        default:
          return 0.33;
      }
      bool below = op == BinaryOp::Less || op == BinaryOp::LessEqual;
      // With min equal to max there is no width to divide by, so the answer is all or nothing. If
      // both are 5, v.x < 9 gives 1.0 and v.x < 3 gives 0.0. Inverted extremes take this path too.
      if (*h <= *g) {
        if (below) return (l >= *h || std::isnan(l)) ? 1.0 : 0.0;
        return (l <= *g || std::isnan(l)) ? 1.0 : 0.0;
      }
      // Linear interpolation between the extremes: with min 0 and max 200, v.x < 50 gives 50 / 200
      // = 0.25 and v.x > 50 gives 0.75. Literals outside the extremes are cut to 0 or 1. A NaN
      // passes both cuts and is returned, to be mapped to 0.5 by clamp_selectivity.
      double m = (l - *g) / (*h - *g);
      if (m < 0) m = 0;
      if (m > 1) m = 1;
      return below ? m : 1.0 - m;
    }
    default:
      return 0.5;
  }
}

// The second argument names the label. With 50 nodes of that label among 200, the result is 0.25.
// Whatever cannot be resolved gives 1.0, so the test is assumed to filter nothing. The check for
// zero total_nodes also guards the division.
double label_predicate_selectivity(const std::vector<Expr>& args,
                                   const PlannerStatistics* statistics) {
  if (args.size() < 2 || !args[1].is<Literal>()) return 1.0;
  const Literal& lit = args[1].as<Literal>();
  if (lit.tag() != Literal::Tag::String || !statistics || statistics->total_nodes == 0) return 1.0;
  auto it = statistics->labels.find(std::get<2>(lit.value));
  if (it == statistics->labels.end()) return 1.0;
  return static_cast<double>(it->second.node_count) / static_cast<double>(statistics->total_nodes);
}

// Works bottom-up: connectives combine the estimates of their operands, and leaves consult the
// statistics through the context. Expressions that fit no case count as a coin toss, 0.5.
double predicate_selectivity(const Expr& e, const SelectivityContext& c) {
  switch (e.tag()) {
    case ExprTag::Literal: {
      const Literal& l = e.as<Literal>();
      if (l.tag() == Literal::Tag::Bool) return std::get<3>(l.value) ? 1.0 : 0.0;
      if (l.tag() == Literal::Tag::Null) return 0.0;
      return 0.5;
    }
    case ExprTag::Unary: {
      const UnaryExpr& u = e.as<UnaryExpr>();
      if (u.op == UnaryOp::Not) return 1.0 - predicate_selectivity(*u.operand, c);
      return 0.5;
    }
    case ExprTag::Binary: {
      const BinaryExpr& b = e.as<BinaryExpr>();
      switch (b.op) {
        case BinaryOp::And:
        case BinaryOp::Or:
        case BinaryOp::Xor: {
          // Treats the two sides as independent. For 0.1 and 0.33, AND gives 0.033, OR gives 0.1 +
          // 0.33 - 0.033 = 0.397, and XOR removes the overlap twice, giving 0.364.
          double s1 = predicate_selectivity(*b.left, c), s2 = predicate_selectivity(*b.right, c);
          if (b.op == BinaryOp::And) return s1 * s2;
          if (b.op == BinaryOp::Or) return s1 + s2 - s1 * s2;
          return s1 + s2 - 2 * s1 * s2;
        }
        case BinaryOp::Equal:
        case BinaryOp::NotEqual:
        case BinaryOp::Less:
        case BinaryOp::Greater:
        case BinaryOp::LessEqual:
        case BinaryOp::GreaterEqual: {
          // Succeeds only if `l` is a property with statistics and `r` is a literal value; nullopt
          // tells the caller to try the next form.
          auto attempt = [&](const Expr& l, const Expr& r, BinaryOp op) -> std::optional<double> {
            const PropertyAccess* p = variable_property(l);
            auto value = p ? literal_value(r) : std::nullopt;
            if (!value) return std::nullopt;
            const auto* ps = lookup_property(c, p->base.as<Variable>().name.name, p->key.name);
            if (!ps) return std::nullopt;
            return comparison_selectivity(op, *ps, *value);
          };
          if (auto s = attempt(*b.left, *b.right, b.op)) return *s;
          // The property may stand on the right. Exchanging the sides requires mirroring the
          // operator: 5 < v.x is estimated as v.x > 5.
          if (auto s = attempt(*b.right, *b.left, mirrored(b.op))) return *s;
          return default_selectivity(b.op);
        }
        default:
          return 0.5;
      }
    }
    case ExprTag::In: {
      const InExpr& in = e.as<InExpr>();
      if (!in.list->is<ListExpr>()) return 0.5;
      // Each list item is charged as one equality, duplicates included. Three items against 20
      // distinct values give 0.15, or 0.3 when the distinct count is unknown. An empty list gives
      // 0, and the cap keeps long lists at 1.
      double n = static_cast<double>(in.list->as<ListExpr>().items.size());
      if (const PropertyAccess* p = variable_property(*in.element)) {
        const auto* ps = lookup_property(c, p->base.as<Variable>().name.name, p->key.name);
        if (ps && ps->distinct_count && *ps->distinct_count != 0)
          return std::min(n / static_cast<double>(*ps->distinct_count), 1.0);
      }
      return std::min(0.1 * n, 1.0);
    }
    case ExprTag::StringMatch:
      return 0.1;
    case ExprTag::IsNull: {
      const IsNullExpr& n = e.as<IsNullExpr>();
      // 0.05 stands in until null counts are known. With 30 nulls and 170 other values the
      // fraction is 30 / 200 = 0.15, and the negated test gives 0.85. A total of zero keeps the
      // default instead of dividing by it.
      double f = 0.05;
      if (const PropertyAccess* p = variable_property(*n.operand)) {
        if (const auto* ps = lookup_property(c, p->base.as<Variable>().name.name, p->key.name)) {
          double total =
              static_cast<double>(ps->null_count) + static_cast<double>(ps->non_null_count);
          if (total != 0) f = static_cast<double>(ps->null_count) / total;
        }
      }
      return n.negated ? 1.0 - f : f;
    }
    case ExprTag::FunctionCall: {
      const FunctionCall& f = e.as<FunctionCall>();
      if (is_label_test(f)) return label_predicate_selectivity(f.args, c.statistics);
      return 0.5;
    }
    default:
      return 0.5;
  }
}

// An unknown label or property gives 0 here; lookup_rows_per_value raises that to 1 for its
// callers.
double rows_per_value(const PlannerStatistics& s, const std::string& label,
                      const std::string& property) {
  auto l = s.labels.find(label);
  if (l == s.labels.end()) return 0;
  auto p = l->second.properties.find(property);
  if (p == l->second.properties.end()) return 0;
  const PropertyStatistics& ps = p->second;
  // A unique property matches at most one node, whatever the sketch estimates, so this is decided
  // before the distinct count is used.
  if (ps.unique) return (ps.non_null_count > 0 || l->second.node_count > 0) ? 1.0 : 0.0;
  // 1000 non-null values over 50 distinct ones give 20 rows per value. Without a usable distinct
  // count, a tenth of the non-null values is assumed, here 100.
  if (ps.distinct_count && *ps.distinct_count != 0)
    return static_cast<double>(ps.non_null_count) / static_cast<double>(*ps.distinct_count);
  return 0.1 * static_cast<double>(ps.non_null_count);
}

double lookup_rows_per_value(const PlannerStatistics& s, const std::string& label,
                             const std::string& property) {
  double r = 0;
  if (!label.empty()) {
    r = rows_per_value(s, label, property);
  } else {
    for (const auto& [name, l] : s.labels) r += rows_per_value(s, name, property);
  }
  if (std::isnan(r)) return 1;
  return std::max(r, 1.0);
}

// When the first member is false, the count of 0 means unknown, not zero distinct values, so
// callers must test it before using the number.
std::pair<bool, double> key_distinct_count(const Expr& key, const PlannerStatistics& s,
                                           const BindingsMap& bindings) {
  if (const PropertyAccess* p = variable_property(key)) {
    auto b = bindings.find(p->base.as<Variable>().name.name);
    if (b == bindings.end() || !b->second.label) return {false, 0};
    auto l = s.labels.find(*b->second.label);
    if (l == s.labels.end()) return {false, 0};
    auto ps = l->second.properties.find(p->key.name);
    if (ps == l->second.properties.end() || !ps->second.distinct_count) return {false, 0};
    return {true, static_cast<double>(*ps->second.distinct_count)};
  }
  if (key.is<Variable>()) {
    auto b = bindings.find(key.as<Variable>().name.name);
    if (b == bindings.end()) return {false, 0};
    if (b->second.label) {
      auto l = s.labels.find(*b->second.label);
      if (l == s.labels.end()) return {false, 0};
      // Grouping by a node variable makes each node its own value, so the label's node count
      // serves as the distinct count.
      return {true, static_cast<double>(l->second.node_count)};
    }
    if (b->second.edge_types && !b->second.edge_types->empty() && !s.edge_types.empty()) {
      // An edge variable is as distinct as the edges of its possible types together. Types without
      // statistics add nothing, and a sum of 0 is reported as unknown.
      double sum = 0;
      for (const auto& t : *b->second.edge_types)
        if (auto it = s.edge_types.find(t); it != s.edge_types.end())
          sum += static_cast<double>(it->second.edge_count);
      if (sum != 0) return {true, sum};
    }
  }
  return {false, 0};
}

// Multiplies the distinct counts of the known keys, as if they combined freely, and caps the
// product at the input rows. Keys with 20 and 5 values give 100 groups from 1000 rows, but 60 from
// 60 rows. Unknown keys are ignored as long as one key is known.
double group_count_estimate(const std::vector<const Expr*>& keys, const PlannerStatistics& s,
                            const BindingsMap& bindings, double rows) {
  if (rows == 0) return 0;
  double product = 1.0;
  bool any = false;
  for (const Expr* k : keys) {
    auto [known, d] = key_distinct_count(*k, s, bindings);
    if (known) {
      product *= d;
      any = true;
    }
  }
  // With no known key, the group count grows more slowly than the input: 1000 rows give 1000^0.7,
  // about 126. Any non-zero input yields at least one group, even when its estimate is fractional.
  double g = any ? std::min(product, rows) : std::pow(rows, 0.7);
  return std::max(g, 1.0);
}

}  // namespace tavrin
