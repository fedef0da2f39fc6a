// The one fence between Arrow / Parquet and our errors. Arrow reports through
// arrow::Status, yet Parquet still throws (ParquetException, and
// ParquetStatusException carrying a Status) on damaged input; nothing thrown
// by either may leave a module that calls them, so every such call goes
// through arrow_call, and every failed Status becomes a StorageError through
// error_from_status.
//
// Allocation failure has one policy: it is not a fault of the data and never
// becomes an error text. A thrown std::bad_alloc passes the fence unchanged
// and an Arrow status of kind OutOfMemory is raised as std::bad_alloc, so
// both reach the caller the same way (the Python binding raises MemoryError).
//
// This header pulls in Arrow's status header; include it only where Arrow is
// called.
#pragma once

#include <arrow/result.h>
#include <arrow/status.h>

#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "storage/storage_error.h"

namespace tavrin {

// A Status made from the exception in flight (call only inside a catch
// block): a ParquetStatusException gives its own status, any other
// ParquetException an IOError with its text, any other std::exception an
// UnknownError with its text. std::bad_alloc is rethrown.
arrow::Status status_from_current_exception();

// Runs `f`, which returns arrow::Status or arrow::Result<T>, and returns what
// it returns; an exception it throws becomes the failed status above.
template <class F>
auto arrow_call(F&& f) -> decltype(std::forward<F>(f)()) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    return status_from_current_exception();
  }
}

// The StorageError carried inside a Status, so that an error of ours raised
// under Arrow (a failed range read beneath a Parquet reader) comes back out
// unchanged.
class StorageErrorDetail final : public arrow::StatusDetail {
 public:
  explicit StorageErrorDetail(StorageError error) : error_(std::move(error)) {}
  const char* type_id() const override;
  std::string ToString() const override { return error_.to_string(); }
  const StorageError& error() const { return error_; }

 private:
  StorageError error_;
};

// An IOError whose detail holds `error`.
arrow::Status status_from_storage_error(const StorageError& error);
// The StorageError inside `status`, when one was put there.
std::optional<StorageError> storage_error_from_status(const arrow::Status& status);

// Throws std::bad_alloc when `status` reports an allocation failure.
void raise_if_out_of_memory(const arrow::Status& status);

// A failed `status` as our error: the StorageError it carries, if any;
// otherwise `otherwise(status)`, the caller's own error with the status text.
// An OutOfMemory status throws std::bad_alloc.
template <class Otherwise>
StorageError error_from_status(const arrow::Status& status, Otherwise&& otherwise) {
  raise_if_out_of_memory(status);
  if (auto carried = storage_error_from_status(status)) return std::move(*carried);
  return std::forward<Otherwise>(otherwise)(status);
}

}  // namespace tavrin
