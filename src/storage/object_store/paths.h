// Object keys of a namespace. Every object lives under the namespace root,
// <prefix>/<namespace> (or <namespace> alone when the prefix is empty):
//
//   <root>/wal/<seq>.wal                   WAL segment
//   <root>/manifest/v<version>.json        manifest body
//   <root>/manifest/pointer/p<n>.json      manifest pointer
//   <root>/manifest/current.json           older copy of the latest pointer
//   <root>/memtable_snapshot.bin           memtable snapshot
//   <root>/sst/level<L>/<name>             SST or side file
//
// <seq>, <version> and <n> are exactly 16 lower-case hex digits; <L> is
// decimal. Texts become object paths by ObjectPath::from_text (split at "/",
// empty pieces dropped, each piece escaped), so no key can leave the root.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/object_store/object_path.h"
#include "storage/storage_error.h"

namespace tavrin {

// Where a namespace lives in its store: the store's key prefix (may be
// empty) and the namespace name (validated when the store URI is parsed).
struct NamespaceLocation {
  std::string prefix;
  std::string ns;
};

inline constexpr std::string_view kWalDir = "wal";
inline constexpr std::string_view kManifestDir = "manifest";
inline constexpr std::string_view kPointerDir = "pointer";
inline constexpr std::string_view kCurrentPointerCopy = "current.json";
inline constexpr std::string_view kMemtableSnapshot = "memtable_snapshot.bin";
inline constexpr std::string_view kSstDir = "sst";

// The root, then "/" and each segment in order, as an object path. A segment
// containing "/" yields several path segments; empty pieces disappear.
ObjectPath namespace_path(const NamespaceLocation& loc);
ObjectPath namespace_path(const NamespaceLocation& loc, std::string_view s1);
ObjectPath namespace_path(const NamespaceLocation& loc, std::string_view s1, std::string_view s2);
ObjectPath namespace_path(const NamespaceLocation& loc, std::string_view s1, std::string_view s2,
                          std::string_view s3);

// <root>/wal/<16 hex digits of seq>.wal
ObjectPath wal_segment_path(const NamespaceLocation& loc, uint64_t seq);
// <root>/manifest/v<16 hex digits>.json
ObjectPath manifest_body_path(const NamespaceLocation& loc, uint64_t version);
// <root>/manifest/pointer/p<16 hex digits>.json
ObjectPath manifest_pointer_path(const NamespaceLocation& loc, uint64_t n);
// <root>/sst/level<level>/<name>
ObjectPath sst_path(const NamespaceLocation& loc, uint32_t level, std::string_view name);
// The namespace-relative text "sst/level<level>/<name>", as manifest
// descriptors record it.
std::string sst_level_key(uint32_t level, std::string_view name);

// Faults of object_path_join, indexed by RelativeKeyFault; the placeholder
// holds the key, quoted and escaped.
enum class RelativeKeyFault : uint8_t { kEmpty = 0, kAbsolute, kEmptySegment, kDotSegment, kNul };
inline constexpr std::string_view kRelativeKeyFaultTexts[] = {
    "relative object key is empty",
    "relative object key {} is absolute",
    "relative object key {} has an empty segment",
    "relative object key {} has a \".\" or \"..\" segment",
    "relative object key {} contains a NUL byte",
};

// <root>/<relative_key>, for keys recorded in manifests and other stored
// data. Refuses, with StorageError Invariant and one of
// kRelativeKeyFaultTexts, a key that is empty, starts with "/", has an empty
// segment ("a//b", a trailing "/"), has a "." or ".." segment or holds a NUL
// byte. Segments are escaped as well.
StorageResult<ObjectPath> object_path_join(const NamespaceLocation& loc,
                                           std::string_view relative_key);

// <root>/<relative_key> without the checks: for keys this program built
// itself (for example by sst_level_key). Escaping still keeps the result
// under the root ("." and ".." become "%2E" and "%2E%2E").
ObjectPath object_path_join_unchecked(const NamespaceLocation& loc, std::string_view relative_key);

}  // namespace tavrin
