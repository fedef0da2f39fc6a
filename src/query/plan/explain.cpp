/*
 * Turns a logical plan into the text lines of an EXPLAIN result. explain_plan chooses the plan to
 * show, and render_plan or render_plan_verbose walks it from the root, giving one line per
 * operator, indented by one space per level. operator_line builds the text in two passes:
 * unescaped_line formats the operator with the small helpers above it, then append_escaped
 * rewrites control characters, so that a newline inside a name cannot break the line-by-line
 * layout that split_lines later cuts apart. The verbose form also walks a tree of estimates in
 * step with the plan and asks the ExplainSources callbacks for statistics; these callbacks may be
 * unset.
 */
#include "query/plan/explain.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/hex.h"
#include "core/text_format.h"
#include "query/plan/lower.h"
#include "query/plan/variables.h"

namespace tavrin {

namespace {

// Appends `items` formatted by `fn`, joined with `sep`.
template <class C, class F>
void join(std::string& out, const C& items, std::string_view sep, F&& fn) {
  // The separator goes in front of every item but the first, so an empty container appends nothing
  // and one item appears without a separator.
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += sep;
    first = false;
    fn(item);
  }
}

void expr(std::string& out, const Expr& e) { e.fmt(out); }

// The default branch covers a pattern that has no single direction, shown as "--".
const char* direction_text(Direction d) {
  switch (d) {
    case Direction::Outgoing:
      return "->";
    case Direction::Incoming:
      return "<-";
    default:
      return "--";
  }
}

// Without a precision argument, std::to_chars writes the fewest digits that read back to the same
// value. The template keeps a float as a float for that reason: 0.1f prints as 0.1, while widening
// it to double first would print 0.10000000149011612.
template <class F>
void shortest_float(std::string& out, F v) {
  char buf[128];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // Fixed notation can outgrow the buffer: 1e300 needs 301 digits, so the first call reports an
  // error and the second writes the short form 1e+300, which fits.
  if (r.ec != std::errc()) {
    r = std::to_chars(buf, buf + sizeof buf, v);
  }
  out.append(buf, r.ptr);
}

// Works in two steps that must not overlap. The visit prints the alternatives that their C++ type
// identifies and appends nothing for the others; the switch on kind() then prints those others.
void scalar(std::string& out, const PredicateScalar& s) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          shortest_float(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += '"';
          out += v;
          out += '"';
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          out += "0x";
          out += hex_encode(ByteView(v.data(), v.size()));
        }
      },
      s.value);
  // These values are read by their position in the variant, so the numbers 1, 2, 8 and 9 must
  // follow the order of alternatives in PredicateScalar. Inserting an alternative before one of
  // them shifts the positions.
  switch (s.kind()) {
    case PredicateScalarKind::Int32:
      out += dec(std::get<1>(s.value));
      break;
    case PredicateScalarKind::Int64:
      out += dec(std::get<2>(s.value));
      break;
    case PredicateScalarKind::Date32:
      out += "date(" + dec(std::get<8>(s.value)) + ")";
      break;
    case PredicateScalarKind::TimestampMicros:
      out += "timestamp(" + dec(std::get<9>(s.value)) + ")";
      break;
    default:
      break;
  }
}

// The comparison kinds leave the switch with only the operator written and share the scalar call
// at the end, so alias n, property age, kind Ge and value 30 give "n.age >= 30". The null tests
// and IN return early because they have no single right-hand value.
void predicate(std::string& out, const std::string& alias, const PropertyPredicate& p) {
  out += alias;
  out += '.';
  out += p.property;
  switch (p.kind) {
    case PredicateKind::Eq:
      out += " = ";
      break;
    case PredicateKind::Lt:
      out += " < ";
      break;
    case PredicateKind::Le:
      out += " <= ";
      break;
    case PredicateKind::Gt:
      out += " > ";
      break;
    case PredicateKind::Ge:
      out += " >= ";
      break;
    case PredicateKind::IsNull:
      out += " IS NULL";
      return;
    case PredicateKind::IsNotNull:
      out += " IS NOT NULL";
      return;
    case PredicateKind::In:
      out += " IN [";
      join(out, p.list, ", ", [&](const PredicateScalar& s) { scalar(out, s); });
      out += ']';
      return;
  }
  scalar(out, p.scalar);
}

