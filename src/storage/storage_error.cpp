#include "storage/storage_error.h"

#include "core/text_format.h"

namespace tavrin {

StorageError::StorageError(CoreError e) : kind_(StorageErrorKind::Core), core_(std::move(e)) {}
StorageError::StorageError(JsonError e) : kind_(StorageErrorKind::Json), json_(std::move(e)) {}
StorageError::StorageError(ObjectStoreError e)
    : kind_(StorageErrorKind::ObjectStore), store_(std::move(e)) {}

StorageError StorageError::path(std::string text) {
  StorageError e(StorageErrorKind::Path);
  e.text_ = std::move(text);
  return e;
}
StorageError StorageError::io(std::string text, int os_errno) {
  StorageError e(StorageErrorKind::Io);
  e.text_ = std::move(text);
  e.os_errno_ = os_errno;
  return e;
}
StorageError StorageError::manifest_commit_cas(uint64_t expected, uint64_t found) {
  StorageError e(StorageErrorKind::ManifestCommitCas);
  e.n1_ = expected;
  e.n2_ = found;
  return e;
}
StorageError StorageError::pointer_resolve_stale() {
  return StorageError(StorageErrorKind::PointerResolveStale);
}
StorageError StorageError::precondition(std::string message) {
  StorageError e(StorageErrorKind::Precondition);
  e.text_ = std::move(message);
  return e;
}
StorageError StorageError::timeout() { return StorageError(StorageErrorKind::Timeout); }
StorageError StorageError::cancelled() { return StorageError(StorageErrorKind::Cancelled); }
StorageError StorageError::cache_capacity(const char* index_kind, std::string path,
                                          uint64_t required_bytes, uint64_t capacity_bytes) {
  StorageError e(StorageErrorKind::CacheCapacity);
  e.static_text_ = index_kind;
  e.text_ = std::move(path);
  e.n1_ = required_bytes;
  e.n2_ = capacity_bytes;
  return e;
}
StorageError StorageError::query_workspace_exceeded(const char* operation,
                                                    uint64_t required_bytes,
                                                    uint64_t capacity_bytes) {
  StorageError e(StorageErrorKind::QueryWorkspaceExceeded);
  e.static_text_ = operation;
  e.n1_ = required_bytes;
  e.n2_ = capacity_bytes;
  return e;
}
StorageError StorageError::search_result_limit_exceeded(const char* index_kind,
                                                        uint64_t estimated_bytes,
                                                        uint64_t limit_bytes) {
  StorageError e(StorageErrorKind::SearchResultLimitExceeded);
  e.static_text_ = index_kind;
  e.n1_ = estimated_bytes;
  e.n2_ = limit_bytes;
  return e;
}
StorageError StorageError::search_document_limit_exceeded(const char* operation,
                                                          uint64_t document_bytes,
                                                          uint64_t limit_bytes) {
  StorageError e(StorageErrorKind::SearchDocumentLimitExceeded);
  e.static_text_ = operation;
  e.n1_ = document_bytes;
  e.n2_ = limit_bytes;
  return e;
}
StorageError StorageError::manifest_not_found(uint64_t version) {
  StorageError e(StorageErrorKind::ManifestNotFound);
  e.n1_ = version;
  return e;
}
StorageError StorageError::fenced(uint64_t mine, uint64_t current) {
  StorageError e(StorageErrorKind::Fenced);
  e.n1_ = mine;
  e.n2_ = current;
  return e;
}
StorageError StorageError::orphan_manifest_body(uint64_t version) {
  StorageError e(StorageErrorKind::OrphanManifestBody);
  e.n1_ = version;
  return e;
}
StorageError StorageError::corrupted(std::string path, std::string detail) {
  StorageError e(StorageErrorKind::Corrupted);
  e.text_ = std::move(path);
  e.detail_ = std::move(detail);
  return e;
}
StorageError StorageError::invariant(std::string_view message) {
  StorageError e(StorageErrorKind::Invariant);
  e.text_ = std::string(message);
  return e;
}

std::string StorageError::source_text() const {
  switch (kind_) {
    case StorageErrorKind::ObjectStore: return store_ ? store_->message : std::string();
    case StorageErrorKind::Json: return json_ ? json_->to_string() : std::string();
    case StorageErrorKind::Core: return core_ ? core_->to_string() : std::string();
    case StorageErrorKind::Path:
    case StorageErrorKind::Io: return text_;
    default: return std::string();
  }
}

std::string StorageError::to_string() const {
  const std::string_view tmpl = kStorageErrorTexts[static_cast<size_t>(kind_)];
  switch (kind_) {
    case StorageErrorKind::ObjectStore:
    case StorageErrorKind::Path:
    case StorageErrorKind::Json:
    case StorageErrorKind::Io:
    case StorageErrorKind::Core: return fill(tmpl, {source_text()});
    case StorageErrorKind::Precondition:
    case StorageErrorKind::Invariant: return fill(tmpl, {text_});
    case StorageErrorKind::ManifestCommitCas:
    case StorageErrorKind::Fenced: return fill(tmpl, {dec(n1_), dec(n2_)});
    case StorageErrorKind::PointerResolveStale:
    case StorageErrorKind::Timeout:
    case StorageErrorKind::Cancelled: return std::string(tmpl);
    case StorageErrorKind::CacheCapacity:
      return fill(tmpl, {static_text_, text_, dec(n1_), dec(n2_)});
    case StorageErrorKind::QueryWorkspaceExceeded:
    case StorageErrorKind::SearchResultLimitExceeded:
    case StorageErrorKind::SearchDocumentLimitExceeded:
      return fill(tmpl, {static_text_, dec(n1_), dec(n2_)});
    case StorageErrorKind::ManifestNotFound:
    case StorageErrorKind::OrphanManifestBody: return fill(tmpl, {dec(n1_)});
    case StorageErrorKind::Corrupted: return fill(tmpl, {text_, detail_});
  }
  return std::string(tmpl);
}

namespace {
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}
}  // namespace

