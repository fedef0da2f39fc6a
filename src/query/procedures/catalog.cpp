/*
 * Answers the introspection calls of namespaces db and db.schema from a storage snapshot.
 * catalog_procedure settles arguments and name first, then picks the data source by the first
 * result column and hands raw rows to project_procedure_yield. Three procedures yield a single
 * column of names; the visualization yields a graph whose relationships point at nodes purely
 * because both sides derive ids through label_node_id. For an edge type the schema does not
 * declare, endpoint labels are inferred from one sample edge, looked for in the memtable first and
 * in the forward SSTs after that.
 */
#include "query/procedures/catalog.h"

#include <map>
#include <unordered_map>

#include "core/text_format.h"
#include "core/write_record.h"
#include "query/procedures/dispatch.h"
#include "storage/query_limits.h"
#include "storage/read/catalog_reads.h"
#include "storage/read/snapshot.h"
#include "storage/sst/edges/reader.h"

namespace tavrin {

// An empty result doubles as the test for an unknown name, here and in procedure_columns.
// catalog_procedure also branches on the first column, so renaming a column means changing that
// branch too. The views point at string literals and stay valid after the return.
std::vector<std::string_view> catalog_columns(std::string_view ns, std::string_view name) {
  if (ns == "db") {
    if (name == "labels") return {"label"};
    if (name == "relationshipTypes") return {"relationshipType"};
    if (name == "propertyKeys") return {"propertyKey"};
  } else if (ns == "db.schema" && name == "visualization") {
    return {"nodes", "relationships"};
  }
  return {};
}

NodeId label_node_id(std::string_view label) {
  constexpr uint64_t kPrime = 0x100000001b3ull;
  uint64_t h1 = 0xcbf29ce484222325ull;
  uint64_t h2 = 0x84222325cbf29ce4ull;
  // Reading bytes as unsigned keeps values above 0x7f from sign-extending, which would flip the
  // upper bits in both xors. Multiplication wraps modulo 2^64 by design of the hash.
  for (unsigned char b : label) {
    h1 = (h1 ^ b) * kPrime;
    // For 'A' (0x41) the shifted value is 0x820000, so the same byte disturbs other bits here than
    // in h1.
    h2 = (h2 ^ (uint64_t{b} << 17)) * kPrime;
  }
  return NodeId::from_halves(h2, h1);
}

std::vector<RuntimeValue> schema_visualization_nodes(const std::vector<std::string>& labels,
                                                     const Schema& schema) {
  std::vector<RuntimeValue> out;
  out.reserve(labels.size());
  for (const auto& label : labels) {
    RuntimeValue::List indexes, constraints;
    // A label can be in use without being declared in the schema; it then gets an empty index list
    // instead of being dropped.
    if (auto it = schema.labels.find(label); it != schema.labels.end()) {
      for (const auto& p : it->second.properties) {
        if (p.indexed) indexes.push_back(RuntimeValue::string(p.name));
      }
    }
    for (const auto& c : schema.constraints) {
      if (c.label == label) constraints.push_back(RuntimeValue::string(c.name));
    }
    NodeValue node;
    node.id = label_node_id(label);
    node.labels = {label};
    node.properties.insert_or_assign("name", RuntimeValue::string(label));
    node.properties.insert_or_assign("indexes", RuntimeValue::list(std::move(indexes)));
    node.properties.insert_or_assign("constraints", RuntimeValue::list(std::move(constraints)));
    out.push_back(RuntimeValue::node(std::move(node)));
  }
  return out;
}

namespace {

using Unexpected = std::unexpected<QueryError>;
Unexpected storage(StorageError e) { return Unexpected(QueryError::storage(std::move(e))); }

// Wraps each name in a row of one value, the shape project_procedure_yield expects for a
// single-column procedure.
std::vector<std::vector<RuntimeValue>> string_rows(std::vector<std::string> names) {
  std::vector<std::vector<RuntimeValue>> rows;
  rows.reserve(names.size());
  for (auto& n : names) rows.push_back({RuntimeValue::string(std::move(n))});
  return rows;
}

struct Sample {
  NodeId src, dst;
};

// The first live edge of the forward SSTs of `edge_type`, SST by SST.
StorageResult<std::optional<Sample>> sst_sample(const Snapshot& snap, std::string_view edge_type) {
  const SstGroup* group = snap.manifest_view().sst_group(SstKind::EdgesFwd, edge_type);
  if (!group) return std::optional<Sample>();
  for (SstPosition position : group->ssts) {
    const SstDescriptor& sst = snap.manifest().ssts[position];
    // An SST is read and decoded whole, but the return at the first live edge leaves the later
    // ones untouched. Only a type with no live edge in its group costs a read of the full group.
    TRY_ASSIGN(SharedBytes bytes, snap.read_sst_object(sst));
    TRY_ASSIGN(EdgeSst decoded, EdgeSst::decode(std::move(bytes)));
    TRY_ASSIGN(std::vector<EdgeRecord> edges, decoded.all_edges());
    for (const auto& e : edges) {
      // In a forward SST the key is the edge's source and the partner its destination.
      if (!e.tombstone) return std::optional<Sample>(Sample{NodeId(e.key), NodeId(e.partner)});
    }
  }
  return std::optional<Sample>();
}

// Two memtable passes gather node labels and sample edges before the relationship loop, which then
// needs storage reads only for what they did not supply. Any storage error or interrupt ends the
// call without partial rows.
QueryResult<std::vector<std::vector<RuntimeValue>>> visualization(const Snapshot& snap) {
  const Schema& schema = snap.manifest().schema;
  const std::vector<std::string> labels = snap.sorted_label_names();
  RuntimeValue nodes = RuntimeValue::list(schema_visualization_nodes(labels, schema));

  // The first label of every node upserted in the memtable.
  std::unordered_map<NodeId, std::string> first_label;
  const Memtable& mem = snap.memtable();
  uint64_t seen = 0;
  // Node entries precede edge entries in the memtable, so edges_begin() ends this pass and starts
  // the next one.
  for (auto it = mem.begin(), end = mem.edges_begin(); it != end; ++it) {
    // The counter runs on through both passes, so the check comes once per 4096 entries overall:
    // with 4000 nodes and 200 edges it fires once, at the 96th edge.
    if (++seen % 4096 == 0) TRY(check_query_interrupt());
    if (!it->second.value.is_upsert()) continue;
    auto record = NodeWriteRecord::deserialize(it->second.value.record().view());
    if (!record) return storage(StorageError(std::move(record).error()));
    // front() on an empty vector is undefined, so a node without labels has to be skipped before
    // the lookup.
    if (record->labels.empty()) continue;
    if (auto name = snap.label_dict().name_of(record->labels.front())) {
      first_label.emplace(it->first.node_id(), std::string(*name));
    }
  }
  // The first upserted edge of every undeclared type, in key order.
  std::map<std::string, Sample, std::less<>> samples;
  for (auto it = mem.edges_begin(), end = mem.end(); it != end; ++it) {
    if (++seen % 4096 == 0) TRY(check_query_interrupt());
    const MemKey& key = it->first;
    if (!it->second.value.is_upsert() || schema.edge_types.count(key.edge_type()) != 0) continue;
    // try_emplace leaves an existing entry alone, which is what makes the first edge of a type
    // win.
    samples.try_emplace(key.edge_type(), Sample{key.src(), key.dst()});
  }

  RuntimeValue::List relationships;
  for (const auto& type : edge_type_names(snap)) {
    std::optional<std::string> src_label, dst_label;
    if (auto declared = schema.edge_types.find(type); declared != schema.edge_types.end()) {
      src_label = declared->second.src_label;
      dst_label = declared->second.dst_label;
    } else {
      std::optional<Sample> sample;
      // A memtable sample spares the SST reads below.
      if (auto it = samples.find(type); it != samples.end()) {
        sample = it->second;
      } else {
        auto found = sst_sample(snap, type);
        if (!found) return storage(std::move(found).error());
        sample = *found;
      }
      // Without a live edge there are no endpoints to take labels from, so the type is left out of
      // the result.
      if (!sample) continue;
      auto src = snap.find_node_label(sample->src, &first_label);
      if (!src) return storage(std::move(src).error());
      // The lookup has two layers: the outer one carries a storage error and ends the call, the
      // inner one says that no label was found and drops just this relationship.
      if (!*src) continue;
      auto dst = snap.find_node_label(sample->dst, &first_label);
      if (!dst) return storage(std::move(dst).error());
      if (!*dst) continue;
      src_label = std::move(*src);
      dst_label = std::move(*dst);
    }
    RelValue rel;
    rel.edge_type = type;
    // These ids must come from the same function as those in schema_visualization_nodes, or the
    // relationships would not meet the nodes.
    rel.src = label_node_id(*src_label);
    rel.dst = label_node_id(*dst_label);
    relationships.push_back(RuntimeValue::rel(std::move(rel)));
  }
  std::vector<std::vector<RuntimeValue>> rows;
  rows.push_back({std::move(nodes), RuntimeValue::list(std::move(relationships))});
  return rows;
}

}  // namespace

// The namespace must be set, since it is dereferenced unchecked; route calls this only for "db"
// and "db.schema".
QueryResult<Rows> catalog_procedure(const ops::CallProcedure& op, SnapshotReads& reads) {
  const std::string& ns = *op.namespace_;
  const std::string full = ns + "." + op.name;
  if (!op.args.empty()) {
    return std::unexpected(procedure_error(fill(kCatalogTakesNoArguments, {full})));
  }
  const std::vector<std::string_view> columns = catalog_columns(ns, op.name);
  if (columns.empty()) {
    return std::unexpected(procedure_error(fill(kCatalogUnknownProcedure, {full})));
  }
  const std::string_view column = columns.front();
  // Asked for after the checks above, so a wrong name or a stray argument is reported as such even
  // when there is no storage behind the reads.
  TRY_ASSIGN(const Snapshot* snap, procedure_snapshot(reads, full));
  if (column == "nodes") {
    TRY_ASSIGN(auto rows, visualization(*snap));
    return project_procedure_yield(full, columns, std::move(rows), op.yields);
  }
  std::vector<std::string> names;
  if (column == "label") {
    names = snap->sorted_label_names();
  } else if (column == "relationshipType") {
    names = edge_type_names(*snap);
  } else {
    // What remains is propertyKeys, whose lookup can fail with a storage error, unlike the two
    // name lists above.
    auto keys = snap->property_keys();
    if (!keys) return storage(std::move(keys).error());
    names = std::move(*keys);
  }
  return project_procedure_yield(full, columns, string_rows(std::move(names)), op.yields);
}

}  // namespace tavrin