void aggregate_text(std::string& out, const AggregateFunction& f) {
  // A missing argument is written as "*", which gives count(*) for a Count without an expression.
  auto call = [&](std::string_view name, bool distinct) {
    out += name;
    out += '(';
    if (distinct) out += "DISTINCT ";
    if (f.expr) {
      expr(out, *f.expr);
    } else {
      out += '*';
    }
    out += ')';
  };
  switch (f.kind) {
    case AggregateKind::Count:
      call("count", f.distinct);
      break;
    case AggregateKind::Sum:
      call("sum", f.distinct);
      break;
    case AggregateKind::Avg:
      call("avg", f.distinct);
      break;
    case AggregateKind::Min:
      // Duplicates cannot change a minimum or maximum, so these two pass false and DISTINCT does
      // not appear even if the flag is set.
      call("min", false);
      break;
    case AggregateKind::Max:
      call("max", false);
      break;
    case AggregateKind::Collect:
      call("collect", f.distinct);
      break;
    case AggregateKind::StDev:
      call(f.population ? "stdevp" : "stdev", f.distinct);
      break;
    case AggregateKind::Percentile:
      // Percentiles take two arguments, so they are written out here and not through `call`.
      out += f.continuous ? "percentileCont(" : "percentileDisc(";
      if (f.expr) expr(out, *f.expr);
      out += ", ";
      if (f.percentile) expr(out, *f.percentile);
      out += ')';
      break;
  }
}

// Both parts bring their own leading space and vanish when absent, so the caller can append this
// directly after a label or type. The spread expression is printed after the closing brace, not
// among the keys.
void properties(std::string& out, const std::vector<PropertyEntry>& props,
                const std::optional<Expr>& spread) {
  if (!props.empty()) {
    out += " {";
    join(out, props, ", ", [&](const PropertyEntry& p) {
      out += p.key;
      out += ": ";
      expr(out, p.value);
    });
    out += '}';
  }
  if (spread) {
    out += " spread=";
    expr(out, *spread);
  }
}

void element(std::string& out, const CreateElement& el) {
  if (const auto* n = std::get_if<CreateElement::Node>(&el.element)) {
    out += '(';
    out += n->alias;
    for (const auto& l : n->labels) out += ":" + l;
    properties(out, n->properties, n->spread);
    out += ')';
    return;
  }
  const auto& r = std::get<CreateElement::Relationship>(el.element);
  out += "(" + r.left + ")";
  // Each end of the relationship is decided on its own: Incoming puts the arrowhead on the left,
  // Outgoing on the right, and any other direction gets none. Incoming from left a to right b with
  // alias r and type KNOWS gives "(a)<-[r:KNOWS]-(b)" when there are no properties.
  out += r.direction == Direction::Incoming ? "<-[" : "-[";
  if (r.alias) out += *r.alias;
  out += ":" + r.edge_type;
  properties(out, r.properties, r.spread);
  out += r.direction != Direction::Outgoing ? "]-" : "]->";
  out += "(" + r.right + ")";
}

// Prints replacement of all properties with "=" and merging into the existing ones with "+=". The
// last branch takes whatever alternative remains and reads its `labels`, so a new alternative
// without that member needs a branch of its own to compile.
void set_list(std::string& out, const std::vector<SetOperation>& ops) {
  out += '[';
  join(out, ops, ", ", [&](const SetOperation& op) {
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, SetOperation::SetProperty>) {
            out += o.alias + "." + o.key + " = ";
            expr(out, o.value);
          } else if constexpr (std::is_same_v<T, SetOperation::ReplaceProperties>) {
            out += o.alias + " = ";
            expr(out, o.value);
          } else if constexpr (std::is_same_v<T, SetOperation::MergeProperties>) {
            out += o.alias + " += ";
            expr(out, o.value);
          } else {
            out += o.alias;
            for (const auto& l : o.labels) out += ":" + l;
          }
        },
        op.op);
  });
  out += ']';
}

