/*
 * Splits a query at its double quotes, alternating between plain text and phrases. Plain text is
 * gathered character by character into a word, which is flushed into sorted sets at a non-word
 * character or at the end of the piece; quoted text goes to the tokenizer whole. So `foo "bar baz"
 * qu*` gives the term foo, the phrase bar baz and the prefix qu.
 */
#include "storage/text/text_query.h"

#include "core/utf8.h"
#include "storage/text/tokenizer.h"

namespace tavrin {

void flush_query_word(std::set<std::string>& terms, std::set<std::string>& prefixes,
                      std::string& word, bool star) {
  if (word.empty()) return;
  std::vector<std::string> tokens;
  std::string scratch;
  // The buffer holds word characters only, so it is one word.
  for_each_text_segment(word, [&](std::string_view segment, bool cjk) {
    emit_segment_tokens(segment, cjk, scratch, tokens);
  });
  word.clear();
  for (size_t i = 0; i < tokens.size(); ++i) {
    // Three CJK characters ABC followed by a star give the bigram AB as a term and BC as the
    // prefix.
    if (star && i + 1 == tokens.size()) {
      prefixes.insert(std::move(tokens[i]));
    } else {
      terms.insert(std::move(tokens[i]));
    }
  }
}

TextQuery parse_text_query(std::string_view query) {
  TextQuery out;
  std::set<std::string> terms, prefixes;
  std::string word;
  bool inside = false;
  size_t piece_start = 0;
  // Runs one step past the last byte so that the final piece is handled too; after an unclosed
  // quote the rest of the query is a phrase.
  for (size_t p = 0; p <= query.size(); ++p) {
    if (p < query.size() && query[p] != '"') continue;
    const std::string_view piece = query.substr(piece_start, p - piece_start);
    if (inside) {
      auto tokens = tokenize_text(piece);
      if (!tokens.empty()) out.phrases.push_back(std::move(tokens));
    } else {
      for (size_t i = 0; i < piece.size();) {
        const size_t len = utf8_char_length(piece, i);
        if (len != 0 && is_word_char(decode_utf8_char(piece, i).code_point)) {
          word.append(piece.substr(i, len));
        } else {
          // A star that follows no word finds the buffer empty and adds nothing.
          flush_query_word(terms, prefixes, word, piece[i] == '*');
        }
        // A malformed byte has length 0; it ends the word and is stepped over alone, which keeps
        // the loop moving.
        i += len == 0 ? 1 : len;
      }
      flush_query_word(terms, prefixes, word, false);
    }
    inside = !inside;
    piece_start = p + 1;
  }
  out.terms.assign(terms.begin(), terms.end());
  out.prefixes.assign(prefixes.begin(), prefixes.end());
  return out;
}

}  // namespace tavrin
