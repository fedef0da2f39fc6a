/*
 * Builds the object paths of a namespace by joining text under its root and handing the result to
 * ObjectPath::from_text. The fixed layouts go through namespace_path, while keys read from stored
 * data go through object_path_join, which validates them before sharing the unchecked join.
 * Nothing here touches a store or keeps state.
 */
#include "storage/object_store/paths.h"

#include "core/hex.h"
#include "core/text_format.h"

namespace tavrin {

namespace {

std::string root_text(const NamespaceLocation& loc) {
  std::string text = loc.prefix;
  if (!text.empty()) text.push_back('/');
  text += loc.ns;
  return text;
}

// The segments are only views, often of temporaries made by the caller, so they are copied into
// text before the call returns.
ObjectPath join(const NamespaceLocation& loc, std::initializer_list<std::string_view> segments) {
  std::string text = root_text(loc);
  for (std::string_view s : segments) {
    text.push_back('/');
    text += s;
  }
  return ObjectPath::from_text(text);
}

// The key between double quotes, with quotes, backslashes and bytes outside
// printable ASCII escaped, so an error text shows exactly what was stored.
std::string quoted(std::string_view key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The unsigned type matters: a negative char would give a negative index into kHex. Byte 0xe9
  // splits into 14 and 9 and is written as \xe9.
  for (unsigned char c : key) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// The enum value indexes the text table directly, so the two must stay in the same order.
StorageError key_fault(RelativeKeyFault f, std::string_view key) {
  return StorageError::invariant(
      fill(kRelativeKeyFaultTexts[static_cast<size_t>(f)], {quoted(key)}));
}

}  // namespace

ObjectPath namespace_path(const NamespaceLocation& loc) { return join(loc, {}); }
ObjectPath namespace_path(const NamespaceLocation& loc, std::string_view s1) {
  return join(loc, {s1});
}
ObjectPath namespace_path(const NamespaceLocation& loc, std::string_view s1, std::string_view s2) {
  return join(loc, {s1, s2});
}
ObjectPath namespace_path(const NamespaceLocation& loc, std::string_view s1, std::string_view s2,
                          std::string_view s3) {
  return join(loc, {s1, s2, s3});
}

// Fixed-width hex makes names sort in numeric order: 10 ends in 0a and 16 in 10, so segment 10
// sorts first.
ObjectPath wal_segment_path(const NamespaceLocation& loc, uint64_t seq) {
  return namespace_path(loc, kWalDir, fill("{}.wal", {hex_u64(seq)}));
}

ObjectPath manifest_body_path(const NamespaceLocation& loc, uint64_t version) {
  return namespace_path(loc, kManifestDir, fill("v{}.json", {hex_u64(version)}));
}

ObjectPath manifest_pointer_path(const NamespaceLocation& loc, uint64_t n) {
  return namespace_path(loc, kManifestDir, kPointerDir, fill("p{}.json", {hex_u64(n)}));
}

ObjectPath sst_path(const NamespaceLocation& loc, uint32_t level, std::string_view name) {
  return namespace_path(loc, kSstDir, fill("level{}", {dec(level)}), name);
}

// Must spell the same layout as sst_path, so that joining this key to the root names the same
// object. Level 2 and a.sst give sst/level2/a.sst.
std::string sst_level_key(uint32_t level, std::string_view name) {
  return fill("sst/level{}/{}", {dec(level), name});
}

StorageResult<ObjectPath> object_path_join(const NamespaceLocation& loc,
                                           std::string_view relative_key) {
  if (relative_key.empty()) return std::unexpected(key_fault(RelativeKeyFault::kEmpty, ""));
  if (relative_key.find('\0') != std::string_view::npos) {
    return std::unexpected(key_fault(RelativeKeyFault::kNul, relative_key));
  }
  // Tested before the loop, which would otherwise report a leading slash as an empty segment.
  if (relative_key.front() == '/') {
    return std::unexpected(key_fault(RelativeKeyFault::kAbsolute, relative_key));
  }
  size_t start = 0;
  // The bound includes size() so that a trailing slash is caught: for "a/" the second pass starts
  // at 2, finds an empty segment and refuses the key.
  while (start <= relative_key.size()) {
    size_t end = relative_key.find('/', start);
    if (end == std::string_view::npos) end = relative_key.size();
    std::string_view segment = relative_key.substr(start, end - start);
    if (segment.empty()) {
      return std::unexpected(key_fault(RelativeKeyFault::kEmptySegment, relative_key));
    }
    // Only whole segments match, so names such as "..." or ".tmp" pass.
    if (segment == "." || segment == "..") {
      return std::unexpected(key_fault(RelativeKeyFault::kDotSegment, relative_key));
    }
    start = end + 1;
  }
  return object_path_join_unchecked(loc, relative_key);
}

ObjectPath object_path_join_unchecked(const NamespaceLocation& loc, std::string_view relative_key) {
  return ObjectPath::from_text(fill("{}/{}", {root_text(loc), relative_key}));
}

}  // namespace tavrin
