/*
 * Builds small plan trees by hand and checks what the plan type promises about them: tags, names,
 * child lists, deep copy, equality, write detection, and freeing and measuring at great depth.
 * Three of the tests draw on one shared list with a sample per kind in enum order, so a kind's
 * numeric value is also the index of its sample. Another fixture nests five levels with a write
 * inside a subquery, for the tests that must reach down into a tree.
 */
#include "query/plan/logical_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "plan_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using plan_test::expr_of;

LogicalPlan scan(std::string alias, std::optional<std::string> label = std::nullopt) {
  return ops::NodeScan{std::move(alias), std::move(label), {}, std::nullopt};
}

// Fills in only the two ends and the input; other fields keep their defaults. It returns
// ops::Expand rather than LogicalPlan so that a caller can still set fields before converting, as
// nested_plan does with the edge types and the length.
ops::Expand expand(std::string source, std::string target, LogicalPlan input) {
  ops::Expand e;
  e.source = std::move(source);
  e.target = std::move(target);
  e.input = plan_box(std::move(input));
  return e;
}

// One node of every kind, each with its children set to small leaves.
std::vector<LogicalPlan> one_of_each_kind() {
  // Sample i must carry the tag whose numeric value is i, because the tests index this list with a
  // cast PlanKind. A new kind goes in at its enum position; put elsewhere, lookups would land on a
  // sample of another kind. Children must stay read-only kinds, or the write check on each sample
  // would see the child's write.
  std::vector<LogicalPlan> out;
  out.push_back(ops::NodeScan{
      "n",
      "L",
      {PropertyPredicate::compare("age", PredicateKind::Gt, PredicateScalar::int64(30))},
      std::vector<std::string>{"age"}});
  out.push_back(ops::NodeById{"n", "L", expr_of("$id"), plan_box(ops::Empty{})});
  out.push_back(
      ops::NodeByPropertyValue{"L", "n", "k", expr_of("1"), false, plan_box(ops::Empty{})});
  out.push_back(ops::NodeByPropertyTuple{
      "L", "n", {"a", "b"}, {expr_of("1"), expr_of("2")}, plan_box(ops::Empty{})});
  out.push_back(expand("a", "b", scan("a")));
  out.push_back(ops::Filter{expr_of("n.x > 1"), plan_box(scan("n"))});
  out.push_back(ops::Project{{{"x", expr_of("n.x")}}, false, false, plan_box(scan("n"))});
  out.push_back(ops::DiscardResult{plan_box(scan("n"))});
  AggregateFunction count;
  out.push_back(ops::Aggregate{{{expr_of("n.city"), "city"}}, {{"c", count}}, plan_box(scan("n"))});
  out.push_back(ops::TopN{
      {{expr_of("n.x"), true}}, RowCount::literal(0), RowCount::literal(10), plan_box(scan("n"))});
  out.push_back(ops::Distinct{plan_box(scan("n"))});
  out.push_back(ops::Union{plan_box(scan("a")), plan_box(scan("b")), false});
  out.push_back(ops::Unwind{"x", expr_of("[1, 2]"), plan_box(ops::Empty{})});
  out.push_back(ops::Empty{});
  out.push_back(ops::CrossProduct{plan_box(scan("a")), plan_box(scan("b"))});
  // The two scans differ only in alias, which is how the children test tells the left side from
  // the right.
  out.push_back(ops::HashJoin{{{expr_of("a.id"), expr_of("b.owner")}},
                              expr_of("a.x > 1"),
                              plan_box(scan("a")),
                              plan_box(scan("b"))});
  out.push_back(ops::HashSemiJoin{{{expr_of("a.id"), expr_of("b.id")}},
                                  std::nullopt,
                                  plan_box(scan("a")),
                                  plan_box(scan("b")),
                                  false});
  out.push_back(ops::Argument{{"a"}});
  out.push_back(ops::SemiApply{plan_box(scan("a")), plan_box(ops::Argument{{"a"}}), false});
  out.push_back(ops::Apply{plan_box(scan("a")), plan_box(ops::Argument{{"a"}})});
  // Input and pattern have different tags, NodeScan and Expand, so a swap of the two children
  // shows up in the children test.
  out.push_back(ops::PatternList{"__pc0", expr_of("m.x"), plan_box(scan("a")),
                                 plan_box(expand("a", "m", ops::Argument{{"a"}}))});
  out.push_back(ops::Create{{CreateElement{CreateElement::Node{"n", {"L"}, {}, std::nullopt}}},
                            plan_box(ops::Empty{})});
  out.push_back(ops::Merge{{CreateElement{CreateElement::Node{"n", {"L"}, {}, std::nullopt}}},
                           {SetOperation{SetOperation::SetLabels{"n", {"Seen"}}}},
                           {},
                           plan_box(ops::Empty{})});
  out.push_back(ops::Set{{SetOperation{SetOperation::SetProperty{"n", "x", expr_of("1")}}},
                         plan_box(scan("n"))});
  out.push_back(ops::Remove{{RemoveOperation{RemoveOperation::RemoveProperty{"n", "x"}}},
                            plan_box(scan("n"))});
  out.push_back(ops::Delete{{expr_of("n")}, false, plan_box(scan("n"))});
  // The body's leaf lists the input's binding n as well as the loop variable x.
  out.push_back(
      ops::Foreach{"x", expr_of("[1]"), plan_box(scan("n")), plan_box(ops::Argument{{"n", "x"}})});
  // The joined nodes are plain data inside the operator, not child plans, so this kind counts as a
  // leaf.
  out.push_back(ops::MultiwayJoin{{{"a", {}, "L"}, {"b", {}, std::nullopt}},
                                  {{{"KNOWS"}, 0, 1, Direction::Outgoing}},
                                  {0, 1},
                                  true});
  out.push_back(ops::EdgeTypeCount{{"KNOWS"}, "c"});
  out.push_back(ops::VectorSearch{"n", "emb", "score", "Doc", RowCount::literal(5), expr_of("$q"),
                                  std::nullopt, VectorMetric::Cosine});
  out.push_back(ops::CallProcedure{"db", "labels", {}, {{"label", "label"}}});
  return out;
}