// `none` is the literal that means the clause has no effect: 0 for skip, kAllRows for limit. A
// count equal to it is left out, so skip 0 with limit 10 prints just " limit=10". A count given by
// parameter n prints as "$n".
void row_count_part(std::string& out, std::string_view key, const RowCount& c, uint64_t none) {
  if (c.is_literal(none)) return;
  out += ' ';
  out += key;
  out += '=';
  out += c.is_literal() ? dec(c.count()) : "$" + c.parameter_name();
}

// The caller has already written the opening "on=[", and this function closes the bracket. With no
// keys the result is "on=[]", followed by the residual condition if there is one.
void join_keys(std::string& out, const std::vector<ops::JoinKey>& on,
               const std::optional<Expr>& residual) {
  join(out, on, ", ", [&](const ops::JoinKey& k) {
    out += '(';
    expr(out, k.left);
    out += ", ";
    expr(out, k.right);
    out += ')';
  });
  out += ']';
  if (residual) {
    out += " residual=(";
    expr(out, *residual);
    out += ')';
  }
}

// Keeps a missing label (None) apart from an empty one (Some("")). Quotes and backslashes get a
// backslash so the end of the label stays clear, and control bytes become hex, so a tab shows as
// \x09.
void quoted_label(std::string& out, const std::optional<std::string>& label) {
  if (!label) {
    out += "None";
    return;
  }
  out += "Some(\"";
  for (char c : *label) {
    // Plain char may be signed; without the cast, the bytes of a non-ASCII UTF-8 character would
    // compare as negative, count as below 0x20 and be printed as hex.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      out += "\\x" + hex_digits(u, 2);
    } else {
      out += c;
    }
  }
  out += "\")";
}

std::string_view metric_name(VectorMetric m) {
  switch (m) {
    case VectorMetric::Dot:
      return "dot_product";
    case VectorMetric::Euclidean:
      return "euclidean_distance";
    default:
      return "cosine_similarity";
  }
}

