/*
 * Takes a finished compaction output, tests it against the state it was planned from and the
 * manifest as it stands now, and builds the index state that holds the output in place of its
 * sources. settle_physical_search_compaction drives this: it proves first that the index only grew
 * since the capture, because the later splice cuts the segment list by position. It then checks
 * the record itself and edits a copy of the working state, so an abandonment or error midway
 * leaves the inputs untouched. The rebase function is a thin wrapper that turns an abandonment
 * into an error.
 */
#include "storage/search/compaction/install_rebase.h"

#include <algorithm>
#include <span>

#include "core/text_format.h"
#include "storage/search/compaction/identity.h"
#include "storage/search/lsm/state_advance.h"
#include "storage/search/lsm/state_validation.h"

namespace tavrin {

namespace m = search_rebase_msg;

namespace {

StorageError invariant(std::string_view text) { return StorageError::invariant(text); }
// Abandonment is a value from where it is decided: nothing downstream
// reads it back out of an error text.
StorageResult<SearchCompactionSettlement> abandon(std::string text) {
  return SearchCompactionSettlement(AbandonedSearchCompaction{std::move(text)});
}

// Null means the count is absolute, which lets the summing code refuse it. The pointer refers into
// `c` and must not outlive it.
const int64_t* signed_change(const SearchStatCount& c) {
  const auto* d = std::get_if<SearchStatDelta>(&c);
  return d == nullptr ? nullptr : &d->value;
}

struct OutputShape {
  SearchSegmentRole role;
  SearchSegmentFormat format;
  SstKind descriptor_kind;
};

// Text output has the same format for both selections, so only its role tells a delta from a base.
// Vector output differs in both role and format.
OutputShape expected_shape(SearchLsmSelection selection, SearchIndexKind kind) {
  const bool text = kind == SearchIndexKind::Text;
  if (selection == SearchLsmSelection::DeltaRun) {
    return {SearchSegmentRole::Delta,
            text ? SearchSegmentFormat::TextV4 : SearchSegmentFormat::VectorV6,
            search_index_sst_kind(kind)};
  }
  return {SearchSegmentRole::Base,
          text ? SearchSegmentFormat::TextV4 : SearchSegmentFormat::VectorV5Base,
          search_index_sst_kind(kind)};
}

// The event ranges are compared as whole lists, so the segment must carry them in the same order
// and cut as the plan does. Equal coverage split differently is refused.
bool binding_consistent(const PreparedSearchCompaction& p, const SearchSegmentRef& seg) {
  const SstDescriptor& d = p.output_descriptor;
  const OutputShape shape = expected_shape(p.plan.selection, p.plan.state.kind);
  return seg.sst_id == d.id && d.kind == shape.descriptor_kind && seg.role == shape.role &&
         seg.format == shape.format && d.scope == p.plan.state.index_name &&
         seg.event_ranges == p.plan.owned_event_ranges && seg.min_lsn == d.min_lsn &&
         seg.max_lsn == d.max_lsn && d.row_count == seg.mutation_count;
}

// An absolute zero does not pass here, because the comparison is with a delta zero and variants
// holding different alternatives are unequal. Statistics of an unhandled type count as non-zero.
bool all_zero(const SearchSegmentStats& stats) {
  if (const auto* t = std::get_if<TextSegmentStats>(&stats)) {
    return t->doc_count == SearchStatCount(SearchStatDelta{0}) &&
           t->total_len == SearchStatCount(SearchStatDelta{0}) && t->term_df_violation_count == 0;
  }
  if (const auto* v = std::get_if<VectorSegmentStats>(&stats))
    return v->live_count == SearchStatCount(SearchStatDelta{0});
  return false;
}

// Everything but coverage.
bool same_but_coverage(const SearchLsmState& a, const SearchLsmState& b) {
  // Coverage is left out because a Nodes compaction may legitimately rewrite it. A new field of
  // the state has to be added here too, or drift in it goes unnoticed.
  return a.kind == b.kind && a.index_name == b.index_name &&
         a.catalog_signature == b.catalog_signature && a.generation_id == b.generation_id &&
         a.status == b.status && a.next_event_seq == b.next_event_seq &&
         a.base_frontier == b.base_frontier && a.segments == b.segments &&
         a.proven_empty_event_ranges == b.proven_empty_event_ranges &&
         a.compat_barrier_sst_id == b.compat_barrier_sst_id &&
         a.equal_lsn_conflict_count == b.equal_lsn_conflict_count;
}

// Ranges are half-open: [0,5) and [5,8) touch but do not overlap.
bool overlaps(const SearchEventRange& r, const SearchEventRange& o) {
  return r.start < o.end && o.start < r.end;
}
// `r` must fit within the single range `o`. [2,8) is not inside when [2,5) and [5,8) cover it only
// together.
bool inside(const SearchEventRange& r, const SearchEventRange& o) {
  return o.start <= r.start && r.end <= o.end;
}

// The events an empty DeltaRun owned are proven empty; a coverage entry
// whose events all lie in them is proven empty with them.
StorageResult<void> prove_delta_run_coverage(std::vector<SearchCoverage>& coverage,
                                             std::span<const SearchEventRange> owned,
                                             uint64_t proof) {
  auto overlaps_owned = [&](const SearchEventRange& r) {
    return std::any_of(owned.begin(), owned.end(),
                       [&](const SearchEventRange& o) { return overlaps(r, o); });
  };
  auto inside_owned = [&](const SearchEventRange& r) {
    return std::any_of(owned.begin(), owned.end(),
                       [&](const SearchEventRange& o) { return inside(r, o); });
  };
  for (SearchCoverage& c : coverage) {
    // Entries that own none of these events stay as they are. This also skips an entry without
    // ranges, which the all_of test below would otherwise accept.
    if (std::none_of(c.event_ranges.begin(), c.event_ranges.end(), overlaps_owned)) continue;
    // With owned [4,9), an entry for [4,6) becomes proven empty. One for [2,6) is an error if a
    // segment covers it, since events 2 and 3 are still held elsewhere; with another disposition
    // it is left alone.
    if (std::all_of(c.event_ranges.begin(), c.event_ranges.end(), inside_owned)) {
      c.disposition = ProvenEmptyCoverage{kEmptyDeltaRunClassifier, proof};
    } else if (std::holds_alternative<SegmentCoverage>(c.disposition)) {
      // Earlier entries may already have been rewritten at this point. The caller passes the
      // coverage of its own copy and drops that copy on error.
      return std::unexpected(StorageError::precondition(std::string(m::kSplitSegmentCoverage)));
    }
  }
  return {};
}

// True when none of the entry's events lies at or beyond `frontier`.
bool before_frontier(const SearchCoverage& c, uint64_t frontier) {
  // `end` is exclusive, so an entry ending exactly at the frontier passes. An entry without ranges
  // passes as well.
  return std::all_of(c.event_ranges.begin(), c.event_ranges.end(),
                     [&](const SearchEventRange& r) { return r.end <= frontier; });
}

}  // namespace

StorageResult<SearchSegmentStats> sum_delta_run_statistics(const SearchLsmCompactionPlan& plan) {
  const auto& segs = plan.state.segments;
  // Clamped so that a start past the last segment sums nothing instead of indexing out of bounds.
  const size_t first = std::min<uint64_t>(plan.first_selected_segment, segs.size());
  if (plan.state.kind == SearchIndexKind::Text) {
    int64_t docs = 0, len = 0;
    uint64_t violations = 0;
    for (size_t i = first; i < segs.size(); ++i) {
      const auto* t = std::get_if<TextSegmentStats>(&segs[i].stats);
      // Null covers two cases at once: statistics of the other index kind, and an absolute count,
      // which cannot be added to signed changes.
      const int64_t* d = t ? signed_change(t->doc_count) : nullptr;
      const int64_t* l = t ? signed_change(t->total_len) : nullptr;
      if (d == nullptr || l == nullptr) return std::unexpected(invariant(m::kTextNotDelta));
      // Signed overflow is undefined behaviour in C++, so each addition goes through the checked
      // builtin. Changes of +5 and -2 give 3.
      if (__builtin_add_overflow(docs, *d, &docs))
        return std::unexpected(invariant(m::kTextDocOverflow));
      if (__builtin_add_overflow(len, *l, &len))
        return std::unexpected(invariant(m::kTextLenOverflow));
      if (__builtin_add_overflow(violations, t->term_df_violation_count, &violations))
        return std::unexpected(invariant(m::kTextViolationOverflow));
    }
    return SearchSegmentStats(
        TextSegmentStats{SearchStatDelta{docs}, SearchStatDelta{len}, violations});
  }
  int64_t live = 0;
  for (size_t i = first; i < segs.size(); ++i) {
    const auto* v = std::get_if<VectorSegmentStats>(&segs[i].stats);
    const int64_t* c = v ? signed_change(v->live_count) : nullptr;
    if (c == nullptr) return std::unexpected(invariant(m::kVectorNotDelta));
    if (__builtin_add_overflow(live, *c, &live))
      return std::unexpected(invariant(m::kVectorOverflow));
  }
  return SearchSegmentStats(VectorSegmentStats{SearchStatDelta{live}});
}

StorageResult<void> validate_prepared_search_compaction(const PreparedSearchCompaction& p) {
  const bool delta_run = p.plan.selection == SearchLsmSelection::DeltaRun;
  if (p.output_segment) {
    const SearchSegmentRef& seg = *p.output_segment;
    // Output and proof exclude each other: the proof stands for the claim that nothing survived.
    if (p.winner_proof) return std::unexpected(invariant(m::kProofWithOutput));
    if (!binding_consistent(p, seg)) return std::unexpected(invariant(m::kBindingInconsistent));
    // A DeltaRun output must carry exactly the sum of its sources, or the index totals would shift
    // when it replaces them. A base has no such sum to match; instead each of its rows must be
    // live and none may suppress.
    if (delta_run) {
      TRY_ASSIGN(SearchSegmentStats sum, sum_delta_run_statistics(p.plan));
      if (seg.stats != sum) return std::unexpected(invariant(m::kStatsMismatch));
    } else if (seg.live_payload_count != p.output_descriptor.row_count || seg.suppress_count != 0) {
      return std::unexpected(invariant(m::kBaseNotLive));
    }
    return {};
  }
  // A zero proof is treated like a missing one. Past this check the settlement may dereference the
  // proof whenever there is no output.
  if (!p.winner_proof || *p.winner_proof == 0)
    return std::unexpected(invariant(m::kEmptyWithoutProof));
  if (delta_run) {
    TRY_ASSIGN(SearchSegmentStats sum, sum_delta_run_statistics(p.plan));
    // Sources of +3 and -3 documents may vanish together. Sources of +3 and -2 may not, because
    // dropping them would lose one document from the totals.
    if (!all_zero(sum)) return std::unexpected(invariant(m::kEmptyDiscardsStats));
  }
  return {};
}

// Up to the splice, a mismatch with the manifest or the working state gives an abandonment, while
// a contradiction within the plan or record gives an error. Keep that split when adding a check,
// since an error fails the whole pass.
StorageResult<SearchCompactionSettlement> settle_physical_search_compaction(
    const Manifest& manifest, const PreparedSearchCompaction& p, const SearchLsmState& working) {
  const SearchLsmCompactionPlan& plan = p.plan;
  const SearchLsmState& captured = plan.state;

  // 1. The generation is still there, once.
  const SearchLsmState* current = nullptr;
  size_t matches = 0;
  for (const SearchLsmState& s : manifest.search_lsm) {
    if (s.kind != captured.kind || s.index_name != captured.index_name) continue;
    ++matches;
    current = &s;
  }
  if (matches != 1) return abandon(fill(m::kGenerationGone, {captured.index_name}));

  // 2-3. It only grew since the capture, and the capture is what was planned.
  // A generation that moved otherwise (index redefined, segments replaced)
  // no longer takes this output: abandoned like a vanished generation.
  if (auto advanced = check_append_only_advance(captured, *current); !advanced)
    return abandon(advanced.error().message());
  // Computed over the captured coverage and not the current one, which may have been rewritten
  // since.
  TRY_ASSIGN(uint64_t digest, nodes_rewrite_coverage_digest(captured.coverage));
  if (digest != plan.coverage_digest) return std::unexpected(invariant(m::kDigestMismatch));

  // 4. The selection is the captured suffix from K.
  const uint64_t k = plan.first_selected_segment;
  const uint64_t n = plan.selected_descriptors.size();
  const uint64_t c = captured.segments.size();
  uint64_t end;
  // With K = 3 and two selected descriptors, `end` is 5 and must equal the captured segment count.
  // The overflow check keeps a wrapped sum from matching by accident.
  if (__builtin_add_overflow(k, n, &end)) return std::unexpected(invariant(m::kRangeOverflow));
  // Requiring `end == c` before the loop is also what keeps `k + i` within the captured segments.
  bool selection_ok = n >= 1 && end == c;
  for (uint64_t i = 0; selection_ok && i < n; ++i)
    selection_ok = plan.selected_descriptors[i].id == captured.segments[k + i].sst_id;
  if (!selection_ok) return std::unexpected(invariant(m::kSelectionMismatch));

  // 5-6. Sources unchanged, output not yet published.
  for (const SstDescriptor& sel : plan.selected_descriptors) {
    size_t same_id = 0;
    bool equal = false;
    for (const SstDescriptor& d : manifest.ssts) {
      if (d.id != sel.id) continue;
      ++same_id;
      // Holds the result for the last match only, which is enough because any match count other
      // than one is refused below.
      equal = d == sel;
    }
    if (same_id != 1 || !equal) return abandon(fill(m::kSourceChanged, {sel.id.to_string()}));
  }
  if (p.output_segment) {
    const Uuid& out_id = p.output_descriptor.id;
    if (std::any_of(manifest.ssts.begin(), manifest.ssts.end(),
                    [&](const SstDescriptor& d) { return d.id == out_id; }))
      return abandon(fill(m::kOutputVisible, {out_id.to_string()}));
  }

  // 7-8.
  TRY(validate_prepared_search_compaction(p));
  // From here on `current` and `working` agree on everything but coverage. That is why the code
  // below can copy `working` and still take segments and proven-empty ranges from `current`.
  if (!same_but_coverage(*current, working)) {
    return abandon(std::string(m::kWorkingDrift));
  }

  // 9-10. Splice the output in place of the selection; keep what was
  // appended since the capture.
  SearchLsmState next = working;
  const auto& now_segments = current->segments;
  std::vector<SearchSegmentRef> segments;
  if (plan.selection == SearchLsmSelection::DeltaRun) {
    // With K = 2, five captured segments and seven now, segments 0 and 1 stay, the output follows,
    // then 5 and 6: five in total. The iterator arithmetic relies on the append-only check.
    segments.assign(now_segments.begin(), now_segments.begin() + k);
    if (p.output_segment) segments.push_back(*p.output_segment);
    segments.insert(segments.end(), now_segments.begin() + c, now_segments.end());
    if (!p.output_segment) {
      // With no segment left to own the run's events, their ranges move to the proven-empty list
      // so that they stay accounted for.
      TRY_ASSIGN(
          next.proven_empty_event_ranges,
          empty_delta_run_proof(current->proven_empty_event_ranges, plan.owned_event_ranges));
      TRY(prove_delta_run_coverage(next.coverage, plan.owned_event_ranges, *p.winner_proof));
    }
  } else {
    // A full fold takes all captured segments. With K at zero, the selection check above
    // guarantees this.
    if (k != 0) return std::unexpected(invariant(m::kBaseNotAtZero));
    if (p.output_segment) segments.push_back(*p.output_segment);
    segments.insert(segments.end(), now_segments.begin() + c, now_segments.end());
    // Proven-empty ranges recorded before the capture are folded into the
    // new base (or into its empty proof); later ones stay.
    const auto& pe = current->proven_empty_event_ranges;
    // The cut is by position: with two ranges captured and three now, only the third stays. The
    // minimum keeps the iterator in bounds.
    const size_t folded = std::min(pe.size(), captured.proven_empty_event_ranges.size());
    std::vector<SearchEventRange> later(pe.begin() + folded, pe.end());
    const uint64_t frontier = captured.next_event_seq;
    if (p.output_segment) {
      // The frontier is the captured sequence, not the current one, since events appended later
      // are not in this base.
      next.base_frontier = frontier;
      next.proven_empty_event_ranges = std::move(later);
      // The new base now owns these events, so entries proven empty before the frontier become
      // segment coverage. Entries reaching past the frontier are kept.
      for (SearchCoverage& cov : next.coverage) {
        if (before_frontier(cov, frontier) &&
            std::holds_alternative<ProvenEmptyCoverage>(cov.disposition))
          cov.disposition = SegmentCoverage{};
      }
    } else {
      // Without a base there is no frontier. The plan's ranges take over the whole captured
      // prefix, followed by what was proven empty later.
      next.base_frontier.reset();
      next.proven_empty_event_ranges = plan.owned_event_ranges;
      next.proven_empty_event_ranges.insert(next.proven_empty_event_ranges.end(), later.begin(),
                                            later.end());
      // Unlike the branch above, this replaces the disposition whatever it was, because no segment
      // holds those events any more.
      for (SearchCoverage& cov : next.coverage) {
        if (before_frontier(cov, frontier))
          cov.disposition = ProvenEmptyCoverage{kEmptyBasePrefixClassifier, *p.winner_proof};
      }
    }
  }
  next.segments = std::move(segments);

  // 11. The cap.
  const uint64_t count = next.segments.size();
  // Segments appended during the compaction can push the count over the limit. Reaching the limit
  // exactly is allowed: with a limit of 8, 8 passes and 9 is abandoned.
  if (count > plan.max_segments || count > kSearchLsmSegmentHardCap) {
    return abandon(
        fill(m::kAboveHardCap, {captured.index_name, dec(count), dec(plan.max_segments)}));
  }
  return SearchCompactionSettlement(std::move(next));
}

StorageResult<SearchLsmState> rebase_physical_search_compaction(
    const Manifest& manifest, const PreparedSearchCompaction& prepared,
    const SearchLsmState& working) {
  TRY_ASSIGN(SearchCompactionSettlement settled,
             settle_physical_search_compaction(manifest, prepared, working));
  if (auto* abandoned = std::get_if<AbandonedSearchCompaction>(&settled))
    return std::unexpected(StorageError::precondition(std::move(abandoned->reason)));
  // Cannot throw: the variant has two alternatives and the other one has returned above.
  return std::get<SearchLsmState>(std::move(settled));
}

}  // namespace tavrin
