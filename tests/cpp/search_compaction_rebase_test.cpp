// Validation of prepared Search-LSM compaction outputs and their rebase onto
// the manifest at install: the spliced segment lists, the proofs an empty
// output leaves, every refusal with its text, and which refusals abandon the
// output rather than fail the pass.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/elapsed.h"
#include "core/text_format.h"
#include "storage/compaction/coverage_rebase.h"
#include "storage/flush/object_names.h"
#include "storage/search/compaction/install_rebase.h"
#include "support/scratch_dir.h"
#include "support/search_compaction_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::SearchWorld;
using testing::states_accepted;
namespace m = search_rebase_msg;
using Ranges = std::vector<SearchEventRange>;
constexpr auto kText = SearchIndexKind::Text;
constexpr auto kVector = SearchIndexKind::Vector;

// Returns the single plan for the world's manifest. The checks are EXPECT because ASSERT needs a
// function returning void, so front() still relies on a plan having been made. Under the default
// policy a state with 7 deltas has 8 segments, and the last six are selected, starting at index 2.
SearchLsmCompactionPlan only_plan(const SearchWorld& w, SearchLsmCompactionPolicy policy = {}) {
  auto plans = plan_search_lsm_compaction(w.manifest, policy, states_accepted);
  EXPECT_TRUE(plans.has_value()) << plans.error().to_string();
  EXPECT_EQ(plans->size(), 1u);
  return plans->front();
}

// The catalog entry a builder would report for `plan`'s output.
SearchSegmentRef built_segment(const SearchLsmCompactionPlan& plan) {
  SearchSegmentRef seg;
  // The new id cannot match a source segment, and the output descriptor must later carry the same
  // one.
  seg.sst_id = Uuid::now_v7();
  const bool text = plan.state.kind == kText;
  const bool delta = plan.selection == SearchLsmSelection::DeltaRun;
  seg.role = delta ? SearchSegmentRole::Delta : SearchSegmentRole::Base;
  seg.format = text ? SearchSegmentFormat::TextV4
                    : (delta ? SearchSegmentFormat::VectorV6 : SearchSegmentFormat::VectorV5Base);
  // Validation compares these ranges with the plan's in order, so they are copied as they stand.
  seg.event_ranges = plan.owned_event_ranges;
  const auto& segs = plan.state.segments;
  // The selection runs to the last captured segment, so the first selected segment and the last
  // one give the LSN bounds.
  seg.min_lsn = segs[plan.first_selected_segment].min_lsn;
  seg.max_lsn = segs.back().max_lsn;
  for (size_t i = plan.first_selected_segment; i < segs.size(); ++i)
    seg.mutation_count += segs[i].mutation_count;
  // Every mutation counts as live. A base output is refused unless this holds, and the base tests
  // start from a valid record.
  seg.live_payload_count = seg.mutation_count;
  // A DeltaRun must carry exactly the sum of its sources' changes, while a base carries absolute
  // counts.
  seg.stats =
      delta ? sum_delta_run_statistics(plan).value() : testing::absolute(plan.state.kind, 7);
  return seg;
}

// Builds a record that passes validation, through the same assembly call that the descriptor test
// checks. The vector declaration is passed for text plans too, so callers need not tell the kinds
// apart.
PreparedSearchCompaction prepared_with_output(const SearchLsmCompactionPlan& plan) {
  DeltaRunArtifact a;
  a.segment = built_segment(plan);
  a.artifact_bytes = 4096;
  VectorIndexDescriptor v;
  v.dim = 4;
  return assemble_delta_run_output(plan, std::move(a), &v, SearchCompactionClock::now());
}

// Models a pass in which nothing survived: output_segment stays unset and the proof stands in for
// it. Validation refuses a proof of zero, so callers pass a non-zero value.
PreparedSearchCompaction prepared_empty(const SearchLsmCompactionPlan& plan, uint64_t proof) {
  PreparedSearchCompaction p;
  p.plan = plan;
  p.winner_proof = proof;
  return p;
}

// ---- statistics of a DeltaRun ----

