// A small manifest whose Search-LSM states pass validation, for tests that
// break one fact at a time: label "Doc" (a native filter property "tag"),
// text index "docs" and vector index "emb" on it, four Nodes SSTs (n1..n4,
// max LSNs 3, 5, 7, 9), and one active state per index:
//
//   docs: base TextV4 [0,2) + delta TextV4 [2,3), proven empty [3,4)
//   emb:  delta VectorV6 [0,3), proven empty [3,4)
//   coverage of both: n1..n3 one event each by segment, n4 proven empty
#pragma once

#include <cstdint>
#include <string>

#include "storage/manifest/manifest.h"
#include "storage/search/lsm/barrier.h"
#include "storage/search/lsm/catalog_identity.h"

namespace tavrin::search_lsm_test {

// Ids of the fixture; uid(n) has n in its last byte.
inline Uuid uid(uint8_t n) {
  Uuid::Bytes b{};
  b[0] = 0x0f;
  b[15] = n;
  return Uuid(b);
}
enum : uint8_t {
  kN1 = 1,
  kN2,
  kN3,
  kN4,
  kDocsBase = 10,
  kDocsDelta,
  kDocsBarrier,
  kEmbDelta = 20,
  kEmbBarrier,
};

inline NodeId key(uint64_t n) { return NodeId::from_halves(0, n); }

inline SstDescriptor nodes_sst(uint8_t n, uint64_t max_lsn) {
  SstDescriptor d;
  d.id = uid(n);
  d.kind = SstKind::Nodes;
  d.path = "sst/level0/n" + std::to_string(n) + ".sst";
  d.row_count = 1;
  d.min_lsn = max_lsn;
  d.max_lsn = max_lsn;
  d.min_key = key(n * 100);
  d.max_key = key(n * 100 + 99);
  d.kind_specific = NodesSstStats{};
  return d;
}

inline VectorIndexDescriptor emb_descriptor() {
  VectorIndexDescriptor v;
  v.name = "emb";
  v.label = "Doc";
  v.property = "e";
  v.dim = 3;
  return v;
}

// A TextIndex or VectorGraph SST of `rows` rows; a vector one matches
// emb_descriptor()'s configuration.
inline SstDescriptor index_sst(uint8_t n, SstKind kind, std::string scope, uint64_t min_lsn,
                               uint64_t max_lsn, uint64_t rows) {
  SstDescriptor d;
  d.id = uid(n);
  d.kind = kind;
  d.scope = std::move(scope);
  d.path = "sst/level0/i" + std::to_string(n) + ".seg";
  d.size_bytes = 1000 + n;
  d.row_count = rows;
  d.min_lsn = min_lsn;
  d.max_lsn = max_lsn;
  const VectorIndexDescriptor v = emb_descriptor();
  if (kind == SstKind::TextIndex)
    d.kind_specific = TextIndexSstStats{rows, 7, rows * 10};
  else
    d.kind_specific = VectorGraphSstStats{v.dim, "cosine", rows, v.r, v.l_build, v.alpha, 0};
  return d;
}
inline SstDescriptor text_sst(uint8_t n, std::string scope, uint64_t min_lsn, uint64_t max_lsn,
                              uint64_t rows) {
  return index_sst(n, SstKind::TextIndex, std::move(scope), min_lsn, max_lsn, rows);
}
inline SstDescriptor vector_sst(uint8_t n, std::string scope, uint64_t min_lsn, uint64_t max_lsn,
                                uint64_t rows) {
  return index_sst(n, SstKind::VectorGraph, std::move(scope), min_lsn, max_lsn, rows);
}

inline SearchSegmentRef segment(uint8_t n, SearchSegmentRole role, SearchSegmentFormat format,
                                std::vector<SearchEventRange> ranges, uint64_t min_lsn,
                                uint64_t max_lsn, uint64_t live, uint64_t suppressed,
                                SearchSegmentStats stats) {
  SearchSegmentRef s;
  s.sst_id = uid(n);
  s.role = role;
  s.format = format;
  s.event_ranges = std::move(ranges);
  s.min_lsn = min_lsn;
  s.max_lsn = max_lsn;
  s.mutation_count = live + suppressed;
  s.live_payload_count = live;
  s.suppress_count = suppressed;
  s.content_xxh3 = 0x1234;
  s.stats = std::move(stats);
  return s;
}

inline std::vector<SearchCoverage> four_node_coverage() {
  std::vector<SearchCoverage> c;
  const uint64_t lsn[] = {3, 5, 7, 9};
  for (uint8_t i = 0; i < 3; ++i)
    c.push_back(SearchCoverage{uid(kN1 + i), lsn[i], {{i, uint64_t{i} + 1u}}, SegmentCoverage{}});
  c.push_back(SearchCoverage{uid(kN4), 9, {{3, 4}}, ProvenEmptyCoverage{1, 0xabc}});
  return c;
}

// Adds `state`'s barrier descriptor (id `n`) and sets its id.
inline void add_barrier(Manifest& m, SearchLsmState& state, uint8_t n) {
  state.compat_barrier_sst_id = uid(n);
  m.ssts.push_back(
      barrier_sst_descriptor(state, uid(n), 0, "sst/level0/b" + std::to_string(n) + ".slb", 200));
}

inline Schema doc_schema() {
  Schema s;
  LabelDef doc{"Doc", {}};
  doc.properties.push_back(
      PropertyDef{"body", DataType::of(DataTypeKind::Utf8), true, false, false});
  doc.properties.push_back(PropertyDef{"tag", DataType::of(DataTypeKind::Utf8), true, false, true});
  s.labels.emplace("Doc", doc);
  return s;
}

// The manifest without any Search-LSM state or index SST.
inline Manifest base_manifest() {
  Manifest m;
  m.version = 1;
  m.schema = doc_schema();
  m.label_dict = LabelDict::from_names({"Doc"});
  m.text_indexes.push_back(TextIndexDescriptor::create("docs", "Doc", {"body"}));
  m.vector_indexes.push_back(emb_descriptor());
  m.ssts = {nodes_sst(kN1, 3), nodes_sst(kN2, 5), nodes_sst(kN3, 7), nodes_sst(kN4, 9)};
  return m;
}

// An active state of four events, the last proven empty, covering the
// four Nodes SSTs; the caller adds the segments owning [0, 3).
inline SearchLsmState four_event_state(const Manifest& m, std::string name, SearchIndexKind kind,
                                       uint8_t generation) {
  SearchLsmState s;
  s.index_name = std::move(name);
  s.kind = kind;
  s.catalog_signature = *search_catalog_identity(m, s.kind, s.index_name);
  s.generation_id = uid(generation);
  s.status = SearchLsmStatus::Active;
  s.next_event_seq = 4;
  s.proven_empty_event_ranges = {{3, 4}};
  s.coverage = four_node_coverage();
  return s;
}

inline SearchLsmState docs_state(const Manifest& m) {
  using R = SearchSegmentRole;
  using F = SearchSegmentFormat;
  SearchLsmState s = four_event_state(m, "docs", SearchIndexKind::Text, 100);
  s.base_frontier = 2;
  s.segments = {
      segment(kDocsBase, R::Base, F::TextV4, {{0, 2}}, 1, 5, 4, 0,
              TextSegmentStats{SearchStatAbsolute{4}, SearchStatAbsolute{40}, 0}),
      segment(kDocsDelta, R::Delta, F::TextV4, {{2, 3}}, 6, 7, 1, 1,
              TextSegmentStats{SearchStatDelta{0}, SearchStatDelta{-5}, 0}),
  };
  return s;
}

inline SearchLsmState emb_state(const Manifest& m) {
  SearchLsmState s = four_event_state(m, "emb", SearchIndexKind::Vector, 101);
  s.segments = {segment(kEmbDelta, SearchSegmentRole::Delta, SearchSegmentFormat::VectorV6,
                        {{0, 3}}, 2, 7, 3, 0, VectorSegmentStats{SearchStatDelta{3}})};
  return s;
}

// The whole valid manifest: base_manifest() with both states, their
// segment descriptors and barriers.
inline Manifest valid_manifest() {
  Manifest m = base_manifest();
  m.ssts.push_back(text_sst(kDocsBase, "docs", 1, 5, 4));
  m.ssts.push_back(text_sst(kDocsDelta, "docs", 6, 7, 2));
  m.ssts.push_back(vector_sst(kEmbDelta, "emb", 2, 7, 3));
  SearchLsmState docs = docs_state(m);
  SearchLsmState emb = emb_state(m);
  add_barrier(m, docs, kDocsBarrier);
  add_barrier(m, emb, kEmbBarrier);
  m.search_lsm = {docs, emb};
  return m;
}

}  // namespace tavrin::search_lsm_test
