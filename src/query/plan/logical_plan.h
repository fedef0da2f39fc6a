// LogicalPlan: the one operator tree of the query engine. Lowering builds it
// from a Statement, every optimizer pass takes one and returns the next, and
// EXPLAIN, the estimator and the executors walk it. There is no separate
// physical plan.
//
// A plan is a value: every node owns its children (no sharing, no cycles),
// copies are deep, and equality is structural (expressions compared with
// their spans). Each node is one operator of one of 31 kinds; the kind's
// record lives in namespace `ops` and holds the operator's fields and its
// owned child plans, which are never null.
//
// Depth: lowering refuses plans deeper than kMaxPlanDepth levels (a
// RecursionLimit lowering error), so recursive walks over a lowered plan are
// bounded. Copy and equality recurse; destruction never does, whatever the
// depth. Passes that deepen a plan must keep it within the limit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/vector_metric.h"
#include "query/parser/expr.h"
#include "query/parser/pattern.h"
#include "storage/sst/predicates.h"

namespace tavrin {

struct LogicalPlan;

// Root-to-leaf levels a lowered plan may have (the root counts 1).
inline constexpr uint32_t kMaxPlanDepth = 1000;

// The TopN limit that means "all rows".
inline constexpr uint64_t kAllRows = 18446744073709551615ull;

// A literal count or the name of a query parameter (without "$") whose value,
// an integer of at least 0, is read when the plan runs.
struct RowCount {
  std::variant<uint64_t, std::string> value;

  static RowCount literal(uint64_t n) { return {decltype(value)(std::in_place_index<0>, n)}; }
  static RowCount parameter(std::string name) {
    return {decltype(value)(std::in_place_index<1>, std::move(name))};
  }
  bool is_literal() const { return value.index() == 0; }
  // The literal count; only when is_literal().
  uint64_t count() const { return std::get<0>(value); }
  // The parameter name; only when !is_literal().
  const std::string& parameter_name() const { return std::get<1>(value); }
  bool is_literal(uint64_t n) const { return is_literal() && count() == n; }

  bool operator==(const RowCount&) const = default;
};

enum class ShortestPathMode : uint8_t { None = 0, Shortest = 1, AllShortest = 2 };

// One output column of a Project.
struct ProjectItem {
  std::string alias;
  Expr expr;
  bool operator==(const ProjectItem&) const = default;
};

struct GroupKey {
  Expr expr;
  std::string alias;
  bool operator==(const GroupKey&) const = default;
};

enum class AggregateKind : uint8_t {
  Count = 0,
  Sum,
  Avg,
  Min,
  Max,
  Collect,
  StDev,
  Percentile,
};

// One aggregate call. Fields by kind:
//   Count       expr (absent: count(*)), distinct
//   Sum, Avg, Collect   expr, distinct
//   Min, Max    expr (distinct always clear)
//   StDev       expr, distinct, population (stdevp when set)
//   Percentile  expr, percentile, continuous (percentileCont when set)
// Fields a kind does not use keep their defaults, so equality stays exact.
struct AggregateFunction {
  AggregateKind kind = AggregateKind::Count;
  std::optional<Expr> expr;
  bool distinct = false;
  bool population = false;
  std::optional<Expr> percentile;
  bool continuous = false;

  bool operator==(const AggregateFunction&) const = default;
};

struct AggregateItem {
  std::string alias;
  AggregateFunction function;
  bool operator==(const AggregateItem&) const = default;
};

struct SortKey {
  Expr expr;
  bool descending = false;
  bool operator==(const SortKey&) const = default;
};

// A property written on a created or merged element: key and value.
struct PropertyEntry {
  std::string key;
  Expr value;
  bool operator==(const PropertyEntry&) const = default;
};

// An element that Create creates and Merge matches or creates.
struct CreateElement {
  struct Node {
    std::string alias;
    std::vector<std::string> labels;
    std::vector<PropertyEntry> properties;
    std::optional<Expr> spread;  // a map whose entries become further properties
    bool operator==(const Node&) const = default;
  };
  // `left` and `right` are the node variables written before and after the
  // relationship; Incoming means from `right` to `left`.
  struct Relationship {
    std::string edge_type;
    std::string left;
    std::string right;
    std::vector<PropertyEntry> properties;
    std::optional<std::string> alias;
    std::optional<Expr> spread;
    Direction direction = Direction::Outgoing;
    bool operator==(const Relationship&) const = default;
  };
  enum class Tag : uint8_t { Node = 0, Relationship = 1 };

