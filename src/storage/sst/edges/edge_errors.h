// Errors of the edge SST format routines. Format faults are StorageError
// Corrupted located at "<edges>" (kEdgesLocation); a reader of one object
// re-locates them at the object's path with relabel_corruption. Arithmetic
// limits and encoder faults are StorageError Invariant. The message texts are
// kept beside the routine that raises them, in namespace edge_text of each
// module header, as fill() templates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/storage_error.h"

namespace tavrin {

inline constexpr std::string_view kEdgesLocation = "<edges>";

// Corrupted at "<edges>" with `message`.
StorageError edge_corrupted(std::string message);

// A Corrupted error gets `label` as its location, its message unchanged; any
// other error is returned unchanged.
StorageError relabel_corruption(StorageError error, std::string_view label);

}  // namespace tavrin
