/*
 * Scans vector segments written by the real v6 builder and served from memory, and checks the
 * hits, the match count, the reads and the workspace use. ScanFixture builds one delta and keeps
 * its live versions beside it, and brute_force works out the expected answer from those versions
 * without touching the segment. The segment reads through a source that counts requests and can
 * fail or alter bytes. Opening uses that same source, so tests that break a scan install their
 * fault only after opening; the last test breaks the object or the source beforehand, to make
 * opening itself fail.
 */
#include "storage/search/read/vector_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "core/binary.h"
#include "core/crc32.h"
#include "core/text_format.h"
#include "storage/cancel.h"
#include "storage/sst/vector/hit_order.h"
#include "vector_query_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

// Puts the prefix of an Invariant error before `m`, so that a test can compare the whole fault
// text and not just the kind.
std::string inv(std::string_view m) { return "invariant violation: " + std::string(m); }

// 30 nodes over pages of 4 rows, every fifth suppressed; vectors of small
// integers so that scores tie, node 3 all zeros. Filters: "a" bool (i odd),
// "b" i64 (i mod 4).
struct ScanFixture {
  // The metric goes into the index before the body runs, because build_delta sizes and describes
  // the segment from that index.
  explicit ScanFixture(VectorMetric metric = VectorMetric::Dot) : index(v6_index(3, metric)) {
    for (uint64_t i = 0; i < 30; ++i) {
      // The LSN is 100 + i, so it identifies its row: node 7 carries LSN 107.
      DeltaVersion v{v6_node(i), 100 + i, std::nullopt};
      // Suppresses nodes 4, 9, 14, 19, 24 and 29, which leaves 24 live rows.
      if (i % 5 != 4) {
        VectorV6Payload p;
        // The values repeat every six nodes: 2, 8, 20 and 26 all hold {2, -1, 1} and tie under any
        // query. Node 3 would hold {0, 0, 1}; its zeros reach the cosine case of a vector without
        // length.
        p.vector = i == 3 ? std::vector<float>{0, 0, 0}
                          : std::vector<float>{float(i % 3), float(i % 2) - 1.0f, 1.0f};
        p.filters = {{"a", FilterValue::of_bool(i % 2 == 1)},
                     {"b", FilterValue::of_i64(static_cast<int64_t>(i % 4))}};
        v.payload = p;
        // The copy has to come before `v` is moved into `versions` below.
        live.push_back(v);
      }
      versions.push_back(std::move(v));
    }
    built = build_delta(generation, index, versions, {"a", "b"}, 10);
    source = std::make_shared<FaultRangeSource>(built.object);
  }

  // Every call opens the delta again through the shared source, so its reads add to the same
  // counters. Tests that count reads take their starting value after this call.
  StorageResult<OpenedVectorV6Segment> open() {
    return open_delta(source, built.object.size(), generation, built.segment, index);
  }

  SearchLsmState generation = v6_generation();
  VectorIndexDescriptor index;
  std::vector<DeltaVersion> versions;
  // The versions with a payload, in the order they were built; expected hits come from here.
  std::vector<DeltaVersion> live;
  BuiltDelta built;
  // An opened segment keeps reading through this object, so a hook or failure set here also takes
  // effect after open().
  std::shared_ptr<FaultRangeSource> source;
  SearchWorkspacePool pool{64ull << 20};
};

// Sums in double and leaves the rounding to float to the caller, so that it happens once, at the
// end. For q = {1, -1, 0.5} and node 2's {2, -1, 1} the dot product is 2 + 1 + 0.5 = 3.5.
double brute_score(VectorMetric metric, const std::vector<float>& q, const std::vector<float>& x) {
  double dot = 0, qq = 0, xx = 0, d2 = 0;
  for (size_t i = 0; i < q.size(); ++i) {
    dot += double{q[i]} * x[i];
    qq += double{q[i]} * q[i];
    xx += double{x[i]} * x[i];
    d2 += (double{q[i]} - x[i]) * (double{q[i]} - x[i]);
  }
  if (metric == VectorMetric::Dot) return dot;
  // This is the distance itself, not its square, so smaller is better.
  if (metric == VectorMetric::Euclidean) return std::sqrt(d2);
  // Cosine with a zero vector on either side is defined as 0; the division would give NaN, which
  // cannot be ordered.
  return qq == 0 || xx == 0 ? 0.0 : dot / (std::sqrt(qq) * std::sqrt(xx));
}

