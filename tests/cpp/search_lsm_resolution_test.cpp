/*
 * Checks how a reader finds out what it may use for an index: an active state, a state that is
 * just a legacy base, a bare legacy SST, or nothing, with a reason. Manifests come from the
 * fixture or from vector_chain and are then altered, mostly in one fact, before they are resolved.
 * A second group asks whether a legacy SST has fallen behind newer Nodes SSTs. The fallback test
 * for vector indexes joins both: it looks at the state where there is one and at staleness where
 * there is none.
 */
#include <gtest/gtest.h>

#include <functional>

#include "search_lsm_fixture.h"
#include "storage/search/lsm/state_resolution.h"
#include "storage/search/lsm/state_validation.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace search_lsm_test;
using Reason = SearchIndexUnresolvedReason;

std::optional<Reason> reason_of(const SearchIndexResolution& r) {
  if (const auto* u = std::get_if<SearchIndexUnresolved>(&r)) return u->reason;
  // A usable resolution has no reason, so comparing it with an expected one fails as a plain
  // mismatch.
  return std::nullopt;
}

// A valid vector state of `deltas` one-event VectorV6 deltas, after an
// optional VectorV5Base base owning event 0.
Manifest vector_chain(size_t deltas, bool v5_base) {
  Manifest m = base_manifest();
  m.ssts.resize(1);  // one Nodes SST, n1
  // Supplies the signature and generation; the segments, empty ranges and coverage are replaced
  // below to suit the single Nodes SST.
  SearchLsmState s = emb_state(m);
  s.segments.clear();
  s.proven_empty_event_ranges.clear();
  // Event 0 belongs to the base if there is one, and otherwise to the first delta, so this entry
  // fits both shapes.
  s.coverage = {SearchCoverage{uid(kN1), 3, {{0, 1}}, SegmentCoverage{}}};
  uint64_t event = 0;
  if (v5_base) {
    m.ssts.push_back(vector_sst(30, "emb", 1, 1, 1));
    SearchSegmentRef b = segment(30, SearchSegmentRole::Base, SearchSegmentFormat::VectorV5Base,
                                 {{0, 1}}, 1, 1, 1, 0, VectorSegmentStats{SearchStatAbsolute{1}});
    // The fingerprint is taken from the descriptor just pushed, with the same empty filter list
    // that the segment has. back() must still be the base here, so this comes before the deltas
    // are added.
    b.content_xxh3 = legacy_base_fingerprint(m.ssts.back(), b.format, {});
    s.segments.push_back(b);
    s.base_frontier = 1;
    event = 1;
  }
  for (size_t i = 0; i < deltas; ++i, ++event) {
    // Ids start at 40 to stay clear of n1, the barrier and the base; 33 deltas reach 72.
    const auto n = static_cast<uint8_t>(40 + i);
    m.ssts.push_back(vector_sst(n, "emb", 2, 2, 1));
    s.segments.push_back(segment(n, SearchSegmentRole::Delta, SearchSegmentFormat::VectorV6,
                                 {{event, event + 1}}, 2, 2, 1, 0,
                                 VectorSegmentStats{SearchStatDelta{1}}));
  }
  // The ranges must join up without a gap to the next event. A base and two deltas own [0,1),
  // [1,2) and [2,3), which gives 3.
  s.next_event_seq = event;
  if (event == 0) {  // no event yet, so no Nodes SST either
    m.ssts.clear();
    s.coverage.clear();
  }
  // Added after the clear() above, which would have removed the barrier too.
  add_barrier(m, s, kEmbBarrier);
  m.search_lsm = {s};
  // A non-fatal check, since a fatal one cannot be used in a function that returns a value. It
  // holds for 33 deltas as well, so the segment limit belongs to resolution and not to validation.
  EXPECT_TRUE(SearchLsmState::validate(m).has_value()) << deltas;
  return m;
}

TEST(SearchLsmResolution, readable_states) {
  const Manifest m = valid_manifest();
  const auto docs = resolve_search_index_state(m, SearchIndexKind::Text, "docs");
  const auto* active = std::get_if<SearchIndexActive>(&docs);
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(active->state, m.search_lsm[0]);
  EXPECT_EQ(active->compat_barrier_sst_id, uid(kDocsBarrier));

  // 32 segments is the largest count accepted; the table below refuses 33. A state without any
  // segment is readable too.
  EXPECT_TRUE(std::holds_alternative<SearchIndexActive>(
      resolve_search_index_state(vector_chain(32, false), SearchIndexKind::Vector, "emb")));
  EXPECT_TRUE(std::holds_alternative<SearchIndexActive>(
      resolve_search_index_state(vector_chain(0, false), SearchIndexKind::Vector, "emb")));
  EXPECT_TRUE(std::holds_alternative<SearchIndexActive>(
      resolve_search_index_state(vector_chain(2, true), SearchIndexKind::Vector, "emb")));
  Manifest v6_base = vector_chain(2, true);
  // A base in the current format under deltas is as readable as the V5 one above.
  v6_base.search_lsm[0].segments[0].format = SearchSegmentFormat::VectorV6;
  EXPECT_TRUE(std::holds_alternative<SearchIndexActive>(
      resolve_search_index_state(v6_base, SearchIndexKind::Vector, "emb")));

  // A V5 base without deltas resolves to its own alternative, which names the base SST to read,
  // and not to an active state.
  const Manifest lone = vector_chain(0, true);
  const auto base = resolve_search_index_state(lone, SearchIndexKind::Vector, "emb");
  const auto* legacy = std::get_if<SearchIndexLegacyBase>(&base);
  ASSERT_NE(legacy, nullptr);
  EXPECT_EQ(legacy->base_sst_id, uid(30));
  EXPECT_EQ(legacy->compat_barrier_sst_id, uid(kEmbBarrier));
  EXPECT_EQ(legacy->state, lone.search_lsm[0]);
}

