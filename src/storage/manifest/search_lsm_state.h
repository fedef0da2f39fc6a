// SearchLsmState: the durable state of one search index (generation,
// segments, event ranges, coverage of the Nodes SSTs, compatibility
// barrier), carried in the manifest's "search_lsm" list and, in the same JSON
// form, in the payload of the compatibility-barrier object. This is the one
// implementation of that form.
//
// JSON: UUIDs are written in the 36-character lower-case form and read in
// any of the four standard forms (else "UUID parsing failed: {}"); u64
// values are exact over their whole range. Every key is written, in
// declaration order; `base_frontier` and
// `compat_barrier_sst_id` as null when absent. On read no key is required:
// a missing key takes the member's default (note: a segment without "role"
// is a delta segment); null is accepted only for those two keys.
//
//   stats        {"kind":"unknown"} | {"kind":"vector","live_count":C}
//                | {"kind":"text","doc_count":C,"total_len":C,"term_df_violation_count":N}
//                  (missing counts read as absolute 0)
//   disposition  {"kind":"unknown"} | {"kind":"segment"}
//                | {"kind":"proven_empty","classifier_version":u16,"before_after_digest":N}
//                | {"kind":"logical_rewrite","input_coverage_digest":N}  (members required)
//   C (count)    {"absolute":N} | {"delta":-N}
//
// The tag "kind" may stand anywhere in its object. Only the JSON shape and
// value ranges are checked here; the rules that tie fields together belong
// to the Search-LSM code, which validates a loaded list before using it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "storage/manifest/json_forms.h"

namespace tavrin {

struct Manifest;
struct SearchLsmInvariantError;  // storage/search/lsm/state_validation.h

enum class SearchIndexKind : uint8_t { Vector, Text };
enum class SearchLsmStatus : uint8_t { Building, Active };
enum class SearchSegmentRole : uint8_t { Base, Delta };
enum class SearchSegmentFormat : uint8_t { Unknown, VectorV5Base, VectorV6, TextV3Base, TextV4 };
enum class SearchSegmentPayload : uint8_t { Complete, ShadowOnly };

struct SearchEventRange {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const SearchEventRange&) const = default;
};

// A statistics count: an absolute value or a signed change.
struct SearchStatAbsolute {
  uint64_t value = 0;
  bool operator==(const SearchStatAbsolute&) const = default;
};
struct SearchStatDelta {
  int64_t value = 0;
  bool operator==(const SearchStatDelta&) const = default;
};
using SearchStatCount = std::variant<SearchStatAbsolute, SearchStatDelta>;

struct UnknownSegmentStats {
  bool operator==(const UnknownSegmentStats&) const = default;
};
struct VectorSegmentStats {
  SearchStatCount live_count;
  bool operator==(const VectorSegmentStats&) const = default;
};
struct TextSegmentStats {
  SearchStatCount doc_count;
  SearchStatCount total_len;
  uint64_t term_df_violation_count = 0;
  bool operator==(const TextSegmentStats&) const = default;
};
// Tags "unknown", "vector", "text".
using SearchSegmentStats = std::variant<UnknownSegmentStats, VectorSegmentStats, TextSegmentStats>;

struct UnknownCoverage {
  bool operator==(const UnknownCoverage&) const = default;
};
struct SegmentCoverage {
  bool operator==(const SegmentCoverage&) const = default;
};
struct ProvenEmptyCoverage {
  uint16_t classifier_version = 0;
  uint64_t before_after_digest = 0;
  bool operator==(const ProvenEmptyCoverage&) const = default;
};
struct LogicalRewriteCoverage {
  uint64_t input_coverage_digest = 0;
  bool operator==(const LogicalRewriteCoverage&) const = default;
};
// Tags "unknown", "segment", "proven_empty", "logical_rewrite".
using CoverageDisposition =
    std::variant<UnknownCoverage, SegmentCoverage, ProvenEmptyCoverage, LogicalRewriteCoverage>;

struct SearchSegmentRef {
  Uuid sst_id;
  SearchSegmentRole role = SearchSegmentRole::Delta;
  SearchSegmentFormat format = SearchSegmentFormat::Unknown;
  SearchSegmentPayload payload = SearchSegmentPayload::Complete;
  std::vector<SearchEventRange> event_ranges;
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  uint64_t mutation_count = 0;
  uint64_t live_payload_count = 0;
  uint64_t suppress_count = 0;
  uint64_t content_xxh3 = 0;
  std::vector<std::string> complete_filter_properties;
  SearchSegmentStats stats;
  uint64_t equal_lsn_conflict_count = 0;

  bool operator==(const SearchSegmentRef&) const = default;
};

// How the state accounts for one Nodes SST.
struct SearchCoverage {
  Uuid node_sst_id;
  uint64_t node_sst_max_lsn = 0;
  std::vector<SearchEventRange> event_ranges;
  CoverageDisposition disposition;

  bool operator==(const SearchCoverage&) const = default;
};

