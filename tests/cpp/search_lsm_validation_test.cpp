/*
 * Checks SearchLsmState::validate, which takes a whole manifest and reports one broken rule as an
 * index name, a message and an invariant number. Nearly every case starts from a fresh valid
 * manifest, applies one breakage and compares the complete error. Since a single fault comes back,
 * a breakage must not trip a rule that is checked earlier, which is why some cases change several
 * fields together. The tables follow the invariants: identity and descriptors, barriers, the
 * segment chain, coverage, event ownership, then statistics and conflicts. Legacy text bases have
 * their own manifest at the end.
 */
#include <gtest/gtest.h>

#include <functional>

#include "search_lsm_fixture.h"
#include "storage/search/lsm/state_validation.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace search_lsm_test;
using F = SearchLsmFault;

// Expected messages are built by search_lsm_fault_text, so the tables pin the fault and its
// arguments, not the wording.
std::string text(F fault, std::initializer_list<std::string_view> args = {}) {
  return search_lsm_fault_text(fault, args);
}
std::string id(uint8_t n) { return uid(n).to_string(); }

// These accessors rely on the order in valid_manifest, with docs first and emb second. They return
// references into the vector, which stop being valid once a state is added and the vector grows.
SearchLsmState& docs(Manifest& m) { return m.search_lsm[0]; }
SearchLsmState& emb(Manifest& m) { return m.search_lsm[1]; }
SstDescriptor& sst(Manifest& m, uint8_t n) {
  for (SstDescriptor& d : m.ssts)
    if (d.id == uid(n)) return d;
  // Throwing makes a wrong id fail loudly. Otherwise a breakage could change nothing, and the case
  // would seem to test a rule it does not reach.
  throw std::logic_error("no such descriptor");
}
void drop_sst(Manifest& m, uint8_t n) {
  std::erase_if(m.ssts, [&](const SstDescriptor& d) { return d.id == uid(n); });
}
void repeat_sst(Manifest& m, uint8_t n) {
  // The descriptor is copied out first, so what is appended does not live in the vector that
  // push_back may reallocate. The result is two equal descriptors under one id.
  SstDescriptor copy = sst(m, n);
  m.ssts.push_back(std::move(copy));
}

// One row of a table: a change to a valid manifest and the complete error it must lead to.
struct BrokenCase {
  const char* name;
  std::function<void(Manifest&)> breakage;
  std::string index;  // the state that fails
  uint8_t invariant;
  std::string message;
};

// Each case gets its own manifest, so breakages cannot add up. A failed ASSERT leaves this
// function, so when one manifest passes by mistake the rows after it are not run; the trace tells
// which row it was.
void expect_cases(const std::vector<BrokenCase>& cases) {
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = valid_manifest();
    c.breakage(m);
    auto r = SearchLsmState::validate(m);
    ASSERT_FALSE(r.has_value());
    // The error takes its parts in the order index, message, invariant, while the rows give the
    // invariant before the message.
    EXPECT_EQ(r.error(), (SearchLsmInvariantError{c.index, c.message, c.invariant}));
  }
}

TEST(SearchLsmValidation, valid_manifests_pass) {
  EXPECT_TRUE(SearchLsmState::validate(valid_manifest()).has_value());
  EXPECT_TRUE(SearchLsmState::validate(Manifest{}).has_value());
  // Nothing recorded yet: no segments, no events, no Nodes SST.
  Manifest m = base_manifest();
  // The descriptors are cleared before add_barrier runs, so the barrier's own descriptor is not
  // swept away with them.
  m.ssts.clear();
  SearchLsmState s = docs_state(m);
  s.segments.clear();
  s.base_frontier.reset();
  s.proven_empty_event_ranges.clear();
  s.coverage.clear();
  // With no events there is nothing to own, so empty segments, ranges and coverage are consistent.
  s.next_event_seq = 0;
  // The state is copied into the manifest on the next line, so the barrier has to be added to it
  // first.
  add_barrier(m, s, kDocsBarrier);
  m.search_lsm = {s};
  EXPECT_TRUE(SearchLsmState::validate(m).has_value());
  // Five events now exist and nobody owns them: ownership ends at 0 where 5 is expected, which is
  // invariant 7.
  m.search_lsm[0].next_event_seq = 5;
  EXPECT_EQ(SearchLsmState::validate(m).error(),
            (SearchLsmInvariantError{"docs", text(F::OwnershipEnd, {"0", "5"}), 7}));
}

