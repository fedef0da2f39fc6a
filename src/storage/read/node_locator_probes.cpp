#include "storage/read/node_locator_probes.h"

#include <arrow/api.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "core/worker_pool.h"
#include "storage/cancel.h"
#include "storage/sst/nodes/node_locator.h"
#include "storage/sst/nodes/node_sst_schema.h"

namespace tavrin {

namespace {

// Sorts an error into fall back (a declining side-file fault) or failure.
template <class T>
StorageResult<std::optional<T>> or_fall_back(StorageResult<T> r) {
  if (r) return std::optional<T>(std::move(*r));
  if (side_file_declines(r.error())) return std::optional<T>();
  return std::unexpected(r.error());
}

StorageResult<std::optional<std::shared_ptr<PinnedObjectRangeSource>>> open_locator(
    const Snapshot& snap, const SstDescriptor& sst) {
  const NodeLocatorDescriptor& nl = *sst.node_locator;
  auto key = snap.object_key(nl.path);
  if (!key) return std::optional<std::shared_ptr<PinnedObjectRangeSource>>();
  return or_fall_back(snap.sidecar_head(*key, nl.size_bytes));
}

// The side-file figures of one probe, when the snapshot has shared caches.
void count_probe(const Snapshot& snap, const PagedReadStats& stats) {
  const auto& shared = snap.shared_caches();
  if (!shared) return;
  NodeReadStats& s = shared->node_read_stats();
  s.add(NodeReadStats::kLocatorLookups);
  s.add(NodeReadStats::kLocatorPages, stats.pages_read);
  s.add(NodeReadStats::kLocatorValues, stats.entries_decoded);
  s.add(NodeReadStats::kLocatorBytes, stats.bytes_read);
}

// One decoded exact record of a probe.
struct Candidate {
  NodeId id;
  uint64_t lsn = 0;
  std::optional<NodeView> view;
};

// Records per decoding task of a probe: enough work to outweigh the hand-out.
constexpr size_t kDecodeSliceRecords = 64;

// Decodes the exact record `value` of `key` into `out`; false when it does
// not decode (the probe falls back).
bool decode_candidate(const Snapshot& snap, const SstReadTarget& t, const std::string& key,
                      const SharedBytes& value, Candidate& out) {
  auto id = node_record_id(key);
  if (!id) return false;
  auto record = decode_exact_node_record(ByteView(value.data(), value.size()));
  if (!record) return false;
  out.id = *id;
  out.lsn = record->lsn;
  if (!record->payload) return true;
  auto view =
      node_view_from_record(*id, record->lsn, *record->payload, snap.label_dict(), t.sst.scope);
  if (!view) return false;
  // Read as the SST's columns read: a null in a typed column is absent.
  for (const auto& typed : t.def.properties)
    if (auto it = view->properties.find(typed.name);
        it != view->properties.end() && it->second.is_null())
      view->properties.erase(it);
  out.view = std::move(*view);
  return true;
}

}  // namespace

bool exact_records_eligible(const SstDescriptor& sst) {
  if (sst.kind != SstKind::Nodes || !sst.node_locator) return false;
  const std::string& path = sst.node_locator->path;
  constexpr std::string_view kSuffix = ".nloc2";
  return path.size() >= kSuffix.size() &&
         std::string_view(path).substr(path.size() - kSuffix.size()) == kSuffix &&
         sst.node_locator->entry_count == sst.row_count;
}

bool node_locator_eligible(const SstDescriptor& sst) {
  return sst.node_locator && sst.node_locator->entry_count == sst.row_count;
}

StorageResult<ProbeOutcome> probe_exact_node_records(const Snapshot& snap, const SstReadTarget& t,
                                                     std::span<const NodeId> sorted,
                                                     WinnerMap& winners) {
  TRY_ASSIGN(auto source, open_locator(snap, t.sst));
  if (!source) return ProbeOutcome::FallBack;
  TRY(check_query_limits());
  TRY_ASSIGN(auto locator,
             or_fall_back(read_paged_index_header(**source, 0, PagedIndexKind::NodeLocator)));
  if (!locator) return ProbeOutcome::FallBack;
  std::vector<std::string> keys;
  keys.reserve(sorted.size());
  for (const NodeId& id : sorted) keys.emplace_back(id.bytes().begin(), id.bytes().end());
  TRY_ASSIGN(auto found, or_fall_back(PagedIndexReader::lookup(
                             **source, std::move(keys), locator->page_region_end,
                             PagedIndexKind::NodeRecord, std::nullopt)));
  if (!found) return ProbeOutcome::FallBack;
  count_probe(snap, found->stats);
  // Both indexes cover every row, and the manifest says how many rows.
  if (found->stats.entry_count != locator->entry_count) return ProbeOutcome::FallBack;
  if (t.sst.node_locator->entry_count != locator->entry_count) return ProbeOutcome::FallBack;
  // Decode everything before offering anything: a bad record falls back
  // with the winner map untouched.
  std::vector<const std::pair<const std::string, SharedBytes>*> records;
  records.reserve(found->values.size());
  for (const auto& entry : found->values) records.push_back(&entry);
  std::vector<Candidate> candidates(records.size());
  std::atomic<bool> undecodable{false};
  const auto decode_slice = [&](size_t slice) {
    const size_t from = slice * kDecodeSliceRecords;
    const size_t to = std::min(records.size(), from + kDecodeSliceRecords);
    for (size_t i = from; i < to && !undecodable.load(std::memory_order_relaxed); ++i) {
      if (!decode_candidate(snap, t, records[i]->first, records[i]->second, candidates[i])) {
        undecodable.store(true, std::memory_order_relaxed);
        return;
      }
    }
  };
  const size_t slices = (records.size() + kDecodeSliceRecords - 1) / kDecodeSliceRecords;
  // Each record is a zstd frame and a JSON text of its own: a batch of them
  // is decoded on the worker pool.
  if (slices > 1) {
    parallel_for(slices, decode_slice);
  } else if (slices == 1) {
    decode_slice(0);
  }
  if (undecodable.load()) return ProbeOutcome::FallBack;
  for (auto& c : candidates) offer_winner(winners, c.id, c.lsn, std::move(c.view));
  return ProbeOutcome::Resolved;
}

StorageResult<ProbeOutcome> probe_node_locator(const Snapshot& snap, const SstReadTarget& t,
                                               const NodeSstMetadata& metadata,
                                               std::span<const NodeId> sorted,
                                               const std::unordered_set<NodeId>& pending,
                                               WinnerMap& winners) {
  TRY_ASSIGN(auto source, open_locator(snap, t.sst));
  if (!source) return ProbeOutcome::FallBack;
  TRY_ASSIGN(auto found, or_fall_back(node_locator_ordinals(**source, sorted)));
  if (!found) return ProbeOutcome::FallBack;
  count_probe(snap, found->stats);
  if (found->stats.entry_count != t.sst.node_locator->entry_count) return ProbeOutcome::FallBack;
  if (found->ordinals.empty()) return ProbeOutcome::Resolved;
  std::vector<uint64_t> ordinals;
  ordinals.reserve(found->ordinals.size());
  for (const auto& [id, ordinal] : found->ordinals) {
    if (ordinal >= t.sst.row_count) return ProbeOutcome::FallBack;
    ordinals.push_back(ordinal);
  }
  std::sort(ordinals.begin(), ordinals.end());
  ordinals.erase(std::unique(ordinals.begin(), ordinals.end()), ordinals.end());
  if (ordinals.back() >= metadata.num_rows()) return ProbeOutcome::FallBack;
  TRY_ASSIGN(RecordBatchList rows, read_sst_rows_by_ordinal(snap, t, metadata, ordinals));
  // The rows at the located ordinals must be exactly the located ids.
  std::unordered_set<NodeId> seen;
  for (const auto& batch : rows) {
    auto column = batch->GetColumnByName(std::string(kNodeIdColumn));
    if (!column) return ProbeOutcome::FallBack;
    auto ids = node_ids_from_column(*column, 0, column->length());
    if (!ids) return ProbeOutcome::FallBack;
    seen.insert(ids->begin(), ids->end());
  }
  if (seen.size() != found->ordinals.size()) return ProbeOutcome::FallBack;
  for (const auto& [id, ordinal] : found->ordinals)
    if (seen.count(id) == 0) return ProbeOutcome::FallBack;
  TRY(decode_node_batch(rows, t.def.properties, snap.label_dict(), t.sst.scope, pending, winners));
  return ProbeOutcome::Resolved;
}

}  // namespace tavrin
