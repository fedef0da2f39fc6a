// Builders of manifests for the manifest tests: a minimal one and one with
// every optional member present, varied by a seed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "storage/manifest/manifest.h"

namespace tavrin::testing {

// A JSON text with a '|' where reading must stop on failure; the marker is
// removed before parsing and gives the expected line and column.
struct Marked {
  std::string text;
  uint64_t line = 1;
  uint64_t column = 0;
};

inline Marked marked(std::string_view with_marker) {
  Marked m;
  size_t at = with_marker.find('|');
  // Without a marker the failure is expected at the end of the text.
  if (at == std::string_view::npos) at = with_marker.size();
  m.text = std::string(with_marker.substr(0, at));
  if (at < with_marker.size()) m.text += with_marker.substr(at + 1);
  size_t line_start = 0;
  // Only newlines before the marker count; later ones cannot move the expected position.
  for (size_t i = 0; i < at; ++i) {
    if (with_marker[i] == '\n') {
      ++m.line;
      line_start = i + 1;
    }
  }
  m.column = at - line_start;
  return m;
}

// One failing case: the text with its marker and the expected message.
struct FailCase {
  std::string text;
  std::string message;
};

// Builds the message without a position. expect_failures adds the line and column from the marker,
// so cases should not include them.
inline std::string msg(JsonErrorCode code, std::initializer_list<std::string_view> args = {}) {
  return json_error_text(code, args);
}

// Parses every case as T and compares the whole error (message and position).
template <class T>
void expect_failures(std::initializer_list<FailCase> cases) {
  // Calls json_parse directly, so errors are compared before they are wrapped as storage errors. A
  // case that parses by mistake is reported and skipped, and the remaining cases still run.
  for (const FailCase& c : cases) {
    Marked m = marked(c.text);
    auto r = json_parse<T>(m.text);
    if (r.has_value()) {
      ADD_FAILURE() << "succeeded: " << m.text;
      continue;
    }
    JsonError want{c.message, m.line, m.column};
    EXPECT_EQ(r.error().to_string(), want.to_string()) << m.text;
  }
}

// Parses `text` as T, writes it back and returns the written text.
template <class T>
std::string reread(std::string_view text, T* out = nullptr) {
  // The streamed r.error() is evaluated only when the expectation fails, so a successful result is
  // not asked for its error.
  auto r = json_parse<T>(text);
  EXPECT_TRUE(r.has_value()) << r.error().to_string() << "\n" << text;
  // EXPECT_TRUE does not leave the function, so this return keeps a failed result from being
  // dereferenced below.
  if (!r) return {};
  if (out) *out = *r;
  return json_serialize(*r);
}

// A JSON object built from members that a case replaces, adds or drops.
class ObjectText {
 public:
  // Values are raw JSON text, so a string value must bring its own quotes; keys are given without
  // them and are not escaped.
  explicit ObjectText(std::vector<std::pair<std::string, std::string>> members)
      : members_(std::move(members)) {}
  // Works on a copy, so one base object can serve many cases. An existing key keeps its place and
  // gets the new value; an unknown key is appended at the end.
  ObjectText with(std::string_view key, std::string_view value) const {
    ObjectText o = *this;
    for (auto& [k, v] : o.members_) {
      if (k == key) {
        v = value;
        return o;
      }
    }
    o.members_.emplace_back(key, value);
    return o;
  }
  // Removes all members with this key, and returns an unchanged copy if there are none.
  ObjectText without(std::string_view key) const {
    ObjectText o = *this;
    std::erase_if(o.members_, [&](const auto& m) { return m.first == key; });
    return o;
  }
  // Gives the same members in the opposite order, for checking that a reader does not depend on
  // member order.
  ObjectText reversed() const {
    ObjectText o = *this;
    std::reverse(o.members_.begin(), o.members_.end());
    return o;
  }
  // Members seq with 1 and path with a quoted p give {"seq":1,"path":"p"}; no members give {}.
  std::string str() const {
    std::string out = "{";
    for (size_t i = 0; i < members_.size(); ++i) {
      if (i) out += ",";
      out += "\"" + members_[i].first + "\":" + members_[i].second;
    }
    return out + "}";
  }

