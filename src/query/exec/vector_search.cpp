/*
 * Runs a vector search operator by packing it into a VectorQueryRequest and calling a query
 * function that does the search itself. Query vector and k are evaluated without a row, so they
 * can depend on parameters but not on bindings. The predicate travels twice: whole, and as the
 * simple filters that extract_vector_filters could read from it. The installed function, one per
 * process, wins over the caller's fallback.
 */
#include "query/exec/vector_search.h"

#include "core/text_format.h"
#include "query/exec/expr.h"
#include "query/exec/row_ops.h"
#include "query/exec/walker.h"

namespace tavrin {

namespace {

VectorQueryFn& installed() {
  static VectorQueryFn fn;
  return fn;
}

// `key` is written on a match alone, so the caller can try one side of an equality and then the
// other with the same string.
bool access_on(const Expr& e, std::string_view alias, std::string* key) {
  if (!e.is<Box<PropertyAccess>>()) return false;
  const auto& p = *e.as<Box<PropertyAccess>>();
  if (!p.base.is<Variable>() || p.base.as<Variable>().name.name != alias) return false;
  *key = p.key.name;
  return true;
}

bool filter_kind(const RuntimeValue& v) {
  return v.is(RuntimeKind::String) || v.is(RuntimeKind::Bool);
}

}  // namespace

void set_vector_query(VectorQueryFn fn) { installed() = std::move(fn); }

std::optional<RuntimeValue> constant_filter_value(const Expr& e, const Params& params) {
  auto constant = [](const Expr& x) { return x.is<Literal>() || x.is<Parameter>(); };
  bool ok = constant(e);
  if (!ok && e.is<ListExpr>()) {
    ok = true;
    for (const auto& item : e.as<ListExpr>().items) ok = ok && constant(item);
  }
  if (!ok) return std::nullopt;
  // An empty row is enough, since literals and parameters read no bindings. A failed evaluation
  // becomes "no constant" here, not an error.
  auto v = evaluate(e, Row{}, params);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::vector<VectorFilter> extract_vector_filters(const Expr& filter, std::string_view alias,
                                                 const Params& params) {
  std::vector<VectorFilter> out;
  const Expr* e = &filter;
  for (;;) {
    // Walks the AND tree: the left side by recursion, the right side by looping. Conjuncts of
    // another shape add nothing, so for `n.a = 'x' AND n.b > 3` the result holds just the filter
    // on `a`.
    if (e->is<BinaryExpr>() && e->as<BinaryExpr>().op == BinaryOp::And) {
      auto left = extract_vector_filters(*e->as<BinaryExpr>().left, alias, params);
      for (auto& f : left) out.push_back(std::move(f));
      e = &*e->as<BinaryExpr>().right;
      continue;
    }
    std::string key;
    if (e->is<BinaryExpr>() && e->as<BinaryExpr>().op == BinaryOp::Equal) {
      const auto& b = e->as<BinaryExpr>();
      const Expr* value = nullptr;
      if (access_on(*b.left, alias, &key)) {
        value = &*b.right;
      } else if (access_on(*b.right, alias, &key)) {
        value = &*b.left;
      }
      if (value) {
        auto v = constant_filter_value(*value, params);
        if (v && filter_kind(*v)) out.push_back(VectorFilter{key, {std::move(*v)}});
      }
    } else if (e->is<InExpr>() && access_on(*e->as<InExpr>().element, alias, &key)) {
      auto v = constant_filter_value(*e->as<InExpr>().list, params);
      if (v && v->is(RuntimeKind::List)) {
        bool all = true;
        for (const auto& item : v->as_list()) all = all && filter_kind(item);
        // One element of another kind, null included, drops the whole IN filter, as a shortened
        // list would exclude nodes that the predicate accepts. An empty list passes and gives a
        // filter without values.
        if (all) out.push_back(VectorFilter{key, v->as_list()});
      }
    }
    return out;
  }
}

QueryResult<Rows> execute_vector_search(const ops::VectorSearch& op, SnapshotReads& snapshot,
                                        const Params& params, const VectorQueryFn& fallback) {
  auto query = evaluate(op.query, Row{}, params);
  if (!query) return std::unexpected(QueryError::from_eval(std::move(query).error()));
  TRY_ASSIGN(uint64_t k, resolve_skip_limit_parameter(op.k.value, params, "LIMIT"));
  VectorQueryRequest req;
  auto ef = params.find(kVectorEfParameter);
  // A beam width that is missing, negative or not an Integer leaves `ef` unset instead of failing
  // the query.
  if (ef != params.end() && ef->second.is(RuntimeKind::Integer) && ef->second.as_integer() >= 0)
    req.ef = static_cast<uint64_t>(ef->second.as_integer());
  req.alias = op.alias;
  req.property = op.property;
  req.query = std::move(*query);
  req.score_alias = op.score_alias;
  req.label = op.label;
  req.span = op.query.span;
  req.k = k;
  if (op.filter) {
    req.filter = &*op.filter;
    req.filters = extract_vector_filters(*op.filter, op.alias, params);
  }
  req.metric = op.metric;
  const VectorQueryFn& fn = installed() ? installed() : fallback;
  if (!fn) return std::unexpected(QueryError::runtime(fill(kWalkerNotAvailable, {"VectorSearch"})));
  return fn(req, snapshot, params);
}

}  // namespace tavrin
