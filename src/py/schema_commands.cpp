/*
 * Turns a parsed schema command into a change of the session's manifest, or into rows when the
 * command is SHOW. run_schema_command picks a handler by clause tag. The create and drop handlers
 * first compare the writer's epoch with the manifest's, then look for clashing names or targets,
 * and last publish an edited schema or manifest. Until that publish they work on local copies, so
 * an early return leaves the manifest as it was. A command that changes something, or that IF
 * EXISTS or IF NOT EXISTS turns into a no-op, yields an empty outcome. SHOW reads a snapshot and
 * publishes nothing.
 */
#include "py/schema_commands.h"

#include <algorithm>
#include <functional>
#include <set>
#include <tuple>
#include <unordered_set>

#include "core/schema_names.h"
#include "core/text_format.h"

namespace tavrin::py {
namespace {

// The arguments fill the template's placeholders in order. Their views need to live only until
// this returns, so callers may pass temporaries such as the result of join.
StorageError precondition(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  return StorageError::precondition(fill(tmpl, args));
}

// The separator goes before each item but the first, so a single item comes back unchanged and an
// empty list gives an empty string.
std::string join(std::span<const std::string> items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Keeps the order of the clause, which matters later: index definitions store their properties in
// the order the statement gave them.
std::vector<std::string> names_of(std::span<const Identifier> ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const Identifier& id : ids) out.push_back(id.name);
  return out;
}

// A fenced writer changes nothing.
StorageResult<void> check_fencing(WriterSession& session) {
  const uint64_t mine = session.identity().epoch;
  const uint64_t current = session.manifest().manifest().epoch;
  // An equal epoch passes; a lower one means a newer writer has taken over. With mine 4 and
  // current 5 the command fails as fenced. The create and drop handlers run this before their IF
  // EXISTS or IF NOT EXISTS shortcuts, so a fenced writer gets the error even where the command
  // would have been a no-op.
  if (mine < current) return std::unexpected(StorageError::fenced(mine, current));
  return {};
}

// The declared type a stored value suggests; nothing for kinds no scalar
// column holds (vectors, lists, maps) and for null.
std::optional<DataType> type_of_value(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Bool:
      return DataType::of(DataTypeKind::Bool);
    case ValueKind::I64:
      return DataType::of(DataTypeKind::Int64);
    case ValueKind::F64:
      return DataType::of(DataTypeKind::Float64);
    case ValueKind::Str:
      return DataType::of(DataTypeKind::Utf8);
    case ValueKind::Bytes:
      return DataType::of(DataTypeKind::Binary);
    case ValueKind::Date:
      return DataType::of(DataTypeKind::Date32);
    case ValueKind::DateTime:
      return DataType::of(DataTypeKind::TimestampMicrosUtc);
    default:
      return std::nullopt;
  }
}

// The committed nodes of a label, read once per command when needed.
class LabelNodes {
 public:
  // Construction reads nothing. The scan waits for the first get, so a command whose property
  // types are already declared does not pay for it.
  LabelNodes(WriterSession& session, std::string label)
      : session_(session), label_(std::move(label)) {}

  StorageResult<const std::vector<NodeView>*> get() {
    // A failed scan leaves nodes_ unset, so a later call scans again. After a success the same
    // vector is handed out, and the pointer stays good for as long as this object lives.
    if (!nodes_) {
      TRY_ASSIGN(auto nodes, session_.snapshot()->scan_label(std::string_view(label_)));
      nodes_ = std::move(nodes);
    }
    return &*nodes_;
  }