TEST(SearchCompactionRebase, sums_the_selected_changes) {
  SearchWorld w;
  w.add(kText, "docs", 7);
  // Eight segments, of which indexes 2 to 7 are selected.
  auto& segs = w.state(0).segments;
  // The large values would show up in the sum at once if the segment just before the selection
  // were counted.
  segs[1].stats =
      TextSegmentStats{SearchStatDelta{1000}, SearchStatDelta{1000}, 9};  // not selected
  // With the change at index 7 the sums are 5 - 2 = 3, 50 - 7 = 43 and 1 + 2 = 3.
  segs[2].stats = TextSegmentStats{SearchStatDelta{5}, SearchStatDelta{50}, 1};
  segs[7].stats = TextSegmentStats{SearchStatDelta{-2}, SearchStatDelta{-7}, 2};
  const SearchLsmCompactionPlan plan = only_plan(w);
  EXPECT_EQ(sum_delta_run_statistics(plan).value(),
            SearchSegmentStats(TextSegmentStats{SearchStatDelta{3}, SearchStatDelta{43}, 3}));

  // An empty selection sums to zero changes rather than to an error.
  SearchLsmCompactionPlan none = plan;
  none.first_selected_segment = segs.size();
  EXPECT_EQ(sum_delta_run_statistics(none).value(),
            SearchSegmentStats(TextSegmentStats{SearchStatDelta{0}, SearchStatDelta{0}, 0}));

  // Six deltas make seven segments, so the selection starts at index 1 and the sum is -4 + 9 = 5.
  SearchWorld v;
  v.add(kVector, "emb", 6);
  v.state(0).segments[3].stats = VectorSegmentStats{SearchStatDelta{-4}};
  v.state(0).segments[6].stats = VectorSegmentStats{SearchStatDelta{9}};
  EXPECT_EQ(sum_delta_run_statistics(only_plan(v)).value(),
            SearchSegmentStats(VectorSegmentStats{SearchStatDelta{5}}));
}

// Sums that would mix kinds of statistics or leave the integer range must be refused as Invariant
// errors, each with its own text, and never wrap.
TEST(SearchCompactionRebase, refuses_sums_it_cannot_take) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const uint64_t kUMax = std::numeric_limits<uint64_t>::max();
  // The two values a and b go into two neighbouring selected segments, so an overflow appears only
  // when they are added.
  struct Case {
    SearchIndexKind kind;
    SearchSegmentStats a, b;
    std::string_view message;
  };
  using T = TextSegmentStats;
  using V = VectorSegmentStats;
  const SearchStatCount zero = SearchStatDelta{0};
  // The negative row needs -2: -kMax - 1 is still the smallest int64_t, and -kMax - 2 is one below
  // it. The violation count is unsigned, so it overflows at UINT64_MAX + 1.
  const std::vector<Case> cases = {
      {kText, T{SearchStatAbsolute{1}, zero, 0}, T{zero, zero, 0}, m::kTextNotDelta},
      {kText, T{zero, SearchStatAbsolute{1}, 0}, T{zero, zero, 0}, m::kTextNotDelta},
      {kText, V{zero}, T{zero, zero, 0}, m::kTextNotDelta},
      {kText, T{SearchStatDelta{kMax}, zero, 0}, T{SearchStatDelta{1}, zero, 0},
       m::kTextDocOverflow},
      {kText, T{zero, SearchStatDelta{-kMax}, 0}, T{zero, SearchStatDelta{-2}, 0},
       m::kTextLenOverflow},
      {kText, T{zero, zero, kUMax}, T{zero, zero, 1}, m::kTextViolationOverflow},
      {kVector, V{SearchStatAbsolute{3}}, V{zero}, m::kVectorNotDelta},
      {kVector, UnknownSegmentStats{}, V{zero}, m::kVectorNotDelta},
      {kVector, V{SearchStatDelta{kMax}}, V{SearchStatDelta{kMax}}, m::kVectorOverflow},
  };
  for (const Case& c : cases) {
    SearchWorld w;
    w.add(c.kind, "i", 6);
    SearchLsmCompactionPlan plan = only_plan(w);
    // Only the plan's own copy of the state is changed, because the sum reads nothing but the
    // plan. Indexes 1 and 2 are the first two selected here.
    plan.state.segments[1].stats = c.a;
    plan.state.segments[2].stats = c.b;
    auto got = sum_delta_run_statistics(plan);
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().kind(), StorageErrorKind::Invariant);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// ---- rebase results ----

TEST(SearchCompactionRebase, delta_run_keeps_deltas_flushed_since_the_capture) {
  SearchWorld w;
  w.add(kText, "docs", 7);
  const PreparedSearchCompaction p = prepared_with_output(only_plan(w));
  EXPECT_EQ(p.plan.first_selected_segment, 2u);
  // At prepare: against the captured manifest, the captured state as working.
  auto early = rebase_physical_search_compaction(w.manifest, p, w.state(0));
  ASSERT_TRUE(early.has_value()) << early.error().to_string();

  // These arrive after the plan was made, as a flush during the build would add them. The output
  // must not swallow them.
  const SearchSegmentRef e1 = w.append_delta(0);
  const SearchSegmentRef e2 = w.append_delta(0);
  // A copy is taken so that the result can be compared with the state as it was before the rebase.
  const SearchLsmState current = w.state(0);
  auto got = rebase_physical_search_compaction(w.manifest, p, current);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  const auto& was = current.segments;
  // The ten current segments become five: the two before the selection, the output in place of the
  // six selected, then the two new deltas in their order.
  EXPECT_EQ(got->segments,
            (std::vector<SearchSegmentRef>{was[0], was[1], *p.output_segment, e1, e2}));
  // Putting the old segment list back and comparing whole states catches a change in any other
  // field.
  SearchLsmState rest = *got;
  rest.segments = current.segments;
  EXPECT_EQ(rest, current);  // nothing else changes
}

