#include "markdown/note_text.h"

#include <gtest/gtest.h>

namespace tavrin::markdown::TAVRIN_TEST_FILE_NS {
namespace {

using Keys = std::vector<std::string>;

TEST(NoteKey, table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"My  Note_b", "my-note-b"},
      {"-Plan-", "plan"},
      {" \t-_ ", ""},
      {"\xe3\x80\x80Note\xc2\xa0X\xe2\x80\x83", "note-x"},  // U+3000, U+00A0, U+2003
      {"\xce\xa3\xce\xa3", "\xcf\x83\xcf\x83"},             // capital sigma: no final form
      {"\xc4\xb0", "i\xcc\x87"},                            // U+0130 lower-cases to two
      {"ÄBC déf", "äbc-déf"},
      {"a\xffz", "a\xef\xbf\xbdz"},  // invalid byte reads as U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(note_key(c.in), c.want) << c.in;
}

TEST(LinkTargetKey, table) {
  struct Case {
    std::string in, want;
  } cases[] = {{"Folder/My Note#Intro|see here", "my-note"},
               {"#heading", ""},
               {" | x", ""},
               {"Sub/Note|alias", "note"},
               {"a/b/", ""}};
  for (const Case& c : cases) EXPECT_EQ(link_target_key(c.in), c.want) << c.in;
}

TEST(Wikilinks, links_and_embeds_table) {
  struct Case {
    std::string body;
    Keys links, embeds;
  } cases[] = {
      {"[[Note]] [[note]] [[Sub/Note|alias]]", {"note"}, {}},
      {"[[]] and [[ | x]]", {}, {}},
      {"![[image.png]] [[a]] ![[image.png]]", {"a"}, {"image.png"}},
      {"`[[in code]]` [[out]]", {"out"}, {}},
      {"```\n[[fenced]]\n```\n[[after]]", {"after"}, {}},
      {"    [[indented]]\n\n[[after]]", {"after"}, {}},
      {"[[a\nb]] [[c]]", {"c"}, {}},
      {"[[[x]]]", {"x"}, {}},
  };
  for (const Case& c : cases) {
    Wikilinks w = extract_wikilinks(c.body);
    EXPECT_EQ(w.links, c.links) << c.body;
    EXPECT_EQ(w.embeds, c.embeds) << c.body;
  }
}

TEST(MarkdownLinks, destinations_table) {
  struct Case {
    std::string body;
    Keys links;
  } cases[] = {
      {"[x](Other%20Note.md)", {"other-note"}},
      {"[x](../dir/Other.MD#part)", {"other"}},
      {"[x](https://a.b/c.md) [y](mailto:me.md) [z](//host/x.md)", {}},
      {"[x](pic.png) [y](#heading)", {}},
      {"[[Other]] [x](Other.md)", {"other"}},
      {"[x](b.md) [[b]] [[a]]", {"b", "a"}},
      {"`[x](code.md)` [y][ref]\n\n[ref]: Real.markdown", {"real"}},
      {"![img](pic.md)", {}},
      {"[x](a%2Fb.md) [y](q.md?x=1)", {"q"}},
      {"[x](A\\_B.md) [y](&#65;.md)", {"a-b", "a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_links(c.body), c.links) << c.body;
}

TEST(InlineTags, table) {
  struct Case {
    std::string body;
    Keys tags;
  } cases[] = {
      {"#start and #123 #a1 #-x #2024/q1", {"start", "a1", "-x", "2024/q1"}},
      {"word#no (#no) #Project #project #Project", {"Project", "project"}},
      {"`#code` #yes\n```\n#fenced\n```", {"yes"}},
      {"x\xc2\xa0#nbsp x\xe3\x80\x80#ideo", {"nbsp", "ideo"}},
      {"#caf\xc3\xa9 #\xd9\xa3", {"caf\xc3\xa9"}},  // Arabic-Indic digit alone is a number
  };
  for (const Case& c : cases) EXPECT_EQ(inline_tags(c.body), c.tags) << c.body;
}

TEST(FrontmatterWikilink, table) {
  struct Case {
    std::string value;
    Keys out;
  } cases[] = {{"  [[My Note]]  ", {"my-note"}},
               {"[[a]] and [[b]]", {}},
               {"[[a\nb]]", {}},
               {"[[#x]]", {}},
               {"[[x]", {}}};
  for (const Case& c : cases) {
    std::unordered_set<std::string> seen;
    Keys out;
    frontmatter_wikilink(c.value, seen, out);
    EXPECT_EQ(out, c.out) << c.value;
  }
}

// Code ranges from CommonMark examples: every byte of the span or block,
// delimiters included, becomes a space and nothing else changes.
std::string S(size_t n) { return std::string(n, ' '); }

TEST(MaskCode, commonmark_examples) {
  struct Case {
    std::string body, masked;
  } cases[] = {
      {"`foo`", "     "},
      {"`` foo ` bar ``", "               "},
      {"` `` `", "      "},
      {"a `b` c", "a     c"},
      {"`foo\nbar`", S(9)},
      {"```\n<\n >\n```", S(12)},
      {"~~~\naaa\n~~~\nx", S(11) + "\nx"},
      {"````\naaa\n```\n``````\nx", S(19) + "\nx"},
      {"```\n```\nx", S(7) + "\nx"},
      {"    a\n    b\n\nx", S(11) + "\n\nx"},
      {"> ```\n> aaa\n> ```\nx", ">" + S(16) + "\nx"},
      {"``` ruby\ndef\n```", S(16)},
      {"```\nunclosed\n", S(12) + "\n"},
      {"\\`not code`", "\\`not code`"},
      {"para\n```\n#x\n```\n`y` #z", "para\n" + S(10) + "\n    #z"},
      {"- ```\n  [[a]]\n  ```\n", "- " + S(17) + "\n"},
      {"1. ~~~\n   #t\n   ~~~", "1. " + S(16)},
  };
  for (const Case& c : cases) {
    std::string m = mask_code(c.body);
    ASSERT_EQ(m.size(), c.body.size());
    EXPECT_EQ(m, c.masked) << c.body;
  }
}

// A paragraph longer than the piece limits is read in pieces; each case's
// reading in pieces (limits of 3 lines or 64 bytes) masks the same code
// and finds the same links as one reading of the whole body, and the
// pieces fall where the limits say.
TEST(BodyPieces, long_paragraphs_are_read_in_pieces_with_the_same_result) {
  const PieceLimits small{3, 64};
  auto lines = [](int n, std::string_view prefix) {
    std::string out;
    for (int i = 0; i < n; ++i) out += std::string(prefix) + "[[n" + std::to_string(i) + "]]\n";
    return out;
  };
  struct Case {
    std::string name, body;
    std::vector<size_t> cuts;  // piece starts after the first
  } cases[] = {
      {"short body: one piece", "a [[x]]\n\nb [[y]]\n", {}},
      {"long paragraph: every third line", lines(7, "see "), {33, 66}},
      // The fence is never cut, so its text stays code.
      {"fenced code", "```\n" + lines(7, "") + "```\nafter [[z]]\n", {}},
      // Indented continuation lines would read as code at a piece start.
      {"indented continuation",
       "- item [[a]]\n  b\n  c\n    d [[d]]\n    e [[e]]\nnext [[f]]\n",
       {45}},
      // One line past the byte limit: cut after white space.
      {"one long line", std::string(50, 'x') + " [[a]] " + std::string(40, 'y') + " [[b]]\n", {57}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> starts;
    for (auto [from, to] : body_pieces(c.body, small))
      if (from > 0) starts.push_back(from);
    EXPECT_EQ(starts, c.cuts);
    BodyScan whole = scan_body(c.body), pieces = scan_body(c.body, small);
    EXPECT_EQ(pieces.masked, whole.masked);
    EXPECT_EQ(wikilinks_of_masked(pieces.masked).links, wikilinks_of_masked(whole.masked).links);
  }
}

// One note's repeated keys keep their first-seen order.
TEST(UniqueKeysTest, first_seen_order_without_repeats) {
  UniqueKeys keys;
  EXPECT_TRUE(keys.add("b"));
  EXPECT_TRUE(keys.add("a"));
  EXPECT_FALSE(keys.add("b"));
  EXPECT_EQ(keys.take(), (Keys{"b", "a"}));
}

}  // namespace
}  // namespace tavrin::markdown::TAVRIN_TEST_FILE_NS
