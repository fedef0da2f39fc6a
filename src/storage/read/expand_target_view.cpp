/*
 * Answers, for a batch of node ids, whether each one exists with all required labels, or returns
 * the nodes themselves. A check first tries the label indexes of the node SSTs, which spares
 * reading the nodes. If a precondition fails for any part, the whole batch goes to a node lookup,
 * so one view never mixes both sources. In the index helpers an empty optional means "fall back",
 * while an error ends the call.
 */
#include "storage/read/expand_target_view.h"

#include <algorithm>
#include <map>

#include "storage/object_store/paths.h"
#include "storage/read/label_members.h"
#include "storage/sst/nodes/label_index.h"

namespace tavrin {

// A label index is read whole once into the shared cache (label_members.h)
// when it fits the side-car budget, page by page per batch otherwise.
namespace {

QueryError to_query(StorageError e) { return QueryError::from_storage(std::move(e)); }

// The live rows of a node SST whose label index is exact, or nullopt.
std::optional<uint64_t> exact_label_index_live_rows(const SstDescriptor& sst, size_t dict_size) {
  const auto* stats = std::get_if<NodesSstStats>(&sst.kind_specific);
  // More tombstones than rows would wrap the subtraction below, so such statistics are declined.
  if (!stats || sst.row_count < stats->tombstone_count) return std::nullopt;
  if (!sst.label_index) return std::nullopt;
  const LabelIndexDescriptor& index = *sst.label_index;
  if (index.format == SidecarFormat::LegacyV0 || index.per_label_counts.empty() ||
      index.per_label_counts.size() != index.label_count) {
    return std::nullopt;
  }
  const uint64_t live = sst.row_count - stats->tombstone_count;
  uint64_t sum = 0;
  for (size_t i = 0; i < index.per_label_counts.size(); ++i) {
    const auto& [id, count] = index.per_label_counts[i];
    // Ids must rise strictly, which also rules out a label listed twice.
    if (i > 0 && id <= index.per_label_counts[i - 1].first) return std::nullopt;
    if (id >= dict_size) return std::nullopt;
    // With 10 rows and 2 tombstones, live is 8: counts of 5 and 3 pass, while 5 and 4 are
    // declined. A sum below live is accepted, as nodes without a label have no posting.
    if (__builtin_add_overflow(sum, count, &sum) || sum > live) return std::nullopt;
  }
  if (sum != index.posting_count) return std::nullopt;
  return live;
}

// The flags over the label indexes, or nullopt to fall back. `required`
// empty: existence.
StorageResult<std::optional<std::vector<uint8_t>>> flags_from_label_indexes(
    const Snapshot& snapshot, std::span<const uint32_t> required, std::span<const NodeId> ids,
    TargetViewStats* stats) {
  using Flags = std::optional<std::vector<uint8_t>>;
  // With disjoint key ranges an id can lie in at most one SST, so that SST's index alone can
  // answer for it.
  auto listed = snapshot.disjoint_node_ssts();
  if (!listed) return Flags();
  const auto& ssts = snapshot.manifest().ssts;
  // Groups of (position in ids, id) per SST, by binary search on max_key.
  std::map<SstPosition, std::pair<std::vector<size_t>, std::vector<NodeId>>> groups;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto it =
        std::lower_bound(listed->begin(), listed->end(), ids[i],
                         [&](SstPosition p, const NodeId& id) { return ssts[p].max_key < id; });
    // An id outside every range sends the whole batch to the fallback. With ranges 10 to 20 and 30
    // to 40, id 25 finds the second SST but lies below its minimum.
    if (it == listed->end() || ids[i] < ssts[*it].min_key) return Flags();
    auto& g = groups[*it];
    g.first.push_back(i);
    g.second.push_back(ids[i]);
  }
  // Filled through the positions saved in each group, so the flags line up with `ids` although the
  // work goes SST by SST.
  std::vector<uint8_t> result(ids.size(), 0);
  const size_t dict_size = snapshot.label_dict().size();
  for (auto& [pos, group] : groups) {
    const SstDescriptor& sst = ssts[pos];
    // A compaction's SST may hold nodes labelled by its scope alone.
    if (!sst.scope.empty()) return Flags();
    auto live = exact_label_index_live_rows(sst, dict_size);
    if (!live) return Flags();
    const auto& counts = sst.label_index->per_label_counts;
    std::vector<uint32_t> visit;
    if (required.empty()) {
      // Existence: only when some label holds every live row, so no live
      // node of the SST is missing from the index.
      const bool all_labelled = std::any_of(counts.begin(), counts.end(),
                                            [&](const auto& c) { return c.second == *live; });
      // The limit of 8 labels bounds the probes, since existence may have to try each label in
      // turn.
      if (!all_labelled || counts.size() > 8) return Flags();
      for (const auto& [id, count] : counts)
        if (count > 0) visit.push_back(id);
    } else {
      visit.assign(required.begin(), required.end());
    }
    auto cached = cached_label_members(snapshot, sst);
    if (!cached) {
      // Some side-file errors only mean the index cannot be used, and those fall back. Any other
      // error is passed on.
      if (side_file_declines(cached.error())) return Flags();
      return std::unexpected(std::move(cached).error());
    }
    // A null pointer means the index is not held whole in the cache, and the paged read below
    // takes over.
    if (const LabelMembers* members = cached->get()) {
      if (stats) ++stats->index_probes;
      for (size_t i = 0; i < group.second.size(); ++i) {
        const NodeId& id = group.second[i];
        // The starting value is the answer when no label decides: false for existence, true for
        // membership.
        bool ok = !required.empty();
        for (uint32_t label : visit) {
          const bool in = members->contains(label, id);
          // Existence stops at the first label that holds the id, membership at the first that
          // lacks it. In both cases `in` is then the answer.
          if (required.empty() ? in : !in) {
            ok = in;
            break;
          }
        }
        result[group.first[i]] = ok ? 1 : 0;
      }
      continue;
    }
    TRY_ASSIGN(ObjectPath key, snapshot.object_key(sst.label_index->path));
    auto source = snapshot.sidecar_head(key, sst.label_index->size_bytes);
    if (!source) {
      if (side_file_declines(source.error())) return Flags();
      return std::unexpected(std::move(source).error());
    }
    // Starts at the neutral value of the combination below: 0 for the OR of existence, 1 for the
    // AND of membership.
    std::vector<uint8_t> flags(group.second.size(), required.empty() ? 0 : 1);
    for (uint32_t label : visit) {
      auto members = LabelIndexReader::batch_contains(**source, (*source)->meta().size, counts,
                                                      sst.id, label, group.second);
      if (!members) {
        if (side_file_declines(members.error())) return Flags();
        return std::unexpected(std::move(members).error());
      }
      if (stats) ++stats->index_probes;
      if (members->first.size() != flags.size()) return Flags();
      // Settled means no later label can change a flag: all 1 under OR, or all 0 under AND. The
      // remaining index reads are then skipped.
      bool settled = true;
      for (size_t i = 0; i < flags.size(); ++i) {
        if (required.empty()) {
          flags[i] |= members->first[i];
          settled = settled && flags[i] == 1;
        } else {
          flags[i] &= members->first[i];
          settled = settled && flags[i] == 0;
        }
      }
      if (settled) break;
    }
    for (size_t i = 0; i < flags.size(); ++i) result[group.first[i]] = flags[i];
  }
  return Flags(std::move(result));
}

QueryResult<TargetView> flags_view(const Snapshot& snapshot, std::span<const std::string> labels,
                                   std::span<const NodeId> ids, TargetViewStats* stats) {
  TargetView view;
  view.kind = TargetView::Kind::Flags;
  std::vector<uint32_t> required;
  bool unknown = false;
  // Names become dictionary ids because the index knows labels by id. One unknown name is enough
  // to rule out the index path.
  for (const auto& name : labels) {
    auto id = snapshot.label_dict().id_of(name);
    if (!id)
      unknown = true;
    else
      required.push_back(*id);
  }
  std::optional<std::vector<uint8_t>> flags;
  // An unknown label rules out every candidate, but only the disjoint layout
  // proves no node in memory introduced it.
  if (unknown && snapshot.disjoint_node_ssts()) {
    if (stats) ++stats->unknown_labels;
    // Each candidate gets an explicit 0, so the view has an entry for it just as on the other
    // paths.
    for (const auto& id : ids) view.flags[id] = 0;
    return view;
  }
  if (!unknown) {
    auto got = flags_from_label_indexes(snapshot, required, ids, stats);
    if (!got) return std::unexpected(to_query(std::move(got).error()));
    flags = std::move(*got);
  }
  if (flags) {
    if (flags->size() != ids.size()) {
      return std::unexpected(QueryError::runtime(std::string(
          labels.empty() ? kTargetViewMisalignedExistence : kTargetViewMisalignedMembership)));
    }
    for (size_t i = 0; i < ids.size(); ++i) view.flags[ids[i]] = (*flags)[i];
    return view;
  }
  // Reached when the indexes declined, or when a label is unknown and the layout is not disjoint.
  // Labels are compared by name here, so no dictionary id is needed.
  if (stats) ++stats->fallbacks;
  auto found = snapshot.batch_lookup_nodes("", ids);
  if (!found) return std::unexpected(to_query(std::move(found).error()));
  if (!labels.empty() && found->size() != ids.size())
    return std::unexpected(QueryError::runtime(std::string(kTargetViewMisalignedMembership)));
  // With labels the sizes are already known to be equal. For existence the shorter one bounds the
  // loop, and ids past it get no flag.
  const size_t n = std::min(found->size(), ids.size());
  for (size_t i = 0; i < n; ++i) {
    const auto& node = (*found)[i];
    // A null entry is a node that was not found. Without labels this alone decides the flag.
    bool ok = node != nullptr;
    for (const auto& name : labels) {
      if (!ok) break;
      ok = std::find(node->labels.begin(), node->labels.end(), name) != node->labels.end();
    }
    view.flags[ids[i]] = ok ? 1 : 0;
  }
  return view;
}

}  // namespace

