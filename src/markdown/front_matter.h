// The YAML front matter of a note: where it lies in the text and the node
// properties it gives. Never fails: malformed front matter gives fewer
// properties.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/value.h"

namespace tavrin::markdown {

struct FrontMatterSplit {
  std::optional<std::string_view> yaml;  // absent when the text has none
  std::string_view body;
};
// The text opens with "---" and a line break and a later line, trailing
// white space removed, is exactly "---": the YAML lies between them and the
// body follows the closing line. Otherwise the whole text is the body.
FrontMatterSplit split_front_matter(std::string_view text);

// Mappings and sequences nested deeper than this make the front matter
// give no properties.
inline constexpr size_t kMaxYamlDepth = 64;

// The raw top-level entries of the first YAML document, when it is a
// mapping: each entry's key when it is a string, and its converted value
// (nothing for null, aliases, unknown tags, unrepresentable numbers).
// Scalars are typed by the YAML 1.2 core schema. A repeated mapping key
// fails the parse with a message containing "duplicated key"; the text is
// then cut to the last entry of each top-level key and parsed once more.
// nullopt when the YAML (after that recovery) is invalid or not a mapping.
struct YamlEntry {
  std::string key;
  std::optional<Value> value;
};
std::optional<std::vector<YamlEntry>> parse_front_matter(std::string_view yaml);

// The text with only the last entry of each top-level key kept.
std::string drop_duplicate_keys(std::string_view yaml);

}  // namespace tavrin::markdown
