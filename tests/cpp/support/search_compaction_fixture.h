// A small manifest of Search-LSM states and their segment descriptors for the
// compaction control-plane tests. Segment i of an index owns the events
// [10 i, 10 i + 10); the base holds 100 live documents, each delta one
// mutation and zero changes unless a test says otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/manifest/manifest.h"
#include "storage/search/compaction/plan.h"
#include "storage/search/lsm/state_validation.h"

namespace tavrin::testing {

inline Uuid test_uuid(uint8_t tag, uint16_t n) {
  Uuid::Bytes b{};
  b[0] = tag;
  b[14] = static_cast<uint8_t>(n >> 8);
  b[15] = static_cast<uint8_t>(n);
  return Uuid(b);
}

inline SearchSegmentStats zero_change(SearchIndexKind kind) {
  if (kind == SearchIndexKind::Text)
    return TextSegmentStats{SearchStatDelta{0}, SearchStatDelta{0}, 0};
  return VectorSegmentStats{SearchStatDelta{0}};
}

inline SearchSegmentStats absolute(SearchIndexKind kind, uint64_t live) {
  if (kind == SearchIndexKind::Text)
    return TextSegmentStats{SearchStatAbsolute{live}, SearchStatAbsolute{live * 5}, 0};
  return VectorSegmentStats{SearchStatAbsolute{live}};
}

struct SearchWorld {
  Manifest manifest;
  uint16_t next_id = 1;

  // The descriptor a segment resolves to.
  SstDescriptor descriptor_for(const SearchLsmState& s, const SearchSegmentRef& seg,
                               uint64_t size = 100) const {
    SstDescriptor d;
    d.id = seg.sst_id;
    d.kind = search_index_sst_kind(s.kind);
    d.scope = s.index_name;
    d.level = 1;
    d.path = "sst/level1/" + seg.sst_id.to_string() + ".seg";
    d.size_bytes = size;
    d.row_count = seg.mutation_count;
    d.min_lsn = seg.min_lsn;
    d.max_lsn = seg.max_lsn;
    return d;
  }

  SearchSegmentRef segment(SearchIndexKind kind, SearchSegmentRole role, uint64_t i) {
    SearchSegmentRef seg;
    seg.sst_id = test_uuid(0x5e, next_id++);
    seg.role = role;
    const bool text = kind == SearchIndexKind::Text;
    seg.format = role == SearchSegmentRole::Base
                     ? (text ? SearchSegmentFormat::TextV4 : SearchSegmentFormat::VectorV5Base)
                     : (text ? SearchSegmentFormat::TextV4 : SearchSegmentFormat::VectorV6);
    seg.event_ranges = {{10 * i, 10 * i + 10}};
    seg.min_lsn = 10 * i + 1;
    seg.max_lsn = 10 * i + 10;
    seg.mutation_count = 1;
    seg.live_payload_count = 1;
    seg.stats = role == SearchSegmentRole::Base ? absolute(kind, 100) : zero_change(kind);
    return seg;
  }

  // An active index with a base and `deltas` delta segments, their
  // descriptors added to the manifest; returns the state's position.
  size_t add(SearchIndexKind kind, std::string name, uint64_t deltas) {
    SearchLsmState s;
    s.index_name = std::move(name);
    s.kind = kind;
    s.catalog_signature = "sig-" + s.index_name;
    s.generation_id = test_uuid(0x6e, next_id++);
    s.status = SearchLsmStatus::Active;
    for (uint64_t i = 0; i <= deltas; ++i)
      s.segments.push_back(
          segment(kind, i == 0 ? SearchSegmentRole::Base : SearchSegmentRole::Delta, i));
    s.next_event_seq = 10 * (deltas + 1);
    s.coverage.push_back(
        SearchCoverage{test_uuid(0x4e, next_id++), 5, {{0, s.next_event_seq}}, SegmentCoverage{}});
    for (const SearchSegmentRef& seg : s.segments) manifest.ssts.push_back(descriptor_for(s, seg));
    manifest.search_lsm.push_back(std::move(s));
    return manifest.search_lsm.size() - 1;
  }

  // Appends one delta, owning the next ten events, as a flush would.
  SearchSegmentRef& append_delta(size_t state) {
    SearchLsmState& s = manifest.search_lsm[state];
    SearchSegmentRef seg = segment(s.kind, SearchSegmentRole::Delta, s.next_event_seq / 10);
    s.next_event_seq += 10;
    manifest.ssts.push_back(descriptor_for(s, seg));
    s.segments.push_back(seg);
    return s.segments.back();
  }

  SearchLsmState& state(size_t i) { return manifest.search_lsm[i]; }

  SstDescriptor* descriptor(const Uuid& id) {
    for (SstDescriptor& d : manifest.ssts)
      if (d.id == id) return &d;
    return nullptr;
  }
};

// The states' check when they are taken as valid.
inline StorageResult<void> states_accepted(const Manifest&) { return {}; }

}  // namespace tavrin::testing
