/*
 * Turns the projection into an undirected weighted graph and repeats levels on it: nodes move
 * between communities while that raises modularity, the communities are renumbered, membership is
 * carried over to them, and each community becomes one node of the next level. total is summed
 * once and normalises every level, since aggregation keeps the weight within and between
 * communities. The scratch arrays k and seen must be zero again after each node.
 */
#include "graph/algo/louvain.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "graph/algo/label_propagation.h"

namespace tavrin::algo {

// Each link is listed at both of its ends, so an internal link adds half its weight from either
// side. Two nodes joined by one edge of weight 1 give 1/1 - (2/2)^2 = 0 as one community, and 2 *
// (0 - 0.5^2) = -0.5 as two.
double louvain_modularity(const LouvainLevel& level, const std::vector<uint64_t>& community,
                          uint64_t count, double total) {
  const double m2 = 2.0 * total;
  std::vector<double> internal(count, 0.0);
  std::vector<double> degree(count, 0.0);
  const uint64_t n = level.links.size();
  for (uint64_t v = 0; v < n; ++v) {
    const uint64_t c = community[v];
    internal[c] += level.self_weight[v];
    double strength = 0.0;
    for (const auto& [u, w] : level.links[v]) {
      strength += w;
      if (community[u] == c) internal[c] += 0.5 * w;
    }
    // A self-loop touches its node with both ends, hence the factor 2; louvain computes strength
    // the same way, and the two must agree.
    degree[c] += strength + 2.0 * level.self_weight[v];
  }
  double q = 0.0;
  for (uint64_t c = 0; c < count; ++c) {
    const double share = degree[c] / m2;
    q += internal[c] / total - share * share;
  }
  return q;
}

AlgoResult<std::vector<uint64_t>> louvain(const GraphProjection& g, const LouvainOptions& options,
                                          const StopCheck& stop) {
  const uint64_t n = g.node_count();
  LouvainLevel level;
  level.links.resize(n);
  level.self_weight.assign(n, 0.0);
  double total = 0.0;
  for (uint64_t u = 0; u < n; ++u) {
    for (const auto& e : g.edges(u)) {
      total += e.weight;
      if (e.target == u) {
        level.self_weight[u] += e.weight;
      } else {
        level.links[u].emplace_back(e.target, e.weight);
        level.links[e.target].emplace_back(u, e.weight);
      }
    }
  }
  std::vector<uint64_t> membership(n);
  for (uint64_t x = 0; x < n; ++x) membership[x] = x;
  // Without positive weight there is nothing to divide by, so each node stays its own community.
  // The negated test also catches a NaN total.
  if (n == 0 || !(total > 0.0)) return membership;

  const uint64_t max_levels = std::max<uint64_t>(options.max_levels, 1);
  const uint64_t max_passes = std::max<uint64_t>(options.max_iterations, 1);
  const double m2 = 2.0 * total;
  constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
  // Minus infinity lets the first level pass any finite tolerance.
  double previous = -std::numeric_limits<double>::infinity();
  Interruption work(stop);

  // The map of step "community -> weight", reused per node: a weight per
  // community and the communities touched.
  std::vector<double> k;
  std::vector<uint8_t> seen;
  std::vector<uint64_t> touched;

  for (uint64_t level_number = 1;; ++level_number) {
    const uint64_t N = level.links.size();
    std::vector<double> strength(N);
    std::vector<uint64_t> community(N);
    std::vector<double> community_total(N);
    for (uint64_t i = 0; i < N; ++i) {
      double s = 0.0;
      for (const auto& [j, w] : level.links[i]) s += w;
      strength[i] = s + 2.0 * level.self_weight[i];
      community[i] = i;
      community_total[i] = strength[i];
    }
    k.assign(N, 0.0);
    seen.assign(N, 0);

    bool moved_in_level = false;
    for (uint64_t pass = 0; pass < max_passes; ++pass) {
      bool moved = false;
      for (uint64_t t = 0; t < N; ++t) {
        touched.clear();
        for (const auto& [j, w] : level.links[t]) {
          const uint64_t c = community[j];
          if (!seen[c]) {
            seen[c] = 1;
            touched.push_back(c);
          }
          k[c] += w;
          if (work.unit()) return std::unexpected(AlgoInterrupted{});
        }
        const uint64_t z = community[t];
        // The node leaves its community first, so staying and moving are both measured against
        // totals without its own strength.
        community_total[z] -= strength[t];
        uint64_t best = z;
        if (!touched.empty()) {
          // Ascending order plus the strict epsilon test settles ties: the present community wins
          // first, then the lowest number.
          std::sort(touched.begin(), touched.end());
          double best_gain = k[z] - community_total[z] * strength[t] / m2;
          for (uint64_t c : touched) {
            if (c == z) continue;
            // For two nodes joined by weight 1, node 0 compares staying, 0 - 0 * 1 / 2 = 0, with
            // joining node 1, 1 - 1 * 1 / 2 = 0.5, and moves.
            const double gain = k[c] - community_total[c] * strength[t] / m2;
            if (gain > best_gain + kEpsilon) {
              best = c;
              best_gain = gain;
            }
          }
        }
        // Runs for a node that stays too, undoing the subtraction above.
        community_total[best] += strength[t];
        if (best != z) {
          community[t] = best;
          moved = true;
        }
        for (uint64_t c : touched) {
          k[c] = 0.0;
          seen[c] = 0;
        }
      }
      if (!moved) break;
      moved_in_level = true;
    }

    renumber_by_first_appearance(community);
    uint64_t count = 0;
    for (uint64_t c : community) count = std::max(count, c + 1);
    // membership holds each original node's index in this level, so this step composes the levels.
    // It needs the renumbered communities and comes before the exits below, which therefore keep
    // this level's result.
    for (auto& m : membership) m = community[m];
    const double q = louvain_modularity(level, community, count, total);
    if (!moved_in_level || count == N) break;
    if (q - previous < options.tolerance) break;
    previous = q;
    if (level_number >= max_levels) break;

    // Aggregate: links summed per (community, neighbour community) in the
    // order they are met, then listed by neighbour ascending.
    LouvainLevel next;
    next.links.resize(count);
    next.self_weight.assign(count, 0.0);
    std::vector<std::tuple<uint64_t, uint64_t, double>> cross;
    for (uint64_t v = 0; v < N; ++v) {
      const uint64_t c = community[v];
      next.self_weight[c] += level.self_weight[v];
      for (const auto& [u, w] : level.links[v]) {
        const uint64_t cu = community[u];
        if (cu == c) {
          // Both ends of the link pass here, so the halves add up to its full weight once.
          next.self_weight[c] += 0.5 * w;
        } else {
          cross.emplace_back(c, cu, w);
        }
      }
    }
    // Stability keeps the weights of one community pair in the order met, which fixes the order of
    // the floating-point sums.
    std::stable_sort(cross.begin(), cross.end(), [](const auto& a, const auto& b) {
      return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    for (const auto& [c, cu, w] : cross) {
      auto& list = next.links[c];
      if (!list.empty() && list.back().first == cu) {
        list.back().second += w;
      } else {
        list.emplace_back(cu, w);
      }
    }
    level = std::move(next);
  }
  renumber_by_first_appearance(membership);
  return membership;
}

}  // namespace tavrin::algo
