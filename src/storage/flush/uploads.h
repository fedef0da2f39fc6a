// Uploads of the objects a flush or a compaction produces. An SstArtefact
// pairs the full object path with an UploadSource, which says where the
// bytes are: in memory (a list of shared chunks, uploaded by upload_bytes)
// or spooled (in-memory leading chunks followed by spool files, uploaded by
// upload_spooled_object, which verifies the stored size). Either way the
// object's bytes are the concatenation of the parts in order; dropping a
// source closes its files.
//
// upload_bytes: below kUploadPartBytes one create-only PUT (the PUT fails
// when the object exists: nothing is ever overwritten); otherwise a
// multipart upload in parts of exactly kUploadPartBytes (the last one
// shorter), at most kUploadPartsInFlight at a time, completed create-only.
// After the first failed part no further part starts, those in flight are
// awaited, and the upload is aborted before the part's error is returned;
// a failed completion is aborted the same way.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "core/shared_bytes.h"
#include "storage/object_store/object_store.h"
#include "storage/object_store/spooled_object.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr uint64_t kUploadPartBytes = 5242880;  // 5 MiB
inline constexpr size_t kUploadPartsInFlight = 8;

struct UploadSource {
  struct Memory {
    std::vector<SharedBytes> chunks;
  };
  std::variant<Memory, SpooledObject> source;

  static UploadSource memory(std::vector<SharedBytes> chunks) {
    return UploadSource{Memory{std::move(chunks)}};
  }
  static UploadSource spooled(SpooledObject object) { return UploadSource{std::move(object)}; }
  // The total byte count.
  uint64_t length() const;
};

struct SstArtefact {
  ObjectPath path;  // full object path
  UploadSource source;
};

// Uploads `chunks` (concatenated) to `path`; see above.
StorageResult<void> upload_bytes(ObjectStore& store, const ObjectPath& path,
                                 std::vector<SharedBytes> chunks);

// Uploads one artefact by its source kind; the artefact is released
// afterwards whatever the outcome.
StorageResult<void> upload_sst_artifact(ObjectStore& store, SstArtefact artefact);

}  // namespace tavrin
