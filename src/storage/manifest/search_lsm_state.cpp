/*
 * Turns a SearchLsmState and its parts into JSON and back. Record specs pair each key with a
 * member, tagged codecs pair names with variant alternatives by position, and the public functions
 * at the end pass a value or a reader to these codecs. Reading descends from the state through its
 * segments and coverage to counts and dispositions, and the first error ends it. The specs stand
 * above the code that uses them because a template specialisation must be declared before a use
 * that would instantiate it.
 */
#include "storage/manifest/search_lsm_state.h"

namespace tavrin {

namespace {

// A field given R must be present in the input; a field without it keeps the member's default when
// its key is missing.
constexpr auto R = JsonPresence::Required;

// Names match the alternatives of SearchStatCount by position, so a SearchStatDelta, index 1, is
// written under "delta". Swapping the names would turn stored changes into totals on read.
struct StatCountDef {
  static constexpr std::string_view description = "enum SearchStatCount";
  static constexpr std::array<std::string_view, 2> names = {"absolute", "delta"};
  static constexpr JsonEnumForm form = JsonEnumForm::Plain;
};
using StatCountCodec = JsonVariantCodec<SearchStatCount, StatCountDef>;

// The order follows SearchSegmentStats: index 1 is both "vector" and VectorSegmentStats.
// UnknownSegmentStats has no members and so no record spec below.
struct SegmentStatsDef {
  static constexpr std::string_view description = "internally tagged enum SearchSegmentStats";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 3> names = {"unknown", "vector", "text"};
};
using SegmentStatsCodec = JsonInternallyTaggedCodec<SearchSegmentStats, SegmentStatsDef>;

// A new disposition needs its name at the same index as its type in the variant. Only indexes 2
// and 3 carry members.
struct DispositionDef {
  static constexpr std::string_view description = "internally tagged enum CoverageDisposition";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 4> names = {"unknown", "segment", "proven_empty",
                                                            "logical_rewrite"};
};
using DispositionCodec = JsonInternallyTaggedCodec<CoverageDisposition, DispositionDef>;

// The state's UUIDs: the manifest's UUID form, with the parser's fault
// prefixed as the catalog reports it.
struct CatalogUuidCodec {
  static JsonResult<void> read(JsonReader& r, Uuid& out) {
    std::string scratch;
    // The view may refer to scratch, which therefore has to live until the text is parsed.
    TRY_ASSIGN(std::string_view text, r.read_string(scratch, "a formatted UUID string"));
    auto parsed = Uuid::parse(text);
    if (!parsed) return std::unexpected(r.error_message("UUID parsing failed: " + parsed.error()));
    // Reached only after a successful parse, so a bad UUID leaves out as it was.
    out = *parsed;
    return {};
  }
  static void write(JsonWriter& w, const Uuid& v) { JsonCodec<Uuid>::write(w, v); }
};

// Handles null itself and sends other values through CatalogUuidCodec, so that a bad optional UUID
// fails with the same prefix as a bad sst_id.
struct CatalogOptionalUuidCodec {
  static JsonResult<void> read(JsonReader& r, std::optional<Uuid>& out) {
    TRY_ASSIGN(JsonType t, r.peek());
    if (t == JsonType::Null) {
      // peek leaves the null in the input, so it has to be consumed here before the reader can go
      // on.
      TRY(r.read_null("null"));
      out.reset();
      return {};
    }
    Uuid value;
    TRY(CatalogUuidCodec::read(r, value));
    out = value;
    return {};
  }
  static void write(JsonWriter& w, const std::optional<Uuid>& v) {
    JsonCodec<std::optional<Uuid>>::write(w, v);
  }
};

// Adapts the out-parameter style of JsonCodec for the readers at the end. On an error TRY returns
// first, so a half-read value is not handed out.
template <class T>
JsonResult<T> read_value(JsonReader& r) {
  T out{};
  TRY(JsonCodec<T>::read(r, out));
  return out;
}

}  // namespace

// Neither key carries R: {"start":5} reads as start 5 and end 0. The order of the two bounds is
// not checked here.
template <>
struct JsonRecordDef<SearchEventRange> {
  static constexpr auto spec = json_record<SearchEventRange>(
      "struct SearchEventRange", json_field<&SearchEventRange::start>("start"),
      json_field<&SearchEventRange::end>("end"));
};

// A missing live_count reads as absolute 0 because a default variant holds its first alternative,
// SearchStatAbsolute, whose value is 0. The 1 in the long description is plain text and must be
// kept in step with the number of fields by hand.
template <>
struct JsonRecordDef<VectorSegmentStats> {
  static constexpr auto spec = with_long_description(
      json_record<VectorSegmentStats>("struct variant SearchSegmentStats::Vector",
                                      json_field<&VectorSegmentStats::live_count>("live_count")),
      "struct variant SearchSegmentStats::Vector with 1 element");
};

template <>
struct JsonRecordDef<TextSegmentStats> {
  static constexpr auto spec = json_record<TextSegmentStats>(
      "struct variant SearchSegmentStats::Text",
      json_field<&TextSegmentStats::doc_count>("doc_count"),
      json_field<&TextSegmentStats::total_len>("total_len"),
      json_field<&TextSegmentStats::term_df_violation_count>("term_df_violation_count"));
};

// Both members carry R, since a missing digest would otherwise read as 0 and look the same as a
// stored 0.
template <>
struct JsonRecordDef<ProvenEmptyCoverage> {
  static constexpr auto spec = json_record<ProvenEmptyCoverage>(
      "struct variant CoverageDisposition::ProvenEmpty",
      json_field<&ProvenEmptyCoverage::classifier_version>("classifier_version", R),
      json_field<&ProvenEmptyCoverage::before_after_digest>("before_after_digest", R));
};

template <>
struct JsonRecordDef<LogicalRewriteCoverage> {
  static constexpr auto spec = with_long_description(
      json_record<LogicalRewriteCoverage>(
          "struct variant CoverageDisposition::LogicalRewrite",
          json_field<&LogicalRewriteCoverage::input_coverage_digest>("input_coverage_digest", R)),
      "struct variant CoverageDisposition::LogicalRewrite with 1 element");
};

// Fields are written in the order listed, so moving one changes the JSON text. A field added
// without R can still be read from text that lacks it.
template <>
struct JsonRecordDef<SearchSegmentRef> {
  using D = SearchSegmentRef;
  static constexpr auto spec = json_record<D>(
      "struct SearchSegmentRef", json_field<&D::sst_id, CatalogUuidCodec>("sst_id"),
      json_field<&D::role>("role"), json_field<&D::format>("format"),
      json_field<&D::payload>("payload"), json_field<&D::event_ranges>("event_ranges"),
      json_field<&D::min_lsn>("min_lsn"), json_field<&D::max_lsn>("max_lsn"),
      json_field<&D::mutation_count>("mutation_count"),
      json_field<&D::live_payload_count>("live_payload_count"),
      json_field<&D::suppress_count>("suppress_count"),
      json_field<&D::content_xxh3>("content_xxh3"),
      json_field<&D::complete_filter_properties>("complete_filter_properties"),
      json_field<&D::stats>("stats"),
      json_field<&D::equal_lsn_conflict_count>("equal_lsn_conflict_count"));
};

// A missing disposition reads as UnknownCoverage, the first alternative of the variant.
template <>
struct JsonRecordDef<SearchCoverage> {
  using D = SearchCoverage;
  static constexpr auto spec = json_record<D>(
      "struct SearchCoverage", json_field<&D::node_sst_id, CatalogUuidCodec>("node_sst_id"),
      json_field<&D::node_sst_max_lsn>("node_sst_max_lsn"),
      json_field<&D::event_ranges>("event_ranges"), json_field<&D::disposition>("disposition"));
};

// The two nullable keys take different paths: base_frontier uses the ordinary optional codec,
// compat_barrier_sst_id the one above, for its error prefix.
template <>
struct JsonRecordDef<SearchLsmState> {
  using D = SearchLsmState;
  static constexpr auto spec = json_record<D>(
      "struct SearchLsmState", json_field<&D::index_name>("index_name"),
      json_field<&D::kind>("kind"), json_field<&D::catalog_signature>("catalog_signature"),
      json_field<&D::generation_id, CatalogUuidCodec>("generation_id"),
      json_field<&D::status>("status"), json_field<&D::next_event_seq>("next_event_seq"),
      json_field<&D::base_frontier>("base_frontier"), json_field<&D::segments>("segments"),
      json_field<&D::proven_empty_event_ranges>("proven_empty_event_ranges"),
      json_field<&D::coverage>("coverage"),
      json_field<&D::compat_barrier_sst_id, CatalogOptionalUuidCodec>("compat_barrier_sst_id"),
      json_field<&D::equal_lsn_conflict_count>("equal_lsn_conflict_count"));
};

// A count's payload is the bare number; the name around it comes from StatCountCodec, as in
// {"absolute":7}.
JsonResult<void> JsonCodec<SearchStatAbsolute>::read(JsonReader& r, SearchStatAbsolute& out) {
  return JsonCodec<uint64_t>::read(r, out.value);
}
void JsonCodec<SearchStatAbsolute>::write(JsonWriter& w, const SearchStatAbsolute& v) {
  w.u64(v.value);
}
JsonResult<void> JsonCodec<SearchStatDelta>::read(JsonReader& r, SearchStatDelta& out) {
  return JsonCodec<int64_t>::read(r, out.value);
}
// The signed writer matters: as u64, a change of -3 would come out as 18446744073709551613.
void JsonCodec<SearchStatDelta>::write(JsonWriter& w, const SearchStatDelta& v) { w.i64(v.value); }

// StatCountCodec lives in the unnamed namespace, so other source files reach it through these two
// members. The same holds for the two variant codecs that follow.
JsonResult<void> JsonCodec<SearchStatCount>::read(JsonReader& r, SearchStatCount& out) {
  return StatCountCodec::read(r, out);
}
void JsonCodec<SearchStatCount>::write(JsonWriter& w, const SearchStatCount& v) {
  StatCountCodec::write(w, v);
}

JsonResult<void> JsonCodec<SearchSegmentStats>::read(JsonReader& r, SearchSegmentStats& out) {
  return SegmentStatsCodec::read(r, out);
}
void JsonCodec<SearchSegmentStats>::write(JsonWriter& w, const SearchSegmentStats& v) {
  SegmentStatsCodec::write(w, v);
}

JsonResult<void> JsonCodec<CoverageDisposition>::read(JsonReader& r, CoverageDisposition& out) {
  return DispositionCodec::read(r, out);
}
void JsonCodec<CoverageDisposition>::write(JsonWriter& w, const CoverageDisposition& v) {
  DispositionCodec::write(w, v);
}

// Structs such as TextSegmentStats are not listed here because they are read and written through
// their tagged codec.
TAVRIN_DEFINE_RECORD_CODEC(SearchEventRange)
TAVRIN_DEFINE_RECORD_CODEC(SearchSegmentRef)
TAVRIN_DEFINE_RECORD_CODEC(SearchCoverage)
TAVRIN_DEFINE_RECORD_CODEC(SearchLsmState)

void write_search_lsm_state(JsonWriter& w, const SearchLsmState& state) {
  JsonCodec<SearchLsmState>::write(w, state);
}

std::string search_lsm_state_to_json(const SearchLsmState& state) { return json_serialize(state); }

JsonResult<SearchLsmState> search_lsm_state_from_json(std::string_view text) {
  return json_parse<SearchLsmState>(text);
}

std::string serialize_search_catalog(const SearchLsmState& state) {
  return search_lsm_state_to_json(state);
}

JsonResult<SearchLsmState> deserialize_search_catalog(std::string_view bytes) {
  return search_lsm_state_from_json(bytes);
}

// An error in one element fails the whole list; no partial result is returned.
JsonResult<std::vector<SearchLsmState>> read_search_lsm_states(JsonReader& r) {
  return read_value<std::vector<SearchLsmState>>(r);
}
JsonResult<std::vector<SearchSegmentRef>> read_search_segments(JsonReader& r) {
  return read_value<std::vector<SearchSegmentRef>>(r);
}
JsonResult<std::vector<SearchCoverage>> read_search_coverage(JsonReader& r) {
  return read_value<std::vector<SearchCoverage>>(r);
}
JsonResult<std::vector<SearchEventRange>> read_search_event_ranges(JsonReader& r) {
  return read_value<std::vector<SearchEventRange>>(r);
}
JsonResult<std::optional<uint64_t>> read_optional_u64(JsonReader& r) {
  return read_value<std::optional<uint64_t>>(r);
}
// Does not use read_value, since JsonCodec<std::optional<Uuid>> would bypass CatalogUuidCodec and
// its error prefix.
JsonResult<std::optional<Uuid>> read_optional_uuid(JsonReader& r) {
  std::optional<Uuid> out;
  TRY(CatalogOptionalUuidCodec::read(r, out));
  return out;
}

}  // namespace tavrin