// Accepts plain decimal digits with one optional leading plus, so "+8" gives 8. Unset, empty,
// signed negative, padded or overflowing text gives the default, while "0" is a valid budget of
// zero.
uint64_t expand_target_view_budget(const Env& env) {
  auto raw = env.get(kEnvExpandTargetViewBudget);
  if (!raw || !Env::is_utf8(*raw)) return kDefaultExpandTargetViewBudget;
  std::string_view text = *raw;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultExpandTargetViewBudget;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultExpandTargetViewBudget;
    // Tested before multiplying, so v never wraps: 18446744073709551615 is accepted, and the same
    // number ending in 6 returns the default.
    if (v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10)
      return kDefaultExpandTargetViewBudget;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

QueryResult<TargetView> expand_target_view(const Snapshot& snapshot,
                                           std::span<const std::string> labels,
                                           std::span<const NodeId> ids, bool check,
                                           bool materialise, const Env& env,
                                           TargetViewStats* stats) {
  // Nothing is read for an empty batch, but the kind still tells the caller whether a check was
  // asked for.
  if (ids.empty()) {
    TargetView view;
    view.kind = check ? TargetView::Kind::Flags : TargetView::Kind::None;
    return view;
  }
  if (check) return flags_view(snapshot, labels, ids, stats);
  // The lookup runs even when the nodes will not be kept, so a read failure ends the call whatever
  // the budget says.
  auto found = snapshot.batch_lookup_nodes("", ids);
  if (!found) return std::unexpected(to_query(std::move(found).error()));
  TargetView view;
  // A batch exactly at the budget is still kept. Above it the view carries no nodes and keeps its
  // default kind.
  if (materialise && ids.size() <= expand_target_view_budget(env)) {
    view.kind = TargetView::Kind::Nodes;
    for (const auto& node : *found) {
      // Missing nodes get no entry, so absence from the map is how the caller sees them.
      if (node) view.nodes.insert_or_assign(node->id, node);
    }
  }
  return view;
}

}  // namespace tavrin