// Every live row passing `filters`, scored and ordered, cut to `request`.
std::pair<std::vector<VectorCandidate>, uint64_t> brute_force(
    const ScanFixture& f, const std::vector<float>& q, const std::vector<NativeFilter>& filters,
    uint64_t request) {
  std::vector<VectorCandidate> all;
  for (const DeltaVersion& v : f.live) {
    bool pass = true;
    // Filters are joined by AND, the values inside one filter by OR. An empty value list therefore
    // passes no row, and a repeated value changes nothing.
    for (const NativeFilter& r : filters) {
      const FilterValue& have = v.payload->filters.at(r.property);
      pass = pass && std::find(r.values.begin(), r.values.end(), have) != r.values.end();
    }
    if (!pass) continue;
    // Scores are narrowed to float before sorting, since two doubles that differ slightly may
    // become equal floats and must then be ordered by node id.
    const float s = static_cast<float>(brute_score(f.index.metric, q, v.payload->vector));
    // The payload fingerprint is left at 0, as the comparison with the scan does not look at it;
    // another test checks it.
    all.push_back(VectorCandidate{true, v.lsn, 0, v.node_id, s});
  }
  // Dot and cosine rank the highest score first, Euclidean the smallest distance.
  const bool desc = f.index.metric != VectorMetric::Euclidean;
  std::sort(all.begin(), all.end(), [&](const VectorCandidate& a, const VectorCandidate& b) {
    return vector_hit_before(a.score, a.node_id, b.score, b.node_id, desc);
  });
  // Counted before the cut: `matched` is the number of rows passing the filters, not the number
  // returned.
  const uint64_t matched = all.size();
  if (all.size() > request) all.resize(request);
  return {all, matched};
}

// Compares order, score bits, LSN and match count for every combination. Ties matter here: under
// Dot the query {0, 0, 1} scores 1 for every live row but node 3, so the node id alone decides
// nearly the whole order.
TEST(VectorScan, hits_equal_a_brute_force_scan_for_every_metric_and_filter) {
  const std::vector<NativeFilter> none;
  const std::vector<NativeFilter> odd = {{"a", {FilterValue::of_bool(true)}}};
  // The repeated 3 must not count a row twice. "b" in {3, 1} means i is odd and "a" accepts both
  // values, so this selects the same 12 live rows as `odd`.
  const std::vector<NativeFilter> two_props = {
      {"b", {FilterValue::of_i64(3), FilterValue::of_i64(1), FilterValue::of_i64(3)}},
      {"a", {FilterValue::of_bool(true), FilterValue::of_bool(false)}}};
  // No row holds 99, so only b = 2 counts: nodes 2, 6, 10, 18, 22 and 26. Requests of 7 and 100
  // then return just six hits.
  const std::vector<NativeFilter> with_absent = {
      {"b", {FilterValue::of_i64(2), FilterValue::of_i64(99)}}};
  const std::vector<std::vector<float>> queries = {{1, -1, 0.5f}, {0, 0, 1}, {2, 0, 1}};
  for (VectorMetric metric : {VectorMetric::Cosine, VectorMetric::Dot, VectorMetric::Euclidean}) {
    ScanFixture f(metric);
    auto seg = f.open();
    ASSERT_TRUE(seg.has_value()) << v6_fault(seg);
    for (const auto* filters : {&none, &odd, &two_props, &with_absent}) {
      for (const auto& q : queries) {
        for (uint64_t request : {1ull, 3ull, 7ull, 100ull}) {
          SCOPED_TRACE(::testing::Message() << "metric " << int(metric) << " filters "
                                            << filters->size() << " request " << request);
          auto got = search_vector_v6_segment(*seg, q, *filters, request, f.pool);
          ASSERT_TRUE(got.has_value()) << v6_fault(got);
          auto [want, matched] = brute_force(f, q, *filters, request);
          ASSERT_EQ(got->hits.size(), want.size());
          for (size_t i = 0; i < want.size(); ++i) {
            // Node ids are compared position by position, so a wrong tie order fails even when the
            // set of hits is right.
            EXPECT_EQ(got->hits[i].node_id, want[i].node_id) << i;
            // Compares bit patterns, which also tells 0.0 from -0.0 and allows no rounding
            // difference.
            EXPECT_EQ(std::bit_cast<uint32_t>(got->hits[i].score),
                      std::bit_cast<uint32_t>(want[i].score))
                << i;
            EXPECT_EQ(got->hits[i].lsn, want[i].lsn);
            EXPECT_TRUE(got->hits[i].from_delta);
          }
          EXPECT_EQ(got->matched, matched);
          EXPECT_TRUE(got->complete);
        }
      }
    }
    // Every scan of this metric must have given its workspace back by now.
    EXPECT_EQ(f.pool.stats().reserved_bytes, 0u);
  }
}

