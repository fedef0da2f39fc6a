// Helpers of the executor tests: expressions from Cypher text, small values.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/node_id.h"
#include "query/exec/expr.h"
#include "query/exec/runtime_value.h"
#include "query/parser/parser.h"

namespace tavrin::exec_test {

// The first RETURN item of "RETURN <text>". The text starts at offset 7.
inline Expr parse_expr(const std::string& text) {
  auto st = parse_query("RETURN " + text);
  if (!st) {
    ADD_FAILURE() << "parse failed: " << text;
    return Expr();
  }
  return st->clauses.at(0).as<ReturnClause>().projection.items.at(0).expression;
}

inline NodeId node_id(uint8_t n) {
  NodeId::Bytes b{};
  b[15] = n;
  return NodeId(b);
}

inline RuntimeValue node(uint8_t n, std::vector<std::string> labels = {}, RuntimeMap props = {}) {
  return RuntimeValue::node(NodeValue{node_id(n), std::move(labels), std::move(props)});
}

inline RuntimeValue rel(std::string type, uint8_t src, uint8_t dst, RuntimeMap props = {}) {
  return RuntimeValue::rel(RelValue{std::move(type), node_id(src), node_id(dst), std::move(props)});
}

inline RuntimeValue I(int64_t v) { return RuntimeValue::integer(v); }
inline RuntimeValue F(double v) { return RuntimeValue::floating(v); }
inline RuntimeValue S(std::string v) { return RuntimeValue::string(std::move(v)); }
inline RuntimeValue B(bool v) { return RuntimeValue::boolean(v); }
inline RuntimeValue N() { return RuntimeValue::null(); }
inline RuntimeValue L(RuntimeValue::List v) { return RuntimeValue::list(std::move(v)); }

// Evaluates Cypher text against a row and parameters.
inline EvalResult<RuntimeValue> eval_text(const std::string& text, const Row& row = {},
                                          const Params& params = {}) {
  Expr e = parse_expr(text);
  return evaluate(e, row, params);
}

// Debug text of the result, or "ERR:" and the message.
inline std::string eval_debug(const std::string& text, const Row& row = {},
                              const Params& params = {}) {
  auto r = eval_text(text, row, params);
  if (!r) return "ERR:" + r.error().message;
  return r->debug_string();
}

}  // namespace tavrin::exec_test
