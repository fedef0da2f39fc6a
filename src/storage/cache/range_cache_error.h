// RangeCacheError: the errors of the range cache and of pinned ranged reads,
// with their display texts (kRangeCacheErrorTexts), the corruption test and
// the conversion into StorageError.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/object_store_error.h"
#include "storage/storage_error.h"

namespace tavrin {

enum class RangeCacheErrorKind : uint8_t {
  Configuration = 0,
  InvalidKey = 1,
  ValueLengthMismatch = 2,
  DirectoryBusy = 3,
  Io = 4,
  HybridCache = 5,
  ResponseValidation = 6,
  Fetch = 7,
};

// Indexed by RangeCacheErrorKind.
inline constexpr std::string_view kRangeCacheErrorTexts[] = {
    "invalid immutable range cache configuration: {}",
    "invalid immutable range key: {}",
    "range cache value length mismatch for {} {}..{}: expected {}, found {}",
    "range cache directory {} is already in use: {}",
    "range cache I/O error: {}",
    "hybrid range cache error: {}",
    "invalid authoritative range response: {}",
    "authoritative range fetch failed: {}",
};
inline constexpr std::string_view kRangeCacheErrorKindNames[] = {
    "Configuration",      "InvalidKey", "ValueLengthMismatch", "DirectoryBusy", "Io", "HybridCache",
    "ResponseValidation", "Fetch",
};

// Kinds of the cache package's own errors (HybridCache).
enum class HybridCacheErrorKind : uint8_t {
  External = 0,       // a fetch failed; the source is that failure
  ChannelClosed = 1,  // a waiter's fetch ended without an outcome
  Disk = 2,           // the disk tier failed
};

struct RangeCacheError {
  RangeCacheErrorKind kind = RangeCacheErrorKind::Configuration;
  // Configuration, InvalidKey, ResponseValidation: the message. Io: the
  // operating-system error text. HybridCache: the package error's message.
  // ValueLengthMismatch, DirectoryBusy: the path.
  std::string text;
  // DirectoryBusy: the text of the lock call's error.
  std::string os_text;
  uint64_t start = 0, end = 0, expected = 0, actual = 0;  // ValueLengthMismatch
  HybridCacheErrorKind hybrid_kind = HybridCacheErrorKind::External;
  // Fetch and HybridCache: the wrapped cause, a store error or a range-cache
  // error (or neither: a generic failure described by `text`).
  std::optional<ObjectStoreError> store_source;
  std::shared_ptr<const RangeCacheError> source;

  static RangeCacheError configuration(std::string message);
  static RangeCacheError invalid_key(std::string message);
  static RangeCacheError value_length_mismatch(std::string path, uint64_t start, uint64_t end,
                                               uint64_t expected, uint64_t actual);
  static RangeCacheError directory_busy(std::string dir, std::string os_error);
  static RangeCacheError io(std::string os_error);
  static RangeCacheError hybrid(HybridCacheErrorKind kind, std::string message,
                                std::shared_ptr<const RangeCacheError> source = nullptr);
  static RangeCacheError response_validation(std::string message);
  static RangeCacheError fetch_store(ObjectStoreError e);
  static RangeCacheError fetch_nested(RangeCacheError e);
  static RangeCacheError fetch_other(std::string message);

  std::string to_string() const;
  // Kind name with its fields, e.g. DirectoryBusy { path: "...", source: "..." }.
  std::string debug_string() const;
  bool is_corruption() const;
  // Corruption: Corrupted(context, display text); otherwise ObjectStore with
  // the generic error of the store "pinned-object-range".
  StorageError into_storage_error(std::string_view context) const;
};

}  // namespace tavrin
