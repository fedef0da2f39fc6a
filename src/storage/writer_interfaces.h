// The maintenance interfaces a writer session calls and other subsystems
// fill: writing the memtable out as SSTs (flush) and changing the manifest
// (schema changes, compaction installs). The session owns the protocol
// around them (commit first, publish the next manifest version, replace the
// memtable); the implementations only build objects and manifest changes.
#pragma once

#include <functional>

#include "storage/manifest/manifest.h"
#include "storage/manifest/manifest_view.h"
#include "storage/memtable.h"
#include "storage/storage_error.h"

namespace tavrin {

// A change to the next manifest version: applied to a copy of the adopted
// manifest that already carries the next version, the session's writer id
// and the current time. Must not change version, epoch or writer_id. An
// error aborts the publication before anything is written.
using ManifestUpdate = std::function<StorageResult<void>(Manifest& next)>;

// Writes a memtable out as SST objects. Called with the session's writer
// mutex held and the staged batch already committed. `table` is the
// memtable to write (a published, immutable copy); `base` the adopted
// manifest. On success the returned update records the new SSTs and
// empties the WAL list the flushed memtable covered; the session publishes
// it and only then replaces the memtable by an empty one. On failure
// nothing is published (objects written may remain for an orphan sweep).
class MemtableFlusher {
 public:
  virtual ~MemtableFlusher() = default;
  virtual StorageResult<ManifestUpdate> write_ssts(const Memtable& table,
                                                   const ManifestView& base) = 0;
};

}  // namespace tavrin
