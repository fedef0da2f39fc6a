#include "storage/ingest/commit_deltas.h"

#include <algorithm>
#include <iterator>

#include "core/text_format.h"
#include "core/worker_pool.h"
#include "core/write_record.h"
#include "storage/ingest/session_node_reads.h"
#include "storage/read/equality_key.h"

namespace tavrin {
namespace {

using LabelSet = std::optional<std::set<std::string>>;

LabelSet label_set(const NodeViewPtr& node) {
  if (!node) return std::nullopt;
  return std::set<std::string>(node->labels.begin(), node->labels.end());
}

// The label names of a node write (nullopt for a tombstone): those its
// value carries, else read from its record without decoding its properties.
StorageResult<LabelSet> labels_of_value(const NodeId& id, const StagedNodeWrite& value,
                                        const LabelDict& labels) {
  if (value.tombstone) return LabelSet();
  std::vector<uint32_t> ids;
  if (value.label_hint == kNoLabels) {
  } else if (value.label_hint != kLabelsUnread) {
    ids.push_back(value.label_hint);
  } else {
    TRY_ASSIGN(ids, NodeWriteRecord::deserialize_labels(value.record));
  }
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

// A memtable value as the deltas read it.
StagedNodeWrite node_write(const NodeId& id, const WriteValue& v) {
  return StagedNodeWrite{id, v.is_tombstone(), v.label_hint(),
                         v.is_tombstone() ? std::string_view() : v.record().view()};
}

}  // namespace

StagedNodeWrites staged_node_writes(const StagedBatch& batch) { return batch.node_writes(); }

StagedNodeWrites staged_node_writes(const Memtable& overlay) {
  StagedNodeWrites out;
  for (const auto& [key, entry] : overlay) {
    if (!key.is_node()) break;
    out.push_back(node_write(key.node_id(), entry.value));
  }
  return out;
}

namespace {

bool has_node_ssts(const ManifestView& manifest) {
  const auto& ssts = manifest.manifest().ssts;
  return std::any_of(ssts.begin(), ssts.end(),
                     [](const auto& sst) { return sst.kind == SstKind::Nodes; });
}

}  // namespace

namespace {

// The memtable entry of each staged node (null where it has none), found by
// walking the table alongside the staged nodes, both in key order: short
// gaps are stepped over, long ones sought, so a batch as large as the table
// reads it in order instead of looking every node up from the root.
std::vector<const MemEntry*> committed_entries(const Memtable& table,
                                               std::span<const StagedNodeWrite> staged) {
  constexpr int kMaxSteps = 16;
  std::vector<const MemEntry*> out(staged.size(), nullptr);
  if (table.empty() || staged.empty()) return out;
  Memtable::Iterator it = table.seek(MemKey::node(staged[0].id));
  for (size_t i = 0; i < staged.size(); ++i) {
    const MemKey key = MemKey::node(staged[i].id);
    int steps = 0;
    while (it != table.end() && it->first < key) {
      if (++steps > kMaxSteps) {
        it = table.seek(key);
        break;
      }
      ++it;
    }
    if (it == table.end()) break;
    if (it->first == key) out[i] = &it->second;
  }
  return out;
}

// A node's labels as one number, when its value's hint tells them: kAbsent
// (no live node), kNoLabels, or the one label id; kLabelsUnread when only
// its record can tell.
constexpr uint32_t kAbsent = 0xFFFFFFFD;

uint32_t label_code(const WriteValue* value) {
  if (!value || value->is_tombstone()) return kAbsent;
  return value->label_hint();
}
uint32_t label_code(const StagedNodeWrite& w) { return w.tombstone ? kAbsent : w.label_hint; }

// The label set a known code stands for (nullopt for kAbsent).
LabelSet labels_of_code(uint32_t code, const LabelDict& labels) {
  if (code == kAbsent) return std::nullopt;
  std::set<std::string> names;
  if (code != kNoLabels) names.emplace(*labels.name_of(code));
  return names;
}

}  // namespace

namespace {

// Changes whose both sides the values' hints tell, counted per (before,
// after) pair rather than listed: a bulk load makes millions of the same
// change. A bulk load repeats one pair row after row: the last pair seen is
// checked once and counted apart, and reaches the map when another comes.
class HintedChanges {
 public:
  explicit HintedChanges(const LabelDict& labels) : labels_(&labels) {}