TEST(LogicalPlan, every_kind_reports_its_tag_in_declaration_order) {
  auto plans = one_of_each_kind();
  // Fatal on purpose: with a sample missing or added, every comparison in the loop could be off by
  // one. It also catches a kind that was added to the enum without a sample here.
  ASSERT_EQ(plans.size(), kPlanKindCount);
  for (size_t i = 0; i < plans.size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(plans[i].tag()), i);
    // Holds only while the samples leave their flags unset; a set flag changes name() but not the
    // tag, as the next test shows.
    EXPECT_EQ(plans[i].name(), plan_kind_name(plans[i].tag()));
    // is_write_plan looks at the whole tree and is_write_kind at one tag. They agree here because
    // no sample has a writing child.
    EXPECT_EQ(plans[i].is_write_plan(), is_write_kind(plans[i].tag())) << plans[i].name();
  }
}

TEST(LogicalPlan, flagged_kinds_show_their_second_name) {
  struct Case {
    // Runs on a plan of the case's own kind, so the type given to as<> must match the kind in the
    // same row.
    std::function<void(LogicalPlan&)> set_flag;
    PlanKind kind;
    std::string_view name;
  };
  const std::vector<Case> cases = {
      {[](LogicalPlan& p) { p.as<ops::Expand>().optional = true; }, PlanKind::Expand,
       "OptionalExpand"},
      {[](LogicalPlan& p) { p.as<ops::Project>().distinct = true; }, PlanKind::Project,
       "ProjectDistinct"},
      {[](LogicalPlan& p) { p.as<ops::Union>().all = true; }, PlanKind::Union, "UnionAll"},
      {[](LogicalPlan& p) { p.as<ops::HashSemiJoin>().anti = true; }, PlanKind::HashSemiJoin,
       "AntiHashSemiJoin"},
      {[](LogicalPlan& p) { p.as<ops::SemiApply>().anti = true; }, PlanKind::SemiApply,
       "AntiSemiApply"},
      {[](LogicalPlan& p) { p.as<ops::Delete>().detach = true; }, PlanKind::Delete, "DetachDelete"},
  };
  auto plans = one_of_each_kind();
  for (const auto& c : cases) {
    // Works on a copy, so the shared sample keeps its flag unset.
    LogicalPlan p = plans[static_cast<size_t>(c.kind)];
    c.set_flag(p);
    EXPECT_EQ(p.name(), c.name);
  }
}

