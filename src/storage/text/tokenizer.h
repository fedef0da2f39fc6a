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

#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"
#include "storage/text/unicode.h"

namespace tavrin {

// Calls fn(segment, cjk) for every segment of `text`, in text order.
template <class Fn>
void for_each_text_segment(std::string_view text, Fn&& fn) {
  size_t start = 0;  // of the current segment
  size_t end = 0;    // of the current segment; start == end: none open
  bool cjk = false;
  auto close = [&] {
    if (end > start) fn(text.substr(start, end - start), cjk);
    start = end;
  };
  for (size_t i = 0; i < text.size();) {
    const size_t len = utf8_char_length(text, i);
    if (len == 0) {
      close();
      start = end = ++i;
      continue;
    }
    const char32_t cp = decode_utf8_char(text, i).code_point;
    if (!is_word_char(cp)) {
      close();
      start = end = i + len;
    } else {
      const bool c = is_cjk_char(cp);
      if (end > start && c != cjk) close();
      if (end == start) cjk = c;
      end = i + len;
    }
    i += len;
  }
  close();
}

// Calls fn(token) for every token of one segment; `scratch` is reused to
// build each token. fn returns false to stop early; the result is false then.
template <class Fn>
bool for_each_segment_token(std::string_view segment, bool cjk, std::string& scratch, Fn&& fn) {
  if (!cjk) {
    scratch.clear();
    for (size_t i = 0; i < segment.size();) {
      const Utf8Char c = decode_utf8_char(segment, i);
      push_lowercase_chars(scratch, c.code_point);
      i += c.length;
    }
    return fn(std::string_view(scratch));
  }
  const Utf8Char first = decode_utf8_char(segment, 0);
  if (first.length == segment.size()) {
    scratch.clear();
    push_lowercase_chars(scratch, first.code_point);
    return fn(std::string_view(scratch));
  }
  Utf8Char prev = first;
  for (size_t i = first.length; i < segment.size();) {
    const Utf8Char c = decode_utf8_char(segment, i);
    scratch.clear();
    push_lowercase_chars(scratch, prev.code_point);
    push_lowercase_chars(scratch, c.code_point);
    if (!fn(std::string_view(scratch))) return false;
    prev = c;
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
