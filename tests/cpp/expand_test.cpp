// Pattern expansion end to end: Cypher through the planner and the operator
// executor over a writer session's snapshot, against a brute-force matcher
// that enumerates every binding of the pattern (no relationship bound twice
// in one MATCH), over the memtable, over flushed SSTs and after compaction.
#include "query/exec/expand.h"

#include <gtest/gtest.h>

#include <functional>

#include "exec_test_util.h"
#include "fake_snapshot.h"
#include "query/exec/query_memory.h"
#include "query/exec/shortest.h"
#include "support/graph_query_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using plan_test::plan_has;
using testing::ModelEdge;
using testing::QueryGraph;

struct Hop {
  uint8_t dir = 0;  // 0 ->, 1 <-, 2 --
  std::vector<std::string> types;
  std::optional<std::pair<uint32_t, uint32_t>> range;  // absent: one hop
  std::string label;                                   // of the hop's end node
};

struct Pattern {
  std::string start_label;
  std::vector<Hop> hops;
  bool closed = false;    // the last node is n0 again
  bool optional = false;  // MATCH (n0) OPTIONAL MATCH <pattern>
  // One more hop from n0 after the chain, in the same MATCH (a comma part)
  // or in a MATCH of its own.
  std::optional<Hop> tail;
  bool tail_own_match = false;

  size_t named() const { return closed ? hops.size() : hops.size() + 1; }
  std::string node_text(size_t i, const std::string& label) const {
    std::string s = "(n" + std::to_string(i);
    if (!label.empty()) s += ":" + label;
    return s + ")";
  }
  static std::string rel_text(const Hop& h) {
    std::string rel = "[";
    for (size_t t = 0; t < h.types.size(); ++t) rel += (t ? "|" : ":") + h.types[t];
    if (h.range) {
      rel += "*" + std::to_string(h.range->first) + ".." + std::to_string(h.range->second);
    }
    rel += "]";
    return h.dir == 1 ? "<-" + rel + "-" : "-" + rel + (h.dir == 0 ? "->" : "-");
  }
  std::string query() const {
    std::string q;
    if (optional)
      q = "MATCH " + node_text(0, start_label) + " OPTIONAL MATCH (n0)";
    else
      q = "MATCH " + node_text(0, start_label);
    for (size_t i = 0; i < hops.size(); ++i) {
      const Hop& h = hops[i];
      q += rel_text(h);
      const bool last = i + 1 == hops.size();
      q += last && closed ? node_text(0, h.label) : node_text(i + 1, h.label);
    }
    if (tail) {
      q += tail_own_match ? " MATCH (n0)" : ", (n0)";
      q += rel_text(*tail) + node_text(named(), tail->label);
    }
    return q + returned();
  }
  std::string returned() const {
    std::string q = " RETURN n0";
    const size_t columns = named() + (tail ? 1 : 0);
    for (size_t i = 1; i < columns; ++i) q += ", n" + std::to_string(i);
    return q;
  }
  // An open optional chain without tail, written from its last node back to
  // n0, every hop turned round.
  std::string reversed_optional_query() const {
    std::string q = "MATCH " + node_text(0, start_label) + " OPTIONAL MATCH ";
    for (size_t i = hops.size(); i > 0; --i) {
      Hop back = hops[i - 1];
      back.dir = back.dir == 0 ? 1 : back.dir == 1 ? 0 : 2;
      q += node_text(i, hops[i - 1].label) + rel_text(back);
    }
    return q + "(n0)" + returned();
  }
};

