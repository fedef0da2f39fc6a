#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <tuple>
#include <vector>

#include "storage/sst/edges/record_sorter.h"
#include "support/edge_sst_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::id16;

// Records with every field shape: tombstones, absent and empty texts,
// overflow or not, two declared properties.
std::vector<EdgeSstRecord> shuffled_records(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<EdgeSstRecord> out;
  for (size_t i = 0; i < n; ++i) {
    EdgeSstRecord r;
    // Keys share high words so the low words decide; partners distinct per key.
    r.key = id16(i % 7, rng() % 50);
    r.partner = id16(rng(), i);
    r.lsn = rng();
    r.tombstone = rng() % 5 == 0;
    if (rng() % 2) r.overflow_json = std::string(rng() % 3 == 0 ? 0 : rng() % 300, 'o');
    r.property_values = {std::nullopt, std::nullopt};
    if (rng() % 2) r.property_values[0] = std::to_string(rng());
    if (rng() % 3) r.property_values[1] = std::string(rng() % 2 ? 0 : 2000, 'p');
    r.point_payload = "dropped";
    out.push_back(std::move(r));
  }
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

std::vector<EdgeSstRecord> drain(EdgeRecordSorter sorter) {
  auto cursor = std::move(sorter).finish();
  EXPECT_TRUE(cursor.has_value()) << cursor.error().to_string();
  std::vector<EdgeSstRecord> out;
  while (true) {
    auto r = cursor->next();
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    if (!r || !*r) break;
    out.push_back(std::move(**r));
  }
  return out;
}

auto fields(const EdgeSstRecord& r) {
  return std::tie(r.key, r.partner, r.lsn, r.tombstone, r.overflow_json, r.property_values,
                  r.point_payload);
}

// In memory and spilled into many runs, the stream is every record once, in
// (key, partner) order, fields intact; edge-point payloads are not carried.
TEST(EdgeRecordSorter, yields_every_record_in_key_partner_order) {
  const std::vector<EdgeSstRecord> input = shuffled_records(5000, 1);
  std::vector<EdgeSstRecord> expected = input;
  for (auto& r : expected) r.point_payload.reset();
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    return std::tie(a.key, a.partner) < std::tie(b.key, b.partner);
  });
  struct Case {
    uint64_t budget;
    bool spills;
  };
  for (const Case c : {Case{kEdgeSortBudgetBytes, false}, Case{1 << 16, true}, Case{1, true}}) {
    SCOPED_TRACE(c.budget);
    EdgeRecordSorter sorter(2, c.budget);
    for (const auto& r : input) ASSERT_TRUE(sorter.push(r).has_value());
    EXPECT_EQ(sorter.count(), input.size());
    EXPECT_EQ(sorter.run_count() > 0, c.spills);
    if (c.budget == 1) EXPECT_EQ(sorter.run_count(), input.size() - 1);
    const std::vector<EdgeSstRecord> got = drain(std::move(sorter));
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(fields(got[i]), fields(expected[i])) << "record " << i;
    }
  }
}

