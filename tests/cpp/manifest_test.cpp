/*
 * Checks that manifests, WAL segment descriptors and manifest pointers survive JSON writing and
 * reading, and that malformed input fails with an exact message and position. Reading tests splice
 * text into a minimal valid body or feed marked texts to expect_failures; writing tests start from
 * the builders in testing and change single fields. Round trips go from object to text to object
 * to text, comparing both the objects and the bytes. Later tests cover values refused before
 * publishing, the object keys listed for an SST and the path a WAL segment must carry. The tests
 * share only constants and helpers, so their order does not matter, but several depend on the
 * exact contents and element order of full_manifest.
 */
#include "storage/manifest/manifest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json_test_util.h"
#include "manifest_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::expect_failures;
using testing::full_manifest;
using testing::marked;
using testing::minimal_manifest;
using testing::msg;
using C = JsonErrorCode;

// Already in the lower-case hyphenated form the writer produces, so tests can search written
// output for this whole member.
constexpr std::string_view kWriter = R"("writer_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b")";
// The fraction .250 is 250000000 nanoseconds. Tests find and replace this 24-character timestamp
// by its text, so changing it here means changing them too.
constexpr std::string_view kCreated = R"("created_at":"2025-01-31T08:15:02.250Z")";
constexpr std::string_view kSchema = R"("schema":{"version":2,"labels":{},"edge_types":{}})";

// The five required members of a body.
std::string required_body() {
  // Tests splice into this text by position: index 1 lies just after the opening brace and size()
  // - 1 just before the closing one. Keep both braces outermost, with no whitespace around them.
  return std::string(R"({"version":3,"epoch":1,)") + std::string(kWriter) + "," +
         std::string(kCreated) + "," + std::string(kSchema) + "}";
}

// Listed in the order the writer emits them, because the expected output is compared as one
// string.
constexpr std::string_view kSevenEmptyLists =
    R"("ssts":[],"wal_segments":[],"label_dict":[],"vector_indexes":[],"text_indexes":[],)"
    R"("search_index_builds":[],"search_lsm":[])";

// Writes, reads back, compares, and writes again: the same bytes.
void expect_round_trip(const Manifest& m) {
  // A failed ASSERT returns from this helper only, so a calling loop goes on to its next manifest.
  auto json = Manifest::to_json(m);
  ASSERT_TRUE(json.has_value()) << json.error().to_string();
  auto back = Manifest::from_json(*json);
  ASSERT_TRUE(back.has_value()) << back.error().to_string() << "\n" << *json;
  EXPECT_TRUE(*back == m);
  auto again = Manifest::to_json(*back);
  ASSERT_TRUE(again.has_value());
  // Byte equality also catches unstable output, such as changed member order or number formatting,
  // that comparing the objects would not show.
  EXPECT_EQ(*again, *json);
}

TEST(ManifestRoundTrip, full_and_minimal_manifests_read_back_equal_and_rewrite_identically) {
  expect_round_trip(minimal_manifest());
  expect_round_trip(full_manifest());
}

// Every optional member present in some manifests and absent in others: each
// SST of a generated manifest drops a different subset of its optional parts.
TEST(ManifestRoundTrip, generated_manifests_with_optional_members_present_and_absent) {
  // Seeds 0 to 63 run through all combinations of the six bits tested below.
  for (uint64_t seed = 0; seed < 64; ++seed) {
    Manifest m = full_manifest(4);
    for (size_t i = 0; i < m.ssts.size(); ++i) {
      SstDescriptor& s = m.ssts[i];
      // The shift gives neighbouring SSTs different subsets under one seed. With seed 6 (binary
      // 110), SST 0 sees 6 and loses its label index, property pages and column minimums and
      // estimates; SST 1 sees 3 and loses its bloom and label index; SST 2 sees 1 and loses its
      // bloom.
      uint64_t bits = seed >> (i % 3);
      if (bits & 1) s.bloom.reset();
      if (bits & 2) s.label_index.reset();
      // The edge, vector and text SSTs have no node locator, so it must be tested before being
      // dereferenced.
      if (bits & 4 && s.node_locator) s.node_locator->property_pages.reset();
      if (bits & 8) s.node_locator.reset();
      if (bits & 16) s.property_stats.clear();
      if (bits & 32) s.per_label_property_stats.clear();
      for (auto& u : s.unique_property_indices) {
        if (bits & 1) u.paged.reset();
      }
      // Does nothing when bit 16 has already cleared the list.
      for (auto& st : s.property_stats) {
        if (bits & 2) st.min.reset();
        if (bits & 4) st.ndv_estimate.reset();
      }
    }
    // The first WAL segment is the one built with a checksum; the second is built without one.
    if (seed & 1) m.wal_segments.front().xxh3.reset();
    // The front entry is the fully populated search state; the one after it is
    // default-constructed.
    if (seed & 2) m.search_lsm.front().base_frontier.reset();
    if (seed & 4) m.search_lsm.front().compat_barrier_sst_id.reset();
    if (seed & 8) m.label_dict = LabelDict();
    // Varies the fraction from none at seed 0 to nine digits, for example 1000003 nanoseconds at
    // seed 1. The largest product, 63000189, is still below one second.
    m.created_at.nanos = static_cast<uint32_t>(seed * 1000003 % 1000000000);
    SCOPED_TRACE(seed);
    expect_round_trip(m);
  }
}

