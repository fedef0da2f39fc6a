// A core-layer file calling up into storage. Built by the ctest case
// wrong_way_call_fails_to_link: linked as core is, the call must not resolve.
#include "storage/storage_error.h"

namespace tavrin {

std::string wrong_way_text() { return StorageError::timeout().to_string(); }

}  // namespace tavrin
