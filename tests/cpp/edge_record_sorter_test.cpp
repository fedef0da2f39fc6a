#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

#include "storage/sst/edges/record_sorter.h"
#include "support/edge_sst_fixture.h"

namespace tavrin {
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
}

}  // namespace
}  // namespace tavrin
