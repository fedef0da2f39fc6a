/*
 * Checks that TermDeltaMerge sums the signed document frequency changes of several delta segments
 * into one stream in term order, handed out in batches. Each test turns mutations into segments
 * with source_of, opens the merge over borrowed pointers to them, and reads batches until an empty
 * one. The expected result is a plain map filled from the segments' own dictionaries, so the merge
 * is compared with a simple sum over the same input. The last test checks the overflow rule of a
 * single addition directly.
 */
#include "storage/search/compaction/term_delta_merge.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "search_delta_test_util.h"
#include "text_v4_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;
namespace m = term_delta_msg;

// Sets just the before text, which makes the mutation a removal: its terms count down. The text
// must be what was inserted for the node, or the sums would not cancel.
TextV4Mutation remove_doc(uint64_t i, std::string text, uint64_t lsn = 9) {
  TextV4Mutation mu;
  mu.before = text_doc(std::move(text));
  mu.node_id = text_node(i);
  mu.lsn = lsn;
  return mu;
}

// A verified source over a segment built by the real builder.
struct Source {
  BuiltTextV4 built;
  DeltaRunSource source;
};
// Each Source lives on the heap, so the address taken by pointers() stays valid when the owning
// vector grows or moves.
std::unique_ptr<Source> source_of(const std::vector<TextV4Mutation>& ms) {
  auto b = build_text_v4(ms);
  EXPECT_TRUE(b.has_value());
  auto s = std::make_unique<Source>(Source{std::move(*b), {}});
  auto opened = open_text_delta_run_source_at(
      std::make_shared<FaultRangeSource>(s->built.object), text_generation(),
      s->built.segment.segment, SstDescriptor{.path = "d", .size_bytes = s->built.object.size()});
  EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
  s->source = std::move(*opened);
  return s;
}

// The result borrows from ss, which has to outlive any merge opened over it.
std::vector<const DeltaRunSource*> pointers(const std::vector<std::unique_ptr<Source>>& ss) {
  std::vector<const DeltaRunSource*> out;
  for (const auto& s : ss) out.push_back(&s->source);
  return out;
}

// An empty batch marks the end of the stream. An error from next_batch is returned at once and
// drops what was gathered so far.
StorageResult<std::vector<TermDelta>> drain(TermDeltaMerge& merge, uint64_t limit,
                                            std::vector<size_t>* sizes = nullptr) {
  std::vector<TermDelta> out;
  while (true) {
    TRY_ASSIGN(auto batch, merge.next_batch(limit));
    // Noted before the end test, so the closing empty batch shows up in sizes as a 0.
    if (sizes) sizes->push_back(batch.size());
    if (batch.empty()) return out;
    out.insert(out.end(), batch.begin(), batch.end());
  }
}

TEST(TermDeltaMerge, sums_changes_in_term_order_across_blocks) {
  // 513 distinct terms over several dictionary blocks in the first source;
  // overlapping terms, some cancelling, in the others.
  std::vector<TextV4Mutation> first, second, third;
  for (uint64_t i = 0; i < 513; ++i) first.push_back(insert_doc(i, "w" + std::to_string(i)));
  first.push_back(insert_doc(600, "apple"));
  first.push_back(insert_doc(601, "apple"));
  second.push_back(remove_doc(600, "apple"));
  third.push_back(remove_doc(601, "apple"));
  // Adds 100 documents, i = 0, 3, ... 297, so every third term up to w297 has a change in two
  // sources and zebra is found in this one alone.
  for (uint64_t i = 0; i < 300; i += 3) {
    third.push_back(insert_doc(700 + i, "w" + std::to_string(i) + " zebra"));
  }
  std::vector<std::unique_ptr<Source>> sources;
  for (const auto* ms : {&first, &second, &third}) sources.push_back(source_of(*ms));
  // Guards the test's own premise: with a single dictionary block, no step from block to block
  // would be exercised.
  ASSERT_GT(sources[0]->source.text->footer().dictionary.size(), 1u);

  // The model: every source's whole dictionary, summed per term.
  std::map<std::string, int64_t> model;
  for (const auto& s : sources) {
    const auto& seg = *s->source.text;
    for (uint64_t blk = 0; blk < seg.footer().dictionary.size(); ++blk) {
      auto entries = load_text_v4_dictionary_block(seg, blk);
      ASSERT_TRUE(entries);
      for (const auto& e : **entries) model[e.term] += e.df_delta;
    }
  }
  // Two inserts and two removals in separate sources give 2 - 1 - 1 = 0. The term stays in the
  // model, so the merge must return it with a zero sum and not leave it out.
  EXPECT_EQ(model.at("apple"), 0);
  auto merge = TermDeltaMerge::open(pointers(sources));
  ASSERT_TRUE(merge) << merge.error().to_string();
  std::vector<size_t> sizes;
  auto got = drain(*merge, kTermDeltaBatch, &sizes);
  ASSERT_TRUE(got) << got.error().to_string();
  // The map iterates in term order, so this equality checks the order of the merged terms as well
  // as their sums.
  EXPECT_EQ(*got, std::vector<TermDelta>(model.begin(), model.end()));
  // The terms are w0 to w512, apple and zebra, 515 in all: a full batch of 512, then 3, then the
  // empty end.
  EXPECT_EQ(sizes, (std::vector<size_t>{512, model.size() - 512, 0}));
}

TEST(TermDeltaMerge, sources_without_terms_give_an_empty_first_batch) {
  std::vector<std::unique_ptr<Source>> sources;
  sources.push_back(source_of({insert_doc(1, "")}));
  sources.push_back(source_of({insert_doc(2, "")}));
  ASSERT_TRUE(sources[0]->source.text->footer().dictionary.empty());
  auto merge = TermDeltaMerge::open(pointers(sources));
  ASSERT_TRUE(merge);
  auto batch = merge->next_batch(kTermDeltaBatch);
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->empty());
  // A limit of 0 is refused even after the end was reached; an empty batch in reply would look the
  // same as the end of the stream.
  auto zero = merge->next_batch(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), StorageErrorKind::Precondition);
  EXPECT_EQ(zero.error().message(), m::kZeroLimit);
}

TEST(TermDeltaMerge, signed_sum_overflows_at_its_boundaries) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t a, b;
    bool overflows;
  };
  const std::vector<Case> cases = {
      {kMax, 0, false}, {kMax, 1, true},       {kMax - 1, 1, false}, {kMin, 0, false},
      {kMin, -1, true}, {kMin + 1, -1, false}, {kMin, kMax, false},  {kMax, kMax, true},
  };
  for (const auto& c : cases) {
    auto r = add_term_delta("apple", c.a, c.b);
    if (!c.overflows) {
      ASSERT_TRUE(r) << c.a << " + " << c.b;
      // The plain sum is evaluated for the cases that fit, since signed overflow is undefined in
      // C++. The widest of them, kMin + kMax, gives -1.
      EXPECT_EQ(*r, c.a + c.b);
      continue;
    }
    ASSERT_FALSE(r) << c.a << " + " << c.b;
    EXPECT_EQ(r.error().to_string(),
              StorageError::corrupted("<text-delta-dictionaries>",
                                      "signed document frequency for term 'apple' overflows")
                  .to_string());
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
