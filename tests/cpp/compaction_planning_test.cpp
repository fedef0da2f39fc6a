// Level planning: the leveled rule as one table of groups, the settings'
// parsing, and the currency rules behind a Nodes rewrite plan.
#include <gtest/gtest.h>

#include <limits>

#include "storage/compaction/planning.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// Checks how compaction decides what to merge, with descriptors built in memory and no SST ever
// written or read. Most tests walk a table of cases and compare a plan, a parsed setting or a
// yes/no currency answer with the expected one. The leveled rule is tried first, then the capacity
// and settings it takes as arguments. The currency tests share one helper that builds an
// up-to-date Nodes SST; each case spoils a copy of it, and the rewrite test then shows such a
// stale SST being planned on its own.
constexpr uint64_t MiB = 1 << 20;

struct Sst {
  uint32_t level;
  uint64_t mib;
};

struct LeveledCase {
  const char* name;
  std::vector<Sst> group;
  std::optional<uint32_t> target;  // nullopt: no plan
  // The order counts: inputs are expected by ascending level, and in group order within a level.
  // Levels {1, 0, 1, 0} therefore give positions {1, 3, 0, 2}.
  std::vector<size_t> inputs;      // positions in `group`
  // True when the plan leaves no deeper SST out. With levels {0, 0, 3} and target 1, the level-3
  // SST stays out and the flag is false.
  bool bottom_most = false;
};

TEST(PlanLeveledCompaction, examples) {
  const std::vector<LeveledCase> cases = {
      {"one level-0 sst", {{0, 1}}, std::nullopt, {}},
      {"two 3 MiB level-0 ssts", {{0, 3}, {0, 3}}, 1, {0, 1}, true},
      {"9 MiB of level 0 still goes to level 1", {{0, 5}, {0, 4}}, 1, {0, 1}, true},
      {"level 0 + 1 + 2 fit level 2", {{0, 2}, {1, 10}, {2, 50}}, 2, {0, 1, 2}, true},
      {"deeper level 3 stays out", {{0, 1}, {0, 1}, {3, 1}}, 1, {0, 1}, false},
      {"all full: one below the deepest", {{0, 5}, {1, 10}, {2, 100}}, 3, {0, 1, 2}, true},
      {"level order is group order within a level",
       {{1, 1}, {0, 1}, {1, 1}, {0, 1}},
       1,
       {1, 3, 0, 2},
       true},
      {"a lone level-1 sst has nothing to merge", {{1, 1}}, std::nullopt, {}},
  };
  for (const LeveledCase& c : cases) {
    std::vector<SstDescriptor> ssts;
    for (const Sst& s : c.group) {
      SstDescriptor d;
      d.id = Uuid::random_v4();
      d.level = s.level;
      d.size_bytes = s.mib * MiB;
      ssts.push_back(d);
    }
    // The pointers are taken only once `ssts` is complete, because a later push_back could
    // reallocate it and leave them dangling.
    std::vector<const SstDescriptor*> group;
    for (const auto& d : ssts) group.push_back(&d);
    auto plan = plan_leveled_compaction(group, kDefaultCompactionBaseBytes, 10);
    // Once both sides agree on whether there is a plan, `*c.target` below can be read for each
    // plan that gets past the `continue`.
    ASSERT_EQ(plan.has_value(), c.target.has_value()) << c.name;
    if (!plan) continue;
    EXPECT_EQ(plan->output_level, *c.target) << c.name;
    EXPECT_EQ(plan->bottom_most, c.bottom_most) << c.name;
    std::vector<size_t> inputs;
    // Plan inputs point at the caller's descriptors, so subtracting the start of `ssts` turns each
    // pointer back into its position in the group.
    for (const SstDescriptor* d : plan->inputs) inputs.push_back(d - ssts.data());
    EXPECT_EQ(inputs, c.inputs) << c.name;
  }
}

TEST(LevelCapacity, saturates) {
  EXPECT_EQ(level_capacity(1, 8, 10), 8u);
  // Level 1 holds the base and each further level multiplies it by the ratio: 8 * 10 * 10 = 800 at
  // level 3.
  EXPECT_EQ(level_capacity(3, 8, 10), 800u);
  // 8 MiB times 10^39 is far beyond 64 bits, so the capacity must clamp to the maximum rather than
  // wrap to a small number.
  EXPECT_EQ(level_capacity(40, 8 * MiB, 10), std::numeric_limits<uint64_t>::max());
  // A very deep level always fits.
  SstDescriptor a, b, deep;
  // A quarter of the range each: huge sizes whose sum, about half the range, still does not wrap.
  a.size_bytes = b.size_bytes = std::numeric_limits<uint64_t>::max() / 4;
  deep.level = 60;
  deep.size_bytes = 1;
  std::vector<const SstDescriptor*> group = {&a, &b, &deep};
  auto plan = plan_leveled_compaction(group, kDefaultCompactionBaseBytes, 10);
  ASSERT_TRUE(plan.has_value());
  // The one-byte SST at level 60 must not draw the output down to its level; a shallower one
  // already has room.
  EXPECT_LT(plan->output_level, 60u);
}