TEST(ManifestRead, body_of_required_members_reads_empty_lists_and_writes_them_back) {
  auto m = Manifest::from_json(required_body());
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(m->version, 3u);
  EXPECT_EQ(m->epoch, 1u);
  EXPECT_EQ(m->writer_id.to_string(), "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  // 1738311302 seconds after the epoch is 2025-01-31T08:15:02Z, and .250 becomes 250000000
  // nanoseconds.
  EXPECT_EQ(m->created_at, (UtcTimestamp{1738311302, 250000000}));
  EXPECT_TRUE(m->ssts.empty() && m->wal_segments.empty() && m->label_dict.empty() &&
              m->vector_indexes.empty() && m->text_indexes.empty() &&
              m->search_index_builds.empty() && m->search_lsm.empty());
  // The schema comes back with its defaulted lists, then the seven lists.
  std::string want =
      std::string(R"({"version":3,"epoch":1,)") + std::string(kWriter) + "," +
      std::string(kCreated) +
      R"(,"schema":{"version":2,"labels":{},"edge_types":{},"constraints":[],"indexes":[]},)" +
      std::string(kSevenEmptyLists) + "}";
  EXPECT_EQ(Manifest::to_json(*m).value(), want);
}

TEST(ManifestRead, unknown_members_are_skipped_and_not_written_back) {
  std::string text = required_body();
  // Inserted right after the opening brace, so the reader must step over nested objects, arrays
  // and null before it reaches the first known member.
  text.insert(1, R"("extra":{"deep":[1,{"x":null}],"s":"t"},"more":[true],)");
  auto m = Manifest::from_json(text);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(Manifest::to_json(*m).value().find("extra"), std::string::npos);
  // ...but the skipped value must still be well-formed.
  auto bad = Manifest::from_json(R"({"extra":[1,}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), StorageErrorKind::Json);
}

TEST(ManifestRead, failures_name_the_member_and_the_position) {
  std::string w(kWriter), c(kCreated), s(kSchema);
  // The marker stands right after the last character counted in the reported position: in the
  // second integer case it follows -1, not the closing brace. Text behind the marker is still
  // parsed, so the malformed tail of the repeated-member case shows that reading stopped at the
  // key.
  expect_failures<Manifest>({
      // the first missing required member in table order
      {R"({"version":1,)" + s + "}|", msg(C::MissingField, {"epoch"})},
      {"{" + w + "," + c + "," + s + "}|", msg(C::MissingField, {"version"})},
      {R"({"version":1,"epoch":0,)" + w + "," + s + "}|", msg(C::MissingField, {"created_at"})},
      {R"({"version":1,"epoch":0,)" + w + "," + c + "}|", msg(C::MissingField, {"schema"})},
      // a repeated member fails at its second key, before its value is read
      {R"({"label_dict":[],"label_dict"|:{)", msg(C::DuplicateField, {"label_dict"})},
      // integer forms
      {R"({"version":1.0|})", msg(C::InvalidType, {"floating point `1.0`", "u64"})},
      {R"({"version":-1|})", msg(C::InvalidValue, {"integer `-1`", "u64"})},
      {R"({"epoch":"1"|})", msg(C::InvalidType, {"string \"1\"", "u64"})},
      // lists take arrays only, null included
      {R"({"ssts":null|})", msg(C::InvalidType, {"null", "a sequence"})},
      {R"({"label_dict":["a",1|]})", msg(C::InvalidType, {"integer `1`", "a string"})},
      // the record itself, and its array form
      {R"("body"|)", msg(C::InvalidType, {"string \"body\"", "struct Manifest"})},
      {R"([1,2]|)", msg(C::InvalidLength, {"2", "struct Manifest with 12 elements"})},
      // the document: trailing characters, truncation, empty input
      {required_body() + " \n x|", msg(C::TrailingCharacters)},
      {R"({"version":1|)", msg(C::EofWhileParsingObject)},
      {"|", msg(C::EofWhileParsingValue)},
      {" \n|", msg(C::EofWhileParsingValue)},
  });
}

TEST(ManifestRead, number_beyond_u64_is_a_float_and_an_invalid_type) {
  // This is 2^64, one more than a u64 holds. Only the start and end of the message are compared,
  // which leaves the printed form of the float open.
  auto r = json_parse<Manifest>(R"({"version":18446744073709551616})");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("invalid type: floating point `")) << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with("`, expected u64")) << r.error().message;
  auto max =
      json_parse<Manifest>(R"({"version":18446744073709551615,"epoch":0,)" + std::string(kWriter) +
                           "," + std::string(kCreated) + "," + std::string(kSchema) + "}");
  ASSERT_TRUE(max.has_value()) << max.error().to_string();
  EXPECT_EQ(max->version, UINT64_MAX);
}

