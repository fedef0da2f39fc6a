/*
 * Applies write clauses to one row at a time: expressions are evaluated, converted to storable
 * values, checked against the schema and staged in the writer session as complete records, after
 * which the row is rebound to the new state. Checks come before the staging they guard, because
 * nothing here takes a staged write back. SET and REMOVE first reload their target from the
 * session, since the row's copy may predate an earlier write. run_write_subplan drives a chain of
 * write operators from its leaf upwards, and FOREACH calls it again for each list element.
 */
#include "query/exec/write_ops.h"

#include <algorithm>
#include <cmath>

#include "core/text_format.h"
#include "core/uuid.h"
#include "core/value_json.h"
#include "core/write_record.h"
#include "query/exec/expr.h"
#include "query/exec/row_ops.h"
#include "query/exec/upsert_unique_check.h"
#include "query/exec/value_order.h"
#include "storage/ingest/staging.h"
#include "storage/query_limits.h"
#include "storage/read/edge_lookup.h"

namespace tavrin {

namespace {

// The type name of the first value inside `v` that no property can hold.
std::string_view unstorable_kind(const RuntimeValue& v) {
  // Searches depth first and returns an empty name when nothing offends. For the list [1, {a: n}]
  // with a node n it descends through the map and returns the node's type name.
  switch (v.kind()) {
    case RuntimeKind::Node:
    case RuntimeKind::Rel:
    case RuntimeKind::Path:
      return v.type_name();
    case RuntimeKind::List:
      for (const auto& e : v.as_list()) {
        std::string_view k = unstorable_kind(e);
        if (!k.empty()) return k;
      }
      return {};
    case RuntimeKind::Map:
      for (const auto& [key, e] : v.as_map()) {
        std::string_view k = unstorable_kind(e);
        if (!k.empty()) return k;
      }
      return {};
    default:
      return {};
  }
}

// Turns an evaluation error into a query error, so that callers can pass it on with TRY.
QueryResult<RuntimeValue> eval(const Expr& e, const Row& row, const Params& params) {
  auto v = evaluate(e, row, params);
  if (!v) return fail_eval(std::move(v).error());
  return std::move(*v);
}

// Null means that the schema does not declare the label; the checks below then apply no property
// rules for it. The pointer refers into the schema, so the manifest view behind it must stay alive
// while it is used.
const LabelDef* label_def(const Schema& schema, std::string_view label) {
  auto it = schema.labels.find(label);
  return it == schema.labels.end() ? nullptr : &it->second;
}

// Sorting comes first because std::unique drops only neighbouring duplicates: B, A, B becomes A,
// B.
std::vector<std::string> sorted_unique(std::vector<std::string> labels) {
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

bool contains(std::span<const std::string> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Serves error messages only. It tells an unbound variable (None) from one bound to a value of the
// wrong kind, including null.
std::string optional_binding_text(const Row& row, std::string_view variable) {
  auto it = row.find(variable);
  if (it == row.end()) return "None";
  return "Some(" + it->second.debug_string() + ")";
}

// ---- conversion and checks ----

Result<Value, std::string> runtime_to_stored_value(const RuntimeValue& v, const Expr* expr) {
  // The error names the innermost culprit, so a list holding a node is reported by the node's type
  // and not as a list. The outer type's name is the fallback when no such element is found. The
  // caller wraps the text in a query error.
  if (auto stored = to_property_value(v)) return std::move(*stored);
  std::string_view kind = unstorable_kind(v);
  if (kind.empty()) kind = v.type_name();
  if (expr) return std::unexpected(fill(kWriteNotStorable, {expr->to_text(), kind}));
  return std::unexpected(fill(kWriteNotStorableKeyless, {kind}));
}

// Converts a complete map and stops at the first value that cannot be stored, naming its key. SET
// and REMOVE need every property converted, even the untouched ones, because an upsert carries the
// whole record.
QueryResult<ValueMap> convert_properties_for_storage(const RuntimeMap& properties) {
  ValueMap out;
  for (const auto& [key, value] : properties) {
    auto stored = runtime_to_stored_value(value, nullptr);
    if (!stored) return fail_runtime(fill(kWriteCannotRoundTrip, {key, stored.error()}));
    out.emplace(key, std::move(*stored));
  }
  return out;
}

RuntimeMap stored_to_runtime_map(const ValueMap& stored) {
  RuntimeMap out;
  out.reserve(stored.size());
  for (const auto& [key, value] : stored)
    out.insert_or_assign(key, RuntimeValue::from_property(value));
  return out;
}

// Expects the complete property map: given just the changed properties, it would report each other
// required one as missing. A key that is absent and a key that holds null are both violations,
// with different messages.
QueryResult<void> check_not_null(const Schema& schema, std::span<const std::string> labels,
                                 const ValueMap& stored) {
  for (const std::string& label : labels) {
    const LabelDef* def = label_def(schema, label);
    if (!def) continue;
    for (const PropertyDef& p : def->properties) {
      if (p.nullable) continue;
      auto it = stored.find(p.name);
      if (it == stored.end())
        return std::unexpected(
            QueryError::constraint_violation(fill(kNotNullMissing, {label, p.name})));
      if (it->second.is_null())
        return std::unexpected(
            QueryError::constraint_violation(fill(kNotNullSetToNull, {label, p.name})));
    }
  }
  return {};
}

// Checks and also rewrites: a numeric list that passes is replaced in stored by a float vector, so
// this has to run before staging. With a restriction, only indexes on the named properties are
// looked at.
QueryResult<void> check_vector_dimensions(const Manifest& manifest,
                                          std::span<const std::string> labels, ValueMap& stored,
                                          const std::vector<std::string>* restriction) {
  for (const VectorIndexDescriptor& index : manifest.vector_indexes) {
    if (!contains(labels, index.label)) continue;
    if (restriction && !contains(*restriction, index.property)) continue;
    auto it = stored.find(index.property);
    // A vector index does not make its property mandatory, so an absent or null value passes.
    if (it == stored.end() || it->second.is_null()) continue;
    auto violation = [&](std::string m) {
      return std::unexpected(QueryError::constraint_violation(std::move(m)));
    };
    const Value& v = it->second;
    uint64_t length = 0;
    switch (v.kind()) {
      case ValueKind::Vec:
        length = v.as_vec().size();
        break;
      case ValueKind::VecI8:
        length = v.as_vec_i8().codes.size();
        break;
      case ValueKind::List:
        // Integers and floats may be mixed in a list. Anything else, a nested list or a null
        // included, makes the value unfit for the index.
        for (const Value& e : v.as_list()) {
          if (e.kind() != ValueKind::I64 && e.kind() != ValueKind::F64)
            return violation(fill(kVectorNotNumeric, {index.label, index.property, index.name}));
        }
        length = v.as_list().size();
        break;
      default:
        return violation(fill(kVectorNotNumeric, {index.label, index.property, index.name}));
    }
    // The length must equal the index's dimension exactly; for a dimension of 3, a list of two
    // numbers is refused before its values are examined further.
    if (length != index.dim) {
      return violation(fill(kVectorDimension, {index.label, index.property, dec(length), index.name,
                                               dec(uint64_t{index.dim})}));
    }
    if (v.kind() == ValueKind::Vec) {
      for (float f : v.as_vec())
        if (!std::isfinite(f))
          return violation(fill(kVectorNonFinite, {index.label, index.property, index.name}));
    } else if (v.kind() == ValueKind::List) {
      std::vector<float> floats;
      floats.reserve(v.as_list().size());
      for (const Value& e : v.as_list()) {
        if (e.kind() == ValueKind::F64) {
          if (!std::isfinite(e.as_f64()))
            return violation(fill(kVectorNonFinite, {index.label, index.property, index.name}));
          floats.push_back(static_cast<float>(e.as_f64()));
        } else {
          floats.push_back(static_cast<float>(e.as_i64()));
        }
      }
      // The reference v points at this same slot, so it must not be read as a list after the
      // assignment. A second index on the property finds a Vec and checks that form.
      it->second = Value::vec(std::move(floats));
    }
  }
  return {};
}

// ---- unique keys ----

bool label_property_is_unique(const LabelDef& def, std::string_view property) {
  const PropertyDef* p = def.property(property);
  return p && p->unique;
}

// Null is not a key value, so any number of nodes may leave a unique property null. The node in
// own does not count as a holder, which lets a node be written again with the value it already
// has.
QueryResult<bool> find_unique_holder(WriterSession& session, std::string_view label,
                                     std::string_view property, const Value& value,
                                     const NodeId& own) {
  if (value.is_null()) return false;
  std::pair<std::string, const Value*> pair(std::string(property), &value);
  auto held = unique_key_held_by_other(session, label, std::span(&pair, 1), own);
  if (!held) return fail_storage(std::move(held).error());
  return *held;
}

// Covers constraints over two or more properties; check_single_unique handles properties flagged
// unique on their own. stored must be the complete map, because a key may combine a changed
// property with an untouched one. With changed given, constraints that share no property with it
// are skipped.
QueryResult<void> check_composite_unique(WriterSession& session, const Schema& schema,
                                         const NodeId& own, std::span<const std::string> labels,
                                         const ValueMap& stored,
                                         const std::vector<std::string>* changed) {
  for (const Constraint& c : schema.constraints) {
    if (c.properties.size() < 2 || !contains(labels, c.label)) continue;
    if (changed) {
      bool touched = false;
      for (const std::string& p : c.properties) touched = touched || contains(*changed, p);
      if (!touched) continue;
    }
    std::vector<std::pair<std::string, const Value*>> pairs;
    bool complete = true;
    // A key with a missing or null part is incomplete and binds nobody: under a constraint on (a,
    // b), two nodes with a = 1 and no b do not collide. The pairs point into stored, which is not
    // modified meanwhile.
    for (const std::string& name : c.properties) {
      auto it = stored.find(name);
      if (it == stored.end() || it->second.is_null()) {
        complete = false;
        break;
      }
      pairs.emplace_back(name, &it->second);
    }
    if (!complete) continue;
    auto held = unique_key_held_by_other(session, c.label, pairs, own);
    if (!held) return fail_storage(std::move(held).error());
    if (!*held) continue;
    // Lists the whole colliding key for the message, for example a = 1, b = 2.
    std::string text;
    for (const auto& [name, value] : pairs) {
      if (!text.empty()) text += ", ";
      text += name + " = " + value->debug_string();
    }
    return std::unexpected(
        QueryError::constraint_violation(fill(kCompositeViolation, {text, c.label})));
  }
  return {};
}

// Collects the unique keys that the given properties fill completely, from schema constraints and
// from properties flagged unique. Sorting the names and gathering them in a set folds a key
// declared both ways into one and makes the order fixed: by label, then by property names. A
// property holding null counts as present here.
std::vector<UniqueKeyValues> covered_unique_keys(const Schema& schema,
                                                 std::span<const std::string> labels,
                                                 const ValueMap& stored) {
  if (stored.empty()) return {};
  std::set<std::pair<std::string, std::vector<std::string>>> keys;
  for (const Constraint& c : schema.constraints) {
    if (!contains(labels, c.label)) continue;
    std::vector<std::string> names = c.properties;
    std::sort(names.begin(), names.end());
    // A constraint without properties must not qualify; the loop below finds nothing missing in an
    // empty list, so the starting value has to exclude it.
    bool all = !names.empty();
    for (const auto& n : names) all = all && stored.count(n) > 0;
    if (all) keys.emplace(c.label, std::move(names));
  }
  for (const std::string& label : labels) {
    const LabelDef* def = label_def(schema, label);
    if (!def) continue;
    for (const PropertyDef& p : def->properties)
      if (p.unique && stored.count(p.name)) keys.emplace(label, std::vector<std::string>{p.name});
  }
  std::vector<UniqueKeyValues> out;
  for (const auto& [label, names] : keys) {
    UniqueKeyValues key{label, {}};
    for (const auto& n : names) key.parts.emplace_back(n, stored.at(n));
    out.push_back(std::move(key));
  }
  return out;
}

// Lists the forms under which an equal key may have been stored, because an integer and a float of
// the same value compare equal but are different stored values. The key (1, "x") gives (1, "x")
// and (1.0, "x"), and two whole numbers give four tuples. nullopt means that the forms cannot be
// listed, and callers must find the nodes another way.
std::optional<std::vector<std::vector<Value>>> numeric_key_variants(std::span<const Value> values) {
  // Starts from one empty tuple, so that the first value has something to extend.
  std::vector<std::vector<Value>> tuples(1);
  constexpr double kExact = 9007199254740992.0;  // 2^53
  for (const Value& v : values) {
    std::vector<Value> alternatives;
    // The cast can round a large integer. merge_values_equal compares through the same cast, so
    // the float form listed here is the one that it would accept as equal.
    if (v.kind() == ValueKind::I64) {
      alternatives = {v, Value::f64(static_cast<double>(v.as_i64()))};
    } else if (v.kind() == ValueKind::F64) {
      const double f = v.as_f64();
      // NaN equals nothing, itself included, so no list of forms could stand for it.
      if (std::isnan(f)) return std::nullopt;
      if (std::isfinite(f) && std::trunc(f) == f) {
        // From 2^53 on, neighbouring integers share a double: 9007199254740992 and
        // 9007199254740993 both convert to the same one. A single integer form would then miss
        // others that compare equal. Below the limit the cast to int64_t is exact.
        if (std::fabs(f) >= kExact) return std::nullopt;
        alternatives = {v, Value::i64(static_cast<int64_t>(f))};
      } else {
        alternatives = {v};
      }
    } else {
      alternatives = {v};
    }
    // Each value with two forms doubles the tuples. Eight of them reach 256, which is still
    // allowed; a ninth gives up instead of issuing 512 probes.
    if (alternatives.size() == 2 && tuples.size() * 2 > 256) return std::nullopt;
    std::vector<std::vector<Value>> next;
    next.reserve(tuples.size() * alternatives.size());
    for (const auto& t : tuples) {
      for (const Value& a : alternatives) {
        next.push_back(t);
        next.back().push_back(a);
      }
    }
    tuples = std::move(next);
  }
  return tuples;
}

// Answers from the first unique key that the session can check in all its numeric forms. The
// returned set holds the nodes that claim it and may be empty, which proves that no node has the
// key. nullopt says only that no key was usable.
QueryResult<std::optional<std::pair<UniqueKeyValues, std::set<NodeId>>>> find_unique_key_holders(
    WriterSession& session, const Schema& schema, std::span<const std::string> labels,
    const ValueMap& stored) {
  using Answer = std::optional<std::pair<UniqueKeyValues, std::set<NodeId>>>;
  for (UniqueKeyValues& key : covered_unique_keys(schema, labels, stored)) {
    std::vector<Value> values;
    for (const auto& part : key.parts) values.push_back(part.second);
    auto variants = numeric_key_variants(values);
    // A key whose forms cannot be listed is passed over; another key of the same pattern may still
    // do.
    if (!variants) continue;
    std::set<NodeId> holders;
    bool indexable = true;
    for (const auto& tuple : *variants) {
      std::vector<UniquePair> pairs;
      for (size_t i = 0; i < tuple.size(); ++i) pairs.emplace_back(key.parts[i].first, &tuple[i]);
      auto probe = session.check_unique_constraint(key.label, pairs, std::nullopt);
      if (!probe) return fail_storage(std::move(probe).error());
      // An empty probe means that the index cannot answer for this key. The holders found so far
      // are discarded with it, since a partial set would look like a complete answer.
      if (!*probe) {
        indexable = false;
        break;
      }
      // A set, because the forms 1 and 1.0 may lead to the same node, which must then be listed
      // once.
      if (!(*probe)->available) holders.insert((*probe)->claimant);
    }
    if (!indexable) continue;
    return Answer(std::pair(std::move(key), std::move(holders)));
  }
  return Answer();
}

// Finds the node holding value in one property. For a unique property the session's index is asked
// for each numeric form; otherwise, or when the index cannot answer, the snapshot's property
// lookup decides. If several nodes qualify, the one with the highest LSN wins.
QueryResult<std::optional<NodeView>> lookup_unique_node(
    WriterSession& session, const Snapshot& snapshot, const Schema& schema, std::string_view label,
    std::string_view property, const RuntimeValue& value, bool consult) {
  using Answer = std::optional<NodeView>;
  if (value.is_null()) return Answer();
  auto by_property = [&](const Value& stored) -> QueryResult<Answer> {
    auto r = snapshot.lookup_node_by_property(label, property, stored);
    if (!r) return fail_storage(std::move(r).error());
    return std::move(*r);
  };
  auto stored = to_property_value(value);
  if (!stored) return Answer();  // nodes, relationships and paths equal no stored property
  const LabelDef* def = label_def(schema, label);
  std::optional<std::vector<std::vector<Value>>> variants;
  // A string has a single form, so unless consult is set it goes straight to the property lookup.
  if (!(value.is(RuntimeKind::String) && !consult) && def &&
      label_property_is_unique(*def, property)) {
    variants = numeric_key_variants(std::span(&*stored, 1));
  }
  if (!variants) return by_property(*stored);
  std::set<NodeId> holders;
  for (const auto& tuple : *variants) {
    UniquePair pair(std::string(property), &tuple[0]);
    auto probe = session.check_unique_constraint(label, std::span(&pair, 1), std::nullopt);
    if (!probe) return fail_storage(std::move(probe).error());
    // One form without an answer abandons the index path altogether, including the holders already
    // gathered.
    if (!*probe) return by_property(*stored);
    if (!(*probe)->available) holders.insert((*probe)->claimant);
  }
  Answer best;
  for (const NodeId& id : holders) {
    // The index names claimants, while the caller's snapshot decides what is visible. A claimant
    // that is missing there under the label, lacks the property or holds another value is left
    // out.
    auto found = snapshot.lookup_node(label, id);
    if (!found) return fail_storage(std::move(found).error());
    if (!*found) continue;
    auto p = (*found)->properties.find(property);
    if (p == (*found)->properties.end()) continue;
    if (!values_equal(RuntimeValue::from_property(p->second), value)) continue;
    // Holders come in ascending id order: an equal LSN keeps the smaller id.
    if (!best || (*found)->lsn > best->lsn) best = std::move(**found);
  }
  return best;
}

// Returns label, property and text of the first key, in the order of covered_unique_keys, that
// consists of one property holding a string. Composite keys and numeric keys are passed over.
std::optional<std::tuple<std::string, std::string, std::string>> first_single_string_unique_key(
    const Schema& schema, std::span<const std::string> labels, const ValueMap& stored) {
  for (const UniqueKeyValues& key : covered_unique_keys(schema, labels, stored)) {
    if (key.parts.size() == 1 && key.parts[0].second.kind() == ValueKind::Str)
      return std::tuple(key.label, key.parts[0].first, key.parts[0].second.as_str());
  }
  return std::nullopt;
}

// ---- staging and rows ----

QueryResult<uint64_t> stage_node_upsert(WriterSession& session, std::span<const std::string> labels,
                                        const NodeId& id, const ValueMap& stored) {
  // An upsert carries the whole record, so labels and stored must describe the complete node, not
  // just the change. Validation comes before take_lsn, so a refused value uses up no LSN.
  if (auto ok = validate_storable(stored); !ok) return fail_storage(StorageError(ok.error()));
  const uint64_t lsn = session.take_lsn();
  NodeWriteRecord record;
  record.properties = stored;
  record.schema_version = 1;
  for (const std::string& l : labels) record.labels.push_back(session.intern_label(l));
  // The interned ids are sorted and made unique, so the same set of labels gives the same list
  // whatever order or repetition the query used.
  std::sort(record.labels.begin(), record.labels.end());
  record.labels.erase(std::unique(record.labels.begin(), record.labels.end()), record.labels.end());
  if (auto ok = session.stage(node_upsert_entry(id, record.to_json(), lsn)); !ok)
    return fail_storage(std::move(ok).error());
  std::vector<std::string_view> names(labels.begin(), labels.end());
  // Claiming comes after staging, so an upsert that the session refuses leaves no key claimed for
  // it. The names are views into labels and are used only during this call.
  if (auto ok = session.unique_index()->claim_node(id, names, stored); !ok)
    return fail_storage(std::move(ok).error());
  return lsn;
}

// An edge has no id of its own: type, source and destination identify it. As with nodes, stored
// must be the complete property map, and it is validated before an LSN is taken.
QueryResult<uint64_t> stage_edge_upsert(WriterSession& session, std::string_view edge_type,
                                        const NodeId& src, const NodeId& dst,
                                        const ValueMap& stored) {
  if (auto ok = validate_storable(stored); !ok) return fail_storage(StorageError(ok.error()));
  const uint64_t lsn = session.take_lsn();
  EdgeWriteRecord record;
  record.properties = stored;
  record.schema_version = 1;
  if (auto ok =
          session.stage(edge_upsert_entry(std::string(edge_type), src, dst, record.to_json(), lsn));
      !ok)
    return fail_storage(std::move(ok).error());
  return lsn;
}

// Two variables of a row can hold the same node, so each top-level binding with this id is
// replaced; changing just the named one would let the other show old properties. They share one
// copy. Nodes inside lists, maps or paths are not touched.
void rebind_node(Row& row, const NodeValue& node) {
  auto shared = std::make_shared<const NodeValue>(node);
  for (auto& [name, value] : row) {
    if (value.is(RuntimeKind::Node) && value.as_node().id == node.id)
      value = RuntimeValue::node(shared);
  }
}

// Same idea for relationships, which are recognised by type and both ends.
void rebind_relationship(Row& row, const RelValue& rel) {
  for (auto& [name, value] : row) {
    if (!value.is(RuntimeKind::Rel)) continue;
    const RelValue& r = value.as_rel();
    if (r.edge_type == rel.edge_type && r.src == rel.src && r.dst == rel.dst)
      value = RuntimeValue::rel(rel);
  }
}

// A variable bound to null, as after an OPTIONAL MATCH without result, is an error here and does
// not skip the relationship.
QueryResult<NodeId> resolve_endpoint(const Row& row, std::string_view variable) {
  auto it = row.find(variable);
  if (it == row.end()) return fail_runtime(fill(kEndpointNotBound, {variable}));
  if (!it->second.is(RuntimeKind::Node))
    return fail_runtime(fill(kEndpointNotNode, {variable, it->second.type_name()}));
  return it->second.as_node().id;
}

// Adds a map's entries to out. The key _id goes to out.id and not among the properties; where an
// id makes no sense, as on a relationship, the caller passes id_message and the key is refused
// with that text.
QueryResult<void> evaluate_properties_spread(const Expr& spread, const Row& row,
                                             const Params& params, EvaluatedProperties& out,
                                             std::optional<std::string_view> id_message) {
  TRY_ASSIGN(RuntimeValue v, eval(spread, row, params));
  if (!v.is(RuntimeKind::Map)) return fail_runtime(fill(kSpreadNotMap, {v.type_name()}));
  for (const auto& [key, value] : v.as_map()) {
    if (key == "_id") {
      if (id_message) return fail_runtime(std::string(*id_message));
      TRY_ASSIGN(NodeId id, node_id_from_value(value, spread.span));
      out.id = id;
      continue;
    }
    auto stored = runtime_to_stored_value(value, nullptr);
    if (!stored) return fail_runtime(fill(kWriteCannotRoundTrip, {key, stored.error()}));
    out.stored.insert_or_assign(key, std::move(*stored));
    // Both forms are kept: stored is what gets staged and probed for unique keys, values is what
    // patterns are compared with and rows are bound to.
    out.values.insert_or_assign(key, value);
  }
  return {};
}

// The spread goes first so that entries written out in the pattern override it: a spread of {a: 1,
// b: 2} followed by a: 3 gives a = 3 and b = 2. The same holds for _id.
QueryResult<EvaluatedProperties> evaluate_node_pattern_properties(
    const std::vector<PropertyEntry>& properties, const std::optional<Expr>& spread, const Row& row,
    const Params& params, std::optional<std::string_view> id_message) {
  EvaluatedProperties out;
  if (spread) TRY(evaluate_properties_spread(*spread, row, params, out, id_message));
  for (const PropertyEntry& p : properties) {
    if (p.key == "_id" && id_message) return fail_runtime(std::string(*id_message));
    TRY_ASSIGN(RuntimeValue v, eval(p.value, row, params));
    if (p.key == "_id") {
      TRY_ASSIGN(NodeId id, node_id_from_value(v, p.value.span));
      out.id = id;
      continue;
    }
    auto stored = runtime_to_stored_value(v, &p.value);
    if (!stored) return fail_runtime(std::move(stored).error());
    // The stored form is made as a separate value beforehand, so v can be moved away on the next
    // line.
    out.stored.insert_or_assign(p.key, std::move(*stored));
    out.values.insert_or_assign(p.key, std::move(v));
  }
  return out;
}

// Equality for matching a MERGE pattern, which always answers yes or no. Null equals null, and 1
// equals 1.0 through a cast to double, while NaN equals nothing. Nodes and relationships compare
// by identity and not by properties.
bool merge_values_equal(const RuntimeValue& a, const RuntimeValue& b) {
  switch (a.kind()) {
    case RuntimeKind::Null:
      return b.is_null();
    case RuntimeKind::Bool:
      return b.is(RuntimeKind::Bool) && a.as_bool() == b.as_bool();
    case RuntimeKind::Integer:
      if (b.is(RuntimeKind::Integer)) return a.as_integer() == b.as_integer();
      return b.is(RuntimeKind::Float) && static_cast<double>(a.as_integer()) == b.as_float();
    case RuntimeKind::Float:
      if (b.is(RuntimeKind::Float)) return a.as_float() == b.as_float();
      return b.is(RuntimeKind::Integer) && static_cast<double>(b.as_integer()) == a.as_float();
    case RuntimeKind::String:
      return b.is(RuntimeKind::String) && a.as_string() == b.as_string();
    case RuntimeKind::Bytes:
      return b.is(RuntimeKind::Bytes) && a.as_bytes() == b.as_bytes();
    case RuntimeKind::List: {
      if (!b.is(RuntimeKind::List) || a.as_list().size() != b.as_list().size()) return false;
      for (size_t i = 0; i < a.as_list().size(); ++i)
        if (!merge_values_equal(a.as_list()[i], b.as_list()[i])) return false;
      return true;
    }
    case RuntimeKind::Map:
      // With equal sizes, finding each key of one map in the other with an equal value is enough
      // for full equality; properties_match alone would accept a subset.
      return b.is(RuntimeKind::Map) && a.as_map().size() == b.as_map().size() &&
             properties_match(a.as_map(), b.as_map());
    case RuntimeKind::Node:
      return b.is(RuntimeKind::Node) && a.as_node().id == b.as_node().id;
    case RuntimeKind::Rel:
      return b.is(RuntimeKind::Rel) && a.as_rel().edge_type == b.as_rel().edge_type &&
             a.as_rel().src == b.as_rel().src && a.as_rel().dst == b.as_rel().dst;
    case RuntimeKind::Date:
      return b.is(RuntimeKind::Date) && a.as_date() == b.as_date();
    case RuntimeKind::DateTime:
      return b.is(RuntimeKind::DateTime) && a.as_date_time() == b.as_date_time();
    case RuntimeKind::Vector:
      return b.is(RuntimeKind::Vector) && a.as_vector() == b.as_vector();
    case RuntimeKind::Vector8:
      return b.is(RuntimeKind::Vector8) && a.as_vector8().codes == b.as_vector8().codes &&
             a.as_vector8().scale == b.as_vector8().scale;
    case RuntimeKind::Path:
      return false;
  }
  return false;
}

// The candidate may have more properties than the pattern, and an empty pattern matches
// everything. A pattern property that is null needs the key to be present with a null value; a
// candidate without the key does not match.
bool properties_match(const RuntimeMap& pattern, const RuntimeMap& candidate) {
  for (const auto& [key, value] : pattern) {
    auto it = candidate.find(key);
    if (it == candidate.end() || !merge_values_equal(value, it->second)) return false;
  }
  return true;
}

// ---- CREATE ----

namespace {

// Probes each property flagged unique that stored contains; absent ones are skipped and nulls pass
// in find_unique_holder. With only given, other properties are not probed. The message is filled
// with label, property and value, in that order.
QueryResult<void> check_single_unique(WriterSession& session, const Schema& schema,
                                      std::span<const std::string> labels, const ValueMap& stored,
                                      const NodeId& id, std::string_view message,
                                      const std::vector<std::string>* only) {
  for (const std::string& label : labels) {
    const LabelDef* def = label_def(schema, label);
    if (!def) continue;
    for (const PropertyDef& p : def->properties) {
      if (!p.unique) continue;
      if (only && !contains(*only, p.name)) continue;
      auto it = stored.find(p.name);
      if (it == stored.end()) continue;
      TRY_ASSIGN(bool held, find_unique_holder(session, label, p.name, it->second, id));
      if (held) {
        return std::unexpected(QueryError::constraint_violation(
            fill(message, {label, p.name, it->second.debug_string()})));
      }
    }
  }
  return {};
}

// Either the pattern supplies the id, which must be free, or a new one is generated. All checks
// run before the upsert, so a violation leaves this node unstaged, though not the nodes created
// earlier by the same pattern.
QueryResult<Row> create_node(const CreateElement::Node& el, Row row, WriteContext& cx,
                             const EvaluatedProperties* prepared) {
  EvaluatedProperties props;
  if (prepared) {
    props = *prepared;
  } else {
    TRY_ASSIGN(props, evaluate_node_pattern_properties(el.properties, el.spread, row, cx.params,
                                                       std::nullopt));
  }
  NodeId id;
  if (props.id) {
    // The staged writes are part of this snapshot, so an id used by an earlier row of the same
    // statement is detected as well.
    auto found = cx.session.snapshot_with_staged()->lookup_node_by_id(*props.id);
    if (!found) return fail_storage(std::move(found).error());
    if (*found) {
      return std::unexpected(
          QueryError::constraint_violation(fill(kCreateIdConflict, {props.id->to_string()})));
    }
    id = *props.id;
  } else {
    // Version 7 UUIDs start with a timestamp, so nodes created later tend to sort after older
    // ones.
    id = NodeId(Uuid::now_v7());
  }
  ManifestView manifest = cx.session.manifest();
  const Schema& schema = manifest.manifest().schema;
  TRY(check_single_unique(cx.session, schema, el.labels, props.stored, id, kCreateUniqueViolation,
                          nullptr));
  TRY(check_composite_unique(cx.session, schema, id, el.labels, props.stored, nullptr));
  TRY(check_not_null(schema, el.labels, props.stored));
  // Last of the checks, and it may turn a numeric list in props.stored into a vector; staging has
  // to follow it to write that form.
  TRY(check_vector_dimensions(manifest.manifest(), el.labels, props.stored, nullptr));
  TRY(stage_node_upsert(cx.session, el.labels, id, props.stored));
  cx.stats.nodes_created += 1;
  // The row gets the values as they were evaluated, with the labels sorted and free of duplicates.
  // props.values is moved out here and must not be used afterwards.
  row.insert_or_assign(el.alias, RuntimeValue::node(NodeValue{id, sorted_unique(el.labels),
                                                              std::move(props.values)}));
  return row;
}

// Both ends must already be bound in the row, by an earlier clause or by a node element earlier in
// the pattern. left and right follow the reading order, and the arrow decides which becomes the
// source: (a)<-[:R]-(b) stages b as source and a as destination.
QueryResult<Row> create_relationship(const CreateElement::Relationship& el, Row row,
                                     WriteContext& cx) {
  TRY_ASSIGN(NodeId left, resolve_endpoint(row, el.left));
  TRY_ASSIGN(NodeId right, resolve_endpoint(row, el.right));
  if (el.direction == Direction::Both) return fail_runtime(std::string(kCreateUndirected));
  const NodeId src = el.direction == Direction::Outgoing ? left : right;
  const NodeId dst = el.direction == Direction::Outgoing ? right : left;
  TRY_ASSIGN(
      EvaluatedProperties props,
      evaluate_node_pattern_properties(el.properties, el.spread, row, cx.params, kCreateRelId));
  TRY(stage_edge_upsert(cx.session, el.edge_type, src, dst, props.stored));
  cx.stats.relationships_created += 1;
  if (el.alias) {
    row.insert_or_assign(
        *el.alias, RuntimeValue::rel(RelValue{el.edge_type, src, dst, std::move(props.values)}));
  }
  return row;
}

}  // namespace

// Elements are handled in pattern order, and each sees the row as the ones before it left it. A
// relationship therefore finds its new endpoints only if their node elements come first.
QueryResult<Row> execute_create(const std::vector<CreateElement>& pattern, Row row,
                                WriteContext& cx, const EvaluatedProperties* prepared) {
  bool first_node = true;
  for (const CreateElement& element : pattern) {
    if (element.tag() == CreateElement::Tag::Node) {
      const auto& el = std::get<CreateElement::Node>(element.element);
      const EvaluatedProperties* mine = first_node ? prepared : nullptr;
      // Cleared even when the first node turns out to be bound and is skipped, because prepared
      // was evaluated for that element and must not be handed to the second.
      first_node = false;
      // A bound alias is reused as it is; the labels and properties of its pattern element are not
      // applied. A binding to null counts as bound too, and a relationship that needs it then
      // fails in resolve_endpoint.
      if (row.contains(el.alias)) continue;
      TRY_ASSIGN(row, create_node(el, std::move(row), cx, mine));
    } else {
      TRY_ASSIGN(row, create_relationship(std::get<CreateElement::Relationship>(element.element),
                                          std::move(row), cx));
    }
  }
  return row;
}

// ---- SET ----

namespace {

// Replaces the row's copy of the target with its staged state. Suppose two rows hold node n, and
// the first sets n.x and the second n.y: since the whole record is staged each time, the second
// would drop x if it started from its old copy. With nothing staged the copy is left as it is, and
// a target deleted earlier is an error.
QueryResult<void> refresh_set_target(Row& row, std::string_view variable, WriterSession& session) {
  auto it = row.find(variable);
  if (it == row.end()) return {};
  if (it->second.is(RuntimeKind::Node)) {
    const NodeId id = it->second.as_node().id;
    auto staged = session.staged_node(id);
    if (!staged) return fail_storage(std::move(staged).error());
    if (staged->state == WriterSession::StagedState::Tombstone)
      return fail_runtime(fill(kSetDeleted, {variable}));
    if (staged->state == WriterSession::StagedState::Upsert)
      rebind_node(row, NodeValue::from_view(staged->node));
  } else if (it->second.is(RuntimeKind::Rel)) {
    // Taken by value, because rebind_relationship overwrites the binding that it comes from.
    const RelValue rel = it->second.as_rel();
    auto staged = session.staged_edge(rel.edge_type, rel.src, rel.dst);
    if (!staged) return fail_storage(std::move(staged).error());
    if (staged->state == WriterSession::StagedState::Tombstone)
      return fail_runtime(fill(kSetDeleted, {variable}));
    if (staged->state == WriterSession::StagedState::Upsert) {
      rebind_relationship(row, RelValue{rel.edge_type, rel.src, rel.dst,
                                        stored_to_runtime_map(staged->properties)});
    }
  }
  return {};
}

// The target's value: a Node or a Rel, else the error.
QueryResult<RuntimeValue> set_target(const Row& row, std::string_view variable) {
  // The binding is returned as a value, so callers can keep references into it while they rebind
  // the row.
  auto it = row.find(variable);
  if (it == row.end()) return fail_runtime(fill(kSetNotBound, {variable}));
  if (!it->second.is(RuntimeKind::Node) && !it->second.is(RuntimeKind::Rel))
    return fail_runtime(fill(kSetWrongKind, {variable, it->second.type_name()}));
  return it->second;
}

// One label that declares the property as required is enough to forbid null. The first one found
// is returned for the message.
std::optional<std::string> find_not_null_label(const Schema& schema,
                                               std::span<const std::string> labels,
                                               std::string_view property) {
  for (const std::string& label : labels) {
    const LabelDef* def = label_def(schema, label);
    if (!def) continue;
    const PropertyDef* p = def->property(property);
    if (p && !p->nullable) return label;
  }
  return std::nullopt;
}

// Restages `node` with `stored`, rebinding it in the row with the
// properties rebuilt from what was stored.
QueryResult<void> restage_node(Row& row, const NodeValue& node, const ValueMap& stored,
                               WriteContext& cx) {
  TRY(stage_node_upsert(cx.session, node.labels, node.id, stored));
  // For example, a list [1, 2] set on a vector property with dimension 2 was stored as a float
  // vector, and the row shows that vector from here on.
  rebind_node(row, NodeValue{node.id, node.labels, stored_to_runtime_map(stored)});
  return {};
}

// Sets one property. The value is evaluated first, against the refreshed row, so n.c = n.c + 1
// builds on the latest staged value of c. Only nodes go through schema checks; a relationship is
// staged directly.
QueryResult<Row> set_property(const SetOperation::SetProperty& item, Row row, WriteContext& cx) {
  TRY_ASSIGN(RuntimeValue value, eval(item.value, row, cx.params));
  auto stored_value = runtime_to_stored_value(value, &item.value);
  if (!stored_value) return fail_runtime(std::move(stored_value).error());
  TRY_ASSIGN(RuntimeValue target, set_target(row, item.alias));
  if (target.is(RuntimeKind::Node)) {
    const NodeValue& node = target.as_node();
    ManifestView manifest = cx.session.manifest();
    const Schema& schema = manifest.manifest().schema;
    // The single-property check gets just the new value, since the other properties keep theirs.
    // The composite check further down needs the full map instead, because its key may include
    // untouched properties.
    ValueMap probe{{item.key, *stored_value}};
    const std::vector<std::string> only{item.key};
    TRY(check_single_unique(cx.session, schema, node.labels, probe, node.id, kSetUniqueViolation,
                            &only));
    // Setting null keeps the key with a null value, unlike the map forms of SET, which drop it.
    // Either would break a required property, so it is refused before the record is built.
    if (stored_value->is_null()) {
      if (auto label = find_not_null_label(schema, node.labels, item.key)) {
        return std::unexpected(
            QueryError::constraint_violation(fill(kNotNullSetNull, {*label, item.key})));
      }
    }
    TRY_ASSIGN(ValueMap stored, convert_properties_for_storage(node.properties));
    stored.insert_or_assign(item.key, std::move(*stored_value));
    TRY(check_composite_unique(cx.session, schema, node.id, node.labels, stored, nullptr));
    // Restricted to the changed property, so an untouched vector property is neither checked nor
    // converted by this write.
    TRY(check_vector_dimensions(manifest.manifest(), node.labels, stored, &only));
    TRY(restage_node(row, node, stored, cx));
    cx.stats.properties_set += 1;
    return row;
  }
  const RelValue& rel = target.as_rel();
  TRY_ASSIGN(ValueMap stored, convert_properties_for_storage(rel.properties));
  stored.insert_or_assign(item.key, std::move(*stored_value));
  TRY(stage_edge_upsert(cx.session, rel.edge_type, rel.src, rel.dst, stored));
  RelValue updated = rel;
  updated.properties.insert_or_assign(item.key, std::move(value));
  cx.stats.properties_set += 1;
  rebind_relationship(row, updated);
  return row;
}

// Handles both map forms: with replace (=) the target ends up with just the new entries, without
// it (+=) they are laid over the current ones. A node or relationship as source contributes its
// properties.
QueryResult<Row> set_map(std::string_view alias, const Expr& expr, bool replace, Row row,
                         WriteContext& cx) {
  TRY_ASSIGN(RuntimeValue value, eval(expr, row, cx.params));
  RuntimeMap entries;
  switch (value.kind()) {
    case RuntimeKind::Node:
      entries = value.as_node().properties;
      break;
    case RuntimeKind::Rel:
      entries = value.as_rel().properties;
      break;
    case RuntimeKind::Map:
      entries = value.as_map();
      break;
    case RuntimeKind::Null:
      // For += a null source changes nothing and returns before the target is examined. For = it
      // acts as an empty map, so all properties are removed, provided that none is required.
      if (!replace) return row;
      break;
    default:
      return fail_runtime(fill(kSetMapKind, {alias, replace ? "=" : "+=", value.type_name()}));
  }
  TRY_ASSIGN(RuntimeValue target, set_target(row, alias));
  const RuntimeMap& current =
      target.is(RuntimeKind::Node) ? target.as_node().properties : target.as_rel().properties;
  RuntimeMap merged = replace ? RuntimeMap() : current;
  for (const auto& [key, v] : entries) {
    // A null entry removes its key. With {a: 1, b: 2} as the current state, += {a: null, c: 3}
    // gives {b: 2, c: 3}, and = with the same map gives {c: 3}.
    if (v.is_null()) {
      auto it = merged.find(key);
      if (it != merged.end()) {
        RuntimeMap without;
        for (auto& e : merged)
          if (e.first != key) without.insert_or_assign(e.first, e.second);
        merged = std::move(without);
      }
    } else {
      merged.insert_or_assign(key, v);
    }
  }
  TRY_ASSIGN(ValueMap stored, convert_properties_for_storage(merged));
  if (target.is(RuntimeKind::Node)) {
    const NodeValue& node = target.as_node();
    ManifestView manifest = cx.session.manifest();
    const Schema& schema = manifest.manifest().schema;
    std::vector<std::string> changed;
    for (const auto& e : entries) changed.push_back(e.first);
    for (const std::string& key : changed) {
      auto it = stored.find(key);
      // Keys removed by a null entry are no longer in stored and have no value to probe.
      if (it == stored.end()) continue;
      ValueMap probe{{key, it->second}};
      const std::vector<std::string> only{key};
      TRY(check_single_unique(cx.session, schema, node.labels, probe, node.id, kSetUniqueViolation,
                              &only));
    }
    TRY(check_composite_unique(cx.session, schema, node.id, node.labels, stored, nullptr));
    // The full map is checked, not just the changed keys, because = can drop a required property
    // that the new map does not mention.
    TRY(check_not_null(schema, node.labels, stored));
    TRY(check_vector_dimensions(manifest.manifest(), node.labels, stored, &changed));
    TRY(restage_node(row, node, stored, cx));
  } else {
    const RelValue& rel = target.as_rel();
    TRY(stage_edge_upsert(cx.session, rel.edge_type, rel.src, rel.dst, stored));
    rebind_relationship(row, RelValue{rel.edge_type, rel.src, rel.dst, std::move(merged)});
  }
  // Counts the entries of the source, null ones included, so += {a: null, c: 3} adds 2. Properties
  // that = drops without mentioning them are not counted.
  cx.stats.properties_set += entries.size();
  return row;
}

// Adds labels to a node. The checks run for the added labels with the complete property map,
// because a new label brings its own required, unique and vector properties, which the existing
// values now have to satisfy.
QueryResult<Row> set_labels(const SetOperation::SetLabels& item, Row row, WriteContext& cx) {
  auto it = row.find(item.alias);
  if (it == row.end() || !it->second.is(RuntimeKind::Node))
    return fail_runtime(fill(kSetLabelsKind, {item.alias, optional_binding_text(row, item.alias)}));
  NodeValue node = it->second.as_node();
  std::vector<std::string> added;
  for (const std::string& l : item.labels) {
    // Labels that the node already has, or that are listed twice, are dropped here, so they are
    // neither checked nor counted.
    if (contains(node.labels, l) || contains(added, l)) continue;
    added.push_back(l);
  }
  TRY_ASSIGN(ValueMap stored, convert_properties_for_storage(node.properties));
  ManifestView manifest = cx.session.manifest();
  const Schema& schema = manifest.manifest().schema;
  TRY(check_not_null(schema, added, stored));
  TRY(check_vector_dimensions(manifest.manifest(), added, stored, nullptr));
  TRY(check_single_unique(cx.session, schema, added, stored, node.id, kSetUniqueViolation,
                          nullptr));
  TRY(check_composite_unique(cx.session, schema, node.id, added, stored, nullptr));
  for (const std::string& l : added) node.labels.push_back(l);
  node.labels = sorted_unique(std::move(node.labels));
  TRY(restage_node(row, node, stored, cx));
  cx.stats.labels_changed += added.size();
  return row;
}

}  // namespace

namespace {

// A target bound to null (an OPTIONAL MATCH that found nothing) is left alone
// by SET and REMOVE.
bool bound_to_null(const Row& row, std::string_view variable) {
  auto it = row.find(variable);
  return it != row.end() && it->second.is_null();
}

}  // namespace

// A target bound to null returns at once, so the item's value is not even evaluated. Otherwise the
// target is refreshed before the dispatch, because the operations below build the new record from
// the row's copy.
QueryResult<Row> execute_set_item(const SetOperation& item, Row row, WriteContext& cx) {
  if (bound_to_null(row, item.alias())) return row;
  TRY(refresh_set_target(row, item.alias(), cx.session));
  switch (item.tag()) {
    case SetOperation::Tag::SetProperty:
      return set_property(std::get<SetOperation::SetProperty>(item.op), std::move(row), cx);
    case SetOperation::Tag::ReplaceProperties: {
      const auto& op = std::get<SetOperation::ReplaceProperties>(item.op);
      return set_map(op.alias, op.value, true, std::move(row), cx);
    }
    case SetOperation::Tag::MergeProperties: {
      const auto& op = std::get<SetOperation::MergeProperties>(item.op);
      return set_map(op.alias, op.value, false, std::move(row), cx);
    }
    case SetOperation::Tag::SetLabels:
      return set_labels(std::get<SetOperation::SetLabels>(item.op), std::move(row), cx);
  }
  return row;
}

// Items run in order on the same row, so SET a.x = 1, a.y = a.x gives y the value 1. An empty
// list, such as a MERGE without ON MATCH items, returns the row unchanged.
QueryResult<Row> execute_set_clause(std::span<const SetOperation> items, Row row,
                                    WriteContext& cx) {
  for (const SetOperation& item : items) {
    TRY_ASSIGN(row, execute_set_item(item, std::move(row), cx));
  }
  return row;
}

// ---- REMOVE ----

QueryResult<Row> execute_remove(std::span<const RemoveOperation> items, Row row, WriteContext& cx) {
  for (const RemoveOperation& item : items) {
    // Only this item is skipped; the remaining ones may name other variables.
    if (bound_to_null(row, item.alias())) continue;
    TRY(refresh_set_target(row, item.alias(), cx.session));
    auto it = row.find(item.alias());
    if (item.tag() == RemoveOperation::Tag::RemoveLabels) {
      const auto& op = std::get<RemoveOperation::RemoveLabels>(item.op);
      if (it == row.end() || !it->second.is(RuntimeKind::Node)) {
        return fail_runtime(
            fill(kRemoveLabelsKind, {op.alias, optional_binding_text(row, op.alias)}));
      }
      NodeValue node = it->second.as_node();
      uint64_t removed = 0;
      // A label that the node does not have is ignored. Once erased, a label listed a second time
      // is not found again, so it counts once.
      for (const std::string& l : op.labels) {
        auto pos = std::find(node.labels.begin(), node.labels.end(), l);
        if (pos == node.labels.end()) continue;
        node.labels.erase(pos);
        ++removed;
      }
      TRY_ASSIGN(ValueMap stored, convert_properties_for_storage(node.properties));
      TRY(stage_node_upsert(cx.session, node.labels, node.id, stored));
      cx.stats.labels_changed += removed;
      rebind_node(row, node);
      continue;
    }
    const auto& op = std::get<RemoveOperation::RemoveProperty>(item.op);
    if (it == row.end() ||
        (!it->second.is(RuntimeKind::Node) && !it->second.is(RuntimeKind::Rel))) {
      return fail_runtime(fill(kRemoveWrongKind, {op.alias, optional_binding_text(row, op.alias)}));
    }
    if (it->second.is(RuntimeKind::Node)) {
      NodeValue node = it->second.as_node();
      ManifestView manifest = cx.session.manifest();
      // Refused as soon as a label requires the property, even if the node does not currently have
      // it.
      if (auto label = find_not_null_label(manifest.manifest().schema, node.labels, op.key)) {
        return std::unexpected(
            QueryError::constraint_violation(fill(kNotNullRemove, {*label, op.key})));
      }
      TRY_ASSIGN(ValueMap stored, convert_properties_for_storage(node.properties));
      // Erasing an absent key has no effect, yet the node is still staged again and the removal
      // counted.
      stored.erase(op.key);
      TRY(stage_node_upsert(cx.session, node.labels, node.id, stored));
      node.properties = stored_to_runtime_map(stored);
      cx.stats.properties_set += 1;
      rebind_node(row, node);
    } else {
      RelValue rel = it->second.as_rel();
      TRY_ASSIGN(ValueMap stored, convert_properties_for_storage(rel.properties));
      stored.erase(op.key);
      TRY(stage_edge_upsert(cx.session, rel.edge_type, rel.src, rel.dst, stored));
      rel.properties = stored_to_runtime_map(stored);
      cx.stats.properties_set += 1;
      rebind_relationship(row, rel);
    }
  }
  return row;
}

// ---- DELETE ----

namespace {

// The tombstone takes its own LSN. Counting is left to the callers, which add to
// relationships_deleted once it is staged.
QueryResult<void> stage_edge_tombstone(WriterSession& session, const std::string& type,
                                       const NodeId& src, const NodeId& dst) {
  const uint64_t lsn = session.take_lsn();
  if (auto ok = session.stage(edge_tombstone_entry(type, src, dst, lsn)); !ok)
    return fail_storage(std::move(ok).error());
  return {};
}

// Relationships go first and the node last. Without detach, a single remaining relationship
// refuses the deletion. Relationships deleted earlier in the statement are already hidden by the
// staged tombstones, so DELETE r, n works when r is the node's only relationship, while DELETE n,
// r is refused.
QueryResult<void> delete_node(const NodeId& id, bool detach, WriteContext& cx) {
  // No write lands between the edge reads of one node that another read
  // could see (tombstones of one type hide nothing of another), so one
  // snapshot serves every edge type.
  std::shared_ptr<Snapshot> snapshot = cx.session.snapshot_with_staged();
  uint64_t staged_tombstones = 0;
  for (const std::string& type : cx.session.known_edge_types()) {
    TRY(check_query_interrupt());
    std::vector<EdgeRow> edges;
    // Both directions are collected before any tombstone of this type is staged, since a node can
    // be the source of some edges and the destination of others.
    for (EdgeDirection dir : {EdgeDirection::Out, EdgeDirection::In}) {
      auto found = edge_lookup(*snapshot, type, id, dir);
      if (!found) return fail_storage(std::move(found).error());
      if (!detach && !found->empty())
        return std::unexpected(
            QueryError::constraint_violation(fill(kDeleteHasRelationships, {type})));
      for (auto& e : *found) edges.push_back(std::move(e));
    }
    for (const EdgeRow& e : edges) {
      // Counted across all edge types, so a node with very many relationships checks for an
      // interrupt at the first tombstone and then at each 1024th one after it.
      if (staged_tombstones++ % 1024 == 0) TRY(check_query_interrupt());
      TRY(stage_edge_tombstone(cx.session, type, e.src, e.dst));
      cx.stats.relationships_deleted += 1;
    }
  }
  const uint64_t lsn = cx.session.take_lsn();
  if (auto ok = cx.session.stage(node_tombstone_entry(id, lsn)); !ok)
    return fail_storage(std::move(ok).error());
  // Gives up the node's claims in the unique index, the counterpart of claim_node in
  // stage_node_upsert, so that its key values can be used by another node later in the same
  // statement.
  if (auto ok = cx.session.unique_index()->release_node(id); !ok)
    return fail_storage(std::move(ok).error());
  cx.stats.nodes_deleted += 1;
  return {};
}

}  // namespace

// Targets are evaluated and deleted one after the other. Null is skipped; lists, maps, paths and
// plain values are errors. The row is not changed and still holds the deleted items, but a later
// SET or REMOVE on one of them fails in refresh_set_target.
QueryResult<void> execute_delete(const std::vector<Expr>& targets, bool detach, const Row& row,
                                 WriteContext& cx) {
  for (const Expr& target : targets) {
    TRY_ASSIGN(RuntimeValue v, eval(target, row, cx.params));
    switch (v.kind()) {
      case RuntimeKind::Null:
        break;
      case RuntimeKind::Rel:
        TRY(stage_edge_tombstone(cx.session, v.as_rel().edge_type, v.as_rel().src, v.as_rel().dst));
        cx.stats.relationships_deleted += 1;
        break;
      case RuntimeKind::Node:
        TRY(delete_node(v.as_node().id, detach, cx));
        break;
      default:
        return fail_runtime(fill(kDeleteKind, {v.type_name()}));
    }
  }
  return {};
}

// ---- FOREACH and the write subplan ----

QueryResult<void> execute_foreach(const ops::Foreach& op, const Row& row, WriteContext& cx) {
  TRY(check_query_interrupt());
  TRY_ASSIGN(RuntimeValue list, eval(op.list, row, cx.params));
  // A null list means no iterations, just like an empty one; any other value that is not a list is
  // an error.
  if (list.is_null()) return {};
  if (!list.is(RuntimeKind::List)) return fail_runtime(fill(kForeachNotList, {list.type_name()}));
  // Remembers which names existed before the loop. Only these are carried from one iteration to
  // the next, so variables created in the body start afresh each time.
  std::vector<std::string> outer;
  for (const auto& [name, value] : row) outer.push_back(name);
  Row base = row;
  for (const RuntimeValue& element : list.as_list()) {
    TRY(check_query_interrupt());
    Row iteration = Row::with(base, op.alias, element);
    // Rows are requested even though FOREACH returns none, because the bindings for the next
    // iteration are taken from them.
    TRY_ASSIGN(Rows out, run_write_subplan(*op.body, iteration, cx, true));
    if (out.empty()) continue;
    // A body with a MERGE can return several rows; the last one supplies the bindings. Changes
    // collect in base and end with the loop, since the caller's row is const.
    const Row& last = out.back();
    for (const std::string& name : outer) {
      auto it = last.find(name);
      if (it != last.end()) base.insert_or_assign(name, it->second);
    }
  }
  return {};
}

namespace {

// Returns the operator's input, or null for an operator that does not write. Callers use it both
// to walk down a chain and to test whether each link is allowed.
const LogicalPlan* write_input(const LogicalPlan& plan) {
  switch (plan.tag()) {
    case PlanKind::Create:
      return plan.as<ops::Create>().input.get();
    case PlanKind::Merge:
      return plan.as<ops::Merge>().input.get();
    case PlanKind::Set:
      return plan.as<ops::Set>().input.get();
    case PlanKind::Remove:
      return plan.as<ops::Remove>().input.get();
    case PlanKind::Delete:
      return plan.as<ops::Delete>().input.get();
    case PlanKind::Foreach:
      return plan.as<ops::Foreach>().input.get();
    default:
      return nullptr;
  }
}

}  // namespace

// True when only write operators lie between the root and an Empty or Argument leaf. A bare leaf
// counts as a chain too.
bool is_write_chain(const LogicalPlan& plan) {
  for (const LogicalPlan* p = &plan; !p->is<ops::Empty>() && !p->is<ops::Argument>();
       p = write_input(*p)) {
    if (!write_input(*p)) return false;
  }
  return true;
}

// Runs a chain of write operators from the leaf up, starting from the one row in seed. want_rows
// concerns only what this call returns; the writes happen either way.
QueryResult<Rows> run_write_subplan(const LogicalPlan& plan, const Row& seed, WriteContext& cx,
                                    bool want_rows) {
  if (plan.is<ops::Empty>() || plan.is<ops::Argument>()) {
    Rows out;
    if (want_rows) out.push_back(seed);
    return out;
  }
  // A refused node anywhere in the chain fails before anything is staged.
  for (const LogicalPlan* p = &plan; !p->is<ops::Empty>() && !p->is<ops::Argument>();
       p = write_input(*p)) {
    if (!write_input(*p)) return fail_runtime(fill(kForeachOperator, {p->name()}));
  }
  // Each operator of the chain costs a recursive call, and a nested FOREACH adds more. Demanding
  // 131072 (128 << 10) of remaining stack turns excessive depth into a query error instead of a
  // crash.
  if (native_stack_left() < (uint64_t{128} << 10))
    return fail_runtime(std::string(kWritePlanTooDeep));
  // The input's rows are requested even if the caller wants none, because each of them drives one
  // write here. The input runs to its end first, so the first row already sees all of its writes.
  TRY_ASSIGN(Rows input, run_write_subplan(*write_input(plan), seed, cx, true));
  Rows out;
  for (Row& row : input) {
    switch (plan.tag()) {
      case PlanKind::Create: {
        TRY(check_query_interrupt());
        TRY_ASSIGN(Row r, execute_create(plan.as<ops::Create>().items, std::move(row), cx));
        if (want_rows) out.push_back(std::move(r));
        break;
      }
      case PlanKind::Merge: {
        // No prepared properties, key or maps are passed, so each row is matched by its own reads
        // of the session, which include what the rows before it staged.
        TRY_ASSIGN(Rows rs, execute_merge_row(plan.as<ops::Merge>(), std::move(row), cx, nullptr,
                                              nullptr, nullptr, nullptr));
        if (want_rows)
          for (Row& r : rs) out.push_back(std::move(r));
        break;
      }
      case PlanKind::Set: {
        TRY_ASSIGN(Row r, execute_set_clause(plan.as<ops::Set>().items, std::move(row), cx));
        if (want_rows) out.push_back(std::move(r));
        break;
      }
      case PlanKind::Remove: {
        TRY_ASSIGN(Row r, execute_remove(plan.as<ops::Remove>().items, std::move(row), cx));
        if (want_rows) out.push_back(std::move(r));
        break;
      }
      case PlanKind::Delete: {
        const auto& op = plan.as<ops::Delete>();
        // The row is only read by the deletion and moved to the output afterwards; the order
        // matters, because a moved row could not be evaluated any more.
        TRY(execute_delete(op.expressions, op.detach, row, cx));
        if (want_rows) out.push_back(std::move(row));
        break;
      }
      case PlanKind::Foreach: {
        TRY(execute_foreach(plan.as<ops::Foreach>(), row, cx));
        if (want_rows) out.push_back(std::move(row));
        break;
      }
      // Not reached: an operator without a write input was already refused above.
      default:
        break;
    }
  }
  return out;
}

}  // namespace tavrin
