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
  // Running text averages over six bytes a token; a guess keeps the list
  // from being moved a dozen times while it grows.
  out.reserve(text.size() / 6);
  std::string scratch;
  for_each_text_segment(text, [&](std::string_view segment, bool cjk) {
    if (!cjk) {
      // An ASCII segment is copied once and lower-cased in place; another
      // is taken back and built by the general step.
      std::string& token = out.emplace_back(segment);
      bool ascii = true;
      for (char& c : token) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80) {
          ascii = false;
          break;
        }
        c = tokenizer_detail::kAsciiLower[b];
      }
      if (ascii) return;
      out.pop_back();
    }
    for_each_segment_token(segment, cjk, scratch, [&](std::string_view token) {
      out.emplace_back(token);
      return true;
    });
  });
  return out;
}

}  // namespace tavrin