TEST(ManifestRead, reader_errors_reach_callers_as_json_storage_errors_with_position) {
  // The missing member is noticed only when the object closes, and that brace is the first
  // character of the third line.
  auto r = Manifest::from_json("{\n  \"version\": 1\n}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Json);
  EXPECT_EQ(r.error().to_string(), "json error: missing field `epoch` at line 3 column 1");
}

TEST(ManifestRead, whitespace_anywhere_between_tokens_is_accepted) {
  // Mixes spaces, tabs, line feeds and carriage returns before, between and after the tokens,
  // inside the nested schema as well.
  std::string text = "\n\t {\r\n \"version\" : 3 ,\"epoch\":1, " + std::string(kWriter) + " ,\n" +
                     std::string(kCreated) +
                     ",\n\"schema\" : { \"version\" : 2 , \"labels\" : "
                     "{ } , \"edge_types\" : { } } \n}\n\t ";
  auto m = Manifest::from_json(text);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(m->schema.version, 2u);
}

TEST(ManifestRead, nesting_is_limited_to_127_levels_counting_the_body) {
  // Puts depth nested arrays into an unknown member, so the limit is shown to hold for skipped
  // values too. The body itself is one level: 126 arrays make 127 and pass, 127 arrays make 128
  // and fail.
  auto body_with = [](int depth) {
    // substr(1) drops the opening brace of the required body, since this text has supplied its
    // own.
    return "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "," +
           required_body().substr(1);
  };
  EXPECT_TRUE(Manifest::from_json(body_with(126)).has_value());
  auto r = Manifest::from_json(body_with(127));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().json()->message, msg(C::RecursionLimitExceeded));
}

