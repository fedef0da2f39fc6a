/*
 * Pins the JSON form of the search LSM state: the exact text the writer emits, the shorthand
 * inputs the reader takes, and the error it gives for each refused input. Many checks go through
 * reread, which parses a text and yields its rewritten form, and can also hand back the parsed
 * value, so one comparison covers reading and writing. Refusals are tables for expect_failures,
 * where a "|" inside the input marks the place at which the error is expected. The later tests
 * repeat this through the catalog functions and the separate list and optional readers.
 */
#include "storage/manifest/search_lsm_state.h"

#include <gtest/gtest.h>

#include "manifest_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::expect_failures;
using testing::msg;
using testing::reread;
using C = JsonErrorCode;

// The comparison is byte for byte, so this text fixes the key order as well as the defaults.
// Absent optionals are written as null and empty lists as [], not left out.
constexpr std::string_view kEmptyStateJson =
    R"({"index_name":"","kind":"vector","catalog_signature":"",)"
    R"("generation_id":"00000000-0000-0000-0000-000000000000","status":"building",)"
    R"("next_event_seq":0,"base_frontier":null,"segments":[],"proven_empty_event_ranges":[],)"
    R"("coverage":[],"compat_barrier_sst_id":null,"equal_lsn_conflict_count":0})";

// A default segment states its unknown statistics as a bare tag with no counts. The tests below
// also edit this text by searching in it, so the order of its keys matters to them.
constexpr std::string_view kDefaultSegmentJson =
    R"({"sst_id":"00000000-0000-0000-0000-000000000000","role":"delta","format":"unknown",)"
    R"("payload":"complete","event_ranges":[],"min_lsn":0,"max_lsn":0,"mutation_count":0,)"
    R"("live_payload_count":0,"suppress_count":0,"content_xxh3":0,)"
    R"("complete_filter_properties":[],"stats":{"kind":"unknown"},"equal_lsn_conflict_count":0})";

// Equality of the values alone would miss a writer that formats the same state in two ways, so the
// second text is compared with the first as well. The default state covers absent optionals and
// empty lists.
TEST(SearchLsmState, written_states_read_back_and_rewrite_identically) {
  for (const SearchLsmState& st : {testing::full_search_state(), SearchLsmState{}}) {
    std::string json = search_lsm_state_to_json(st);
    auto back = search_lsm_state_from_json(json);
    // This has to be an ASSERT, because the next lines dereference back.
    ASSERT_TRUE(back.has_value()) << back.error().to_string() << "\n" << json;
    EXPECT_EQ(*back, st);
    EXPECT_EQ(search_lsm_state_to_json(*back), json);
  }
}

TEST(SearchLsmState, empty_object_reads_every_default_and_writes_all_twelve_keys) {
  SearchLsmState st;
  EXPECT_EQ(reread<SearchLsmState>("{}", &st), kEmptyStateJson);
  EXPECT_EQ(st, SearchLsmState{});
  EXPECT_TRUE(st.generation_id.is_nil());
  // The array form with trailing values left out takes the same defaults.
  EXPECT_EQ(reread<SearchLsmState>("[]"), kEmptyStateJson);
  // An explicit null for an optional means the same as leaving the key out, and an unknown key is
  // skipped together with its whole value, here an array.
  EXPECT_EQ(
      reread<SearchLsmState>(R"({"base_frontier":null,"compat_barrier_sst_id":null,"x":[1]})"),
      kEmptyStateJson);
}

TEST(SearchLsmState, segment_defaults_make_a_complete_delta_segment_of_unknown_format) {
  SearchSegmentRef seg;
  EXPECT_EQ(reread<SearchSegmentRef>("{}", &seg), kDefaultSegmentJson);
  EXPECT_EQ(seg.role, SearchSegmentRole::Delta);
  EXPECT_EQ(seg.payload, SearchSegmentPayload::Complete);
  std::string want(kDefaultSegmentJson);
  want.replace(want.find("delta"), 5, "base");
  // The word "unknown" occurs twice in the default text, as the format and as the stats kind. find
  // returns the first, which is the format, so the stats stay as they are. The length 9 counts the
  // two quotes.
  want.replace(want.find(R"("unknown")"), 9, R"("text_v4")");
  // A variant without data may be written as a plain string or as a map from its name to null.
  // Both spellings are read here, and both come out as plain strings.
  EXPECT_EQ(reread<SearchSegmentRef>(R"({"format":"text_v4","role":{"base":null}})", &seg), want);
  EXPECT_EQ(seg.format, SearchSegmentFormat::TextV4);
  EXPECT_EQ(seg.role, SearchSegmentRole::Base);
  SearchEventRange r;
  // Reading does not check that start lies before end: 9 to 1 is kept as given. Such a range is
  // refused later, by the validation of the manifest.
  EXPECT_EQ(reread<SearchEventRange>(R"({"end":1,"start":9,"x":2})", &r), R"({"start":9,"end":1})");
  EXPECT_EQ(reread<SearchEventRange>("[5]"), R"({"start":5,"end":0})");
}

