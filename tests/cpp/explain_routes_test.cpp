// EXPLAIN's route lines: one per seek, the outer seek first, numeric
// literals counted against numeric postings only.
#include "query/plan/explain_routes.h"

#include <gtest/gtest.h>

#include "plan_test_util.h"
#include "support/node_sst_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using plan_test::expr_of;
using namespace tavrin::testing;

// A snapshot over one node SST of label A whose equality index on k holds
// strings only: posting sidecars, no numeric postings.
struct StringIndexOnK {
  SnapshotNamespace space;
  SnapshotPtr snap;

  StringIndexOnK() {
    SstDescriptor d;
    d.kind = SstKind::Nodes;
    d.scope = "A";
    EqualityIndexDescriptor e;
    e.property = "k";
    e.path = "sst/e";
    e.key_encoding = EqualityKeyEncoding::ScalarV1;
    e.mixed_type_complete = true;
    d.equality_property_indices = {e};
    space.manifest.ssts = {d};
    snap = Snapshot::create(SnapshotSources(space.ns, space.view()));
  }
};

TEST(ExplainRoutes, one_line_per_seek_outer_first) {
  StringIndexOnK fixture;
  const Snapshot& snap = *fixture.snap;

  std::vector<std::string> none;
  explain_index_choice(LogicalPlan(ops::Empty{}), snap, none);
  EXPECT_TRUE(none.empty());

  LogicalPlan inner =
      ops::NodeByPropertyValue{"A", "m", "k", expr_of("1"), false, plan_box(ops::Empty{})};
  LogicalPlan tuple = ops::NodeByPropertyTuple{
      "A", "t", {"k", "j"}, {expr_of("'x'"), expr_of("2")}, plan_box(std::move(inner))};
  LogicalPlan outer =
      ops::NodeByPropertyValue{"A", "n", "k", expr_of("'s'"), true, plan_box(std::move(tuple))};
  std::vector<std::string> lines;
  explain_index_choice(outer, snap, lines);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "# route: A.k \u2192 index (posting lookup; posting sidecars 1/1 SSTs)");
  EXPECT_EQ(lines[1],
            "# route: A.(k, j) \u2192 SCAN FALLBACK (tuple sidecars 0/1 SSTs; a compaction pass "
            "materializes the rest)");
  EXPECT_EQ(lines[2],
            "# route: A.k \u2192 SCAN FALLBACK (numeric postings 0/1 SSTs; a compaction pass "
            "materializes the rest)");
}

// The route of a seek is the one its value takes: a number, whether literal,
// negated or passed as a parameter, looks up numeric postings, which a
// string-only index lacks; a string parameter uses the posting sidecars.
TEST(ExplainRoutes, a_seek_by_a_number_is_routed_to_numeric_postings) {
  StringIndexOnK fixture;
  const Snapshot& snap = *fixture.snap;
  const std::string index = "# route: A.k \u2192 index (unique lookup; posting sidecars 1/1 SSTs)";
  const std::string numeric =
      "# route: A.k \u2192 SCAN FALLBACK (numeric postings 0/1 SSTs; a compaction pass "
      "materializes the rest)";
  const std::set<std::string> numeric_params{"n"};
  struct Case {
    const char* value;
    const std::string& route;
  };
  for (const Case& c : {Case{"'s'", index}, Case{"$s", index}, Case{"7", numeric},
                        Case{"-7", numeric}, Case{"$n", numeric}}) {
    LogicalPlan seek =
        ops::NodeByPropertyValue{"A", "m", "k", expr_of(c.value), false, plan_box(ops::Empty{})};
    std::vector<std::string> lines;
    explain_index_choice(seek, snap, lines, numeric_params);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.route) << c.value;
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
