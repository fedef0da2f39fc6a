// Shortest paths between two bound ends: one level search per run of rows
// sharing a source, or, for one target and one path, a search from both ends.
#include "query/exec/shortest.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/profile.h"
#include "core/text_format.h"
#include "query/exec/query_memory.h"
#include "storage/query_limits.h"

namespace tavrin {

namespace {

using Unexpected = std::unexpected<QueryError>;

// Gives errors a form that functions with different QueryResult types can return directly.
Unexpected runtime(std::string m) { return Unexpected(QueryError::runtime(std::move(m))); }

// An empty want accepts every node.
bool has_all_labels(const std::vector<std::string>& have, const std::vector<std::string>& want) {
  for (const auto& l : want) {
    if (std::find(have.begin(), have.end(), l) == have.end()) return false;
  }
  return true;
}

// A node that is absent from the snapshot becomes Null in the path, whereas a failed read is
// passed on as an error.
QueryResult<RuntimeValue> node_or_null(SnapshotReads& snapshot, const NodeId& id) {
  TRY_ASSIGN(auto found, fetch_node_by_id(snapshot, id));
  if (!found) return RuntimeValue::null();
  return RuntimeValue::node(NodeValue::from_view(*found));
}

// One half of the two-ended search. frontier holds the nodes first reached at exactly depth.
// depths covers the start and every node reached so far; parents maps each of them except the
// start to the previous node and the edge used. Following parents therefore leads back to this
// side's start and ends there.
struct SearchSide {
  std::vector<NodeId> frontier;
  std::unordered_map<NodeId, uint32_t> depths;
  std::unordered_map<NodeId, std::pair<NodeId, EdgeRow>> parents;
  uint32_t depth = 0;
};

// A node known to both sides; total is the sum of its two depths, the length of the path through
// it.
struct Meeting {
  uint32_t total = 0;
  NodeId node;
};

// Expands the whole frontier by one level, even after a meeting is found, because a later node of
// the level may give a smaller total. dir is the direction as seen from this side's start.
QueryResult<void> expand_bfs_level(SearchSide& side, const SearchSide& other,
                                   SnapshotReads& snapshot, std::span<const std::string> types,
                                   uint8_t dir, int rel_mode, std::optional<Meeting>& meeting,
                                   QueryMemoryCharge& charge) {
  const uint32_t depth = side.depth + 1;
  std::vector<NodeId> next;
  for (const NodeId& node : side.frontier) {
    TRY(check_query_interrupt());
    TRY_ASSIGN(auto edges, fetch_edges_for_types(snapshot, node, types, dir, rel_mode));
    for (auto& e : edges) {
      const NodeId partner = far_end(e, node, dir);
      // The first arrival wins. Levels are expanded in order, so it is also the shortest, and the
      // start itself is never entered again.
      if (side.depths.contains(partner)) continue;
      side.depths.emplace(partner, depth);
      // Reads edge_type before the next statement moves the edge away.
      charge.add(160 + e.edge_type.size());
      side.parents.emplace(partner, std::make_pair(node, std::move(e)));
      auto o = other.depths.find(partner);
      if (o != other.depths.end()) {
        // If the other side has the partner at depth 2 and this level is 3, the path is 5 long.
        // The strict comparison keeps the first of several equal meetings.
        const uint32_t total = o->second + depth;
        if (!meeting || total < meeting->total) meeting = Meeting{total, partner};
      }
      next.push_back(partner);
    }
    TRY(charge.check());
  }
  side.frontier = std::move(next);
  side.depth = depth;
  return {};
}

}  // namespace

// Returns a copy of the first match. Rows where the target is missing or not a node are passed
// over.
std::optional<NodeValue> find_bound_node_value(const Rows& rows, std::string_view target,
                                               const NodeId& id) {
  for (const auto& row : rows) {
    auto it = row.find(target);
    if (it != row.end() && it->second.is(RuntimeKind::Node) && it->second.as_node().id == id) {
      return it->second.as_node();
    }
  }
  return std::nullopt;
}

// Expects source and target to differ, since the two starting points are not compared with each
// other. An empty optional means no path of at most max steps; source_value and target_value are
// used only for the ends of path_elements.
QueryResult<std::optional<FoundPath>> bidirectional_shortest_path(
    const std::optional<RuntimeValue>& source_value, const std::optional<NodeValue>& target_value,
    SnapshotReads& snapshot, std::span<const std::string> types, const NodeId& source,
    const NodeId& target, uint32_t max, bool with_path, uint8_t dir, int rel_mode) {
  // The backward side walks from the target, so directions 0 and 1 trade places and 2 stays.
  const uint8_t back_dir = dir == 0 ? 1 : dir == 1 ? 0 : 2;
  SearchSide fwd, bwd;
  fwd.frontier = {source};
  fwd.depths.emplace(source, 0);
  bwd.frontier = {target};
  bwd.depths.emplace(target, 0);
  std::optional<Meeting> meeting;
  QueryMemoryCharge charge;
  for (;;) {
    const uint64_t sum = uint64_t{fwd.depth} + bwd.depth;
    // Together the sides have covered paths up to sum steps, so nothing shorter than the meeting
    // can remain. With depths 2 and 1 and a meeting of total 3, the search is finished.
    if (meeting && sum >= meeting->total) break;
    // One more level would allow paths of sum + 1 steps, beyond max. An empty frontier means that
    // side has no new nodes to offer.
    if (sum >= max || fwd.frontier.empty() || bwd.frontier.empty()) break;
    // Growing the smaller side keeps the number of edge reads down.
    if (fwd.frontier.size() <= bwd.frontier.size()) {
      TRY(expand_bfs_level(fwd, bwd, snapshot, types, dir, rel_mode, meeting, charge));
    } else {
      TRY(expand_bfs_level(bwd, fwd, snapshot, types, back_dir, rel_mode, meeting, charge));
    }
  }
  if (!meeting) return std::optional<FoundPath>();
  std::vector<NodeId> nodes{meeting->node};
  std::vector<EdgeRow> edges;
  // Collects the forward half from the meeting back to the source, hence the reversal below. For
  // S-A-M-B-T, nodes runs M, A, S and becomes S, A, M; the backward parents then append B and T in
  // the right order. Throughout, edges[i] joins nodes[i] and nodes[i + 1].
  while (nodes.back() != source) {
    auto it = fwd.parents.find(nodes.back());
    if (it == fwd.parents.end()) return runtime("forward parent chain");
    edges.push_back(it->second.second);
    nodes.push_back(it->second.first);
  }
  std::reverse(nodes.begin(), nodes.end());
  std::reverse(edges.begin(), edges.end());
  NodeId at = meeting->node;
  while (at != target) {
    auto it = bwd.parents.find(at);
    if (it == bwd.parents.end()) return runtime("backward parent chain");
    edges.push_back(it->second.second);
    nodes.push_back(it->second.first);
    at = it->second.first;
  }
  FoundPath found;
  found.rels.reserve(edges.size());
  for (const auto& e : edges) found.rels.push_back(RuntimeValue::rel(rel_value_from_row(e)));
  if (with_path) {
    // Nodes and relationships alternate, so 3 nodes and 2 relationships make 5 elements.
    found.path_elements.reserve(2 * nodes.size() - 1);
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (i > 0) found.path_elements.push_back(found.rels[i - 1]);
      // The ends reuse the values already bound in the rows; only inner nodes are read from the
      // snapshot.
      if (i == 0) {
        found.path_elements.push_back(source_value ? *source_value : RuntimeValue::null());
      } else if (i + 1 == nodes.size()) {
        found.path_elements.push_back(target_value ? RuntimeValue::node(*target_value)
                                                   : RuntimeValue::null());
      } else {
        TRY_ASSIGN(auto v, node_or_null(snapshot, nodes[i]));
        found.path_elements.push_back(std::move(v));
      }
    }
  }
  return std::optional<FoundPath>(std::move(found));
}

