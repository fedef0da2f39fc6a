/*
 * Checks the Search-LSM states of a manifest against the catalog, the SST descriptors and one
 * another, stopping at the first broken rule. One ManifestValidator indexes the descriptors by id
 * and takes the states in list order; its seen states and claimed ids carry over from state to
 * state, which exposes conflicts between indexes. Within a state, identity and segments come
 * first, then the barrier; an active state goes on to chain, coverage, event ownership and
 * statistics. Later steps lean on what earlier ones proved, so the order matters.
 */
#include "storage/search/lsm/state_validation.h"

#include <algorithm>
#include <bit>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/text_format.h"
#include "storage/search/lsm/barrier.h"
#include "storage/search/lsm/catalog_identity.h"

namespace tavrin {

// Ties the text table's length to the last enumerator, so a fault added without a text fails to
// build. It compares counts only: a text put in the wrong position still compiles.
static_assert(static_cast<size_t>(SearchLsmFault::LegacyRowCount) + 1 ==
              kSearchLsmFaultTexts.size());

std::string search_lsm_fault_text(SearchLsmFault fault,
                                  std::initializer_list<std::string_view> args) {
  return fill(kSearchLsmFaultTexts[static_cast<size_t>(fault)], args);
}

std::string SearchLsmInvariantError::to_string() const {
  return fill("search LSM invariant {} failed for '{}': {}",
              {dec(uint64_t{invariant}), index_name, message});
}

std::string_view search_index_kind_name(SearchIndexKind kind) {
  return kind == SearchIndexKind::Vector ? "Vector" : "Text";
}

std::string_view search_segment_role_name(SearchSegmentRole role) {
  return role == SearchSegmentRole::Base ? "Base" : "Delta";
}

std::string_view search_segment_format_name(SearchSegmentFormat format) {
  // Indexed by the enumerator's numeric value, so the array order must follow the enum.
  static constexpr std::array<std::string_view, 5> kNames = {"Unknown", "VectorV5Base", "VectorV6",
                                                             "TextV3Base", "TextV4"};
  return kNames[static_cast<size_t>(format)];
}

SstKind search_index_sst_kind(SearchIndexKind kind) {
  return kind == SearchIndexKind::Vector ? SstKind::VectorGraph : SstKind::TextIndex;
}

bool is_legacy_base_format(SearchSegmentFormat format) {
  return format == SearchSegmentFormat::VectorV5Base || format == SearchSegmentFormat::TextV3Base;
}

namespace {

using Check = SearchLsmResult<void>;

// The returned std::unexpected converts to a SearchLsmResult of any value type, so checks and
// descriptor lookups share this helper.
std::unexpected<SearchLsmInvariantError> fail(const SearchLsmState& s, uint8_t invariant,
                                              SearchLsmFault fault,
                                              std::initializer_list<std::string_view> args = {}) {
  return std::unexpected(
      SearchLsmInvariantError{s.index_name, search_lsm_fault_text(fault, args), invariant});
}

// Must hold before a descriptor's kind_specific is read with std::get, which throws on the wrong
// alternative.
bool kind_stats_match(const SstDescriptor& d, SearchIndexKind kind) {
  return kind == SearchIndexKind::Vector
             ? std::holds_alternative<VectorGraphSstStats>(d.kind_specific)
             : std::holds_alternative<TextIndexSstStats>(d.kind_specific);
}

// The current format of a kind fits both roles; the legacy one fits a base only.
bool format_fits(SearchIndexKind kind, SearchSegmentRole role, SearchSegmentFormat f) {
  using F = SearchSegmentFormat;
  const bool base = role == SearchSegmentRole::Base;
  if (kind == SearchIndexKind::Vector) return f == F::VectorV6 || (base && f == F::VectorV5Base);
  return f == F::TextV4 || (base && f == F::TextV3Base);
}

// Ranges are half-open; `frontier` is the state's next_event_seq.
Check check_event_ranges(const SearchLsmState& s, std::span<const SearchEventRange> ranges,
                         std::string_view list, uint8_t invariant) {
  if (ranges.empty()) return fail(s, invariant, SearchLsmFault::EventRangesEmpty, {list});
  for (size_t i = 0; i < ranges.size(); ++i) {
    const SearchEventRange& r = ranges[i];
    // Rejecting start == end as well keeps empty ranges out, so comparing each range with its
    // direct predecessor is enough to prove the whole list ordered and disjoint.
    if (r.start >= r.end || r.end > s.next_event_seq) {
      return fail(s, invariant, SearchLsmFault::EventRangeInvalid,
                  {list, dec(r.start), dec(r.end), dec(s.next_event_seq)});
    }
    // Touching ranges pass: 0..5 then 5..9 is fine, 0..5 then 4..9 is not.
    if (i > 0 && r.start < ranges[i - 1].end)
      return fail(s, invariant, SearchLsmFault::EventRangesOverlap, {list});
  }
  return {};
}

bool by_start_then_end(const SearchEventRange& a, const SearchEventRange& b) {
  return a.start != b.start ? a.start < b.start : a.end < b.end;
}

// Whether `r` lies inside one range of `owned` (sorted, not overlapping).
bool inside_one(std::span<const SearchEventRange> owned, const SearchEventRange& r) {
  // Finds the first range starting after r.start; the one before it is the only candidate. With
  // owned 0..5 and 5..9, 5..7 fits the second range, while 3..6 fails although the two together
  // cover it.
  auto it = std::upper_bound(owned.begin(), owned.end(), r.start,
                             [](uint64_t v, const SearchEventRange& o) { return v < o.start; });
  if (it == owned.begin()) return false;
  --it;
  return r.start >= it->start && r.end <= it->end;
}

// Folds one statistic of one segment into its running total.
Check fold_stat(const SearchLsmState& s, const SearchSegmentRef& seg, const SearchStatCount& v,
                std::string_view name, uint64_t& total) {
  // A base sets the total instead of adding to it, which is right only while the base is the first
  // segment; segment_chain has to run before this.
  if (seg.role == SearchSegmentRole::Base) {
    const auto* a = std::get_if<SearchStatAbsolute>(&v);
    if (a == nullptr) return fail(s, 8, SearchLsmFault::BaseStatSigned, {name});
    total = a->value;
    return {};
  }
  const auto* d = std::get_if<SearchStatDelta>(&v);
  if (d == nullptr) return fail(s, 8, SearchLsmFault::DeltaStatAbsolute, {name});
  // Both branches test before they change the total, so it never wraps. A total of 10 with delta
  // -3 becomes 7; with delta -11 it is refused.
  if (d->value >= 0) {
    const uint64_t add = static_cast<uint64_t>(d->value);
    if (total > UINT64_MAX - add) return fail(s, 8, SearchLsmFault::StatOverflow, {name});
    total += add;
  } else {
    // The magnitude of INT64_MIN does not fit an i64; computed in u64.
    const uint64_t sub = uint64_t{0} - static_cast<uint64_t>(d->value);
    if (sub > total) return fail(s, 8, SearchLsmFault::StatOverflow, {name});
    total -= sub;
  }
  return {};
}

// Lives for one validate call. It keeps pointers into the manifest's descriptor list, so the
// manifest must outlive it and stay unchanged meanwhile.
class ManifestValidator {
 public:
  explicit ManifestValidator(const Manifest& m) : m_(m) {
    // Descriptors sharing an id are collected in a list rather than overwritten, so that
    // duplicates can be reported when the id is looked up.
    for (const SstDescriptor& d : m.ssts) {
      by_id_[d.id].push_back(&d);
      if (d.kind == SstKind::Nodes) nodes_by_id_[d.id].push_back(&d);
    }
  }

