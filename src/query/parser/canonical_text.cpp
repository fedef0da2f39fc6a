/*
 * Writes syntax-tree nodes back as query text by appending to a string that the caller owns. The
 * core is a recursive switch on the node's tag, which hands patterns, maps and literals to their
 * own writers and is re-entered for the expressions inside them. In the canonical style operators
 * bring their own parentheses; in the reparseable style the parent compares binding levels and
 * wraps a child only where it would otherwise group differently. Calls that stem from label tests
 * are recognised by their shape and folded back in that second style only. Column names come from
 * the last clause of a branch.
 */
#include "query/parser/canonical_text.h"

#include <charconv>
#include <cmath>

#include "query/parser/lexer.h"

namespace tavrin {

void format_float(double v, std::string& out) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
    return;
  }
  // Holds any finite double written without an exponent: the largest has 309 digits before the
  // point, and the smallest need fewer than 330 characters with sign and leading zero. The error
  // code of to_chars is therefore not looked at.
  char buf[400];
  // Must come before the integral branch, which would write negative zero as -0.0.
  if (v == 0) {
    out += "0.0";  // also for -0.0
    return;
  }
  // The value is already integral, so precision 0 rounds nothing: 1e21 gives a 1 and 21 zeros. The
  // added .0 keeps 3.0 apart from the integer 3.
  if (std::trunc(v) == v) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
    out.append(buf, r.ptr);
    out += ".0";
    return;
  }
  // Without a precision, to_chars picks the fewest digits that read back to the same double, and
  // the fixed format rules out an exponent: 1.5e-7 becomes 0.00000015.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

bool is_plain_name(std::string_view name) {
  // Asks the lexer itself, so the answer follows its rules for keywords and characters. A lexer
  // failure, no token or several tokens all mean false. The span test catches bytes that the lexer
  // skips: the name "a " yields one identifier, but its span ends at 1 while the name has 2 bytes.
  auto tokens = Lexer::tokenize(name);
  return tokens && tokens->tokens.size() == 1 &&
         tokens->tokens[0].kind == TokenKind::PlainIdentifier &&
         tokens->tokens[0].span == Span{0, name.size()};
}