// Picks the format at compile time from the operator's type. Names and expressions go in as they
// are, control characters included, so callers should go through operator_line and not use this
// text directly.
void unescaped_line(std::string& out, const LogicalPlan& plan) {
  std::visit(
      [&](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        auto label_or_star = [&](const std::optional<std::string>& l) {
          out += l ? *l : std::string("*");
        };
        if constexpr (std::is_same_v<T, ops::NodeScan>) {
          out += "NodeScan label=";
          label_or_star(op.label);
          out += " alias=" + op.alias;
          if (op.projection) {
            out += " projection=[";
            join(out, *op.projection, ", ", [&](const std::string& k) { out += k; });
            out += ']';
          }
          if (!op.predicates.empty()) {
            out += " predicates=[";
            join(out, op.predicates, ", ",
                 [&](const PropertyPredicate& p) { predicate(out, op.alias, p); });
            out += ']';
          }
        } else if constexpr (std::is_same_v<T, ops::NodeById>) {
          out += "NodeById label=";
          label_or_star(op.label);
          out += " alias=" + op.alias + (op.listed ? " ids=" : " id=");
          expr(out, op.id);
        } else if constexpr (std::is_same_v<T, ops::NodeByPropertyValue>) {
          // Here a missing label is an empty string and not an empty optional, which is why
          // label_or_star does not fit.
          out += "NodeByPropertyValue label=" + (op.label.empty() ? std::string("*") : op.label);
          out += " alias=" + op.alias + " " + op.property + "=";
          expr(out, op.value);
        } else if constexpr (std::is_same_v<T, ops::NodeByPropertyTuple>) {
          out += "NodeByPropertyTuple label=" + (op.label.empty() ? std::string("*") : op.label);
          out += " alias=" + op.alias + " (";
          // Pairs properties with values by position; taking the shorter length keeps the index
          // inside both vectors if their sizes differ.
          size_t n = std::min(op.properties.size(), op.values.size());
          for (size_t i = 0; i < n; ++i) {
            if (i > 0) out += ", ";
            out += op.properties[i] + "=";
            expr(out, op.values[i]);
          }
          out += ')';
        } else if constexpr (std::is_same_v<T, ops::Expand>) {
          out += plan.name();
          out += " source=" + op.source;
          if (op.edge_types) {
            out += " edge_type=";
            join(out, *op.edge_types, "|", [&](const std::string& t) { out += t; });
          }
          out += " dir=";
          out += direction_text(op.direction);
          if (op.rel) out += " rel=" + *op.rel;
          out += " target=" + op.target;
          if (op.degree) out += " counted";
          if (op.length) {
            // A fixed length prints one number and a range prints both ends: min 2 and max 2 give
            // "length=2", min 1 and max 3 give "length=1..3".
            out += " length=" + dec(op.length->min);
            if (op.length->min != op.length->max) out += ".." + dec(op.length->max);
          }
        } else if constexpr (std::is_same_v<T, ops::Filter>) {
          out += "Filter (";
          expr(out, op.predicate);
          out += ')';
        } else if constexpr (std::is_same_v<T, ops::Project>) {
          out += plan.name();
          out += " [";
          join(out, op.items, ", ", [&](const ProjectItem& i) {
            out += i.alias + "=";
            expr(out, i.expr);
          });
          out += ']';
          if (op.keep_input) out += " (keep)";
        } else if constexpr (std::is_same_v<T, ops::Aggregate>) {
          out += "Aggregate";
          if (!op.group.empty()) {
            out += " group=[";
            join(out, op.group, ", ", [&](const GroupKey& g) {
              out += g.alias + "=";
              expr(out, g.expr);
            });
            out += ']';
          }
          out += " aggs=[";
          join(out, op.aggregates, ", ", [&](const AggregateItem& a) {
            out += a.alias + "=";
            aggregate_text(out, a.function);
          });
          out += ']';
        } else if constexpr (std::is_same_v<T, ops::TopN>) {
          out += "TopN";
          if (!op.keys.empty()) {
            out += " keys=[";
            join(out, op.keys, ", ", [&](const SortKey& k) {
              expr(out, k.expr);
              out += k.descending ? " DESC" : " ASC";
            });
            out += ']';
          }
          // row_count_part leaves out a skip of 0 and a limit of kAllRows, so a pure sort shows
          // just its keys.
          row_count_part(out, "skip", op.skip, 0);
          row_count_part(out, "limit", op.limit, kAllRows);
        } else if constexpr (std::is_same_v<T, ops::Unwind>) {
          out += "Unwind list=";
          expr(out, op.list);
          out += " alias=" + op.alias;
        } else if constexpr (std::is_same_v<T, ops::HashJoin> ||
                             std::is_same_v<T, ops::HashSemiJoin>) {
          // One branch serves both join types because their fields print alike; plan.name() tells
          // them apart in the output.
          out += plan.name();
          out += " on=[";
          join_keys(out, op.on, op.residual);
        } else if constexpr (std::is_same_v<T, ops::Argument>) {
          out += "Argument";
          if (!op.bindings.empty()) {
            out += " bindings=[";
            join(out, op.bindings, ", ", [&](const std::string& b) { out += b; });
            out += ']';
          }
        } else if constexpr (std::is_same_v<T, ops::PatternList>) {
          out += "PatternList alias=" + op.alias + " projection=";
          expr(out, op.projection);
        } else if constexpr (std::is_same_v<T, ops::Create>) {
          out += "Create [";
          join(out, op.items, ", ", [&](const CreateElement& e) { element(out, e); });
          out += ']';
        } else if constexpr (std::is_same_v<T, ops::Merge>) {
          out += "Merge [";
          join(out, op.items, ", ", [&](const CreateElement& e) { element(out, e); });
          out += ']';
          if (!op.on_match.empty()) {
            out += " ON MATCH ";
            set_list(out, op.on_match);
          }
          if (!op.on_create.empty()) {
            out += " ON CREATE ";
            set_list(out, op.on_create);
          }
        } else if constexpr (std::is_same_v<T, ops::Set>) {
          out += "Set ";
          set_list(out, op.items);
        } else if constexpr (std::is_same_v<T, ops::Remove>) {
          out += "Remove [";
          join(out, op.items, ", ", [&](const RemoveOperation& r) {
            if (const auto* p = std::get_if<RemoveOperation::RemoveProperty>(&r.op)) {
              out += p->alias + "." + p->key;
            } else {
              const auto& l = std::get<RemoveOperation::RemoveLabels>(r.op);
              out += l.alias;
              for (const auto& label : l.labels) out += ":" + label;
            }
          });
          out += ']';
        } else if constexpr (std::is_same_v<T, ops::Delete>) {
          out += plan.name();
          out += " [";
          join(out, op.expressions, ", ", [&](const Expr& e) { expr(out, e); });
          out += ']';
        } else if constexpr (std::is_same_v<T, ops::Foreach>) {
          out += "Foreach " + op.alias + " IN ";
          expr(out, op.list);
        } else if constexpr (std::is_same_v<T, ops::MultiwayJoin>) {
          // `ordering` and the edges refer to variables by index into `vars`. An index out of
          // range prints "?" instead of reading past the end.
          auto var_name = [&](uint32_t i) -> std::string {
            return i < op.vars.size() ? op.vars[i].name : std::string("?");
          };
          out += "MultiwayJoin vars=[";
          join(out, op.ordering, ", ", [&](uint32_t i) {
            out += var_name(i);
            if (i < op.vars.size() && op.vars[i].label) out += ":" + *op.vars[i].label;
          });
          out += "] edges=[";
          join(out, op.edges, ", ", [&](const JoinEdge& e) {
            out += var_name(e.from_idx) + "-[:";
            join(out, e.edge_types, "|", [&](const std::string& t) { out += t; });
            out += "]";
            out += direction_text(e.direction);
            out += "-" + var_name(e.to_idx);
          });
          out += ']';
        } else if constexpr (std::is_same_v<T, ops::EdgeTypeCount>) {
          out += "EdgeTypeCount types=[";
          join(out, op.edge_types, "|", [&](const std::string& t) { out += t; });
          out += "] => " + op.alias;
        } else if constexpr (std::is_same_v<T, ops::VectorSearch>) {
          out += "VectorSearch label=";
          quoted_label(out, op.label);
          out += " prop=" + op.property + " k=";
          // A k that comes from a parameter prints as "?", unlike skip and limit, which show the
          // parameter's name.
          out += op.k.is_literal() ? dec(op.k.count()) : std::string("?");
          out += " metric=";
          out += metric_name(op.metric);
          out += " => " + op.alias + " (score=" + op.score_alias + ")";
        } else if constexpr (std::is_same_v<T, ops::CallProcedure>) {
          out += "CallProcedure " + op.namespace_.value_or("") + "." + op.name + "(";
          join(out, op.args, ", ", [&](const Expr& e) { expr(out, e); });
          out += ')';
          if (!op.yields.empty()) {
            out += " YIELD ";
            join(out, op.yields, ", ", [&](const YieldColumn& y) { out += y.alias; });
          }
        } else {
          // Distinct, Union, Empty, CrossProduct, SemiApply, Apply,
          // DiscardResult: the name alone.
          out += plan.name();
        }
      },
      plan.kind);
}

