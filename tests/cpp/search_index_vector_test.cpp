// The index-backed vector search against the exact scan on the same
// snapshot: Search-LSM deltas, a legacy v5 base and a legacy graph object,
// each with a memtable overlay of updates, deletions, label and property
// removals; the declines; and the reads the index path makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "procedure_world.h"
#include "query/procedures/search.h"
#include "storage/ingest/staged_text_guard.h"
#include "support/counting_reads.h"
#include "support/scoped_process_env.h"
#include "vector_graph_test_util.h"
#include "vector_v5_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace procedure_test;
using testing::CountingReads;
using testing::ScopedProcessEnv;

constexpr uint32_t kDim = 8;

// One answer: the node numbers and scores in row order, and what it read.
struct Answer {
  std::vector<uint64_t> ids;
  std::vector<double> scores;
  std::string error;
  uint64_t scans = 0;
  uint64_t looked_up = 0;
};

PropertyDef def(std::string name, DataTypeKind kind, bool indexed) {
  return PropertyDef{std::move(name), DataType::of(kind), true, false, indexed};
}

// :D nodes i = 0.. with random vectors `e` and `q`, the categories `cat`
// (10 values), `c100` and `c1000` (equality-indexed, so filters on them are
// native and have id candidates) and the number `i` (not indexed).
struct VectorWorld : World {
  std::mt19937_64 rng{20261216};

  VectorWorld() {
    Schema schema = s->manifest().manifest().schema;
    LabelDef d{"D",
               {def("cat", DataTypeKind::Utf8, true), def("c100", DataTypeKind::Utf8, true),
                def("c1000", DataTypeKind::Utf8, true), def("i", DataTypeKind::Int64, false)}};
    schema.labels["D"] = d;
    schema.version++;
    this->schema(std::move(schema));
  }

  void index(std::string name, std::string property, VectorMetric metric,
             VectorQuantization quantization = VectorQuantization::None) {
    VectorIndexDescriptor d;
    d.name = std::move(name);
    d.label = "D";
    d.property = std::move(property);
    d.dim = kDim;
    d.metric = metric;
    d.quantization = quantization;
    ok(s->publish_manifest_update([&](Manifest& m) -> StorageResult<void> {
      m.vector_indexes.push_back(d);
      return {};
    }));
  }

  std::vector<float> vec() {
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> v(kDim);
    for (float& x : v) x = u(rng);
    return v;
  }

  ValueMap props(uint64_t i) {
    return {{"e", Value::vec(vec())},
            {"q", Value::vec(vec())},
            {"cat", Value::str("c" + std::to_string(i % 10))},
            {"c100", Value::str("x" + std::to_string(i % 100))},
            {"c1000", Value::str("y" + std::to_string(i % 1000))},
            {"i", Value::i64(static_cast<int64_t>(i))}};
  }

  void nodes(uint64_t from, uint64_t to) {
    for (uint64_t i = from; i < to; ++i) node(i, "D", props(i));
    commit();
  }

  // Unflushed changes of every kind to nodes below `n`: new vectors,
  // deletions, the label removed, the vector removed, and new nodes.
  void overlay(uint64_t n) {
    for (uint64_t i = 3; i < n; i += 37) node(i, "D", props(i));
    for (uint64_t i = 5; i < n; i += 53) ok(s->tombstone_node(nid(i)));
    for (uint64_t i = 7; i < n; i += 71) node(i, "X", props(i));
    for (uint64_t i = 11; i < n; i += 97) {
      ValueMap p = props(i);
      p.erase("e");
      p.erase("q");
      node(i, "D", p);
    }
    for (uint64_t i = n; i < n + 20; ++i) node(i, "D", props(i));
    commit();
  }

