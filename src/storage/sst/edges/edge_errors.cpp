/*
 * Raises corruption errors under a placeholder location, which a caller that knows the real one
 * swaps in later, keeping the detail.
 */
#include "storage/sst/edges/edge_errors.h"

namespace tavrin {

StorageError edge_corrupted(std::string message) {
  return StorageError::corrupted(std::string(kEdgesLocation), std::move(message));
}

StorageError relabel_corruption(StorageError error, std::string_view label) {
  if (error.kind() != StorageErrorKind::Corrupted) return error;
  return StorageError::corrupted(std::string(label), error.detail());
}

}  // namespace tavrin
