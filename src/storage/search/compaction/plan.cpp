/*
 * Chooses which search indexes to compact and how, and separately answers whether any declared
 * index still needs work. Planning runs each active state that has segments through plan_one,
 * which resolves the descriptors, asks should_base_compact, and settles on a full fold, a fold of
 * the newest deltas, or nothing. Each plan carries the state, the owned event ranges and a
 * coverage digest, which the install step later compares with the manifest. The ownership helpers
 * all go through merge_event_ranges, so the ranges they return share one form.
 */
#include "storage/search/compaction/plan.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "core/text_format.h"
#include "storage/search/compaction/identity.h"
#include "storage/search/lsm/barrier.h"
#include "storage/search/lsm/catalog_identity.h"
#include "storage/search/lsm/state_advance.h"
#include "storage/search/lsm/state_validation.h"

namespace tavrin {

namespace m = search_plan_msg;

namespace {

StorageError invariant(std::string_view text) { return StorageError::invariant(text); }

// The text an error shows inside another message.
std::string inner_text(const StorageError& e) {
  switch (e.kind()) {
    case StorageErrorKind::Precondition:
    case StorageErrorKind::Invariant:
      return e.message();
    default:
      return e.to_string();
  }
}

bool is_delta(const SearchSegmentRef& s) { return s.role == SearchSegmentRole::Delta; }
bool is_shadow(const SearchSegmentRef& s) { return s.payload == SearchSegmentPayload::ShadowOnly; }

// Applies one statistics count to the running live count.
StorageResult<void> apply_live(uint64_t& live, const SearchStatCount& count) {
  // An absolute count replaces whatever was accumulated before it, and a delta adjusts it.
  // Absolute 100, then -30 and +5, gives 75.
  if (const auto* abs = std::get_if<SearchStatAbsolute>(&count)) {
    live = abs->value;
    return {};
  }
  const int64_t change = std::get<SearchStatDelta>(count).value;
  if (change < 0) {
    // Negated in unsigned arithmetic, because negating the smallest int64_t as a signed value
    // would overflow. A change of -3 gives a drop of 3.
    const uint64_t drop = uint64_t{0} - static_cast<uint64_t>(change);
    if (drop > live) return std::unexpected(invariant(m::kLiveNegative));
    live -= drop;
  } else if (__builtin_add_overflow(live, static_cast<uint64_t>(change), &live)) {
    return std::unexpected(invariant(m::kLiveOverflow));
  }
  return {};
}

// The descriptors of `state`'s segments, in segment order.
StorageResult<std::vector<SstDescriptor>> resolve_segments(const Manifest& manifest,
                                                           const SearchLsmState& state) {
  const SstKind want = search_index_sst_kind(state.kind);
  std::vector<SstDescriptor> out;
  // Catches two segments that name the same SST.
  std::set<Uuid::Bytes> seen;
  for (const SearchSegmentRef& seg : state.segments) {
    const SstDescriptor* found = nullptr;
    // The scan goes on after the first hit so that a duplicated id in the manifest is seen as an
    // error and not resolved to whichever comes first.
    size_t matches = 0;
    for (const SstDescriptor& d : manifest.ssts) {
      if (d.id != seg.sst_id) continue;
      ++matches;
      found = &d;
    }
    if (matches != 1)
      return std::unexpected(invariant(fill(m::kSegmentUnresolved, {seg.sst_id.to_string()})));
    if (found->kind != want || found->scope != state.index_name ||
        !seen.insert(found->id.bytes()).second) {
      return std::unexpected(invariant(m::kInvalidDescriptorSet));
    }
    // Exactly one descriptor is added per segment, so entry i belongs to segment i. plan_one and
    // should_base_compact index both lists in parallel and depend on this.
    out.push_back(*found);
  }
  return out;
}

// An empty optional means there is nothing to compact for this index; an error means its state
// contradicts the manifest or itself.
StorageResult<std::optional<SearchLsmCompactionPlan>> plan_one(
    const Manifest& manifest, const SearchLsmState& state,
    const SearchLsmCompactionPolicy& policy) {
  // A zero sequence would make the expected prefix [0, 0), an empty range that no ownership can
  // match.
  if (state.next_event_seq == 0) return std::unexpected(invariant(m::kZeroFrontier));
  TRY_ASSIGN(std::vector<SstDescriptor> descriptors, resolve_segments(manifest, state));
  const uint64_t u = state.segments.size();
  const uint64_t t = std::count_if(state.segments.begin(), state.segments.end(), is_delta);
  TRY_ASSIGN(bool base, should_base_compact(state, descriptors, policy));
  const uint64_t c = policy.compact_segments;
  // At or above the limit, a DeltaRun that cannot bring the index back
  // below it is pointless: fold everything instead.
  const bool stuck = u >= policy.max_segments && (t < c || u - c + 1 >= policy.max_segments);

  SearchLsmCompactionPlan plan;
  if (base || stuck) {
    plan.selection = SearchLsmSelection::BasePrefix;
    plan.selected_descriptors = std::move(descriptors);
    TRY_ASSIGN(plan.owned_event_ranges, base_prefix_ownership(state));
    // A new base replaces the whole history, so its events must run from 0 to the next sequence
    // without a gap. Segments owning [0,4) and [6,9) with [4,6) proven empty make up [0,9).
    if (plan.owned_event_ranges != std::vector{SearchEventRange{0, state.next_event_seq}})
      return std::unexpected(invariant(m::kNotContiguousPrefix));
    plan.first_selected_segment = 0;
  } else if (t >= c) {
    // Guards the subtraction below against wrapping.
    if (u < c) return std::unexpected(invariant(m::kSuffixUnderflow));
    // The run is the last `c` segments, even when there are more deltas. A base and six deltas
    // with c = 4 give k = 3, so two older deltas stay beside the base.
    const uint64_t k = u - c;
    std::span<const SearchSegmentRef> selected(state.segments.data() + k, c);
    // `t` counts deltas wherever they lie, so the suffix itself still has to be checked.
    for (const SearchSegmentRef& s : selected)
      if (!is_delta(s) || is_shadow(s)) return std::unexpected(invariant(m::kDeltaRunIncludesBase));
    plan.selection = SearchLsmSelection::DeltaRun;
    plan.selected_descriptors.assign(descriptors.begin() + k, descriptors.end());
    TRY_ASSIGN(plan.owned_event_ranges, delta_run_ownership(selected));
    plan.first_selected_segment = k;
  } else {
    return std::optional<SearchLsmCompactionPlan>();
  }
  // Taken from the same state that is stored in the plan. The install step recomputes it from
  // there and refuses the plan if the two differ.
  TRY_ASSIGN(plan.coverage_digest, nodes_rewrite_coverage_digest(state.coverage));
  plan.max_segments = policy.max_segments;
  plan.state = state;
  return std::optional<SearchLsmCompactionPlan>(std::move(plan));
}

template <class Index>
size_t count_named(const std::vector<Index>& list, std::string_view name) {
  return std::count_if(list.begin(), list.end(), [&](const Index& d) { return d.name == name; });
}

template <class Index>
const Index* unique_named(const std::vector<Index>& list, std::string_view name) {
  // Null stands for both a missing name and one declared more than once, so callers never act on
  // an ambiguous index. The pointer refers into `list`.
  if (count_named(list, name) != 1) return nullptr;
  return &*std::find_if(list.begin(), list.end(), [&](const Index& d) { return d.name == name; });
}

size_t count_states(const Manifest& manifest, SearchIndexKind kind, std::string_view name) {
  return std::count_if(
      manifest.search_lsm.begin(), manifest.search_lsm.end(),
      [&](const SearchLsmState& s) { return s.kind == kind && s.index_name == name; });
}

bool has_build_record(const Manifest& manifest, SearchIndexKind kind, std::string_view name,
                      uint64_t lsn, std::span<const std::string> identities) {
  const SstKind want = search_index_sst_kind(kind);
  for (const SearchIndexBuildState& b : manifest.search_index_builds) {
    // A record that stops before `lsn` does not count, as it misses nodes written later.
    if (b.kind != want || b.name != name || b.max_node_lsn < lsn) continue;
    if (std::find(identities.begin(), identities.end(), b.catalog_signature) != identities.end())
      return true;
  }
  return false;
}

// Whether one declared index needs search work.
bool index_needs_work(const Manifest& manifest, SearchIndexKind kind, std::string_view name,
                      const std::string& identity, bool states_valid, uint64_t lsn) {
  const size_t states = count_states(manifest, kind, name);
  if (states != 0) {
    // `states_valid` speaks for the whole manifest, so one bad state makes every index that has a
    // state report work.
    if (states != 1 || !states_valid) return true;
    const auto& s = *std::find_if(
        manifest.search_lsm.begin(), manifest.search_lsm.end(),
        [&](const SearchLsmState& st) { return st.kind == kind && st.index_name == name; });
    return s.status != SearchLsmStatus::Active;
  }
  // Only indexes without a state get here. If no current artifact is found, a recent enough build
  // record under the present signature still means that no work is due.
  if (legacy_search_artifact_is_current(manifest, kind, name, lsn)) return false;
  return !has_build_record(manifest, kind, name, lsn, std::span(&identity, 1));
}

}  // namespace

StorageResult<void> validate_search_states(const Manifest& manifest) {
  auto valid = SearchLsmState::validate(manifest);
  if (!valid) return std::unexpected(StorageError::invariant(valid.error().to_string()));
  return {};
}

StorageResult<std::vector<SearchEventRange>> merge_event_ranges(
    std::vector<SearchEventRange> ranges) {
  // Owning nothing is an error, not an empty result, and so is any range with start at or past its
  // end.
  const bool bad =
      ranges.empty() || std::any_of(ranges.begin(), ranges.end(),
                                    [](const SearchEventRange& r) { return r.start >= r.end; });
  if (bad) return std::unexpected(invariant(m::kNoOwnership));
  return coalesce_event_ranges(std::move(ranges));
}

StorageResult<std::vector<SearchEventRange>> base_prefix_ownership(const SearchLsmState& state) {
  std::vector<SearchEventRange> all;
  for (const SearchSegmentRef& s : state.segments)
    all.insert(all.end(), s.event_ranges.begin(), s.event_ranges.end());
  // Proven-empty events belong to the prefix as well. Without them a gap would remain and plan_one
  // would refuse the fold.
  all.insert(all.end(), state.proven_empty_event_ranges.begin(),
             state.proven_empty_event_ranges.end());
  return merge_event_ranges(std::move(all));
}

StorageResult<std::vector<SearchEventRange>> delta_run_ownership(
    std::span<const SearchSegmentRef> selected) {
  // Proven-empty ranges are left out here, because a DeltaRun does not take them over.
  std::vector<SearchEventRange> all;
  for (const SearchSegmentRef& s : selected)
    all.insert(all.end(), s.event_ranges.begin(), s.event_ranges.end());
  return merge_event_ranges(std::move(all));
}

StorageResult<std::vector<SearchEventRange>> empty_delta_run_proof(
    std::span<const SearchEventRange> proven_empty, std::span<const SearchEventRange> owned) {
  // Joins the events of a run that left no output to those already known to be empty, for the
  // install step.
  std::vector<SearchEventRange> all(proven_empty.begin(), proven_empty.end());
  all.insert(all.end(), owned.begin(), owned.end());
  return merge_event_ranges(std::move(all));
}

// The first test that holds decides. `descriptors` must be parallel to the state's segments, as
// resolve_segments returns them.
StorageResult<bool> should_base_compact(const SearchLsmState& state,
                                        std::span<const SstDescriptor> descriptors,
                                        const SearchLsmCompactionPolicy& policy) {
  const auto& segs = state.segments;
  // A DeltaRun refuses shadow segments, so only a full fold can clear them.
  if (std::any_of(segs.begin(), segs.end(), is_shadow)) return true;
  // With no deltas, a forced compaction is worthwhile only if there are proven-empty ranges to
  // fold in. An empty segment list also ends here, which keeps the front() call below valid.
  if (std::none_of(segs.begin(), segs.end(), is_delta))
    return policy.force_base_compaction && !state.proven_empty_event_ranges.empty();
  if (policy.force_base_compaction) return true;
  // A text v3 base cannot be read under deltas: until a base compaction
  // replaces it, every search of the index takes the exact scan of the label.
  if (segs.front().format == SearchSegmentFormat::TextV3Base) return true;

  uint64_t bytes = 0;
  uint64_t mutations = 0;
  // Only deltas count towards the size limit; a large base alone does not trigger its own rewrite.
  for (size_t i = 0; i < segs.size(); ++i) {
    if (!is_delta(segs[i])) continue;
    if (__builtin_add_overflow(bytes, descriptors[i].size_bytes, &bytes))
      return std::unexpected(invariant(m::kByteCountOverflow));
  }
  if (bytes >= policy.base_compact_bytes) return true;
  for (const SearchSegmentRef& s : segs) {
    if (!is_delta(s)) continue;
    if (__builtin_add_overflow(mutations, s.mutation_count, &mutations))
      return std::unexpected(invariant(m::kMutationCountOverflow));
  }
  // Without this, a stale percentage of zero would make the final comparison true even when there
  // is nothing to fold.
  if (mutations == 0) return false;

  uint64_t live = 0;
  // Runs over the base as well and in segment order, since an absolute count resets the total and
  // the deltas after it build on that.
  for (const SearchSegmentRef& s : segs) {
    if (const auto* text = std::get_if<TextSegmentStats>(&s.stats)) {
      TRY(apply_live(live, text->doc_count));
    } else if (const auto* vec = std::get_if<VectorSegmentStats>(&s.stats)) {
      TRY(apply_live(live, vec->live_count));
    } else {
      return std::unexpected(invariant(m::kUnknownStatistics));
    }
  }
  using u128 = unsigned __int128;
  // With 100 live entries and a threshold of 25 percent, 30 mutations give 3000 >= 2500 and
  // trigger a base compaction, while 20 do not. A live count of zero is taken as 1, and 128 bits
  // keep the products from overflowing.
  return u128{mutations} * 100 >= u128{std::max<uint64_t>(live, 1)} * policy.base_stale_percent;
}

StorageResult<std::vector<SearchLsmCompactionPlan>> plan_search_lsm_compaction(
    const Manifest& manifest, const SearchLsmCompactionPolicy& policy,
    const SearchStatesCheck& check) {
  // The policy is checked before any state is looked at, so plan_one can rely on its bounds.
  if (!policy.within_bounds())
    return std::unexpected(StorageError::precondition(std::string(m::kInvalidPolicy)));
  if (auto valid = check(manifest); !valid) {
    return std::unexpected(
        StorageError::precondition(fill(m::kInvalidState, {inner_text(valid.error())})));
  }
  std::vector<SearchLsmCompactionPlan> plans;
  for (const SearchLsmState& state : manifest.search_lsm) {
    if (state.status != SearchLsmStatus::Active || state.segments.empty()) continue;
    // An error in one index ends the whole call, and the plans already made for others are
    // dropped.
    TRY_ASSIGN(std::optional<SearchLsmCompactionPlan> plan, plan_one(manifest, state, policy));
    if (plan) plans.push_back(std::move(*plan));
  }
  // Makes the order of plans depend on kind and name, not on the order of states in the manifest.
  std::stable_sort(plans.begin(), plans.end(),
                   [](const SearchLsmCompactionPlan& a, const SearchLsmCompactionPlan& b) {
                     return std::tie(a.state.kind, a.state.index_name) <
                            std::tie(b.state.kind, b.state.index_name);
                   });
  return plans;
}

bool legacy_search_artifact_is_current(const Manifest& manifest, SearchIndexKind kind,
                                       std::string_view index_name, uint64_t lsn) {
  // Once an index has a state, that state decides and the old artifact no longer counts.
  if (count_states(manifest, kind, index_name) != 0) return false;
  const SstKind want = search_index_sst_kind(kind);
  const SstDescriptor* artifact = nullptr;
  size_t artifacts = 0;
  for (const SstDescriptor& d : manifest.ssts) {
    // Barrier descriptors are skipped so that they are not mistaken for an artifact or make a
    // single one look ambiguous.
    if (d.kind != want || d.scope != index_name || is_canonical_barrier_descriptor(d)) continue;
    ++artifacts;
    artifact = &d;
  }
  // The count is tested first, so `artifact` is not null when it is dereferenced.
  if (artifacts != 1 || artifact->max_lsn < lsn) return false;
  // A build record may identify the index by its signature or by its serialized descriptor; either
  // form is accepted here.
  std::string identities[2];
  if (kind == SearchIndexKind::Text) {
    const TextIndexDescriptor* d = unique_named(manifest.text_indexes, index_name);
    if (d == nullptr) return false;
    identities[0] = text_descriptor_signature(*d);
    identities[1] = serialize_text_catalog_descriptor(*d);
  } else {
    const VectorIndexDescriptor* d = unique_named(manifest.vector_indexes, index_name);
    if (d == nullptr) return false;
    identities[0] = compute_catalog_signature(*d, manifest.schema);
    identities[1] = serialize_vector_catalog_descriptor(*d, manifest.schema);
  }
  return has_build_record(manifest, kind, index_name, lsn, identities);
}

bool search_lsm_needs_compaction(const Manifest& manifest, const SearchStatesCheck& check) {
  // The highest LSN of the Nodes SSTs is what an index must have reached. With no such SST it
  // stays 0 and no artifact or record is too old.
  uint64_t lsn = 0;
  for (const SstDescriptor& d : manifest.ssts)
    if (d.kind == SstKind::Nodes) lsn = std::max(lsn, d.max_lsn);
  // A failed check is not reported as an error here; it only makes indexes that have a state count
  // as needing work.
  const bool valid = check(manifest).has_value();
  for (const VectorIndexDescriptor& d : manifest.vector_indexes) {
    if (index_needs_work(manifest, SearchIndexKind::Vector, d.name,
                         compute_catalog_signature(d, manifest.schema), valid, lsn))
      return true;
  }
  for (const TextIndexDescriptor& d : manifest.text_indexes) {
    if (index_needs_work(manifest, SearchIndexKind::Text, d.name, text_descriptor_signature(d),
                         valid, lsn))
      return true;
  }
  return false;
}

}  // namespace tavrin
