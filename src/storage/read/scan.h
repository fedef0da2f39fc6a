// Label scans over a Snapshot (declared there). scan_label picks the
// cheapest exact strategy and falls through when one declines:
//  1. the numeric-range shortcut: when every predicate bounds one numeric
//     property, the candidates of its paged equality indexes
//     (numeric_range.h), when those can answer within their budget;
//  2. the label-index scan (sst/nodes/label_scan.h) when the node SSTs form
//     a pushdown list: no node in memory, pairwise disjoint key ranges;
//  3. the merge scan, which always answers: every node write of the staged
//     batch, the memtable and every node SST folded by id, newest LSN
//     winning, then filtered. Its SSTs are read through their node property
//     pages when a projection asks for a few properties, else whole.
// Predicates reach the SST readers only under a pushdown list, where a
// skipped row cannot hide an older version of its node.
//
// scan_label_limited stops reading once it has `limit` views: under a
// pushdown list it walks the SSTs in key order (label index, then each SST's
// property pages when a projection names the columns, else its row groups,
// pruned by the predicates' statistics); otherwise it cuts the merge scan's
// answer. Its figures go to the shared caches' NodeReadStats.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "storage/read/node_decode.h"
#include "storage/read/row_group_prefetch.h"
#include "storage/read/snapshot.h"

namespace arrow {
class RecordBatch;
}

namespace tavrin {

class NodePropertyReader;

using NameSet = std::set<std::string, std::less<>>;

// Batch read failures of the scans (Invariant; the reader's error): of the
// SST's base columns beside its property pages, in a full and in a limited
// scan, and of its Parquet columns in a limited scan.
inline constexpr std::string_view kProjectedScanRead = "projected Parquet scan read: {}";
inline constexpr std::string_view kProjectedLimitedRead = "projected Parquet limited read: {}";
inline constexpr std::string_view kLimitedRead = "parquet limited read: {}";

// The rows of one batch of a limited scan's Parquet read: the scan tests its
// output and the query's limits after each batch, within a row group too.
inline constexpr int64_t kLimitedBatchRows = 4096;

// Every node write in memory as the scans meet it: the staged batch first,
// then the memtable, each in key order; an upsert as its view (labels
// through the snapshot's dictionary, no fallback label), a tombstone as
// none. A record that does not parse fails with its Json error.
using MemoryNodeSink =
    std::function<void(const NodeId& id, uint64_t lsn, std::optional<NodeView> view)>;
StorageResult<void> visit_memory_nodes(const Snapshot& snap, const MemoryNodeSink& sink);
// The tables visit_memory_nodes walks, in its order: the staged batch (when
// the snapshot holds one), then the memtable. Their node entries run from
// begin() to edges_begin(); borrowed from the snapshot.
std::vector<const Memtable*> memory_node_tables(const Snapshot& snap);

// The names a scan decodes: the projection's and each predicate's property,
// sorted, once each; nullopt without a projection.
std::optional<NameSet> scan_read_columns(std::span<const PropertyPredicate> predicates,
                                         const std::optional<std::vector<std::string>>& projection);

// The numeric-range shortcut: the nodes of an ordered numeric index read
// when every predicate names one property, ascending by id, projected; the
// cap is TAVRIN_NUMERIC_RANGE_MAX_CANDIDATES, read on every call. nullopt
// when the index cannot answer; callers go on with their other strategies.
StorageResult<std::optional<std::vector<NodeView>>> numeric_range_shortcut(
    const Snapshot& snap, std::optional<std::string_view> label,
    std::span<const PropertyPredicate> predicates,
    const std::optional<std::vector<std::string>>& projection);

// One SST read whole from its own columns, decoded one row group at a time
// (so a read holds one decoded row group, not the SST), each batch after the
// query-limit test; `pushed` prunes row groups (only where no skipped row can
// hide an older version), `required_label` skips decoding other labels'
// rows (they reach the sink without a view); a failed batch read is
// Invariant with `texts`.
StorageResult<void> read_sst_whole(const Snapshot& snap, const SstDescriptor& sst,
                                   const LabelDef& def, std::span<const PropertyPredicate> pushed,
                                   const std::optional<NameSet>& read_columns,
                                   std::optional<std::string_view> required_label,
                                   const ScanRowSink& sink,
                                   const NodeSstReadTexts& texts = kRowGroupTexts);

// One SST read through its node property pages: per row its id, LSN and
// view (only `read_columns` decoded), none for a tombstone. nullopt when
// the pages cannot serve the SST (none usable, a page read declining, rows
// that disagree with the manifest's count).
struct PageEntry {
  NodeId id;
  uint64_t lsn = 0;
  std::optional<NodeView> view;
};
// What a walk through the pages read: row groups, rows of the SST's base
// columns (the ordinal reached), and entries the pages gave for them.
struct PageWalk {
  uint64_t row_groups = 0;
  uint64_t rows_read = 0;
  uint64_t ordinal = 0;
  uint64_t entries = 0;
};
// Takes one batch's entries (movable); false stops the walk after the
// current row group.
using PageBatchSink = std::function<StorageResult<bool>(std::vector<PageEntry>&)>;
// Walks the SST's rows in order through its property pages, handing each
// batch's entries to `sink`; nullopt when the pages cannot serve the SST
// (none usable, or a page read declined: entries handed over so far must
// then be dropped by the caller). A batch of the SST that fails to read
// is Invariant `read_failure` (kProjectedScanRead or kProjectedLimitedRead).
// The walk beneath: opens the SST's property pages (nullopt when it has
// none usable) and hands each batch of its base columns, in row order, with
// its first row's ordinal to `batch_fn`, which answers false to stop after
// the current row group, or nullopt when the pages decline the batch (the
// walk then answers nullopt).
using PagedBatchFn = std::function<StorageResult<std::optional<bool>>(
    const std::shared_ptr<const NodePropertyReader>&, const std::shared_ptr<arrow::RecordBatch>&,
    uint64_t ordinal)>;
// The row groups of an SST's base columns, pulled one at a time with its
// property pages' reader: the walk beneath walk_paged_batches, for a caller
// that takes the batches as it goes. At most `groups_ahead` row groups are
// read ahead on the pool.
class PagedRowGroups {
 public:
  // nullopt when the SST has no usable pages; errors as the walk's.
  static StorageResult<std::optional<PagedRowGroups>> open(const Snapshot& snap,
                                                           const SstDescriptor& sst,
                                                           const LabelDef& def,
                                                           std::string_view read_failure,
                                                           size_t groups_ahead);
  PagedRowGroups(PagedRowGroups&&) noexcept;
  PagedRowGroups& operator=(PagedRowGroups&&) noexcept;
  ~PagedRowGroups();

