/*
 * Checks how the text of a Markdown note becomes properties, tags, links, embeds and aliases. Most
 * tests build a small note as a string, pass it through parse_note by way of parse(), and compare
 * the debug text of one property, where "absent" stands for a key that is not in the map. The
 * front matter splitter and the duplicate-key pass are also called directly, so a failure there
 * can be told from one in the YAML typing. The tests share no state and may run in any order.
 */
#include "markdown/note_parse.h"

#include <gtest/gtest.h>

#include "markdown/front_matter.h"

namespace tavrin::markdown::TAVRIN_TEST_FILE_NS {
namespace {

ParsedNote parse(std::string path, std::string text) { return parse_note({path, text}); }

const Value* prop(const ParsedNote& n, const std::string& name) {
  auto it = n.properties.find(name);
  return it == n.properties.end() ? nullptr : &it->second;
}

// A string value prints with its type, as Str("absent"), so the bare word absent can only mean
// that the key is missing.
std::string debug(const ParsedNote& n, const std::string& name) {
  const Value* v = prop(n, name);
  return v ? v->debug_string() : "absent";
}

// The closing fence may have blanks after it but none before it, and the YAML part keeps its own
// line endings. When no front matter is recognised, the body is the whole input, byte for byte. An
// empty block ("---\n---\n") still counts as front matter: yaml is present and empty, which
// differs from having none.
TEST(FrontMatterSplit, table) {
  struct Case {
    std::string text;
    bool has;
    std::string yaml, body;
  } cases[] = {
      {"---\na: 1\n---\nbody", true, "a: 1\n", "body"},
      {"---\r\na: 1\r\n---\r\nbody", true, "a: 1\r\n", "body"},
      {"---\na: 1\n---  \t\nbody", true, "a: 1\n", "body"},
      {"---\na: 1\n ---\nbody", false, "", "---\na: 1\n ---\nbody"},
      {"---\na: 1\nbody", false, "", "---\na: 1\nbody"},
      {"\xef\xbb\xbf---\na: 1\n---\nb", false, "", "\xef\xbb\xbf---\na: 1\n---\nb"},
      {" ---\na: 1\n---\nb", false, "", " ---\na: 1\n---\nb"},
      {"---\na: 1\n---", true, "a: 1\n", ""},
      {"---\n---\nb", true, "", "b"},
  };
  for (const Case& c : cases) {
    FrontMatterSplit s = split_front_matter(c.text);
    EXPECT_EQ(s.yaml.has_value(), c.has) << c.text;
    if (s.yaml) EXPECT_EQ(*s.yaml, c.yaml) << c.text;
    EXPECT_EQ(s.body, c.body) << c.text;
  }
}

// The core schema's typing, as the properties show it.
TEST(FrontMatterYaml, core_schema_table) {
  // Nulls, non-finite floats, unknown tags and aliases give no value: at the top the property is
  // absent, inside a list the item is dropped. The core schema's hex form takes no sign, so 0x1F
  // is 31 but -0x1 stays a string. Twenty nines exceed the int64 maximum of 9223372036854775807,
  // so that number falls back to a double.
  struct Case {
    std::string yaml, want;  // the debug text of property "v", or "absent"
  } cases[] = {
      {"v: 12", "I64(12)"},
      {"v: -0x1", "Str(\"-0x1\")"},
      {"v: 0x1F", "I64(31)"},
      {"v: 0o17", "I64(15)"},
      {"v: 1.5", "F64(1.5)"},
      {"v: +2.", "F64(2.0)"},
      {"v: .5e1", "F64(5.0)"},
      {"v: .inf", "absent"},
      {"v: .nan", "absent"},
      {"v: true", "Bool(true)"},
      {"v: False", "Bool(false)"},
      {"v: yes", "Str(\"yes\")"},
      {"v: ~", "absent"},
      {"v: null", "absent"},
      {"v:", "absent"},
      {"v: '12'", "Str(\"12\")"},
      {"v: !!str 12", "Str(\"12\")"},
      {"v: !custom x", "absent"},
      {"v: [1, a, null]", "List([I64(1), Str(\"a\")])"},
      {"v: {b: 1, a: 2, 3: x}", "Map({\"a\": I64(2), \"b\": I64(1)})"},
      {"a: &x 1\nv: *x", "absent"},
      {"v: [*y, 1]\nw: &y 1", "List([I64(1)])"},
      {"v: 2024-01-02", "Str(\"2024-01-02\")"},
      {"v: 99999999999999999999", "F64(1e+20)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(debug(parse("n.md", "---\n" + c.yaml + "\n---\n"), "v"), c.want) << c.yaml;
}

// The lines below a key belong to its entry: dropping the first v removes only "v: 1", while the
// kept v brings its two list lines along.
TEST(FrontMatterYaml, repeated_key_keeps_last_entry_with_its_lines) {
  ParsedNote n = parse("n.md", "---\nv: 1\nw: x\nv:\n  - a\n  - b\n---\n");
  EXPECT_EQ(debug(n, "v"), "List([Str(\"a\"), Str(\"b\")])");
  EXPECT_EQ(debug(n, "w"), "Str(\"x\")");
  // An integer key and a string key of the same text are two keys.
  EXPECT_EQ(debug(parse("n.md", "---\n1: a\n'1': b\nv: x\n---\n"), "v"), "Str(\"x\")");
  // Repeated inside a nested map: the recovery cannot mend it.
  ParsedNote nested = parse("n.md", "---\nw: x\nm:\n  a: 1\n  a: 2\n---\n");
  // One nested repeat costs the whole front matter, so even the valid w at the top is gone.
  EXPECT_EQ(debug(nested, "w"), "absent");
}

TEST(FrontMatterYaml, invalid_or_deep_yaml_gives_no_properties_but_splits_body) {
  // The two strings lie one bracket above and one below kMaxYamlDepth, so the test does not depend
  // on whether the enclosing map counts as a level.
  std::string deep =
      "v: " + std::string(kMaxYamlDepth + 1, '[') + std::string(kMaxYamlDepth + 1, ']');
  std::string shallow =
      "v: " + std::string(kMaxYamlDepth - 1, '[') + std::string(kMaxYamlDepth - 1, ']');
  for (std::string yaml : {std::string("w: 1\nv: [unclosed"), std::string("- a\n- b"), deep}) {
    // A valid "w: 1" goes in front of each bad text to show that properties are given up as a
    // whole, not entry by entry.
    ParsedNote n = parse("n.md", "---\nw: 1\n" + yaml + "\n---\nbody");
    EXPECT_EQ(debug(n, "w"), "absent") << yaml;
    EXPECT_EQ(debug(n, "body"), "Str(\"body\")");
  }
  EXPECT_NE(debug(parse("n.md", "---\n" + shallow + "\n---\n"), "v"), "absent");
}

// An entry runs from its key line to the next one, so the indented "  x" leaves with the first a.
// Lines before the first entry, such as a comment or "- x", are kept.
TEST(FrontMatterYaml, drop_duplicate_keys_table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a: 1\nb: 2\na: 3\n", "b: 2\na: 3\n"},
      {"# c\na: 1\n  x\na: 2", "# c\na: 2"},
      {"a:1\na: 2\n", "a:1\na: 2\n"},  // "a:1" opens no entry
      {"- x\na: 1\na: 2\n", "- x\na: 2\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(drop_duplicate_keys(c.in), c.out) << c.in;
}

TEST(ParseNote, computed_properties_without_front_matter) {
  ParsedNote n = parse("dir/My Note.md", "hello #tag [[Other]]");
  EXPECT_EQ(n.name, "My Note");
  EXPECT_EQ(n.key, "my-note");
  EXPECT_EQ(debug(n, "title"), "Str(\"My Note\")");
  EXPECT_EQ(debug(n, "path"), "Str(\"dir/My Note.md\")");
  EXPECT_EQ(debug(n, "body"), "Str(\"hello #tag [[Other]]\")");
  EXPECT_EQ(debug(n, "key"), "Str(\"my-note\")");
  EXPECT_EQ(debug(n, "tags"), "List([Str(\"tag\")])");
  EXPECT_EQ(n.links, std::vector<std::string>{"other"});
  EXPECT_EQ(n.id, note_id("my-note"));
}

TEST(ParseNote, content_hash_is_blake3_of_the_whole_file) {
  // BLAKE3 of the empty input and of "abc".
  EXPECT_EQ(debug(parse("a.md", ""), "content_hash"),
            "Str(\"af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262\")");
  EXPECT_EQ(debug(parse("a.md", "abc"), "content_hash"),
            "Str(\"6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85\")");
  // The same body under another front matter hashes differently.
  EXPECT_NE(debug(parse("a.md", "---\nx: 1\n---\nb"), "content_hash"),
            debug(parse("a.md", "---\nx: 2\n---\nb"), "content_hash"));
}

// Computed values win over front matter, so key stays "n" although the note says "k". Two leading
// underscores reserve a name, even "__" alone, while "_x" and "prop" pass. A title counts only if
// it is a string: 3 falls back to the file name, but the empty string is kept.
TEST(ParseNote, reserved_names_and_title_rules) {
  ParsedNote n = parse("n.md",
                       "---\nkey: k\nnode_id: 1\n__x: 1\nprop_color: r\nlsn: 1\ntombstone: 1\n"
                       "content_hash: h\nprop: p\n_x: y\n__: z\ntitle: 3\n---\n");
  for (const char* gone : {"node_id", "__x", "prop_color", "lsn", "tombstone", "__"})
    EXPECT_EQ(debug(n, gone), "absent") << gone;
  EXPECT_EQ(debug(n, "key"), "Str(\"n\")");
  EXPECT_EQ(debug(n, "prop"), "Str(\"p\")");
  EXPECT_EQ(debug(n, "_x"), "Str(\"y\")");
  EXPECT_EQ(debug(n, "title"), "Str(\"n\")");
  EXPECT_EQ(debug(parse("n.md", "---\ntitle: ''\n---\n"), "title"), "Str(\"\")");
}

// The property keeps the written list with its repeats and non-strings, then gains the inline tags
// it lacks; n.tags holds only the distinct strings. A scalar that is not a string, such as 5,
// blocks the merge, so #y shows up in neither.
TEST(ParseNote, tags_merge_table) {
  struct Case {
    std::string front, body, property;
    std::vector<std::string> tags;
  } cases[] = {
      {"tags: a", "#b #a", "List([Str(\"a\"), Str(\"b\")])", {"a", "b"}},
      {"tags: [x, 1, x]",
       "#y #x",
       "List([Str(\"x\"), I64(1), Str(\"x\"), Str(\"y\")])",
       {"x", "y"}},
      {"tags: 5", "#y", "I64(5)", {}},
      {"tags: ''", "", "Str(\"\")", {""}},
      {"tags: '#raw'", "", "Str(\"#raw\")", {"#raw"}},
  };
  for (const Case& c : cases) {
    ParsedNote n = parse("n.md", "---\n" + c.front + "\n---\n" + c.body);
    EXPECT_EQ(debug(n, "tags"), c.property) << c.front;
    EXPECT_EQ(n.tags, c.tags) << c.front;
  }
}

TEST(ParseNote, front_matter_links_aliases_and_embeds) {
  ParsedNote n = parse("n.markdown",
                       "---\nrelated: ['[[B]]', '[[a]]', x]\nup: '[[C|c]]'\ntitle: '[[T]]'\n"
                       "aliases: [Al One, '', al-one, '  ']\n---\n[[a]] ![[pic.png]] [d](D.md)");
  EXPECT_EQ(n.name, "n");
  // Body links come first, then those of the front matter; the second a is a repeat, and the link
  // in title is not collected.
  EXPECT_EQ(n.links, (std::vector<std::string>{"a", "d", "b", "c"}));
  EXPECT_EQ(n.embeds, std::vector<std::string>{"pic.png"});
  // Aliases are stored as note keys, so "Al One" and "al-one" become one, and blank ones, whose
  // key is empty, are dropped.
  EXPECT_EQ(n.aliases, std::vector<std::string>{"al-one"});
  // The id depends on the key alone: folder, letter case and extension do not change it.
  EXPECT_EQ(parse("x/Note.md", "").id, parse("y/note.markdown", "").id);
  EXPECT_EQ(tag_id("a"), tag_id("a"));
  EXPECT_NE(tag_id("a"), note_id("a"));
}

}  // namespace
}  // namespace tavrin::markdown::TAVRIN_TEST_FILE_NS