void format_identifier(const Identifier& id, std::string& out) {
  if (!id.quoted) {
    out += id.name;
    return;
  }
  out += '`';
  for (char c : id.name) {
    // A single inner backtick would end the quoted name early.
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
}

void ExprWriter::identifier(const Identifier& id) { format_identifier(id, out_); }

namespace {

// Binding level of an expression's top operator in the reparseable style,
// following the parser's binding powers; atoms (primaries) bind tightest.
constexpr int kAtomLevel = 100;

// Only the order of these numbers counts, here and in level(). The gaps leave room for the unary
// operators, NOT at 6 below the comparisons and minus at 12 below power, and let binary() ask for
// lvl + 1 from a right operand.
int binary_level(BinaryOp op) {
  switch (op) {
    case BinaryOp::Or:
      return 1;
    case BinaryOp::Xor:
      return 3;
    case BinaryOp::And:
      return 5;
    case BinaryOp::Add:
    case BinaryOp::Subtract:
      return 9;
    case BinaryOp::Multiply:
    case BinaryOp::Divide:
    case BinaryOp::Modulo:
      return 11;
    case BinaryOp::Power:
      return 13;
    default:
      return 7;  // comparisons and =~
  }
}

// A call that a label test e:L became: __label_eq(e, 'L').
const Expr* label_call_base(const Expr& e) {
  if (e.tag() != ExprTag::FunctionCall) return nullptr;
  const auto& f = e.as<FunctionCall>();
  // The check for a string literal guards a later read: label_test() fetches the second argument
  // with std::get<std::string>, which throws on any other alternative. A quoted name, DISTINCT or
  // another argument count leaves an ordinary call.
  if (f.name.size() != 1 || f.name[0].quoted || f.name[0].name != "__label_eq" || f.distinct ||
      f.args.size() != 2 || f.args[1].tag() != ExprTag::Literal ||
      f.args[1].as<Literal>().tag() != Literal::Tag::String) {
    return nullptr;
  }
  return &f.args[0];
}

// Whether `e` is what e:A:B:... became: one label call, or a left-deep AND
// chain of label calls on equal bases. Fills the base and the calls in order.
bool label_chain(const Expr& e, const Expr** base, std::vector<const FunctionCall*>* calls) {
  // Filled from the top of the tree down, so the last label comes first. For e:A:B:C the loop
  // collects C, then B, and stops with node at the call for A.
  std::vector<const Expr*> rights;
  const Expr* node = &e;
  while (node->tag() == ExprTag::Binary && node->as<BinaryExpr>().op == BinaryOp::And) {
    const auto& b = node->as<BinaryExpr>();
    // One right operand that is no label call settles it: n:A AND n.x > 1 is an ordinary AND.
    if (label_call_base(*b.right) == nullptr) return false;
    rights.push_back(b.right.get());
    node = b.left.get();
  }
  const Expr* first = label_call_base(*node);
  if (first == nullptr) return false;
  for (const Expr* r : rights) {
    // The short form names its base once, so every call must test an equal one; n:A AND m:B stays
    // an AND.
    if (!(*label_call_base(*r) == *first)) return false;
  }
  // Both outputs may be null, which level() uses to get just the yes or no. They are written only
  // after all checks have passed.
  if (base) *base = first;
  if (calls) {
    calls->push_back(&node->as<FunctionCall>());
    // Walked backwards to undo the top-down collection, giving the labels in the order of the
    // query text.
    for (auto it = rights.rbegin(); it != rights.rend(); ++it) {
      calls->push_back(&(*it)->as<FunctionCall>());
    }
  }
  return true;
}

int level(const Expr& e) {
  switch (e.tag()) {
    case ExprTag::Binary:
      // A chain of label tests prints as e:A:B, which needs no parentheses around it, although its
      // top node is an AND of level 5. This must agree with the label_test() call in expr(), or
      // parentheses would be chosen for text that is not the one written.
      if (e.as<BinaryExpr>().op == BinaryOp::And && label_chain(e, nullptr, nullptr)) {
        return kAtomLevel;
      }
      return binary_level(e.as<BinaryExpr>().op);
    case ExprTag::In:
    case ExprTag::StringMatch:
    case ExprTag::IsNull:
      return 7;
    case ExprTag::Unary:
      return e.as<UnaryExpr>().op == UnaryOp::Not ? 6 : 12;
    default:
      return kAtomLevel;
  }
}

bool is_unary(const Expr& e, UnaryOp op) {
  return e.tag() == ExprTag::Unary && e.as<UnaryExpr>().op == op;
}

}  // namespace

bool ExprWriter::label_test(const Expr& e) {
  const Expr* base = nullptr;
  std::vector<const FunctionCall*> calls;
  // Nothing has been written at this point, so on false the caller can go on to print the node as
  // an operator or a call.
  if (!label_chain(e, &base, &calls)) return false;
  operand(*base, level(*base) < kAtomLevel);
  for (const FunctionCall* call : calls) {
    out_ += ':';
    const std::string& label = std::get<std::string>(call->args[1].as<Literal>().value);
    // The call keeps the label only as a string, without a record of backticks, so the need for
    // quoting is worked out afresh: Person stays bare, while a label with a space or one that is a
    // keyword is quoted.
    format_identifier(Identifier{label, {}, !is_plain_name(label)}, out_);
  }
  return true;
}

void ExprWriter::operand(const Expr& e, bool parens) {
  if (parens) out_ += '(';
  expr(e);
  if (parens) out_ += ')';
}

// A NOT operand (whose own operand extends over comparisons and arithmetic)
// is wrapped under operators of level 7 and above, on either side: an
// operator that follows the operand binds no looser than the one printed
// here. A minus operand binds tighter than everything but "^".
void ExprWriter::binary(const Expr& left, std::string_view op, const Expr& right, int lvl,
                        bool right_assoc) {
  bool left_parens;
  bool right_parens;
  // At level 7 and above NOT would swallow the operator, as NOT a = b reads as NOT (a = b); hence
  // (NOT a) = b. Under AND, NOT a AND b needs nothing.
  if (is_unary(left, UnaryOp::Not)) {
    left_parens = lvl >= 7;
  } else if (is_unary(left, UnaryOp::Negate)) {
    // Only power, the one right-associative operator, binds tighter than minus: (-a) ^ b needs its
    // parentheses, -a * b does not.
    left_parens = right_assoc;
  } else {
    // On equal levels the associativity decides. a - b - c already groups to the left, while (a ^
    // b) ^ c must keep its parentheses.
    left_parens = level(left) < lvl || (level(left) == lvl && right_assoc);
  }
  if (is_unary(right, UnaryOp::Not)) {
    right_parens = lvl >= 7;
  } else {
    // Mirrors the left side. In a - (b - c) the right level 9 is below 10, so it is wrapped; in a
    // ^ b ^ c the right level 13 is not below 13 and stays bare. A minus on the right is left bare
    // under every operator, as in a ^ -b.
    right_parens =
        !is_unary(right, UnaryOp::Negate) && level(right) < (right_assoc ? lvl : lvl + 1);
  }
  operand(left, left_parens);
  out_ += ' ';
  out_ += op;
  out_ += ' ';
  operand(right, right_parens);
}

void ExprWriter::literal(const Literal& lit) {
  // The indexes given to std::get below are positions in the literal's variant and must stay in
  // step with its tags: 0 integer, 1 float, 2 string, 3 bool.
  switch (lit.tag()) {
    case Literal::Tag::Integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, std::get<0>(lit.value));
      out_.append(buf, r.ptr);
      return;
    }
    case Literal::Tag::Float: {
      double v = std::get<1>(lit.value);
      // The word inf would read back as a name, whereas 1e999 is too large for a double and reads
      // as infinity. The negative form carries its own parentheses because level() rates every
      // literal as an atom, so no parent would add them.
      if (reparseable() && std::isinf(v)) {
        out_ += v > 0 ? "1e999" : "(-1e999)";
        return;
      }
      format_float(v, out_);
      return;
    }
    case Literal::Tag::String:
      out_ += '\'';
      // Works byte by byte. The bytes of a multi-byte UTF-8 character never equal one of these
      // ASCII characters, so they pass through unchanged.
      for (char c : std::get<2>(lit.value)) {
        switch (c) {
          case '\t':
            out_ += "\\t";
            break;
          case '\n':
            out_ += "\\n";
            break;
          case '\r':
            out_ += "\\r";
            break;
          case '\'':
            out_ += "\\'";
            break;
          case '\\':
            out_ += "\\\\";
            break;
          default:
            out_ += c;
        }
      }
      out_ += '\'';
      return;
    case Literal::Tag::Bool:
      out_ += std::get<3>(lit.value) ? "TRUE" : "FALSE";
      return;
    case Literal::Tag::Null:
      out_ += "NULL";
      return;
  }
}

