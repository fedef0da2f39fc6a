/*
 * Answers node reads by combining the SST layer with the memtable and, in the label scan and the
 * id lookup, the staged overlay. The scan works from the oldest layer up, so later writes replace
 * earlier ones, while the id lookup takes the newest table entry and asks the SST reader only for
 * ids the tables lack. The property lookup starts from the SST answers and lets memtable nodes
 * compete for them. Table entries are decoded by node_view_of_entry, which turns a tombstone into
 * an empty optional, not an error.
 */
#include "storage/ingest/session_node_reads.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "core/text_format.h"
#include "core/write_record.h"

namespace tavrin {
namespace {

bool has_label(const NodeView& node, std::string_view label) {
  if (label.empty()) return true;
  return std::find(node.labels.begin(), node.labels.end(), label) != node.labels.end();
}

// Lays every node entry of `table` over `nodes`: a later layer's write of a
// node replaces what the earlier layers said, tombstones included.
StorageResult<void> lay_over(std::map<NodeId, std::optional<NodeView>>& nodes,
                             const Memtable& table, const LabelDict& labels) {
  for (const auto& [key, entry] : table) {
    if (!key.is_node()) break;  // node keys sort first
    TRY_ASSIGN(std::optional<NodeView> view, node_view_of_entry(key.node_id(), entry, labels));
    nodes.insert_or_assign(key.node_id(), std::move(view));
  }
  return {};
}

}  // namespace

StorageResult<std::optional<NodeView>> node_view_of_entry(const NodeId& id, const MemEntry& entry,
                                                          const LabelDict& labels) {
  // Success holding an empty optional, so callers can tell a deleted node from a record that fails
  // to decode.
  if (entry.value.is_tombstone()) return std::optional<NodeView>();
  TRY_ASSIGN(NodeWriteRecord record, NodeWriteRecord::deserialize(entry.value.record().view()));
  TRY_ASSIGN(NodeView view, node_view_from_record(id, entry.lsn, std::move(record), labels));
  return std::optional<NodeView>(std::move(view));
}

bool SessionNodeReads::manifest_has_node_ssts() const {
  const auto& ssts = manifest_.manifest().ssts;
  return std::any_of(ssts.begin(), ssts.end(),
                     [](const auto& sst) { return sst.kind == SstKind::Nodes; });
}

StorageResult<std::vector<NodeView>> SessionNodeReads::scan_label_with_staged(
    std::string_view label) {
  // The tables are laid over without looking at labels, and the filter runs last. If the SSTs hold
  // a node under A and the memtable rewrites it under B, a scan for A first stores the SST row,
  // then replaces it, then drops it; filtering the tables earlier would leave the stale row in the
  // result. The map also puts the result in id order.
  std::map<NodeId, std::optional<NodeView>> nodes;
  if (manifest_has_node_ssts()) {
    if (!sst_) return std::unexpected(StorageError::precondition(std::string(kNoSstNodeReads)));
    TRY_ASSIGN(std::vector<NodeView> stored, sst_->scan_label(manifest_, label));
    for (NodeView& n : stored) {
      NodeId id = n.id;
      nodes.insert_or_assign(id, std::move(n));
    }
  }
  TRY(lay_over(nodes, memtable_, labels_));
  if (staged_) TRY(lay_over(nodes, *staged_, labels_));
  std::vector<NodeView> out;
  for (auto& [id, node] : nodes) {
    if (node && has_label(*node, label)) out.push_back(std::move(*node));
  }
  return out;
}

StorageResult<std::vector<std::optional<NodeView>>>
SessionNodeReads::batch_lookup_nodes_by_property(std::string_view label, std::string_view property,
                                                 std::span<const std::string> values) {
  using Answers = std::vector<std::optional<NodeView>>;
  std::unordered_map<std::string, std::optional<NodeView>> answers;
  for (const std::string& v : values) answers.try_emplace(v);
  if (manifest_has_node_ssts() && !values.empty()) {
    if (!sst_) return std::unexpected(StorageError::precondition(std::string(kNoSstNodeReads)));
    TRY_ASSIGN(Answers stored, sst_->lookup_by_property(manifest_, label, property, values));
    // Answers pair with values by position; should the reader return fewer, the remaining values
    // simply start without an SST answer.
    size_t paired = std::min(values.size(), stored.size());
    for (size_t i = 0; i < paired; ++i) {
      // A memtable write of the node supersedes its SST row.
      if (stored[i] && !memtable_.lookup(MemKey::node(stored[i]->id)))
        answers.insert_or_assign(values[i], std::move(stored[i]));
    }
  }
  for (const auto& [key, entry] : memtable_) {
    if (!key.is_node()) break;
    // The SST row this tombstone deletes was already kept out of the answers above.
    if (entry.value.is_tombstone()) continue;
    TRY_ASSIGN(std::optional<NodeView> view, node_view_of_entry(key.node_id(), entry, labels_));
    if (!view || !has_label(*view, label)) continue;
    auto prop = view->properties.find(property);
    if (prop == view->properties.end() || prop->second.kind() != ValueKind::Str) continue;
    auto slot = answers.find(prop->second.as_str());
    if (slot == answers.end()) continue;
    std::optional<NodeView>& answer = slot->second;
    // The highest lsn wins, and on a tie the smaller id. Against an answer with lsn 5 and id 3, a
    // view with lsn 7 wins whatever its id, and one with lsn 5 wins only if its id is below 3.
    bool wins =
        !answer || answer->lsn < view->lsn || (answer->lsn == view->lsn && answer->id > view->id);
    if (wins) answer = std::move(view);
  }
  Answers out;
  out.reserve(values.size());
  // Copied, not moved, because a value may be asked for twice: for x, y, x the third answer must
  // equal the first.
  for (const std::string& v : values) out.push_back(answers[v]);
  return out;
}

StorageResult<std::vector<NodeViewPtr>> SessionNodeReads::batch_lookup_nodes(
    std::span<const NodeId> ids) {
  std::vector<NodeViewPtr> out(ids.size());
  std::vector<size_t> from_ssts;  // positions without a memtable or staged entry
  for (size_t i = 0; i < ids.size(); ++i) {
    MemKey key = MemKey::node(ids[i]);
    const MemEntry* entry =
        newer_entry(staged_ ? staged_->lookup(key) : nullptr, memtable_.lookup(key));
    if (entry) {
      TRY_ASSIGN(std::optional<NodeView> view, node_view_of_entry(ids[i], *entry, labels_));
      // A tombstone leaves the slot null and its position out of `from_ssts`; otherwise the
      // deleted node could come back from an older SST row.
      if (view) out[i] = std::make_shared<const NodeView>(std::move(*view));
    } else {
      from_ssts.push_back(i);
    }
  }
  if (from_ssts.empty() || !manifest_has_node_ssts()) return out;
  if (!sst_) return std::unexpected(StorageError::precondition(std::string(kNoSstNodeReads)));
  std::vector<NodeId> asked;
  asked.reserve(from_ssts.size());
  for (size_t i : from_ssts) asked.push_back(ids[i]);
  TRY_ASSIGN(std::vector<NodeViewPtr> stored, sst_->batch_lookup_nodes(manifest_, asked));
  // The answers are put back by position alone, so a differing count would give nodes to the wrong
  // ids or read past the end.
  if (stored.size() != asked.size()) {
    return std::unexpected(StorageError::invariant(
        fill(kSstAnswerCount, {dec(uint64_t{stored.size()}), dec(uint64_t{asked.size()})})));
  }
  for (size_t j = 0; j < from_ssts.size(); ++j) out[from_ssts[j]] = std::move(stored[j]);
  return out;
}

}  // namespace tavrin