 private:
  // A vector instead of a map, because the order of members is part of the text and a key may be
  // repeated.
  std::vector<std::pair<std::string, std::string>> members_;
};

// Only the required members set; every list empty.
inline Manifest minimal_manifest() {
  Manifest m;
  m.version = 3;
  m.epoch = 1;
  m.writer_id = Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b").value();
  // The instant 2025-01-31T08:15:02.250Z.
  m.created_at = UtcTimestamp{1738311302, 250000000};
  m.schema.version = 2;
  return m;
}

// Puts n in the upper half and its complement in the lower, so different numbers give different
// ids that can be recognised in messages: 7002 prints as 00000000-0000-1b5a-ffff-ffffffffe4a5.
inline NodeId key_of(uint64_t n) { return NodeId::from_halves(n, ~n); }

// Builds a node SST with all kinds of sidecar. Tests refer to its columns by index and to its ids
// and paths by literal text, so reordering the lists or changing the formulas breaks their
// expectations.
inline SstDescriptor full_node_sst(uint64_t seed) {
  SstDescriptor s;
  s.id = Uuid(NodeId::from_halves(seed * 7919, seed).bytes());
  s.kind = SstKind::Nodes;
  s.scope = "nodes";
  s.level = static_cast<uint32_t>(seed % 4);
  // Must be set before the sidecars below, whose paths are built by appending to it.
  s.path = "sst/level0/" + std::to_string(seed) + "-nodes.parquet";
  s.size_bytes = 1000 + seed;
  s.row_count = 10 + seed;
  // The nanoseconds cycle through 0, 1000 and 2000, so timestamps without a fraction and with a
  // microsecond fraction both occur.
  s.created_at =
      UtcTimestamp{1700000000 + static_cast<int64_t>(seed), static_cast<uint32_t>(seed % 3) * 1000};
  s.min_key = key_of(seed);
  s.max_key = key_of(seed + 100);
  s.min_lsn = seed;
  s.max_lsn = seed + 50;
  s.schema_version_min = 1;
  s.schema_version_max = 2;
  // The maximum contains a two-byte character and a tab, which covers raw and escaped output in
  // one value.
  PropertyColumnStats name{"name", 2, StatScalar::utf8("Ada"), StatScalar::utf8("Zoe \xc3\xa9\t"),
                           std::vector<uint8_t>{0, 255, 7}};
  PropertyColumnStats age{"age", 0, StatScalar::int64(-5), StatScalar::int64(90), std::nullopt};
  // The empty byte vector is present but has no content, unlike the nullopt in the age and misc
  // columns; a round trip must keep the two apart.
  PropertyColumnStats score{"score", 1, StatScalar::float64(0.1), StatScalar::float64(1e300),
                            std::vector<uint8_t>{}};
  PropertyColumnStats misc{"misc", 9, std::nullopt, std::nullopt, std::nullopt};
  s.property_stats = {name, age, score, misc};
  s.kind_specific = NodesSstStats{seed % 5};
  s.bloom = BloomDescriptor{s.path + ".bloom", 36 + 32 * 4, 10 + seed, 10, 4, 0xfeedbeef + seed};
  // One index with a paged file and one without, with opposite final flags, so both states of the
  // optional member are written.
  s.unique_property_indices = {
      {"email", s.path + ".uniq.email", 500, 9, SidecarFormat::PagedV1,
       PagedPropertyIndexDescriptor{s.path + ".uniq.email.paged", 4096}, false},
      {"handle", s.path + ".uniq.handle", 300, 3, SidecarFormat::LegacyV0, std::nullopt, true}};
  s.equality_property_indices = {
      {"city", s.path + ".eq.city", 700, 4, EqualityKeyEncoding::ScalarV1, true, false,
       SidecarFormat::PagedV1, PagedPropertyIndexDescriptor{s.path + ".eq.city.paged", 8192},
       false}};
  s.composite_equality_indices = {{{"first", "last"},
                                   s.path + ".ceq",
                                   900,
                                   6,
                                   true,
                                   CompositeKeyEncoding::TupleV1,
                                   SidecarFormat::LegacyV0,
                                   std::nullopt,
                                   true}};
  // The two pairs agree with the totals before them: 2 entries and 5 + 15 = 20.
  s.label_index = LabelIndexDescriptor{s.path + ".labels", 640, 2, 20, SidecarFormat::PagedV1,
                                       {{0, 5}, {3, 15}}};
  NodePropertyPagesDescriptor pages;
  pages.id = Uuid(key_of(seed + 1).bytes());
  // The pages point back to this SST, so s.id must already be set, as must s.row_count for the
  // counts below.
  pages.parent_sst_id = s.id;
  pages.path = s.path + ".pages";
  pages.size_bytes = 12345;
  pages.format_version = 65535;
  pages.node_count = s.row_count;
  pages.cell_count = 3 * s.row_count;
  pages.property_count = 3;
  pages.page_count = 2;
  // The largest 64-bit value would lose digits in a reader or writer that passed integers through
  // a double.
  pages.content_xxh3 = UINT64_MAX;
  s.node_locator = NodeLocatorDescriptor{s.path + ".nloc2", 4096, s.row_count, pages};
  // Uses the limits of the scalar types: the smallest and largest int32, the largest int64, and
  // empty binary and text values. The smallest int32 is written as a subtraction because
  // 2147483648 does not fit in an int. Label ids are deliberately out of order, so sorting them
  // would show up as a difference.
  s.per_label_property_stats = {
      {0, "age", 1, StatScalar::int32(-2147483647 - 1), StatScalar::int32(2147483647),
       std::vector<uint8_t>{1, 2}},
      {3, "born", 0, StatScalar::date32(-719528), StatScalar::timestamp_micros(INT64_MAX),
       std::nullopt},
      {1, "ok", 0, StatScalar::boolean(false), StatScalar::boolean(true), std::nullopt},
      {2, "f", 0, StatScalar::float32(-0.5f), StatScalar::float32(3.0f), std::nullopt},
      {2, "blob", 0, StatScalar::binary({}), StatScalar::binary({0, 255}), std::nullopt},
      {2, "big", 0, StatScalar::large_utf8(""), StatScalar::large_utf8("\x7f"), std::nullopt},
  };
  return s;
}

inline SstDescriptor edge_sst(uint64_t seed) {
  SstDescriptor s;
  // The offsets 900, 7000 and 8000 used by these three builders keep their ids apart for the small
  // seeds used here.
  s.id = Uuid(key_of(seed + 900).bytes());
  // An odd seed gives forward edges and an even one inverse edges; full_manifest passes 1 and so
  // gets the forward kind.
  s.kind = seed % 2 ? SstKind::EdgesFwd : SstKind::EdgesInv;
  s.scope = "KNOWS";
  s.path = "sst/level1/" + std::to_string(seed) + "-edges.zqe";
  s.created_at = UtcTimestamp{1700000000, 0};
  EdgesSstStats e;
  e.key_count = 12;
  e.tombstone_count = 1;
  // Mixes small degrees with one near the top of the 64-bit range. The casts give the list a
  // single element type, which the loop needs to deduce it.
  for (uint64_t d : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{1000}, UINT64_MAX / 2})
    e.degree_histogram.add(d);
  s.kind_specific = e;
  return s;
}

