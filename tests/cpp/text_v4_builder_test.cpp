/*
 * Drives the external text builder through its life cycle of create, pushes in ascending NodeId
 * order and finish, and checks what it refuses as well as what it writes. Refusals are compared by
 * their full message in most cases, so a reworded error fails here. Tests that need the stored
 * form reopen the finished object with the segment reader, and some then walk its dictionary.
 * Builds at exact limits sit next to builds one step past them, which pins where blocks, encodings
 * and caps change over. The last test measures the process's own resident memory while a build
 * spills.
 */
#include "storage/sst/text/v4_external/text_v4_builder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>

#include "core/binary.h"
#include "search_delta_test_util.h"
#include "storage/sst/search_delta/suppression_fingerprint.h"
#include "storage/sst/text/v4/reader.h"
#include "support/resident_memory.h"
#include "text_v4_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

// Serves the finished object from memory and opens it with the generation and binding data it was
// built with. A failed open is recorded as a test failure and gives nullptr, so callers assert on
// the pointer before using it.
std::shared_ptr<TextV4Segment> open_built(const BuiltTextV4& b) {
  auto src = std::make_shared<FaultRangeSource>(b.object);
  auto seg = open_text_v4_segment(src, b.object.size(), text_generation(), b.segment.segment);
  EXPECT_TRUE(seg.has_value()) << (seg ? "" : seg.error().to_string());
  return seg ? *seg : nullptr;
}

// Loads the dictionary blocks in footer order and joins their entries, so the result keeps the
// order in which terms are stored. A block that fails to load is recorded as a failure and left
// out, which lets the remaining blocks still be read.
std::vector<TextV4TermEntry> all_terms(const TextV4Segment& seg) {
  std::vector<TextV4TermEntry> out;
  for (uint64_t i = 0; i < seg.footer().dictionary.size(); ++i) {
    auto block = load_text_v4_dictionary_block(seg, i);
    EXPECT_TRUE(block.has_value()) << (block ? "" : block.error().to_string());
    if (block) out.insert(out.end(), (*block)->begin(), (*block)->end());
  }
  return out;
}