TEST(SearchLsmValidation, error_display) {
  SearchLsmInvariantError e{"docs", "generation UUID is nil", 1};
  EXPECT_EQ(e.to_string(), "search LSM invariant 1 failed for 'docs': generation UUID is nil");
}

TEST(SearchLsmValidation, building_state_is_checked_up_to_its_barrier) {
  Manifest m = valid_manifest();
  SearchLsmState& s = docs(m);
  s.status = SearchLsmStatus::Building;
  s.compat_barrier_sst_id.reset();
  // The ranges of the segments reach past event 1, so an active state with these values would be
  // refused. A building state passes, since the chain, coverage and ownership rules are not
  // applied to it yet.
  s.next_event_seq = 1;  // breaks the chain, the ownership and the coverage
  s.coverage.clear();
  EXPECT_TRUE(SearchLsmState::validate(m).has_value());
  // With a barrier, a building state still needs a canonical one.
  Manifest b = valid_manifest();
  // This state keeps its barrier and a broken chain. It still passes, until the barrier's
  // descriptor gains a row and is no longer canonical.
  docs(b).status = SearchLsmStatus::Building;
  docs(b).next_event_seq = 1;
  EXPECT_TRUE(SearchLsmState::validate(b).has_value());
  sst(b, kDocsBarrier).row_count = 1;
  EXPECT_EQ(SearchLsmState::validate(b).error().invariant, 3);
  // Active, the same state lacks its barrier.
  s.status = SearchLsmStatus::Active;
  // The chain and coverage of this state are still broken, yet the missing barrier is reported, so
  // the barrier is checked before them.
  EXPECT_EQ(SearchLsmState::validate(m).error(),
            (SearchLsmInvariantError{"docs", text(F::NoBarrier), 3}));
}