  // False when a code names a label outside the dictionary.
  bool count(uint32_t before, uint32_t after) {
    const std::pair<uint32_t, uint32_t> pair{before, after};
    if (!last_checked_ || pair != last_) {
      for (uint32_t code : {before, after}) {
        if (code != kAbsent && code != kNoLabels && !labels_->name_of(code)) return false;
      }
      settle_last();
      last_ = pair;
      last_checked_ = true;
    }
    if (before != after) ++last_count_;
    return true;
  }
  // The counts so far, added into `into`.
  void add_to(std::map<std::pair<uint32_t, uint32_t>, uint64_t>& into) {
    settle_last();
    for (const auto& [pair, n] : counted_) into[pair] += n;
    counted_.clear();
  }

 private:
  void settle_last() {
    if (last_count_ != 0) counted_[last_] += last_count_;
    last_count_ = 0;
  }
  const LabelDict* labels_;
  std::map<std::pair<uint32_t, uint32_t>, uint64_t> counted_;
  std::pair<uint32_t, uint32_t> last_{kAbsent, kAbsent};
  bool last_checked_ = false;
  uint64_t last_count_ = 0;
};

// What one run of the staged nodes (in key order) tells: changes counted,
// and changes listed in key order. With node SSTs below the memtable, the
// nodes the memtable lacks wait for one lookup of the whole batch: the run
// keeps their places among the staged (`unseen`) and its listed changes
// beside their places (`held`), and merges the two once the lookup is in.
struct RunSide {
  explicit RunSide(const LabelDict& labels) : counted(labels) {}
  HintedChanges counted;
  std::vector<NodeLabelChange> listed;
  std::vector<std::pair<size_t, NodeLabelChange>> held;
  std::vector<size_t> unseen;
  bool failed = false;
};

// Enters the change of a staged node the memtable lacks; `was` is its
// committed view below (null: the node is new). A new node whose value
// tells its labels is counted. False when its labels cannot be read.
bool enter_unseen(const StagedNodeWrite& w, const NodeViewPtr& was, const LabelDict& labels,
                  RunSide& out) {
  const uint32_t after_code = label_code(w);
  if (!was && after_code != kLabelsUnread) return out.counted.count(kAbsent, after_code);
  auto after = labels_of_value(w.id, w, labels);
  if (!after) return false;
  out.listed.push_back(NodeLabelChange{label_set(was), std::move(*after)});
  return true;
}

// The staged nodes [first, end) against the memtable. Without anything
// `below` it, a node the memtable lacks is new and entered at once.
void memtable_side(const CommitDeltaInputs& in, size_t first, size_t end, bool below,
                   RunSide& out) {
  const std::span<const StagedNodeWrite> run = in.staged.subspan(first, end - first);
  const std::vector<const MemEntry*> committed_of = committed_entries(in.memtable, run);
  const NodeViewPtr none;
  for (size_t k = 0; k < run.size(); ++k) {
    const StagedNodeWrite& w = run[k];
    const MemEntry* committed = committed_of[k];
    if (!committed) {
      if (below)
        out.unseen.push_back(first + k);
      else if (!enter_unseen(w, none, in.labels, out))
        return void(out.failed = true);
      continue;
    }
    const uint32_t before_code = label_code(&committed->value);
    const uint32_t after_code = label_code(w);
    if (before_code != kLabelsUnread && after_code != kLabelsUnread) {
      if (!out.counted.count(before_code, after_code)) return void(out.failed = true);
      continue;
    }
    auto after = labels_of_value(w.id, w, in.labels);
    if (!after) return void(out.failed = true);
    auto before = labels_of_value(w.id, node_write(w.id, committed->value), in.labels);
    if (!before) return void(out.failed = true);
    NodeLabelChange change{std::move(*before), std::move(*after)};
    if (below)
      out.held.emplace_back(first + k, std::move(change));
    else
      out.listed.push_back(std::move(change));
  }
}

// Merges a run's held changes with those of its unseen nodes, whose
// committed views are `was` (one per unseen node, in order), into `listed`.
void merge_below(const CommitDeltaInputs& in, std::span<const NodeViewPtr> was, RunSide& out) {
  out.listed.reserve(out.held.size() + out.unseen.size());
  size_t next_held = 0;
  for (size_t u = 0; u < out.unseen.size(); ++u) {
    for (; next_held < out.held.size() && out.held[next_held].first < out.unseen[u]; ++next_held)
      out.listed.push_back(std::move(out.held[next_held].second));
    if (!enter_unseen(in.staged[out.unseen[u]], was[u], in.labels, out))
      return void(out.failed = true);
  }
  for (; next_held < out.held.size(); ++next_held)
    out.listed.push_back(std::move(out.held[next_held].second));
  std::vector<std::pair<size_t, NodeLabelChange>>().swap(out.held);
  std::vector<size_t>().swap(out.unseen);
}

}  // namespace

std::optional<std::vector<NodeLabelChange>> commit_label_changes(const CommitDeltaInputs& in,
                                                                 const EngineState& engine,
                                                                 size_t piece) {
  auto counts = engine.current_counts(engine.cache_version());
  if (!counts || !counts->get(std::nullopt)) return std::nullopt;

  // Changes both of whose sides the hints tell are counted (HintedChanges);
  // the others are listed in key order. A large batch is read in runs on the
  // pool, each run counting and listing its own nodes; the lists are joined
  // in run order and the counts summed. With node SSTs below the memtable,
  // the nodes it lacks are looked up in one call between two passes.
  piece = std::max<size_t>(piece, 1);
  const size_t runs = std::max<size_t>(1, (in.staged.size() + piece - 1) / piece);
  const bool below = has_node_ssts(in.manifest);
  std::vector<RunSide> sides(runs, RunSide(in.labels));
  auto any_failed = [&] {
    return std::any_of(sides.begin(), sides.end(), [](const RunSide& s) { return s.failed; });
  };
  parallel_for(runs, [&](size_t r) {
    memtable_side(in, std::min(in.staged.size(), r * piece),
                  std::min(in.staged.size(), (r + 1) * piece), below, sides[r]);
  });
  if (any_failed()) return std::nullopt;

  if (below) {
    // The committed state below the memtable: the SST layer.
    std::vector<size_t> unseen_from(runs + 1, 0);  // where each run's unseen nodes start
    for (size_t r = 0; r < runs; ++r) unseen_from[r + 1] = unseen_from[r] + sides[r].unseen.size();
    std::vector<NodeViewPtr> before;
    if (unseen_from[runs] != 0) {
      std::vector<NodeId> ids;
      ids.reserve(unseen_from[runs]);
      for (const RunSide& side : sides)
        for (size_t i : side.unseen) ids.push_back(in.staged[i].id);
      SessionNodeReads committed(in.memtable, nullptr, in.labels, in.manifest, in.sst);
      auto found = committed.batch_lookup_nodes(ids);
      if (!found) return std::nullopt;
      before = std::move(*found);
    }
    parallel_for(runs, [&](size_t r) {
      const std::span<const NodeViewPtr> was(before);
      merge_below(in, was.subspan(unseen_from[r], sides[r].unseen.size()), sides[r]);
    });
    if (any_failed()) return std::nullopt;
  }

  std::map<std::pair<uint32_t, uint32_t>, uint64_t> counted;
  size_t listed = 0;
  for (const RunSide& side : sides) listed += side.listed.size();
  std::vector<NodeLabelChange> changes;
  changes.reserve(listed);
  for (RunSide& side : sides) {
    std::move(side.listed.begin(), side.listed.end(), std::back_inserter(changes));
    std::vector<NodeLabelChange>().swap(side.listed);
    side.counted.add_to(counted);
  }
  for (const auto& [codes, nodes] : counted) {
    changes.push_back(NodeLabelChange{labels_of_code(codes.first, in.labels),
                                      labels_of_code(codes.second, in.labels), nodes});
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

  const std::vector<const MemEntry*> committed_of = committed_entries(in.memtable, in.staged);
  for (size_t i = 0; i < in.staged.size(); ++i) {
    const StagedNodeWrite& w = in.staged[i];
    const NodeId& id = w.id;
    auto before =
        property_keys_of_record(upsert_record(committed_of[i]), id, in.labels, properties);
    if (!before) return std::nullopt;
    std::optional<std::string_view> record;
    if (!w.tombstone) record = w.record;
    auto after = property_keys_of_record(record, id, in.labels, properties);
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
