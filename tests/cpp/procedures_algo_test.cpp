// The algo.* procedures through Cypher: option messages, the projection
// (labels, edge types, direction, weights), row columns and order, YIELD,
// all_live_node_ids over flushed and memtable versions, interruption, and
// the bounds that keep FastRP from allocating without limit.
#include <gtest/gtest.h>

#include <chrono>

#include "core/text_format.h"
#include "graph/algo/fast_rp.h"
#include "procedure_world.h"
#include "query/procedures/algo.h"
#include "storage/cancel.h"
#include "storage/read/catalog_reads.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace procedure_test;

// A: 1, 2, 3; B: 4; no label: 5. R: 1->2 (weight 2), 2->3 (weight "2"),
// 1->4 (weight 1.5), 3->3. S: 2->1.
void build(World& w) {
  w.node(1, "A");
  w.node(2, "A");
  w.node(3, "A");
  w.node(4, "B");
  w.node(5, std::nullopt);
  w.edge("R", 1, 2, {{"weight", Value::i64(2)}});
  // The weight is a string on purpose: it does not count as a number, and the weighted distances
  // below depend on that.
  w.edge("R", 2, 3, {{"weight", Value::str("2")}});
  w.edge("R", 1, 4, {{"weight", Value::f64(1.5)}});
  // The self-loop, written without a weight, gives node 3 one incoming and one outgoing edge of
  // its own.
  w.edge("R", 3, 3);
  w.edge("S", 2, 1);
  // No flush is asked for, so the tests on this graph work on committed data that they have not
  // sent to an SST.
  w.commit();
}