TEST(SearchLsmState, stats_with_the_tag_anywhere) {
  SearchSegmentStats s;
  // The count arrives before the tag that says which variant it belongs to, so the reader has to
  // hold it until it meets "kind". The members that are not given become absolute zeros.
  reread<SearchSegmentStats>(R"({"doc_count":{"absolute":10},"kind":"text"})", &s);
  EXPECT_EQ(s,
            SearchSegmentStats(TextSegmentStats{SearchStatAbsolute{10}, SearchStatAbsolute{0}, 0}));
  EXPECT_EQ(
      json_serialize(s),
      R"({"kind":"text","doc_count":{"absolute":10},"total_len":{"absolute":0},"term_df_violation_count":0})");
  reread<SearchSegmentStats>(R"({"kind":"vector"})", &s);
  EXPECT_EQ(s, SearchSegmentStats(VectorSegmentStats{SearchStatAbsolute{0}}));
  // A count is either absolute or a delta, and a delta may be negative. Which of the two was read
  // survives the rewrite.
  EXPECT_EQ(reread<SearchSegmentStats>(R"({"kind":"vector","live_count":{"delta":-4}})", &s),
            R"({"kind":"vector","live_count":{"delta":-4}})");
  // The unknown variant has no members, so live_count is dropped like any unknown key and is gone
  // from the rewritten text.
  EXPECT_EQ(
      reread<SearchSegmentStats>(R"({"kind":"unknown","live_count":{"absolute":1},"x":[1,2]})"),
      R"({"kind":"unknown"})");
  // In the array form the tag comes first and the members follow in the order in which they are
  // written. Missing trailing members take their defaults, as in the map form.
  EXPECT_EQ(reread<SearchSegmentStats>(R"(["unknown"])"), R"({"kind":"unknown"})");
  EXPECT_EQ(reread<SearchSegmentStats>(R"(["vector"])"),
            R"({"kind":"vector","live_count":{"absolute":0}})");
  EXPECT_EQ(
      reread<SearchSegmentStats>(R"(["text",{"delta":1}])"),
      R"({"kind":"text","doc_count":{"delta":1},"total_len":{"absolute":0},"term_df_violation_count":0})");
}

// Inside a segment; the stats member is last, so a placed failure also
// passes the segment's closing brace.
std::string segment_with_stats(std::string_view stats) {
  return std::string(R"({"min_lsn":1,"stats":)") + std::string(stats) + "}";
}

