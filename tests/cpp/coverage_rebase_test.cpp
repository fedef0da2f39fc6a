// The Search-LSM coverage rebase of Nodes rewrites: pure, so every case is
// a captured catalog, a current catalog and the rewrites.
#include "storage/compaction/coverage_rebase.h"

#include <gtest/gtest.h>

#include "core/text_format.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// The number goes into the last of the 16 bytes and the rest stay zero, so equal numbers give
// equal ids and different numbers give different ones.
Uuid id(uint8_t n) {
  Uuid::Bytes b{};
  b[15] = n;
  return Uuid(b);
}

SstDescriptor nodes_sst(uint8_t n, uint64_t max_lsn = 0) {
  SstDescriptor d;
  d.id = id(n);
  d.max_lsn = max_lsn;
  return d;
}

// The second field is 100 + n, so cover(1) carries 101. In a rewritten entry the same field holds
// the max_lsn of the output SST, which is how the tests tell an old entry from a new one.
SearchCoverage cover(uint8_t n, std::vector<SearchEventRange> ranges) {
  return SearchCoverage{id(n), 100u + n, std::move(ranges), SegmentCoverage{}};
}

// Index name, kind and generation id are fixed, so any two states built here stand for the same
// generation and differ only in status and coverage. The event sequence of 40 lies above the
// ranges that the tests put in the initial coverage.
SearchLsmState state(SearchLsmStatus status, std::vector<SearchCoverage> coverage) {
  SearchLsmState s;
  s.index_name = "ix";
  s.kind = SearchIndexKind::Text;
  s.generation_id = id(200);
  s.status = status;
  s.next_event_seq = 40;
  s.coverage = std::move(coverage);
  return s;
}

// A digest that records what it was given.
struct Digest {
  std::vector<std::vector<SearchCoverage>> calls;
  // The returned function holds a pointer to this Digest, which must therefore outlive it and stay
  // where it is. It copies the entries because the span is only borrowed for the call, and its
  // constant 77 is easy to find in the result.
  CoverageDigest fn() {
    return [this](std::span<const SearchCoverage> c) -> StorageResult<uint64_t> {
      calls.emplace_back(c.begin(), c.end());
      return 77;
    };
  }
};

using States = std::vector<SearchLsmState>;
using Rewrites = std::vector<NodesRewrite>;

TEST(CoverageRebase, replaces_inputs_by_one_logical_rewrite_entry) {
  // The entry for SST 9 is not an input and stands before the two that are, so the test also shows
  // that unrelated coverage keeps its place.
  const SearchLsmState captured = state(
      SearchLsmStatus::Active, {cover(9, {{1, 5}}), cover(1, {{10, 20}}), cover(2, {{15, 30}})});
  SearchLsmState current = captured;
  current.coverage.push_back(cover(3, {{30, 35}}));  // a flush after prepare
  current.next_event_seq = 45;
  Digest digest;
  const Rewrites rewrites = {NodesRewrite{{nodes_sst(1), nodes_sst(2)}, nodes_sst(50, 123)}};
  auto out =
      rebase_nodes_rewrite_coverage(States{captured}, States{current}, rewrites, digest.fn());
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  ASSERT_EQ(out->size(), 1u);
  // Inputs 1 and 2 become one entry at the place of the first of them. Their ranges {10, 20} and
  // {15, 30} overlap and join to {10, 30}, the LSN 123 comes from the output SST, and the entry
  // for SST 3, found only in the current state, stays behind it.
  const std::vector<SearchCoverage> want = {
      cover(9, {{1, 5}}), SearchCoverage{id(50), 123, {{10, 30}}, LogicalRewriteCoverage{77}},
      cover(3, {{30, 35}})};
  EXPECT_EQ((*out)[0].coverage, want);
  EXPECT_EQ((*out)[0].next_event_seq, 45u);
  // The digest is asked once for the rewrite and sees just the two replaced entries, as captured
  // and in their captured order.
  ASSERT_EQ(digest.calls.size(), 1u);
  EXPECT_EQ(digest.calls[0],
            (std::vector<SearchCoverage>{captured.coverage[1], captured.coverage[2]}));
}

TEST(CoverageRebase, without_output_inputs_just_leave) {
  const SearchLsmState s = state(SearchLsmStatus::Active, {cover(1, {{1, 2}}), cover(2, {{2, 3}})});
  Digest digest;
  // A rewrite without an output has nothing to carry the events on, so the entry of SST 1 goes and
  // no new one takes its place.
  auto out = rebase_nodes_rewrite_coverage(
      States{s}, States{s}, Rewrites{NodesRewrite{{nodes_sst(1)}, std::nullopt}}, digest.fn());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)[0].coverage, (std::vector<SearchCoverage>{cover(2, {{2, 3}})}));
}

TEST(CoverageRebase, nothing_to_rebase) {
  Digest digest;
  auto none = rebase_nodes_rewrite_coverage({}, {}, Rewrites{NodesRewrite{{nodes_sst(1)}, {}}},
                                            digest.fn());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // A building state that covers none of the inputs is left alone.
  const SearchLsmState building = state(SearchLsmStatus::Building, {cover(7, {{1, 2}})});
  // The result lists only states that changed, so it is empty here although a state was passed in.
  auto untouched = rebase_nodes_rewrite_coverage(
      States{building}, States{building}, Rewrites{NodesRewrite{{nodes_sst(1)}, nodes_sst(2)}},
      digest.fn());
  ASSERT_TRUE(untouched.has_value());
  EXPECT_TRUE(untouched->empty());
}

