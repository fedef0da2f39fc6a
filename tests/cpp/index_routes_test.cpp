// The route lines EXPLAIN prints for property and tuple seeks, from the
// snapshot's manifest alone.
#include "storage/read/index_routes.h"

#include <gtest/gtest.h>

#include "support/node_sst_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

// Describes an equality side file on one property, complete for mixed types and with a path. The
// `numeric` argument alone decides whether the entry also counts when a route line counts numeric
// postings.
EqualityIndexDescriptor eq(std::string property, bool numeric) {
  EqualityIndexDescriptor e;
  e.property = std::move(property);
  e.path = "sst/e";
  e.key_encoding = EqualityKeyEncoding::ScalarV1;
  e.mixed_type_complete = true;
  e.numeric_complete = numeric;
  return e;
}

// Kind and scope are enough for a route to count this SST, and it counts for the label equal to
// its scope: the City SST below does not enter the totals of a Person line.
SstDescriptor node_sst(std::string scope) {
  SstDescriptor d;
  d.kind = SstKind::Nodes;
  d.scope = std::move(scope);
  return d;
}

// The two flags after the property choose the wording: the first says posting lookup instead of
// unique lookup, the second counts numeric postings instead of posting sidecars. Full coverage
// gives an index line, partial coverage a scan fallback with its count, and a label without SSTs a
// memtable line.
TEST(IndexRoutes, lines_name_the_route_and_the_counts) {
  SnapshotNamespace n;
  // Three Person SSTs: two index email (one of them numerically), one not.
  n.manifest.ssts = {node_sst("Person"), node_sst("Person"), node_sst("Person"), node_sst("City")};
  // The two email entries give 2/3 for ordinary postings but 1/3 for numeric ones, as the second
  // entry is not numeric and the third SST has none.
  n.manifest.ssts[0].equality_property_indices = {eq("email", true)};
  n.manifest.ssts[1].equality_property_indices = {eq("email", false)};
  CompositeEqualityIndexDescriptor ab;
  ab.properties = {"a", "b"};
  ab.path = "sst/c";
  ab.mixed_type_complete = true;
  // Same properties in the other order. A tuple entry counts just for its own order, so (a, b) is
  // found in the first and third SSTs and the line reads 2/3, not 3/3.
  CompositeEqualityIndexDescriptor ba = ab;
  ba.properties = {"b", "a"};
  n.manifest.ssts[0].composite_equality_indices = {ab};
  n.manifest.ssts[1].composite_equality_indices = {ba};
  n.manifest.ssts[2].composite_equality_indices = {ab};
  auto snap = Snapshot::create(SnapshotSources(n.ns, n.view()));
  const std::vector<std::string> props_ab = {"a", "b"};
  struct Case {
    std::string got;
    std::string want;
  };
  // An empty label prints as * and has no SSTs in scope here, although four exist: none of their
  // scopes is empty.
  const std::vector<Case> cases = {
      {property_seek_route(*snap, "Person", "email", true, false),
       "# route: Person.email \u2192 SCAN FALLBACK (posting sidecars 2/3 SSTs; a compaction pass "
       "materializes the rest)"},
      {property_seek_route(*snap, "Person", "email", false, true),
       "# route: Person.email \u2192 SCAN FALLBACK (numeric postings 1/3 SSTs; a compaction pass "
       "materializes the rest)"},
      {property_seek_route(*snap, "Robot", "email", false, false),
       "# route: Robot.email \u2192 memtable (unique lookup; no SSTs in scope)"},
      {property_seek_route(*snap, "", "email", true, false),
       "# route: *.email \u2192 memtable (posting lookup; no SSTs in scope)"},
      {tuple_seek_route(*snap, "Person", props_ab),
       "# route: Person.(a, b) \u2192 SCAN FALLBACK (tuple sidecars 2/3 SSTs; a compaction pass "
       "materializes the rest)"},
      {tuple_seek_route(*snap, "Robot", props_ab),
       "# route: Robot.(a, b) \u2192 memtable (tuple lookup; no SSTs in scope)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Closes both gaps: the third SST gains email, and the second swaps (b, a) for (a, b). Both
  // counts become 3/3 and the route turns from scan fallback to index.
  n.manifest.ssts[2].equality_property_indices = {eq("email", false)};
  n.manifest.ssts[1].composite_equality_indices = {ab};
  // A second snapshot is made after the edits, so the full-coverage lines do not depend on the
  // first one seeing them.
  auto full = Snapshot::create(SnapshotSources(n.ns, n.view()));
  EXPECT_EQ(property_seek_route(*full, "Person", "email", false, false),
            "# route: Person.email \u2192 index (unique lookup; posting sidecars 3/3 SSTs)");
  EXPECT_EQ(tuple_seek_route(*full, "Person", props_ab),
            "# route: Person.(a, b) \u2192 index (tuple lookup; posting sidecars 3/3 SSTs)");
}

// An SST whose side file could not be built (a key too long for any) is
// scanned after every compaction too: its line says so instead of promising
// a compaction pass.
TEST(IndexRoutes, keys_too_long_to_index_are_no_work_for_compaction) {
  SnapshotNamespace n;
  n.manifest.ssts = {node_sst("Person"), node_sst("Person"), node_sst("Person")};
  // eq() fills in a path and marks the entry complete, so both are taken back here. The
  // unsupported flag separates this SST from one that simply has no entry yet.
  EqualityIndexDescriptor unbuilt = eq("email", false);
  unbuilt.path.clear();
  unbuilt.mixed_type_complete = false;
  unbuilt.paged_build_unsupported = true;
  n.manifest.ssts[0].equality_property_indices = {eq("email", true)};
  n.manifest.ssts[1].equality_property_indices = {unbuilt};
  CompositeEqualityIndexDescriptor ab;
  ab.properties = {"a", "b"};
  ab.paged_build_unsupported = true;
  n.manifest.ssts[1].composite_equality_indices = {ab};
  auto snap = Snapshot::create(SnapshotSources(n.ns, n.view()));
  const std::vector<std::string> props_ab = {"a", "b"};
  // Every SST lacking the side file lacks it for good.
  SnapshotNamespace only = n;
  // Leaves one indexed and one unbuilt SST: 1/2, with nothing for compaction to add, so the line
  // has no compaction clause.
  only.manifest.ssts.pop_back();
  EXPECT_EQ(property_seek_route(*Snapshot::create(SnapshotSources(only.ns, only.view())), "Person",
                                "email", true, false),
            "# route: Person.email \u2192 SCAN FALLBACK (posting sidecars 1/2 SSTs; 1 SSTs hold "
            "keys too long to index and stay scanned)");
  // Of three SSTs one is indexed and one is unbuilt, which leaves 3 - 1 - 1 = 1 for compaction.
  EXPECT_EQ(property_seek_route(*snap, "Person", "email", true, false),
            "# route: Person.email \u2192 SCAN FALLBACK (posting sidecars 1/3 SSTs; a compaction "
            "pass materializes 1 more; 1 SSTs hold keys too long to index and stay scanned)");
  EXPECT_EQ(property_seek_route(*snap, "Person", "email", false, true),
            "# route: Person.email \u2192 SCAN FALLBACK (numeric postings 1/3 SSTs; a compaction "
            "pass materializes 1 more; 1 SSTs hold keys too long to index and stay scanned)");
  // No SST has a usable tuple entry, hence 0/3. The flag rules out the second SST, so 3 - 0 - 1 =
  // 2 remain for compaction.
  EXPECT_EQ(tuple_seek_route(*snap, "Person", props_ab),
            "# route: Person.(a, b) \u2192 SCAN FALLBACK (tuple sidecars 0/3 SSTs; a compaction "
            "pass materializes 2 more; 1 SSTs hold keys too long to index and stay scanned)");
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