// Appends `line` with its control characters escaped.
void append_escaped(std::string& out, std::string_view line) {
  // Only control bytes change. Backslashes pass through untouched, so escapes that quoted_label
  // has already written are not doubled, and UTF-8 bytes of 0x80 and above are copied as they are.
  for (char c : line) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      out += c;
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\x" + hex_digits(u, 2);
    }
  }
}

// A newline ends a line rather than separating two, so "a\nb\n" gives two lines with no empty
// third, and empty text gives none. A last line without a newline is still kept.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    size_t end = nl;
    // The check against `start` comes first because on an empty line text[end - 1] would be the
    // previous line's newline, or lie before the beginning of the text.
    if (end > start && text[end - 1] == '\r') --end;
    lines.emplace_back(text, start, end - start);
    start = nl + 1;
  }
  return lines;
}

// An unset callback counts as "no statistics", so callers need not test it first.
bool has(const std::function<bool(std::string_view)>& fn, std::string_view name) {
  return fn && fn(name);
}

// Whether the statistics cover the operator (", no stats" when not).
bool has_stats(const LogicalPlan& plan, const ExplainSources& s) {
  // A missing label is judged differently by operator: a NodeScan without one counts as not
  // covered, a NodeById without one as covered, and the property lookups need a known, non-zero
  // total node count.
  switch (plan.tag()) {
    case PlanKind::NodeScan: {
      const auto& l = plan.as<ops::NodeScan>().label;
      return l && has(s.label_has_stats, *l);
    }
    case PlanKind::NodeById: {
      const auto& l = plan.as<ops::NodeById>().label;
      return !l || has(s.label_has_stats, *l);
    }
    case PlanKind::NodeByPropertyValue:
    case PlanKind::NodeByPropertyTuple: {
      const std::string& l = plan.is<ops::NodeByPropertyValue>()
                                 ? plan.as<ops::NodeByPropertyValue>().label
                                 : plan.as<ops::NodeByPropertyTuple>().label;
      if (!l.empty()) return has(s.label_has_stats, l);
      return s.total_node_count && s.total_node_count() != 0;
    }
    case PlanKind::Expand: {
      const auto& types = plan.as<ops::Expand>().edge_types;
      // An Expand over any type counts as covered. With several types listed, one that has
      // statistics is enough; an empty list is not covered.
      if (!types) return true;
      for (const auto& t : *types) {
        if (has(s.edge_type_has_stats, t)) return true;
      }
      return false;
    }
    default:
      return true;
  }
}