  Answer ask(const std::string& query, const Params& params, bool exact) {
    auto parsed = parse_query(query);
    EXPECT_TRUE(parsed.has_value()) << query;
    auto plan = lower_statement(*parsed, true);
    EXPECT_TRUE(plan.has_value()) << query;
    SnapshotQueryReads inner(s->snapshot());
    CountingReads reads(inner);
    reads.hide_storage = exact;
    static const PlanFootprint footprint;
    auto rows = execute_operator(*plan, reads, params, nullptr, footprint);
    Answer a;
    a.scans = reads.scans;
    a.looked_up = reads.batch_ids;
    if (!rows) {
      a.error = rows.error().to_string();
      return a;
    }
    for (const Row& row : *rows) {
      for (const auto& [column, value] : row)
        if (value.is(RuntimeKind::Node)) a.ids.push_back(value.as_node().id.low());
      if (auto score = row.find("score"); score != row.end())
        a.scores.push_back(score->second.as_float());
    }
    return a;
  }
};

std::string vector_call(std::string_view property, std::string_view metric, uint64_t k,
                        std::string_view filter) {
  std::string q = "CALL search.vector({label: 'D', property: '" + std::string(property) +
                  "', query: $q, k: " + std::to_string(k) + ", metric: '" + std::string(metric) +
                  "'";
  if (!filter.empty()) q += ", filter: " + std::string(filter);
  return q + "})";
}

// The index path gives the exact scan's rows: same nodes in the same order,
// scores within the index's 32-bit rounding. Returns whether the index
// answered (no label scan).
bool expect_exact_rows(VectorWorld& w, const std::string& query, const std::vector<float>& q) {
  const Params params{{"q", RuntimeValue::vector(q)}};
  const Answer index = w.ask(query, params, false);
  const Answer exact = w.ask(query, params, true);
  EXPECT_EQ(index.error, exact.error);
  EXPECT_EQ(index.ids, exact.ids) << query;
  if (index.scores.size() == exact.scores.size()) {
    for (size_t i = 0; i < index.scores.size(); ++i)
      EXPECT_NEAR(index.scores[i], exact.scores[i], 1e-5) << query;
  }
  EXPECT_EQ(exact.scans, 1u);
  return index.scans == 0;
}

const std::vector<std::string> kFilters = {
    "",                                       // no filter
    "{cat: 'c3'}",                            // 10%, an equality term
    "{c100: 'x5'}",                           // 1%
    "{c1000: 'y7'}",                          // 0.1%
    "{i: {lt: 200}}",                         // 10%, no equality term
    "{cat: ['c1', 'c2'], c100: {gte: 'x5'}}"  // a term and a range
};

TEST(IndexVectorSearch, search_lsm_segments_answer_as_the_exact_scan) {
  ScopedProcessEnv search_flush(kEnvExperimentalSearchFlush.data(), "1");
  VectorWorld w;
  w.index("cos", "e", VectorMetric::Cosine);
  w.index("l2", "e", VectorMetric::Euclidean);
  w.index("q8", "q", VectorMetric::Cosine, VectorQuantization::Int8);
  for (uint64_t from : {0, 700, 1400}) {
    w.nodes(from, from + 700);
    w.flush();
  }
  ASSERT_EQ(w.s->manifest().manifest().search_lsm.size(), 3u);
  for (const SearchLsmState& st : w.s->manifest().manifest().search_lsm)
    EXPECT_EQ(st.segments.size(), 3u) << st.index_name;

  for (bool overlaid : {false, true}) {
    if (overlaid) w.overlay(2100);
    for (auto [property, metric] :
         {std::pair{"e", "cosine"}, {"e", "euclidean"}, {"q", "cosine"}}) {
      for (const std::string& filter : kFilters) {
        for (uint64_t k : {1, 10, 50}) {
          const std::string query = vector_call(property, metric, k, filter);
          SCOPED_TRACE(query + (overlaid ? " overlaid" : ""));
          EXPECT_TRUE(expect_exact_rows(w, query, w.vec()));
        }
      }
    }
  }
}