TEST(SearchLsmState, stats_failures) {
  std::string three = "one of `unknown`, `vector`, `text`";
  // The marker goes after the closing brace because a member is decoded only once the tag has
  // picked the variant, when the stats text has already been read. Problems with the tag itself
  // are noticed earlier, so those rows place the marker by hand.
  auto placed = [](std::string_view stats) { return segment_with_stats(stats) + "|"; };
  // Lengths in the array form leave out the tag: ["vector",{"absolute":1},2] holds two values
  // after it, hence 2 found against 1 expected. The range rows show that the absolute form is a
  // u64 and the delta form an i64, so 9223372036854775808, one past the largest i64, fails as a
  // delta.
  expect_failures<SearchSegmentRef>({
      {segment_with_stats(R"({"live_count":{"absolute":1}}|)"), msg(C::MissingField, {"kind"})},
      {segment_with_stats(R"({"kind":"text","kind"|:"text"})"), msg(C::DuplicateField, {"kind"})},
      {segment_with_stats(R"({"kind":"Text"|})"), msg(C::UnknownVariant, {"Text", three})},
      {segment_with_stats(R"(null|)"),
       msg(C::InvalidType, {"null", "internally tagged enum SearchSegmentStats"})},
      {segment_with_stats(R"([]|)"), msg(C::MissingField, {"kind"})},
      // the buffered members
      {placed(R"({"kind":"text","doc_count":5})"),
       msg(C::InvalidType, {"integer `5`", "string or map"})},
      {placed(R"({"kind":"text","doc_count":"absolute"})"),
       msg(C::InvalidType, {"unit variant", "newtype variant"})},
      {placed(R"({"kind":"text","doc_count":"relative"})"),
       msg(C::UnknownVariant, {"relative", "`absolute` or `delta`"})},
      {placed(R"({"kind":"text","doc_count":{}})"),
       msg(C::InvalidValue, {"map", "map with a single key"})},
      {placed(R"({"kind":"text","doc_count":{"absolute":1,"delta":1}})"),
       msg(C::InvalidValue, {"map", "map with a single key"})},
      {placed(R"({"kind":"text","doc_count":{"total":1}})"),
       msg(C::UnknownVariant, {"total", "`absolute` or `delta`"})},
      {placed(R"({"kind":"text","doc_count":{"absolute":-1}})"),
       msg(C::InvalidValue, {"integer `-1`", "u64"})},
      {placed(R"({"kind":"text","doc_count":{"delta":9223372036854775808}})"),
       msg(C::InvalidValue, {"integer `9223372036854775808`", "i64"})},
      {placed(R"({"kind":"text","doc_count":{"delta":1.5}})"),
       msg(C::InvalidType, {"floating point `1.5`", "i64"})},
      {placed(R"({"kind":"text","total_len":{"absolute":1},"total_len":{"absolute":2}})"),
       msg(C::DuplicateField, {"total_len"})},
      {placed(R"(["unknown",1])"), msg(C::InvalidLength, {"1", "0 elements in sequence"})},
      {placed(R"(["vector",{"absolute":1},2])"),
       msg(C::InvalidLength, {"2", "1 element in sequence"})},
      {placed(R"(["text",{"absolute":1},{"absolute":1},0,5])"),
       msg(C::InvalidLength, {"4", "3 elements in sequence"})},
  });
}

// Like segment_with_stats, this puts the nested value last, so a failure found after the
// disposition lies just behind the outer closing brace.
std::string coverage_with(std::string_view disposition) {
  return std::string(R"({"node_sst_max_lsn":3,"disposition":)") + std::string(disposition) + "}";
}

TEST(SearchLsmState, coverage_dispositions) {
  SearchCoverage c;
  // The segment disposition has no members, so classifier_version is ignored here and does not
  // come back when the value is written.
  reread<SearchCoverage>(coverage_with(R"({"kind":"segment","classifier_version":1})"), &c);
  EXPECT_EQ(c.disposition, CoverageDisposition(SegmentCoverage{}));
  EXPECT_EQ(json_serialize(c.disposition), R"({"kind":"segment"})");
  // 65535 is the largest classifier_version that fits its u16; the table below shows 65536 being
  // refused. The members also stand before and after the tag, which must make no difference.
  reread<SearchCoverage>(
      coverage_with(
          R"({"before_after_digest":7,"kind":"proven_empty","classifier_version":65535})"),
      &c);
  EXPECT_EQ(c.disposition, CoverageDisposition(ProvenEmptyCoverage{65535, 7}));
  reread<SearchCoverage>(coverage_with(R"(["logical_rewrite",9])"), &c);
  EXPECT_EQ(c.disposition, CoverageDisposition(LogicalRewriteCoverage{9}));
  EXPECT_EQ(reread<SearchCoverage>("{}"),
            R"({"node_sst_id":"00000000-0000-0000-0000-000000000000","node_sst_max_lsn":0,)"
            R"("event_ranges":[],"disposition":{"kind":"unknown"}})");

  std::string four = "one of `unknown`, `segment`, `proven_empty`, `logical_rewrite`";
  auto placed = [](std::string_view d) { return coverage_with(d) + "|"; };
  // Unlike the counts in the stats, the members of a disposition have no defaults, so a missing
  // one is an error. In array form the two length errors differ: too few values name the variant
  // and the count it needs, as in 1 of 2 for proven_empty, while too many report a plain sequence,
  // as in 3 against 2.
  expect_failures<SearchCoverage>({
      {placed(R"({"kind":"proven_empty","before_after_digest":7})"),
       msg(C::MissingField, {"classifier_version"})},
      {placed(R"({"kind":"proven_empty","classifier_version":1})"),
       msg(C::MissingField, {"before_after_digest"})},
      {placed(R"({"kind":"proven_empty","classifier_version":65536,"before_after_digest":7})"),
       msg(C::InvalidValue, {"integer `65536`", "u16"})},
      {placed(R"({"kind":"logical_rewrite"})"), msg(C::MissingField, {"input_coverage_digest"})},
      {placed(R"(["logical_rewrite"])"),
       msg(C::InvalidLength,
           {"0", "struct variant CoverageDisposition::LogicalRewrite with 1 element"})},
      {placed(R"(["proven_empty",1])"),
       msg(C::InvalidLength,
           {"1", "struct variant CoverageDisposition::ProvenEmpty with 2 elements"})},
      {placed(R"(["proven_empty",1,2,3])"), msg(C::InvalidLength, {"3", "2 elements in sequence"})},
      {placed(R"(["segment",0])"), msg(C::InvalidLength, {"1", "0 elements in sequence"})},
      {coverage_with(R"({"kind":"Segment"|})"), msg(C::UnknownVariant, {"Segment", four})},
      {coverage_with(R"({"kind":1|})"), msg(C::InvalidType, {"integer `1`", "variant identifier"})},
      {coverage_with(R"(7|)"),
       msg(C::InvalidType, {"integer `7`", "internally tagged enum CoverageDisposition"})},
  });
}