void ExprWriter::function_name(const std::vector<Identifier>& parts) {
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out_ += '.';
    // The canonical style writes the bare names, so a quoted part loses its backticks there.
    if (reparseable()) {
      identifier(parts[i]);
    } else {
      out_ += parts[i].name;
    }
  }
}

void ExprWriter::map_entries(const std::vector<MapEntry>& entries) {
  out_ += '{';
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out_ += ", ";
    identifier(entries[i].key);
    out_ += ": ";
    expr(entries[i].value);
  }
  out_ += '}';
}

// Required children are dereferenced without a null test, so the node must be complete. Recursion
// goes one level down per tree level, which the parser's depth limit bounds for parsed trees.
void ExprWriter::expr(const Expr& e) {
  switch (e.tag()) {
    case ExprTag::Literal:
      literal(e.as<Literal>());
      return;
    case ExprTag::Variable:
      identifier(e.as<Variable>().name);
      return;
    case ExprTag::Parameter:
      out_ += '$';
      out_ += e.as<Parameter>().name;
      return;
    case ExprTag::Property: {
      const auto& p = *e.as<Box<PropertyAccess>>();
      if (reparseable()) {
        // Property access, indexing and slicing bind to the primary just before them: without the
        // parentheses (a + b).x would become a + b.x. Index and Slice follow the same rule.
        operand(p.base, level(p.base) < kAtomLevel);
      } else {
        expr(p.base);
      }
      out_ += '.';
      identifier(p.key);
      return;
    }
    case ExprTag::Index: {
      const auto& x = e.as<IndexExpr>();
      if (reparseable()) {
        operand(*x.base, level(*x.base) < kAtomLevel);
      } else {
        expr(*x.base);
      }
      out_ += '[';
      expr(*x.index);
      out_ += ']';
      return;
    }
    case ExprTag::Slice: {
      const auto& s = *e.as<Box<SliceExpr>>();
      if (reparseable()) {
        operand(s.base, level(s.base) < kAtomLevel);
      } else {
        expr(s.base);
      }
      out_ += '[';
      if (s.from) expr(*s.from);
      out_ += "..";
      if (s.to) expr(*s.to);
      out_ += ']';
      return;
    }
    case ExprTag::Unary: {
      const auto& u = e.as<UnaryExpr>();
      if (reparseable()) {
        const Expr& x = *u.operand;
        if (u.op == UnaryOp::Negate) {
          // The space keeps two minus signs from touching: a doubly negated a prints as - -a.
          out_ += is_unary(x, UnaryOp::Negate) ? "- " : "-";
          // Power binds tighter than minus, so a negated a ^ b prints as -a ^ b, while a negated
          // product, at level 11, needs -(a * b). A nested minus needs no parentheses.
          operand(x, is_unary(x, UnaryOp::Not) || (level(x) < 13 && x.tag() != ExprTag::Unary));
        } else {
          out_ += "NOT ";
          // Only OR, XOR and AND fall below 7 here: NOT (a AND b) is wrapped, NOT a = b is not.
          operand(x, x.tag() != ExprTag::Unary && level(x) < 7);
        }
        return;
      }
      out_ += u.op == UnaryOp::Negate ? "-(" : "NOT (";
      expr(*u.operand);
      out_ += ')';
      return;
    }
    case ExprTag::Binary: {
      const auto& b = e.as<BinaryExpr>();
      // Tried before the operator form, since a match has already written the whole node as e:A:B.
      if (reparseable() && b.op == BinaryOp::And && label_test(e)) return;
      if (reparseable()) {
        binary(*b.left, kBinaryOpTexts[static_cast<size_t>(b.op)], *b.right, binary_level(b.op),
               b.op == BinaryOp::Power);
        return;
      }
      out_ += '(';
      expr(*b.left);
      out_ += ' ';
      out_ += kBinaryOpTexts[static_cast<size_t>(b.op)];
      out_ += ' ';
      expr(*b.right);
      out_ += ')';
      return;
    }
    case ExprTag::In: {
      const auto& x = e.as<InExpr>();
      if (reparseable()) {
        binary(*x.element, "IN", *x.list, 7, false);
        return;
      }
      out_ += '(';
      expr(*x.element);
      out_ += " IN ";
      expr(*x.list);
      out_ += ')';
      return;
    }
    case ExprTag::StringMatch: {
      const auto& x = e.as<StringMatchExpr>();
      if (reparseable()) {
        binary(*x.left, kStringOpTexts[static_cast<size_t>(x.op)], *x.right, 7, false);
        return;
      }
      out_ += '(';
      expr(*x.left);
      out_ += ' ';
      out_ += kStringOpTexts[static_cast<size_t>(x.op)];
      out_ += ' ';
      expr(*x.right);
      out_ += ')';
      return;
    }
    case ExprTag::IsNull: {
      const auto& x = e.as<IsNullExpr>();
      if (reparseable()) {
        const Expr& o = *x.operand;
        // IS NULL follows its operand at comparison level, so a + b IS NULL stays bare and (a OR
        // b) IS NULL is wrapped. NOT is wrapped as well, because NOT a IS NULL negates the test
        // instead.
        operand(o, is_unary(o, UnaryOp::Not) || (!is_unary(o, UnaryOp::Negate) && level(o) < 7));
        out_ += x.negated ? " IS NOT NULL" : " IS NULL";
        return;
      }
      out_ += '(';
      expr(*x.operand);
      out_ += x.negated ? " IS NOT NULL)" : " IS NULL)";
      return;
    }
    case ExprTag::FunctionCall: {
      // Handles a single label; chains of several arrive as an AND. The canonical style keeps the
      // call, so n:A shows as __label_eq(n, 'A').
      if (reparseable() && label_test(e)) return;
      const auto& f = e.as<FunctionCall>();
      function_name(f.name);
      out_ += '(';
      if (f.distinct) out_ += "DISTINCT ";
      for (size_t i = 0; i < f.args.size(); ++i) {
        if (i > 0) out_ += ", ";
        expr(f.args[i]);
      }
      out_ += ')';
      return;
    }
    case ExprTag::Case: {
      const auto& c = *e.as<Box<CaseExpr>>();
      out_ += "CASE";
      if (c.operand) {
        out_ += ' ';
        expr(*c.operand);
      }
      for (const auto& br : c.branches) {
        out_ += " WHEN ";
        expr(br.when);
        out_ += " THEN ";
        expr(br.then);
      }
      if (c.otherwise) {
        out_ += " ELSE ";
        expr(*c.otherwise);
      }
      out_ += " END";
      return;
    }
    case ExprTag::PatternPredicate:
      out_ += "exists(";
      pattern_part(*e.as<PatternPredicate>().pattern);
      out_ += ')';
      return;
    case ExprTag::ExistsSubquery:
      out_ += "EXISTS { ";
      match_body(*e.as<ExistsSubquery>().body);
      out_ += " }";
      return;
    case ExprTag::List: {
      const auto& l = e.as<ListExpr>();
      out_ += '[';
      for (size_t i = 0; i < l.items.size(); ++i) {
        if (i > 0) out_ += ", ";
        expr(l.items[i]);
      }
      out_ += ']';
      return;
    }
    case ExprTag::Map:
      map_entries(e.as<MapExpr>().entries);
      return;
    case ExprTag::ListComprehension: {
      const auto& c = *e.as<Box<ListComprehension>>();
      out_ += '[';
      identifier(c.variable);
      out_ += " IN ";
      expr(c.list);
      if (c.predicate) {
        out_ += " WHERE ";
        expr(*c.predicate);
      }
      if (c.projection) {
        out_ += " | ";
        expr(*c.projection);
      }
      out_ += ']';
      return;
    }
    case ExprTag::PatternComprehension: {
      const auto& c = *e.as<Box<PatternComprehension>>();
      out_ += '[';
      pattern_part(c.pattern);
      if (c.predicate) {
        out_ += " WHERE ";
        expr(*c.predicate);
      }
      out_ += " | ";
      expr(c.projection);
      out_ += ']';
      return;
    }
    case ExprTag::Quantifier: {
      const auto& q = *e.as<Box<ListQuantifier>>();
      out_ += kQuantifierNames[static_cast<size_t>(q.kind)];
      out_ += '(';
      identifier(q.variable);
      out_ += " IN ";
      expr(q.list);
      out_ += " WHERE ";
      expr(q.predicate);
      out_ += ')';
      return;
    }
    case ExprTag::Reduce: {
      const auto& r = *e.as<Box<ReduceExpr>>();
      out_ += "reduce(";
      identifier(r.accumulator);
      out_ += " = ";
      expr(r.init);
      out_ += ", ";
      identifier(r.variable);
      out_ += " IN ";
      expr(r.list);
      out_ += " | ";
      expr(r.body);
      out_ += ')';
      return;
    }
    case ExprTag::Star:
      out_ += '*';
      return;
  }
}

