// The node reads the writer's unique checks fall back on, built from what the
// writer session holds: the staged overlay and the memtable, laid over the
// SST layer that an injected SstNodeReads answers for. With node SSTs in the
// manifest and no SstNodeReads, the reads fail (Precondition
// kNoSstNodeReads) rather than answer from the memtable alone, which would
// call a key held in an SST free.
#pragma once

#include <memory>

#include "core/label_dict.h"
#include "storage/ingest/unique_check.h"
#include "storage/ingest/writer_interfaces.h"
#include "storage/manifest/manifest_view.h"
#include "storage/memtable/memtable.h"

namespace tavrin {

inline constexpr std::string_view kNoSstNodeReads =
    "unique check needs node reads of the SSTs, and no SST node reader is installed";
// answers, ids
inline constexpr std::string_view kSstAnswerCount = "SST node reads answered {} nodes for {} ids";

// Borrows everything it is given for the duration of one check; `staged`
// may be null (no staged batch), `sst` may be null (no SST reader).
class SessionNodeReads final : public UniqueCheckReads {
 public:
  SessionNodeReads(const Memtable& memtable, const Memtable* staged, const LabelDict& labels,
                   const ManifestView& manifest, SstNodeReads* sst)
      : memtable_(memtable), staged_(staged), labels_(labels), manifest_(manifest), sst_(sst) {}

  StorageResult<std::vector<NodeView>> scan_label_with_staged(std::string_view label) override;
  StorageResult<std::vector<std::optional<NodeView>>> batch_lookup_nodes_by_property(
      std::string_view label, std::string_view property,
      std::span<const std::string> values) override;
  // For each id, the node as these reads see it (the newer of the staged
  // and the memtable entry, else the SST row); one answer per id, in order.
  // Errors: an entry's decoding, Invariant kStagedUnknownLabel, the SST
  // reader's, Precondition kNoSstNodeReads when an id has no memtable entry
  // and node SSTs exist without a reader; an SST reader answering with
  // another number of nodes than it was asked for is an Invariant.
  StorageResult<std::vector<NodeViewPtr>> batch_lookup_nodes(std::span<const NodeId> ids);

 private:
  bool manifest_has_node_ssts() const;

  const Memtable& memtable_;
  const Memtable* staged_;
  const LabelDict& labels_;
  const ManifestView& manifest_;
  SstNodeReads* sst_;
};

// The node a memtable entry describes, or nullopt for a tombstone. Label ids
// outside `labels` are an Invariant error.
StorageResult<std::optional<NodeView>> node_view_of_entry(const NodeId& id, const MemEntry& entry,
                                                          const LabelDict& labels);

}  // namespace tavrin
