// The XML reader on arbitrary bytes: no crash, no unbounded work, and every
// accepted document's texts escape and parse back to themselves.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "storage/object_store/cloud/xml.h"

namespace {

void check_round_trip(const tavrin::XmlElement& e, int depth) {
  if (depth > 8) return;
  std::string doc = "<r>";
  tavrin::append_xml_escaped(doc, e.text);
  doc += "</r>";
  auto back = tavrin::parse_xml(doc);
  if (!back || back->text != e.text) __builtin_trap();
  for (const auto& c : e.children) check_round_trip(c, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto x = tavrin::parse_xml(text);
  if (x) check_round_trip(*x, 0);
  return 0;
}
