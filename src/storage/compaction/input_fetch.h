// Compaction input fetch: one input SST read whole, once, and checked
// against its descriptor before any merge decodes it. The body never lives
// in the heap: it is a read-only memory map of a local file, the object's
// own file on the local-file store and otherwise an anonymous spool file in
// the spool directory (TAVRIN_SPOOL_DIR) that the streamed GET fills piece
// by piece. The map is released, and a spool file vanishes, when the last
// holder of the returned bytes lets go.
//
// The path recorded in the descriptor is untrusted and joined with
// object_path_join, so a stored manifest cannot direct the read outside the
// namespace.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/env.h"
#include "core/shared_bytes.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/object_store/namespace_handle.h"
#include "storage/object_store/object_store.h"
#include "storage/storage_error.h"

namespace tavrin {

namespace fetch_msg {
inline constexpr std::string_view kInvertedRange = "compaction GET returned an inverted range";
inline constexpr std::string_view kPartialRange =
    "full compaction GET unexpectedly returned a partial range";
// Corrupted details at the descriptor's path.
inline constexpr std::string_view kSizeMismatch =
    "SST object size {} disagrees with manifest size {}";  // object size, descriptor size
inline constexpr std::string_view kEmptyBody = "SST body is empty";
inline constexpr std::string_view kSpoolLength =
    "compaction SST spool length disagrees with object metadata";
// Io texts.
inline constexpr std::string_view kStat = "compaction input stat: {}";
inline constexpr std::string_view kMmap = "compaction input mmap: {}";
inline constexpr std::string_view kSpool = "compaction input spool: {}";
}  // namespace fetch_msg

// The checks of a whole GET's answer, in order: the returned range (not
// inverted, then covering the whole object), then the object size against
// the descriptor, then a non-empty body.
StorageResult<void> check_compaction_get(const ObjectMeta& meta, const ByteRange& range,
                                         const SstDescriptor& sst);

// One streamed GET of the whole object at the descriptor's path, checked as
// above before any byte is spooled, then mapped. The spool directory is
// read from `env` per call. Errors: the store's (ObjectStore kind), the
// checks', Io for the spool file, fstat and the map, Invariant kSpoolLength
// when the file holds more or fewer bytes than the object has.
StorageResult<SharedBytes> fetch_compaction_input(const NamespaceHandle& ns,
                                                  const SstDescriptor& sst,
                                                  const Env& env = process_env());

}  // namespace tavrin
