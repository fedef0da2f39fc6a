/*
 * Checks the small XML parser on a realistic listing, on malformed input, at its nesting limit and
 * against the escaping helper. Parsing yields either a tree of named elements with text and
 * children, or an error string that gives a byte position.
 */
#include "storage/object_store/cloud/xml.h"

#include <gtest/gtest.h>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

TEST(Xml, reads_a_listing_with_entities_namespaces_and_cdata) {
  // The input opens with a UTF-8 byte order mark, a declaration and a comment, all of which must
  // be skipped before the root element.
  auto x = parse_xml(
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- listing -->\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Contents><Key>a&amp;b/&lt;c&gt;</Key><ETag>&quot;tag&quot;</ETag><Size>12</Size></Contents>"
      "<Contents><Key><![CDATA[x<y]]></Key><s:Size xmlns:s='u'>3</s:Size><Empty/></Contents>"
      "<Name>caf&#233;&#x1F600;</Name></ListBucketResult>");
  ASSERT_TRUE(x) << x.error();
  EXPECT_EQ(x->name, "ListBucketResult");
  auto contents = x->children_named("Contents");
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_EQ(contents[0]->child_text("Key"), "a&b/<c>");
  EXPECT_EQ(contents[0]->child_text("ETag"), "\"tag\"");
  EXPECT_EQ(contents[1]->child_text("Key"), "x<y");
  // The element was written as s:Size; lookup goes by the local name, with the prefix dropped.
  EXPECT_EQ(contents[1]->child_text("Size"), "3");
  // child_text gives "" for a missing element, so only child() can tell an empty element from an
  // absent one.
  EXPECT_NE(contents[1]->child("Empty"), nullptr);
  EXPECT_EQ(contents[1]->child_text("Missing"), "");
  // Character references become UTF-8: 233 is U+00E9, bytes C3 A9, and U+1F600 takes four bytes.
  EXPECT_EQ(x->child_text("Name"), "caf\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(Xml, refuses_malformed_and_hostile_documents) {
  const char* bad[] = {
      "",
      "text only",
      "<a>",
      "<a></b>",
      "<a><b></a></b>",
      "<a>&unknown;</a>",
      "<a>&#0;</a>",
      "<a>&#xD800;</a>",
      "<a>&#x110000;</a>",
      "<a>&amp</a>",
      "<a x=1></a>",
      "<a x=\"1></a>",
      "<a></a><b></b>",
      "<!DOCTYPE a [<!ENTITY e \"boom\">]><a>&e;</a>",
      "<a><![CDATA[never closed</a>",
      "<a><!-- never closed</a>",
  };
  for (const char* doc : bad) {
    auto x = parse_xml(doc);
    EXPECT_FALSE(x) << doc;
    // error() may only be read when parsing failed, hence the guard after a non-fatal check.
    if (!x) {
      EXPECT_TRUE(x.error().starts_with("invalid XML at byte ")) << x.error();
    }
  }
}

TEST(Xml, nesting_is_limited) {
  std::string deep;
  // Exactly kXmlMaxDepth open elements are accepted; the extra wrapper below makes one too many.
  for (size_t i = 0; i < kXmlMaxDepth; ++i) deep += "<a>";
  for (size_t i = 0; i < kXmlMaxDepth; ++i) deep += "</a>";
  EXPECT_TRUE(parse_xml(deep));
  std::string deeper = "<a>" + deep + "</a>";
  auto x = parse_xml(deeper);
  ASSERT_FALSE(x);
  EXPECT_NE(x.error().find("nested too deeply"), std::string::npos);
}

TEST(Xml, escaping_round_trips) {
  std::string out = "<k>";
  append_xml_escaped(out, "a&b<c>\"d'e");
  out += "</k>";
  auto x = parse_xml(out);
  ASSERT_TRUE(x);
  EXPECT_EQ(x->text, "a&b<c>\"d'e");
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