  std::variant<Node, Relationship> element;

  Tag tag() const { return static_cast<Tag>(element.index()); }
  bool operator==(const CreateElement&) const = default;
};

struct SetOperation {
  struct SetProperty {  // alias.key = value
    std::string alias;
    std::string key;
    Expr value;
    bool operator==(const SetProperty&) const = default;
  };
  struct ReplaceProperties {  // alias = value
    std::string alias;
    Expr value;
    bool operator==(const ReplaceProperties&) const = default;
  };
  struct MergeProperties {  // alias += value
    std::string alias;
    Expr value;
    bool operator==(const MergeProperties&) const = default;
  };
  struct SetLabels {  // alias:A:B
    std::string alias;
    std::vector<std::string> labels;
    bool operator==(const SetLabels&) const = default;
  };
  enum class Tag : uint8_t { SetProperty = 0, ReplaceProperties, MergeProperties, SetLabels };

  std::variant<SetProperty, ReplaceProperties, MergeProperties, SetLabels> op;

  Tag tag() const { return static_cast<Tag>(op.index()); }
  const std::string& alias() const;
  // The value expression; null for SetLabels.
  const Expr* value() const;
  bool operator==(const SetOperation&) const = default;
};

struct RemoveOperation {
  struct RemoveProperty {
    std::string alias;
    std::string key;
    bool operator==(const RemoveProperty&) const = default;
  };
  struct RemoveLabels {
    std::string alias;
    std::vector<std::string> labels;
    bool operator==(const RemoveLabels&) const = default;
  };
  enum class Tag : uint8_t { RemoveProperty = 0, RemoveLabels = 1 };

  std::variant<RemoveProperty, RemoveLabels> op;

