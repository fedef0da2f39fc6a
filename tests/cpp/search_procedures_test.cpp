// The search procedures through Cypher on a real namespace: every option
// message, the vector query against a brute-force oracle (memtable and
// flushed SSTs), the exact BM25 search's statistics, phrases, prefixes and
// limits, filter maps as printed expressions, and the two fusions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>

#include "core/text_format.h"
#include "procedure_world.h"
#include "query/exec/expr.h"
#include "query/procedures/filter_map.h"
#include "query/procedures/search.h"
#include "storage/cancel.h"
#include "storage/compaction/compaction_pass.h"
#include "storage/search/read/label_documents.h"
#include "storage/sst/nodes/property_pages/format.h"
#include "storage/storage_error.h"
#include "storage/text/bm25.h"
#include "storage/text/exact_fallback.h"
#include "storage/text/term_match.h"
#include "support/counting_reads.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace procedure_test;

// Renders a message as World::show prints a failed query, so that a row can compare the whole text
// and not a part of it.
std::string err(std::string_view message) { return "ERR:" + eval_text(std::string(message)); }

// Four :D nodes with two-dimensional vectors, a language and a text.
struct SearchWorld : World {
  // Against the query [1, 0] the cosines fall with the id: 1, 0.8, 0 and about -0.98, so the
  // expected order can be read off the ids. Node 4 has no lang, which makes a filter on lang give
  // null for it. The texts hold 2, 2, 1 and 3 terms, an average length of 2.
  SearchWorld() {
    node(1, "D", {{"e", Value::vec({1, 0})}, {"lang", Value::str("en")}, {"t", Value::str("a b")}});
    node(2, "D",
         {{"e", Value::vec({0.8f, 0.6f})}, {"lang", Value::str("fr")}, {"t", Value::str("b c")}});
    node(3, "D", {{"e", Value::vec({0, 1})}, {"lang", Value::str("en")}, {"t", Value::str("c")}});
    node(4, "D", {{"e", Value::vec({-1, 0.2f})}, {"t", Value::str("a a a")}});
    commit();
  }
};

TEST(SearchOptions, every_message_in_checking_order) {
  SearchWorld w;
  // The unknown-option message lists the accepted names in this order, so a new option has to be
  // added here as well.
  const std::string vector_allowed = "label, property, query, k, ef, metric, filter";
  struct Case {
    std::string query;
    std::string want;
  };
  // Many rows hold more than one defect, and the expected message shows which check comes first:
  // {label: 5} also lacks a property and a query, yet the label is reported. Values are checked
  // even where the chosen mode has no use for them, as with rrf_k 0 under linear fusion or alpha
  // 1.5 under rrf. The metric and fusion names are lowered before they are looked up, so
  // 'Manhattan' is reported as "manhattan". An explicit null metric is an error and does not mean
  // the default.
  const Case cases[] = {
      // search.vector
      {"CALL search.vector()", err(fill(kSearchOneMap, {"search.vector"}))},
      {"CALL search.vector({}, {})", err(fill(kSearchOneMap, {"search.vector"}))},
      {"CALL search.vector('x')", err(fill(kSearchExpectsMap, {"search.vector"}))},
      {"CALL search.vector({label: 'D', top: 1, zz: 2})",
       err(fill(kSearchUnknownOption, {"search.vector", "top", vector_allowed}))},
      {"CALL search.vector({property: 'e', query: [1]})", err(kVectorLabel)},
      {"CALL search.vector({label: 5})", err(kVectorLabel)},
      {"CALL search.vector({label: 'D', query: [1]})", err(kVectorProperty)},
      {"CALL search.vector({label: 'D', property: 'e'})", err(kVectorQuery)},
      {"CALL search.vector({label: 'D', property: 'e', query: 'x'})", err(kVectorQuery)},
      {"CALL search.vector({label: 'D', property: 'e', query: [1, 'a']})", err(kVectorQuery)},
      {"CALL search.vector({label: 'D', property: 'e', query: [1, 0], k: 2.5})", err(kVectorK)},
      {"CALL search.vector({label: 'D', property: 'e', query: [1, 0], k: -1})", err(kVectorK)},
      {"CALL search.vector({label: 'D', property: 'e', query: [1, 0], ef: -1})", err(kVectorEf)},
      {"CALL search.vector({label: 'D', property: 'e', query: [1, 0], metric: 'Manhattan'})",
       err(fill(kSearchUnknownMetric, {"manhattan"}))},
      {"CALL search.vector({label: 'D', property: 'e', query: [1, 0], metric: 3})",
       err(kSearchMetricNotString)},
      {"CALL search.vector({label: 'D', property: 'e', query: [1, 0], metric: null})",
       err(kSearchMetricNotString)},
      {"CALL search.vector({label: 'D', property: 'e', query: [1, 0], filter: 'x'})",
       err(kFilterNotMap)},
      {"CALL search.vector({label: 'D', property: 'e', query: [1, 0]}) YIELD similarity",
       err(fill(kProcNoOutputColumn, {"search.vector", "similarity", "node, score"}))},
      {"CALL search.nearest({})", err(fill(kSearchUnknownProcedure, {"nearest"}))},
      // search.bm25
      {"CALL search.bm25({}, {})", err(kBm25OneMap)},
      {"CALL search.bm25('x')", err(kBm25ExpectsMap)},
      {"CALL search.bm25({query: 'a', text_property: 't'})", err(kBm25Label)},
      {"CALL search.bm25({label: 'D', text_property: 't'})", err(kBm25Query)},
      {"CALL search.bm25({label: 'D', query: 'a', text_properties: 't'})",
       err(kBm25PropertiesList)},
      {"CALL search.bm25({label: 'D', query: 'a', text_properties: ['t', 1]})",
       err(kBm25PropertiesList)},
      {"CALL search.bm25({label: 'D', query: 'a', text_properties: [], text_property: 't'})",
       err(kBm25PropertiesEmpty)},
      {"CALL search.bm25({label: 'D', query: 'a', text_property: 5})", err(kBm25Property)},
      {"CALL search.bm25({label: 'D', query: 'a'})", err(kBm25NoProperty)},
      {"CALL search.bm25({label: 'D', query: 'a', text_property: 't', k: -1})", err(kBm25K)},
      {"CALL search.bm25({label: 'D', query: 'a', text_property: 't', filter: {}})",
       err(kFilterEmpty)},
      // search.hybrid
      {"CALL search.hybrid({query_text: 'a'})", err(kHybridLabel)},
      {"CALL search.hybrid({label: 'D', query_text: 'a', k: -1})", err(kHybridK)},
      {"CALL search.hybrid({label: 'D', query_text: 'a', ef: 1.5})", err(kHybridEf)},
      {"CALL search.hybrid({label: 'D', query_text: 'a', metric: 'x'})",
       err(fill(kSearchUnknownMetric, {"x"}))},
      {"CALL search.hybrid({label: 'D', query_text: 'a', rrf_k: 'x'})",
       err(fill(kHybridNumber, {"rrf_k"}))},
      {"CALL search.hybrid({label: 'D', query_text: 'a', rrf_k: 0, fusion: 'linear'})",
       err(kHybridRrfK)},
      {"CALL search.hybrid({label: 'D', query_text: 'a', rrf_k: 0.0 / 0.0})", err(kHybridRrfK)},
      {"CALL search.hybrid({label: 'D', query_text: 'a', alpha: true})",
       err(fill(kHybridNumber, {"alpha"}))},
      {"CALL search.hybrid({label: 'D', query_text: 'a', alpha: 1.5, fusion: 'rrf'})",
       err(kHybridAlpha)},
      {"CALL search.hybrid({label: 'D', query_text: 'a', alpha: 0.0 / 0.0})", err(kHybridAlpha)},
      {"CALL search.hybrid({label: 'D', query_text: 'a', k_dense: -1})",
       err(fill(kHybridCount, {"k_dense"}))},
      {"CALL search.hybrid({label: 'D', query_text: 'a', k_sparse: 'x'})",
       err(fill(kHybridCount, {"k_sparse"}))},
      {"CALL search.hybrid({label: 'D', query_vector: [1, 0]})", err(kHybridDenseBoth)},
      {"CALL search.hybrid({label: 'D', vector_property: 'e', query_text: 'a'})",
       err(kHybridDenseBoth)},
      {"CALL search.hybrid({label: 'D'})", err(kHybridNoLeg)},
      {"CALL search.hybrid({label: 'D', query_vector: null, vector_property: 'e'})",
       err(kHybridQueryVector)},
      {"CALL search.hybrid({label: 'D', query_vector: [1, 0], vector_property: 5})",
       err(kHybridVectorProperty)},
      {"CALL search.hybrid({label: 'D', query_text: 5, fusion: 'max'})", err(kHybridQueryText)},
      {"CALL search.hybrid({label: 'D', query_text: 'a', text_properties: []})",
       err(kHybridPropertiesEmpty)},
      {"CALL search.hybrid({label: 'D', query_text: 'a', text_properties: [1]})",
       err(kHybridPropertiesList)},
      {"CALL search.hybrid({label: 'D', query_text: 'a'})", err(kHybridNoProperty)},
      {"CALL search.hybrid({label: 'D', query_text: 'a', text_property: 1})", err(kHybridProperty)},
      // An unknown fusion is reported only after both legs ran.
      {"CALL search.hybrid({label: 'D', query_text: 'a', text_property: 't', fusion: 'Max'})",
       err(fill(kHybridUnknownFusion, {"max"}))},
      {"CALL search.hybrid({label: 'D', query_vector: [1, 0, 0], vector_property: 'e', "
       "fusion: 'max'})",
       "ERR:" + QueryError::from_eval(eval_error("vector dimension mismatch (2 vs 3)", Span{}))
                    .to_string()},
      // db.index.vector.queryNodes
      {"CALL db.index.vector.queryNodes('v', 1)", err(kQueryNodesUsage)},
      {"CALL db.index.vector.queryNodes('v', 1, [1], {}, 5)", err(kQueryNodesUsage)},
      {"CALL db.index.vector.queryNodes(5, 1, [1])", err(kQueryNodesName)},
      {"CALL db.index.vector.queryNodes('nope', -1, [1])", err(kQueryNodesK)},
      {"CALL db.index.vector.queryNodes('nope', 1, 'x')", err(kQueryNodesVector)},
      {"CALL db.index.vector.queryNodes('nope', 1, [1], 'x')", err(kQueryNodesOptions)},
      {"CALL db.index.vector.queryNodes('nope', 1, [1], {ef: -2})", err(kQueryNodesEf)},
      {"CALL db.index.vector.queryNodes('nope', 1, [1], {filter: {a: null}})", err(kFilterNull)},
      {"CALL db.index.vector.queryNodes('nope', 5, [1])", err(fill(kQueryNodesNoIndex, {"nope"}))},
  };
  // One world serves all rows because the calls read it and write nothing; the query is printed on
  // failure, as the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(w.show(c.query), c.want) << c.query;
}