// Decoded pages kept in the shared search cache: a repeated scan reads no
// page again and answers exactly as the uncached segment, with and without
// a filter; a damaged page is never kept.
TEST(VectorScan, cached_pages_answer_alike_without_reads) {
  ScanFixture f;
  auto plain = f.open();
  ASSERT_TRUE(plain.has_value());
  SharedCacheBudgets budgets;
  budgets.sst = 1 << 20;
  budgets.search_index = 16 << 20;
  budgets.cache_path_registry = 4 << 20;
  auto cache = SharedCache::build(budgets);
  const SearchBlockCache pages(cache, CacheKind::VectorIndex, "ns/sst/vector-delta", "gen-1");
  // A source of its own, so that the uncached segment's reads do not enter the count.
  auto source = std::make_shared<FaultRangeSource>(f.built.object);
  auto cached = open_vector_v6_segment(source, f.built.object.size(), f.generation, f.built.segment,
                                       f.index, pages);
  ASSERT_TRUE(cached.has_value()) << v6_fault(cached);
  const std::vector<float> q{1, -1, 0.5f};
  const std::vector<NativeFilter> odd = {{"a", {FilterValue::of_bool(true)}}};
  // The null pointer stands for the round without filters. It runs second, on pages the filtered
  // round has already cached.
  for (const auto* filters : {&odd, static_cast<const std::vector<NativeFilter>*>(nullptr)}) {
    const std::span<const NativeFilter> fs =
        filters ? std::span(*filters) : std::span<const NativeFilter>();
    auto want = search_vector_v6_segment(*plain, q, fs, 5, f.pool);
    auto first = search_vector_v6_segment(*cached, q, fs, 5, f.pool);
    // Taken between the two cached scans, so the difference covers the second one alone.
    const uint64_t reads = source->single_reads();
    auto second = search_vector_v6_segment(*cached, q, fs, 5, f.pool);
    ASSERT_TRUE(want && first && second);
    // Only the filter's one posting is read again, never a page.
    EXPECT_EQ(source->single_reads() - reads, filters ? 1u : 0u);
    for (const auto* got : {&*first, &*second}) {
      EXPECT_EQ(got->matched, want->matched);
      ASSERT_EQ(got->hits.size(), want->hits.size());
      for (size_t i = 0; i < want->hits.size(); ++i) {
        EXPECT_EQ(got->hits[i].node_id, want->hits[i].node_id);
        EXPECT_EQ(std::bit_cast<uint32_t>(got->hits[i].score),
                  std::bit_cast<uint32_t>(want->hits[i].score));
      }
    }
  }
  // Four scans went through the cache, yet the inserts equal the page count: each page was stored
  // once.
  EXPECT_EQ(cache->counters().get(CacheCounters::inserts(CacheKind::VectorIndex)),
            cached->footer.pages.size());

  // A page whose stored bytes fail their checksum fails every scan and
  // never enters the cache.
  auto other_cache = SharedCache::build(budgets);
  // The new cache starts empty and with its counters at zero; good pages from the first cache
  // could otherwise hide the damage.
  auto damaged = std::make_shared<FaultRangeSource>(f.built.object);
  auto opened = open_vector_v6_segment(
      damaged, f.built.object.size(), f.generation, f.built.segment, f.index,
      SearchBlockCache(other_cache, CacheKind::VectorIndex, "ns/sst/vector-delta", "gen-1"));
  ASSERT_TRUE(opened.has_value());
  const uint64_t second_page = opened->footer.pages[1].block.offset;
  // Installed after opening, and limited to the second page, so the first page still decodes and
  // is cached. The bytes are copied, altered and wrapped again.
  damaged->on_range = [&](uint64_t start, SharedBytes& b) {
    if (start != second_page) return;
    std::vector<uint8_t> v = b.to_vector();
    v[0] ^= 0xff;
    b = SharedBytes::from_vector(std::move(v));
  };
  // The second round shows that the failure is not remembered as a good page: page two is read and
  // refused again.
  for (int round = 0; round < 2; ++round) {
    auto got = search_vector_v6_segment(*opened, q, {}, 5, f.pool);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), StorageErrorKind::Invariant);
  }
  // The one insert is the first page, stored in round one and served from the cache in round two.
  EXPECT_EQ(other_cache->counters().get(CacheCounters::inserts(CacheKind::VectorIndex)), 1u);
}