  Tag tag() const { return static_cast<Tag>(op.index()); }
  const std::string& alias() const;
  bool operator==(const RemoveOperation&) const = default;
};

// A variable of a MultiwayJoin.
struct JoinVariable {
  std::string name;
  std::vector<PropertyPredicate> predicates;
  std::optional<std::string> label;
  bool operator==(const JoinVariable&) const = default;
};

// An edge of a MultiwayJoin; `from_idx` and `to_idx` index `vars`.
struct JoinEdge {
  std::vector<std::string> edge_types;
  uint32_t from_idx = 0;
  uint32_t to_idx = 0;
  Direction direction = Direction::Outgoing;
  // The hidden binding of the MATCH the edge came from (Expand::pattern_rels):
  // edges sharing one bind different relationships; absent, the edge is
  // alone in its MATCH.
  std::optional<std::string> pattern_rels;
  bool operator==(const JoinEdge&) const = default;
};

struct YieldColumn {
  std::string name;   // the procedure's output field
  std::string alias;  // the column it is bound to
  bool operator==(const YieldColumn&) const = default;
};

// An owned child plan (never null in a well-formed plan).
using PlanBox = Box<LogicalPlan>;

// One record per operator kind, fields as the executors read them.
namespace ops {

// Every live node (carrying `label` when present) bound to `alias`, keeping
// only nodes for which all `predicates` hold. `projection`: when present,
// only these property keys need to be read.
struct NodeScan {
  std::string alias;
  std::optional<std::string> label;
  std::vector<PropertyPredicate> predicates;
  std::optional<std::vector<std::string>> projection;
  bool operator==(const NodeScan&) const = default;
};

// Per input row: binds `alias` to the node whose identifier `id` evaluates to.
struct NodeById {
  std::string alias;
  std::optional<std::string> label;
  Expr id;
  PlanBox input;
  // Set where the seek replaces the filter `id(alias) = id`: it then finds
  // exactly the filter's node (a String equal to the node's id text) and
  // never fails on the value.
  bool text_only = false;
  // Set (with text_only) where the seek replaces `id(alias) IN id`: `id`
  // is then a list, and each node it names is bound once.
  bool listed = false;
  bool operator==(const NodeById&) const = default;
};

// Per input row: the nodes carrying `label` (empty: any) whose `property`
// equals `value`; at most one unless `non_unique`.
struct NodeByPropertyValue {
  std::string label;
  std::string alias;
  std::string property;
  Expr value;
  bool non_unique = false;
  PlanBox input;
  bool operator==(const NodeByPropertyValue&) const = default;
};

// Composite lookup: property i of `properties` equals expression i of `values`.
struct NodeByPropertyTuple {
  std::string label;
  std::string alias;
  std::vector<std::string> properties;
  std::vector<Expr> values;
  PlanBox input;
  bool operator==(const NodeByPropertyTuple&) const = default;
};

// Follows the relationships of `source`, binding `target`, `rel` and `path`.
// `edge_types` absent: any type. `length` absent: one hop. `target_bound`:
// `target` is already bound and the expansion must end there. `optional`
// (shown OptionalExpand): a row without a match yields one row with
// `target` and `rel` null.
struct Expand {
  std::string source;
  std::string target;
  std::vector<std::string> target_labels;
  std::optional<std::vector<std::string>> edge_types;
  std::optional<std::string> rel;
  std::optional<std::string> path;
  std::optional<VarLength> length;
  Direction direction = Direction::Outgoing;
  bool optional = false;
  bool target_bound = false;
  ShortestPathMode shortest = ShortestPathMode::None;
  PlanBox input;
  // A hidden binding of the MATCH that holds the relationships its earlier
  // hops bound, so that no relationship is bound twice in one pattern;
  // absent when the pattern has a single hop.
  std::optional<std::string> pattern_rels;
  // Set where only the number of matches is read (a count grouped by the
  // source): one row per input row with a match, binding this name to that
  // number instead of a row per match binding `target` and `rel`.
  std::optional<std::string> degree;
  // Set where the target is read only through its properties: the keys
  // read (sorted). The target's value then carries these properties alone,
  // and its labels only as far as the hop checked them.
  std::optional<std::vector<std::string>> target_keys;
  bool operator==(const Expand&) const = default;
};

struct Filter {
  Expr predicate;
  PlanBox input;
  bool operator==(const Filter&) const = default;
};

// `distinct` shows as ProjectDistinct. `keep_input`: the columns are added
// to the input row instead of replacing it.
struct Project {
  std::vector<ProjectItem> items;
  bool distinct = false;
  bool keep_input = false;
  PlanBox input;
  bool operator==(const Project&) const = default;
};

// Runs its input to the end and produces no rows.
struct DiscardResult {
  PlanBox input;
  bool operator==(const DiscardResult&) const = default;
};

// Output columns: the group aliases, then the aggregate aliases.
struct Aggregate {
  std::vector<GroupKey> group;
  std::vector<AggregateItem> aggregates;
  PlanBox input;
  bool operator==(const Aggregate&) const = default;
};

// Sorts by `keys` (none: input order), skips `skip` rows, keeps `limit`.
// No SKIP is the literal 0, no LIMIT the literal kAllRows.
struct TopN {
  std::vector<SortKey> keys;
  RowCount skip = RowCount::literal(0);
  RowCount limit = RowCount::literal(kAllRows);
  PlanBox input;
  bool operator==(const TopN&) const = default;
};

struct Distinct {
  PlanBox input;
  bool operator==(const Distinct&) const = default;
};

// The rows of `left`, then of `right`; `all` (UnionAll) keeps duplicates.
struct Union {
  PlanBox left;
  PlanBox right;
  bool all = false;
  bool operator==(const Union&) const = default;
};

struct Unwind {
  std::string alias;
  Expr list;
  PlanBox input;
  bool operator==(const Unwind&) const = default;
};

// Exactly one row with no bindings.
struct Empty {
  bool operator==(const Empty&) const = default;
};

struct CrossProduct {
  PlanBox left;
  PlanBox right;
  bool operator==(const CrossProduct&) const = default;
};

// A join key: evaluated on the left row and on the right row.
struct JoinKey {
  Expr left;
  Expr right;
  bool operator==(const JoinKey&) const = default;
};

struct HashJoin {
  std::vector<JoinKey> on;
  std::optional<Expr> residual;
  PlanBox left;
  PlanBox right;
  bool operator==(const HashJoin&) const = default;
};

// `anti` shows as AntiHashSemiJoin.
struct HashSemiJoin {
  std::vector<JoinKey> on;
  std::optional<Expr> residual;
  PlanBox left;
  PlanBox right;
  bool anti = false;
  bool operator==(const HashSemiJoin&) const = default;
};

// The leaf of a correlated subplan: the one outer row, of which the subplan
// takes `bindings`.
struct Argument {
  std::vector<std::string> bindings;
  bool operator==(const Argument&) const = default;
};

// `anti` shows as AntiSemiApply.
struct SemiApply {
  PlanBox input;
  PlanBox subquery;
  bool anti = false;
  bool operator==(const SemiApply&) const = default;
};

// Per `input` row, the rows of `subquery` run with that row as its argument.
// `optional` (shown OptionalApply): a row for which `subquery` yields nothing
// is kept once, with every variable the subquery would bind set to null.
struct Apply {
  PlanBox input;
  PlanBox subquery;
  bool optional = false;
  bool operator==(const Apply&) const = default;
};

// Pattern comprehension: per input row, `projection` over the rows of
// `pattern`, collected into a list bound to `alias`.
struct PatternList {
  std::string alias;
  Expr projection;
  PlanBox input;
  PlanBox pattern;
  bool operator==(const PatternList&) const = default;
};

struct Create {
  std::vector<CreateElement> items;
  PlanBox input;
  bool operator==(const Create&) const = default;
};

struct Merge {
  std::vector<CreateElement> items;
  std::vector<SetOperation> on_match;
  std::vector<SetOperation> on_create;
  PlanBox input;
  bool operator==(const Merge&) const = default;
};

struct Set {
  std::vector<SetOperation> items;
  PlanBox input;
  bool operator==(const Set&) const = default;
};

struct Remove {
  std::vector<RemoveOperation> items;
  PlanBox input;
  bool operator==(const Remove&) const = default;
};

// `detach` shows as DetachDelete.
struct Delete {
  std::vector<Expr> expressions;
  bool detach = false;
  PlanBox input;
  bool operator==(const Delete&) const = default;
};

// Per input row, runs `body` once per element of `list` bound to `alias`.
struct Foreach {
  std::string alias;
  Expr list;
  PlanBox input;
  PlanBox body;
  bool operator==(const Foreach&) const = default;
};

// Worst-case-optimal join of a cyclic pattern; `ordering` lists positions of
// `vars` in binding order.
struct MultiwayJoin {
  std::vector<JoinVariable> vars;
  std::vector<JoinEdge> edges;
  std::vector<uint32_t> ordering;
  bool factorize_required = true;
  // The edges' hidden bindings that Expands above the join read: the join
  // binds each to the relationships its edges matched, one row per choice.
  std::vector<std::string> pattern_rels_out;
  bool operator==(const MultiwayJoin&) const = default;
};

// One row binding `alias` to the number of relationships of `edge_types`.
struct EdgeTypeCount {
  std::vector<std::string> edge_types;
  std::string alias;
  bool operator==(const EdgeTypeCount&) const = default;
};

struct VectorSearch {
  std::string alias;
  std::string property;
  std::string score_alias;
  std::optional<std::string> label;
  RowCount k = RowCount::literal(0);
  Expr query;
  std::optional<Expr> filter;
  VectorMetric metric = VectorMetric::Cosine;
  bool operator==(const VectorSearch&) const = default;
};

// `namespace_` is the dotted name without its last part.
struct CallProcedure {
  std::optional<std::string> namespace_;
  std::string name;
  std::vector<Expr> args;
  std::vector<YieldColumn> yields;
  bool operator==(const CallProcedure&) const = default;
};

}  // namespace ops

// Operator kinds in declaration order; the write kinds are the run Create to
// Foreach.
enum class PlanKind : uint8_t {
  NodeScan = 0,
  NodeById,
  NodeByPropertyValue,
  NodeByPropertyTuple,
  Expand,
  Filter,
  Project,
  DiscardResult,
  Aggregate,
  TopN,
  Distinct,
  Union,
  Unwind,
  Empty,
  CrossProduct,
  HashJoin,
  HashSemiJoin,
  Argument,
  SemiApply,
  Apply,
  PatternList,
  Create,
  Merge,
  Set,
  Remove,
  Delete,
  Foreach,
  MultiwayJoin,
  EdgeTypeCount,
  VectorSearch,
  CallProcedure,
};
inline constexpr size_t kPlanKindCount = 31;

// The direct children of a node, in field order. `P` is LogicalPlan or
// const LogicalPlan.
template <class P>
class BasicPlanChildren {
 public:
  BasicPlanChildren() = default;
  BasicPlanChildren(P* a, P* b) : items_{a, b}, count_(b ? 2 : (a ? 1 : 0)) {}

