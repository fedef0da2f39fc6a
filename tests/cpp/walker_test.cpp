/*
 * Checks the plan walker by building operator trees by hand, running them against a fake snapshot
 * and comparing the printed result with an expected string. Small builders parse expression text
 * and box the input plan, then one helper executes the tree and another prints rows or the error,
 * so row order and error wording are both part of what is tested. The later part, for the edge
 * probe, uses a generated graph instead and runs the same query with the probe forced on and
 * forced off, expecting equal rows. Row caps, the cancel flag and the probe setting take effect
 * through scope objects, so a plan must run while its object is alive.
 */
#include "query/exec/walker.h"

#include <gtest/gtest.h>

#include "core/text_format.h"
#include "exec_test_util.h"
#include "fake_snapshot.h"
#include "query/exec/edge_probe.h"
#include "query/exec/row_ops.h"
#include "storage/query_limits.h"
#include "support/counting_reads.h"
#include "support/graph_query_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace exec_test;

// Yields one row without columns, not zero rows. That is why it can be the default input of
// unwind: the list is expanded once, for that single row.
LogicalPlan empty() { return ops::Empty{}; }
LogicalPlan unwind(std::string alias, const std::string& list, LogicalPlan input = empty()) {
  return ops::Unwind{std::move(alias), parse_expr(list), plan_box(std::move(input))};
}
LogicalPlan scan(std::string alias, std::optional<std::string> label = std::nullopt) {
  return ops::NodeScan{std::move(alias), std::move(label), {}, std::nullopt};
}
LogicalPlan filter(const std::string& pred, LogicalPlan input) {
  return ops::Filter{parse_expr(pred), plan_box(std::move(input))};
}
// Each item is an alias followed by its expression text. With keep_input the columns of the input
// row stay beside the new ones; otherwise only the listed aliases remain.
LogicalPlan project(std::vector<std::pair<std::string, std::string>> items, LogicalPlan input,
                    bool distinct = false, bool keep_input = false) {
  std::vector<ProjectItem> out;
  for (auto& [alias, text] : items) out.push_back(ProjectItem{alias, parse_expr(text)});
  return ops::Project{std::move(out), distinct, keep_input, plan_box(std::move(input))};
}
// Each key is an expression text and a flag that is true for descending order. With no keys the
// input order is kept, so the operator acts as a plain SKIP and LIMIT.
LogicalPlan top_n(std::vector<std::pair<std::string, bool>> keys, RowCount skip, RowCount limit,
                  LogicalPlan input) {
  std::vector<SortKey> out;
  for (auto& [text, desc] : keys) out.push_back(SortKey{parse_expr(text), desc});
  return ops::TopN{std::move(out), std::move(skip), std::move(limit), plan_box(std::move(input))};
}
// The first expression is for the build side and the second for the probe side. This holds for
// both join operators although they take their inputs in different orders: HashJoin has the build
// plan first, HashSemiJoin has it second.
std::vector<ops::JoinKey> on(const std::string& l, const std::string& r) {
  std::vector<ops::JoinKey> keys;
  keys.push_back(ops::JoinKey{parse_expr(l), parse_expr(r)});
  return keys;
}

// The outer row is what an Argument operator reads from; with null, such a plan fails with a
// runtime error. The footprint is default-built and shared by all calls, so it tells the walker
// nothing about the plan at hand.
QueryResult<Rows> run(const LogicalPlan& plan, FakeSnapshot& snap, const Params& params = {},
                      const Row* outer = nullptr) {
  static const PlanFootprint footprint;
  return execute_operator(plan, snap, params, outer, footprint);
}

// No rows print as an empty string, while one row without columns prints as "{}", so the two can
// be told apart. A node prints as N and its id text from offset 34, which leaves the last two
// digits of a 36-character id: node 1 is N01. Nodes whose ids differ only further left would look
// the same.
std::string show(const QueryResult<Rows>& r) {
  if (!r) return "ERR:" + r.error().to_string();
  std::string out;
  for (const auto& row : *r) {
    if (!out.empty()) out += "; ";
    out += "{";
    bool first = true;
    for (const auto& [k, v] : row) {
      if (!first) out += ", ";
      first = false;
      out += k + ": " +
             (v.is(RuntimeKind::Node) ? "N" + v.as_node().id.to_string().substr(34)
                                      : v.debug_string());
    }
    out += "}";
  }
  return out;
}

std::string rt(std::string_view m) { return "ERR:runtime: " + std::string(m); }

// GoogleTest builds a new fixture for each test, so nodes and read counters start afresh there.
// Within one test they carry over from run to run, which the counter checks have to allow for.
class WalkerTest : public ::testing::Test {
 protected:
  FakeSnapshot snap;
};