TEST(SearchCompactionRebase, base_prefix_folds_the_captured_prefix) {
  SearchWorld w;
  const size_t i = w.add(kText, "docs", 4);  // 5 segments, events [0, 50)
  SearchLsmState& s = w.state(i);
  // The last segment stops at 45 and the proven-empty range supplies 45 to 50, so together they
  // leave no gap in the events the plan owns.
  s.segments[4].event_ranges = {{40, 45}};
  s.proven_empty_event_ranges = {{45, 50}};
  s.coverage = {
      {testing::test_uuid(0x4e, 1), 5, {{0, 40}}, SegmentCoverage{}},
      {testing::test_uuid(0x4e, 2), 6, {{45, 50}}, ProvenEmptyCoverage{1, 99}},
  };
  // Forcing base compaction is what makes this small state yield a BasePrefix plan.
  SearchLsmCompactionPolicy force;
  force.force_base_compaction = true;
  const SearchLsmCompactionPlan plan = only_plan(w, force);
  ASSERT_EQ(plan.selection, SearchLsmSelection::BasePrefix);
  ASSERT_EQ(plan.owned_event_ranges, (Ranges{{0, 50}}));

  // Since the capture: two flushed deltas, a later proven-empty range and
  // coverage for a Nodes SST that reaches past the captured frontier.
  const SearchSegmentRef e1 = w.append_delta(i);
  const SearchSegmentRef e2 = w.append_delta(i);
  s.proven_empty_event_ranges.push_back({70, 75});
  // One of these ranges ends at 60, beyond the owned events [0, 50), so neither rebase below may
  // touch this entry, although its first range lies inside.
  s.coverage.push_back(
      {testing::test_uuid(0x4e, 3), 7, {{45, 50}, {50, 60}}, ProvenEmptyCoverage{1, 98}});
  // Since s refers to the state inside the manifest, this copy equals what the manifest now holds,
  // and the drift check passes.
  const SearchLsmState current = s;

  const PreparedSearchCompaction full = prepared_with_output(plan);
  auto got = rebase_physical_search_compaction(w.manifest, full, current);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  // All five captured segments fold into the single base, and the two later deltas follow it.
  EXPECT_EQ(got->segments, (std::vector<SearchSegmentRef>{*full.output_segment, e1, e2}));
  EXPECT_EQ(got->base_frontier, 50u);
  // The output now owns [45, 50), so that proven-empty range goes. [70, 75) was added after the
  // capture and stays.
  EXPECT_EQ(got->proven_empty_event_ranges, (Ranges{{70, 75}}));
  EXPECT_EQ(got->coverage[0].disposition, CoverageDisposition(SegmentCoverage{}));
  // This entry was proven empty before. Its events now belong to the new base, so it turns into
  // segment coverage.
  EXPECT_EQ(got->coverage[1].disposition, CoverageDisposition(SegmentCoverage{}));
  EXPECT_EQ(got->coverage[2].disposition, CoverageDisposition(ProvenEmptyCoverage{1, 98}));

  // The same plan is rebased again, this time with no output, to show what the proof leaves
  // behind.
  const PreparedSearchCompaction empty = prepared_empty(plan, 0x5151);
  auto none = rebase_physical_search_compaction(w.manifest, empty, current);
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_EQ(none->segments, (std::vector<SearchSegmentRef>{e1, e2}));
  // With no base segment there is no frontier either, so it is cleared and not set to 50.
  EXPECT_EQ(none->base_frontier, std::nullopt);
  // The whole owned range becomes proven empty and absorbs the earlier [45, 50). It does not touch
  // [70, 75), so the two stay apart.
  EXPECT_EQ(none->proven_empty_event_ranges, (Ranges{{0, 50}, {70, 75}}));
  // The entries record the classifier for an empty base prefix and the proof from the prepared
  // record, so 0x5151 must come through unchanged.
  const CoverageDisposition proven = ProvenEmptyCoverage{kEmptyBasePrefixClassifier, 0x5151};
  EXPECT_EQ(none->coverage[0].disposition, proven);
  EXPECT_EQ(none->coverage[1].disposition, proven);
  EXPECT_EQ(none->coverage[2].disposition, CoverageDisposition(ProvenEmptyCoverage{1, 98}));
}