TEST(VectorScan, candidates_carry_the_version_of_their_row) {
  ScanFixture f;
  auto seg = f.open();
  ASSERT_TRUE(seg.has_value());
  // A request of 1000 exceeds the 24 live rows, so no row is cut and each one is checked.
  auto got = search_vector_v6_segment(*seg, std::vector<float>{1, 1, 1}, {}, 1000, f.pool);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->hits.size(), f.live.size());
  for (const VectorCandidate& c : got->hits) {
    auto it = std::find_if(f.live.begin(), f.live.end(),
                           [&](const DeltaVersion& v) { return v.node_id == c.node_id; });
    ASSERT_NE(it, f.live.end());
    EXPECT_EQ(c.lsn, it->lsn);
    // The expected fingerprint is computed from the payload given to the builder, so it ties the
    // hit to that exact content.
    EXPECT_EQ(c.payload_fingerprint, *vector_payload_fingerprint(*it->payload));
  }
}

// Covers two ways to have nothing to do: a request for zero hits, and a segment holding only
// suppressions.
TEST(VectorScan, zero_request_or_empty_segment_reads_nothing_and_answers_empty) {
  ScanFixture f;
  auto seg = f.open();
  ASSERT_TRUE(seg.has_value());
  const std::vector<NativeFilter> filters = {{"a", {FilterValue::of_bool(true)}}};
  // A pool too small for any scan: nothing may be reserved either.
  SearchWorkspacePool empty_pool(0);
  // Single and batched reads are added up, so that a posting or page fetched either way would
  // show.
  const uint64_t reads = f.source->single_reads() + f.source->multi_reads();
  auto got = search_vector_v6_segment(*seg, std::vector<float>{1, 1, 1}, filters, 0, empty_pool);
  ASSERT_TRUE(got.has_value()) << v6_fault(got);
  EXPECT_TRUE(got->hits.empty());
  EXPECT_EQ(got->matched, 0u);
  EXPECT_TRUE(got->complete);
  EXPECT_EQ(f.source->single_reads() + f.source->multi_reads(), reads);

  // A delta of suppressions only has no rows; its filter is not applied.
  std::vector<DeltaVersion> gone = {{v6_node(1), 7, std::nullopt}, {v6_node(2), 8, std::nullopt}};
  BuiltDelta d = build_delta(f.generation, f.index, gone, {"a"}, 11);
  auto source = std::make_shared<FaultRangeSource>(d.object);
  auto empty = open_delta(source, d.object.size(), f.generation, d.segment, f.index);
  ASSERT_TRUE(empty.has_value()) << v6_fault(empty);
  auto none = search_vector_v6_segment(*empty, std::vector<float>{1, 1, 1}, filters, 5, f.pool);
  ASSERT_TRUE(none.has_value()) << v6_fault(none);
  EXPECT_TRUE(none->hits.empty());
  EXPECT_EQ(none->matched, 0u);
}

// Values within one filter are united, and filters are intersected even when they name the same
// property. A value that matches nothing gives an empty answer, not an error.
TEST(VectorScan, filter_masks_select_exactly_their_rows) {
  struct Case {
    const char* name;
    std::vector<NativeFilter> filters;
    uint64_t matched;
  };
  // Live rows: i in 0..29 without i % 5 == 4 (24 rows).
  const std::vector<Case> cases = {
      {"value no row holds", {{"b", {FilterValue::of_i64(42)}}}, 0},
      {"value of the wrong kind", {{"b", {FilterValue::of_str("1")}}}, 0},
      {"disjoint lists on one property",
       {{"b", {FilterValue::of_i64(0)}}, {"b", {FilterValue::of_i64(1)}}},
       0},
      {"union then intersection",
       {{"b", {FilterValue::of_i64(0), FilterValue::of_i64(2)}},
        {"a", {FilterValue::of_bool(false)}}},
       12},
      {"empty value list", {{"a", {}}}, 0},
  };
  ScanFixture f;
  auto seg = f.open();
  ASSERT_TRUE(seg.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = search_vector_v6_segment(*seg, std::vector<float>{1, 0, 0}, c.filters, 3, f.pool);
    ASSERT_TRUE(got.has_value()) << v6_fault(got);
    EXPECT_EQ(got->matched, c.matched);
    // `matched` still reports all rows when the request of 3 cuts the hits: 12 matched, 3
    // returned.
    EXPECT_EQ(got->hits.size(), std::min<uint64_t>(c.matched, 3));
  }
}