struct SearchLsmState {
  std::string index_name;
  SearchIndexKind kind = SearchIndexKind::Vector;
  std::string catalog_signature;  // opaque here
  Uuid generation_id;             // nil when absent
  SearchLsmStatus status = SearchLsmStatus::Building;
  uint64_t next_event_seq = 0;
  std::optional<uint64_t> base_frontier;
  std::vector<SearchSegmentRef> segments;
  std::vector<SearchEventRange> proven_empty_event_ranges;
  std::vector<SearchCoverage> coverage;
  std::optional<Uuid> compat_barrier_sst_id;
  uint64_t equal_lsn_conflict_count = 0;

  // Checks every state of `manifest`, in list order, against its catalog
  // entry, its SST descriptors and its own event bookkeeping; the first
  // broken rule is the error. Defined in storage/search/lsm/state_validation.
  static Result<void, SearchLsmInvariantError> validate(const Manifest& manifest);

  bool operator==(const SearchLsmState&) const = default;
};

// Removes from `manifest` every state whose catalog identity is gone,
// ambiguous or different from its `catalog_signature`, with the SST
// descriptors of its segments and barrier and the build records of its
// index (kind and name); the rest keep their order. Deletes no object.
// Returns the retired index names in catalog order. Defined with legacy
// adoption in storage/search/lsm; declared here so that every publisher of a
// schema change can run it.
std::vector<std::string> retire_stale_search_builds(Manifest& manifest);

// The catalog form: compact UTF-8 JSON, every field in declaration order,
// u64 values exact over the whole range, UUIDs as 36 lower-case characters.
// The reader takes exactly one value (whitespace around it allowed) and
// fails with the first problem and its line and column.
std::string serialize_search_catalog(const SearchLsmState& state);
JsonResult<SearchLsmState> deserialize_search_catalog(std::string_view bytes);

// Appends one state's JSON object (the manifest element and the barrier
// payload alike). Never fails.
void write_search_lsm_state(JsonWriter& w, const SearchLsmState& state);
std::string search_lsm_state_to_json(const SearchLsmState& state);
// One state from a whole text (only whitespace may follow it).
JsonResult<SearchLsmState> search_lsm_state_from_json(std::string_view text);

// List readers for a reader placed at the list's value (null fails).
JsonResult<std::vector<SearchLsmState>> read_search_lsm_states(JsonReader& r);
JsonResult<std::vector<SearchSegmentRef>> read_search_segments(JsonReader& r);
JsonResult<std::vector<SearchCoverage>> read_search_coverage(JsonReader& r);
JsonResult<std::vector<SearchEventRange>> read_search_event_ranges(JsonReader& r);
// null reads as absent.
JsonResult<std::optional<uint64_t>> read_optional_u64(JsonReader& r);
JsonResult<std::optional<Uuid>> read_optional_uuid(JsonReader& r);

template <>
struct JsonEnumDef<SearchIndexKind> {
  static constexpr std::string_view description = "enum SearchIndexKind";
  static constexpr std::array<std::string_view, 2> names = {"vector", "text"};
  static constexpr JsonEnumForm form = JsonEnumForm::Plain;
};
template <>
struct JsonEnumDef<SearchLsmStatus> {
  static constexpr std::string_view description = "enum SearchLsmStatus";
  static constexpr std::array<std::string_view, 2> names = {"building", "active"};
  static constexpr JsonEnumForm form = JsonEnumForm::Plain;
};
template <>
struct JsonEnumDef<SearchSegmentRole> {
  static constexpr std::string_view description = "enum SearchSegmentRole";
  static constexpr std::array<std::string_view, 2> names = {"base", "delta"};
  static constexpr JsonEnumForm form = JsonEnumForm::Plain;
};
template <>
struct JsonEnumDef<SearchSegmentFormat> {
  static constexpr std::string_view description = "enum SearchSegmentFormat";
  static constexpr std::array<std::string_view, 5> names = {"unknown", "vector_v5_base",
                                                            "vector_v6", "text_v3_base", "text_v4"};
  static constexpr JsonEnumForm form = JsonEnumForm::Plain;
};
template <>
struct JsonEnumDef<SearchSegmentPayload> {
  static constexpr std::string_view description = "enum SearchSegmentPayload";
  static constexpr std::array<std::string_view, 2> names = {"complete", "shadow_only"};
  static constexpr JsonEnumForm form = JsonEnumForm::Plain;
};

TAVRIN_DECLARE_JSON_CODEC(SearchEventRange);
TAVRIN_DECLARE_JSON_CODEC(SearchStatAbsolute);
TAVRIN_DECLARE_JSON_CODEC(SearchStatDelta);
TAVRIN_DECLARE_JSON_CODEC(SearchStatCount);
TAVRIN_DECLARE_JSON_CODEC(SearchSegmentStats);
TAVRIN_DECLARE_JSON_CODEC(CoverageDisposition);
TAVRIN_DECLARE_JSON_CODEC(SearchSegmentRef);
TAVRIN_DECLARE_JSON_CODEC(SearchCoverage);
TAVRIN_DECLARE_JSON_CODEC(SearchLsmState);

}  // namespace tavrin