TEST_F(WalkerTest, rejected_kinds_run_nothing) {
  ops::Create create{{}, plan_box(scan("n"))};
  EXPECT_EQ(show(run(create, snap)), rt(kWalkerWriteOperator));
  // The scan below Create would have to read, so a count of zero shows that the plan is refused
  // before its input runs.
  EXPECT_EQ(snap.reads, 0u);
  EXPECT_EQ(show(run(ops::MultiwayJoin{}, snap)), rt(kWalkerMultiwayJoin));
}

TEST_F(WalkerTest, cancellation_before_any_read) {
  snap.add(1, {"A"});
  auto flag = make_cancel_flag();
  flag->store(true);
  // The flag is already set when the plan starts, and the snapshot holds a node to scan. Zero
  // reads therefore mean that cancellation is checked ahead of the first read.
  QueryContextScope scope(QueryContext{flag, std::nullopt});
  EXPECT_EQ(show(run(filter("true", scan("n")), snap)), "ERR:query cancelled by administrator");
  EXPECT_EQ(snap.reads, 0u);
}

TEST_F(WalkerTest, row_cap_applies_to_every_operator) {
  snap.add(1, {"A"});
  snap.add(2, {"A"});
  // The filter runs in full under the LIMIT, so its output meets the cap.
  LogicalPlan plan =
      top_n({}, RowCount::literal(0), RowCount::literal(1), filter("true", scan("n", "A")));
  RowCapScope cap(2);
  EXPECT_EQ(show(run(plan, snap)), "{n: N01}");
  // Two rows out of the filter just fit the cap of 2. A third makes the query fail, even though
  // LIMIT 1 would still return a single row.
  snap.add(3, {"A"});
  EXPECT_EQ(show(run(plan, snap)), "ERR:" + fill(kQueryErrorTexts[6], {"2"}));
}

TEST_F(WalkerTest, row_operators) {
  struct Case {
    const char* name;
    LogicalPlan plan;
    std::string expected;
  };
  std::vector<Case> cases;
  // The values 1, 'a' and null are neither true nor an error as a predicate; their rows are
  // dropped just like the one with false.
  cases.push_back({"filter keeps only true",
                   filter("x", unwind("x", "[true, 1, 'a', null, false, true]")),
                   "{x: Bool(true)}; {x: Bool(true)}"});
  cases.push_back({"discard", ops::DiscardResult{plan_box(unwind("x", "[1, 2, 3, 4, 5]"))}, ""});
  cases.push_back({"empty", empty(), "{}"});
  cases.push_back({"project distinct", project({{"x", "x"}}, unwind("x", "[1, 1, 2]"), true),
                   "{x: Integer(1)}; {x: Integer(2)}"});
  cases.push_back({"project keeps input",
                   project({{"y", "x + 1"}}, unwind("x", "[1]"), false, true),
                   "{x: Integer(1), y: Integer(2)}"});
  // Equality for DISTINCT looks at the type as well: integer 1 and float 1.0 stay two rows, and
  // only the second integer 1 is dropped.
  cases.push_back({"distinct 1 and 1.0 differ", ops::Distinct{plan_box(unwind("x", "[1, 1.0, 1]"))},
                   "{x: Integer(1)}; {x: Float(1.0)}"});
  // Without the all flag, duplicates are removed across both sides, so the right side's 1
  // disappears. Rows of the left side come first in either mode.
  cases.push_back({"union",
                   ops::Union{plan_box(unwind("a", "[1, 2]")), plan_box(unwind("a", "[1]")), false},
                   "{a: Integer(1)}; {a: Integer(2)}"});
  cases.push_back({"union all",
                   ops::Union{plan_box(unwind("a", "[1, 2]")), plan_box(unwind("a", "[1]")), true},
                   "{a: Integer(1)}; {a: Integer(2)}; {a: Integer(1)}"});
  cases.push_back({"unwind null", unwind("x", "null"), ""});
  cases.push_back({"unwind empty", unwind("x", "[]"), ""});
  cases.push_back(
      {"unwind non-list", unwind("x", "5"), rt(fill(kWalkerUnwindNotList, {"INTEGER"}))});
  cases.push_back(
      {"cross product empty side",
       ops::CrossProduct{plan_box(unwind("a", "[1, 2, 3]")), plan_box(unwind("b", "[]"))}, ""});
  // An empty type list counts nothing and still gives one row with 0; it does not mean every type.
  cases.push_back({"edge type count none", ops::EdgeTypeCount{{}, "c"}, "{c: Integer(0)}"});
  cases.push_back({"argument without outer", ops::Argument{{"a"}}, rt(kWalkerArgumentNoOuter)});
  // The input row exists but has no column "a", so expanding from it is an error and not an empty
  // result.
  cases.push_back({"expand without a source",
                   ops::Expand{"a",
                               "b",
                               {},
                               std::nullopt,
                               std::nullopt,
                               std::nullopt,
                               std::nullopt,
                               Direction::Outgoing,
                               false,
                               false,
                               ShortestPathMode::None,
                               plan_box(empty())},
                   rt(fill(kExpandSourceNotNode, {"a"}))});
  for (const auto& c : cases) EXPECT_EQ(show(run(c.plan, snap)), c.expected) << c.name;

  // The counts of the listed types are summed, 3 + 4 = 7; V has no entry and adds nothing.
  snap.edge_counts = {{"T", 3}, {"U", 4}};
  EXPECT_EQ(show(run(ops::EdgeTypeCount{{"T", "U", "V"}, "c"}, snap)), "{c: Integer(7)}");
  // Argument passes on only the columns it lists: "c" is in the outer row but not asked for, and
  // "b" is asked for but absent, which is skipped without an error.
  Row outer{{"a", I(1)}, {"c", I(2)}};
  EXPECT_EQ(show(run(ops::Argument{{"a", "b"}}, snap, {}, &outer)), "{a: Integer(1)}");
}

