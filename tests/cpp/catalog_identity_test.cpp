/*
 * Checks that the identity of a search index catalog entry depends on exactly the inputs it
 * should. The Bytes builder writes the expected digest input field by field, and its BLAKE3 hash
 * is compared with what the signature functions return for the same descriptor and schema. Further
 * tests vary one input at a time and state whether the signature, the JSON form or both must move.
 * The rest pins two literal signatures, looks identities up in a manifest, and rebuilds the
 * fingerprint of a legacy base segment.
 */
#include "storage/search/lsm/catalog_identity.h"

#include <gtest/gtest.h>

#include <bit>

#include "core/binary.h"
#include "core/blake3.h"
#include "core/hex.h"
#include "core/xxh3.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// The digest input spelled out byte by byte, apart from the code under test.
struct Bytes {
  // Appending methods return the builder itself, so an expected input reads as one chain in digest
  // order.
  std::string b;
  Bytes& raw(std::string_view s) {
    b += s;
    return *this;
  }
  template <class T>
  Bytes& le(T v) {
    // The width comes from the template argument, so callers name it: a bare literal 1 would
    // deduce int and write four bytes where the format has one or two.
    BinaryWriter w(b);
    if constexpr (sizeof(T) == 1) w.u8(v);
    if constexpr (sizeof(T) == 2) w.u16(v);
    if constexpr (sizeof(T) == 4) w.u32(v);
    if constexpr (sizeof(T) == 8) w.u64(v);
    return *this;
  }
  // The eight-byte length in front keeps neighbouring strings apart: "ab" then "c" and "a" then
  // "bc" give different inputs.
  Bytes& str(std::string_view s) { return le<uint64_t>(s.size()).raw(s); }
  std::string signature() const {
    Blake3Digest d = blake3(b);
    return "search-lsm-v1:" + hex_encode(ByteView(d.data(), d.size()));
  }
};

// Takes indexed before unique, while the aggregate below is filled with unique before indexed;
// mind the order when adding calls.
PropertyDef prop(std::string name, DataTypeKind k, bool indexed, bool unique) {
  return PropertyDef{std::move(name), DataType::of(k), true, unique, indexed};
}

Schema doc_schema(std::vector<PropertyDef> props) {
  Schema s;
  s.labels.emplace("Doc", LabelDef{"Doc", std::move(props)});
  return s;
}

TEST(CatalogIdentity, text_signature_hashes_sorted_distinct_properties_and_filter_schema) {
  // The repeated and unsorted property list is deliberate input: the digest must see two names,
  // body then title.
  TextIndexDescriptor d{"docs", "Doc", {"title", "body", "body"}};
  // Declared as tag, flag, n, but hashed as flag, tag: the filter schema is sorted by name, and
  // the Int64 property does not enter it even though it is indexed.
  Schema schema = doc_schema({prop("tag", DataTypeKind::Utf8, true, false),
                              prop("flag", DataTypeKind::Bool, true, false),
                              prop("n", DataTypeKind::Int64, true, false)});
  Bytes want;
  want.raw("tavrin-search-lsm-catalog").le<uint16_t>(1).le<uint8_t>(1).str("docs").str("Doc");
  want.le<uint16_t>(1).le<uint64_t>(2).str("body").str("title").le<uint16_t>(1);
  want.le<uint64_t>(2).str("flag").le<uint8_t>(0).le<uint8_t>(1).le<uint8_t>(0);
  want.str("tag").le<uint8_t>(5).le<uint8_t>(1).le<uint8_t>(0);
  const std::string sig = compute_text_catalog_signature(d, schema);
  EXPECT_EQ(sig, want.signature());
  // The fixed prefix has 14 characters and a 32-byte digest has 64 hex digits, together 78.
  EXPECT_EQ(sig.size(), 78u);
  TextIndexDescriptor once{"docs", "Doc", {"body", "title"}};
  EXPECT_EQ(compute_text_catalog_signature(once, schema), sig);
  // The JSON form keeps the order and the repetition that the signature removes, so equal
  // signatures do not imply equal JSON.
  EXPECT_NE(serialize_text_catalog_descriptor(once), serialize_text_catalog_descriptor(d));
  EXPECT_EQ(serialize_text_catalog_descriptor(d),
            R"({"name":"docs","label":"Doc","properties":["title","body","body"]})");

  Bytes head;
  // The descriptor signature covers the same leading fields and stops before the filter schema, so
  // it does not depend on the schema.
  head.raw("tavrin-search-lsm-catalog").le<uint16_t>(1).le<uint8_t>(1).str("docs").str("Doc");
  head.le<uint16_t>(1).le<uint64_t>(2).str("body").str("title");
  EXPECT_EQ(text_descriptor_signature(d), head.signature());
}

