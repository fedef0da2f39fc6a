#include "storage/read/label_members.h"

#include <algorithm>
#include <bit>

#include "storage/read/snapshot.h"
#include "storage/sst/nodes/label_index.h"

namespace tavrin {
namespace {

uint64_t slot_of(const NodeId& id, uint64_t mask) {
  // Ids are time-ordered in their high half: mix both halves.
  uint64_t h = id.high() * 0x9E3779B97F4A7C15ull ^ id.low();
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return h & mask;
}

uint64_t table_slots(uint64_t count) { return std::bit_ceil(std::max<uint64_t>(2 * count, 8)); }

constexpr uint64_t kLabelOverhead = 64;

}  // namespace

NodeIdMembers::NodeIdMembers(std::span<const NodeId> ids) {
  slots_.assign(table_slots(ids.size()), NodeId());
  mask_ = slots_.size() - 1;
  const NodeId zero;
  for (const NodeId& id : ids) {
    if (id == zero) {
      count_ += has_zero_ ? 0 : 1;
      has_zero_ = true;
      continue;
    }
    for (uint64_t s = slot_of(id, mask_);; s = (s + 1) & mask_) {
      if (slots_[s] == id) break;
      if (slots_[s] == zero) {
        slots_[s] = id;
        ++count_;
        break;
      }
    }
  }
}

bool NodeIdMembers::contains(const NodeId& id) const {
  const NodeId zero;
  if (id == zero) return has_zero_;
  for (uint64_t s = slot_of(id, mask_);; s = (s + 1) & mask_) {
    if (slots_[s] == id) return true;
    if (slots_[s] == zero) return false;
  }
}

LabelMembers::LabelMembers(std::vector<std::pair<uint32_t, std::vector<NodeId>>> labels) {
  std::sort(labels.begin(), labels.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  labels_.reserve(labels.size());
  weight_ = kLabelOverhead;
  for (auto& [label, ids] : labels) {
    labels_.emplace_back(label, NodeIdMembers(ids));
    weight_ += kLabelOverhead + labels_.back().second.heap_bytes();
  }
}

bool LabelMembers::contains(uint32_t label, const NodeId& id) const {
  auto it = std::lower_bound(labels_.begin(), labels_.end(), label,
                             [](const auto& entry, uint32_t l) { return entry.first < l; });
  return it != labels_.end() && it->first == label && it->second.contains(id);
}

uint64_t label_members_weight(uint64_t postings) {
  // Each label's table has at least twice its members' slots; the ceiling
  // to a power of two at most doubles that again.
  return kLabelOverhead + (postings > UINT64_MAX / 64 ? UINT64_MAX : postings * 4 * sizeof(NodeId));
}

StorageResult<std::shared_ptr<const LabelMembers>> cached_label_members(const Snapshot& snapshot,
                                                                        const SstDescriptor& sst) {
  using Out = std::shared_ptr<const LabelMembers>;
  const auto& cache = snapshot.shared_caches();
  if (!cache || !sst.label_index) return Out();
  const LabelIndexDescriptor& li = *sst.label_index;
  TRY_ASSIGN(ObjectPath key, snapshot.object_key(li.path));
  if (auto hit = cache->get_as<LabelMembers>(CacheKind::PropertySidecar, key.str())) return hit;
  const uint64_t budget = cache->budget(CacheKind::PropertySidecar);
  // A decoded index that could not stay cached would be decoded again for
  // every batch: such an index is read page by page instead.
  if (SharedCache::entry_weight(CacheKind::PropertySidecar, key.str(),
                                label_members_weight(li.posting_count)) > budget)
    return Out();
  TRY_ASSIGN(auto source, snapshot.sidecar_head(key, li.size_bytes));
  TRY_ASSIGN(LabelIndexOpen opened,
             LabelIndexReader::open(*source, li.size_bytes, li.per_label_counts, sst.id));
  std::vector<std::pair<uint32_t, std::vector<NodeId>>> labels;
  for (const auto& [label, count] : li.per_label_counts) {
    std::vector<NodeId> ids;
    ids.reserve(count);
    std::optional<NodeId> cursor;
    for (;;) {
      TRY_ASSIGN(LabelWalk walk,
                 LabelIndexReader::scan_leaf_chain(*source, opened, label, cursor, 4096));
      ids.insert(ids.end(), walk.ids.begin(), walk.ids.end());
      // An index that disagrees with its recorded counts is left to the
      // page reads, which report or decline it as they always have.
      if (ids.size() > count) return Out();
      if (!walk.cursor) break;
      if (walk.ids.empty() || (cursor && !(*cursor < *walk.cursor))) return Out();
      cursor = walk.cursor;
    }
    if (ids.size() != count) return Out();
    labels.emplace_back(label, std::move(ids));
  }
  auto members = std::make_shared<const LabelMembers>(std::move(labels));
  cache->insert(CacheKind::PropertySidecar, key.str(), members);
  return Out(std::move(members));
}

}  // namespace tavrin
