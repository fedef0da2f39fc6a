// The VectorSearch operator against a stand-in vector query that records
// what it was asked and answers fixed rows, and against the real one.
#include "query/exec/vector_search.h"

#include <gtest/gtest.h>

#include "exec_test_util.h"
#include "fake_snapshot.h"
#include "query/exec/walker.h"
#include "query/plan/footprint.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace exec_test;

// Writes each filter as property=value,...; in list order. No filters at all give an empty string.
std::string show_filters(const std::vector<VectorFilter>& fs) {
  std::string out;
  for (const auto& f : fs) {
    out += f.property + "=";
    for (const auto& v : f.values) out += v.debug_string() + ",";
    out += ";";
  }
  return out;
}

// Only conjuncts that compare a property of `n` with known values become filters. The rest are
// left out while their neighbours stay, so the filters may let through more rows than the whole
// predicate.
TEST(VectorFilters, extracts_equalities_and_memberships_on_the_result_only) {
  // `$p` is resolved during extraction, which is why the expected text shows "x".
  Params params{{"p", S("x")}};
  struct Case {
    std::string filter;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"n.kind = 'a' AND n.flag = true AND n.size > 3", "kind=String(\"a\"),;flag=Bool(true),;"},
      {"n.kind IN ['a', 'b']", "kind=String(\"a\"),String(\"b\"),;"},
      {"n.kind IN ['a', 1]", ""},
      {"'a' = n.kind", "kind=String(\"a\"),;"},
      {"n.size = 3", ""},
      {"m.kind = 'a'", ""},
      {"n.kind = $p AND (n.a = 'z' OR n.b = 'y')", "kind=String(\"x\"),;"},
      {"n.kind = toUpper('a')", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show_filters(extract_vector_filters(parse_expr(c.filter), "n", params)), c.want)
        << c.filter;
  }
}

// Installs a recording vector query for each test, so the request the operator prepares can be
// checked apart from any search.
class VectorSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_vector_query([this](const VectorQueryRequest& r, SnapshotReads&, const Params&) {
      seen = r;
      // "absent" tells a missing filter list from an empty one, which would show as an empty
      // string.
      seen_filter = r.filters ? show_filters(*r.filters) : "absent";
      Rows rows;
      // Gives at most five rows with falling scores; k = 3 yields 1.0, 0.9 and 0.8.
      for (uint64_t i = 0; i < r.k && i < 5; ++i) {
        Row row;
        row.insert_or_assign(r.alias, node(static_cast<uint8_t>(i)));
        row.insert_or_assign(r.score_alias, F(1.0 - 0.1 * static_cast<double>(i)));
        rows.push_back(std::move(row));
      }
      return QueryResult<Rows>(std::move(rows));
    });
  }
  // The installed query is global and captures `this`, so it must be removed before the fixture is
  // destroyed.
  void TearDown() override { set_vector_query(nullptr); }

  // The footprint is collected from the same plan that is executed, so both describe one operator.
  QueryResult<Rows> run(const ops::VectorSearch& op, const Params& params) {
    LogicalPlan plan = op;
    return execute_operator(plan, snap, params, nullptr, collect_plan_footprint(plan));
  }
  // The alias is "n", so filter texts passed in must refer to `n`.
  ops::VectorSearch op(RowCount k, std::optional<std::string> filter = std::nullopt) {
    ops::VectorSearch v;
    v.alias = "n";
    v.property = "emb";
    v.score_alias = "s";
    v.label = "Doc";
    v.k = std::move(k);
    v.query = parse_expr("[1.0, 2.0]");
    if (filter) v.filter = parse_expr(*filter);
    v.metric = VectorMetric::Dot;
    return v;
  }

  FakeSnapshot snap;
  VectorQueryRequest seen;
  std::string seen_filter;
};

TEST_F(VectorSearchTest, prepares_the_request_and_returns_the_rows_unchanged) {
  // Both k and the beam width come from parameters here: k by the name the plan gives, the width
  // under the fixed key `__vector_ef`.
  auto rows = run(op(RowCount::parameter("k"), "n.kind = 'a'"),
                  Params{{"k", I(3)}, {"__vector_ef", I(40)}});
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(rows->size(), 3u);
  EXPECT_EQ(seen.k, 3u);
  EXPECT_EQ(seen.ef, std::optional<uint64_t>(40));
  EXPECT_EQ(seen.query.debug_string(), "List([Float(1.0), Float(2.0)])");
  EXPECT_EQ(seen.label, std::optional<std::string>("Doc"));
  EXPECT_EQ(seen.metric, VectorMetric::Dot);
  EXPECT_EQ(seen_filter, "kind=String(\"a\"),;");
  // A bad beam width is ignored; without a filter the list is absent.
  for (const auto& ef : {I(-5), F(2.5), S("x")}) {
    ASSERT_TRUE(run(op(RowCount::literal(2)), Params{{"__vector_ef", ef}}).has_value());
    EXPECT_FALSE(seen.ef.has_value());
    EXPECT_EQ(seen_filter, "absent");
  }
  // The k parameter's errors are LIMIT's.
  auto missing = run(op(RowCount::parameter("k")), {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(),
            QueryError::runtime(fill(kSkipLimitMissing, {"LIMIT", "k"})).to_string());
}

TEST_F(VectorSearchTest, without_an_installed_query_the_operator_runs_the_exact_vector_query) {
  // The optimizer plans this operator once a vector index exists; it must
  // answer, not fail as unavailable.
  set_vector_query(nullptr);
  // Against the query [1, 2] the dot products are 1, 2 and 3 for nodes 1 to 3. Node 4 would win
  // with 27 but lacks the label Doc.
  snap.add(1, {"Doc"}, {{"emb", Value::vec({1, 0})}, {"kind", Value::str("a")}});
  snap.add(2, {"Doc"}, {{"emb", Value::vec({0, 1})}, {"kind", Value::str("b")}});
  snap.add(3, {"Doc"}, {{"emb", Value::vec({1, 1})}, {"kind", Value::str("a")}});
  snap.add(4, {"Other"}, {{"emb", Value::vec({9, 9})}});
  auto show = [](const QueryResult<Rows>& r) {
    if (!r) return r.error().to_string();
    std::string out;
    for (const auto& row : *r) {
      // Byte 15 is the last byte of the id and holds the small number given to add().
      out += std::to_string(row.at("n").as_node().id.bytes()[15]) + ":" +
             std::to_string(row.at("s").as_float()) + " ";
    }
    return out;
  };
  EXPECT_EQ(show(run(op(RowCount::literal(2)), {})), "3:3.000000 2:2.000000 ");
  // The filter drops node 2, so k = 5 returns only the two rows of kind "a".
  EXPECT_EQ(show(run(op(RowCount::literal(5), "n.kind = 'a'"), {})), "3:3.000000 1:1.000000 ");
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