  // Runs the rules for one state. A building state returns once its segments and, if present, its
  // barrier descriptor have passed; the remaining rules apply to the other states.
  Check state(const SearchLsmState& s) {
    const SstKind sst_kind = search_index_sst_kind(s.kind);
    // The kind takes one leading byte, so a vector and a text index of the same name get different
    // keys.
    std::string pair_key(1, static_cast<char>(s.kind));
    pair_key += s.index_name;
    if (!seen_states_.insert(std::move(pair_key)).second)
      return fail(s, 2, SearchLsmFault::DuplicateState);
    // The identity is computed afresh from the manifest and compared with the stored signature, so
    // a state left behind by a catalog change is refused.
    const std::optional<std::string> signature = search_catalog_identity(m_, s.kind, s.index_name);
    if (!signature) return fail(s, 1, SearchLsmFault::CatalogDescriptor);
    if (s.catalog_signature != *signature) return fail(s, 1, SearchLsmFault::CatalogSignature);
    if (s.generation_id.is_nil()) return fail(s, 1, SearchLsmFault::NilGeneration);

    std::unordered_set<Uuid> segment_ids;
    // Fills segment_ids, which must be complete before the barrier test and the search for
    // unclassified descriptors below.
    for (const SearchSegmentRef& seg : s.segments) TRY(segment(s, seg, sst_kind, segment_ids));

    // The barrier.
    if (!s.compat_barrier_sst_id) {
      if (s.status == SearchLsmStatus::Building) return {};
      return fail(s, 3, SearchLsmFault::NoBarrier);
    }
    const Uuid& barrier = *s.compat_barrier_sst_id;
    // Tested before the claim: the segment has already claimed this id, so claim would otherwise
    // report it under invariant 4 as taken by the index itself.
    if (segment_ids.contains(barrier)) return fail(s, 3, SearchLsmFault::BarrierIsSegment);
    TRY(claim(s, barrier));
    TRY_ASSIGN(const SstDescriptor* bd, unique_descriptor(s, barrier, 3));
    TRY(kind_and_scope(s, *bd, sst_kind, 3));
    if (!is_canonical_barrier_descriptor(*bd))
      return fail(s, 3, SearchLsmFault::BarrierNotCanonical);
    if (s.status == SearchLsmStatus::Building) return {};
    // Works from the descriptors back to the state: one with this index's kind and scope must be
    // its barrier or one of its segments, so no leftover object goes unnoticed.
    for (const SstDescriptor& d : m_.ssts) {
      if (d.kind != sst_kind || d.scope != s.index_name) continue;
      if (d.id != barrier && !segment_ids.contains(d.id))
        return fail(s, 4, SearchLsmFault::Unclassified, {d.id.to_string()});
    }

    // segment_chain goes first because the ownership check relies on valid segment ranges and the
    // statistics on the base being in front.
    TRY(segment_chain(s));
    TRY(coverage(s));
    TRY(event_ownership(s));
    TRY(statistics(s));
    // Conflicts may be recorded on the state or on a segment; a non-zero count in either place
    // fails.
    if (s.equal_lsn_conflict_count != 0) return fail(s, 10, SearchLsmFault::EqualLsnConflict);
    for (const SearchSegmentRef& seg : s.segments)
      if (seg.equal_lsn_conflict_count != 0) return fail(s, 10, SearchLsmFault::EqualLsnConflict);
    return {};
  }

