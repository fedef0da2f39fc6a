// StorageError: the error of the storage layer, nineteen kinds with fixed
// display texts (kStorageErrorTexts, indexed by kind). A CoreError, a JsonError
// or an ObjectStoreError converts implicitly into the matching kind, so TRY
// works across layers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_error.h"
#include "core/json_error.h"
#include "core/result.h"
#include "storage/object_store_error.h"

namespace tavrin {

enum class StorageErrorKind : uint8_t {
  ObjectStore = 0,
  Path = 1,
  Json = 2,
  Io = 3,
  ManifestCommitCas = 4,
  PointerResolveStale = 5,
  Precondition = 6,
  Timeout = 7,
  Cancelled = 8,
  CacheCapacity = 9,
  QueryWorkspaceExceeded = 10,
  SearchResultLimitExceeded = 11,
  SearchDocumentLimitExceeded = 12,
  ManifestNotFound = 13,
  Fenced = 14,
  OrphanManifestBody = 15,
  Corrupted = 16,
  Invariant = 17,
  Core = 18,
};

inline constexpr size_t kStorageErrorKindCount = 19;

// Indexed by StorageErrorKind.
inline constexpr std::string_view kStorageErrorTexts[kStorageErrorKindCount] = {
    "object store error: {}",
    "invalid object store path: {}",
    "json error: {}",
    "io error: {}",
    "manifest commit lost CAS race; expected version {}, found {}",
    "manifest pointer resolution is temporarily stale; retry",
    "precondition failed: {}",
    "read query exceeded its deadline",
    "query cancelled by administrator",
    "{} index at {} requires an estimated {} decoded bytes, but the shared search-index cache "
    "pool has {} bytes; raise TAVRIN_SEARCH_INDEX_CACHE_MAX_BYTES and, if needed, "
    "TAVRIN_CACHE_MAX_BYTES",
    "{} requires {} bytes of query workspace, but TAVRIN_SEARCH_WORKSPACE_MAX_BYTES provides {} "
    "bytes",
    "{} search without a finite k requires an estimated {} result bytes, exceeding "
    "TAVRIN_SEARCH_MAX_RESULT_BYTES={}; provide k, raise the limit, or use a streaming result API",
    "{} document contains {} UTF-8 bytes across its configured string fields, exceeding "
    "TAVRIN_BM25_MAX_DOCUMENT_BYTES={}; raise both this limit and "
    "TAVRIN_SEARCH_WORKSPACE_MAX_BYTES with matching process headroom",
    "manifest version {} not found",
    "writer fenced: local epoch {}, current epoch {}",
    "orphan manifest body blocks claim: a body exists at version {} but the pointer never "
    "advanced to it",
    "corrupted artefact at {}: {}",
    "invariant violation: {}",
    "core error: {}",
};

inline constexpr std::string_view kStorageErrorKindNames[kStorageErrorKindCount] = {
    "ObjectStore",
    "Path",
    "Json",
    "Io",
    "ManifestCommitCas",
    "PointerResolveStale",
    "Precondition",
    "Timeout",
    "Cancelled",
    "CacheCapacity",
    "QueryWorkspaceExceeded",
    "SearchResultLimitExceeded",
    "SearchDocumentLimitExceeded",
    "ManifestNotFound",
    "Fenced",
    "OrphanManifestBody",
    "Corrupted",
    "Invariant",
    "Core",
};

class StorageError {
 public:
  // Wrapped errors keep their own value; these constructors are implicit so
  // that TRY converts them.
  StorageError(CoreError e);         // Core
  StorageError(JsonError e);         // Json
  StorageError(ObjectStoreError e);  // ObjectStore

  static StorageError path(std::string text);
  // `os_errno` is the errno of the failed call (0 when unknown); `text` its
  // description, usually including the file path.
  static StorageError io(std::string text, int os_errno = 0);
  static StorageError manifest_commit_cas(uint64_t expected, uint64_t found);
  static StorageError pointer_resolve_stale();
  static StorageError precondition(std::string message);
  static StorageError timeout();
  static StorageError cancelled();
  // `index_kind` and `operation` are static texts chosen where the error is raised.
  static StorageError cache_capacity(const char* index_kind, std::string path,
                                     uint64_t required_bytes, uint64_t capacity_bytes);
  static StorageError query_workspace_exceeded(const char* operation, uint64_t required_bytes,
                                               uint64_t capacity_bytes);
  static StorageError search_result_limit_exceeded(const char* index_kind, uint64_t estimated_bytes,
                                                   uint64_t limit_bytes);
  static StorageError search_document_limit_exceeded(const char* operation, uint64_t document_bytes,
                                                     uint64_t limit_bytes);
  static StorageError manifest_not_found(uint64_t version);
  static StorageError fenced(uint64_t mine, uint64_t current);
  static StorageError orphan_manifest_body(uint64_t version);
  static StorageError corrupted(std::string path, std::string detail);
  static StorageError invariant(std::string_view message);

  // Copies duplicate the payload; a moved-from error may only be assigned or
  // destroyed.
  StorageError(const StorageError& other);
  StorageError& operator=(const StorageError& other);
  StorageError(StorageError&&) noexcept = default;
  StorageError& operator=(StorageError&&) noexcept = default;
  ~StorageError();

  StorageErrorKind kind() const { return p_->kind; }

  // The display text of the kind table with its placeholders filled.
  std::string to_string() const;
  // Kind name with fields, e.g. Fenced { mine: 3, current: 5 }.
  std::string debug_string() const;
  // Text of the wrapped cause (ObjectStore, Path, Json, Io, Core); empty otherwise.
  std::string source_text() const;

  // Field accessors; each is meaningful only for the kinds named.
  const std::string& message() const { return p_->text; }      // Precondition, Invariant, Path, Io
  const std::string& path_text() const { return p_->text; }    // Corrupted, CacheCapacity
  const std::string& detail() const { return p_->detail; }     // Corrupted
  const char* static_text() const { return p_->static_text; }  // index_kind / operation
  uint64_t first() const {
    return p_->n1;
  }  // expected, mine, version, required, estimated, document
  uint64_t second() const { return p_->n2; }     // found, current, capacity, limit
  int os_errno() const { return p_->os_errno; }  // Io
  const std::optional<CoreError>& core() const { return p_->core; }
  const std::optional<JsonError>& json() const { return p_->json; }
  const std::optional<ObjectStoreError>& object_store() const { return p_->store; }

  // True for an ObjectStore error of the given store kind.
  bool is_store(ObjectStoreErrorKind k) const { return p_->store && p_->store->kind == k; }

 private:
  // Everything lives behind one pointer, so a StorageResult costs little more
  // than its value on the success path.
  struct Payload {
    StorageErrorKind kind;
    std::string text;
    std::string detail;
    const char* static_text = "";
    uint64_t n1 = 0;
    uint64_t n2 = 0;
    int os_errno = 0;
    std::optional<CoreError> core;
    std::optional<JsonError> json;
    std::optional<ObjectStoreError> store;
  };

  explicit StorageError(StorageErrorKind kind);
  // An error of `kind` carrying two numbers and, for the limits, what hit
  // them.
  static StorageError counted(StorageErrorKind kind, uint64_t n1, uint64_t n2 = 0,
                              const char* what = "");

  std::unique_ptr<Payload> p_;
};

template <class T>
using StorageResult = Result<T, StorageError>;

}  // namespace tavrin