TEST(TextV4Builder, configuration_and_construction_refusals) {
  struct Row {
    const char* name;
    // Edits the arguments of create in place after they have been set to valid values, so a row
    // names only what it breaks.
    std::function<void(SearchLsmState&, TextV4SegmentBinding&, TextV4BuildConfig&, bool&,
                       std::optional<ReconciledStatistics>&)>
        change;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"budget", [](auto&, auto&, auto& c, auto&, auto&) { c.memory_budget = 262'143; },
       "text v4 external memory budget 262143 is below minimum 262144"},
      {"cardinality", [](auto&, auto&, auto& c, auto&, auto&) { c.posting_block_cardinality = 0; },
       "text v4 external cardinality limits must be positive"},
      {"reconciled base",
       [](auto&, auto&, auto&, auto& delta, auto& r) {
         // An engaged optional is enough for the refusal, even with default statistics: what
         // matters is that it comes together with delta set to false.
         delta = false;
         r = ReconciledStatistics{};
       },
       "text v4 reconciled statistics are valid only for DeltaRun output"},
      {"vector generation",
       [](auto& g, auto&, auto&, auto&, auto&) { g.kind = SearchIndexKind::Vector; },
       "text v4 build context disagrees with text generation"},
      {"nil segment", [](auto&, auto& b, auto&, auto&, auto&) { b.segment_id = Uuid(); },
       "text v4 build context disagrees with text generation"},
      {"no event range", [](auto&, auto& b, auto&, auto&, auto&) { b.event_ranges.clear(); },
       "search delta event ranges are empty, invalid, or overlapping"},
      {"overlapping ranges",
       [](auto&, auto& b, auto&, auto&, auto&) {
         // The second range starts at 4, before the first one ends at 5, so they overlap whether
         // or not the end is inclusive.
         b.event_ranges = {{0, 5}, {4, 8}};
       },
       "search delta event ranges are empty, invalid, or overlapping"},
      {"empty filter name",
       [](auto&, auto& b, auto&, auto&, auto&) {
         b.complete_filter_properties = {"a", ""};
       },
       "text v4 complete filter property is empty"},
  };
  // Arguments are made afresh for each row; a change left over from an earlier row could otherwise
  // trigger the wrong refusal.
  for (const auto& row : rows) {
    auto g = text_generation();
    auto b = text_binding();
    auto c = text_config();
    bool delta = true;
    std::optional<ReconciledStatistics> r;
    row.change(g, b, c, delta, r);
    EXPECT_EQ(fault_of(TextV4ExternalBuilder::create(g, b, c, delta, r)), row.message) << row.name;
  }
  auto ok = TextV4ExternalBuilder::create(text_generation(), text_binding(), text_config(262'144),
                                          true, std::nullopt);
  ASSERT_TRUE(ok);
  // 262,144 is the smallest budget create accepts, since the first row is refused with one byte
  // less. The per-record share is an eighth of it: 262,144 / 8 = 32,768.
  EXPECT_EQ(ok->per_record_budget(), 32'768u);
}

// Every push refusal, and the poisoning that follows it.
TEST(TextV4Builder, push_refusals_poison_the_builder) {
  struct Row {
    const char* name;
    // Negated when passed to create, which takes a delta flag instead.
    bool base;
    std::vector<TextV4Mutation> pushes;  // the last one fails
    std::string message;
  };
  TextV4Mutation zero_lsn = insert_doc(1, "a");
  zero_lsn.lsn = 0;
  TextV4Mutation with_before = insert_doc(1, "a");
  with_before.before = text_doc("b");
  // Equal text before and after makes this push succeed without recording a change. Its NodeId
  // still counts for the ordering rule, so a second push for node 3 is refused as not strictly
  // ascending.
  TextV4Mutation noop = insert_doc(3, "same");
  noop.before = text_doc("same");
  const std::vector<Row> rows = {
      {"lsn zero", false, {zero_lsn}, "text v4 external mutation uses reserved LSN zero"},
      {"equal NodeId after a no-op",
       false,
       {noop, insert_doc(3, "x")},
       "text v4 external builder requires strictly ascending NodeIds"},
      {"descending",
       false,
       {insert_doc(5, "x"), insert_doc(4, "y")},
       "text v4 external builder requires strictly ascending NodeIds"},
      {"base with before",
       true,
       {with_before},
       "text v4 base requires no before-image and one live after-image"},
      {"workspace",
       false,
       {insert_doc(1, std::string(8193, 'a'))},
       "one text v4 mutation can require more than the 524288-byte per-record workspace"},
      {"unadvertised filter",
       false,
       {insert_doc(1, "a", {{"color", FilterValue::of_i64(1)}})},
       "text v4 payload contains an unadvertised native-filter property"},
  };
  for (const auto& row : rows) {
    // Only "size" is advertised as a filter property, which is what makes the "color" payload a
    // refusal. The 1 MiB budget sets the 524,288-byte workspace named in the workspace row.
    auto b = TextV4ExternalBuilder::create(text_generation(), text_binding({"size"}),
                                           text_config(1 << 20), !row.base, std::nullopt);
    ASSERT_TRUE(b);
    // Runs the pushes that have to succeed and leaves the last for the check below. With a single
    // push the loop body does not run.
    for (size_t i = 0; i + 1 < row.pushes.size(); ++i) ASSERT_TRUE(b->push(row.pushes[i]));
    EXPECT_EQ(fault_of(b->push(row.pushes.back())), row.message) << row.name;
    EXPECT_TRUE(b->poisoned()) << row.name;
    // Node 100 lies above the NodeIds used in the rows, so this push would satisfy the ordering
    // rule and its refusal comes from the poisoned state alone.
    EXPECT_EQ(fault_of(b->push(insert_doc(100, "z"))),
              "text v4 external builder is poisoned by an earlier push failure");
    // finish is called on an rvalue and consumes the builder, so it has to be the last check of
    // the row.
    EXPECT_EQ(fault_of(std::move(*b).finish()),
              "cannot finish a poisoned text v4 external builder");
  }
  // 8,192 bytes fit the 1 MiB budget's workspace exactly.
  auto b = TextV4ExternalBuilder::create(text_generation(), text_binding(), text_config(1 << 20),
                                         true, std::nullopt);
  ASSERT_TRUE(b);
  // Together with the refused 8,193-byte token in the rows above, this pins both sides of the
  // limit: 524,288 / 8,192 = 64 bytes of workspace for each byte of text.
  EXPECT_TRUE(b->push(insert_doc(1, std::string(8192, 'a'))));
}

// Mutations are compared by tokens, not raw text, so a change of case, punctuation or spacing
// counts as no change. Both pushes succeed and leave the mutation count at zero.
TEST(TextV4Builder, unchanged_and_empty_mutations_write_nothing) {
  auto b = TextV4ExternalBuilder::create(text_generation(), text_binding(), text_config(), true,
                                         std::nullopt);
  ASSERT_TRUE(b);
  TextV4Mutation same = insert_doc(1, "Hello world");
  same.before = text_doc("hello,  WORLD");  // the same tokens
  ASSERT_TRUE(b->push(same));
  // Neither a before-image nor an after-image: the push is valid, but there is nothing to add or
  // to suppress.
  TextV4Mutation none;
  none.node_id = text_node(2);
  none.lsn = 3;
  ASSERT_TRUE(b->push(none));
  EXPECT_EQ(b->mutation_count(), 0u);
  auto done = std::move(*b).finish();
  ASSERT_TRUE(done);
  // Two layers are checked: the outer result says that finish succeeded, the inner optional is
  // empty because no segment was written. Callers have to test both.
  EXPECT_FALSE(done->has_value());
}

// Each mutation has only a before-image, so the build removes three documents and stores none. The
// removals must survive as negative statistics, while the document table, filter rows and postings
// stay empty.
TEST(TextV4Builder, delta_of_suppressions_keeps_negative_df_without_blocks) {
  std::vector<TextV4Mutation> ms;
  for (uint64_t i = 0; i < 3; ++i) {
    TextV4Mutation m;
    // Three tokens but two distinct terms. The repeated "gone" tells a count per document from a
    // count per occurrence.
    m.before = text_doc("gone gone away", {{"size", FilterValue::of_i64(int64_t(i))}});
    m.node_id = text_node(i);
    m.lsn = 7 + i;
    ms.push_back(m);
  }
  auto built = build_text_v4(ms, text_config(), {"size"});
  ASSERT_TRUE(built);
  const TextV4Footer& f = built->segment.footer;
  EXPECT_EQ(f.document_table.count, 0u);
  EXPECT_EQ(f.document_table.length, 0u);
  EXPECT_EQ(f.document_count, -3);
  // Length counts occurrences, unlike df: three documents of three tokens each give -9.
  EXPECT_EQ(f.total_length, -9);
  // The advertised property keeps its footer entry with no rows and no values, because filter
  // values of a before-image are not indexed.
  ASSERT_EQ(f.filters.size(), 1u);
  EXPECT_EQ(f.filters[0].row_count, 0u);
  EXPECT_TRUE(f.filters[0].values.empty());
  EXPECT_EQ(built->segment.segment.suppress_count, 3u);
  auto seg = open_built(*built);
  ASSERT_TRUE(seg);
  const auto terms = all_terms(*seg);
  ASSERT_EQ(terms.size(), 2u);
  EXPECT_EQ(terms[0].term, "away");
  EXPECT_EQ(terms[0].df_delta, -3);
  EXPECT_EQ(terms[1].term, "gone");
  EXPECT_EQ(terms[1].df_delta, -3);  // once per document, not per occurrence
  EXPECT_EQ(terms[1].posting_count, 0u);
  EXPECT_TRUE(terms[1].blocks.empty());
  // The postings region is empty: its digest is that of the domain alone.
  EXPECT_EQ(f.postings_region.length, 0u);
  EXPECT_EQ(f.postings_region.digest, xxh3_nonzero(ByteView(kTextV4PostingsRegionDomain)));
}

TEST(TextV4Builder, posting_blocks_close_at_the_cardinality) {
  // One term in n documents gives n postings, and the limit in the test configuration is 256 per
  // block. 256 postings fill one block exactly and must not leave an empty second one; 257 give
  // blocks of 256 and 1.
  for (const uint64_t n : {256u, 257u}) {
    std::vector<TextV4Mutation> ms;
    for (uint64_t i = 0; i < n; ++i) ms.push_back(insert_doc(i, "word"));
    auto built = build_text_v4(ms);
    ASSERT_TRUE(built);
    auto seg = open_built(*built);
    ASSERT_TRUE(seg);
    const auto terms = all_terms(*seg);
    ASSERT_EQ(terms.size(), 1u);
    EXPECT_EQ(terms[0].posting_count, n);
    EXPECT_EQ(terms[0].df_delta, int64_t(n));
    ASSERT_EQ(terms[0].blocks.size(), n == 256 ? 1u : 2u);
    EXPECT_EQ(terms[0].blocks.back().posting_count, n == 256 ? 256u : 1u);
    // The region's count is the number of posting blocks, not of postings. With a single term it
    // equals that term's block count.
    EXPECT_EQ(built->segment.footer.postings_region.count, terms[0].blocks.size());
  }
}

TEST(TextV4Builder, dictionary_blocks_hold_128_terms) {
  for (const uint64_t n : {128u, 129u}) {
    std::vector<TextV4Mutation> ms;
    // Starting at 1000 keeps the numbers four digits wide, so each document adds one new term and
    // the terms sort in the order of i. 129 documents thus put exactly one term into a second
    // block.
    for (uint64_t i = 0; i < n; ++i) ms.push_back(insert_doc(i, "t" + std::to_string(1000 + i)));
    auto built = build_text_v4(ms);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->segment.dictionary_blocks, n == 128 ? 1u : 2u);
  }
}

// The sparse form turns dense at the byte where its varints reach the
// bitmap (10,000 documents: 1,256 bytes).
TEST(TextV4Builder, filter_postings_turn_dense_at_the_bitmap_size) {
  // The bitmap has one bit per document, rounded up to whole 64-bit words: 10,000 / 64 = 156.25,
  // so 157 words of 8 bytes, or 1,256 bytes.
  const uint64_t n = 10'000;
  for (const uint64_t members : {1u, 1255u, 1256u, 10'000u}) {
    std::vector<TextV4Mutation> ms;
    for (uint64_t i = 0; i < n; ++i) {
      std::map<std::string, FilterValue> f;
      // Documents past the member count are still pushed, without the tag. The document count, and
      // with it the bitmap size, stays the same while only the cardinality varies.
      if (i < members) f.emplace("tag", FilterValue::of_str("x"));
      ms.push_back(insert_doc(i, "w", f));
    }
    auto built = build_text_v4(ms, text_config(), {"tag"});
    ASSERT_TRUE(built);
    const auto& values = built->segment.footer.filters.at(0).values;
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].cardinality, members);
    // Members are the consecutive documents from 0, so each takes a single varint byte and the
    // sparse size equals the member count. 1,255 members need 1,255 bytes and stay sparse; at
    // 1,256 both forms are the same size and the tie goes to dense.
    const bool dense = members >= 1256;
    EXPECT_EQ(values[0].encoding,
              dense ? FilterPostingEncoding::Dense : FilterPostingEncoding::Sparse)
        << members;
    EXPECT_EQ(values[0].block.raw_len, dense ? 1256u : members) << members;
    auto seg = open_built(*built);
    ASSERT_TRUE(seg);
  }
}

