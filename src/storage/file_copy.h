// Copying a byte range from one open file to another, inside the kernel
// where the file systems allow it: shared by the local store's spooled puts
// and the SST builders that join their spool files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace tavrin {

// Copies `length` bytes of file `in` from `in_offset` to file `out`, at
// `out_offset`, or at `out`'s position (which moves on) when nullopt: by
// copy_file_range, else through a buffer where the kernel refuses it (another
// file system, an old kernel). `before_range`, when set, runs before each
// in-kernel call; a nonzero errno it returns fails the copy. Returns 0 or the
// errno; ENODATA when `in` ends early.
int copy_file_bytes(int in, uint64_t in_offset, int out, std::optional<uint64_t> out_offset,
                    uint64_t length, const std::function<int()>& before_range = {});

}  // namespace tavrin
