/*
 * Plans a full-text query over a Search-LSM index, or gives an outcome saying that the index
 * cannot serve it. Control runs from resolving the index state, through verifying its barrier, to
 * build_text_plan, which sums the statistics and opens the segments in state order through an
 * opener callback. Each opened segment is charged against the capacity given by the caller. Doubts
 * found along the way are counted by cause and become a fallback outcome, while storage errors are
 * returned as errors without being absorbed here.
 */
#include "storage/search/read/text_plan.h"

#include <limits>

#include "storage/read/snapshot.h"
#include "storage/search/lsm/state_resolution.h"
#include "storage/search/read/object_access.h"
#include "storage/search/read/read_common.h"

namespace tavrin {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// The comparison is rearranged so that it cannot overflow itself: b is taken from the maximum
// instead of being added to a.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kU64Max : r;
}

// Guards the bytes() call in the size sum below, which is made for these two kinds only.
bool filter_value_has_bytes(const FilterValue& v) {
  return v.kind() == FilterValueKind::Str || v.kind() == FilterValueKind::Bytes;
}

}  // namespace

// Adds fixed amounts per entry to the variable lengths of terms, property names and filter values.
// One dictionary block with terms of 3 and 5 bytes, no filters and 2 version pages gives 720 + 96
// + 144 + 144 = 1104. Every step saturates, so a huge segment cannot wrap round and look small.
uint64_t text_segment_resident_bytes(const TextV4Segment& reader,
                                     const SearchVersionTable& versions) {
  const TextV4Footer& f = reader.footer();
  uint64_t total = 720;
  for (const TextV4DictionaryBlockRef& d : f.dictionary) {
    total = sat_add(total, 88);
    total = sat_add(total, d.first_term.size());
    total = sat_add(total, d.last_term.size());
  }
  for (const FilterDirectoryEntry& e : f.filters) {
    total = sat_add(total, 56);
    total = sat_add(total, e.property.size());
    for (const FilterValueRef& v : e.values) {
      total = sat_add(total, 80);
      if (filter_value_has_bytes(v.value)) total = sat_add(total, v.value.bytes().size());
    }
  }
  total = sat_add(total, sat_mul(72, versions.pages.size()));
  return sat_add(total, 144);
}

StorageResult<SearchLsmTextSegment> open_text_plan_segment(const TextSegmentObject& object,
                                                           const SearchLsmState& state,
                                                           const SearchSegmentRef& ref) {
  TRY_ASSIGN(std::shared_ptr<TextV4Segment> reader,
             open_text_v4_segment(object.source, object.size, state, ref, object.blocks));
  // Has to follow the reader, whose footer says where the version table lies. Both use the same
  // pinned source, so they read one version of the object.
  TRY_ASSIGN(SearchVersionTable table,
             open_version_table(object.source, reader->footer().binding.version_table));
  return SearchLsmTextSegment{ref, std::move(reader),
                              std::make_shared<const SearchVersionTable>(std::move(table))};
}

TextSegmentOpener snapshot_text_segment_opener(const Snapshot& snapshot, std::string index_name) {
  // The snapshot is captured by reference and must outlive the returned opener; the index name is
  // moved in and owned by it.
  return [&snapshot, name = std::move(index_name)](
             const SearchSegmentRef& ref) -> StorageResult<std::optional<TextSegmentObject>> {
    const SstDescriptor* found = nullptr;
    for (const SstDescriptor& d : snapshot.manifest().ssts) {
      if (d.id != ref.sst_id) continue;
      if (found) return std::optional<TextSegmentObject>();  // listed twice
      found = &d;
    }
    if (!found || found->kind != SstKind::TextIndex || found->scope != name) {
      return std::optional<TextSegmentObject>();
    }
    TRY_ASSIGN(std::shared_ptr<PinnedObjectRangeSource> source,
               open_search_object_source(snapshot, *found));
    if (!source) return std::optional<TextSegmentObject>();
    // Needs source before the return statement moves it into the result.
    SearchBlockCache blocks = search_block_cache(snapshot, CacheKind::TextIndex, *source);
    return std::optional(
        TextSegmentObject{std::move(source), found->size_bytes, std::move(blocks)});
  };
}

