// Multiway-join rewrite: a cyclic chain of typed, directed one-hop Expands
// over a labelled NodeScan becomes one MultiwayJoin leaf, evaluated by the
// factorised executor's leapfrog join.
#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <utility>

#include "query/plan/optimize/passes.h"

namespace tavrin {
namespace {

struct Hop {
  std::string source;
  std::string target;
  std::vector<std::string> edge_types;
  std::optional<std::string> label;
  Direction direction;
  std::optional<std::string> pattern_rels;
};

// How many Expands name each hidden pattern binding.
using PatternRelsUses = std::map<std::string, size_t>;

void count_pattern_rels(const LogicalPlan& plan, PatternRelsUses& uses) {
  if (plan.is<ops::Expand>()) {
    const auto& e = plan.as<ops::Expand>();
    if (e.pattern_rels) ++uses[*e.pattern_rels];
  }
  for (const LogicalPlan* child : plan.children()) count_pattern_rels(*child, uses);
}

bool qualifies(const ops::Expand& e) {
  return !e.optional && !e.length && e.edge_types && !e.rel && !e.path &&
         e.shortest == ShortestPathMode::None &&
         (e.direction == Direction::Outgoing || e.direction == Direction::Incoming) &&
         e.target_labels.size() <= 1;
}

uint32_t find(std::vector<uint32_t>& parent, uint32_t x) {
  uint32_t root = x;
  while (parent[root] != root) root = parent[root];
  while (parent[x] != root) {
    uint32_t next = parent[x];
    parent[x] = root;
    x = next;
  }
  return root;
}

// The binding order: the head, then repeatedly the unplaced variable of
// highest degree among those with an edge to a placed one (name ascending on
// ties). The leapfrog join needs every variable after the head to share an
// edge with an earlier one; a cyclic chain grown from the head is connected,
// so every variable gets placed.
std::vector<uint32_t> connected_ordering(const std::vector<JoinVariable>& vars,
                                         const std::vector<JoinEdge>& edges) {
  const size_t n = vars.size();
  std::vector<uint32_t> degree(n, 0);
  for (const auto& e : edges) {
    ++degree[e.from_idx];
    ++degree[e.to_idx];
  }
  std::vector<bool> placed(n, false);
  std::vector<uint32_t> order{0};
  placed[0] = true;
  while (order.size() < n) {
    std::optional<uint32_t> best;
    for (const auto& e : edges) {
      for (auto [a, b] : {std::pair{e.from_idx, e.to_idx}, std::pair{e.to_idx, e.from_idx}}) {
        if (!placed[a] || placed[b]) continue;
        if (!best || degree[b] > degree[*best] ||
            (degree[b] == degree[*best] && vars[b].name < vars[*best].name))
          best = b;
      }
    }
    if (!best) break;  // unreachable for a connected chain
    placed[*best] = true;
    order.push_back(*best);
  }
  return order;
}

std::optional<LogicalPlan> attempt(const LogicalPlan& top, const PatternRelsUses& uses) {
  std::vector<Hop> hops;
  const LogicalPlan* at = &top;
  while (at->is<ops::Expand>() && qualifies(at->as<ops::Expand>())) {
    const auto& e = at->as<ops::Expand>();
    hops.push_back(
        Hop{e.source, e.target, *e.edge_types,
            e.target_labels.empty() ? std::nullopt : std::optional<std::string>(e.target_labels[0]),
            e.direction, e.pattern_rels});
    at = e.input.get();
  }
  if (hops.empty() || !at->is<ops::NodeScan>() || !at->as<ops::NodeScan>().label)
    return std::nullopt;
  const auto& scan = at->as<ops::NodeScan>();
  std::vector<JoinVariable> vars{JoinVariable{scan.alias, scan.predicates, scan.label}};
  std::map<std::string, uint32_t> index{{scan.alias, 0}};
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    if (!index.count(it->source)) return std::nullopt;
    auto found = index.find(it->target);
    if (found == index.end()) {
      if (!it->label) return std::nullopt;
      index.emplace(it->target, static_cast<uint32_t>(vars.size()));
      vars.push_back(JoinVariable{it->target, {}, it->label});
    } else if (it->label && vars[found->second].label != it->label) {
      return std::nullopt;
    }
  }
  std::vector<uint32_t> parent(vars.size());
  std::iota(parent.begin(), parent.end(), 0u);
  std::set<std::pair<uint32_t, uint32_t>> pairs;
  bool cyclic = false;
  for (const auto& h : hops) {
    uint32_t a = index.at(h.source), b = index.at(h.target);
    if (!pairs.insert({std::min(a, b), std::max(a, b)}).second) {
      cyclic = true;
      break;
    }
    uint32_t ra = find(parent, a), rb = find(parent, b);
    if (ra == rb) {
      cyclic = true;
      break;
    }
    parent[ra] = rb;
  }
  if (!cyclic) return std::nullopt;
  ops::MultiwayJoin m;
  PatternRelsUses in_join;
  for (const auto& h : hops) {
    m.edges.push_back(JoinEdge{h.edge_types, index.at(h.source), index.at(h.target), h.direction,
                               h.pattern_rels});
    if (h.pattern_rels) ++in_join[*h.pattern_rels];
  }
  // A later hop of the same MATCH above the join must still see which
  // relationships the join bound.
  for (const auto& [name, n] : in_join)
    if (uses.at(name) > n) m.pattern_rels_out.push_back(name);
  m.ordering = connected_ordering(vars, m.edges);
  m.vars = std::move(vars);
  m.factorize_required = true;
  return LogicalPlan(std::move(m));
}

LogicalPlan rewrite_joins(LogicalPlan plan, const PatternRelsUses& uses) {
  if (plan.is<ops::Expand>())
    if (auto m = attempt(plan, uses)) return std::move(*m);
  switch (plan.tag()) {
    case PlanKind::SemiApply:
      plan.as<ops::SemiApply>().input =
          plan_box(rewrite_joins(std::move(*plan.as<ops::SemiApply>().input), uses));
      return plan;
    case PlanKind::Apply:
      plan.as<ops::Apply>().input =
          plan_box(rewrite_joins(std::move(*plan.as<ops::Apply>().input), uses));
      return plan;
    case PlanKind::PatternList:
      plan.as<ops::PatternList>().input =
          plan_box(rewrite_joins(std::move(*plan.as<ops::PatternList>().input), uses));
      return plan;
    case PlanKind::Foreach:
      plan.as<ops::Foreach>().input =
          plan_box(rewrite_joins(std::move(*plan.as<ops::Foreach>().input), uses));
      return plan;
    default:
      for (LogicalPlan* child : plan.mutable_children())
        *child = rewrite_joins(std::move(*child), uses);
      return plan;
  }
}

}  // namespace

LogicalPlan rewrite_multiway_joins(LogicalPlan plan) {
  PatternRelsUses uses;
  count_pattern_rels(plan, uses);
  return rewrite_joins(std::move(plan), uses);
}

}  // namespace tavrin
