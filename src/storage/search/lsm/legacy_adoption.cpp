/*
 * Carries indexes across the border of the Search-LSM catalog in both directions. Adoption checks
 * a legacy SST against the manifest, then builds a state around it and leaves the manifest alone;
 * retirement edits the manifest in place, removing stale states with their SSTs and build records.
 * Both rest on search_catalog_identity: adoption records the signature it returns, and retirement
 * later compares that record with a freshly computed one.
 */
#include "storage/search/lsm/legacy_adoption.h"

#include <algorithm>
#include <unordered_set>

#include "core/text_format.h"
#include "storage/search/lsm/catalog_identity.h"

namespace tavrin {

namespace {

// The invariant number is the error family: 1 for the index identity and the new ids, 4 for the
// legacy artefact, 6 for its relation to the Nodes SSTs.
std::unexpected<SearchLsmInvariantError> refuse(std::string_view index_name, uint8_t invariant,
                                                SearchLsmFault fault,
                                                std::initializer_list<std::string_view> args = {}) {
  return std::unexpected(SearchLsmInvariantError{std::string(index_name),
                                                 search_lsm_fault_text(fault, args), invariant});
}

}  // namespace

std::string_view legacy_base_magic(SearchIndexKind kind) {
  return kind == SearchIndexKind::Vector ? "TAVRVG05" : "TAVRFT03";
}

SearchLsmResult<SearchLsmState> register_legacy_search_base(
    const Manifest& manifest, SearchIndexKind kind, std::string_view index_name,
    const Uuid& legacy_sst_id, const Uuid& generation_id, const Uuid& barrier_id) {
  using F = SearchLsmFault;
  std::optional<std::string> signature = search_catalog_identity(manifest, kind, index_name);
  if (!signature) return refuse(index_name, 1, F::CatalogDescriptor);
  if (generation_id.is_nil() || barrier_id.is_nil() || generation_id == barrier_id)
    return refuse(index_name, 1, F::AdoptIds);

  const SstKind sst_kind = search_index_sst_kind(kind);
  const SstDescriptor* legacy = nullptr;
  size_t with_id = 0;
  std::vector<const SstDescriptor*> nodes;
  for (const SstDescriptor& d : manifest.ssts) {
    // Keeps the first match but goes on counting, so that a second SST with the same id is refused
    // below rather than silently ignored.
    if (d.id == legacy_sst_id && with_id++ == 0) legacy = &d;
    if (d.kind == SstKind::Nodes) nodes.push_back(&d);
  }
  if (legacy == nullptr)
    return refuse(index_name, 4, F::LegacyMissing, {legacy_sst_id.to_string()});
  if (with_id > 1 || legacy->kind != sst_kind || legacy->scope != index_name)
    return refuse(index_name, 4, F::LegacyAmbiguous);
  // Each Nodes SST supplies one event, so without any the base would own the empty range {0, 0}.
  if (nodes.empty()) return refuse(index_name, 6, F::NoNodesSst);
  // The position after this sort becomes the event number, which makes the numbering independent
  // of manifest order for distinct ids.
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const SstDescriptor* a, const SstDescriptor* b) { return a->id < b->id; });
  for (const SstDescriptor* n : nodes) {
    // The base is about to be recorded as covering every Nodes SST, so none may be newer. With a
    // legacy max_lsn of 40, a Nodes SST at 40 passes and one at 41 is refused.
    if (n->max_lsn > legacy->max_lsn) {
      return refuse(index_name, 6, F::NodesOutrun,
                    {n->id.to_string(), dec(n->max_lsn), dec(legacy->max_lsn)});
    }
  }

  SearchSegmentRef base;
  std::vector<std::string> filters;
  uint64_t live = 0;
  if (kind == SearchIndexKind::Vector) {
    const auto* stats = std::get_if<VectorGraphSstStats>(&legacy->kind_specific);
    if (stats == nullptr) return refuse(index_name, 4, F::LegacyKindStats);
    live = stats->point_count;
    base.format = SearchSegmentFormat::VectorV5Base;
    base.stats = VectorSegmentStats{SearchStatAbsolute{stats->point_count}};
    // The catalog identity found exactly one descriptor of this name.
    for (const VectorIndexDescriptor& v : manifest.vector_indexes)
      if (v.name == index_name) filters = native_filter_properties(manifest.schema, v.label);
  } else {
    // filters stays empty on this branch, so a text base claims no complete filter properties and
    // its fingerprint is taken over none.
    const auto* stats = std::get_if<TextIndexSstStats>(&legacy->kind_specific);
    if (stats == nullptr) return refuse(index_name, 4, F::LegacyKindStats);
    live = stats->doc_count;
    base.format = SearchSegmentFormat::TextV3Base;
    base.stats = TextSegmentStats{SearchStatAbsolute{stats->doc_count},
                                  SearchStatAbsolute{stats->total_len}, 0};
  }
  // The count in the kind-specific stats and the descriptor's row_count must agree, because live
  // becomes both the mutation count and the live payload count.
  if (live != legacy->row_count) return refuse(index_name, 4, F::LegacyRowCount);

  // Three Nodes SSTs give events = 3: the base owns {0, 3}, the coverage entries own {0, 1}, {1,
  // 2} and {2, 3}, and both the next sequence and the frontier are 3.
  const uint64_t events = nodes.size();
  base.sst_id = legacy->id;
  base.role = SearchSegmentRole::Base;
  base.payload = SearchSegmentPayload::Complete;
  base.event_ranges = {{0, events}};
  base.min_lsn = legacy->min_lsn;
  base.max_lsn = legacy->max_lsn;
  base.mutation_count = live;
  base.live_payload_count = live;
  // Has to run before the next statement, which moves filters away.
  base.content_xxh3 = legacy_base_fingerprint(*legacy, base.format, filters);
  base.complete_filter_properties = std::move(filters);

  SearchLsmState s;
  s.index_name = std::string(index_name);
  s.kind = kind;
  s.catalog_signature = std::move(*signature);
  s.generation_id = generation_id;
  s.status = SearchLsmStatus::Active;
  s.next_event_seq = events;
  s.base_frontier = events;
  s.segments.push_back(std::move(base));
  for (uint64_t i = 0; i < events; ++i) {
    const SstDescriptor* n = nodes[i];
    s.coverage.push_back(SearchCoverage{n->id, n->max_lsn, {{i, i + 1}}, SegmentCoverage{}});
  }
  s.compat_barrier_sst_id = barrier_id;
  return s;
}