 private:
  WriterSession& session_;
  std::string label_;
  // Unset means not read yet, which differs from an empty vector: a label without nodes is scanned
  // once and then remembered as empty.
  std::optional<std::vector<NodeView>> nodes_;
};

// The declared type of `property` on `label`, else the kind of the first
// committed node's non-null value, else Utf8.
StorageResult<DataType> property_type(const Schema& schema, const std::string& label,
                                      const std::string& property, LabelNodes& nodes) {
  // A declared type wins over stored data and returns before nodes.get, so no scan happens.
  if (auto def = schema.labels.find(label); def != schema.labels.end())
    if (const PropertyDef* p = def->second.property(property)) return p->data_type;
  TRY_ASSIGN(const std::vector<NodeView>* views, nodes.get());
  for (const NodeView& view : *views) {
    auto it = view.properties.find(property);
    // Nodes that lack the property or hold null say nothing about its type, so the search goes on
    // to the next node.
    if (it == view.properties.end() || it->second.is_null()) continue;
    // The first non-null value settles the type, even when it maps to no column type. If the first
    // such value is a list and the second an integer, the answer is Utf8, not Int64.
    return type_of_value(it->second).value_or(DataType::of(DataTypeKind::Utf8));
  }
  return DataType::of(DataTypeKind::Utf8);
}

// An index or constraint naming `_id` would be recorded and checked
// against a property no node stores.
StorageResult<void> refuse_node_id(const std::string& label,
                                   std::span<const std::string> properties) {
  if (std::find(properties.begin(), properties.end(), kNodeIdProperty) != properties.end())
    return std::unexpected(precondition(kNodeIdAlwaysIndexed, {label, join(properties, ", ")}));
  return {};
}

// Takes the edited schema by value and moves it into the publication. The outcome has neither
// columns nor rows.
StorageResult<QueryOutcome> publish_schema(WriterSession& session, Schema schema) {
  TRY(session.publish_manifest_update(std::move(schema)));
  return QueryOutcome{};
}

// A single-property index is stored as the indexed flag on the property rather than as an entry in
// schema.indexes, so the existence check reads that flag.
StorageResult<QueryOutcome> create_property_index(WriterSession& session, const std::string& label,
                                                  const std::string& property, bool if_not_exists) {
  TRY(check_fencing(session));
  // Views the one string as a span of length one, so the check shared with the multi-property
  // commands can be used without a copy.
  TRY(refuse_node_id(label, std::span<const std::string>(&property, 1)));
  Schema schema = session.manifest().manifest().schema;
  if (auto def = schema.labels.find(label); def != schema.labels.end()) {
    const PropertyDef* p = def->second.property(property);
    // Only the indexed flag counts here. A composite index or unique constraint created below
    // passes indexed as false, so neither by itself makes this index exist.
    if (p && p->indexed) {
      if (if_not_exists) return QueryOutcome{};
      return std::unexpected(precondition(kIndexExists, {label, property}));
    }
  }
  LabelNodes nodes(session, label);
  TRY_ASSIGN(DataType type, property_type(schema, label, property, nodes));
  // Turns on indexed and leaves unique as it was. The type matters only if the property is not
  // declared yet.
  TRY(set_property_flags(schema, label, property, type, false, true));
  return publish_schema(session, std::move(schema));
}

// Renders names for an error message: a and b become ["a", "b"], and an empty list becomes [].
std::string quoted_list(std::span<const std::string> names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
  out += ']';
  return out;
}

// Two composite indexes on a label clash when they cover the same set of properties, whatever the
// order. The definition itself keeps the order given in the statement.
StorageResult<QueryOutcome> create_composite_index(WriterSession& session,
                                                   const std::optional<std::string>& given_name,
                                                   const std::string& label,
                                                   const std::vector<std::string>& properties,
                                                   bool if_not_exists) {
  TRY(check_fencing(session));
  TRY(refuse_node_id(label, properties));
  // The sorted copy serves two checks: equal neighbours reveal a repeated property, and comparing
  // it with other sorted lists ignores order. With properties (b, a) it is (a, b), which equals an
  // existing index on (a, b).
  std::vector<std::string> sorted = properties;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
    return std::unexpected(precondition(kCompositeDuplicate, {label, quoted_list(properties)}));
  const std::string name = given_name ? *given_name : default_index_name(label, properties);
  Schema schema = session.manifest().manifest().schema;
  for (const IndexDef& index : schema.indexes) {
    if (index.label != label) continue;
    std::vector<std::string> existing = index.properties;
    std::sort(existing.begin(), existing.end());
    if (existing != sorted) continue;
    // The target is compared before the name. IF NOT EXISTS therefore succeeds when the same
    // properties are already indexed under another name.
    if (if_not_exists) return QueryOutcome{};
    return std::unexpected(
        precondition(kCompositeExists, {index.name, label, join(index.properties, ", ")}));
  }
  // Reached only when no index covers these properties, so a match here belongs to a different
  // index. IF NOT EXISTS does not excuse that clash.
  if (find_schema_object_by_name(schema.indexes, name))
    return std::unexpected(precondition(kIndexNameTaken, {name}));
  // One LabelNodes serves the whole loop below, so several undeclared properties still cost a
  // single scan of the label.
  LabelNodes nodes(session, label);
  std::vector<DataType> types;
  for (const std::string& p : properties) {
    TRY_ASSIGN(DataType type, property_type(schema, label, p, nodes));
    types.push_back(type);
  }
  // With both flags false this only makes sure the label and its properties are declared. Flags
  // that are already set stay set.
  for (size_t i = 0; i < properties.size(); ++i)
    TRY(set_property_flags(schema, label, properties[i], types[i], false, false));
  schema.indexes.push_back(IndexDef{name, label, properties});
  return publish_schema(session, std::move(schema));
}

// Checks the request against the schema, then scans the committed nodes for duplicates, and
// publishes only if none is found. The record goes into schema.constraints; a single-property
// constraint also sets the unique flag on its property.
StorageResult<QueryOutcome> create_unique_constraint(WriterSession& session,
                                                     const std::optional<std::string>& given_name,
                                                     const std::string& label,
                                                     const std::vector<std::string>& properties,
                                                     bool if_not_exists) {
  TRY(check_fencing(session));
  if (properties.empty()) return std::unexpected(precondition(kConstraintNoProperties, {}));
  TRY(refuse_node_id(label, properties));
  {
    // The set holds views into properties, which outlives this block. The error names the first
    // property seen a second time.
    std::set<std::string_view> seen;
    for (const std::string& p : properties)
      if (!seen.insert(p).second) return std::unexpected(precondition(kConstraintRepeated, {p}));
  }
  Schema schema = session.manifest().manifest().schema;
  if (given_name) {
    const Constraint* named = find_schema_object_by_name(schema.constraints, *given_name);
    // A name already used for this same target is left to the existence check below, where IF NOT
    // EXISTS can accept it. A name used for another target fails regardless of IF NOT EXISTS.
    if (named && !matches_label_properties(*named, label, properties))
      return std::unexpected(precondition(kConstraintNameTaken, {*given_name}));
  }
  bool exists = std::any_of(
      schema.constraints.begin(), schema.constraints.end(),
      [&](const Constraint& c) { return matches_label_properties(c, label, properties); });
  const auto def = schema.labels.find(label);
  // A single property may be marked unique in its definition without a matching record in
  // schema.constraints, so the flag counts as an existing constraint too.
  if (!exists && properties.size() == 1 && def != schema.labels.end()) {
    const PropertyDef* p = def->second.property(properties[0]);
    exists = p && p->unique;
  }
  // Settled before the staged-write check and the scan, so IF NOT EXISTS on an existing constraint
  // succeeds even while writes are staged.
  if (exists) {
    if (if_not_exists) return QueryOutcome{};
    return std::unexpected(precondition(kConstraintExists, {label, join(properties, ", ")}));
  }
  // The duplicate check below reads committed data; a staged duplicate
  // would slip past it into the next commit.
  if (const size_t staged = session.staged_count(); staged != 0)
    return std::unexpected(
        precondition(kConstraintWithStagedWrites, {label, join(properties, ", "), dec(staged)}));

  LabelNodes nodes(session, label);
  TRY_ASSIGN(const std::vector<NodeView>* views, nodes.get());
  std::unordered_set<std::string> keys;
  std::optional<DataType> inferred;
  for (const NodeView& view : *views) {
    std::vector<const Value*> values;
    for (const std::string& p : properties) {
      auto it = view.properties.find(p);
      // Stopping early leaves values shorter than properties, and the size test below then skips
      // the node. For (a, b), a node with only a set gives one value against two properties and
      // takes no part in the duplicate check.
      if (it == view.properties.end() || it->second.is_null()) break;
      values.push_back(&it->second);
    }
    if (values.size() != properties.size()) continue;
    // Keeps trying nodes until a value maps to a column type, unlike property_type, which stops at
    // the first non-null value.
    if (!inferred && properties.size() == 1) inferred = type_of_value(*values[0]);
    // The key is compared and the other string is shown in the error; they differ only in the
    // separator. Without one, the texts 1 and 23 would join to 123, the same as 12 and 3.
    std::string key, shown;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) {
        key += '\x01';
        shown += ", ";
      }
      const std::string text = values[i]->debug_string();
      key += text;
      shown += text;
    }
    if (!keys.insert(std::move(key)).second)
      return std::unexpected(
          precondition(kConstraintDuplicate, {label, join(properties, ", "), shown}));
  }
  // A constraint over several properties sets no flag, because unique on one property would claim
  // that its values are distinct on their own.
  if (properties.size() == 1) {
    // Order of preference: the declared type, then the type found during the scan, then Utf8 when
    // no node gave one.
    DataType type = inferred.value_or(DataType::of(DataTypeKind::Utf8));
    if (def != schema.labels.end())
      if (const PropertyDef* p = def->second.property(properties[0])) type = p->data_type;
    TRY(set_property_flags(schema, label, properties[0], type, true, false));
  }
  const std::string name =
      given_name ? *given_name : default_unique_constraint_name(label, properties);
  // This record carries the constraint's name. show_rows looks it up, so the flag and the record
  // appear as one entry.
  schema.constraints.push_back(Constraint{name, label, properties, ConstraintKind::Unique});
  return publish_schema(session, std::move(schema));
}

