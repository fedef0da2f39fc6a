// The label scan through label indexes: the members of one label, read in
// NodeId order from the label index side files of the listed node SSTs, 512
// at a time, resolved to nodes by the caller's batched lookup, filtered and
// projected, up to a limit. It declines, rather than answers, at the first
// sign that an index is missing, damaged or disagrees with the manifest or
// with the nodes; the caller then scans the SSTs themselves.
//
// The answer is exact only for the list the caller passes: SSTs with
// pairwise disjoint node-id ranges in ascending order, with nothing newer in
// the memtable or the staged overlay.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/label_dict.h"
#include "core/node_id.h"
#include "core/uuid.h"
#include "storage/cache/pinned_range_source.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/node_view.h"
#include "storage/object_store/object_path.h"
#include "storage/object_store/paths.h"
#include "storage/sst/nodes/label_index.h"
#include "storage/sst/predicates.h"
#include "storage/storage_error.h"

namespace tavrin {

// What the scan reads of one node SST's manifest descriptor.
struct LabelScanSst {
  Uuid id;            // the binding id the label index footer must repeat
  std::string scope;  // a label the SST is restricted to, or empty
  uint64_t row_count = 0;
  std::optional<uint64_t> tombstone_count;  // absent without node statistics
  bool has_node_locator = false;
  bool has_property_pages = false;
  struct LabelIndexRef {
    std::string path;  // relative to the namespace prefix, as recorded
    uint64_t size_bytes = 0;
    uint64_t label_count = 0;
    uint64_t posting_count = 0;
    std::vector<LabelCount> per_label_counts;
    bool paged = false;  // the paged format (not the older compact one)
  };
  std::optional<LabelIndexRef> label_index;
};

// The scan's view of a manifest descriptor.
LabelScanSst label_scan_sst(const SstDescriptor& descriptor);

// Services of the snapshot the scan runs for. Calls happen on the scanning
// thread.
class LabelScanHost {
 public:
  virtual ~LabelScanHost() = default;
  virtual const LabelDict& label_dict() const = 0;
  virtual const NamespaceLocation& namespace_location() const = 0;
  // HEAD of a side object (memoised per snapshot) and a range source on it;
  // the HEAD must report `expected_size` and `path`.
  virtual StorageResult<std::shared_ptr<RangeSource>> open_sidecar(const ObjectPath& path,
                                                                   uint64_t expected_size) = 0;
  // One answer per id, in order, owned by the caller; none where no live
  // node has the id.
  virtual StorageResult<std::vector<std::optional<NodeView>>> batch_lookup_nodes(
      std::string_view label, std::span<const NodeId> ids) = 0;
};

// Whether an SST may hold nodes of `label`, from the descriptor alone: a
// scoped SST only its scope; without a label index or per-label counts,
// always; otherwise exactly when the label resolves and has a non-zero count.
bool sst_may_hold_label(const LabelScanSst& sst, const LabelDict& labels, std::string_view label);

struct LabelScanResult {
  bool declined = false;
  std::vector<NodeView> rows;
};

// Scans `label` over `ssts` in order. A failure of a side file's HEAD, open
// or walk that is Invariant, Corrupted, or a store's not-found or
// precondition answer declines; other failures (interruption, other store
// failures, the batched lookup's errors, Invariant kCandidateOverflow) are
// returned. The relative index paths go through object_path_join, so a
// recorded path cannot leave the namespace.
StorageResult<LabelScanResult> label_index_scan(
    LabelScanHost& host, std::string_view label, std::span<const LabelScanSst> ssts,
    std::span<const PropertyPredicate> predicates,
    const std::optional<std::vector<std::string>>& projection, std::optional<uint64_t> limit);

}  // namespace tavrin