std::vector<std::string> retire_stale_search_builds(Manifest& manifest) {
  // Takes the whole list out and puts back only the states that still match, so survivors keep
  // their relative order.
  std::vector<SearchLsmState> states = std::move(manifest.search_lsm);
  manifest.search_lsm.clear();
  std::vector<std::string> retired;
  std::unordered_set<Uuid> dropped;
  for (SearchLsmState& s : states) {
    const std::optional<std::string> current =
        search_catalog_identity(manifest, s.kind, s.index_name);
    // A missing identity counts as stale too: the descriptor is gone, or several share the name.
    if (current && *current == s.catalog_signature) {
      manifest.search_lsm.push_back(std::move(s));
      continue;
    }
    for (const SearchSegmentRef& seg : s.segments) dropped.insert(seg.sst_id);
    if (s.compat_barrier_sst_id) dropped.insert(*s.compat_barrier_sst_id);
    const SstKind kind = search_index_sst_kind(s.kind);
    std::erase_if(manifest.search_index_builds, [&](const SearchIndexBuildState& b) {
      return b.kind == kind && b.name == s.index_name;
    });
    // The name is moved out last, since the erase above still compares build records with it.
    retired.push_back(std::move(s.index_name));
  }
  // SSTs are removed in one pass after the loop, once the segment and barrier ids of all retired
  // states are collected.
  if (!dropped.empty())
    std::erase_if(manifest.ssts, [&](const SstDescriptor& d) { return dropped.contains(d.id); });
  return retired;
}

}  // namespace tavrin