// A refresh keeps its SST's id: its own coverage entry is not "unrelated".
TEST(CoverageRebase, same_id_refresh_is_installable) {
  const SearchLsmState s = state(SearchLsmStatus::Active, {cover(1, {{3, 9}})});
  Digest digest;
  // Input and output share id 1. The check that refuses an already covered output must leave out
  // the inputs themselves, or this rewrite would be refused.
  auto out = rebase_nodes_rewrite_coverage(
      States{s}, States{s}, Rewrites{NodesRewrite{{nodes_sst(1)}, nodes_sst(1, 101)}}, digest.fn());
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ((*out)[0].coverage, (std::vector<SearchCoverage>{SearchCoverage{
                                    id(1), 101, {{3, 9}}, LogicalRewriteCoverage{77}}}));
}

TEST(CoverageRebase, refusals) {
  // The active state covers both inputs of r12 and the building state only SST 1. That makes the
  // building state partly covered, which is refused, unlike one that covers no input at all.
  const SearchLsmState active =
      state(SearchLsmStatus::Active, {cover(1, {{10, 20}}), cover(2, {{20, 25}})});
  const SearchLsmState building = state(SearchLsmStatus::Building, {cover(1, {{10, 20}})});
  const Rewrites r12 = {NodesRewrite{{nodes_sst(1), nodes_sst(2)}, nodes_sst(9)}};
  // Each call edits a fresh copy of the active state, so a case differs from a valid call only by
  // its own edit.
  auto modified = [&](std::function<void(SearchLsmState&)> f) {
    SearchLsmState s = active;
    f(s);
    return s;
  };
  struct Case {
    const char* name;
    States captured, current;
    Rewrites rewrites;
    StorageErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"state vanished", States{active}, States{}, r12, StorageErrorKind::Precondition,
       std::string(rebase_msg::kGenerationSet)},
      {"key twice", States{active, active}, States{active, active}, r12,
       StorageErrorKind::Precondition, std::string(rebase_msg::kGenerationSet)},
      {"event sequence went back", States{active},
       States{modified([](SearchLsmState& s) { s.next_event_seq = 39; })}, r12,
       StorageErrorKind::Precondition, fill(rebase_msg::kNotAppendOnly, {"ix"})},
      {"coverage rewritten", States{active}, States{modified([](SearchLsmState& s) {
         // Widening {10, 20} to {10, 21} already counts as a rewrite: captured entries must
         // reappear unchanged, and only new ones may be added.
         s.coverage[0].event_ranges = {{10, 21}};
       })},
       r12, StorageErrorKind::Precondition, fill(rebase_msg::kNotAppendOnly, {"ix"})},
      {"active misses an input", States{active}, States{active},
       Rewrites{NodesRewrite{{nodes_sst(3)}, nodes_sst(9)}}, StorageErrorKind::Precondition,
       fill(rebase_msg::kActiveUncovered, {"ix", id(3).to_string()})},
      {"building covers part", States{building}, States{building}, r12,
       StorageErrorKind::Precondition, fill(rebase_msg::kPartialCoverage, {"ix"})},
      {"output already covered", States{active}, States{modified([](SearchLsmState& s) {
         // SST 9 is the output of r12. Appending its entry is a legal append, so the refusal comes
         // from the output check and not from the append-only one.
         s.coverage.push_back(cover(9, {{30, 31}}));
       })},
       r12, StorageErrorKind::Precondition, fill(rebase_msg::kOutputCovered, {id(9).to_string()})},
      {"duplicate captured coverage",
       States{modified([](SearchLsmState& s) { s.coverage.push_back(s.coverage[0]); })},
       States{modified([](SearchLsmState& s) { s.coverage.push_back(s.coverage[0]); })}, r12,
       StorageErrorKind::Invariant, std::string(rebase_msg::kDuplicateCoverage)},
      {"empty event range", States{modified([](SearchLsmState& s) {
         // Ranges exclude their end, so {5, 5} holds no event. Captured and current states get the
         // same edit, which keeps the append-only check satisfied and lets the range check answer.
         s.coverage[1].event_ranges = {{5, 5}};
       })},
       States{modified([](SearchLsmState& s) {
         s.coverage[1].event_ranges = {{5, 5}};
       })},
       r12, StorageErrorKind::Invariant, std::string(rebase_msg::kNoEventRange)},
  };
  for (const Case& c : cases) {
    Digest digest;
    auto out = rebase_nodes_rewrite_coverage(c.captured, c.current, c.rewrites, digest.fn());
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().kind(), c.kind) << c.name;
    // Kind and full text are both compared, since several refusals share the kind Precondition and
    // only the text tells which check fired.
    EXPECT_EQ(out.error().message(), c.text) << c.name;
  }
}

TEST(CoalesceEventRanges, joins_touching_and_overlapping_ranges) {
  // Input may be unsorted. {10, 20} ends where {20, 25} begins, so they join; with a start of 21,
  // as in the next check, event 20 is missing and the ranges stay apart.
  EXPECT_EQ(coalesce_event_ranges({{20, 25}, {10, 20}}), (std::vector<SearchEventRange>{{10, 25}}));
  EXPECT_EQ(coalesce_event_ranges({{21, 25}, {10, 20}}),
            (std::vector<SearchEventRange>{{10, 20}, {21, 25}}));
  // {12, 14} lies inside {10, 30}, so the end must be kept as a maximum: 30 after the second
  // range, then 40 after the third.
  EXPECT_EQ(coalesce_event_ranges({{10, 30}, {12, 14}, {15, 40}}),
            (std::vector<SearchEventRange>{{10, 40}}));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
