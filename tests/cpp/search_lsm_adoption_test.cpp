/*
 * Checks how an existing text or vector index SST becomes the base segment of a search state, and
 * when such states are dropped again. The adoption tests build a manifest, pass it as const to
 * adopt, which returns a state, and then place that state with install so that validation can
 * judge the manifest as a whole. The refusal table expects an exact error instead of a state. The
 * remaining tests cover retiring states after a schema or catalog change, and the choice of filter
 * properties that such a change can alter.
 */
#include <gtest/gtest.h>

#include <functional>

#include "search_lsm_fixture.h"
#include "storage/search/lsm/legacy_adoption.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace search_lsm_test;
using F = SearchLsmFault;

// The two ids differ from each other and from the fixture's own, because adoption refuses a nil id
// or an equal pair.
const Uuid kGeneration = uid(200);
const Uuid kBarrier = uid(201);

// base_manifest() with a text v3 artefact t30 (10 documents) and a vector
// v5 artefact v31 (6 points), both up to LSN 9.
Manifest with_artefacts() {
  Manifest m = base_manifest();
  // base_manifest() leaves four Nodes SSTs at indexes 0 to 3, so t30 lands at index 4 and v31 at
  // index 5. The tests below address them by position.
  m.ssts.push_back(text_sst(30, "docs", 1, 9, 10));
  m.ssts.push_back(vector_sst(31, "emb", 1, 9, 6));
  return m;
}

SearchLsmResult<SearchLsmState> adopt(const Manifest& m, SearchIndexKind kind,
                                      std::string_view name, uint8_t legacy,
                                      Uuid generation = kGeneration, Uuid barrier = kBarrier) {
  return register_legacy_search_base(m, kind, name, uid(legacy), generation, barrier);
}

// The adopted state with its barrier descriptor placed in the manifest.
void install(Manifest& m, SearchLsmState s) {
  // The descriptor is built first because the next line moves s away.
  m.ssts.push_back(barrier_sst_descriptor(s, kBarrier, 0, "sst/level0/adopted.slb", 200));
  m.search_lsm.push_back(std::move(s));
}

