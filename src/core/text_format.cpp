/*
 * Copies a template piece by piece, swapping in arguments, and turns integers into decimal text to
 * serve as such arguments.
 */
#include "core/text_format.h"

#include <charconv>

namespace tavrin {

std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  size_t extra = 0;
  for (auto a : args) extra += a.size();
  out.reserve(tmpl.size() + extra);
  auto it = args.begin();
  size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
      if (it != args.end()) out.append(*it++);
      i += 2;
    } else {
      out.push_back(tmpl[i++]);
    }
  }
  return out;
}

std::string dec(uint64_t v) {
  char buf[24];
  // The longest results take 20 characters, and to_chars writes no terminator, so r.ptr marks the
  // end.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string dec(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace tavrin
