// A small XML reader for the answers of the S3 and Azure REST APIs (listings,
// upload ids, error codes). It builds a tree of elements with their text;
// attributes, comments and processing instructions are skipped, namespace
// prefixes dropped, the five predefined entities and character references
// decoded, CDATA kept as text. A document type declaration is refused (no
// entity of the document's own is ever expanded), nesting is limited, and
// any malformed input fails with a message and the byte offset.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tavrin {

struct XmlElement {
  std::string name;  // local name, prefix dropped
  std::string text;  // character data directly inside, concatenated
  std::vector<XmlElement> children;

  // The first child of that name, or null.
  const XmlElement* child(std::string_view child_name) const;
  // The text of the first child of that name, or "" when there is none.
  std::string child_text(std::string_view child_name) const;
  // Every child of that name, in document order.
  std::vector<const XmlElement*> children_named(std::string_view child_name) const;
};

inline constexpr size_t kXmlMaxDepth = 64;

// The root element of `text`.
Result<XmlElement, std::string> parse_xml(std::string_view text);

// Appends `text` with &, <, >, " and ' escaped.
void append_xml_escaped(std::string& out, std::string_view text);

}  // namespace tavrin