TEST(SearchOptions, accepted_values_and_their_effect) {
  SearchWorld w;
  // An unfinished call: each row that uses it adds its further options and closes the map and the
  // parentheses itself.
  const std::string v = "CALL search.vector({label: 'D', property: 'e', query: [1, 0]";
  struct Case {
    std::string query;
    std::string want;
  };
  // Worked scores: the L2 distance from [1, 0] to node 2 is sqrt(0.2^2 + 0.6^2) = sqrt(0.4) =
  // 0.632456. For [1, 2.5] the cosine of node 3 is 2.5 / 2.693 = 0.93 against 0.85 for node 2. In
  // the text rows 'c' ranks node 3 first because its text is shorter, and 'a' ranks node 4 first
  // with three occurrences. The fusion value 7 is not a string and gives reciprocal rank fusion,
  // with 1 / (60 + 1) = 0.0163934 for the first hit. The ne filter drops node 4, whose missing
  // lang compares to null.
  const Case cases[] = {
      {v + ", k: 0})", ""},
      {v + ", k: 2}) YIELD node", "node=n1; node=n2"},
      {v + ", k: 2}) YIELD score", "score=1; score=0.8"},
      // L2 is euclidean: the identical vector first, at distance 0.
      {v + ", k: 2, metric: 'L2'}) YIELD node, score", "node=n1, score=0; node=n2, score=0.632456"},
      {v + ", k: 1, metric: 'DOT_PRODUCT'}) YIELD node", "node=n1"},
      {v + ", k: 5, filter: {lang: 'en'}}) YIELD node", "node=n1; node=n3"},
      {v + ", k: 5, filter: {lang: {ne: 'en'}}}) YIELD node", "node=n2"},
      {"CALL search.vector({label: 'D', property: 'e', query: [1, 2.5], k: 1}) YIELD node",
       "node=n3"},
      {"CALL search.vector({label: 'D', property: 'e', query: [], k: 1}) YIELD node",
       "ERR:" + QueryError::from_eval(eval_error("vector dimension mismatch (2 vs 0)", Span{}))
                    .to_string()},
      // text_properties wins over a bad text_property; extra keys are ignored.
      {"CALL search.bm25({label: 'D', query: 'c', text_property: 5, text_properties: ['t'], "
       "top: 1}) YIELD node",
       "node=n3; node=n2"},
      {"CALL search.bm25({label: 'D', query: 'a', text_property: 't', k: 1}) YIELD node",
       "node=n4"},
      {"CALL search.bm25({label: 'D', query: 'a', text_property: 't', filter: {lang: 'en'}}) "
       "YIELD node",
       "node=n1"},
      {"CALL search.bm25({label: 'D', query: 'a', text_property: 't', k: 5, "
       "filter: {lang: 'en'}}) YIELD node",
       "node=n1"},
      {"CALL search.bm25({label: 'D', query: '...', text_property: 't'}) YIELD node", ""},
      // Both legs run with k 0 and the result is empty.
      {"CALL search.hybrid({label: 'D', query_text: 'a', text_property: 't', k: 0})", ""},
      {"CALL search.hybrid({label: 'D', query_text: 'a', text_property: 't', fusion: 7, k: 1}) "
       "YIELD node, score",
       "node=n4, score=0.0163934"},
      {"CALL search.hybrid({label: 'D', query_text: 'a', text_property: 't', fusion: 'LINEAR', "
       "alpha: 0, k: 1}) YIELD node, score",
       "node=n4, score=1"},
      {"CALL search.hybrid({label: 'D', query_vector: [1, 0], vector_property: 'e', "
       "fusion: 'linear', alpha: 1, k: 2, filter: {lang: 'en'}}) YIELD node, score",
       "node=n1, score=1; node=n3, score=0"},
  };
  for (const auto& c : cases) EXPECT_EQ(w.show(c.query), c.want) << c.query;
}

