/*
 * Decides whether property values are free under a uniqueness rule, combining the claim tables of
 * a `UniqueIndex` with node reads. The single check probes the tables first and scans the label
 * only when they cannot decide. The batch check starts from a committed lookup, overlays the
 * staged node writes and records the answers in the index. Rollback resets batch and index
 * together, since both carry staged state.
 */
#include "storage/ingest/unique_check.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/text_format.h"
#include "core/write_record.h"

namespace tavrin {

StorageResult<std::optional<ClaimProbe>> check_unique_constraint(
    UniqueIndex& index, UniqueCheckReads& reads, std::string_view label,
    std::span<const UniquePair> pairs, std::optional<NodeId> asking, bool has_staged_node_writes) {
  // One table per constraint whatever order the caller lists its properties.
  std::vector<const UniquePair*> ordered;
  ordered.reserve(pairs.size());
  for (const UniquePair& p : pairs) ordered.push_back(&p);
  // Sorting pointers leaves the caller's span alone and keeps name and value paired: (b, 2), (a,
  // 1) gives names [a, b] and values [1, 2].
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const UniquePair* a, const UniquePair* b) { return a->first < b->first; });
  std::vector<std::string> names;
  std::vector<const Value*> values;
  names.reserve(ordered.size());
  values.reserve(ordered.size());
  for (const UniquePair* p : ordered) {
    names.push_back(p->first);
    values.push_back(p->second);
  }
  // Stands in for absent values, so that the key builder gets no null pointer.
  static const Value kNull;
  for (const Value*& v : values)
    if (!v) v = &kNull;
  std::optional<UniqueKey> key = unique_key_of_values(values);
  if (!key) return std::optional<ClaimProbe>();

  TRY_ASSIGN(std::optional<ClaimProbe> first, index.probe(label, names, *key, asking));
  if (first) return first;

  TRY_ASSIGN(std::vector<NodeView> nodes, reads.scan_label_with_staged(label));
  UniqueClaims table;
  table.complete = true;
  for (const NodeView& node : nodes) {
    // A node that makes no key claims nothing, so leaving it out keeps the table complete.
    if (auto k = unique_key_of_properties(node.properties, names))
      table.claim_key(node.id, std::move(*k));
  }
  TRY(index.install_complete(label, names, std::move(table), has_staged_node_writes));
  return index.probe(label, names, *key, asking);
}

StorageResult<std::vector<std::optional<NodeView>>> check_unique_constraints_batch(
    UniqueIndex& index, UniqueCheckReads& reads, const StagedBatch& staged, const LabelDict& labels,
    std::string_view label, std::string_view property, std::span<const std::string> values) {
  using Answers = std::vector<std::optional<NodeView>>;
  if (values.empty()) return Answers();
  TRY_ASSIGN(Answers result, reads.batch_lookup_nodes_by_property(label, property, values));

  if (staged.has_node_writes()) {
    std::unordered_map<std::string, std::optional<NodeView>> answers;
    std::unordered_map<NodeId, std::string> hits;
    size_t paired = std::min(values.size(), result.size());
    for (size_t i = 0; i < paired; ++i) {
      answers.insert_or_assign(values[i], result[i]);
      if (result[i]) hits.insert_or_assign(result[i]->id, values[i]);
    }
    // Values beyond the lookup's answers start unanswered; `try_emplace` keeps the answer an
    // earlier duplicate already has.
    for (size_t i = paired; i < values.size(); ++i) answers.try_emplace(values[i]);
    std::optional<uint32_t> label_id = labels.id_of(label);

    for (const auto& [key, entry] : staged.overlay()) {
      if (!key.is_node()) break;  // node keys sort first
      const NodeId& id = key.node_id();
      // The staged write supersedes what the committed data said about it.
      if (auto h = hits.find(id); h != hits.end()) {
        std::optional<NodeView>& answer = answers[h->second];
        // The id is compared because a staged node visited earlier may have taken this answer
        // over, and must not be cleared here.
        if (answer && answer->id == id) answer.reset();
      }
      if (entry.value.is_tombstone()) continue;
      TRY_ASSIGN(NodeWriteRecord record, NodeWriteRecord::deserialize(entry.value.record().view()));
      // An empty label matches every node. A label missing from the dictionary matches none, and
      // testing that first guards the dereference.
      if (!label.empty() && (!label_id || std::find(record.labels.begin(), record.labels.end(),
                                                    *label_id) == record.labels.end()))
        continue;
      auto prop = record.properties.find(property);
      if (prop == record.properties.end() || prop->second.kind() != ValueKind::Str) continue;
      auto slot = answers.find(prop->second.as_str());
      if (slot == answers.end()) continue;  // not a requested value
      std::optional<NodeView>& answer = slot->second;
      // The higher LSN wins: 7 replaces 5. At equal LSNs the smaller id wins, so visiting order
      // does not matter.
      bool wins =
          !answer || answer->lsn < entry.lsn || (answer->lsn == entry.lsn && answer->id > id);
      if (!wins) continue;
      TRY_ASSIGN(answer, node_view_from_record(id, entry.lsn, std::move(record), labels));
    }
    result.clear();
    result.reserve(values.size());
    // Copied, not moved, because a value requested twice needs its answer twice.
    for (const std::string& v : values) result.push_back(answers[v]);
  }

  std::vector<std::pair<std::string, std::optional<NodeId>>> recorded;
  size_t paired = std::min(values.size(), result.size());
  recorded.reserve(paired);
  for (size_t i = 0; i < paired; ++i)
    recorded.emplace_back(values[i],
                          result[i] ? std::optional<NodeId>(result[i]->id) : std::nullopt);
  TRY(index.record_lookup_answers(label, property, recorded, staged.has_node_writes()));
  return result;
}

StorageResult<void> rollback_staged(StagedBatch& staged, UniqueIndex& index) {
  // Runs before the index rollback, whose error would otherwise leave the batch staged.
  staged.clear();
  return index.rollback();
}

}  // namespace tavrin
