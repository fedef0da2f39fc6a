/*
 * Carries failures across Arrow in both directions: an exception in flight becomes a status, and a
 * StorageError travels as a status detail until it is taken out again, recognised by its type id.
 */
#include "storage/arrow_fence.h"

#include <parquet/exception.h>

#include <cstring>

namespace tavrin {

namespace {
constexpr char kDetailTypeId[] = "tavrin::StorageErrorDetail";
}  // namespace

arrow::Status status_from_current_exception() {
  try {
    // Rethrows the current exception so the handlers can sort it by type; ParquetStatusException
    // derives from ParquetException and must be caught first.
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const parquet::ParquetStatusException& e) {
    return e.status();
  } catch (const parquet::ParquetException& e) {
    return arrow::Status::IOError(e.what());
  } catch (const std::exception& e) {
    return arrow::Status::UnknownError(e.what());
  } catch (...) {
    return arrow::Status::UnknownError("unknown exception");
  }
}

const char* StorageErrorDetail::type_id() const { return kDetailTypeId; }

arrow::Status status_from_storage_error(const StorageError& error) {
  return arrow::Status(arrow::StatusCode::IOError, error.to_string(),
                       std::make_shared<StorageErrorDetail>(error));
}

std::optional<StorageError> storage_error_from_status(const arrow::Status& status) {
  auto d = status.detail();
  // Other code may attach its own detail; the text match is what makes the cast valid.
  if (!d || std::strcmp(d->type_id(), kDetailTypeId) != 0) return std::nullopt;
  return static_cast<const StorageErrorDetail&>(*d).error();
}

void raise_if_out_of_memory(const arrow::Status& status) {
  if (status.IsOutOfMemory()) throw std::bad_alloc();
}

}  // namespace tavrin