TEST(SearchOptions, an_interrupted_query_ends_every_search) {
  // The world is built before a context is in force, since its own writes and commit must not be
  // interrupted.
  SearchWorld w;
  auto cancel = make_cancel_flag();
  cancel->store(true);
  const std::string cancelled = "ERR:" + QueryError::cancelled().to_string();
  const std::string timed_out = "ERR:" + QueryError::timeout().to_string();
  // Two ways to be interrupted: a raised flag without a deadline, and a deadline one second in the
  // past without a flag.
  for (const auto& context :
       {QueryContext{cancel, std::nullopt},
        QueryContext{nullptr, std::chrono::steady_clock::now() - std::chrono::seconds(1)}}) {
    // Opened inside the loop so that the first context is gone before the second takes effect;
    // otherwise the cancelled flag could hide the timeout.
    QueryContextScope scope(context);
    // The flag pointer tells the two contexts apart, since the timeout context holds a null one.
    const std::string want = context.cancel ? cancelled : timed_out;
    for (const char* q : {
             "CALL search.vector({label: 'D', property: 'e', query: [1, 0]})",
             "CALL search.bm25({label: 'D', text_property: 't', query: 'a'})",
             "CALL search.hybrid({label: 'D', text_property: 't', query_text: 'a'})",
         }) {
      EXPECT_EQ(w.show(q), want) << q;
    }
  }
}

// ---- vector search ----

struct Oracle {
  // The number the node was written under, which is the index in the stored vectors plus one.
  uint64_t id;
  double score;
};

// Brute force over the nodes written: the metric computed in doubles, order
// by score (distance ascending), equal scores by id.
std::vector<Oracle> brute_force(const std::vector<std::vector<float>>& stored,
                                const std::vector<bool>& passes, const std::vector<float>& q,
                                VectorMetric metric, size_t k) {
  // The caller must pass one entry in passes for each stored vector, and stored vectors at least
  // as long as q, because the loops index all three without checks.
  std::vector<Oracle> out;
  for (size_t i = 0; i < stored.size(); ++i) {
    if (!passes[i]) continue;
    // All four sums are gathered in one loop whatever the metric is; the choice of metric comes
    // afterwards and uses those it needs.
    double dot = 0, na = 0, nq = 0, sq = 0;
    for (size_t j = 0; j < q.size(); ++j) {
      dot += double(stored[i][j]) * q[j];
      na += double(stored[i][j]) * stored[i][j];
      nq += double(q[j]) * q[j];
      sq += (double(stored[i][j]) - q[j]) * (double(stored[i][j]) - q[j]);
    }
    // For cosine neither vector may be all zeros: 0 / 0 is NaN, which compares false both ways and
    // would leave the sort without a valid order.
    double s = metric == VectorMetric::Cosine ? dot / (std::sqrt(na) * std::sqrt(nq))
               : metric == VectorMetric::Dot  ? dot
                                              : std::sqrt(sq);
    out.push_back({i + 1, s});
  }
  // A distance is better when it is smaller, so euclidean reverses the comparison while the order
  // of equal scores by id stays the same.
  const bool higher = metric != VectorMetric::Euclidean;
  std::stable_sort(out.begin(), out.end(), [&](const Oracle& a, const Oracle& b) {
    if (a.score != b.score) return higher ? a.score > b.score : a.score < b.score;
    return a.id < b.id;
  });
  // Cut after the sort, so the k best remain; with fewer candidates than k the list keeps its
  // length.
  if (out.size() > k) out.resize(k);
  return out;
}

TEST(VectorQuery, exact_scan_matches_brute_force_in_memory_and_flushed) {
  World w;
  // A fixed seed makes the vectors the same on each run with the same library, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  const size_t n = 120, dim = 8;
  std::vector<std::vector<float>> stored(n);
  std::vector<bool> tagged(n), all(n, true);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < dim; ++j) stored[i].push_back(u(rng));
    // Tags the indexes 3, 13 up to 113, which are 12 of the 120 nodes. That is more than the k of
    // 7, so the filtered queries also have to rank and cut.
    tagged[i] = i % 10 == 3;
    ValueMap props{{"e", Value::vec(stored[i])}};
    if (tagged[i]) props.emplace("tag", Value::str("x"));
    // The id is i + 1, the numbering brute_force uses for its results; the two must change
    // together.
    w.node(i + 1, "V", props);
  }
  w.node(1000, "Other", {{"e", Value::vec(stored[0])}});  // another label: never a hit
  w.node(1001, "V", {});                                  // no property: skipped
  w.commit();
  std::vector<float> q;
  for (size_t j = 0; j < dim; ++j) q.push_back(u(rng));
  std::string qtext = "[";
  // std::to_string writes six decimals, so 0.1234567 goes into the query as 0.123457. Such a
  // difference is far above the tolerance of 1e-9, which is why the oracle must not be given q
  // itself.
  for (size_t j = 0; j < dim; ++j) qtext += (j ? ", " : "") + std::to_string(q[j]);
  qtext += "]";
  // The query as the procedure reads it: through its 32-bit text form.
  std::vector<float> q32;
  for (size_t j = 0; j < dim; ++j)
    q32.push_back(static_cast<float>(std::stod(std::to_string(q[j]))));

  // The order matters: the first round reads the nodes from memory, and the flush at the start of
  // the second moves the same nodes into an SST. The expected hits do not change.
  for (bool flushed : {false, true}) {
    if (flushed) w.flush();
    for (auto [metric, name] :
         {std::pair{VectorMetric::Cosine, "cosine"}, std::pair{VectorMetric::Dot, "dot"},
          std::pair{VectorMetric::Euclidean, "euclidean"}}) {
      for (bool filtered : {false, true}) {
        std::string query = "CALL search.vector({label: 'V', property: 'e', k: 7, metric: '" +
                            std::string(name) + "', query: " + qtext +
                            (filtered ? ", filter: {tag: 'x'}" : "") + "}) YIELD node, score";
        auto rows = w.run(query);
        ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
        auto want = brute_force(stored, filtered ? tagged : all, q32, metric, 7);
        // Asserted before the loop, which indexes rows by the length of want.
        ASSERT_EQ(rows->size(), want.size()) << query;
        for (size_t i = 0; i < want.size(); ++i) {
          // The ids are compared place by place, so a wrong order fails even if the set of hits is
          // right.
          EXPECT_EQ((*rows)[i].at("node").as_node().id, nid(want[i].id)) << query << " #" << i;
          EXPECT_NEAR((*rows)[i].at("score").as_float(), want[i].score, 1e-9) << query;
        }
      }
    }
  }
}

TEST(VectorQuery, edge_cases) {
  World w;
  // Node 1 has a zero vector, nodes 2 and 3 share one, node 4 points the same way at twice the
  // length and node 5 holds a string under e. Label E mixes vectors of three and two elements.
  w.node(1, "D", {{"e", Value::vec({0, 0})}, {"f", Value::boolean(true)}});
  w.node(2, "D", {{"e", Value::vec({1, 1})}, {"f", Value::null()}});
  w.node(3, "D", {{"e", Value::vec({1, 1})}, {"f", Value::boolean(false)}});
  w.node(4, "D", {{"e", Value::vec({2, 2})}, {"f", Value::boolean(true)}});
  w.node(5, "D", {{"e", Value::str("not a vector")}, {"f", Value::boolean(true)}});
  w.node(6, "E", {{"e", Value::vec({1, 2, 3})}});
  w.node(7, "E", {{"e", Value::vec({1, 2})}});
  w.commit();
  const std::string non_finite =
      "ERR:" + QueryError::runtime(std::string(kSearchNonFiniteQuery)).to_string();
  struct Case {
    std::string query;
    std::string want;
  };
  // Cosine drops the zero vector of node 1, but under dot it scores 0 and stays a hit, behind node
  // 4 with 2 + 2 = 4. Node 5 passes the filter f: true too, yet has no vector to score and is
  // skipped without an error. The number 1e39 is finite as a double but beyond the largest 32-bit
  // float, about 3.4e38, so it is refused together with NaN. In the length message the stored
  // vector comes first and the query second.
  const Case cases[] = {
      // A zero stored vector is never a cosine hit; equal scores by id.
      {"CALL search.vector({label: 'D', property: 'e', query: [1, 1]}) YIELD node",
       "node=n2; node=n3; node=n4"},
      // An all-zero cosine query scores nothing.
      {"CALL search.vector({label: 'D', property: 'e', query: [0, 0]}) YIELD node", ""},
      // The identical vector first under euclidean, at 0.
      {"CALL search.vector({label: 'D', property: 'e', query: [2, 2], metric: 'euclidean', "
       "k: 1}) YIELD node, score",
       "node=n4, score=0"},
      // Only a filter that gives true keeps a node (null and false do not).
      {"CALL search.vector({label: 'D', property: 'e', query: [1, 1], metric: 'dot', "
       "filter: {f: true}}) YIELD node",
       "node=n4; node=n1"},
      {"CALL search.vector({label: 'D', property: 'e', query: [1, 0.0 / 0.0]})", non_finite},
      {"CALL search.vector({label: 'D', property: 'e', query: [1, 1e39]})", non_finite},
      // One stored vector of another length fails the call, whatever the others.
      {"CALL search.vector({label: 'E', property: 'e', query: [1, 2]})",
       "ERR:" + QueryError::from_eval(eval_error("vector dimension mismatch (3 vs 2)", Span{}))
                    .to_string()},
  };
  for (const auto& c : cases) EXPECT_EQ(w.show(c.query), c.want) << c.query;
}

