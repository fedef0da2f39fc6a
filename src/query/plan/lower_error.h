// LowerError: the error of every lowering function, and the table of its
// message templates. Lowering stops at the first error; the binding shows
// the display form "{kind}: {message} at [{start}..{end})" behind its own
// prefix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "query/parser/span.h"

namespace tavrin {

// The tag order is fixed; the names are shown to the user.
enum class LowerErrorKind : uint8_t {
  BindingNotFound = 0,     // an expression or update reads an unbound variable
  DoubleBinding = 1,       // a clause binds a name that is already bound
  UnsupportedFeature = 2,  // a construct the planner does not support
  InvalidPattern = 3,      // a construct malformed in its position
  InvalidUnion = 4,        // the branches of a UNION disagree
  RecursionLimit = 5,      // the plan would nest deeper than kMaxPlanDepth
};

inline constexpr std::string_view kLowerErrorKindNames[] = {
    "BindingNotFound", "DoubleBinding", "UnsupportedFeature",
    "InvalidPattern",  "InvalidUnion",  "RecursionLimit",
};

struct LowerError {
  std::string message;
  Span span;
  LowerErrorKind kind = LowerErrorKind::InvalidPattern;

  // "{kind}: {message} at [{start}..{end})".
  std::string to_string() const;
  bool operator==(const LowerError&) const = default;
};

template <class T>
using LowerResult = Result<T, LowerError>;

inline std::string_view lower_error_kind_name(LowerErrorKind kind) {
  return kLowerErrorKindNames[static_cast<size_t>(kind)];
}

// Message templates; "{}" placeholders are filled in order.
namespace lower_text {
// Statements and clause sequences.
inline constexpr std::string_view kUnionRows =
    "UNION branches must either all expose result rows or all be write-only";
inline constexpr std::string_view kUnionColumns =
    "UNION branches must return the same column names in the same order: first branch returns "
    "[{}], a later branch returns [{}]";
inline constexpr std::string_view kNoOperators = "query produced no operators";
inline constexpr std::string_view kFreeWhere =
    "free-standing WHERE clause should be attached to MATCH or WITH";
inline constexpr std::string_view kNeedsInput =
    "this clause requires a preceding MATCH/WITH/UNWIND";
inline constexpr std::string_view kCallFirst = "CALL must be the first clause in a query";
inline constexpr std::string_view kAlreadyBound = "binding `{}` is already in scope";
// variable, the kind it is bound to, the kind its use needs
inline constexpr std::string_view kKindMismatch = "binding `{}` is a {} and cannot be used as a {}";
inline constexpr std::string_view kNotInScope = "binding `{}` is not in scope";
inline constexpr std::string_view kSchemaCommand =
    "{} is a schema command and must be the sole statement; it cannot be lowered to a query plan";
inline constexpr std::string_view kPlanTooDeep =
    "query plan is nested too deeply: its operator tree exceeds the depth limit of {}";
inline constexpr std::string_view kLabelListTooLong =
    "a `|` label disjunction lists more than {} labels";

// Projections.
inline constexpr std::string_view kStarAlias = "`*` projection cannot carry an alias";
inline constexpr std::string_view kStarEmpty =
    "`*` projection requires at least one named binding in scope";
inline constexpr std::string_view kDuplicateColumn =
    "multiple result columns are named `{}`; give each RETURN or WITH item its own name";
inline constexpr std::string_view kSkipLimit =
    "SKIP / LIMIT must be a non-negative integer literal or a $parameter";

// Updating clauses.
inline constexpr std::string_view kCreatePath = "path bindings inside CREATE are not yet supported";
inline constexpr std::string_view kMergePath = "path bindings inside MERGE are not yet supported";
inline constexpr std::string_view kCreateNodeLabel = "CREATE node must carry at least one label";
inline constexpr std::string_view kCreateRelType = "CREATE relationship must have exactly one type";
inline constexpr std::string_view kCreateRelDirection =
    "CREATE relationship must be directed (use `->` or `<-`)";
inline constexpr std::string_view kCreateVarLength =
    "CREATE does not accept variable-length patterns";
inline constexpr std::string_view kSetTarget =
    "SET target must be a direct binding property (e.g. `a.prop = ...`)";
inline constexpr std::string_view kForeachBody =
    "FOREACH body may only contain CREATE, SET, MERGE, REMOVE, DELETE, or a nested FOREACH";

// MATCH, shortest paths and CALL subqueries.
inline constexpr std::string_view kShortestNoPath =
    "shortestPath / allShortestPaths require a path variable (e.g. `MATCH p = shortestPath(...)`)";
inline constexpr std::string_view kShortestOneHop =
    "shortestPath accepts a single relationship hop; split multi-leg paths across separate MATCH "
    "clauses";
inline constexpr std::string_view kShortestBound =
    "shortestPath requires a finite upper bound (e.g. `*..15` or `*1..5`); unbounded `*` is "
    "rejected";
inline constexpr std::string_view kShortestSource =
    "shortestPath source must reference a previously bound node (e.g. `MATCH (a:Person ...) "
    "MATCH p = shortestPath((a)-[*..15]-(b))`)";
inline constexpr std::string_view kShortestTarget =
    "shortestPath target must reference a previously bound node";
inline constexpr std::string_view kShortestEndpoint =
    "shortestPath endpoint `{}` must be bound by a previous MATCH in v0 (e.g. `MATCH (a:...), "
    "(b:...) MATCH p = shortestPath((a)-[*..15]-(b))`)";
inline constexpr std::string_view kCorrelatedUnion =
    "a correlated CALL subquery (importing WITH) cannot use UNION yet";
inline constexpr std::string_view kImportingWith =
    "the importing WITH of a correlated CALL subquery may only list already-bound variables (no "
    "aliases, WHERE, ORDER BY, SKIP, LIMIT or DISTINCT)";
inline constexpr std::string_view kImportUnbound =
    "CALL subquery imports a variable that is not bound in the outer query";

// MATCH patterns.
inline constexpr std::string_view kParamSpread =
    "$params spread in a MATCH pattern is not supported yet; list the keys explicitly in WHERE";
inline constexpr std::string_view kIdLookupLabel =
    "_id-lookup requires an explicit label (e.g. `MATCH (n:Label {_id: $x})`)";
inline constexpr std::string_view kOptionalDisjunction =
    "a `|` label disjunction on the target of an OPTIONAL MATCH is not supported yet";

// Expressions and aggregates.
inline constexpr std::string_view kCountArity = "count takes 0 or 1 argument";
inline constexpr std::string_view kOneArgument = "{} takes exactly 1 argument";
inline constexpr std::string_view kTwoArguments = "{} takes exactly 2 arguments";
// the function as written, where it stands (one of the kIn... texts)
inline constexpr std::string_view kAggregatePlacement =
    "aggregate function `{}` cannot be used {}; aggregates may stand only in the items of RETURN "
    "and WITH (outside list comprehensions, quantifiers and reduce) and in an ORDER BY that "
    "repeats an aggregated item of its RETURN or WITH";
inline constexpr std::string_view kInWhere = "in WHERE";
inline constexpr std::string_view kInOrderBy = "in ORDER BY";
inline constexpr std::string_view kInListComprehension = "inside a list comprehension";
inline constexpr std::string_view kInQuantifier = "inside a list quantifier";
inline constexpr std::string_view kInReduce = "inside reduce()";
inline constexpr std::string_view kInPatternComprehension = "inside a pattern comprehension";
inline constexpr std::string_view kInAggregate = "inside another aggregate";
inline constexpr std::string_view kInPattern = "inside a pattern";
inline constexpr std::string_view kInClause = "in {}";
inline constexpr std::string_view kNestedComprehension =
    "pattern comprehensions are only supported as top-level projection items in v0";
}  // namespace lower_text

// Schema-command names used in lower_text::kSchemaCommand, by clause.
namespace lower_text {
inline constexpr std::string_view kCreateVectorIndexName = "CREATE VECTOR INDEX";
inline constexpr std::string_view kCreateFulltextIndexName = "CREATE FULLTEXT INDEX";
inline constexpr std::string_view kDropVectorIndexName = "DROP VECTOR INDEX";
inline constexpr std::string_view kDropIndexName = "DROP INDEX";
inline constexpr std::string_view kCreateConstraintName = "CREATE CONSTRAINT";
inline constexpr std::string_view kCreateIndexName = "CREATE INDEX";
inline constexpr std::string_view kShowName = "SHOW CONSTRAINTS / SHOW INDEXES";
}  // namespace lower_text

}  // namespace tavrin
