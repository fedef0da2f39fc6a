/*
 * Answers a BM25 full-text query from the opened segments of a plan and turns doubts about the
 * index into counted fallback outcomes. The pending nodes are checked first, then one set of terms
 * is gathered with document frequencies summed over all segments, and only then are postings
 * searched. Scores from different segments are compared directly, so each segment must be searched
 * with the same index-wide statistics. The search runs on one base alone, or on each segment that
 * has documents, where candidates pass through the version winners into one bounded buffer. Inner
 * steps return errors unclassified, and the public entry points pass them to absorb_search_error.
 */
#include "storage/search/read/text_query.h"

#include <algorithm>
#include <limits>
#include <map>

#include "core/text_format.h"
#include "storage/cancel.h"
#include "storage/settings.h"

namespace tavrin {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Counted per prefix over the merged, sorted expansions of all segments, not per segment.
constexpr size_t kPrefixTerms = 64;

// Saturates so that a huge entry count is reported as the largest size and not as a small wrapped
// one.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kU64Max : r;
}

// True when `a` is a better hit than `b`: higher score by total order, then
// the smaller NodeId.
bool better_hit(const ScoredTextHit& a, const ScoredTextHit& b) {
  // Integer keys give the heap a strict weak ordering even for a NaN score, which comparing the
  // doubles directly would not.
  const int64_t ka = score_order_key(a.score), kb = score_order_key(b.score);
  if (ka != kb) return ka > kb;
  return a.node < b.node;
}

// A segment cannot yield more distinct documents than this, so the merge uses it to bound its
// candidate count.
uint64_t segment_documents(const SearchLsmTextSegment& s) {
  return s.reader->footer().document_table.count;
}

}  // namespace

// The extra slot is there because push adds a hit before it evicts one: k = 10 reserves 11
// entries, and k = 1000000 reserves 4097.
ScoredHitBuffer::ScoredHitBuffer(uint64_t k) : k_(k) {
  // The heap grows as hits arrive; k comes from the caller and may be large.
  heap_.reserve(static_cast<size_t>(std::min<uint64_t>(k, 4096) + 1));
}

// Adds the hit, then evicts the worst one if the heap is over k, which may be the hit just added.
// With k = 2 and scores 3, 1, 2, the third push evicts score 1 and sets overflowed_. A node
// already held keeps its first score.
void ScoredHitBuffer::push(const NodeId& node, double score) {
  if (k_ == 0) return;
  if (!members_.insert(node).second) return;
  heap_.push_back({node, score});
  // better_hit takes the place of "less", so the standard heap's largest element, its front, is
  // the worst hit.
  std::push_heap(heap_.begin(), heap_.end(), better_hit);
  if (heap_.size() > k_) {
    std::pop_heap(heap_.begin(), heap_.end(), better_hit);
    // pop_heap has moved the worst hit to the back, so its NodeId must leave members_ before
    // pop_back destroys the entry.
    members_.erase(heap_.back().node);
    heap_.pop_back();
    overflowed_ = true;
  }
}

// The heap is cleared after the move because a moved-from vector has no specified content.
// overflowed_ keeps its value, so it still tells whether hits were dropped.
std::vector<ScoredTextHit> ScoredHitBuffer::take_sorted() {
  std::vector<ScoredTextHit> out = std::move(heap_);
  heap_.clear();
  members_.clear();
  sort_scored_hits(out);
  return out;
}

// Asks all version tables for the same NodeIds in one batched load, then keeps the record with the
// highest LSN for each position. Results are matched to nodes by index alone, which is why the
// counts and NodeIds that come back are verified.
StorageResult<VersionWinners> probe_version_winners(const SearchLsmTextPlan& plan,
                                                    std::span<const NodeId> node_ids) {
  std::vector<SearchVersionQueryItem> items;
  items.reserve(plan.segments.size());
  for (auto it = plan.segments.rbegin(); it != plan.segments.rend(); ++it) {
    items.push_back({it->versions.get(), node_ids});
  }
  VersionWinners out;
  out.winners.resize(node_ids.size());
  // The winners are sized before this return, so callers may index them by node position even when
  // the plan has no segments.
  if (items.empty() || node_ids.empty()) return out;
  TRY_ASSIGN(const std::vector<SearchVersionSlots> slots, load_version_records_for_query(items));
  if (slots.size() != items.size()) {
    return std::unexpected(
        StorageError::invariant("Search-LSM winner probe returned the wrong record count"));
  }
  for (const SearchVersionSlots& segment : slots) {
    if (segment.size() != node_ids.size()) {
      return std::unexpected(
          StorageError::invariant("Search-LSM winner probe returned the wrong record count"));
    }
    for (size_t i = 0; i < segment.size(); ++i) {
      if (!segment[i]) continue;
      const SearchVersionRecord& r = *segment[i];
      if (r.node_id != node_ids[i]) {
        return std::unexpected(StorageError::invariant(
            "Search-LSM winner probe returned a record for the wrong NodeId"));
      }
      std::optional<SearchVersionRecord>& w = out.winners[i];
      // A version at LSN 9 replaces one at LSN 5 whichever segment is visited first. Equal records
      // at one LSN are harmless duplicates, but a different kind or fingerprint leaves no way to
      // choose, and one such node marks the whole batch.
      if (!w || r.lsn > w->lsn) {
        w = r;
      } else if (r.lsn == w->lsn && (r.operation.kind != w->operation.kind ||
                                     r.payload_fingerprint != w->payload_fingerprint)) {
        out.conflict = true;
      }
    }
  }
  return out;
}