TEST(ManifestRead, uuid_forms_read_and_are_written_lower_case_hyphenated) {
  // Upper case, no hyphens, braces and the URN prefix all name the same UUID, so the output must
  // contain kWriter unchanged for each of them.
  for (std::string_view form :
       {"0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B", "0190a1b2c3d47e5f8a9b0c1d2e3f4a5b",
        "{0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b}",
        "urn:uuid:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"}) {
    std::string text = required_body();
    size_t at = text.find("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
    // 36 is the length of the hyphenated form being replaced; the replacement may be shorter or
    // longer.
    text.replace(at, 36, form);
    auto m = Manifest::from_json(text);
    ASSERT_TRUE(m.has_value()) << form << ": " << m.error().to_string();
    EXPECT_NE(Manifest::to_json(*m)->find(kWriter), std::string::npos) << form;
  }
  // The message counts groups from 0, so group 4 is the last one, which has 11 digits here. The
  // character position in the second message counts from 1. Both errors are placed after the
  // closing quote, once the whole string has been read.
  expect_failures<Manifest>({
      {R"({"writer_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5"|})",
       "invalid group length in group 4: expected 12, found 11"},
      {R"({"writer_id":"xyz"|})", "invalid character: found `x` at 1"},
      {R"({"writer_id":7|})", msg(C::InvalidType, {"integer `7`", "a formatted UUID string"})},
  });
}

TEST(ManifestRead, created_at_fractions_and_offsets) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Fractions are written with 0, 3, 6 or 9 digits, so .5 comes back as .500. An offset is
  // converted to UTC: 10:15:02+02:00 is written as 08:15:02Z.
  const Case cases[] = {
      {"2025-01-31T08:15:02Z", "2025-01-31T08:15:02Z"},
      {"2025-01-31T08:15:02.5Z", "2025-01-31T08:15:02.500Z"},
      {"2025-01-31T08:15:02.000001Z", "2025-01-31T08:15:02.000001Z"},
      {"2025-01-31T08:15:02.000000001Z", "2025-01-31T08:15:02.000000001Z"},
      {"2025-01-31T10:15:02+02:00", "2025-01-31T08:15:02Z"},
  };
  for (const Case& c : cases) {
    std::string text = required_body();
    size_t at = text.find("2025-01-31T08:15:02.250Z");
    text.replace(at, 24, c.in);
    auto m = Manifest::from_json(text);
    ASSERT_TRUE(m.has_value()) << c.in << ": " << m.error().to_string();
    // The closing quote belongs to the search text, so extra or missing fraction digits cannot
    // pass as a partial match.
    EXPECT_NE(Manifest::to_json(*m)->find(std::string("\"created_at\":\"") + c.out + "\""),
              std::string::npos)
        << c.in;
  }
  expect_failures<Manifest>({
      {R"({"created_at":"2025-01-31"|})", "premature end of input"},
      {R"({"created_at":"2025-13-31T08:15:02Z"|})", "input is out of range"},
      {R"({"created_at":1|})",
       msg(C::InvalidType, {"integer `1`", "an RFC 3339 formatted date and time string"})},
  });
}

TEST(ManifestRead, label_dictionary_keeps_its_list_and_texts_are_written_raw_or_escaped) {
  std::string text = required_body();
  text.insert(text.size() - 1, R"(,"label_dict":["Caf\u00e9","a\tb","x","x"])");
  auto m = Manifest::from_json(text);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(m->label_dict.names(), (std::vector<std::string>{"Caf\xc3\xa9", "a\tb", "x", "x"}));
  EXPECT_EQ(m->label_dict.id_of("x"), 2u);  // a repeated name keeps its first position
  EXPECT_NE(Manifest::to_json(*m)->find("\"label_dict\":[\"Caf\xc3\xa9\",\"a\\tb\",\"x\",\"x\"]"),
            std::string::npos);
}

TEST(WalSegmentDescriptor, xxh3_absent_or_null_reads_absent_and_is_left_out) {
  // Covers null, a different member order, an array that ends before the optional fourth element,
  // and plain absence. All four must be written as the same text.
  for (std::string_view text : {R"({"seq":1,"path":"p","last_lsn":2,"xxh3":null})",
                                R"({"xxh3":null,"last_lsn":2,"path":"p","seq":1})", R"([1,"p",2])",
                                R"({"seq":1,"path":"p","last_lsn":2})"}) {
    WalSegmentDescriptor d;
    EXPECT_EQ(testing::reread<WalSegmentDescriptor>(text, &d),
              R"({"seq":1,"path":"p","last_lsn":2})")
        << text;
    EXPECT_FALSE(d.xxh3.has_value());
  }
  EXPECT_EQ(testing::reread<WalSegmentDescriptor>(R"({"seq":1,"path":"p","last_lsn":2,"xxh3":9})"),
            R"({"seq":1,"path":"p","last_lsn":2,"xxh3":9})");
  // The array form needs its first three elements. A single element is reported as a wrong length,
  // and a fifth counts as trailing characters.
  expect_failures<WalSegmentDescriptor>({
      {R"({"seq":1,"last_lsn":2}|)", msg(C::MissingField, {"path"})},
      {R"({"path":"p","seq":1,"xxh3":3}|)", msg(C::MissingField, {"last_lsn"})},
      {R"([1]|)", msg(C::InvalidLength, {"1", "struct WalSegmentDescriptor with 4 elements"})},
      {R"([1,"p",2,3,4|])", msg(C::TrailingCharacters)},
  });
}

