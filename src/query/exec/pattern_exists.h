// Pattern predicates and EXISTS subqueries inside expressions. Lowering
// turns the existential conjuncts of a WHERE into semi-joins; every other
// place a pattern predicate may stand (under OR or NOT, in RETURN, CASE,
// ORDER BY, a list comprehension) reaches the evaluator as it was written.
// There it is answered by the PatternExistence installed on the calling
// thread: the executors install one for the duration of each plan run.
//
// The pattern is lowered against the names the row binds (a list
// comprehension's variable included), once per expression and set of names,
// and run as a sub-plan needing its first row only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "query/exec/runtime_value.h"
#include "query/parser/expr.h"
#include "query/plan/footprint.h"
#include "query/plan/logical_plan.h"
#include "storage/query_error.h"
#include "storage/read/snapshot_reads.h"

namespace tavrin {

class DelegatedOperators;

// Whether a pattern form has a match for one row.
class PatternExistence {
 public:
  virtual ~PatternExistence() = default;
  // `form` is a PatternPredicate or an ExistsSubquery.
  virtual EvalResult<bool> exists(const Expr& form, const Row& row) = 0;
};

// The PatternExistence evaluations on this thread use; null when none is
// installed (they then fail with kEvalExistsNeedsStorage).
PatternExistence* current_pattern_existence();

// Installs `existence` on the calling thread until destroyed, restoring the
// one installed before. `existence` must outlive the guard.
class ScopedPatternExistence {
 public:
  explicit ScopedPatternExistence(PatternExistence* existence);
  ~ScopedPatternExistence();
  ScopedPatternExistence(const ScopedPatternExistence&) = delete;
  ScopedPatternExistence& operator=(const ScopedPatternExistence&) = delete;

 private:
  PatternExistence* previous_;
};

// Answers pattern forms by running them against the snapshot `reads`
// hands out at each question (a write run hands out one that sees the
// writes it staged so far; the caller keeps it alive for the question).
// Plans are cached per expression and set of row names.
class SnapshotPatternExistence final : public PatternExistence {
 public:
  using Reads = std::function<std::shared_ptr<SnapshotReads>()>;

  SnapshotPatternExistence(Reads reads, const Params& params, DelegatedOperators* delegated)
      : reads_(std::move(reads)), params_(params), delegated_(delegated) {}
  // Over one snapshot, which must outlive this.
  SnapshotPatternExistence(SnapshotReads& snapshot, const Params& params,
                           DelegatedOperators* delegated)
      : SnapshotPatternExistence(
            [&snapshot] {
              return std::shared_ptr<SnapshotReads>(std::shared_ptr<void>(), &snapshot);
            },
            params, delegated) {}
  SnapshotPatternExistence(const SnapshotPatternExistence&) = delete;
  SnapshotPatternExistence& operator=(const SnapshotPatternExistence&) = delete;

  EvalResult<bool> exists(const Expr& form, const Row& row) override;

 private:
  struct Entry {
    const Expr* form;
    Span span;
    std::vector<std::string> names;  // the row's binding names, in row order
    LogicalPlan plan;
    PlanFootprint footprint;
  };
  EvalResult<const Entry*> plan_for(const Expr& form, const Row& row);

  Reads reads_;
  const Params& params_;
  DelegatedOperators* delegated_;
  std::vector<std::unique_ptr<Entry>> plans_;
};

}  // namespace tavrin