TEST(TextV4Builder, distinct_filter_values_are_capped) {
  // Each document carries its own integer, so the number of documents is also the number of
  // distinct values: 4,096 is the last count accepted.
  for (const uint64_t values : {4096u, 4097u}) {
    std::vector<TextV4Mutation> ms;
    for (uint64_t i = 0; i < values; ++i) {
      ms.push_back(insert_doc(i, "w", {{"size", FilterValue::of_i64(int64_t(i))}}));
    }
    auto b = TextV4ExternalBuilder::create(text_generation(), text_binding({"size"}),
                                           text_config(8 << 20), true, std::nullopt);
    ASSERT_TRUE(b);
    // Pushes succeed even for the 4,097th value. The cap is enforced in finish, so a caller learns
    // of it only after feeding the whole input.
    for (const auto& m : ms) ASSERT_TRUE(b->push(m));
    auto done = std::move(*b).finish();
    if (values == 4096) {
      ASSERT_TRUE(done) << done.error().to_string();
    } else {
      EXPECT_EQ(fault_of(done),
                "text v4 filter property size exceeds explicit distinct-value cap 4096");
    }
  }
}

// A budget that spills every few documents and one that never spills give
// the same bytes, while the per-record budget does not bind.
TEST(TextV4Builder, spilling_does_not_change_the_object) {
  // A fixed seed makes the input repeatable. Both builds also receive the same mutation vector, so
  // a difference in the objects can only come from the budget.
  std::mt19937_64 rng(42);
  const std::vector<std::string> words = {"alpha", "beta",  "gamma", "delta", "eps",    "zeta",
                                          "eta",   "theta", "iota",  "kappa", "lambda", "mu"};
  std::vector<TextV4Mutation> ms;
  for (uint64_t i = 0; i < 3000; ++i) {
    std::string text;
    for (int w = 0; w < 20; ++w) text += words[rng() % words.size()] + " ";
    TextV4Mutation m =
        insert_doc(i, text, {{"tag", FilterValue::of_i64(int64_t(rng() % 5))}}, 1 + i);
    // The two conditions mix the kinds of mutation. For i = 3 the document is replaced; for i = 5
    // neither image is left, so nothing is written; for i = 38 both conditions hold and the
    // document is deleted.
    if (i % 7 == 3) m.before = text_doc("old " + words[i % words.size()]);
    if (i % 11 == 5) m.after.reset();
    ms.push_back(m);
  }
  auto small = build_text_v4(ms, text_config(262'144), {"tag"});
  auto large = build_text_v4(ms, text_config(64 << 20), {"tag"});
  ASSERT_TRUE(small && large);
  // Guards the comparison below: if the small budget stopped spilling, equal objects would prove
  // nothing about merging.
  EXPECT_GT(small->segment.stats.runs_spilled, 10u);
  EXPECT_EQ(large->segment.stats.runs_spilled, 1u);  // the final spill only
  EXPECT_EQ(large->segment.stats.merges, 0u);
  // The builder's own memory accounting must stay within the configured budget even at its
  // minimum.
  EXPECT_LE(small->segment.stats.logical_high_water, 262'144u);
  EXPECT_EQ(small->object, large->object);
  EXPECT_TRUE(open_built(*small));
}

// The footer is bounded by the per-record budget (32,768 bytes here): 3,000
// event ranges alone need 48,000 bytes of it.
TEST(TextV4Builder, footer_above_the_per_record_budget_is_refused) {
  auto binding = text_binding();
  binding.event_ranges.clear();
  // The ranges {0, 1}, {2, 3}, {4, 5} and so on are ascending and disjoint, so create accepts
  // them. The size is refused only in finish, after a successful push.
  for (uint64_t i = 0; i < 3000; ++i) binding.event_ranges.push_back({2 * i, 2 * i + 1});
  auto b = TextV4ExternalBuilder::create(text_generation(), binding, text_config(262'144), true,
                                         std::nullopt);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->push(insert_doc(0, "x")));
  auto done = std::move(*b).finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), StorageErrorKind::Precondition);
  // Only the start and end of the message are compared, so the exact footer size in between may
  // change without breaking the test.
  EXPECT_TRUE(done.error().message().starts_with("text v4 footer requires "))
      << done.error().message();
  EXPECT_TRUE(done.error().message().ends_with(" bytes, above the configured footer workspace"));
}

// Reconciled builds take winners and explicit term statistics instead of before-images. The
// builder cannot derive the removals itself, so finish checks the supplied figures against bounds
// that follow from the winners.
TEST(TextV4Builder, delta_run_checks_its_statistics) {
  const auto live = [](uint64_t i, std::string text) {
    ReconciledWinner w;
    w.node_id = text_node(i);
    w.lsn = 9;
    w.operation = SearchVersionOperation::live(i);
    w.document = text_doc(std::move(text));
    // Computed from the same document by the function the builder's check must agree with. The
    // result is dereferenced unchecked, so the text passed in has to be valid.
    w.payload_fingerprint = *validate_text_v4_push(*w.document);
    return w;
  };
  // A suppress winner carries no document, and its fingerprint must be the one canonical constant.
  const auto suppress = [](uint64_t i) {
    ReconciledWinner w;
    w.node_id = text_node(i);
    w.lsn = 9;
    w.operation = SearchVersionOperation::suppress();
    w.payload_fingerprint = kCanonicalSuppressionFingerprint;
    return w;
  };
  // With 1 live and 2 suppress winners, the document delta lies between -2, where both
  // suppressions remove a document, and 1, where the live one is new. For term "a", found in 1
  // live document among 3 winners, df may go down to 1 - 3 = -2, so -3 is refused. The length
  // delta cannot exceed the 2 live tokens.
  struct Row {
    const char* name;
    ReconciledStatistics stats;
    std::vector<std::pair<std::string, int64_t>> terms;
    std::string message;  // "" for success
  };
  // Winners: one live "a b" (length 2), two suppressions.
  const std::vector<Row> rows = {
      {"feasible", {-2, 2}, {{"a", 1}, {"b", 0}}, ""},
      {"document delta below -S",
       {-3, 0},
       {{"a", 1}, {"b", 1}},
       "text v4 reconciled document delta -3 leaves feasible [-2, 1] bounds for 1 live and 2 "
       "suppress winners"},
      {"total length above live",
       {0, 3},
       {{"a", 1}, {"b", 1}},
       "text v4 reconciled total-length delta 3 exceeds final live length 2"},
      {"no explicit df",
       {0, 0},
       {{"a", 1}},
       "text v4 reconciled postings for term b have no authenticated df"},
      {"df below L - M",
       {0, 0},
       {{"a", -3}, {"b", 1}},
       "text v4 reconciled df -3 for term a leaves feasible [-2, 1] bounds"},
  };
  for (const auto& row : rows) {
    auto b = TextV4ExternalBuilder::create(text_generation(), text_binding(), text_config(), true,
                                           row.stats);
    ASSERT_TRUE(b);
    EXPECT_EQ(fault_of(b->push(insert_doc(0, "x"))),
              "text v4 reconciled DeltaRun requires push_reconciled");
    // Refused pushes can leave a builder poisoned, so the real sequence starts on a new one.
    b = TextV4ExternalBuilder::create(text_generation(), text_binding(), text_config(), true,
                                      row.stats);
    ASSERT_TRUE(b->push_reconciled(live(1, "a b")));
    ASSERT_TRUE(b->push_reconciled(suppress(2)));
    ASSERT_TRUE(b->push_reconciled(suppress(3)));
    // Term deltas follow the winners in ascending term order. Even an infeasible df is accepted at
    // this point, because the bounds are checked in finish.
    for (const auto& [t, df] : row.terms) ASSERT_TRUE(b->push_term_delta(t, df));
    auto done = std::move(*b).finish();
    if (row.message.empty()) {
      ASSERT_TRUE(done) << done.error().to_string();
      ASSERT_TRUE(done->has_value());
      EXPECT_EQ((*done)->footer.document_count, -2);
    } else {
      EXPECT_EQ(fault_of(done), row.message) << row.name;
    }
  }
  // Winner consistency.
  auto b = TextV4ExternalBuilder::create(text_generation(), text_binding(), text_config(), true,
                                         ReconciledStatistics{});
  ASSERT_TRUE(b);
  auto bad = live(1, "a");
  // Flipping one bit guarantees a fingerprint that differs from the valid one while the document
  // stays the same.
  bad.payload_fingerprint ^= 1;
  EXPECT_EQ(fault_of(b->push_reconciled(bad)),
            "text v4 reconciled live payload fingerprint disagrees with its winner");
  b = TextV4ExternalBuilder::create(text_generation(), text_binding(), text_config(), true,
                                    ReconciledStatistics{});
  auto odd = suppress(1);
  odd.payload_fingerprint = 5;
  EXPECT_EQ(fault_of(b->push_reconciled(odd)),
            "text v4 reconciled suppress fingerprint is not canonical");
  b = TextV4ExternalBuilder::create(text_generation(), text_binding(), text_config(), true,
                                    ReconciledStatistics{});
  // The descending pair "b", "a" breaks the order rule on the second call. No winner is needed for
  // this check.
  ASSERT_TRUE(b->push_term_delta("b", 1));
  EXPECT_EQ(fault_of(b->push_term_delta("a", 1)),
            "text v4 reconciled term statistics must be strictly increasing");
}

TEST(TextV4Builder, documents_payloads_and_push_digest) {
  const std::vector<std::string> props = {"title", "body"};
  const std::vector<std::string> filters = {"size"};
  ValueMap v;
  v.emplace("body", Value::str("second"));
  v.emplace("title", Value::str("First"));
  v.emplace("size", Value::i64(3));
  auto doc = text_document_from_properties(props, filters, true, v);
  ASSERT_TRUE(doc);
  // Text follows the order of the property list, not the order of insertion into the map: title
  // comes first, then body, joined by one space.
  EXPECT_EQ(doc->text, "First second");
  EXPECT_EQ(doc->filters.at("size"), FilterValue::of_i64(3));
  EXPECT_FALSE(text_document_from_properties(props, filters, false, v));
  // The only listed property present holds an integer, which gives no text, so no document is made
  // even though the flag is true.
  ValueMap no_text;
  no_text.emplace("title", Value::i64(1));
  EXPECT_FALSE(text_document_from_properties(props, filters, true, no_text));

  // The fingerprint covers tokens and filters.
  auto a = validate_text_v4_push(text_doc("x y"));
  auto b = validate_text_v4_push(text_doc("x  Y"));
  auto c = validate_text_v4_push(text_doc("x y", {{"size", FilterValue::of_i64(1)}}));
  ASSERT_TRUE(a && b && c);
  // Case and extra spaces vanish in tokenizing, so the first two fingerprints agree; the added
  // filter alone changes the third.
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  EXPECT_EQ(fault_of(validate_text_v4_push(text_doc("x", {{"", FilterValue::of_i64(1)}}))),
            "native-filter property name is empty");

  // Spells out the byte layout of one record by hand: 16 bytes of NodeId, the LSN as 8
  // little-endian bytes, a 0 byte for the absent fingerprint, then a 1 byte and 8 little-endian
  // bytes for the present one, 34 in all. Any change of order, width or marker alters the digest.
  Xxh3Hasher state;
  hash_text_v4_push_record(state, text_node(4), 77, std::nullopt, 0x1122);
  std::string expected(reinterpret_cast<const char*>(text_node(4).bytes().data()), 16);
  uint8_t n[8];
  store_le<uint64_t>(n, 77);
  expected.append(reinterpret_cast<char*>(n), 8);
  expected.push_back(0);
  expected.push_back(1);
  store_le<uint64_t>(n, 0x1122);
  expected.append(reinterpret_cast<char*>(n), 8);
  EXPECT_EQ(state.digest(), xxh3_64(ByteView(expected)));
}

// Peak resident set in KiB from the VmHWM line. Skipping the 6 characters of the label leaves
// padding, which stoull passes over, and it stops at the unit. Returns 0 when the line cannot be
// found.
uint64_t rss_peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// Current resident set in KiB, read from VmRSS in the same way, also with 0 when the line is
// absent.
uint64_t rss_now_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// Physical memory: the resident set grows by at most the budget plus a
// fixed slack while a build spills and merges many runs.
TEST(TextV4Builder, resident_memory_stays_within_the_budget) {
  constexpr uint64_t kBudget = 16 << 20;
  // In KiB, unlike the budget, which is in bytes: 8 << 10 is 8 MiB, so the growth allowed in total
  // is 16,384 + 8,192 = 24,576 KiB.
  constexpr uint64_t kSlackKib = 8 << 10;
  if (kSanitizedHeap) GTEST_SKIP() << "a sanitizer's allocator keeps its own pages";
  std::mt19937_64 rng(7);
  const uint64_t before = rss_now_kib();
  {
    // The inner scope closes the stream, which flushes the write to the kernel before the peak is
    // read below.
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // resets the peak to the current resident set
  }
  // If the reset had no effect, the peak still reflects earlier tests in this process and would be
  // blamed on the build. Up to 1 MiB of difference is tolerated.
  if (rss_peak_kib() > before + 1024) GTEST_SKIP() << "the peak resident set cannot be reset here";
  auto b = TextV4ExternalBuilder::create(text_generation(), text_binding({"tag"}),
                                         text_config(kBudget), true, std::nullopt);
  ASSERT_TRUE(b);
  // Documents made on the fly, so the input holds no memory.
  std::string text;
  for (uint64_t i = 0; i < 6'000; ++i) {
    text.clear();
    for (int w = 0; w < 100; ++w) text += "w" + std::to_string(rng() % 50'000) + " ";
    TextV4Mutation m;
    m.after = text_doc(text, {{"tag", FilterValue::of_i64(int64_t(i % 100))}});
    m.node_id = text_node(i);
    m.lsn = 1 + i;
    ASSERT_TRUE(b->push(m));
  }
  auto done = std::move(*b).finish();
  ASSERT_TRUE(done && *done) << (done ? "" : done.error().to_string());
  const uint64_t peak = rss_peak_kib();
  // The values are unsigned, so a peak below the starting figure has to be clamped to 0 instead of
  // wrapping round.
  const uint64_t growth = peak > before ? peak - before : 0;
  RecordProperty("rss_growth_kib", std::to_string(growth));
  RecordProperty("logical_high_water", std::to_string((*done)->stats.logical_high_water));
  std::cout << "rss growth " << growth << " KiB, logical peak " << (*done)->stats.logical_high_water
            << " B, runs " << (*done)->stats.runs_spilled << "\n";
  // Makes sure that the build really spilled several runs; input that fitted in memory would not
  // exercise the bound.
  EXPECT_GT((*done)->stats.runs_spilled, 4u);
  EXPECT_LE(growth, kBudget / 1024 + kSlackKib);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