TEST(LogicalPlan, children_are_in_field_order_and_leaves_have_none) {
  // Kinds in neither set are expected to have exactly one child. A new kind with no child or with
  // two must be added to the matching set, or the default of 1 fails for it.
  const std::set<PlanKind> leaves = {PlanKind::NodeScan,      PlanKind::Empty,
                                     PlanKind::Argument,      PlanKind::MultiwayJoin,
                                     PlanKind::EdgeTypeCount, PlanKind::VectorSearch,
                                     PlanKind::CallProcedure};
  const std::set<PlanKind> pairs = {
      PlanKind::Union,     PlanKind::CrossProduct, PlanKind::HashJoin,    PlanKind::HashSemiJoin,
      PlanKind::SemiApply, PlanKind::Apply,        PlanKind::PatternList, PlanKind::Foreach};
  for (auto& p : one_of_each_kind()) {
    size_t want = leaves.count(p.tag()) ? 0 : pairs.count(p.tag()) ? 2 : 1;
    ASSERT_EQ(p.children().size(), want) << p.name();
    // The mutable view must expose the same number of children as the const one, so that a
    // rewriting walk reaches what a reading walk sees.
    EXPECT_EQ(p.mutable_children().size(), want) << p.name();
  }
  auto plans = one_of_each_kind();
  // The first child is the input (or left), the second the subquery, pattern,
  // body or right.
  const auto& pl = plans[static_cast<size_t>(PlanKind::PatternList)];
  EXPECT_EQ(pl.children()[0].tag(), PlanKind::NodeScan);
  EXPECT_EQ(pl.children()[1].tag(), PlanKind::Expand);
  const auto& fe = plans[static_cast<size_t>(PlanKind::Foreach)];
  EXPECT_EQ(fe.children()[0].tag(), PlanKind::NodeScan);
  EXPECT_EQ(fe.children()[1].tag(), PlanKind::Argument);
  const auto& hj = plans[static_cast<size_t>(PlanKind::HashJoin)];
  // Both children are NodeScans, so the tag cannot prove the order; the alias does.
  EXPECT_EQ(hj.children()[0].as<ops::NodeScan>().alias, "a");
  EXPECT_EQ(hj.children()[1].as<ops::NodeScan>().alias, "b");
}

// A plan with a write deep inside: Project over Apply whose subquery sets.
LogicalPlan nested_plan() {
  // From the root down the tree is Project, Expand, Apply, and below Apply a scan of n beside a
  // Set over Argument. The lambdas of the copy test walk exactly this path, so a change of shape
  // here must be repeated there.
  LogicalPlan set = ops::Set{{SetOperation{SetOperation::SetProperty{"n", "x", expr_of("1")}}},
                             plan_box(ops::Argument{{"n"}})};
  LogicalPlan apply = ops::Apply{plan_box(scan("n", "L")), plan_box(std::move(set))};
  ops::Expand ex = expand("n", "m", std::move(apply));
  // Two types are needed so that the copy test can swap them and change nothing but their order.
  ex.edge_types = std::vector<std::string>{"T", "U"};
  // The length must be set, since the hop bound mutator writes through it without a check.
  ex.length = VarLength{std::nullopt, std::nullopt, 1, 3};
  return ops::Project{{{"m", expr_of("m")}}, false, false, plan_box(LogicalPlan(std::move(ex)))};
}

