/*
 * Checks how SST descriptors and the records nested in them are read from and written to JSON, and
 * which object keys a descriptor yields. Good input goes through `reread` and the written text is
 * compared whole, which pins both member order and filled-in defaults. Bad input goes through
 * `expect_failures`, where the `|` in a text marks the place the failure is expected. Descriptor
 * texts mostly start from the constant `kRequired` and are altered per case. A failure noticed
 * only after a value was read is placed later than one noticed while reading, so some tests move a
 * member to the end.
 */
#include "storage/manifest/sst_descriptor.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/text_format.h"
#include "manifest_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::expect_failures;
using testing::msg;
using testing::ObjectText;
using testing::reread;
using C = JsonErrorCode;

// The fifteen required members of a node SST descriptor.
const ObjectText kRequired({
    {"id", R"("00000000-0000-0000-0000-000000000001")"},
    {"kind", R"("Nodes")"},
    {"scope", R"("s")"},
    {"level", "0"},
    {"path", R"("sst/level0/a.parquet")"},
    {"size_bytes", "1"},
    {"row_count", "2"},
    {"created_at", R"("2025-01-31T08:15:02.250Z")"},
    {"min_key", R"("AAAAAAAAAAAAAAAAAAAAAA==")"},
    {"max_key", R"("/////////////////////w==")"},
    {"min_lsn", "1"},
    {"max_lsn", "2"},
    {"schema_version_min", "0"},
    {"schema_version_max", "0"},
    {"kind_specific", R"({"kind":"Nodes","tombstone_count":0})"},
});

// What the writer adds after the required members of kRequired.
std::string written_required() {
  // Eight members are added to the fifteen, giving 23: absent lists are written as `[]` and absent
  // records as `null`. `property_stats` lands before `kind_specific`, so the additions are not
  // simply appended, and a change of writer order breaks this text.
  return R"({"id":"00000000-0000-0000-0000-000000000001","kind":"Nodes","scope":"s","level":0,)"
         R"("path":"sst/level0/a.parquet","size_bytes":1,"row_count":2,)"
         R"("created_at":"2025-01-31T08:15:02.250Z","min_key":"AAAAAAAAAAAAAAAAAAAAAA==",)"
         R"("max_key":"/////////////////////w==","min_lsn":1,"max_lsn":2,"schema_version_min":0,)"
         R"("schema_version_max":0,"property_stats":[],"kind_specific":{"kind":"Nodes",)"
         R"("tombstone_count":0},"bloom":null,"unique_property_indices":[],)"
         R"("equality_property_indices":[],"composite_equality_indices":[],"label_index":null,)"
         R"("node_locator":null,"per_label_property_stats":[]})";
}

TEST(SstDescriptor, required_members_only_read_with_defaults_and_write_every_member) {
  SstDescriptor d;
  EXPECT_EQ(reread<SstDescriptor>(kRequired.str(), &d), written_required());
  EXPECT_EQ(d.min_key, NodeId());
  // 21 `/` symbols give 126 one bits and the `w` (110000) supplies the last two, so all 128 bits
  // of the key are set and both halves are at their maximum.
  EXPECT_EQ(d.max_key.high(), UINT64_MAX);
  EXPECT_EQ(d.max_key.low(), UINT64_MAX);
  EXPECT_FALSE(d.bloom || d.label_index || d.node_locator);
  // Null for the three optional records reads as absent.
  EXPECT_EQ(reread<SstDescriptor>(kRequired.with("bloom", "null")
                                      .with("label_index", "null")
                                      .with("node_locator", "null")
                                      .str()),
            written_required());
}

// The output must equal that of the plain record, so neither the order of members nor the unknown
// `property_pages` and `zz` may leave a trace, even when the unknown value is itself nested.
TEST(SstDescriptor, members_in_any_order_and_unknown_members_read_the_same) {
  std::string text = kRequired.with("property_pages", R"({"id":1,"nested":{"deep":[1,2,{}]}})")
                         .with("kind_specific", R"({"tombstone_count":0,"kind":"Nodes"})")
                         .with("zz", "[null,{}]")
                         .reversed()
                         .str();
  // `zz` was added last, so finding it at offset 0 proves that the text really was reversed before
  // it is read.
  EXPECT_EQ(text.find(R"({"zz")"), 0u);
  EXPECT_EQ(reread<SstDescriptor>(text), written_required());
}

TEST(SstDescriptor, record_failures) {
  // Changes one member of an otherwise valid record, so the failure can only come from that value.
  // The `|` travels inside the value.
  auto sst = [](std::string_view key, std::string_view value) {
    return kRequired.with(key, value).str();
  };
  // With both `id` and `kind` gone, only the first in record order is reported. A duplicate is
  // reported at the second key, before its value is read and before the missing members matter. An
  // integer outside the range is InvalidValue (4294967296 is one more than a u32 holds), while
  // `1e3` is InvalidType although its value is whole. Kind names are case-sensitive, and `Edges`
  // is a tag of `kind_specific`, not an SST kind. `[1]` fails on the UUID because an array is read
  // by position, starting with `id`.
  expect_failures<SstDescriptor>({
      {kRequired.without("created_at").str() + "|", msg(C::MissingField, {"created_at"})},
      {kRequired.without("kind_specific").str() + "|", msg(C::MissingField, {"kind_specific"})},
      {kRequired.without("id").without("kind").str() + "|", msg(C::MissingField, {"id"})},
      {R"({"path":"a","path"|:"b"})", msg(C::DuplicateField, {"path"})},
      {sst("level", "4294967296|"), msg(C::InvalidValue, {"integer `4294967296`", "u32"})},
      {sst("size_bytes", "-1|"), msg(C::InvalidValue, {"integer `-1`", "u64"})},
      {sst("row_count", "1e3|"), msg(C::InvalidType, {"floating point `1000.0`", "u64"})},
      {sst("property_stats", "null|"), msg(C::InvalidType, {"null", "a sequence"})},
      {sst("unique_property_indices", "{|}"), msg(C::InvalidType, {"map", "a sequence"})},
      {sst("bloom", "1|"), msg(C::InvalidType, {"integer `1`", "struct BloomDescriptor"})},
      {sst("kind", R"("nodes"|)"),
       msg(C::UnknownVariant,
           {"nodes", "one of `Nodes`, `EdgesFwd`, `EdgesInv`, `VectorGraph`, `TextIndex`"})},
      {sst("kind", R"("Edges"|)"),
       msg(C::UnknownVariant,
           {"Edges", "one of `Nodes`, `EdgesFwd`, `EdgesInv`, `VectorGraph`, `TextIndex`"})},
      {sst("id", R"("not-a-uuid"|)"), "invalid character: found `n` at 1"},
      {sst("id", "1|"), msg(C::InvalidType, {"integer `1`", "a formatted UUID string"})},
      {sst("created_at", R"("yesterday"|)"), "input contains invalid characters"},
      {"[1|]", msg(C::InvalidType, {"integer `1`", "a formatted UUID string"})},
      {R"("x"|)", msg(C::InvalidType, {"string \"x\"", "struct SstDescriptor"})},
  });
  // The largest u32 is still accepted, one below the value refused above.
  EXPECT_EQ(json_parse<SstDescriptor>(sst("level", "4294967295"))->level, UINT32_MAX);
  // A kind may also be written as an object with the variant name as its single key and null as
  // its value.
  EXPECT_EQ(json_parse<SstDescriptor>(sst("kind", R"({"Nodes":null})"))->kind, SstKind::Nodes);
  EXPECT_EQ(json_parse<SstDescriptor>(sst("kind", R"("TextIndex")"))->kind, SstKind::TextIndex);
}

// The keys' failures have no position of their own: the descriptor places
// them where it stops, after the value (and a closing brace right after it).
TEST(SstDescriptor, key_texts_are_canonical_base64_of_16_bytes) {
  // 15 bytes are 120 bits, exactly 20 symbols without padding, so this is well-formed base64 that
  // fails only on the decoded length.
  std::string fifteen = base64_encode(std::string(15, '\0'));
  EXPECT_EQ(fifteen, std::string(20, 'A'));
  auto fails_at_end_of = [](std::string_view text, std::string_view after, std::string message) {
    auto r = json_parse<SstDescriptor>(text);
    // A fatal assertion leaves only this lambda, and it needs a void return type; it keeps
    // `r.error()` from being called on a successful result.
    ASSERT_FALSE(r.has_value()) << text;
    size_t col = text.find(after) + after.size();
    EXPECT_EQ(r.error(), (JsonError{std::move(message), 1, static_cast<uint64_t>(col)})) << text;
  };
  std::string text = kRequired.with("min_key", "\"" + fifteen + "\"").str();
  // `min_key` is followed by a comma, so the failure sits right after the closing quote of the
  // value.
  fails_at_end_of(text, "\"" + fifteen + "\"", fill(kSstKeyLengthText, {"15"}));
  // The last member: placed after the record's closing brace too.
  text = kRequired.without("max_key").with("max_key", R"("AAAA")").str();
  // Four symbols decode to 3 bytes. Removing `max_key` and adding it again moves it to the end, so
  // the expected place includes the `}` of the record.
  fails_at_end_of(text, R"("AAAA"})", fill(kSstKeyLengthText, {"3"}));
  text = kRequired.with("max_key", R"("AAAAAAAAAAAAAAAAAAAAAA=")").str();
  // 22 symbols and a single `=` make 23 characters, which is not a multiple of four, so the text
  // is refused before any check on the key length.
  fails_at_end_of(text, R"("AAAAAAAAAAAAAAAAAAAAAA=")", "invalid input length 23");
  text = kRequired.with("max_key", R"("AAAAAAAAAAAAAAAAAAAAAB==")").str();
  // 21 symbols carry 126 bits, so the 22nd supplies only two more and its low four bits must be
  // zero. `B` is 000001 and breaks that; accepting it would give one key several spellings.
  fails_at_end_of(text, R"("AAAAAAAAAAAAAAAAAAAAAB==")",
                  "invalid last symbol 'B' at offset 21: unused bits are not zero");
  // A value that is not a string fails while it is being read, so it is placed at the value itself
  // and not where the descriptor stops.
  expect_failures<SstDescriptor>({
      {kRequired.with("min_key", "16|").str(), msg(C::InvalidType, {"integer `16`", "a string"})},
  });
}

// The order of `values` matters below: indexes 0, 2 and 3 are compared with exact texts, while the
// edge variant is checked by the round trip alone.
TEST(KindSpecificStats, variants_round_trip_with_the_tag_first) {
  DegreeHistogram h;
  h.add(5);
  const KindSpecificStats values[] = {
      NodesSstStats{3},
      EdgesSstStats{10, 2, h},
      VectorGraphSstStats{384, "cosine", 1000, 64, 128, 1.2f, 7},
      TextIndexSstStats{1, 2, 3},
  };
  for (const KindSpecificStats& v : values) {
    std::string json = json_serialize(v);
    EXPECT_EQ(json_parse<KindSpecificStats>(json).value(), v) << json;
  }
  EXPECT_EQ(json_serialize(values[0]), R"({"kind":"Nodes","tombstone_count":3})");
  EXPECT_EQ(json_serialize(values[3]),
            R"({"kind":"TextIndex","doc_count":1,"term_count":2,"total_len":3})");
  // `alpha` is a 32-bit float and must be written as 1.2; widening it to double first would print
  // the extra digits of its nearest binary value.
  EXPECT_EQ(json_serialize(values[2]),
            R"({"kind":"VectorGraph","dim":384,"metric":"cosine","point_count":1000,"r":64,)"
            R"("l_build":128,"alpha":1.2,"entry_medoid":7})");
  // The tag anywhere; unknown members dropped; the array form.
  EXPECT_EQ(
      json_parse<KindSpecificStats>(R"({"tombstone_count":3,"x":{"y":[]},"kind":"Nodes"})").value(),
      values[0]);
  // In array form the tag comes first and the members follow in the order in which they are
  // written.
  EXPECT_EQ(json_parse<KindSpecificStats>(R"(["TextIndex",1,2,3])").value(), values[3]);
  // `metric` is free text rather than a fixed set of names, and an integer is accepted where a
  // float is stored.
  auto g = json_parse<KindSpecificStats>(
      R"({"kind":"VectorGraph","dim":3,"metric":"any text","point_count":0,"r":1,"l_build":1,"alpha":1,"entry_medoid":0})");
  ASSERT_TRUE(g.has_value()) << g.error().to_string();
  EXPECT_EQ(std::get<VectorGraphSstStats>(*g).alpha, 1.0f);
}

// Inside a descriptor: failures of the tag are positioned in the tagged
// object; failures of the buffered members are placed after it.
TEST(KindSpecificStats, failures_inside_a_descriptor) {
  // Inserts the member just before the final `}` of a record that lacks it, so `ks` may be
  // malformed or carry its own `|`.
  auto with_ks = [](std::string_view ks) {
    // kind_specific last, so a placed failure also passes the closing brace.
    return kRequired.without("kind_specific")
        .str()
        .insert(kRequired.without("kind_specific").str().size() - 1,
                ",\"kind_specific\":" + std::string(ks));
  };
  // Puts the mark after the whole record, for failures that surface once the tagged object has
  // been read. It serves the other variants as well as `Nodes`.
  auto nodes_last = [&](std::string_view ks) { return with_ks(ks) + "|"; };
  std::string four = "one of `Nodes`, `Edges`, `VectorGraph`, `TextIndex`";
  // Builds an array of 63 zeros, one short of the length that `counts` needs. The array-form
  // histogram case below drops the `]` and appends `,0]` to reach 64, so that it gets past this
  // check and fails on its own length.
  std::string zeros = "[";
  for (int i = 0; i < 63; ++i) zeros += i ? ",0" : "0";
  zeros += "]";
  // The first group fails on the tag, or on a value that cannot hold one, and is placed inside or
  // right after `kind_specific`. The second group fails on members held back until the tag is
  // known, and is placed after the record. Array lengths leave out the tag: `["Nodes",1,2]`
  // reports 2 against 1, and `["VectorGraph",1]` reports 1 against 7. The single oversized count
  // fails as a u32 before the number of counts is looked at.
  expect_failures<SstDescriptor>({
      {with_ks(R"({"tombstone_count":3}|)"), msg(C::MissingField, {"kind"})},
      {with_ks(R"({"kind":"Nodes","kind"|:"Nodes"})"), msg(C::DuplicateField, {"kind"})},
      {with_ks(R"({"kind":"Vector"|})"), msg(C::UnknownVariant, {"Vector", four})},
      {with_ks(R"({"kind":"EdgesFwd"|})"), msg(C::UnknownVariant, {"EdgesFwd", four})},
      {with_ks(R"({"kind":3|})"), msg(C::InvalidType, {"integer `3`", "variant identifier"})},
      {with_ks(R"({"kind":{|"Nodes":null}})"), msg(C::InvalidType, {"map", "variant identifier"})},
      {with_ks(R"([]|)"), msg(C::MissingField, {"kind"})},
      {with_ks(R"(null|)"),
       msg(C::InvalidType, {"null", "internally tagged enum KindSpecificStats"})},
      {with_ks(R"("Nodes"|)"),
       msg(C::InvalidType, {"string \"Nodes\"", "internally tagged enum KindSpecificStats"})},
      // buffered members: placed after the value and the record's closing brace
      {nodes_last(R"({"kind":"Nodes"})"), msg(C::MissingField, {"tombstone_count"})},
      {nodes_last(R"({"kind":"Nodes","tombstone_count":1,"tombstone_count":2})"),
       msg(C::DuplicateField, {"tombstone_count"})},
      {nodes_last(R"({"kind":"Nodes","tombstone_count":-1})"),
       msg(C::InvalidValue, {"integer `-1`", "u64"})},
      {nodes_last(R"(["Nodes"])"),
       msg(C::InvalidLength, {"0", "struct variant KindSpecificStats::Nodes with 1 elements"})},
      {nodes_last(R"(["Nodes",1,2])"), msg(C::InvalidLength, {"2", "1 element in sequence"})},
      {nodes_last(R"(["TextIndex",1,2,3,4,5])"),
       msg(C::InvalidLength, {"5", "3 elements in sequence"})},
      {nodes_last(R"(["VectorGraph",1])"),
       msg(C::InvalidLength,
           {"1", "struct variant KindSpecificStats::VectorGraph with 7 elements"})},
      {nodes_last(
           R"({"kind":"VectorGraph","dim":3,"metric":"m","point_count":0,"r":1,"l_build":1,"alpha":null,"entry_medoid":0})"),
       msg(C::InvalidType, {"null", "f32"})},
      {nodes_last(
           R"({"kind":"VectorGraph","dim":3,"metric":"m","point_count":0,"r":-1,"l_build":1,"alpha":1,"entry_medoid":0})"),
       msg(C::InvalidValue, {"integer `-1`", "usize"})},
      {nodes_last(
           R"({"kind":"Edges","key_count":1,"tombstone_count":0,"degree_histogram":{"counts":)" +
           zeros + R"(,"max_degree":0,"sum_degree":0}})"),
       fill(kDegreeHistogramCountsText, {"63"})},
      {nodes_last(R"({"kind":"Edges","key_count":1,"tombstone_count":0,"degree_histogram":7})"),
       msg(C::InvalidType, {"integer `7`", "struct DegreeHistogram"})},
      {nodes_last(R"({"kind":"Edges","key_count":1,"tombstone_count":0,"degree_histogram":[)" +
                  zeros.substr(0, zeros.size() - 1) + ",0],1,2,3]}"),
       msg(C::InvalidLength, {"4", "3 elements in sequence"})},
      {nodes_last(
           R"({"kind":"Edges","key_count":1,"tombstone_count":0,"degree_histogram":{"counts":[4294967296]}})"),
       msg(C::InvalidValue, {"integer `4294967296`", "u32"})},
  });
  // Not the last member: placed right after the value, before the comma.
  std::string text =
      kRequired.with("kind_specific", R"({"kind":"Nodes"})").with("bloom", "null").str();
  // `bloom` was added after `kind_specific`, so a comma follows the tagged object and there is no
  // closing brace for the position to move past.
  auto r = json_parse<SstDescriptor>(text);
  ASSERT_FALSE(r.has_value());
  // The offset just past the object is again the 1-based column of its closing brace.
  size_t after = text.find(R"({"kind":"Nodes"})") + std::string_view(R"({"kind":"Nodes"})").size();
  EXPECT_EQ(r.error(), (JsonError{msg(C::MissingField, {"tombstone_count"}), 1,
                                  static_cast<uint64_t>(after)}));
}

// An array is read by position, so `kind_specific`, the sixteenth element, can be reached only if
// `property_stats` is given too, although an object may leave that out. The 15 values below are
// the 14 members before it and an empty `property_stats`.
TEST(SstDescriptor, array_form_needs_the_kind_specific_position) {
  std::vector<std::string> values = {R"("00000000-0000-0000-0000-000000000001")",
                                     R"("Nodes")",
                                     R"("s")",
                                     "0",
                                     R"("p")",
                                     "1",
                                     "2",
                                     R"("2025-01-31T08:15:02Z")",
                                     R"("AAAAAAAAAAAAAAAAAAAAAA==")",
                                     R"("AAAAAAAAAAAAAAAAAAAAAA==")",
                                     "1",
                                     "2",
                                     "0",
                                     "0",
                                     "[]"};
  // Joins the first `n` values, at most 15. `tail` is pasted in unchanged, so it has to bring its
  // own leading comma.
  auto array = [&](size_t n, std::string tail = "") {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + values[i];
    return out + tail + "]";
  };
  // 15 elements stop just short of `kind_specific` and 3 stop far earlier; both report the number
  // found against the full 23.
  expect_failures<SstDescriptor>({
      {array(15) + "|", msg(C::InvalidLength, {"15", "struct SstDescriptor with 23 elements"})},
      {array(3) + "|", msg(C::InvalidLength, {"3", "struct SstDescriptor with 23 elements"})},
  });
  SstDescriptor d;
  // With 16 elements the required part is complete, and the seven positions after it take their
  // defaults.
  reread<SstDescriptor>(array(15, R"(,["Nodes",4])"), &d);
  EXPECT_EQ(std::get<NodesSstStats>(d.kind_specific).tombstone_count, 4u);
  EXPECT_TRUE(d.unique_property_indices.empty());
  // 15 values, `kind_specific` and seven more make exactly 23 elements.
  std::string full = array(15, R"(,["Nodes",4],null,[],[],[],null,null,[])");
  EXPECT_TRUE(json_parse<SstDescriptor>(full).has_value());
  // Cutting the `]` and adding a 24th element gives trailing characters rather than a wrong
  // length, because reading stops once the 23 positions are filled.
  expect_failures<SstDescriptor>(
      {{full.substr(0, full.size() - 1) + ",1|]", msg(C::TrailingCharacters)}});
}

TEST(SideFiles, defaults_of_absent_members_are_written_back) {
  UniquePropertyIndexDescriptor u;
  EXPECT_EQ(
      reread<UniquePropertyIndexDescriptor>(
          R"({"property":"email","path":"p","size_bytes":1,"entry_count":2})", &u),
      R"({"property":"email","path":"p","size_bytes":1,"entry_count":2,"format":"compact_v0",)"
      R"("paged":null,"paged_build_unsupported":false})");
  // An absent format reads as `LegacyV0`, whose text in JSON is `compact_v0`; the two names
  // differ.
  EXPECT_EQ(u.format, SidecarFormat::LegacyV0);
  // A given `key_encoding` is kept while the members around it are defaulted, and the unknown `x`
  // inside `paged` is dropped on writing, just as at the top level.
  EXPECT_EQ(
      reread<EqualityIndexDescriptor>(
          R"({"property":"c","path":"p","size_bytes":1,"distinct_values":2,"key_encoding":"scalar_v1",)"
          R"("paged":{"path":"q","size_bytes":9,"x":1}})"),
      R"({"property":"c","path":"p","size_bytes":1,"distinct_values":2,"key_encoding":"scalar_v1",)"
      R"("mixed_type_complete":false,"numeric_complete":false,"format":"compact_v0",)"
      R"("paged":{"path":"q","size_bytes":9},"paged_build_unsupported":false})");
  // Without a `key_encoding` an equality index reads as `string_v0`, so older and newer spellings
  // of the record stay distinguishable after a rewrite.
  EXPECT_EQ(
      reread<EqualityIndexDescriptor>(
          R"({"property":"c","path":"p","size_bytes":1,"distinct_values":2})"),
      R"({"property":"c","path":"p","size_bytes":1,"distinct_values":2,"key_encoding":"string_v0",)"
      R"("mixed_type_complete":false,"numeric_complete":false,"format":"compact_v0",)"
      R"("paged":null,"paged_build_unsupported":false})");
  // The properties stay in the given order, `b` before `a`, and are not sorted. This record writes
  // `mixed_type_complete` ahead of `key_encoding`, unlike the single-property one.
  EXPECT_EQ(
      reread<CompositeEqualityIndexDescriptor>(
          R"({"properties":["b","a"],"path":"p","size_bytes":1,"distinct_values":2,"key_encoding":"tuple_v1","format":"paged_v1"})"),
      R"({"properties":["b","a"],"path":"p","size_bytes":1,"distinct_values":2,)"
      R"("mixed_type_complete":false,"key_encoding":"tuple_v1","format":"paged_v1","paged":null,)"
      R"("paged_build_unsupported":false})");
  LabelIndexDescriptor l;
  EXPECT_EQ(
      reread<LabelIndexDescriptor>(
          R"({"path":"p","size_bytes":1,"label_count":2,"posting_count":12,"per_label_counts":[[0,5],[3,7]]})",
          &l),
      R"({"path":"p","size_bytes":1,"label_count":2,"posting_count":12,"format":"compact_v0",)"
      R"("per_label_counts":[[0,5],[3,7]]})");
  // Each count is a two-element array, a u32 followed by a u64, and the order of the pairs is
  // kept.
  EXPECT_EQ(l.per_label_counts, (std::vector<std::pair<uint32_t, uint64_t>>{{0, 5}, {3, 7}}));
  NodeLocatorDescriptor n;
  EXPECT_EQ(reread<NodeLocatorDescriptor>(
                R"({"path":"p","size_bytes":1,"entry_count":2,"property_pages":null})", &n),
            R"({"path":"p","size_bytes":1,"entry_count":2,"property_pages":null})");
  EXPECT_FALSE(n.property_pages.has_value());
  EXPECT_FALSE(n.property_pages_unsupported);
  // A locator whose SST's rows exceed the pages' limits says so; the flag is
  // written only when set.
  EXPECT_EQ(
      reread<NodeLocatorDescriptor>(
          R"({"path":"p","size_bytes":1,"entry_count":2,"property_pages_unsupported":true})", &n),
      R"({"path":"p","size_bytes":1,"entry_count":2,"property_pages":null,)"
      R"("property_pages_unsupported":true})");
  EXPECT_TRUE(n.property_pages_unsupported);
  BloomDescriptor b;
  // Checks the upper bounds of a u32, a u8 and a u64. 18446744073709551615 has no exact double, so
  // it survives only if integers are never passed through floating point.
  reread<BloomDescriptor>(
      R"({"path":"p","size_bytes":4294967295,"key_count":1,"bits_per_key":255,"block_count":1,"xxhash3_64":18446744073709551615})",
      &b);
  EXPECT_EQ(b.bits_per_key, 255);
  EXPECT_EQ(b.xxhash3_64, UINT64_MAX);
}

TEST(SideFiles, failures) {
  const std::string pages_ok =
      R"({"id":"00000000-0000-0000-0000-000000000001","parent_sst_id":"00000000-0000-0000-0000-000000000002",)"
      R"("path":"p","size_bytes":1,"format_version":65535,"node_count":1,"cell_count":1,)"
      R"("property_count":1,"page_count":1,"content_xxh3":1})";
  // The base text must parse on its own; otherwise the case that removes one member could fail for
  // another reason.
  ASSERT_TRUE(json_parse<NodePropertyPagesDescriptor>(pages_ok).has_value());
  std::string no_digest = pages_ok;
  // 17 is the length of `,"content_xxh3":1`, comma included, so the closing brace stays. The
  // number has to change along with the searched text.
  no_digest.replace(no_digest.find(R"(,"content_xxh3":1)"), 17, "");
  // `format_version` is a u16: 65535 passed above and 65536 fails at the value, before the other
  // members are found missing.
  expect_failures<NodePropertyPagesDescriptor>({
      {no_digest + "|", msg(C::MissingField, {"content_xxh3"})},
      {R"({"format_version":65536|})", msg(C::InvalidValue, {"integer `65536`", "u16"})},
      {R"([1|])", msg(C::InvalidType, {"integer `1`", "a formatted UUID string"})},
  });
  expect_failures<BloomDescriptor>({
      {R"({"bits_per_key":256|})", msg(C::InvalidValue, {"integer `256`", "u8"})},
      {R"({"size_bytes":4294967296|})", msg(C::InvalidValue, {"integer `4294967296`", "u32"})},
      {R"({"path":"p"}|)", msg(C::MissingField, {"size_bytes"})},
      {R"(["p"]|)", msg(C::InvalidLength, {"1", "struct BloomDescriptor with 6 elements"})},
  });
  // Encoding and format names must match exactly, in case and in full: `paged` is not short for
  // `paged_v1`.
  expect_failures<EqualityIndexDescriptor>({
      {R"({"key_encoding":"SCALAR_V1"|})",
       msg(C::UnknownVariant, {"SCALAR_V1", "`string_v0` or `scalar_v1`"})},
      {R"({"format":"paged"|})", msg(C::UnknownVariant, {"paged", "`compact_v0` or `paged_v1`"})},
      {R"({"property":"c"}|)", msg(C::MissingField, {"path"})},
  });
  // `paged_v1` is a valid format but not a valid key encoding, so the two sets of names are kept
  // apart.
  expect_failures<CompositeEqualityIndexDescriptor>({
      {R"({"key_encoding":"paged_v1"|})", msg(C::UnknownVariant, {"paged_v1", "`tuple_v1`"})},
      {R"({"properties":"a"|})", msg(C::InvalidType, {"string \"a\"", "a sequence"})},
  });
  // A pair that is too short reports its length at the closing bracket, while one that is too long
  // reports trailing characters at the third element.
  expect_failures<LabelIndexDescriptor>({
      {R"({"per_label_counts":[[0]|]})", msg(C::InvalidLength, {"1", "a tuple of size 2"})},
      {R"({"per_label_counts":[[0,1,2|]]})", msg(C::TrailingCharacters)},
      {R"({"per_label_counts":[7|]})", msg(C::InvalidType, {"integer `7`", "a tuple of size 2"})},
      {R"({"per_label_counts":[[4294967296|,1]]})",
       msg(C::InvalidValue, {"integer `4294967296`", "u32"})},
  });
  // Errors inside the nested `paged` record keep their own position, and an empty array counts as
  // its array form with 0 of 2 elements.
  expect_failures<UniquePropertyIndexDescriptor>({
      {R"({"paged":{"path":"p"}|})", msg(C::MissingField, {"size_bytes"})},
      {R"({"paged":[]|})",
       msg(C::InvalidLength, {"0", "struct PagedPropertyIndexDescriptor with 2 elements"})},
      {R"({"paged_build_unsupported":1|})", msg(C::InvalidType, {"integer `1`", "a boolean"})},
  });
}

TEST(SstObjectKeys, lists_side_files_only_when_present) {
  SstDescriptor d = testing::full_node_sst(5);
  // Eleven keys with everything present. Each of the three resets below removes one side file,
  // which leaves eight.
  EXPECT_EQ(sst_object_keys(d).size(), 11u);
  d.bloom.reset();
  d.node_locator->property_pages.reset();
  // Only the paged companion goes; the index entry itself stays and still contributes its own key.
  d.unique_property_indices[0].paged.reset();
  auto keys = sst_object_keys(d);
  ASSERT_EQ(keys.size(), 8u);
  // The SST comes first, and the locator comes last once its property pages are gone.
  EXPECT_EQ(keys.front().role, SstObjectRole::Sst);
  EXPECT_EQ(keys.back().role, SstObjectRole::NodeLocator);
  EXPECT_EQ(sst_object_keys(testing::edge_sst(1)).size(), 1u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