TEST_F(WalkerTest, cross_product_cap_is_checked_before_combining) {
  LogicalPlan ok =
      ops::CrossProduct{plan_box(unwind("a", "[1, 2]")), plan_box(unwind("b", "[1, 2]"))};
  LogicalPlan big =
      ops::CrossProduct{plan_box(unwind("a", "[1, 2, 3]")), plan_box(unwind("b", "[1, 2]"))};
  // The cap applies to the product of the two sides: 2 x 2 = 4 rows fit under 5, while 3 x 2 = 6
  // do not, though neither input is over the cap by itself.
  RowCapScope cap(5);
  EXPECT_EQ(show(run(ok, snap)),
            "{a: Integer(1), b: Integer(1)}; {a: Integer(1), b: Integer(2)}; {a: Integer(2), b: "
            "Integer(1)}; "
            "{a: Integer(2), b: Integer(2)}");
  EXPECT_EQ(show(run(big, snap)), "ERR:" + fill(kQueryErrorTexts[6], {"5"}));
}

TEST_F(WalkerTest, hash_joins) {
  // Left rows with a null key never join; on a shared name the probe row wins.
  LogicalPlan left = project({{"x", "v[0]"}, {"n", "v[1]"}, {"tag", "'L' + v[1]"}},
                             unwind("v", "[[1, 1], [1, 2], [null, 3]]"));
  LogicalPlan right =
      project({{"y", "v[0]"}, {"n", "v[1]"}}, unwind("v", "[[2, 10], [1, 20], [null, 30]]"));
  LogicalPlan join = ops::HashJoin{on("x", "y"), std::nullopt, plan_box(left), plan_box(right)};
  // Both left rows with x = 1 meet the single right row with y = 1, giving two rows. The column n
  // exists on both sides, and the 20 from the right replaces the 1 and the 2 from the left.
  EXPECT_EQ(show(run(join, snap)),
            "{n: Integer(20), tag: String(\"L1\"), x: Integer(1), y: Integer(1)}; "
            "{n: Integer(20), tag: String(\"L2\"), x: Integer(1), y: Integer(1)}");
  // The residual predicate is tested on each joined pair after the keys have matched, so of the
  // two rows above only the one tagged L2 is left.
  LogicalPlan residual =
      ops::HashJoin{on("x", "y"), parse_expr("tag = 'L2'"), plan_box(left), plan_box(right)};
  EXPECT_EQ(run(residual, snap)->size(), 1u);

  // Semi joins: build is the right side, the probe rows pass unchanged.
  LogicalPlan probe = unwind("a", "[1, 2, null]");
  LogicalPlan build = unwind("b", "[1, 3]");
  // With anti set, a probe row is kept when it has no match. The optional text becomes a residual
  // predicate that a key match must also satisfy.
  auto semi = [&](bool anti, std::optional<std::string> res) {
    return ops::HashSemiJoin{on("b", "a"),
                             res ? std::optional<Expr>(parse_expr(*res)) : std::nullopt,
                             plan_box(probe), plan_box(build), anti};
  };
  EXPECT_EQ(show(run(semi(false, std::nullopt), snap)), "{a: Integer(1)}");
  // A null key matches nothing, so the anti join keeps the null row where the plain semi join
  // drops it.
  EXPECT_EQ(show(run(semi(true, std::nullopt), snap)), "{a: Integer(2)}; {a: Null}");
  // A residual that is false turns down every key match. The semi join is then empty and the anti
  // join returns all probe rows, including a = 1, whose key does match.
  EXPECT_EQ(show(run(semi(false, "false"), snap)), "");
  EXPECT_EQ(show(run(semi(true, "false"), snap)), "{a: Integer(1)}; {a: Integer(2)}; {a: Null}");
}