// std::includes needs both ranges sorted in the same order, so VariableSet must iterate in sorted
// order. An empty `a` is a subset of everything, which join_candidate has to rule out itself.
bool subset(const VariableSet& a, const VariableSet& b) {
  return std::includes(b.begin(), b.end(), a.begin(), a.end());
}

// True for a Filter directly above a CrossProduct whose predicate is itself an equality with one
// side computed from the left input and the other from the right. With inputs producing a and b,
// a.x = b.y qualifies in either order, while a.x = a.y does not. An equality nested inside an AND
// is not looked for.
bool join_candidate(const LogicalPlan& plan) {
  if (!plan.is<ops::Filter>()) return false;
  const auto& f = plan.as<ops::Filter>();
  if (!f.input->is<ops::CrossProduct>()) return false;
  if (!f.predicate.is<BinaryExpr>() || f.predicate.as<BinaryExpr>().op != BinaryOp::Equal) {
    return false;
  }
  const auto& eq = f.predicate.as<BinaryExpr>();
  VariableSet l = expr_variables(*eq.left);
  VariableSet r = expr_variables(*eq.right);
  // A side without variables, as in a.x = 1, would pass the subset test against either input and
  // make a plain filter look like a join.
  if (l.empty() || r.empty()) return false;
  const auto& cp = f.input->as<ops::CrossProduct>();
  VariableSet a = plan_output_variables(*cp.left);
  VariableSet b = plan_output_variables(*cp.right);
  return (subset(l, a) && subset(r, b)) || (subset(l, b) && subset(r, a));
}

// Adds up the estimated rows of the whole tree: a root of 10 with children of 100 and 5 gives 115.
// The stack holds pointers into `root`, which stays unchanged during the walk.
double total_work(const ExplainEstimate& root) {
  double sum = 0;
  std::vector<const ExplainEstimate*> stack{&root};
  while (!stack.empty()) {
    const ExplainEstimate* e = stack.back();
    stack.pop_back();
    // A single NaN would turn the entire sum into NaN, and a negative estimate would cancel real
    // work, so both are skipped.
    if (!std::isnan(e->rows) && e->rows > 0) sum += e->rows;
    for (const auto& c : e->children) stack.push_back(&c);
  }
  return sum;
}

}  // namespace

std::string operator_line(const LogicalPlan& plan) {
  std::string raw;
  unescaped_line(raw, plan);
  std::string out;
  out.reserve(raw.size());
  append_escaped(out, raw);
  return out;
}

// Makes an estimate printable as a whole number: 2.5 becomes 3, and NaN, infinities and negative
// values become 0.
uint64_t display_rows(double rows) {
  if (std::isnan(rows) || std::isinf(rows)) return 0;
  // Rounding would show 0.2 as 0, which reads as "no rows"; a small positive estimate is shown as
  // 1 instead.
  if (rows > 0 && rows < 1) return 1;
  double r = std::round(rows);  // halves away from zero
  if (r <= 0) return 0;
  // The constant is not representable as a double and rounds up to 2^64. The test therefore
  // catches every value too large for uint64_t, for which the cast below would be undefined
  // behaviour.
  if (r >= 18446744073709551615.0) return 18446744073709551615ull;
  return static_cast<uint64_t>(r);
}