TEST(CatalogIdentity, vector_signature_and_json_form) {
  VectorIndexDescriptor v;
  v.name = "emb";
  v.label = "Doc";
  v.property = "e";
  v.dim = 3;
  v.metric = VectorMetric::Euclidean;
  v.r = 16;
  v.l_build = 32;
  v.alpha = 1.2f;
  v.quantization = VectorQuantization::Int8;
  Schema schema = doc_schema({prop("tag", DataTypeKind::LargeUtf8, true, false)});
  Bytes want;
  want.raw("tavrin-search-lsm-catalog").le<uint16_t>(1).le<uint8_t>(0).str("emb").str("Doc");
  want.str("e").le<uint64_t>(3).le<uint8_t>(2).le<uint64_t>(16).le<uint64_t>(32);
  // The float enters by its bit pattern, not as text, so no rounding or number formatting can
  // alter the digest.
  want.le<uint32_t>(std::bit_cast<uint32_t>(1.2f)).le<uint8_t>(1).le<uint16_t>(1);
  want.le<uint64_t>(1).str("tag").le<uint8_t>(6).le<uint8_t>(1).le<uint8_t>(0);
  const std::string sig = compute_catalog_signature(v, schema);
  EXPECT_EQ(sig, want.signature());
  const std::string json = serialize_vector_catalog_descriptor(v, schema);
  EXPECT_EQ(json,
            R"([{"name":"emb","label":"Doc","property":"e","dim":3,"metric":"euclidean","r":16,)"
            R"("l_build":32,"alpha":1.2,"quantization":"int8"},[["tag","LargeUtf8",true,false]]])");

  // A unique Utf8 property: JSON form only. A non-indexed one: both. An
  // indexed Int64: neither.
  struct Case {
    PropertyDef extra;
    bool signature_changes, json_changes;
  };
  // In each row the property is added to a fresh copy of the schema, so the effects do not build
  // up. Both unique properties leave the signature alone, whether indexed or not, and still show
  // in the JSON.
  for (const Case& c : {Case{prop("u", DataTypeKind::Utf8, false, true), false, true},
                        Case{prop("a", DataTypeKind::Utf8, true, true), false, true},
                        Case{prop("n", DataTypeKind::Int64, true, false), false, false}}) {
    Schema s2 = schema;
    s2.labels.at("Doc").properties.push_back(c.extra);
    EXPECT_EQ(compute_catalog_signature(v, s2) != sig, c.signature_changes) << c.extra.name;
    EXPECT_EQ(serialize_vector_catalog_descriptor(v, s2) != json, c.json_changes) << c.extra.name;
  }
  Schema unindexed = schema;
  unindexed.labels.at("Doc").properties[0].indexed = false;
  EXPECT_NE(compute_catalog_signature(v, unindexed), sig);
  EXPECT_NE(serialize_vector_catalog_descriptor(v, unindexed), json);

  // An undeclared label: filter schema of count 0.
  VectorIndexDescriptor other = v;
  other.label = "Nope";
  Bytes none;
  none.raw("tavrin-search-lsm-catalog").le<uint16_t>(1).le<uint8_t>(0).str("emb").str("Nope");
  none.str("e").le<uint64_t>(3).le<uint8_t>(2).le<uint64_t>(16).le<uint64_t>(32);
  none.le<uint32_t>(std::bit_cast<uint32_t>(1.2f)).le<uint8_t>(1).le<uint16_t>(1).le<uint64_t>(0);
  EXPECT_EQ(compute_catalog_signature(other, schema), none.signature());

  // A non-finite alpha: null in JSON, its bits in the signature.
  VectorIndexDescriptor nan = v;
  // JSON has no spelling for infinity, whereas the bit pattern of an infinite float is as hashable
  // as any other.
  nan.alpha = std::numeric_limits<float>::infinity();
  EXPECT_NE(serialize_vector_catalog_descriptor(nan, schema).find(R"("alpha":null)"),
            std::string::npos);
  EXPECT_NE(compute_catalog_signature(nan, schema), sig);
}

