/*
 * Fetches the edges of one type at a source node, as rows or as bare partner ids, in one direction
 * or both. In Adjacency mode the row and partner entry points choose their route by the same test,
 * a cache on the snapshot and adjacency_enabled(env), so they must be changed together to keep
 * agreeing. A Both read is the Out part followed by the In part without self-loops. Storage errors
 * become query errors around each fetch.
 */
#include "storage/read/expand_edges.h"

#include "storage/read/sorted_partners.h"
#include "storage/settings.h"

namespace tavrin {

namespace {

// Turns a partner list into rows in the list's order, with empty properties and LSN 0 because the
// list carries neither.
StorageResult<std::vector<EdgeRow>> partner_rows(const Snapshot& snapshot, const NodeId& source,
                                                 std::string_view edge_type, EdgeDirection d,
                                                 const Env& env) {
  TRY_ASSIGN(auto partners, sorted_partners(snapshot, edge_type, source, d, true, env));
  std::vector<EdgeRow> rows;
  rows.reserve(partners.size());
  // The source keeps its true place in the row: partner P of S gives S to P for Out and P to S for
  // In.
  const bool out = d == EdgeDirection::Out;
  for (const NodeId& p : partners)
    rows.push_back(EdgeRow{std::string(edge_type), out ? source : p, out ? p : source, {}, 0});
  return rows;
}

StorageResult<std::vector<EdgeRow>> fetch_one(const Snapshot& snapshot, const NodeId& source,
                                              std::string_view edge_type, EdgeDirection d,
                                              ExpandFetch fetch, const Env& env) {
  switch (fetch) {
    case ExpandFetch::Edges:
      return edge_lookup_via_sst(snapshot, edge_type, source, d);
    case ExpandFetch::Partners:
      return partner_rows(snapshot, source, edge_type, d, env);
    // The default label takes Adjacency and any unnamed value. Without a cache or with adjacency
    // off, it ends in the same partner rows as Partners.
    default:
      if (snapshot.adjacency_cache() && adjacency_enabled(env))
        return edge_lookup_via_csr(snapshot, edge_type, source, d);
      return partner_rows(snapshot, source, edge_type, d, env);
  }
}

}  // namespace

QueryResult<std::vector<EdgeRow>> expand_edges(const Snapshot& snapshot, const NodeId& source,
                                               std::string_view edge_type,
                                               ExpandDirection direction, ExpandFetch fetch,
                                               const Env& env) {
  auto one = [&](EdgeDirection d) -> QueryResult<std::vector<EdgeRow>> {
    auto rows = fetch_one(snapshot, source, edge_type, d, fetch, env);
    if (!rows) return std::unexpected(QueryError::from_storage(std::move(rows).error()));
    return std::move(*rows);
  };
  if (direction == ExpandDirection::Out) return one(EdgeDirection::Out);
  if (direction == ExpandDirection::In) return one(EdgeDirection::In);
  // Out is fetched first, and an error there returns before In is read.
  TRY_ASSIGN(auto rows, one(EdgeDirection::Out));
  TRY_ASSIGN(auto in, one(EdgeDirection::In));
  for (auto& r : in) {
    // A self-loop shows up in both directions and was already added by the Out part.
    if (r.src != r.dst) rows.push_back(std::move(r));
  }
  return rows;
}

QueryResult<std::vector<NodeId>> expand_partners(const Snapshot& snapshot, const NodeId& source,
                                                 std::string_view edge_type,
                                                 ExpandDirection direction, const Env& env) {
  if (snapshot.adjacency_cache() && adjacency_enabled(env)) {
    // The adjacency route reads rows anyway: their far ends.
    TRY_ASSIGN(auto rows,
               expand_edges(snapshot, source, edge_type, direction, ExpandFetch::Adjacency, env));
    std::vector<NodeId> out;
    out.reserve(rows.size());
    // The far end is whichever end is not the source. For a self-loop src equals the source, so
    // dst, the source again, is returned.
    for (const EdgeRow& r : rows) out.push_back(r.src == source ? r.dst : r.src);
    return out;
  }
  auto one = [&](EdgeDirection d) -> QueryResult<std::vector<NodeId>> {
    auto partners = sorted_partners(snapshot, edge_type, source, d, true, env);
    if (!partners) return std::unexpected(QueryError::from_storage(std::move(partners).error()));
    return std::move(*partners);
  };
  if (direction == ExpandDirection::Out) return one(EdgeDirection::Out);
  if (direction == ExpandDirection::In) return one(EdgeDirection::In);
  TRY_ASSIGN(auto out, one(EdgeDirection::Out));
  TRY_ASSIGN(auto in, one(EdgeDirection::In));
  for (const NodeId& p : in) {
    // Here a self-loop appears as the source among its own partners, so this test drops what the
    // row version drops by src == dst.
    if (p != source) out.push_back(p);
  }
  return out;
}

QueryResult<std::vector<std::vector<NodeId>>> expand_partners_many(const Snapshot& snapshot,
                                                                   std::span<const NodeId> sources,
                                                                   std::string_view edge_type,
                                                                   ExpandDirection direction,
                                                                   const Env& env) {
  // The batch read serves Out alone and bypasses adjacency, so it is taken just where
  // expand_partners would have used sorted partner lists too.
  if (direction == ExpandDirection::Out &&
      !(snapshot.adjacency_cache() && adjacency_enabled(env))) {
    auto lists = sorted_partners_out(snapshot, edge_type, sources, true, env);
    if (!lists) return std::unexpected(QueryError::from_storage(std::move(lists).error()));
    return std::move(*lists);
  }
  std::vector<std::vector<NodeId>> out;
  out.reserve(sources.size());
  // One list is pushed per source, empty ones included, so out[i] belongs to sources[i]. A
  // repeated source is read again.
  for (const NodeId& s : sources) {
    TRY_ASSIGN(auto list, expand_partners(snapshot, s, edge_type, direction, env));
    out.push_back(std::move(list));
  }
  return out;
}

}  // namespace tavrin
