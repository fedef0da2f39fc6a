#include "storage/text/tokenizer.h"

namespace tavrin {

void emit_segment_tokens(std::string_view segment, bool cjk, std::string& scratch,
                         std::vector<std::string>& out) {
  for_each_segment_token(segment, cjk, scratch, [&](std::string_view token) {
    out.emplace_back(token);
    return true;
  });
}

std::vector<std::string> tokenize_text(std::string_view text) {
  std::vector<std::string> out;
  std::string scratch;
  for_each_text_segment(text, [&](std::string_view segment, bool cjk) {
    emit_segment_tokens(segment, cjk, scratch, out);
  });
  return out;
}

}  // namespace tavrin
