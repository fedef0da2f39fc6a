#include "storage/search/read/label_documents.h"

#include <arrow/api.h>

#include <algorithm>

#include "storage/cancel.h"
#include "storage/read/node_decode.h"
#include "storage/sst/nodes/label_scan.h"
#include "storage/sst/nodes/node_sst_reader.h"

namespace tavrin {

namespace {

constexpr NodeSstReadTexts kVisitorTexts{
    {node_read_msg::kMetadataReuse, node_read_msg::kBuild, kLabelVisitorRead},
    {node_read_msg::kAsyncOpen, node_read_msg::kAsyncBuild, kLabelVisitorRead}};

// Rows between two tests of the query limits, counted over rows of any
// label: an SST may hold few of the label's nodes among many others.
constexpr uint64_t kCheckEveryRows = 4096;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

bool has_label(const NodeView& v, std::string_view label) {
  return std::find(v.labels.begin(), v.labels.end(), label) != v.labels.end();
}

// One SST's rows as they arrive, counted against its recorded row count,
// the label's live views handed on projected.
struct SstVisit {
  std::string_view label;
  const NameSet& keep;
  const LabelNodeSink& sink;
  uint64_t rows = 0;
  bool stopped = false;

  StorageResult<bool> offer(std::optional<NodeView> view) {
    rows = sat_add(rows, 1);
    if (rows % kCheckEveryRows == 0) TRY(check_query_limits());
    if (!view || !has_label(*view, label)) return true;
    project_properties(*view, keep);
    TRY_ASSIGN(bool go_on, sink(*view));
    stopped = !go_on;
    return go_on;
  }
};

// The SST's own columns by ranges, one row group at a time through the
// range cache: only the footer and the projected columns are fetched.
StorageResult<void> read_ranged(const Snapshot& snap, const SstDescriptor& sst, const LabelDef& def,
                                const NameSet& read_columns, SstVisit& visit) {
  TRY_ASSIGN(ObjectPath key, snap.object_key(sst.path));
  const std::vector<std::string> keep(read_columns.begin(), read_columns.end());
  TRY_ASSIGN(NodeSstStream stream,
             NodeSstStream::open(snap.store(), key, sst.size_bytes, def.properties, {}, keep));
  TRY(check_node_sst_key_range(stream.metadata(), sst.min_key, sst.max_key, key.str()));
  ScanDecodeOptions options;
  options.read_columns = &read_columns;
  options.required_label = visit.label;
  const ScanRowSink sink = [&](const NodeId&, uint64_t, std::optional<NodeView> view) {
    return visit.offer(std::move(view));
  };
  while (!visit.stopped) {
    TRY(check_query_limits());
    TRY_ASSIGN(auto group, stream.next_row_group(kLabelVisitorRead));
    if (!group) break;
    for (const auto& batch : *group) {
      TRY(decode_scan_batch(*batch, def.properties, snap.label_dict(), sst.scope, options, sink));
      if (visit.stopped) break;
    }
  }
  return {};
}

}  // namespace

std::optional<std::vector<SstPosition>> node_ssts_for_label(const Snapshot& snap,
                                                            std::string_view label) {
  auto ssts = snap.disjoint_node_ssts();
  if (!ssts) return std::nullopt;
  std::erase_if(*ssts, [&](SstPosition p) {
    return !sst_may_hold_label(label_scan_sst(snap.manifest().ssts[p]), snap.label_dict(), label);
  });
  return ssts;
}

StorageResult<void> read_label_nodes(const Snapshot& snap, std::string_view label,
                                     std::span<const SstPosition> ssts, const NameSet& read_columns,
                                     const LabelNodeSink& sink) {
  for (SstPosition position : ssts) {
    const SstDescriptor& sst = snap.manifest().ssts[position];
    const LabelDef def = snap.label_def(sst.scope);
    SstVisit visit{label, read_columns, sink};
    bool opened = false;
    TRY_ASSIGN(auto walk, walk_property_pages(
                              snap, sst, def, read_columns, kProjectedScanRead,
                              [&](std::vector<PageEntry>& entries) -> StorageResult<bool> {
                                for (auto& e : entries) {
                                  TRY_ASSIGN(bool go_on, visit.offer(std::move(e.view)));
                                  if (!go_on) return false;
                                }
                                return true;
                              },
                              &opened));
    if (visit.stopped) return {};
    // Pages that validated on open and then decline would have handed over
    // part of the SST already: no other read can take over from there.
    if (!walk && opened) return std::unexpected(StorageError::invariant(kLabelPagesUnreadable));
    if (!walk) {
      if (snap.reads_ranged(sst.size_bytes)) {
        TRY(read_ranged(snap, sst, def, read_columns, visit));
      } else {
        TRY(read_sst_whole(
            snap, sst, def, {}, read_columns, label,
            [&](const NodeId&, uint64_t, std::optional<NodeView> view) {
              return visit.offer(std::move(view));
            },
            kVisitorTexts));
      }
      if (visit.stopped) return {};
    }
    // Every row of the SST must have been seen, or nodes went missing.
    if (visit.rows != sst.row_count)
      return std::unexpected(StorageError::invariant(kLabelRowCountMismatch));
  }
  return {};
}

}  // namespace tavrin