// Relies on the plan's base-first order, since the base sets the total that the deltas then
// change. A base of 10 with deltas of -3 and +2 gives 9. The total may not fall below 0 at any
// step, even if a later delta would raise it again.
StorageResult<std::optional<uint64_t>> global_term_df(const SearchLsmTextPlan& plan,
                                                      std::string_view term) {
  uint64_t total = 0;
  for (const SearchLsmTextSegment& s : plan.segments) {
    TRY_ASSIGN(const std::optional<TextV4TermEntry> entry, lookup_text_v4_term(*s.reader, term));
    // A segment without the term counts as 0, so a base that lacks it starts the total at 0.
    const int64_t figure = entry ? entry->df_delta : 0;
    if (s.ref.role == SearchSegmentRole::Base) {
      if (figure < 0) return std::optional<uint64_t>();
      total = static_cast<uint64_t>(figure);
    } else if (figure >= 0) {
      if (__builtin_add_overflow(total, static_cast<uint64_t>(figure), &total)) {
        return std::optional<uint64_t>();
      }
    } else {
      // Unsigned subtraction yields the magnitude without negating a signed value, which would
      // overflow for the smallest int64_t. For -3 the result is 3.
      const uint64_t down = uint64_t{0} - static_cast<uint64_t>(figure);
      if (down > total) return std::optional<uint64_t>();
      total -= down;
    }
  }
  if (total > plan.doc_count) return std::optional<uint64_t>();
  return std::optional<uint64_t>(total);
}

namespace {

// The base's own record of itself must show a complete, suppression-free
// base holding exactly the query's documents and length.
bool base_holds_query_statistics(const TextV4Segment& base, const TextV4Statistics& stats) {
  const TextV4Footer& f = base.footer();
  const SearchSegmentRef& ref = f.binding.segment;
  // Statistics of another kind leave a null pointer here, and the base then does not qualify.
  const auto* text = std::get_if<TextSegmentStats>(&ref.stats);
  if (!text || text->term_df_violation_count != 0) return false;
  const auto* docs = std::get_if<SearchStatAbsolute>(&text->doc_count);
  const auto* len = std::get_if<SearchStatAbsolute>(&text->total_len);
  const uint64_t n = stats.document_count;
  // The null tests come first because docs and len are dereferenced later in the chain. The signed
  // footer figures are tested for >= 0 before their casts, so -1 cannot match as 2^64 - 1.
  return docs && len && ref.role == SearchSegmentRole::Base && ref.suppress_count == 0 &&
         ref.mutation_count == n && ref.live_payload_count == n && docs->value == n &&
         f.document_table.count == n && len->value == stats.total_length && f.document_count >= 0 &&
         f.total_length >= 0 && static_cast<uint64_t>(f.document_count) == n &&
         static_cast<uint64_t>(f.total_length) == stats.total_length;
}

// The block-max search of one segment, with the unsafe-bound fallback
// counted. Its hits are the exhaustive search's under the request's
// statistics on any segment, so the merge uses it on deltas too.
StorageResult<TextV4SearchResult> search_block_max(const TextV4Segment& segment,
                                                   const TextV4SearchRequest& request,
                                                   SearchWorkspacePool& pool) {
  TRY_ASSIGN(TextV4SearchResult result, search_text_v4_base_block_max(segment, request, pool));
  if (result.fallback == kFallbackUnsafeBlockBound)
    count_search_fallback(kFallbackUnsafeBlockBound);
  return result;
}

}  // namespace

