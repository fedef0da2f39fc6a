// Full read-back of a vector v6 DeltaRun source before anything is merged:
// the version table's pages and checksum, every page decoded with every row
// checked against the version table, and every native filter posting.
// Nothing read is kept; memory is one page and its versions.
//
// Errors are Invariant (verify_vector_msg and the reader's own texts) or
// the range source's; the caller reports them at the source's path.
#pragma once

#include <string_view>

#include "storage/search/compaction/source_open.h"

namespace tavrin {

namespace verify_vector_msg {
inline constexpr std::string_view kNoVersion = "vector v6 live payload has no version-table record";
inline constexpr std::string_view kDisagrees =
    "vector v6 live payload disagrees with version table";
}  // namespace verify_vector_msg

// `source` must hold an opened vector v6 footer.
StorageResult<void> verify_vector_v6_source(const DeltaRunSource& source);

}  // namespace tavrin