TEST(SearchLsmValidation, identity_and_descriptor_checks) {
  // Faults in a state's identity carry invariant 1 or 2, and faults in a segment or its descriptor
  // carry 4. When two states name the same SST, the later one fails and its message names the
  // earlier: emb pointing at the docs delta is the error of emb. The mismatch rows give the kind
  // and scope found first, then those expected.
  expect_cases({
      {"same kind and name twice", [](Manifest& m) { m.search_lsm.push_back(docs(m)); }, "docs", 2,
       text(F::DuplicateState)},
      {"no descriptor", [](Manifest& m) { m.text_indexes.clear(); }, "docs", 1,
       text(F::CatalogDescriptor)},
      {"two descriptors", [](Manifest& m) { m.text_indexes.push_back(m.text_indexes[0]); }, "docs",
       1, text(F::CatalogDescriptor)},
      {"filter schema changed",
       [](Manifest& m) {
         // The signature stored in the state stays as it was, while the one computed from the
         // changed schema differs. A schema change is noticed in this way even though the index
         // definition is untouched.
         m.schema.labels.at("Doc").properties.push_back(
             PropertyDef{"kind", DataType::of(DataTypeKind::Bool), true, false, true});
       },
       "docs", 1, text(F::CatalogSignature)},
      {"nil generation", [](Manifest& m) { docs(m).generation_id = Uuid(); }, "docs", 1,
       text(F::NilGeneration)},
      {"segment listed twice", [](Manifest& m) { docs(m).segments[1].sst_id = uid(kDocsBase); },
       "docs", 4, text(F::SegmentListedTwice, {id(kDocsBase)})},
      {"segment claimed by an earlier state",
       [](Manifest& m) { emb(m).segments[0].sst_id = uid(kDocsDelta); }, "emb", 4,
       text(F::DescriptorClaimed, {id(kDocsDelta), "docs"})},
      {"segment descriptor missing", [](Manifest& m) { drop_sst(m, kDocsDelta); }, "docs", 4,
       text(F::DescriptorMissing, {id(kDocsDelta)})},
      {"segment descriptor twice", [](Manifest& m) { repeat_sst(m, kDocsDelta); }, "docs", 4,
       text(F::DescriptorNotUnique, {id(kDocsDelta)})},
      {"segment descriptor of another scope",
       [](Manifest& m) { sst(m, kDocsDelta).scope = "other"; }, "docs", 4,
       text(F::DescriptorKindScope, {id(kDocsDelta), "TextIndex", "other", "TextIndex", "docs"})},
      {"segment descriptor of another kind",
       [](Manifest& m) { sst(m, kEmbDelta).kind = SstKind::TextIndex; }, "emb", 4,
       text(F::DescriptorKindScope, {id(kEmbDelta), "TextIndex", "emb", "VectorGraph", "emb"})},
      {"segment descriptor with other statistics",
       [](Manifest& m) { sst(m, kDocsDelta).kind_specific = NodesSstStats{}; }, "docs", 4,
       text(F::DescriptorKindStats, {id(kDocsDelta)})},
      {"vector configuration differs",
       [](Manifest& m) { std::get<VectorGraphSstStats>(sst(m, kEmbDelta).kind_specific).dim = 4; },
       "emb", 4, text(F::SegmentConfiguration, {id(kEmbDelta)})},
      {"vector metric text differs",
       [](Manifest& m) {
         std::get<VectorGraphSstStats>(sst(m, kEmbDelta).kind_specific).metric = "Cosine";
       },
       "emb", 4, text(F::SegmentConfiguration, {id(kEmbDelta)})},
      {"vector alpha differs in its bits only",
       [](Manifest& m) {
         m.vector_indexes[0].alpha = 0.0f;
         // The index was changed too, so the signature has to be computed again; otherwise the
         // case would stop at invariant 1. After that, index and descriptor differ in the sign of
         // zero alone, which == on floats would call equal.
         emb(m).catalog_signature = compute_catalog_signature(m.vector_indexes[0], m.schema);
         std::get<VectorGraphSstStats>(sst(m, kEmbDelta).kind_specific).alpha = -0.0f;
       },
       "emb", 4, text(F::SegmentConfiguration, {id(kEmbDelta)})},
      {"text delta in a legacy format",
       [](Manifest& m) { docs(m).segments[1].format = SearchSegmentFormat::TextV3Base; }, "docs", 4,
       text(F::SegmentFormat, {id(kDocsDelta), "TextV3Base", "Text", "Delta"})},
      {"vector segment in a text format",
       [](Manifest& m) { emb(m).segments[0].format = SearchSegmentFormat::TextV4; }, "emb", 4,
       text(F::SegmentFormat, {id(kEmbDelta), "TextV4", "Vector", "Delta"})},
      {"unknown format", [](Manifest& m) { docs(m).segments[0].format = {}; }, "docs", 4,
       text(F::SegmentFormat, {id(kDocsBase), "Unknown", "Text", "Base"})},
      {"reversed LSN bounds",
       [](Manifest& m) {
         // The descriptor moves along with the segment, so the two still agree and the reversed
         // order is the one thing wrong.
         docs(m).segments[1].min_lsn = 8;
         sst(m, kDocsDelta).min_lsn = 8;
       },
       "docs", 4, text(F::ReversedLsn, {id(kDocsDelta)})},
      {"counts do not add up", [](Manifest& m) { docs(m).segments[1].mutation_count = 3; }, "docs",
       4, text(F::MutationCounts, {id(kDocsDelta)})},
      {"counts overflow",
       [](Manifest& m) {
         SearchSegmentRef& s = docs(m).segments[1];
         // UINT64_MAX + 2 wraps around to 1, which is the mutation count set below. A check that
         // added without looking for overflow would accept these counts.
         s.live_payload_count = UINT64_MAX;
         s.suppress_count = 2;
         s.mutation_count = 1;  // the wrapped sum
       },
       "docs", 4, text(F::MutationCounts, {id(kDocsDelta)})},
      {"filter properties out of order",
       [](Manifest& m) {
         // The names must rise strictly: "body" has to come before "tag", and the next row shows
         // that a repeated name breaks the same rule.
         docs(m).segments[1].complete_filter_properties = {"tag", "body"};
       },
       "docs", 4, text(F::FilterPropertiesUnsorted, {id(kDocsDelta)})},
      {"filter properties repeated",
       [](Manifest& m) {
         docs(m).segments[1].complete_filter_properties = {"tag", "tag"};
       },
       "docs", 4, text(F::FilterPropertiesUnsorted, {id(kDocsDelta)})},
      {"LSN bounds differ from the descriptor", [](Manifest& m) { sst(m, kDocsDelta).max_lsn = 9; },
       "docs", 4, text(F::LsnBoundsDisagree, {id(kDocsDelta)})},
  });
}