// Walks the tree in pre-order with an explicit stack, so a deep plan does not use up the call
// stack. A root with children A and B, where A has child C, prints root, A, C, B at depths 0, 1,
// 2, 1.
std::vector<std::string> render_plan(const LogicalPlan& plan) {
  std::string text;
  std::vector<std::pair<const LogicalPlan*, size_t>> stack{{&plan, 0}};
  while (!stack.empty()) {
    // The entry is copied before pop_back; a reference to it would dangle.
    auto [node, depth] = stack.back();
    stack.pop_back();
    text.append(depth, ' ');
    text += operator_line(*node);
    text += '\n';
    PlanChildren children = node->children();
    // Pushing in reverse makes the first child come off the stack first. The stack keeps the
    // children's addresses after `children` goes out of scope, so PlanChildren must refer to nodes
    // that the plan owns.
    for (size_t i = children.size(); i-- > 0;) stack.push_back({&children[i], depth + 1});
  }
  return split_lines(text);
}

std::vector<std::string> render_plan_verbose(const LogicalPlan& plan,
                                             const ExplainSources& sources) {
  // Stands in for estimates that are missing. It is static, so frames can point to it safely
  // throughout the walk.
  static const ExplainEstimate kNone{};
  // Frames keep pointers into this tree, so it must outlive the loop and not be modified there.
  // Without an estimate callback, the whole plan is shown with the default estimate.
  ExplainEstimate root = sources.estimate ? sources.estimate(plan) : ExplainEstimate{};
  std::string text = "# Estimated rows: " + dec(display_rows(root.rows)) + "\n";
  text += "# Estimated total work: " + dec(display_rows(total_work(root))) + "\n";
  struct Frame {
    const LogicalPlan* node;
    const ExplainEstimate* estimate;
    size_t depth;
  };
  std::vector<Frame> stack{{&plan, &root, 0}};
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    text.append(f.depth, ' ');
    text += operator_line(*f.node);
    // The suffixes are added after the operator text in a fixed order, giving for example
    // "NodeScan label=Person alias=n (est=5, no stats)".
    if (join_candidate(*f.node)) text += " [join candidate]";
    text += " (est=" + dec(display_rows(f.estimate->rows));
    if (!has_stats(*f.node, sources)) text += ", no stats";
    text += ")\n";
    PlanChildren children = f.node->children();
    for (size_t i = children.size(); i-- > 0;) {
      // Estimates are matched to plan children by position, so the callback must list them in the
      // order of children(). A child beyond the end of the list gets kNone, and so do its
      // descendants.
      const ExplainEstimate* e =
          i < f.estimate->children.size() ? &f.estimate->children[i] : &kNone;
      stack.push_back({&children[i], e, f.depth + 1});
    }
  }
  return split_lines(text);
}

// A raw EXPLAIN lowers the statement afresh and ignores `optimized`. It also returns before
// route_lines, so that callback sees the optimized plan and its finished lines but never a raw
// plan.
std::vector<std::string> explain_plan(const Statement& statement, const LogicalPlan& optimized,
                                      const ExplainSources& sources) {
  if (statement.explain_raw) {
    auto lowered = lower_statement(statement, true);
    if (!lowered) {
      // A failed lowering is reported as the one line of the result, not as an error to the
      // caller. The message is escaped so that it stays on that line.
      std::string line = "explain error: ";
      append_escaped(line, lowered.error().to_string());
      return {line};
    }
    return statement.explain_verbose ? render_plan_verbose(*lowered, sources)
                                     : render_plan(*lowered);
  }
  std::vector<std::string> lines =
      statement.explain_verbose ? render_plan_verbose(optimized, sources) : render_plan(optimized);
  if (sources.route_lines) sources.route_lines(optimized, lines);
  return lines;
}

}  // namespace tavrin
