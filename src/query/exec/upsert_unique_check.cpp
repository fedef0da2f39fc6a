/*
 * Decides whether writing a node with the given labels and properties would give it a unique key
 * that another node holds, and words the violation if so. The entry point reads the keys to check
 * from the schema, single properties first and composite constraints after them. Each key is
 * spread into its numeric forms, and each form is looked up by sources asked in turn until one
 * decides, ending in a scan of the label. The node's own `id` goes along the whole way so that the
 * scan does not count the node against itself. Conflicts and storage failures both come back as
 * message text, and an empty optional means neither occurred.
 */
#include "query/exec/upsert_unique_check.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/text_format.h"
#include "query/exec/write_ops.h"

namespace tavrin {
namespace {

// The value pointers refer into the property map given to check_unique_constraints_for_upserts, so
// a Check must not outlive that map.
struct Check {
  std::string label;
  std::vector<std::pair<std::string, const Value*>> pairs;  // constraint order
};

std::string storage_message(const StorageError& e) {
  return fill(kUniqueCheckStorage, {e.to_string()});
}

}  // namespace

namespace {

StorageResult<bool> exact_key_held_by_other(
    WriterSession& session, std::string_view label,
    std::span<const std::pair<std::string, const Value*>> pairs, const NodeId& id) {
  // The claim tables decide most checks on their own. Asking them first
  // spares the session's check, which brings its view of the staged batch
  // up to date on every call, once per row of a batch.
  std::vector<std::string> names;
  std::vector<const Value*> values;
  {
    // Names and values must stay parallel, so the pairs are sorted as units: a constraint on (b,
    // a) is probed as names a, b with the values moved along. Sorting pointers leaves `pairs` in
    // constraint order.
    std::vector<const std::pair<std::string, const Value*>*> sorted;
    for (const auto& pair : pairs) sorted.push_back(&pair);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* pair : sorted) {
      names.push_back(pair->first);
      values.push_back(pair->second);
    }
  }
  // Values that give no key skip the probe, and an empty `decided` settles nothing; both fall
  // through to the session's check.
  if (std::optional<UniqueKey> key = unique_key_of_values(values)) {
    TRY_ASSIGN(auto decided, session.unique_index()->probe(label, names, *key, id));
    if (decided) return !decided->available;
  }
  std::vector<UniquePair> unique_pairs;
  for (const auto& [name, value] : pairs) unique_pairs.emplace_back(name, value);
  TRY_ASSIGN(auto probe, session.check_unique_constraint(label, unique_pairs, id));
  if (probe) return !probe->available;
  // Last resort, reached only when neither lookup above gave an answer; it costs a pass over the
  // label's nodes.
  std::shared_ptr<Snapshot> snapshot = session.snapshot_with_staged();
  TRY_ASSIGN(std::vector<NodeView> nodes, snapshot->scan_label(label));
  for (const NodeView& node : nodes) {
    if (node.id == id) continue;
    // Starts true, so empty `pairs` would match any other node; the checks built in this file
    // carry at least one pair.
    bool all = true;
    for (const auto& [name, value] : pairs) {
      auto it = node.properties.find(name);
      if (it == node.properties.end() || !stored_values_equal(it->second, *value)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

}  // namespace

StorageResult<bool> unique_key_held_by_other(
    WriterSession& session, std::string_view label,
    std::span<const std::pair<std::string, const Value*>> pairs, const NodeId& id) {
  // An integer and a float of the same value are one key, as MERGE finds
  // them: every numeric form of the key is probed.
  std::vector<Value> values;
  for (const auto& pair : pairs) values.push_back(*pair.second);
  std::optional<std::vector<std::vector<Value>>> variants = numeric_key_variants(values);
  // With no variants or just one, the caller's own pairs are probed once as they stand.
  if (!variants || variants->size() == 1) return exact_key_held_by_other(session, label, pairs, id);
  for (const std::vector<Value>& tuple : *variants) {
    std::vector<std::pair<std::string, const Value*>> probe;
    // Each tuple holds its values in the order of `pairs`, and the pointers stay valid because
    // `variants` outlives the loop.
    for (size_t i = 0; i < pairs.size(); ++i) probe.emplace_back(pairs[i].first, &tuple[i]);
    TRY_ASSIGN(bool held, exact_key_held_by_other(session, label, probe, id));
    if (held) return true;
  }
  return false;
}

// Strict on kind, also inside lists and maps: integer 1 and float 1.0 differ here, which is why
// unique_key_held_by_other tries the numeric forms one by one. Floats compare with ==, so NaN
// equals nothing, itself included, while 0.0 equals -0.0.
bool stored_values_equal(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::F64:
      return a.as_f64() == b.as_f64();
    case ValueKind::Vec:
      return a.as_vec() == b.as_vec();
    case ValueKind::VecI8:
      return a.as_vec_i8().scale == b.as_vec_i8().scale &&
             a.as_vec_i8().codes == b.as_vec_i8().codes;
    case ValueKind::List: {
      const auto &x = a.as_list(), &y = b.as_list();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!stored_values_equal(x[i], y[i])) return false;
      return true;
    }
    case ValueKind::Map: {
      const auto &x = a.as_map(), &y = b.as_map();
      if (x.size() != y.size()) return false;
      // The sizes already match, so testing `i` alone bounds both iterators; entries are compared
      // position by position.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !stored_values_equal(i->second, j->second)) return false;
      return true;
    }
    case ValueKind::Null:
      return true;
    case ValueKind::Bool:
      return a.as_bool() == b.as_bool();
    case ValueKind::I64:
      return a.as_i64() == b.as_i64();
    case ValueKind::Str:
      return a.as_str() == b.as_str();
    case ValueKind::Bytes:
      return a.as_bytes() == b.as_bytes();
    case ValueKind::Date:
      return a.as_date() == b.as_date();
    case ValueKind::DateTime:
      return a.as_date_time() == b.as_date_time();
  }
  return false;
}

// Only `properties` is consulted for the new key, so a value the node already has but the map
// lacks counts as absent.
std::optional<std::string> check_unique_constraints_for_upserts(WriterSession& session,
                                                                std::span<const std::string> labels,
                                                                const ValueMap& properties,
                                                                const NodeId& id) {
  if (labels.empty()) return std::nullopt;
  ManifestView manifest = session.manifest();
  const Schema& schema = manifest.manifest().schema;

  std::vector<Check> singles;
  for (const std::string& label : labels) {
    auto def = schema.labels.find(label);
    if (def == schema.labels.end()) continue;
    for (const PropertyDef& prop : def->second.properties) {
      if (!prop.unique) continue;
      auto it = properties.find(prop.name);
      // An absent or null value claims no key, so any number of nodes may lack a unique property.
      if (it == properties.end() || it->second.is_null()) continue;
      singles.push_back(Check{label, {{prop.name, &it->second}}});
    }
  }
  for (const Check& check : singles) {
    auto held = unique_key_held_by_other(session, check.label, check.pairs, id);
    if (!held) return storage_message(held.error());
    if (*held)
      return fill(kUniqueViolation,
                  {check.label, check.pairs[0].first, check.pairs[0].second->debug_string()});
  }

  for (const Constraint& c : schema.constraints) {
    // Constraints on fewer than two properties are left out here; the loops above go by the
    // property's `unique` flag instead.
    if (c.properties.size() < 2) continue;
    if (std::find(labels.begin(), labels.end(), c.label) == labels.end()) continue;
    Check check{c.label, {}};
    bool complete = true;
    for (const std::string& name : c.properties) {
      auto it = properties.find(name);
      if (it == properties.end() || it->second.is_null()) {
        complete = false;
        break;
      }
      check.pairs.emplace_back(name, &it->second);
    }
    // One missing part exempts the whole key: under a constraint on (a, b), a node with a = 1 and
    // no b is not checked.
    if (!complete) continue;
    auto held = unique_key_held_by_other(session, check.label, check.pairs, id);
    if (!held) return storage_message(held.error());
    if (*held) {
      std::string pairs;
      for (const auto& [name, value] : check.pairs) {
        if (!pairs.empty()) pairs += ", ";
        pairs += name + " = " + value->debug_string();
      }
      return fill(kCompositeUniqueViolation, {pairs, c.label});
    }
  }
  return std::nullopt;
}

}  // namespace tavrin