StorageResult<std::optional<SearchLsmTextPlan>> build_text_plan(const SearchLsmState& state,
                                                                const TextSegmentOpener& open,
                                                                uint64_t capacity) {
  const auto not_authoritative = [](std::string_view cause) {
    count_search_fallback(cause);
    return std::optional<SearchLsmTextPlan>();
  };
  // Summed from the state alone before any segment is opened, so inconsistent statistics cost no
  // store request.
  const std::optional<TextSegmentTotals> totals = sum_text_segment_stats(state.segments);
  if (!totals) return not_authoritative(kFallbackStatistics);
  SearchLsmTextPlan plan;
  plan.state = state;
  plan.doc_count = totals->doc_count;
  plan.total_len = totals->total_len;
  // The charge starts with a fixed share for each segment, before any segment's own size is known.
  plan.charge = sat_mul(kTextPlanBytesPerSegment, state.segments.size());
  plan.segments.reserve(state.segments.size());
  for (const SearchSegmentRef& ref : state.segments) {
    // Tested before the opener runs, so a segment of another format is never fetched.
    if (ref.format != SearchSegmentFormat::TextV4) return not_authoritative(kFallbackSegmentObject);
    TRY_ASSIGN(const std::optional<TextSegmentObject> object, open(ref));
    if (!object || !object->source) return not_authoritative(kFallbackSegmentObject);
    TRY_ASSIGN(SearchLsmTextSegment segment, open_text_plan_segment(*object, state, ref));
    // This may be the saturated maximum. Added to a non-zero charge it overflows, which the next
    // test treats as exceeding the capacity.
    const uint64_t bytes = text_segment_resident_bytes(*segment.reader, *segment.versions);
    // A wrapping charge cannot be modelled, so it is no answer either.
    if (__builtin_add_overflow(plan.charge, bytes, &plan.charge)) {
      return not_authoritative(kFallbackPlanCapacity);
    }
    // Tested after every segment, so later ones are not opened once the plan is too large. With a
    // capacity of 1000, charges of 600 and then 500 stop at 1100; a charge of exactly 1000 still
    // passes.
    if (plan.charge > capacity) return not_authoritative(kFallbackPlanCapacity);
    plan.segments.push_back(std::move(segment));
  }
  return plan;
}

StorageResult<TextPlanOrOutcome> plan_search_lsm_text(const Snapshot& snapshot,
                                                      std::string_view index_name,
                                                      uint64_t capacity) {
  const auto fall_back = [](std::string_view cause, SearchLsmTextOutcome outcome) {
    count_search_fallback(cause);
    return TextPlanOrOutcome(std::move(outcome));
  };
  const SearchIndexResolution resolved =
      resolve_search_index_state(snapshot.manifest(), SearchIndexKind::Text, index_name);
  // Legacy indexes get an outcome of their own, so a caller can tell them from a Search-LSM index
  // that is in doubt.
  if (std::holds_alternative<SearchIndexLegacyBase>(resolved) ||
      std::holds_alternative<SearchIndexLegacy>(resolved)) {
    return fall_back(kFallbackNotSearchLsm, SearchLsmTextOutcome::not_search_lsm());
  }
  const auto* active = std::get_if<SearchIndexActive>(&resolved);
  if (!active) return fall_back(kFallbackUnresolved, SearchLsmTextOutcome::not_authoritative());
  // The barrier must hold before the state is used: the statistics and segment references read
  // below all come from that state.
  TRY_ASSIGN(const bool verified, load_search_lsm_barrier_for_query(snapshot, active->state,
                                                                    active->compat_barrier_sst_id));
  if (!verified) return fall_back(kFallbackBarrier, SearchLsmTextOutcome::not_authoritative());
  TRY_ASSIGN(
      std::optional<SearchLsmTextPlan> plan,
      build_text_plan(active->state,
                      snapshot_text_segment_opener(snapshot, std::string(index_name)), capacity));
  // No cause is counted here, because build_text_plan has already counted it and a second count
  // would report one fallback twice.
  if (!plan) return TextPlanOrOutcome(SearchLsmTextOutcome::not_authoritative());
  return TextPlanOrOutcome(std::move(*plan));
}

}  // namespace tavrin