// Each query breaks one rule of the options, and the whole displayed error is compared. The few
// with two mistakes fix which check comes first.
TEST(AlgoProcedures, option_messages) {
  World w;
  build(w);
  struct Case {
    std::string query;
    std::string error;
  };
  using namespace algo_msg;
  // An empty labels list is an error and does not mean "no filter". A float such as 1.0 is not
  // accepted where a count is wanted, though it is a whole number. Messages about unknown names
  // list the known ones in order, "A, B" or "R, S". The spellings fastRP, fast_rp and fastrp lead
  // to the same messages.
  const Case cases[] = {
      {"CALL algo.degree({labels: []})", std::string(kLabels)},
      {"CALL algo.degree({labels: ['A', 3]})", std::string(kLabels)},
      {"CALL algo.degree({edge_types: 'R'})", std::string(kEdgeTypes)},
      {"CALL algo.degree({direction: 1})", std::string(kDirection)},
      {"CALL algo.degree({direction: 'sideways'})", std::string(kDirection)},
      {"CALL algo.degree({labels: ['Nope']})", fill(kUnknownLabel, {"Nope", "A, B"})},
      {"CALL algo.degree({edge_types: ['R', 'Q']})", fill(kUnknownEdgeType, {"Q", "R, S"})},
      // A projection error comes before an unknown name.
      {"CALL algo.nosuch({labels: ['Nope']})", fill(kUnknownLabel, {"Nope", "A, B"})},
      {"CALL algo.wcc({foo: 1})", fill(kProjectionOnlyUnknown, {"wcc", "foo"})},
      {"CALL algo.scc({labels: ['A'], zz: 1})", fill(kProjectionOnlyUnknown, {"scc", "zz"})},
      {"CALL algo.triangle_count(1, 2)", fill(kProjectionOnlyTooMany, {"triangle_count"})},
      {"CALL algo.betweenness('x')", fill(kProjectionOnlyNotMap, {"betweenness"})},
      {"CALL algo.pagerank(1, 2)", std::string(kPagerankTooMany)},
      {"CALL algo.pagerank(1)", std::string(kPagerankNotMap)},
      {"CALL algo.pagerank({damping: 'x'})", std::string(kPagerankDamping)},
      {"CALL algo.pagerank({max_iterations: 1.0})", std::string(kPagerankMaxIterations)},
      {"CALL algo.pagerank({max_iterations: -1})", std::string(kPagerankMaxIterations)},
      {"CALL algo.pagerank({tolerance: true})", std::string(kPagerankTolerance)},
      {"CALL algo.louvain(1, 2)", std::string(kLouvainTooMany)},
      {"CALL algo.louvain([])", std::string(kLouvainNotMap)},
      {"CALL algo.louvain({max_levels: -2})", std::string(kLouvainMaxLevels)},
      {"CALL algo.louvain({max_iterations: 'a'})", std::string(kLouvainMaxIterations)},
      {"CALL algo.louvain({tolerance: null})", std::string(kLouvainTolerance)},
      {"CALL algo.label_propagation(1, 2)", std::string(kLabelPropagationTooMany)},
      {"CALL algo.label_propagation(2)", std::string(kLabelPropagationNotMap)},
      {"CALL algo.label_propagation({max_iterations: 2.5})",
       std::string(kLabelPropagationMaxIterations)},
      {"CALL algo.fastRP(1, 2)", std::string(kFastRpTooMany)},
      {"CALL algo.fast_rp(1)", std::string(kFastRpNotMap)},
      {"CALL algo.fastrp({dimension: -1})", std::string(kFastRpDimension)},
      {"CALL algo.fastRP({normalization_strength: 'x'})", std::string(kFastRpStrength)},
      {"CALL algo.fastRP({seed: -1})", std::string(kFastRpSeed)},
      {"CALL algo.fastRP({iterations: 1.0})", std::string(kFastRpIterations)},
      {"CALL algo.fastRP({iteration_weights: 3})", std::string(kFastRpWeights)},
      {"CALL algo.fastRP({iteration_weights: [1, 'a']})", std::string(kFastRpWeights)},
      {"CALL algo.fastRP({iteration_weights: []})", std::string(kFastRpWeightsEmpty)},
      {"CALL algo.fastRP({dimension: 0})", std::string(kFastRpDimensionZero)},
      // Every other key is read before the dimension is refused.
      {"CALL algo.fastRP({dimension: 0, seed: -1})", std::string(kFastRpSeed)},
      {"CALL algo.shortest_path()", std::string(kShortestPathArgs)},
      {"CALL algo.shortest_path({}, {})", std::string(kShortestPathArgs)},
      {"CALL algo.shortest_path(1)", std::string(kShortestPathNotMap)},
      {"CALL algo.shortest_path({})", std::string(kShortestPathNoSource)},
      {"CALL algo.shortest_path({source: 'not-a-uuid'})",
       fill(kShortestPathBadSource, {"not-a-uuid"})},
      {"CALL algo.shortest_path({source: 3})", std::string(kShortestPathSourceKind)},
      {"CALL algo.shortest_path({source: '" + nid(1).to_string() + "', weighted: 1})",
       std::string(kShortestPathWeighted)},
  };
  // show puts "ERR:" before an error's display, and eval_text gives the display of a procedure's
  // own error, so both sides have the same form.
  for (const auto& c : cases) EXPECT_EQ(w.show(c.query), "ERR:" + eval_text(c.error)) << c.query;
  // Keys that are not the procedure's are ignored.
  EXPECT_EQ(w.run("CALL algo.pagerank({foo: 1, labels: ['A']})").value().size(), 3u);
}

