// The one tokenizer of full-text search. Index builders, query parsing, the
// exact fallback and the executor's bm25() all cut text here, so that the
// terms written into an index and the terms looked up are the same strings.
//
// Words are maximal runs of word characters (unicode.h); a word is cut into
// runs of CJK and of other characters (segments). A non-CJK segment is one
// lower-cased token; a CJK segment of one character is that character, a
// longer one its overlapping bigrams. Bytes that are not well-formed UTF-8
// separate words like punctuation.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"
#include "storage/text/unicode.h"

namespace tavrin {

namespace tokenizer_detail {

// Byte classes: ASCII letters and digits make words, other ASCII bytes
// separate them, and a byte from 0x80 starts (or breaks) a longer character.
enum : uint8_t { kSeparatorByte, kWordByte, kHighByte };
inline constexpr auto kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    t[c] = c >= 0x80 ? kHighByte : word ? kWordByte : kSeparatorByte;
  }
  return t;
}();

inline constexpr auto kAsciiLower = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 128; ++c) t[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return t;
}();

// The well-formed character at s[i] (s[i] >= 0x80, i < n), or length 0: the
// same answer as utf8_char_length and decode_utf8_char in one inline step.
inline Utf8Char decode_checked(const unsigned char* s, size_t n, size_t i) {
  const char32_t b = s[i];
  auto cont = [&](size_t k) { return (s[i + k] & 0xC0) == 0x80; };
  auto bits = [&](size_t k) { return static_cast<char32_t>(s[i + k] & 0x3F); };
  if (b < 0xC2 || b > 0xF4) return {};  // a continuation byte, an overlong or too-high lead
  if (b < 0xE0) {
    if (n - i < 2 || !cont(1)) return {};
    return {((b & 0x1F) << 6) | bits(1), 2};
  }
  if (b < 0xF0) {
    if (n - i < 3 || !cont(1) || !cont(2)) return {};
    const char32_t cp = ((b & 0x0F) << 12) | (bits(1) << 6) | bits(2);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return {cp, 3};
  }
  if (n - i < 4 || !cont(1) || !cont(2) || !cont(3)) return {};
  const char32_t cp = ((b & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
  if (cp < 0x10000 || cp > 0x10FFFF) return {};
  return {cp, 4};
}

// Appends the lower-cased character of `c.length` bytes at `p`: its mapping,
// or, having none, its own bytes.
inline void push_lowered(std::string& out, const UnicodeLookup& lookup, const char* p,
                         const Utf8Char& c) {
  if (c.code_point < 0x80) {
    out.push_back(kAsciiLower[c.code_point]);
  } else if (const auto* l = lookup.lower(c.code_point)) {
    out.append(l->view());
  } else {
    out.append(p, c.length);
  }
}

}  // namespace tokenizer_detail

// Calls fn(segment, cjk) for every segment of `text`, in text order. Runs of
// ASCII bytes are classed by table without decoding.
template <class Fn>
void for_each_text_segment(std::string_view text, Fn&& fn) {
  using namespace tokenizer_detail;
  const UnicodeLookup& lookup = UnicodeLookup::get();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t start = 0;  // of the open segment, which ends at i; start == i: none open
  bool cjk = false;
  size_t i = 0;
  auto close = [&] {
    if (i > start) fn(text.substr(start, i - start), cjk);
    start = i;
  };
  while (i < n) {
    const uint8_t cls = kByteClass[s[i]];
    if (cls == kSeparatorByte) {
      close();
      do ++i;
      while (i < n && kByteClass[s[i]] == kSeparatorByte);
      start = i;
      continue;
    }
    if (cls == kWordByte) {
      if (cjk) close();
      cjk = false;
      do ++i;
      while (i < n && kByteClass[s[i]] == kWordByte);
      continue;
    }
    const auto [cp, len] = tokenizer_detail::decode_checked(s, n, i);
    if (len == 0) {
      close();
      start = ++i;
      continue;
    }
    if (!lookup.word(cp)) {
      close();
      start = i += len;
      continue;
    }
    const bool c = is_cjk_char(cp);
    if (c != cjk) close();
    cjk = c;
    i += len;
  }
  close();
}

// Calls fn(token) for every token of one segment; `scratch` is reused to
// build each token. fn returns false to stop early; the result is false then.
template <class Fn>
bool for_each_segment_token(std::string_view segment, bool cjk, std::string& scratch, Fn&& fn) {
  using tokenizer_detail::kAsciiLower;
  using tokenizer_detail::push_lowered;
  const UnicodeLookup& lookup = UnicodeLookup::get();
  const auto* s = reinterpret_cast<const unsigned char*>(segment.data());
  if (!cjk) {
    // ASCII is lower-cased by table into a buffer of the segment's size; the
    // first other character switches to appending.
    scratch.resize(segment.size());
    size_t i = 0;
    while (i < segment.size() && s[i] < 0x80) {
      scratch[i] = kAsciiLower[s[i]];
      ++i;
    }
    if (i < segment.size()) {
      scratch.resize(i);
      while (i < segment.size()) {
        const Utf8Char c = decode_utf8_char(segment, i);
        push_lowered(scratch, lookup, segment.data() + i, c);
        i += c.length;
      }
    }
    return fn(std::string_view(scratch));
  }
  // A CJK character without a lower-case mapping (all of them in the pinned
  // tables) is its own bytes: a token of two such is a slice of the segment.
  const Utf8Char first = decode_utf8_char(segment, 0);
  if (first.length == segment.size()) {
    if (!lookup.lower(first.code_point)) return fn(segment);
    scratch.clear();
    push_lowered(scratch, lookup, segment.data(), first);
    return fn(std::string_view(scratch));
  }
  Utf8Char prev = first;
  size_t prev_at = 0;
  bool prev_mapped = lookup.lower(first.code_point) != nullptr;
  for (size_t i = first.length; i < segment.size();) {
    const Utf8Char c = decode_utf8_char(segment, i);
    const bool mapped = lookup.lower(c.code_point) != nullptr;
    bool go;
    if (!prev_mapped && !mapped) {
      go = fn(segment.substr(prev_at, prev.length + c.length));
    } else {
      scratch.clear();
      push_lowered(scratch, lookup, segment.data() + prev_at, prev);
      push_lowered(scratch, lookup, segment.data() + i, c);
      go = fn(std::string_view(scratch));
    }
    if (!go) return false;
    prev = c;
    prev_at = i;
    prev_mapped = mapped;
    i += c.length;
  }
  return true;
}

// Appends the tokens of one segment to `out`.
void emit_segment_tokens(std::string_view segment, bool cjk, std::string& scratch,
                         std::vector<std::string>& out);

// The tokens of `text` in order; a token's position is its index.
std::vector<std::string> tokenize_text(std::string_view text);

}  // namespace tavrin