// A leading plus is accepted; spaces, a minus and a bare sign are not. A base of 0 and a ratio of
// 1 also give the default, while a ratio of 2 is kept. 2^64 overflows and falls back, but 2^64 - 1
// is valid. Each setting falls back alone: "+" with "2" gives the default base and ratio 2.
TEST(CompactionSettings, parse_strictly_and_fall_back) {
  struct Case {
    std::optional<std::string> base, ratio;
    uint64_t want_base, want_ratio;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, kDefaultCompactionBaseBytes, 10},
      {"0", "1", kDefaultCompactionBaseBytes, 10},
      {"+1024", "+3", 1024, 3},
      {" 5", "5 ", kDefaultCompactionBaseBytes, 10},
      {"-5", "-", kDefaultCompactionBaseBytes, 10},
      {"+", "2", kDefaultCompactionBaseBytes, 2},
      {"18446744073709551616", "18446744073709551615", kDefaultCompactionBaseBytes,
       std::numeric_limits<uint64_t>::max()},
  };
  for (const Case& c : cases) {
    MapEnv env;
    // A nullopt leaves the variable out of the environment, which tests the unset case rather than
    // an empty value.
    if (c.base) env.set(std::string(kEnvCompactionBaseBytes), *c.base);
    if (c.ratio) env.set(std::string(kEnvCompactionLevelRatio), *c.ratio);
    EXPECT_EQ(compaction_base_bytes(env), c.want_base) << c.base.value_or("unset");
    EXPECT_EQ(compaction_level_ratio(env), c.want_ratio) << c.ratio.value_or("unset");
  }
}

// A Nodes SST whose access bundle and side files are current for `props`.
SstDescriptor current_nodes_sst() {
  SstDescriptor d;
  d.id = Uuid::random_v4();
  d.row_count = 10;
  NodePropertyPagesDescriptor pages;
  // The pages must name the SST they belong to; another parent id makes the bundle stale.
  pages.id = pages.parent_sst_id = d.id;
  pages.format_version = 1;
  // Must equal `row_count` above: raising that to 11 while this stays at 10 breaks currency.
  pages.node_count = 10;
  pages.size_bytes = kMinPropertyPagesBytes;
  d.node_locator = NodeLocatorDescriptor{"sst/level0/x-nodes.nloc2", 1, 10, pages};
  EqualityIndexDescriptor eq;
  eq.property = "age";
  eq.mixed_type_complete = eq.numeric_complete = true;
  eq.format = SidecarFormat::PagedV1;
  d.equality_property_indices.push_back(eq);
  // The same object is changed and pushed again, so the "city" side-car keeps both completeness
  // flags and the paged format.
  eq.property = "city";
  d.equality_property_indices.push_back(eq);
  CompositeEqualityIndexDescriptor comp;
  // Order matters here: a side-car over {"name", "age"} does not serve an index over {"age",
  // "name"}.
  comp.properties = {"age", "name"};
  comp.path = "sst/level0/x.eqtix";
  comp.mixed_type_complete = true;
  d.composite_equality_indices.push_back(comp);
  return d;
}

TEST(NodesSstIsCurrent, each_rule_breaks_currency) {
  // The last three fields are nullable, unique and indexed. The helper builds no side-car for
  // "email" or "blob" and is still current, so neither a unique-only nor a Binary property calls
  // for one.
  const std::vector<PropertyDef> props = {
      PropertyDef{"age", DataType::of(DataTypeKind::Int64), true, false, true},
      PropertyDef{"email", DataType::of(DataTypeKind::Utf8), true, true, false},  // unique only
      PropertyDef{"city", DataType::of(DataTypeKind::Utf8), true, false, true},
      PropertyDef{"blob", DataType::of(DataTypeKind::Binary), true, false, true},  // no equality
  };
  const std::vector<IndexDef> indexes = {IndexDef{"i", "P", {"age", "name"}}};
  struct Case {
    const char* name;
    std::function<void(SstDescriptor&)> change;
    // Covers the locator and its property pages only. A stale bundle makes the whole SST stale,
    // whereas a side-car fault leaves this true and clears just `current`.
    bool bundle_current;
    bool current;
  };
  const std::vector<Case> cases = {
      {"as built", [](SstDescriptor&) {}, true, true},
      {"old .nloc locator", [](SstDescriptor& d) { d.node_locator->path = "sst/level0/x.nloc"; },
       false, false},
      {"no locator", [](SstDescriptor& d) { d.node_locator.reset(); }, false, false},
      {"pages of another sst",
       [](SstDescriptor& d) { d.node_locator->property_pages->parent_sst_id = Uuid::random_v4(); },
       false, false},
      {"pages count other rows", [](SstDescriptor& d) { d.row_count = 11; }, false, false},
      {"pages too small",
       [](SstDescriptor& d) { d.node_locator->property_pages->size_bytes = 271; }, false, false},
      {"legacy unique side-car",
       [](SstDescriptor& d) { d.unique_property_indices.emplace_back().property = "email"; }, true,
       false},
      {"equality side-car not numeric-complete",
       [](SstDescriptor& d) { d.equality_property_indices[0].numeric_complete = false; }, true,
       false},
      // Numbers stored under a text property are indexed too: a side-car
      // flushed without them is rebuilt.
      {"text side-car not numeric-complete",
       [](SstDescriptor& d) { d.equality_property_indices[1].numeric_complete = false; }, true,
       false},
      {"no composite side-car", [](SstDescriptor& d) { d.composite_equality_indices.clear(); },
       true, false},
      {"composite over other properties",
       [](SstDescriptor& d) {
         d.composite_equality_indices[0].properties = {"name", "age"};
       },
       true, false},
  };
  for (const Case& c : cases) {
    // A fresh descriptor for each case, so that a single change accounts for the result.
    SstDescriptor d = current_nodes_sst();
    c.change(d);
    EXPECT_EQ(node_access_bundle_is_current(d), c.bundle_current) << c.name;
    EXPECT_EQ(nodes_sst_is_current(d, props, indexes), c.current) << c.name;
  }
}