TEST(AlgoProcedures, fastrp_sizes_are_bounded_before_allocating) {
  World w;
  build(w);
  using namespace algo_msg;
  // The projection without options takes in the five nodes of build, and this count enters the
  // byte estimate.
  const uint64_t nodes = 5;
  const uint64_t huge = 1'000'000'000'000;
  // The estimate is nodes * dimension * 16 bytes: 5 * 10^12 * 16 = 8 * 10^13, which fits in 64
  // bits and so is printed as a number.
  EXPECT_EQ(w.show("CALL algo.fastRP({dimension: 1000000000000})"),
            "ERR:" + eval_text(fill(kFastRpMemoryLimit, {dec(nodes * huge * 16), dec(nodes),
                                                         dec(huge), dec(kFastRpMaxWorkingBytes)})));
  // Here 80 * (2^63 - 1) is about 7.4 * 10^20 and does not fit below 2^64, about 1.8 * 10^19. The
  // message must say so in words; a wrapped product could come out small and pass the limit.
  EXPECT_EQ(w.show("CALL algo.fastRP({dimension: 9223372036854775807})"),
            "ERR:" + eval_text(fill(kFastRpMemoryLimit,
                                    {"more than 2^64", dec(nodes), "9223372036854775807",
                                     dec(kFastRpMaxWorkingBytes)})));
  // The byte estimate has no term for the iterations, so their number needs a limit of its own.
  EXPECT_EQ(w.show("CALL algo.fastRP({iterations: 1000000000000})"),
            "ERR:" + eval_text(fill(kFastRpIterationsLimit, {dec(kFastRpMaxIterations)})));
  // Within the bounds the call runs; an empty projection allocates nothing.
  EXPECT_EQ(w.run("CALL algo.fastRP({dimension: 8, iterations: 100000})").value().size(), 5u);
  // With no nodes the product is 0 whatever the dimension, so the call succeeds and its empty
  // result shows as empty text.
  World empty;
  EXPECT_EQ(empty.show("CALL algo.fastRP({dimension: 1000000000000})"), "");
}

// Rows come by falling total degree, in plus out, with ties by ascending node id, also where the
// degree itself is not yielded. The text lists columns by name and not in the order of YIELD,
// which is why "i" stands before "node_id".
TEST(AlgoProcedures, projection_options_shape_the_graph) {
  World w;
  build(w);
  struct Case {
    const char* query;
    const char* rows;
  };
  // In the first case nodes 1, 2 and 3 tie at degree 3: node 1 has 2 and 4 going out and 2 coming
  // in, and node 3 has the edge from 2 plus both ends of its loop. With labels ['A', 'A'] the
  // repeated label changes nothing, unlike a repeated edge type, and node 1 falls to 2 without its
  // edge to 4. Reversed, the edge 2->1 of S counts as going out of 1. Undirected, node 1 has 2
  // twice, through R and S, and 4 once.
  const Case cases[] = {
      // Every live node, every type; the isolated node 5 gets zeros.
      {"CALL algo.degree() YIELD node_id, in_degree AS i, out_degree AS o",
       "i=1, node_id=n1, o=2; i=1, node_id=n2, o=2; i=2, node_id=n3, o=1; i=1, node_id=n4, o=0; "
       "i=0, node_id=n5, o=0"},
      // Only A nodes: 1 -> 4 leaves.
      {"CALL algo.degree({labels: ['A', 'A']}) YIELD node_id, degree",
       "degree=3, node_id=n2; degree=3, node_id=n3; degree=2, node_id=n1"},
      {"CALL algo.degree({edge_types: ['S'], direction: 'REVERSE'}) YIELD node_id, out_degree AS o",
       "node_id=n1, o=1; node_id=n2, o=0; node_id=n3, o=0; node_id=n4, o=0; node_id=n5, o=0"},
      // Each type scanned as often as named: parallel entries.
      {"CALL algo.degree({edge_types: ['S', 'S']}) YIELD node_id, out_degree AS o",
       "node_id=n1, o=0; node_id=n2, o=2; node_id=n3, o=0; node_id=n4, o=0; node_id=n5, o=0"},
      // Undirected: both ways, the self-loop once.
      {"CALL algo.degree({direction: 'undirected'}) YIELD node_id, in_degree AS i, out_degree AS o",
       "i=3, node_id=n1, o=3; i=3, node_id=n2, o=3; i=2, node_id=n3, o=2; i=1, node_id=n4, o=1; "
       "i=0, node_id=n5, o=0"},
  };
  for (const auto& c : cases) EXPECT_EQ(w.show(c.query), c.rows) << c.query;
}