// The predicate alone decides what goes. Kept entries stay in their order, and a container without
// a match is left unchanged.
template <class Entries, class Pred>
void erase_if_named(Entries& entries, Pred pred) {
  entries.erase(std::remove_if(entries.begin(), entries.end(), pred), entries.end());
}

// Runs the change on the next manifest inside the session's update. The change cannot report
// failure, so callers finish their checks first.
StorageResult<QueryOutcome> publish_manifest_change(WriterSession& session,
                                                    const std::function<void(Manifest&)>& change) {
  TRY(session.publish_manifest_update([&](Manifest& next) -> StorageResult<void> {
    change(next);
    return {};
  }));
  return QueryOutcome{};
}

// Names must be unique among vector indexes, and so must the combination of label, property and
// metric. The same property may thus have one index for cosine and another for dot product.
StorageResult<QueryOutcome> create_vector_index(WriterSession& session,
                                                const CreateVectorIndexClause& c) {
  TRY(check_fencing(session));
  TRY(refuse_node_id(c.label.name, std::span<const std::string>(&c.property.name, 1)));
  const std::string& name = c.name.name;
  // Tested before the search for an existing index, so IF NOT EXISTS does not excuse this
  // combination.
  if (c.quantization == VectorQuantization::Int8 && c.metric != VectorMetric::Cosine)
    return std::unexpected(precondition(kInt8NeedsCosine, {name}));
  const Manifest& current = session.manifest().manifest();
  for (const VectorIndexDescriptor& d : current.vector_indexes) {
    if (d.name == name) {
      // The name alone decides here: IF NOT EXISTS accepts an index of this name whatever its
      // label, property or dimension.
      if (c.if_not_exists) return QueryOutcome{};
      return std::unexpected(precondition(kVectorNameTaken, {name}));
    }
    if (d.label == c.label.name && d.property == c.property.name && d.metric == c.metric) {
      if (c.if_not_exists) return QueryOutcome{};
      return std::unexpected(precondition(
          kVectorExists, {d.label, d.property, metric_display_name(d.metric), d.name}));
    }
  }
  VectorIndexDescriptor d;
  d.name = name;
  d.label = c.label.name;
  d.property = c.property.name;
  d.dim = c.dimension;
  d.metric = c.metric;
  // Tuning values missing from the statement keep the descriptor's defaults.
  if (c.r) d.r = *c.r;
  if (c.l_build) d.l_build = *c.l_build;
  if (c.alpha) d.alpha = *c.alpha;
  d.quantization = c.quantization;
  if (auto ok = validate_vector_index_declaration(d); !ok)
    return std::unexpected(StorageError(ok.error()));
  return publish_manifest_change(session, [&](Manifest& next) {
    // Removes build state recorded under this name, so that the new index does not take over
    // progress that belonged to an earlier one. The kind test spares a text index of the same
    // name.
    erase_if_named(next.search_index_builds, [&](const SearchIndexBuildState& b) {
      return b.kind == SstKind::VectorGraph && b.name == name;
    });
    next.vector_indexes.push_back(d);
  });
}

