/*
 * Tests check_search_index_descriptor, which decides whether an opened vector v5 base matches the
 * SST descriptor and segment reference that claim to describe it. The fixture assembles a small
 * base, opens it and fills in a matching descriptor and segment, ending with the content
 * fingerprint. Each case changes a fresh fixture, recomputes the fingerprint where the change
 * would make it stale and the case isn't about that, and compares the yes or no answer.
 */
#include "storage/search/read/descriptor_check.h"

#include <gtest/gtest.h>

#include <functional>

#include "storage/search/lsm/catalog_identity.h"
#include "storage/sst/edges/range_source.h"
#include "vector_v5_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

namespace f5 = tavrin::v5_fixture;

// A v5 base of five points with filter properties "a" and "ab", and the
// descriptor and segment reference that describe it.
struct DescriptorFixture {
  DescriptorFixture() {
    f5::Spec spec;
    spec.dimension = 2;
    spec.metric = "dot";
    // Five points with ascending ids from 3 to 12 over two pages. The row count, point count, live
    // count and min and max keys set below must follow from this list.
    spec.pages = {{{f5::id(3), {1, 0}, {}}, {f5::id(5), {0, 1}, {}}},
                  {{f5::id(8), {1, 1}, {}}, {f5::id(9), {2, 1}, {}}, {f5::id(12), {1, 2}, {}}}};
    spec.filter_properties = {"a", "ab"};
    object = f5::assemble(spec).object;
    auto opened = VectorV5Reader::open(
        std::make_shared<MemoryRangeSource>(SharedBytes::copy_of(object)), object.size());
    EXPECT_TRUE(opened.has_value());
    base = *opened;

    sst.id = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a09");
    sst.kind = SstKind::VectorGraph;
    sst.path = "indexes/emb/base.vg5";
    sst.size_bytes = object.size();
    sst.row_count = 5;
    sst.min_key = f5::id(3);
    sst.max_key = f5::id(12);
    sst.kind_specific = VectorGraphSstStats{2, "dot", 5, 0, 0, 1.2f, 0};

    segment.sst_id = sst.id;
    segment.role = SearchSegmentRole::Base;
    segment.format = SearchSegmentFormat::VectorV5Base;
    segment.live_payload_count = 5;
    // Claims one of the two indexed properties, which is allowed: the segment may list fewer
    // properties than the base has, but none it lacks.
    segment.complete_filter_properties = {"ab"};
    segment.stats = VectorSegmentStats{SearchStatAbsolute{5}};
    // Must come last, because the fingerprint is computed from the descriptor, format and property
    // list set above.
    refingerprint();
  }
  // Needed after a change to the descriptor, the format or the property list. Otherwise the check
  // could fail on the stale fingerprint and hide whether the changed field itself was compared.
  // The segment stats aren't an input.
  void refingerprint() {
    segment.content_xxh3 =
        legacy_base_fingerprint(sst, segment.format, segment.complete_filter_properties);
  }
  bool check() const { return check_search_index_descriptor(base.get(), sst, segment); }

  std::string object;
  std::shared_ptr<const VectorV5Reader> base;
  SstDescriptor sst;
  SearchSegmentRef segment;
};

TEST(DescriptorCheck, a_matching_base_passes_and_every_mismatch_fails) {
  struct Case {
    const char* name;
    std::function<void(DescriptorFixture&)> mutate;
    bool refingerprint;  // recompute the fingerprint after the change
    bool pass;
  };
  // std::get throws if the variant holds another type, so this works while the fixture's vector
  // graph stats are in place.
  const auto graph = [](DescriptorFixture& f) -> VectorGraphSstStats& {
    return std::get<VectorGraphSstStats>(f.sst.kind_specific);
  };
  // Cases with true refresh the fingerprint, so a refusal must come from the changed field. The
  // stats cases need no refresh, as stats aren't part of the fingerprint. The last two leave it
  // stale on purpose. Metric names are compared by case, so "Dot" doesn't match "dot", and a delta
  // of 5 isn't accepted in place of an absolute 5.
  const std::vector<Case> cases = {
      {"unchanged", [](DescriptorFixture&) {}, false, true},
      {"no complete filter properties",
       [](DescriptorFixture& f) { f.segment.complete_filter_properties.clear(); }, true, true},
      {"both filter properties",
       [](DescriptorFixture& f) {
         f.segment.complete_filter_properties = {"a", "ab"};
       },
       true, true},
      {"kind specific of another kind",
       [](DescriptorFixture& f) { f.sst.kind_specific = TextIndexSstStats{}; }, true, false},
      {"stats of a text segment",
       [](DescriptorFixture& f) { f.segment.stats = TextSegmentStats{}; }, false, false},
      {"live count as a delta of the right value",
       [](DescriptorFixture& f) { f.segment.stats = VectorSegmentStats{SearchStatDelta{5}}; },
       false, false},
      {"live count differs",
       [](DescriptorFixture& f) { f.segment.stats = VectorSegmentStats{SearchStatAbsolute{4}}; },
       false, false},
      {"dimension", [&](DescriptorFixture& f) { graph(f).dim = 3; }, true, false},
      {"metric in another case", [&](DescriptorFixture& f) { graph(f).metric = "Dot"; }, true,
       false},
      {"metric", [&](DescriptorFixture& f) { graph(f).metric = "cosine"; }, true, false},
      {"point count", [&](DescriptorFixture& f) { graph(f).point_count = 6; }, true, false},
      {"row count", [](DescriptorFixture& f) { f.sst.row_count = 4; }, true, false},
      {"min key", [](DescriptorFixture& f) { f.sst.min_key = f5::id(2); }, true, false},
      {"max key", [](DescriptorFixture& f) { f.sst.max_key = f5::id(13); }, true, false},
      {"filter property the base did not index",
       [](DescriptorFixture& f) { f.segment.complete_filter_properties = {"b"}; }, true, false},
      {"filter property a prefix of an indexed one",
       [](DescriptorFixture& f) { f.segment.complete_filter_properties = {"abc"}; }, true, false},
      {"fingerprint of another descriptor", [](DescriptorFixture& f) { f.sst.max_lsn = 77; }, false,
       false},
      {"fingerprint of another format",
       [](DescriptorFixture& f) { f.segment.format = SearchSegmentFormat::TextV3Base; }, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DescriptorFixture f;
    c.mutate(f);
    // Runs after the mutation so that the fingerprint covers the changed values.
    if (c.refingerprint) f.refingerprint();
    EXPECT_EQ(f.check(), c.pass);
  }
}

TEST(DescriptorCheck, other_vector_object_kinds_never_pass) {
  DescriptorFixture f;
  // The descriptor and segment are the unchanged ones that pass with the real base, so the null
  // reader alone causes the refusal.
  EXPECT_FALSE(check_search_index_descriptor(nullptr, f.sst, f.segment));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
