/*
 * Checks, measures, decodes and encodes UTF-8 one character at a time. The checking paths share
 * one table of lead bytes and one test for continuation bytes, so the yes/no check and the fault
 * text agree on what is well-formed. Both whole-text scans jump over ASCII runs first and examine
 * only the sequences between them. Decoding repeats none of these checks and relies on the caller
 * having made them.
 */
#include "core/utf8.h"

#include <cstdint>
#include <cstring>

#include "core/text_format.h"

namespace tavrin {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The sequence a lead byte starts: its length (0 for a byte that starts
// none) and the bounds of its second byte, narrowed where the shortest form,
// the surrogates or the end of Unicode lie.
struct Lead {
  size_t length = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};

Lead lead_of(unsigned char b) {
  Lead l;
  // 0xC0 and 0xC1 are left out because they could only start two-byte forms of values below 0x80.
  if (b >= 0xC2 && b <= 0xDF) {
    l.length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    l.length = 3;
    if (b == 0xE0) l.lo = 0xA0;  // overlong
    if (b == 0xED) l.hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    l.length = 4;
    if (b == 0xF0) l.lo = 0x90;  // overlong
    if (b == 0xF4) l.hi = 0x8F;  // above U+10FFFF
  }
  return l;
}

bool continues(const Lead& l, size_t k, unsigned char b) {
  return k == 1 ? (b >= l.lo && b <= l.hi) : (b >= 0x80 && b <= 0xBF);
}

// Index of the first byte at or after `i` that is not ASCII, or text.size();
// eight bytes at a time.
size_t skip_ascii(std::string_view text, size_t i) {
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    // The mask picks the top bit of all eight bytes, so byte order does not matter. The loop below
    // then finds the exact byte, or finishes a tail shorter than eight.
    if (w & 0x8080808080808080ull) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

}  // namespace

size_t utf8_char_length(std::string_view text, size_t i) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  if (s[i] < 0x80) return 1;
  const Lead l = lead_of(s[i]);
  // With i < text.size() the subtraction cannot wrap, whereas the sum i + l.length is never
  // formed.
  if (l.length == 0 || text.size() - i < l.length) return 0;
  for (size_t k = 1; k < l.length; ++k) {
    if (!continues(l, k, s[i + k])) return 0;
  }
  return l.length;
}

bool is_utf8(std::string_view text) {
  for (size_t i = skip_ascii(text, 0); i < text.size(); i = skip_ascii(text, i)) {
    const size_t n = utf8_char_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<std::string> utf8_fault(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = skip_ascii(text, 0); i < text.size(); i = skip_ascii(text, i)) {
    const Lead l = lead_of(s[i]);
    if (l.length == 0) return fill(kUtf8InvalidSequence, {"1", dec(uint64_t{i})});
    for (size_t k = 1; k < l.length; ++k) {
      // Bytes are judged one by one, so a bad byte wins over a missing one: E2 28 gives "invalid
      // utf-8 sequence of 1 bytes from index 0", while E2 82 at the end of the text is incomplete.
      if (i + k >= text.size()) return fill(kUtf8IncompleteSequence, {dec(uint64_t{i})});
      if (!continues(l, k, s[i + k]))
        return fill(kUtf8InvalidSequence, {dec(uint64_t{k}), dec(uint64_t{i})});
    }
    i += l.length;
  }
  return std::nullopt;
}

std::string_view utf8_char_or_replacement(std::string_view text, size_t i) {
  const size_t n = utf8_char_length(text, i);
  return n == 0 ? kReplacement : text.substr(i, n);
}

Utf8Char decode_utf8_char(std::string_view text, size_t i) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data() + i);
  auto cont = [&](size_t k) { return static_cast<char32_t>(s[k] & 0x3F); };
  if (s[0] < 0x80) return {s[0], 1};
  // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  if (s[0] < 0xE0) return {(static_cast<char32_t>(s[0] & 0x1F) << 6) | cont(1), 2};
  if (s[0] < 0xF0) {
    return {(static_cast<char32_t>(s[0] & 0x0F) << 12) | (cont(1) << 6) | cont(2), 3};
  }
  return {(static_cast<char32_t>(s[0] & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3),
          4};
}

void append_utf8(std::string& out, char32_t cp) {
  // Taking the smallest range that fits yields the shortest form, the only one the checks above
  // accept.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace tavrin
