#include "storage/read/sorted_partners.h"

#include <map>

#include "core/profile.h"
#include "storage/read/edge_lookup.h"
#include "storage/read/edge_reader_cache.h"
#include "storage/settings.h"

namespace tavrin {

namespace {

// Per partner: (LSN, alive); replaced only by a strictly greater LSN.
class PartnerMerge {
 public:
  void add(const NodeId& partner, uint64_t lsn, bool alive) {
    auto [it, fresh] = map_.try_emplace(partner, lsn, alive);
    if (!fresh && lsn > it->second.first) it->second = {lsn, alive};
  }
  std::vector<NodeId> live() const {
    std::vector<NodeId> out;
    out.reserve(map_.size());
    for (const auto& [partner, slot] : map_)
      if (slot.second) out.push_back(partner);
    return out;
  }

 private:
  std::map<NodeId, std::pair<uint64_t, bool>> map_;
};

}  // namespace

StorageResult<std::vector<NodeId>> sorted_partners(const Snapshot& snapshot,
                                                   std::string_view edge_type, const NodeId& node,
                                                   EdgeDirection direction, bool bypass_adjacency,
                                                   const Env& env) {
  ProfileSpan span(profile_labels::kSnapshotSortedPartners);
  const bool out = direction == EdgeDirection::Out;
  PartnerMerge merge;
  for_each_memtable_edge(
      snapshot, edge_type, node, direction, [&](const MemKey& key, const MemEntry& entry) {
        merge.add(out ? key.dst() : key.src(), entry.lsn, entry.value.is_upsert());
      });

  if (!bypass_adjacency && snapshot.adjacency_cache() && adjacency_enabled(env)) {
    TRY_ASSIGN(auto adjacency, snapshot_adjacency(snapshot, edge_type, direction));
    if (auto edges = adjacency->partners(node.bytes())) {
      for (size_t i = 0; i < edges->partners.size(); ++i)
        merge.add(NodeId(edges->partners[i]), edges->lsns[i], (edges->flags[i] & 1) == 0);
    }
    return merge.live();
  }

  const auto candidates =
      snapshot.manifest_view().ssts_covering_key(edge_sst_kind(direction), edge_type, node);
  for (SstPosition pos : candidates) {
    const SstDescriptor& sst = snapshot.manifest().ssts[pos];
    TRY_ASSIGN(const bool may, snapshot.bloom_may_contain(sst, node));
    if (!may) continue;
    TRY_ASSIGN(auto reader, fetch_edge_sst_reader(snapshot, sst));
    TRY_ASSIGN(auto edges, reader->edges_for_key(node.bytes()));
    if (!edges) continue;
    for (size_t i = 0; i < edges->partners.size(); ++i)
      merge.add(NodeId(edges->partners[i]), edges->lsns[i], (edges->tombstones[i] & 1) == 0);
  }
  return merge.live();
}

}  // namespace tavrin
