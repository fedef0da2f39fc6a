/*
 * Groups SSTs by kind and scope and finds the ones whose key range contains a given key.
 * SstIndex::build sorts each group, splits it by level and gives a level above 0 either a sorted
 * list, when its ranges are disjoint, or an interval tree; level 0 ranges always go through a
 * tree. A query runs from covering_key to the group, then to the stab of each level, which appends
 * positions to the caller's vector. Queries change nothing in the index, so all sorting must be
 * finished in build.
 */
#include "storage/manifest/sst_index.h"

#include <algorithm>
#include <map>

namespace tavrin {

namespace {

bool range_less(const KeyRange& a, const KeyRange& b) {
  if (a.min_key != b.min_key) return a.min_key < b.min_key;
  if (a.max_key != b.max_key) return a.max_key < b.max_key;
  return a.position < b.position;
}

// Largest max_key first, so the ranges that reach up to a key form a prefix that a binary search
// can cut off.
bool by_max_less(const KeyRange& a, const KeyRange& b) {
  if (a.max_key != b.max_key) return a.max_key > b.max_key;
  if (a.min_key != b.min_key) return a.min_key < b.min_key;
  return a.position < b.position;
}

void append_positions(const KeyRange* first, const KeyRange* last, std::vector<SstPosition>& out) {
  for (; first != last; ++first) out.push_back(first->position);
}

}  // namespace

IntervalTree IntervalTree::build(std::vector<KeyRange> ranges) {
  // Must come before build_node: a lone inverted range such as [9, 3] would give centre 9, go left
  // because 3 < 9, and recurse on the same list without end.
  std::erase_if(ranges, [](const KeyRange& r) { return r.min_key > r.max_key; });
  IntervalTree tree;
  if (ranges.empty()) return tree;
  std::stable_sort(ranges.begin(), ranges.end(), range_less);
  tree.by_min_.reserve(ranges.size());
  tree.by_max_.reserve(ranges.size());
  tree.build_node(std::move(ranges));
  return tree;
}

// Every range of `sorted` either ends below the centre, contains it, or
// starts above it; the centre is the min_key of the median range, so each
// child gets at most half of the list and the depth stays logarithmic.
int32_t IntervalTree::build_node(std::vector<KeyRange> sorted) {
  // With [1,4], [2,6], [5,9], [8,12] the median is index 2, so the centre is 5: [1,4] goes left,
  // [8,12] goes right, and the other two stay. The median range contains its own min_key, so at
  // least one range stays and the recursion ends. The list must not be empty.
  const NodeId center = sorted[sorted.size() / 2].min_key;
  std::vector<KeyRange> left, right;
  const auto begin = static_cast<uint32_t>(by_min_.size());
  // The split keeps the order of the list, so both child lists and this node's slice of by_min_
  // need no new sort.
  for (const KeyRange& r : sorted) {
    if (r.max_key < center) {
      left.push_back(r);
    } else if (r.min_key <= center) {
      by_min_.push_back(r);
    } else {
      right.push_back(r);
    }
  }
  const auto end = static_cast<uint32_t>(by_min_.size());
  // Both arrays grow by the same slices before any child is built, so one begin/end pair serves
  // both.
  by_max_.insert(by_max_.end(), by_min_.begin() + begin, by_min_.begin() + end);
  std::stable_sort(by_max_.begin() + begin, by_max_.begin() + end, by_max_less);

  const auto index = static_cast<int32_t>(nodes_.size());
  nodes_.push_back(Node{center, begin, end, -1, -1});
  // Frees this list before recursing, so the lists of the ancestors don't pile up in memory.
  sorted.clear();
  sorted.shrink_to_fit();
  if (!left.empty()) {
    int32_t child = build_node(std::move(left));
    // The child's push_back may reallocate nodes_, so the node is reached by index after the call,
    // not by a reference held across it.
    nodes_[index].left = child;
  }
  if (!right.empty()) {
    int32_t child = build_node(std::move(right));
    nodes_[index].right = child;
  }
  return index;
}

void IntervalTree::stab(const NodeId& key, std::vector<SstPosition>& out) const {
  int32_t n = nodes_.empty() ? -1 : 0;
  while (n >= 0) {
    const Node& node = nodes_[n];
    if (key > node.center) {
      // Ranges here start at or below the centre, hence below the key, so max_key alone decides.
      // For key 7 in the example, the prefix of [5,9], [2,6] is [5,9].
      const KeyRange* first = by_max_.data() + node.begin;
      const KeyRange* last = by_max_.data() + node.end;
      const KeyRange* stop =
          std::partition_point(first, last, [&](const KeyRange& r) { return r.max_key >= key; });
      append_positions(first, stop, out);
      n = node.right;
    } else if (key < node.center) {
      const KeyRange* first = by_min_.data() + node.begin;
      const KeyRange* last = by_min_.data() + node.end;
      const KeyRange* stop =
          std::partition_point(first, last, [&](const KeyRange& r) { return r.min_key <= key; });
      append_positions(first, stop, out);
      n = node.left;
    } else {
      // Left ranges end below the centre and right ones start above it, so neither child can
      // contain this key.
      append_positions(by_min_.data() + node.begin, by_min_.data() + node.end, out);
      return;
    }
  }
}

size_t IntervalTree::height() const { return nodes_.empty() ? 0 : height_from(0); }

size_t IntervalTree::height_from(int32_t node) const {
  if (node < 0) return 0;
  return 1 + std::max(height_from(nodes_[node].left), height_from(nodes_[node].right));
}

void LevelRanges::stab(const NodeId& key, std::vector<SstPosition>& out) const {
  if (const auto* tree = std::get_if<IntervalTree>(&table)) {
    tree->stab(key, out);
    return;
  }
  const auto& sorted = std::get<std::vector<KeyRange>>(table);
  // The ranges are disjoint, so the last one starting at or below the key is the sole candidate.
  // For [1,4], [6,9] and key 5 that is [1,4], which ends too early, and nothing is appended.
  auto stop = std::partition_point(sorted.begin(), sorted.end(),
                                   [&](const KeyRange& r) { return r.min_key <= key; });
  if (stop != sorted.begin() && std::prev(stop)->max_key >= key) {
    out.push_back(std::prev(stop)->position);
  }
}

SstIndex SstIndex::build(std::span<const SstKeyInfo> ssts) {
  SstIndex index;
  for (size_t i = 0; i < ssts.size(); ++i) {
    const SstKeyInfo& info = ssts[i];
    // A skipped entry still uses up its index, so positions keep matching `ssts`.
    if (info.kind >= kSstIndexKindCount) continue;
    ScopeMap& scopes = index.kinds_[info.kind];
    auto it = scopes.find(info.scope);
    if (it == scopes.end()) it = scopes.emplace(std::string(info.scope), SstGroup{}).first;
    it->second.ssts.push_back(static_cast<SstPosition>(i));
  }

  for (ScopeMap& scopes : index.kinds_) {
    for (auto& [scope, group] : scopes) {
      std::stable_sort(group.ssts.begin(), group.ssts.end(), [&](SstPosition a, SstPosition b) {
        const SstKeyInfo& x = ssts[a];
        const SstKeyInfo& y = ssts[b];
        if (x.min_key != y.min_key) return x.min_key < y.min_key;
        if (x.max_key != y.max_key) return x.max_key < y.max_key;
        if (x.level != y.level) return x.level < y.level;
        return a < b;
      });

      std::vector<KeyRange> level0;
      // An ordered map, so group.levels comes out in ascending level order.
      std::map<uint32_t, std::vector<KeyRange>> upper;
      for (SstPosition p : group.ssts) {
        const SstKeyInfo& info = ssts[p];
        KeyRange range{info.min_key, info.max_key, p};
        if (info.level == 0) {
          level0.push_back(range);
        } else {
          upper[info.level].push_back(range);
        }
      }

      group.levels.reserve(upper.size());
      for (auto& [level, ranges] : upper) {
        std::stable_sort(ranges.begin(), ranges.end(), range_less);
        bool overlapping = false;
        // Comparing neighbours is enough because min_keys ascend. Touching ranges such as [1,4],
        // [4,7] count as overlapping: key 4 is in both, and the list search returns one at most.
        for (size_t i = 1; i < ranges.size(); ++i) {
          if (ranges[i - 1].max_key >= ranges[i].min_key) {
            overlapping = true;
            break;
          }
        }
        LevelRanges lr{level, {}};
        if (overlapping) {
          lr.table = IntervalTree::build(std::move(ranges));
        } else {
          lr.table = std::move(ranges);
        }
        group.levels.push_back(std::move(lr));
      }

      IntervalTree l0 = IntervalTree::build(std::move(level0));
      if (!l0.empty()) group.l0_ranges = std::move(l0);
    }
  }
  return index;
}

// The pointer refers into the index and must not outlive it.
const SstGroup* SstIndex::group(uint8_t kind, std::string_view scope) const {
  if (kind >= kSstIndexKindCount) return nullptr;
  const ScopeMap& scopes = kinds_[kind];
  auto it = scopes.find(scope);
  return it == scopes.end() ? nullptr : &it->second;
}

void SstIndex::covering_key(uint8_t kind, std::string_view scope, const NodeId& key,
                            std::vector<SstPosition>& out) const {
  const SstGroup* g = group(kind, scope);
  if (g == nullptr) return;
  if (g->l0_ranges) g->l0_ranges->stab(key, out);
  for (const LevelRanges& level : g->levels) level.stab(key, out);
}

bool SstIndex::empty() const {
  return std::all_of(kinds_.begin(), kinds_.end(), [](const ScopeMap& m) { return m.empty(); });
}

}  // namespace tavrin
