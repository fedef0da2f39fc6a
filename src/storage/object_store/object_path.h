// ObjectPath: the key of an object in a store, a sequence of non-empty
// segments joined by "/". Building one from text splits at "/", drops empty
// pieces and escapes each piece, so a path can never climb out of its prefix
// or carry characters a back end would misread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

class ObjectPath {
 public:
  ObjectPath() = default;

  // Splits `text` at "/", drops empty pieces and escapes each piece: bytes a
  // segment may not hold become %XX (upper-case hex); a piece "." becomes
  // "%2E" and ".." becomes "%2E%2E".
  static ObjectPath from_text(std::string_view text);

  // Takes an already-escaped key (as listed by a store) without change.
  // Precondition: `raw` came from an ObjectPath's str().
  static ObjectPath from_raw(std::string raw);

  // Escapes one segment by the rules of from_text (no splitting).
  static std::string escape_segment(std::string_view piece);

  // The joined key, e.g. "tenants/acme/wal/00000000000000ff.wal".
  const std::string& str() const { return raw_; }
  bool empty() const { return raw_.empty(); }
  std::vector<std::string_view> segments() const;

  // Appends one segment (escaped); "" is ignored.
  ObjectPath child(std::string_view segment) const;
  // The last segment, or "" for the empty path.
  std::string_view filename() const;
  // True when this path equals `prefix` or lies below it.
  bool starts_with(const ObjectPath& prefix) const;

  bool operator==(const ObjectPath&) const = default;
  auto operator<=>(const ObjectPath&) const = default;

 private:
  std::string raw_;
};

}  // namespace tavrin