// Weighted rows come by distance, so node 4 at 1.5 precedes node 2 at 2, and node 3 follows at 2 +
// 1 = 3. Without weights the distance is in hops, nodes 2 and 4 tie at 1, and the lower id goes
// first. Node 5 cannot be reached from 1 and has no row.
TEST(AlgoProcedures, weights_and_shortest_paths) {
  World w;
  build(w);
  const std::string source = nid(1).to_string();
  // 1 -> 2 weighs 2 (an integer), 2 -> 3 weighs 1.0 (a string is no weight).
  EXPECT_EQ(w.show("CALL algo.shortest_path({source: '" + source + "', weighted: true})"),
            "distance=0, hops=0, node_id=n1; distance=1.5, hops=1, node_id=n4; "
            "distance=2, hops=1, node_id=n2; distance=3, hops=2, node_id=n3");
  EXPECT_EQ(w.show("CALL algo.shortest_path({source: '" + source + "'}) YIELD node_id, hops"),
            "hops=0, node_id=n1; hops=1, node_id=n2; hops=1, node_id=n4; hops=2, node_id=n3");
  // A source given as a node value, through a parameter.
  NodeValue n;
  // The id is all that is set, and it is enough to name the source. Node 3 leads just to itself,
  // so one row comes back.
  n.id = nid(3);
  Params params;
  params.insert_or_assign("n", RuntimeValue::node(std::move(n)));
  EXPECT_EQ(w.show("CALL algo.shortest_path({source: $n})", params),
            "distance=0, hops=0, node_id=n3");
  // A source outside the projection reaches nothing.
  EXPECT_EQ(w.show("CALL algo.shortest_path({source: '" + nid(99).to_string() + "'})"), "");

  // This stands after the weighted calls above because the negative weight turns such a call into
  // an error. The edge is within reach of the source, by 1->4->5.
  w.edge("R", 4, 5, {{"weight", Value::f64(-1.0)}});
  w.commit();
  EXPECT_EQ(w.show("CALL algo.shortest_path({source: '" + source + "', weighted: true})"),
            "ERR:" + eval_text(std::string(algo_msg::kNegativeWeights)));
  // Without weighted: true the weights play no part, so the same graph still gives rows.
  EXPECT_NE(w.show("CALL algo.shortest_path({source: '" + source + "'})").substr(0, 4), "ERR:");
}

TEST(AlgoProcedures, rows_columns_and_order) {
  World w;
  // Path 1 - 2 - 3 and an isolated 4.
  for (uint64_t i = 1; i <= 4; ++i) w.node(i, "A");
  // The path is stored in one direction, 1->2->3. That decides the betweenness and scc rows, while
  // wcc joins the three nodes regardless.
  w.edge("R", 1, 2);
  w.edge("R", 2, 3);
  w.commit();
  struct Case {
    const char* query;
    const char* rows;
  };
  // In betweenness, node 2 lies on the one shortest path with an inner node, 1 to 3, and scores 1.
  // The directed path has no cycle, so scc gives a component to each node, numbered from the end
  // of the path: 3, 2, 1, then the isolated 4. CALL scc() shows that the name works without its
  // prefix. With no iterations pagerank keeps its starting value, 1 / 4 for four nodes. YIELD may
  // name one column twice under different aliases.
  const Case cases[] = {
      {"CALL algo.betweenness() YIELD node_id, score",
       "node_id=n2, score=1; node_id=n1, score=0; node_id=n3, score=0; node_id=n4, score=0"},
      // Both ways stored: the algorithm counts 2, the procedure halves it.
      {"CALL algo.betweenness({direction: 'undirected'}) YIELD node_id, score",
       "node_id=n2, score=1; node_id=n1, score=0; node_id=n3, score=0; node_id=n4, score=0"},
      {"CALL algo.wcc()",
       "component=0, node_id=n1; component=0, node_id=n2; component=0, node_id=n3; "
       "component=1, node_id=n4"},
      {"CALL scc()",
       "component=0, node_id=n3; component=1, node_id=n2; component=2, node_id=n1; "
       "component=3, node_id=n4"},
      {"CALL algo.label_propagation()",
       "community=0, node_id=n1; community=0, node_id=n2; community=0, node_id=n3; "
       "community=1, node_id=n4"},
      {"CALL algo.louvain({max_levels: 0})",
       "community=0, node_id=n1; community=0, node_id=n2; community=0, node_id=n3; "
       "community=1, node_id=n4"},
      {"CALL algo.triangle_count()",
       "coefficient=0, node_id=n1, triangles=0; coefficient=0, node_id=n2, triangles=0; "
       "coefficient=0, node_id=n3, triangles=0; coefficient=0, node_id=n4, triangles=0"},
      // Equal scores: ascending node id.
      {"CALL algo.pagerank({max_iterations: 0})",
       "node_id=n1, score=0.25; node_id=n2, score=0.25; node_id=n3, score=0.25; "
       "node_id=n4, score=0.25"},
      {"CALL algo.degree() YIELD node_id AS a, node_id AS b, degree",
       "a=n2, b=n2, degree=2; a=n1, b=n1, degree=1; a=n3, b=n3, degree=1; a=n4, b=n4, degree=0"},
  };
  for (const auto& c : cases) EXPECT_EQ(w.show(c.query), c.rows) << c.query;

  auto degree = w.run("CALL algo.degree() YIELD degree, node_id");
  ASSERT_TRUE(degree.has_value());
  for (const auto& row : *degree) {
    // The row holds the yielded columns alone; the in and out degrees are left out.
    EXPECT_EQ(row.size(), 2u);
    EXPECT_TRUE(row.contains("degree") && row.contains("node_id"));
    // The node was written with label A, yet the row's node value carries none: it is the id that
    // counts, and a caller who needs the labels must get them elsewhere.
    EXPECT_TRUE(row.at("node_id").as_node().labels.empty());
    EXPECT_TRUE(row.at("node_id").as_node().properties.empty());
  }
}