TEST_F(WalkerTest, correlated_subplans) {
  // The sub-plan yields rows for x < 3.
  LogicalPlan sub = filter("x < 3", ops::Argument{{"x"}});
  // The sub-plan runs with the current x as its outer row, read through Argument. Whether it
  // yields a row decides if the outer row is kept, and anti reverses that; the sub-plan's columns
  // are not added.
  auto semi = [&](bool anti) {
    return ops::SemiApply{plan_box(unwind("x", "[1, 2, 3]")), plan_box(sub), anti};
  };
  EXPECT_EQ(show(run(semi(false), snap)), "{x: Integer(1)}; {x: Integer(2)}");
  EXPECT_EQ(show(run(semi(true), snap)), "{x: Integer(3)}");

  // For x = 1 the sub-plan yields x = 2 and y = 10, and its x replaces the outer one in the
  // result. For x = 5 its filter passes nothing, so the outer row vanishes as in an inner join.
  LogicalPlan apply = ops::Apply{
      plan_box(unwind("x", "[1, 5]")),
      plan_box(project({{"x", "x + 1"}, {"y", "x * 10"}}, filter("x < 3", ops::Argument{{"x"}})))};
  EXPECT_EQ(show(run(apply, snap)), "{x: Integer(2), y: Integer(10)}");

  // Each outer row is kept and gets a list of the sub-plan's y values. For x = 0 range(1, 0) is
  // empty, so the row stays with an empty list; for x = 2 the list is [1, 2].
  LogicalPlan list = ops::PatternList{"xs", parse_expr("y"), plan_box(unwind("x", "[0, 2]")),
                                      plan_box(unwind("y", "range(1, x)", ops::Argument{{"x"}}))};
  EXPECT_EQ(show(run(list, snap)),
            "{x: Integer(0), xs: List([])}; {x: Integer(2), xs: List([Integer(1), Integer(2)])}");
}

// Unwind checks every 1024 rows, and its output goes through the operator's
// check (the list comes from a parameter: range() would refuse it first).
TEST_F(WalkerTest, unwind_row_cap_checks) {
  RuntimeValue::List xs;
  for (int i = 1; i <= 2000; ++i) xs.push_back(I(i));
  Params params{{"xs", L(xs)}};
  {
    // With a cap of 1000 the check at row 1024 already fails, before all 2000 rows are built.
    RowCapScope cap(1000);
    EXPECT_EQ(show(run(unwind("x", "$xs"), snap, params)),
              "ERR:" + fill(kQueryErrorTexts[6], {"1000"}));
  }
  {
    // Here 1024 rows are still under the cap, and the next periodic check at 2048 is not reached
    // by 2000 rows. Only the check on the finished output can catch this case.
    RowCapScope cap(1500);
    EXPECT_EQ(show(run(unwind("x", "$xs"), snap, params)),
              "ERR:" + fill(kQueryErrorTexts[6], {"1500"}));
  }
  // The cap is inclusive: exactly 2000 rows pass.
  RowCapScope cap(2000);
  EXPECT_EQ(run(unwind("x", "$xs"), snap, params)->size(), 2000u);
}

TEST_F(WalkerTest, node_by_id) {
  snap.add(1, {"A"});
  snap.add(2, {"B"});
  auto by_id = [&](const std::string& id, std::optional<std::string> label) {
    return ops::NodeById{"n", std::move(label), parse_expr(id), plan_box(empty())};
  };
  EXPECT_EQ(show(run(by_id("'00000000-0000-0000-0000-000000000001'", std::nullopt), snap)),
            "{n: N01}");
  // The node exists but carries label B, so asking for A gives no row, the same as the unknown id
  // on the next check. Only an id that cannot be parsed is an error.
  EXPECT_EQ(show(run(by_id("'00000000-0000-0000-0000-000000000002'", "A"), snap)), "");
  EXPECT_EQ(show(run(by_id("'00000000-0000-0000-0000-000000000009'", std::nullopt), snap)), "");
  auto bad = run(by_id("'abc'", std::nullopt), snap);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().eval_error().message.starts_with("invalid NodeId `abc`"))
      << bad.error().to_string();
  // The id expression may also evaluate to a node, in which case m is bound to that same node.
  LogicalPlan from_node =
      ops::NodeById{"m", std::nullopt, parse_expr("n"), plan_box(scan("n", "B"))};
  EXPECT_EQ(show(run(from_node, snap)), "{m: N02, n: N02}");
}

