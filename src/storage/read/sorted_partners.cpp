/*
 * Finds the live partners of a node by collecting offers from several layers and letting the one
 * with the highest LSN decide for each partner. In-memory edges are offered first, then
 * finish_partners adds those of either the adjacency or the edge SSTs, and PartnerMerge::live
 * settles everything into an ascending list without duplicates. Deletions travel as offers too,
 * since they must hide older edges from other layers. The order of the layers matters only between
 * equal LSNs. sorted_partners serves one node in either direction, and sorted_partners_out serves
 * many sources along outgoing edges.
 */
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
  // Dead offers must be added as well: without (p, 9, dead), an older (p, 4, alive) would bring
  // the deleted edge back.
  void add(const NodeId& partner, uint64_t lsn, bool alive) {
    offers_.push_back(Offer{partner, lsn, alive});
  }
  std::vector<NodeId> live() {
    auto by_partner = [](const Offer& a, const Offer& b) { return a.partner < b.partner; };
    // The sort must be stable, because the comparison sees only the partner and the rule for equal
    // LSNs depends on offers keeping their arrival order.
    if (!std::is_sorted(offers_.begin(), offers_.end(), by_partner))
      std::stable_sort(offers_.begin(), offers_.end(), by_partner);
    std::vector<NodeId> out;
    out.reserve(offers_.size());
    for (size_t i = 0; i < offers_.size();) {
      // Scans one run of equal partners. With (A, 5, alive), (A, 7, dead), (B, 3, alive), `best`
      // moves to the second offer, A is left out because that one is dead, and `i` jumps to B,
      // giving [B].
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

namespace {

// The offers after the memtable's: the adjacency or the edge SSTs.
StorageResult<std::vector<NodeId>> finish_partners(const Snapshot& snapshot,
                                                   std::string_view edge_type, const NodeId& node,
                                                   EdgeDirection direction, bool bypass_adjacency,
                                                   const Env& env, PartnerMerge& merge) {
  if (!bypass_adjacency && snapshot.adjacency_cache() && adjacency_enabled(env)) {
    TRY_ASSIGN(auto adjacency, snapshot_adjacency(snapshot, edge_type, direction));
    // No entry for the node means the adjacency adds nothing; the SSTs are still not consulted,
    // and the in-memory offers alone decide.
    if (auto edges = adjacency->partners(node.bytes())) {
      // The three arrays run in parallel, and bit 0 of a flag marks a dead edge.
      for (size_t i = 0; i < edges->partners.size(); ++i)
        merge.add(NodeId(edges->partners[i]), edges->lsns[i], (edges->flags[i] & 1) == 0);
    }
    return merge.live();
  }

  const auto candidates =
      snapshot.manifest_view().ssts_covering_key(edge_sst_kind(direction), edge_type, node);
  for (SstPosition pos : candidates) {
    const SstDescriptor& sst = snapshot.manifest().ssts[pos];
    // A negative bloom answer is certain, so the reader need not be fetched. A positive one may be
    // false, which is why `edges` can still be empty below.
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
        // The partner is the end opposite `node`: the destination for outgoing edges, the source
        // for incoming ones. An entry that is not an upsert counts as a deletion.
        merge.add(out ? key.dst() : key.src(), entry.lsn, entry.value.is_upsert());
      });
  return finish_partners(snapshot, edge_type, node, direction, bypass_adjacency, env, merge);
}

StorageResult<std::vector<std::vector<NodeId>>> sorted_partners_out(const Snapshot& snapshot,
                                                                    std::string_view edge_type,
                                                                    std::span<const NodeId> nodes,
                                                                    bool bypass_adjacency,
                                                                    const Env& env) {
  ProfileSpan span(profile_labels::kSnapshotSortedPartners);
  const Memtable& table = snapshot.memtable();
  std::vector<MemKey> keys;
  keys.reserve(nodes.size());
  // The first key is built in full and the others are derived from it, so the empty case needs
  // this guard.
  if (!nodes.empty()) keys.push_back(MemKey::edge(edge_type, nodes[0], NodeId()));
  for (size_t i = 1; i < nodes.size(); ++i)
    keys.push_back(MemKey::edge_like(keys[0], nodes[i], NodeId()));
  // Sized up front, not just reserved, because seek_many writes through the raw pointer.
  // starts[i], keys[i] and nodes[i] belong together.
  std::vector<Memtable::Iterator> starts(nodes.size());
  table.seek_many(keys, starts.data());
  // Each source's entries as for_each_memtable_edge gives them: the
  // memtable's, then the staged overlay's.
  auto walk = [&](Memtable::Iterator it, const Memtable& in, const NodeId& node,
                  PartnerMerge& merge) {
    for (; it != in.end(); ++it) {
      const MemKey& key = it.key();
      // Stopping at the first foreign key relies on the edges of one type and source lying next to
      // each other in key order.
      if (!key.is_edge() || key.edge_type() != edge_type || key.src() != node) break;
      merge.add(key.dst(), it.value().lsn, it.value().value.is_upsert());
    }
  };
  std::vector<std::vector<NodeId>> out;
  out.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    // A fresh merge per source keeps a partner shared by two sources from being settled across
    // them.
    PartnerMerge merge;
    walk(starts[i], table, nodes[i], merge);
    // The overlay needs its own seek, since the iterators in `starts` belong to the main memtable
    // and cannot be compared with another table's end().
    if (const Memtable* staged = snapshot.staged())
      walk(staged->seek(keys[i]), *staged, nodes[i], merge);
    TRY_ASSIGN(auto live, finish_partners(snapshot, edge_type, nodes[i], EdgeDirection::Out,
                                          bypass_adjacency, env, merge));
    out.push_back(std::move(live));
  }
  return out;
}

}  // namespace tavrin