inline SstDescriptor vector_sst(uint64_t seed) {
  SstDescriptor s;
  s.id = Uuid(key_of(seed + 7000).bytes());
  s.kind = SstKind::VectorGraph;
  s.scope = "emb_idx";
  s.path = "sst/level0/" + std::to_string(seed) + ".vg";
  // The alpha must stay finite, since this SST is part of the manifest that tests expect to be
  // publishable before they spoil it.
  s.kind_specific = VectorGraphSstStats{384, "cosine", 1000, 64, 128, 1.2f, 17};
  return s;
}

inline SstDescriptor text_sst(uint64_t seed) {
  SstDescriptor s;
  s.id = Uuid(key_of(seed + 8000).bytes());
  s.kind = SstKind::TextIndex;
  s.scope = "ft";
  s.path = "sst/level0/" + std::to_string(seed) + ".ft";
  s.kind_specific = TextIndexSstStats{10, 200, 3000};
  return s;
}

inline SearchLsmState full_search_state() {
  SearchLsmState st;
  st.index_name = "emb_idx";
  st.kind = SearchIndexKind::Text;
  st.catalog_signature = "sig:v1:abc";
  st.generation_id = Uuid(key_of(42).bytes());
  st.status = SearchLsmStatus::Active;
  st.next_event_seq = 99;
  st.base_frontier = 7;
  SearchSegmentRef base;
  base.sst_id = Uuid(key_of(43).bytes());
  base.role = SearchSegmentRole::Base;
  base.format = SearchSegmentFormat::TextV4;
  base.payload = SearchSegmentPayload::ShadowOnly;
  base.event_ranges = {{1, 5}, {9, 3}};
  base.min_lsn = 1;
  base.max_lsn = 50;
  base.mutation_count = 4;
  base.live_payload_count = 3;
  base.suppress_count = 1;
  base.content_xxh3 = 0x1234;
  base.complete_filter_properties = {"a", "b"};
  // Holds an absolute and a negative delta statistic together, so both alternatives and the sign
  // must survive the round trip.
  base.stats = TextSegmentStats{SearchStatAbsolute{10}, SearchStatDelta{-3}, 2};
  base.equal_lsn_conflict_count = 5;
  // Only the statistics are set here, and nothing at all in the next segment, so default members
  // are written beside the full ones.
  SearchSegmentRef delta;
  delta.stats = VectorSegmentStats{SearchStatDelta{INT64_MIN}};
  SearchSegmentRef plain;
  st.segments = {base, delta, plain};
  st.proven_empty_event_ranges = {{0, 0}};
  // One entry for each of the four coverage alternatives used here, two of them
  // default-constructed with a nil id.
  st.coverage = {{Uuid(key_of(44).bytes()), 12, {{2, 4}}, ProvenEmptyCoverage{65535, 77}},
                 {Uuid(key_of(45).bytes()), 13, {}, LogicalRewriteCoverage{88}},
                 {Uuid(), 0, {}, SegmentCoverage{}},
                 {Uuid(), 0, {}, UnknownCoverage{}}};
  st.compat_barrier_sst_id = Uuid(key_of(46).bytes());
  st.equal_lsn_conflict_count = 1;
  return st;
}

