/*
 * Checks the sorted run files of an external sort, from the order of single records up to the
 * buffer that spills and merges them. Records pushed into the buffer are sorted and written as
 * runs, runs are merged pairwise by level, and finish returns the one run that is left. A reader
 * then streams that run back and checks its structure, length, checksum and record size on the
 * way. The comparison function is the shared rule: spill, merge and the expected results here all
 * depend on it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "core/binary.h"
#include "core/crc32.h"
#include "run_file_test_util.h"
#include "storage/sst/text/v4_external/sort_run.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using Records = std::vector<TextV4SortRecord>;
using K = TextV4RecordKind;
// 1 MiB per record, far above the small records here, so the size bound stays out of the way
// unless a test passes its own limit.
constexpr uint64_t kLimit = 1 << 20;

// Takes the fields in the order that is handy for tests, which differs from the struct's: delta,
// position, document length and value follow the kind there. The value holds the ordinal, the
// sequence or the count, depending on the kind.
TextV4SortRecord rec(std::string term, K kind, uint64_t value, uint32_t position = 0,
                     uint32_t length = 0, int8_t delta = 0) {
  return TextV4SortRecord{std::move(term), kind, delta, position, length, value};
}
TextV4SortRecord occ(std::string term, uint64_t ordinal, uint32_t position, uint32_t length) {
  return rec(std::move(term), K::Occurrence, ordinal, position, length);
}
TextV4SortRecord df(std::string term, uint64_t seq, int8_t delta) {
  return rec(std::move(term), K::DfEvent, seq, 0, 0, delta);
}

using run_file_test::bytes_of;
using run_file_test::kDir;
using run_file_test::run_of;

// Writes the records in the order given and does not sort them, which lets a test make a run that
// is out of order.
SpoolRun write_run(const Records& records) {
  return run_file_test::write_run<RunWriter<TextV4RunCodec>>(records);
}

// Every record, then the message that ends the read ("" for a clean end).
std::pair<Records, std::string> read_all(SpoolRun run, uint64_t limit = kLimit) {
  // Records read before an error are kept next to the message, and a failed open gives no records.
  // The run is moved in, so a caller that needs its bytes must take them first.
  Records out;
  auto r = open_text_v4_run(std::move(run), limit);
  if (!r) return {out, r.error().message()};
  for (;;) {
    auto next = r->next();
    if (!next) return {out, next.error().message()};
    if (!*next) return {out, ""};
    out.push_back(**next);
  }
}

TEST(TextV4Run, record_order) {
  // Each row: a sorts strictly before b.
  const std::vector<std::pair<TextV4SortRecord, TextV4SortRecord>> rows = {
      {occ("ab", 9, 0, 1), occ("abc", 0, 0, 1)},           // a prefix first
      {rec("\0filter:00", K::Filter, 7), df("a", 0, -1)},  // filters before terms
      {rec("t", K::Filter, 3), df("t", 0, -1)},            // kind order
      {df("t", 9, 1), rec("t", K::ExplicitDf, 0)},         // df event < explicit df
      {rec("t", K::ExplicitDf, 5), occ("t", 0, 0, 1)},     // explicit df < occurrence
      {df("t", 4, 1), df("t", 5, -1)},                     // by sequence
      {df("t", 4, -1), df("t", 4, 1)},                     // then -1 before +1
      {rec("t", K::ExplicitDf, uint64_t(-3)), rec("t", K::ExplicitDf, 2)},  // signed value
      {occ("t", 1, 5, 9), occ("t", 2, 0, 9)},                               // by ordinal
      {occ("t", 1, 2, 9), occ("t", 1, 3, 9)},                               // then position
      {occ("t", 1, 2, 8), occ("t", 1, 2, 9)},                               // then document length
  };
  // Both directions are checked, as a comparison that is wrong in just one of them would still
  // break a sort or a merge.
  for (const auto& [a, b] : rows) {
    EXPECT_LT(compare_text_v4_records(a, b), 0) << a.term << " / " << b.term;
    EXPECT_GT(compare_text_v4_records(b, a), 0) << a.term << " / " << b.term;
  }
}

// One record or more of each kind, already in record order, with a non-ASCII term and a negative
// explicit count to show that both survive the round trip.
const Records kRecords = {rec("\0filter:0a", K::Filter, 3), df("caf\u00e9", 0, -1),
                          df("caf\u00e9", 0, 1), rec("x", K::ExplicitDf, uint64_t(-2)),
                          occ("x", 4, 1, 3)};

TEST(TextV4Run, round_trip_and_header) {
  auto run = write_run(kRecords);
  auto bytes = bytes_of(run);
  // Each record takes a u32 term length, the term's bytes and a fixed tail of 18 bytes. The size
  // counts bytes and not characters, so the accented letter counts as two. The header before the
  // body is 28 bytes: magic, record count, body length and CRC of the body.
  uint64_t body = 0;
  for (const auto& r : kRecords) body += 4 + r.term.size() + 18;
  ASSERT_EQ(bytes.size(), 28 + body);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "TFT4RUN1");
  EXPECT_EQ(load_le<uint64_t>(bytes.data() + 8), kRecords.size());
  EXPECT_EQ(load_le<uint64_t>(bytes.data() + 16), body);
  EXPECT_EQ(load_le<uint32_t>(bytes.data() + 24), crc32(ByteView(bytes.data() + 28, body)));
  // The occurrence's tail: tag 2, ordinal, position, length, c = 0.
  const uint8_t* tail = bytes.data() + bytes.size() - 18;
  EXPECT_EQ(tail[0], 2);
  EXPECT_EQ(load_le<uint64_t>(tail + 1), 4u);
  EXPECT_EQ(load_le<uint32_t>(tail + 9), 1u);
  EXPECT_EQ(load_le<uint32_t>(tail + 13), 3u);
  EXPECT_EQ(tail[17], 0);
  auto [got, end] = read_all(std::move(run));
  EXPECT_EQ(end, "");
  EXPECT_EQ(got, kRecords);
}

// One row per structural field of a run file: what a damaged run reports.
TEST(TextV4Run, corruption_table) {
  // Two records of 4 + 2 + 18 = 24 bytes each, so the body is 48 bytes and the file 76. The fixed
  // offsets below hold only for these records.
  auto run = write_run({df("ab", 0, 1), occ("ab", 0, 0, 2)});
  const auto good = bytes_of(run);
  const uint64_t first = 28;       // first record: u32 len, "ab", tail
  const uint64_t first_tail = 34;  // its tag
  // The first tail ends at 34 + 18 = 52. Another 4 bytes of length and 2 of term bring the second
  // tail to 58.
  const uint64_t second_tail = 34 + 18 + 6;
  struct Row {
    const char* name;
    std::function<void(std::vector<uint8_t>&, uint64_t&)> damage;
    std::string message;
  };
  // Used where the damage must not be masked by a stale checksum.
  const auto refresh_crc = [](std::vector<uint8_t>& b) {
    store_le<uint32_t>(b.data() + 24, crc32(ByteView(b.data() + 28, b.size() - 28)));
  };
  // Records are checked while they are read and the body checksum after them, so a wrong tag is
  // reported as such even with a stale CRC. Changing the second ordinal from 0 to 1 leaves a valid
  // record, and only the checksum notices. A body length close to the u64 maximum would wrap when
  // the 28 header bytes are added, so it has a message of its own.
  const std::vector<Row> rows = {
      {"magic", [](auto& b, auto&) { b[0] = 'X'; }, "text v4 run magic mismatch"},
      {"count above records", [](auto& b, auto&) { store_le<uint64_t>(b.data() + 8, 3); },
       "text v4 run record is truncated"},
      {"count below records", [](auto& b, auto&) { store_le<uint64_t>(b.data() + 8, 1); },
       "text v4 run has trailing payload"},
      {"body length", [](auto& b, auto&) { store_le<uint64_t>(b.data() + 16, 5); },
       "text v4 run header length mismatch"},
      {"body length overflow", [](auto& b, auto&) { store_le<uint64_t>(b.data() + 16, ~0ull - 3); },
       "text v4 run length overflows"},
      {"file cut short",
       [](auto& b, auto& len) {
         // The expected length shrinks together with the file, so the two agree and it is the
         // length in the header that no longer fits.
         b.pop_back();
         --len;
       },
       "text v4 run header length mismatch"},
      {"checksum", [](auto& b, auto&) { b[24] ^= 1; }, "text v4 run checksum mismatch"},
      {"body byte", [](auto& b, auto&) { b[second_tail + 1] ^= 1; },
       "text v4 run checksum mismatch"},
      {"term length past body", [&](auto& b, auto&) { store_le<uint32_t>(b.data() + first, 200); },
       "text v4 run term exceeds remaining payload"},
      {"term not UTF-8",
       [&](auto& b, auto&) {
         b[first + 4] = 0xff;
         refresh_crc(b);
       },
       "text v4 run term is not UTF-8"},
      {"tag", [&](auto& b, auto&) { b[first_tail] = 7; }, "text v4 run record tag/body is invalid"},
      {"df event delta", [&](auto& b, auto&) { b[first_tail + 17] = 0; },
       "text v4 run record tag/body is invalid"},
      {"df event field a", [&](auto& b, auto&) { b[first_tail + 9] = 1; },
       "text v4 run record tag/body is invalid"},
      {"occurrence position at length",
       [&](auto& b, auto&) { store_le<uint32_t>(b.data() + second_tail + 9, 2); },
       "text v4 run record tag/body is invalid"},
      {"occurrence delta byte", [&](auto& b, auto&) { b[second_tail + 17] = 1; },
       "text v4 run record tag/body is invalid"},
  };
  for (const auto& row : rows) {
    auto bytes = good;
    uint64_t length = bytes.size();
    row.damage(bytes, length);
    EXPECT_EQ(read_all(run_of(bytes, length)).second, row.message) << row.name;
  }
  // The expected length the caller passes must match the header too.
  EXPECT_EQ(read_all(run_of(good, good.size() + 1)).second, "text v4 run header length mismatch");
}

// The reader admits exactly what the sort buffer admitted: term + 48 <= P.
// A term of P - 65 .. P - 48 bytes passes push, a spill and a merge.
TEST(TextV4Run, per_record_bound_matches_push_through_a_spill) {
  constexpr uint64_t kBudget = 1 << 20;
  // With a budget of 1 MiB the bound per record is 131,072 bytes. The cut of 48 meets it exactly,
  // and the refused push further down is one byte over.
  const uint64_t p = kBudget / 8;
  for (const uint64_t cut : {66u, 65u, 48u}) {
    TextV4SortBuffer buffer(kBudget, kDir);
    ASSERT_EQ(buffer.per_record_budget(), p);
    const std::string term(p - cut, 'a');
    ASSERT_TRUE(buffer.add(term, K::Occurrence, 0, 0, 1, 0)) << cut;
    // Spilling after the first record makes finish write a second run and merge the two, so the
    // long term passes the writer, the merge reader and the final reader.
    ASSERT_TRUE(buffer.spill());
    ASSERT_TRUE(buffer.add(term, K::Occurrence, 0, 0, 1, 1));
    auto final_run = buffer.finish();  // a second spill and a merge, read with budget P
    ASSERT_TRUE(final_run) << cut << ": " << final_run.error().message();
    auto [got, end] = read_all(std::move(**final_run), p);
    EXPECT_EQ(end, "") << cut;
    EXPECT_EQ(got.size(), 2u) << cut;
  }
  TextV4SortBuffer buffer(kBudget, kDir);
  auto refused = buffer.add(std::string(p - 47, 'a'), K::Occurrence, 0, 0, 1, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StorageErrorKind::Precondition);
  EXPECT_EQ(refused.error().message(), "one text v4 sort record requires " + std::to_string(p + 1) +
                                           " bytes, above the per-record budget");
  // And a run holding such a record is refused by a reader with a smaller budget.
  auto run = write_run({occ(std::string(p - 48, 'a'), 0, 0, 1)});
  // The record needs exactly p bytes, so a limit of p - 1 is the largest one that refuses it.
  EXPECT_EQ(read_all(std::move(run), p - 1).second,
            "text v4 run record exceeds configured build budget");
}

// Duplicates are accepted by add and found only when records are compared: inside one buffer at
// the spill, across two runs at the merge.
TEST(TextV4Run, duplicates_fail_the_spill_and_the_merge) {
  TextV4SortBuffer buffer(1 << 20, kDir);
  ASSERT_TRUE(buffer.add("t", K::Occurrence, 0, 1, 4, 2));
  ASSERT_TRUE(buffer.add("t", K::Occurrence, 0, 1, 4, 2));
  auto spilled = buffer.spill();
  ASSERT_FALSE(spilled);
  EXPECT_EQ(spilled.error().message(), "text v4 external sort contains duplicate records");

  auto merged = merge_text_v4_runs(write_run({occ("t", 2, 1, 4)}), write_run({occ("t", 2, 1, 4)}),
                                   kDir, kLimit);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().message(), "duplicate text v4 record encountered while merging");
  // The writer accepts b before a, so the merge has to check that its own output rises. The second
  // run is empty, which leaves the order of the first one as the sole cause.
  auto unordered = merge_text_v4_runs(write_run({occ("b", 0, 0, 1), occ("a", 0, 0, 1)}),
                                      write_run({}), kDir, kLimit);
  ASSERT_FALSE(unordered);
  EXPECT_EQ(unordered.error().message(), "text v4 run merge produced non-increasing records");
}

// The first spill fills level 0. The second merges with it and moves to level 1, and the third
// fills level 0 again, as 3 is 11 in binary. That took one merge, and finish joins the two levels
// with one more.
TEST(TextV4Run, levels_behave_like_a_binary_counter) {
  TextV4SortBuffer buffer(1 << 20, kDir);
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(buffer.add("t", K::Occurrence, 0, i, 9, 0));
    ASSERT_TRUE(buffer.spill());
  }
  EXPECT_EQ(buffer.occupied_levels(), (std::vector<bool>{true, true}));
  EXPECT_EQ(buffer.run_stats().runs_spilled, 3u);
  EXPECT_EQ(buffer.run_stats().merges, 1u);
  auto final_run = buffer.finish();
  ASSERT_TRUE(final_run && *final_run);
  EXPECT_EQ(buffer.run_stats().merges, 2u);
  auto [got, end] = read_all(std::move(**final_run));
  EXPECT_EQ(end, "");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].position, 2u);
}

// The builder adds the records of one term and kind in order; a buffer fed
// in any other order (here shuffled, with shared terms and prefixes) still
// spills them in record order.
TEST(TextV4Run, sort_buffer_orders_records_added_in_any_order) {
  // Gives 75 distinct records: five terms, three values of v and five records for each pair. They
  // must be distinct, because a duplicate would make the spill fail and would leave the expected
  // order open.
  Records all;
  for (const char* term : {"b", "ab", "a", "abc", ""}) {
    for (uint64_t v = 0; v < 3; ++v) {
      all.push_back(occ(term, 2 - v, uint32_t(v), 5));
      all.push_back(occ(term, 2 - v, uint32_t(v + 1), 5));
      all.push_back(df(term, 9 - v, v % 2 ? 1 : -1));
      all.push_back(rec(term, K::ExplicitDf, uint64_t(int64_t(v) - 1)));
      all.push_back(rec(term, K::Filter, 7 - v));
    }
  }
  // A fixed seed makes a failing round repeatable. Round 0 pushes the records unshuffled, in an
  // order that is already not the record order.
  std::mt19937_64 rng(3);
  for (int round = 0; round < 4; ++round) {
    Records pushed = all;
    if (round > 0) std::shuffle(pushed.begin(), pushed.end(), rng);
    TextV4SortBuffer buffer(1 << 20, kDir);
    for (const auto& r : pushed) {
      ASSERT_TRUE(buffer.add(r.term, r.kind, r.delta, r.position, r.document_length, r.value));
    }
    auto final_run = buffer.finish();
    ASSERT_TRUE(final_run && *final_run);
    auto [got, end] = read_all(std::move(**final_run));
    EXPECT_EQ(end, "");
    Records expected = all;
    std::sort(expected.begin(), expected.end(),
              [](const auto& a, const auto& b) { return compare_text_v4_records(a, b) < 0; });
    EXPECT_EQ(got, expected) << "round " << round;
  }
}

// The charge is capacity * 48 plus the term arena, grows the same way for
// the same input, and falls to zero when a spill releases the buffer.
TEST(TextV4Run, sort_buffer_accounting_is_deterministic) {
  constexpr uint64_t kBudget = 262'144;
  TextV4SortBuffer buffer(kBudget, kDir);
  ASSERT_TRUE(buffer.add("ab", K::Occurrence, 0, 0, 1, 0));
  // The first record reserves room for 1,024 entries of 48 bytes and a 32 KiB arena, 81,920 bytes
  // in all, though the term has only two bytes.
  EXPECT_EQ(buffer.resident(), 1024 * 48 + 32 * 1024);
  // (n + 1) * 48 + 2n + 2 passes 131,072 at the 2,622nd record.
  for (uint64_t i = 1; i < 2621; ++i) ASSERT_TRUE(buffer.add("ab", K::Occurrence, 0, 0, 1, i));
  EXPECT_EQ(buffer.run_stats().runs_spilled, 0u);
  EXPECT_EQ(buffer.records(), 2621u);
  EXPECT_LE(buffer.peak(), kBudget);
  // With 2,621 records held, one more would need 2,622 * 48 + 2 * 2,621 + 2 = 131,100 bytes, above
  // half the budget. The buffer spills first and then stores the new record, so one record is left
  // in it.
  ASSERT_TRUE(buffer.add("ab", K::Occurrence, 0, 0, 1, 2621));
  EXPECT_EQ(buffer.run_stats().runs_spilled, 1u);
  EXPECT_EQ(buffer.records(), 1u);
  ASSERT_TRUE(buffer.spill());
  EXPECT_EQ(buffer.resident(), 0u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