TEST_F(WalkerTest, node_by_property_value_batches_strings) {
  snap.add(1, {"P"}, {{"k", Value::str("a")}});
  snap.add(2, {"P"}, {{"k", Value::i64(7)}});
  snap.add(3, {"P"}, {{"k", Value::str("b")}});
  snap.add(4, {"P"}, {{"k", Value::str("a")}});
  auto lookup = [&](bool multi, std::string label) {
    return ops::NodeByPropertyValue{
        std::move(label), "n",   "k",
        parse_expr("v"),  multi, plan_box(unwind("v", "['a', 7, 'b', null, 'zz', 'a']"))};
  };
  // Without multi each value takes one node, so 'a' gives node 1 and not node 4 as well. Values
  // without a match, here null and 'zz', drop their row. The output follows the input rows
  // although strings and other values are looked up by different calls.
  EXPECT_EQ(show(run(lookup(false, "P"), snap)),
            "{n: N01, v: String(\"a\")}; {n: N02, v: Integer(7)}; {n: N03, v: String(\"b\")}; "
            "{n: N01, v: String(\"a\")}");
  ASSERT_EQ(snap.batches.size(), 1u);
  // All strings go out in one batch in row order, with the repeated "a" kept, so that answers can
  // be matched to rows by position.
  EXPECT_EQ(snap.batches[0], (std::vector<std::string>{"a", "b", "zz", "a"}));
  ASSERT_EQ(snap.single_lookups.size(), 2u);  // 7 and null, one by one
  // With multi each 'a' gives nodes 1 and 4, so the total is 2 + 1 + 1 + 2 = 6 rows.
  EXPECT_EQ(show(run(lookup(true, "P"), snap)),
            "{n: N01, v: String(\"a\")}; {n: N04, v: String(\"a\")}; {n: N02, v: Integer(7)}; "
            "{n: N03, v: String(\"b\")}; {n: N01, v: String(\"a\")}; {n: N04, v: String(\"a\")}");
  EXPECT_EQ(run(lookup(true, ""), snap)->size(), 6u);
}

// A string with no node is no match; only a short answer is a lost alignment.
TEST_F(WalkerTest, batch_lookup_alignment) {
  snap.add(1, {"P"}, {{"k", Value::str("a")}});
  for (bool multi : {false, true}) {
    for (std::string label : {"P", ""}) {
      if (!multi && label.empty()) continue;
      LogicalPlan plan = ops::NodeByPropertyValue{
          label, "n", "k", parse_expr("v"), multi, plan_box(unwind("v", "['missing', 'a']"))};
      snap.drop_last_batch_entry = false;
      // The batch answer has an entry for 'missing' too, though it holds no node. That keeps 'a'
      // at the second position, where its row looks for it.
      EXPECT_EQ(show(run(plan, snap)), "{n: N01, v: String(\"a\")}") << multi << label;
      snap.drop_last_batch_entry = true;
      auto r = run(plan, snap);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), QueryErrorKind::Runtime);
    }
  }
  // One answer for two strings cannot be assigned to rows by position, so the walker must fail
  // instead of pairing them up wrongly.
  snap.drop_last_batch_entry = true;
  LogicalPlan single = ops::NodeByPropertyValue{
      "P", "n", "k", parse_expr("v"), false, plan_box(unwind("v", "['missing', 'a']"))};
  EXPECT_EQ(show(run(single, snap)), rt(fill(kWalkerBatchCount, {"1", "2"})));
}

TEST_F(WalkerTest, node_by_property_tuple) {
  snap.add(1, {"P"}, {{"a", Value::i64(1)}, {"b", Value::str("x")}});
  snap.add(2, {"P"}, {{"a", Value::i64(1)}, {"b", Value::str("y")}});
  std::vector<Expr> values;
  values.push_back(parse_expr("1"));
  values.push_back(parse_expr("v"));
  // Property names and value expressions pair up by position: a with 1 and b with v. Both must
  // match, so 'y' finds node 2 and 'z' finds nothing, which drops its row.
  LogicalPlan plan = ops::NodeByPropertyTuple{
      "P", "n", {"a", "b"}, std::move(values), plan_box(unwind("v", "['y', 'z']"))};
  EXPECT_EQ(show(run(plan, snap)), "{n: N02, v: String(\"y\")}");
}

// Without an argument the function's expression stays unset, which means count(*). There are no
// group keys, so the result is a single row.
LogicalPlan count_star(LogicalPlan input, std::optional<std::string> arg) {
  AggregateFunction fn;
  fn.kind = AggregateKind::Count;
  if (arg) fn.expr = parse_expr(*arg);
  std::vector<AggregateItem> items;
  items.push_back(AggregateItem{"c", std::move(fn)});
  return ops::Aggregate{{}, std::move(items), plan_box(std::move(input))};
}

