/*
 * Checks that a ManifestView answers lookups from the SST descriptors of its manifest, and that
 * copies of a view share one index. The helpers build descriptors and wrap them in a view; the
 * tests then look up by kind, scope and key. Results are positions in the descriptor list passed
 * to view_with, so the order of that list decides the expected numbers.
 */
#include "storage/manifest/manifest_view.h"

#include <gtest/gtest.h>

#include <optional>

#include "manifest_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

SstDescriptor sst(SstKind kind, std::string scope, uint32_t level, uint64_t min, uint64_t max) {
  SstDescriptor s;
  s.kind = kind;
  s.scope = std::move(scope);
  s.level = level;
  s.min_key = NodeId::from_halves(0, min);
  s.max_key = NodeId::from_halves(0, max);
  s.path = "sst/level" + std::to_string(level) + "/x";
  return s;
}

ManifestView view_with(std::vector<SstDescriptor> ssts) {
  Manifest m = testing::minimal_manifest();
  m.ssts = std::move(ssts);
  // The pointer reads version and epoch from m, so it is built before m is moved into the view.
  ManifestPointer p{m.version, m.epoch, "tenants/acme/manifest/v0000000000000003.json"};
  return ManifestView(p, std::string("etag-1"), std::nullopt, std::move(m));
}

TEST(ManifestView, answers_from_the_descriptors_by_kind_and_scope) {
  ManifestView view = view_with(
      {sst(SstKind::Nodes, "nodes", 0, 10, 50), sst(SstKind::EdgesFwd, "KNOWS", 1, 0, 100),
       sst(SstKind::EdgesInv, "KNOWS", 1, 0, 100), sst(SstKind::Nodes, "nodes", 1, 40, 60)});
  // Key 45 lies in both 10..50 and 40..60, so levels 0 and 1 both match, at positions 0 and 3.
  EXPECT_EQ(view.ssts_covering_key(SstKind::Nodes, "nodes", NodeId::from_halves(0, 45)),
            (std::vector<SstPosition>{0, 3}));
  // Key 100 equals max_key, which shows that the upper bound is inclusive.
  EXPECT_EQ(view.ssts_covering_key(SstKind::EdgesInv, "KNOWS", NodeId::from_halves(0, 100)),
            (std::vector<SstPosition>{2}));
  EXPECT_TRUE(view.ssts_covering_key(SstKind::EdgesFwd, "knows", NodeId()).empty());
  EXPECT_TRUE(view.ssts_covering_key(SstKind::TextIndex, "", NodeId()).empty());
  const SstGroup* g = view.sst_group(SstKind::Nodes, "nodes");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->ssts, (std::vector<SstPosition>{0, 3}));
  EXPECT_EQ(view.sst_group(SstKind::VectorGraph, "nodes"), nullptr);
  EXPECT_EQ(view.pointer_e_tag(), std::optional<std::string>("etag-1"));
  EXPECT_EQ(view.pointer_version(), std::nullopt);
}

TEST(ManifestView, copies_share_one_index_that_outlives_the_original) {
  std::optional<ManifestView> original = view_with({sst(SstKind::Nodes, "n", 0, 1, 9)});
  ManifestView copy = *original;
  EXPECT_EQ(&copy.sst_index(), &original->sst_index());
  EXPECT_EQ(&copy.manifest(), &original->manifest());
  // The group pointer comes from the copy but points into the shared index, so it must stay valid
  // after the original is reset.
  const SstGroup* g = copy.sst_group(SstKind::Nodes, "n");
  original.reset();
  EXPECT_EQ(g->ssts.size(), 1u);
  EXPECT_EQ(copy.ssts_covering_key(SstKind::Nodes, "n", NodeId::from_halves(0, 5)),
            (std::vector<SstPosition>{0}));
  EXPECT_EQ(copy.manifest().ssts.size(), 1u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
