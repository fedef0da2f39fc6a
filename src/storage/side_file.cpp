/*
 * Classifies a storage error by its kind, and for object-store errors by the store's own kind,
 * with unlisted kinds answering false.
 */
#include "storage/side_file.h"

namespace tavrin {

bool side_file_declines(const StorageError& e) {
  switch (e.kind()) {
    case StorageErrorKind::Invariant:
    case StorageErrorKind::Corrupted:
      return true;
    case StorageErrorKind::ObjectStore:
      return e.is_store(ObjectStoreErrorKind::NotFound) ||
             e.is_store(ObjectStoreErrorKind::Precondition);
    default:
      return false;
  }
}

}  // namespace tavrin
