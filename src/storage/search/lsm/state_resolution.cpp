/*
 * Decides from the manifest alone how a search index can be read. A Search-LSM state takes
 * precedence, and lone legacy artefacts are looked at only when no state has the kind and name.
 * The vector fallback test builds on that resolution and hands legacy or missing indexes to the
 * staleness test, which compares LSNs first, then labels and key ranges.
 */
#include "storage/search/lsm/state_resolution.h"

#include <algorithm>
#include <optional>

#include "storage/search/lsm/state_validation.h"

namespace tavrin {

namespace {

SearchIndexUnresolved unresolved(SearchIndexUnresolvedReason reason) { return {reason}; }

// Which segment sequences a query path reads, for a valid active state.
SearchIndexResolution classify_active(const SearchLsmState& s) {
  using F = SearchSegmentFormat;
  using R = SearchIndexUnresolvedReason;
  const auto& segs = s.segments;
  // Exactly 32 segments are still read; 33 are not.
  if (segs.size() > kSearchLsmMaxReadSegments) return unresolved(R::TooManySegments);
  for (const SearchSegmentRef& seg : segs)
    if (seg.payload == SearchSegmentPayload::ShadowOnly) return unresolved(R::Unsupported);
  const Uuid barrier = s.compat_barrier_sst_id.value_or(Uuid());
  const F legacy = s.kind == SearchIndexKind::Vector ? F::VectorV5Base : F::TextV3Base;
  // Must precede the format loop, which would reject a lone text v3 base as unsupported and report
  // a lone vector v5 base as an ordinary active state.
  if (segs.size() == 1 && segs[0].role == SearchSegmentRole::Base && segs[0].format == legacy)
    return SearchIndexLegacyBase{s, segs[0].sst_id, barrier};
  const F native = s.kind == SearchIndexKind::Vector ? F::VectorV6 : F::TextV4;
  for (size_t i = 0; i < segs.size(); ++i) {
    // Only position 0 qualifies, so segments of V5 base, V6, V6 resolve as active while V6, V5
    // base does not.
    const bool legacy_base = s.kind == SearchIndexKind::Vector && i == 0 &&
                             segs[0].format == F::VectorV5Base &&
                             segs[0].role == SearchSegmentRole::Base;
    // A text v3 base is not readable under deltas; a vector v5 base is.
    if (segs[i].format != native && !legacy_base) return unresolved(R::Unsupported);
  }
  return SearchIndexActive{s, barrier};
}

// An inverted range says nothing about which keys the SST holds, so the staleness test treats it
// as meeting every range.
bool key_range_inverted(const SstDescriptor& d) { return d.min_key > d.max_key; }

bool key_ranges_meet(const SstDescriptor& a, const SstDescriptor& b) {
  // Both ends are inclusive, so ranges sharing a single key meet.
  return a.min_key <= b.max_key && b.min_key <= a.max_key;
}

}  // namespace

SearchIndexResolution resolve_search_index_state(const Manifest& manifest, SearchIndexKind kind,
                                                 std::string_view index_name) {
  using R = SearchIndexUnresolvedReason;
  const SearchLsmState* found = nullptr;
  for (const SearchLsmState& s : manifest.search_lsm) {
    if (s.kind != kind || s.index_name != index_name) continue;
    // The scan goes on past the first match to find this duplicate; picking either state would
    // make the answer depend on manifest order.
    if (found != nullptr) return unresolved(R::Invalid);
    found = &s;
  }
  if (found != nullptr) {
    // Comes before validation, so a building state reports NotActive even in a manifest that would
    // fail it.
    if (found->status == SearchLsmStatus::Building) return unresolved(R::NotActive);
    if (!SearchLsmState::validate(manifest)) return unresolved(R::Invalid);
    return classify_active(*found);
  }
  const SstKind sst_kind = search_index_sst_kind(kind);
  std::optional<Uuid> legacy;
  for (const SstDescriptor& d : manifest.ssts) {
    if (d.kind != sst_kind || d.scope != index_name) continue;
    if (legacy) return unresolved(R::AmbiguousLegacy);
    legacy = d.id;
  }
  if (legacy) return SearchIndexLegacy{*legacy};
  return unresolved(R::Missing);
}

bool vector_index_needs_fallback(const ManifestView& view, std::string_view index_name) {
  const SearchIndexResolution r =
      resolve_search_index_state(view.manifest(), SearchIndexKind::Vector, index_name);
  if (const auto* u = std::get_if<SearchIndexUnresolved>(&r)) {
    // Missing goes on to the staleness test, which without artefacts asks for a fallback only if a
    // Nodes SST exists. An index over no nodes therefore needs no scan.
    if (u->reason != SearchIndexUnresolvedReason::Missing) return true;
  } else if (!std::holds_alternative<SearchIndexLegacy>(r)) {
    // Both remaining outcomes, an active state and an adopted legacy base, are readable, so LSN
    // staleness is not consulted.
    return false;
  }
  return legacy_search_index_is_stale(view, index_name, SstKind::VectorGraph);
}

bool legacy_search_index_is_stale(const ManifestView& view, std::string_view index_name,
                                  SstKind sst_kind) {
  const Manifest& m = view.manifest();
  const SstGroup* group = view.sst_group(sst_kind, index_name);
  std::vector<const SstDescriptor*> artefacts;
  if (group != nullptr)
    for (SstPosition p : group->ssts) artefacts.push_back(&m.ssts[p]);
  const auto is_nodes = [](const SstDescriptor& d) { return d.kind == SstKind::Nodes; };
  if (artefacts.empty()) return std::any_of(m.ssts.begin(), m.ssts.end(), is_nodes);

  std::optional<std::string_view> label;
  if (sst_kind == SstKind::VectorGraph) {
    for (const VectorIndexDescriptor& d : m.vector_indexes)
      if (d.name == index_name) {
        label = d.label;
        break;
      }
  } else {
    for (const TextIndexDescriptor& d : m.text_indexes)
      if (d.name == index_name) {
        label = d.label;
        break;
      }
  }
  uint64_t oldest = UINT64_MAX;
  // The oldest artefact sets the bar. With artefacts at 10 and 20, a Nodes SST at 15 is still
  // examined, although the newer artefact was built after it.
  for (const SstDescriptor* a : artefacts) oldest = std::min(oldest, a->max_lsn);
  // Without a descriptor there is no label to narrow by, so a newer Nodes SST of whatever label
  // makes the index stale.
  if (!label) {
    return std::any_of(m.ssts.begin(), m.ssts.end(),
                       [&](const SstDescriptor& d) { return is_nodes(d) && d.max_lsn > oldest; });
  }
  const std::optional<uint32_t> label_id = m.label_dict.id_of(*label);
  for (const SstDescriptor& n : m.ssts) {
    if (!is_nodes(n) || n.max_lsn <= oldest) continue;
    if (!n.scope.empty()) {
      if (n.scope == *label) return true;
    } else {
      // An unscoped Nodes SST says through its label index which labels it
      // holds; without one it may hold any.
      if (!n.label_index || n.label_index->per_label_counts.empty()) return true;
      // A label absent from the dictionary has no id to match against the counts, so the decision
      // is left to the key ranges.
      if (label_id) {
        for (const auto& [id, count] : n.label_index->per_label_counts)
          if (id == *label_id && count != 0) return true;
      }
    }
    // Also reached by SSTs scoped to another label or not listing this one: a key range that
    // overlaps an older artefact's still means stale.
    for (const SstDescriptor* a : artefacts) {
      // In the example of 10, 20 and 15, the artefact at 20 is skipped here and only the one at 10
      // is compared.
      if (a->max_lsn >= n.max_lsn) continue;
      if (key_range_inverted(n) || key_range_inverted(*a) || key_ranges_meet(n, *a)) return true;
    }
  }
  return false;
}

}  // namespace tavrin