TEST(LegacyAdoption, text_base_owns_one_event_per_nodes_sst_in_id_order) {
  Manifest m = with_artefacts();
  // Listed out of id order: coverage follows ids, not the list.
  std::swap(m.ssts[0], m.ssts[2]);
  // The swap gives n3, n2, n1, n4, so index 3 is n4. Erasing it also moves t30 from index 4 to
  // index 3.
  m.ssts.erase(m.ssts.begin() + 3);  // three Nodes SSTs: n3, n2, n1
  auto r = adopt(m, SearchIndexKind::Text, "docs", 30);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const SearchLsmState& s = *r;
  EXPECT_EQ(s.index_name, "docs");
  EXPECT_EQ(s.kind, SearchIndexKind::Text);
  EXPECT_EQ(s.catalog_signature, *search_catalog_identity(m, SearchIndexKind::Text, "docs"));
  EXPECT_EQ(s.generation_id, kGeneration);
  EXPECT_EQ(s.status, SearchLsmStatus::Active);
  // Three Nodes SSTs use up events 0, 1 and 2, so the next one is 3. The base owns all three,
  // which puts its frontier at 3 as well.
  EXPECT_EQ(s.next_event_seq, 3u);
  EXPECT_EQ(s.base_frontier, 3u);
  EXPECT_EQ(s.compat_barrier_sst_id, kBarrier);
  EXPECT_TRUE(s.proven_empty_event_ranges.empty());
  ASSERT_EQ(s.segments.size(), 1u);
  const SearchSegmentRef& b = s.segments[0];
  const SstDescriptor& t30 = m.ssts[3];
  ASSERT_EQ(t30.id, uid(30));
  EXPECT_EQ(b.sst_id, uid(30));
  EXPECT_EQ(b.role, SearchSegmentRole::Base);
  EXPECT_EQ(b.format, SearchSegmentFormat::TextV3Base);
  EXPECT_EQ(b.payload, SearchSegmentPayload::Complete);
  EXPECT_EQ(b.event_ranges, (std::vector<SearchEventRange>{{0, 3}}));
  // The LSN bounds are those of the artefact, 1 to 9, and not those of the Nodes SSTs, whose max
  // LSNs are 3, 5 and 7.
  EXPECT_EQ(b.min_lsn, 1u);
  EXPECT_EQ(b.max_lsn, 9u);
  // The 10 rows all count as live payloads and none as suppressions, so the mutation count is 10 +
  // 0.
  EXPECT_EQ(b.mutation_count, 10u);
  EXPECT_EQ(b.live_payload_count, 10u);
  EXPECT_EQ(b.suppress_count, 0u);
  // A text base lists no complete filters even though Doc has the native filter "tag", so the
  // fingerprint below is taken over an empty list.
  EXPECT_TRUE(b.complete_filter_properties.empty());
  EXPECT_EQ(b.content_xxh3, legacy_base_fingerprint(t30, SearchSegmentFormat::TextV3Base, {}));
  // The fixture gives an artefact of 10 rows the totals 10 and 10 * 10 = 100. A base carries them
  // as absolute values, where a delta would carry differences.
  EXPECT_EQ(b.stats, SearchSegmentStats(
                         TextSegmentStats{SearchStatAbsolute{10}, SearchStatAbsolute{100}, 0}));
  const std::vector<SearchCoverage> coverage = {
      {uid(kN1), 3, {{0, 1}}, SegmentCoverage{}},
      {uid(kN2), 5, {{1, 2}}, SegmentCoverage{}},
      {uid(kN3), 7, {{2, 3}}, SegmentCoverage{}},
  };
  EXPECT_EQ(s.coverage, coverage);

  // This has to follow the checks on t30: install appends to m.ssts, which may reallocate and
  // leave that reference dangling.
  install(m, *r);
  EXPECT_TRUE(SearchLsmState::validate(m).has_value());
}

TEST(LegacyAdoption, vector_base_completes_the_label_filters) {
  Manifest m = with_artefacts();
  auto r = adopt(m, SearchIndexKind::Vector, "emb", 31);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const SearchSegmentRef& b = r->segments[0];
  EXPECT_EQ(b.format, SearchSegmentFormat::VectorV5Base);
  // "tag" is the one indexed property of Doc in the fixture; "body" is not indexed and stays out.
  // The same list enters the fingerprint checked next.
  EXPECT_EQ(b.complete_filter_properties, (std::vector<std::string>{"tag"}));
  EXPECT_EQ(b.content_xxh3, legacy_base_fingerprint(m.ssts[5], SearchSegmentFormat::VectorV5Base,
                                                    std::vector<std::string>{"tag"}));
  EXPECT_EQ(b.stats, SearchSegmentStats(VectorSegmentStats{SearchStatAbsolute{6}}));
  EXPECT_EQ(b.mutation_count, 6u);
  // All four Nodes SSTs are still present here, so events 0 to 3 are taken.
  EXPECT_EQ(r->next_event_seq, 4u);
  install(m, *r);
  EXPECT_TRUE(SearchLsmState::validate(m).has_value());
}

