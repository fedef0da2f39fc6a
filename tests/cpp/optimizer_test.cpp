// The optimizer passes one by one (tables of query and expected EXPLAIN RAW
// text after the pass) and the pipeline around them.
#include <gtest/gtest.h>

#include <functional>

#include "plan_test_util.h"
#include "query/plan/optimize/passes.h"
#include "query/plan/optimize/pipeline.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using plan_test::expr_of;
using plan_test::lowered;
using Pass = std::function<LogicalPlan(LogicalPlan)>;

// Puts newlines between operators but none at the end, so the expected strings in the tables must
// not end in one. The leading spaces of each line show the depth of the operator.
std::string text(const LogicalPlan& plan) {
  std::string out;
  for (const auto& line : render_plan(plan)) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// One row of a pass table: the query to lower, and the exact rendering of its plan after the pass.
struct PassCase {
  const char* query;
  const char* plan;
};

// Runs `pass` on the lowered plan of each query; with `idempotent`, a second
// run must return the first run's plan unchanged.
void expect_after(const Pass& pass, const std::vector<PassCase>& cases, bool idempotent) {
  for (const auto& c : cases) {
    // The input is the plan as lowered, with no other pass run before it, so the expected text
    // shows the effect of `pass` alone.
    LogicalPlan once = pass(lowered(c.query));
    EXPECT_EQ(text(once), c.plan) << c.query;
    if (idempotent) {
      // Passes take the plan by value, so `once` is copied here and can still serve as the
      // expected side. The comparison is by text and sees only what render_plan prints.
      EXPECT_EQ(text(pass(once)), text(once)) << "second run: " << c.query;
    }
  }
}

// A bare scan with no pushed predicates and no projection. Without a label it renders as label=*.
LogicalPlan scan(std::string alias, std::optional<std::string> label = std::nullopt) {
  return ops::NodeScan{std::move(alias), std::move(label), {}, std::nullopt};
}

// The predicate is query text that expr_of parses, so hand-built plans hold the same kind of
// expression as lowered ones.
LogicalPlan filter(const char* predicate, LogicalPlan input) {
  return ops::Filter{expr_of(predicate), plan_box(std::move(input))};
}

// Leaves the remaining fields at their defaults, which render as a plain outgoing hop: dir=-> with
// no edge type and no relationship name.
ops::Expand expand(std::string source, std::string target, LogicalPlan input) {
  ops::Expand e;
  e.source = std::move(source);
  e.target = std::move(target);
  e.input = plan_box(std::move(input));
  return e;
}

// Statistics with schema facts: Person.email unique, Person.age indexed,
// Book.isbn unique, Book.code indexed, a composite index on Person (a, b).
PlannerStatistics schema_stats() {
  PlannerStatistics s;
  auto prop = [](bool unique, bool indexed) {
    PropertyStatistics p;
    p.unique = unique;
    p.indexed = indexed;
    return p;
  };
  // The property "b" is neither unique nor indexed by itself, so it can take part in a seek only
  // through the composite index below.
  s.labels["Person"] = LabelStatistics{"Person",
                                       100,
                                       {{"email", prop(true, false)},
                                        {"age", prop(false, true)},
                                        {"a", prop(false, true)},
                                        {"b", prop(false, false)}}};
  // The node counts matter to the join and reversal tests: Book with 50 lies between Editor with
  // 10 and Author with 80, while Person has 100.
  s.labels["Book"] =
      LabelStatistics{"Book", 50, {{"isbn", prop(true, false)}, {"code", prop(false, true)}}};
  s.labels["Author"] = LabelStatistics{"Author", 80, {}};
  s.labels["Editor"] = LabelStatistics{"Editor", 10, {}};
  s.indexes.push_back(IndexDef{"ab", "Person", {"a", "b"}});
  // The sum of the four labels: 100 + 50 + 80 + 10.
  s.total_nodes = 240;
  return s;
}

TEST(CountRewrite, whole_graph_relationship_counts) {
  // A single typed hop between bare nodes is answered from a count per edge type. The arrow may
  // point either way, since each relationship is matched once in both forms, and DISTINCT changes
  // nothing for the same reason. Operators above the aggregate, such as the TopN, stay and go on
  // reading __agg0.
  expect_after(
      rewrite_count_aggregates,
      {
          {"MATCH ()-[r:T]->() RETURN count(r) AS c",
           "Project [c=__agg0]\n EdgeTypeCount types=[T] => __agg0"},
          {"MATCH ()<-[:T|U]-() RETURN count(*)",
           "Project [count(*)=__agg0]\n EdgeTypeCount types=[T|U] => __agg0"},
          {"MATCH ()-[r:T]->() RETURN count(DISTINCT r) AS c ORDER BY c LIMIT 1",
           "Project [c=__agg0]\n TopN keys=[__agg0 ASC] limit=1\n  EdgeTypeCount types=[T] => "
           "__agg0"},
      },
      false);
  // Each query breaks one condition of the rewrite. An undirected hop can match one relationship
  // from both ends; a missing type, an end label, a variable length, OPTIONAL or a filter asks for
  // something other than a plain total per type. The last ones count a node, group by a node, or
  // hold two aggregates.
  for (const char* q :
       {"MATCH ()-[:T]-() RETURN count(*)", "MATCH ()-[]->() RETURN count(*)",
        "MATCH (:A)-[:T]->() RETURN count(*)", "MATCH ()-[:T]->(:B) RETURN count(*)",
        "MATCH ()-[:T*1..2]->() RETURN count(*)", "OPTIONAL MATCH ()-[:T]->() RETURN count(*)",
        "MATCH ()-[r:T]->(b) RETURN count(b)", "MATCH ()-[r:T]->(b) WHERE b.x = 1 RETURN count(r)",
        "MATCH (a)-[r:T]->() RETURN a, count(r)", "MATCH ()-[r:T]->() RETURN count(r), count(*)"}) {
    LogicalPlan plan = lowered(q);
    // Compares whole plans, not their text, so a change that the rendering leaves out would fail
    // too.
    EXPECT_EQ(rewrite_count_aggregates(plan), plan) << q;
  }
}

TEST(Normalize, true_filters_stacked_filters_and_guaranteed_labels) {
  ops::Expand to_book = expand("a", "b", scan("a"));
  // Records that the hop itself only yields Book nodes for b. The rendering does not print this
  // field, so the expected texts below show no trace of it.
  to_book.target_labels = {"Book"};
  struct Case {
    LogicalPlan plan;
    const char* want;
  };
  std::vector<Case> cases;
  // Both filters are always true, so neither survives and the bare scan is left.
  cases.push_back({filter("true", filter("true", scan("x"))), "NodeScan label=* alias=x"});
  // Stacked filters merge into one, with the inner predicate on the left, so the conjuncts keep
  // the order in which the two filters applied them.
  cases.push_back(
      {filter("a.x > 1", filter("a.y = 2 AND a.z = 3", scan("a"))),
       "Filter ((((a.y = 2) AND (a.z = 3)) AND (a.x > 1)))\n NodeScan label=* alias=a"});
  // Merging does not remove duplicates: the same test from both filters appears twice in the
  // result.
  cases.push_back({filter("a.x = 1", filter("a.x = 1", scan("a"))),
                   "Filter (((a.x = 1) AND (a.x = 1)))\n NodeScan label=* alias=a"});
  // The expansion already guarantees Book for b, so a filter that tests nothing else disappears.
  cases.push_back(
      {filter("b:Book", to_book), "Expand source=a dir=-> target=b\n NodeScan label=* alias=a"});
  // A label that the hop does not guarantee is left to be tested at run time; the plan is not
  // folded to an empty one.
  cases.push_back({filter("b:Author", to_book),
                   "Filter (__label_eq(b, 'Author'))\n Expand source=a dir=-> target=b\n  NodeScan "
                   "label=* alias=a"});
  // The guarantee covers the target b only. The source a has the label-free scan beneath it, so
  // its test stays.
  cases.push_back({filter("a:Book", to_book),
                   "Filter (__label_eq(a, 'Book'))\n Expand source=a dir=-> target=b\n  NodeScan "
                   "label=* alias=a"});
  // Here the redundant label test is one conjunct of an AND, and the whole predicate is left as it
  // was.
  cases.push_back(
      {filter("b:Book AND b.x = 1", to_book),
       "Filter ((__label_eq(b, 'Book') AND (b.x = 1)))\n Expand source=a dir=-> target=b\n  "
       "NodeScan label=* alias=a"});
  // Under OPTIONAL MATCH the label test removes the null rows: it stays.
  ops::Expand optional_book = to_book;
  optional_book.optional = true;
  cases.push_back({filter("b:Book", optional_book),
                   "Filter (__label_eq(b, 'Book'))\n OptionalExpand source=a dir=-> target=b\n  "
                   "NodeScan label=* alias=a"});
  for (const auto& c : cases) {
    LogicalPlan once = normalize_predicates(c.plan);
    EXPECT_EQ(text(once), c.want) << text(c.plan);
    // A second run must change nothing, judged on the whole plan and not just its text.
    EXPECT_EQ(normalize_predicates(once), once);
  }
}

// A filter stops where moving it would change the result or where its value does not exist yet. It
// stays above a TopN, because filtering first would let other rows into the limit of 3. It also
// stays above a DISTINCT projection, a computed alias such as n.x + 1, and an Aggregate, whose
// group key c is not traced back to n.city. A plain alias of a property is replaced by that
// property and passes through.
TEST(Pushdown, conjuncts_reach_scans_and_stop_where_their_variables_are_bound) {
  auto pass = [](LogicalPlan p) { return push_down_filters(std::move(p)); };
  // Comparisons of a direct property with a literal become scan predicates, and 18 > n.age is
  // turned round into n.age < 18. Inequality, a parameter, null, a nested path and a list holding
  // -3 remain in a Filter directly above the scan, although n.x = -3 outside a list is accepted. A
  // conjunct on both n and m waits above the CrossProduct, while those on n alone go down its left
  // side.
  expect_after(
      pass,
      {
          {"MATCH (n) WHERE n.age >= 18 AND n.name = 'Ann' RETURN n",
           "Project [n=n]\n NodeScan label=* alias=n predicates=[n.age >= 18, n.name = \"Ann\"]"},
          {"MATCH (n) WHERE 18 > n.age AND n.w = 2.5 AND n.ok = true AND n.x = -3 RETURN n",
           "Project [n=n]\n NodeScan label=* alias=n predicates=[n.age < 18, n.w = 2.5, n.ok = "
           "true, n.x = -3]"},
          {"MATCH (n) WHERE n.x IS NULL AND n.y IS NOT NULL AND n.z IN ['a', 'b'] RETURN n",
           "Project [n=n]\n NodeScan label=* alias=n predicates=[n.x IS NULL, n.y IS NOT NULL, "
           "n.z IN [\"a\", \"b\"]]"},
          {"MATCH (n), (m) WHERE n.age <> 18 AND n.age = $p AND n.age = null AND n.a.b = 1 AND "
           "n.x IN [1, -3] AND n.age = m.age RETURN n",
           "Project [n=n]\n Filter ((n.age = m.age))\n  CrossProduct\n   Filter ((((((n.age <> 18) "
           "AND "
           "(n.age = $p)) AND (n.age = NULL)) AND (n.a.b = 1)) AND (n.x IN [1, -(3)])))\n    "
           "NodeScan label=* alias=n\n   NodeScan label=* alias=m"},
          {"MATCH (a)-->(b) WHERE a.x = 1 AND b.y = 2 RETURN b",
           "Project [b=b]\n Filter ((b.y = 2))\n  Expand source=a dir=-> target=b\n   NodeScan "
           "label=* alias=a predicates=[a.x = 1]"},
          // The id text is no stored property: it is never a scan predicate.
          {"MATCH (n) WHERE n._id = 'x' AND n.y = 1 RETURN n",
           "Project [n=n]\n Filter ((n._id = 'x'))\n  NodeScan label=* alias=n predicates=[n.y = "
           "1]"},
          // A hop closing a cycle binds no new node: a filter on its target
          // reaches the scan that binds it.
          {"MATCH (a)-->(b)-->(a) WHERE a.x < 3 AND b.y = 2 RETURN a",
           "Project [a=a]\n Expand source=b dir=-> target=a\n  Filter ((b.y = 2))\n   "
           "Expand source=a dir=-> target=b\n    NodeScan label=* alias=a predicates=[a.x < 3]"},
          {"MATCH (n) WITH n.age AS age WHERE age > 30 RETURN age",
           "Project [age=age]\n Project [age=n.age]\n  NodeScan label=* alias=n "
           "predicates=[n.age > 30]"},
          {"MATCH (n) WITH DISTINCT n.age AS age WHERE age > 30 RETURN age",
           "Project [age=age]\n Filter ((age > 30))\n  ProjectDistinct [age=n.age]\n   NodeScan "
           "label=* alias=n"},
          {"MATCH (n) WITH n.x + 1 AS k WHERE k > 2 RETURN k",
           "Project [k=k]\n Filter ((k > 2))\n  Project [k=(n.x + 1)]\n   NodeScan label=* "
           "alias=n"},
          {"MATCH (n) WITH n.city AS c, count(*) AS k WHERE k > 2 AND c = 'x' RETURN c",
           "Project [c=c]\n Project [c=c, k=__agg0]\n  Filter (((c = 'x') AND (__agg0 > 2)))\n   "
           "Aggregate group=[c=n.city] aggs=[__agg0=count(*)]\n    NodeScan label=* alias=n"},
          {"MATCH (n) WITH n ORDER BY n.x LIMIT 3 WHERE n.y = 1 RETURN n",
           "Project [n=n]\n Project [n=n]\n  Filter ((n.y = 1))\n   TopN keys=[n.x ASC] limit=3\n  "
           "  "
           "NodeScan label=* alias=n"},
      },
      true);
}

TEST(Pushdown, a_rewrite_through_a_projection_never_reads_an_alias_it_defines) {
  // Builds the projection by hand, which lets one item reuse a name that another item reads. The
  // items are computed from the input row, so an n on the right means the scanned node, not the
  // new alias.
  auto project = [](std::vector<ProjectItem> items) {
    return LogicalPlan(ops::Project{std::move(items), false, false, plan_box(scan("n"))});
  };
  // m > 2 would become n.x > 2, reading the n this projection redefines.
  LogicalPlan swapped = filter("m > 2", project({{"m", expr_of("n.x")}, {"n", expr_of("m.y")}}));
  // Whole plans are compared: the filter must stay where it is, with its text untouched.
  EXPECT_EQ(push_down_filters(swapped), swapped);
  // Renamed only: pushed below as n > 2.
  LogicalPlan renamed = filter("m > 2", project({{"m", expr_of("n")}}));
  // The filter passes the projection but stops above the scan, since n > 2 compares the node
  // variable and not one of its properties.
  EXPECT_EQ(text(push_down_filters(renamed)),
            "Project [m=n]\n Filter ((n > 2))\n  NodeScan label=* alias=n");
}

TEST(Pushdown, union_sides_and_constant_conjuncts) {
  // Both sides bind n, so a filter above the union has the same meaning inside each of them.
  ops::Union u;
  u.left = plan_box(scan("n"));
  u.right = plan_box(scan("n"));
  // The conjuncts are split and copied into both sides. The property test ends up in the scans;
  // $flag reads no variable, cannot be a scan predicate, and stays as a Filter over each scan.
  LogicalPlan plan = filter("n.x = 1 AND $flag", std::move(u));
  EXPECT_EQ(text(push_down_filters(plan)),
            "Union\n Filter ($flag)\n  NodeScan label=* alias=n predicates=[n.x = 1]\n Filter "
            "($flag)\n  NodeScan label=* alias=n predicates=[n.x = 1]");
  // The constant conjunct belongs to neither side of the product, so it stays above, next to the
  // equality that needs both a and b.
  ops::CrossProduct cp{plan_box(scan("a")), plan_box(scan("b"))};
  EXPECT_EQ(
      text(push_down_filters(filter("$flag AND a.x = b.x", std::move(cp)))),
      "Filter (($flag AND (a.x = b.x)))\n CrossProduct\n  NodeScan label=* alias=a\n  NodeScan "
      "label=* alias=b");
}

TEST(PropertyUsage, scans_read_only_the_keys_the_plan_uses) {
  auto pass = [](LogicalPlan p) {
    // Pushdown runs first so that keys used in a WHERE are seen as scan predicates. They still
    // have to be read: n.age > 3 puts age into the projection.
    p = push_down_filters(std::move(p));
    PropertyUsageMap usage;
    // The usage map must be complete for the whole plan before any scan is narrowed, because an
    // operator far above a scan may be the one that reads a key.
    collect_property_usage(p, usage);
    return push_down_property_projections(std::move(p), usage);
  };
  // Returning or updating the node itself leaves its scan unrestricted, and so does a count that
  // names no key. A node that a hop starts from gets "id" added to its keys, also when the hop is
  // inside the subquery of a SemiApply. The keys are listed in alphabetical order, so age comes
  // before name whatever the query's order.
  expect_after(
      pass,
      {
          {"MATCH (n:A) RETURN n.name",
           "Project [n.name=n.name]\n NodeScan label=A alias=n projection=[name]"},
          {"MATCH (n:A) RETURN n", "Project [n=n]\n NodeScan label=A alias=n"},
          {"MATCH (n:A) WHERE n.age > 3 RETURN n.name, n.age",
           "Project [n.name=n.name, n.age=n.age]\n NodeScan label=A alias=n "
           "projection=[age, name] predicates=[n.age > 3]"},
          {"MATCH (a:A)-[:T]->(b) RETURN a.k",
           "Project [a.k=a.k]\n Expand source=a edge_type=T dir=-> target=b\n  NodeScan "
           "label=A alias=a projection=[id, k]"},
          {"MATCH (n:A) RETURN count(*)",
           "Project [count(*)=__agg0]\n Aggregate aggs=[__agg0=count(*)]\n  NodeScan label=A "
           "alias=n"},
          {"MATCH (n:A) WHERE (n)-->() RETURN n.k",
           "Project [n.k=n.k]\n SemiApply\n  NodeScan label=A alias=n projection=[id, k]\n  Expand "
           "source=n dir=-> target=__anon0\n   Argument bindings=[n]"},
          {"MATCH (n:A) SET n.x = 1", "DiscardResult\n Set [n.x = 1]\n  NodeScan label=A alias=n"},
      },
      true);
}

TEST(Decorrelation, semi_applies_on_one_labelled_variable_become_semi_joins) {
  // The subquery's Argument is replaced by a fresh scan of the outer variable's label, so the
  // right side can run once on its own and be joined on _id. NOT gives the anti join. In the last
  // case the variable is the target of a hop, and its label B comes from the pattern, not from a
  // scan in the outer plan.
  expect_after(decorrelate,
               {
                   {"MATCH (a:Person) WHERE (a)-[:KNOWS]->(:Person) RETURN a",
                    "Project [a=a]\n HashSemiJoin on=[(a._id, a._id)]\n  NodeScan label=Person "
                    "alias=a\n  Expand source=a edge_type=KNOWS dir=-> target=__anon0\n   NodeScan "
                    "label=Person alias=a"},
                   {"MATCH (a:Person) WHERE NOT (a)-[:KNOWS]->() RETURN a",
                    "Project [a=a]\n AntiHashSemiJoin on=[(a._id, a._id)]\n  NodeScan label=Person "
                    "alias=a\n  Expand source=a edge_type=KNOWS dir=-> target=__anon0\n   NodeScan "
                    "label=Person alias=a"},
                   {"MATCH (a:A)-->(b:B) WHERE (b)-->() RETURN a",
                    "Project [a=a]\n HashSemiJoin on=[(b._id, b._id)]\n  Expand source=a dir=-> "
                    "target=b\n   NodeScan label=A alias=a\n  Expand source=b dir=-> "
                    "target=__anon0\n   NodeScan label=B alias=b"},
               },
               true);
  // Kept correlated: no label, an unlabelled expansion target, and a
  // subquery that reads a second outer variable (b), which would be unbound
  // once the subquery runs on its own.
  for (const char* q :
       {"MATCH (a) WHERE (a)-->() RETURN a", "MATCH (a:A)-->(b) WHERE (b)-->() RETURN a",
        "MATCH (a:A), (b:B) WHERE EXISTS { MATCH (a)-->(c) WHERE c.x = b.y } RETURN a",
        "MATCH (a:A), (b:B) WHERE (a)-->(b) RETURN a"}) {
    // Kept as an lvalue, so the plan before the pass is still there to compare with the result.
    LogicalPlan plan = lowered(q);
    EXPECT_EQ(text(decorrelate(plan)), text(plan)) << q;
  }
}

TEST(Decorrelation, a_seek_in_any_label_gives_no_label) {
  // Built by hand to get a seek as the outer input, an operator that binds a without naming a
  // usable label.
  ops::SemiApply s;
  s.input =
      plan_box(ops::NodeByPropertyValue{"", "a", "k", expr_of("1"), true, plan_box(ops::Empty{})});
  // The subquery reads only a, so the missing label is the one thing that keeps this plan
  // correlated.
  s.subquery = plan_box(expand("a", "c", ops::Argument{{"a"}}));
  LogicalPlan plan = std::move(s);
  EXPECT_EQ(decorrelate(plan), plan);
  // Checks the cause directly: with no label for a, decorrelate cannot build the scan that would
  // replace the Argument.
  EXPECT_EQ(binding_label(*plan.as<ops::SemiApply>().input, "a"), std::nullopt);
}

TEST(JoinPlacement, cross_side_equalities_become_hash_join_keys) {
  PlannerStatistics stats = schema_stats();
  // Holds stats by reference, so the statistics have to outlive the pass. They supply the label
  // sizes that decide the order of the join sides.
  auto pass = [&](LogicalPlan p) { return place_join_predicates(std::move(p), stats); };
  // The first label goes to a on the left and the second to b on the right, so swapping the
  // arguments swaps which side is larger.
  auto cp = [](const char* l, const char* r) {
    return ops::CrossProduct{plan_box(scan("a", l)), plan_box(scan("b", r))};
  };
  struct Case {
    LogicalPlan plan;
    const char* want;
  };
  std::vector<Case> cases;
  // The equality across the sides becomes the key; the other conjunct goes into the residual,
  // although it reads only a. Book with 50 nodes is already on the left of Person with 100, so the
  // sides stay.
  cases.push_back({filter("a.id = b.owner AND a.x > 1", cp("Book", "Person")),
                   "HashJoin on=[(a.id, b.owner)] residual=((a.x > 1))\n NodeScan label=Book "
                   "alias=a\n NodeScan label=Person alias=b"});
  // Now the larger Person side was written first, so the inputs trade places. Each key pair
  // follows the new order: a.k = b.k comes out as (b.k, a.k).
  cases.push_back({filter("b.owner = a.id AND a.k = b.k AND a.x = 1", cp("Person", "Book")),
                   "HashJoin on=[(b.owner, a.id), (b.k, a.k)] residual=((a.x = 1))\n NodeScan "
                   "label=Book alias=b\n NodeScan label=Person alias=a"});
  // No equality links the two sides, so there is no key to join on and the plan is left alone.
  cases.push_back({filter("a.x = 1", cp("Book", "Book")), ""});
  // The right-hand expression reads both b and a, so it cannot be computed from one side and gives
  // no key.
  cases.push_back({filter("a.x = b.y + a.z", cp("Book", "Book")), ""});
  // With 50 nodes on both sides there is nothing to gain from a swap, and the written order is
  // kept.
  cases.push_back({filter("a.k = b.k", cp("Book", "Book")),
                   "HashJoin on=[(a.k, b.k)]\n NodeScan label=Book alias=a\n NodeScan label=Book "
                   "alias=b"});
  for (auto& c : cases) {
    LogicalPlan out = pass(c.plan);
    // A case without expected text stands for an unchanged plan: the rendering of its own input is
    // then the expected value.
    EXPECT_EQ(text(out), *c.want ? c.want : text(c.plan)) << text(c.plan);
  }
}

// A seek checks only its own key, so the conjuncts it does not use stay in a Filter above it. For
// the same reason the value must be known before the node is found: n.age = n.x stays a filter,
// but n.age = m.x becomes a seek with the scan of m as its input, replacing the cross product.
TEST(UniqueLookup, filters_over_plain_scans_become_seeks) {
  PlannerStatistics stats = schema_stats();
  auto pass = [&](LogicalPlan p) { return rewrite_unique_lookups(std::move(p), stats); };
  // The unique email wins over the indexed age even when it is written second. Equalities on both
  // a and b use the composite index; b alone has none, so age is sought and b filtered. Of two
  // equalities on a, the first feeds the tuple and the second remains a filter. A property indexed
  // under some label, such as code, can be sought from a scan without a label.
  expect_after(
      pass,
      {
          {"MATCH (n:Person) WHERE n.email = $e AND n.age > 3 RETURN n",
           "Project [n=n]\n Filter ((n.age > 3))\n  NodeByPropertyValue label=Person alias=n "
           "email=$e\n   Empty"},
          {"MATCH (n:Person) WHERE n.age = 1 AND n.email = 'x' RETURN n",
           "Project [n=n]\n Filter ((n.age = 1))\n  NodeByPropertyValue label=Person alias=n "
           "email='x'\n   Empty"},
          {"MATCH (n:Person) WHERE n.a = 1 AND n.b = 2 RETURN n",
           "Project [n=n]\n NodeByPropertyTuple label=Person alias=n (a=1, b=2)\n  Empty"},
          {"MATCH (n:Person) WHERE n.age = 1 AND n.b = 2 RETURN n",
           "Project [n=n]\n Filter ((n.b = 2))\n  NodeByPropertyValue label=Person alias=n age=1\n "
           "  Empty"},
          {"MATCH (n:Person) WHERE n.a = 1 AND n.b = $x AND n.a = 2 RETURN n",
           "Project [n=n]\n Filter ((n.a = 2))\n  NodeByPropertyTuple label=Person alias=n (a=1, "
           "b=$x)\n   Empty"},
          {"MATCH (n:Person) WHERE n.age = n.x RETURN n",
           "Project [n=n]\n Filter ((n.age = n.x))\n  NodeScan label=Person alias=n"},
          {"MATCH (m), (n:Person) WHERE n.age = m.x RETURN n",
           "Project [n=n]\n NodeByPropertyValue label=Person alias=n age=m.x\n  NodeScan label=* "
           "alias=m"},
          {"MATCH (n) WHERE id(n) = 5 RETURN n",
           "Project [n=n]\n NodeById label=* alias=n id=5\n  Empty"},
          // An id seek keeps the other conjuncts as a filter, and comes
          // before any property seek.
          {"MATCH (n) WHERE id(n) = 5 AND n.x = 1 RETURN n",
           "Project [n=n]\n Filter ((n.x = 1))\n  NodeById label=* alias=n id=5\n   Empty"},
          {"MATCH (n:Person) WHERE n.email = $e AND n._id = $x RETURN n",
           "Project [n=n]\n Filter ((n.email = $e))\n  NodeById label=Person alias=n id=$x\n   "
           "Empty"},
          {"MATCH (n:Person) WHERE $x = elementId(n) RETURN n",
           "Project [n=n]\n NodeById label=Person alias=n id=$x\n  Empty"},
          // A value that reads the node itself, or another one, stays a filter.
          {"MATCH (n) WHERE n._id = n.ref RETURN n",
           "Project [n=n]\n Filter ((n._id = n.ref))\n  NodeScan label=* alias=n"},
          {"MATCH (n) WHERE $x IN n._id RETURN n",
           "Project [n=n]\n Filter (($x IN n._id))\n  NodeScan label=* alias=n"},
          {"MATCH (n) WHERE n.code = 5 RETURN n",
           "Project [n=n]\n NodeByPropertyValue label=* alias=n code=5\n  Empty"},
      },
      false);
}

TEST(ExpandReversal, seeks_the_target_and_expands_back) {
  PlannerStatistics stats = schema_stats();
  // The seek can start only at the node with the restricting equality, so the hop has to be walked
  // from its target back to its source.
  auto pass = [&](LogicalPlan p) { return reverse_expand_to_seek(std::move(p), stats); };
  // A unique key reverses the hop even when the source has no label. For the non-unique code the
  // source must be known to be large: Author with 80 nodes against 50 books is reversed, Editor
  // with 10 is not, and neither are an unlabelled source or one without statistics. The arrow
  // flips from -> to <-, while an undirected hop stays undirected. For Author|Editor the label
  // alternatives are tested in a Filter above the reversed hop.
  expect_after(pass,
               {
                   {"MATCH (a:Author)-[:WROTE]->(b:Book) WHERE b.isbn = $x RETURN a",
                    "Project [a=a]\n Expand source=b edge_type=WROTE dir=<- target=a\n  "
                    "NodeByPropertyValue label=Book alias=b isbn=$x\n   Empty"},
                   {"MATCH (a:Author)-[:WROTE]->(b:Book) WHERE b.code = $x RETURN a",
                    "Project [a=a]\n Expand source=b edge_type=WROTE dir=<- target=a\n  "
                    "NodeByPropertyValue label=Book alias=b code=$x\n   Empty"},
                   {"MATCH (a:Editor)-[:WROTE]->(b:Book) WHERE b.code = $x RETURN a",
                    "Project [a=a]\n Filter ((b.code = $x))\n  Expand source=a edge_type=WROTE "
                    "dir=-> target=b\n   NodeScan label=Editor alias=a"},
                   {"MATCH (a:Nobody)-[:WROTE]->(b:Book) WHERE b.code = $x RETURN a",
                    "Project [a=a]\n Filter ((b.code = $x))\n  Expand source=a edge_type=WROTE "
                    "dir=-> target=b\n   NodeScan label=Nobody alias=a"},
                   {"MATCH (a)-[:WROTE]-(b:Book) WHERE b.isbn = $x RETURN a",
                    "Project [a=a]\n Expand source=b edge_type=WROTE dir=-- target=a\n  "
                    "NodeByPropertyValue label=Book alias=b isbn=$x\n   Empty"},
                   {"MATCH (a)-[:WROTE]->(b:Book) WHERE b.code = $x RETURN a",
                    "Project [a=a]\n Filter ((b.code = $x))\n  Expand source=a edge_type=WROTE "
                    "dir=-> target=b\n   NodeScan label=* alias=a"},
                   {"MATCH (a:Author|Editor)-[:WROTE]->(b:Book) WHERE b.code = $x RETURN a",
                    "Project [a=a]\n Filter ((__label_eq(a, 'Author') OR __label_eq(a, "
                    "'Editor')))\n  Expand source=b edge_type=WROTE dir=<- target=a\n   "
                    "NodeByPropertyValue label=Book alias=b code=$x\n    Empty"},
                   // Inside the optional part the seek and the reversal stay there.
                   {"OPTIONAL MATCH (a:Author)-[:WROTE]->(b:Book) WHERE b.isbn = $x RETURN a",
                    "Project [a=a]\n OptionalApply\n  Empty\n  Expand source=b "
                    "edge_type=WROTE dir=<- target=a\n   NodeByPropertyValue label=Book alias=b "
                    "isbn=$x\n    Empty"},
               },
               false);
}

// Statistics with a single vector index, on Doc.embedding, and no label counts. Only the metric
// varies, as it decides which function and sort direction the index can serve.
PlannerStatistics vector_stats(VectorMetric metric) {
  PlannerStatistics s;
  VectorIndexDescriptor d;
  d.name = "v";
  d.label = "Doc";
  d.property = "embedding";
  d.metric = metric;
  s.vector_indexes.push_back(d);
  return s;
}

TEST(VectorTopK, ordered_similarity_with_a_limit_becomes_a_vector_search) {
  PlannerStatistics cosine = vector_stats(VectorMetric::Cosine);
  PlannerStatistics euclid = vector_stats(VectorMetric::Euclidean);
  // Chains the two rewrites, the second working on the first one's output. The inner lambda refers
  // to the caller's statistics, which therefore have to be named objects that live through the
  // whole table.
  auto with = [](const PlannerStatistics& s) {
    return [&s](LogicalPlan p) {
      p = rewrite_vector_top_k(std::move(p), s);
      return rewrite_top_n_by_score(std::move(p), s.vector_indexes);
    };
  };
  // Cosine similarity ranks best matches highest, so only DESC fits the index. The limit becomes
  // k, which is why a missing limit blocks the rewrite; with SKIP 5 LIMIT 10, a search for k=10
  // could not deliver rows 11 to 15. The query vector must not depend on a row, so m.vec and
  // n.other keep the TopN. The rendering leaves out the year filter, which the next test checks on
  // the operator itself.
  expect_after(
      with(cosine),
      {
          {"MATCH (n:Doc) RETURN n ORDER BY cosine_similarity(n.embedding, $q) DESC LIMIT 10",
           "Project [n=n]\n VectorSearch label=Some(\"Doc\") prop=embedding k=10 "
           "metric=cosine_similarity => n (score=score)"},
          {"MATCH (n:Doc) RETURN n ORDER BY COSINE_SIMILARITY(n.embedding, [1.0, 2.0]) DESC LIMIT "
           "3",
           "Project [n=n]\n VectorSearch label=Some(\"Doc\") prop=embedding k=3 "
           "metric=cosine_similarity => n (score=score)"},
          {"MATCH (n:Doc) WHERE n.year > 2000 RETURN n ORDER BY cosine_similarity(n.embedding, $q) "
           "DESC LIMIT 10",
           "Project [n=n]\n VectorSearch label=Some(\"Doc\") prop=embedding k=10 "
           "metric=cosine_similarity => n (score=score)"},
          {"MATCH (n:Doc) RETURN n ORDER BY cosine_similarity(n.embedding, $q) ASC LIMIT 10",
           "Project [n=n]\n TopN keys=[cosine_similarity(n.embedding, $q) ASC] limit=10\n  "
           "NodeScan label=Doc alias=n"},
          {"MATCH (n:Doc) RETURN n ORDER BY cosine_similarity(n.embedding, $q) DESC SKIP 5 LIMIT "
           "10",
           "Project [n=n]\n TopN keys=[cosine_similarity(n.embedding, $q) DESC] skip=5 limit=10\n  "
           "NodeScan label=Doc alias=n"},
          {"MATCH (n:Doc) RETURN n ORDER BY cosine_similarity(n.embedding, $q) DESC",
           "Project [n=n]\n TopN keys=[cosine_similarity(n.embedding, $q) DESC]\n  NodeScan "
           "label=Doc alias=n"},
          {"MATCH (n:Doc), (m) RETURN n ORDER BY cosine_similarity(n.embedding, m.vec) DESC LIMIT "
           "10",
           "Project [n=n]\n TopN keys=[cosine_similarity(n.embedding, m.vec) DESC] limit=10\n  "
           "CrossProduct\n   NodeScan label=Doc alias=n\n   NodeScan label=* alias=m"},
          {"MATCH (n:Doc) RETURN n ORDER BY cosine_similarity(n.embedding, n.other) DESC LIMIT 10",
           "Project [n=n]\n TopN keys=[cosine_similarity(n.embedding, n.other) DESC] limit=10\n  "
           "NodeScan label=Doc alias=n"},
      },
      false);
  // For a distance the nearest match has the smallest value, so the direction is the other way
  // round: the default ascending order is rewritten and DESC is not.
  expect_after(
      with(euclid),
      {
          {"MATCH (n:Doc) RETURN n ORDER BY euclidean_distance(n.embedding, $q) LIMIT 10",
           "Project [n=n]\n VectorSearch label=Some(\"Doc\") prop=embedding k=10 "
           "metric=euclidean_distance => n (score=score)"},
          {"MATCH (n:Doc) RETURN n ORDER BY euclidean_distance(n.embedding, $q) DESC LIMIT 10",
           "Project [n=n]\n TopN keys=[euclidean_distance(n.embedding, $q) DESC] limit=10\n  "
           "NodeScan label=Doc alias=n"},
      },
      false);
}

TEST(VectorTopK, source_filters_become_the_search_filter) {
  PlannerStatistics s = vector_stats(VectorMetric::Cosine);
  // Runs the first rewrite alone and gives back a copy of the search operator, since the plan it
  // was found in is local to the lambda.
  auto search_of = [&](const char* query) -> std::optional<ops::VectorSearch> {
    LogicalPlan plan = rewrite_vector_top_k(lowered(query), s);
    // Follows the first child at each level down to a leaf, which is enough as long as a search
    // would sit on that path.
    for (const LogicalPlan* at = &plan;; at = &at->children()[0]) {
      if (at->is<ops::VectorSearch>()) return at->as<ops::VectorSearch>();
      if (at->children().empty()) return std::nullopt;
    }
  };
  auto vs = search_of(
      "MATCH (n:Doc) WHERE n.year > 2000 RETURN n ORDER BY cosine_similarity(n.embedding, $q) "
      "DESC LIMIT 10");
  ASSERT_TRUE(vs.has_value());
  // Without this filter the search would rank documents from every year, so the WHERE has to
  // travel with it.
  ASSERT_TRUE(vs->filter.has_value());
  EXPECT_EQ(vs->filter->to_text(), "(n.year > 2000)");
  EXPECT_EQ(vs->query.to_text(), "$q");
  // The condition needs a second node m, so it cannot be evaluated on a candidate n inside the
  // search.
  EXPECT_FALSE(
      search_of("MATCH (m), (n:Doc) WHERE n.year > m.year RETURN n ORDER BY "
                "cosine_similarity(n.embedding, $q) DESC LIMIT 10"));
  // A non-unique seek is a source: its equality becomes the filter.
  ops::TopN t;
  // The flag asks for descending order, which cosine similarity needs.
  t.keys.push_back(SortKey{expr_of("cosine_similarity(n.embedding, $q)"), true});
  // A limit given as a parameter has no value at planning time and must reach the search's k as it
  // is, unresolved.
  t.limit = RowCount::parameter("k");
  t.input = plan_box(
      ops::NodeByPropertyValue{"Doc", "n", "lang", expr_of("'en'"), true, plan_box(ops::Empty{})});
  LogicalPlan out = rewrite_top_n_by_score(t, s.vector_indexes);
  ASSERT_TRUE(out.is<ops::VectorSearch>()) << text(out);
  // The seek itself is gone from the plan, so its key and value have to reappear as an equality,
  // or documents in other languages would be returned.
  EXPECT_EQ(out.as<ops::VectorSearch>().filter->to_text(), "(n.lang = 'en')");
  EXPECT_EQ(out.as<ops::VectorSearch>().k, RowCount::parameter("k"));
  // A seek on a unique key finds at most one node, which leaves nothing to rank. Only t changes
  // here; `out` was built from it earlier.
  t.input->as<ops::NodeByPropertyValue>().non_unique = false;  // a unique seek is not
  EXPECT_FALSE(rewrite_top_n_by_score(t, s.vector_indexes).is<ops::VectorSearch>());
}

TEST(VectorTopK, a_projection_with_other_items_stays_above_the_search) {
  PlannerStatistics s = vector_stats(VectorMetric::Cosine);
  // Places the projection between the TopN and the scan, so the rewrite has to look through it to
  // find the node that is being ranked.
  auto topn_over = [](std::vector<ProjectItem> items) {
    ops::Project p{std::move(items), false, false, plan_box(scan("n", "Doc"))};
    ops::TopN t;
    t.keys.push_back(SortKey{expr_of("cosine_similarity(n.embedding, $q)"), true});
    // Appears as k=5 in both expected plans.
    t.limit = RowCount::literal(5);
    t.input = plan_box(std::move(p));
    return LogicalPlan(std::move(t));
  };
  // Node and score only: the projection is swallowed.
  LogicalPlan plain =
      topn_over({{"n", expr_of("n")}, {"s", expr_of("cosine_similarity(n.embedding, $q)")}});
  // The projection's alias for the score survives as the name under which the search returns it:
  // score=s, not the default score=score.
  EXPECT_EQ(text(rewrite_top_n_by_score(plain, s.vector_indexes)),
            "VectorSearch label=Some(\"Doc\") prop=embedding k=5 metric=cosine_similarity => n "
            "(score=s)");
  // Another item: it is still computed above the search.
  LogicalPlan extra = topn_over({{"n", expr_of("n")}, {"title", expr_of("n.title")}});
  // The search takes the place of the TopN and the scan, and the projection moves from below the
  // ranking to above it, where n is bound and n.title can be computed.
  EXPECT_EQ(text(rewrite_top_n_by_score(extra, s.vector_indexes)),
            "Project [n=n, title=n.title]\n VectorSearch label=Some(\"Doc\") prop=embedding k=5 "
            "metric=cosine_similarity => n (score=score)");
}

// The rewrite needs a cycle: a chain that ends in a new variable keeps its Expands. Two hops back
// to the start, or a single hop from a node to itself, already count as one.
TEST(MultiwayJoin, cyclic_chains_become_one_join) {
  // The refused cycles each differ in one detail: a named relationship r, an undirected hop, a
  // variable without a label (b, or the head a), or a second label Q asked of the head when the
  // cycle closes. In the accepted ones the edges are listed from the last hop to the first, so a
  // to b comes at the end.
  expect_after(rewrite_multiway_joins,
               {
                   {"MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P)-[:K]->(a) RETURN a, b, c",
                    "Project [a=a, b=b, c=c]\n MultiwayJoin vars=[a:P, b:P, c:P] "
                    "edges=[c-[:K]->-a, b-[:K]->-c, a-[:K]->-b]"},
                   {"MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P) RETURN a",
                    "Project [a=a]\n Expand source=b edge_type=K dir=-> target=c\n  Expand "
                    "source=a edge_type=K dir=-> target=b\n   NodeScan label=P alias=a"},
                   {"MATCH (a:P)-[:K]->(b:P)-[:L]->(a) RETURN a",
                    "Project [a=a]\n MultiwayJoin vars=[a:P, b:P] edges=[b-[:L]->-a, a-[:K]->-b]"},
                   {"MATCH (a:P)-[:K]->(a) RETURN a",
                    "Project [a=a]\n MultiwayJoin vars=[a:P] edges=[a-[:K]->-a]"},
                   {"MATCH (a:P)-[r:K]->(b:P)-[:K]->(a) RETURN a",
                    "Project [a=a]\n Expand source=b edge_type=K dir=-> target=a\n  Expand "
                    "source=a edge_type=K dir=-> rel=r target=b\n   NodeScan label=P alias=a"},
                   {"MATCH (a:P)-[:K]-(b:P)-[:K]->(a) RETURN a",
                    "Project [a=a]\n Expand source=b edge_type=K dir=-> target=a\n  Expand "
                    "source=a edge_type=K dir=-- target=b\n   NodeScan label=P alias=a"},
                   {"MATCH (a:P)-[:K]->(b)-[:K]->(a) RETURN a",
                    "Project [a=a]\n Expand source=b edge_type=K dir=-> target=a\n  Expand "
                    "source=a edge_type=K dir=-> target=b\n   NodeScan label=P alias=a"},
                   {"MATCH (a:P)-[:K]->(b:P)-[:K]->(a:Q) RETURN a",
                    "Project [a=a]\n Expand source=b edge_type=K dir=-> target=a\n  Expand "
                    "source=a edge_type=K dir=-> target=b\n   NodeScan label=P alias=a"},
                   {"MATCH (a)-[:K]->(b:P)-[:K]->(a) RETURN a",
                    "Project [a=a]\n Expand source=b edge_type=K dir=-> target=a\n  Expand "
                    "source=a edge_type=K dir=-> target=b\n   NodeScan label=* alias=a"},
               },
               true);
}

TEST(MultiwayJoin, every_variable_after_the_head_has_an_edge_to_an_earlier_one) {
  // Degrees a 1, b 2, c 3, d 2, e 2: by degree alone c would follow a,
  // with no edge between them.
  LogicalPlan plan = rewrite_multiway_joins(
      lowered("MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P)-[:K]->(d:P)-[:K]->(e:P)-[:K]->(c) RETURN a"));
  // Steps down through first children, past the projection, until the join is found; at a leaf the
  // loop ends and the assertion prints the plan.
  const LogicalPlan* at = &plan;
  while (!at->is<ops::MultiwayJoin>() && !at->children().empty()) at = &at->children()[0];
  ASSERT_TRUE(at->is<ops::MultiwayJoin>()) << text(plan);
  const auto& m = at->as<ops::MultiwayJoin>();
  std::vector<std::string> order;
  // The ordering holds indexes into vars, so it is translated to names to be compared with the
  // expected sequence.
  for (uint32_t i : m.ordering) order.push_back(m.vars[i].name);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // Starts at 1 because the head has no earlier variable to be linked to.
  for (size_t level = 1; level < m.ordering.size(); ++level) {
    // An edge counts in either direction. For example, c at level 2 is linked by the edge from b,
    // and e at level 4 by the edge from d as well as by its own edge to c. A level without a link
    // would have to try every candidate node with no edge to narrow the choice.
    bool linked = false;
    for (const auto& e : m.edges)
      for (size_t k = 0; k < level; ++k)
        linked |= (e.from_idx == m.ordering[level] && e.to_idx == m.ordering[k]) ||
                  (e.to_idx == m.ordering[level] && e.from_idx == m.ordering[k]);
    EXPECT_TRUE(linked) << "level " << level;
  }
}

TEST(Pipeline, switches_read_per_iteration_from_the_environment) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Surrounding white space is ignored, including a Unicode space written as three UTF-8 bytes,
  // and case does not matter. Near misses such as "y" and "enabled" are off, and so are an unset
  // variable and a value that is not valid UTF-8.
  const Case cases[] = {{"1", true},           {" On \t", true},         {"TRUE", true},
                        {"yes", true},         {"\xE2\x80\x83on", true}, {"y", false},
                        {"2", false},          {"enabled", false},       {"", false},
                        {std::nullopt, false}, {"o\xffn", false}};
  for (const auto& c : cases)
    EXPECT_EQ(switch_value_on(c.value), c.on) << c.value.value_or("unset");

  const char* cyclic = "MATCH (a:P)-[:K]->(b:P)-[:K]->(c:P)-[:K]->(a) RETURN a, b, c";
  // Empty statistics are enough, since the join rewrite tested here depends on the shape of the
  // plan and on the switches.
  PlannerStatistics none;
  // Each call lowers the query anew and passes its own environment, so the checks do not influence
  // each other and the process environment is left alone.
  auto has_multiway = [&](const MapEnv& env) {
    return text(optimize_plan(lowered(cyclic), none, env)).find("MultiwayJoin") !=
           std::string::npos;
  };
  // Both switches are required, as the two checks after this one show by leaving one out. The
  // padded " on " goes through the same trimming as in the table above.
  EXPECT_TRUE(has_multiway(MapEnv{{"TAVRIN_WCOJ", " on "}, {"TAVRIN_FACTORIZE", "1"}}));
  EXPECT_FALSE(has_multiway(MapEnv{{"TAVRIN_WCOJ", "on"}}));
  EXPECT_FALSE(has_multiway(MapEnv{{"TAVRIN_FACTORIZE", "1"}}));
}

