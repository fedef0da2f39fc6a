/*
 * Tests the vector query over an index made of an optional v5 base and several deltas, by
 * comparing it with a plain scan. Corpus plays both sides: add_base and add_delta build the stored
 * objects and at the same time update the map of current payloads, which brute_force reads. Its
 * search opens the segments through an opener that tests can make fail, then runs the query with
 * the corpus's own memory pool. Segments must be added oldest first with rising LSNs, except where
 * a test sets up an LSN conflict on purpose. Random corpora check the results, and small hand-made
 * ones check counts, conflicts, error kinds and memory limits.
 */
#include "storage/search/read/vector_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "storage/search/lsm/catalog_identity.h"
#include "vector_query_test_util.h"
#include "vector_v5_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;
namespace f5 = tavrin::v5_fixture;
using Kind = SearchLsmVectorOutcome::Kind;

constexpr uint32_t kDim = 4;
// Picked with rng() % 3, so the length must stay in step with that number.
const std::vector<std::string> kColors = {"blue", "green", "red"};

// Every payload made here has a "color", which add_base and the oracle look up with at() and
// therefore rely on.
VectorV6Payload payload(std::vector<float> v, const std::string& color) {
  return VectorV6Payload{std::move(v), {{"color", FilterValue::of_str(color)}}};
}

// An index of nodes 0..n-1: an optional v5 base and deltas, each a table of
// versions, with the current payload of every node for the oracle.
struct Corpus {
  explicit Corpus(VectorMetric metric = VectorMetric::Dot) : index(v6_index(kDim, metric)) {
    // The generation helper's own segments are dropped, so the list holds just what add_base and
    // add_delta append.
    generation.segments.clear();
  }

  void add_base(const std::vector<std::pair<NodeId, VectorV6Payload>>& rows, size_t page_rows = 8) {
    f5::Spec spec;
    spec.dimension = kDim;
    spec.metric = std::string(JsonEnumDef<VectorMetric>::names[size_t(index.metric)]);
    spec.filter_properties = {"color"};
    for (size_t i = 0; i < rows.size(); ++i) {
      // Starts a new page every page_rows rows: 10 rows with the default of 8 give pages of 8 and
      // 2.
      if (i % page_rows == 0) spec.pages.emplace_back();
      const std::string color = rows[i].second.filters.at("color").bytes();
      spec.pages.back().push_back(
          {rows[i].first, rows[i].second.vector, {{"color", "s:" + color}}});
      // LSN 0 makes the base older than each delta version, whose LSNs start above it.
      current[rows[i].first] = Version{0, rows[i].second, true};
    }
    const std::string object = f5::assemble(spec).object;
    SstDescriptor sst;
    sst.id = NodeId::from_halves(0x0190a1b2c3d47e5full, 0xbb).uuid();
    sst.kind = SstKind::VectorGraph;
    sst.scope = index.name;
    sst.size_bytes = object.size();
    sst.row_count = rows.size();
    // The key range is read from the ends, so rows must be non-empty and ascending by NodeId.
    sst.min_key = rows.front().first;
    sst.max_key = rows.back().first;
    sst.kind_specific = VectorGraphSstStats{kDim, spec.metric, rows.size(), 0, 0, 1.2f, 0};
    SearchSegmentRef ref;
    ref.sst_id = sst.id;
    ref.role = SearchSegmentRole::Base;
    ref.format = SearchSegmentFormat::VectorV5Base;
    ref.live_payload_count = rows.size();
    // Declares that the base can answer filters on color in full. Without it a color filter over
    // this index is not native, as one of the outcome cases shows.
    ref.complete_filter_properties = {"color"};
    ref.stats = VectorSegmentStats{SearchStatAbsolute{rows.size()}};
    // Computed last, from the finished descriptor, format and property list. A test that changes
    // the property list has to compute it again.
    ref.content_xxh3 = legacy_base_fingerprint(sst, ref.format, ref.complete_filter_properties);
    add_object(ref, object, sst);
  }