// A legacy v5 base or graph object of the nodes flushed so far, listed as
// the only artefact of index `name` (no Search-LSM state).
void add_legacy_object(VectorWorld& w, const std::string& name, const std::string& path,
                       const std::string& bytes, uint64_t points) {
  const Manifest& m = w.s->manifest().manifest();
  uint64_t max_lsn = 0;
  for (const SstDescriptor& d : m.ssts)
    if (d.kind == SstKind::Nodes) max_lsn = std::max(max_lsn, d.max_lsn);
  ASSERT_TRUE(w.ns.store
                  ->put(object_path_join_unchecked(w.ns.location, path),
                        SharedBytes::copy_of(std::string_view(bytes)))
                  .has_value());
  SstDescriptor d;
  d.id = Uuid::now_v7();
  d.kind = SstKind::VectorGraph;
  d.scope = name;
  d.path = path;
  d.size_bytes = bytes.size();
  d.row_count = points;
  d.min_lsn = 1;
  d.max_lsn = max_lsn;
  VectorGraphSstStats stats;
  stats.dim = kDim;
  stats.point_count = points;
  d.kind_specific = stats;
  World::ok(w.s->publish_manifest_update([&](Manifest& next) -> StorageResult<void> {
    next.ssts.push_back(d);
    return {};
  }));
}

// The vectors `property` of nodes 0..n as the flushed SST holds them.
std::vector<std::pair<NodeId, std::vector<float>>> stored_vectors(VectorWorld& w, uint64_t n,
                                                                  const std::string& property) {
  std::vector<std::pair<NodeId, std::vector<float>>> out;
  auto snap = w.s->snapshot();
  for (uint64_t i = 0; i < n; ++i) {
    auto v = snap->lookup_node("D", nid(i));
    EXPECT_TRUE(v.has_value() && v->has_value());
    out.push_back({nid(i), (*v)->properties.at(property).as_vec()});
  }
  return out;
}

std::string v5_base(const std::vector<std::pair<NodeId, std::vector<float>>>& vectors,
                    size_t page_rows) {
  v5_fixture::Spec spec;
  spec.dimension = kDim;
  spec.metric = "cosine";
  spec.filter_properties = {"cat"};
  for (size_t i = 0; i < vectors.size(); ++i) {
    if (i % page_rows == 0) spec.pages.emplace_back();
    spec.pages.back().push_back(
        {vectors[i].first, vectors[i].second, {{"cat", "s:c" + std::to_string(i % 10)}}});
  }
  return v5_fixture::assemble(spec).object;
}

std::string graph_object(const std::vector<std::pair<NodeId, std::vector<float>>>& vectors) {
  std::vector<std::vector<float>> vs;
  for (const auto& [id, v] : vectors) vs.push_back(v);
  graph_fixture::Body body = graph_fixture::complete(std::move(vs), "euclidean");
  for (size_t i = 0; i < vectors.size(); ++i) body.ids[i] = vectors[i].first;
  return graph_fixture::encode(body);
}

