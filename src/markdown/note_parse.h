// One Markdown file of a vault turned into the node it becomes: front
// matter properties, computed properties, links, embeds, tags, aliases.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "core/value.h"

namespace tavrin::markdown {

// A Markdown file found by the walk: its path relative to the vault root
// ("/" between components) and its whole text (valid UTF-8).
struct VaultFile {
  std::string path;
  std::string text;
};

struct ParsedNote {
  std::string key;   // note_key of name
  std::string name;  // last path component without ".md" / ".markdown"
  std::string path;
  std::vector<std::string> links;    // keys, first-seen order
  std::vector<std::string> embeds;   // keys, first-seen order
  std::vector<std::string> tags;     // as written, each once
  std::vector<std::string> aliases;  // keys, none empty, each once
  NodeId id;
  ValueMap properties;
};

// The id of a note (and of a placeholder) of `key`: the first 16 bytes of
// the BLAKE3 digest of the key.
NodeId note_id(std::string_view key);
// The id of a tag node: the first 16 bytes of BLAKE3 of "\0tag\0" + text.
NodeId tag_id(std::string_view text);

// Never fails: malformed front matter only costs the note its front matter
// properties.
ParsedNote parse_note(const VaultFile& file);

}  // namespace tavrin::markdown