void ExprWriter::properties(const PatternProperties& props) {
  switch (props.tag) {
    case PatternProperties::Tag::Map:
      map_entries(props.entries);
      return;
    case PatternProperties::Tag::Parameter:
      out_ += '$';
      out_ += props.parameter;
      return;
    case PatternProperties::Tag::None:
      return;
  }
}

void ExprWriter::node_pattern(const NodePattern& node) {
  out_ += '(';
  if (node.variable) identifier(*node.variable);
  for (size_t i = 0; i < node.labels.size(); ++i) {
    // One flag covers the whole list: (n:A|B) matches any label, (n:A:B) asks for all of them. The
    // first separator is a colon either way.
    out_ += (i > 0 && node.labels_any_of) ? '|' : ':';
    identifier(node.labels[i]);
  }
  if (node.properties.tag != PatternProperties::Tag::None) {
    out_ += ' ';
    properties(node.properties);
  }
  out_ += ')';
}

void ExprWriter::var_length(const VarLength& len) {
  auto num = [&](uint32_t v) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  };
  out_ += '*';
  // A parameter bound takes precedence over the number stored beside it. The results are *$a..$b,
  // *$a..5 or, without an upper bound, *$a.. with the dots kept.
  if (len.min_parameter) {
    out_ += '$';
    out_ += *len.min_parameter;
    out_ += "..";
    if (len.max_parameter) {
      out_ += '$';
      out_ += *len.max_parameter;
    } else if (len.max != kUnboundedHops) {
      num(len.max);
    }
  } else if (len.max_parameter) {
    num(len.min);
    out_ += "..$";
    out_ += *len.max_parameter;
  } else if (len.max != kUnboundedHops) {
    if (reparseable() && len.max < len.min) {
      // Only an omitted lower bound (min 1) reaches this; "*1..0" would not
      // parse back.
      out_ += "..";
      num(len.max);
      return;
    }
    num(len.min);
    // Equal bounds collapse to one number, so 3 to 3 prints as *3 and 1 to 3 as *1..3.
    if (len.max != len.min) {
      out_ += "..";
      num(len.max);
    }
  } else if (len.min == 1) {
    out_ += "..";
  } else {
    num(len.min);
    out_ += "..";
  }
}