TEST(ManifestPointer, round_trip_and_required_members) {
  ManifestPointer p{7, 2, "tenants/acme/manifest/v0000000000000007.json"};
  std::string json = ManifestPointer::to_json(p);
  EXPECT_EQ(
      json,
      R"({"version":7,"epoch":2,"manifest_path":"tenants/acme/manifest/v0000000000000007.json"})");
  EXPECT_EQ(ManifestPointer::from_json(json).value(), p);
  // The array form checks its elements in member order, so the string fails as the version. Only
  // the message is compared here, without the position.
  EXPECT_EQ(ManifestPointer::from_json(R"(["x",1,2])").error().json()->message,
            msg(C::InvalidType, {"string \"x\"", "u64"}));
  expect_failures<ManifestPointer>({
      {R"({"version":7,"epoch":2}|)", msg(C::MissingField, {"manifest_path"})},
      {R"({"epoch":2,"manifest_path":"m"}|)", msg(C::MissingField, {"version"})},
      {R"([7,2]|)", msg(C::InvalidLength, {"2", "struct ManifestPointer with 3 elements"})},
      {R"(null|)", msg(C::InvalidType, {"null", "struct ManifestPointer"})},
  });
}

// A body the reader would refuse must never be written.
TEST(ManifestPublish, non_finite_floats_are_refused_before_anything_is_written) {
  // The spoil functions are captureless lambdas, which convert to a plain function pointer. Each
  // makes one field unwritable, and want is the complete error message.
  struct Case {
    const char* name;
    void (*spoil)(Manifest&);
    std::string want;
  };
  const Case cases[] = {
      {"index alpha",
       [](Manifest& m) { m.vector_indexes[0].alpha = std::numeric_limits<float>::quiet_NaN(); },
       "manifest declares vector index `emb_idx` with a non-finite alpha NaN"},
      {"graph alpha",
       [](Manifest& m) {
         // Only the vector SST holds this alternative, so the loop passes over the others. The
         // expected id belongs to vector_sst(2), whose key number is 2 + 7000 = 7002, or 0x1b5a.
         for (auto& s : m.ssts)
           if (auto* g = std::get_if<VectorGraphSstStats>(&s.kind_specific))
             g->alpha = -std::numeric_limits<float>::infinity();
       },
       "manifest records SST 00000000-0000-1b5a-ffff-ffffffffe4a5 with a non-finite vector "
       "graph alpha -inf"},
      {"column max",
       [](Manifest& m) {
         // Index 2 is the score column of full_node_sst. The first SST has seed 0, which makes
         // both halves of its id zero.
         m.ssts[0].property_stats[2].max =
             StatScalar::float64(std::numeric_limits<double>::infinity());
       },
       "manifest records SST 00000000-0000-0000-0000-000000000000 with a non-finite max "
       "statistic for property `score`: inf"},
      {"label min",
       [](Manifest& m) {
         // Index 3 is the entry for label 2 and property f. The SST with seed 1 has 7919, or
         // 0x1eef, in the upper half of its id and 1 in the lower.
         m.ssts[1].per_label_property_stats[3].min =
             StatScalar::float32(std::numeric_limits<float>::quiet_NaN());
       },
       "manifest records SST 00000000-0000-1eef-0000-000000000001 with a non-finite min "
       "statistic for label 2 property `f`: NaN"},
      {"created_at", [](Manifest& m) { m.created_at.seconds = 253402300800; },
       "manifest created_at of 253402300800 seconds since the epoch lies outside the years 0000 "
       "to 9999"},
      {"sst created_at", [](Manifest& m) { m.ssts[0].created_at.seconds = -62167219201; },
       "manifest SST created_at of -62167219201 seconds since the epoch lies outside the years "
       "0000 to 9999"},
      {"text",
       [](Manifest& m) {
         // The byte 0xff cannot occur anywhere in valid UTF-8.
         m.label_dict = LabelDict::from_names({"ok", "bad\xff"});
       },
       "manifest holds text that is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    // A fresh manifest for each case keeps one defect from hiding the next. Two node SSTs are
    // needed because the label case changes m.ssts[1].
    Manifest m = full_manifest(2);
    // Shows that the manifest is publishable before it is spoiled, so the refusal below comes from
    // that one change.
    ASSERT_TRUE(validate_publishable(m).has_value());
    c.spoil(m);
    auto json = Manifest::to_json(m);
    ASSERT_FALSE(json.has_value()) << c.name;
    EXPECT_EQ(json.error().kind(), StorageErrorKind::Invariant) << c.name;
    EXPECT_EQ(json.error().message(), c.want) << c.name;
    // Bad text is checked through to_json alone; the other cases must give the same message from
    // both functions. The string_view makes this a comparison of contents instead of pointers.
    if (std::string_view(c.name) != "text") {
      EXPECT_EQ(validate_publishable(m).error().message(), c.want) << c.name;
    }
  }
}

TEST(ManifestPublish, earliest_and_latest_writable_instants_read_back) {
  Manifest m = minimal_manifest();
  // The first second of year 0000 and, below, the last nanosecond of year 9999. One second further
  // on either side is refused in the test above.
  m.created_at = UtcTimestamp{-62167219200, 0};
  expect_round_trip(m);
  m.created_at = UtcTimestamp{253402300799, 999999999};
  expect_round_trip(m);
}

TEST(ManifestKeys, every_relative_key_of_every_sst_is_listed_with_its_role) {
  Manifest m = full_manifest(1);
  auto keys = manifest_object_keys(m);
  std::vector<std::pair<SstObjectRole, std::string>> got;
  for (const auto& k : keys) {
    // Entries are matched by the address of their SST, so m has to stay in place while keys is
    // read.
    if (k.sst == &m.ssts[0]) got.emplace_back(k.role, std::string(k.key));
  }
  const std::string p = "sst/level0/0-nodes.parquet";
  using R = SstObjectRole;
  // The order counts: the data file first, then its sidecars, with a paged file right after the
  // index that owns it. The handle and composite indexes have no paged file and so add one key
  // each.
  const std::vector<std::pair<SstObjectRole, std::string>> want = {
      {R::Sst, p},
      {R::Bloom, p + ".bloom"},
      {R::UniqueIndex, p + ".uniq.email"},
      {R::PagedIndex, p + ".uniq.email.paged"},
      {R::UniqueIndex, p + ".uniq.handle"},
      {R::EqualityIndex, p + ".eq.city"},
      {R::PagedIndex, p + ".eq.city.paged"},
      {R::CompositeIndex, p + ".ceq"},
      {R::LabelIndex, p + ".labels"},
      {R::NodeLocator, p + ".nloc2"},
      {R::PropertyPages, p + ".pages"},
  };
  EXPECT_EQ(got, want);
  // 11 keys for the node SST and one for each of the other three make 14, so the WAL segment paths
  // are not in this list.
  EXPECT_EQ(keys.size(), want.size() + 3);  // the edge, vector and text SSTs: their own paths
}

TEST(ManifestKeys, wal_segment_paths_must_be_the_namespace_key_of_their_sequence) {
  NamespaceLocation loc{"tenants", "acme"};
  // The file name is the sequence as 16 lower-case hexadecimal digits: 255 becomes
  // 00000000000000ff.
  WalSegmentDescriptor ok{255, "tenants/acme/wal/00000000000000ff.wal", 9, std::nullopt};
  auto path = wal_segment_object_path(loc, ok);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->str(), ok.path);
  // A neighbouring sequence, another namespace, a path with parent steps, an absolute path and an
  // empty one. A path is accepted only if it equals the key derived from the location and the
  // sequence.
  for (std::string_view bad :
       {"tenants/acme/wal/00000000000000fe.wal", "tenants/other/wal/00000000000000ff.wal",
        "tenants/acme/wal/../../other/wal/00000000000000ff.wal", "/etc/passwd", ""}) {
    WalSegmentDescriptor d = ok;
    d.path = bad;
    auto r = wal_segment_object_path(loc, d);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Corrupted);
    // The message quotes the stored path and gives the sequence in decimal, not in the hexadecimal
    // of the file name.
    EXPECT_EQ(r.error().detail(), fill(kWalPathMismatchText, {bad, "255"}));
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