TEST(LogicalPlan, copy_is_deep_and_equal_until_any_field_changes) {
  const LogicalPlan original = nested_plan();
  LogicalPlan copy = original;
  EXPECT_EQ(copy, original);

  using Mutator = std::function<void(LogicalPlan&)>;
  // The explicit reference return type matters: with plain deduction the lambda would return a
  // copy, and the mutators would change a temporary instead of the plan.
  auto expand_of = [](LogicalPlan& p) -> ops::Expand& {
    return p.as<ops::Project>().input->as<ops::Expand>();
  };
  auto set_of = [&](LogicalPlan& p) -> ops::Set& {
    return expand_of(p).input->as<ops::Apply>().subquery->as<ops::Set>();
  };
  const std::vector<std::pair<const char*, Mutator>> mutators = {
      {"edge type order",
       [&](LogicalPlan& p) {
         // Same types in another order must compare unequal: equality goes by sequence, not by
         // set.
         expand_of(p).edge_types = std::vector<std::string>{"U", "T"};
       }},
      {"hop bound", [&](LogicalPlan& p) { expand_of(p).length->max = 4; }},
      {"direction", [&](LogicalPlan& p) { expand_of(p).direction = Direction::Both; }},
      {"shortest", [&](LogicalPlan& p) { expand_of(p).shortest = ShortestPathMode::Shortest; }},
      {"scan label",
       [&](LogicalPlan& p) {
         expand_of(p).input->as<ops::Apply>().input->as<ops::NodeScan>().label.reset();
       }},
      {"span of a deep expression",
       [&](LogicalPlan& p) {
         // Source spans take part in equality, even in an expression four operators below the
         // root.
         std::get<SetOperation::SetProperty>(set_of(p).items[0].op).value.span.end += 1;
       }},
      {"argument binding",
       [&](LogicalPlan& p) { set_of(p).input->as<ops::Argument>().bindings.push_back("m"); }},
      {"project keep_input", [](LogicalPlan& p) { p.as<ops::Project>().keep_input = true; }},
  };
  for (const auto& [what, mutate] : mutators) {
    // Each mutator gets a fresh copy, so a difference that equality misses cannot hide behind an
    // earlier change.
    LogicalPlan changed = original;
    mutate(changed);
    EXPECT_FALSE(changed == original) << what;
  }
  // The copy shares nothing with the original.
  set_of(copy).items.clear();
  // The cast is there only because set_of takes a non-const reference. The original is a const
  // object, so it may be read this way but not written.
  EXPECT_EQ(set_of(const_cast<LogicalPlan&>(original)).items.size(), 1u);
}

TEST(LogicalPlan, top_n_defaults_mean_no_skip_and_all_rows) {
  ops::TopN t;
  EXPECT_TRUE(t.skip.is_literal(0));
  // This is the largest unsigned 64-bit value, 2^64 - 1, so no row count can exceed it.
  EXPECT_TRUE(t.limit.is_literal(18446744073709551615ull));
  EXPECT_FALSE(RowCount::parameter("n").is_literal());
  EXPECT_EQ(RowCount::parameter("n").parameter_name(), "n");
}

TEST(LogicalPlan, a_write_anywhere_below_makes_a_write_plan) {
  // The Set is in Apply's subquery, not on the chain of inputs, so the search has to visit second
  // children too.
  EXPECT_TRUE(nested_plan().is_write_plan());
  LogicalPlan under_project = ops::Project{
      {},
      false,
      false,
      plan_box(ops::Create{{CreateElement{CreateElement::Node{"n", {"L"}, {}, std::nullopt}}},
                           plan_box(ops::Empty{})})};
  EXPECT_TRUE(under_project.is_write_plan());
  LogicalPlan read = ops::Filter{expr_of("n.x > 1"), plan_box(scan("n"))};
  EXPECT_FALSE(read.is_write_plan());
}

// A chain of `depth` Filters over a scan.
LogicalPlan filter_chain(size_t depth) {
  const Expr t = expr_of("true");
  LogicalPlan p = scan("n");
  // The scan counts as the first level, so the loop starts at 1: depth 3 gives two Filters over a
  // scan, and depths 0 and 1 both give the bare scan.
  for (size_t i = 1; i < depth; ++i) p = ops::Filter{t, plan_box(std::move(p))};
  return p;
}

TEST(LogicalPlan, plans_of_any_depth_free_and_measure_without_recursion) {
  // At 200000 levels, one stack frame or more per level could exhaust the stack, so building,
  // measuring and freeing this chain must all work without recursion.
  LogicalPlan deep = filter_chain(200000);
  // The explicit cap lies above the real depth, so the count runs to the end.
  EXPECT_EQ(plan_depth(deep, 300000), 200000u);
  EXPECT_EQ(plan_depth(deep), kMaxPlanDepth + 1);  // stops counting past the cap
  // No level writes, so there is no early hit to cut the search short.
  EXPECT_FALSE(deep.is_write_plan());
  deep = filter_chain(3);  // the old chain is freed by assignment
  EXPECT_EQ(plan_depth(deep), 3u);
  LogicalPlan moved = std::move(deep);
  EXPECT_EQ(plan_depth(moved), 3u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
