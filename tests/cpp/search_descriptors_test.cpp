/*
 * Pins the JSON form of the vector index, text index and build state descriptors. Accepted inputs
 * are parsed and written again, and the result is compared as exact text, so field order, defaults
 * and number formatting are all part of the contract. Rejected inputs are listed in tables with
 * the error code and message arguments they must give. One further test covers a check made when
 * an index is declared rather than when its JSON is read.
 */
#include "storage/manifest/search_descriptors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/text_format.h"
#include "manifest_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::expect_failures;
using testing::msg;
using testing::reread;
using C = JsonErrorCode;

TEST(VectorIndexDescriptor, declaration_defaults_are_written_and_read_back) {
  VectorIndexDescriptor d;
  d.name = "emb";
  d.label = "Doc";
  d.property = "v";
  d.dim = 384;
  // Only four fields were set, so the remaining five values in the expected text come from the
  // struct's own defaults. Changing a default breaks this string.
  std::string json = json_serialize(d);
  EXPECT_EQ(json,
            R"({"name":"emb","label":"Doc","property":"v","dim":384,"metric":"cosine","r":64,)"
            R"("l_build":128,"alpha":1.2,"quantization":"none"})");
  auto back = json_parse<VectorIndexDescriptor>(json);
  ASSERT_TRUE(back.has_value());
  // The shortest text 1.2 must lead back to the same float, otherwise an index would compare
  // unequal to itself after a reload.
  EXPECT_EQ(back->alpha, 1.2f);
  EXPECT_EQ(*back, d);
}

TEST(VectorIndexDescriptor, optional_quantization_and_number_forms) {
  VectorIndexDescriptor d;
  // 4294967295 is the largest u32. The unknown field "extra" is dropped, the integer 1 comes back
  // as 1.0, and the absent quantization is written as "none".
  EXPECT_EQ(reread<VectorIndexDescriptor>(
                R"({"name":"a","label":"L","property":"p","dim":4294967295,"metric":"dot","r":1,)"
                R"("l_build":2,"alpha":1,"extra":{"x":1}})",
                &d),
            R"({"name":"a","label":"L","property":"p","dim":4294967295,"metric":"dot","r":1,)"
            R"("l_build":2,"alpha":1.0,"quantization":"none"})");
  EXPECT_EQ(d.alpha, 1.0f);
  // The positional array form takes the values in the order in which the object form writes them.
  // A unit variant may also be spelled as a one-key object holding null, as with euclidean here.
  EXPECT_EQ(
      reread<VectorIndexDescriptor>(R"(["a","L","p",3,{"euclidean":null},1,2,0.5,"int8"])", &d),
      R"({"name":"a","label":"L","property":"p","dim":3,"metric":"euclidean","r":1,)"
      R"("l_build":2,"alpha":0.5,"quantization":"int8"})");
  // The decimal text is rounded once to the nearest float.
  EXPECT_EQ(
      json_parse<VectorIndexDescriptor>(
          R"({"name":"a","label":"L","property":"p","dim":3,"metric":"dot","r":1,"l_build":2,"alpha":1.2000000476837158})")
          ->alpha,
      1.2f);
}

