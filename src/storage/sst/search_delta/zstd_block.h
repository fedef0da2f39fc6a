// One zstd-compressed block of a search segment, written to an output file
// and read back from the bytes of its range, checked by CRC-32 of the stored
// bytes and the nonzero XXH3-64 digest of the raw ones. One routine serves
// every segment family; each passes its message prefix and length limits.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "storage/sst/scratch_file.h"
#include "storage/sst/search_delta/segment_binding.h"
#include "storage/storage_error.h"

namespace tavrin {

struct ZstdBlockLimits {
  std::string_view format;  // message prefix: "vector v6", "text v4"
  uint64_t max_raw_len;
  uint64_t max_stored_len;
};

inline constexpr ZstdBlockLimits kVectorV6BlockLimits = {"vector v6", uint64_t{512} << 20,
                                                         uint64_t{512} << 20};

// Appends one block at the end of `out`; `label` names the block kind in
// messages ("vector page"). An empty buffer is refused and nothing written.
StorageResult<SearchBlockRef> write_zstd_block(ScratchFile& out, ByteView raw, int level,
                                               std::string_view label,
                                               const ZstdBlockLimits& limits);

// The raw bytes of the block `ref`, from the `stored` bytes fetched for it.
StorageResult<std::vector<uint8_t>> read_checked_zstd_block(ByteView stored,
                                                            const SearchBlockRef& ref,
                                                            std::string_view label,
                                                            const ZstdBlockLimits& limits);

}  // namespace tavrin