// Every binding of `p` over the model, as the fixture's row texts.
std::vector<std::string> brute_force(const QueryGraph& g, const Pattern& p) {
  std::vector<std::string> out;
  auto has = [&](uint64_t n, const std::string& label) {
    return label.empty() || g.nodes.at(n) == label;
  };
  const size_t named = p.named();
  // bind[i]: node i of the chain; the tail's target goes after the chain.
  std::vector<uint64_t> bind(p.hops.size() + 2);
  // The relationships bound so far, with the MATCH (0 or 1) binding each.
  std::set<std::pair<int, ModelEdge>> used;
  auto emit = [&] {
    std::string line;
    for (size_t i = 0; i < named; ++i) {
      line += "n" + std::to_string(i) + "=n" + std::to_string(bind[i]) + " ";
    }
    if (p.tail) line += "n" + std::to_string(named) + "=n" + std::to_string(bind.back()) + " ";
    out.push_back(line);
  };
  // Walks hop `hp` from `cur` (already `depth` relationships in), calling
  // `next` with each end node.
  std::function<void(const Hop&, int, uint64_t, uint32_t, const std::function<void(uint64_t)>&)>
      trail = [&](const Hop& hp, int match, uint64_t cur, uint32_t depth,
                  const std::function<void(uint64_t)>& next) {
        const uint32_t min = hp.range ? hp.range->first : 1, max = hp.range ? hp.range->second : 1;
        if (depth >= min && has(cur, hp.label)) next(cur);
        if (depth == max) return;
        for (const auto& e : g.edges) {
          if (!hp.types.empty() &&
              std::find(hp.types.begin(), hp.types.end(), e.type) == hp.types.end())
            continue;
          std::optional<uint64_t> far;
          if (hp.dir != 1 && e.src == cur)
            far = e.dst;
          else if (hp.dir != 0 && e.dst == cur)
            far = e.src;
          if (!far || used.contains({match, e})) continue;
          used.insert({match, e});
          trail(hp, match, *far, depth + 1, next);
          used.erase({match, e});
        }
      };
  std::function<void(size_t)> hop = [&](size_t h) {
    if (h < p.hops.size()) {
      const bool last = h + 1 == p.hops.size();
      trail(p.hops[h], 0, bind[h], 0, [&](uint64_t end) {
        if (last && p.closed && end != bind[0]) return;
        bind[h + 1] = end;
        hop(h + 1);
      });
      return;
    }
    if (!p.tail) {
      emit();
      return;
    }
    trail(*p.tail, p.tail_own_match ? 1 : 0, bind[0], 0, [&](uint64_t end) {
      bind.back() = end;
      emit();
    });
  };
  for (const auto& [n, label] : g.nodes) {
    if (!has(n, p.start_label)) continue;
    bind[0] = n;
    const size_t before = out.size();
    hop(0);
    if (p.optional && out.size() == before) {
      std::string line = "n0=n" + std::to_string(n) + " ";
      for (size_t i = 1; i < named; ++i) line += "n" + std::to_string(i) + "=Null ";
      out.push_back(line);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

Pattern random_pattern(std::mt19937_64& rng) {
  static const std::vector<std::vector<std::string>> kTypeChoices = {
      {}, {"KNOWS"}, {"LIKES"}, {"KNOWS", "LIKES"}};
  static const std::vector<std::string> kLabels = {"", "", "A", "B"};
  Pattern p;
  p.start_label = kLabels[rng() % kLabels.size()];
  const size_t hops = 1 + rng() % 3;
  bool ranged = false;
  for (size_t i = 0; i < hops; ++i) {
    Hop h;
    h.dir = static_cast<uint8_t>(rng() % 3);
    h.types = kTypeChoices[rng() % kTypeChoices.size()];
    h.label = kLabels[rng() % kLabels.size()];
    if (!ranged && rng() % 3 == 0) {
      ranged = true;
      static const std::pair<uint32_t, uint32_t> kRanges[] = {{0, 1}, {1, 1}, {1, 3},
                                                              {2, 2}, {0, 2}, {2, 3}};
      h.range = kRanges[rng() % std::size(kRanges)];
    }
    p.hops.push_back(std::move(h));
  }
  p.closed = hops >= 2 && rng() % 4 == 0;
  if (p.closed) p.hops.back().label.clear();  // n0 carries its own label
  p.optional = rng() % 5 == 0;
  return p;
}

// A cycle the multiway join can take: a labelled start, directed typed
// one-hop edges, labelled inner nodes, sometimes a tail hop from n0. The
// same relationship could serve several of its hops (self-loops, a pair of
// hops between the same two nodes, parallel types).
Pattern random_cycle(std::mt19937_64& rng) {
  static const std::vector<std::vector<std::string>> kTypeChoices = {
      {"KNOWS"}, {"LIKES"}, {"KNOWS", "LIKES"}};
  static const std::vector<std::string> kLabels = {"A", "B"};
  Pattern p;
  p.start_label = kLabels[rng() % kLabels.size()];
  const size_t hops = 2 + rng() % 3;
  for (size_t i = 0; i < hops; ++i) {
    Hop h;
    h.dir = static_cast<uint8_t>(rng() % 2);
    h.types = kTypeChoices[rng() % kTypeChoices.size()];
    if (i + 1 < hops) h.label = kLabels[rng() % kLabels.size()];
    p.hops.push_back(std::move(h));
  }
  p.closed = true;
  if (rng() % 2 == 0) {
    Hop t;
    t.dir = static_cast<uint8_t>(rng() % 3);
    t.types = kTypeChoices[rng() % kTypeChoices.size()];
    p.tail = std::move(t);
    p.tail_own_match = rng() % 2 == 0;
  }
  return p;
}

void check_patterns(QueryGraph& g, std::mt19937_64& rng, int count, const std::string& stage) {
  // The multiway join may take the cycles; it must find the same rows.
  const MapEnv wcoj{{"TAVRIN_WCOJ", "1"}, {"TAVRIN_FACTORIZE", "1"}};
  int joined = 0;
  for (int i = 0; i < 2 * count; ++i) {
    const Pattern p = i % 2 ? random_cycle(rng) : random_pattern(rng);
    const std::string q = p.query();
    const auto want = brute_force(g, p);
    EXPECT_EQ(g.rows(q), want) << stage << ": " << q;
    LogicalPlan plan;
    EXPECT_EQ(g.factor_rows(q, wcoj, &plan), want) << stage << " (multiway join allowed): " << q;
    joined += plan_has(plan, PlanKind::MultiwayJoin);
  }
  EXPECT_GT(joined, count / 4) << stage << ": too few patterns reached the multiway join";
  for (int i = 0; i < count; ++i) {
    // An optional chain written from its far end back to the bound n0 has
    // the same matches; it is walked from n0, with no scan of its own.
    Pattern p = random_pattern(rng);
    p.optional = true;
    p.closed = false;
    const std::string q = p.reversed_optional_query();
    EXPECT_EQ(g.rows(q), brute_force(g, p)) << stage << ": " << q;
    LogicalPlan plan = optimize_plan(plan_test::lowered(q), PlannerStatistics{}, MapEnv{});
    EXPECT_EQ(plan_test::plan_count(plan, PlanKind::NodeScan), 1u) << q;
    // A filter on the start of a cycle: the rows of the whole cycle whose
    // start passes it (every node's "n" is its model index).
    Pattern c = random_cycle(rng);
    std::string cq = c.query();
    cq.insert(cq.find(" RETURN"), " WHERE n0.n < 4");
    std::vector<std::string> want;
    for (const auto& line : brute_force(g, c))
      if (std::stoi(line.substr(4)) < 4) want.push_back(line);
    EXPECT_EQ(g.rows(cq), want) << stage << ": " << cq;
  }
}

TEST(ExpandDifferential, random_patterns_match_the_brute_force_reference_wherever_edges_live) {
  for (uint64_t seed : {11, 12, 13}) {
    SCOPED_TRACE(seed);
    QueryGraph g(seed);
    g.random(7, 14);
    g.commit();
    std::mt19937_64 rng(seed * 7);
    check_patterns(g, rng, 40, "memtable");
    g.flush();
    check_patterns(g, rng, 40, "flushed");
    // More edges and a removal in a second SST, then merged.
    for (int k = 0; k < 6; ++k)
      g.add_edge(g.rng() % 2 ? "KNOWS" : "LIKES", g.rng() % 7, g.rng() % 7);
    const ModelEdge gone = *g.edges.begin();
    g.remove_edge(gone.type, gone.src, gone.dst);
    g.commit();
    g.flush();
    check_patterns(g, rng, 30, "two flushes");
    g.compact_all();
    check_patterns(g, rng, 40, "compacted");
    // Staged writes over the compacted SSTs.
    g.add_edge("KNOWS", 0, 1);
    g.add_edge("LIKES", 1, 1);
    check_patterns(g, rng, 30, "staged");
  }
}

// A row's bindings with their full debug texts; a one-relationship list
// under `rel` is written as that relationship.
std::string full_text(const Row& row, const std::string& rel) {
  std::string out;
  for (const auto& [k, v] : row) {
    const bool one = k == rel && v.is(RuntimeKind::List) && v.as_list().size() == 1;
    out += k + "=" + (one ? v.as_list()[0] : v).debug_string() + " ";
  }
  return out;
}

std::vector<std::string> full_texts(const Rows& rows, const std::string& rel) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(full_text(r, rel));
  return out;
}

// A single hop runs apart from the engine's level walk, chunk by chunk; the
// range 1..1 runs through that walk. Both must give the same rows in the
// same order for every setting, over more input rows than one chunk holds
// (sources repeat, so cached edge lists and remembered targets are reused).
TEST(ExpandSingleHop, rows_and_order_equal_those_of_the_one_step_range) {
  static const std::vector<std::optional<std::vector<std::string>>> kTypes = {
      std::nullopt, std::vector<std::string>{"KNOWS"}, std::vector<std::string>{"LIKES", "KNOWS"},
      std::vector<std::string>{}};
  for (uint64_t seed : {21, 22}) {
    SCOPED_TRACE(seed);
    QueryGraph g(seed);
    g.random(40, 170);
    g.commit();
    std::mt19937_64 rng(seed);
    for (const char* stage : {"memtable", "flushed"}) {
      SCOPED_TRACE(stage);
      if (std::string(stage) == "flushed") g.flush();
      SnapshotQueryReads reads(g.snapshot());
      std::vector<RuntimeValue> sources;
      for (const auto& [i, label] : g.nodes) {
        auto v = reads.lookup_node_by_id(testing::node(i));
        ASSERT_TRUE(v && *v);
        sources.push_back(RuntimeValue::node(NodeValue::from_view(**v)));
      }
      const std::vector<ModelEdge> edges(g.edges.begin(), g.edges.end());
      Rows input;
      for (int i = 0; i < 2600; ++i) {
        Row r;
        r.insert_or_assign("s", sources[rng() % sources.size()]);
        r.insert_or_assign("x", RuntimeValue::integer(i));
        // An earlier hop's relationship, which this hop must not bind again.
        const ModelEdge& e = edges[rng() % edges.size()];
        const RelKey used{e.type, testing::node(e.src), testing::node(e.dst)};
        r.insert_or_assign("pr", encode_pattern_rels(std::span<const RelKey>(&used, 1)));
        input.push_back(std::move(r));
      }
      uint64_t produced = 0;
      for (int c = 0; c < 24; ++c) {
        walker::ExpandArgs hop;
        hop.source = "s";
        hop.target = "t";
        hop.dir = static_cast<uint8_t>(rng() % 3);
        hop.edge_types = kTypes[rng() % kTypes.size()];
        if (rng() % 2) hop.target_labels = {"A"};
        hop.optional = rng() % 2;
        if (rng() % 2) hop.rel = "r";
        hop.rel_mode = static_cast<int>(rng() % 3);
        hop.existence_only = rng() % 2;
        if (rng() % 2) hop.pattern_rels = "pr";
        walker::ExpandArgs range = hop;
        range.length = ResolvedRange{1, 1};
        SCOPED_TRACE(c);
        auto a = walker::execute_expand(hop, input, reads);
        auto b = walker::execute_expand(range, input, reads);
        ASSERT_TRUE(a.has_value()) << a.error().to_string();
        ASSERT_TRUE(b.has_value()) << b.error().to_string();
        EXPECT_EQ(full_texts(*a, "r"), full_texts(*b, "r"));
        produced += a->size();
        // The factorized expansion reads targets ahead for many leaves.
        auto f = walker::execute_expand_factor(factor::from_rows(input), hop, reads);
        ASSERT_TRUE(f.has_value()) << f.error().to_string();
        EXPECT_EQ(full_texts(factor::flatten(*f), "r"), full_texts(*a, "r"));
      }
      EXPECT_GT(produced, 24 * input.size());
    }
  }
}

TEST(ExpandSingleHop, a_source_that_is_not_a_node_fails_in_any_chunk_in_both_forms) {
  QueryGraph g(4);
  g.random(6, 12);
  g.commit();
  SnapshotQueryReads reads(g.snapshot());
  walker::ExpandArgs hop;
  hop.source = "s";
  hop.target = "t";
  hop.optional = true;
  const std::string want = QueryError::runtime(fill(kExpandSourceNotNode, {"s"})).to_string();
  struct Case {
    size_t at;
    std::optional<RuntimeValue> value;  // absent: no binding
  };
  for (const Case& c : std::vector<Case>{{0, RuntimeValue::string("n")},
                                         {1500, RuntimeValue::integer(1)},
                                         {2047, std::nullopt}}) {
    SCOPED_TRACE(c.at);
    Rows rows(2100);
    for (size_t i = 0; i < rows.size(); ++i)
      rows[i].insert_or_assign("s", RuntimeValue::node(NodeValue{testing::node(i % 6), {}, {}}));
    rows[c.at] = Row{};
    if (c.value) rows[c.at].insert_or_assign("s", *c.value);
    auto f = walker::execute_expand_factor(factor::from_rows(rows), hop, reads);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().to_string(),
              c.value ? want : QueryError::runtime(fill(kExpandSourceUnbound, {"s"})).to_string());
    auto r = walker::execute_expand(hop, std::move(rows), reads);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), want);
  }
  // A null source (an OPTIONAL MATCH that found nothing) reaches nothing: in
  // any chunk, both forms give its optional row with a null target.
  for (size_t at : {size_t{0}, size_t{1500}}) {
    SCOPED_TRACE(at);
    Rows rows(2100);
    for (size_t i = 0; i < rows.size(); ++i)
      rows[i].insert_or_assign("s", RuntimeValue::node(NodeValue{testing::node(i % 6), {}, {}}));
    rows[at].insert_or_assign("s", RuntimeValue::null());
    auto nulls = [](const Rows& out) {
      size_t n = 0;
      for (const auto& row : out) {
        if (!row.find("s")->second.is_null()) continue;
        EXPECT_TRUE(row.find("t")->second.is_null());
        ++n;
      }
      return n;
    };
    auto f = walker::execute_expand_factor(factor::from_rows(rows), hop, reads);
    ASSERT_TRUE(f.has_value()) << f.error().to_string();
    EXPECT_EQ(nulls(factor::flatten(*f)), 1u);
    auto r = walker::execute_expand(hop, std::move(rows), reads);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(nulls(*r), 1u);
  }
}