// ---- filter maps ----

TEST(FilterMap, compiles_to_printed_expressions_or_messages) {
  // No data is needed; the world is there to evaluate the map literals.
  World w;
  struct Case {
    const char* filter;
    std::string want;  // the printed expression, or "ERR:" and the error
  };
  // Conditions are joined in the order of the keys, not as written: b, a comes out as a, b.
  // Operators follow the same rule with their spelling as written, capitals before small letters,
  // so NE, LTE, eQ gives LTE, NE, eQ, printed as <=, <>, =. They are matched without regard to
  // case all the same, and the message for an unknown one is in small letters. A bare list means
  // IN, while {eq: [1, 2]} compares with the whole list.
  const Case cases[] = {
      {"{age: 30}", "(node.age = 30)"},
      {"{age: [1, 2]}", "(node.age IN [1, 2])"},
      {"{b: 'x', a: 1}", "((node.a = 1) AND (node.b = 'x'))"},
      {"{age: {lt: 65, gte: 18}}", "((node.age >= 18) AND (node.age < 65))"},
      {"{age: {GT: 3}, z: {`In`: [1]}, m: {NE: true, LTE: 2.5, eQ: 1}}",
       "(((node.age > 3) AND (((node.m <= 2.5) AND (node.m <> TRUE)) AND (node.m = 1))) AND "
       "(node.z IN [1]))"},
      {"{v: {eq: [1, 2]}}", "(node.v = [1, 2])"},
      {"{v: [[1], [2, 3]]}", "(node.v IN [[1], [2, 3]])"},
      {"{age: {between: [1, 5]}}", err(fill(kFilterUnknownOperator, {"age", "between"}))},
      {"{age: {BETWEEN: [1, 5]}}", err(fill(kFilterUnknownOperator, {"age", "between"}))},
      {"{age: {`in`: 3}}", err(fill(kFilterInNotList, {"age"}))},
      {"{age: {}}", err(fill(kFilterEmptyCondition, {"age"}))},
      {"{age: null}", err(kFilterNull)},
      {"{tags: ['a', null]}", err(kFilterNull)},
      {"{d: date('2020-01-01')}", err(kFilterNotScalar)},
      {"{d: [{a: 1}]}", err(kFilterNotScalar)},
      {"{}", err(kFilterEmpty)},
      {"null", err(kFilterNotMap)},
      {"'x'", err(kFilterNotMap)},
      {"[1]", err(kFilterNotMap)},
  };
  for (const auto& c : cases) {
    // The literal runs through a query first, so the parser gets a runtime value of the kind a
    // procedure call would hand it.
    auto rows = w.run(std::string("RETURN ") + c.filter + " AS f");
    ASSERT_TRUE(rows.has_value()) << c.filter;
    auto compiled = parse_filter_map(&rows->at(0).at("f"));
    // Three outcomes are told apart: an error, success without a filter, and an expression. The
    // middle one prints "none", which no row expects.
    std::string got = compiled ? (*compiled ? (*compiled)->to_text() : "none")
                               : "ERR:" + compiled.error().to_string();
    EXPECT_EQ(got, c.want) << c.filter;
  }
  // A null pointer stands for an option that was not given and succeeds without a filter, in
  // contrast to the value null in the table, which is refused.
  EXPECT_FALSE(parse_filter_map(nullptr).value().has_value());
}

TEST(FilterMap, keys_are_property_names_never_query_text) {
  // Keys that would break or change a query if spliced into its text.
  SearchWorld w;
  // Node 9 has the same vector as node 1, so without a working filter both would come back, node 1
  // first. The answer "node=n9" therefore shows that the key was looked up as a property.
  w.node(9, "D",
         {{"", Value::str("empty")},
          {"a` OR true OR `", Value::str("tick")},
          {"e", Value::vec({1, 0})}});
  w.commit();
  const std::string v = "CALL search.vector({label: 'D', property: 'e', query: [1, 0], filter: ";
  EXPECT_EQ(
      w.show(v + "$f}) YIELD node",
             Params{{"f", RuntimeValue::map(RuntimeMap{{"", RuntimeValue::string("empty")}})}}),
      "node=n9");
  // Pasted into query text, this key would close its own quoting and add OR true, which would let
  // the other nodes through as well.
  EXPECT_EQ(w.show(v + "$f}) YIELD node",
                   Params{{"f", RuntimeValue::map(RuntimeMap{
                                    {"a` OR true OR `", RuntimeValue::string("tick")}})}}),
            "node=n9");
  // The same key with a value that node 9 does not have: an empty answer shows that the OR true
  // inside the key had no effect.
  EXPECT_EQ(w.show(v + "$f}) YIELD node",
                   Params{{"f", RuntimeValue::map(RuntimeMap{
                                    {"a` OR true OR `", RuntimeValue::string("other")}})}}),
            "");
}

// ---- exact full-text search ----

class ExactText : public ::testing::Test {
 protected:
  void doc(uint64_t i, ValueMap props) { w.node(i, "Doc", std::move(props)); }
  // Runs the search the way a query would, on the state committed so far: each call takes a new
  // snapshot, so documents written without a commit are not seen.
  QueryResult<std::vector<SearchHit>> search(std::string_view query,
                                             std::vector<std::string> properties,
                                             std::optional<uint64_t> k = std::nullopt,
                                             std::optional<TextFilter> filter = std::nullopt) {
    SnapshotQueryReads reads(w.s->snapshot());
    // The properties are sorted and freed of duplicates here, so {"b", "a"} and {"a", "b"} make
    // the same request. Phrases that cross property values depend on that order.
    ExactTextRequest r{"Doc", sorted_unique(std::move(properties)), parse_text_query(query), k,
                       std::move(filter)};
    return exact_full_text_search(r, reads, ExactTextResources{&env, &pool});
  }
  // Keeps the ranking and drops the scores; a failed search gives its error text, so one
  // comparison covers both outcomes.
  static std::string ids(const QueryResult<std::vector<SearchHit>>& hits) {
    if (!hits) return "ERR:" + hits.error().to_string();
    std::string out;
    for (const auto& h : hits.value()) out += (out.empty() ? "n" : " n") + dec(h.node.low());
    return out;
  }
  World w;
  // Holds the limits that the tests set. It is handed to the search in place of the process
  // environment, so a setting cannot leak into other tests.
  MapEnv env;
  // 1 << 30 bytes, or 1 GiB, which the searches of this fixture fit into; the refusal test makes a
  // smaller pool of its own.
  SearchWorkspacePool pool{1 << 30};
};

