/*
 * Decodes a version-1 barrier payload into a SearchLsmState by pulling fields one after another
 * from a single WireReader. The helpers take that reader by reference and move its position, so
 * the order of the reads is the layout itself, and swapping two of them would misread everything
 * after. The first failed read ends the decode with its error, so no partly filled state reaches
 * the caller.
 */
#include "storage/search/lsm/catalog_v1.h"

#include "core/text_format.h"

namespace tavrin {

namespace {

constexpr uint64_t kMaxPreallocRanges = 65536;

WireResult<SearchEventRange> read_range(WireReader& r) {
  SearchEventRange e;
  TRY_ASSIGN(e.start, r.u64());
  TRY_ASSIGN(e.end, r.u64());
  return e;
}

WireResult<std::vector<SearchEventRange>> read_ranges(WireReader& r) {
  return read_wire_list<SearchEventRange>(r, kMaxPreallocRanges, read_range);
}

template <class E>
WireResult<E> read_enum(WireReader& r, uint32_t count) {
  // The cast checks nothing itself, so count has to match the number of values the form knows for
  // E.
  TRY_ASSIGN(uint32_t v, r.variant(count));
  return static_cast<E>(v);
}

WireResult<std::optional<Uuid>> read_optional_uuid(WireReader& r) {
  TRY_ASSIGN(bool present, r.option_tag());
  // An absent UUID takes up no bytes beyond its tag, so the next field starts right here.
  if (!present) return std::optional<Uuid>();
  TRY_ASSIGN(Uuid id, r.uuid());
  return std::optional<Uuid>(id);
}

WireResult<SearchSegmentRef> read_segment(WireReader& r) {
  SearchSegmentRef s;
  TRY_ASSIGN(s.sst_id, r.uuid());
  TRY_ASSIGN(s.role, read_enum<SearchSegmentRole>(r, 2));
  TRY_ASSIGN(s.format, read_enum<SearchSegmentFormat>(r, 5));
  TRY_ASSIGN(s.payload, read_enum<SearchSegmentPayload>(r, 2));
  TRY_ASSIGN(s.event_ranges, read_ranges(r));
  TRY_ASSIGN(s.min_lsn, r.u64());
  TRY_ASSIGN(s.max_lsn, r.u64());
  TRY_ASSIGN(s.mutation_count, r.u64());
  TRY_ASSIGN(s.live_payload_count, r.u64());
  TRY_ASSIGN(s.suppress_count, r.u64());
  TRY_ASSIGN(s.content_xxh3, r.u64());
  TRY_ASSIGN(s.complete_filter_properties,
             read_wire_list<std::string>(r, 43690, [](WireReader& w) { return w.text(); }));
  // Reached even when every field above was read, so one segment entry is enough to fail the whole
  // decode. A payload cut short inside those fields reports that read error instead.
  return std::unexpected(fill(kWireNeedsSelfDescribing, {"SearchSegmentStats"}));
}

WireResult<SearchCoverage> read_coverage(WireReader& r) {
  SearchCoverage c;
  TRY_ASSIGN(c.node_sst_id, r.uuid());
  TRY_ASSIGN(c.node_sst_max_lsn, r.u64());
  TRY_ASSIGN(c.event_ranges, read_ranges(r));
  return std::unexpected(fill(kWireNeedsSelfDescribing, {"CoverageDisposition"}));
}

}  // namespace

WireResult<SearchLsmState> decode_search_catalog_v1(ByteView payload) {
  WireReader r(payload);
  SearchLsmState s;
  TRY(r.u16());
  TRY_ASSIGN(s.index_name, r.text());
  TRY_ASSIGN(s.kind, read_enum<SearchIndexKind>(r, 2));
  TRY_ASSIGN(s.catalog_signature, r.text());
  TRY_ASSIGN(s.generation_id, r.uuid());
  TRY_ASSIGN(s.status, read_enum<SearchLsmStatus>(r, 2));
  TRY_ASSIGN(s.next_event_seq, r.u64());
  TRY_ASSIGN(bool has_frontier, r.option_tag());
  if (has_frontier) {
    TRY_ASSIGN(s.base_frontier, r.u64());
  }
  // Segment and coverage entries run into a union the form cannot hold, so
  // no element can be read; the lists stay empty.
  TRY_ASSIGN(s.segments, read_wire_list<SearchSegmentRef>(r, 1, read_segment));
  TRY_ASSIGN(s.proven_empty_event_ranges, read_ranges(r));
  TRY_ASSIGN(s.coverage, read_wire_list<SearchCoverage>(r, 1, read_coverage));
  TRY_ASSIGN(s.compat_barrier_sst_id, read_optional_uuid(r));
  TRY_ASSIGN(s.equal_lsn_conflict_count, r.u64());
  // Without this check a payload with extra bytes after the conflict count would decode as if it
  // were whole.
  TRY(r.finish());
  return s;
}

}  // namespace tavrin