TEST(SearchLsmState, state_value_failures) {
  // Null is accepted just for optionals, so a number, a list or a string field refuses it. Variant
  // names are case-sensitive. The last row lists thirteen values: the twelve fields use up the
  // first twelve, and the leftover 1 is reported as trailing characters.
  expect_failures<SearchLsmState>({
      {R"({"next_event_seq":null|})", msg(C::InvalidType, {"null", "u64"})},
      {R"({"segments":null|})", msg(C::InvalidType, {"null", "a sequence"})},
      {R"({"index_name":null|})", msg(C::InvalidType, {"null", "a string"})},
      {R"({"kind":"Vector"|})", msg(C::UnknownVariant, {"Vector", "`vector` or `text`"})},
      {R"({"status":"ready"|})", msg(C::UnknownVariant, {"ready", "`building` or `active`"})},
      {R"({"generation_id":"{0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"|})",
       "UUID parsing failed: invalid character: found `{` at 1"},
      {R"({"compat_barrier_sst_id":7|})",
       msg(C::InvalidType, {"integer `7`", "a formatted UUID string"})},
      {R"({"index_name":"a","index_name"|:"b"})", msg(C::DuplicateField, {"index_name"})},
      {R"({"segments":[{"format":"text_v5"|}]})",
       msg(C::UnknownVariant,
           {"text_v5",
            "one of `unknown`, `vector_v5_base`, `vector_v6`, `text_v3_base`, `text_v4`"})},
      {R"({"segments":[{"payload":"shadow"|}]})",
       msg(C::UnknownVariant, {"shadow", "`complete` or `shadow_only`"})},
      {R"({"segments":[{"role":"BASE"|}]})", msg(C::UnknownVariant, {"BASE", "`base` or `delta`"})},
      {R"({"proven_empty_event_ranges":[{"start":-1|}]})",
       msg(C::InvalidValue, {"integer `-1`", "u64"})},
      {R"({"coverage":[[1|]]})", msg(C::InvalidType, {"integer `1`", "a formatted UUID string"})},
      {R"([ "a", "vector", "", "00000000-0000-0000-0000-000000000000", "active", 1, null, [], [], [], null, 0, 1|])",
       msg(C::TrailingCharacters)},
  });
  // The number is the largest u64, which a reader going through double would round up to 2^64. The
  // kind uses the map spelling of a variant.
  auto st =
      search_lsm_state_from_json(R"({"base_frontier":18446744073709551615,"kind":{"text":null}})");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->base_frontier, UINT64_MAX);
  EXPECT_EQ(st->kind, SearchIndexKind::Text);
}

