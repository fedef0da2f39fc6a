/*
 * Answers a nearest-neighbour query over the segments of one index in repeated rounds.
 * search_vector_v6_segments turns a snapshot into opened segments, search_vector_lsm_segments
 * checks the filters and sizes the first requests, and run_rounds loops over searching, version
 * checks, merging and growing. The rounds share one VectorRounds: worker tasks read it during
 * search_round, and grow changes it after their futures are collected. It holds segments, query
 * and filters as spans, so the caller's storage must outlive the call.
 */
#include "storage/search/read/vector_query.h"

#include <algorithm>
#include <deque>
#include <set>

#include "core/worker_pool.h"
#include "storage/cancel.h"
#include "storage/read/snapshot.h"
#include "storage/search/lsm/state_resolution.h"
#include "storage/search/read/descriptor_check.h"
#include "storage/search/read/object_access.h"
#include "storage/search/read/text_query.h"

namespace tavrin {

namespace {

using Kind = SearchLsmVectorOutcome::Kind;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

SearchLsmVectorOutcome fall_back(std::string_view cause) {
  count_search_fallback(cause);
  return SearchLsmVectorOutcome::of(Kind::NotAuthoritative);
}

// The outcome of an error met while reading the index: NotAuthoritative
// for the absent kinds, else the error.
StorageResult<SearchLsmVectorOutcome> absorb(StorageError error) {
  TRY(absorb_search_error(std::move(error)));
  return SearchLsmVectorOutcome::of(Kind::NotAuthoritative);
}

// Binary search, so the names must be in ascending order; an unsorted list could miss a name and
// turn a usable filter into FilterNotNative.
bool sorted_contains(std::span<const std::string> names, const std::string& name) {
  return std::binary_search(names.begin(), names.end(), name);
}

// At most k hits by the index's order, each NodeId once; the root is the
// worst entry so a better one can replace it.
class VectorResultHeap {
 public:
  // Ranks a better hit as the lesser element. A standard heap keeps its greatest element in front,
  // here the worst hit, and sorting with the same order gives best first.
  struct Better {
    bool descending;
    bool operator()(const ScoredVectorHit& a, const ScoredVectorHit& b) const {
      return vector_hit_before(a.score, a.node_id, b.score, b.node_id, descending);
    }
  };
  Better better() const { return Better{descending_}; }

  VectorResultHeap(uint64_t k, bool descending) : k_(k), descending_(descending) {}

  // Pushes first and trims after, so the new hit may itself be the one dropped. With k_ 2 and
  // descending scores, 0.9, 0.5 and then 0.7 leave 0.9 and 0.7. A node already held keeps its
  // first score, and a node pushed out leaves members_ too, so the set matches the heap.
  void offer(const NodeId& node, float score) {
    if (members_.contains(node)) return;
    heap_.push_back({node, score});
    members_.insert(node);
    std::push_heap(heap_.begin(), heap_.end(), better());
    if (heap_.size() > k_) {
      std::pop_heap(heap_.begin(), heap_.end(), better());
      members_.erase(heap_.back().node_id);
      heap_.pop_back();
      // Never reset: the heap's size no longer counts all hits offered, so run_rounds must not
      // report it as an exact match count.
      evicted_ = true;
    }
  }
  uint64_t size() const { return heap_.size(); }
  bool evicted() const { return evicted_; }
  std::vector<ScoredVectorHit> take_sorted() {
    std::sort(heap_.begin(), heap_.end(), better());
    return std::move(heap_);
  }

