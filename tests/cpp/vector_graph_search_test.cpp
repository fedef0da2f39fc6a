/*
 * Checks the search over a single decoded vector graph: which hits come back, in what order and
 * with which scores. Each graph starts as a Body, is turned into bytes by encode and read back by
 * load, so the tests search what the decoder yields and not a hand-built structure. Ids made by
 * complete run from 1 while postings and adjacency use ordinals from 0, so ordinal 2 is id(3)
 * unless a test replaces the ids. The last test needs no graph and checks the sort and packing
 * helpers on plain hit lists.
 */
#include <gtest/gtest.h>

#include "storage/sst/vector/graph_search.h"
#include "vector_graph_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace graph_fixture;

// A decode error is reported with its message, so a fixture the decoder rejects shows up here and
// not as a puzzling search result.
LoadedVectorGraph load(const Body& b) {
  auto g = decode_vector_graph_body(ByteView(encode(b)));
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
  return std::move(*g);
}

std::vector<NodeId> ids_of(const std::vector<ScoredVectorHit>& hits) {
  std::vector<NodeId> out;
  for (const auto& h : hits) out.push_back(h.node_id);
  return out;
}

TEST(VectorGraphSearch, empty_results) {
  const auto g = load(complete({{1, 0}, {0, 1}}));
  const std::vector<float> q = {1, 0}, short_q = {1};
  // Four ways to get nothing without an error: zero hits asked for, a query of the wrong
  // dimension, a graph without nodes, and an allowed set that is empty. The last shows that an
  // empty set means "no node", not "no restriction".
  EXPECT_TRUE(search_vector_graph_unfiltered(g, q, 0, 10).empty());
  EXPECT_TRUE(search_vector_graph_unfiltered(g, short_q, 2, 10).empty());
  EXPECT_TRUE(search_vector_graph_unfiltered(load(complete({})), q, 2, 10).empty());
  EXPECT_TRUE(search_vector_graph(g, q, 2, 10, {}).empty());
}

TEST(VectorGraphSearch, metric_orders_and_scores) {
  const std::vector<std::vector<float>> v = {{1, 0}, {0, 1}, {2, 2}};
  const std::vector<float> q = {1, 0.5f};
  const auto l2 = search_vector_graph_unfiltered(load(complete(v, "euclidean")), q, 3, 3);
  ASSERT_EQ(l2.size(), 3u);
  EXPECT_EQ(ids_of(l2), (std::vector<NodeId>{id(1), id(2), id(3)}));
  // The score is the root, not the square: from (1, 0.5) to (1, 0) is 0.5, where the squared
  // distance would be 0.25. The other two lie at about 1.12 and 1.80, so ascending order is 1, 2,
  // 3.
  EXPECT_EQ(l2[0].score, static_cast<float>(0.5));
  const auto dot = search_vector_graph_unfiltered(load(complete(v, "dot")), q, 3, 3);
  // Dot products with (1, 0.5) are 1, 0.5 and 2 + 1 = 3, and larger is better, so the third vector
  // moves from last to first.
  EXPECT_EQ(ids_of(dot), (std::vector<NodeId>{id(3), id(1), id(2)}));
  EXPECT_EQ(dot[0].score, 3.0f);
  // dot-mips walks the augmented space; scores are dot products over the
  // given dimension and queries keep the declared dimension.
  const auto mg = load(complete(v, "dot-mips"));
  const auto mips = search_vector_graph_unfiltered(mg, q, 3, 3);
  EXPECT_EQ(ids_of(mips), (std::vector<NodeId>{id(3), id(1), id(2)}));
  EXPECT_EQ(mips[0].score, 3.0f);
  const std::vector<float> q3 = {1, 0.5f, 0};
  EXPECT_TRUE(search_vector_graph_unfiltered(mg, q3, 3, 3).empty());
}

TEST(VectorGraphSearch, int8_scores_are_one_minus_distance) {
  Body b = complete({{1, 0}, {0, 1}});
  // encode writes either float vectors or codes with scales, chosen by int8. Row 0 stands for 127
  // * (1/127) = 1 in its first component, and row 1 is all zero with scale 0.
  b.vectors.clear();
  b.int8 = true;
  b.codes = {{127, 0}, {0, 0}};
  b.scales = {1.0f / 127, 0.0f};
  const auto g = load(b);
  const std::vector<float> q = {1, 0};
  const auto hits = search_vector_graph_unfiltered(g, q, 2, 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].node_id, id(1));
  // The row points the same way as the query, so its distance is 0 and its score 1 - 0 = 1.
  EXPECT_EQ(hits[0].score, 1.0f);
  EXPECT_EQ(hits[1].score, 0.0f);  // zero row against a non-zero query
}

TEST(VectorGraphSearch, equal_scores_keep_navigation_order_until_resorted) {
  // Two stored vectors at the same score; the larger NodeId has the smaller
  // ordinal so navigation order differs from NodeId order.
  Body b = complete({{1, 0}, {1, 0}});
  b.ids = {id(9), id(2)};
  const auto g = load(b);
  const std::vector<float> q = {1, 0};
  auto hits = search_vector_graph_unfiltered(g, q, 2, 2);
  EXPECT_EQ(ids_of(hits), (std::vector<NodeId>{id(9), id(2)}));
  // The reverse sort turns only the scores round: equal scores still come out with the smaller
  // NodeId first.
  sort_vector_hits_reverse(hits);
  EXPECT_EQ(ids_of(hits), (std::vector<NodeId>{id(2), id(9)}));
}