TEST(SearchLsmState, catalog_form_keeps_exact_integers_and_every_uuid_form) {
  SearchLsmState st;
  st.index_name = std::string("q\"\\\b\t\n\f\r\x01\x1f\x7f\xc3\xa9", 13);
  st.base_frontier = 0;
  SearchSegmentRef seg;
  seg.content_xxh3 = UINT64_MAX;
  // This is 2^53 + 1, the first positive integer a double cannot hold. If the value passed through
  // a double, it would come back as 9007199254740992.
  seg.min_lsn = 9007199254740993ull;
  seg.stats = VectorSegmentStats{SearchStatDelta{-5}};
  st.segments = {seg};
  std::string json = serialize_search_catalog(st);
  // Control characters below 0x20 are escaped, while 0x7f and the UTF-8 bytes go out unchanged.
  // The raw string stops before them because they must be real bytes here, not the text of an
  // escape.
  EXPECT_NE(json.find(R"("index_name":"q\"\\\b\t\n\f\r\u0001\u001f)"
                      "\x7f\xc3\xa9\""),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("base_frontier":0,)"), std::string::npos);
  EXPECT_NE(json.find(R"("content_xxh3":18446744073709551615,)"), std::string::npos);
  EXPECT_NE(json.find(R"("min_lsn":9007199254740993,)"), std::string::npos);
  EXPECT_NE(json.find(R"("live_count":{"delta":-5})"), std::string::npos);
  // Whitespace after the value is allowed; any other trailing character is refused, as the next
  // test shows.
  auto back = deserialize_search_catalog(json + " \n\r\t");
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, st);
  EXPECT_EQ(serialize_search_catalog(*back), json);
  // A frontier of 0 and no frontier are different states, so the writer must not treat zero as
  // absent.
  SearchLsmState absent = st;
  absent.base_frontier.reset();
  EXPECT_NE(serialize_search_catalog(absent), json);

  // Four UUID text forms, either case; always written in the short lower form.
  const std::string want = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  for (std::string_view form :
       {"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B",
        "{0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b}", "0190a1b2c3d47e5f8a9b0c1d2e3f4a5b",
        "urn:uuid:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"}) {
    // The same text goes into a plain UUID field and an optional one, so both ways of reading a
    // UUID are covered for each form.
    auto s =
        deserialize_search_catalog(std::string(R"({"generation_id":")") + std::string(form) +
                                   R"(","compat_barrier_sst_id":")" + std::string(form) + "\"}");
    ASSERT_TRUE(s.has_value()) << form << ": " << s.error().to_string();
    EXPECT_EQ(s->generation_id.to_string(), want);
    EXPECT_EQ(s->compat_barrier_sst_id->to_string(), want);
    EXPECT_NE(serialize_search_catalog(*s).find(want), std::string::npos);
  }

  auto named = deserialize_search_catalog(R"({"index_name":"docs","kind":"text"})");
  ASSERT_TRUE(named.has_value());
  SearchLsmState expect;
  expect.index_name = "docs";
  expect.kind = SearchIndexKind::Text;
  EXPECT_EQ(*named, expect);
}

TEST(SearchLsmState, catalog_reader_refusals_carry_line_and_column) {
  // The first row has a line break, so its error falls on line two. An integer of 2^64 no longer
  // fits a u64 and is reported as a floating point number, and 1.0 is refused although its value
  // is whole. In the UUID message the groups count from zero, so group 4 is the last one.
  expect_failures<SearchLsmState>({
      {"{\"kind\":\n\"Text\"|}", msg(C::UnknownVariant, {"Text", "`vector` or `text`"})},
      {R"({"index_name":"a"} x|)", msg(C::TrailingCharacters)},
      {R"({"next_event_seq":18446744073709551616|})",
       msg(C::InvalidType, {"floating point `18446744073709551616.0`", "u64"})},
      {R"({"next_event_seq":1.0|})", msg(C::InvalidType, {"floating point `1.0`", "u64"})},
      {R"({"segments":[{"stats":{"kind":"vector","live_count":{"absolute":-5}}}|]})",
       msg(C::InvalidValue, {"integer `-5`", "u64"})},
      {R"({"coverage":[{"disposition":{"kind":"proven_empty","classifier_version":1}}|]})",
       msg(C::MissingField, {"before_after_digest"})},
      {R"({"generation_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5"|})",
       "UUID parsing failed: invalid group length in group 4: expected 12, found 11"},
  });
}

TEST(SearchLsmState, list_readers_refuse_null_and_read_optionals) {
  JsonReader r1("[{},{}]");
  EXPECT_EQ(read_search_lsm_states(r1)->size(), 2u);
  JsonReader r2("null");
  // Null is not taken as an empty list: the reader returns an error.
  EXPECT_FALSE(read_search_segments(r2).has_value());
  JsonReader r3("null");
  // Here null is a successful read of an absent value. The outer value() unwraps the read result,
  // and what remains is the empty optional.
  EXPECT_EQ(read_optional_u64(r3).value(), std::nullopt);
  JsonReader r4(R"("00000000-0000-0000-0000-000000000001")");
  // The text ends in 01, and bytes() keeps the order of the text, so the 1 sits in the last of the
  // sixteen bytes, index 15.
  EXPECT_EQ(read_optional_uuid(r4).value()->bytes()[15], 1);
  JsonReader r5(R"([{"start":1,"end":2}])");
  EXPECT_EQ(read_search_event_ranges(r5)->at(0).end, 2u);
  JsonReader r6("[{}]");
  EXPECT_EQ(read_search_coverage(r6)->size(), 1u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
