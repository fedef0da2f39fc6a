// Full-text query strings: words outside double quotes are terms (a word
// directly followed by '*' makes its last token a prefix), text inside quotes
// is a phrase. Tokens are cut by the one tokenizer (tokenizer.h).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

struct TextQuery {
  std::vector<std::string> terms;                 // byte-wise sorted, distinct
  std::vector<std::vector<std::string>> phrases;  // query order, each non-empty
  std::vector<std::string> prefixes;              // byte-wise sorted, distinct

  bool empty() const { return terms.empty() && phrases.empty() && prefixes.empty(); }
  bool operator==(const TextQuery&) const = default;
};

// Never fails: every string is a query, possibly an empty one.
TextQuery parse_text_query(std::string_view query);

// Ends one word cut from text outside quotes: its tokens go to `terms`, except
// that with `star` set the last goes to `prefixes`. Clears `word`.
void flush_query_word(std::set<std::string>& terms, std::set<std::string>& prefixes,
                      std::string& word, bool star);

}  // namespace tavrin