TEST_F(ExactText, scores_are_bm25_over_every_document_of_the_label) {
  // Lengths of 2, 3 and 2 terms make a total of 7 over three documents. Node 4 adds neither to the
  // count nor to the length, since its t is a number.
  doc(1, {{"t", Value::str("red apple")}, {"lang", Value::str("en")}});
  doc(2, {{"t", Value::str("red red car")}, {"lang", Value::str("fr")}});
  doc(3, {{"t", Value::str("blue car")}, {"lang", Value::str("en")}});
  doc(4, {{"t", Value::i64(5)}});  // no string: not a document
  w.commit();
  auto hits = search("red", {"t"});
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 2u);
  // N = 3, df = 2, avgdl = 7 / 3.
  const double idf = std::log((3 - 2 + 0.5) / (2 + 0.5) + 1);
  // BM25 with k1 = 1.5 and b = 0.75, where 2.5 is k1 + 1. The idf is ln(1.6), about 0.470. Node 2
  // with two occurrences in three terms scores about 0.615, node 1 with one in two terms about
  // 0.502, hence their order.
  auto weight = [&](double tf, double dl) {
    return idf * (tf * 2.5) / ((dl / (7.0 / 3) * 0.75 + 0.25) * 1.5 + tf);
  };
  EXPECT_EQ(hits->at(0).node, nid(2));
  EXPECT_DOUBLE_EQ(hits->at(0).score, weight(2, 3));
  EXPECT_DOUBLE_EQ(hits->at(1).score, weight(1, 2));
  // The filter acts in the second pass only: the statistics stay those of
  // every document, so the kept hit keeps its score.
  Expr filter = parse_filter_map(&*std::make_unique<RuntimeValue>(RuntimeValue::map(
                                     RuntimeMap{{"lang", RuntimeValue::string("en")}})))
                    .value()
                    .value();
  Params params;
  // The filter holds pointers to the expression and the parameters, so both must outlive the
  // search. The name lang is listed because the expression reads it and it is not among the
  // searched properties.
  auto filtered = search("red", {"t"}, std::nullopt, TextFilter{&filter, &params, {"lang"}});
  ASSERT_TRUE(filtered.has_value());
  ASSERT_EQ(filtered->size(), 1u);
  EXPECT_EQ(filtered->at(0).node, nid(1));
  // Had the filter been applied first, N would be 2 and the average length 2, and this score would
  // differ.
  EXPECT_DOUBLE_EQ(filtered->at(0).score, weight(1, 2));
}

TEST_F(ExactText, phrases_prefixes_and_ties) {
  // Joined in property order, node 1 reads "x quick brown y" with four terms and node 3 "z quick
  // brown" with three. Node 2 reads "brown quick z", which has both words but not the phrase.
  doc(1, {{"a", Value::str("x quick")}, {"b", Value::str("brown y")}});
  doc(2, {{"a", Value::str("brown quick")}, {"b", Value::str("z")}});
  doc(3, {{"a", Value::str("z")}, {"b", Value::str("quick brown")}});
  for (uint64_t i = 0; i < 70; ++i) {
    char word[8];
    // The words run against the ids: node 100 gets pre69 and node 169 gets pre00. Hits in term
    // order would come out reversed, so the ascending ids below show that ties are broken by id.
    std::snprintf(word, sizeof word, "pre%02u", static_cast<unsigned>(69 - i));
    doc(100 + i, {{"a", Value::str(word)}});
  }
  w.commit();
  // The phrase runs across the two values of node 1, in property order.
  // n3 is shorter, so it ranks first.
  EXPECT_EQ(ids(search("\"quick brown\"", {"b", "a"})), "n3 n1");
  EXPECT_EQ(ids(search("\"brown quick\"", {"a"})), "n2");
  // pre* expands to its 64 smallest terms, pre00..pre63: nodes 106..169.
  auto hits = search("pre*", {"a"});
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 64u);
  // Every expansion has df 1 and the same length: all tie, ids ascending.
  EXPECT_EQ(hits->front().node, nid(106));
  EXPECT_EQ(hits->back().node, nid(169));
  // Ties across a pruning of the buffer (k 3: pruned at 6) stay in id order.
  EXPECT_EQ(ids(search("pre*", {"a"}, 3)), "n106 n107 n108");
  // A k of 0 is a request for no hits and not the same as leaving k out, which returned all 64
  // above.
  EXPECT_EQ(ids(search("pre*", {"a"}, 0)), "");
}

TEST_F(ExactText, limits_and_workspace) {
  // The number in n has nine digits. Counted as text it would lift this document to 4 + 9 = 13
  // bytes, over the limit of 8, so the first search passes because values that are not strings add
  // nothing.
  doc(1, {{"t", Value::str("aaaa")}, {"n", Value::i64(123456789)}});
  // Eight bytes including the space, the longest document and therefore the one that meets the
  // limit.
  doc(2, {{"t", Value::str("aaa aaaa")}});
  w.commit();
  // A document of exactly the limit passes; one byte more fails.
  env.set("TAVRIN_BM25_MAX_DOCUMENT_BYTES", "8");
  EXPECT_EQ(ids(search("aaaa", {"t", "n"})), "n1 n2");
  env.set("TAVRIN_BM25_MAX_DOCUMENT_BYTES", "7");
  EXPECT_EQ(ids(search("aaaa", {"t"})),
            "ERR:" + QueryError::storage(StorageError::search_document_limit_exceeded(
                                             "exact full-text fallback", 8, 7))
                         .to_string());
  // Taken back at once, because the second document would fail the searches below under the limit
  // of 7.
  env.unset("TAVRIN_BM25_MAX_DOCUMENT_BYTES");
  // Without k: exactly cap hits pass, cap + 1 fail.
  env.set("TAVRIN_SEARCH_MAX_RESULT_BYTES", "640");
  EXPECT_EQ(ids(search("aaaa", {"t"})), "n1 n2");
  env.set("TAVRIN_SEARCH_MAX_RESULT_BYTES", "639");
  EXPECT_EQ(ids(search("aaaa", {"t"})),
            "ERR:" + QueryError::storage(
                         StorageError::search_result_limit_exceeded("full-text", 640, 639))
                         .to_string());
  // The limit is still 639 bytes. With k 1 the result is a single hit and fits, although both
  // documents match.
  EXPECT_EQ(ids(search("aaaa", {"t"}, 1)), "n1");
  env.unset("TAVRIN_SEARCH_MAX_RESULT_BYTES");
  // A reservation above the pool fails at once; none is held afterwards.
  SearchWorkspacePool small(1 << 20);
  SnapshotQueryReads reads(w.s->snapshot());
  ExactTextRequest r{"Doc", {"t"}, parse_text_query("aaaa"), 1, std::nullopt};
  auto refused = exact_full_text_search(r, reads, ExactTextResources{&env, &small});
  ASSERT_FALSE(refused.has_value());
  // The search for a part of the text leaves the sizes in the message open; what counts is that
  // the refusal names the operation.
  EXPECT_NE(refused.error().to_string().find("exact full-text fallback"), std::string::npos)
      << refused.error().to_string();
  // The same request succeeds with the larger pool of the fixture, so the refusal came from the
  // size of the pool and not from the request.
  ASSERT_TRUE(search("aaaa", {"t"}, 1).has_value());
  // Zero reserved bytes alone would also hold if nothing had been reserved; the count of grants
  // below rules that out.
  EXPECT_EQ(pool.stats().reserved_bytes, 0u);
  EXPECT_GT(pool.stats().grants, 0u);
}