void ExprWriter::rel_pattern(const RelPattern& rel) {
  out_ += rel.direction == Direction::Incoming ? "<-" : "-";
  // Without details the brackets are left out and the two halves join up as --, --> or <--.
  bool detailed = rel.variable || !rel.types.empty() || rel.length ||
                  rel.properties.tag != PatternProperties::Tag::None;
  if (detailed) {
    out_ += '[';
    if (rel.variable) identifier(*rel.variable);
    for (size_t i = 0; i < rel.types.size(); ++i) {
      out_ += i == 0 ? ':' : '|';
      identifier(rel.types[i]);
    }
    if (rel.length) var_length(*rel.length);
    if (rel.properties.tag != PatternProperties::Tag::None) {
      out_ += ' ';
      properties(rel.properties);
    }
    out_ += ']';
  }
  out_ += rel.direction == Direction::Outgoing ? "->" : "-";
}

void ExprWriter::pattern_part(const PatternPart& part) {
  node_pattern(part.start);
  for (const auto& step : part.chain) {
    rel_pattern(step.relationship);
    node_pattern(step.node);
  }
}

void ExprWriter::path_pattern(const PathPattern& path) {
  if (path.variable) {
    identifier(*path.variable);
    out_ += " = ";
  }
  // The path variable stays outside the wrapper, as in p = shortestPath((a)-[:R]->(b)). The
  // canonical style prints the bare pattern.
  const bool wrap = reparseable() && path.shortest != ShortestKind::None;
  if (wrap) out_ += path.shortest == ShortestKind::Shortest ? "shortestPath(" : "allShortestPaths(";
  pattern_part(path.part);
  if (wrap) out_ += ')';
}