TEST(LegacyAdoption, refusals_in_order) {
  struct Case {
    const char* name;
    std::function<void(Manifest&)> setup;
    SearchIndexKind kind;
    uint8_t legacy;
    Uuid generation, barrier;
    uint8_t invariant;
    std::string message;
  };
  const auto text = SearchIndexKind::Text;
  const auto vector = SearchIndexKind::Vector;
  const auto none = [](Manifest&) {};
  const std::string ids = search_lsm_fault_text(F::AdoptIds);
  // Several cases break more than one rule, and the expected message shows which check comes
  // first. The row count cases change one side only: the vector statistics say 7 points against 6
  // rows, and the text SST says 11 rows against 10 documents.
  const Case cases[] = {
      {"no descriptor", [](Manifest& m) { m.text_indexes.clear(); }, text, 30, kGeneration,
       kBarrier, 1, search_lsm_fault_text(F::CatalogDescriptor)},
      // The ids are checked before any SST is looked at (99 does not exist).
      {"generation equals barrier", none, text, 99, kBarrier, kBarrier, 1, ids},
      {"nil generation", none, text, 99, Uuid(), kBarrier, 1, ids},
      {"nil barrier", none, text, 99, kGeneration, Uuid(), 1, ids},
      {"artefact missing", none, text, 99, kGeneration, kBarrier, 4,
       search_lsm_fault_text(F::LegacyMissing, {uid(99).to_string()})},
      {"artefact id twice", [](Manifest& m) { m.ssts.push_back(text_sst(30, "docs", 1, 9, 10)); },
       text, 30, kGeneration, kBarrier, 4, search_lsm_fault_text(F::LegacyAmbiguous)},
      {"artefact of another kind", none, text, 31, kGeneration, kBarrier, 4,
       search_lsm_fault_text(F::LegacyAmbiguous)},
      {"artefact of another index", [](Manifest& m) { m.ssts[4].scope = "other"; }, text, 30,
       kGeneration, kBarrier, 4, search_lsm_fault_text(F::LegacyAmbiguous)},
      {"no Nodes SST", [](Manifest& m) { m.ssts.erase(m.ssts.begin(), m.ssts.begin() + 4); }, text,
       30, kGeneration, kBarrier, 6, search_lsm_fault_text(F::NoNodesSst)},
      {"a Nodes SST outruns the artefact",
       [](Manifest& m) {
         // Both n2 and n3 now pass the artefact's max LSN of 9, yet the error names a single SST,
         // n2 with 12.
         m.ssts[1].max_lsn = 12;
         m.ssts[2].max_lsn = 11;
       },
       text, 30, kGeneration, kBarrier, 6,
       search_lsm_fault_text(F::NodesOutrun, {uid(kN2).to_string(), "12", "9"})},
      {"text artefact with vector statistics",
       [](Manifest& m) { m.ssts[4].kind_specific = VectorGraphSstStats{}; }, text, 30, kGeneration,
       kBarrier, 4, search_lsm_fault_text(F::LegacyKindStats)},
      {"point count differs from rows",
       [](Manifest& m) { std::get<VectorGraphSstStats>(m.ssts[5].kind_specific).point_count = 7; },
       vector, 31, kGeneration, kBarrier, 4, search_lsm_fault_text(F::LegacyRowCount)},
      {"document count differs from rows", [](Manifest& m) { m.ssts[4].row_count = 11; }, text, 30,
       kGeneration, kBarrier, 4, search_lsm_fault_text(F::LegacyRowCount)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own fresh manifest, so no setup leaks into the next one.
    Manifest m = with_artefacts();
    c.setup(m);
    const std::string name = c.kind == text ? "docs" : "emb";
    auto r = adopt(m, c.kind, name, c.legacy, c.generation, c.barrier);
    // A fatal check, because reading error() from a successful result below would be invalid.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (SearchLsmInvariantError{name, c.message, c.invariant}));
  }
}

TEST(StaleSearchBuilds, retires_states_whose_signature_no_longer_matches) {
  Manifest m = valid_manifest();
  // A third state, on another label, that the schema change leaves alone.
  m.schema.labels.emplace("Note", LabelDef{"Note", {}});
  m.text_indexes.push_back(TextIndexDescriptor::create("notes", "Note", {"body"}));
  SearchLsmState notes;
  notes.index_name = "notes";
  notes.kind = SearchIndexKind::Text;
  // The label and the index descriptor must already be in m, since the signature is looked up
  // there by kind and name.
  notes.catalog_signature = *search_catalog_identity(m, SearchIndexKind::Text, "notes");
  notes.generation_id = uid(102);
  // Inserting between docs and emb makes the retirement remove entries on both sides of one that
  // stays.
  m.search_lsm.insert(m.search_lsm.begin() + 1, notes);
  m.search_index_builds = {
      {SstKind::TextIndex, "docs", "x", 1},
      {SstKind::VectorGraph, "docs", "x", 2},  // another kind: kept
      {SstKind::TextIndex, "notes", "x", 3},
      {SstKind::VectorGraph, "emb", "x", 4},
  };
  const std::vector<SstDescriptor> before = m.ssts;

  // "tag" stops being a native filter of Doc: both Doc indexes go stale.
  for (PropertyDef& p : m.schema.labels.at("Doc").properties) p.indexed = false;
  // The signature of the text index depends on the native filters too, so clearing the flag
  // retires docs along with emb.
  EXPECT_EQ(retire_stale_search_builds(m), (std::vector<std::string>{"docs", "emb"}));
  ASSERT_EQ(m.search_lsm.size(), 1u);
  EXPECT_EQ(m.search_lsm[0], notes);
  EXPECT_EQ(m.search_index_builds,
            (std::vector<SearchIndexBuildState>{{SstKind::VectorGraph, "docs", "x", 2},
                                                {SstKind::TextIndex, "notes", "x", 3}}));
  std::vector<SstDescriptor> kept;
  // The segments and barriers of both retired states must go. The notes state refers to no SST, so
  // the Nodes SSTs are all that remains.
  for (const SstDescriptor& d : before)
    if (d.kind == SstKind::Nodes) kept.push_back(d);
  EXPECT_EQ(m.ssts, kept);
  EXPECT_TRUE(SearchLsmState::validate(m).has_value());
  // Nothing more to retire.
  EXPECT_TRUE(retire_stale_search_builds(m).empty());
}

TEST(StaleSearchBuilds, ambiguous_or_missing_descriptor_retires) {
  Manifest m = valid_manifest();
  // With two descriptors for docs and none for emb, neither index has a single identity to compare
  // with, and that counts as stale.
  m.text_indexes.push_back(m.text_indexes[0]);
  m.vector_indexes.clear();
  EXPECT_EQ(retire_stale_search_builds(m), (std::vector<std::string>{"docs", "emb"}));
  EXPECT_TRUE(m.search_lsm.empty());

  // When every signature still matches, the call must leave the whole manifest equal to its copy.
  Manifest current = valid_manifest();
  const Manifest unchanged = current;
  EXPECT_TRUE(retire_stale_search_builds(current).empty());
  EXPECT_EQ(current, unchanged);
}

TEST(NativeFilterProperties, indexed_non_unique_string_and_bool_properties_by_name) {
  Schema s;
  LabelDef l{"L", {}};
  // The third field is fixed at true; the cases vary the type, the unique flag and the indexed
  // flag.
  const auto prop = [](std::string name, DataTypeKind k, bool unique, bool indexed) {
    return PropertyDef{std::move(name), DataType::of(k), true, unique, indexed};
  };
  l.properties = {prop("zeta", DataTypeKind::Utf8, false, true),
                  prop("flag", DataTypeKind::Bool, false, true),
                  prop("big", DataTypeKind::LargeUtf8, false, true),
                  prop("id", DataTypeKind::Utf8, true, true),
                  prop("plain", DataTypeKind::Utf8, false, false),
                  prop("n", DataTypeKind::Int64, false, true),
                  prop("Zed", DataTypeKind::Utf8, false, true)};
  s.labels.emplace("L", l);
  // "id" drops out as unique, "plain" as not indexed and "n" as an integer. The order is by byte
  // value, so the capital in "Zed" sorts before "big".
  EXPECT_EQ(native_filter_properties(s, "L"),
            (std::vector<std::string>{"Zed", "big", "flag", "zeta"}));
  EXPECT_TRUE(native_filter_properties(s, "Undeclared").empty());
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
