/*
 * Checks a sorter for records made of a group, a key and a node, which works within a memory
 * budget. Pushes fill a buffer; when the next record would pass the budget, the buffer goes to a
 * scratch file as a sorted run, and runs are merged into higher levels as they pile up. Finishing
 * consumes the sorter and returns a cursor that merges the runs with whatever is still in memory.
 * The main method of checking is to sort the same records with std::stable_sort and compare the
 * whole stream. The last tests feed the cursor hand-made run files to see damage and cancellation
 * reported.
 */
#include "storage/sst/external_pairs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/text_format.h"
#include "sst_test_util.h"
#include "storage/cancel.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::id16;

NodeId node(uint64_t i) { return NodeId(id16(i)); }

// The outer result of next carries an error and the inner optional is empty at the end of the
// stream. An error is recorded as a test failure and ends the loop, so the caller gets the records
// read so far. The error text is read just when the check fails, as gtest evaluates the streamed
// part only then.
std::vector<SortRecord> drain(PairMergeCursor& c) {
  std::vector<SortRecord> out;
  while (true) {
    auto r = c.next();
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    if (!r || !*r) break;
    out.push_back(std::move(**r));
  }
  return out;
}

// An unset variable gives the default of 8 MiB, while an empty one is an error. A leading plus is
// accepted, but a minus or a space is an invalid digit, since the text is not trimmed. 65535
// parses and then fails the separate minimum check.
TEST(ExternalPairSorter, budget_setting_parses_strictly) {
  struct Case {
    std::optional<std::string> value;
    std::optional<uint64_t> budget;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, 8388608, ""},
      {"65536", 65536, ""},
      {"+1048576", 1048576, ""},
      {"65535", std::nullopt, "external pair sort memory must be at least 65536 bytes"},
      {"", std::nullopt,
       "invalid TAVRIN_SIDECAR_SORT_MEMORY_BYTES=: cannot parse integer from empty string"},
      {"+", std::nullopt,
       "invalid TAVRIN_SIDECAR_SORT_MEMORY_BYTES=+: invalid digit found in string"},
      {"-70000", std::nullopt,
       "invalid TAVRIN_SIDECAR_SORT_MEMORY_BYTES=-70000: invalid digit found in string"},
      {" 70000", std::nullopt,
       "invalid TAVRIN_SIDECAR_SORT_MEMORY_BYTES= 70000: invalid digit found in string"},
      {"99999999999999999999", std::nullopt,
       "invalid TAVRIN_SIDECAR_SORT_MEMORY_BYTES=99999999999999999999: number too large to fit in "
       "target type"},
      {"\xff", std::nullopt, "TAVRIN_SIDECAR_SORT_MEMORY_BYTES is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    MapEnv env;
    // Leaving the variable out is what separates the unset case from the empty string.
    if (c.value) env.set(std::string(kEnvSidecarSortMemoryBytes), *c.value);
    auto s = ExternalPairSorter::from_env(env);
    if (c.budget) {
      ASSERT_TRUE(s.has_value()) << c.value.value_or("<unset>");
      EXPECT_EQ(s->budget_bytes(), *c.budget);
    } else {
      ASSERT_FALSE(s.has_value()) << *c.value;
      EXPECT_EQ(s.error().kind(), StorageErrorKind::Precondition);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

// The longest accepted key is 65535 bytes. The limit is enforced by push, before anything reaches
// a run file.
TEST(ExternalPairSorter, key_limit_is_65535_bytes) {
  ExternalPairSorter s(1 << 20);
  EXPECT_TRUE(s.push(0, std::string(65535, 'k'), node(1)).has_value());
  auto r = s.push(0, std::string(65536, 'k'), node(2));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), sort_msg::kKeyTooLong);
}

TEST(ExternalPairSorter, spills_when_the_budget_would_be_passed) {
  ExternalPairSorter s(65536);
  // A record with an empty key counts as 64 bytes, so 1024 of them fill 65536 exactly. Reaching
  // the budget is allowed; it is the next push that writes the run and then enters an empty
  // buffer.
  for (uint64_t i = 0; i < 1024; ++i) ASSERT_TRUE(s.push(0, {}, node(i)).has_value());
  EXPECT_EQ(s.buffered_records(), 1024u);
  EXPECT_TRUE(s.level_sizes().empty());
  ASSERT_TRUE(s.push(0, {}, node(1024)).has_value());
  EXPECT_EQ(s.buffered_records(), 1u);
  EXPECT_EQ(s.level_sizes(), std::vector<size_t>{1});
  // A record larger than the whole budget still enters an empty buffer.
  ExternalPairSorter big(65536);
  ASSERT_TRUE(big.push(0, std::string(65535, 'x'), node(1)).has_value());
  // The first record already exceeds the budget, so this push has to spill it, leaving one record
  // in the buffer.
  ASSERT_TRUE(big.push(0, std::string(65535, 'y'), node(1)).has_value());
  EXPECT_EQ(big.buffered_records(), 1u);
}

TEST(ExternalPairSorter, the_32nd_run_merges_into_the_next_level) {
  ExternalPairSorter s(65536);
  // 31 full buffers become runs and one record stays in memory. The multiplier scatters the node
  // order, so the runs overlap and the merge has to interleave them.
  for (uint64_t i = 0; i < 31 * 1024 + 1; ++i)
    ASSERT_TRUE(s.push(0, {}, node(i * 7919 % 100003)).has_value());
  EXPECT_EQ(s.level_sizes(), std::vector<size_t>{31});
  // The buffered record plus 1023 of these fill the buffer, and the last push spills it as run 32.
  // That empties the first level into a single run on the second and leaves one record in memory.
  for (uint64_t i = 0; i < 1024; ++i) ASSERT_TRUE(s.push(1, {}, node(i)).has_value());
  EXPECT_EQ(s.level_sizes(), (std::vector<size_t>{0, 1}));
  auto cursor = std::move(s).finish();
  ASSERT_TRUE(cursor.has_value());
  auto all = drain(*cursor);
  ASSERT_EQ(all.size(), 32u * 1024 + 1);
  // Neighbours may be equal but must not go down. Together with the count above, this shows that
  // the merge drops nothing.
  for (size_t i = 1; i < all.size(); ++i) ASSERT_LE(compare_sort_records(all[i - 1], all[i]), 0);
}

// Keys of at most four bytes, 500 nodes and three groups make ties and repeats common, so each
// part of the ordering gets to decide. The small budget forces many runs, and the result must
// still match an in-memory sort, repeats included.
TEST(ExternalPairSorter, orders_by_group_then_key_then_node_like_a_sort) {
  std::mt19937_64 rng(11);
  ExternalPairSorter s(65536);
  std::vector<SortRecord> model;
  for (int i = 0; i < 20000; ++i) {
    SortRecord r{std::string(rng() % 4, static_cast<char>('a' + rng() % 3)), node(rng() % 500),
                 static_cast<uint32_t>(rng() % 3)};
    if (rng() % 10 == 0) r.key.push_back('\xff');  // bytes above 0x7f sort last
    ASSERT_TRUE(s.push(r.group, r.key, r.node).has_value());
    model.push_back(r);
  }
  std::stable_sort(model.begin(), model.end(),
                   [](const auto& a, const auto& b) { return compare_sort_records(a, b) < 0; });
  auto cursor = std::move(s).finish();
  ASSERT_TRUE(cursor.has_value());
  EXPECT_EQ(drain(*cursor), model);
}

// Keys that tie on their first eight bytes, hold zero bytes, or are proper
// prefixes of each other, with repeated records: in one run and in many,
// the stream is the stable sort of what was pushed.
TEST(ExternalPairSorter, keys_that_share_long_prefixes_or_hold_zeros_sort_bytewise) {
  // The small budget produces many runs, while 1 GiB keeps every record in one buffer. Both paths
  // have to give the same order.
  for (const uint64_t budget : {uint64_t{65536}, uint64_t{1} << 30}) {
    std::mt19937_64 rng(budget);
    ExternalPairSorter s(budget);
    std::vector<SortRecord> model;
    // Includes bytes that are negative where char is signed, so a signed comparison would put them
    // before 'a' and fail here.
    const char alphabet[] = {'\0', '\x01', 'a', '\xfe', '\xff'};
    for (int i = 0; i < 20000; ++i) {
      // The explicit length keeps the zero byte, making the shared prefix exactly eight bytes;
      // built from the bare literal, the string would stop at seven. Half the keys go without it.
      std::string key = rng() % 2 ? std::string("prefix.\0", 8) : std::string();
      for (uint64_t n = rng() % 6; n > 0; --n) key.push_back(alphabet[rng() % 5]);
      SortRecord r{key, node(rng() % 50), static_cast<uint32_t>(rng() % 2)};
      ASSERT_TRUE(s.push(r.group, r.key, r.node).has_value());
      model.push_back(r);
    }
    std::stable_sort(model.begin(), model.end(),
                     [](const auto& a, const auto& b) { return compare_sort_records(a, b) < 0; });
    auto cursor = std::move(s).finish();
    ASSERT_TRUE(cursor.has_value());
    EXPECT_EQ(drain(*cursor), model) << budget;
  }
}

// Pushes in ascending node order (as the builders do), with keys that tie
// on their first 24 bytes or more, are prefixes of each other or
// repeat whole records, and then an out-of-order tail: in one run, in many
// runs and with the buffer finished from memory, the stream is the stable
// sort of what was pushed.
TEST(ExternalPairSorter, ascending_nodes_and_long_shared_prefixes_sort_bytewise) {
  const std::string stem = "0123456789abcdefghijklmnopq";
  for (const uint64_t budget : {uint64_t{65536}, uint64_t{1} << 30}) {
    std::mt19937_64 rng(budget + 1);
    ExternalPairSorter s(budget);
    std::vector<SortRecord> model;
    for (int i = 0; i < 12000; ++i) {
      // The stem has 27 characters, so a cut of 0 to 27 gives keys that are prefixes of one
      // another, and the longest share more than 24 bytes.
      std::string key = stem.substr(0, rng() % 28);
      // Indexes into the literal to append a zero byte, an 'a' or 0xff.
      for (uint64_t n = rng() % 4; n > 0; --n) key.push_back("\0a\xff"[rng() % 3]);
      // Node ids rise (with repeats) until the last 500 pushes.
      const uint64_t id = i < 11500 ? uint64_t(i / 3) : rng() % 4000;
      SortRecord r{key, node(id), static_cast<uint32_t>(rng() % 2)};
      ASSERT_TRUE(s.push(r.group, r.key, r.node).has_value());
      model.push_back(r);
    }
    std::stable_sort(model.begin(), model.end(),
                     [](const auto& a, const auto& b) { return compare_sort_records(a, b) < 0; });
    auto cursor = std::move(s).finish();
    ASSERT_TRUE(cursor.has_value());
    EXPECT_EQ(drain(*cursor), model) << budget;
  }
}

// A buffer pushed in record order is written without a sort; one record
// out of order (by group, key, key length or node) makes it sort again.
TEST(ExternalPairSorter, pushes_in_record_order_and_one_out_of_place) {
  // Each late record differs from the in-order case in one part of the ordering, so a check for
  // sorted input that overlooked that part would let a misplaced record through.
  struct Case {
    const char* name;
    SortRecord late;  // pushed after 3000 records in order
  };
  // The ordered records end at key k2999 with node 3009 in group 1. Group 0 belongs before them
  // all, k0500 belongs just after its equal key because its node is larger, k is a prefix of every
  // key, and node 1 ties on the last key but comes before 3009.
  const Case cases[] = {
      {"in order", {"k9999", node(9999), 1}},    {"smaller group", {"k9999", node(9999), 0}},
      {"smaller key", {"k0500", node(9999), 1}}, {"shorter key", {"k", node(9999), 1}},
      {"smaller node", {"k2999", node(1), 1}},
  };
  for (const uint64_t budget : {uint64_t{65536}, uint64_t{1} << 30}) {
    for (const Case& c : cases) {
      ExternalPairSorter s(budget);
      std::vector<SortRecord> model;
      for (uint64_t i = 0; i < 3000; ++i) {
        char key[8];
        std::snprintf(key, sizeof key, "k%04u", static_cast<unsigned>(i));
        model.push_back(SortRecord{key, node(i + 10), 1});
      }
      // Pushed last, so the rest of the input is already in order when it arrives.
      model.push_back(c.late);
      for (const SortRecord& r : model) ASSERT_TRUE(s.push(r.group, r.key, r.node).has_value());
      std::stable_sort(model.begin(), model.end(),
                       [](const auto& a, const auto& b) { return compare_sort_records(a, b) < 0; });
      auto cursor = std::move(s).finish();
      ASSERT_TRUE(cursor.has_value());
      EXPECT_EQ(drain(*cursor), model) << c.name << " " << budget;
    }
  }
}

// Records still buffered at finish are merged from memory: a sorter that
// never passed its budget needs no scratch file, and one that did merges
// its runs with the buffer.
TEST(ExternalPairSorter, finish_merges_the_buffer_from_memory) {
  const char* old = std::getenv("TAVRIN_SPOOL_DIR");
  // Copied before the variable is changed, because setenv may invalidate the pointer that getenv
  // returned.
  const std::string saved = old ? old : "";
  ::setenv("TAVRIN_SPOOL_DIR", "/nonexistent/tavrin-spool", 1);
  ExternalPairSorter fits(1 << 20);
  // 100 short records stay far below 1 MiB, so neither these pushes nor finish should need the
  // missing directory. The keys run downward from 'z' to 't', so a sort is still required.
  for (uint64_t i = 0; i < 100; ++i)
    ASSERT_TRUE(fits.push(0, std::string(20, static_cast<char>('z' - i % 7)), node(i)).has_value());
  auto cursor = std::move(fits).finish();
  ExternalPairSorter spills(65536);
  bool spill_failed = false;
  // A control for the check above: push 1025 has to write a run, and its failure shows that the
  // directory really cannot be used. The loop stops at the first failed push.
  for (uint64_t i = 0; i < 2000 && !spill_failed; ++i) spill_failed = !spills.push(0, {}, node(i));
  // Put back before the checks below, since a failed ASSERT leaves the test at once and later
  // tests in the process would inherit the bad directory. An unset variable is removed again, not
  // set to an empty string.
  if (old) {
    ::setenv("TAVRIN_SPOOL_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TAVRIN_SPOOL_DIR");
  }
  EXPECT_TRUE(spill_failed);  // the spool really is unusable
  ASSERT_TRUE(cursor.has_value()) << cursor.error().to_string();
  const auto all = drain(*cursor);
  ASSERT_EQ(all.size(), 100u);
  for (size_t i = 1; i < all.size(); ++i) ASSERT_LT(compare_sort_records(all[i - 1], all[i]), 0);
  // The smallest key letter is 'z' - 6 = 't', and node 6 is the first to get it.
  EXPECT_EQ(all.front(), (SortRecord{std::string(20, 't'), node(6), 0}));

  ExternalPairSorter mixed(65536);
  std::vector<SortRecord> model;
  for (uint64_t i = 0; i < 1500; ++i) {
    SortRecord r{std::to_string(i % 37) + std::string(18, 'k'), node(i), 0};
    ASSERT_TRUE(mixed.push(r.group, r.key, r.node).has_value());
    model.push_back(r);
  }
  // Exactly one run on disk and a non-empty buffer are what this case is about. If the record size
  // or the spill rule changes, these two checks fail before the merge is compared.
  ASSERT_EQ(mixed.level_sizes(), std::vector<size_t>{1});
  ASSERT_GT(mixed.buffered_records(), 0u);
  std::stable_sort(model.begin(), model.end(),
                   [](const auto& a, const auto& b) { return compare_sort_records(a, b) < 0; });
  auto merged = std::move(mixed).finish();
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(drain(*merged), model);
}

// Each distinct label becomes a record with the label as its group and an empty key, so the stream
// lists the nodes label by label. Finishing a sorter that received nothing gives an empty stream,
// not an error.
TEST(ExternalPairSorter, label_postings_and_an_empty_sorter) {
  ExternalPairSorter empty(65536);
  auto none = std::move(empty).finish();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(drain(*none).empty());

  ExternalPairSorter s(65536);
  // A record listing a label twice posts it once: the label index refuses
  // a repeated key.
  const uint32_t labels_b[] = {3, 1, 3, 1};
  const uint32_t labels_a[] = {1};
  ASSERT_TRUE(s.push_label_postings(node(9), labels_b).has_value());
  ASSERT_TRUE(s.push_label_postings(node(2), labels_a).has_value());
  // Four listed labels shrink to two postings for node 9, plus one for node 2, at 64 bytes each.
  EXPECT_EQ(s.buffered_bytes(), 3u * 64);
  auto c = std::move(s).finish();
  auto all = drain(*c);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (SortRecord{"", node(2), 1}));
  EXPECT_EQ(all[1], (SortRecord{"", node(9), 1}));
  EXPECT_EQ(all[2], (SortRecord{"", node(9), 3}));
}