TEST(IndexVectorSearch, legacy_bases_answer_as_the_exact_scan) {
  // Legacy bases serve indexes without Search-LSM state: flushes that give
  // none.
  ScopedProcessEnv no_search_flush(kEnvExperimentalSearchFlush.data(), "0");
  constexpr uint64_t kNodes = 300;
  VectorWorld w;
  w.index("v5", "e", VectorMetric::Cosine);
  w.index("graph", "e", VectorMetric::Euclidean);
  w.nodes(0, kNodes);
  w.flush();
  const auto vectors = stored_vectors(w, kNodes, "e");
  add_legacy_object(w, "v5", "sst/level1/v5.vg", v5_base(vectors, 100), kNodes);
  add_legacy_object(w, "graph", "sst/level1/graph.vg", graph_object(vectors), kNodes);

  // The v5 base evaluates `cat` itself; the graph has no filter postings,
  // so `cat` and `c100` go through their equality indexes' id candidates,
  // which the graph's beam may not reach (then the exact scan answers), and
  // `c100` has no route over the v5 base at all.
  const std::vector<std::string> filters = {"", "{cat: 'c3'}", "{c100: 'x5'}", "{i: {lt: 30}}"};
  for (bool overlaid : {false, true}) {
    if (overlaid) w.overlay(kNodes);
    for (const char* metric : {"cosine", "euclidean"}) {
      const bool graph = std::string_view(metric) == "euclidean";
      for (const std::string& filter : filters) {
        for (uint64_t k : {1, 10, 40}) {
          const std::string query = vector_call("e", metric, k, filter);
          SCOPED_TRACE(query + (overlaid ? " overlaid" : ""));
          const bool answered = expect_exact_rows(w, query, w.vec());
          if (filter.find("c100") == std::string::npos &&
              !(graph && filter.find("cat") != std::string::npos))
            EXPECT_TRUE(answered);
        }
      }
    }
  }
}

// Rows ranked after the index's last hit are not counted unless the index
// proved its answer exact: the memtable node 500 passes the filter but is
// worse than node 90, which lies beyond the first fetch of the index.
TEST(IndexVectorSearch, memtable_rows_never_stand_in_for_index_entries_not_fetched) {
  ScopedProcessEnv search_flush(kEnvExperimentalSearchFlush.data(), "1");
  VectorWorld w;
  w.index("cos", "e", VectorMetric::Cosine);
  const auto along = [](float x) {
    std::vector<float> v(kDim, 0.0f);
    v[0] = 1;
    v[1] = x;
    return v;
  };
  for (uint64_t i = 0; i < 100; ++i)
    w.node(i, "D", {{"e", Value::vec(along(0.01f * i))}, {"i", Value::i64(int64_t(i))}});
  w.commit();
  w.flush();
  w.node(500, "D", {{"e", Value::vec(along(5))}, {"i", Value::i64(95)}});
  w.commit();
  const std::string query = vector_call("e", "cosine", 1, "{i: {gte: 90}}");
  const Params params{{"q", RuntimeValue::vector(along(0))}};
  const Answer index = w.ask(query, params, false);
  EXPECT_EQ(index.ids, (std::vector<uint64_t>{90}));
  EXPECT_EQ(index.scans, 0u);
}

// An id-candidate lookup cut at the cap would hide the ids past it: with a
// cap of 20 and 30 nodes of category c3, the candidates are not used and
// node 293, identical to the query, is found.
TEST(IndexVectorSearch, a_term_with_more_ids_than_the_cap_gives_no_candidates) {
  constexpr uint64_t kNodes = 300;
  VectorWorld w;
  w.index("graph", "e", VectorMetric::Euclidean);
  w.nodes(0, kNodes);
  w.flush();
  const auto vectors = stored_vectors(w, kNodes, "e");
  add_legacy_object(w, "graph", "sst/level1/graph.vg", graph_object(vectors), kNodes);
  const Params params{{"q", RuntimeValue::vector(vectors[293].second)}};
  for (const char* cap : {"20", "+20", "0", "8192"}) {
    SCOPED_TRACE(cap);
    ScopedProcessEnv env(kEnvVectorFilterIdCandidateCap.data(), cap);
    const Answer index = w.ask(vector_call("e", "euclidean", 1, "{cat: 'c3'}"), params, false);
    EXPECT_EQ(index.ids, (std::vector<uint64_t>{293}));
  }
}

