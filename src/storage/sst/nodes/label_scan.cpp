/*
 * Answers a label query from the indexes, one SST after another: the descriptor is checked, the
 * side file is opened and its postings are walked in batches, and the host turns those ids into
 * nodes that are filtered and trimmed. The per-label count in the descriptor decides whether an
 * SST is skipped and later confirms the number of ids walked. Disagreement declines the whole
 * scan, while errors that side_file_declines does not accept go back to the caller.
 */
#include "storage/sst/nodes/label_scan.h"

#include <algorithm>
#include <set>

#include "storage/side_file.h"

namespace tavrin {

namespace {

// The descriptor checks that must hold before an index is read.
bool descriptor_consistent(const LabelScanSst& sst, const LabelDict& labels) {
  if (!sst.label_index) return false;
  const auto& li = *sst.label_index;
  if (!li.paged || li.per_label_counts.empty()) return false;
  if (li.per_label_counts.size() != li.label_count) return false;
  // An unknown tombstone count fails here, and the upper bound keeps the subtraction below from
  // wrapping.
  if (!sst.tombstone_count || *sst.tombstone_count > sst.row_count) return false;
  const uint64_t live = sst.row_count - *sst.tombstone_count;
  uint64_t sum = 0;
  for (size_t i = 0; i < li.per_label_counts.size(); ++i) {
    const auto& [id, count] = li.per_label_counts[i];
    if (i > 0 && id <= li.per_label_counts[i - 1].first) return false;
    // A label cannot have more members than there are live rows: with 10 rows and 3 tombstones, a
    // count of 8 is refused.
    if (id >= labels.size() || count > live) return false;
    if (sum > UINT64_MAX - count) return false;
    sum += count;
  }
  // The sum may exceed the live rows, because a node can carry several labels, so it is compared
  // with the posting count instead.
  return sum == li.posting_count;
}

}  // namespace

LabelScanSst label_scan_sst(const SstDescriptor& d) {
  LabelScanSst s;
  s.id = d.id;
  s.scope = d.scope;
  s.row_count = d.row_count;
  if (const auto* nodes = std::get_if<NodesSstStats>(&d.kind_specific))
    s.tombstone_count = nodes->tombstone_count;
  s.has_node_locator = d.node_locator.has_value();
  s.has_property_pages = d.node_locator && d.node_locator->property_pages.has_value();
  if (d.label_index) {
    const auto& li = *d.label_index;
    s.label_index = LabelScanSst::LabelIndexRef{
        li.path,          li.size_bytes,       li.label_count,
        li.posting_count, li.per_label_counts, li.format == SidecarFormat::PagedV1};
  }
  return s;
}

bool sst_may_hold_label(const LabelScanSst& sst, const LabelDict& labels, std::string_view label) {
  if (!sst.scope.empty()) return sst.scope == label;
  // Unknown counts as possible here; label_index_scan then declines on such an SST in
  // descriptor_consistent instead of skipping it.
  if (!sst.label_index || sst.label_index->per_label_counts.empty()) return true;
  const auto id = labels.id_of(label);
  if (!id) return false;
  for (const auto& [l, count] : sst.label_index->per_label_counts)
    if (l == *id) return count != 0;
  return false;
}

StorageResult<LabelScanResult> label_index_scan(
    LabelScanHost& host, std::string_view label, std::span<const LabelScanSst> ssts,
    std::span<const PropertyPredicate> predicates,
    const std::optional<std::vector<std::string>>& projection, std::optional<uint64_t> limit) {
  LabelScanResult result;
  // Builds a fresh result, so rows gathered from earlier SSTs are dropped and no partial answer
  // gets out.
  auto decline = [&]() -> StorageResult<LabelScanResult> { return LabelScanResult{true, {}}; };
  if (projection && std::any_of(ssts.begin(), ssts.end(), [](const LabelScanSst& s) {
        return s.has_node_locator && s.has_property_pages;
      }))
    return decline();
  const LabelDict& labels = host.label_dict();
  const auto label_id = labels.id_of(label);
  if (!label_id) return result;
  std::set<std::string, std::less<>> keep;
  if (projection) keep.insert(projection->begin(), projection->end());
  // Handled up front because the loop tests the limit only after appending a row, so zero would
  // return one.
  if (limit && *limit == 0) return result;

  for (const auto& sst : ssts) {
    if (!sst_may_hold_label(sst, labels, label)) continue;
    if (!descriptor_consistent(sst, labels)) return decline();
    const auto& li = *sst.label_index;
    const auto entry = std::find_if(li.per_label_counts.begin(), li.per_label_counts.end(),
                                    [&](const LabelCount& c) { return c.first == *label_id; });
    // Only a scoped SST can get here without an entry, or with a zero count below, since
    // sst_may_hold_label accepts it on scope alone.
    if (entry == li.per_label_counts.end()) return decline();
    if (entry->second == 0) continue;
    const uint64_t expected = entry->second;

    auto path = object_path_join(host.namespace_location(), li.path);
    if (!path) return decline();
    auto source = host.open_sidecar(*path, li.size_bytes);
    if (!source) {
      if (side_file_declines(source.error())) return decline();
      return std::unexpected(source.error());
    }
    auto opened = LabelIndexReader::open(**source, li.size_bytes, li.per_label_counts, sst.id);
    if (!opened) {
      if (side_file_declines(opened.error())) return decline();
      return std::unexpected(opened.error());
    }
    uint64_t total = 0;
    std::optional<NodeId> cursor;
    while (true) {
      auto walk = LabelIndexReader::scan_leaf_chain(**source, *opened, *label_id, cursor);
      if (!walk) {
        if (side_file_declines(walk.error())) return decline();
        return std::unexpected(walk.error());
      }
      if (opened->header.entry_count != li.posting_count) return decline();
      if (total > UINT64_MAX - walk->ids.size())
        return std::unexpected(StorageError::invariant(label_msg::kCandidateOverflow));
      total += walk->ids.size();
      if (total > expected) return decline();
      if (walk->ids.empty() && walk->cursor) return decline();
      TRY_ASSIGN(auto views, host.batch_lookup_nodes(label, walk->ids));
      if (views.size() != walk->ids.size()) return decline();
      for (auto& view : views) {
        if (!view) return decline();
        if (std::find(view->labels.begin(), view->labels.end(), label) == view->labels.end())
          return decline();
        // Predicates see the full properties, before projection, so they may test a key that the
        // projection drops.
        if (!all_predicates_match(&view->properties, predicates)) continue;
        NodeView& row = result.rows.emplace_back(std::move(*view));
        if (projection) {
          for (auto it = row.properties.begin(); it != row.properties.end();) {
            if (keep.count(it->first) == 0) {
              it = row.properties.erase(it);
            } else {
              ++it;
            }
          }
        }
        // Stopping here leaves the rest of the index unread, so the total is not compared with the
        // expected count.
        if (limit && result.rows.size() >= *limit) return result;
      }
      if (!walk->cursor) {
        // An expected count of 700 is met by batches of 512 and 188; ending at 690 means postings
        // are missing.
        if (total != expected) return decline();
        break;
      }
      if (cursor && !(*cursor < *walk->cursor)) return decline();
      cursor = walk->cursor;
    }
  }
  return result;
}

}  // namespace tavrin
