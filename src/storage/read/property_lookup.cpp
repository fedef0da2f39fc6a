// Snapshot reads by property value: single, multi, batched and any-label
// lookups (declared in snapshot.h). Sources, cheapest first: the writer's
// transactional property map (a snapshot with staged node writes uses only
// that), a property map cached per cache version after a scan, the memtable
// property index with the SSTs' side files, and a label scan. Every
// candidate is re-read in one batched lookup before it is answered.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "core/profile.h"
#include "storage/read/equality_key.h"
#include "storage/read/index_selection.h"
#include "storage/read/indexed_id_sets.h"
#include "storage/read/memtable_property_index.h"
#include "storage/read/property_probe.h"
#include "storage/read/transactional_maps.h"
#include "storage/read/value_match.h"

namespace tavrin {
namespace {

// Distinct request strings, ascending, each with its candidate ids.
using Groups = std::map<std::string, std::set<NodeId>, std::less<>>;

Groups groups_of(std::span<const std::string> values) {
  Groups g;
  for (const auto& v : values) g.try_emplace(v);
  return g;
}

// The one rule that chooses among several holders of a value: the highest
// LSN of the winning write, then the smaller id. Every path (side files,
// cached maps, scans) uses it, so an answer never depends on which call
// filled a cache.
bool beats(const NodeView& a, const NodeView& b) {
  return a.lsn > b.lsn || (a.lsn == b.lsn && a.id < b.id);
}

void offer(std::optional<NodeView>& best, const NodeView& v) {
  if (!best || beats(v, *best)) best = v;
}

std::optional<std::string_view> scope_of(std::string_view label) {
  if (label.empty()) return std::nullopt;
  return label;
}

struct GatherMode {
  bool filter_label = true;        // skip SSTs that cannot hold the label
  bool allow_unique = true;        // unique side files may answer
  bool scan_without_ssts = false;  // no node SST at all: scan
};

// Adds the memtable's and the side files' candidates of every group.
// false: the side files cannot answer (the caller scans); the groups are
// then left partly filled and must be dropped.
StorageResult<bool> gather_indexed(const Snapshot& snap, std::string_view label,
                                   std::string_view property, Groups& groups, GatherMode mode) {
  const std::vector<SstPosition> all = snap.node_sst_positions();
  if (all.empty() && mode.scan_without_ssts) return false;
  const std::vector<SstPosition> kept =
      mode.filter_label ? ssts_holding_label(snap, all, label) : all;
  std::vector<std::pair<SstPosition, PropertyIndexChoice>> choices;
  if (mode.allow_unique) {
    auto found = property_indexes_of_ssts(snap, kept, label, property);
    if (!found) return false;
    choices = std::move(*found);
  } else {
    if (!all_ssts_have_equality_index(snap, kept, property)) return false;
    for (SstPosition p : kept)
      choices.emplace_back(p, PropertyIndexChoice{nullptr, complete_equality_index(
                                                               snap.manifest().ssts[p], property)});
  }
  TRY_ASSIGN(auto mem, memtable_nodes_by_property(snap, mode.filter_label ? label : "", property));
  for (auto& [value, ids] : groups) {
    // A string's equality key is its bytes.
    if (const NodeIdSet* set = mem->find(value))
      for (const auto& [id, unused] : *set) ids.insert(id);
  }
  std::vector<std::string> keys;
  keys.reserve(groups.size());
  for (const auto& [value, unused] : groups) keys.push_back(value);
  for (const auto& [position, choice] : choices) {
    if (choice.equality) {
      auto got = probe_equality_sidecar(snap, *choice.equality, keys);
      if (!got) {
        if (side_file_declines(got.error())) return false;
        return std::unexpected(got.error());
      }
      for (auto& [key, ids] : *got) {
        auto g = groups.find(key);
        if (g != groups.end()) g->second.insert(ids.begin(), ids.end());
      }
    } else {
      auto got = probe_unique_sidecar(snap, *choice.unique, keys);
      if (!got) {
        if (side_file_declines(got.error())) return false;
        return std::unexpected(got.error());
      }
      for (auto& [key, id] : *got) {
        auto g = groups.find(key);
        if (g != groups.end()) g->second.insert(id);
      }
    }
  }
  return true;
}

StorageResult<void> gather_transactional(const Snapshot& snap, std::string_view label,
                                         std::string_view property, Groups& groups) {
  for (auto& [value, ids] : groups) {
    TRY_ASSIGN(auto claimants,
               lookup_transactional_claimants(snap, label, property, Value::str(value)));
    if (claimants) ids.insert(claimants->begin(), claimants->end());
  }
  return {};
}

// Every candidate re-read once; per group, the views that still hold its
// string, ascending by id.
StorageResult<std::map<std::string, std::vector<NodeView>, std::less<>>> confirm(
    const Snapshot& snap, std::string_view label, std::string_view property, const Groups& groups) {
  std::set<NodeId> all;
  for (const auto& [v, ids] : groups) all.insert(ids.begin(), ids.end());
  const std::vector<NodeId> list(all.begin(), all.end());
  TRY_ASSIGN(auto views, snap.batch_lookup_nodes(label, list));
  std::unordered_map<NodeId, const NodeView*> by_id;
  for (const auto& v : views)
    if (v) by_id.emplace(v->id, &*v);
  std::map<std::string, std::vector<NodeView>, std::less<>> out;
  for (const auto& [value, ids] : groups) {
    auto& kept = out[value];
    for (const NodeId& id : ids) {
      auto it = by_id.find(id);
      if (it != by_id.end() && holds_string(*it->second, property, value))
        kept.push_back(*it->second);
    }
  }
  return out;
}

using Matches = std::map<std::string, std::vector<NodeView>, std::less<>>;

std::optional<NodeView> winner_of(const std::vector<NodeView>& views) {
  std::optional<NodeView> best;
  for (const auto& v : views) offer(best, v);
  return best;
}

std::vector<std::optional<NodeView>> winners_in_order(std::span<const std::string> values,
                                                      const Matches& matches) {
  std::vector<std::optional<NodeView>> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    auto it = matches.find(v);
    out.push_back(it == matches.end() ? std::nullopt : winner_of(it->second));
  }
  return out;
}

std::vector<std::vector<NodeView>> lists_in_order(std::span<const std::string> values,
                                                  const Matches& matches) {
  std::vector<std::vector<NodeView>> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    auto it = matches.find(v);
    out.push_back(it == matches.end() ? std::vector<NodeView>() : it->second);
  }
  return out;
}