  // Versions ascending by NodeId; LSNs above every earlier one.
  void add_delta(std::vector<DeltaVersion> versions, uint64_t page_rows = 4) {
    for (DeltaVersion& v : versions) {
      auto it = current.find(v.node_id);
      // Read before current is overwritten on the next line: a payload counts as replacing
      // something only if the node is live at this point. A re-insertion after a deletion
      // therefore has existed false.
      v.existed = v.payload && it != current.end() && it->second.live;
      // A deletion keeps the node in the map with live false and an empty payload, so later code
      // can tell a deleted node from a live one.
      current[v.node_id] =
          Version{v.lsn, v.payload.value_or(VectorV6Payload{}), v.payload.has_value()};
    }
    // Grows with the number of segments, so each delta gets its own value: 10 for the first
    // segment, 11 for the second.
    const uint64_t event = 10 + generation.segments.size();
    // The delta is built against the generation as it was before this delta; add_object appends
    // the new segment only afterwards.
    BuiltDelta d = build_delta(generation, index, versions, {"color"}, event, page_rows);
    SstDescriptor sst;
    sst.id = d.segment.sst_id;
    sst.kind = SstKind::VectorGraph;
    sst.scope = index.name;
    sst.size_bytes = d.object.size();
    add_object(d.segment, d.object, sst);
  }

  void add_object(const SearchSegmentRef& ref, const std::string& object,
                  const SstDescriptor& sst) {
    // The ref, the source and the descriptor are tied together by sst_id. Dropping the source
    // alone simulates a missing object, since the ref still asks for it.
    generation.segments.push_back(ref);
    sources[ref.sst_id] = std::make_shared<FaultRangeSource>(object);
    descriptors[ref.sst_id] = sst;
  }

  VectorSegmentOpener opener() {
    // The opener holds a pointer to this corpus, so it must not outlive it. A missing source gives
    // an empty optional, which means "no such object", while open_error gives a real error; the
    // query treats the two differently.
    return [this](
               const SearchSegmentRef& ref) -> StorageResult<std::optional<VectorSegmentObject>> {
      if (open_error) return std::unexpected(*open_error);
      auto it = sources.find(ref.sst_id);
      if (it == sources.end()) return std::nullopt;
      // The size is taken at opening time, after a case may have altered the bytes of the object.
      return VectorSegmentObject{it->second, it->second->object().size(), descriptors[ref.sst_id]};
    };
  }

  StorageResult<SearchLsmVectorOutcome> search(const std::vector<float>& q,
                                               const std::vector<SearchQueryFilter>& filters,
                                               uint64_t k, uint64_t ef = 16) {
    // Errors leave the function here. An empty optional is a doubt about the segments and becomes
    // the NotAuthoritative outcome.
    TRY_ASSIGN(auto segments,
               open_vector_lsm_segments(generation, index, opener(), pool().capacity()));
    if (!segments) return SearchLsmVectorOutcome::of(Kind::NotAuthoritative);
    // Cross-checks the live count summed from the segment statistics against the oracle, so wrong
    // bookkeeping in a delta fails even when the hits are right.
    const std::optional<uint64_t> live = sum_vector_segment_live_counts(generation.segments);
    EXPECT_TRUE(live.has_value());
    EXPECT_EQ(*live, live_count());
    return search_vector_lsm_segments(*segments, index, live.value_or(0), q, filters, k, ef,
                                      pool());
  }

  uint64_t live_count() const {
    return std::count_if(current.begin(), current.end(),
                         [](const auto& e) { return e.second.live; });
  }

  // Every current live node passing the filters, scored and ordered.
  std::vector<ScoredVectorHit> brute_force(const std::vector<float>& q,
                                           const std::vector<SearchQueryFilter>& filters) const {
    std::vector<ScoredVectorHit> all;
    for (const auto& [id, v] : current) {
      if (!v.live) continue;
      bool pass = true;
      // Entries are joined by AND and the values within one entry by OR, the rule the query has to
      // follow too.
      for (const SearchQueryFilter& f : filters) {
        const FilterValue& have = v.payload.filters.at(f.property);
        pass = pass && std::any_of(f.values.begin(), f.values.end(), [&](const Value& w) {
                 return FilterValue::from_value(w) == have;
               });
      }
      if (pass)
        all.push_back({id, exact_vector_distance(uint32_t(index.metric), q, v.payload.vector)});
    }
    // A Euclidean score is a distance, so small is good; for the other metrics large is good. Both
    // sorts break ties by ascending NodeId, which makes the expected order unique.
    if (index.metric == VectorMetric::Euclidean)
      sort_vector_hits(all);
    else
      sort_vector_hits_reverse(all);
    return all;
  }

