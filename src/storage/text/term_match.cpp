/*
 * Compiles phrases into failure tables, then moves every open phrase forward one token at a time,
 * keeping only a matched length for each.
 */
#include "storage/text/term_match.h"

namespace tavrin {

std::vector<CompiledPhrase> compile_phrases(const std::vector<std::vector<std::string>>& phrases) {
  std::vector<CompiledPhrase> out;
  out.reserve(phrases.size());
  for (const auto& tokens : phrases) {
    CompiledPhrase p{tokens, std::vector<uint32_t>(tokens.size(), 0)};
    uint32_t k = 0;
    // For the tokens a b a b c the table becomes 0 0 1 2 0.
    for (size_t i = 1; i < tokens.size(); ++i) {
      while (k > 0 && tokens[i] != tokens[k]) k = p.failure[k - 1];
      if (tokens[i] == tokens[k]) ++k;
      p.failure[i] = k;
    }
    out.push_back(std::move(p));
  }
  return out;
}

TermMatchState::TermMatchState(const std::vector<CompiledPhrase>& phrases)
    : phrases_(&phrases), matched_len_(phrases.size(), 0), matched_(phrases.size(), 0) {
  for (size_t i = 0; i < phrases.size(); ++i) {
    // Counted as matched from the start, so advance() never reads the first token of an empty
    // phrase.
    if (phrases[i].tokens.empty()) {
      matched_[i] = 1;
    } else {
      ++unmatched_;
    }
  }
}

void TermMatchState::advance(std::string_view token) {
  if (unmatched_ == 0) return;
  for (size_t i = 0; i < phrases_->size(); ++i) {
    // A finished phrase has a matched length equal to its size, so going on would read past its
    // last token.
    if (matched_[i]) continue;
    const CompiledPhrase& p = (*phrases_)[i];
    // A mismatch falls back to a shorter border instead of restarting: for the phrase a a b in the
    // stream a a a b, the third a drops k from 2 to 1 and raises it to 2 again, and b completes
    // the match.
    uint32_t k = matched_len_[i];
    while (k > 0 && p.tokens[k] != token) k = p.failure[k - 1];
    if (p.tokens[k] == token) ++k;
    if (k == p.tokens.size()) {
      matched_[i] = 1;
      --unmatched_;
    }
    matched_len_[i] = k;
  }
}

}  // namespace tavrin
