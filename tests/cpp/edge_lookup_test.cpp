// Edge lookups of one key: property decoding of SST rows, the adjacency
// route's cache use across commits, and expansion in both directions.
#include "storage/read/edge_lookup.h"

#include <gtest/gtest.h>

#include "storage/cancel.h"
#include "storage/read/expand_edges.h"
#include "support/edge_session_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace testing;

TEST(DecodeEdgeProperties, overflow_then_declared_cells) {
  // Each column is a list of cells indexed by row. Row 0 has a value in both; in row 1 "since"
  // holds a null and "w" has already ended, so neither contributes anything.
  const std::vector<DeclaredColumn> columns = {
      {"since", {std::string("2020"), std::nullopt}},
      {"w", {std::string("1.5")}},
  };
  struct Case {
    std::optional<std::string> overflow;
    uint64_t row;
    std::string want;
  };
  // Cells hold JSON text, so 2020 comes out as a number and not as a quoted string. The third case
  // also ends its overflow text with a space, which must not make parsing fail.
  const Case cases[] = {
      {std::nullopt, 0, "{\"since\":2020,\"w\":1.5}"},
      {std::string("{}"), 1, "{}"},
      // A declared cell replaces the overflow value; a null cell or a row
      // past a column's end leaves it.
      {std::string("{\"since\":1,\"w\":2,\"x\":\"y\"} "), 0,
       "{\"since\":2020,\"w\":1.5,\"x\":\"y\"}"},
      {std::string("{\"since\":1,\"w\":2}"), 1, "{\"since\":1,\"w\":2}"},
  };
  for (const Case& c : cases) {
    auto got = decode_edge_properties(c.overflow, columns, c.row);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(props_text(*got), c.want) << c.overflow.value_or("<none>");
  }
  // The overflow has to be a JSON object; an array is valid JSON but is refused with the Json
  // kind.
  auto bad_overflow = decode_edge_properties(std::string("[1]"), {}, 0);
  ASSERT_FALSE(bad_overflow.has_value());
  EXPECT_EQ(bad_overflow.error().kind(), StorageErrorKind::Json);
  const std::vector<DeclaredColumn> broken = {{"since", {std::string("{")}}};
  // A broken declared cell is reported as Invariant, with the property name and the row index in
  // the text.
  auto bad_cell = decode_edge_properties(std::nullopt, broken, 0);
  ASSERT_FALSE(bad_cell.has_value());
  EXPECT_EQ(bad_cell.error().kind(), StorageErrorKind::Invariant);
  EXPECT_NE(bad_cell.error().to_string().find("edge declared property 'since' decode at idx 0"),
            std::string::npos);
}

TEST(EdgeLookupAdjacency, a_commit_starts_a_new_adjacency_and_memtable_writes_win) {
  Graph g(5);
  ASSERT_TRUE(g.session->upsert_edge("T", node(1), node(2), {{"w", Value::i64(1)}}, 1));
  ASSERT_TRUE(g.session->upsert_edge("T", node(1), node(3), {}, 1));
  g.commit();
  // The flush moves the edges into SSTs, which the adjacency is built from.
  g.flush();
  auto cache = std::make_shared<AdjacencyCache>(64u << 20);
  auto rows = edge_lookup(*g.snapshot(cache), "T", node(1), EdgeDirection::Out, adjacency_on());
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_TRUE((*rows)[0].properties.empty());  // topology only
  // A second snapshot of the same manifest version finds the adjacency built by the first lookup,
  // hence one build and one hit.
  ASSERT_TRUE(edge_lookup(*g.snapshot(cache), "T", node(1), EdgeDirection::Out, adjacency_on()));
  EXPECT_EQ(cache->stats().builds, 1u);
  EXPECT_EQ(cache->stats().hits, 1u);

  // A tombstone in the memtable hides an adjacency edge; an upsert carries
  // its properties.
  ASSERT_TRUE(g.session->tombstone_edge("T", node(1), node(2)));
  ASSERT_TRUE(g.session->upsert_edge("T", node(1), node(3), {{"w", Value::i64(3)}}, 1));
  // No flush follows this commit, so the SSTs still hold both old edges. The result is right only
  // if the memtable is laid over the adjacency: 1 to 2 disappears, and 1 to 3 is returned once,
  // now with its properties.
  g.commit();
  rows = edge_lookup(*g.snapshot(cache), "T", node(1), EdgeDirection::Out, adjacency_on());
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].dst, node(3));
  EXPECT_EQ(props_text((*rows)[0].properties), "{\"w\":3}");
  EXPECT_EQ(cache->stats().builds, 2u);  // a new manifest version
}