// Views of a scan grouped by their string value of `property` (all strings,
// not only requested ones), each group ascending by id as the scan is.
Matches group_scan(std::vector<NodeView> nodes, std::string_view property) {
  Matches out;
  for (auto& n : nodes) {
    auto it = n.properties.find(property);
    if (it == n.properties.end() || it->second.kind() != ValueKind::Str) continue;
    const std::string key = it->second.as_str();
    out[key].push_back(std::move(n));
  }
  return out;
}

// The property map of a scan: each string to its winner by the one rule;
// stored under the snapshot's cache version when it holds the engine's pin
// (never for a snapshot that sees staged writes).
void store_winner_map(const Snapshot& snap, std::string_view label, std::string_view property,
                      const Matches& groups) {
  if (!snap.cache_pin()) return;
  auto map = std::make_shared<PropertyMap>();
  map->reserve(groups.size());
  for (const auto& [value, views] : groups)
    if (auto w = winner_of(views)) map->emplace(value, w->id);
  snap.cache_pin()->insert_property_map(label, property, std::move(map));
}

void store_any_label_map(const Snapshot& snap, std::string_view property, const Matches& groups) {
  if (!snap.cache_pin()) return;
  auto map = std::make_shared<AnyLabelPropertyMap>();
  map->reserve(groups.size());
  for (const auto& [value, views] : groups) {
    auto& ids = (*map)[value];
    for (const auto& v : views) ids.push_back(v.id);
  }
  snap.cache_pin()->insert_any_label_property_map(property, std::move(map));
}

// The cached winner map's candidates for the groups, or false on a miss.
bool gather_cached(const Snapshot& snap, std::string_view label, std::string_view property,
                   Groups& groups) {
  if (!snap.cache_pin()) return false;
  auto map = snap.cache_pin()->property_map(label, property);
  if (!map) return false;
  for (auto& [value, ids] : groups) {
    auto it = map->find(value);
    if (it != map->end()) ids.insert(it->second);
  }
  return true;
}

