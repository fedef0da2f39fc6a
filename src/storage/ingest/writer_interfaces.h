// The maintenance interfaces a writer session calls and other subsystems
// fill: writing the memtable out as SSTs (flush) and changing the manifest
// (schema changes, compaction installs). The session owns the protocol
// around them (commit first, publish the next manifest version, replace the
// memtable); the implementations only build objects and manifest changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/manifest/manifest.h"
#include "storage/manifest/manifest_store.h"
#include "storage/manifest/manifest_view.h"
#include "storage/memtable/memtable.h"
#include "storage/node_view.h"
#include "storage/object_store/namespace_handle.h"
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

// The flusher a session uses unless given another: the level-0 SST flush
// of storage/flush (defined there), writing to `ns` as `writer`.
std::unique_ptr<MemtableFlusher> make_default_memtable_flusher(const NamespaceHandle& ns,
                                                               const WriterIdentity& writer);

// Node reads of the SSTs of one manifest version, for the writer's unique
// checks and the commit's label changes until snapshot reads cover the
// SSTs. All answer for the SST layer alone (the newest SST write of each
// node wins, SST tombstones hide nodes); the session lays the memtable and
// the staged batch over them.
class SstNodeReads {
 public:
  virtual ~SstNodeReads() = default;
  // Every live SST node carrying `label`.
  virtual StorageResult<std::vector<NodeView>> scan_label(const ManifestView& base,
                                                          std::string_view label) = 0;
  // For each value, the live SST node of `label` whose string `property`
  // equals it; one answer per value, in order.
  virtual StorageResult<std::vector<std::optional<NodeView>>> lookup_by_property(
      const ManifestView& base, std::string_view label, std::string_view property,
      std::span<const std::string> values) = 0;
  // For each id, the live SST node with that id; one answer per id, in
  // order (null: no live SST node). The views may be shared with caches.
  virtual StorageResult<std::vector<NodeViewPtr>> batch_lookup_nodes(
      const ManifestView& base, std::span<const NodeId> ids) = 0;
};

// What a compaction install published: the manifest version the session
// adopts, and the figures of the pass (named counts the compaction
// subsystem chooses; the session does not read them).
struct CompactionInstallResult {
  ManifestView manifest;
  std::map<std::string, uint64_t> figures;
};

// A compaction prepared outside the writer mutex, installed under it: the
// implementation rebases its outputs onto `base` and publishes the next
// manifest version as `writer` (keeping base's epoch). An abandoned pass is
// a failure whose text begins with "abandoning prepared compaction"; on any
// failure the session keeps its manifest.
class PreparedCompaction {
 public:
  virtual ~PreparedCompaction() = default;
  virtual StorageResult<CompactionInstallResult> install(const NamespaceHandle& ns,
                                                         const WriterIdentity& writer,
                                                         const ManifestView& base) = 0;
};

}  // namespace tavrin