// The direct reads of the label's node SSTs answer exactly as the label
// scan does, and are taken only where each node lives in one SST and none
// in memory: the label scan's route (hidden snapshot) is the reference.
TEST_F(ExactText, direct_sst_reads_give_the_hits_of_the_label_scan) {
  // The stages build on one another: each write acts on what the earlier ones left behind, so
  // their order cannot be changed without working out the direct flags again.
  struct Stage {
    std::string name;
    std::function<void()> write;
    // Whether this layout allows both passes to read the SSTs without a label scan.
    bool direct;
  };
  // Gives each document one of seven w terms and alpha, and adds "beta gamma" unless i is a
  // multiple of 3: 9 becomes "w2 alpha", 10 becomes "w3 alpha beta gamma".
  auto text = [](uint64_t i) {
    return Value::str("w" + std::to_string(i % 7) + " alpha" + (i % 3 ? " beta gamma" : ""));
  };
  const std::vector<Stage> stages = {
      {"memtable",
       [&] {
         for (uint64_t i = 1; i <= 40; ++i) doc(i, {{"t", text(i)}, {"n", Value::i64(i)}});
         w.node(45, "Other", {{"t", Value::str("alpha alpha")}});
         doc(46, {{"t", Value::i64(3)}});  // no string: not a document
         w.commit();
       },
       false},
      {"one SST", [&] { w.flush(); }, true},
      {"disjoint SSTs with tombstones and relabels",
       [&] {
         // The ids 50 to 80 are new, so after the flush no node lives in two SSTs. Deleting 60 and
         // relabelling 61 happens before that flush, which leaves the earlier SST untouched by
         // either.
         for (uint64_t i = 50; i <= 80; ++i) doc(i, {{"t", text(i * 5)}});
         w.commit();
         World::ok(w.s->tombstone_node(nid(60)));
         w.node(61, "Other", {{"t", Value::str("alpha")}});
         w.commit();
         w.flush();
       },
       true},
      {"overwrites in a newer SST",
       [&] {
         // These nodes are already in the first SST. Reading both SSTs directly would meet the old
         // and the new version of a node, so the scan, which settles on the newest, has to take
         // over.
         for (uint64_t i = 1; i <= 10; ++i) doc(i, {{"t", Value::str("alpha delta")}});
         for (uint64_t i = 11; i <= 15; ++i) World::ok(w.s->tombstone_node(nid(i)));
         w.node(16, "Other", {{"t", Value::str("alpha")}});
         w.commit();
         w.flush();
       },
       false},
      {"compacted", [&] { World::ok(run_compaction_pass(*w.s)); }, true},
      {"unflushed write over SSTs",
       [&] {
         // Node 70 now has a newer version in memory than in its SST, so the direct route is ruled
         // out again.
         doc(70, {{"t", Value::str("alpha alpha delta")}});
         w.commit();
       },
       false},
  };
  const std::vector<std::string> queries = {"alpha", "\"beta gamma\" w3", "w*", "delta alpha"};
  std::map<std::string, std::string> before_compaction;
  for (const Stage& stage : stages) {
    stage.write();
    for (const std::string& q : queries) {
      // Both routes read through the same snapshot, so a difference between them cannot come from
      // the data.
      SnapshotQueryReads inner(w.s->snapshot());
      testing::CountingReads direct(inner), scanned(inner);
      // Hides the snapshot from the search, which leaves it no SSTs to read directly and forces
      // the label scan.
      scanned.hide_storage = true;
      ExactTextRequest r{"Doc", {"t"}, parse_text_query(q), std::nullopt, std::nullopt};
      const std::string got = ids(exact_full_text_search(r, direct, {&env, &pool}));
      const std::string want = ids(exact_full_text_search(r, scanned, {&env, &pool}));
      EXPECT_EQ(got, want) << stage.name << ": " << q;
      // Two empty answers would also be equal, so the reference must have found at least one node.
      EXPECT_NE(want.find('n'), std::string::npos) << stage.name << ": " << q;
      // Both passes read the label: twice through the scan, never directly.
      EXPECT_EQ(scanned.scans, 2u);
      EXPECT_EQ(direct.scans, stage.direct ? 0u : 2u) << stage.name << ": " << q;
      // Remembered for the next stage: compaction rearranges the SSTs but must not change which
      // nodes are hit or their order. The lookup below relies on this stage having run first.
      if (stage.name == "overwrites in a newer SST") before_compaction[q] = want;
      if (stage.name == "compacted") EXPECT_EQ(got, before_compaction[q]) << q;
    }
  }
}

// A snapshot of the session's manifest with `edit` applied to each node SST
// descriptor, over the same store (no memtable, no shared caches).
SnapshotPtr doctored(World& w, const std::function<void(SstDescriptor&)>& edit) {
  SnapshotPtr current = w.s->snapshot();  // owns the view read below
  const ManifestView& view = current->manifest_view();
  // A copy, so the edits stay in the new snapshot and the session keeps working with its own
  // manifest.
  Manifest m = view.manifest();
  for (SstDescriptor& d : m.ssts)
    if (d.kind == SstKind::Nodes) edit(d);
  return Snapshot::create(SnapshotSources(
      w.ns, ManifestView(view.pointer(), view.pointer_e_tag(), view.pointer_version(), m)));
}

