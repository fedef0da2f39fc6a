// SnapshotSstNodeReads: the writer session's SST layer (SstNodeReads) read
// through snapshots of the SSTs alone: each call takes a snapshot of the
// given manifest version with an empty memtable and answers with its reads,
// the newest SST write of each node winning.
#pragma once

#include <memory>

#include "storage/ingest/writer_interfaces.h"
#include "storage/read/snapshot.h"

namespace tavrin {

class SnapshotSstNodeReads final : public SstNodeReads {
 public:
  // `shared_caches` may be null.
  SnapshotSstNodeReads(NamespaceHandle ns, std::shared_ptr<SharedCache> shared_caches)
      : ns_(std::move(ns)), shared_caches_(std::move(shared_caches)) {}

  StorageResult<std::vector<NodeView>> scan_label(const ManifestView& base,
                                                  std::string_view label) override;
  // Answers from a scan of the label: for each value the live node (of the
  // smallest id when several) whose `property` is that string.
  StorageResult<std::vector<std::optional<NodeView>>> lookup_by_property(
      const ManifestView& base, std::string_view label, std::string_view property,
      std::span<const std::string> values) override;
  StorageResult<std::vector<NodeViewPtr>> batch_lookup_nodes(const ManifestView& base,
                                                             std::span<const NodeId> ids) override;

 private:
  std::shared_ptr<Snapshot> sst_snapshot(const ManifestView& base) const;

  NamespaceHandle ns_;
  std::shared_ptr<SharedCache> shared_caches_;
};

}  // namespace tavrin