// Non-string values: the equality index reader, else a scan compared by
// value.
StorageResult<std::vector<NodeView>> non_string_matches(const Snapshot& snap,
                                                        std::string_view label,
                                                        std::string_view property,
                                                        const Value& value, bool first_only) {
  std::vector<NodeView> out;
  TRY_ASSIGN(IndexedIds ids, indexed_node_ids_by_property_value(snap, label, property, value));
  if (ids.kind == IndexedIds::Kind::Ids) {
    TRY_ASSIGN(auto views, snap.batch_lookup_nodes(label, ids.ids));
    for (const auto& v : views) {
      if (!v || !holds_value(*v, property, value)) continue;
      out.push_back(*v);
      if (first_only) break;
    }
    return out;
  }
  // No index holds the value: flushes keep numbers out of the side files of
  // a property not declared numeric, and unique side files hold strings
  // only. The label is still scanned, but through the one property's
  // column, and only the holders found are read whole.
  const std::vector<std::string> only{std::string(property)};
  TRY_ASSIGN(auto thin, snap.scan_label(scope_of(label), {}, only));
  std::vector<NodeId> holders;
  for (const auto& n : thin)
    if (holds_value(n, property, value)) holders.push_back(n.id);
  TRY_ASSIGN(auto views, snap.batch_lookup_nodes(label, holders));
  for (const auto& v : views) {
    if (!v || !holds_value(*v, property, value)) continue;
    out.push_back(*v);
    if (first_only) break;
  }
  return out;
}

}  // namespace

StorageResult<std::optional<NodeView>> Snapshot::lookup_node_by_property(std::string_view label,
                                                                         std::string_view property,
                                                                         const Value& value) const {
  using Out = std::optional<NodeView>;
  if (value.is_null()) return Out();
  if (value.kind() != ValueKind::Str) {
    TRY_ASSIGN(auto found, non_string_matches(*this, label, property, value, true));
    return found.empty() ? Out() : Out(std::move(found.front()));
  }
  const std::string& s = value.as_str();
  if (label.empty()) {
    TRY_ASSIGN(auto all, lookup_nodes_by_property_any_label(property, s));
    return winner_of(all);
  }
  ProfileSpan span(profile_labels::kSnapshotLookupNodeByProperty);
  const std::string one[] = {s};
  Groups groups = groups_of(one);
  if (has_staged_node_writes()) {
    TRY(gather_transactional(*this, label, property, groups));
  } else if (gather_cached(*this, label, property, groups)) {
    // The cached map names the winner of its version; it is re-read below.
  } else {
    bool covered = false;
    {
      ProfileSpan sidecar(profile_labels::kSnapshotLookupNodeByPropertySidecar);
      TRY_ASSIGN(covered,
                 gather_indexed(*this, label, property, groups, GatherMode{true, true, true}));
    }
    if (!covered) {
      TRY_ASSIGN(auto nodes, scan_label(label));
      Matches all = group_scan(std::move(nodes), property);
      store_winner_map(*this, label, property, all);
      auto it = all.find(s);
      return it == all.end() ? Out() : winner_of(it->second);
    }
  }
  TRY_ASSIGN(Matches matches, confirm(*this, label, property, groups));
  return winner_of(matches[s]);
}

StorageResult<std::vector<NodeView>> Snapshot::lookup_nodes_by_property(std::string_view label,
                                                                        std::string_view property,
                                                                        const Value& value) const {
  if (value.is_null()) return std::vector<NodeView>();
  if (value.kind() != ValueKind::Str)
    return non_string_matches(*this, label, property, value, false);
  const std::string& s = value.as_str();
  if (label.empty()) return lookup_nodes_by_property_any_label(property, s);
  ProfileSpan span(profile_labels::kSnapshotLookupNodesByProperty);
  const std::string one[] = {s};
  Groups groups = groups_of(one);
  if (has_staged_node_writes()) {
    TRY(gather_transactional(*this, label, property, groups));
  } else {
    bool covered = false;
    {
      ProfileSpan sidecar(profile_labels::kSnapshotLookupNodesByPropertySidecar);
      TRY_ASSIGN(covered,
                 gather_indexed(*this, label, property, groups, GatherMode{true, false, false}));
    }
    if (!covered) {
      TRY_ASSIGN(auto nodes, scan_label(label));
      std::vector<NodeView> out;
      for (auto& n : nodes)
        if (holds_string(n, property, s)) out.push_back(std::move(n));
      return out;
    }
  }
  TRY_ASSIGN(Matches matches, confirm(*this, label, property, groups));
  return std::move(matches[s]);
}