TEST(SearchLsmValidation, barrier_checks) {
  // The descriptor faults are the ones used for segments, but for a barrier they carry invariant
  // 3; a clash with an earlier state stays at 4. In the first row the old barrier descriptor is
  // left with no owner, yet the barrier's own fault is what comes back, so barriers are checked
  // before unlisted SSTs. The last row shows such an unlisted SST, reported under the index its
  // scope names.
  expect_cases({
      {"barrier is a segment", [](Manifest& m) { docs(m).compat_barrier_sst_id = uid(kDocsDelta); },
       "docs", 3, text(F::BarrierIsSegment)},
      {"barrier claimed by an earlier state",
       [](Manifest& m) { emb(m).compat_barrier_sst_id = uid(kDocsBarrier); }, "emb", 4,
       text(F::DescriptorClaimed, {id(kDocsBarrier), "docs"})},
      {"barrier descriptor missing", [](Manifest& m) { drop_sst(m, kDocsBarrier); }, "docs", 3,
       text(F::DescriptorMissing, {id(kDocsBarrier)})},
      {"barrier descriptor twice", [](Manifest& m) { repeat_sst(m, kDocsBarrier); }, "docs", 3,
       text(F::DescriptorNotUnique, {id(kDocsBarrier)})},
      {"barrier of another index", [](Manifest& m) { sst(m, kDocsBarrier).scope = "emb"; }, "docs",
       3,
       text(F::DescriptorKindScope, {id(kDocsBarrier), "TextIndex", "emb", "TextIndex", "docs"})},
      {"barrier with other statistics",
       [](Manifest& m) { sst(m, kDocsBarrier).kind_specific = NodesSstStats{}; }, "docs", 3,
       text(F::DescriptorKindStats, {id(kDocsBarrier)})},
      {"barrier not canonical", [](Manifest& m) { sst(m, kDocsBarrier).row_count = 1; }, "docs", 3,
       text(F::BarrierNotCanonical)},
      {"index SST nobody lists",
       [](Manifest& m) { m.ssts.push_back(text_sst(50, "docs", 1, 1, 1)); }, "docs", 4,
       text(F::Unclassified, {id(50)})},
  });
}