// Reads of a synthetic graph: node i (its id's low half) has ten outgoing
// edges to nodes 1,000,000 + 10 i + k, every one of which exists.
class FanOutReads : public exec_test::FakeSnapshot {
 public:
  uint64_t candidates = 0;
  static NodeId id(uint64_t i) { return NodeId::from_halves(1, i); }

  QueryResult<std::vector<EdgeRow>> expand_edges(const NodeId& node, std::string_view type, uint8_t,
                                                 int) override {
    std::vector<EdgeRow> out;
    for (uint64_t k = 0; k < 10; ++k)
      out.push_back(EdgeRow{std::string(type), node, id(1000000 + 10 * node.low() + k), {}, 0});
    return out;
  }
  QueryResult<TargetView> expand_target_view(std::span<const std::string>,
                                             std::span<const NodeId> ids, bool, bool) override {
    candidates += ids.size();
    TargetView v;
    v.kind = TargetView::Kind::Flags;
    for (const NodeId& i : ids) v.flags.emplace(i, 1);
    return v;
  }
};

// Rows binding "s" to the first `n` sources of FanOutReads.
Rows fan_out_sources(uint64_t n) {
  Rows rows(n);
  for (uint64_t i = 0; i < n; ++i)
    rows[i].insert_or_assign("s", RuntimeValue::node(NodeValue{FanOutReads::id(i), {}, {}}));
  return rows;
}