// A query of the wrong length or with a NaN is refused before any read. A filter on a property the
// segment was not built with is an error, unlike a known property with an unknown value.
TEST(VectorScan, bad_queries_and_unknown_filters_fail) {
  ScanFixture f;
  auto seg = f.open();
  ASSERT_TRUE(seg.has_value());
  const uint64_t reads = f.source->single_reads();
  const float nan = std::nanf("");
  auto wrong_len = search_vector_v6_segment(*seg, std::vector<float>{1, 1}, {}, 3, f.pool);
  EXPECT_EQ(v6_fault(wrong_len), inv(fill(kV6QueryDimension, {"2", "3"})));
  auto non_finite = search_vector_v6_segment(*seg, std::vector<float>{1, nan, 1}, {}, 3, f.pool);
  EXPECT_EQ(v6_fault(non_finite), inv(kV6QueryNonFinite));
  EXPECT_EQ(f.source->single_reads(), reads);

  const std::vector<NativeFilter> unknown = {{"zzz", {FilterValue::of_i64(1)}}};
  auto missing = search_vector_v6_segment(*seg, std::vector<float>{1, 1, 1}, unknown, 3, f.pool);
  EXPECT_EQ(v6_fault(missing), inv(kV6NotExhausted));
  // The failed filter lookup must not leave workspace reserved.
  EXPECT_EQ(f.pool.stats().reserved_bytes, 0u);
}

TEST(VectorScan, workspace_is_reserved_and_always_returned) {
  ScanFixture f;
  auto seg = f.open();
  ASSERT_TRUE(seg.has_value());
  const std::vector<float> q{1, 1, 1};
  // Too small a pool: the scan is refused before anything is read.
  SearchWorkspacePool small(8192);
  const uint64_t reads = f.source->single_reads();
  auto refused = search_vector_v6_segment(*seg, q, {}, 3, small);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StorageErrorKind::QueryWorkspaceExceeded);
  EXPECT_EQ(f.source->single_reads(), reads);

  // A page that fails its checksum ends the scan and returns the lease.
  f.source->on_range = [](uint64_t start, SharedBytes& b) {
    // Reads starting at offset 8 or earlier pass unchanged; the first byte of any later one is
    // flipped. The footer was already read by open(), so only the scan sees this.
    if (start > 8 + 0 && b.size() > 0) {
      std::vector<uint8_t> v = b.to_vector();
      v[0] ^= 0xff;
      b = SharedBytes::from_vector(std::move(v));
    }
  };
  auto broken = search_vector_v6_segment(*seg, q, {}, 3, f.pool);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), StorageErrorKind::Invariant);
  EXPECT_EQ(f.pool.stats().reserved_bytes, 0u);
  // A peak of more than the estimate less one permit shows that the scan really reserved its
  // workspace, so the zero above means it was returned.
  EXPECT_GT(f.pool.stats().high_water_bytes,
            vector_v6_scan_workspace_bytes(*seg, {}, 3) - kWorkspacePermitBytes);
}

TEST(VectorScan, source_errors_pass_through_unchanged) {
  ScanFixture f;
  auto seg = f.open();
  ASSERT_TRUE(seg.has_value());
  // Set after opening, so the scan is what meets the error. It must keep its Io kind and not turn
  // into an Invariant fault.
  f.source->fail = StorageError::io("disk gone");
  auto got = search_vector_v6_segment(*seg, std::vector<float>{1, 1, 1}, {}, 3, f.pool);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), StorageErrorKind::Io);
  EXPECT_EQ(f.pool.stats().reserved_bytes, 0u);
}

