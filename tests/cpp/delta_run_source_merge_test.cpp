/*
 * Tests DeltaRunMerge, which combines two or more version tables into one stream with a single
 * record per node, and the winner choice behind it. Records come from live and gone, are written
 * by make_table and reach open as raw pointers; next_batch then runs until it returns an empty
 * batch. The highest LSN wins, and at equal LSNs the source listed first is kept. The later tests
 * cover refusals: contradictory records, bad inputs to open, a zero limit, and damage met partway
 * through.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "delta_run_test_util.h"
#include "storage/search/compaction/source_merge.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;
namespace m = delta_run_msg;

SearchVersionRecord live(uint64_t node, uint64_t lsn, uint64_t fp, uint64_t ordinal) {
  return {sv_node(node), lsn, fp, SearchVersionOperation::live(ordinal)};
}
// The fingerprint is fixed at 77, so a live record with fingerprint 77 at the same LSN differs
// from this one in kind alone.
SearchVersionRecord gone(uint64_t node, uint64_t lsn) {
  return {sv_node(node), lsn, 77, SearchVersionOperation::suppress()};
}

// The result points into the elements of `tables`, so that vector must neither grow nor die while
// the pointers are in use.
std::vector<const SearchVersionTable*> pointers(const std::vector<Table>& tables) {
  std::vector<const SearchVersionTable*> out;
  for (const auto& t : tables) out.push_back(&t.table);
  return out;
}

// An empty batch is the end marker, which is why `limit` must be above zero. An error from
// next_batch is passed on and the records gathered so far are dropped.
StorageResult<std::vector<SearchVersionRecord>> drain(DeltaRunMerge& merge, uint64_t limit) {
  std::vector<SearchVersionRecord> out;
  while (true) {
    TRY_ASSIGN(auto batch, merge.next_batch(limit));
    if (batch.empty()) return out;
    EXPECT_LE(batch.size(), limit);
    out.insert(out.end(), batch.begin(), batch.end());
  }
}

std::string fault_text(const StorageError& e) { return e.to_string(); }

TEST(DeltaRunSourceMerge, matches_a_model_on_random_tables_with_equal_lsns) {
  std::mt19937_64 rng(20260);
  for (int round = 0; round < 12; ++round) {
    // Gives 2 to 4 sources.
    const size_t k = 2 + rng() % 3;
    // Kind and fingerprint follow from (node, lsn), so equal LSNs agree
    // while their ordinals differ and show which source was kept.
    std::vector<std::vector<SearchVersionRecord>> runs(k);
    std::map<NodeId, SearchVersionRecord> model;
    for (uint64_t node = 0; node < 1500; ++node) {
      for (size_t s = 0; s < k; ++s) {
        if (rng() % 3 == 0) continue;
        // Four possible LSNs over up to four sources make ties frequent, so the tie rule is
        // exercised in every round.
        const uint64_t lsn = 1 + rng() % 4;
        const uint64_t fp = node * 31 + lsn;
        // The ordinal names the source: node 7 in source 2 gets 20007. Nodes stay below 10000, so
        // two sources can't produce the same ordinal.
        const auto r =
            (node + lsn) % 5 == 0 ? gone(node, lsn) : live(node, lsn, fp, s * 10000 + node);
        runs[s].push_back(r);
      }
    }
    std::vector<Table> tables;
    for (auto& run : runs) {
      // Keeps every table non-empty. Node 5000 lies above the random range, so it can't collide
      // with a generated record.
      if (run.empty()) run.push_back(live(5000, 1, 1, 0));
      tables.push_back(make_table(run));
    }
    // The model: the highest LSN, the first source among equals.
    for (size_t s = 0; s < k; ++s) {
      for (const auto& r : runs[s]) {
        auto it = model.find(r.node_id);
        // The strict comparison makes the first source win a tie: with LSN 3 in sources 0 and 1,
        // the record of source 1 is not stored.
        if (it == model.end() || r.lsn > it->second.lsn) model[r.node_id] = r;
      }
    }
    auto merge = DeltaRunMerge::open(pointers(tables));
    ASSERT_TRUE(merge) << fault_text(merge.error());
    uint64_t total = 0;
    for (const auto& run : runs) total += run.size();
    EXPECT_EQ(merge->total_source_records(), total);
    // Limits from 1 to 700 make batches end at varying places, so groups of equal nodes meet batch
    // boundaries.
    const uint64_t limit = 1 + rng() % 700;
    auto got = drain(*merge, limit);
    ASSERT_TRUE(got) << fault_text(got.error());
    std::vector<SearchVersionRecord> want;
    // The map iterates in ascending NodeId order, so the comparison below checks the order of the
    // merge as well as its content.
    for (const auto& [id, r] : model) want.push_back(r);
    ASSERT_EQ(got->size(), want.size()) << "round " << round;
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ((*got)[i], want[i]) << round << " " << i;
    // Counts output rows, one per distinct node, unlike total_source_records, which counts the
    // inputs before duplicates are dropped.
    EXPECT_EQ(merge->touched_rows(), want.size());
  }
}

TEST(DeltaRunSourceMerge, winner_rules) {
  struct Case {
    const char* name;
    std::vector<SearchVersionRecord> first, second;
    SearchVersionRecord winner;
  };
  // Both table orders are covered: LSN 9 beats LSN 7 whether it sits in the first or the second
  // table. In the tie at LSN 5 the two records differ only in ordinal, and ordinal 0 shows that
  // the first table's record was kept.
  const std::vector<Case> cases = {
      {"newer suppression wins", {live(1, 7, 9, 0)}, {gone(1, 9)}, gone(1, 9)},
      {"newer live wins", {gone(1, 9)}, {live(1, 7, 9, 0)}, gone(1, 9)},
      {"live after suppression", {gone(1, 7)}, {live(1, 9, 9, 4)}, live(1, 9, 9, 4)},
      {"equal lsn keeps the older segment",
       {live(1, 5, 9, 0)},
       {live(1, 5, 9, 3)},
       live(1, 5, 9, 0)},
  };
  for (const auto& c : cases) {
    std::vector<Table> tables;
    tables.push_back(make_table(c.first));
    tables.push_back(make_table(c.second));
    auto merge = DeltaRunMerge::open(pointers(tables));
    ASSERT_TRUE(merge) << c.name;
    auto got = drain(*merge, 16);
    ASSERT_TRUE(got) << c.name << ": " << fault_text(got.error());
    EXPECT_EQ(*got, std::vector<SearchVersionRecord>{c.winner}) << c.name;
  }
}

TEST(DeltaRunSourceMerge, disjoint_sources_with_limit_one) {
  std::vector<Table> tables;
  tables.push_back(make_table({live(1, 3, 1, 0), live(4, 3, 1, 1)}));
  tables.push_back(make_table({gone(2, 5), live(3, 3, 1, 0)}));
  auto merge = DeltaRunMerge::open(pointers(tables));
  ASSERT_TRUE(merge);
  // The nodes alternate between the tables as 1, 2, 3, 4 from first, second, second, first. With a
  // limit of one, the merge must keep its position in both tables between calls.
  for (uint64_t node : {1, 2, 3, 4}) {
    auto batch = merge->next_batch(1);
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->size(), 1u);
    EXPECT_EQ((*batch)[0].node_id, sv_node(node));
  }
  auto end = merge->next_batch(1);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());
  EXPECT_EQ(merge->touched_rows(), 4u);
  EXPECT_EQ(merge->total_source_records(), 4u);
}

TEST(DeltaRunSourceMerge, winner_choice_faults_are_corrupted_at_the_tables) {
  // Builds the expected nested text: an invariant error rendered to a string, then used as the
  // detail of a corruption error at the version tables label.
  const auto detail = [](std::string_view text) {
    return StorageError::corrupted(std::string(m::kVersionTablesLabel),
                                   StorageError::invariant(text).to_string())
        .to_string();
  };
  // A live record carrying the ordinal reserved for suppression, which would make the two kinds
  // ambiguous.
  SearchVersionRecord sentinel = live(1, 5, 9, kSvSuppressOrdinal);
  SearchVersionRecord zero = live(1, 0, 9, 0);
  SearchVersionRecord other = live(2, 5, 9, 0);
  struct Case {
    const char* name;
    std::vector<SearchVersionRecord> group;
    std::string text;
  };
  // Each group breaks one rule. The kinds case uses fingerprint 77 on both sides so that only the
  // kind conflicts. The empty group expects the bare invariant error, without the corruption
  // wrapper.
  const std::vector<Case> cases = {
      {"fingerprints differ",
       {live(1, 5, 9, 0), live(1, 5, 8, 0)},
       detail("conflicting search versions for NodeId [00, 00, 00, 00, 00, 00, 00, 00, 00, 00, "
              "00, 00, 00, 00, 00, 04] at LSN 5")},
      {"kinds differ",
       {live(1, 5, 77, 0), gone(1, 5)},
       detail("conflicting search versions for NodeId [00, 00, 00, 00, 00, 00, 00, 00, 00, 00, "
              "00, 00, 00, 00, 00, 04] at LSN 5")},
      {"reserved lsn", {live(1, 5, 9, 0), zero}, detail(m::kReservedLsn)},
      {"live sentinel", {sentinel}, detail(m::kLiveSentinel)},
      {"different nodes", {live(1, 5, 9, 0), other}, detail(m::kDifferentNodes)},
      {"empty group", {}, StorageError::invariant(m::kNoWinner).to_string()},
  };
  for (const auto& c : cases) {
    auto r = choose_search_version_winner(c.group);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
  }
  // Through the merge: a conflict between two real tables.
  std::vector<Table> tables;
  tables.push_back(make_table({live(1, 5, 9, 0)}));
  tables.push_back(make_table({live(1, 5, 8, 0)}));
  auto merge = DeltaRunMerge::open(pointers(tables));
  // Opening succeeds because the conflict is found when the group for node 1 is resolved, not
  // before.
  ASSERT_TRUE(merge);
  auto r = merge->next_batch(4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Corrupted);
  EXPECT_EQ(r.error().path_text(), m::kVersionTablesLabel);
  // The merge refuses to go on after a failure.
  auto again = merge->next_batch(4);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), m::kUsedAfterFailure);
}

TEST(DeltaRunSourceMerge, open_and_batch_refusals) {
  std::vector<Table> one;
  one.push_back(make_table({live(1, 3, 1, 0)}));
  auto single = DeltaRunMerge::open(pointers(one));
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message(), m::kTooFewSources);

  std::vector<Table> two;
  two.push_back(make_table({live(1, 3, 1, 0)}));
  two.push_back(make_table({live(2, 3, 1, 0)}));
  // The counts are summed at open: 1 + UINT64_MAX doesn't fit in 64 bits and must be refused
  // instead of wrapping to 0.
  two[1].table.ref.record_count = UINT64_MAX;
  auto overflow = DeltaRunMerge::open(pointers(two));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), m::kRecordCountOverflow);

  // Restores a valid count so that open gets past the sum and fails on the missing pages.
  two[1].table.ref.record_count = 1;
  two[1].table.pages.clear();
  auto no_pages = DeltaRunMerge::open(pointers(two));
  ASSERT_FALSE(no_pages);
  EXPECT_EQ(no_pages.error().to_string(),
            StorageError::corrupted(std::string(m::kVersionTableLabel), std::string(m::kNoPages))
                .to_string());

  two[1] = make_table({live(2, 3, 1, 0)});
  auto merge = DeltaRunMerge::open(pointers(two));
  ASSERT_TRUE(merge);
  // A zero limit is refused as a caller error, since the empty batch it would give means the end
  // of the merge.
  auto zero = merge->next_batch(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), StorageErrorKind::Precondition);
  EXPECT_EQ(zero.error().message(), m::kZeroLimit);
}

// A damaged second page is found when the cursor reaches it, not at open.
TEST(DeltaRunSourceMerge, a_bad_later_page_fails_when_reached) {
  std::vector<SearchVersionRecord> many;
  // Even nodes 0 to 1198, enough records to fill a second page; node 1 of the other table falls
  // between the first two.
  for (uint64_t i = 0; i < 600; ++i) many.push_back(live(2 * i, 3, 1, i));
  std::vector<Table> tables;
  tables.push_back(make_table(many));
  tables.push_back(make_table({live(1, 3, 1, 0)}));
  ASSERT_EQ(tables[0].table.pages.size(), 2u);
  auto second = version_page_range(tables[0].table.ref.offset, tables[0].table.ref.byte_len,
                                   tables[0].table.pages[1]);
  ASSERT_TRUE(second);
  tables[0].source->object()[second->start + 20] ^= 1;
  auto merge = DeltaRunMerge::open(pointers(tables));
  ASSERT_TRUE(merge) << fault_text(merge.error());
  // The merge holds 601 distinct nodes. The first 400 come from the intact page and node 1; the
  // 201 left over need the damaged page.
  auto first = merge->next_batch(400);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 400u);
  auto rest = merge->next_batch(400);
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().kind(), StorageErrorKind::Invariant);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