TEST(PlanCompaction, rewrites_a_stale_or_forced_group_whole) {
  const std::vector<PropertyDef> none;
  SstDescriptor current = current_nodes_sst();
  // The plans below are asked for with no properties and no indexes, so the helper's side-cars are
  // dropped to match.
  current.equality_property_indices.clear();
  current.composite_equality_indices.clear();
  current.level = 2;
  // Copied after the side-cars and level are set, so the locator path is the only difference from
  // `current`.
  SstDescriptor stale = current;
  stale.node_locator->path = "sst/level2/x.nloc";
  for (const auto& [d, force, want] : std::vector<std::tuple<SstDescriptor, bool, bool>>{
           {current, false, false}, {current, true, true}, {stale, false, true}}) {
    std::vector<const SstDescriptor*> group = {&d};
    auto plan = plan_compaction(group, kDefaultCompactionBaseBytes, 10, none, {}, force);
    ASSERT_EQ(plan.has_value(), want);
    if (!plan) continue;
    // A rewrite stays at the SST's own level 2 instead of moving down, even though a lone SST
    // gives the leveled rule nothing to merge.
    EXPECT_EQ(plan->output_level, 2u);
    EXPECT_TRUE(plan->bottom_most);
    EXPECT_EQ(plan->inputs.size(), 1u);
  }
  // Forcing does not invent work: an empty group has no plan.
  EXPECT_FALSE(plan_compaction({}, kDefaultCompactionBaseBytes, 10, none, {}, true));
}

TEST(NodeScopeSchema, empty_scope_unions_indexed_properties) {
  Schema schema;
  auto prop = [](const char* name, DataTypeKind k, bool unique, bool indexed, bool nullable) {
    return PropertyDef{name, DataType::of(k), nullable, unique, indexed};
  };
  // "B" is inserted before "A", yet A's definitions are the ones expected below, so insertion
  // order does not decide which is kept.
  schema.labels["B"] = LabelDef{"B",
                                {prop("k", DataTypeKind::Int64, false, true, false),
                                 prop("u", DataTypeKind::Int64, true, false, true)}};
  schema.labels["A"] = LabelDef{"A",
                                {prop("k", DataTypeKind::Utf8, false, true, true),
                                 prop("plain", DataTypeKind::Utf8, false, false, false),
                                 prop("u", DataTypeKind::Int64, false, true, false)}};
  schema.indexes.push_back(IndexDef{"c", "B", {"k"}});
  const NodeScopeSchema empty = node_scope_schema(schema, "");
  // "k" and "u" appear in both labels but are listed once each; "plain" is neither unique nor
  // indexed and is left out.
  ASSERT_EQ(empty.label.properties.size(), 2u);
  EXPECT_EQ(empty.label.properties[0], prop("k", DataTypeKind::Utf8, false, true, true));
  // First definition (A's) kept; marked indexed, not unique.
  EXPECT_EQ(empty.label.properties[1], prop("u", DataTypeKind::Int64, false, true, false));
  EXPECT_EQ(empty.indexes, schema.indexes);
  const NodeScopeSchema b = node_scope_schema(schema, "B");
  EXPECT_EQ(b.label, schema.labels["B"]);
  // The index "c" names "B", yet the scope of "B" carries no indexes; only the empty scope
  // receives the schema's list.
  EXPECT_TRUE(b.indexes.empty());
  // An unknown label is not an error: it yields a label of that name without properties.
  const NodeScopeSchema other = node_scope_schema(schema, "Nope");
  EXPECT_EQ(other.label.name, "Nope");
  EXPECT_TRUE(other.label.properties.empty());
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