// A query cancelled while a segment is scanned stops at the next page, also
// when the pages come from a cache and no read would notice the flag.
TEST(VectorScan, a_cancelled_query_stops_at_the_next_page) {
  ScanFixture f;
  auto seg = f.open();
  ASSERT_TRUE(seg.has_value());
  // With more than two pages, a scan that ignored the flag would read on and fail the count below.
  ASSERT_GT(seg->footer.pages.size(), 2u);
  auto cancel = make_cancel_flag();
  // The scan takes no cancel argument; it finds the flag through this scope, which must stay alive
  // during the call.
  QueryContextScope scope(QueryContext{cancel, std::nullopt});
  uint64_t pages = 0;
  // Raises the flag during the first page read, which itself succeeds. The check before the next
  // page must then stop the scan, leaving the count at 1.
  f.source->on_range = [&](uint64_t, SharedBytes&) {
    ++pages;
    cancel->store(true);
  };
  auto got = search_vector_v6_segment(*seg, std::vector<float>{1, 1, 1}, {}, 3, f.pool);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), StorageErrorKind::Cancelled);
  EXPECT_EQ(pages, 1u);
  EXPECT_EQ(f.pool.stats().reserved_bytes, 0u);
}

// The object with its trailer's footer length (and checksum) replaced.
std::string with_trailer(std::string object, uint64_t footer_len, std::optional<uint32_t> crc) {
  std::memcpy(object.data() + object.size() - 12, &footer_len, 8);
  if (crc) std::memcpy(object.data() + object.size() - 4, &*crc, 4);
  return object;
}

// Each case breaks one thing and expects the exact fault, which also fixes the order of checks: a
// wrong footer length is reported although the stored checksum is untouched.
TEST(VectorScan, opening_checks_every_structural_step) {
  ScanFixture f;
  const std::string& good = f.built.object;
  uint64_t footer_len;
  std::memcpy(&footer_len, good.data() + good.size() - 12, 8);
  struct Case {
    const char* name;
    std::string object;
    std::string error;
  };
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 1] ^= 1;
  std::string bad_end = good;
  // Twenty bytes from the end is the first byte of the end marker.
  bad_end[bad_end.size() - 20] = 'X';
  const std::vector<Case> cases = {
      {"too short", good.substr(0, 27), inv(kV6TooShort)},
      {"magic", bad_magic, inv(kV6ProbesMalformed)},
      {"end marker", bad_end, inv("vector v6 trailer magic/length mismatch")},
      {"footer length 0", with_trailer(good, 0, std::nullopt), inv(kV6FooterLenInvalid)},
      {"footer length above 128 MiB", with_trailer(good, kV6MaxFooterBytes + 1, std::nullopt),
       inv(kV6FooterLenInvalid)},
      {"footer longer than the object", with_trailer(good, good.size() - 19, std::nullopt),
       inv("vector v6 footer starts before object")},
      {"footer checksum", bad_crc, inv("vector v6 footer checksum mismatch")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<FaultRangeSource>(c.object);
    auto got = open_delta(source, c.object.size(), f.generation, f.built.segment, f.index);
    EXPECT_EQ(v6_fault(got), c.error);
  }

  // A source answering the footer read short.
  auto short_source = std::make_shared<FaultRangeSource>(good);
  short_source->on_range = [&](uint64_t start, SharedBytes& b) {
    // The footer starts at size - 20 - footer_len; only that read loses its last byte, and the
    // fault names both the received and the expected length.
    if (start == good.size() - 20 - footer_len) b = b.slice(0, b.size() - 1);
  };
  auto got = open_delta(short_source, good.size(), f.generation, f.built.segment, f.index);
  EXPECT_EQ(v6_fault(got),
            inv(fill(kV6RangeShort, {"footer", dec(footer_len - 1), dec(footer_len)})));

  // A segment reference of another delta is refused by the validation.
  SearchSegmentRef other = f.built.segment;
  // The object is intact and only the reference differs, by one bit of its content hash.
  other.content_xxh3 ^= 1;
  auto source = std::make_shared<FaultRangeSource>(good);
  auto mismatch = open_delta(source, good.size(), f.generation, other, f.index);
  EXPECT_FALSE(mismatch.has_value());

  // The magic and the tail come in one request of two ranges.
  auto counting = std::make_shared<FaultRangeSource>(good);
  ASSERT_TRUE(open_delta(counting, good.size(), f.generation, f.built.segment, f.index));
  ASSERT_FALSE(counting->batch_sizes().empty());
  EXPECT_EQ(counting->batch_sizes().front(), 2u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