StorageResult<QueryOutcome> create_text_index(WriterSession& session,
                                              const CreateFulltextIndexClause& c) {
  // Built first because the checks below compare the descriptor's own label and properties, the
  // values that will be stored, rather than those of the clause.
  const TextIndexDescriptor d =
      TextIndexDescriptor::create(c.name.name, c.label.name, names_of(c.properties));
  TRY(check_fencing(session));
  TRY(refuse_node_id(d.label, d.properties));
  const Manifest& current = session.manifest().manifest();
  for (const TextIndexDescriptor& t : current.text_indexes) {
    if (t.name == d.name) {
      if (c.if_not_exists) return QueryOutcome{};
      return std::unexpected(precondition(kTextNameTaken, {d.name}));
    }
    if (t.matches(d.label, d.properties)) {
      if (c.if_not_exists) return QueryOutcome{};
      return std::unexpected(precondition(kTextExists, {d.label, join(d.properties, ","), t.name}));
    }
  }
  return publish_manifest_change(session, [&](Manifest& next) {
    // As for vector indexes, build state left under this name goes before the new descriptor is
    // added.
    erase_if_named(next.search_index_builds, [&](const SearchIndexBuildState& b) {
      return b.kind == SstKind::TextIndex && b.name == d.name;
    });
    next.text_indexes.push_back(d);
  });
}