TEST(SearchCompactionRebase, empty_delta_run_proves_its_events_empty) {
  SearchWorld w;
  const size_t i = w.add(kText, "docs", 6);  // DeltaRun over [10, 70)
  SearchLsmState& s = w.state(i);
  s.proven_empty_event_ranges = {};
  // One entry for each relation an entry can have to the owned events [10, 70): before them,
  // inside, across the edge, and with no events to compare.
  s.coverage = {
      {testing::test_uuid(0x4e, 1), 5, {{0, 10}}, SegmentCoverage{}},             // untouched
      {testing::test_uuid(0x4e, 2), 5, {{12, 20}, {30, 40}}, SegmentCoverage{}},  // inside
      {testing::test_uuid(0x4e, 3), 5, {{5, 15}}, LogicalRewriteCoverage{77}},    // straddles
      {testing::test_uuid(0x4e, 4), 5, {}, SegmentCoverage{}},                    // no events
  };
  const SearchLsmCompactionPlan plan = only_plan(w);
  const PreparedSearchCompaction p = prepared_empty(plan, 0xe1);
  auto got = rebase_physical_search_compaction(w.manifest, p, s);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  // The six selected deltas vanish with nothing in their place, leaving the base alone.
  EXPECT_EQ(got->segments, (std::vector<SearchSegmentRef>{s.segments[0]}));
  EXPECT_EQ(got->proven_empty_event_ranges, (Ranges{{10, 70}}));
  EXPECT_EQ(got->coverage[0], s.coverage[0]);
  // Both ranges of this entry, [12, 20) and [30, 40), lie inside [10, 70), so it becomes proven
  // empty with the DeltaRun classifier.
  EXPECT_EQ(got->coverage[1].disposition,
            CoverageDisposition(ProvenEmptyCoverage{kEmptyDeltaRunClassifier, 0xe1}));
  // A logical rewrite entry does not point at the removed segments, so it may cross the edge at 10
  // and stay as it is.
  EXPECT_EQ(got->coverage[2], s.coverage[2]);
  // An entry without events is not treated as lying inside the owned range.
  EXPECT_EQ(got->coverage[3], s.coverage[3]);

  // A Segment entry that straddles the owned events cannot be split: a
  // failure of the pass, not an abandonment.
  s.coverage[2].disposition = SegmentCoverage{};
  // The plan is made again so that it captures the changed coverage.
  const PreparedSearchCompaction split = prepared_empty(only_plan(w), 0xe1);
  // An error from settle fails the pass, whereas an abandonment is a successful result holding
  // AbandonedSearchCompaction.
  auto refused = settle_physical_search_compaction(w.manifest, split, s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StorageErrorKind::Precondition);
  EXPECT_EQ(refused.error().message(), m::kSplitSegmentCoverage);
}

// Coverage is the one field shown here that may differ between the working state and the manifest.
// The result keeps the working coverage, so the pass does not lose its own rewrite. A difference
// in another field, such as the conflict count, is refused as drift in the table below.
TEST(SearchCompactionRebase, coverage_may_differ_by_the_pass_own_rewrite) {
  SearchWorld w;
  w.add(kText, "docs", 6);
  const PreparedSearchCompaction p = prepared_with_output(only_plan(w));
  SearchLsmState working = w.state(0);
  working.coverage = {{testing::test_uuid(0x4f, 1), 9, {{0, 70}}, LogicalRewriteCoverage{3}}};
  auto got = rebase_physical_search_compaction(w.manifest, p, working);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->coverage, working.coverage);
}

// ---- every refusal, and whether it abandons ----

struct Refusal {
  // Printed with each failed check, since all rows share one loop.
  const char* what;
  // Changes the record, the manifest or the working state before the rebase.
  std::function<void(PreparedSearchCompaction&, Manifest&, SearchLsmState&)> change;
  // Checked on the raw rebase, because settle turns an abandoned refusal into a value that no
  // longer carries a kind.
  StorageErrorKind kind;
  // A function and not a string, because some texts contain ids that exist only once the row's
  // record has been built.
  std::function<std::string(const PreparedSearchCompaction&)> message;
  // In this table every Precondition row abandons and every Invariant row fails the pass. The kind
  // alone does not decide it: the split segment coverage above is a Precondition that fails the
  // pass.
  bool abandons;
};

// Wraps a fixed text for the table. The lambda keeps only a view, so the characters must outlive
// it, as string literals do.
std::function<std::string(const PreparedSearchCompaction&)> text(std::string_view t) {
  return [t](const PreparedSearchCompaction&) { return std::string(t); };
}

