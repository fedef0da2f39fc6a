// Snapshot::memtable_scan_label_nodes and Snapshot::property_keys (declared
// in snapshot.h): reads of the memtable and the staged batch alone (and, for
// the property names, of the manifest's statistics); no object is read.
#include <algorithm>
#include <map>
#include <set>

#include "core/write_record.h"
#include "storage/read/snapshot.h"
#include "storage/sst/nodes/node_sst_schema.h"

namespace tavrin {

namespace {

// Calls `f(id, entry)` for the winning entry of every node written since
// the last flush: the staged entry over the committed one unless it is
// older (the rule of memtable_lookup).
template <class F>
StorageResult<void> for_each_memory_node(const Snapshot& snap, F&& f) {
  const Memtable& mem = snap.memtable();
  const Memtable* staged = snap.staged();
  for (auto it = mem.begin(), end = mem.edges_begin(); it != end; ++it) {
    const MemEntry* s = staged ? staged->lookup(it->first) : nullptr;
    TRY(f(it->first.node_id(), *newer_entry(s, &it->second)));
  }
  if (staged) {
    for (auto it = staged->begin(), end = staged->edges_begin(); it != end; ++it) {
      if (mem.lookup(it->first)) continue;
      TRY(f(it->first.node_id(), it->second));
    }
  }
  return {};
}

}  // namespace

StorageResult<std::vector<Snapshot::VectorEntry>> Snapshot::memtable_scan_label_nodes(
    std::string_view label, std::string_view property) const {
  std::map<NodeId, std::optional<std::vector<float>>> found;
  const auto label_id = labels_.id_of(label);
  TRY(for_each_memory_node(*this, [&](const NodeId& id, const MemEntry& e) -> StorageResult<void> {
    std::optional<std::vector<float>> vector;
    if (e.value.is_upsert()) {
      TRY_ASSIGN(NodeWriteRecord r, NodeWriteRecord::deserialize(e.value.record().view()));
      const bool labelled =
          label_id && std::find(r.labels.begin(), r.labels.end(), *label_id) != r.labels.end();
      if (labelled) {
        if (auto it = r.properties.find(property); it != r.properties.end()) {
          const Value& v = it->second;
          if (v.kind() == ValueKind::Vec) {
            vector = v.as_vec();
          } else if (v.kind() == ValueKind::VecI8) {
            const VecI8& q = v.as_vec_i8();
            std::vector<float> out(q.codes.size());
            for (size_t i = 0; i < q.codes.size(); ++i)
              out[i] = static_cast<float>(q.codes[i]) * q.scale;
            vector = std::move(out);
          }
        }
      }
    }
    found[id] = std::move(vector);
    return {};
  }));
  std::vector<VectorEntry> out;
  out.reserve(found.size());
  for (auto& [id, v] : found) out.push_back(VectorEntry{id, std::move(v)});
  return out;
}

StorageResult<std::vector<std::string>> Snapshot::property_keys() const {
  std::set<std::string, std::less<>> names;
  for (const auto& [name, def] : manifest().schema.labels) {
    std::set<std::string, std::less<>> catalog;
    for (const auto& p : def.properties) catalog.insert(p.name);
    for (const auto& sst : manifest().ssts) {
      if (sst.kind != SstKind::Nodes || sst.scope != name) continue;
      for (const auto& stat : sst.property_stats) {
        std::string_view n = stat.name;
        if (n.starts_with(kPropertyColumnPrefix)) n.remove_prefix(kPropertyColumnPrefix.size());
        if (catalog.count(n) != 0 || (!stat.min && !stat.max)) continue;
        catalog.insert(std::string(n));
      }
    }
    names.insert(catalog.begin(), catalog.end());
  }
  // Every upsert of both tables names properties the namespace has seen.
  for (const Memtable* table : {memtable_.get(), staged_.get()}) {
    if (!table) continue;
    for (auto it = table->begin(), end = table->edges_begin(); it != end; ++it) {
      if (it->second.value.is_tombstone()) continue;
      TRY_ASSIGN(NodeWriteRecord r, NodeWriteRecord::deserialize(it->second.value.record().view()));
      for (auto& [k, v] : r.properties) names.insert(k);
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace tavrin
