// Grouped aggregation: rows grouped by the key encoding of their group
// values (value_key.h), then each aggregate function computed per group.
// Groups come out in ascending byte order of their encoded keys, not in
// order of first appearance.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/exec/runtime_value.h"
#include "query/parser/expr.h"
#include "query/plan/logical_plan.h"
#include "storage/query_error.h"

namespace tavrin {

enum class AggKind : uint8_t { Count = 0, Sum, Avg, Min, Max, Collect, StDev, Percentile };

// One aggregate function. Expressions must outlive the call; `argument` is
// null only for count(*).
struct AggregateSpec {
  AggKind kind = AggKind::Count;
  const Expr* argument = nullptr;
  const Expr* percentile = nullptr;  // Percentile: the fraction
  bool distinct = false;             // Count, Sum, Avg, Collect, StDev
  bool population = false;           // StDev: stdevp
  bool continuous = false;           // Percentile: percentileCont
};

struct AggOutput {
  std::string_view alias;
  AggregateSpec fn;
};

struct GroupItem {
  const Expr* expr = nullptr;
  std::string_view alias;
};

inline constexpr std::string_view kAggSumOverflow =
    "integer overflow in sum(); cast an operand with                              toFloat() to "
    "aggregate beyond 64-bit range";
inline constexpr std::string_view kAggSumNotNumeric = "sum/avg requires numeric values, got {}";
inline constexpr std::string_view kAggNotNumeric = "{}() requires numeric values, got {}";
inline constexpr std::string_view kAggPercentileNotNumber =
    "percentile must be a number between 0.0 and 1.0, got {}";
inline constexpr std::string_view kAggPercentileRange =
    "percentile must be between 0.0 and 1.0, got {}";

// One aggregate over the rows of one group (possibly none). Type and range
// errors are Runtime; evaluation errors go through QueryError::from_eval.
QueryResult<RuntimeValue> compute_aggregate(std::span<const Row> rows, const AggregateSpec& fn,
                                            const Params& params);

// One aggregate's argument over a stretch of rows, read in place: whether
// each row holds a value, and the values (integers or floats; neither when
// no row holds one). A null `present` is count(*).
struct TypedArgColumn {
  const uint8_t* present = nullptr;
  const int64_t* ints = nullptr;
  const double* floats = nullptr;
};

// Aggregation fed one row at a time, for an input never held whole: it keeps
// one entry per group and no row. Only for aggregates computed row by row
// (supports()). `group`, `aggs` and `params` must outlive it. Answers as
// aggregate_rows over the same rows in the same order.
class StreamingAggregation {
 public:
  static bool supports(std::span<const AggOutput> aggs);
  StreamingAggregation(std::span<const GroupItem> group, std::span<const AggOutput> aggs,
                       const Params& params);
  ~StreamingAggregation();
  StreamingAggregation(const StreamingAggregation&) = delete;
  StreamingAggregation& operator=(const StreamingAggregation&) = delete;

  // Also fails when the query is interrupted or its groups pass the
  // memory budget.
  QueryResult<void> add(const Row& row);
  // add() for a row whose values are read already: `group_values` one per
  // grouping item (moved from when they open a group), `args` one per
  // aggregate (nullptr for count(*)); the same answer as add() for a row
  // on which the items evaluate to them.
  QueryResult<void> add_values(std::span<RuntimeValue> group_values,
                               std::span<const RuntimeValue* const> args);
  // Whether add_typed() takes rows: no grouping items.
  bool folds_typed() const;
  // add_values() for `rows` rows, aggregate i's arguments in `args[i]`: the
  // same answer as add_values() row by row (integer overflow, float sums in
  // row order, nulls).
  QueryResult<void> add_typed(std::span<const TypedArgColumn> args, size_t rows);
  QueryResult<Rows> finish();

  // An aggregation folded off the query's thread, whose owner checks the
  // interruption and charges the budget there (both are the query thread's):
  // it does neither, and tells what its groups weigh (group_bytes()).
  struct Unaccounted {};
  StreamingAggregation(std::span<const GroupItem> group, std::span<const AggOutput> aggs,
                       const Params& params, Unaccounted);
  // add_values for an Unaccounted aggregation, which cannot fail.
  void fold_values(std::span<RuntimeValue> group_values, std::span<const RuntimeValue* const> args);
  // What its groups are charged as, charged or not.
  uint64_t group_bytes() const;

  // Which of `parts` (at least 1) takes the group of `group_values`: a
  // function of the group's key, so that all rows of a group meet in one.
  static size_t partition_of(std::span<const RuntimeValue> group_values, size_t parts);
  // The rows one aggregation fed every row of `parts` would finish with,
  // in its order and with its first error, where each group was fed to one
  // part only (partition_of) in the rows' order. Finishes each part.
  static QueryResult<Rows> finish_parts(std::span<StreamingAggregation* const> parts);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The Aggregate operator: with no group items and no rows, one row of the
// aggregates over nothing; otherwise one row per group (group aliases, then
// aggregates), in ascending order of the encoded group keys.
QueryResult<Rows> aggregate_rows(Rows rows, std::span<const GroupItem> group,
                                 std::span<const AggOutput> aggs, const Params& params);

// The grouping keys and aggregates of `op` (which must outlive them).
struct PlannedAggregation {
  std::vector<GroupItem> group;
  std::vector<AggOutput> aggs;
};
PlannedAggregation planned_aggregation(const ops::Aggregate& op);

// aggregate_rows with the grouping keys and aggregates of `op`; every
// executor runs an Aggregate operator's own work through this.
QueryResult<Rows> aggregate_plan_rows(const ops::Aggregate& op, Rows rows, const Params& params);

}  // namespace tavrin