void ExprWriter::match_body(const MatchClause& match) {
  out_ += match.optional ? "OPTIONAL MATCH " : "MATCH ";
  for (size_t i = 0; i < match.patterns.size(); ++i) {
    if (i > 0) out_ += ", ";
    path_pattern(match.patterns[i]);
  }
  if (match.where_) {
    out_ += " WHERE ";
    expr(*match.where_);
  }
}

// Passes no style, so the writer's default, Canonical, applies.
void Expr::fmt(std::string& out) const { ExprWriter(out).expr(*this); }

std::string canonical_text(const Expr& e) { return e.to_text(); }

std::optional<std::vector<std::string>> projection_column_names(
    const std::vector<Clause>& clauses) {
  // Only the last clause decides the names. An empty list, a CALL without YIELD items and any
  // clause other than RETURN or CALL give nothing rather than an empty list.
  if (clauses.empty()) return std::nullopt;
  const Clause& last = clauses.back();
  if (const auto* ret = std::get_if<ReturnClause>(&last.kind)) {
    std::vector<std::string> names;
    names.reserve(ret->projection.items.size());
    for (const auto& item : ret->projection.items) {
      // One name per item, in order and with duplicates kept, so positions match the items. An
      // alias is used as its plain name, without backticks.
      names.push_back(item.alias ? item.alias->name : item.expression.to_text());
    }
    return names;
  }
  if (const auto* call = std::get_if<CallProcedureClause>(&last.kind)) {
    if (call->yields.empty()) return std::nullopt;
    std::vector<std::string> names;
    names.reserve(call->yields.size());
    for (const auto& y : call->yields) names.push_back(y.alias ? y.alias->name : y.name.name);
    return names;
  }
  return std::nullopt;
}

}  // namespace tavrin