 private:
  using DescriptorIndex = std::unordered_map<Uuid, std::vector<const SstDescriptor*>>;

  // Claims last across states, so two indexes cannot share one SST. try_emplace leaves an existing
  // entry alone, and the message therefore names the first claimant.
  Check claim(const SearchLsmState& s, const Uuid& id) {
    auto [it, fresh] = claimed_.try_emplace(id, s.index_name);
    if (!fresh) return fail(s, 4, SearchLsmFault::DescriptorClaimed, {id.to_string(), it->second});
    return {};
  }

  // The pointer returned refers into the manifest. Lists in by_id_ are created with their first
  // element, so front() is valid on any id found.
  SearchLsmResult<const SstDescriptor*> unique_descriptor(const SearchLsmState& s, const Uuid& id,
                                                          uint8_t invariant) const {
    auto it = by_id_.find(id);
    if (it == by_id_.end())
      return fail(s, invariant, SearchLsmFault::DescriptorMissing, {id.to_string()});
    if (it->second.size() > 1)
      return fail(s, invariant, SearchLsmFault::DescriptorNotUnique, {id.to_string()});
    return it->second.front();
  }

  Check kind_and_scope(const SearchLsmState& s, const SstDescriptor& d, SstKind expected,
                       uint8_t invariant) const {
    // Kind and scope are compared before the statistics variant, so a descriptor of another index
    // is reported as such and not as a statistics mismatch.
    if (d.kind != expected || d.scope != s.index_name) {
      return fail(s, invariant, SearchLsmFault::DescriptorKindScope,
                  {d.id.to_string(), kSstKindNames[static_cast<size_t>(d.kind)], d.scope,
                   kSstKindNames[static_cast<size_t>(expected)], s.index_name});
    }
    if (!kind_stats_match(d, s.kind))
      return fail(s, invariant, SearchLsmFault::DescriptorKindStats, {d.id.to_string()});
    return {};
  }