TEST(AlgoProcedures, fastrp_rows_by_node_id) {
  World w;
  for (uint64_t i = 1; i <= 3; ++i) w.node(i, "A");
  w.edge("R", 3, 1);
  w.commit();
  // Without iterations no vector is added up, so each embedding stays a zero vector of the asked
  // length.
  auto zero = w.run("CALL algo.fastRP({iterations: 0, dimension: 8})");
  ASSERT_TRUE(zero.has_value()) << zero.error().to_string();
  ASSERT_EQ(zero->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // Rows come by ascending node id, so row i belongs to node i + 1.
    EXPECT_EQ((*zero)[i].at("node_id").as_node().id, nid(i + 1));
    EXPECT_EQ((*zero)[i].at("embedding").as_vector(), std::vector<float>(8, 0.0f));
  }
  // [1.0] replaces the list `iterations` built: the initial vectors, by
  // dense index (here the ascending ids of all_live_node_ids).
  for (const char* name : {"fastRP", "fastrp", "fast_rp"}) {
    // The single weight covers the initial vectors and leaves no share for what the edge 3->1
    // would pass on. A vector then depends just on seed, index and dimension, and can be compared
    // exactly. The three spellings must give the same result.
    auto initial = w.run(std::string("CALL algo.") + name +
                         "({iterations: 2, iteration_weights: [1], dimension: 16, seed: 7})");
    ASSERT_TRUE(initial.has_value()) << name;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ((*initial)[i].at("embedding").as_vector(), algo::fast_rp_initial_vector(7, i, 16))
          << name;
    }
  }
}

