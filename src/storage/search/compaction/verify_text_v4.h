// Full read-back of a text v4 DeltaRun source before anything is merged:
// the version table's pages and checksum, every document record against
// the version table and the document-table checksum, every posting block
// through the dictionary with the postings-region digest and block count,
// and every native filter posting. Nothing read is kept.
//
// Errors are Invariant (verify_text_msg and the reader's own texts) or the
// range source's; the caller reports them at the source's path.
#pragma once

#include <string_view>

#include "storage/search/compaction/source_open.h"

namespace tavrin {

namespace verify_text_msg {
inline constexpr std::string_view kScrubCount =
    "text v4 source returned wrong document scrub count";
inline constexpr std::string_view kNotSorted = "text v4 document table is not NodeId-sorted";
inline constexpr std::string_view kLengthOverflow = "text v4 live total length overflows";
inline constexpr std::string_view kNoVersion = "text v4 live document has no version-table record";
inline constexpr std::string_view kDisagrees = "text v4 live document disagrees with version table";
inline constexpr std::string_view kTableChecksum = "text v4 document table checksum mismatch";
inline constexpr std::string_view kBaseLength =
    "text v4 base total length disagrees with document table";
inline constexpr std::string_view kTermsUnsorted = "text v4 terms are not globally sorted";
inline constexpr std::string_view kPostingsUnsorted =
    "text v4 postings are not sorted across blocks";
inline constexpr std::string_view kPostingOverflow = "text v4 posting count overflows";
inline constexpr std::string_view kTermCount = "text v4 term posting count is inconsistent";
inline constexpr std::string_view kRegionChecksum =
    "text v4 postings region metadata checksum mismatch";
}  // namespace verify_text_msg

// `source` must hold an opened text v4 segment.
StorageResult<void> verify_text_v4_source(const DeltaRunSource& source);

}  // namespace tavrin
