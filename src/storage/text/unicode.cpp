/*
 * Classifies code points and appends their lower- or upper-case forms as UTF-8, from sorted range
 * and mapping tables. There are two routes to the same data: the functions in unicode_search
 * binary-search the tables directly, while tavrin::is_word_char and tavrin::push_lowercase_chars
 * go through UnicodeLookup, whose constructor expands the tables into two-stage arrays indexed by
 * the high and low bits of a code point. The cased and upper-case functions use binary search as
 * well.
 */
#include "storage/text/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>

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

// Needs ranges sorted by lo and not overlapping, so that the one candidate is the last range
// starting at or below cp. With {10,20} and {30,40}, cp 25 finds the second range, steps back to
// the first and fails 25 <= 20; cp 5 finds begin, where there is nothing to step back to.
template <size_t N>
bool in_ranges(const CodeRange (&ranges)[N], char32_t cp) {
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), cp,
                             [](char32_t c, const CodeRange& r) { return c < r.lo; });
  return it != std::begin(ranges) && cp <= std::prev(it)->hi;
}

template <size_t N>
void push_mapped(const CaseMapping (&table)[N], std::string& out, char32_t cp) {
  // Needs the table sorted by cp. A code point without an entry maps to itself.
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

namespace unicode_search {

bool is_word_char(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  if (cp < 0xAA) return false;
  return in_ranges(kWordRanges, cp);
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

}  // namespace unicode_search

UnicodeLookup::UnicodeLookup() : word_stage_(kStages), lower_stage_(kStages) {
  // Identical blocks share one entry: most blocks are all-word or no-word,
  // and almost none has a lower-case mapping.
  word_blocks_.push_back({});
  lower_blocks_.push_back({});
  std::vector<uint64_t> all((kMaxCodePoint + 1) / 64);
  for (const CodeRange& r : kWordRanges) {
    // One bit per code point: U+0391 sets bit 17 of word 14, which lies in block 3 (words 12 to
    // 15).
    for (char32_t cp = r.lo; cp <= r.hi; ++cp) all[cp >> 6] |= uint64_t{1} << (cp & 63);
  }
  // Seeding the map with the empty block makes blocks without word characters resolve to index 0
  // instead of adding a second empty entry.
  std::map<std::array<uint64_t, 4>, uint16_t> seen{{word_blocks_[0], 0}};
  for (size_t block = 0; block < kStages; ++block) {
    std::array<uint64_t, 4> bits;
    std::copy_n(all.begin() + static_cast<ptrdiff_t>(block * 4), 4, bits.begin());
    auto [it, added] = seen.emplace(bits, static_cast<uint16_t>(word_blocks_.size()));
    if (added) word_blocks_.push_back(bits);
    word_stage_[block] = it->second;
  }
  for (const CaseMapping& m : kLowerMappings) {
    if (m.cp < 0xC0) continue;  // the ASCII rule and identity below U+00C0
    Lowered l;
    std::string s;
    for (char32_t c : m.to) {
      if (c != 0) append_utf8(s, c);
    }
    l.size = static_cast<uint8_t>(s.size());
    std::copy(s.begin(), s.end(), l.bytes);
    lowered_.push_back(l);
    const size_t block = m.cp >> 8;
    // Stage value 0 means the shared empty block, so the first mapping in a block needs a fresh
    // one; writing into block 0 would show the mapping in every unmapped block.
    if (lower_stage_[block] == 0) {
      lower_stage_[block] = static_cast<uint16_t>(lower_blocks_.size());
      lower_blocks_.push_back({});
    }
    // Taken after the push, so this is the position plus one: the first entry is stored as 1 and 0
    // stays free for "no mapping".
    lower_blocks_[lower_stage_[block]][m.cp & 0xFF] = static_cast<uint16_t>(lowered_.size());
  }
}

bool is_word_char(char32_t cp) { return UnicodeLookup::get().word(cp); }

bool is_cased_char(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return in_ranges(kCasedRanges, cp);
}

void push_lowercase_chars(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
  } else if (const auto* l = UnicodeLookup::get().lower(cp)) {
    out.append(l->view());
  } else {
    append_utf8(out, cp);
  }
}

void push_uppercase_chars(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 32 : cp));
    return;
  }
  // No shortcut for U+0080 to U+00BF here, unlike lower-casing: the micro sign U+00B5 has an
  // upper-case form.
  push_mapped(kUpperMappings, out, cp);
}

}  // namespace tavrin