std::string StorageError::debug_string() const {
  std::string name(kStorageErrorKindNames[static_cast<size_t>(kind_)]);
  switch (kind_) {
    case StorageErrorKind::ObjectStore:
    case StorageErrorKind::Path:
    case StorageErrorKind::Json:
    case StorageErrorKind::Io: return name + "(" + quoted(source_text()) + ")";
    case StorageErrorKind::Core: return name + "(" + (core_ ? core_->debug_string() : "") + ")";
    case StorageErrorKind::Precondition:
    case StorageErrorKind::Invariant: return name + "(" + quoted(text_) + ")";
    case StorageErrorKind::ManifestCommitCas:
      return name + " { expected: " + dec(n1_) + ", found: " + dec(n2_) + " }";
    case StorageErrorKind::Fenced:
      return name + " { mine: " + dec(n1_) + ", current: " + dec(n2_) + " }";
    case StorageErrorKind::ManifestNotFound:
    case StorageErrorKind::OrphanManifestBody: return name + "(" + dec(n1_) + ")";
    case StorageErrorKind::CacheCapacity:
      return name + " { index_kind: " + quoted(static_text_) + ", path: " + quoted(text_) +
             ", required_bytes: " + dec(n1_) + ", capacity_bytes: " + dec(n2_) + " }";
    case StorageErrorKind::QueryWorkspaceExceeded:
      return name + " { operation: " + quoted(static_text_) + ", required_bytes: " + dec(n1_) +
             ", capacity_bytes: " + dec(n2_) + " }";
    case StorageErrorKind::SearchResultLimitExceeded:
      return name + " { index_kind: " + quoted(static_text_) + ", estimated_bytes: " + dec(n1_) +
             ", limit_bytes: " + dec(n2_) + " }";
    case StorageErrorKind::SearchDocumentLimitExceeded:
      return name + " { operation: " + quoted(static_text_) + ", document_bytes: " + dec(n1_) +
             ", limit_bytes: " + dec(n2_) + " }";
    case StorageErrorKind::Corrupted:
      return name + " { path: " + quoted(text_) + ", detail: " + quoted(detail_) + " }";
    default: return name;
  }
}

}  // namespace tavrin