  P* const* begin() const { return items_.data(); }
  P* const* end() const { return items_.data() + count_; }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  P& operator[](size_t i) const { return *items_[i]; }

 private:
  std::array<P*, 2> items_{};
  size_t count_ = 0;
};
using PlanChildren = BasicPlanChildren<const LogicalPlan>;
using MutablePlanChildren = BasicPlanChildren<LogicalPlan>;

struct LogicalPlan {
  // Alternatives in PlanKind order.
  using Kind =
      std::variant<ops::NodeScan, ops::NodeById, ops::NodeByPropertyValue, ops::NodeByPropertyTuple,
                   ops::Expand, ops::Filter, ops::Project, ops::DiscardResult, ops::Aggregate,
                   ops::TopN, ops::Distinct, ops::Union, ops::Unwind, ops::Empty, ops::CrossProduct,
                   ops::HashJoin, ops::HashSemiJoin, ops::Argument, ops::SemiApply, ops::Apply,
                   ops::PatternList, ops::Create, ops::Merge, ops::Set, ops::Remove, ops::Delete,
                   ops::Foreach, ops::MultiwayJoin, ops::EdgeTypeCount, ops::VectorSearch,
                   ops::CallProcedure>;
  Kind kind;

  LogicalPlan();  // Empty
  template <class Op, class = std::enable_if_t<!std::is_same_v<std::decay_t<Op>, LogicalPlan> &&
                                               std::is_constructible_v<Kind, Op&&>>>
  LogicalPlan(Op&& op) : kind(std::forward<Op>(op)) {  // NOLINT: ops convert implicitly
    set_construction_depth();
  }
  LogicalPlan(const LogicalPlan&) = default;
  LogicalPlan(LogicalPlan&&) noexcept = default;
  LogicalPlan& operator=(const LogicalPlan& other);
  LogicalPlan& operator=(LogicalPlan&& other) noexcept;
  // Iterative: frees a plan of any depth without recursion.
  ~LogicalPlan();

