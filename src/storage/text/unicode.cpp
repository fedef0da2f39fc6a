#include "storage/text/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/utf8.h"

namespace tavrin {

namespace {

struct CodeRange {
  char32_t lo;
  char32_t hi;
};

struct CaseMapping {
  char32_t cp;
  char32_t to[3];  // unused tail entries are 0
};

#include "storage/text/unicode_tables.inc"

template <size_t N>
bool in_ranges(const CodeRange (&ranges)[N], char32_t cp) {
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), cp,
                             [](char32_t c, const CodeRange& r) { return c < r.lo; });
  return it != std::begin(ranges) && cp <= std::prev(it)->hi;
}

template <size_t N>
void push_mapped(const CaseMapping (&table)[N], std::string& out, char32_t cp) {
  auto it = std::lower_bound(std::begin(table), std::end(table), cp,
                             [](const CaseMapping& m, char32_t c) { return m.cp < c; });
  if (it == std::end(table) || it->cp != cp) {
    append_utf8(out, cp);
    return;
  }
  for (char32_t c : it->to) {
    if (c != 0) append_utf8(out, c);
  }
}

}  // namespace

std::string_view unicode_tables_version() { return kUnicodeTablesVersion; }

bool is_word_char(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  if (cp < 0xAA) return false;
  return in_ranges(kWordRanges, cp);
}

bool is_cased_char(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return in_ranges(kCasedRanges, cp);
}

void push_lowercase_chars(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
  } else if (cp < 0xC0) {
    append_utf8(out, cp);  // nothing between U+0080 and U+00BF has a lower-case form
  } else {
    push_mapped(kLowerMappings, out, cp);
  }
}

void push_uppercase_chars(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 32 : cp));
    return;
  }
  push_mapped(kUpperMappings, out, cp);
}

}  // namespace tavrin