// Chunks encoded apart and added whole give the stream single pushes give,
// ends exchanged or not, in memory and over runs written in the background
// while the next buffer fills. Every other chunk is encoded into one chunk
// used before (first holding records never added): nothing of what it held
// is added again.
TEST(EdgeRecordSorter, chunks_sort_like_single_pushes) {
  const std::vector<EdgeSstRecord> input = shuffled_records(5000, 2);
  struct Case {
    uint64_t budget;
    size_t chunk;
    bool exchange;
  };
  for (const Case c : {Case{kEdgeSortBudgetBytes, 1000, false}, Case{1 << 16, 1, true},
                       Case{1 << 18, 333, true}, Case{1, 700, false}}) {
    SCOPED_TRACE(c.budget);
    EdgeRecordSorter single(2, c.budget);
    EdgeRecordSorter chunked(2, c.budget);
    for (const auto& r : input) ASSERT_TRUE(single.push(r, c.exchange).has_value());
    EdgeSortChunk reused;
    ASSERT_TRUE(EdgeRecordSorter::encode_chunk_into(
                    2, std::span<const EdgeSstRecord>(input.data(), 50), !c.exchange, reused)
                    .has_value());
    for (size_t at = 0; at < input.size(); at += c.chunk) {
      const size_t n = std::min(c.chunk, input.size() - at);
      const std::span<const EdgeSstRecord> part(input.data() + at, n);
      if ((at / c.chunk) % 2 == 1) {
        ASSERT_TRUE(EdgeRecordSorter::encode_chunk_into(2, part, c.exchange, reused).has_value());
        ASSERT_TRUE(chunked.push_chunk(reused).has_value());
        continue;
      }
      auto chunk = EdgeRecordSorter::encode_chunk(2, part, c.exchange);
      ASSERT_TRUE(chunk.has_value()) << chunk.error().to_string();
      ASSERT_TRUE(chunked.push_chunk(std::move(*chunk)).has_value());
    }
    EXPECT_EQ(chunked.count(), input.size());
    EXPECT_EQ(chunked.run_count() > 0, c.budget < kEdgeSortBudgetBytes);
    const std::vector<EdgeSstRecord> want = drain(std::move(single));
    const std::vector<EdgeSstRecord> got = drain(std::move(chunked));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(fields(got[i]), fields(want[i])) << "record " << i;
    }
  }
}

// A drain that hands back the same record each time gets what next()
// gives: nothing of a record read before (overflow, property values, the
// caller's payload fields) survives into the next, in memory and over runs.
TEST(EdgeRecordSorter, reading_into_a_used_record_leaves_nothing_of_it) {
  const std::vector<EdgeSstRecord> input = shuffled_records(3000, 3);
  for (const uint64_t budget : {kEdgeSortBudgetBytes, uint64_t{1} << 16}) {
    SCOPED_TRACE(budget);
    EdgeRecordSorter fresh(2, budget);
    EdgeRecordSorter reused(2, budget);
    for (const auto& r : input) {
      ASSERT_TRUE(fresh.push(r).has_value());
      ASSERT_TRUE(reused.push(r).has_value());
    }
    const std::vector<EdgeSstRecord> want = drain(std::move(fresh));
    auto cursor = std::move(reused).finish();
    ASSERT_TRUE(cursor.has_value());
    EdgeSstRecord used;
    used.overflow_json = "stale";
    used.property_values = {std::string("stale"), std::string("stale")};
    used.point_payload = "stale";
    used.overflow_is_point_payload = true;
    size_t i = 0;
    while (true) {
      auto more = cursor->next_into(used);
      ASSERT_TRUE(more.has_value()) << more.error().to_string();
      if (!*more) break;
      ASSERT_LT(i, want.size());
      ASSERT_EQ(fields(used), fields(want[i])) << "record " << i;
      ASSERT_FALSE(used.overflow_is_point_payload);
      ++i;
    }
    EXPECT_EQ(i, want.size());
  }
}

// Runs hold records larger than a run's read buffer beside small ones, so
// records straddle buffer refills and the buffer must grow to hold one
// whole before the merge reads it: every record still comes out whole, in
// order.
TEST(EdgeRecordSorter, records_past_the_read_buffer_merge_whole) {
  std::vector<EdgeSstRecord> input;
  for (uint64_t i = 0; i < 60; ++i) {
    EdgeSstRecord r;
    r.key = id16(i % 5, (i * 37) % 11);
    r.partner = id16(i, 0);
    r.lsn = i;
    const size_t sizes[] = {9, kEdgeSortReadBytes + 7, 3000, 0};
    r.overflow_json = std::string(sizes[i % 4], static_cast<char>('a' + i % 26));
    r.property_values = {i % 3 == 0 ? std::optional<std::string>(std::string(i * 500, 'v'))
                                    : std::nullopt};
    input.push_back(std::move(r));
  }
  std::vector<EdgeSstRecord> expected = input;
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    return std::tie(a.key, a.partner) < std::tie(b.key, b.partner);
  });
  EdgeRecordSorter sorter(1, 3 * kEdgeSortReadBytes);
  for (const auto& r : input) ASSERT_TRUE(sorter.push(r).has_value());
  ASSERT_GT(sorter.run_count(), 2u);
  const std::vector<EdgeSstRecord> got = drain(std::move(sorter));
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(fields(got[i]), fields(expected[i])) << "record " << i;
  }
}