// A base that fails the footer test is still searched, but exhaustively, and the cause goes both
// to the counter and into the result.
StorageResult<TextV4SearchResult> search_authoritative_text_base(const TextV4Segment& base,
                                                                 const TextV4SearchRequest& request,
                                                                 SearchWorkspacePool& pool) {
  if (!base_holds_query_statistics(base, request.statistics)) {
    count_search_fallback(kFallbackNonAuthoritativeBase);
    TRY_ASSIGN(TextV4SearchResult exact, search_text_v4_exact(base, request, pool));
    exact.fallback = std::string(kFallbackNonAuthoritativeBase);
    return exact;
  }
  return search_block_max(base, request, pool);
}

namespace {

SearchLsmTextOutcome fall_back(std::string_view cause) {
  count_search_fallback(cause);
  return SearchLsmTextOutcome::not_authoritative();
}

// A search that returned hits must have applied every native filter; one
// that stopped before reading postings applied none and found nothing.
bool applied_every_filter(const TextV4SearchResult& found, size_t native_filters) {
  // With two filters, a count of 1 is refused even when there are no hits, while 0 is accepted
  // only with no hits.
  return found.filters_applied == native_filters ||
         (found.filters_applied == 0 && found.hits.empty());
}

// The limit is stated in bytes, so 1001 entries are reported as 320320 bytes.
StorageError result_limit(uint64_t entries, const Env& env) {
  return StorageError::search_result_limit_exceeded(
      kFullTextIndexKind, sat_mul(entries, kSearchHitBytes), search_max_result_bytes(env));
}

// Whether every pending NodeId is either unknown to the index or
// suppressed there; nullopt-free outcome on a doubt.
StorageResult<std::optional<SearchLsmTextOutcome>> check_pending(const SearchLsmTextPlan& plan,
                                                                 std::span<const NodeId> pending) {
  // Probes in batches of 512, so 1200 pending nodes take probes of 512, 512 and 176. A node with
  // no winner, or whose winner is not live, raises no doubt.
  for (size_t start = 0; start < pending.size(); start += kWinnerProbeNodes) {
    const size_t n = std::min(kWinnerProbeNodes, pending.size() - start);
    TRY_ASSIGN(const VersionWinners probe, probe_version_winners(plan, pending.subspan(start, n)));
    if (probe.conflict) return std::optional(fall_back(kFallbackEqualLsn));
    for (const auto& w : probe.winners) {
      if (w && w->operation.is_live()) return std::optional(fall_back(kFallbackPendingLive));
    }
  }
  return std::optional<SearchLsmTextOutcome>();
}

// Runs the merge over every segment: per-segment candidates, kept when the
// version winners name them current.
StorageResult<SearchLsmTextOutcome> merge_segments(const SearchLsmTextPlan& plan,
                                                   TextV4SearchRequest request, bool k_given,
                                                   uint64_t k_prime, uint64_t max_hits,
                                                   SearchWorkspacePool& pool, const Env& env) {
  const size_t native_filters = request.filters.size();
  ScoredHitBuffer buffer(k_prime);
  for (const SearchLsmTextSegment& segment : plan.segments) {
    const uint64_t documents = segment_documents(segment);
    // Only the search is skipped: the segment's version table still takes part in every probe, so
    // its records can still overrule versions in other segments.
    if (documents == 0) continue;
    // More than max_hits + 1 candidates are never requested from a segment, nor more than it has
    // documents.
    const uint64_t cap = std::max<uint64_t>(1, std::min(max_hits + 1, documents));
    uint64_t c;
    if (__builtin_mul_overflow(k_prime, kCandidateWidening, &c)) {
      c = std::min(max_hits + 1, documents);
    } else {
      c = std::max<uint64_t>(1, std::min(cap, c));
    }
    // With k' = 10, 1000 documents and a larger result limit, c runs 40, 160, 640, 1000. Each
    // round searches again from the best hit, so survivors restarts at 0, and the buffer ignores
    // nodes it still holds.
    while (true) {
      request.k = c;
      TRY_ASSIGN(const TextV4SearchResult found, search_block_max(*segment.reader, request, pool));
      if (!applied_every_filter(found, native_filters)) {
        return fall_back(kFallbackFiltersNotApplied);
      }
      // Fewer hits than requested, or a request covering all documents, means that widening cannot
      // find more.
      const bool exhausted = found.hits.size() < c || c >= documents;
      uint64_t survivors = 0;
      std::vector<NodeId> ids;
      for (size_t start = 0; start < found.hits.size(); start += kWinnerProbeNodes) {
        // An error here ends the query between batches, before the rest of a long candidate list
        // is probed.
        TRY(check_query_limits());
        const size_t n = std::min(kWinnerProbeNodes, found.hits.size() - start);
        ids.clear();
        for (size_t i = 0; i < n; ++i) ids.push_back(found.hits[start + i].node_id);
        TRY_ASSIGN(const VersionWinners probe, probe_version_winners(plan, ids));
        if (probe.conflict) return fall_back(kFallbackEqualLsn);
        for (size_t i = 0; i < n; ++i) {
          const TextV4Hit& hit = found.hits[start + i];
          const auto& w = probe.winners[i];
          // The hit must be the very version that won. If the base holds a node at LSN 5 and a
          // delta holds it at LSN 9, the base's hit is dropped even if the newer text does not
          // match the query.
          if (w && w->operation.is_live() && w->lsn == hit.lsn &&
              w->payload_fingerprint == hit.payload_fingerprint) {
            ++survivors;
            buffer.push(hit.node_id, hit.score);
          }
        }
      }
      // One segment can supply at most k' of the final hits, so k' survivors among its best
      // candidates are enough.
      if (survivors >= k_prime || exhausted) break;
      // Not being exhausted here means the cap comes from the result limit and not from the
      // document count. Better hits may lie beyond it, so the merge cannot vouch for its answer.
      if (c >= cap) return fall_back(kFallbackWideningCapped);
      uint64_t wider;
      c = __builtin_mul_overflow(c, kCandidateWidening, &wider) ? cap : std::min(wider, cap);
    }
  }
  // Without a given k, k' is max_hits + 1, so a full buffer proves that too many nodes match. With
  // a given k, dropping the surplus is the normal top-k result.
  if (!k_given && (buffer.overflowed() || buffer.size() > max_hits)) {
    return std::unexpected(result_limit(std::max<uint64_t>(buffer.size(), max_hits + 1), env));
  }
  return SearchLsmTextOutcome::of_hits(buffer.take_sorted());
}

StorageResult<SearchLsmTextOutcome> run_text_plan(const SearchLsmTextPlan& plan,
                                                  std::optional<uint64_t> k, const TextQuery& query,
                                                  std::span<const SearchQueryFilter> filters,
                                                  std::span<const NodeId> pending,
                                                  SearchWorkspacePool& pool, const Env& env) {
  // Comes before the shortcut for empty queries, so a live pending node makes even an empty answer
  // not authoritative.
  TRY_ASSIGN(const auto pending_outcome, check_pending(plan, pending));
  if (pending_outcome) return *pending_outcome;

  std::optional<std::vector<NativeFilter>> native = build_native_filters(filters);
  if (!native) return fall_back(kFallbackFilterNotNative);
  {
    std::vector<std::string> properties;
    for (const NativeFilter& f : *native) properties.push_back(f.property);
    std::vector<TextV4PlanSegment> planned;
    for (const SearchLsmTextSegment& s : plan.segments) planned.push_back({s.ref, s.reader.get()});
    if (filters_need_residual_check(properties, planned)) {
      return fall_back(kFallbackFilterNotNative);
    }
  }
  if (query.empty() || (k && *k == 0) || plan.doc_count == 0) {
    return SearchLsmTextOutcome::of_hits({});
  }

  // A workspace of 1 MiB allows 5461 distinct terms. The set counts a word once even if it occurs
  // both as a term and in several phrases.
  const uint64_t term_limit = pool.capacity() / kWorkspaceBytesPerQueryTerm;
  std::set<std::string> terms(query.terms.begin(), query.terms.end());
  for (const auto& phrase : query.phrases) terms.insert(phrase.begin(), phrase.end());
  if (terms.size() > term_limit) return fall_back(kFallbackTermLimit);

  for (const std::string& prefix : query.prefixes) {
    std::set<std::string> found;
    for (const SearchLsmTextSegment& s : plan.segments) {
      TRY_ASSIGN(std::vector<std::string> expanded, expand_text_v4_prefix(*s.reader, prefix));
      found.insert(std::make_move_iterator(expanded.begin()),
                   std::make_move_iterator(expanded.end()));
    }
    size_t taken = 0;
    // The set is sorted, so the same first 64 terms are taken however they are spread over the
    // segments. Terms already in the query count towards the 64.
    for (const std::string& term : found) {
      if (taken++ == kPrefixTerms) break;
      TRY_ASSIGN(const std::optional<uint64_t> df, global_term_df(plan, term));
      // A term a segment lists but the whole index holds nowhere means the
      // statistics disagree with the dictionaries.
      if (!df || *df == 0) return fall_back(kFallbackTermDf);
      terms.insert(term);
      if (terms.size() > term_limit) return fall_back(kFallbackTermLimit);
    }
  }

  TextV4SearchRequest request;
  // The prefixes are expanded once for the whole index; a segment expanding
  // them again could pick terms beyond the index's first 64.
  request.query.terms.assign(terms.begin(), terms.end());
  request.query.phrases = query.phrases;
  request.filters = std::move(*native);
  request.statistics.document_count = plan.doc_count;
  request.statistics.total_length = plan.total_len;
  for (const std::string& term : terms) {
    TRY_ASSIGN(const std::optional<uint64_t> df, global_term_df(plan, term));
    // Zero is accepted here, unlike for an expanded prefix, because a word of the query may occur
    // nowhere in the index.
    if (!df) return fall_back(kFallbackTermDf);
    request.statistics.document_frequency.emplace(term, *df);
  }

  // Rounds down, so a limit of 1 MiB allows 3276 hits.
  const uint64_t max_hits = search_max_result_bytes(env) / kSearchHitBytes;
  uint64_t k_prime;
  if (k) {
    k_prime = std::min(*k, plan.doc_count);
    if (k_prime == 0) return SearchLsmTextOutcome::of_hits({});
    if (k_prime > max_hits + 1) return fall_back(kFallbackKAboveLimit);
  } else {
    // One hit above the limit is requested so that an overrun shows up and is not silently cut
    // off.
    k_prime = max_hits + 1;
  }

  TextV4SearchPlan shape;
  shape.generation = plan.state;
  shape.statistics = request.statistics;
  for (const SearchLsmTextSegment& s : plan.segments) {
    shape.segments.push_back({s.ref, s.reader.get()});
  }
  // The single-base search consults no version tables, so it is tried only when no node is
  // pending.
  const TextV4PlanSegment* base = pending.empty() ? authoritative_text_base(shape) : nullptr;
  // The request is moved only on this returning branch, so the code below may still use it.
  if (!base)
    return merge_segments(plan, std::move(request), k.has_value(), k_prime, max_hits, pool, env);

  const size_t native_filters = request.filters.size();
  request.k = k_prime;
  TRY_ASSIGN(TextV4SearchResult found,
             search_authoritative_text_base(*base->segment, request, pool));
  if (!applied_every_filter(found, native_filters)) return fall_back(kFallbackFiltersNotApplied);
  // Too many matches without a given k end in an error, since a shortened list would pass for all
  // matches.
  if (!k && found.hits.size() > max_hits) {
    return std::unexpected(result_limit(found.hits.size(), env));
  }
  std::vector<ScoredTextHit> hits;
  hits.reserve(found.hits.size());
  // The order of the search result is kept as it is, with no sort here, unlike in the merge.
  for (const TextV4Hit& h : found.hits) hits.push_back({h.node_id, h.score});
  return SearchLsmTextOutcome::of_hits(std::move(hits));
}

}  // namespace