TEST(SearchCompactionRebase, every_refusal_has_its_text_and_outcome) {
  constexpr auto Inv = StorageErrorKind::Invariant;
  constexpr auto Pre = StorageErrorKind::Precondition;
  using P = PreparedSearchCompaction;
  using S = SearchLsmState;
  // Valid only while the record still has an output, so a row must not call it after empty.
  auto seg = [](P& p) -> SearchSegmentRef& { return *p.output_segment; };
  // Turns the record into an empty output with an acceptable proof, so that a row can then break
  // one further rule.
  auto empty = [](P& p) {
    p.output_segment.reset();
    p.winner_proof = 0x77;
  };
  // Each row starts from a valid record over 8 segments, with six selected from index 2 on, and
  // changes as little as it can. Where several checks could refuse, the row adjusts the other
  // copies so that the intended one answers.
  const std::vector<Refusal> cases = {
      {"generation disappeared", [](P&, Manifest& mf, S&) { mf.search_lsm.clear(); }, Pre,
       [](const P&) { return fill(m::kGenerationGone, {"docs"}); }, true},
      {"generation ambiguous",
       [](P&, Manifest& mf, S&) { mf.search_lsm.push_back(mf.search_lsm[0]); }, Pre,
       [](const P&) { return fill(m::kGenerationGone, {"docs"}); }, true},
      {"index redefined", [](P&, Manifest& mf, S&) { mf.search_lsm[0].catalog_signature = "new"; },
       Pre, [](const P&) { return fill(rebase_msg::kNotAppendOnly, {"docs"}); }, true},
      {"coverage digest", [](P& p, Manifest&, S&) { p.plan.coverage_digest ^= 1; }, Inv,
       text(m::kDigestMismatch), false},
      {"selection range overflows",
       [](P& p, Manifest&, S&) { p.plan.first_selected_segment = ~uint64_t{0}; }, Inv,
       text(m::kRangeOverflow), false},
      {"selection does not reach the end",
       [](P& p, Manifest&, S&) { p.plan.selected_descriptors.pop_back(); }, Inv,
       text(m::kSelectionMismatch), false},
      {"no selection",
       [](P& p, Manifest&, S&) {
         p.plan.selected_descriptors.clear();
         // Index 8 equals the segment count, so 8 + 0 still reaches the end of the list. What is
         // refused is the empty selection itself.
         p.plan.first_selected_segment = 8;
       },
       Inv, text(m::kSelectionMismatch), false},
      {"selected ids out of order",
       [](P& p, Manifest&, S&) {
         // The same ids are present but in another order, so comparing them as a set would not be
         // enough.
         std::swap(p.plan.selected_descriptors[0], p.plan.selected_descriptors[1]);
       },
       Inv, text(m::kSelectionMismatch), false},
      {"a source changed",
       [](P& p, Manifest& mf, S&) {
         // The id stays the same and only the size differs, so finding the source by id is not
         // sufficient.
         for (auto& d : mf.ssts)
           if (d.id == p.plan.selected_descriptors[3].id) d.size_bytes += 1;
       },
       Pre,
       [](const P& p) {
         return fill(m::kSourceChanged, {p.plan.selected_descriptors[3].id.to_string()});
       },
       true},
      {"a source disappeared",
       [](P& p, Manifest& mf, S&) {
         // A source that is gone gives the same text as one that changed.
         std::erase_if(mf.ssts, [&](const SstDescriptor& d) {
           return d.id == p.plan.selected_descriptors[0].id;
         });
       },
       Pre,
       [](const P& p) {
         return fill(m::kSourceChanged, {p.plan.selected_descriptors[0].id.to_string()});
       },
       true},
      {"output already visible",
       [](P& p, Manifest& mf, S&) { mf.ssts.push_back(p.output_descriptor); }, Pre,
       [](const P& p) { return fill(m::kOutputVisible, {p.output_descriptor.id.to_string()}); },
       true},
      {"output with a proof too", [](P& p, Manifest&, S&) { p.winner_proof = 5; }, Inv,
       text(m::kProofWithOutput), false},
      {"ranges in another order",
       [&](P& p, Manifest&, S&) {
         // The plan and the segment hold the same two ranges, so only their order can cause the
         // refusal.
         p.plan.owned_event_ranges = {{10, 30}, {40, 80}};
         seg(p).event_ranges = {{40, 80}, {10, 30}};
       },
       Inv, text(m::kBindingInconsistent), false},
      {"segment id not the descriptor's",
       [&](P& p, Manifest&, S&) { seg(p).sst_id = Uuid::now_v7(); }, Inv,
       text(m::kBindingInconsistent), false},
      {"base role in a DeltaRun",
       [&](P& p, Manifest&, S&) { seg(p).role = SearchSegmentRole::Base; }, Inv,
       text(m::kBindingInconsistent), false},
      {"wrong format", [&](P& p, Manifest&, S&) { seg(p).format = SearchSegmentFormat::VectorV6; },
       Inv, text(m::kBindingInconsistent), false},
      {"wrong descriptor kind",
       [](P& p, Manifest&, S&) { p.output_descriptor.kind = SstKind::VectorGraph; }, Inv,
       text(m::kBindingInconsistent), false},
      {"wrong scope", [](P& p, Manifest&, S&) { p.output_descriptor.scope = "doc"; }, Inv,
       text(m::kBindingInconsistent), false},
      {"lsn bounds differ", [](P& p, Manifest&, S&) { p.output_descriptor.max_lsn += 1; }, Inv,
       text(m::kBindingInconsistent), false},
      {"row count not the mutation count",
       [](P& p, Manifest&, S&) { p.output_descriptor.row_count += 1; }, Inv,
       text(m::kBindingInconsistent), false},
      {"total length off by one",
       [&](P& p, Manifest&, S&) {
         // The sources sum to zero changes, so a length of 1 is the smallest difference the
         // comparison must notice.
         seg(p).stats = TextSegmentStats{SearchStatDelta{0}, SearchStatDelta{1}, 0};
       },
       Inv, text(m::kStatsMismatch), false},
      {"absolute count where the sum is a change",
       [&](P& p, Manifest&, S&) {
         // The number is right but its type is not: an absolute zero does not equal a change of
         // zero.
         seg(p).stats = TextSegmentStats{SearchStatAbsolute{0}, SearchStatDelta{0}, 0};
       },
       Inv, text(m::kStatsMismatch), false},
      {"source statistics cannot be summed",
       [](P& p, Manifest& mf, S& working) {
         // All three copies of the state get the same change. Otherwise the row could be refused
         // for a difference between them and not for the sum.
         for (S* st : {&p.plan.state, &mf.search_lsm[0], &working})
           st->segments[7].stats = UnknownSegmentStats{};
       },
       Inv, text("DeltaRun selected non-delta text statistics"), false},
      {"empty output without proof",
       [&](P& p, Manifest&, S&) {
         empty(p);
         p.winner_proof.reset();
       },
       Inv, text(m::kEmptyWithoutProof), false},
      {"empty output with a zero proof",
       [&](P& p, Manifest&, S&) {
         empty(p);
         p.winner_proof = 0;
       },
       Inv, text(m::kEmptyWithoutProof), false},
      {"empty DeltaRun over non-zero changes",
       [&](P& p, Manifest& mf, S& working) {
         empty(p);
         // Documents and length still sum to zero. A single violation is enough to refuse, because
         // dropping the segments would lose it.
         for (S* st : {&p.plan.state, &mf.search_lsm[0], &working})
           st->segments[3].stats = TextSegmentStats{SearchStatDelta{0}, SearchStatDelta{0}, 1};
       },
       Inv, text(m::kEmptyDiscardsStats), false},
      {"working state drifted",
       [](P&, Manifest&, S& working) { working.equal_lsn_conflict_count += 1; }, Pre,
       text(m::kWorkingDrift), true},
      {"working state misses a flushed delta",
       [](P&, Manifest& mf, S& working) {
         // The working state keeps 8 segments while the manifest goes on to 9. Installing from it
         // would drop the flushed delta.
         working = mf.search_lsm[0];
         SearchSegmentRef extra = mf.search_lsm[0].segments.back();
         extra.sst_id = Uuid::now_v7();
         mf.search_lsm[0].segments.push_back(extra);
       },
       Pre, text(m::kWorkingDrift), true},
      {"a base that does not start at zero",
       [&](P& p, Manifest&, S&) {
         // The role and live count are changed along with the selection so that the output still
         // fits a base. The selection still starts at index 2, and a base has to start at 0.
         p.plan.selection = SearchLsmSelection::BasePrefix;
         seg(p).role = SearchSegmentRole::Base;
         seg(p).live_payload_count = p.output_descriptor.row_count;
       },
       Inv, text(m::kBaseNotAtZero), false},
      {"above the segment cap",
       [](P& p, Manifest& mf, S& working) {
         // The rebase of 8 segments leaves 3, which a cap of 3 would allow. One more delta makes
         // 4, and the working state is copied afterwards so that drift is not reported first.
         p.plan.max_segments = 3;
         SearchSegmentRef extra = mf.search_lsm[0].segments.back();
         extra.sst_id = Uuid::now_v7();
         mf.search_lsm[0].segments.push_back(extra);
         working = mf.search_lsm[0];
       },
       Pre,
       [](const P&) {
         return fill(m::kAboveHardCap, {"docs", "4", "3"});
       },
       true},
  };
  for (const Refusal& c : cases) {
    SearchWorld w;
    w.add(kText, "docs", 7);
    PreparedSearchCompaction p = prepared_with_output(only_plan(w));
    // A copy, so that a row can change the manifest and the working state independently.
    SearchLsmState working = w.state(0);
    c.change(p, w.manifest, working);
    auto got = settle_physical_search_compaction(w.manifest, p, working);
    // Built after the change has run, so it describes the altered record.
    const std::string want = c.message(p);
    if (c.abandons) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().to_string();
      const auto* abandoned = std::get_if<AbandonedSearchCompaction>(&*got);
      ASSERT_NE(abandoned, nullptr) << c.what;
      EXPECT_EQ(abandoned->reason, want) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().message(), want) << c.what;
    }
    // The same inputs go through the plain rebase, which reports an error for every row and so
    // shows the kind behind an abandonment.
    auto raw = rebase_physical_search_compaction(w.manifest, p, working);
    ASSERT_FALSE(raw.has_value()) << c.what;
    EXPECT_EQ(raw.error().kind(), c.kind) << c.what;
    EXPECT_EQ(raw.error().message(), want) << c.what;
  }
}