// Requests the index cannot answer are left to the exact scan (one label
// scan, the exact rows); a term without allowed values answers no rows
// without reading anything.
TEST(IndexVectorSearch, declines) {
  ScopedProcessEnv search_flush(kEnvExperimentalSearchFlush.data(), "1");
  VectorWorld w;
  w.index("cos", "e", VectorMetric::Cosine);
  w.nodes(0, 200);
  w.flush();
  w.nodes(200, 220);
  const std::vector<float> q = w.vec();
  const std::vector<float> zero(kDim, 0.0f);
  struct Case {
    const char* name;
    std::string query;
    RuntimeValue vector;
    uint64_t scans;  // 1: declined
  };
  const std::vector<Case> cases = {
      {"index answers", vector_call("e", "cosine", 5, ""), RuntimeValue::vector(q), 0},
      {"no index for the metric", vector_call("e", "dot", 5, ""), RuntimeValue::vector(q), 1},
      {"no index for the property", vector_call("q", "cosine", 5, ""), RuntimeValue::vector(q), 1},
      {"query of another length", vector_call("e", "cosine", 5, ""),
       RuntimeValue::vector({1, 2, 3}), 1},
      {"all-zero cosine query", vector_call("e", "cosine", 5, ""), RuntimeValue::vector(zero), 1},
      {"empty allowed values", vector_call("e", "cosine", 5, "{cat: []}"), RuntimeValue::vector(q),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Params params{{"q", c.vector}};
    const Answer index = w.ask(c.query, params, false);
    const Answer exact = w.ask(c.query, params, true);
    EXPECT_EQ(index.error, exact.error);
    EXPECT_EQ(index.ids, exact.ids);
    EXPECT_EQ(index.scans, c.scans);
  }
  // A Nodes SST the index has not seen (written with the search flush off):
  // the index lags and the exact scan answers.
  {
    ScopedProcessEnv off(kEnvExperimentalSearchFlush.data(), "0");
    w.flush();
  }
  const Answer lagging =
      w.ask(vector_call("e", "cosine", 5, ""), {{"q", RuntimeValue::vector(q)}}, false);
  EXPECT_EQ(lagging.scans, 1u);
}

// A legacy v5 base whose page fails to decode is no answer: the search
// declines and the exact scan answers, where an error would fail the query.
TEST(IndexVectorSearch, a_damaged_legacy_base_declines) {
  ScopedProcessEnv no_search_flush(kEnvExperimentalSearchFlush.data(), "0");
  constexpr uint64_t kNodes = 100;
  VectorWorld w;
  w.index("v5", "e", VectorMetric::Cosine);
  w.nodes(0, kNodes);
  w.flush();
  std::string object = v5_base(stored_vectors(w, kNodes, "e"), 50);
  // The first page's compressed navigation block starts after the magic.
  for (size_t i = 12; i < 40; ++i) object[i] = static_cast<char>(object[i] ^ 0x5a);
  add_legacy_object(w, "v5", "sst/level1/v5.vg", object, kNodes);
  const std::string query = vector_call("e", "cosine", 5, "");
  const Params params{{"q", RuntimeValue::vector(w.vec())}};
  const Answer index = w.ask(query, params, false);
  const Answer exact = w.ask(query, params, true);
  EXPECT_EQ(index.error, "");
  EXPECT_EQ(index.ids, exact.ids);
  EXPECT_EQ(index.scans, 1u);
}

// The index path reads the nodes it returns (in chunks of 64), never the
// label: k = 10 of 2,000 nodes reads at most one chunk.
TEST(IndexVectorSearch, reads_its_candidates_only) {
  ScopedProcessEnv search_flush(kEnvExperimentalSearchFlush.data(), "1");
  VectorWorld w;
  w.index("cos", "e", VectorMetric::Cosine);
  w.index("q8", "q", VectorMetric::Cosine, VectorQuantization::Int8);
  w.nodes(0, 2000);
  w.flush();
  for (const char* property : {"e", "q"}) {
    SCOPED_TRACE(property);
    const Answer a = w.ask(vector_call(property, "cosine", 10, ""),
                           {{"q", RuntimeValue::vector(w.vec())}}, false);
    EXPECT_EQ(a.ids.size(), 10u);
    EXPECT_EQ(a.scans, 0u);
    EXPECT_LE(a.looked_up, 64u);
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