// The SSTs' rows must add up to the manifest's count on every route, and
// pages that served on open may not decline later: either would lose
// documents silently.
TEST_F(ExactText, direct_sst_reads_refuse_what_would_lose_documents) {
  for (uint64_t i = 1; i <= 20; ++i) doc(i, {{"t", Value::str("alpha")}});
  w.commit();
  w.flush();
  // Builds the expected text from the storage error itself, so the rows compare the kind of error
  // together with its message.
  auto invariant = [](std::string_view message) {
    return "ERR:" + QueryError::storage(StorageError::invariant(message)).to_string();
  };
  auto run = [&](const SnapshotPtr& snap) {
    SnapshotQueryReads reads(snap);
    ExactTextRequest r{"Doc", {"t"}, parse_text_query("alpha"), 5, std::nullopt};
    return ids(exact_full_text_search(r, reads, {&env, &pool}));
  };
  // The control: an unedited copy of the manifest answers normally, so the failures below come
  // from the edits. All twenty documents tie, and k 5 keeps the lowest ids.
  EXPECT_EQ(run(doctored(w, [](SstDescriptor&) {})), "n1 n2 n3 n4 n5");
  struct Case {
    std::string name;
    std::function<void(SstDescriptor&)> edit;
    // False forces whole reads of the SST, true forces reads by ranges, and nullopt leaves the
    // choice to the snapshot.
    std::optional<bool> ranged;
  };
  // The manifest claims 21 or 19 rows where the SST has 20, so a count is refused in both
  // directions. Resetting node_locator takes the property pages away and sends the read to the
  // SST's own columns.
  const std::vector<Case> cases = {
      {"pages", [](SstDescriptor& d) { d.row_count += 1; }, std::nullopt},
      {"whole", [](SstDescriptor& d) { d.row_count += 1, d.node_locator.reset(); }, false},
      {"ranged", [](SstDescriptor& d) { d.row_count -= 1, d.node_locator.reset(); }, true},
  };
  for (const Case& c : cases) {
    auto snap = doctored(w, c.edit);
    // The override has to be in place before the first read. The cast is needed because
    // SnapshotPtr gives access to a const snapshot.
    std::const_pointer_cast<Snapshot>(snap)->set_ranged_read_override(c.ranged);
    EXPECT_EQ(run(snap), invariant(kLabelRowCountMismatch)) << c.name;
  }
  // Damage every property page after the pages opened: the pages decline a
  // batch they validated at open.
  const SstDescriptor& sst = *std::find_if(
      w.s->snapshot()->manifest().ssts.begin(), w.s->snapshot()->manifest().ssts.end(),
      [](const SstDescriptor& d) { return d.kind == SstKind::Nodes; });
  ASSERT_TRUE(sst.node_locator && sst.node_locator->property_pages);
  auto snap = doctored(w, [](SstDescriptor&) {});
  auto key = snap->object_key(sst.node_locator->property_pages->path);
  ASSERT_TRUE(key.has_value());
  auto got = w.ns.store->get(*key);
  ASSERT_TRUE(got.has_value());
  // The header tells where the payload begins and ends. Damage is confined to that range, so the
  // header can still be decoded and the fault shows when a batch is read.
  auto header = NodePropertyHeader::decode(got->bytes.span().first(kNodePropertyHeaderBytes));
  ASSERT_TRUE(header.has_value());
  std::string bytes(got->bytes.view());
  for (uint64_t at = header->payload_start; at < header->payload_start + header->payload_len; ++at)
    bytes[at] ^= 0x5a;
  ASSERT_TRUE(w.ns.store
                  ->put(*key, SharedBytes::from_string(
                                  std::make_shared<const std::string>(std::move(bytes))))
                  .has_value());
  // The search ends with an error here. It neither skips the documents it cannot read nor answers
  // with fewer hits.
  EXPECT_EQ(run(snap), invariant(kLabelPagesUnreadable));

  // Without pages, a row group of the SST's own columns that fails to read,
  // whole or by ranges.
  auto sst_key = snap->object_key(sst.path);
  ASSERT_TRUE(sst_key.has_value());
  auto whole = w.ns.store->get(*sst_key);
  ASSERT_TRUE(whole.has_value());
  std::string damaged(whole->bytes.view());
  for (size_t at = 8; at < 40; ++at) damaged[at] = '\xff';  // the first page's header
  // Stored under the same key with its length unchanged, so it is the content that fails and not a
  // missing or shortened object.
  ASSERT_TRUE(
      w.ns.store
          ->put(*sst_key, SharedBytes::from_string(std::make_shared<const std::string>(damaged)))
          .has_value());
  // Filled with an empty detail, this is the start that the error text has on both routes; the
  // comparison below stops after it, which leaves the reader's own detail open.
  const std::string visitor_read = invariant(fill(kLabelVisitorRead, {""}));
  for (bool ranged : {false, true}) {
    // Made anew in each round, so the override of one route and anything read under it do not
    // carry over to the other.
    auto bare = doctored(w, [](SstDescriptor& d) { d.node_locator.reset(); });
    std::const_pointer_cast<Snapshot>(bare)->set_ranged_read_override(ranged);
    const std::string got = run(bare);
    EXPECT_EQ(got.substr(0, visitor_read.size()), visitor_read) << got;
  }
}

// Cancellation reaches the direct read of the label's SSTs between two
// documents of the label, on every route: a single :Doc node among
// thousands of others sets the flag, and the rows after it must stop the
// read rather than run to the end of the SST.
TEST_F(ExactText, a_cancelled_direct_read_stops_inside_an_sst) {
  // The one document of the label has the lowest id; the 5,999 nodes after it belong to another
  // label and do not reach the visitor.
  doc(1, {{"t", Value::str("alpha")}});
  for (uint64_t i = 2; i <= 6000; ++i) w.node(i, "Other", {{"t", Value::str("beta")}});
  w.commit();
  w.flush();
  struct Case {
    std::string name;
    bool pages;
    std::optional<bool> ranged;
  };
  const std::vector<Case> cases = {
      {"pages", true, std::nullopt}, {"whole", false, false}, {"ranged", false, true}};
  for (const Case& c : cases) {
    auto snap = doctored(w, [&](SstDescriptor& d) {
      if (!c.pages) d.node_locator.reset();
    });
    std::const_pointer_cast<Snapshot>(snap)->set_ranged_read_override(c.ranged);
    auto ssts = node_ssts_for_label(*snap, "Doc");
    // A single SST is required: with several, the read could stop between two of them and the test
    // would not show that it stops inside one.
    ASSERT_TRUE(ssts && ssts->size() == 1) << c.name;
    auto cancel = make_cancel_flag();
    QueryContextScope scope(QueryContext{cancel, std::nullopt});
    uint64_t seen = 0;
    // The visitor raises the flag but reports no error of its own, so the Cancelled result below
    // must come from a check the read makes afterwards.
    auto read = read_label_nodes(*snap, "Doc", *ssts, NameSet{"t"}, [&](NodeView&) {
      ++seen;
      cancel->store(true);
      return StorageResult<bool>(true);
    });
    // Exactly one visit also shows that the read had begun when the flag went up; a read refused
    // at the start would leave this at 0.
    EXPECT_EQ(seen, 1u) << c.name;
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().kind(), StorageErrorKind::Cancelled) << c.name;
  }
}

// The prepared term counter against the per-document term maps it
// replaced: random corpora (prefixes with more than 64 expansions, repeated
// terms, empty and non-string values, non-ASCII and CJK text, two
// properties, a filter) give the same hits with bit-identical scores as a
// reference built on exact_full_text_document.
std::vector<SearchHit> reference_search(const std::vector<std::pair<uint64_t, ValueMap>>& docs,
                                        const std::vector<std::string>& properties,
                                        const TextQuery& query, std::optional<uint64_t> k,
                                        const std::function<bool(const ValueMap&)>& passes) {
  // Works in two passes over the documents, as the tested search does: the first gathers the
  // statistics, the second scores.
  uint64_t documents = 0, total = 0;
  std::map<std::string, uint64_t, std::less<>> df;
  // Terms from words and phrases share one map, so a term that occurs in both is counted and
  // scored once. Terms that no document contains stay at 0.
  for (const auto& t : query.terms) df[t] = 0;
  for (const auto& phrase : query.phrases)
    for (const auto& t : phrase) df[t] = 0;
  std::vector<std::map<std::string, uint64_t>> expansions(query.prefixes.size());
  for (const auto& [id, props] : docs) {
    // No size limit and no phrases in this pass. A document without a string in the chosen
    // properties comes back empty and is left out of the count and the length.
    auto d = exact_full_text_document(props, properties, UINT64_MAX, {});
    if (!d.value()) continue;
    ++documents;
    total += (*d)->length;
    // Adds 1 if the document has the term at all, because document frequency ignores how often it
    // occurs there.
    for (auto& [t, n] : df) n += (*d)->term_frequencies.contains(t);
    for (size_t p = 0; p < query.prefixes.size(); ++p)
      for (const auto& [t, tf] : (*d)->term_frequencies)
        if (t.starts_with(query.prefixes[p])) ++expansions[p][t];
  }
  const double avgdl = bm25_avgdl(documents, total);
  std::map<std::string, double, std::less<>> idf;
  for (const auto& [t, n] : df) idf.emplace(t, bm25_idf(documents, n));
  for (const auto& e : expansions) {
    size_t kept = 0;  // the 64 smallest terms
    // Emplace keeps an entry that is already there, so a term named outright and reached again
    // through a prefix, such as t1 and t1*, is not weighted twice. The map is sorted, so the first
    // 64 entries are the smallest terms.
    for (auto it = e.begin(); it != e.end() && kept < 64; ++it, ++kept)
      idf.emplace(it->first, bm25_idf(documents, it->second));
  }
  const std::vector<CompiledPhrase> phrases = compile_phrases(query.phrases);
  std::vector<SearchHit> hits;
  for (const auto& [id, props] : docs) {
    // Applied after the statistics are complete, so documents the filter drops still count towards
    // the average length and the document frequencies.
    if (!passes(props)) continue;
    auto d = exact_full_text_document(props, properties, UINT64_MAX, phrases);
    if (!d.value() || !(*d)->phrases_matched) continue;
    double score = 0;
    // The weights are added in the order of the sorted terms. Floating-point sums depend on the
    // order, and the test compares scores for exact equality, so another order here could make it
    // fail.
    for (const auto& [t, weight] : idf) {
      auto tf = (*d)->term_frequencies.find(t);
      if (tf != (*d)->term_frequencies.end())
        score += bm25_weight(weight, tf->second, (*d)->length, avgdl);
    }
    if (score > 0) hits.push_back(SearchHit{nid(id), score});
  }
  sort_scored_hits(hits);
  // Cut after sorting; cutting earlier would keep hits by document order and not by score.
  if (k && hits.size() > *k) hits.resize(*k);
  return hits;
}

