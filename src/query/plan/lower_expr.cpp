/*
 * Turns predicates into plan operators and decides where aggregate calls may stand.
 * classify_aggregate holds the one table of aggregate names; the collector uses it directly and
 * the placement checks reach it through is_aggregate_call, so a name added there affects them
 * both. lower_where first refuses aggregates, then stacks one SemiApply per existential conjunct
 * on the input and puts what remains in a Filter on top. AggregateCollector works on a copy of
 * each expression and gathers the calls it takes out, while references_aggregate later finds the
 * variables left in their place. Errors are returned as values, and the first one found ends the
 * walk.
 */
#include "query/plan/lower_expr.h"

#include "core/ascii.h"
#include "core/text_format.h"
#include "query/parser/ast_walk.h"
#include "query/plan/lower_match.h"
#include "query/plan/lower_pattern.h"
#include "query/plan/variables.h"

namespace tavrin {

namespace {

// The existential form of a conjunct and whether it is negated; null when
// the conjunct is not existential.
const Expr* existential(const Expr& c, bool& anti) {
  auto is_exists = [](const Expr& e) { return e.is<PatternPredicate>() || e.is<ExistsSubquery>(); };
  anti = false;
  if (is_exists(c)) return &c;
  // Looks through a single NOT. In NOT NOT EXISTS {...} the operand of the outer NOT is another
  // UnaryExpr, so the conjunct is not existential here and ends up in the residual filter.
  if (c.is<UnaryExpr>() && c.as<UnaryExpr>().op == UnaryOp::Not &&
      is_exists(*c.as<UnaryExpr>().operand)) {
    anti = true;
    // The pointer leads into `c`, so the conjunct has to outlive every use of the form.
    return c.as<UnaryExpr>().operand.get();
  }
  return nullptr;
}

std::string dotted(const FunctionCall& f) {
  std::string out;
  for (size_t i = 0; i < f.name.size(); ++i) {
    if (i > 0) out += '.';
    out += f.name[i].name;
  }
  return out;
}

LowerError arity(std::string_view tmpl, const FunctionCall& f, Span span) {
  return LowerError{fill(tmpl, {dotted(f)}), span, LowerErrorKind::InvalidPattern};
}

}  // namespace

std::optional<LogicalPlan> subquery_argument(const Expr& form, const LowerScope& scope) {
  std::vector<std::string> reads;
  for (const auto& name : expr_variables(form)) {
    // Names the form reads but `scope` lacks are its own bindings, so they are left for the
    // subquery to bind.
    if (scope.contains(name)) reads.push_back(name);
  }
  if (reads.empty()) return std::nullopt;
  return LogicalPlan(ops::Argument{std::move(reads)});
}

LowerResult<LogicalPlan> lower_where(LogicalPlan input, const Expr& predicate,
                                     const LowerScope& scope) {
  TRY(refuse_aggregates(predicate, lower_text::kInWhere));
  std::vector<Expr> conjuncts;
  split_conjuncts(predicate, conjuncts);
  // For `a.x = 1 AND EXISTS {...} AND NOT (a)-->()` the result is, from the bottom up, input,
  // SemiApply, SemiApply with anti set, then Filter on a.x = 1: the plain conjuncts come last
  // wherever they were written.
  LogicalPlan plan = std::move(input);
  std::vector<Expr> residual;
  for (auto& c : conjuncts) {
    bool anti = false;
    const Expr* form = existential(c, anti);
    if (form == nullptr) {
      // Only conjuncts on this branch are moved from; below, `form` still points into `c` and
      // c.span is still read.
      residual.push_back(std::move(c));
      continue;
    }
    // Each conjunct gets its own copy, so a name bound inside one EXISTS is not visible in the
    // next one either.
    LowerScope inner = scope.copy_names();
    LogicalPlan sub;
    std::optional<LogicalPlan> argument = subquery_argument(*form, scope);
    if (form->is<PatternPredicate>()) {
      TRY_ASSIGN(sub, lower_pattern_part(*form->as<PatternPredicate>().pattern, std::move(argument),
                                         false, ShortestPathMode::None, inner));
    } else {
      const MatchClause& body = *form->as<ExistsSubquery>().body;
      // The clause is rebuilt with optional set to false, so lower_match_clause takes the plain
      // match route: a SemiApply tests whether the body has rows, and an optional match would
      // yield a row of nulls even without a match.
      MatchClause clause{body.patterns, body.where_, body.span, false};
      TRY_ASSIGN(sub, lower_match_clause(clause, std::move(argument), inner));
    }
    plan = ops::SemiApply{plan_box(std::move(plan)), plan_box(std::move(sub)), anti};
    // Every round adds a level to the plan, so the depth is checked per conjunct and a long list
    // of EXISTS stops at the limit.
    TRY(check_plan_depth(plan, c.span));
  }
  // With no plain conjunct left there is nothing to join and no Filter is added.
  if (auto joined = conjoin_predicates(std::move(residual))) {
    plan = ops::Filter{std::move(*joined), plan_box(std::move(plan))};
    TRY(check_plan_depth(plan, predicate.span));
  }
  return plan;
}

LowerResult<std::optional<AggregateFunction>> classify_aggregate(const Expr& e) {
  if (!e.is<FunctionCall>()) return std::nullopt;
  const auto& f = e.as<FunctionCall>();
  // The whole dotted name is compared in lower case: COUNT is recognised, but a call written
  // x.count becomes "x.count" and is no aggregate.
  const std::string name = ascii_lower(dotted(f));
  const size_t n = f.args.size();
  AggregateFunction out;
  // Shared path of the aggregates that take exactly one argument; any other count becomes an arity
  // error that names the function as it was written.
  auto one = [&](AggregateKind kind,
                 bool keep_distinct) -> LowerResult<std::optional<AggregateFunction>> {
    if (n != 1) return std::unexpected(arity(lower_text::kOneArgument, f, e.span));
    out.kind = kind;
    out.expr = f.args[0];
    // DISTINCT is dropped for min and max, since repeated values cannot change the smallest or
    // largest one.
    out.distinct = keep_distinct && f.distinct;
    return out;
  };
  if (name == "count") {
    if (n > 1) {
      return std::unexpected(
          LowerError{std::string(lower_text::kCountArity), e.span, LowerErrorKind::InvalidPattern});
    }
    out.kind = AggregateKind::Count;
    // count(*) and count() both leave `expr` unset, which tells them apart from count(x), where it
    // holds x.
    if (n == 1 && !f.args[0].is<StarExpr>()) out.expr = f.args[0];
    out.distinct = f.distinct;
    return out;
  }
  if (name == "sum") return one(AggregateKind::Sum, true);
  if (name == "avg") return one(AggregateKind::Avg, true);
  if (name == "min") return one(AggregateKind::Min, false);
  if (name == "max") return one(AggregateKind::Max, false);
  if (name == "collect") return one(AggregateKind::Collect, true);
  if (name == "stdev" || name == "stdevp") {
    auto r = one(AggregateKind::StDev, true);
    // Reached with a value only when the argument count was right; stdevp sets `population`, stdev
    // clears it.
    if (r && *r) (*r)->population = name == "stdevp";
    return r;
  }
  if (name == "percentilecont" || name == "percentiledisc") {
    if (n != 2) return std::unexpected(arity(lower_text::kTwoArguments, f, e.span));
    out.kind = AggregateKind::Percentile;
    out.expr = f.args[0];
    out.percentile = f.args[1];
    out.continuous = name == "percentilecont";
    return out;
  }
  // Any other function is not an error here, just no aggregate.
  return std::nullopt;
}

std::optional<LowerError> AggregateCollector::rewrite(Expr& e) {
  auto classified = classify_aggregate(e);
  if (!classified) return classified.error();
  if (*classified) {
    // `scope_` is const, so names handed out are not recorded there; `next_` is what keeps two
    // calls of one collector from getting the same alias.
    std::string alias = scope_.fresh_name(kAggPrefix, next_);
    // The counter resumes after the number actually used, which may lie beyond the one asked for:
    // if the alias comes back as "__agg2", `next_` becomes 3.
    next_ = std::stoull(alias.substr(kAggPrefix.size())) + 1;
    // The item owns copies of the arguments, made by classify_aggregate, so overwriting `e` below
    // does not touch them. The arguments are not walked, so a call nested in them gets no item of
    // its own.
    items_.push_back(AggregateItem{alias, std::move(**classified)});
    Span s = e.span;
    e = make_variable(Identifier{alias, s, false});
    return std::nullopt;
  }
  switch (e.tag()) {
    // These are leaves or forms with their own rows or element variables, which a value computed
    // once per group cannot stand in for. The list must agree with the one in
    // references_aggregate.
    case ExprTag::Literal:
    case ExprTag::Variable:
    case ExprTag::Parameter:
    case ExprTag::ListComprehension:
    case ExprTag::PatternComprehension:
    case ExprTag::PatternPredicate:
    case ExprTag::ExistsSubquery:
    case ExprTag::Quantifier:
    case ExprTag::Reduce:
    case ExprTag::Star:
      return std::nullopt;
    default:
      break;
  }
  std::optional<LowerError> err;
  for_each_child_expr(e, [&](Expr& child) {
    // After an error the remaining children are skipped, but items appended before it stay in
    // `items_`.
    if (!err) err = rewrite(child);
  });
  return err;
}

LowerResult<Expr> AggregateCollector::extract_aggregates(const Expr& e) {
  // Rewriting a copy keeps the caller's expression intact, also when an error is returned halfway.
  Expr copy = e;
  if (auto err = rewrite(copy)) return std::unexpected(std::move(*err));
  return copy;
}

bool is_aggregate_call(const Expr& e) {
  auto classified = classify_aggregate(e);
  // A wrong argument count still counts as an aggregate call, so sum(a, b) in a WHERE is reported
  // for its place and not overlooked.
  return !classified || classified->has_value();
}

namespace {

// The first aggregate call in `e` and the place it stands: `place` at the
// top, or the innermost list form around it.
const Expr* find_aggregate(const Expr& e, std::string_view& place) {
  if (is_aggregate_call(e)) return &e;
  switch (e.tag()) {
    case ExprTag::ListComprehension:
      place = lower_text::kInListComprehension;
      break;
    case ExprTag::Quantifier:
      place = lower_text::kInQuantifier;
      break;
    case ExprTag::Reduce:
      place = lower_text::kInReduce;
      break;
    case ExprTag::PatternComprehension:
      place = lower_text::kInPatternComprehension;
      break;
    default:
      break;
  }
  const Expr* found = nullptr;
  // Every child starts from the place of this node. In `[x IN l | x] + count(y)` the left operand
  // changes only its own copy, so count is still reported at the outer place and not inside the
  // list comprehension.
  const std::string_view here = place;
  for_each_child_expr(e, [&](const Expr& child) {
    if (found != nullptr) return;
    std::string_view child_place = here;
    found = find_aggregate(child, child_place);
    if (found != nullptr) place = child_place;
  });
  return found;
}

}  // namespace

Result<void, LowerError> refuse_aggregates(const Expr& e, std::string_view place) {
  // `place` is passed by reference and may come back narrowed to the list form around the call. A
  // non-null result is known to be a FunctionCall, because classify_aggregate accepts nothing
  // else.
  const Expr* call = find_aggregate(e, place);
  if (call == nullptr) return {};
  return std::unexpected(
      LowerError{fill(lower_text::kAggregatePlacement, {dotted(call->as<FunctionCall>()), place}),
                 call->span, LowerErrorKind::InvalidPattern});
}

Result<void, LowerError> refuse_clause_aggregates(const Clause& clause) {
  std::string_view keyword;
  switch (clause.tag()) {
    case ClauseTag::Match:
      keyword = "MATCH";
      break;
    case ClauseTag::Unwind:
      keyword = "UNWIND";
      break;
    case ClauseTag::Create:
      keyword = "CREATE";
      break;
    case ClauseTag::Merge:
      keyword = "MERGE";
      break;
    case ClauseTag::Set:
      keyword = "SET";
      break;
    case ClauseTag::Remove:
      keyword = "REMOVE";
      break;
    case ClauseTag::Delete:
      keyword = "DELETE";
      break;
    case ClauseTag::Foreach:
      keyword = "FOREACH";
      break;
    case ClauseTag::CallProcedure:
      keyword = "CALL";
      break;
    default:
      return {};  // projections and their WHERE are checked where they are lowered
  }
  // The string must live until the checks below are done, since refuse_aggregates takes only a
  // view of it.
  const std::string place = fill(lower_text::kInClause, {keyword});
  Result<void, LowerError> r;
  auto check = [&](const Expr& e) {
    // Once an expression has failed, later ones are not examined, so the first error is kept.
    if (r) r = refuse_aggregates(e, place);
  };
  if (clause.is<MatchClause>()) {
    // The WHERE reports as a WHERE.
    for (const auto& path : clause.as<MatchClause>().patterns)
      for_each_pattern_expr(path.part, check);
  } else {
    for_each_clause_expr(clause, check);
  }
  return r;
}

bool references_aggregate(const Expr& e, const LowerScope& scope) {
  switch (e.tag()) {
    case ExprTag::Variable:
      return scope.is_generated(e.as<Variable>().name.name, kAggPrefix);
    // The collector never puts an aggregate variable inside these forms, so there is nothing to
    // find in them.
    case ExprTag::ListComprehension:
    case ExprTag::PatternComprehension:
    case ExprTag::PatternPredicate:
    case ExprTag::ExistsSubquery:
    case ExprTag::Quantifier:
    case ExprTag::Reduce:
      return false;
    default: {
      bool found = false;
      for_each_child_expr(e, [&](const Expr& child) {
        if (!found) found = references_aggregate(child, scope);
      });
      return found;
    }
  }
}

Result<void, LowerError> check_pattern_comprehension_placement(const Expr& e) {
  // `e` itself is tested too, not only what lies below it, so a caller that allows a comprehension
  // at the top has to pass its parts instead.
  if (e.tag() == ExprTag::PatternComprehension) {
    return std::unexpected(LowerError{std::string(lower_text::kNestedComprehension), e.span,
                                      LowerErrorKind::UnsupportedFeature});
  }
  if (e.is<PatternPredicate>() || e.is<ExistsSubquery>()) return {};
  Result<void, LowerError> r;
  for_each_child_expr(e, [&](const Expr& child) {
    if (r) r = check_pattern_comprehension_placement(child);
  });
  return r;
}

}  // namespace tavrin
