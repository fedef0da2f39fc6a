// SstIndex: the index of a manifest's SSTs that every read goes through. It
// groups the SSTs by kind and scope and answers, per group, which SSTs may
// hold a given node id. Immutable once built; any number of threads may read
// it at once.
//
// Positions are indexes into the manifest's `ssts` list; callers take the
// descriptors from there. Key comparisons are unsigned byte-wise (NodeId
// order). Orders used below:
//   range order: min_key, max_key, position, all ascending
//   SST order:   min_key, max_key, level, position, all ascending
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/node_id.h"

namespace tavrin {

using SstPosition = uint32_t;

// Number of SST kinds (the one-byte kind positions 0..4 of SST descriptors).
inline constexpr size_t kSstIndexKindCount = 5;

// One SST's key range.
struct KeyRange {
  NodeId min_key;
  NodeId max_key;
  SstPosition position = 0;

  bool operator==(const KeyRange&) const = default;
};

// A centred interval tree over key ranges: each node holds the ranges that
// contain its centre (the min_key of the median range of its list), the
// ranges wholly below it go left and those wholly above go right, so a
// stabbing query visits one node per tree level.
class IntervalTree {
 public:
  // Ranges whose min_key is greater than their max_key are dropped (they can
  // contain no key). The result may be empty.
  static IntervalTree build(std::vector<KeyRange> ranges);

  bool empty() const { return nodes_.empty(); }
  // Ranges held (after dropping the inverted ones).
  size_t size() const { return by_min_.size(); }

  // Appends the positions of the ranges containing `key`: at each node, the
  // node's ranges that contain the key in by-max order (key above the
  // centre) or by-min order (key below it); a key equal to a centre takes all
  // of that node's ranges and stops there.
  void stab(const NodeId& key, std::vector<SstPosition>& out) const;

  // Tree height (0 for an empty tree), for tests.
  size_t height() const;

 private:
  struct Node {
    NodeId center;
    uint32_t begin = 0;  // the node's ranges are [begin, end) of by_min_ and by_max_
    uint32_t end = 0;
    int32_t left = -1;
    int32_t right = -1;
  };
  int32_t build_node(std::vector<KeyRange> sorted);
  size_t height_from(int32_t node) const;

  std::vector<Node> nodes_;       // root at index 0
  std::vector<KeyRange> by_min_;  // per node: range order
  std::vector<KeyRange> by_max_;  // per node: max_key desc, min_key asc, position asc
};

// The key ranges of one level above 0.
struct LevelRanges {
  uint32_t level = 0;
  // Pairwise disjoint ranges in range order (each max_key below the next
  // min_key), or a tree when two neighbouring ranges touch or overlap.
  std::variant<std::vector<KeyRange>, IntervalTree> table;

  void stab(const NodeId& key, std::vector<SstPosition>& out) const;
};

// The SSTs of one kind and scope.
struct SstGroup {
  std::vector<SstPosition> ssts;          // every SST of the group, in SST order
  std::vector<LevelRanges> levels;        // levels other than 0, ascending
  std::optional<IntervalTree> l0_ranges;  // absent when level 0 has no usable range
};

// What the index needs of one SST descriptor.
struct SstKeyInfo {
  uint8_t kind = 0;        // kind position, below kSstIndexKindCount
  std::string_view scope;  // compared byte for byte
  uint32_t level = 0;
  NodeId min_key;
  NodeId max_key;
};

class SstIndex {
 public:
  SstIndex() = default;

  // Builds the index of `ssts` (position i is ssts[i]). Entries whose kind is
  // not below kSstIndexKindCount are left out. Precondition: fewer than 2^32
  // entries.
  static SstIndex build(std::span<const SstKeyInfo> ssts);

  // The group of that kind and scope, or null. Two hash lookups.
  const SstGroup* group(uint8_t kind, std::string_view scope) const;

  // Appends the positions of the group's SSTs whose range contains `key`:
  // level 0 first (in tree query order), then each level in ascending order.
  // Nothing for a missing group.
  void covering_key(uint8_t kind, std::string_view scope, const NodeId& key,
                    std::vector<SstPosition>& out) const;

  bool empty() const;

 private:
  struct ScopeHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using ScopeMap = std::unordered_map<std::string, SstGroup, ScopeHash, std::equal_to<>>;

  std::array<ScopeMap, kSstIndexKindCount> kinds_;
};

}  // namespace tavrin