  struct Version {
    uint64_t lsn = 0;
    VectorV6Payload payload;
    bool live = false;
  };
  VectorIndexDescriptor index;
  SearchLsmState generation = v6_generation();
  std::map<NodeId, Version> current;
  std::map<Uuid, std::shared_ptr<FaultRangeSource>> sources;
  std::map<Uuid, SstDescriptor> descriptors;
  // When set, each open fails with this error before the sources are looked at.
  std::optional<StorageError> open_error;
  // Held by pointer so that a case can put in a pool of another size.
  std::unique_ptr<SearchWorkspacePool> owned_pool =
      std::make_unique<SearchWorkspacePool>(64ull << 20);
  SearchWorkspacePool& pool() { return *owned_pool; }
};

std::vector<float> random_vector(std::mt19937_64& rng) {
  // Small whole numbers keep dot products exact in float and make equal scores common, which
  // exercises the tie order.
  std::uniform_int_distribution<int> d(-3, 3);
  std::vector<float> v(kDim);
  for (float& x : v) x = float(d(rng));
  return v;
}

// `deltas` deltas over nodes 0..n-1 (the first inserts them all unless a
// base holds them): updates, relabels (colour changes), deletions and
// re-insertions.
Corpus random_corpus(uint64_t seed, size_t deltas, bool with_base, VectorMetric metric,
                     size_t n = 40) {
  std::mt19937_64 rng(seed);
  Corpus c(metric);
  std::vector<std::pair<NodeId, VectorV6Payload>> initial;
  for (size_t i = 0; i < n; ++i)
    initial.push_back({v6_node(i), payload(random_vector(rng), kColors[rng() % 3])});
  // One counter runs through all deltas, so a version in a later delta is newer than those before
  // it.
  uint64_t lsn = 100;
  size_t first = 0;
  if (with_base) {
    c.add_base(initial);
  } else {
    std::vector<DeltaVersion> versions;
    for (auto& [id, p] : initial) versions.push_back({id, lsn++, p});
    c.add_delta(versions);
    // The inserting delta counts as one of the requested number: deltas = 3 without a base gives
    // one insert and two random deltas, and with a base three random ones.
    first = 1;
  }
  for (size_t d = first; d < deltas; ++d) {
    std::vector<DeltaVersion> versions;
    // Walking the nodes in order gives versions ascending by NodeId, as add_delta requires.
    for (size_t i = 0; i < n; ++i) {
      // About a third of the nodes change in each delta.
      if (rng() % 3 != 0) continue;
      const NodeId id = v6_node(i);
      const bool live = c.current[id].live;
      // Without a payload the version is a deletion, and the branches below fill one in for the
      // other actions.
      DeltaVersion v{id, lsn++, std::nullopt};
      const uint64_t action = rng() % 4;
      // A dead node is re-inserted whatever the action is. A live one is deleted for action 0,
      // relabelled for 1 and given a new payload for 2 and 3, so a quarter, a quarter and a half
      // on average.
      if (!live || action == 0) {
        if (!live) v.payload = payload(random_vector(rng), kColors[rng() % 3]);
      } else if (action == 1) {  // relabel: same vector, another colour
        VectorV6Payload p = c.current[id].payload;
        // The draw may hit the colour the node already has, so some relabels change only the LSN.
        p.filters.insert_or_assign("color", FilterValue::of_str(kColors[rng() % 3]));
        v.payload = p;
      } else {
        v.payload = payload(random_vector(rng), kColors[rng() % 3]);
      }
      versions.push_back(std::move(v));
    }
    // If the draw skipped all nodes, one update of node 0 keeps the delta from being empty.
    if (versions.empty())
      versions.push_back({v6_node(0), lsn++, payload(random_vector(rng), "red")});
    c.add_delta(versions);
  }
  return c;
}

// The last case names color twice. Red AND (red OR blue) leaves red, so treating the two entries
// as alternatives would wrongly let blue through.
const std::vector<std::vector<SearchQueryFilter>> kFilterCases = {
    {},
    {{"color", {Value::str("red")}}},
    {{"color", {Value::str("green"), Value::str("blue")}}},
    {{"color", {Value::str("red")}}, {"color", {Value::str("red"), Value::str("blue")}}},
};

