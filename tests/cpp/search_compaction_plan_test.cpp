/*
 * Checks how compaction of search index states is planned: which segments of a base and its deltas
 * are merged, which events the result owns and which inputs are refused. Tests build a
 * SearchWorld, adjust a state or descriptor and call the planner with a check that lets such
 * states through, so the change reaches the step under test. The base decision and the range merge
 * are also called on their own. The last tests turn to the two predicates that tell whether an
 * index is current or needs work, starting from a manifest whose artifacts and build records are
 * up to date.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/text_format.h"
#include "search_lsm_fixture.h"
#include "storage/search/compaction/identity.h"
#include "storage/search/compaction/plan.h"
#include "storage/search/lsm/barrier.h"
#include "storage/search/lsm/catalog_identity.h"
#include "support/search_compaction_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::SearchWorld;
using testing::states_accepted;
namespace m = search_plan_msg;
using Ranges = std::vector<SearchEventRange>;
constexpr auto kText = SearchIndexKind::Text;
constexpr auto kVector = SearchIndexKind::Vector;

// States here are often incomplete or damaged on purpose, so states_accepted replaces their
// validation. Tests of the check itself call the planner directly.
StorageResult<std::vector<SearchLsmCompactionPlan>> plan(const SearchWorld& w,
                                                         const SearchLsmCompactionPolicy& p = {}) {
  return plan_search_lsm_compaction(w.manifest, p, states_accepted);
}

TEST(SearchCompactionPlan, nothing_to_plan_without_active_segments) {
  SearchWorld w;
  EXPECT_TRUE(plan(w).value().empty());
  const size_t building = w.add(kText, "a", 12);
  w.state(building).status = SearchLsmStatus::Building;
  // A zero frontier is an error for a state with segments, as refuses_what_it_cannot_plan shows.
  // Here it must go unnoticed, because a state without segments is skipped first.
  const size_t empty = w.add(kText, "b", 0);
  w.state(empty).segments.clear();
  w.state(empty).next_event_seq = 0;  // never looked at
  EXPECT_TRUE(plan(w).value().empty());
}

struct Shape {
  const char* what;
  uint64_t deltas;
  SearchLsmCompactionPolicy policy;
  // Empty when no plan is expected. Otherwise first and selected give the window of segments,
  // counted with the base as segment 0.
  std::optional<SearchLsmSelection> selection;
  uint64_t first = 0;
  uint64_t selected = 0;
};

TEST(SearchCompactionPlan, chooses_the_shape_from_segment_counts) {
  SearchLsmCompactionPolicy force;
  force.force_base_compaction = true;
  // A world with n deltas has n + 1 segments. With a limit of 8 and a run of 6, 7 deltas make 8
  // segments, and merging the newest 6 leaves 8 - 6 + 1 = 3, so a run from segment 2 is enough.
  // With 13 deltas it would leave 14 - 6 + 1 = 9, still over the limit, so the base is merged with
  // all of them. In the byte cases the counted size is 200, which reaches a threshold of 200 but
  // not 201.
  const std::vector<Shape> cases = {
      {"below the run length", 4, {}, std::nullopt},
      {"a full run below the limit", 6, {}, SearchLsmSelection::DeltaRun, 1, 6},
      {"at the limit, a run brings it back below", 7, {}, SearchLsmSelection::DeltaRun, 2, 6},
      {"grown under a larger limit: a run would leave 9",
       13,
       {},
       SearchLsmSelection::BasePrefix,
       0,
       14},
      {"at the limit with too few deltas",
       7,
       {8, 8, 1ull << 33, 800, false},
       SearchLsmSelection::BasePrefix,
       0,
       8},
      {"forced with deltas", 1, force, SearchLsmSelection::BasePrefix, 0, 2},
      {"forced, a base alone without proven-empty events", 0, force, std::nullopt},
      {"byte threshold", 2, {8, 6, 200, 800, false}, SearchLsmSelection::BasePrefix, 0, 3},
      {"just below the byte threshold", 2, {8, 6, 201, 800, false}, std::nullopt},
  };
  for (const Shape& c : cases) {
    SearchWorld w;
    w.add(kText, "docs", c.deltas);
    auto got = plan(w, c.policy);
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().to_string();
    if (!c.selection) {
      EXPECT_TRUE(got->empty()) << c.what;
      continue;
    }
    ASSERT_EQ(got->size(), 1u) << c.what;
    const SearchLsmCompactionPlan& p = got->front();
    const SearchLsmState& s = w.state(0);
    EXPECT_EQ(p.selection, *c.selection) << c.what;
    EXPECT_EQ(p.first_selected_segment, c.first) << c.what;
    ASSERT_EQ(p.selected_descriptors.size(), c.selected) << c.what;
    for (size_t i = 0; i < c.selected; ++i)
      EXPECT_EQ(p.selected_descriptors[i].id, s.segments[c.first + i].sst_id) << c.what;
    // The selected segments own their events, merged into one run here.
    EXPECT_EQ(p.owned_event_ranges, (Ranges{{10 * c.first, s.next_event_seq}})) << c.what;
    // The plan carries the state, limit and coverage digest it was made from, so they must equal
    // the input.
    EXPECT_EQ(p.state, s);
    EXPECT_EQ(p.max_segments, c.policy.max_segments);
    EXPECT_EQ(p.coverage_digest, nodes_rewrite_coverage_digest(s.coverage).value());
  }
}

TEST(SearchCompactionPlan, forced_base_alone_needs_a_proven_empty_range) {
  SearchWorld w;
  w.add(kVector, "emb", 0);
  // The base owns events 0 to 9, and 10 to 19 are proven empty. Rewriting the base folds that
  // range into its ownership, giving {0, 20}. Without it, a forced plan for a lone base has
  // nothing to do.
  w.state(0).proven_empty_event_ranges = {{10, 20}};
  w.state(0).next_event_seq = 20;
  SearchLsmCompactionPolicy force;
  force.force_base_compaction = true;
  auto got = plan(w, force);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().selection, SearchLsmSelection::BasePrefix);
  EXPECT_EQ(got->front().owned_event_ranges, (Ranges{{0, 20}}));
}

TEST(SearchCompactionPlan, shadow_segment_forces_a_base) {
  SearchWorld w;
  w.add(kText, "docs", 1);
  // One delta is below the run length, and the same world without this change gives no plan unless
  // forced. The ShadowOnly payload is thus the reason for the plan, and it asks for a base rather
  // than a run.
  w.state(0).segments[1].payload = SearchSegmentPayload::ShadowOnly;
  auto got = plan(w);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().selection, SearchLsmSelection::BasePrefix);
}

TEST(SearchCompactionPlan, base_prefix_needs_one_contiguous_ownership) {
  SearchWorld w;
  w.add(kText, "docs", 1);
  SearchLsmState& s = w.state(0);
  // Ranges are half open, so {0, 3} and {4, 9} leave event 3 without an owner. A base prefix needs
  // one unbroken range and is refused over the gap. Declaring {3, 4} proven empty closes it.
  s.segments[0].event_ranges = {{0, 3}};
  s.segments[1].event_ranges = {{4, 9}};
  s.next_event_seq = 9;
  SearchLsmCompactionPolicy force;
  force.force_base_compaction = true;
  auto gap = plan(w, force);
  ASSERT_FALSE(gap.has_value());
  EXPECT_EQ(gap.error().message(), m::kNotContiguousPrefix);
  s.proven_empty_event_ranges = {{3, 4}};
  auto closed = plan(w, force);
  ASSERT_TRUE(closed.has_value()) << closed.error().to_string();
  EXPECT_EQ(closed->front().owned_event_ranges, (Ranges{{0, 9}}));
}

TEST(SearchCompactionPlan, delta_run_ownership_may_have_gaps) {
  SearchWorld w;
  w.add(kText, "docs", 6);
  // Segments 1 to 6 own ten events each, from 10 on. Shortening segment 3 splits the merged
  // ownership at 35, and both parts are reported, where a base prefix would be refused.
  w.state(0).segments[3].event_ranges = {{30, 35}};  // events 35..39 owned elsewhere
  auto got = plan(w);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->front().owned_event_ranges, (Ranges{{10, 35}, {40, 70}}));
}

TEST(SearchCompactionPlan, plans_are_ordered_vector_first_then_by_name_bytes) {
  SearchWorld w;
  // Added out of order on purpose. Names are compared among indexes of one kind, so "z" comes
  // first for being a vector index, although it sorts last by name.
  w.add(kText, "b", 6);
  w.add(kText, "a", 6);
  w.add(kVector, "z", 6);
  w.add(kText, "B", 6);  // upper case sorts first as bytes
  auto got = plan(w);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  std::vector<std::string> names;
  for (const auto& p : *got) names.push_back(p.state.index_name);
  EXPECT_EQ(names, (std::vector<std::string>{"z", "B", "a", "b"}));
}

TEST(SearchCompactionPlan, refuses_what_it_cannot_plan) {
  struct Case {
    const char* what;
    std::function<void(SearchWorld&)> damage;
    StorageErrorKind kind;
    std::string message;
  };
  const Uuid extra = testing::test_uuid(0x77, 1);
  // Each change breaks a world that would otherwise plan a run over segments 2 to 7. Some hit
  // segment 0 or 1, outside that run, and are refused all the same: descriptors and statistics
  // matter for the whole state, not just for what is merged.
  const std::vector<Case> cases = {
      {"zero frontier", [](SearchWorld& w) { w.state(0).next_event_seq = 0; },
       StorageErrorKind::Invariant, std::string(m::kZeroFrontier)},
      {"missing descriptor", [&](SearchWorld& w) { w.state(0).segments[2].sst_id = extra; },
       StorageErrorKind::Invariant, fill(m::kSegmentUnresolved, {extra.to_string()})},
      {"ambiguous descriptor",
       [](SearchWorld& w) { w.manifest.ssts.push_back(w.manifest.ssts[1]); },
       StorageErrorKind::Invariant, ""},  // the id is checked below
      {"wrong kind", [](SearchWorld& w) { w.manifest.ssts[0].kind = SstKind::VectorGraph; },
       StorageErrorKind::Invariant, std::string(m::kInvalidDescriptorSet)},
      {"wrong scope", [](SearchWorld& w) { w.manifest.ssts[3].scope = "other"; },
       StorageErrorKind::Invariant, std::string(m::kInvalidDescriptorSet)},
      {"repeated segment",
       [](SearchWorld& w) { w.state(0).segments[4].sst_id = w.state(0).segments[3].sst_id; },
       StorageErrorKind::Invariant, std::string(m::kInvalidDescriptorSet)},
      {"a base inside the run",
       [](SearchWorld& w) { w.state(0).segments[5].role = SearchSegmentRole::Base; },
       StorageErrorKind::Invariant, std::string(m::kDeltaRunIncludesBase)},
      {"unknown statistics",
       [](SearchWorld& w) {
         // The base's statistics become unknown and a delta gets mutations, so there is something
         // to weigh against a live count that cannot be worked out.
         w.state(0).segments[0].stats = UnknownSegmentStats{};
         w.state(0).segments[1].mutation_count = 5;
       },
       StorageErrorKind::Invariant, std::string(m::kUnknownStatistics)},
      {"empty owned range",
       [](SearchWorld& w) {
         // Segment 6 is inside the run. {61, 61} holds no event, and such a range is refused
         // rather than dropped.
         w.state(0).segments[6].event_ranges = {{61, 61}};
       },
       StorageErrorKind::Invariant, std::string(m::kNoOwnership)},
      {"bad coverage",
       [](SearchWorld& w) { w.state(0).coverage[0].disposition = UnknownCoverage{}; },
       StorageErrorKind::Invariant, "Nodes rewrite input has unknown coverage disposition"},
  };
  for (const Case& c : cases) {
    SearchWorld w;
    w.add(kText, "docs", 7);  // a DeltaRun over segments 2 to 7
    c.damage(w);
    auto got = plan(w);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().kind(), c.kind) << c.what;
    // This message names an id from the world built in this round, so its text is put together
    // here and not in the table.
    if (std::string(c.what) == "ambiguous descriptor") {
      EXPECT_EQ(got.error().message(),
                fill(m::kSegmentUnresolved, {w.state(0).segments[1].sst_id.to_string()}));
    } else {
      EXPECT_EQ(got.error().message(), c.message) << c.what;
    }
  }
}

TEST(SearchCompactionPlan, checks_policy_then_states_first) {
  SearchWorld w;
  w.add(kText, "docs", 6);
  w.state(0).next_event_seq = 0;  // would fail later
  // A run length of 9 is above the limit of 8, which makes the policy invalid. The zero frontier
  // would end in an Invariant error, so the Precondition kind shows that planning stopped before
  // it.
  auto bad_policy = plan_search_lsm_compaction(w.manifest, {8, 9, 1, 1, false}, states_accepted);
  ASSERT_FALSE(bad_policy.has_value());
  EXPECT_EQ(bad_policy.error().kind(), StorageErrorKind::Precondition);
  EXPECT_EQ(bad_policy.error().message(), m::kInvalidPolicy);
  // This check refuses whatever manifest it gets. Its message has to come back inside the
  // planner's own Precondition error, so the caller sees which invariant failed.
  auto invalid = plan_search_lsm_compaction(w.manifest, {}, [](const Manifest&) {
    return StorageResult<void>(
        std::unexpected(StorageError::invariant("search LSM invariant 3 failed for 'docs': x")));
  });
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind(), StorageErrorKind::Precondition);
  EXPECT_EQ(invalid.error().message(),
            fill(m::kInvalidState, {"search LSM invariant 3 failed for 'docs': x"}));
}

struct BaseCase {
  const char* what;
  // Holds one entry more than mutations, because the base comes without a mutation count.
  std::vector<SearchSegmentStats> stats;  // per segment, base first
  std::vector<uint64_t> mutations;        // per delta
  uint64_t delta_bytes;
  // Empty when an error is expected; its message is then in the next field.
  std::optional<bool> want;
  std::string_view error = {};
  SearchSegmentFormat base_format = SearchSegmentFormat::TextV4;
};

TEST(SearchCompactionPlan, base_decision_weighs_mutations_against_live_documents) {
  auto text = [](SearchStatCount docs) {
    return SearchSegmentStats(TextSegmentStats{docs, SearchStatDelta{0}, 0});
  };
  const SearchStatCount abs10 = SearchStatAbsolute{10};
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // A base is due when M x 100 reaches max(L, 1) x 800, with M the mutations of all deltas and L
  // the live documents after them. 64 x 100 = 6400 meets 8 x 800, while 63 gives 6300. In 64 bits,
  // 2^60 x 100 would wrap to 2^62 and 2^62 x 800 to 0, turning a clear false into true. An
  // absolute count in a delta starts L afresh: 1000 followed by 1 gives 1, and 8 mutations
  // suffice.
  const std::vector<BaseCase> cases = {
      // L = 10 - 3 + 1 = 8: 64 mutations reach 8 x 800 percent, 63 do not.
      {"L 8, M 64",
       {text(abs10), text(SearchStatDelta{-3}), text(SearchStatDelta{1})},
       {32, 32},
       1,
       true},
      {"L 8, M 63",
       {text(abs10), text(SearchStatDelta{-3}), text(SearchStatDelta{1})},
       {32, 31},
       1,
       false},
      // 2^60 x 100 and 2^62 x 800 both wrap in 64 bits; compared exactly, false.
      {"products beyond 64 bits",
       {text(SearchStatAbsolute{1ull << 62}), text(SearchStatDelta{0})},
       {1ull << 60},
       1,
       false},
      {"L 0 counts as 1", {text(SearchStatAbsolute{0}), text(SearchStatDelta{0})}, {8}, 1, true},
      {"no mutations", {text(SearchStatAbsolute{0}), text(SearchStatDelta{0})}, {0}, 1, false},
      // Far below the thresholds, but a text v3 base is unreadable under any delta.
      {"a text v3 base under a delta",
       {text(abs10), text(SearchStatDelta{0})},
       {1},
       1,
       true,
       {},
       SearchSegmentFormat::TextV3Base},
      {"an absolute delta replaces L",
       {text(SearchStatAbsolute{1000}), text(SearchStatAbsolute{1})},
       {8},
       1,
       true},
      {"negative live",
       {text(abs10), text(SearchStatDelta{-11})},
       {1},
       1,
       std::nullopt,
       m::kLiveNegative},
      {"live overflow",
       {text(SearchStatAbsolute{kMax}), text(SearchStatDelta{1})},
       {1},
       1,
       std::nullopt,
       m::kLiveOverflow},
      {"mutation overflow",
       {text(abs10), text(SearchStatDelta{0}), text(SearchStatDelta{0})},
       {kMax, 1},
       1,
       std::nullopt,
       m::kMutationCountOverflow},
      {"byte overflow",
       {text(abs10), text(SearchStatDelta{0}), text(SearchStatDelta{0})},
       {1, 1},
       kMax,
       std::nullopt,
       m::kByteCountOverflow},
      {"unknown statistics",
       {UnknownSegmentStats{}, text(SearchStatDelta{0})},
       {1},
       1,
       std::nullopt,
       m::kUnknownStatistics},
      {"vector live count",
       {SearchSegmentStats(VectorSegmentStats{SearchStatAbsolute{2}}),
        SearchSegmentStats(VectorSegmentStats{SearchStatDelta{-1}})},
       {8},
       1,
       true},
  };
  for (const BaseCase& c : cases) {
    SearchWorld w;
    w.add(kText, "docs", c.stats.size() - 1);
    SearchLsmState& s = w.state(0);
    s.segments[0].format = c.base_format;
    std::vector<SstDescriptor> descriptors;
    for (size_t i = 0; i < s.segments.size(); ++i) {
      s.segments[i].stats = c.stats[i];
      if (i > 0) s.segments[i].mutation_count = c.mutations[i - 1];
      // Descriptors follow segment order. The base weighs one byte and each delta gets
      // delta_bytes, so in the byte overflow case two deltas of the largest value exceed 64 bits
      // together.
      descriptors.push_back(w.descriptor_for(s, s.segments[i], i > 0 ? c.delta_bytes : 1));
    }
    auto got = should_base_compact(s, descriptors, SearchLsmCompactionPolicy{});
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.want) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().kind(), StorageErrorKind::Invariant);
      EXPECT_EQ(got.error().message(), c.error) << c.what;
    }
  }
}

TEST(SearchCompactionPlan, merges_event_ranges) {
  struct Case {
    Ranges in;
    std::optional<Ranges> out;
  };
  // Touching ranges join and a real gap stays: {5, 9} and {0, 5} give {0, 9}, but event 3 keeps
  // {0, 3} and {4, 9} apart. In the third case {1, 7} extends {0, 5} to 7, and {2, 4}, which lies
  // inside, must not pull the end back to 4. An empty list, an empty range and a reversed one are
  // errors, even beside a valid range.
  const std::vector<Case> cases = {
      {{{5, 9}, {0, 5}}, Ranges{{0, 9}}},
      {{{0, 3}, {4, 9}}, Ranges{{0, 3}, {4, 9}}},
      {{{0, 5}, {2, 4}, {8, 9}, {1, 7}}, Ranges{{0, 7}, {8, 9}}},
      {{}, std::nullopt},
      {{{0, 2}, {3, 3}}, std::nullopt},
      {{{4, 2}}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = merge_event_ranges(c.in);
    if (c.out) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.out);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), m::kNoOwnership);
    }
  }
  // Both lists are merged by the same rule: {0, 4} and {4, 8} touch and become one, while {20, 30}
  // stays apart.
  EXPECT_EQ(empty_delta_run_proof(Ranges{{0, 4}}, Ranges{{4, 8}, {20, 30}}).value(),
            (Ranges{{0, 8}, {20, 30}}));
}

// By default both planning and the need for search work rest on the
// states' own validation.
TEST(SearchCompactionPlan, rests_on_the_states_validation) {
  const Manifest valid = search_lsm_test::valid_manifest();
  SearchLsmCompactionPolicy force;
  force.force_base_compaction = true;
  auto plans = plan_search_lsm_compaction(valid, force);
  ASSERT_TRUE(plans.has_value()) << plans.error().to_string();
  ASSERT_EQ(plans->size(), 2u);
  EXPECT_EQ(plans->at(0).state.index_name, "emb");
  EXPECT_EQ(plans->at(1).owned_event_ranges, (Ranges{{0, 4}}));
  // Forcing yielded a plan for both states, but that does not mean they need work.
  EXPECT_FALSE(search_lsm_needs_compaction(valid));

  Manifest broken = valid;
  broken.search_lsm[0].catalog_signature = "search-lsm-v1:stale";
  const auto invalid = SearchLsmState::validate(broken);
  ASSERT_FALSE(invalid.has_value());
  auto refused = plan_search_lsm_compaction(broken, force);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StorageErrorKind::Precondition);
  EXPECT_EQ(refused.error().message(), fill(m::kInvalidState, {invalid.error().to_string()}));
  // Invalid states count as needing work here, while the planner refuses them with an error.
  EXPECT_TRUE(search_lsm_needs_compaction(broken));
}

// ---- the two predicates ----

struct LegacyWorld {
  // Starts out current: each index has one artifact and one build record at LSN 50. The cases
  // below reach in by position, with the text index at 0 in ssts and search_index_builds and the
  // vector index behind it, so the order of the pushes matters.
  Manifest m;
  LegacyWorld() {
    m.text_indexes.push_back(TextIndexDescriptor::create("docs", "Doc", {"title", "body"}));
    VectorIndexDescriptor v;
    v.name = "emb";
    v.label = "Doc";
    v.property = "e";
    v.dim = 4;
    m.vector_indexes.push_back(v);
    m.ssts.push_back(artifact(SstKind::TextIndex, "docs", 50, ".ft"));
    m.ssts.push_back(artifact(SstKind::VectorGraph, "emb", 50, ".vg"));
    // Each signature is computed from the descriptor as it is now, so a later edit of the
    // descriptor leaves the record with another identity.
    m.search_index_builds.push_back(
        {SstKind::TextIndex, "docs", text_descriptor_signature(m.text_indexes[0]), 50});
    m.search_index_builds.push_back(
        {SstKind::VectorGraph, "emb", compute_catalog_signature(v, m.schema), 50});
  }
  static SstDescriptor artifact(SstKind kind, std::string scope, uint64_t max_lsn,
                                std::string_view suffix) {
    SstDescriptor d;
    d.id = Uuid::random_v4();
    d.kind = kind;
    d.scope = std::move(scope);
    d.path = "sst/level0/" + d.id.to_string() + std::string(suffix);
    d.max_lsn = max_lsn;
    return d;
  }
};

TEST(LegacySearchArtifact, is_current_only_with_one_fresh_artifact_and_a_matching_record) {
  struct Case {
    const char* what;
    std::function<void(Manifest&)> change;
    bool text_current;
  };
  // The call below asks with a Nodes LSN of 40, so 39 is the first value that is too old. The
  // artifact and the record are lowered in separate cases, because either one alone must be enough
  // to fail.
  const std::vector<Case> cases = {
      {"as built", [](Manifest&) {}, true},
      {"a barrier beside it does not count",
       [](Manifest& m) {
         SearchLsmState s;
         s.kind = SearchIndexKind::Text;
         s.index_name = "docs";
         const Uuid id = Uuid::now_v7();
         m.ssts.push_back(
             barrier_sst_descriptor(s, id, 0, "sst/level0/" + id.to_string() + ".slb", 64));
       },
       true},
      {"the JSON identity form",
       [](Manifest& m) {
         m.search_index_builds[0].catalog_signature =
             serialize_text_catalog_descriptor(m.text_indexes[0]);
       },
       true},
      {"a Search-LSM state exists",
       [](Manifest& m) {
         // The state alone takes the index out of the legacy case, though its artifact and record
         // are untouched.
         SearchLsmState s;
         s.kind = SearchIndexKind::Text;
         s.index_name = "docs";
         m.search_lsm.push_back(s);
       },
       false},
      {"two artifacts",
       [](Manifest& m) {
         // Being newer does not help: a second artifact of the same kind and scope is enough for a
         // no.
         m.ssts.push_back(LegacyWorld::artifact(SstKind::TextIndex, "docs", 60, ".ft"));
       },
       false},
      {"artifact older than the Nodes", [](Manifest& m) { m.ssts[0].max_lsn = 39; }, false},
      {"index declared twice", [](Manifest& m) { m.text_indexes.push_back(m.text_indexes[0]); },
       false},
      {"index not declared", [](Manifest& m) { m.text_indexes.clear(); }, false},
      {"record older than the Nodes",
       [](Manifest& m) { m.search_index_builds[0].max_node_lsn = 39; }, false},
      {"record of another identity", [](Manifest& m) { m.text_indexes[0].properties = {"title"}; },
       false},
      {"record of the other kind",
       [](Manifest& m) { m.search_index_builds[0].kind = SstKind::VectorGraph; }, false},
  };
  for (const Case& c : cases) {
    LegacyWorld w;
    c.change(w.m);
    EXPECT_EQ(legacy_search_artifact_is_current(w.m, SearchIndexKind::Text, "docs", 40),
              c.text_current)
        << c.what;
  }
  LegacyWorld w;
  // Equal LSNs count as fresh, so 50 passes and 51 does not. An index named docs exists, but as a
  // text index, and a lookup by kind must not find it.
  EXPECT_TRUE(legacy_search_artifact_is_current(w.m, SearchIndexKind::Vector, "emb", 50));
  EXPECT_FALSE(legacy_search_artifact_is_current(w.m, SearchIndexKind::Vector, "emb", 51));
  EXPECT_FALSE(legacy_search_artifact_is_current(w.m, SearchIndexKind::Vector, "docs", 1));
}

TEST(SearchLsmNeedsCompaction, asks_every_declared_index) {
  auto nodes = [](uint64_t max_lsn) {
    SstDescriptor d;
    d.id = Uuid::random_v4();
    d.kind = SstKind::Nodes;
    d.max_lsn = max_lsn;
    return d;
  };
  auto active_state = [](SearchIndexKind kind, std::string name) {
    SearchLsmState s;
    s.kind = kind;
    s.index_name = std::move(name);
    s.status = SearchLsmStatus::Active;
    return s;
  };
  auto reject = [](const Manifest&) {
    return StorageResult<void>(std::unexpected(StorageError::invariant("bad")));
  };
  struct Case {
    const char* what;
    std::function<void(Manifest&)> change;
    bool valid;
    bool needs;
  };
  // Each world also gets Nodes at LSN 40, below the artifacts' 50. The newest Nodes decide: adding
  // 51 makes the artifacts stale, adding 50 does not.
  const std::vector<Case> cases = {
      {"current artifacts", [](Manifest&) {}, true, false},
      {"Nodes newer than the artifacts", [&](Manifest& m) { m.ssts.push_back(nodes(51)); }, true,
       true},
      {"Nodes as new as the artifacts", [&](Manifest& m) { m.ssts.push_back(nodes(50)); }, true,
       false},
      {"a build record with the identity and no artifact",
       [&](Manifest& m) { m.ssts.erase(m.ssts.begin()); }, true, false},
      {"the JSON form alone does not count without an artifact",
       [&](Manifest& m) {
         // Beside an artifact this form is accepted, as the previous test shows. A record standing
         // alone has to carry the signature form.
         m.ssts.erase(m.ssts.begin());
         m.search_index_builds[0].catalog_signature =
             serialize_text_catalog_descriptor(m.text_indexes[0]);
       },
       true, true},
      {"active states, valid",
       [&](Manifest& m) {
         // Nodes at 500 are far newer than the artifacts. Valid active states answer for their
         // indexes, so that age does not count here.
         m.search_lsm = {active_state(SearchIndexKind::Text, "docs"),
                         active_state(SearchIndexKind::Vector, "emb")};
         m.ssts.push_back(nodes(500));
       },
       true, false},
      {"active states, invalid",
       [&](Manifest& m) { m.search_lsm = {active_state(SearchIndexKind::Text, "docs")}; }, false,
       true},
      {"a building state",
       [&](Manifest& m) {
         // The text index is still current through its artifact, so the Building state of the
         // vector index is what calls for work.
         m.search_lsm = {active_state(SearchIndexKind::Vector, "emb")};
         m.search_lsm[0].status = SearchLsmStatus::Building;
       },
       true, true},
      {"two states of one index",
       [&](Manifest& m) {
         m.search_lsm = {active_state(SearchIndexKind::Text, "docs"),
                         active_state(SearchIndexKind::Text, "docs")};
       },
       true, true},
      {"a vector index needing work before a fine text index",
       [&](Manifest& m) { m.search_index_builds.pop_back(); }, true, true},
      {"no declared index",
       [&](Manifest& m) {
         // With no index declared, neither the newer Nodes nor the failing check leads to work.
         m.text_indexes.clear();
         m.vector_indexes.clear();
         m.ssts.push_back(nodes(900));
       },
       false, false},
  };
  for (const Case& c : cases) {
    LegacyWorld w;
    w.m.ssts.push_back(nodes(40));
    c.change(w.m);
    EXPECT_EQ(search_lsm_needs_compaction(
                  w.m, c.valid ? SearchStatesCheck(states_accepted) : SearchStatesCheck(reject)),
              c.needs)
        << c.what;
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