TEST(VectorIndexDescriptor, failures) {
  const std::string head = R"({"name":"a","label":"L","property":"p","dim":3,)";
  // A single `|` in each text sits right behind the bad or surplus value, or behind the closing
  // bracket when something is missing. The first entry lacks both metric and alpha, and metric,
  // the earlier field, is the one reported. Alpha is required in JSON although the struct has a
  // default for it. 1e39 is a valid double but lies above the float maximum of about 3.4e38, so it
  // is an invalid value rather than a wrong type.
  expect_failures<VectorIndexDescriptor>({
      {head + R"("r":1,"l_build":2}|)", msg(C::MissingField, {"metric"})},
      {head + R"("metric":"dot","r":1,"l_build":2}|)", msg(C::MissingField, {"alpha"})},
      {head + R"("metric":"Cosine"|})",
       msg(C::UnknownVariant, {"Cosine", "one of `cosine`, `dot`, `euclidean`"})},
      {head + R"("quantization":"INT8"|})", msg(C::UnknownVariant, {"INT8", "`none` or `int8`"})},
      {head + R"("metric":3|})", msg(C::ExpectedValue)},
      {head + R"("metric":{"dot":null|,"x":1}})", msg(C::ExpectedValue)},
      {R"({"dim":4294967296|})", msg(C::InvalidValue, {"integer `4294967296`", "u32"})},
      {R"({"dim":1.5|})", msg(C::InvalidType, {"floating point `1.5`", "u32"})},
      {R"({"r":"64"|})", msg(C::InvalidType, {"string \"64\"", "u64"})},
      {R"({"alpha":"1"|})", msg(C::InvalidType, {"string \"1\"", "f32"})},
      {R"({"alpha":1e39|})", msg(C::InvalidValue, {"floating point `1e+39`", "f32"})},
      {R"(["a","L"]|)",
       msg(C::InvalidLength, {"2", "struct VectorIndexDescriptor with 9 elements"})},
      {R"(["a","L","p",3,"dot",1,2,0.5,"none",1|])", msg(C::TrailingCharacters)},
  });
}

TEST(VectorIndexDescriptor, declaration_refuses_a_non_finite_alpha) {
  VectorIndexDescriptor d;
  d.name = "emb";
  // The default alpha has to pass first; this shows that the refusals below come from alpha and
  // not from the fields left unset.
  EXPECT_TRUE(validate_vector_index_declaration(d).has_value());
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    d.alpha = bad;
    auto r = validate_vector_index_declaration(d);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CoreError::schema(fill(kNonFiniteAlphaText, {"emb"})));
  }
}

TEST(TextIndexDescriptor, properties_are_kept_as_given) {
  // The keys arrive in reverse and leave in the fixed order, while the list keeps both its order
  // and its duplicate "b".
  EXPECT_EQ(reread<TextIndexDescriptor>(R"({"properties":["b","a","b"],"label":"L","name":"ft"})"),
            R"({"name":"ft","label":"L","properties":["b","a","b"]})");
  EXPECT_EQ(reread<TextIndexDescriptor>(R"({"name":"ft","label":"L","properties":[]})"),
            R"({"name":"ft","label":"L","properties":[]})");
  // An empty list is valid, but an absent or null one is an error and is not read as empty.
  expect_failures<TextIndexDescriptor>({
      {R"({"name":"ft","label":"L"}|)", msg(C::MissingField, {"properties"})},
      {R"({"name":"ft","label":"L","properties":null|})",
       msg(C::InvalidType, {"null", "a sequence"})},
      {R"(["ft"]|)", msg(C::InvalidLength, {"1", "struct TextIndexDescriptor with 3 elements"})},
  });
}

TEST(SearchIndexBuildState, every_sst_kind_is_read) {
  SearchIndexBuildState b;
  // The kind is not limited to the search kinds: a plain node table is accepted too.
  EXPECT_EQ(reread<SearchIndexBuildState>(
                R"({"kind":"Nodes","name":"x","catalog_signature":"s","max_node_lsn":5})", &b),
            R"({"kind":"Nodes","name":"x","catalog_signature":"s","max_node_lsn":5})");
  EXPECT_EQ(b.kind, SstKind::Nodes);
  expect_failures<SearchIndexBuildState>({
      {R"({"kind":"TextIndex","name":"x","catalog_signature":"s"}|)",
       msg(C::MissingField, {"max_node_lsn"})},
      {R"({"kind":"Text"|})",
       msg(C::UnknownVariant,
           {"Text", "one of `Nodes`, `EdgesFwd`, `EdgesInv`, `VectorGraph`, `TextIndex`"})},
      {R"(["VectorGraph","x","s"]|)",
       msg(C::InvalidLength, {"3", "struct SearchIndexBuildState with 4 elements"})},
  });
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