// (s)-[:E]->(t) with nothing of the edge read.
walker::ExpandArgs fan_out_hop() {
  walker::ExpandArgs hop;
  hop.source = "s";
  hop.target = "t";
  hop.edge_types = std::vector<std::string>{"E"};
  hop.existence_only = true;
  return hop;
}

// More distinct targets than the target memo holds: the ones past its bound
// are resolved chunk by chunk, each output row still bound to its own edge's
// target.
TEST(ExpandSingleHop, targets_past_the_memo_bound_still_bind_their_own_nodes) {
  FanOutReads reads;
  const uint64_t sources = kTargetMemoNodes / 10 + 2000;
  auto r = walker::execute_expand(fan_out_hop(), fan_out_sources(sources), reads);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->size(), sources * 10);
  for (uint64_t j = 0; j < r->size(); ++j) {
    const Row& row = (*r)[j];
    ASSERT_EQ(row.at("s").as_node().id, FanOutReads::id(j / 10)) << j;
    ASSERT_EQ(row.at("t").as_node().id, FanOutReads::id(1000000 + j)) << j;
  }
  EXPECT_EQ(reads.candidates, sources * 10);
}

// Reads that answer a batch of sources with one list too few.
class ShortBatchReads : public FanOutReads {
 public:
  QueryResult<std::vector<std::vector<NodeId>>> expand_partners_many(
      std::span<const NodeId> sources, std::string_view type, uint8_t dir) override {
    TRY_ASSIGN(auto lists, FanOutReads::expand_partners_many(sources, type, dir));
    lists.pop_back();
    return lists;
  }
};