  PlanKind tag() const { return static_cast<PlanKind>(kind.index()); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(kind);
  }
  template <class T>
  T& as() {
    return std::get<T>(kind);
  }

  // The display name of this node's operator ("OptionalExpand" for an
  // optional Expand, "DetachDelete", "AntiSemiApply", ...). Looks at this
  // node only.
  std::string_view name() const;

  // The direct children in field order: input; left, right; input then
  // subquery, pattern or body. Empty for the seven leaf kinds.
  PlanChildren children() const;
  // The same, writable (for passes that rewrite in place).
  MutablePlanChildren mutable_children();

  // Whether this node or any node below it is a write kind (Create to
  // Foreach). Iterative.
  bool is_write_plan() const;

  // Structural equality, expression spans included.
  bool operator==(const LogicalPlan& other) const { return kind == other.kind; }

  // The depth of this plan when the node was made from its operator record
  // (1 + the deepest child's). Exact for plans built bottom-up and not
  // changed below afterwards, as lowering builds them; plan_depth measures
  // any plan. Not part of equality.
  uint32_t construction_depth() const { return construction_depth_; }

 private:
  void set_construction_depth();
  uint32_t construction_depth_ = 1;
};

// The display name of a kind's plain form (no flag set).
std::string_view plan_kind_name(PlanKind kind);

// Whether `kind` is one of Create, Merge, Set, Remove, Delete, Foreach.
inline bool is_write_kind(PlanKind kind) {
  return kind >= PlanKind::Create && kind <= PlanKind::Foreach;
}

// Root-to-leaf levels of the plan (a leaf alone is 1). Iterative; stops
// counting past `cap` and returns cap + 1 then.
uint32_t plan_depth(const LogicalPlan& plan, uint32_t cap = kMaxPlanDepth);

// Helpers for building plans.
inline PlanBox plan_box(LogicalPlan plan) { return PlanBox(std::move(plan)); }

}  // namespace tavrin