// Drops a search index's descriptor and everything the manifest keeps of
// it; the objects themselves are left to the orphan sweep.
StorageResult<QueryOutcome> drop_search_index(WriterSession& session, const std::string& name,
                                              bool if_exists, bool vector) {
  TRY(check_fencing(session));
  const Manifest& current = session.manifest().manifest();
  const bool found =
      vector ? std::any_of(current.vector_indexes.begin(), current.vector_indexes.end(),
                           [&](const VectorIndexDescriptor& d) { return d.name == name; })
             : std::any_of(current.text_indexes.begin(), current.text_indexes.end(),
                           [&](const TextIndexDescriptor& d) { return d.name == name; });
  // The search covers just the requested kind, so a text index does not satisfy a vector drop of
  // the same name.
  if (!found) {
    if (if_exists) return QueryOutcome{};
    return std::unexpected(precondition(vector ? kNoVectorIndex : kNoTextIndex, {name}));
  }
  // The manifest tags its records with two different enums: build states and ssts use SstKind,
  // search_lsm uses SearchIndexKind. Both must follow the vector flag, or the drop would miss part
  // of the index or hit one of the other kind.
  const SstKind kind = vector ? SstKind::VectorGraph : SstKind::TextIndex;
  const SearchIndexKind search_kind = vector ? SearchIndexKind::Vector : SearchIndexKind::Text;
  return publish_manifest_change(session, [&](Manifest& next) {
    if (vector)
      erase_if_named(next.vector_indexes,
                     [&](const VectorIndexDescriptor& d) { return d.name == name; });
    else
      erase_if_named(next.text_indexes,
                     [&](const TextIndexDescriptor& d) { return d.name == name; });
    erase_if_named(next.search_index_builds, [&](const SearchIndexBuildState& b) {
      return b.kind == kind && b.name == name;
    });
    erase_if_named(next.search_lsm, [&](const SearchLsmState& s) {
      return s.kind == search_kind && s.index_name == name;
    });
    // An sst belongs to the index when its kind matches and its scope equals the index name.
    erase_if_named(next.ssts,
                   [&](const SstDescriptor& s) { return s.kind == kind && s.scope == name; });
  });
}