// A hop that binds no relationship reads its chunk's sources together; an
// answer that does not line up with them fails instead of binding rows to
// another source's targets.
TEST(ExpandSingleHop, a_batch_answer_for_the_wrong_sources_fails) {
  const Rows rows = fan_out_sources(3);
  walker::ExpandArgs hop = fan_out_hop();
  hop.rel_mode = 0;
  FanOutReads good;
  auto ok = walker::execute_expand(hop, rows, good);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok->size(), 30u);
  ShortBatchReads bad;
  auto r = walker::execute_expand(hop, rows, bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("edge reads answered for the wrong sources"),
            std::string::npos)
      << r.error().to_string();
}

// Fixed graph: a -KNOWS-> b, b -KNOWS-> c, c -KNOWS-> a (a triangle), and
// a self-loop LIKES on a, plus d unconnected.
class ExpandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g.add_node(0, "P", "a");
    g.add_node(1, "P", "b");
    g.add_node(2, "C", "c");
    g.add_node(3, "", "d");
    g.add_edge("KNOWS", 0, 1);
    g.add_edge("KNOWS", 1, 2);
    g.add_edge("KNOWS", 2, 0);
    g.add_edge("LIKES", 0, 0);
    g.commit();
  }
  std::vector<std::string> rows(const std::string& q, const Params& params = {}) {
    return g.rows(q, params);
  }
  static std::vector<std::string> err(const std::string& text) { return {"ERR:" + text}; }

  QueryGraph g{5};
};