 private:
  uint64_t k_;
  bool descending_;
  std::vector<ScoredVectorHit> heap_;
  std::set<NodeId> members_;
  bool evicted_ = false;
};

// The defaults describe a segment skipped because its request is 0: it counts as exhausted and
// complete, so it neither prolongs the rounds nor gets grown.
struct SegmentRoundStatus {
  uint64_t accepted = 0;
  bool exhausted = true;
  bool complete = true;
};

// What the rounds share: the opened segments, their requests and breadths.
struct VectorRounds {
  std::span<const VectorLsmSegment> segments;
  std::span<const float> query;
  std::span<const SearchQueryFilter> filters;
  std::vector<NativeFilter> native;
  std::vector<VectorV5QueryFilter> base_filters;
  // The delta tables, probed together for the current version of a node;
  // the probe of the full-text query reads nothing but these.
  SearchLsmTextPlan probe_plan;
  SearchWorkspacePool* pool = nullptr;
  uint64_t k_eff = 0;
  uint64_t max_results = 0;
  std::vector<uint64_t> live, request, ef;
};

StorageResult<VectorSegmentHits> search_base(const VectorRounds& q, const VectorV5Reader& base,
                                             uint64_t request, uint64_t ef) {
  const uint64_t pages = std::max<uint64_t>(1, base.footer().pages.size());
  // One page is probed per 64 of ef, rounded up, with at least 4 and at most the page count. An ef
  // of 1000 gives 16 probes and a ceiling of 128 pages, if the base has that many.
  const uint64_t probes = std::min(pages, std::max<uint64_t>(4, ef / 64 + (ef % 64 != 0)));
  VectorV5SearchRequest r;
  r.query = q.query;
  r.filters = q.base_filters;
  r.k = request;
  r.probe_pages = probes;
  r.max_probe_pages = std::min(pages, sat_mul(8, probes));
  r.rerank_factor = kVectorBaseRerankFactor;
  TRY_ASSIGN(VectorV5SearchResult found, base.search(r, *q.pool));
  if (found.filters_applied != q.filters.size())
    return std::unexpected(StorageError::invariant(kV5BaseFiltersNotApplied));
  VectorSegmentHits out;
  out.matched = found.eligible_rows;
  out.complete = found.pages_probed >= base.footer().pages.size();
  out.hits.reserve(found.hits.size());
  // No LSN or fingerprint comes with a base hit, so both are zero, and current_versions judges the
  // hit by the absence of a delta version instead.
  for (const ScoredVectorHit& h : found.hits)
    out.hits.push_back(VectorCandidate{false, 0, 0, h.node_id, h.score});
  return out;
}

StorageResult<VectorSegmentHits> search_segment(const VectorRounds& q, size_t i) {
  const VectorLsmSegment& s = q.segments[i];
  if (s.delta) return search_vector_v6_segment(*s.delta, q.query, q.native, q.request[i], *q.pool);
  return search_base(q, *s.base, q.request[i], q.ef[i]);
}

// Every segment with a request searched, at most 16 at once, every search
// run to completion; results in segment order (none for request 0).
std::vector<std::optional<StorageResult<VectorSegmentHits>>> search_round(const VectorRounds& q) {
  std::vector<std::optional<StorageResult<VectorSegmentHits>>> results(q.segments.size());
  std::deque<std::pair<size_t, TaskFuture<StorageResult<VectorSegmentHits>>>> window;
  size_t next = 0;
  while (next < q.segments.size() || !window.empty()) {
    while (next < q.segments.size() && window.size() < kVectorSearchesInFlight) {
      const size_t i = next++;
      if (q.request[i] == 0) continue;
      // The task takes i by value because the loop moves on, and q by reference because each
      // future is collected before this function returns.
      window.emplace_back(i, global_worker_pool().submit(
                                 bind_query_context([&q, i]() { return search_segment(q, i); })));
    }
    if (window.empty()) continue;
    auto& [i, future] = window.front();
    // Waits for the oldest search even if a later one is done. An error is stored like a hit list,
    // so the remaining searches still run.
    results[i] = future.get();
    window.pop_front();
  }
  return results;
}

// The version check of one segment's hits: the survivors, in list order;
// none when two deltas disagree at one LSN.
StorageResult<std::optional<std::vector<VectorCandidate>>> current_versions(
    const VectorRounds& q, const std::vector<VectorCandidate>& hits) {
  std::vector<VectorCandidate> out;
  std::vector<NodeId> ids;
  for (size_t start = 0; start < hits.size(); start += kVectorWinnerProbeNodes) {
    TRY(check_query_limits());
    const size_t n = std::min(kVectorWinnerProbeNodes, hits.size() - start);
    ids.clear();
    for (size_t j = 0; j < n; ++j) ids.push_back(hits[start + j].node_id);
    TRY_ASSIGN(const VersionWinners probe, probe_version_winners(q.probe_plan, ids));
    // An empty optional means conflict, which run_rounds turns into a fallback; hits without a
    // survivor are an ordinary result and give an empty vector.
    if (probe.conflict) return std::optional<std::vector<VectorCandidate>>();
    for (size_t j = 0; j < n; ++j) {
      const VectorCandidate& hit = hits[start + j];
      const std::optional<SearchVersionRecord>& w = probe.winners[j];
      // A base hit survives only if no delta has a winning version of its node, live or not. A
      // delta hit must be the winner itself, matched by LSN and fingerprint, so a superseded copy
      // in another delta is dropped and a deletion hides the copies it replaces.
      const bool current = hit.from_delta ? w && w->operation.is_live() &&
                                                w->node_id == hit.node_id && w->lsn == hit.lsn &&
                                                w->payload_fingerprint == hit.payload_fingerprint
                                          : !w.has_value();
      if (current) out.push_back(hit);
    }
  }
  return std::optional(std::move(out));
}

// Quadruples the breadth. From 2^62 on, 4 * ef would wrap, so it jumps to the maximum, and ef + 1
// lets 0 grow to 1. At the maximum it returns its input, which grow reads as no change.
uint64_t grown_ef(uint64_t ef) {
  return ef >= (uint64_t{1} << 62) ? UINT64_MAX : std::max(ef + 1, 4 * ef);
}

// Grows the requests and breadths of the segments that gave too little;
// false when one of them cannot grow or nothing changed.
bool grow(VectorRounds& q, const std::vector<SegmentRoundStatus>& status, bool heap_full) {
  bool changed = false;
  for (size_t i = 0; i < q.segments.size(); ++i) {
    const SegmentRoundStatus& st = status[i];
    // A segment is left alone when it has nothing more to give, or when the heap is full and it
    // supplied k_eff current hits, since hits it lists later rank behind those.
    if (st.exhausted || (heap_full && st.accepted >= q.k_eff)) continue;
    uint64_t& r = q.request[i];
    bool grow_ef = !st.complete;
    // The request is at its cap. A complete search has no other way to yield more, so growth
    // fails; an incomplete base can still probe further with a larger ef.
    if (r >= q.max_results || r >= q.live[i]) {
      if (st.complete) return false;
    } else {
      // Doubles the request or adds the deficit, whichever is more. With k_eff 10, a request of 10
      // and 3 survivors, the deficit is 7 and the choices are 20 and 17, so 20 is taken, capped by
      // live rows and max_results.
      const uint64_t deficit = st.accepted >= q.k_eff ? 0 : q.k_eff - st.accepted;
      const uint64_t doubled = r > UINT64_MAX / 2 ? q.live[i] : 2 * r;
      const uint64_t wanted = std::max(doubled, sat_add(r, std::max<uint64_t>(1, deficit)));
      const uint64_t next = std::min(q.max_results, std::min(q.live[i], wanted));
      if (next > r) {
        r = next;
        changed = true;
      }
    }
    if (grow_ef) {
      const uint64_t e = grown_ef(q.ef[i]);
      changed = changed || e != q.ef[i];
      q.ef[i] = e;
    }
  }
  return changed;
}

StorageResult<SearchLsmVectorOutcome> run_rounds(VectorRounds& q, uint64_t live_count,
                                                 bool descending) {
  for (;;) {
    // Each round starts with a fresh heap, because larger requests return the earlier hits again
    // and evicted_ must describe this round alone.
    VectorResultHeap heap(q.k_eff, descending);
    std::vector<SegmentRoundStatus> status(q.segments.size());
    auto results = search_round(q);
    for (size_t i = 0; i < q.segments.size(); ++i) {
      if (q.request[i] == 0) continue;
      if (!results[i]) return std::unexpected(StorageError::invariant(kVectorRoundLostResult));
      if (!*results[i]) return absorb(std::move(*results[i]).error());
    }
    for (size_t i = 0; i < q.segments.size(); ++i) {
      if (q.request[i] == 0) continue;
      const VectorSegmentHits& found = **results[i];
      auto survivors = current_versions(q, found.hits);
      if (!survivors) return absorb(std::move(survivors).error());
      if (!*survivors) return fall_back(kFallbackVectorEqualLsn);
      for (const VectorCandidate& c : **survivors) heap.offer(c.node_id, c.score);
      status[i].accepted = (*survivors)->size();
      status[i].complete = found.complete;
      // The segment listed all its matches: 7 matches and 7 hits for a request of 10 qualify,
      // while 25 matches with 10 hits do not.
      status[i].exhausted =
          found.complete && found.matched <= q.request[i] && found.matched == found.hits.size();
    }
    const bool all_exhausted =
        std::all_of(status.begin(), status.end(), [](const auto& s) { return s.exhausted; });
    const bool heap_full = heap.size() == q.k_eff;
    // Version checks can leave a segment short: 10 hits with 4 superseded give 6, and the
    // segment's next hits might still belong in the top 10. Unless it is exhausted, such a segment
    // forces another round.
    const bool some_short = std::any_of(status.begin(), status.end(), [&](const auto& s) {
      return !s.exhausted && s.accepted < q.k_eff;
    });
    // Filters may leave fewer than k_eff matches, so the heap never fills; the rounds then go on
    // until all segments are exhausted or growth fails.
    if (all_exhausted || (!some_short && heap_full)) {
      VectorLsmHits out;
      out.live_count = live_count;
      out.exact_match_count = all_exhausted && !heap.evicted() ? heap.size() : UINT64_MAX;
      out.hits = heap.take_sorted();
      return SearchLsmVectorOutcome::of_hits(std::move(out));
    }
    if (!grow(q, status, heap_full)) return fall_back(kFallbackVectorGrowthStuck);
  }
}

}  // namespace

uint64_t vector_v5_resident_bytes(const VectorV5Reader& base) {
  const V5Footer& f = base.footer();
  // A charge built from fixed amounts and variable parts: a node with a centroid of size 128 and
  // 10 children adds 68 + 128 + 40 = 236 bytes.
  uint64_t bytes = 0;
  for (const V5CentroidNode& n : f.nodes)
    bytes = sat_add(bytes, sat_add(sat_add(68, n.centroid.size()), sat_mul(4, n.children.size())));
  bytes = sat_add(bytes, sat_mul(56, f.pages.size()));
  for (const std::string& name : f.filter_properties) bytes = sat_add(bytes, name.size());
  return bytes;
}

StorageResult<std::optional<std::vector<VectorLsmSegment>>> open_vector_lsm_segments(
    const SearchLsmState& state, const VectorIndexDescriptor& index,
    const VectorSegmentOpener& open, uint64_t capacity) {
  using Opened = std::optional<std::vector<VectorLsmSegment>>;
  const auto not_authoritative = [](std::string_view cause) {
    count_search_fallback(cause);
    return Opened();
  };
  // Handles errors from the v6 and v5 readers. An error from the open callback bypasses it through
  // TRY_ASSIGN and ends the query.
  const auto absorbed = [](StorageError e) -> StorageResult<Opened> {
    TRY(absorb_search_error(std::move(e)));
    return Opened();
  };
  std::vector<VectorLsmSegment> out;
  out.reserve(state.segments.size());
  uint64_t charge = sat_mul(kVectorPlanBytesPerSegment, state.segments.size());
  for (const SearchSegmentRef& ref : state.segments) {
    const bool delta = ref.format == SearchSegmentFormat::VectorV6;
    if (!delta && ref.format != SearchSegmentFormat::VectorV5Base)
      return not_authoritative(kFallbackVectorSegmentObject);
    TRY_ASSIGN(const std::optional<VectorSegmentObject> object, open(ref));
    if (!object || !object->source) return not_authoritative(kFallbackVectorSegmentObject);
    VectorLsmSegment s{ref, nullptr, nullptr};
    if (delta) {
      auto opened =
          open_vector_v6_segment(object->source, object->size, state, ref, index, object->pages);
      if (!opened) return absorbed(std::move(opened).error());
      s.delta = std::make_shared<const OpenedVectorV6Segment>(std::move(*opened));
      charge = sat_add(charge, vector_v6_resident_bytes(*s.delta));
    } else {
      auto opened = VectorV5Reader::open(object->source, object->size, nullptr, object->pages);
      if (!opened) return absorbed(std::move(opened).error());
      if (!check_search_index_descriptor(opened->get(), object->descriptor, ref))
        return not_authoritative(kFallbackVectorBaseCheck);
      s.base = std::move(*opened);
      charge = sat_add(charge, vector_v5_resident_bytes(*s.base));
    }
    // Tested after each open, because a reader's charge is known only once its footer is loaded.
    if (charge > capacity) return not_authoritative(kFallbackVectorPlanCapacity);
    out.push_back(std::move(s));
  }
  return std::optional(std::move(out));
}

StorageResult<SearchLsmVectorOutcome> search_vector_lsm_segments(
    std::span<const VectorLsmSegment> segments, const VectorIndexDescriptor& index,
    uint64_t live_count, std::span<const float> query, std::span<const SearchQueryFilter> filters,
    uint64_t k, uint64_t ef, SearchWorkspacePool& pool) {
  VectorRounds q;
  q.segments = segments;
  q.query = query;
  q.filters = filters;
  q.pool = &pool;
  std::optional<std::vector<NativeFilter>> native = build_native_filters(filters);
  if (!native) {
    count_search_fallback(kFallbackVectorFilterNotNative);
    return SearchLsmVectorOutcome::of(Kind::FilterNotNative);
  }
  q.native = std::move(*native);
  for (const SearchQueryFilter& f : filters) {
    q.base_filters.push_back(VectorV5QueryFilter{f.property, f.values});
    for (const VectorLsmSegment& s : segments) {
      const bool indexed = s.delta
                               ? find_filter_property(s.delta->footer, f.property) != nullptr
                               : sorted_contains(s.base->footer().filter_properties, f.property);
      // The segment reference must mark the property complete and the segment's own index must
      // hold it. One segment failing either test rejects the whole query, even when k is 0.
      if (!sorted_contains(s.segment.complete_filter_properties, f.property) || !indexed) {
        count_search_fallback(kFallbackVectorFilterNotNative);
        return SearchLsmVectorOutcome::of(Kind::FilterNotNative);
      }
    }
  }

  q.k_eff = std::min(k, live_count);
  if (q.k_eff == 0) return SearchLsmVectorOutcome::of_hits({{}, live_count, 0});
  // Each result is budgeted at 512 bytes, so a capacity of 1 MiB allows 2048 results; the floor of
  // 1 covers a capacity below 512.
  q.max_results = std::max<uint64_t>(1, pool.capacity() / kVectorResultBytes);
  if (q.k_eff > q.max_results) return fall_back(kFallbackVectorKAboveLimit);

  for (const VectorLsmSegment& s : segments) {
    // A base counts its footer points, including nodes that deltas have since replaced. A segment
    // with no live rows gets request 0 and is skipped.
    const uint64_t live = s.delta ? s.segment.live_payload_count : s.base->footer().point_count;
    q.live.push_back(live);
    q.request.push_back(std::min(live, q.k_eff));
    q.ef.push_back(std::max<uint64_t>(ef, 1));
    if (s.delta) {
      // The pointer leads to the version table inside the delta but shares ownership of the delta,
      // so the table lives as long as the plan. Bases are left out, since a node absent from the
      // deltas is what makes a base hit current.
      q.probe_plan.segments.push_back(SearchLsmTextSegment{
          s.segment, nullptr,
          std::shared_ptr<const SearchVersionTable>(s.delta, &s.delta->version_table)});
    }
  }
  return run_rounds(q, live_count, index.metric != VectorMetric::Euclidean);
}

StorageResult<SearchLsmVectorOutcome> search_vector_v6_segments(
    const Snapshot& snap, std::string_view index_name, std::span<const float> query,
    std::span<const SearchQueryFilter> filters, uint64_t k, uint64_t ef,
    SearchWorkspacePool& pool) {
  const Manifest& manifest = snap.manifest();
  const SearchIndexResolution resolved =
      resolve_search_index_state(manifest, SearchIndexKind::Vector, index_name);
  if (std::holds_alternative<SearchIndexLegacy>(resolved) ||
      std::holds_alternative<SearchIndexLegacyBase>(resolved))
    return SearchLsmVectorOutcome::of(Kind::NotSearchLsm);
  const auto* active = std::get_if<SearchIndexActive>(&resolved);
  if (!active) return fall_back(kFallbackVectorUnresolved);
  const SearchLsmState& state = active->state;
  TRY_ASSIGN(const bool barrier,
             load_search_lsm_barrier_for_query(snap, state, active->compat_barrier_sst_id));
  if (!barrier) return fall_back(kFallbackVectorBarrier);

  const VectorIndexDescriptor* index = nullptr;
  // The loop goes on after a match to notice a second descriptor of the same name, which makes the
  // choice ambiguous and ends in a fallback.
  for (const VectorIndexDescriptor& d : manifest.vector_indexes) {
    if (d.name != index_name) continue;
    if (index) return fall_back(kFallbackVectorDescriptor);
    index = &d;
  }
  if (!index) return fall_back(kFallbackVectorDescriptor);
  const std::optional<uint64_t> live_count = sum_vector_segment_live_counts(state.segments);
  if (!live_count) return fall_back(kFallbackVectorStatistics);

  // Captures locals by reference, so it must not outlive this call; open_vector_lsm_segments does
  // not keep it.
  const VectorSegmentOpener open =
      [&](const SearchSegmentRef& ref) -> StorageResult<std::optional<VectorSegmentObject>> {
    const SstDescriptor* found = nullptr;
    for (const SstDescriptor& d : manifest.ssts) {
      if (d.id != ref.sst_id) continue;
      if (found) return std::nullopt;
      found = &d;
    }
    if (!found || found->kind != SstKind::VectorGraph || found->scope != state.index_name)
      return std::nullopt;
    TRY_ASSIGN(std::shared_ptr<PinnedObjectRangeSource> source,
               open_search_object_source(snap, *found));
    if (!source) return std::nullopt;
    SearchBlockCache pages = search_block_cache(snap, CacheKind::VectorIndex, *source);
    return VectorSegmentObject{std::move(source), found->size_bytes, *found, std::move(pages)};
  };
  TRY_ASSIGN(std::optional<std::vector<VectorLsmSegment>> segments,
             open_vector_lsm_segments(state, *index, open, pool.capacity()));
  // The cause was already counted while opening, so fall_back would count this query twice.
  if (!segments) return SearchLsmVectorOutcome::of(Kind::NotAuthoritative);
  return search_vector_lsm_segments(*segments, *index, *live_count, query, filters, k, ef, pool);
}

}  // namespace tavrin
