// Statement syntax tree: one query (or a CALL subquery body), its clauses and
// the records inside them. Every node carries the Span of its source text.
//
// Invariants the parser guarantees: lists documented as non-empty are;
// property targets are single variables; names passed the reserved-word rule
// or were quoted; the whole tree is at most kMaxSyntaxTreeDepth levels deep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/vector_metric.h"
#include "query/parser/expr.h"
#include "query/parser/pattern.h"

namespace tavrin {

struct Clause;
struct Statement;

struct SortItem {
  Expr expression;
  bool descending = false;
  Span span;  // to the end of the direction word when present
  bool operator==(const SortItem&) const = default;
};

struct ProjectionItem {
  Expr expression;
  std::optional<Identifier> alias;
  Span span;
  bool operator==(const ProjectionItem&) const = default;
};

// The body of RETURN and WITH. RETURN * is one item whose expression is Star.
struct Projection {
  bool distinct = false;
  std::vector<ProjectionItem> items;  // never empty
  std::vector<SortItem> order_by;
  std::optional<Expr> skip;
  std::optional<Expr> limit;
  Span span;  // keyword to the end of the last part read
  bool operator==(const Projection&) const = default;
};

// MATCH / OPTIONAL MATCH; also the body of an EXISTS subquery.
struct MatchClause {
  std::vector<PathPattern> patterns;  // never empty
  std::optional<Expr> where_;
  Span span;  // starts at OPTIONAL when `optional`
  bool optional = false;
  bool operator==(const MatchClause&) const = default;
};

struct ReturnClause {
  Projection projection;
  bool operator==(const ReturnClause&) const = default;
};

struct WithClause {
  Projection projection;
  std::optional<Expr> where_;  // the WHERE after the projection tail
  bool operator==(const WithClause&) const = default;
};

// A WHERE standing alone. The parser never produces it.
struct WhereClause {
  Expr condition;
  bool operator==(const WhereClause&) const = default;
};

struct UnwindClause {
  Expr list;
  Identifier variable;
  Span span;
  bool operator==(const UnwindClause&) const = default;
};

struct CreateClause {
  std::vector<PathPattern> patterns;  // never empty
  Span span;
  bool operator==(const CreateClause&) const = default;
};

// SET items: v.key = value, v = value, v += value, v:A:B.
struct SetProperty {
  Expr target;  // always a Variable
  Identifier key;
  Expr value;
  Span span;
  bool operator==(const SetProperty&) const = default;
};
struct SetReplaceProperties {
  Identifier variable;
  Expr value;
  Span span;
  bool operator==(const SetReplaceProperties&) const = default;
};
struct SetMergeProperties {
  Identifier variable;
  Expr value;
  Span span;
  bool operator==(const SetMergeProperties&) const = default;
};
struct SetLabels {
  Identifier variable;
  std::vector<Identifier> labels;  // never empty
  Span span;
  bool operator==(const SetLabels&) const = default;
};
enum class SetItemTag : uint8_t { Property = 0, ReplaceProperties, MergeProperties, Labels };
struct SetItem {
  std::variant<SetProperty, SetReplaceProperties, SetMergeProperties, SetLabels> item;
  SetItemTag tag() const { return static_cast<SetItemTag>(item.index()); }
  Span span() const;
  bool operator==(const SetItem&) const = default;
};

struct RemoveProperty {
  Expr target;  // always a Variable
  Identifier key;
  Span span;
  bool operator==(const RemoveProperty&) const = default;
};
struct RemoveLabels {
  Identifier variable;
  std::vector<Identifier> labels;  // never empty
  Span span;
  bool operator==(const RemoveLabels&) const = default;
};
enum class RemoveItemTag : uint8_t { Property = 0, Labels };
struct RemoveItem {
  std::variant<RemoveProperty, RemoveLabels> item;
  RemoveItemTag tag() const { return static_cast<RemoveItemTag>(item.index()); }
  Span span() const;
  bool operator==(const RemoveItem&) const = default;
};

// ON CREATE SET ... (on_create true) or ON MATCH SET ... (false).
struct MergeAction {
  bool on_create = false;
  std::vector<SetItem> items;  // never empty
  Span span;                   // from MATCH / CREATE after ON to the end of the last item
  bool operator==(const MergeAction&) const = default;
};

struct MergeClause {
  PathPattern pattern;
  std::vector<MergeAction> actions;  // source order
  Span span;
  bool operator==(const MergeClause&) const = default;
};

struct SetClause {
  std::vector<SetItem> items;  // never empty
  Span span;
  bool operator==(const SetClause&) const = default;
};

struct RemoveClause {
  std::vector<RemoveItem> items;  // never empty
  Span span;
  bool operator==(const RemoveClause&) const = default;
};

struct DeleteClause {
  std::vector<Expr> expressions;  // never empty
  bool detach = false;
  Span span;  // starts at DETACH when `detach`
  bool operator==(const DeleteClause&) const = default;
};

// ---- schema commands ----

struct CreateVectorIndexClause {
  Identifier name;
  Identifier label;
  Identifier property;
  VectorMetric metric = VectorMetric::Cosine;
  uint32_t dimension = 0;
  std::optional<uint64_t> r;
  std::optional<uint64_t> l_build;
  std::optional<float> alpha;
  VectorQuantization quantization = VectorQuantization::None;
  bool if_not_exists = false;
  Span span;
  bool operator==(const CreateVectorIndexClause&) const = default;
};

struct CreateFulltextIndexClause {
  Identifier name;
  Identifier label;
  std::vector<Identifier> properties;  // never empty
  bool if_not_exists = false;
  Span span;
  bool operator==(const CreateFulltextIndexClause&) const = default;
};

struct DropVectorIndexClause {
  Identifier name;
  bool if_exists = false;
  Span span;
  bool operator==(const DropVectorIndexClause&) const = default;
};

// DROP INDEX and DROP FULLTEXT INDEX.
struct DropIndexClause {
  Identifier name;
  bool if_exists = false;
  Span span;
  bool operator==(const DropIndexClause&) const = default;
};

// Uniqueness of the property combination among the nodes of the label.
struct CreateConstraintClause {
  std::optional<Identifier> name;
  Identifier label;
  std::vector<Identifier> properties;  // never empty
  bool if_not_exists = false;
  Span span;
  bool operator==(const CreateConstraintClause&) const = default;
};

struct CreateIndexClause {
  std::optional<Identifier> name;
  Identifier label;
  std::vector<Identifier> properties;  // never empty
  bool if_not_exists = false;
  Span span;
  bool operator==(const CreateIndexClause&) const = default;
};

// SHOW INDEXES (indexes true) or SHOW CONSTRAINTS.
struct ShowClause {
  bool indexes = false;
  Span span;
  bool operator==(const ShowClause&) const = default;
};

// ---- FOREACH and CALL ----

struct ForeachClause {
  Identifier variable;
  Expr list;
  std::vector<Clause> body;  // never empty; any clause kind
  Span span;                 // FOREACH .. ")"
  bool operator==(const ForeachClause&) const;
};

struct CallSubqueryClause {
  Box<Statement> body;  // EXPLAIN flags always false
  Span span;            // CALL .. "}"
  bool operator==(const CallSubqueryClause&) const = default;
};

struct YieldItem {
  Identifier name;  // the procedure's output column
  std::optional<Identifier> alias;
  Span span;
  bool operator==(const YieldItem&) const = default;
};

// CALL db.index.vector.queryNodes(...): namespace "db.index.vector", name
// "queryNodes". No namespace for an undotted name; no args for "()" or none.
struct CallProcedureClause {
  std::optional<std::string> namespace_;
  std::string name;
  std::vector<Expr> args;
  std::vector<YieldItem> yields;
  Span span;  // CALL .. the last token of the clause
  bool operator==(const CallProcedureClause&) const = default;
};

enum class ClauseTag : uint8_t {
  Match = 0,
  Return,
  With,
  Where,
  Unwind,
  Create,
  Merge,
  Set,
  Remove,
  Delete,
  CreateVectorIndex,
  CreateFulltextIndex,
  DropVectorIndex,
  DropIndex,
  CreateConstraint,
  CreateIndex,
  Show,
  Foreach,
  CallSubquery,
  CallProcedure,
};

struct Clause {
  // Alternatives in ClauseTag order.
  using Kind =
      std::variant<MatchClause, ReturnClause, WithClause, WhereClause, UnwindClause, CreateClause,
                   MergeClause, SetClause, RemoveClause, DeleteClause, CreateVectorIndexClause,
                   CreateFulltextIndexClause, DropVectorIndexClause, DropIndexClause,
                   CreateConstraintClause, CreateIndexClause, ShowClause, ForeachClause,
                   CallSubqueryClause, CallProcedureClause>;
  Kind kind;

  ClauseTag tag() const { return static_cast<ClauseTag>(kind.index()); }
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
  // The clause's source span (for Return and With, the projection's; for a
  // free-standing Where, its condition's).
  Span span() const;
  // Tags 10 to 16.
  bool is_schema_command() const;

  bool operator==(const Clause&) const = default;
};

inline bool ForeachClause::operator==(const ForeachClause& o) const {
  return variable == o.variable && list == o.list && body == o.body && span == o.span;
}

// A further branch joined by UNION / UNION ALL.
struct UnionPart {
  std::vector<Clause> clauses;  // never empty
  Span span;                    // first token of the first clause to the end of the last
  uint64_t union_start = 0;     // offset of the UNION keyword
  bool all = false;
  bool operator==(const UnionPart&) const = default;
};

struct Statement {
  std::vector<Clause> clauses;  // the first branch; never empty
  Span span;                    // first branch: first clause to the end of its last
  std::vector<UnionPart> unions;
  Span full_span;  // from the start of the query (EXPLAIN when present) to the end
  bool explain = false;
  bool explain_verbose = false;
  bool explain_raw = false;
  bool operator==(const Statement&) const = default;
};

}  // namespace tavrin
