// Side files (label, property and tuple indexes, locators) only speed reads
// up: a reader that cannot use one takes the authoritative source instead.
#pragma once

#include "storage/storage_error.h"

namespace tavrin {

// Whether a side-file failure means "this side file cannot answer" (the
// reader then takes the authoritative source): Corrupted, Invariant, and a
// store's not-found or precondition answer. Everything else ends the read.
bool side_file_declines(const StorageError& error);

}  // namespace tavrin