  // The vector descriptor the catalog identity was taken from.
  const VectorIndexDescriptor* vector_descriptor(std::string_view name) const {
    for (const VectorIndexDescriptor& v : m_.vector_indexes)
      if (v.name == name) return &v;
    return nullptr;
  }

  Check segment(const SearchLsmState& s, const SearchSegmentRef& seg, SstKind sst_kind,
                std::unordered_set<Uuid>& segment_ids) {
    const std::string id = seg.sst_id.to_string();
    // Checked before the claim so that a repeat within this state is reported as listed twice, not
    // as claimed by its own index.
    if (!segment_ids.insert(seg.sst_id).second)
      return fail(s, 4, SearchLsmFault::SegmentListedTwice, {id});
    TRY(claim(s, seg.sst_id));
    TRY_ASSIGN(const SstDescriptor* d, unique_descriptor(s, seg.sst_id, 4));
    TRY(kind_and_scope(s, *d, sst_kind, 4));
    if (s.kind == SearchIndexKind::Vector) {
      const auto& g = std::get<VectorGraphSstStats>(d->kind_specific);
      // Relies on state having resolved the catalog identity for this name before any segment is
      // visited, as the descriptor is dereferenced directly.
      const VectorIndexDescriptor* v = vector_descriptor(s.index_name);
      const auto metric = JsonEnumDef<VectorMetric>::names[static_cast<size_t>(v->metric)];
      // Alpha is compared by bit pattern, with no tolerance: 0.0 and -0.0 differ, and a NaN equals
      // the same NaN.
      if (g.dim != v->dim || g.metric != metric || g.r != v->r || g.l_build != v->l_build ||
          std::bit_cast<uint32_t>(g.alpha) != std::bit_cast<uint32_t>(v->alpha)) {
        return fail(s, 4, SearchLsmFault::SegmentConfiguration, {id});
      }
    }
    if (!format_fits(s.kind, seg.role, seg.format)) {
      return fail(s, 4, SearchLsmFault::SegmentFormat,
                  {id, search_segment_format_name(seg.format), search_index_kind_name(s.kind),
                   search_segment_role_name(seg.role)});
    }
    // A segment without mutations may have reversed bounds; they must still equal the descriptor's
    // below.
    if (seg.mutation_count != 0 && seg.min_lsn > seg.max_lsn)
      return fail(s, 4, SearchLsmFault::ReversedLsn, {id});
    // The first test guards the addition. With live UINT64_MAX and suppress 1 the sum would wrap
    // to 0 and agree with a mutation count of 0.
    if (seg.live_payload_count > UINT64_MAX - seg.suppress_count ||
        seg.live_payload_count + seg.suppress_count != seg.mutation_count) {
      return fail(s, 4, SearchLsmFault::MutationCounts, {id});
    }
    const auto& props = seg.complete_filter_properties;
    // Strict order also rules out duplicates: "a", "a" fails. An empty or single-name list passes.
    for (size_t i = 1; i < props.size(); ++i)
      if (!(props[i - 1] < props[i]))
        return fail(s, 4, SearchLsmFault::FilterPropertiesUnsorted, {id});
    if (seg.min_lsn != d->min_lsn || seg.max_lsn != d->max_lsn)
      return fail(s, 4, SearchLsmFault::LsnBoundsDisagree, {id});
    if (is_legacy_base_format(seg.format)) {
      // A legacy base cannot suppress anything, so mutations, live payloads and descriptor rows
      // must be one and the same number.
      if (seg.role != SearchSegmentRole::Base || seg.suppress_count != 0 ||
          seg.mutation_count != seg.live_payload_count || seg.mutation_count != d->row_count) {
        return fail(s, 4, SearchLsmFault::LegacyCounts, {id});
      }
      if (seg.content_xxh3 != legacy_base_fingerprint(*d, seg.format, props))
        return fail(s, 4, SearchLsmFault::LegacyFingerprint, {id});
    }
    return {};
  }