TEST(SearchCompactionRebase, nine_segments_above_a_limit_of_eight_abandon) {
  SearchWorld w;
  w.add(kVector, "emb", 7);
  // Replacing the six selected segments leaves 2 + 1 = 3.
  const PreparedSearchCompaction p = prepared_with_output(only_plan(w));
  for (int i = 0; i < 6; ++i) w.append_delta(0);  // 3 + 6 = 9 after the rebase
  auto got = settle_physical_search_compaction(w.manifest, p, w.state(0));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_TRUE(std::holds_alternative<AbandonedSearchCompaction>(*got));
  EXPECT_EQ(std::get<AbandonedSearchCompaction>(*got).reason,
            fill(m::kAboveHardCap, {"emb", "9", "8"}));
  // Without the last delta the rebase gives 3 + 5 = 8. Reaching the limit exactly is allowed, and
  // only going above it abandons.
  w.manifest.search_lsm[0].segments.pop_back();
  SearchLsmState current = w.state(0);
  auto fits = settle_physical_search_compaction(w.manifest, p, current);
  ASSERT_TRUE(fits.has_value()) << fits.error().to_string();
  EXPECT_EQ(std::get<SearchLsmState>(*fits).segments.size(), 8u);
}

// Shows that a base output may hold only live rows: no suppressions, and a live count equal to its
// mutation count.
TEST(SearchCompactionRebase, base_prefix_validation) {
  SearchWorld w;
  w.add(kText, "docs", 2);
  SearchLsmCompactionPolicy force;
  force.force_base_compaction = true;
  const SearchLsmCompactionPlan plan = only_plan(w, force);
  PreparedSearchCompaction p = prepared_with_output(plan);
  EXPECT_TRUE(validate_prepared_search_compaction(p).has_value());
  p.output_segment->suppress_count = 1;
  EXPECT_EQ(validate_prepared_search_compaction(p).error().message(), m::kBaseNotLive);
  // Restored first, so that the next refusal can come only from the live count.
  p.output_segment->suppress_count = 0;
  p.output_segment->live_payload_count -= 1;
  EXPECT_EQ(validate_prepared_search_compaction(p).error().message(), m::kBaseNotLive);
  // An empty base needs nothing but its proof.
  EXPECT_TRUE(validate_prepared_search_compaction(prepared_empty(plan, 2)).has_value());
}