TEST(SearchLsmValidation, segment_chain_checks) {
  using R = SearchSegmentRole;
  // Ranges are half-open, and in docs events 0 and 1 belong to the base, 2 to the delta and 3 to
  // the proven-empty range, with next_event_seq at 4. The message for a bad range gives its owner,
  // start, end and that upper limit.
  expect_cases({
      {"segment without ranges", [](Manifest& m) { docs(m).segments[1].event_ranges.clear(); },
       "docs", 5, text(F::EventRangesEmpty, {"segment"})},
      {"empty range",
       [](Manifest& m) {
         // A range from 2 to 2 contains no event, and empty ranges are refused rather than
         // ignored.
         docs(m).segments[1].event_ranges = {{2, 2}};
       },
       "docs", 5, text(F::EventRangeInvalid, {"segment", "2", "2", "4"})},
      {"range past the frontier",
       [](Manifest& m) {
         // The first range is fine; the second begins at 4, where the recorded events end, and so
         // reaches past them.
         docs(m).segments[1].event_ranges = {{2, 3}, {4, 5}};
       },
       "docs", 5, text(F::EventRangeInvalid, {"segment", "4", "5", "4"})},
      {"ranges overlap in one segment",
       [](Manifest& m) {
         SearchLsmState& s = emb(m);
         // Both ranges contain event 2. Ranges within one segment have a fault of their own, apart
         // from overlaps between segments.
         s.segments[0].event_ranges = {{0, 3}, {2, 4}};
       },
       "emb", 5, text(F::EventRangesOverlap, {"segment"})},
      {"segments start at the same event",
       [](Manifest& m) {
         // Segments are ordered by their first event, and ties are not allowed: base and delta
         // would both start at 0.
         docs(m).segments[1].event_ranges = {{0, 1}};
       },
       "docs", 5, text(F::SegmentsNotOrdered)},
      {"base after a delta",
       [](Manifest& m) {
         docs(m).segments[1].role = R::Base;
         // A base needs absolute counts, so the statistics change with the role and the position
         // stays the only thing wrong.
         docs(m).segments[1].stats =
             TextSegmentStats{SearchStatAbsolute{1}, SearchStatAbsolute{1}, 0};
       },
       "docs", 5, text(F::BaseNotFirst)},
      {"base without a frontier", [](Manifest& m) { docs(m).base_frontier.reset(); }, "docs", 5,
       text(F::BaseFrontierDisagrees)},
      {"frontier without a base", [](Manifest& m) { emb(m).base_frontier = 3; }, "emb", 5,
       text(F::BaseFrontierDisagrees)},
      {"frontier without segments",
       [](Manifest& m) {
         SearchLsmState& s = emb(m);
         s.segments.clear();
         // Without this the descriptor of the removed segment would belong to nobody, and that
         // would be reported in place of the frontier.
         drop_sst(m, kEmbDelta);
         s.base_frontier = 1;
       },
       "emb", 5, text(F::BaseFrontierDisagrees)},
      {"frontier short of the base", [](Manifest& m) { docs(m).base_frontier = 1; }, "docs", 5,
       text(F::BasePrefix)},
      {"frontier zero",
       [](Manifest& m) {
         docs(m).base_frontier = 0;
         // A base must own at least one event, so a frontier of 0 is refused. The range is
         // shortened to the smallest valid one, because 0 to 0 would fail as an empty range
         // instead.
         docs(m).segments[0].event_ranges = {{0, 1}};
       },
       "docs", 5, text(F::BasePrefix)},
      {"base owns two ranges",
       [](Manifest& m) {
         // Together the two ranges cover the same events as 0 to 2 would, but the base has to own
         // its prefix as a single range.
         docs(m).segments[0].event_ranges = {{0, 1}, {1, 2}};
       },
       "docs", 5, text(F::BasePrefix)},
      {"delta before the frontier",
       [](Manifest& m) {
         // Event 1 already belongs to the base, so a delta starting there reaches back before the
         // frontier.
         docs(m).segments[1].event_ranges = {{1, 3}};
       },
       "docs", 5, text(F::DeltaBeforeFrontier)},
      {"ranges of two segments overlap",
       [](Manifest& m) {
         // The base becomes a delta with signed counts and the frontier goes away, so the rules
         // for bases no longer apply. What is left is the overlap at event 2, which both segments
         // now own.
         docs(m).base_frontier.reset();
         docs(m).segments[0].role = R::Delta;
         docs(m).segments[0].stats = TextSegmentStats{SearchStatDelta{4}, SearchStatDelta{40}, 0};
         docs(m).segments[0].event_ranges = {{0, 3}};
       },
       "docs", 5, text(F::SegmentRangesOverlap)},
  });
}