TEST_F(ExpandTest, a_relationship_is_bound_once_per_match_but_may_repeat_across_matches) {
  // Undirected two hops over one edge a-b would otherwise come back to a.
  QueryGraph pair(1);
  pair.add_node(0, "", "a");
  pair.add_node(1, "", "b");
  pair.add_edge("KNOWS", 0, 1);
  pair.commit();
  EXPECT_EQ(pair.rows("MATCH (a)-[:KNOWS]-(b)-[:KNOWS]-(c) RETURN a, b, c"),
            std::vector<std::string>{});
  // Anonymous hops too, and across the comma-separated parts of one MATCH.
  EXPECT_EQ(pair.rows("MATCH (a {name: 'a'})--()--(c) RETURN c"), std::vector<std::string>{});
  EXPECT_EQ(pair.rows("MATCH (a)-[:KNOWS]->(b), (b)<-[:KNOWS]-(c) RETURN a, c"),
            std::vector<std::string>{});
  // Two MATCH clauses are two patterns: the edge may serve both.
  EXPECT_EQ(pair.rows("MATCH (a)-[:KNOWS]-(b) MATCH (b)-[:KNOWS]-(c) RETURN a, c"),
            (std::vector<std::string>{"a=n0 c=n0 ", "a=n1 c=n1 "}));
  // A var-length hop after a single hop skips the relationship bound before.
  EXPECT_EQ(pair.rows("MATCH (a)-[:KNOWS]->(b)-[:KNOWS*0..2]-(c) RETURN a, c"),
            (std::vector<std::string>{"a=n0 c=n1 "}));
}

TEST_F(ExpandTest, single_hops_in_every_direction) {
  EXPECT_EQ(rows("MATCH (a {name: 'a'})-[r]->(b) RETURN r, b"),
            (std::vector<std::string>{"b=n0 r=LIKES(0,0) ", "b=n1 r=KNOWS(0,1) "}));
  EXPECT_EQ(rows("MATCH (a {name: 'a'})<-[r]-(b) RETURN r, b"),
            (std::vector<std::string>{"b=n0 r=LIKES(0,0) ", "b=n2 r=KNOWS(2,0) "}));
  // Both ways: the self-loop once.
  EXPECT_EQ(
      rows("MATCH (a {name: 'a'})-[r]-(b) RETURN r, b"),
      (std::vector<std::string>{"b=n0 r=LIKES(0,0) ", "b=n1 r=KNOWS(0,1) ", "b=n2 r=KNOWS(2,0) "}));
  // Target labels, an empty result, and optional null rows.
  EXPECT_EQ(rows("MATCH (a {name: 'a'})--(b:C) RETURN b"), (std::vector<std::string>{"b=n2 "}));
  EXPECT_EQ(rows("MATCH (d {name: 'd'})--(b) RETURN b"), std::vector<std::string>{});
  EXPECT_EQ(rows("MATCH (d {name: 'd'}) OPTIONAL MATCH (d)-[r]-(b) RETURN d, r, b"),
            (std::vector<std::string>{"b=Null d=n3 r=Null "}));
  // Expand-into between two bound nodes.
  EXPECT_EQ(rows("MATCH (a {name: 'a'}), (b {name: 'b'}) MATCH (a)-[r]-(b) RETURN r"),
            (std::vector<std::string>{"r=KNOWS(0,1) "}));
  EXPECT_EQ(rows("MATCH (a {name: 'a'}), (b {name: 'b'}) MATCH (a)<-[r]-(b) RETURN r"),
            std::vector<std::string>{});
  // Counting only the targets reads no target node value.
  EXPECT_EQ(rows("MATCH (a:P)-->(b) RETURN count(b) AS c"),
            (std::vector<std::string>{"c=Integer(3) "}));
}