// One row of SHOW before sorting. The type views a string literal and needs no owner, while the
// other fields are copies that show_rows can move into the result. The braced initializers below
// rely on this field order.
struct ShowEntry {
  std::string name;
  std::string_view type;
  std::string label;
  std::vector<std::string> properties;
};

// A single-property constraint record of `label` over `property`, if any.
const Constraint* single_constraint(const Schema& schema, const std::string& label,
                                    const std::string& property) {
  // Wraps the property in an array of one, the list form that matches_label_properties takes.
  const std::string props[] = {property};
  for (const Constraint& c : schema.constraints)
    if (matches_label_properties(c, label, props)) return &c;
  return nullptr;
}

// Gives a name to a unique property that has no constraint record: label Person and property email
// give uniq_Person_email.
std::string default_unique_name(const std::string& label, const std::string& property) {
  return fill("{}_{}_{}", {"uniq", label, property});
}

}  // namespace

// These names appear in the error for a vector index that already exists. The return after the
// switch covers a value outside the listed metrics.
std::string_view metric_display_name(VectorMetric metric) {
  switch (metric) {
    case VectorMetric::Cosine:
      return "cosine_similarity";
    case VectorMetric::Dot:
      return "dot_product";
    case VectorMetric::Euclidean:
      return "euclidean_distance";
  }
  return "cosine_similarity";
}

// Declares the property if needed and turns flags on, but does not turn one off: false leaves the
// current value. For a property already declared the given type is ignored. The name is validated
// before labels is touched, so a rejected name adds no empty label.
StorageResult<void> set_property_flags(Schema& schema, const std::string& label,
                                       const std::string& property, DataType type, bool unique,
                                       bool indexed) {
  if (auto ok = validate_property_name(property); !ok)
    return std::unexpected(StorageError(ok.error()));
  LabelDef& def = schema.labels[label];
  // The lookup above creates a missing label with an empty name, which is filled in here.
  if (def.name.empty()) def.name = label;
  for (PropertyDef& p : def.properties) {
    if (p.name != property) continue;
    p.unique = p.unique || unique;
    p.indexed = p.indexed || indexed;
    return {};
  }
  def.properties.push_back(PropertyDef{property, type, true, unique, indexed});
  return {};
}