TEST(SearchLsmValidation, coverage_checks) {
  // Coverage must have exactly one entry for each Nodes SST. An entry that points at an SST of
  // another kind counts as missing, even though the descriptor exists. For a moved max LSN the
  // message gives the recorded value first, 5, and then the descriptor's, 6. Other checks of
  // descriptors report invariant 4, but a repeated Nodes SST is found here, under 6.
  expect_cases({
      {"entry twice", [](Manifest& m) { docs(m).coverage[1].node_sst_id = uid(kN1); }, "docs", 6,
       text(F::CoverageDuplicate, {id(kN1)})},
      {"entry for a missing SST", [](Manifest& m) { docs(m).coverage[1].node_sst_id = uid(60); },
       "docs", 6, text(F::CoverageMissingSst, {id(60)})},
      {"entry for a segment SST",
       [](Manifest& m) { docs(m).coverage[1].node_sst_id = uid(kDocsBase); }, "docs", 6,
       text(F::CoverageMissingSst, {id(kDocsBase)})},
      {"Nodes SST id twice", [](Manifest& m) { repeat_sst(m, kN2); }, "docs", 6,
       text(F::CoverageSstNotUnique, {id(kN2)})},
      {"max LSN moved", [](Manifest& m) { sst(m, kN2).max_lsn = 6; }, "docs", 6,
       text(F::CoverageMaxLsn, {id(kN2), "5", "6"})},
      {"entry without ranges", [](Manifest& m) { docs(m).coverage[2].event_ranges.clear(); },
       "docs", 6, text(F::EventRangesEmpty, {"coverage"})},
      {"Nodes SST uncovered", [](Manifest& m) { m.ssts.push_back(nodes_sst(61, 1)); }, "docs", 6,
       text(F::CoverageAbsent, {id(61)})},
  });
}

TEST(SearchLsmValidation, event_ownership_checks) {
  // Segments and proven-empty ranges together must own each event from 0 up to next_event_seq
  // exactly once. The coverage entries are then compared with those owners, so an entry's
  // disposition has to match who owns its events.
  expect_cases({
      {"proven-empty ranges reversed",
       [](Manifest& m) {
         docs(m).proven_empty_event_ranges = {{4, 3}};
       },
       "docs", 7, text(F::EventRangeInvalid, {"proven-empty", "4", "3", "4"})},
      {"proven-empty events dropped",
       [](Manifest& m) { docs(m).proven_empty_event_ranges.clear(); }, "docs", 7,
       text(F::OwnershipEnd, {"3", "4"})},
      {"gap in the middle",
       [](Manifest& m) {
         // The delta ends at 3 and the proven-empty range starts at 4, so event 3 has no owner.
         // next_event_seq is raised to 5 so that the moved range still lies within the limit.
         docs(m).next_event_seq = 5;
         docs(m).proven_empty_event_ranges = {{4, 5}};
         docs(m).coverage[3].event_ranges = {{4, 5}};
       },
       "docs", 7, text(F::OwnershipGap)},
      {"event owned twice",
       [](Manifest& m) {
         // The wider range takes in event 2, which the delta already owns.
         docs(m).proven_empty_event_ranges = {{2, 4}};
       },
       "docs", 7, text(F::OwnershipMultiple)},
      {"ownership ends early",
       [](Manifest& m) {
         // Ownership is complete up to 4, but five events are recorded, so the fault is at the end
         // rather than a gap in the middle.
         docs(m).next_event_seq = 5;
         docs(m).coverage[3].event_ranges = {{3, 4}};
       },
       "docs", 7, text(F::OwnershipEnd, {"4", "5"})},
      {"unknown disposition", [](Manifest& m) { docs(m).coverage[0].disposition = {}; }, "docs", 7,
       text(F::UnknownDisposition)},
      {"segment disposition on proven-empty events",
       [](Manifest& m) { docs(m).coverage[3].disposition = SegmentCoverage{}; }, "docs", 7,
       text(F::DispositionDisagrees, {id(kN4)})},
      {"segment disposition across two segments",
       [](Manifest& m) {
         // Event 1 lies in the base and event 2 in the delta. Both are owned by segments, but a
         // segment disposition needs one segment that holds the whole range.
         docs(m).coverage[1].event_ranges = {{1, 3}};
       },
       "docs", 7, text(F::DispositionDisagrees, {id(kN2)})},
      {"proven-empty disposition on segment events",
       [](Manifest& m) {
         docs(m).coverage[2].disposition = ProvenEmptyCoverage{1, 1};
       },
       "docs", 7, text(F::DispositionDisagrees, {id(kN3)})},
      {"proven-empty classifier zero",
       [](Manifest& m) {
         // Zero is not accepted for the classifier version or for the digest. This row and the
         // next set one of them to zero at a time, so that both halves of the check are exercised.
         docs(m).coverage[3].disposition = ProvenEmptyCoverage{0, 1};
       },
       "docs", 7, text(F::ProvenEmptyZero)},
      {"proven-empty digest zero",
       [](Manifest& m) {
         docs(m).coverage[3].disposition = ProvenEmptyCoverage{1, 0};
       },
       "docs", 7, text(F::ProvenEmptyZero)},
      {"logical rewrite digest zero",
       [](Manifest& m) { docs(m).coverage[3].disposition = LogicalRewriteCoverage{0}; }, "docs", 7,
       text(F::LogicalRewriteZero)},
  });
  // A logical rewrite's ranges are not matched against owners.
  Manifest m = valid_manifest();
  docs(m).coverage[3].disposition = LogicalRewriteCoverage{7};
  // The range 0 to 4 crosses the base, the delta and the proven-empty events. With any of the
  // other dispositions that would be refused; a logical rewrite needs just a digest that is not
  // zero.
  docs(m).coverage[3].event_ranges = {{0, 4}};
  EXPECT_TRUE(SearchLsmState::validate(m).has_value());
}