// ---- the prepared record ----

TEST(PreparedSearchCompaction, delta_run_descriptor_names_and_fills_the_output) {
  SearchWorld w;
  // The slash in the name would add a path segment if it were written into the object key
  // unescaped.
  w.add(kText, "team/docs", 6);
  const SearchLsmCompactionPlan plan = only_plan(w);
  DeltaRunArtifact a;
  a.segment = built_segment(plan);
  a.artifact_bytes = 1234;
  a.min_key = NodeId::from_halves(1, 2);
  a.max_key = NodeId::from_halves(3, 4);
  a.live_token_count = 77;
  a.total_source_records = 12;
  a.touched_rows = 6;
  // UINT64_MAX is given as the second counter to show that the extreme value does not wrap: the
  // record must hold 5, UINT64_MAX and UINT64_MAX.
  a.builder_counters = text_delta_run_counters(5, UINT64_MAX, 1);
  const Uuid id = a.segment.sst_id;
  DeltaRunArtifact want;  // what the record must show, kept before the move
  want.segment = a.segment;
  want.min_key = a.min_key;
  want.max_key = a.max_key;
  // Setting the start 250 ms back tests the elapsed time without sleeping. The check is a lower
  // bound because the assembly itself takes time.
  const auto started = SearchCompactionClock::now() - std::chrono::milliseconds(250);
  const PreparedSearchCompaction p =
      assemble_delta_run_output(plan, std::move(a), nullptr, started);

  const SstDescriptor& d = p.output_descriptor;
  // The path is made of the level, the segment id, the kind, the escaped index name and an
  // extension for the format.
  EXPECT_EQ(d.path, "sst/level1/" + id.to_string() + "-text-index-" +
                        object_name_component("team/docs") + ".ft4");
  EXPECT_EQ(d.path.find("team/docs"), std::string::npos);  // no extra key segment
  EXPECT_EQ(d.id, id);
  EXPECT_EQ(d.scope, "team/docs");
  EXPECT_EQ(d.kind, SstKind::TextIndex);
  EXPECT_EQ(d.level, 1u);
  EXPECT_EQ(d.size_bytes, 1234u);
  EXPECT_EQ(d.row_count, want.segment.mutation_count);
  EXPECT_EQ(d.min_key, want.min_key);
  EXPECT_EQ(d.max_key, want.max_key);
  EXPECT_EQ(d.min_lsn, want.segment.min_lsn);
  EXPECT_EQ(d.max_lsn, want.segment.max_lsn);
  // The 77 comes from the artifact's live_token_count, which the segment entry does not hold.
  EXPECT_EQ(d.kind_specific,
            KindSpecificStats(TextIndexSstStats{want.segment.live_payload_count, 0, 77}));
  EXPECT_FALSE(p.winner_proof.has_value());
  EXPECT_EQ(p.output_segment, want.segment);
  EXPECT_EQ(p.input_bytes, 600u);  // six selected descriptors of 100 bytes
  EXPECT_EQ(p.live_payload_count, want.segment.live_payload_count);
  EXPECT_EQ(p.builder_counters, (std::array<uint64_t, 3>{5, UINT64_MAX, UINT64_MAX}));
  EXPECT_EQ(p.total_source_records, 12u);
  EXPECT_EQ(p.touched_rows, 6u);
  EXPECT_EQ(p.peak_input_bytes, 0u);
  EXPECT_GE(p.elapsed_ms, 250u);
  EXPECT_TRUE(validate_prepared_search_compaction(p).has_value());

  SearchWorld v;
  v.add(kVector, "emb", 6);
  const SearchLsmCompactionPlan vplan = only_plan(v);
  VectorIndexDescriptor decl;
  decl.dim = 128;
  decl.metric = VectorMetric::Euclidean;
  decl.r = 24;
  decl.l_build = 48;
  // 1.5 has an exact binary form, so the equality check on the descriptor's statistics is
  // reliable.
  decl.alpha = 1.5f;
  DeltaRunArtifact va;
  va.segment = built_segment(vplan);
  va.artifact_bytes = 999;
  va.builder_counters = vector_delta_run_counters(3, 999);
  // Copied before the move, since va.segment must not be read afterwards.
  const SearchSegmentRef vseg = va.segment;
  const PreparedSearchCompaction vp =
      assemble_delta_run_output(vplan, std::move(va), &decl, SearchCompactionClock::now());
  EXPECT_EQ(vp.output_descriptor.path,
            "sst/level1/" + vseg.sst_id.to_string() + "-vector-graph-emb.vg6");
  // The declaration's build parameters are carried into the descriptor, with the metric written as
  // text.
  EXPECT_EQ(vp.output_descriptor.kind_specific,
            KindSpecificStats(
                VectorGraphSstStats{128, "euclidean", vseg.live_payload_count, 24, 48, 1.5f, 0}));
  EXPECT_EQ(vp.builder_counters, (std::array<uint64_t, 3>{3, 999, 999}));
}

TEST(PreparedSearchCompaction, dropping_the_record_closes_its_spool_file) {
  testing::ScratchDir dir;
  auto file = SpoolFile::create_anonymous(dir.path());
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  // The number is kept apart from its owner so that it can still be tested after the record is
  // gone.
  const int fd = file->fd();
  {
    PreparedSearchCompaction p;
    p.artifact_file = std::move(*file);
    // The move hands the descriptor over without closing it, so the record is now its owner.
    ASSERT_NE(fcntl(fd, F_GETFD), -1);
  }
  // fcntl returns -1 for a closed descriptor. This relies on nothing else opening a file in
  // between, as the system could hand out the same number again.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(PreparedSearchCompaction, elapsed_millis_saturates_at_zero) {
  const auto t = SearchCompactionClock::now();
  // An end before the start gives 0. An unsigned conversion of the negative difference would give
  // a huge value instead.
  EXPECT_EQ(elapsed_millis(t, t - std::chrono::seconds(1)), 0u);
  // 1,500,900 microseconds are 1500.9 ms, and the fraction is cut off, not rounded.
  EXPECT_EQ(elapsed_millis(t, t + std::chrono::microseconds(1'500'900)), 1500u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