StorageResult<std::vector<NodeView>> Snapshot::lookup_nodes_by_property_any_label(
    std::string_view property, std::string_view value) const {
  ProfileSpan span(profile_labels::kSnapshotLookupNodesByPropertyAnyLabel);
  const std::string one[] = {std::string(value)};
  TRY_ASSIGN(auto lists, batch_lookup_nodes_by_property_any_label(property, one));
  return std::move(lists.front());
}

StorageResult<std::vector<std::optional<NodeView>>> Snapshot::batch_lookup_nodes_by_property(
    std::string_view label, std::string_view property, std::span<const std::string> values) const {
  ProfileSpan span(profile_labels::kSnapshotBatchLookupNodesByProperty);
  if (values.empty()) return std::vector<std::optional<NodeView>>();
  if (label.empty()) {
    TRY_ASSIGN(auto nodes, scan_label(std::nullopt));
    Matches all = group_scan(std::move(nodes), property);
    store_winner_map(*this, label, property, all);
    return winners_in_order(values, all);
  }
  Groups groups = groups_of(values);
  if (has_staged_node_writes()) {
    TRY(gather_transactional(*this, label, property, groups));
  } else if (!gather_cached(*this, label, property, groups)) {
    TRY_ASSIGN(bool covered,
               gather_indexed(*this, label, property, groups, GatherMode{true, true, false}));
    if (!covered) {
      TRY_ASSIGN(auto nodes, scan_label(label));
      Matches all = group_scan(std::move(nodes), property);
      store_winner_map(*this, label, property, all);
      return winners_in_order(values, all);
    }
  }
  TRY_ASSIGN(Matches matches, confirm(*this, label, property, groups));
  return winners_in_order(values, matches);
}

StorageResult<std::vector<std::vector<NodeView>>> Snapshot::batch_lookup_nodes_by_property_multi(
    std::string_view label, std::string_view property, std::span<const std::string> values) const {
  ProfileSpan span(profile_labels::kSnapshotBatchLookupNodesByPropertyMulti);
  if (values.empty()) return std::vector<std::vector<NodeView>>();
  // No label: every label, as the any-label form answers it.
  if (label.empty()) return batch_lookup_nodes_by_property_any_label(property, values);
  Groups groups = groups_of(values);
  if (has_staged_node_writes()) {
    TRY(gather_transactional(*this, label, property, groups));
  } else {
    TRY_ASSIGN(bool covered,
               gather_indexed(*this, label, property, groups, GatherMode{true, true, false}));
    if (!covered) {
      TRY_ASSIGN(auto nodes, scan_label(label));
      return lists_in_order(values, group_scan(std::move(nodes), property));
    }
  }
  TRY_ASSIGN(Matches matches, confirm(*this, label, property, groups));
  return lists_in_order(values, matches);
}

StorageResult<std::vector<std::vector<NodeView>>>
Snapshot::batch_lookup_nodes_by_property_any_label(std::string_view property,
                                                   std::span<const std::string> values) const {
  ProfileSpan span(profile_labels::kSnapshotBatchLookupNodesByPropertyAnyLabel);
  if (values.empty()) return std::vector<std::vector<NodeView>>();
  Groups groups = groups_of(values);
  std::shared_ptr<const AnyLabelPropertyMap> cached;
  if (cache_pin() && !has_staged_node_writes())
    cached = cache_pin()->any_label_property_map(property);
  if (cached) {
    for (auto& [value, ids] : groups) {
      auto it = cached->find(value);
      if (it != cached->end()) ids.insert(it->second.begin(), it->second.end());
    }
  } else if (has_staged_node_writes()) {
    TRY(gather_transactional(*this, "", property, groups));
  } else {
    TRY_ASSIGN(bool covered,
               gather_indexed(*this, "", property, groups, GatherMode{false, false, false}));
    if (!covered) {
      TRY_ASSIGN(auto nodes, scan_label(std::nullopt));
      Matches all = group_scan(std::move(nodes), property);
      store_any_label_map(*this, property, all);
      return lists_in_order(values, all);
    }
  }
  TRY_ASSIGN(Matches matches, confirm(*this, "", property, groups));
  return lists_in_order(values, matches);
}

}  // namespace tavrin