// Wraps raw bytes as a single run. The record count is passed separately so that it can disagree
// with the bytes. The file is rewound because the cursor reads from the current position, which
// appending leaves at the end.
StorageResult<PairMergeCursor> cursor_over(std::vector<uint8_t> run_bytes, uint64_t count) {
  auto f = ScratchFile::create();
  EXPECT_TRUE(f.has_value());
  EXPECT_TRUE(f->append(run_bytes).has_value());
  EXPECT_TRUE(f->rewind().has_value());
  std::vector<SortRun> runs;
  runs.push_back(SortRun{std::move(*f), count});
  return PairMergeCursor::open(std::move(runs));
}

// Produces real run bytes through the sorter's own record writer, so the damage cases start from a
// valid file.
std::vector<uint8_t> run_of(const std::vector<SortRecord>& records) {
  auto f = ScratchFile::create();
  for (const auto& r : records) EXPECT_TRUE(write_scratch_record(*f, r).has_value());
  return testing::read_all(*f);
}

TEST(PairMergeCursor, run_file_corruption_matrix) {
  const std::vector<SortRecord> records = {{"ab", node(1), 0}, {"cd", node(2), 0}};
  const auto good = run_of(records);
  // Each record takes 30 bytes: 28 fixed and a 2-byte key. The edits below depend on this layout,
  // with the key length at offset 4, the checksum at 24 and the key at 28, so offset 58 is the
  // first key byte of the second record.
  ASSERT_EQ(good.size(), 2u * 30);
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    uint64_t count;
    StorageErrorKind kind;
    std::string message;
  };
  // Works on a copy, so each case carries just its own damage.
  auto edit = [&](auto f) {
    auto b = good;
    f(b);
    return b;
  };
  const Case cases[] = {
      {"trailing byte", edit([](auto& b) { b.push_back(0); }), 2, StorageErrorKind::Invariant,
       std::string(sort_msg::kRunTrailing)},
      {"flipped key byte", edit([](auto& b) { b[58] ^= 1; }), 2, StorageErrorKind::Invariant,
       std::string(sort_msg::kRunChecksum)},
      {"wrong checksum", edit([](auto& b) { b[24] ^= 1; }), 2, StorageErrorKind::Invariant,
       std::string(sort_msg::kRunChecksum)},
      {"oversized key length", edit([](auto& b) {
         // Together with the zero byte already at offset 7 this reads as 65536 in little-endian
         // order, one more than the longest key allowed.
         b[4] = 0;
         b[5] = 0;
         b[6] = 1;
       }),
       2, StorageErrorKind::Invariant, std::string(sort_msg::kRunKeyTooLong)},
      {"truncated record", std::vector<uint8_t>(good.begin(), good.end() - 1), 2,
       StorageErrorKind::Io, ""},
      {"missing record", good, 3, StorageErrorKind::Io, ""},
  };
  // Damage may show when the run is opened or only while reading, so the first error from either
  // step is taken. A stream that ends cleanly leaves the outcome a success, which fails the case.
  for (const auto& c : cases) {
    auto cursor = cursor_over(c.bytes, c.count);
    StorageResult<void> outcome;
    if (!cursor) {
      outcome = std::unexpected(cursor.error());
    } else {
      while (true) {
        auto r = cursor->next();
        if (!r) {
          outcome = std::unexpected(r.error());
          break;
        }
        if (!*r) break;
      }
    }
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome.error().kind(), c.kind) << c.name;
    // The two short-read cases leave the message empty and are checked by kind alone.
    if (!c.message.empty()) {
      EXPECT_EQ(outcome.error().message(), c.message) << c.name;
    }
  }
}

TEST(PairMergeCursor, stops_for_a_cancelled_query) {
  auto cursor = cursor_over(run_of({{"a", node(1), 0}}), 1);
  ASSERT_TRUE(cursor.has_value());
  QueryContext ctx;
  // The deadline has already passed when next is called, so a valid run with one record still
  // gives a timeout. The context is installed after the cursor is opened, which puts the check in
  // next itself.
  ctx.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  QueryContextScope scope(ctx);
  auto r = cursor->next();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Timeout);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
