/*
 * Derives a note's identity, properties and outgoing keys from its path and text. parse_note fills
 * the property map from the front matter first, reads the wikilinks among those values, and only
 * then writes the computed properties over them. The body is scanned once, and its inline tags are
 * merged into the "tags" property before note.tags is read back from there. Nothing is kept
 * between calls, so the result depends on the given file alone.
 */
#include "markdown/note_parse.h"

#include <algorithm>
#include <unordered_set>

#include "core/blake3.h"
#include "core/hex.h"
#include "markdown/front_matter.h"
#include "markdown/note_text.h"

namespace tavrin::markdown {

namespace {

// Copies only the leading bytes of the digest, as many as a NodeId holds.
NodeId id_of_digest(const Blake3Digest& d) {
  NodeId::Bytes b;
  std::copy_n(d.begin(), b.size(), b.begin());
  return NodeId(b);
}

ByteView bytes_of(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Front matter entries with these names are dropped, so a note cannot set them itself. "title",
// "path" and "body" are not listed: parse_note replaces the last two anyway and keeps a title that
// is a string.
bool reserved(std::string_view name) {
  return name == "content_hash" || name == "key" || name == "lsn" || name == "tombstone" ||
         name == "node_id" || (name.size() >= 2 && name.starts_with("__")) ||
         (name.size() >= 5 && name.starts_with("prop_"));
}

// Only one extension is removed and its case matters: "a/Plan.md" gives "Plan", while "Plan.MD"
// stays whole.
std::string name_of(std::string_view path) {
  std::string_view last =
      path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  if (last.ends_with(".md"))
    last.remove_suffix(3);
  else if (last.ends_with(".markdown"))
    last.remove_suffix(9);
  return std::string(last);
}

}  // namespace

NodeId note_id(std::string_view key) { return id_of_digest(blake3(bytes_of(key))); }

NodeId tag_id(std::string_view text) {
  // The explicit length is needed because the literal starts with a zero byte, at which a C string
  // would end. The prefix makes the tag "x" and the note key "x" hash different input.
  std::string input("\0tag\0", 5);
  input += text;
  return id_of_digest(blake3(bytes_of(input)));
}

ParsedNote parse_note(const VaultFile& file) {
  ParsedNote note;
  note.path = file.path;
  FrontMatterSplit split = split_front_matter(file.text);
  ValueMap& props = note.properties;
  if (split.yaml)
    if (auto entries = parse_front_matter(*split.yaml))
      for (YamlEntry& e : *entries)
        if (!reserved(e.key) && e.value) props.insert_or_assign(e.key, std::move(*e.value));

  // Wikilinks written as front matter values (not in title, aliases, tags).
  std::vector<std::string> fm_links;
  // Shared by the whole loop, so a target named in two properties is listed once.
  std::unordered_set<std::string> seen;
  for (const auto& [name, value] : props) {
    // "path" and "body" from the front matter are replaced below, so their links would belong to
    // values the note does not keep.
    if (name == "title" || name == "aliases" || name == "tags" || name == "path" || name == "body")
      continue;
    if (value.kind() == ValueKind::Str) {
      frontmatter_wikilink(value.as_str(), seen, fm_links);
    } else if (value.kind() == ValueKind::List) {
      for (const Value& v : value.as_list())
        if (v.kind() == ValueKind::Str) frontmatter_wikilink(v.as_str(), seen, fm_links);
    }
  }

  note.name = name_of(file.path);
  note.key = note_key(note.name);
  // A title that is not a string, such as the number in "title: 2024", gives way to the file name.
  if (auto t = props.find("title"); t == props.end() || t->second.kind() != ValueKind::Str)
    props.insert_or_assign("title", Value::str(note.name));
  props.insert_or_assign("path", Value::str(file.path));
  props.insert_or_assign("body", Value::str(std::string(split.body)));
  props.insert_or_assign("key", Value::str(note.key));
  // Hashes the whole file, not just the body, so an edit to the front matter changes it too.
  Blake3Digest digest = blake3(bytes_of(file.text));
  props.insert_or_assign("content_hash",
                         Value::str(hex_encode(ByteView(digest.data(), digest.size()))));

  // One CommonMark reading serves tags, wikilinks and Markdown links.
  BodyScan scan = scan_body(split.body);
  std::vector<std::string> inline_found = tags_of_masked(scan.masked);
  // Without inline tags the front matter value keeps its form, even a single string.
  if (!inline_found.empty()) {
    auto t = props.find("tags");
    if (t == props.end()) {
      std::vector<Value> list;
      for (const std::string& tag : inline_found) list.push_back(Value::str(tag));
      props.insert_or_assign("tags", Value::list(std::move(list)));
    } else if (t->second.kind() == ValueKind::Str) {
      // Copied before the property it comes from is overwritten.
      std::string first = t->second.as_str();
      std::vector<Value> list{Value::str(first)};
      for (const std::string& tag : inline_found)
        if (tag != first) list.push_back(Value::str(tag));
      t->second = Value::list(std::move(list));
    } else if (t->second.kind() == ValueKind::List) {
      // Extended in place: items that are not strings stay in the property, and inline tags
      // already listed are not added again.
      std::vector<Value>& list = t->second.as_list();
      std::unordered_set<std::string> present;
      for (const Value& v : list)
        if (v.kind() == ValueKind::Str) present.insert(v.as_str());
      for (const std::string& tag : inline_found)
        if (!present.count(tag)) list.push_back(Value::str(tag));
    }
  }

  Wikilinks wl = wikilinks_of_masked(scan.masked);
  // Body links come before front matter links; a key found in both keeps its earlier place.
  UniqueKeys links;
  for (std::string& k : merge_links(wl.links, scan.destinations)) links.add(std::move(k));
  for (std::string& k : fm_links) links.add(std::move(k));
  note.links = links.take();
  note.embeds = std::move(wl.embeds);

  // Read back from the merged property, so front matter tags precede inline ones.
  UniqueKeys tags;
  if (auto t = props.find("tags"); t != props.end()) {
    if (t->second.kind() == ValueKind::Str) {
      tags.add(t->second.as_str());
    } else if (t->second.kind() == ValueKind::List) {
      for (const Value& v : t->second.as_list())
        if (v.kind() == ValueKind::Str) tags.add(v.as_str());
    }
  }
  note.tags = tags.take();
  UniqueKeys aliases;
  if (auto a = props.find("aliases"); a != props.end()) {
    // An alias made of separators only, such as "--", has an empty key and is dropped.
    auto add_alias = [&](const std::string& s) {
      if (std::string k = note_key(s); !k.empty()) aliases.add(std::move(k));
    };
    if (a->second.kind() == ValueKind::Str) {
      add_alias(a->second.as_str());
    } else if (a->second.kind() == ValueKind::List) {
      for (const Value& v : a->second.as_list())
        if (v.kind() == ValueKind::Str) add_alias(v.as_str());
    }
  }
  note.aliases = aliases.take();
  // The id rests on the key alone: "a/Plan.md" and "b/plan.md" both have the key "plan" and so the
  // same id.
  note.id = note_id(note.key);
  return note;
}

}  // namespace tavrin::markdown