TEST_F(WalkerTest, count_fast_path) {
  snap.add(1, {"L"}, {{"x", Value::i64(1)}});
  snap.add(2, {"L"});
  snap.add(3, {"M"});
  EXPECT_EQ(show(run(count_star(scan("n", "L"), std::nullopt), snap)), "{c: Integer(2)}");
  EXPECT_EQ(show(run(count_star(scan("n", "L"), "n"), snap)), "{c: Integer(2)}");
  // Both queries were answered by the snapshot's count call alone. A scanned node is never null,
  // so count(n) equals count(*) and needs no scan either.
  EXPECT_EQ(snap.scans, 0u);
  EXPECT_EQ(snap.count_calls, 2u);
  // The shortcut does not hold for a property: node 2 has no x, and null values are not counted,
  // so the nodes must be scanned.
  EXPECT_EQ(show(run(count_star(scan("n", "L"), "n.x"), snap)), "{c: Integer(1)}");
  EXPECT_EQ(snap.scans, 1u);
  // A predicate on the scan also rules out the shortcut, since the label count would be 2 and not
  // 1. The number of count calls therefore stays where it was.
  ops::NodeScan filtered{"n", "L", {PropertyPredicate::is_not_null("x")}, std::nullopt};
  EXPECT_EQ(show(run(count_star(filtered, std::nullopt), snap)), "{c: Integer(1)}");
  EXPECT_EQ(snap.count_calls, 2u);
}

TEST_F(WalkerTest, top_n_skip_and_limit) {
  LogicalPlan r5 = unwind("x", "[5, 3, 1, 4, 2]");
  auto tn = [&](RowCount skip, RowCount limit, bool keys = true) {
    return top_n(keys ? std::vector<std::pair<std::string, bool>>{{"x", false}}
                      : std::vector<std::pair<std::string, bool>>{},
                 std::move(skip), std::move(limit), r5);
  };
  EXPECT_EQ(show(run(tn(RowCount::literal(5), RowCount::literal(kAllRows)), snap)), "");
  EXPECT_EQ(show(run(tn(RowCount::literal(0), RowCount::literal(0)), snap)), "");
  // Sorted, the input is 1, 2, 3, 4, 5; skipping one and taking two gives 2 and 3. Without keys
  // the same window over 5, 3, 1, 4, 2 gives 3 and 1.
  EXPECT_EQ(show(run(tn(RowCount::literal(1), RowCount::literal(2)), snap)),
            "{x: Integer(2)}; {x: Integer(3)}");
  EXPECT_EQ(show(run(tn(RowCount::literal(1), RowCount::literal(2), false), snap)),
            "{x: Integer(3)}; {x: Integer(1)}");
  // A parameter's value is known only at run time, so a negative one is reported then, naming both
  // the clause and the parameter.
  EXPECT_EQ(
      show(run(tn(RowCount::literal(0), RowCount::parameter("n")), snap, Params{{"n", I(-1)}})),
      rt(fill(kSkipLimitNegative, {"LIMIT", "n"})));
}

TEST_F(WalkerTest, aggregate_operator_groups) {
  AggregateFunction fn;
  fn.kind = AggregateKind::Collect;
  fn.expr = parse_expr("x");
  std::vector<AggregateItem> items;
  items.push_back(AggregateItem{"xs", std::move(fn)});
  std::vector<GroupKey> group;
  group.push_back(GroupKey{parse_expr("x % 2"), "odd"});
  LogicalPlan plan =
      ops::Aggregate{std::move(group), std::move(items), plan_box(unwind("x", "[1, 2, 3]"))};
  // The group for 0 is expected first although x = 1 opens the other group earlier, so groups do
  // not come out in order of first appearance. Within a group, collect keeps the input order.
  EXPECT_EQ(show(run(plan, snap)),
            "{odd: Integer(0), xs: List([Integer(2)])}; {odd: Integer(1), xs: List([Integer(1), "
            "Integer(3)])}");
}

// The walk keeps its own stack: plan depth costs heap, not native stack.
TEST_F(WalkerTest, ten_thousand_level_plan) {
  LogicalPlan plan = unwind("x", "[1, 2]");
  // Each pass wraps the plan built so far. The innermost filter drops x = 1, and the other 9999
  // pass x = 2 on unchanged, so the result stays easy to check at any depth.
  for (int i = 0; i < 10000; ++i) plan = filter("x > 1", std::move(plan));
  EXPECT_EQ(show(run(plan, snap)), "{x: Integer(2)}");
}

TEST_F(WalkerTest, deeply_nested_subplans_are_refused) {
  LogicalPlan plan = ops::Argument{{"x"}};
  // Nested sub-plans, unlike plain depth, have a fixed limit, and this goes five levels past it.
  // Each level has exactly one outer row, so the walk does enter the next one.
  for (uint32_t i = 0; i < kMaxSubplanNesting + 5; ++i) {
    plan = ops::SemiApply{plan_box(unwind("x", "[1]")), plan_box(std::move(plan)), false};
  }
  EXPECT_EQ(show(run(plan, snap)), rt(kWalkerSubplansTooDeep));
}

