/*
 * Builds and takes apart object keys held as one escaped string with "/" between segments. Text
 * enters through from_text or child, which escape each piece by a lookup table, while from_raw
 * takes a finished key as it is. The queries work directly on the stored string, so the segments
 * they return are still in escaped form.
 */
#include "storage/object_store/object_path.h"

#include <array>

namespace tavrin {

namespace {

// '%' is in the set so that an escape cannot be confused with literal text: "%2E" given as input
// becomes "%252E". Bytes from 0x80 up are left alone, so UTF-8 text passes through unchanged.
constexpr bool escaped_char(unsigned char c) {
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

constexpr std::array<bool, 256> kEscaped = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = escaped_char(static_cast<unsigned char>(c));
  return t;
}();

bool needs_escape(unsigned char c) { return kEscaped[c]; }

}  // namespace

namespace {

// Appends the escaped form of one segment; runs that need no escape are
// copied whole.
void append_escaped(std::string& out, std::string_view piece) {
  // Only a piece that is exactly "." or ".." is treated this way; "a..b" keeps its dots.
  if (piece == ".") {
    out += "%2E";
    return;
  }
  if (piece == "..") {
    out += "%2E%2E";
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Start of the bytes not yet copied. For "a#b", the '#' (0x23) at index 1 flushes "a", appends
  // "%23" and moves run to 2; the append after the loop adds "b".
  size_t run = 0;
  for (size_t i = 0; i < piece.size(); ++i) {
    const auto c = static_cast<unsigned char>(piece[i]);
    if (!needs_escape(c)) continue;
    out.append(piece.data() + run, i - run);
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
    run = i + 1;
  }
  out.append(piece.data() + run, piece.size() - run);
}

}  // namespace

std::string ObjectPath::escape_segment(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  append_escaped(out, piece);
  return out;
}

// For "a//b/" the pieces are "a", "", "b" and "", and the result is "a/b". Text that is empty or
// only slashes gives the empty path. An already escaped key must not come through here, since its
// '%' would be escaped again.
ObjectPath ObjectPath::from_text(std::string_view text) {
  ObjectPath p;
  p.raw_.reserve(text.size());
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) {
      if (!p.raw_.empty()) p.raw_.push_back('/');
      append_escaped(p.raw_, text.substr(i, j - i));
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

// The views point into raw_, so they are valid only while this path lives and is unchanged.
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
  // A '/' inside the segment becomes "%2F", so the path grows by exactly one level.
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
  // The match must end on a segment boundary: "a/bc" does not start with "a/b", because the
  // character at index 3 is 'c'. Equal lengths are accepted first, so the index is in range when
  // it is read.
  return raw_.size() == prefix.raw_.size() || raw_[prefix.raw_.size()] == '/';
}

}  // namespace tavrin