// Pinned values: a change to any digest input shows up here.
TEST(CatalogIdentity, golden_signatures) {
  // The tests above build their expectation with the same hash and byte writer as the code under
  // test, so a change in those helpers would move both sides together. These literals would not
  // move with them.
  Schema schema = doc_schema({prop("tag", DataTypeKind::Utf8, true, false)});
  EXPECT_EQ(compute_text_catalog_signature({"docs", "Doc", {"body", "title"}}, schema),
            "search-lsm-v1:e1a3c327c76d9043bbf6585ce265cbb1a60acbc1e1c5255a213f2a50b8f8f3cf");
  VectorIndexDescriptor v;
  v.name = "emb";
  v.label = "Doc";
  v.property = "e";
  v.dim = 384;
  EXPECT_EQ(compute_catalog_signature(v, schema),
            "search-lsm-v1:2feea967c4887344d8e5973fc5c62810bfbc7b7f4fbebc7e9e42a8a51ee94cb3");
}

TEST(CatalogIdentity, identity_needs_exactly_one_descriptor_of_the_name) {
  Manifest m;
  // Two descriptors share the name docs, so that lookup is ambiguous and must give nothing rather
  // than the first match. The name "one" exists as a text index only, so asking for it as a vector
  // index gives nothing either.
  m.text_indexes = {{"docs", "Doc", {"body"}}, {"docs", "Doc", {"title"}}, {"one", "Doc", {"b"}}};
  m.vector_indexes.push_back(VectorIndexDescriptor{});
  m.vector_indexes.back().name = "emb";
  EXPECT_EQ(search_catalog_identity(m, SearchIndexKind::Text, "docs"), std::nullopt);
  EXPECT_EQ(search_catalog_identity(m, SearchIndexKind::Text, "missing"), std::nullopt);
  EXPECT_EQ(search_catalog_identity(m, SearchIndexKind::Vector, "one"), std::nullopt);
  EXPECT_EQ(search_catalog_identity(m, SearchIndexKind::Text, "one"),
            compute_text_catalog_signature(m.text_indexes[2], m.schema));
  EXPECT_EQ(search_catalog_identity(m, SearchIndexKind::Vector, "emb"),
            compute_catalog_signature(m.vector_indexes[0], m.schema));
}

TEST(CatalogIdentity, legacy_base_fingerprint_reads_the_first_digest_bytes) {
  SstDescriptor sst;
  sst.id = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  sst.kind = SstKind::TextIndex;
  sst.scope = "docs";
  sst.size_bytes = 1000;
  sst.row_count = 10;
  sst.max_key = NodeId(*Uuid::parse("ffffffff-ffff-ffff-ffff-ffffffffffff"));
  sst.min_lsn = 3;
  sst.max_lsn = 9;
  sst.kind_specific = TextIndexSstStats{10, 20, 30};
  std::vector<std::string> filters = {"tag"};
  Bytes want;
  want.raw("tavrin-search-lsm-legacy-base").le<uint16_t>(1).le<uint8_t>(3);
  // The id is a fixed 16 bytes and goes in without a length, unlike the scope and the filter
  // names.
  want.raw(std::string_view(reinterpret_cast<const char*>(sst.id.bytes().data()), 16));
  want.le<uint8_t>(4).str("docs").le<uint64_t>(1000).le<uint64_t>(10);
  want.raw(std::string(16, '\0')).raw(std::string(16, '\xff'));
  want.le<uint64_t>(3).le<uint64_t>(9).le<uint8_t>(1).le<uint64_t>(10).le<uint64_t>(20);
  want.le<uint64_t>(30).le<uint64_t>(1).str("tag");
  // The fingerprint is a 64-bit number: the first eight digest bytes read as little endian, then
  // passed through nonzero_digest_of.
  Blake3Digest d = blake3(want.b);
  EXPECT_EQ(legacy_base_fingerprint(sst, SearchSegmentFormat::TextV3Base, filters),
            nonzero_digest_of(load_le<uint64_t>(d.data())));
  // Other statistics on an otherwise equal descriptor must change the fingerprint, which shows
  // that kind_specific takes part in it.
  sst.kind_specific = NodesSstStats{};
  EXPECT_NE(legacy_base_fingerprint(sst, SearchSegmentFormat::TextV3Base, filters),
            nonzero_digest_of(load_le<uint64_t>(d.data())));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
