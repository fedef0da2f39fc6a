// OPTIONAL MATCH end to end: queries are lowered (and optimized), then run by
// the operator executor over a small in-memory graph whose one-hop
// expansions a fixture answers. The optional part, WHERE included, either
// matches an outer row or leaves it once with nulls; it never drops it.
#include <gtest/gtest.h>

#include "core/env.h"
#include "exec_test_util.h"
#include "fake_snapshot.h"
#include "plan_test_util.h"
#include "query/exec/value_text.h"
#include "query/exec/walker.h"
#include "query/plan/footprint.h"
#include "query/plan/optimize/pipeline.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace exec_test;

struct FixtureEdge {
  uint8_t src;
  uint8_t dst;
  std::string type;
  RuntimeMap properties;
};

// One-hop Expand / OptionalExpand over a fixed edge list; node values come
// from the fake snapshot.
class FixtureExpand : public DelegatedOperators {
 public:
  FixtureExpand(const FakeSnapshot& nodes, std::vector<FixtureEdge> edges)
      : nodes_(nodes), edges_(std::move(edges)) {}

  bool engine_expand() const override { return false; }
  QueryResult<Rows> expand(const ops::Expand& op, Rows input, const walker::ExpandArgs& args,
                           SnapshotReads&, const Params&) override {
    if (args.length) return std::unexpected(QueryError::runtime("fixture expands one hop only"));
    Rows out;
    for (auto& row : input) {
      bool matched = false;
      auto src = row.find(op.source);
      if (src != row.end() && src->second.is(RuntimeKind::Node)) {
        const NodeId from = src->second.as_node().id;
        for (const auto& e : edges_) {
          std::optional<NodeId> to = other_end(e, from, op.direction);
          if (!to || !type_allowed(op, e.type)) continue;
          const NodeView* target = node_of(*to);
          if (target == nullptr || !has_labels(*target, op.target_labels)) continue;
          if (op.target_bound) {
            auto bound = row.find(op.target);
            if (bound == row.end() || !bound->second.is(RuntimeKind::Node) ||
                bound->second.as_node().id != *to) {
              continue;
            }
          }
          Row r = row;
          r.insert_or_assign(op.target, RuntimeValue::node(NodeValue::from_view(*target)));
          if (op.rel) {
            r.insert_or_assign(*op.rel, RuntimeValue::rel(RelValue{e.type, node_id(e.src),
                                                                   node_id(e.dst), e.properties}));
          }
          out.push_back(std::move(r));
          matched = true;
        }
      }
      if (matched || !op.optional) continue;
      if (!op.target_bound) row.insert_or_assign(op.target, RuntimeValue::null());
      if (op.rel) row.insert_or_assign(*op.rel, RuntimeValue::null());
      out.push_back(std::move(row));
    }
    return out;
  }

 private:
  static std::optional<NodeId> other_end(const FixtureEdge& e, const NodeId& from, Direction d) {
    const bool out = node_id(e.src) == from, in = node_id(e.dst) == from;
    if (out && d != Direction::Incoming) return node_id(e.dst);
    if (in && d != Direction::Outgoing) return node_id(e.src);
    return std::nullopt;
  }
  static bool type_allowed(const ops::Expand& op, const std::string& type) {
    return !op.edge_types ||
           std::find(op.edge_types->begin(), op.edge_types->end(), type) != op.edge_types->end();
  }
  static bool has_labels(const NodeView& n, const std::vector<std::string>& labels) {
    for (const auto& l : labels) {
      if (std::find(n.labels.begin(), n.labels.end(), l) == n.labels.end()) return false;
    }
    return true;
  }
  const NodeView* node_of(const NodeId& id) const {
    for (const auto& n : nodes_.nodes) {
      if (n.id == id) return &n;
    }
    return nullptr;
  }

  const FakeSnapshot& nodes_;
  std::vector<FixtureEdge> edges_;
};