TEST(VectorQuery, hits_over_deltas_equal_a_brute_force_scan) {
  for (VectorMetric metric : {VectorMetric::Cosine, VectorMetric::Dot, VectorMetric::Euclidean}) {
    for (size_t deltas = 1; deltas <= 8; ++deltas) {
      // The seed depends on the metric and the number of deltas, so each pair gets its own data,
      // repeatable from run to run.
      Corpus c = random_corpus(deltas * 31 + size_t(metric), deltas, false, metric);
      std::mt19937_64 rng(deltas);
      for (const auto& filters : kFilterCases) {
        // The largest k is above the 40 nodes of the corpus, so it asks for every match.
        for (uint64_t k : {1ull, 5ull, 17ull, 100ull}) {
          SCOPED_TRACE(::testing::Message() << "metric " << int(metric) << " deltas " << deltas
                                            << " filters " << filters.size() << " k " << k);
          const std::vector<float> q = random_vector(rng);
          auto got = c.search(q, filters, k);
          ASSERT_TRUE(got.has_value()) << v6_fault(got);
          ASSERT_EQ(got->kind, Kind::Hits);
          std::vector<ScoredVectorHit> want = c.brute_force(q, filters);
          // Taken before the list is cut to k, because the exact count is about all matches.
          const uint64_t matches = want.size();
          if (want.size() > k) want.resize(k);
          ASSERT_EQ(got->result.hits.size(), want.size());
          for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got->result.hits[i].node_id, want[i].node_id) << i;
            // Scores must agree bit for bit, so even a different rounding or the sign of a zero
            // fails.
            EXPECT_EQ(std::bit_cast<uint32_t>(got->result.hits[i].score),
                      std::bit_cast<uint32_t>(want[i].score))
                << i;
          }
          EXPECT_EQ(got->result.live_count, c.live_count());
          // UINT64_MAX means that the count is not known. Whenever a number is given it has to be
          // the true one.
          if (got->result.exact_match_count != UINT64_MAX) {
            EXPECT_EQ(got->result.exact_match_count, matches);
          }
        }
      }
      // Whatever the searches reserved in the pool must be given back by the time they return.
      EXPECT_EQ(c.pool().stats().reserved_bytes, 0u);
    }
  }
}

TEST(VectorQuery, base_hits_are_never_stale_or_suppressed) {
  uint64_t found = 0, wanted = 0;
  for (size_t deltas = 1; deltas <= 8; ++deltas) {
    Corpus c = random_corpus(deltas * 7 + 1, deltas, true, VectorMetric::Euclidean, 64);
    std::mt19937_64 rng(deltas + 100);
    for (const auto& filters : kFilterCases) {
      SCOPED_TRACE(::testing::Message() << "deltas " << deltas << " filters " << filters.size());
      const std::vector<float> q = random_vector(rng);
      // Asks for 10 hits with a beam of 64, as wide as the corpus has nodes.
      auto got = c.search(q, filters, 10, 64);
      ASSERT_TRUE(got.has_value()) << v6_fault(got);
      ASSERT_EQ(got->kind, Kind::Hits);
      std::vector<ScoredVectorHit> want = c.brute_force(q, filters);
      if (want.size() > 10) want.resize(10);
      // The uncut list judges correctness: a hit outside the true top 10 is accepted, but one that
      // is deleted, outdated or filtered out is not in the list and fails.
      const std::vector<ScoredVectorHit> all = c.brute_force(q, filters);
      for (const ScoredVectorHit& h : got->result.hits) {
        auto it = std::find_if(all.begin(), all.end(),
                               [&](const ScoredVectorHit& a) { return a.node_id == h.node_id; });
        ASSERT_NE(it, all.end()) << "a hit that is not a current live match";
        // Allows a small difference, unlike the test over deltas alone, which compares bits. A
        // score from an older version of the vector would normally be further off.
        EXPECT_NEAR(h.score, it->score, 1e-4);
        // Counts the hits that belong to the true top 10, for the recall figure below.
        for (const ScoredVectorHit& w : want)
          if (w.node_id == h.node_id) ++found;
      }
      wanted += want.size();
    }
  }
  // The recall is printed for information and not asserted, so a drop shows up in the output
  // without failing the test.
  std::printf("vector query over a v5 base: recall@10 %.3f (%llu of %llu)\n",
              wanted ? double(found) / wanted : 1.0, (unsigned long long)found,
              (unsigned long long)wanted);
}

