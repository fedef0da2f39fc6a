/*
 * Builds storage errors and renders them as text. Factories and converting constructors fill one
 * heap payload, whose kind decides which of the shared slots (two texts, a static text, two
 * numbers, a wrapped error) carry meaning. The rendering functions switch on that kind and read
 * the slots back, so a factory and its cases in to_string and debug_string must agree on which
 * slot holds what.
 */
#include "storage/storage_error.h"

#include "core/text_format.h"

namespace tavrin {

// The converting constructors and the factories all end up here. Payload gives kind no default of
// its own, so it is set at once, while the other slots keep their empty or zero defaults.
StorageError::StorageError(StorageErrorKind kind) : p_(std::make_unique<Payload>()) {
  p_->kind = kind;
}
// Delegation allocates the payload first, then the wrapped error moves into its optional. Kind and
// optional are set together, which source_text() relies on to find the cause.
StorageError::StorageError(CoreError e) : StorageError(StorageErrorKind::Core) {
  p_->core = std::move(e);
}
StorageError::StorageError(JsonError e) : StorageError(StorageErrorKind::Json) {
  p_->json = std::move(e);
}
StorageError::StorageError(ObjectStoreError e) : StorageError(StorageErrorKind::ObjectStore) {
  p_->store = std::move(e);
}
// Copies are deep, so two errors never share a payload. Copying a moved-from error yields another
// empty one instead of dereferencing null.
StorageError::StorageError(const StorageError& other)
    : p_(other.p_ ? std::make_unique<Payload>(*other.p_) : nullptr) {}
StorageError& StorageError::operator=(const StorageError& other) {
  // The new payload is built before the old one is released, so if the allocation throws, this
  // error keeps its previous content.
  if (this != &other) p_ = other.p_ ? std::make_unique<Payload>(*other.p_) : nullptr;
  return *this;
}
StorageError::~StorageError() = default;

StorageError StorageError::path(std::string text) {
  StorageError e(StorageErrorKind::Path);
  e.p_->text = std::move(text);
  return e;
}
// The errno is kept only for the os_errno() accessor; neither to_string() nor debug_string()
// prints it.
StorageError StorageError::io(std::string text, int os_errno) {
  StorageError e(StorageErrorKind::Io);
  e.p_->text = std::move(text);
  e.p_->os_errno = os_errno;
  return e;
}
// The order of the numbers matters: the first slot is shown as expected, the second as found.
StorageError StorageError::manifest_commit_cas(uint64_t expected, uint64_t found) {
  return counted(StorageErrorKind::ManifestCommitCas, expected, found);
}
StorageError StorageError::pointer_resolve_stale() {
  return StorageError(StorageErrorKind::PointerResolveStale);
}
StorageError StorageError::precondition(std::string message) {
  StorageError e(StorageErrorKind::Precondition);
  e.p_->text = std::move(message);
  return e;
}
StorageError StorageError::timeout() { return StorageError(StorageErrorKind::Timeout); }
StorageError StorageError::cancelled() { return StorageError(StorageErrorKind::Cancelled); }
// Only the pointer `what` is stored, not its characters, so the text must outlive the error and
// every copy of it. String literals meet this.
StorageError StorageError::counted(StorageErrorKind kind, uint64_t n1, uint64_t n2,
                                   const char* what) {
  StorageError e(kind);
  e.p_->static_text = what;
  e.p_->n1 = n1;
  e.p_->n2 = n2;
  return e;
}
StorageError StorageError::cache_capacity(const char* index_kind, std::string path,
                                          uint64_t required_bytes, uint64_t capacity_bytes) {
  StorageError e =
      counted(StorageErrorKind::CacheCapacity, required_bytes, capacity_bytes, index_kind);
  // counted() has no parameter for an owned string, so the path is added to the text slot
  // afterwards, where path_text() and both renderings look for it.
  e.p_->text = std::move(path);
  return e;
}
StorageError StorageError::query_workspace_exceeded(const char* operation, uint64_t required_bytes,
                                                    uint64_t capacity_bytes) {
  return counted(StorageErrorKind::QueryWorkspaceExceeded, required_bytes, capacity_bytes,
                 operation);
}
StorageError StorageError::search_result_limit_exceeded(const char* index_kind,
                                                        uint64_t estimated_bytes,
                                                        uint64_t limit_bytes) {
  return counted(StorageErrorKind::SearchResultLimitExceeded, estimated_bytes, limit_bytes,
                 index_kind);
}
StorageError StorageError::search_document_limit_exceeded(const char* operation,
                                                          uint64_t document_bytes,
                                                          uint64_t limit_bytes) {
  return counted(StorageErrorKind::SearchDocumentLimitExceeded, document_bytes, limit_bytes,
                 operation);
}
// The second number stays 0 and is not rendered for this kind.
StorageError StorageError::manifest_not_found(uint64_t version) {
  return counted(StorageErrorKind::ManifestNotFound, version);
}
StorageError StorageError::fenced(uint64_t mine, uint64_t current) {
  return counted(StorageErrorKind::Fenced, mine, current);
}
StorageError StorageError::orphan_manifest_body(uint64_t version) {
  return counted(StorageErrorKind::OrphanManifestBody, version);
}
// The path shares the text slot that other kinds use for their message; the detail has a slot of
// its own.
StorageError StorageError::corrupted(std::string path, std::string detail) {
  StorageError e(StorageErrorKind::Corrupted);
  e.p_->text = std::move(path);
  e.p_->detail = std::move(detail);
  return e;
}
StorageError StorageError::invariant(std::string_view message) {
  StorageError e(StorageErrorKind::Invariant);
  // Copied into an owned string, so the caller's buffer may go away once this returns.
  e.p_->text = std::string(message);
  return e;
}

std::string StorageError::source_text() const {
  switch (p_->kind) {
    case StorageErrorKind::ObjectStore:
      // An empty optional gives an empty text here and in the two cases below.
      return p_->store ? p_->store->message : std::string();
    case StorageErrorKind::Json:
      return p_->json ? p_->json->to_string() : std::string();
    case StorageErrorKind::Core:
      return p_->core ? p_->core->to_string() : std::string();
    case StorageErrorKind::Path:
    case StorageErrorKind::Io:
      return p_->text;
    // Kinds without a wrapped cause land here, including Precondition and Invariant, although
    // their text slot is filled.
    default:
      return std::string();
  }
}

// The kind's numeric value picks the template, so the enum and kStorageErrorTexts must stay in the
// same order. Each case passes its arguments in the order of the placeholders: fenced(3, 5) gives
// "writer fenced: local epoch 3, current epoch 5".
std::string StorageError::to_string() const {
  const std::string_view tmpl = kStorageErrorTexts[static_cast<size_t>(p_->kind)];
  switch (p_->kind) {
    case StorageErrorKind::ObjectStore:
    case StorageErrorKind::Path:
    case StorageErrorKind::Json:
    case StorageErrorKind::Io:
    case StorageErrorKind::Core:
      return fill(tmpl, {source_text()});
    case StorageErrorKind::Precondition:
    case StorageErrorKind::Invariant:
      return fill(tmpl, {p_->text});
    case StorageErrorKind::ManifestCommitCas:
    case StorageErrorKind::Fenced:
      return fill(tmpl, {dec(p_->n1), dec(p_->n2)});
    case StorageErrorKind::PointerResolveStale:
    case StorageErrorKind::Timeout:
    case StorageErrorKind::Cancelled:
      return std::string(tmpl);
    case StorageErrorKind::CacheCapacity:
      // The template names the index, then the path, then required and available bytes, so the
      // owned text goes between the static text and the numbers.
      return fill(tmpl, {p_->static_text, p_->text, dec(p_->n1), dec(p_->n2)});
    case StorageErrorKind::QueryWorkspaceExceeded:
    case StorageErrorKind::SearchResultLimitExceeded:
    case StorageErrorKind::SearchDocumentLimitExceeded:
      return fill(tmpl, {p_->static_text, dec(p_->n1), dec(p_->n2)});
    case StorageErrorKind::ManifestNotFound:
    case StorageErrorKind::OrphanManifestBody:
      return fill(tmpl, {dec(p_->n1)});
    case StorageErrorKind::Corrupted:
      return fill(tmpl, {p_->text, p_->detail});
  }
  // Every current kind returns inside the switch. A kind added without a case would end here and
  // show its template with the placeholders unfilled.
  return std::string(tmpl);
}

namespace {
// Puts a backslash before quotes and backslashes only, so a"b becomes "a\"b". Other characters,
// line breaks included, pass through unchanged.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// "Name { field: value, ... }".
std::string record(std::string name,
                   std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  name += " {";
  // The first field follows a single space and later ones a comma and a space, so no separator
  // trails the last field.
  const char* sep = " ";
  for (const auto& [field, value] : fields) {
    name += sep;
    name += field;
    name += ": ";
    name += value;
    sep = ", ";
  }
  return name + " }";
}
}  // namespace

// Names come from kStorageErrorKindNames by numeric kind, so that table must follow the enum order
// too. Kinds with a single value print it in parentheses, those with several print named fields,
// and the rest only their name.
std::string StorageError::debug_string() const {
  std::string name(kStorageErrorKindNames[static_cast<size_t>(p_->kind)]);
  switch (p_->kind) {
    case StorageErrorKind::ObjectStore:
    case StorageErrorKind::Path:
    case StorageErrorKind::Json:
    case StorageErrorKind::Io:
      return name + "(" + quoted(source_text()) + ")";
    case StorageErrorKind::Core:
      // The nested error renders itself and is not quoted, unlike the plain texts above.
      return name + "(" + (p_->core ? p_->core->debug_string() : "") + ")";
    case StorageErrorKind::Precondition:
    case StorageErrorKind::Invariant:
      return name + "(" + quoted(p_->text) + ")";
    case StorageErrorKind::ManifestCommitCas:
      return record(name, {{"expected", dec(p_->n1)}, {"found", dec(p_->n2)}});
    case StorageErrorKind::Fenced:
      return record(name, {{"mine", dec(p_->n1)}, {"current", dec(p_->n2)}});
    case StorageErrorKind::ManifestNotFound:
    case StorageErrorKind::OrphanManifestBody:
      return name + "(" + dec(p_->n1) + ")";
    case StorageErrorKind::CacheCapacity:
      // Field names are spelled out here because the payload slots are generic; they have to match
      // what the factory stored in each slot.
      return record(name, {{"index_kind", quoted(p_->static_text)},
                           {"path", quoted(p_->text)},
                           {"required_bytes", dec(p_->n1)},
                           {"capacity_bytes", dec(p_->n2)}});
    case StorageErrorKind::QueryWorkspaceExceeded:
      return record(name, {{"operation", quoted(p_->static_text)},
                           {"required_bytes", dec(p_->n1)},
                           {"capacity_bytes", dec(p_->n2)}});
    case StorageErrorKind::SearchResultLimitExceeded:
      return record(name, {{"index_kind", quoted(p_->static_text)},
                           {"estimated_bytes", dec(p_->n1)},
                           {"limit_bytes", dec(p_->n2)}});
    case StorageErrorKind::SearchDocumentLimitExceeded:
      return record(name, {{"operation", quoted(p_->static_text)},
                           {"document_bytes", dec(p_->n1)},
                           {"limit_bytes", dec(p_->n2)}});
    case StorageErrorKind::Corrupted:
      return record(name, {{"path", quoted(p_->text)}, {"detail", quoted(p_->detail)}});
    // Reached by PointerResolveStale, Timeout and Cancelled, which carry no fields. A new kind
    // without a case would also print just its name, hiding its data.
    default:
      return name;
  }
}

}  // namespace tavrin
