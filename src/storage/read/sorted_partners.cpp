#include "storage/read/sorted_partners.h"

#include <algorithm>

#include "core/profile.h"
#include "storage/read/edge_lookup.h"
#include "storage/read/edge_reader_cache.h"
#include "storage/settings.h"

namespace tavrin {

namespace {

// Per partner: (LSN, alive); replaced only by a strictly greater LSN, so
// among equal LSNs the first offer met wins. Offers are gathered in a flat
// list and settled once: most come already ascending by partner (one source
// at a time), and a per-call tree would cost more than the list it answers.
class PartnerMerge {
 public:
  void add(const NodeId& partner, uint64_t lsn, bool alive) {
    offers_.push_back(Offer{partner, lsn, alive});
  }
  std::vector<NodeId> live() {
    auto by_partner = [](const Offer& a, const Offer& b) { return a.partner < b.partner; };
    if (!std::is_sorted(offers_.begin(), offers_.end(), by_partner))
      std::stable_sort(offers_.begin(), offers_.end(), by_partner);
    std::vector<NodeId> out;
    out.reserve(offers_.size());
    for (size_t i = 0; i < offers_.size();) {
      size_t best = i, j = i + 1;
      for (; j < offers_.size() && offers_[j].partner == offers_[i].partner; ++j) {
        if (offers_[j].lsn > offers_[best].lsn) best = j;
      }
      if (offers_[best].alive) out.push_back(offers_[i].partner);
      i = j;
    }
    return out;
  }

 private:
  struct Offer {
    NodeId partner;
    uint64_t lsn;
    bool alive;
  };
  std::vector<Offer> offers_;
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