StorageResult<SearchLsmTextOutcome> search_text_plan(const SearchLsmTextPlan& plan,
                                                     std::optional<uint64_t> k,
                                                     const TextQuery& query,
                                                     std::span<const SearchQueryFilter> filters,
                                                     std::span<const NodeId> pending_node_ids,
                                                     SearchWorkspacePool& pool, const Env& env) {
  // The steps inside can return any error directly, because this one place sorts them:
  // absorb_search_error either hands back an error that ends the query or lets the call answer as
  // not authoritative.
  StorageResult<SearchLsmTextOutcome> outcome =
      run_text_plan(plan, k, query, filters, pending_node_ids, pool, env);
  if (outcome) return outcome;
  TRY(absorb_search_error(std::move(outcome).error()));
  return SearchLsmTextOutcome::not_authoritative();
}

StorageResult<SearchLsmTextOutcome> search_text_v4_segments(
    std::optional<uint64_t> k, const Snapshot& snapshot, std::string_view index_name,
    const TextQuery& query, std::span<const SearchQueryFilter> filters,
    std::span<const NodeId> pending_node_ids, SearchWorkspacePool& pool, const Env& env) {
  // The pool's capacity bounds what the opened readers may keep, and the same figure later sets
  // the term limit.
  StorageResult<TextPlanOrOutcome> planned =
      plan_search_lsm_text(snapshot, index_name, pool.capacity());
  if (!planned) {
    TRY(absorb_search_error(std::move(planned).error()));
    return SearchLsmTextOutcome::not_authoritative();
  }
  if (auto* outcome = std::get_if<SearchLsmTextOutcome>(&*planned)) return std::move(*outcome);
  // The plan stays in this frame until the search returns, which keeps alive the readers that the
  // search steps hold as raw pointers.
  return search_text_plan(std::get<SearchLsmTextPlan>(*planned), k, query, filters,
                          pending_node_ids, pool, env);
}

}  // namespace tavrin