// a1 -T-> b1, a1 -T-> b2, a2 -T-> b2, b1 -U-> c1; a3 has no edge.
class OptionalMatch : public ::testing::Test {
 protected:
  OptionalMatch() {
    snap.add(1, {"A"}, {{"name", Value::str("a1")}, {"k", Value::i64(2)}});
    snap.add(2, {"A"}, {{"name", Value::str("a2")}, {"k", Value::i64(3)}});
    snap.add(3, {"A"}, {{"name", Value::str("a3")}, {"k", Value::i64(0)}});
    snap.add(10, {"B"}, {{"x", Value::i64(1)}});
    snap.add(11, {"B"}, {{"x", Value::i64(2)}});
    snap.add(20, {"C"}, {{"y", Value::i64(5)}});
  }

  // The rows of `query` as "col=value" lists, "; " between rows; "ERR:..."
  // on failure.
  std::string rows_of(const std::string& query, bool optimized) {
    LogicalPlan plan = plan_test::lowered(query);
    if (optimized) plan = optimize_plan(std::move(plan), PlannerStatistics{}, MapEnv{});
    FixtureExpand expand(snap, {{1, 10, "T", {{"w", I(1)}}},
                                {1, 11, "T", {{"w", I(2)}}},
                                {2, 11, "T", {{"w", I(3)}}},
                                {10, 20, "U", {}}});
    const PlanFootprint footprint = collect_plan_footprint(plan);
    auto rows = execute_operator(plan, snap, {}, nullptr, footprint, &expand);
    if (!rows) return "ERR:" + rows.error().to_string();
    std::string out;
    for (const auto& row : *rows) {
      if (!out.empty()) out += "; ";
      std::string line;
      for (const auto& [k, v] : row) {
        if (!line.empty()) line += " ";
        line += k + "=" + (v.is(RuntimeKind::Null) ? "null" : value_to_text(v).value_or("?"));
      }
      out += line;
    }
    return out;
  }

  FakeSnapshot snap;
};

TEST_F(OptionalMatch, where_belongs_to_the_optional_pattern) {
  struct Case {
    const char* query;
    const char* rows;
  };
  const Case cases[] = {
      // A predicate on the optional variables only.
      {"MATCH (a:A) OPTIONAL MATCH (a)-[:T]->(b) WHERE b.x = 1 RETURN a.name AS a, b.x AS x",
       "a=a1 x=1; a=a2 x=null; a=a3 x=null"},
      // On outer and optional variables together.
      {"MATCH (a:A) OPTIONAL MATCH (a)-[r:T]->(b) WHERE b.x = a.k RETURN a.name AS a, r.w AS w",
       "a=a1 w=2; a=a2 w=null; a=a3 w=null"},
      // On the outer variable only: it decides whether the part matches.
      {"MATCH (a:A) OPTIONAL MATCH (a)-[:T]->(b) WHERE a.k = 3 RETURN a.name AS a, b.x AS x",
       "a=a1 x=null; a=a2 x=2; a=a3 x=null"},
      // Several optional matches in a row, the second from a null node.
      {"MATCH (a:A) OPTIONAL MATCH (a)-[:T]->(b) WHERE b.x = 1 "
       "OPTIONAL MATCH (b)-[:U]->(c) WHERE c.y > 1 RETURN a.name AS a, b.x AS x, c.y AS y",
       "a=a1 x=1 y=5; a=a2 x=null y=null; a=a3 x=null y=null"},
      {"MATCH (a:A) OPTIONAL MATCH (a)-[:T]->(b) WHERE b.x = 2 "
       "OPTIONAL MATCH (b)-[:U]->(c) RETURN a.name AS a, b.x AS x, c.y AS y",
       "a=a1 x=2 y=null; a=a2 x=2 y=null; a=a3 x=null y=null"},
      // Inline properties and labels of the optional part filter it too.
      {"MATCH (a:A) OPTIONAL MATCH (a)-[:T]->(b {x: 2}) RETURN a.name AS a, b.x AS x",
       "a=a1 x=2; a=a2 x=2; a=a3 x=null"},
      {"MATCH (a:A) OPTIONAL MATCH (a)-[:T {w: 3}]->(b) RETURN a.name AS a, b.x AS x",
       "a=a1 x=null; a=a2 x=2; a=a3 x=null"},
      {"MATCH (n) OPTIONAL MATCH (n:A)-[:T]->(b) WHERE b.x = 2 RETURN n.name AS a, b.x AS x",
       "a=a1 x=2; a=a2 x=2; a=a3 x=null; a=null x=null; a=null x=null; a=null x=null"},
      // Only a whole chain matches: a2 reaches b2, which has no U.
      {"MATCH (a:A) OPTIONAL MATCH (a)-[:T]->(b)-[:U]->(c) RETURN a.name AS a, b.x AS x, c.y AS y",
       "a=a1 x=1 y=5; a=a2 x=null y=null; a=a3 x=null y=null"},
      // With nothing before it, a failed match still gives one row.
      {"OPTIONAL MATCH (n:Missing) RETURN n.name AS n", "n=null"},
      {"OPTIONAL MATCH (a:A)-[:T]->(b) WHERE b.x > 5 RETURN count(*) AS c", "c=1"},
      // Aggregates see the null rows.
      {"MATCH (a:A) OPTIONAL MATCH (a)-[:T]->(b) WHERE b.x = 2 RETURN a.name AS a, count(b) AS c",
       "a=a1 c=1; a=a2 c=1; a=a3 c=0"},
  };
  for (const auto& c : cases) {
    for (bool optimized : {false, true}) {
      EXPECT_EQ(rows_of(c.query, optimized), c.rows)
          << c.query << (optimized ? " (optimized)" : "");
    }
  }
}