TEST_F(ExpandTest, variable_length_windows_lists_and_paths) {
  struct Case {
    std::string query;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      // The triangle from a: 1..4 stops where a->b would repeat.
      {"MATCH p = (a {name: 'a'})-[:KNOWS*1..4]->(b) RETURN p",
       {"p=<n0,KNOWS(0,1),n1,KNOWS(1,2),n2,KNOWS(2,0),n0> ", "p=<n0,KNOWS(0,1),n1,KNOWS(1,2),n2> ",
        "p=<n0,KNOWS(0,1),n1> "}},
      // An open range walks as far as uniqueness allows.
      {"MATCH (a {name: 'a'})-[:KNOWS*]->(b) RETURN b", {"b=n0 ", "b=n1 ", "b=n2 "}},
      // Exactly three; zero-length binds the source and an empty list.
      {"MATCH (a {name: 'a'})-[r:KNOWS*3..3]->(b) RETURN b, r",
       {"b=n0 r=[KNOWS(0,1),KNOWS(1,2),KNOWS(2,0)] "}},
      {"MATCH (a {name: 'a'})-[r:KNOWS*0..1]->(b) RETURN b, r",
       {"b=n0 r=[] ", "b=n1 r=[KNOWS(0,1)] "}},
      // 1..1 binds a list of one, where a single hop binds the relationship.
      {"MATCH (a {name: 'a'})-[r:KNOWS*1..1]->(b) RETURN r", {"r=[KNOWS(0,1)] "}},
      // A zero-length path is the source alone, not an unbound name.
      {"MATCH p = (a {name: 'a'})-[:KNOWS*0..0]->(b) RETURN p", {"p=<n0> "}},
      // The end node carries the labels; nodes between need not.
      {"MATCH (a {name: 'a'})-[:KNOWS*2..2]->(b:P) RETURN b", {}},
      {"MATCH (a {name: 'b'})-[:KNOWS*2..2]->(b:P) RETURN b", {"b=n0 "}},
      // Bounds from parameters, and their errors.
      {"MATCH (a {name: 'a'})-[:KNOWS*$lo..$hi]->(b) RETURN b", {"b=n1 ", "b=n2 "}},
  };
  Params params{{"lo", exec_test::I(1)}, {"hi", exec_test::I(2)}};
  for (const auto& c : cases) EXPECT_EQ(rows(c.query, params), c.rows) << c.query;
  Params bad{{"lo", exec_test::I(2)}, {"hi", exec_test::I(1)}};
  EXPECT_EQ(rows("MATCH (a)-[:KNOWS*$lo..$hi]->(b) RETURN b", bad),
            err(QueryError::runtime(fill(kRangeMaxBelowMin, {"2", "1"})).to_string()));
}

TEST_F(ExpandTest, open_ranges_stop_at_sixty_four_hops_and_explicit_ones_do_not) {
  // A chain of 70 KNOWS edges from node 10.
  QueryGraph chain(2);
  for (uint64_t i = 0; i <= 70; ++i) chain.add_node(10 + i, "", i == 0 ? "s" : std::string());
  for (uint64_t i = 0; i < 70; ++i) chain.add_edge("KNOWS", 10 + i, 11 + i);
  chain.commit();
  EXPECT_EQ(chain.rows("MATCH (s {name: 's'})-[:KNOWS*]->(b) RETURN count(*) AS c"),
            (std::vector<std::string>{"c=Integer(64) "}));
  EXPECT_EQ(chain.rows("MATCH (s {name: 's'})-[:KNOWS*1..100]->(b) RETURN count(*) AS c"),
            (std::vector<std::string>{"c=Integer(70) "}));
}

TEST_F(ExpandTest, shortest_paths_between_bound_ends) {
  // The square s-x-t, s-y-t plus a long way round.
  QueryGraph sq(3);
  for (uint64_t i = 0; i < 5; ++i) sq.add_node(i, "", std::string(1, "sxytz"[i]));
  sq.add_edge("R", 0, 1);
  sq.add_edge("R", 1, 3);
  sq.add_edge("R", 0, 2);
  sq.add_edge("R", 2, 3);
  sq.add_edge("R", 0, 4);
  sq.commit();
  EXPECT_EQ(sq.rows("MATCH (s {name: 's'}), (t {name: 't'}) "
                    "MATCH p = shortestPath((s)-[*..5]-(t)) RETURN p"),
            (std::vector<std::string>{"p=<n0,R(0,1),n1,R(1,3),n3> "}));
  EXPECT_EQ(
      sq.rows("MATCH (s {name: 's'}), (t {name: 't'}) "
              "MATCH p = allShortestPaths((s)-[*..5]-(t)) RETURN p"),
      (std::vector<std::string>{"p=<n0,R(0,1),n1,R(1,3),n3> ", "p=<n0,R(0,2),n2,R(2,3),n3> "}));
  // Outgoing only from t: nothing; with max 1: nothing.
  EXPECT_EQ(sq.rows("MATCH (s {name: 't'}), (t {name: 's'}) "
                    "MATCH p = shortestPath((s)-[*..5]->(t)) RETURN p"),
            std::vector<std::string>{});
  EXPECT_EQ(sq.rows("MATCH (s {name: 's'}), (t {name: 't'}) "
                    "MATCH p = shortestPath((s)-[*..1]-(t)) RETURN p"),
            std::vector<std::string>{});
  // Several targets of one source share a search; the level search gives
  // the same first path as the search from both ends.
  EXPECT_EQ(
      sq.rows("MATCH (s {name: 's'}), (t) WHERE t.name IN ['t', 'z'] "
              "MATCH p = shortestPath((s)-[*..5]-(t)) RETURN t, p"),
      (std::vector<std::string>{"p=<n0,R(0,1),n1,R(1,3),n3> t=n3 ", "p=<n0,R(0,4),n4> t=n4 "}));
  // A zero minimum with the target equal to the source: the source alone.
  EXPECT_EQ(sq.rows("MATCH (s {name: 's'}), (t {name: 's'}) "
                    "MATCH p = shortestPath((s)-[*0..3]-(t)) RETURN p"),
            (std::vector<std::string>{"p=<n0> "}));
  // No path under OPTIONAL MATCH: the path reads as null, never unbound.
  EXPECT_EQ(sq.rows("MATCH (s {name: 'z'}), (t {name: 'x'}) "
                    "OPTIONAL MATCH p = shortestPath((s)-[*..5]->(t)) RETURN s, p"),
            (std::vector<std::string>{"p=Null s=n4 "}));
}