// Gathers entries from the several places where the manifest keeps indexes or constraints, sorts
// them, and turns them into rows. Unique properties appear in both listings, since the index
// listing shows them as RANGE entries.
QueryOutcome show_rows(const Manifest& manifest, bool indexes) {
  const Schema& schema = manifest.schema;
  std::vector<ShowEntry> entries;
  if (indexes) {
    for (const auto& [label, def] : schema.labels) {
      for (const PropertyDef& p : def.properties) {
        // Unique is tested first, so a property that is both unique and indexed gives one entry
        // from this loop, under its constraint's name if a record exists.
        if (p.unique) {
          const Constraint* c = single_constraint(schema, label, p.name);
          entries.push_back(
              {c ? c->name : default_unique_name(label, p.name), "RANGE", label, {p.name}});
        } else if (p.indexed) {
          // The flag stores no name, so one is derived: label Person and property age give
          // index_Person_age.
          entries.push_back({fill("index_{}_{}", {label, p.name}), "RANGE", label, {p.name}});
        }
      }
    }
    for (const IndexDef& i : schema.indexes)
      entries.push_back({i.name, "RANGE", i.label, i.properties});
    for (const VectorIndexDescriptor& v : manifest.vector_indexes)
      entries.push_back({v.name, "VECTOR", v.label, {v.property}});
    for (const TextIndexDescriptor& t : manifest.text_indexes)
      entries.push_back({t.name, "FULLTEXT", t.label, t.properties});
  } else {
    for (const Constraint& c : schema.constraints)
      entries.push_back({c.name, "UNIQUENESS", c.label, c.properties});
    // Adds unique properties that have no record. Those with a record were listed by the loop
    // above and would otherwise appear twice.
    for (const auto& [label, def] : schema.labels)
      for (const PropertyDef& p : def.properties)
        if (p.unique && !single_constraint(schema, label, p.name))
          entries.push_back({default_unique_name(label, p.name), "UNIQUENESS", label, {p.name}});
  }
  // Makes the order depend on the entries' content rather than on where they were gathered. It has
  // to run before the loop below, which moves the strings out.
  std::stable_sort(entries.begin(), entries.end(), [](const ShowEntry& a, const ShowEntry& b) {
    return std::tie(a.name, a.type, a.label, a.properties) <
           std::tie(b.name, b.type, b.label, b.properties);
  });
  QueryOutcome out;
  // Set even when there are no entries, so an empty listing still has its columns. The names must
  // match the row keys below.
  out.columns = {"name", "type", "entityType", "labelsOrTypes", "properties"};
  for (ShowEntry& e : entries) {
    RuntimeValue::List props;
    for (std::string& p : e.properties) props.push_back(RuntimeValue::string(std::move(p)));
    Row row;
    row.insert_or_assign("name", RuntimeValue::string(std::move(e.name)));
    row.insert_or_assign("type", RuntimeValue::string(std::string(e.type)));
    row.insert_or_assign("entityType", RuntimeValue::string("NODE"));
    row.insert_or_assign("labelsOrTypes",
                         RuntimeValue::list({RuntimeValue::string(std::move(e.label))}));
    row.insert_or_assign("properties", RuntimeValue::list(std::move(props)));
    out.rows.push_back(std::move(row));
  }
  return out;
}

// The entry point, called by execute_cypher for a statement made of one schema command. Handler
// errors are passed back unchanged.
StorageResult<QueryOutcome> run_schema_command(WriterSession& session, const Clause& clause) {
  switch (clause.tag()) {
    case ClauseTag::CreateIndex: {
      const auto& c = clause.as<CreateIndexClause>();
      std::vector<std::string> props = names_of(c.properties);
      // One property becomes a flag on its definition, while several become a named entry in
      // schema.indexes, hence the two handlers.
      if (props.size() == 1)
        return create_property_index(session, c.label.name, props[0], c.if_not_exists);
      std::optional<std::string> name;
      if (c.name) name = c.name->name;
      return create_composite_index(session, name, c.label.name, props, c.if_not_exists);
    }
    case ClauseTag::CreateConstraint: {
      const auto& c = clause.as<CreateConstraintClause>();
      std::optional<std::string> name;
      if (c.name) name = c.name->name;
      return create_unique_constraint(session, name, c.label.name, names_of(c.properties),
                                      c.if_not_exists);
    }
    case ClauseTag::CreateVectorIndex:
      return create_vector_index(session, clause.as<CreateVectorIndexClause>());
    case ClauseTag::CreateFulltextIndex:
      return create_text_index(session, clause.as<CreateFulltextIndexClause>());
    case ClauseTag::DropVectorIndex: {
      const auto& c = clause.as<DropVectorIndexClause>();
      return drop_search_index(session, c.name.name, c.if_exists, true);
    }
    case ClauseTag::DropIndex: {
      const auto& c = clause.as<DropIndexClause>();
      return drop_search_index(session, c.name.name, c.if_exists, false);
    }
    case ClauseTag::Show: {
      // The committed state's schema and descriptors.
      auto snapshot = session.snapshot();
      return show_rows(snapshot->manifest(), clause.as<ShowClause>().indexes);
    }
    // execute_cypher tests is_schema_command before calling, so arriving here means that test and
    // this switch disagree.
    default:
      return std::unexpected(StorageError::invariant("not a schema command"));
  }
}

}  // namespace tavrin::py