TEST(AlgoProcedures, live_nodes_fold_memtable_over_ssts) {
  World w;
  // Nodes 1, 3 and 5 get label A, and 2, 4 and 6 get B; the first flush puts them into an SST.
  for (uint64_t i = 1; i <= 6; ++i) w.node(i, i % 2 ? "A" : "B");
  w.commit();
  w.flush();
  // Node 3 is deleted between two flushes, so its tombstone and its older version lie in different
  // SSTs and the newer one has to win.
  World::ok(w.s->tombstone_node(nid(3)));
  w.commit();
  w.flush();  // a newer SST holds 3's tombstone
  // The tombstones of 2 and 4 are committed but not flushed, so they must hide versions that lie
  // in an SST.
  World::ok(w.s->tombstone_node(nid(2)));
  World::ok(w.s->tombstone_node(nid(4)));
  w.node(4, "A");  // tombstoned, then written again in the same batch
  w.node(7, std::nullopt);
  w.edge("R", 1, 9);  // 9 was never written: it joins as an edge endpoint
  w.commit();

  // One snapshot serves the id list, the scan and the cancelled read, so they are answered from
  // the same state.
  auto snapshot = w.s->snapshot();
  auto ids = all_live_node_ids(*snapshot);
  ASSERT_TRUE(ids.has_value()) << ids.error().to_string();
  // 3 is hidden by the newer SST and 2 by the memtable, 4 is back through its later write, and 9
  // is missing because an edge endpoint alone is not a live node. The order is ascending.
  EXPECT_EQ(*ids, (std::vector<NodeId>{nid(1), nid(4), nid(5), nid(6), nid(7)}));
  // The same answer as a scan of every live node.
  auto scanned = snapshot->scan_label(std::nullopt);
  ASSERT_TRUE(scanned.has_value());
  std::vector<NodeId> model;
  for (const auto& n : *scanned) model.push_back(n.id);
  // Compares the order as well as the members.
  EXPECT_EQ(*ids, model);

  // Rows go by component first: the edge 1->9 puts 9 into the component of 1, ahead of 4.
  EXPECT_EQ(w.show("CALL algo.wcc() YIELD node_id"),
            "node_id=n1; node_id=n9; node_id=n4; node_id=n5; node_id=n6; node_id=n7");
  // Node 4 was written again as A, so it belongs here although its flushed version said B. Node 9
  // has no label and drops out, and the edge to it with it.
  EXPECT_EQ(w.show("CALL algo.wcc({labels: ['A']}) YIELD node_id"),
            "node_id=n1; node_id=n4; node_id=n5");

  // A cancelled query stops the SST reads: the storage kind, not a timeout.
  QueryContext context{make_cancel_flag(), std::nullopt};
  // The flag is raised before the read starts, so the result does not depend on timing.
  context.cancel->store(true);
  // The context applies while this object lives, so it is made after the checks that must run to
  // their end.
  QueryContextScope scope(context);
  auto stopped = all_live_node_ids(*snapshot);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), StorageErrorKind::Cancelled);
}

TEST(AlgoProcedures, interrupted_call_reports_why_it_stopped_without_rows) {
  World w;
  build(w);
  // Each context has a single reason to stop: this one a deadline already a second past and no
  // flag, the next a raised flag and no deadline. The error kind can thus be traced to its cause.
  QueryContext past_deadline{nullptr, std::chrono::steady_clock::now() - std::chrono::seconds(1)};
  QueryContext cancelled{make_cancel_flag(), std::nullopt};
  cancelled.cancel->store(true);
  const std::pair<QueryContext, QueryErrorKind> cases[] = {
      {past_deadline, QueryErrorKind::Timeout},
      {cancelled, QueryErrorKind::Cancelled},
  };
  for (const auto& [context, kind] : cases) {
    // Two algorithms are tried, so that the stop is shown to work in more than one of them.
    for (const char* q : {"CALL algo.pagerank()", "CALL algo.fastRP({dimension: 4})"}) {
      // The procedure itself, so that the algorithm is what sees the stop.
      auto parsed = parse_query(q);
      ASSERT_TRUE(parsed.has_value()) << q;
      auto plan = lower_statement(*parsed, true);
      // The cast below needs the call to be the root of the plan, so the test ends here if
      // lowering wraps it in another operator.
      ASSERT_TRUE(plan.has_value() && plan->is<ops::CallProcedure>()) << q;
      SnapshotQueryReads reads(w.s->snapshot());
      // Made after parsing and lowering, and gone at the end of each round, so the stop applies to
      // the procedure call and not to preparing the next query.
      QueryContextScope scope(context);
      auto r = execute_procedure_call(plan->as<ops::CallProcedure>(), reads, {});
      // An interrupted call must come back as an error; a result with some of the rows would look
      // complete to the caller.
      ASSERT_FALSE(r.has_value()) << q;
      EXPECT_EQ(r.error().kind(), kind) << q << ": " << r.error().to_string();
    }
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