// Records of one (key, partner) come out in push order: within a buffer,
// within each run and across runs, pushed one by one or in chunks.
TEST(EdgeRecordSorter, equal_keys_keep_their_push_order) {
  std::vector<EdgeSstRecord> input;
  for (uint64_t i = 0; i < 3000; ++i) {
    EdgeSstRecord r;
    r.key = id16(i % 3);
    r.partner = id16(i % 2);
    r.lsn = i;  // the push order
    r.overflow_json = std::string(i % 40, 'o');
    input.push_back(std::move(r));
  }
  for (const uint64_t budget : {kEdgeSortBudgetBytes, uint64_t{1} << 16}) {
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(::testing::Message() << budget << (chunked ? " chunks" : " records"));
      EdgeRecordSorter sorter(0, budget);
      if (chunked) {
        for (size_t at = 0; at < input.size(); at += 500) {
          auto chunk = EdgeRecordSorter::encode_chunk(
              0, std::span(input).subspan(at, std::min<size_t>(500, input.size() - at)));
          ASSERT_TRUE(chunk.has_value());
          ASSERT_TRUE(sorter.push_chunk(*chunk).has_value());
        }
      } else {
        for (const auto& r : input) ASSERT_TRUE(sorter.push(r).has_value());
      }
      const auto got = drain(std::move(sorter));
      ASSERT_EQ(got.size(), input.size());
      for (size_t i = 1; i < got.size(); ++i) {
        const auto before = std::tie(got[i - 1].key, got[i - 1].partner);
        const auto here = std::tie(got[i].key, got[i].partner);
        ASSERT_LE(before, here) << i;
        if (before == here) ASSERT_LT(got[i - 1].lsn, got[i].lsn) << i;
      }
    }
  }
}

TEST(EdgeRecordSorter, exchanged_ends_sort_by_the_partner) {
  EdgeRecordSorter sorter(0, 1 << 16);
  EdgeSstRecord a;
  a.key = id16(1);
  a.partner = id16(9);
  EdgeSstRecord b;
  b.key = id16(2);
  b.partner = id16(3);
  ASSERT_TRUE(sorter.push(a, true).has_value());
  ASSERT_TRUE(sorter.push(b, true).has_value());
  const auto got = drain(std::move(sorter));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::tie(got[0].key, got[0].partner), std::tie(b.partner, b.key));
  EXPECT_EQ(std::tie(got[1].key, got[1].partner), std::tie(a.partner, a.key));
}

TEST(EdgeRecordSorter, empty_and_misshapen_input) {
  EXPECT_TRUE(drain(EdgeRecordSorter(1)).empty());
  EdgeRecordSorter sorter(1);
  EdgeSstRecord r;  // no declared value where one is expected
  auto pushed = sorter.push(r);
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error().kind(), StorageErrorKind::Invariant);

  // The same shape faults for chunks: when encoded, and when a chunk encoded
  // for another number of properties is added.
  const EdgeSstRecord records[] = {r};
  auto misshapen = EdgeRecordSorter::encode_chunk(1, records);
  ASSERT_FALSE(misshapen.has_value());
  EXPECT_EQ(misshapen.error().kind(), StorageErrorKind::Invariant);
  auto other = EdgeRecordSorter::encode_chunk(0, records);
  ASSERT_TRUE(other.has_value());
  auto added = sorter.push_chunk(std::move(*other));
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().kind(), StorageErrorKind::Invariant);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
