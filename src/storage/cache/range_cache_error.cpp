/*
 * Builds range cache errors and turns them into display text, debug text, a corruption verdict and
 * a StorageError. The factories fill only the fields their kind uses and the readers choose fields
 * by kind, so a change to one side needs the other. Wrapped errors form a chain through `source`;
 * is_corruption() and into_storage_error() follow it, so a cause deep inside can decide how the
 * outer error is reported.
 */
#include "storage/cache/range_cache_error.h"

#include "core/text_format.h"
#include "storage/object_store/object_store.h"

namespace tavrin {

namespace {

RangeCacheError with_text(RangeCacheErrorKind kind, std::string text) {
  RangeCacheError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

}  // namespace

RangeCacheError RangeCacheError::configuration(std::string m) {
  return with_text(RangeCacheErrorKind::Configuration, std::move(m));
}
RangeCacheError RangeCacheError::invalid_key(std::string m) {
  return with_text(RangeCacheErrorKind::InvalidKey, std::move(m));
}
RangeCacheError RangeCacheError::value_length_mismatch(std::string path, uint64_t start,
                                                       uint64_t end, uint64_t expected,
                                                       uint64_t actual) {
  RangeCacheError e;
  e.kind = RangeCacheErrorKind::ValueLengthMismatch;
  e.text = std::move(path);
  e.start = start;
  e.end = end;
  e.expected = expected;
  e.actual = actual;
  return e;
}
RangeCacheError RangeCacheError::directory_busy(std::string dir, std::string os_error) {
  RangeCacheError e;
  e.kind = RangeCacheErrorKind::DirectoryBusy;
  e.text = std::move(dir);
  e.os_text = std::move(os_error);
  return e;
}
RangeCacheError RangeCacheError::io(std::string os_error) {
  return with_text(RangeCacheErrorKind::Io, std::move(os_error));
}
// `source` may be null: the error then shows only `message` and does not count as corruption.
RangeCacheError RangeCacheError::hybrid(HybridCacheErrorKind kind, std::string message,
                                        std::shared_ptr<const RangeCacheError> source) {
  RangeCacheError e;
  e.kind = RangeCacheErrorKind::HybridCache;
  e.hybrid_kind = kind;
  e.text = std::move(message);
  e.source = std::move(source);
  return e;
}
RangeCacheError RangeCacheError::response_validation(std::string m) {
  return with_text(RangeCacheErrorKind::ResponseValidation, std::move(m));
}
RangeCacheError RangeCacheError::fetch_store(ObjectStoreError s) {
  RangeCacheError e;
  e.kind = RangeCacheErrorKind::Fetch;
  // The message is copied before `s` is moved away on the next line; the other order would read a
  // moved-from string.
  e.text = s.message;
  e.store_source = std::move(s);
  return e;
}
RangeCacheError RangeCacheError::fetch_nested(RangeCacheError inner) {
  RangeCacheError e;
  e.kind = RangeCacheErrorKind::Fetch;
  // Rendered before `inner` is moved. The text holds the inner error's whole display text, so
  // to_string() need not follow `source` for a Fetch: nesting io("disk full") shows "authoritative
  // range fetch failed: range cache I/O error: disk full".
  e.text = inner.to_string();
  e.source = std::make_shared<const RangeCacheError>(std::move(inner));
  return e;
}
// Sets neither cause, and is_corruption() answers true for such a Fetch, so into_storage_error()
// reports it as Corrupted.
RangeCacheError RangeCacheError::fetch_other(std::string m) {
  return with_text(RangeCacheErrorKind::Fetch, std::move(m));
}

std::string RangeCacheError::to_string() const {
  // The kind's number is the index, so the text table must keep the enum's order and have an entry
  // for every kind.
  std::string_view t = kRangeCacheErrorTexts[static_cast<size_t>(kind)];
  switch (kind) {
    case RangeCacheErrorKind::ValueLengthMismatch:
      // The arguments follow the order of the placeholders: path "a", range 0 to 10, expected 10
      // and actual 7 give "a 0..10: expected 10, found 7".
      return fill(t, {text, dec(start), dec(end), dec(expected), dec(actual)});
    case RangeCacheErrorKind::DirectoryBusy:
      return fill(t, {text, os_text});
    case RangeCacheErrorKind::HybridCache: {
      std::string inner = text;
      // Unlike a nested Fetch, `text` here lacks the cause, so it is added on display, recursively
      // through the chain.
      if (source) inner += ": " + source->to_string();
      return fill(t, {inner});
    }
    default:
      return fill(t, {text});
  }
}

std::string RangeCacheError::debug_string() const {
  std::string name(kRangeCacheErrorKindNames[static_cast<size_t>(kind)]);
  switch (kind) {
    case RangeCacheErrorKind::ValueLengthMismatch:
      return name + " { path: " + debug_quoted(text) + ", start: " + dec(start) +
             ", end: " + dec(end) + ", expected: " + dec(expected) + ", actual: " + dec(actual) +
             " }";
    case RangeCacheErrorKind::DirectoryBusy:
      return name + " { path: " + debug_quoted(text) + ", source: " + debug_quoted(os_text) + " }";
    default:
      // Wraps the full display text rather than the bare `text`, so the kind's prefix appears
      // inside the parentheses.
      return name + "(" + debug_quoted(to_string()) + ")";
  }
}

bool RangeCacheError::is_corruption() const {
  switch (kind) {
    case RangeCacheErrorKind::InvalidKey:
    case RangeCacheErrorKind::ValueLengthMismatch:
    case RangeCacheErrorKind::ResponseValidation:
      return true;
    case RangeCacheErrorKind::Configuration:
    case RangeCacheErrorKind::DirectoryBusy:
    case RangeCacheErrorKind::Io:
      return false;
    case RangeCacheErrorKind::Fetch:
      // A nested error decides for itself, and a store error is never corruption. Only a Fetch
      // with neither cause falls through to true.
      if (source) return source->is_corruption();
      if (store_source) return false;
      return true;
    case RangeCacheErrorKind::HybridCache:
      return source ? source->is_corruption() : false;
  }
  return false;
}

StorageError RangeCacheError::into_storage_error(std::string_view context) const {
  if (is_corruption()) return StorageError::corrupted(std::string(context), to_string());
  // Keeps the display text of the whole error; below, only the kind may change. `context` is used
  // for corruption alone.
  ObjectStoreError e = store_generic("pinned-object-range", to_string());
  // A missing or replaced object keeps its kind: readers fall back on it
  // rather than fail.
  const RangeCacheError* cause = this;
  while (!cause->store_source && cause->source) cause = cause->source.get();
  if (cause->store_source && (cause->store_source->kind == ObjectStoreErrorKind::NotFound ||
                              cause->store_source->kind == ObjectStoreErrorKind::Precondition)) {
    e.kind = cause->store_source->kind;
  }
  return StorageError(std::move(e));
}

}  // namespace tavrin