  const std::shared_ptr<const NodePropertyReader>& reader() const { return reader_; }
  // The next row group's batches (the query limits tested first); nullopt
  // after the last. After a failure it must not be asked again.
  StorageResult<std::optional<RecordBatchList>> next();
  // Whether next() would answer without waiting for a read.
  bool ready() { return groups_->ready(); }

 private:
  PagedRowGroups() = default;
  std::shared_ptr<const NodePropertyReader> reader_;
  std::unique_ptr<NodeSstStream> stream_;
  std::unique_ptr<RowGroupPrefetch> groups_;  // reads `stream_`
};

StorageResult<std::optional<PageWalk>> walk_paged_batches(
    const Snapshot& snap, const SstDescriptor& sst, const LabelDef& def,
    std::string_view read_failure, const PagedBatchFn& batch_fn, bool* opened = nullptr,
    size_t groups_ahead = RowGroupPrefetch::default_ahead());
// Whole: each batch's entries at once, row groups read well ahead. Limited
// (a walk that stops at a LIMIT): kLimitedGroupsAhead row groups in flight,
// and the batches handed over in slices of kLimitedFirstSliceRows rows that
// grow fourfold over the walk up to whole batches, so that a limit met early
// decodes little; the sink sees the same entries in the same order either
// way.
enum class PageWalkReach : uint8_t { Whole, Limited };
inline constexpr int64_t kLimitedFirstSliceRows = 64;
inline constexpr size_t kLimitedGroupsAhead = 2;
StorageResult<std::optional<PageWalk>> walk_property_pages(
    const Snapshot& snap, const SstDescriptor& sst, const LabelDef& def,
    const NameSet& read_columns, std::string_view read_failure, const PageBatchSink& sink,
    bool* opened = nullptr, PageWalkReach reach = PageWalkReach::Whole);
StorageResult<std::optional<std::vector<PageEntry>>> read_sst_via_property_pages(
    const Snapshot& snap, const SstDescriptor& sst, const LabelDef& def,
    const NameSet& read_columns);

}  // namespace tavrin