// Pattern predicates between two bound nodes answered from each source's
// partners (EdgeProbe): the same rows as the sub-plan run per row, wherever
// the nodes and relationships live, with one read per source instead of one
// per row.
namespace probe {
using testing::CountingReads;
using testing::QueryGraph;

// Counts, over the plan and its children, the semi applies whose sub-plan has a shape the probe
// accepts. The test on each node adds 0 or 1 to the sum.
size_t probed_semi_applies(const LogicalPlan& plan) {
  size_t n = plan.is<ops::SemiApply>() && edge_probe_shape(*plan.as<ops::SemiApply>().subquery);
  for (const LogicalPlan* c : plan.children()) n += probed_semi_applies(*c);
  return n;
}

LogicalPlan optimized(const std::string& q) {
  return optimize_plan(plan_test::lowered(q), PlannerStatistics{}, MapEnv{});
}

// Forces the probe on or off for a scope. The destructor clears the override instead of restoring
// an earlier one, so an inner switch would also end the effect of an outer one.
class ProbeSwitch {
 public:
  explicit ProbeSwitch(bool on) { set_edge_probe_enabled(on); }
  ~ProbeSwitch() { set_edge_probe_enabled(std::nullopt); }
};

// Pattern predicates the probe answers: directions, several and no types, a
// labelled target, a self-loop, a null end, and the three-hop recommendation
// under a grouping (its rows streamed into the aggregate).
const char* const kProbed[] = {
    "MATCH (a:A), (b) WHERE NOT (a)-[:KNOWS]->(b) RETURN a, b",
    "MATCH (a), (b:B) WHERE (a)<-[:KNOWS]-(b) RETURN a, b",
    "MATCH (a:A), (b:A) WHERE NOT (a)-[:KNOWS|LIKES]-(b) RETURN a, b",
    "MATCH (a:B), (b) WHERE (a)-->(b) RETURN a, b",
    "MATCH (a:A), (b) WHERE NOT (a)-[:KNOWS]->(b:A) RETURN a, b",
    "MATCH (a) WHERE (a)-[:KNOWS]->(a) RETURN a",
    "MATCH (a:A) OPTIONAL MATCH (a)-[:KNOWS]->(b:B) WITH a, b WHERE NOT (a)-[:LIKES]->(b) "
    "RETURN a, b",
    "MATCH (a:A)-[:LIKES]->(m)<-[:LIKES]-(c) WHERE NOT (a)-[:KNOWS]->(c) RETURN a, c, m",
    "MATCH (a:A)-[:KNOWS]->(m)<-[:KNOWS]-(c)-[:KNOWS]->(m2) WHERE c <> a AND "
    "NOT (a)-[:KNOWS]->(m2) RETURN a.n AS a, m2.n AS k, count(*) AS n",
};

void check_probe(QueryGraph& g, const std::string& stage) {
  for (const char* q : kProbed) {
    // Without this check a query the probe does not accept would run the sub-plan both times and
    // agree with itself.
    EXPECT_EQ(probed_semi_applies(optimized(q)), 1u) << q;
    std::vector<std::string> probed, walked;
    {
      ProbeSwitch on(true);
      probed = g.rows(q);
    }
    {
      ProbeSwitch off(false);
      walked = g.rows(q);
    }
    EXPECT_EQ(probed, walked) << stage << ": " << q;
    // Two empty results, or twice the same error, would also compare equal, so the rows must be
    // real ones.
    EXPECT_FALSE(probed.empty() || probed[0].starts_with("ERR")) << stage << ": " << q;
  }
}

TEST(EdgeProbe, gives_the_rows_of_the_sub_plan_per_row) {
  QueryGraph g(5);
  g.random(22, 110);
  g.commit();
  // One of the queries asks for self-loops. The random graph must contain at least one, or that
  // query would return nothing and the comparison would prove nothing.
  ASSERT_GT(g.rows("MATCH (n)-[:KNOWS]->(n) RETURN n").size(), 0u);
  check_probe(g, "memtable");
  g.flush();
  check_probe(g, "flushed");
  // Overwrites in a second SST: relabelled nodes, removed relationships and
  // a deleted node whose relationships stay behind in the first SST.
  for (uint64_t i = 0; i < 6; ++i) g.add_node(i, i % 2 ? "A" : "B");
  int removed = 0;
  for (auto it = g.edges.begin(); it != g.edges.end() && removed < 12; ++removed) {
    // The relationship is copied and the iterator moved on before the removal, so the loop stays
    // valid if the removal erases that entry from the container.
    auto e = *it++;
    g.remove_edge(e.type, e.src, e.dst);
  }
  // The deletion goes straight to the session, so the test's own list of nodes has to be updated
  // by hand to stay in step. The relationships of node 7 are not removed.
  ASSERT_TRUE(g.session->tombstone_node(testing::node(7)).has_value());
  g.nodes.erase(7);
  g.commit();
  g.flush();
  check_probe(g, "two flushes");
  g.compact_all();
  check_probe(g, "compacted");
  // Staged writes over the compacted SSTs.
  g.add_edge("KNOWS", 1, 3);
  g.add_edge("KNOWS", 3, 3);
  g.add_node(9, "A");
  g.remove_edge(g.edges.begin()->type, g.edges.begin()->src, g.edges.begin()->dst);
  // Nothing is committed or flushed before this check, so the probe has to combine the pending
  // changes with what is already stored.
  check_probe(g, "staged");
}

TEST(EdgeProbe, reads_each_source_once_instead_of_a_point_per_row) {
  QueryGraph g(8);
  g.random(30, 150);
  g.commit();
  g.flush();
  const std::string q = "MATCH (a:A), (b) WHERE NOT (a)-[:KNOWS]->(b) RETURN a, b";
  // The number of nodes labelled A is the number of distinct sources the predicate is asked about,
  // and so the expected number of fetches.
  const size_t sources = g.rows("MATCH (a:A) RETURN a").size();
  ASSERT_GT(sources, 3u);
  LogicalPlan plan = optimized(q);
  const PlanFootprint footprint = collect_plan_footprint(plan);
  // The counting wrapper is built anew on each call, so both modes start from zero and their
  // numbers can be compared.
  auto reads_of = [&](bool probe) {
    ProbeSwitch s(probe);
    SnapshotQueryReads inner(g.snapshot());
    CountingReads reads(inner);
    auto r = execute_operator(plan, reads, {}, nullptr, footprint);
    EXPECT_TRUE(r.has_value());
    return std::make_pair(reads.point_lookups, reads.edge_fetches);
  };
  const auto [points, fetches] = reads_of(true);
  EXPECT_EQ(points, 0u);
  EXPECT_EQ(fetches, sources);
  // Without the probe there is one point lookup per pair of a and b. With 10 sources among 30
  // nodes that is 300 lookups, against 10 fetches with the probe.
  EXPECT_EQ(reads_of(false).first, sources * g.nodes.size());
}

// Rows whose ends the probe does not answer go to the sub-plan: its error
// for an end that is not a node.
TEST(EdgeProbe, an_end_that_is_not_a_node_fails_as_the_sub_plan_does) {
  QueryGraph g(3);
  g.random(12, 24);
  g.commit();
  // At least one row must reach the predicate, or the integer bound to b would never be looked at
  // and no error would arise.
  ASSERT_GT(g.rows("MATCH (a:A) RETURN a").size(), 0u);
  const std::string q = "MATCH (a:A) WITH a, 1 AS b WHERE NOT (a)-[:KNOWS]->(b) RETURN a";
  ASSERT_EQ(probed_semi_applies(optimized(q)), 1u);
  std::vector<std::string> probed, walked;
  {
    ProbeSwitch on(true);
    probed = g.rows(q);
  }
  {
    ProbeSwitch off(false);
    walked = g.rows(q);
  }
  // A failed query comes back as a single string that starts with ERR, which is why one entry is
  // expected here.
  ASSERT_EQ(probed.size(), 1u);
  EXPECT_TRUE(probed[0].starts_with("ERR")) << probed[0];
  EXPECT_EQ(probed, walked);
}

// Past the cap of kept partners, sources are answered by point reads, with
// the same answers.
TEST(EdgeProbe, sources_past_the_partner_cap_are_answered_by_point_reads) {
  QueryGraph g(9);
  g.random(16, 80);
  g.commit();
  SnapshotQueryReads inner(g.snapshot());
  CountingReads reads(inner);
  EdgeProbeShape shape{"a", "b", {}, std::vector<std::string>{"KNOWS"}, 0};
  EdgeProbe capped(shape, reads);
  // With room for only 4 partners the limit is soon reached, so the 256 pairs below cover sources
  // on both sides of it.
  capped.set_partner_cap(4);
  for (uint64_t i = 0; i < 16; ++i) {
    for (uint64_t j = 0; j < 16; ++j) {
      Row row;
      row.insert_or_assign("a", RuntimeValue::node(NodeValue{testing::node(i), {}, {}}));
      row.insert_or_assign("b", RuntimeValue::node(NodeValue{testing::node(j), {}, {}}));
      auto joined = capped.joined(row);
      // The result has three layers: the call may fail, the probe may leave the row unanswered,
      // and the innermost bool says whether the two nodes are joined. Both outer layers must hold
      // a value before the bool is read.
      ASSERT_TRUE(joined.has_value());
      ASSERT_TRUE(joined->has_value());
      EXPECT_EQ(**joined, g.edges.contains(testing::ModelEdge{"KNOWS", i, j})) << i << "," << j;
    }
  }
  // Some point lookups show that the cap took effect, and fewer fetches than the 16 sources show
  // that partners are no longer fetched for every source once it has.
  EXPECT_GT(reads.point_lookups, 0u);
  EXPECT_LT(reads.edge_fetches, 16u);
}

}  // namespace probe

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