  Check segment_chain(const SearchLsmState& s) const {
    const auto& segs = s.segments;
    for (size_t i = 0; i < segs.size(); ++i) {
      // Also proves the list non-empty, which the front() calls here and on the previous segment
      // need.
      TRY(check_event_ranges(s, segs[i].event_ranges, "segment", 5));
      if (i > 0 && segs[i].event_ranges.front().start <= segs[i - 1].event_ranges.front().start)
        return fail(s, 5, SearchLsmFault::SegmentsNotOrdered);
      if (i > 0 && segs[i].role == SearchSegmentRole::Base)
        return fail(s, 5, SearchLsmFault::BaseNotFirst);
    }
    // The frontier must be present exactly when a base is; a chain of deltas alone has none.
    const bool base_first = !segs.empty() && segs.front().role == SearchSegmentRole::Base;
    if (s.base_frontier.has_value() != base_first)
      return fail(s, 5, SearchLsmFault::BaseFrontierDisagrees);
    if (base_first) {
      // With a frontier of 100 the base owns the single range 0..100. A delta range 100..120 is
      // accepted, 90..120 is not.
      const uint64_t f = *s.base_frontier;
      const auto& base = segs.front().event_ranges;
      if (f == 0 || base.size() != 1 || base.front() != SearchEventRange{0, f})
        return fail(s, 5, SearchLsmFault::BasePrefix);
      for (size_t i = 1; i < segs.size(); ++i)
        for (const SearchEventRange& r : segs[i].event_ranges)
          if (r.start < f) return fail(s, 5, SearchLsmFault::DeltaBeforeFrontier);
    }
    // The loop above orders segments by first start only, so later ranges can still collide: 0..2
    // and 10..12 in one segment, 3..11 in the next. Sorting all ranges together brings 10..12
    // right after 3..11 and shows the overlap.
    std::vector<SearchEventRange> all = segment_ranges(s);
    for (size_t i = 1; i < all.size(); ++i)
      if (all[i].start < all[i - 1].end) return fail(s, 5, SearchLsmFault::SegmentRangesOverlap);
    return {};
  }

  // Every segment's ranges, sorted by start then end.
  static std::vector<SearchEventRange> segment_ranges(const SearchLsmState& s) {
    std::vector<SearchEventRange> all;
    for (const SearchSegmentRef& seg : s.segments)
      all.insert(all.end(), seg.event_ranges.begin(), seg.event_ranges.end());
    std::sort(all.begin(), all.end(), by_start_then_end);
    return all;
  }

  // Matches entries and Nodes SSTs one to one: the first loop refuses duplicate, dangling,
  // ambiguous or stale entries, the second finds SSTs without an entry.
  Check coverage(const SearchLsmState& s) const {
    std::unordered_set<Uuid> covered;
    for (const SearchCoverage& c : s.coverage) {
      const std::string id = c.node_sst_id.to_string();
      if (!covered.insert(c.node_sst_id).second)
        return fail(s, 6, SearchLsmFault::CoverageDuplicate, {id});
      auto it = nodes_by_id_.find(c.node_sst_id);
      if (it == nodes_by_id_.end()) return fail(s, 6, SearchLsmFault::CoverageMissingSst, {id});
      if (it->second.size() > 1) return fail(s, 6, SearchLsmFault::CoverageSstNotUnique, {id});
      const uint64_t max_lsn = it->second.front()->max_lsn;
      if (max_lsn != c.node_sst_max_lsn) {
        return fail(s, 6, SearchLsmFault::CoverageMaxLsn,
                    {id, dec(c.node_sst_max_lsn), dec(max_lsn)});
      }
      TRY(check_event_ranges(s, c.event_ranges, "coverage", 6));
    }
    // The first uncovered one in manifest order is named.
    for (const SstDescriptor& d : m_.ssts)
      if (d.kind == SstKind::Nodes && !covered.contains(d.id))
        return fail(s, 6, SearchLsmFault::CoverageAbsent, {d.id.to_string()});
    return {};
  }

