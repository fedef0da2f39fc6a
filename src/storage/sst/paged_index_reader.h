// Reading side of the paged index format (paged_index.h): one batched point
// lookup that resolves many keys with one ranged read for the header, one per
// tree level and one for all external values. The reader keeps no state and
// caches nothing; it reaches the object only through a RangeSource. Every
// page and every value read whole is verified by its checksum before use; any
// failure fails the whole call (no partial results).
//
// Bounds on stored data: a child page must lie inside the page region and
// below its parent (children always precede their parents in the page
// order), so a descent ends after at most page-count levels whatever the
// pages hold; a violation is Corrupted at "<paged-index>".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared_bytes.h"
#include "storage/cache/pinned_range_source.h"
#include "storage/sst/paged_index.h"
#include "storage/storage_error.h"

namespace tavrin {

// Location text of Corrupted errors raised on paged-index structure.
inline constexpr std::string_view kPagedIndexLocation = "<paged-index>";
inline constexpr std::string_view kPagedChildNotBelowParent =
    "paged-index child page {} does not lie below its parent page {}";

// Statistics every paged-index read returns.
struct PagedReadStats {
  uint64_t entry_count = 0;      // the header's entry count
  uint64_t pages_read = 0;       // pages fetched
  uint64_t entries_decoded = 0;  // leaf entries decoded
  uint64_t bytes_read = 0;       // bytes fetched, the 64 header bytes first
  uint64_t value_bytes = 0;      // declared lengths of external values met (saturating)
  bool truncated = false;        // a value was read shorter than declared

  bool operator==(const PagedReadStats&) const = default;
};

struct PagedLookupResult {
  // Each requested key the index holds, once, in ascending byte order.
  std::map<std::string, SharedBytes> values;
  PagedReadStats stats;
};

class PagedIndexReader {
 public:
  // Looks `keys` up (any order, duplicates allowed) in the index at
  // `base_offset` of `source`'s object, expecting `kind`. `max_value_bytes`
  // caps each external value read (a cut value is not checksum-verified and
  // sets stats.truncated). The query interruption check runs before the
  // header, before each level and before the value batch. Errors: header
  // faults and the V1 refusal (paged_msg), page and value faults, the
  // source's errors unchanged, Cancelled / Timeout, Corrupted on a child
  // outside the page region or not below its parent. `source` is borrowed.
  static StorageResult<PagedLookupResult> lookup(RangeSource& source, std::vector<std::string> keys,
                                                 uint64_t base_offset, PagedIndexKind kind,
                                                 std::optional<uint64_t> max_value_bytes);
};

// Reads and decodes the header at `base_offset` (kHeaderOffsetOverflow when
// the 64 bytes cannot be addressed), refusing V1.
StorageResult<PagedIndexHeader> read_paged_index_header(RangeSource& source, uint64_t base_offset,
                                                        PagedIndexKind kind);

}  // namespace tavrin
