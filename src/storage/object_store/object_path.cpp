#include "storage/object_store/object_path.h"

namespace tavrin {

namespace {

bool needs_escape(unsigned char c) {
  if (c < 0x20 || c == 0x7f) return true;
  switch (c) {
    case '/':
    case '%':
    case '\\':
    case '{':
    case '}':
    case '^':
    case '[':
    case ']':
    case '`':
    case '"':
    case '<':
    case '>':
    case '#':
    case '|':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string ObjectPath::escape_segment(std::string_view piece) {
  if (piece == ".") return "%2E";
  if (piece == "..") return "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(piece.size());
  for (unsigned char c : piece) {
    if (needs_escape(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

ObjectPath ObjectPath::from_text(std::string_view text) {
  ObjectPath p;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) {
      if (!p.raw_.empty()) p.raw_.push_back('/');
      p.raw_ += escape_segment(text.substr(i, j - i));
    }
    i = j + 1;
  }
  return p;
}

ObjectPath ObjectPath::from_raw(std::string raw) {
  ObjectPath p;
  p.raw_ = std::move(raw);
  return p;
}

std::vector<std::string_view> ObjectPath::segments() const {
  std::vector<std::string_view> out;
  std::string_view s = raw_;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

ObjectPath ObjectPath::child(std::string_view segment) const {
  if (segment.empty()) return *this;
  ObjectPath p = *this;
  if (!p.raw_.empty()) p.raw_.push_back('/');
  p.raw_ += escape_segment(segment);
  return p;
}

std::string_view ObjectPath::filename() const {
  std::string_view s = raw_;
  size_t k = s.rfind('/');
  return k == std::string_view::npos ? s : s.substr(k + 1);
}

bool ObjectPath::starts_with(const ObjectPath& prefix) const {
  if (prefix.raw_.empty()) return true;
  if (raw_.size() < prefix.raw_.size()) return false;
  if (raw_.compare(0, prefix.raw_.size(), prefix.raw_) != 0) return false;
  return raw_.size() == prefix.raw_.size() || raw_[prefix.raw_.size()] == '/';
}

}  // namespace tavrin
