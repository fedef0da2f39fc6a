/*
 * Writes and reads the segment records held in delta footers and checks that a footer belongs to
 * the segment its manifest names. The encoders are templates over the writer, so one body both
 * measures and writes a record. The decoders consume a shared reader field by field in the order
 * the encoders wrote, with no field tags to resynchronise on, so each encoder and decoder pair has
 * to change together. Decoding alone does not establish the binding: validate_binding does that
 * against the generation and the manifest's segment.
 */
#include "storage/sst/search_delta/segment_binding.h"

namespace tavrin {

namespace {

template <class W>
void encode_stat(W& w, const SearchStatCount& c) {
  if (const auto* a = std::get_if<SearchStatAbsolute>(&c)) {
    w.variant(0);
    w.u64(a->value);
  } else {
    w.variant(1);
    w.i64(std::get<SearchStatDelta>(c).value);
  }
}

WireResult<SearchStatCount> decode_stat(WireReader& r) {
  TRY_ASSIGN(uint32_t v, r.variant(2));
  if (v == 0) {
    TRY_ASSIGN(uint64_t n, r.u64());
    return SearchStatCount(SearchStatAbsolute{n});
  }
  TRY_ASSIGN(int64_t d, r.i64());
  return SearchStatCount(SearchStatDelta{d});
}

template <class W>
void encode_stats(W& w, const SearchSegmentStats& s) {
  // The tag written is the variant's index, so the order of the alternatives in SearchSegmentStats
  // is part of the stored format. decode_search_enum_variant expects 0 unknown, 1 vector and 2
  // text; the unknown case writes nothing after its tag.
  w.variant(static_cast<uint32_t>(s.index()));
  if (const auto* v = std::get_if<VectorSegmentStats>(&s)) {
    encode_stat(w, v->live_count);
  } else if (const auto* t = std::get_if<TextSegmentStats>(&s)) {
    encode_stat(w, t->doc_count);
    encode_stat(w, t->total_len);
    w.u64(t->term_df_violation_count);
  }
}

// The order of these writes is the format that decode_search_segment_ref reads. A field added,
// dropped or moved on one side only would shift every later read.
template <class W>
void encode_segment(W& w, const SearchSegmentRef& s) {
  w.uuid(s.sst_id);
  w.variant(static_cast<uint32_t>(s.role));
  w.variant(static_cast<uint32_t>(s.format));
  w.variant(static_cast<uint32_t>(s.payload));
  w.count(s.event_ranges.size());
  for (const SearchEventRange& e : s.event_ranges) {
    w.u64(e.start);
    w.u64(e.end);
  }
  w.u64(s.min_lsn);
  w.u64(s.max_lsn);
  w.u64(s.mutation_count);
  w.u64(s.live_payload_count);
  w.u64(s.suppress_count);
  w.u64(s.content_xxh3);
  w.count(s.complete_filter_properties.size());
  for (const std::string& p : s.complete_filter_properties) w.text(p);
  encode_stats(w, s.stats);
  w.u64(s.equal_lsn_conflict_count);
}

// The single body behind encode, encode_to and encoded_len_check, which keeps the measured size
// equal to the bytes written.
template <class W>
void encode_footer(W& w, const CommonDeltaFooter& f) {
  w.u16(f.version);
  w.uuid(f.generation_id);
  w.text(f.index_name);
  w.text(f.catalog_signature);
  encode_segment(w, f.segment);
  f.version_table.encode(w);
}

WireResult<SearchEventRange> decode_event_range(WireReader& r) {
  SearchEventRange e;
  TRY_ASSIGN(e.start, r.u64());
  TRY_ASSIGN(e.end, r.u64());
  return e;
}

// The count is the number of values the caller accepts, handed to the reader before the cast. A
// new enumerator needs the count raised at the call that reads it.
template <class E>
WireResult<E> decode_enum(WireReader& r, uint32_t count) {
  TRY_ASSIGN(uint32_t v, r.variant(count));
  return static_cast<E>(v);
}

// Reads what the inner loop of encode_filter_directory writes: the value, its cardinality, the
// encoding and the block.
WireResult<FilterValueRef> decode_filter_value_ref(WireReader& r) {
  FilterValueRef v;
  TRY_ASSIGN(v.value, FilterValue::decode(r));
  TRY_ASSIGN(v.cardinality, r.u64());
  TRY_ASSIGN(v.encoding, decode_enum<FilterPostingEncoding>(r, 2));
  TRY_ASSIGN(v.block, SearchBlockRef::decode(r));
  return v;
}

WireResult<FilterDirectoryEntry> decode_filter_entry(WireReader& r) {
  FilterDirectoryEntry e;
  TRY_ASSIGN(e.property, r.text());
  TRY_ASSIGN(e.row_count, r.u64());
  TRY_ASSIGN(e.values,
             read_wire_list<FilterValueRef>(r, kWireMaxFilterValueRefs, decode_filter_value_ref));
  return e;
}

// The counterpart of the loop body in encode_dictionary_block_list; both have to keep the same
// field order.
WireResult<TextV4DictionaryBlockRef> decode_dictionary_block(WireReader& r) {
  TextV4DictionaryBlockRef b;
  TRY_ASSIGN(b.first_term, r.text());
  TRY_ASSIGN(b.last_term, r.text());
  TRY_ASSIGN(b.term_count, r.u32());
  TRY_ASSIGN(b.block, SearchBlockRef::decode(r));
  return b;
}

// One text serves every lineage field, so the message does not tell which of them differed.
StorageError lineage_mismatch() {
  return StorageError::invariant("search segment wire footer disagrees with manifest lineage");
}

}  // namespace

// Reads 8 + 4 + 4 + 4 + 8 = 28 bytes. The checksum and digest are only carried along, as no block
// bytes are at hand to compare with them.
WireResult<SearchBlockRef> SearchBlockRef::decode(WireReader& r) {
  SearchBlockRef b;
  TRY_ASSIGN(b.offset, r.u64());
  TRY_ASSIGN(b.stored_len, r.u32());
  TRY_ASSIGN(b.raw_len, r.u32());
  TRY_ASSIGN(b.crc32, r.u32());
  TRY_ASSIGN(b.digest, r.u64());
  return b;
}

void encode_search_segment_ref(WireWriter& w, const SearchSegmentRef& s) { encode_segment(w, s); }

WireResult<SearchSegmentRef> decode_search_segment_ref(WireReader& r) {
  SearchSegmentRef s;
  TRY_ASSIGN(s.sst_id, r.uuid());
  TRY_ASSIGN(s.role, decode_enum<SearchSegmentRole>(r, 2));
  TRY_ASSIGN(s.format, decode_enum<SearchSegmentFormat>(r, 5));
  TRY_ASSIGN(s.payload, decode_enum<SearchSegmentPayload>(r, 2));
  TRY_ASSIGN(s.event_ranges,
             read_wire_list<SearchEventRange>(r, kWireMaxEventRanges, decode_event_range));
  TRY_ASSIGN(s.min_lsn, r.u64());
  TRY_ASSIGN(s.max_lsn, r.u64());
  TRY_ASSIGN(s.mutation_count, r.u64());
  TRY_ASSIGN(s.live_payload_count, r.u64());
  TRY_ASSIGN(s.suppress_count, r.u64());
  TRY_ASSIGN(s.content_xxh3, r.u64());
  // The list reader takes a function per element; here it reads one text for each property name.
  TRY_ASSIGN(s.complete_filter_properties,
             read_wire_list<std::string>(r, kWireMaxFilterProperties,
                                         [](WireReader& w) { return w.text(); }));
  TRY_ASSIGN(s.stats, decode_search_enum_variant(r));
  TRY_ASSIGN(s.equal_lsn_conflict_count, r.u64());
  return s;
}

void encode_search_segment_stats(WireWriter& w, const SearchSegmentStats& s) { encode_stats(w, s); }

// Reads the segment statistics: a tag, then the fields that the tag calls for.
WireResult<SearchSegmentStats> decode_search_enum_variant(WireReader& r) {
  TRY_ASSIGN(uint32_t v, r.variant(3));
  if (v == 0) return SearchSegmentStats(UnknownSegmentStats{});
  if (v == 1) {
    TRY_ASSIGN(SearchStatCount live, decode_stat(r));
    return SearchSegmentStats(VectorSegmentStats{live});
  }
  // A tag other than 0 or 1 reaches this point and is read as text statistics, in the order
  // encode_stats writes them.
  TextSegmentStats t;
  TRY_ASSIGN(t.doc_count, decode_stat(r));
  TRY_ASSIGN(t.total_len, decode_stat(r));
  TRY_ASSIGN(t.term_df_violation_count, r.u64());
  return SearchSegmentStats(t);
}

WireResult<std::vector<TextV4DictionaryBlockRef>> decode_search_record_list(WireReader& r) {
  return read_wire_list<TextV4DictionaryBlockRef>(r, kWireMaxDictionaryBlocks,
                                                  decode_dictionary_block);
}

WireResult<std::vector<FilterDirectoryEntry>> decode_filter_directory(WireReader& r) {
  return read_wire_list<FilterDirectoryEntry>(r, kWireMaxFilterEntries, decode_filter_entry);
}

StorageResult<CommonDeltaFooter> CommonDeltaFooter::from_builder(
    const SearchLsmState& generation, const SearchSegmentRef& segment,
    const SearchVersionTableRef& table) {
  CommonDeltaFooter f;
  f.generation_id = generation.generation_id;
  f.index_name = generation.index_name;
  f.catalog_signature = generation.catalog_signature;
  f.segment = segment;
  f.version_table = table;
  // The lineage fields and the segment were just copied from these same arguments, so their
  // comparison holds by construction. What can still fail a build is a segment format that has no
  // footer, a generation of the other index kind, a table reference that breaks its own rules, or
  // table counts that differ from the segment's.
  TRY(f.validate_binding(generation, segment));
  return f;
}

template <class W>
void CommonDeltaFooter::encode_to(W& w) const {
  encode_footer(w, *this);
}
// The template body lives in this source file, so other files can link only against the writers
// instantiated here. A further writer type needs its own line.
template void CommonDeltaFooter::encode_to(WireWriter&) const;
template void CommonDeltaFooter::encode_to(WireSizer&) const;

// Measures with a WireSizer and produces no bytes, so an oversized footer is found before a buffer
// is filled.
WireResult<void> CommonDeltaFooter::encoded_len_check(uint64_t budget) const {
  WireSizer s;
  encode_footer(s, *this);
  return check_wire_budget(s.size(), budget);
}

// Applies no size limit of its own; encoded_len_check is the call that does.
void CommonDeltaFooter::encode(std::string& out) const {
  WireWriter w(out);
  encode_footer(w, *this);
}

WireResult<CommonDeltaFooter> CommonDeltaFooter::deserialize(WireReader& r) {
  CommonDeltaFooter f;
  // The version is kept as read, not judged here; validate_binding compares it with
  // kCommonDeltaFooterVersion.
  TRY_ASSIGN(f.version, r.u16());
  TRY_ASSIGN(f.generation_id, r.uuid());
  TRY_ASSIGN(f.index_name, r.text());
  TRY_ASSIGN(f.catalog_signature, r.text());
  TRY_ASSIGN(f.segment, decode_search_segment_ref(r));
  TRY_ASSIGN(f.version_table, SearchVersionTableRef::decode(r));
  return f;
}

// The checks run from identity to content: the format, the lineage, the table reference by itself,
// then the table against the segment. The order decides which error a footer with several
// mismatches reports.
StorageResult<void> CommonDeltaFooter::validate_binding(const SearchLsmState& generation,
                                                        const SearchSegmentRef& manifest) const {
  const bool vector = manifest.format == SearchSegmentFormat::VectorV6;
  if (!vector && manifest.format != SearchSegmentFormat::TextV4)
    return std::unexpected(
        StorageError::invariant("common delta footer can bind only VG6/FT4 segments"));
  // Past the format test the segment is either VectorV6 or TextV4, so the index kind follows from
  // that one flag.
  const SearchIndexKind kind = vector ? SearchIndexKind::Vector : SearchIndexKind::Text;
  if (version != kCommonDeltaFooterVersion || generation.kind != kind ||
      generation_id != generation.generation_id || index_name != generation.index_name ||
      catalog_signature != generation.catalog_signature || !(segment == manifest)) {
    return std::unexpected(lineage_mismatch());
  }
  TRY(version_table.validate());
  // The version table has one record per mutation. A segment with 10 mutations, 7 live and 3
  // suppressed, needs a table of 10 records with the same 7 and 3, and with the same LSN bounds.
  if (version_table.record_count != segment.mutation_count ||
      version_table.live_count != segment.live_payload_count ||
      version_table.suppress_count != segment.suppress_count ||
      version_table.min_lsn != segment.min_lsn || version_table.max_lsn != segment.max_lsn) {
    return std::unexpected(StorageError::invariant(
        "search segment wire footer disagrees with version-table statistics"));
  }
  return {};
}

}  // namespace tavrin
