#include "storage/ingest/commit_deltas.h"

#include "core/text_format.h"
#include "core/write_record.h"
#include "storage/ingest/session_node_reads.h"
#include "storage/read/equality_key.h"

namespace tavrin {
namespace {

using LabelSet = std::optional<std::set<std::string>>;

LabelSet label_set(const std::optional<NodeView>& node) {
  if (!node) return std::nullopt;
  return std::set<std::string>(node->labels.begin(), node->labels.end());
}

// The label names of a node write (nullopt for a tombstone), read without
// decoding its properties.
StorageResult<LabelSet> labels_of_entry(const NodeId& id, const MemEntry& entry,
                                        const LabelDict& labels) {
  if (entry.value.is_tombstone()) return LabelSet();
  TRY_ASSIGN(std::vector<uint32_t> ids,
             NodeWriteRecord::deserialize_labels(entry.value.record().view()));
  std::set<std::string> names;
  for (uint32_t l : ids) {
    auto name = labels.name_of(l);
    if (!name) {
      return std::unexpected(
          StorageError::invariant(fill(kStagedUnknownLabel, {id.to_string(), dec(l)})));
    }
    names.emplace(*name);
  }
  return LabelSet(std::move(names));
}

std::optional<std::string_view> upsert_record(const MemEntry* entry) {
  if (!entry || entry->value.is_tombstone()) return std::nullopt;
  return entry->value.record().view();
}

std::optional<std::string> key_for(const RecordPropertyKeys& record, const std::string& label,
                                   const std::string& property) {
  if (!label.empty() && !record.labels.contains(label)) return std::nullopt;
  auto it = record.keys.find(property);
  if (it == record.keys.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<std::vector<NodeLabelChange>> commit_label_changes(const CommitDeltaInputs& in,
                                                                 const EngineState& engine) {
  auto counts = engine.current_counts(engine.cache_version());
  if (!counts || !counts->get(std::nullopt)) return std::nullopt;

  std::vector<NodeLabelChange> changes;
  // Nodes the memtable does not hold, and where their changes stand.
  std::vector<NodeId> unseen;
  std::vector<size_t> unseen_at;
  for (const auto& [key, entry] : in.staged) {
    if (!key.is_node()) break;  // node keys sort first
    auto after = labels_of_entry(key.node_id(), entry, in.labels);
    if (!after) return std::nullopt;
    NodeLabelChange change{std::nullopt, std::move(*after)};
    if (const MemEntry* committed = in.memtable.lookup(key)) {
      auto before = labels_of_entry(key.node_id(), *committed, in.labels);
      if (!before) return std::nullopt;
      change.old_labels = std::move(*before);
    } else {
      unseen.push_back(key.node_id());
      unseen_at.push_back(changes.size());
    }
    changes.push_back(std::move(change));
  }
  if (!unseen.empty()) {
    // The committed state below the memtable: the SST layer.
    SessionNodeReads committed(in.memtable, nullptr, in.labels, in.manifest, in.sst);
    auto before = committed.batch_lookup_nodes(unseen);
    if (!before) return std::nullopt;
    for (size_t i = 0; i < unseen.size(); ++i)
      changes[unseen_at[i]].old_labels = label_set((*before)[i]);
  }
  return changes;
}

std::optional<PropertyDelta> commit_property_delta(const CommitDeltaInputs& in,
                                                   const EngineState& engine) {
  PropertyDelta delta;
  for (const auto& [pair, index] : engine.memtable_property_index()->copy())
    delta.tracked.insert(pair);
  if (delta.tracked.empty()) return std::nullopt;

  std::set<std::string> properties;
  std::map<std::string, std::vector<std::string>> labels_of;  // property -> tracked labels
  for (const LabelProperty& pair : delta.tracked) {
    properties.insert(pair.property);
    labels_of[pair.property].push_back(pair.label);
  }

  for (const auto& [key, entry] : in.staged) {
    if (!key.is_node()) break;
    const NodeId& id = key.node_id();
    auto before =
        property_keys_of_record(upsert_record(in.memtable.lookup(key)), id, in.labels, properties);
    if (!before) return std::nullopt;
    auto after = property_keys_of_record(upsert_record(&entry), id, in.labels, properties);
    if (!after) return std::nullopt;
    std::set<std::string> touched;
    for (const auto& [name, k] : before->keys) touched.insert(name);
    for (const auto& [name, k] : after->keys) touched.insert(name);
    for (const std::string& property : touched) {
      for (const std::string& label : labels_of[property]) {
        auto old_key = key_for(*before, label, property);
        auto new_key = key_for(*after, label, property);
        if (old_key == new_key) continue;
        delta.changes[LabelProperty{label, property}].push_back(
            PropertyChange{std::move(old_key), id, std::move(new_key)});
      }
    }
  }
  return delta;
}

StorageResult<RecordPropertyKeys> property_keys_of_record(
    std::optional<std::string_view> record, const NodeId& node, const LabelDict& labels,
    const std::set<std::string>& tracked_properties) {
  RecordPropertyKeys out;
  if (!record) return out;
  TRY_ASSIGN(NodeWriteRecord decoded, NodeWriteRecord::deserialize(*record));
  for (uint32_t id : decoded.labels) {
    auto name = labels.name_of(id);
    if (!name) {
      return std::unexpected(
          StorageError::invariant(fill(kDeltaUnknownLabel, {node.to_string(), dec(uint64_t{id})})));
    }
    out.labels.emplace(*name);
  }
  for (const auto& [name, value] : decoded.properties) {
    if (!tracked_properties.contains(name)) continue;
    if (auto key = equality_key(value)) out.keys.emplace(name, std::move(*key));
  }
  return out;
}

}  // namespace tavrin
