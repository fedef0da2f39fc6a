// Note parsing on arbitrary front matter and Markdown: no crash, no
// unbounded work, and the parts the parser always produces keep their
// shape (the body a suffix of the text, masking keeping every offset).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "markdown/front_matter.h"
#include "markdown/note_parse.h"
#include "markdown/note_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::markdown;
  std::string text(reinterpret_cast<const char*>(data), size);
  ParsedNote n = parse_note({"dir/Fuzz Note.md", text});
  const auto& props = n.properties;
  auto body = props.find("body");
  if (body == props.end() || !std::string_view(text).ends_with(body->second.as_str()))
    __builtin_trap();
  if (props.at("content_hash").as_str().size() != 64) __builtin_trap();
  if (n.key != "fuzz-note" || n.id != note_id(n.key)) __builtin_trap();
  for (const auto* list : {&n.links, &n.embeds, &n.tags, &n.aliases})
    for (size_t i = 0; i < list->size(); ++i)
      if (std::count(list->begin(), list->end(), (*list)[i]) != 1) __builtin_trap();
  for (const std::string& k : n.links)
    if (k.empty()) __builtin_trap();
  if (mask_code(text).size() != text.size()) __builtin_trap();
  (void)drop_duplicate_keys(text);
  return 0;
}