TEST_F(ExpandTest, bidirectional_search_length_equals_a_plain_breadth_first_search) {
  QueryGraph r(4);
  r.random(30, 45);
  r.commit();
  SnapshotQueryReads reads(r.snapshot());
  std::vector<std::string> types{"KNOWS", "LIKES"};
  for (uint64_t s = 0; s < 30; s += 3) {
    for (uint64_t t = 1; t < 30; t += 4) {
      if (s == t) continue;
      // Plain BFS over the model, both directions.
      std::map<uint64_t, uint32_t> depth{{s, 0}};
      std::vector<uint64_t> frontier{s};
      while (!frontier.empty() && !depth.contains(t)) {
        std::vector<uint64_t> next;
        for (uint64_t n : frontier) {
          for (const auto& e : r.edges) {
            for (auto [a, b] : {std::pair{e.src, e.dst}, std::pair{e.dst, e.src}}) {
              if (a == n && !depth.contains(b)) {
                depth[b] = depth[n] + 1;
                next.push_back(b);
              }
            }
          }
        }
        frontier = std::move(next);
      }
      auto found = bidirectional_shortest_path(std::nullopt, std::nullopt, reads, types,
                                               testing::node(s), testing::node(t), 64, true, 2, 1);
      ASSERT_TRUE(found.has_value());
      if (!depth.contains(t)) {
        EXPECT_FALSE(found->has_value()) << s << "->" << t;
        continue;
      }
      ASSERT_TRUE(found->has_value()) << s << "->" << t;
      EXPECT_EQ((*found)->rels.size(), depth[t]) << s << "->" << t;
      EXPECT_EQ((*found)->path_elements.size(), 2 * depth[t] + 1);
    }
  }
}

TEST_F(ExpandTest, back_reference_and_source_errors) {
  SnapshotQueryReads reads(g.snapshot());
  walker::ExpandArgs a;
  a.source = "s";
  a.target = "t";
  a.target_bound = true;
  Rows rows(1);
  rows[0].insert_or_assign("s", exec_test::node(1));
  rows[0].insert_or_assign("t", exec_test::I(1));
  auto r = walker::execute_expand(a, rows, reads);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            QueryError::runtime(fill(kExpandTargetNotNode, {"t", "Some(Integer(1))"})).to_string());
  rows[0].insert_or_assign("s", exec_test::I(2));
  r = walker::execute_expand(a, rows, reads);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            QueryError::runtime(fill(kExpandSourceNotNode, {"s"})).to_string());
  // A Null source matches nothing.
  rows[0].insert_or_assign("s", exec_test::N());
  r = walker::execute_expand(a, rows, reads);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  // A Null bound target matches nothing; optional keeps the row.
  rows[0].insert_or_assign("s", RuntimeValue::node(NodeValue{testing::node(0), {"P"}, {}}));
  rows[0].insert_or_assign("t", exec_test::N());
  a.rel = "r";
  a.path = "p";  // a path left unbound would fail its readers: it is Null
  a.optional = true;
  r = walker::execute_expand(a, rows, reads);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(g.texts(*r, true), (std::vector<std::string>{"p=Null r=Null s=n0 t=Null "}));
}

TEST_F(ExpandTest, the_memory_budget_stops_a_query_with_a_clear_error) {
  QueryMemoryScope small(uint64_t{1} << 20);
  // Each list is small; together they pass the budget.
  auto r = g.rows("RETURN size([x IN range(1, 1000) | range(1, 1000)]) AS n");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].find("TAVRIN_QUERY_MEMORY_BUDGET"), std::string::npos) << r[0];
  // An expansion frontier on a dense graph.
  QueryGraph dense(6);
  for (uint64_t i = 0; i < 12; ++i) dense.add_node(i, "", std::string());
  for (uint64_t i = 0; i < 12; ++i)
    for (uint64_t j = 0; j < 12; ++j)
      if (i != j) dense.add_edge("E", i, j);
  dense.commit();
  r = dense.rows("MATCH (a)-[:E*1..4]->(b) RETURN count(*) AS c");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].find("TAVRIN_QUERY_MEMORY_BUDGET"), std::string::npos) << r[0];
  // Under the budget the same kind of query runs.
  EXPECT_EQ(g.rows("RETURN size([x IN range(1, 10) | range(1, 10)]) AS n"),
            (std::vector<std::string>{"n=Integer(10) "}));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