  Check event_ownership(const SearchLsmState& s) const {
    const auto& empty = s.proven_empty_event_ranges;
    // Having no proven-empty ranges is legal, but check_event_ranges refuses an empty list, hence
    // the guard.
    if (!empty.empty()) TRY(check_event_ranges(s, empty, "proven-empty", 7));
    const std::vector<SearchEventRange> segment_owned = segment_ranges(s);
    std::vector<SearchEventRange> owned = segment_owned;
    owned.insert(owned.end(), empty.begin(), empty.end());
    std::sort(owned.begin(), owned.end(), by_start_then_end);
    // The sorted ranges must tile 0..next_event_seq exactly. For 0..100, 100..130 and 130..140 the
    // cursor ends at 140. If the second began at 105 there would be a gap, at 95 a double owner.
    // With no ranges at all, next_event_seq must be 0.
    uint64_t cursor = 0;
    for (const SearchEventRange& r : owned) {
      if (r.start > cursor) return fail(s, 7, SearchLsmFault::OwnershipGap);
      if (r.start < cursor) return fail(s, 7, SearchLsmFault::OwnershipMultiple);
      cursor = r.end;
    }
    if (cursor != s.next_event_seq)
      return fail(s, 7, SearchLsmFault::OwnershipEnd, {dec(cursor), dec(s.next_event_seq)});

    // Ties each disposition to the matching owner: segment coverage to segment ranges,
    // proven-empty coverage to the proven-empty ones. A logical rewrite needs only a non-zero
    // digest and skips the range test.
    for (const SearchCoverage& c : s.coverage) {
      std::span<const SearchEventRange> within;
      if (std::holds_alternative<UnknownCoverage>(c.disposition)) {
        return fail(s, 7, SearchLsmFault::UnknownDisposition);
      } else if (std::holds_alternative<SegmentCoverage>(c.disposition)) {
        within = segment_owned;
      } else if (const auto* p = std::get_if<ProvenEmptyCoverage>(&c.disposition)) {
        if (p->classifier_version == 0 || p->before_after_digest == 0)
          return fail(s, 7, SearchLsmFault::ProvenEmptyZero);
        within = empty;
      } else {
        if (std::get<LogicalRewriteCoverage>(c.disposition).input_coverage_digest == 0)
          return fail(s, 7, SearchLsmFault::LogicalRewriteZero);
        continue;
      }
      // A range must fit in a single owned range; 90..110 fails against 0..100 and 100..130.
      for (const SearchEventRange& r : c.event_ranges)
        if (!inside_one(within, r))
          return fail(s, 7, SearchLsmFault::DispositionDisagrees, {c.node_sst_id.to_string()});
    }
    return {};
  }

  // Totals are tested after each segment, so every prefix of the chain must be valid and not just
  // the final sum. Without a base they start at 0, and a negative first delta fails.
  Check statistics(const SearchLsmState& s) const {
    uint64_t docs = 0, length = 0, live = 0;
    for (const SearchSegmentRef& seg : s.segments) {
      if (s.kind == SearchIndexKind::Text) {
        const auto* t = std::get_if<TextSegmentStats>(&seg.stats);
        if (t == nullptr) return fail(s, 8, SearchLsmFault::TextStatsKind);
        if (t->term_df_violation_count != 0) return fail(s, 8, SearchLsmFault::TermDfViolation);
        TRY(fold_stat(s, seg, t->doc_count, "doc_count", docs));
        TRY(fold_stat(s, seg, t->total_len, "total_len", length));
        // For example, 2 documents of total length 10 followed by deltas -2 and -8 leave length 2
        // with no documents.
        if (docs == 0 && length != 0) return fail(s, 8, SearchLsmFault::ZeroDocLength);
      } else {
        const auto* v = std::get_if<VectorSegmentStats>(&seg.stats);
        if (v == nullptr) return fail(s, 8, SearchLsmFault::VectorStatsKind);
        TRY(fold_stat(s, seg, v->live_count, "live_count", live));
      }
    }
    return {};
  }

  const Manifest& m_;
  // Holds descriptors of all kinds, so an id shared by two kinds counts as not unique.
  DescriptorIndex by_id_;
  // Nodes descriptors only; coverage looks ids up here, so another kind with the same id does not
  // disturb it.
  DescriptorIndex nodes_by_id_;
  std::unordered_set<std::string> seen_states_;  // kind byte + index name
  // SST id to the name of the index that claimed it first.
  std::unordered_map<Uuid, std::string> claimed_;
};

}  // namespace

// One validator serves all states, since duplicate states and doubly claimed SSTs show only across
// them.
Result<void, SearchLsmInvariantError> SearchLsmState::validate(const Manifest& manifest) {
  if (manifest.search_lsm.empty()) return {};
  ManifestValidator v(manifest);
  for (const SearchLsmState& s : manifest.search_lsm) TRY(v.state(s));
  return {};
}

}  // namespace tavrin
