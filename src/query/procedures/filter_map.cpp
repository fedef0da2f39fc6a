/*
 * Turns a procedure's filter map into one boolean expression over the variable kFilterVariable.
 * parse_filter_map visits the properties, leaves nested operator maps to condition_map, and joins
 * the terms with AND through conjoin; convert supplies the right-hand sides. The first value or
 * operator that cannot be expressed ends the conversion with an error, and the terms built so far
 * are discarded.
 */
#include "query/procedures/filter_map.h"

#include "core/ascii.h"
#include "core/text_format.h"
#include "query/parser/statement.h"
#include "query/procedures/dispatch.h"

namespace tavrin {

namespace {

using Unexpected = std::unexpected<QueryError>;

// The span is empty because the expression comes from a runtime value and has no position in the
// query text.
Expr make(Expr::Kind kind) { return Expr(std::move(kind), Span{}); }

// Builds the read of property `key` on kFilterVariable; evaluating the finished expression
// requires that variable to be bound.
Expr access(const std::string& key) {
  PropertyAccess p;
  p.key.name = key;
  p.base = make(Variable{Identifier{std::string(kFilterVariable), Span{}, false}});
  return make(Box<PropertyAccess>(std::move(p)));
}

Expr binary(BinaryOp op, Expr left, Expr right) {
  BinaryExpr b;
  b.left = Box<Expr>(std::move(left));
  b.right = Box<Expr>(std::move(right));
  b.op = op;
  return make(std::move(b));
}

Expr membership(const std::string& key, Expr list) {
  InExpr in;
  in.element = Box<Expr>(access(key));
  in.list = Box<Expr>(std::move(list));
  return make(std::move(in));
}

// A scalar becomes a literal of its kind, a list a list expression.
QueryResult<Expr> convert(const RuntimeValue& v) {
  switch (v.kind()) {
    case RuntimeKind::Null:
      return Unexpected(procedure_error(std::string(kFilterNull)));
    case RuntimeKind::Bool:
      return make(Literal::boolean(v.as_bool()));
    case RuntimeKind::Integer:
      return make(Literal::integer(v.as_integer()));
    case RuntimeKind::Float:
      return make(Literal::floating(v.as_float()));
    case RuntimeKind::String:
      return make(Literal::string(v.as_string()));
    case RuntimeKind::List: {
      ListExpr list;
      list.items.reserve(v.as_list().size());
      for (const auto& item : v.as_list()) {
        // Items go through the same conversion, so lists may nest, and a null or a map at any
        // depth fails the whole filter.
        TRY_ASSIGN(Expr e, convert(item));
        list.items.push_back(std::move(e));
      }
      return make(std::move(list));
    }
    default:
      return Unexpected(procedure_error(std::string(kFilterNotScalar)));
  }
}

// Expects a word already in lower case. "in" is absent because condition_map handles it before
// calling this.
std::optional<BinaryOp> comparison(std::string_view word) {
  if (word == "eq") return BinaryOp::Equal;
  if (word == "ne") return BinaryOp::NotEqual;
  if (word == "gt") return BinaryOp::Greater;
  if (word == "gte") return BinaryOp::GreaterEqual;
  if (word == "lt") return BinaryOp::Less;
  if (word == "lte") return BinaryOp::LessEqual;
  return std::nullopt;
}

// The first term becomes the accumulator itself; later ones nest to the left, so a, b, c become (a
// AND b) AND c.
void conjoin(std::optional<Expr>& acc, Expr term) {
  acc = acc ? binary(BinaryOp::And, std::move(*acc), std::move(term)) : std::move(term);
}

QueryResult<Expr> condition_map(const std::string& key, const RuntimeMap& conditions) {
  // Besides reporting the error, this guarantees at least one pass of the loop, and with it that
  // `acc` holds a value when it is dereferenced at the end.
  if (conditions.empty()) return Unexpected(procedure_error(fill(kFilterEmptyCondition, {key})));
  std::optional<Expr> acc;
  for (const auto& [word, value] : conditions) {
    std::string lower = ascii_lower(word);
    if (lower == "in") {
      // Stricter than filter_equality_terms, which accepts a single value under "in".
      if (!value.is(RuntimeKind::List))
        return Unexpected(procedure_error(fill(kFilterInNotList, {key})));
      TRY_ASSIGN(Expr list, convert(value));
      conjoin(acc, membership(key, std::move(list)));
      continue;
    }
    auto op = comparison(lower);
    if (!op) return Unexpected(procedure_error(fill(kFilterUnknownOperator, {key, lower})));
    TRY_ASSIGN(Expr right, convert(value));
    conjoin(acc, binary(*op, access(key), std::move(right)));
  }
  return std::move(*acc);
}

}  // namespace

QueryResult<std::optional<Expr>> parse_filter_map(const RuntimeValue* filter) {
  // No filter at all gives nullopt without error, whereas an empty map is rejected below. A
  // successful result for a map therefore holds an expression.
  if (filter == nullptr) return std::optional<Expr>();
  if (!filter->is(RuntimeKind::Map)) return Unexpected(procedure_error(std::string(kFilterNotMap)));
  const RuntimeMap& map = filter->as_map();
  if (map.empty()) return Unexpected(procedure_error(std::string(kFilterEmpty)));
  std::optional<Expr> acc;
  for (const auto& [key, value] : map) {
    // A bare list means membership: {k: [1, 2]} tests whether k is in the list, while {k: {eq: [1,
    // 2]}} compares k with the list itself.
    if (value.is(RuntimeKind::List)) {
      TRY_ASSIGN(Expr list, convert(value));
      conjoin(acc, membership(key, std::move(list)));
    } else if (value.is(RuntimeKind::Map)) {
      TRY_ASSIGN(Expr term, condition_map(key, value.as_map()));
      conjoin(acc, std::move(term));
    } else {
      // A scalar means equality. Null also lands here and is turned down by convert.
      TRY_ASSIGN(Expr right, convert(value));
      conjoin(acc, binary(BinaryOp::Equal, access(key), std::move(right)));
    }
  }
  return acc;
}

}  // namespace tavrin