// A base of ten nodes scored 9, 8, ..., 0 under dot with the query (1,0,0,0);
// the newest delta suppresses its five best.
Corpus suppressed_best() {
  Corpus c;
  std::vector<std::pair<NodeId, VectorV6Payload>> rows;
  // Node i scores 9 - i, so the nodes are already in ranking order.
  for (uint64_t i = 0; i < 10; ++i)
    rows.push_back({v6_node(i), payload({float(9 - i), 0, 0, 0}, "red")});
  c.add_base(rows, 16);
  std::vector<DeltaVersion> gone;
  // Deletes nodes 0 to 4, which score 9 down to 5. The best survivors are then nodes 5, 6 and 7
  // with 4, 3 and 2.
  for (uint64_t i = 0; i < 5; ++i) gone.push_back({v6_node(i), 500 + i, std::nullopt});
  c.add_delta(gone);
  return c;
}

TEST(VectorQuery, rounds_grow_the_base_request_past_suppressed_hits) {
  Corpus c = suppressed_best();
  // Five deleted nodes rank ahead of the survivors, so asking the base for just 3 candidates could
  // yield only deleted ones. It takes 8 candidates to reach the third valid hit.
  auto got = c.search({1, 0, 0, 0}, {}, 3);
  ASSERT_TRUE(got.has_value()) << v6_fault(got);
  ASSERT_EQ(got->kind, Kind::Hits);
  ASSERT_EQ(got->result.hits.size(), 3u);
  EXPECT_EQ(got->result.hits[0].node_id, v6_node(5));
  EXPECT_EQ(got->result.hits[1].node_id, v6_node(6));
  EXPECT_EQ(got->result.hits[2].node_id, v6_node(7));
  // Ten base rows less five deletions.
  EXPECT_EQ(got->result.live_count, 5u);
  // Every segment was exhausted, but survivors were pushed out of the heap.
  EXPECT_EQ(got->result.exact_match_count, UINT64_MAX);
}

TEST(VectorQuery, exact_match_count_cases) {
  Corpus c;
  std::vector<DeltaVersion> rows;
  // Nodes 0 and 1 are red and nodes 2 to 5 blue, and no node is green.
  for (uint64_t i = 0; i < 6; ++i)
    rows.push_back({v6_node(i), 10 + i, payload({float(i), 1, 0, 0}, i < 2 ? "red" : "blue")});
  c.add_delta(rows);
  struct Case {
    const char* name;
    std::vector<SearchQueryFilter> filters;
    uint64_t k;
    uint64_t hits;
    uint64_t exact;
  };
  // The count is known when the hits include all matches: 2 red ones with k = 5, or all 6 with k =
  // 50. With k = 3 and 6 matches it is unknown. For k = 0 both numbers are 0 although there are
  // live nodes.
  const std::vector<Case> cases = {
      {"k above the matches: all of them, counted", {{"color", {Value::str("red")}}}, 5, 2, 2},
      {"k above the live count", {}, 50, 6, 6},
      {"k below the matches", {}, 3, 3, UINT64_MAX},
      {"k zero", {}, 0, 0, 0},
      {"no match", {{"color", {Value::str("green")}}}, 4, 0, 0},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    auto got = c.search({1, 0, 0, 0}, t.filters, t.k);
    ASSERT_TRUE(got.has_value()) << v6_fault(got);
    ASSERT_EQ(got->kind, Kind::Hits);
    EXPECT_EQ(got->result.hits.size(), t.hits);
    EXPECT_EQ(got->result.exact_match_count, t.exact);
    // The live count ignores both k and the filters, so it is 6 in each case.
    EXPECT_EQ(got->result.live_count, 6u);
  }
}