// Every optional member present and every variant used; `ssts` node SSTs.
inline Manifest full_manifest(size_t ssts = 3) {
  Manifest m = minimal_manifest();
  // A single nanosecond forces the full nine-digit fraction.
  m.created_at = UtcTimestamp{1738311302, 1};
  LabelDef person{"Person",
                  {{"name", DataType::of(DataTypeKind::Utf8), true, false, true},
                   {"emb", DataType::float_vector(384), false, false, false},
                   {"q", DataType::int8_vector(0), false, true, false},
                   {"doc", DataType::of(DataTypeKind::Json), false, false, false}}};
  m.schema.labels.emplace("Person", person);
  // The map key differs from the name inside the definition, so a reader that took one from the
  // other would fail the comparison.
  m.schema.labels.emplace("B", LabelDef{"b-name", {}});
  m.schema.edge_types.emplace(
      "KNOWS", EdgeTypeDef{"KNOWS",
                           "Person",
                           "Person",
                           {{"since", DataType::of(DataTypeKind::Date32), false, false, false}}});
  m.schema.constraints = {{"uniq_Person_email", "Person", {"email"}, ConstraintKind::Unique}};
  m.schema.indexes = {{"idx_Person_first_last", "Person", {"first", "last"}}};
  // Node SSTs come first, so tests can use the indexes 0 to ssts - 1 for them. The edge, vector
  // and text SSTs follow, which makes ssts + 3 in total.
  for (size_t i = 0; i < ssts; ++i) m.ssts.push_back(full_node_sst(i));
  m.ssts.push_back(edge_sst(1));
  m.ssts.push_back(vector_sst(2));
  m.ssts.push_back(text_sst(3));
  m.wal_segments = {{1, "tenants/acme/wal/0000000000000001.wal", 10, 0xabcdef},
                    {2, "tenants/acme/wal/0000000000000002.wal", 20, std::nullopt}};
  // The repeated Person must stay in the list, because a label id is a position and dropping the
  // entry would change the list.
  m.label_dict = LabelDict::from_names({"Person", "Caf\xc3\xa9", "Tab\there", "Person"});
  // The second index leaves its trailing members at their defaults, while the first sets them all.
  m.vector_indexes = {{"emb_idx", "Person", "emb", 384, VectorMetric::Euclidean, 32, 64, 1.5f,
                       VectorQuantization::Int8},
                      {"emb2", "Person", "emb", 3, VectorMetric::Dot}};
  m.text_indexes = {{"ft", "Person", {"title", "body", "body"}}};
  m.search_index_builds = {{SstKind::TextIndex, "ft", "sig", 77}, {SstKind::Nodes, "x", "", 0}};
  // A full state first and a default one second; tests that drop optional members rely on the full
  // one being at the front.
  m.search_lsm = {full_search_state(), SearchLsmState{}};
  return m;
}

}  // namespace tavrin::testing