TEST_F(ExactText, prepared_counting_equals_per_document_term_maps) {
  std::vector<std::string> vocabulary = {"t1",     "t12", "t123",  "t2",     "tx",
                                         "été",    "ete", "Été",   "東京都", "naïve",
                                         "straße", "x",   "quick", "brown"};
  // Adds p100 to p179. With all 80 in use p* goes past the 64 terms a prefix may expand to, while
  // p10* stays at ten, p100 to p109.
  for (int i = 0; i < 80; ++i) vocabulary.push_back("p" + std::to_string(100 + i));
  // The pieces overlap by design of the query language: t1, t12 and t1* can meet in one query, "t1
  // t1" needs a repeated word, and zz* matches nothing in the vocabulary.
  const std::vector<std::string> pieces = {
      "t1",  "t12", "x",   "quick",           "brown",     "été", "東京",  "p10*", "p*",
      "t1*", "é*",  "東*", "\"quick brown\"", "\"t1 t1\"", "zz*", "naïve", "ete"};
  std::mt19937_64 rng(20261217);
  // Gives a number from 0 to n - 1; n must not be 0, since it is the divisor.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::vector<std::pair<uint64_t, ValueMap>> docs;
  // Runs on through all three rounds, so no document is overwritten and the corpus grows from 120
  // to 240 to 360 documents.
  uint64_t next = 1;
  for (int corpus = 0; corpus < 3; ++corpus) {
    for (int i = 0; i < 120; ++i, ++next) {
      ValueMap props;
      for (const char* name : {"a", "b"}) {
        // Out of ten shapes, three leave the property absent, numeric or empty and seven give it
        // text. That text may still be empty, as the number of words starts at 0.
        const size_t shape = pick(10);
        if (shape == 0) continue;                      // absent
        if (shape == 1) props[name] = Value::i64(7);   // no string
        if (shape == 2) props[name] = Value::str("");  // empty
        if (shape < 3) continue;
        std::string text;
        const size_t words = pick(25);
        for (size_t j = 0; j < words; ++j) {
          // Favour repeats: a few words carry most of the text.
          const size_t at = pick(3) == 0 ? pick(vocabulary.size()) : pick(6);
          // Separators vary between a space and a comma with a space, so the reference and the
          // search also have to agree where a word ends.
          text += (j ? (pick(4) == 0 ? ", " : " ") : "") + vocabulary[at];
        }
        props[name] = Value::str(text);
      }
      props["lang"] = Value::str(pick(2) ? "en" : "fr");
      doc(next, props);
      // Kept in step with what the world stores, because the reference search computes its
      // statistics from this list alone.
      docs.emplace_back(next, props);
    }
    w.commit();
    // The first round searches documents in memory, the second an SST made of both batches, and
    // the third new documents in memory on top of that SST.
    if (corpus == 1) w.flush();  // the direct SST read and the label scan
    Expr filter = parse_filter_map(&*std::make_unique<RuntimeValue>(RuntimeValue::map(
                                       RuntimeMap{{"lang", RuntimeValue::string("en")}})))
                      .value()
                      .value();
    Params params;
    for (int q = 0; q < 25; ++q) {
      std::string text;
      for (size_t j = 0, n = 1 + pick(3); j < n; ++j) text += pieces[pick(pieces.size())] + " ";
      // The reference gets the parsed query, while search() parses the same text again; the parser
      // itself is therefore not under test here.
      const TextQuery query = parse_text_query(text);
      const std::vector<std::string> properties =
          pick(2) ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{"a"};
      // Half of the queries keep three hits, which exercises the cut among near and equal scores;
      // the others compare the full result.
      const std::optional<uint64_t> k = pick(2) ? std::optional<uint64_t>(3) : std::nullopt;
      const bool filtered = pick(3) == 0;
      auto got = search(text, properties, k,
                        filtered ? std::optional<TextFilter>(TextFilter{&filter, &params, {"lang"}})
                                 : std::nullopt);
      ASSERT_TRUE(got.has_value()) << text << got.error().to_string();
      auto want = reference_search(docs, properties, query, k, [&](const ValueMap& p) {
        // The lookup cannot fail, since the loop above gives a lang to each document, even to
        // those without text.
        return !filtered || p.at("lang").as_str() == "en";
      });
      // Asserted first, since the loop reads both lists up to the length of want.
      ASSERT_EQ(got->size(), want.size()) << text;
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got->at(i).node, want[i].node) << text << " at " << i;
        // Compared without a tolerance: both sides must add the same weights in the same order to
        // reach the same double.
        EXPECT_EQ(got->at(i).score, want[i].score) << text << " at " << i;
      }
    }
  }
}

// ---- fusion ----

NodeId id(uint64_t i) { return nid(i); }

// Prints six significant digits, so 2 / 61 appears as 0.0327869. Smaller differences do not show,
// which lets expected values be written as short decimals.
std::string show(const std::vector<SearchHit>& hits) {
  std::string out;
  char buf[64];
  for (const auto& h : hits) {
    std::snprintf(buf, sizeof buf, "%sn%llu:%.6g", out.empty() ? "" : " ",
                  static_cast<unsigned long long>(h.node.low()), h.score);
    out += buf;
  }
  return out;
}

TEST(Fusion, rrf_and_linear_with_ties) {
  const std::vector<SearchHit> dense{{id(1), 0.9}, {id(3), 0.5}};
  const std::vector<SearchHit> sparse{{id(1), 7.0}, {id(2), 3.0}};
  // First in both: 2/61; second in one leg each: 1/62 apiece, ids ascending.
  EXPECT_EQ(show(fuse_rrf(dense, sparse, 60)),
            show({{id(1), 2.0 / 61}, {id(2), 1.0 / 62}, {id(3), 1.0 / 62}}));
  // Two empty legs are valid input and give an empty result.
  EXPECT_EQ(show(fuse_rrf({}, {}, 60)), "");
  // Linear: each leg normalised to 1 at its first hit and 0 at its last.
  EXPECT_EQ(show(fuse_linear(dense, sparse, 0.25)), "n1:1 n2:0 n3:0");
  // With the sparse leg empty, node 1 keeps its dense share of 0.25; the weight of the missing leg
  // is not handed over to the other.
  EXPECT_EQ(show(fuse_linear(dense, {}, 0.25)), "n1:0.25 n3:0");
  // A distance leg (ascending) normalises its nearest hit to 1 as well.
  EXPECT_EQ(show(fuse_linear({{id(4), 0.1}, {id(5), 0.3}, {id(6), 0.5}}, {}, 1)),
            "n4:1 n5:0.5 n6:0");
  // One hit, or equal scores: every hit gets the full weight.
  EXPECT_EQ(show(fuse_linear({{id(9), 5.0}}, {{id(8), 2.0}, {id(7), 2.0}}, 0.5)),
            "n7:0.5 n8:0.5 n9:0.5");
  // alpha 1: the sparse-only hits score 0 but still rank.
  EXPECT_EQ(show(fuse_linear(dense, sparse, 1)), "n1:1 n2:0 n3:0");
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