TEST(VectorQuery, equal_lsn_versions_conflict_only_when_they_differ) {
  const auto two_deltas = [](const VectorV6Payload& second) {
    Corpus c;
    c.add_delta({{v6_node(1), 50, payload({1, 0, 0, 0}, "red")},
                 {v6_node(2), 51, payload({2, 0, 0, 0}, "red")}});
    // Offers node 1 again at LSN 50, the same as in the first delta, so the LSN cannot decide
    // which version is current. Only equal contents make the choice harmless.
    c.add_delta({{v6_node(1), 50, second}});
    return c;
  };
  Corpus same = two_deltas(payload({1, 0, 0, 0}, "red"));
  auto got = same.search({1, 0, 0, 0}, {}, 5);
  ASSERT_TRUE(got.has_value()) << v6_fault(got);
  ASSERT_EQ(got->kind, Kind::Hits);
  ASSERT_EQ(got->result.hits.size(), 2u);  // node 1 offered twice, kept once
  // Node 2 scores 2 and node 1 scores 1, so node 1 comes second.
  EXPECT_EQ(got->result.hits[1].node_id, v6_node(1));

  Corpus differ = two_deltas(payload({1, 0, 0, 0}, "blue"));
  // The counter is shared by the whole process, so the test compares it with its earlier value and
  // not with a fixed number.
  const uint64_t before = search_fallback_count(kFallbackVectorEqualLsn);
  auto conflict = differ.search({1, 0, 0, 0}, {}, 5);
  ASSERT_TRUE(conflict.has_value()) << v6_fault(conflict);
  // The vectors agree and only the color differs, yet that is enough for the query to give up its
  // answer instead of picking a version.
  EXPECT_EQ(conflict->kind, Kind::NotAuthoritative);
  EXPECT_EQ(search_fallback_count(kFallbackVectorEqualLsn), before + 1);
}

