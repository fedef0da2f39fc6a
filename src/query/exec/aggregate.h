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

// The Aggregate operator: with no group items and no rows, one row of the
// aggregates over nothing; otherwise one row per group (group aliases, then
// aggregates), in ascending order of the encoded group keys.
QueryResult<Rows> aggregate_rows(Rows rows, std::span<const GroupItem> group,
                                 std::span<const AggOutput> aggs, const Params& params);

// The grouped aggregation of aggregate_rows when every aggregate streams
// (count, sum, avg, min, max): rows are folded one at a time into their
// group's accumulators, so it holds its groups, never its input. Its rows,
// their order and the error it reports are aggregate_rows' over the same rows
// in the same order. The spans, their expressions and `params` must outlive
// it.
class StreamingAggregation {
 public:
  StreamingAggregation(std::span<const GroupItem> group, std::span<const AggOutput> aggs,
                       const Params& params);
  ~StreamingAggregation();
  StreamingAggregation(const StreamingAggregation&) = delete;
  StreamingAggregation& operator=(const StreamingAggregation&) = delete;

  // Whether every aggregate of `aggs` streams.
  static bool supports(std::span<const AggOutput> aggs);

  // Folds one row. A grouping key that fails to evaluate is returned at
  // once; an aggregate's own error waits for finish().
  QueryResult<void> add(const Row& row);
  // An estimate of the heap its groups hold.
  uint64_t approximate_bytes() const;
  // One row per group, as aggregate_rows answers. Call once.
  QueryResult<Rows> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The grouping keys and aggregates of `op`, pointing into it.
std::vector<GroupItem> plan_group_items(const ops::Aggregate& op);
std::vector<AggOutput> plan_aggregate_outputs(const ops::Aggregate& op);

// aggregate_rows with the grouping keys and aggregates of `op`; every
// executor runs an Aggregate operator's own work through this.
QueryResult<Rows> aggregate_plan_rows(const ops::Aggregate& op, Rows rows, const Params& params);

}  // namespace tavrin