TEST(Pipeline, an_unsettled_plan_is_cut_after_eight_iterations) {
  // Each iteration wraps the plan in one more Filter: it never settles.
  int runs = 0;
  // The step never returns its input unchanged, so only the iteration limit can end this loop. The
  // counter is passed by pointer and receives the number of steps run.
  LogicalPlan out = run_to_fixpoint(
      scan("n"), [](LogicalPlan p) { return filter("true", std::move(p)); }, &runs);
  EXPECT_EQ(runs, kMaxOptimizerIterations);
  // Eight Filters on top of one scan: 8 + 1 = 9. Depth 8 would mean that the last step's result
  // had been thrown away.
  EXPECT_EQ(plan_depth(out), 9u);  // the eighth iteration's output
  int settled = 0;
  run_to_fixpoint(
      scan("n"), [](LogicalPlan p) { return p; }, &settled);
  // Comparing output with input takes one run even when nothing changes, so the count is 1 and not
  // 0.
  EXPECT_EQ(settled, 1);
}

TEST(Pipeline, settles_and_returns_a_fixpoint) {
  PlannerStatistics stats = schema_stats();
  // An empty environment leaves the optional rewrites switched off.
  MapEnv env;
  for (const char* q : {"MATCH (n:Person) WHERE n.email = $e RETURN n.age",
                        "MATCH (a:Person)-[:KNOWS]->(b) WHERE b.age > 3 AND a.x = 1 RETURN b.name",
                        "MATCH (a:Person), (b:Book) WHERE a.k = b.k RETURN a, b",
                        "MATCH ()-[r:T]->() RETURN count(r) AS c"}) {
    LogicalPlan once = optimize_plan(lowered(q), stats, env);
    // One more iteration must return an equal plan. This also shows that the loop ended because
    // the plan had settled, and was not merely cut at the limit while still changing.
    EXPECT_EQ(optimize_iteration(once, stats, env), once) << q << "\n" << text(once);
  }
  // A plan no pass changes settles after one iteration, equal to its input.
  LogicalPlan untouched = lowered("RETURN 1 AS x");
  EXPECT_EQ(optimize_plan(untouched, stats, env), untouched);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