TEST(VectorQuery, outcome_of_every_doubt_and_error) {
  const float nan = std::nanf("");
  struct Case {
    const char* name;
    std::function<void(Corpus&)> setup;
    std::vector<SearchQueryFilter> filters;
    uint64_t k;
    // Empty for the cases in which the search must return an error; then only the error field is
    // checked.
    std::optional<Kind> kind;  // or the error kind below
    StorageErrorKind error = StorageErrorKind::Io;
  };
  // Segment 0 is the base and segment 1 the delta. The cases below pick their target by these
  // positions.
  const auto base_and_delta = [](Corpus& c) {
    c.add_base(
        {{v6_node(1), payload({1, 0, 0, 0}, "red")}, {v6_node(2), payload({0, 1, 0, 0}, "blue")}});
    c.add_delta({{v6_node(3), 20, payload({1, 1, 0, 0}, "red")}});
  };
  const auto source_of = [](Corpus& c, size_t i) {
    return c.sources[c.generation.segments[i].sst_id];
  };
  // Doubts about the index end in an outcome kind, while failures such as I/O errors or
  // cancellation end the query with an error. The filter checks come before the shortcut for k =
  // 0: a NaN filter with k = 0 still gives FilterNotNative, and a usable filter with k = 0 gives
  // Hits.
  const std::vector<Case> cases = {
      {"null filter value", base_and_delta, {{"color", {Value::null()}}}, 3, Kind::FilterNotNative},
      {"list filter value",
       base_and_delta,
       {{"color", {Value::list({Value::str("red")})}}},
       3,
       Kind::FilterNotNative},
      {"NaN filter value, k zero",
       base_and_delta,
       {{"color", {Value::f64(nan)}}},
       0,
       Kind::FilterNotNative},
      {"property missing from one segment's complete list",
       [&](Corpus& c) {
         base_and_delta(c);
         // The delta still lists color as complete. One segment without it is enough to make the
         // filter not native for the whole index.
         c.generation.segments[0].complete_filter_properties.clear();
         auto& sst = c.descriptors[c.generation.segments[0].sst_id];
         // Brought back in line with the shortened list, so the case tests the missing property
         // and not a fingerprint mismatch.
         c.generation.segments[0].content_xxh3 =
             legacy_base_fingerprint(sst, SearchSegmentFormat::VectorV5Base,
                                     c.generation.segments[0].complete_filter_properties);
       },
       {{"color", {Value::str("red")}}},
       3,
       Kind::FilterNotNative},
      {"k zero after the filter checks",
       base_and_delta,
       {{"color", {Value::str("red")}}},
       0,
       Kind::Hits},
      {"missing object",
       [&](Corpus& c) {
         base_and_delta(c);
         c.sources.clear();
       },
       {},
       3,
       Kind::NotAuthoritative},
      {"object not found while opening",
       [&](Corpus& c) {
         base_and_delta(c);
         // NotFound from the store counts as a missing object, so it becomes an outcome, while the
         // I/O error from the opener further down does not.
         source_of(c, 1)->fail =
             StorageError(ObjectStoreError{ObjectStoreErrorKind::NotFound, "x"});
       },
       {},
       3,
       Kind::NotAuthoritative},
      {"corrupt delta footer",
       [&](Corpus& c) {
         base_and_delta(c);
         auto& o = source_of(c, 1)->object();
         // Flips a single bit in the last byte of the object, inside the footer.
         o[o.size() - 1] ^= 1;
       },
       {},
       3,
       Kind::NotAuthoritative},
      {"base that its descriptor does not describe",
       [&](Corpus& c) {
         base_and_delta(c);
         // The object holds two rows, so the descriptor now disagrees with it.
         c.descriptors[c.generation.segments[0].sst_id].row_count = 3;
       },
       {},
       3,
       Kind::NotAuthoritative},
      {"k above the result limit",
       [&](Corpus& c) {
         // 4096 bytes allow 8 results; 10 live nodes make k_eff 9.
         std::vector<DeltaVersion> rows;
         for (uint64_t i = 0; i < 10; ++i)
           rows.push_back({v6_node(i), 5 + i, payload({1, 0, 0, 0}, "red")});
         c.add_delta(rows);
         // Replaced after the delta is built, so the small limit applies only to the search.
         c.owned_pool = std::make_unique<SearchWorkspacePool>(4096);
       },
       {},
       9,
       Kind::NotAuthoritative},
      {"opener error ends the query",
       [&](Corpus& c) {
         base_and_delta(c);
         c.open_error = StorageError::io("net");
       },
       {},
       3,
       std::nullopt,
       StorageErrorKind::Io},
      {"cancelled delta read ends the query",
       [&](Corpus& c) {
         base_and_delta(c);
         auto s = source_of(c, 1);
         // Opening succeeds; the first page read is cancelled.
         // A raw pointer: the corpus owns the source, and a shared_ptr here would
         // make the source own itself.
         s->on_range = [raw = s.get()](uint64_t start, SharedBytes&) {
           if (start > 8) raw->fail = StorageError::cancelled();
         };
       },
       {},
       3,
       std::nullopt,
       StorageErrorKind::Cancelled},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    // Each case gets its own corpus, since setup may damage sources, descriptors or the pool.
    Corpus c;
    t.setup(c);
    auto got = c.search({1, 0, 0, 0}, t.filters, t.k);
    if (t.kind) {
      ASSERT_TRUE(got.has_value()) << v6_fault(got);
      EXPECT_EQ(int(got->kind), int(*t.kind));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), t.error);
    }
    // Checked for errors and doubts alike: an early exit must release its reservations too.
    EXPECT_EQ(c.pool().stats().reserved_bytes, 0u);
  }
}

TEST(VectorQuery, opened_segments_are_charged_against_the_capacity) {
  Corpus c;
  c.add_delta({{v6_node(1), 5, payload({1, 0, 0, 0}, "red")}});
  // Opened once with ample capacity, only to measure the delta and work out the exact charge.
  auto segments = open_vector_lsm_segments(c.generation, c.index, c.opener(), 64ull << 20);
  ASSERT_TRUE(segments.has_value() && segments->has_value());
  const uint64_t charge =
      kVectorPlanBytesPerSegment + vector_v6_resident_bytes(*(**segments)[0].delta);
  auto fits = open_vector_lsm_segments(c.generation, c.index, c.opener(), charge);
  EXPECT_TRUE(fits.has_value() && fits->has_value());
  // The limit is inclusive: a capacity equal to the charge fits, and one byte less does not. Going
  // over gives an empty optional and not an error, which Corpus::search turns into
  // NotAuthoritative.
  auto over = open_vector_lsm_segments(c.generation, c.index, c.opener(), charge - 1);
  ASSERT_TRUE(over.has_value());
  EXPECT_FALSE(over->has_value());
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
