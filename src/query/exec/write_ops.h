// The per-row write operators of the write executor and what they share:
// CREATE, SET, REMOVE, DELETE, MERGE (one row), the conversion of query
// values to stored values, and the NOT NULL, vector-dimension and unique
// checks of writes. Each operator stages through the writer session and
// restages a changed entity whole (all labels and properties) with the next
// LSN, then rebinds it in the row. Nothing here commits.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "query/exec/runtime_value.h"
#include "query/exec/write_executor.h"
#include "query/plan/logical_plan.h"
#include "storage/ingest/writer_session.h"
#include "storage/query_error.h"

namespace tavrin {

// ---- messages ----

inline constexpr std::string_view kWriteNotStorable =
    "property value at `{}` is {} \u2014 only scalars, lists, and string-keyed maps are storable";
inline constexpr std::string_view kWriteNotStorableKeyless =
    "{} is not storable (only scalars, lists, and string-keyed maps round-trip)";
inline constexpr std::string_view kWriteCannotRoundTrip = "property `{}` cannot round-trip: {}";
inline constexpr std::string_view kNotNullMissing =
    "{}.{} is declared NOT NULL but is missing (not-null constraint)";
inline constexpr std::string_view kNotNullSetToNull =
    "{}.{} is declared NOT NULL but was set to null (not-null constraint)";
inline constexpr std::string_view kNotNullSetNull =
    "{}.{} is declared NOT NULL and cannot be set to null (not-null constraint)";
inline constexpr std::string_view kNotNullRemove =
    "{}.{} is declared NOT NULL and cannot be removed (not-null constraint)";
inline constexpr std::string_view kVectorNotNumeric =
    "{}.{} must be a numeric vector for index `{}` (dimension constraint)";
inline constexpr std::string_view kVectorDimension =
    "{}.{} embedding has dim {} but vector index `{}` declares {} (dimension constraint)";
inline constexpr std::string_view kVectorNonFinite =
    "{}.{} embedding contains a non-finite component (NaN or infinity) for vector index `{}`";
inline constexpr std::string_view kCreateUniqueViolation =
    "{}.{} = {} already exists (unique constraint)";
inline constexpr std::string_view kSetUniqueViolation =
    "{}.{} = {} already held by another node (unique constraint)";
inline constexpr std::string_view kCompositeViolation =
    "({}) already exists (composite unique constraint on {})";
inline constexpr std::string_view kCreateIdConflict =
    "CREATE with _id {} conflicts with an existing node";
inline constexpr std::string_view kEndpointNotBound =
    "CREATE/MERGE source/target `{}` is not bound";
inline constexpr std::string_view kEndpointNotNode =
    "CREATE/MERGE source/target `{}` must be a Node, got {}";
inline constexpr std::string_view kCreateUndirected = "CREATE relationship must be directed";
inline constexpr std::string_view kCreateRelId = "_id is not valid on a relationship CREATE";
inline constexpr std::string_view kMergeRelId = "_id is not valid on a relationship MERGE";
inline constexpr std::string_view kSpreadNotMap = "properties spread expects a MAP, got {}";
inline constexpr std::string_view kSetDeleted =
    "SET target `{}` was deleted earlier in this transaction";
inline constexpr std::string_view kSetNotBound = "SET target `{}` is not bound";
inline constexpr std::string_view kSetWrongKind =
    "SET target `{}` must be a Node or Relationship, got {}";
inline constexpr std::string_view kSetLabelsKind = "SET {}:Label target must be a Node, got {}";
inline constexpr std::string_view kSetMapKind =
    "SET {} {} requires a map, node, or relationship, got {}";
inline constexpr std::string_view kRemoveLabelsKind =
    "REMOVE {}:Label target must be a Node, got {}";
inline constexpr std::string_view kRemoveWrongKind =
    "REMOVE target `{}` must be a Node or Relationship, got {}";
inline constexpr std::string_view kDeleteHasRelationships =
    "cannot DELETE a node that still has relationships (found {}); use DETACH DELETE to remove "
    "the node and its relationships";
inline constexpr std::string_view kDeleteKind =
    "DELETE target must be a Node, Relationship or NULL, got {}";
inline constexpr std::string_view kForeachNotList = "FOREACH requires a list; got {}";
inline constexpr std::string_view kForeachOperator =
    "operator `{}` is not allowed in a FOREACH body";
inline constexpr std::string_view kMergeEmpty = "MERGE pattern must contain at least one node";
inline constexpr std::string_view kMergeHead =
    "MERGE head `{}` not found in pattern or outer scope";
inline constexpr std::string_view kMergeTail =
    "MERGE tail `{}` not found in pattern or outer scope";
inline constexpr std::string_view kMergeUndirected = "MERGE relationship must be directed";
inline constexpr std::string_view kMergeHydration =
    "batch MERGE hydration returned {} results for {} ids";
inline constexpr std::string_view kRelBatchCount =
    "batch relationship MERGE returned {} results for {} endpoint pairs";
inline constexpr std::string_view kBatchCount =
    "batch property lookup returned {} results for {} values";
inline constexpr std::string_view kBatchAlignment =
    "batch property lookup result alignment was lost";
inline constexpr std::string_view kBatchMultiAlignment =
    "batched property lookup alignment was lost";
inline constexpr std::string_view kBatchExtra = "batch property lookup returned extra results";
inline constexpr std::string_view kMergeBatchCount =
    "batch MERGE property lookup returned {} results for {} values";
inline constexpr std::string_view kMergeBatchAlignment =
    "batch MERGE property lookup result alignment was lost";
inline constexpr std::string_view kMergeBatchExtra =
    "batch MERGE property lookup returned extra results";
inline constexpr std::string_view kCorrelatedSetLost =
    "correlated SET local overlay lost its staged node";
inline constexpr std::string_view kCorrelatedMergeLost =
    "correlated MERGE local overlay lost its staged node";
inline constexpr std::string_view kCorrelatedMergeUnbound =
    "correlated MERGE did not bind node `{}`";

// ---- the run context ----

struct WriteContext {
  WriterSession& session;
  const Params& params;
  WriteStats& stats;
};

// The MERGE maps of one clause: nodes the clause knows (by id) and
// relationships known present (a value) or absent (no value).
using NodeOverlay = std::unordered_map<NodeId, NodeValue>;
struct MergeRelKey {
  std::string edge_type;
  NodeId src;
  NodeId dst;
  auto operator<=>(const MergeRelKey&) const = default;
};
using RelationshipMap = std::map<MergeRelKey, std::optional<RelValue>>;

// The evaluated properties of a pattern element: stored and query forms of
// the same keys, and the id an "_id" entry gives.
struct EvaluatedProperties {
  ValueMap stored;
  RuntimeMap values;
  std::optional<NodeId> id;
};

// ---- conversion and checks ----

// The stored form of `v`; the message names `expr`'s text (null: the
// keyless form).
Result<Value, std::string> runtime_to_stored_value(const RuntimeValue& v, const Expr* expr);
QueryResult<ValueMap> convert_properties_for_storage(const RuntimeMap& properties);
RuntimeMap stored_to_runtime_map(const ValueMap& stored);
QueryResult<void> check_not_null(const Schema& schema, std::span<const std::string> labels,
                                 const ValueMap& stored);
// `restriction` null: every indexed property; else only those named.
QueryResult<void> check_vector_dimensions(const Manifest& manifest,
                                          std::span<const std::string> labels, ValueMap& stored,
                                          const std::vector<std::string>* restriction);

// ---- unique keys ----

struct UniqueKeyValues {
  std::string label;
  std::vector<std::pair<std::string, Value>> parts;  // sorted by name
};

bool label_property_is_unique(const LabelDef& def, std::string_view property);
// Whether a node other than `own` holds `value` in `property` under the
// unique constraint of `label`. Null values are never held.
QueryResult<bool> find_unique_holder(WriterSession& session, std::string_view label,
                                     std::string_view property, const Value& value,
                                     const NodeId& own);
// `changed` null: every constraint; else only constraints touching one of
// those properties.
QueryResult<void> check_composite_unique(WriterSession& session, const Schema& schema,
                                         const NodeId& own, std::span<const std::string> labels,
                                         const ValueMap& stored,
                                         const std::vector<std::string>* changed);
std::vector<UniqueKeyValues> covered_unique_keys(const Schema& schema,
                                                 std::span<const std::string> labels,
                                                 const ValueMap& stored);
std::optional<std::vector<std::vector<Value>>> numeric_key_variants(std::span<const Value> values);
QueryResult<std::optional<std::pair<UniqueKeyValues, std::set<NodeId>>>> find_unique_key_holders(
    WriterSession& session, const Schema& schema, std::span<const std::string> labels,
    const ValueMap& stored);
QueryResult<std::optional<NodeView>> lookup_unique_node(
    WriterSession& session, const Snapshot& snapshot, const Schema& schema, std::string_view label,
    std::string_view property, const RuntimeValue& value, bool consult);
// The first covered unique key of one string part: (label, property, value).
std::optional<std::tuple<std::string, std::string, std::string>> first_single_string_unique_key(
    const Schema& schema, std::span<const std::string> labels, const ValueMap& stored);

// ---- staging and rows ----

QueryResult<uint64_t> stage_node_upsert(WriterSession& session, std::span<const std::string> labels,
                                        const NodeId& id, const ValueMap& stored);
QueryResult<uint64_t> stage_edge_upsert(WriterSession& session, std::string_view edge_type,
                                        const NodeId& src, const NodeId& dst,
                                        const ValueMap& stored);
void rebind_node(Row& row, const NodeValue& node);
void rebind_relationship(Row& row, const RelValue& rel);
QueryResult<NodeId> resolve_endpoint(const Row& row, std::string_view variable);
QueryResult<void> evaluate_properties_spread(const Expr& spread, const Row& row,
                                             const Params& params, EvaluatedProperties& out,
                                             std::optional<std::string_view> id_message);
QueryResult<EvaluatedProperties> evaluate_node_pattern_properties(
    const std::vector<PropertyEntry>& properties, const std::optional<Expr>& spread, const Row& row,
    const Params& params, std::optional<std::string_view> id_message);
bool merge_values_equal(const RuntimeValue& a, const RuntimeValue& b);
bool properties_match(const RuntimeMap& pattern, const RuntimeMap& candidate);

// ---- the per-row operators ----

// `prepared`: the evaluated properties of the pattern's first node element,
// when the caller has them (evaluated once, reused here).
QueryResult<Row> execute_create(const std::vector<CreateElement>& pattern, Row row,
                                WriteContext& cx, const EvaluatedProperties* prepared = nullptr);
QueryResult<Row> execute_set_item(const SetOperation& item, Row row, WriteContext& cx);
QueryResult<Row> execute_set_clause(std::span<const SetOperation> items, Row row, WriteContext& cx);
QueryResult<Row> execute_remove(std::span<const RemoveOperation> items, Row row, WriteContext& cx);
QueryResult<void> execute_delete(const std::vector<Expr>& targets, bool detach, const Row& row,
                                 WriteContext& cx);
QueryResult<void> execute_foreach(const ops::Foreach& op, const Row& row, WriteContext& cx);
QueryResult<Rows> run_write_subplan(const LogicalPlan& plan, const Row& seed, WriteContext& cx,
                                    bool want_rows);
// Whether run_write_subplan runs `plan`: a chain of write operators down to
// an Empty or an Argument.
bool is_write_chain(const LogicalPlan& plan);

// MERGE of one row. `key` is the row's relationship key (relationship
// batch); the maps are the clause's, when it has them.
QueryResult<Rows> execute_merge_row(const ops::Merge& merge, Row row, WriteContext& cx,
                                    const EvaluatedProperties* prepared, const MergeRelKey* key,
                                    NodeOverlay* overlay, RelationshipMap* relationships);
QueryResult<std::vector<NodeValue>> find_merge_node_matches(WriteContext& cx,
                                                            std::span<const std::string> labels,
                                                            const EvaluatedProperties& props,
                                                            const NodeOverlay* overlay);
// The relationship batch: nullopt when the pattern or the rows do not
// qualify.
QueryResult<std::optional<std::pair<std::vector<MergeRelKey>, RelationshipMap>>>
prepare_bound_relationship_merge_batch(const std::vector<CreateElement>& pattern, const Rows& rows,
                                       WriterSession& session);

// Errors as query errors.
inline QueryError runtime_error(std::string m) { return QueryError::runtime(std::move(m)); }
inline std::unexpected<QueryError> fail_runtime(std::string m) {
  return std::unexpected(QueryError::runtime(std::move(m)));
}
inline std::unexpected<QueryError> fail_storage(StorageError e) {
  return std::unexpected(QueryError::from_storage(std::move(e)));
}
inline std::unexpected<QueryError> fail_eval(EvalError e) {
  return std::unexpected(QueryError::from_eval(std::move(e)));
}
// "None", or "Some(" and the value's diagnostic form and ")".
std::string optional_binding_text(const Row& row, std::string_view variable);

}  // namespace tavrin