TEST(SearchLsmResolution, unusable_states) {
  struct Case {
    const char* name;
    std::function<Manifest()> manifest;
    SearchIndexKind kind;
    const char* index;
    Reason reason;
  };
  const auto text = SearchIndexKind::Text;
  const auto vector = SearchIndexKind::Vector;
  // Validation covers the whole manifest before the requested state is looked at, so a nil
  // generation in docs also blocks emb. Likewise a second state for docs is invalid, even though
  // the added one is merely building.
  const Case cases[] = {
      {"building",
       [] {
         Manifest m = valid_manifest();
         m.search_lsm[0].status = SearchLsmStatus::Building;
         return m;
       },
       text, "docs", Reason::NotActive},
      {"two states",
       [] {
         Manifest m = valid_manifest();
         m.search_lsm.push_back(m.search_lsm[0]);
         // The copy differs in status, but it still repeats the kind and name.
         m.search_lsm.back().status = SearchLsmStatus::Building;
         return m;
       },
       text, "docs", Reason::Invalid},
      {"another index invalid",
       [] {
         Manifest m = valid_manifest();
         m.search_lsm[0].generation_id = Uuid();
         return m;
       },
       vector, "emb", Reason::Invalid},
      {"33 segments", [] { return vector_chain(33, false); }, vector, "emb",
       Reason::TooManySegments},
      {"shadow-only segment",
       [] {
         Manifest m = valid_manifest();
         m.search_lsm[1].segments[0].payload = SearchSegmentPayload::ShadowOnly;
         return m;
       },
       vector, "emb", Reason::Unsupported},
      {"text v3 base under deltas",
       [] {
         Manifest m = valid_manifest();
         SearchSegmentRef& b = m.search_lsm[0].segments[0];
         // Changing the format alone would leave a wrong fingerprint and make the state invalid.
         // The loop below recomputes it, so the unsupported format is the one thing left to
         // report.
         b.format = SearchSegmentFormat::TextV3Base;
         for (SstDescriptor& d : m.ssts)
           if (d.id == b.sst_id) b.content_xxh3 = legacy_base_fingerprint(d, b.format, {});
         return m;
       },
       text, "docs", Reason::Unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The manifest is built here, inside the trace, so a failed check in vector_chain is reported
    // under the case's name.
    EXPECT_EQ(reason_of(resolve_search_index_state(c.manifest(), c.kind, c.index)), c.reason);
  }
}

TEST(SearchLsmResolution, legacy_artefacts_without_state) {
  Manifest m = base_manifest();
  EXPECT_EQ(reason_of(resolve_search_index_state(m, SearchIndexKind::Text, "docs")),
            Reason::Missing);
  m.ssts.push_back(text_sst(30, "docs", 1, 9, 10));
  m.ssts.push_back(vector_sst(31, "docs", 1, 9, 10));  // another kind: not a candidate
  const auto one = resolve_search_index_state(m, SearchIndexKind::Text, "docs");
  ASSERT_TRUE(std::holds_alternative<SearchIndexLegacy>(one));
  EXPECT_EQ(std::get<SearchIndexLegacy>(one).sst_id, uid(30));
  // Two text SSTs for docs leave no way to choose, so neither is used.
  m.ssts.push_back(text_sst(32, "docs", 1, 9, 10));
  EXPECT_EQ(reason_of(resolve_search_index_state(m, SearchIndexKind::Text, "docs")),
            Reason::AmbiguousLegacy);
}

// Staleness of the legacy artefact v30 of "emb" (max LSN 10, keys
// 1000..1099) against one newer Nodes SST.
struct StaleCase {
  const char* name;
  std::function<void(Manifest&, SstDescriptor& newer)> setup;
  bool stale;
};

TEST(SearchLsmResolution, legacy_staleness) {
  // Each pair is a label id and its count.
  const auto label_counts = [](std::vector<std::pair<uint32_t, uint64_t>> counts) {
    LabelIndexDescriptor li;
    li.per_label_counts = std::move(counts);
    return li;
  };
  const uint32_t doc = 0;  // "Doc" in the fixture's dictionary
  // A newer Nodes SST counts against the artefact unless it is shown to be irrelevant. A scope on
  // another label with disjoint keys shows that, and so do label counts without Doc; a missing or
  // empty label index does not.
  const StaleCase cases[] = {
      {"scoped to the index label", [](Manifest&, SstDescriptor& n) { n.scope = "Doc"; }, true},
      {"scoped elsewhere, disjoint keys", [](Manifest&, SstDescriptor& n) { n.scope = "Other"; },
       false},
      {"scoped elsewhere, keys meet",
       [](Manifest&, SstDescriptor& n) {
         n.scope = "Other";
         // The range becomes 100 to 1000 and touches the artefact's first key. Bounds are
         // inclusive, so one shared key is enough.
         n.max_key = key(1000);
       },
       true},
      {"scoped elsewhere, own keys inverted",
       [](Manifest&, SstDescriptor& n) {
         n.scope = "Other";
         // The range now runs from 199 down to 100. It cannot prove the keys disjoint, so the
         // answer is stale.
         std::swap(n.min_key, n.max_key);
       },
       true},
      {"unscoped without a label index", [](Manifest&, SstDescriptor&) {}, true},
      {"unscoped, label index without counts",
       [&](Manifest&, SstDescriptor& n) { n.label_index = label_counts({}); }, true},
      {"unscoped, holds the label",
       [&](Manifest&, SstDescriptor& n) {
         n.label_index = label_counts({{5, 1}, {doc, 3}});
       },
       true},
      {"unscoped, holds the label zero times",
       [&](Manifest&, SstDescriptor& n) {
         // An entry with a count of zero is treated like an absent label.
         n.label_index = label_counts({{5, 1}, {doc, 0}});
       },
       false},
      {"unscoped, other labels only",
       [&](Manifest&, SstDescriptor& n) {
         n.label_index = label_counts({{5, 1}});
       },
       false},
      {"not newer than the artefact",
       [](Manifest&, SstDescriptor& n) {
         n.scope = "Doc";
         // Equal to the artefact's max LSN, which is not newer, although the scope alone would
         // have made it stale.
         n.max_lsn = 10;
       },
       false},
      {"no index descriptor, newer Nodes SST",
       [](Manifest& m, SstDescriptor& n) {
         // Without a descriptor the label is unknown, so a foreign scope and disjoint keys no
         // longer help and the LSN alone decides.
         m.vector_indexes.clear();
         n.scope = "Other";
       },
       true},
      {"no index descriptor, older Nodes SST",
       [](Manifest& m, SstDescriptor& n) {
         m.vector_indexes.clear();
         n.max_lsn = 9;
       },
       false},
  };
  for (const StaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = base_manifest();
    m.ssts.clear();
    SstDescriptor artefact = vector_sst(30, "emb", 1, 10, 5);
    artefact.min_key = key(1000);
    artefact.max_key = key(1099);
    SstDescriptor newer = nodes_sst(kN1, 11);  // keys 100..199
    // The setup must run before the list is filled, because the list takes copies of both
    // descriptors.
    c.setup(m, newer);
    m.ssts = {artefact, newer};
    const ManifestView view(ManifestPointer{}, std::nullopt, std::nullopt, m);
    EXPECT_EQ(legacy_search_index_is_stale(view, "emb", SstKind::VectorGraph), c.stale);
    // Without a state, the fallback test asks the same question.
    EXPECT_EQ(vector_index_needs_fallback(view, "emb"), c.stale);
  }
}

TEST(SearchLsmResolution, staleness_without_artefacts_and_fallback_of_states) {
  Manifest m = base_manifest();
  const auto view_of = [](const Manifest& m) {
    return ManifestView(ManifestPointer{}, std::nullopt, std::nullopt, m);
  };
  // No artefact: stale exactly when some Nodes SST exists.
  EXPECT_TRUE(legacy_search_index_is_stale(view_of(m), "docs", SstKind::TextIndex));
  EXPECT_TRUE(vector_index_needs_fallback(view_of(m), "emb"));
  m.ssts.clear();
  EXPECT_FALSE(legacy_search_index_is_stale(view_of(m), "docs", SstKind::TextIndex));
  EXPECT_FALSE(vector_index_needs_fallback(view_of(m), "emb"));

  Manifest valid = valid_manifest();
  // An active state is read directly, and so is the lone legacy base on the next line.
  EXPECT_FALSE(vector_index_needs_fallback(view_of(valid), "emb"));
  EXPECT_FALSE(vector_index_needs_fallback(view_of(vector_chain(0, true)), "emb"));
  // Index 1 is the emb state. Once it is building it no longer resolves to something readable, and
  // the fallback is needed.
  valid.search_lsm[1].status = SearchLsmStatus::Building;
  EXPECT_TRUE(vector_index_needs_fallback(view_of(valid), "emb"));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