TEST(VectorGraphSearch, node_id_set_restriction) {
  const auto g = load(complete({{1, 0}, {0.9f, 0.1f}, {0, 1}}));
  const std::vector<float> q = {1, 0};
  // Hits are ordered by score, so the order in which the allowed ids are given has no effect.
  EXPECT_EQ(ids_of(search_vector_graph(g, q, 3, 3, {id(3), id(1)})),
            (std::vector<NodeId>{id(1), id(3)}));
  // An allowed node outside the beam is not found.
  EXPECT_TRUE(search_vector_graph(g, q, 1, 1, {id(3)}).empty());
}

TEST(VectorGraphSearch, filter_postings) {
  Body b = complete({{1, 0}, {0.9f, 0.1f}, {0, 1}, {0.5f, 0.5f}});
  // Red holds ordinals 0 and 2, which are ids 1 and 3. Blue is a bitmap with bits 1 and 3 set,
  // which are ids 2 and 4. Value keys carry a type prefix, "s:" for strings and "b:" for booleans.
  b.postings = {{"color", {{"s:red", sparse({0, 2})}, {"s:blue", dense({0b1010})}}},
                {"flag", {{"b:1", sparse({1})}}}};
  const auto g = load(b);
  const std::vector<float> q = {1, 0};
  using F = std::vector<VectorGraphFilter>;
  const auto run = [&](const F& f) { return search_vector_graph_segment(g, q, 4, 4, f); };

  // An absent result means that no filter could be applied, which callers must tell apart from a
  // filter that was applied and matched nothing. Both an empty filter list and a graph without
  // postings give it.
  EXPECT_FALSE(run({}).has_value());
  EXPECT_FALSE(search_vector_graph_segment(load(complete({{1, 0}})), q, 1, 1,
                                           F{{"color", {Value::str("red")}}})
                   .has_value());
  auto red = run(F{{"color", {Value::str("red")}}});
  ASSERT_TRUE(red.has_value());
  EXPECT_EQ(red->allowed_count, 2u);
  EXPECT_EQ(ids_of(red->hits), (std::vector<NodeId>{id(1), id(3)}));
  // Alternatives OR, sparse and dense together.
  auto either = run(F{{"color", {Value::str("red"), Value::str("blue")}}});
  EXPECT_EQ(either->allowed_count, 4u);
  // A key without a posting: applied, nothing allowed.
  auto green = run(F{{"color", {Value::str("green")}}});
  ASSERT_TRUE(green.has_value());
  EXPECT_EQ(green->allowed_count, 0u);
  EXPECT_TRUE(green->hits.empty());
  // An entry holding a value without a key is skipped: the only entry, so nothing.
  EXPECT_FALSE(run(F{{"color", {Value::str("red"), Value::i64(5)}}}).has_value());
  // Disjoint entries empty the bitmap.
  auto both = run(F{{"flag", {Value::boolean(true)}}, {"color", {Value::str("red")}}});
  // Entries are joined by AND: flag allows ordinal 1 and red allows 0 and 2, so nothing is left.
  EXPECT_EQ(both->allowed_count, 0u);
  // A property without postings does not restrict.
  auto other = run(F{{"size", {Value::str("x")}}, {"flag", {Value::boolean(true)}}});
  EXPECT_EQ(ids_of(other->hits), (std::vector<NodeId>{id(2)}));
  // A short query still reports the allowed count.
  const std::vector<float> short_q = {1};
  auto s = search_vector_graph_segment(g, short_q, 4, 4, F{{"color", {Value::str("red")}}});
  EXPECT_EQ(s->allowed_count, 2u);
  EXPECT_TRUE(s->hits.empty());
}

TEST(VectorHitOrder, sorts_and_packing) {
  // The two zeros differ only in sign, which a plain float comparison would call equal. Expected
  // is a total order with -0.0 below 0.0, seen from both directions.
  std::vector<ScoredVectorHit> hits = {
      {id(3), 1.0f}, {id(1), 2.0f}, {id(2), 1.0f}, {id(4), -0.0f}, {id(5), 0.0f}};
  auto asc = hits;
  sort_vector_hits(asc);
  EXPECT_EQ(ids_of(asc), (std::vector<NodeId>{id(4), id(5), id(2), id(3), id(1)}));
  auto desc = hits;
  sort_vector_hits_reverse(desc);
  EXPECT_EQ(ids_of(desc), (std::vector<NodeId>{id(1), id(2), id(3), id(5), id(4)}));
  // Both numbers of id 8 are the smallest, so it leads under Euclidean and comes last under
  // cosine. Ids 6 and 7 tie and are given in the wrong order, so the smaller id must be moved
  // forward under both metrics.
  std::vector<V5ExactHit> v5 = {{id(7), 9.0f, 0.5f}, {id(6), 9.0f, 0.5f}, {id(8), 1.0f, 0.25f}};
  EXPECT_EQ(ids_of(pack_vector_hits(v5, VectorMetric::Euclidean)),
            (std::vector<NodeId>{id(8), id(6), id(7)}));
  EXPECT_EQ(ids_of(pack_vector_hits(v5, VectorMetric::Cosine)),
            (std::vector<NodeId>{id(6), id(7), id(8)}));
  // Longer lists (merge sort path) keep the same order as a model.
  std::vector<ScoredVectorHit> many;
  // Ids fall from 100 to 51 while the scores repeat every 7 items, so equal scores arrive in
  // descending id order and a sort that merely kept input order for ties would fail.
  for (uint64_t i = 0; i < 50; ++i) many.push_back({id(100 - i), static_cast<float>(i % 7)});
  auto sorted = many;
  sort_vector_hits(sorted);
  for (size_t i = 1; i < sorted.size(); ++i) {
    const auto& a = sorted[i - 1];
    const auto& b = sorted[i];
    EXPECT_TRUE(a.score < b.score || (a.score == b.score && a.node_id < b.node_id));
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