// The loop at node 1 is found both among its outgoing and its incoming edges, so joining the two
// directions has to drop one copy.
TEST(ExpandEdges, both_directions_hold_a_self_loop_once) {
  Graph g(6);
  ASSERT_TRUE(g.session->upsert_edge("T", node(1), node(1), {}, 1));
  ASSERT_TRUE(g.session->upsert_edge("T", node(1), node(2), {}, 1));
  ASSERT_TRUE(g.session->upsert_edge("T", node(2), node(1), {}, 1));
  g.commit();
  g.flush();
  // The three ways of fetching must agree on the edges and on their order. These snapshots are
  // taken without a cache, so the Adjacency route has to work without one as well.
  for (ExpandFetch fetch : {ExpandFetch::Edges, ExpandFetch::Partners, ExpandFetch::Adjacency}) {
    auto rows = expand_edges(*g.snapshot(), node(1), "T", ExpandDirection::Both, fetch);
    ASSERT_TRUE(rows.has_value());
    std::vector<std::pair<NodeId, NodeId>> got;
    for (const auto& r : *rows) got.emplace_back(r.src, r.dst);
    // The outgoing edges come first, then the incoming edge from node 2. The vectors are compared
    // element by element, so a change of order fails too.
    const std::vector<std::pair<NodeId, NodeId>> want = {
        {node(1), node(1)}, {node(1), node(2)}, {node(2), node(1)}};
    // The number of the fetch mode tells which round of the loop failed.
    EXPECT_EQ(got, want) << static_cast<int>(fetch);
  }
  // An edge type that was never written gives an empty result, not an error.
  auto none =
      expand_edges(*g.snapshot(), node(1), "Nope", ExpandDirection::Both, ExpandFetch::Edges);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(ExpandEdges, storage_timeouts_become_query_timeouts_and_cancels_stay_storage_errors) {
  Graph g(8);
  ASSERT_TRUE(g.session->upsert_edge("T", node(1), node(2), {}, 1));
  g.commit();
  g.flush();
  // The adjacency build reads the SSTs whole, after the query-limit test.
  auto expand = [&](QueryContext ctx) {
    // The scope makes ctx the current query context until the lambda returns. Each call also gets
    // a new cache, so an adjacency stored by an earlier call cannot let it skip the reads under
    // test.
    QueryContextScope scope(ctx);
    auto cache = std::make_shared<AdjacencyCache>(64u << 20);
    return expand_edges(*g.snapshot(cache), node(1), "T", ExpandDirection::Out,
                        ExpandFetch::Adjacency, adjacency_on());
  };
  // The deadline is the present moment and has already passed when it is tested, so no waiting is
  // needed.
  auto late = expand(QueryContext{nullptr, std::chrono::steady_clock::now()});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), QueryErrorKind::Timeout);
  auto flag = make_cancel_flag();
  flag->store(true);
  // No deadline is set, so only the raised flag can stop this call, and the error keeps its
  // storage kind inside the query error.
  auto cancelled = expand(QueryContext{flag, std::nullopt});
  ASSERT_FALSE(cancelled.has_value());
  ASSERT_EQ(cancelled.error().kind(), QueryErrorKind::Storage);
  EXPECT_EQ(cancelled.error().storage_error().kind(), StorageErrorKind::Cancelled);

  // A failing In fetch fails the whole Both expansion.
  g.store->fail_from(StoreOp::Head, 1);
  // Node 2 has just the incoming edge from node 1. If the failure were swallowed, the result would
  // be empty and look like a node without edges.
  auto both = expand_edges(*g.snapshot(), node(2), "T", ExpandDirection::Both, ExpandFetch::Edges);
  ASSERT_FALSE(both.has_value());
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