namespace walker {

namespace {

// A partial path ending at node. Each frame owns its lists, so branches from one parent cannot
// disturb each other. path_elements, rels and rel_keys stay empty when the path, the relationship
// list or the repeat check is not needed.
struct ShortestFrame {
  RuntimeValue::List path_elements;
  RuntimeValue::List rels;
  std::vector<RelKey> rel_keys;
  NodeId node;
};

struct PairHash {
  size_t operator()(const std::pair<NodeId, uint32_t>& p) const noexcept {
    return std::hash<NodeId>()(p.first) * 31 + p.second;
  }
};

}  // namespace

// Handles rows in runs of neighbours with the same source and emits results in input order. A row
// yields one output row per path found to its target; without a path it yields a Null-filled row
// if optional is set, otherwise nothing.
QueryResult<Rows> execute_expand_shortest_grouped(const ExpandArgs& a,
                                                  std::span<const std::string> types, uint32_t min,
                                                  uint32_t max, Rows rows,
                                                  SnapshotReads& snapshot) {
  ProfileSpan span(profile_labels::kWalkerExecuteExpandShortestGrouped);
  Rows out;
  QueryMemoryCharge charge;
  size_t cursor = 0;
  // Below a minimum of 2, a node reached earlier need not be entered again. With a larger minimum
  // that would lose results: a target first met at depth 1 may still be needed at depth 3.
  const bool visited_mode = min < 2;
  // For a single path with a larger minimum, nodes may recur at different depths, but one arrival
  // per depth is kept.
  const bool depth_mode = a.shortest == 1 && min >= 2;
  while (cursor < rows.size()) {
    TRY(check_query_interrupt());
    TRY(check_row_cap(out.size()));
    auto src = rows[cursor].find(a.source);
    if (src == rows[cursor].end() || !src->second.is(RuntimeKind::Node)) {
      return runtime(fill(kExpandSourceNotNode, {a.source}));
    }
    const RuntimeValue source_value = src->second;
    const NodeId source = source_value.as_node().id;
    size_t end = cursor + 1;
    // A row whose source is missing or not a node also ends the run; it then starts the next one,
    // where the check above reports it.
    while (end < rows.size()) {
      auto s = rows[end].find(a.source);
      if (s == rows[end].end() || !s->second.is(RuntimeKind::Node) ||
          s->second.as_node().id != source)
        break;
      ++end;
    }
    // Has one entry per row of the run, empty where no path can match: a Null target or one
    // lacking a required label. open holds the distinct targets still being looked for.
    std::vector<std::optional<NodeId>> row_targets;
    std::unordered_set<NodeId> open;
    for (size_t i = cursor; i < end; ++i) {
      auto t = rows[i].find(a.target);
      if (t == rows[i].end()) return runtime(fill(kExpandTargetNotNode, {a.target, "None"}));
      if (t->second.is_null()) {
        row_targets.emplace_back();
      } else if (t->second.is(RuntimeKind::Node)) {
        if (!has_all_labels(t->second.as_node().labels, a.target_labels)) {
          row_targets.emplace_back();
        } else {
          row_targets.emplace_back(t->second.as_node().id);
          open.insert(t->second.as_node().id);
        }
      } else {
        return runtime(
            fill(kExpandTargetNotNode, {a.target, "Some(" + t->second.debug_string() + ")"}));
      }
    }
    RuntimeValue::List source_elements;
    if (a.path) source_elements.push_back(source_value);
    std::unordered_map<NodeId, std::vector<FoundPath>> found;
    // A path of length zero: the source is its own target, with no relationships. Erasing it from
    // open keeps the searches below from looking for it again.
    if (min == 0 && open.erase(source)) {
      found[source].push_back(FoundPath{source_elements, {}});
    }
    // The two-ended search returns one path and knows no minimum, so it fits only a single
    // remaining target, distinct from the source, and a minimum of at most 1, which distinct ends
    // always meet.
    if (a.shortest == 1 && min <= 1 && max >= 2 && open.size() == 1 && !open.contains(source)) {
      const NodeId target = *open.begin();
      std::optional<NodeValue> target_value;
      for (size_t i = cursor; i < end && !target_value; ++i) {
        auto t = rows[i].find(a.target);
        if (t != rows[i].end() && t->second.is(RuntimeKind::Node) &&
            t->second.as_node().id == target)
          target_value = t->second.as_node();
      }
      TRY_ASSIGN(auto p,
                 bidirectional_shortest_path(source_value, target_value, snapshot, types, source,
                                             target, max, a.path.has_value(), a.dir, a.rel_mode));
      if (p) found[target].push_back(std::move(*p));
      // Cleared even when no path was found, so the level search below stops at once instead of
      // repeating the work.
      open.clear();
    }
    // Level search.
    std::vector<ShortestFrame> frontier;
    frontier.push_back(ShortestFrame{source_elements, {}, {}, source});
    std::unordered_set<NodeId> visited;
    std::unordered_set<std::pair<NodeId, uint32_t>, PairHash> seen_depth;
    if (visited_mode) visited.insert(source);
    // d is the length of the paths built in this round. The loop ends early once no target is open
    // or no path can be extended.
    for (uint32_t d = 1; d <= max; ++d) {
      if (open.empty() || frontier.empty()) break;
      TRY(check_query_interrupt());
      TRY(check_row_cap(out.size() + frontier.size()));
      std::unordered_set<NodeId> reached;
      std::vector<NodeId> found_now;
      uint32_t edge_count = 0;
      std::vector<std::vector<EdgeRow>> lists;
      lists.reserve(frontier.size());
      for (const auto& f : frontier) {
        TRY(check_query_interrupt());
        TRY_ASSIGN(auto l, fetch_edges_for_types(snapshot, f.node, types, a.dir, a.rel_mode));
        lists.push_back(std::move(l));
      }
      std::vector<ShortestFrame> next;
      for (size_t fi = 0; fi < frontier.size(); ++fi) {
        const ShortestFrame& f = frontier[fi];
        for (const auto& e : lists[fi]) {
          if (++edge_count % 4096 == 0) {
            TRY(check_query_interrupt());
            TRY(check_row_cap(out.size() + next.size()));
          }
          const NodeId partner = far_end(e, f.node, a.dir);
          // A path may not use a relationship twice, judged by type and both ends. With max 1
          // there is nothing to repeat, so the keys are not kept.
          if (max > 1) {
            bool repeated = false;
            for (const auto& k : f.rel_keys)
              repeated |= k.src == e.src && k.dst == e.dst && k.edge_type == e.edge_type;
            if (repeated) continue;
          }
          if (visited_mode) {
            if (visited.contains(partner)) continue;
            // For a single path, a second arrival in the same level is dropped. Otherwise it is
            // kept, since it is another path of equal length.
            if (a.shortest == 1 && !reached.insert(partner).second) continue;
          }
          if (depth_mode && !seen_depth.insert({partner, d}).second) continue;
          RuntimeValue rel = RuntimeValue::rel(rel_value_from_row(e));
          ShortestFrame nf;
          nf.node = partner;
          nf.path_elements = f.path_elements;
          if (a.path) {
            nf.path_elements.push_back(rel);
            TRY_ASSIGN(auto v, node_or_null(snapshot, partner));
            nf.path_elements.push_back(std::move(v));
          }
          nf.rels = f.rels;
          if (a.rel) nf.rels.push_back(rel);
          if (max > 1) {
            nf.rel_keys = f.rel_keys;
            nf.rel_keys.push_back(RelKey{e.edge_type, e.src, e.dst});
          }
          // Shorter arrivals are extended but not reported: with min 3, a target met at depth 2
          // stays open.
          if (d >= std::max<uint32_t>(min, 1) && open.contains(partner)) {
            found[partner].push_back(FoundPath{nf.path_elements, nf.rels});
            found_now.push_back(partner);
            if (a.shortest == 1) open.erase(partner);
          }
          charge.add(64 * (nf.path_elements.size() + nf.rels.size() + nf.rel_keys.size() + 1));
          next.push_back(std::move(nf));
        }
        TRY(charge.check());
      }
      if (a.shortest == 2) {
        // Targets stay open until the level ends, so the other paths of the same length are
        // collected too; longer ones are not.
        for (const auto& t : found_now) open.erase(t);
      }
      if (visited_mode) {
        // Marked only after the level, because marking during it would reject equally long paths
        // to the same node.
        for (const auto& f : next) visited.insert(f.node);
      }
      frontier = std::move(next);
      charge.release();
    }
    for (size_t i = cursor; i < end; ++i) {
      const auto& t = row_targets[i - cursor];
      // An empty target entry is treated like a target without a path.
      auto it = t ? found.find(*t) : found.end();
      if (it != found.end() && !it->second.empty()) {
        // Rows with the same target share the found paths: two such rows and three paths give six
        // output rows.
        for (const auto& p : it->second) {
          Row r = rows[i];
          if (a.rel) r.insert_or_assign(*a.rel, RuntimeValue::list(p.rels));
          if (a.path) r.insert_or_assign(*a.path, RuntimeValue::path(p.path_elements));
          out.push_back(std::move(r));
        }
      } else if (a.optional) {
        Row r = rows[i];
        if (a.rel) r.insert_or_assign(*a.rel, RuntimeValue::null());
        // Left unbound, a later read of the path would fail instead of giving Null.
        if (a.path) r.insert_or_assign(*a.path, RuntimeValue::null());
        out.push_back(std::move(r));
      }
    }
    cursor = end;
  }
  return out;
}

}  // namespace walker

}  // namespace tavrin