TEST(SearchLsmValidation, statistics_and_conflict_checks) {
  // std::get throws if the segment does not hold text statistics, so this helper fits the docs
  // segments as long as a row has not replaced them.
  auto text_stats = [](Manifest& m, size_t i) -> TextSegmentStats& {
    return std::get<TextSegmentStats>(docs(m).segments[i].stats);
  };
  // A base carries absolute counts and deltas carry signed ones, and the running sum has to stay
  // within a u64. The docs base holds 4 documents, so a change of -5 falls below zero, while -4
  // gives exactly zero and then clashes with the remaining length. INT64_MIN is tried because its
  // negation does not fit an int64_t. emb has no base, so its sum starts at zero and -1 is already
  // too low.
  expect_cases({
      {"text segment with vector statistics",
       [](Manifest& m) { docs(m).segments[1].stats = VectorSegmentStats{}; }, "docs", 8,
       text(F::TextStatsKind)},
      {"unknown statistics", [](Manifest& m) { emb(m).segments[0].stats = {}; }, "emb", 8,
       text(F::VectorStatsKind)},
      {"term frequencies reported invalid",
       [&](Manifest& m) { text_stats(m, 1).term_df_violation_count = 1; }, "docs", 8,
       text(F::TermDfViolation)},
      {"signed base count", [&](Manifest& m) { text_stats(m, 0).doc_count = SearchStatDelta{4}; },
       "docs", 8, text(F::BaseStatSigned, {"doc_count"})},
      {"absolute delta length",
       [&](Manifest& m) { text_stats(m, 1).total_len = SearchStatAbsolute{5}; }, "docs", 8,
       text(F::DeltaStatAbsolute, {"total_len"})},
      {"count below zero", [&](Manifest& m) { text_stats(m, 1).doc_count = SearchStatDelta{-5}; },
       "docs", 8, text(F::StatOverflow, {"doc_count"})},
      {"count beyond u64",
       [&](Manifest& m) {
         // UINT64_MAX - 1 plus 2 is 2^64, one more than a u64 can hold.
         text_stats(m, 0).total_len = SearchStatAbsolute{UINT64_MAX - 1};
         text_stats(m, 1).total_len = SearchStatDelta{2};
       },
       "docs", 8, text(F::StatOverflow, {"total_len"})},
      {"most negative change",
       [&](Manifest& m) { text_stats(m, 1).doc_count = SearchStatDelta{INT64_MIN}; }, "docs", 8,
       text(F::StatOverflow, {"doc_count"})},
      {"no documents but a length",
       [&](Manifest& m) { text_stats(m, 1).doc_count = SearchStatDelta{-4}; }, "docs", 8,
       text(F::ZeroDocLength)},
      {"vector count below zero",
       [](Manifest& m) { emb(m).segments[0].stats = VectorSegmentStats{SearchStatDelta{-1}}; },
       "emb", 8, text(F::StatOverflow, {"live_count"})},
      {"state reports a conflict", [](Manifest& m) { docs(m).equal_lsn_conflict_count = 1; },
       "docs", 10, text(F::EqualLsnConflict)},
      {"segment reports a conflict",
       [](Manifest& m) { emb(m).segments[0].equal_lsn_conflict_count = 2; }, "emb", 10,
       text(F::EqualLsnConflict)},
  });
}

