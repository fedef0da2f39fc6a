// Phrase matching over a stream of tokens: one Knuth-Morris-Pratt automaton
// per phrase, so a document is matched in one pass without keeping positions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

struct CompiledPhrase {
  std::vector<std::string> tokens;
  std::vector<uint32_t> failure;  // failure[i]: longest proper border of tokens[0..i]
};

std::vector<CompiledPhrase> compile_phrases(const std::vector<std::vector<std::string>>& phrases);

class TermMatchState {
 public:
  // `phrases` must outlive the state. An empty phrase counts as matched.
  explicit TermMatchState(const std::vector<CompiledPhrase>& phrases);

  void advance(std::string_view token);
  // True when every phrase has matched (and when there are none).
  bool all_matched() const { return unmatched_ == 0; }

 private:
  const std::vector<CompiledPhrase>* phrases_;
  std::vector<uint32_t> matched_len_;
  std::vector<uint8_t> matched_;
  size_t unmatched_ = 0;
};

}  // namespace tavrin