// A WHERE after the optional match drops the rows it rejects, null ones
// included; pushed into the optional part it would keep them.
TEST_F(OptionalMatch, a_filter_after_the_optional_match_still_drops_rows) {
  for (bool optimized : {false, true}) {
    EXPECT_EQ(rows_of("MATCH (a:A) OPTIONAL MATCH (a)-[:T]->(b) WHERE b.x > 0 "
                      "WITH a, b WHERE b.x = 2 RETURN a.name AS a",
                      optimized),
              "a=a1; a=a2");
  }
}

// EXPLAIN: the optional part sits under an OptionalApply over an Argument;
// a lone hop from a bound node without WHERE stays an OptionalExpand.
TEST(OptionalMatchPlan, shapes) {
  const plan_test::GoldenPlan cases[] = {
      {"MATCH (a) OPTIONAL MATCH (a)-->(b) RETURN b",
       "Project [b=b]\n"
       " OptionalExpand source=a dir=-> target=b\n"
       "  NodeScan label=* alias=a"},
      {"MATCH (a) OPTIONAL MATCH (a)-->(b) WHERE b.x = 1 RETURN b",
       "Project [b=b]\n"
       " OptionalApply\n"
       "  NodeScan label=* alias=a\n"
       "  Filter ((b.x = 1))\n"
       "   Expand source=a dir=-> target=b\n"
       "    Argument bindings=[a]"},
      {"OPTIONAL MATCH (a)-->(b) RETURN b",
       "Project [b=b]\n"
       " OptionalApply\n"
       "  Empty\n"
       "  Expand source=a dir=-> target=b\n"
       "   NodeScan label=* alias=a"},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_test::raw_plan(c.query), c.plan) << c.query;
}

// No optimizer rule may carry the optional WHERE out of the Apply, nor a
// filter from above into it.
TEST(OptionalMatchPlan, optimizer_keeps_filters_on_their_side) {
  const plan_test::GoldenPlan cases[] = {
      {"MATCH (a) OPTIONAL MATCH (a)-->(b) WHERE a.k = 1 AND b.x = 1 "
       "WITH a, b WHERE b.x = 2 RETURN b",
       "Project [b=b]\n"
       " Project [a=a, b=b]\n"
       "  Filter ((b.x = 2))\n"
       "   OptionalApply\n"
       "    NodeScan label=* alias=a\n"
       "    Filter ((b.x = 1))\n"
       "     Expand source=a dir=-> target=b\n"
       "      Filter ((a.k = 1))\n"
       "       Argument bindings=[a]"},
  };
  for (const auto& c : cases) {
    LogicalPlan plan = optimize_plan(plan_test::lowered(c.query), PlannerStatistics{}, MapEnv{});
    std::string text;
    for (const auto& line : render_plan(plan)) text += (text.empty() ? "" : "\n") + line;
    EXPECT_EQ(text, c.plan) << c.query;
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