// A text state whose only segment is an adopted text v3 base of 10 rows.
Manifest legacy_text_manifest() {
  Manifest m = base_manifest();
  // The base descriptor goes in first because the fingerprint below reads it through
  // m.ssts.back().
  m.ssts.push_back(text_sst(kDocsBase, "docs", 1, 9, 10));
  SearchLsmState s = docs_state(m);
  s.next_event_seq = 4;
  // The frontier equals next_event_seq, so the base owns all four events. The proven-empty range
  // has to go, or event 3 would have two owners.
  s.base_frontier = 4;
  s.proven_empty_event_ranges.clear();
  SearchSegmentRef base =
      segment(kDocsBase, SearchSegmentRole::Base, SearchSegmentFormat::TextV3Base, {{0, 4}}, 1, 9,
              10, 0, TextSegmentStats{SearchStatAbsolute{10}, SearchStatAbsolute{100}, 0});
  // The fingerprint is computed from the descriptor, the format and the list of filter properties,
  // which is empty here. A later change to one of these leaves the stored value out of date.
  base.content_xxh3 = legacy_base_fingerprint(m.ssts.back(), SearchSegmentFormat::TextV3Base, {});
  s.segments = {base};
  // Every event now belongs to the base, so an entry that still said proven-empty would disagree
  // with the owner.
  for (SearchCoverage& c : s.coverage) c.disposition = SegmentCoverage{};
  // The barrier comes last, so that whatever it adds to the manifest cannot take the place of the
  // base at the end of ssts.
  add_barrier(m, s, kDocsBarrier);
  m.search_lsm = {s};
  return m;
}

TEST(SearchLsmValidation, legacy_base_checks) {
  Manifest m = legacy_text_manifest();
  // If the untouched manifest failed, the cases below could not be put down to their breakages.
  ASSERT_TRUE(SearchLsmState::validate(m).has_value());
  // Index, invariant and message argument are the same in every case here, so a row needs just its
  // change and the fault.
  struct Case {
    const char* name;
    std::function<void(Manifest&)> breakage;
    F fault;
  };
  const Case cases[] = {
      {"descriptor holds 11 rows", [](Manifest& m) { sst(m, kDocsBase).row_count = 11; },
       F::LegacyCounts},
      {"suppressions",
       [](Manifest& m) {
         // 9 live plus 1 suppressed is still 10, so the general rule on mutation counts is met.
         // What fails is the stricter rule for a legacy base, which may not suppress anything.
         auto& s = m.search_lsm[0].segments[0];
         s.live_payload_count = 9;
         s.suppress_count = 1;
       },
       F::LegacyCounts},
      {"fingerprint", [](Manifest& m) { m.search_lsm[0].segments[0].content_xxh3 ^= 1; },
       F::LegacyFingerprint},
      {"fingerprint binds the filter list",
       [](Manifest& m) { m.search_lsm[0].segments[0].complete_filter_properties = {"tag"}; },
       F::LegacyFingerprint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest broken = legacy_text_manifest();
    c.breakage(broken);
    // The expected error names docs and invariant 4 each time, so these rules belong with the
    // other segment checks.
    EXPECT_EQ(SearchLsmState::validate(broken).error(),
              (SearchLsmInvariantError{"docs", text(c.fault, {id(kDocsBase)}), 4}));
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
