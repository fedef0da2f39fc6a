/*
 * Rebuilds in-memory state from a manifest when a session opens. The LSN returned by the snapshot
 * step is the floor for log replay, with 0 meaning that nothing was restored, and replay returns
 * the highest LSN it reached. Snapshot problems are swallowed and lead to a full replay, whereas
 * log problems come back as errors. The steps work on one shared memtable, and count seeding
 * belongs last because it acts only if that memtable stayed empty.
 */
#include "storage/recovery/session_recovery.h"

#include <algorithm>

#include "core/text_format.h"
#include "core/xxh3.h"
#include "storage/object_store/paths.h"
#include "storage/read/node_counts.h"
#include "storage/wal/wal_entry.h"
#include "storage/wal/wal_segment.h"

namespace tavrin {

std::vector<BoundWalSegment> bound_segments(const Manifest& m) {
  std::vector<BoundWalSegment> out;
  out.reserve(m.wal_segments.size());
  // Manifest order is kept because the snapshot match compares the two lists element by element.
  for (const auto& d : m.wal_segments) out.push_back({d.seq, d.path, d.last_lsn, d.xxh3});
  return out;
}

uint64_t restore_bound_snapshot(const NamespaceHandle& ns, const Manifest& m, Memtable& memtable,
                                RecoveryStats& stats) {
  std::vector<BoundWalSegment> bound = bound_segments(m);
  if (auto snap = read_memtable_snapshot(ns.objects(), ns.location, RecordBytes::Copy)) {
    if (memtable_snapshot_matches(*snap, bound)) {
      // Read out before the next line moves the snapshot away.
      uint64_t covered_lsn = snap->snapshot_lsn;
      restore_memtable_snapshot(std::move(*snap), memtable);
      stats.snapshot_used = true;
      return covered_lsn;
    }
  }
  return 0;
}

StorageResult<uint64_t> replay_wal(const NamespaceHandle& ns, const Manifest& m,
                                   uint64_t covered_lsn, Memtable& memtable, RecoveryStats& stats) {
  uint64_t max_seen_lsn = covered_lsn;
  std::vector<const WalSegmentDescriptor*> order;
  for (const auto& d : m.wal_segments) order.push_back(&d);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->seq < b->seq; });
  for (const WalSegmentDescriptor* d : order) {
    // A matching snapshot covers the highest last_lsn of the list, so after a restore each segment
    // is skipped here without being fetched.
    if (d->last_lsn <= covered_lsn) continue;
    TRY_ASSIGN(GetResult got, ns.objects().get(wal_segment_path(ns.location, d->seq)));
    TRY_ASSIGN(std::vector<WalRecord> records, WalSegment::decode(d->seq, got.bytes));
    // An empty segment counts as ending at 0. Only segments above covered_lsn get this far, so it
    // fails the comparison: declared 12, found 0 is reported as corrupted.
    uint64_t found_last = records.empty() ? 0 : records.back().lsn;
    if (found_last != d->last_lsn) {
      return std::unexpected(StorageError::corrupted(
          d->path, fill(kWalLastLsnMismatch, {dec(d->seq), dec(d->last_lsn), dec(found_last)})));
    }
    // A well-formed segment of other writes under the recorded name would
    // otherwise replay as if it were the committed batch.
    if (d->xxh3) {
      const uint64_t found = xxh3_64(got.bytes.span());
      if (found != *d->xxh3) {
        return std::unexpected(StorageError::corrupted(
            d->path, fill(kWalDigestMismatch, {dec(d->seq), dec(*d->xxh3), dec(found)})));
      }
    }
    ++stats.segments_replayed;
    for (const WalRecord& r : records) {
      if (r.lsn <= covered_lsn) continue;
      TRY_ASSIGN(WalEntry entry, WalEntry::decode(r.payload, RecordBytes::Share));
      if (entry.lsn != r.lsn) {
        return std::unexpected(StorageError::corrupted(
            d->path, fill(kWalEntryLsnMismatch, {dec(d->seq), dec(entry.lsn), dec(r.lsn)})));
      }
      // Replay order is seq order; reads let the highest LSN win. A list
      // where the two disagree cannot be replayed faithfully.
      auto replaced = memtable.insert(std::move(entry.key), r.lsn, std::move(entry.value));
      // Checked after the insert, so on this error the memtable already holds the older write and
      // must be discarded. Example: seq 3 wrote a key at LSN 20 and seq 4 writes it at 15; 20 > 15
      // stops the replay.
      if (replaced && replaced->lsn > r.lsn) {
        return std::unexpected(StorageError::corrupted(
            d->path, fill(kWalLsnRegress, {dec(d->seq), dec(r.lsn), dec(replaced->lsn)})));
      }
      max_seen_lsn = std::max(max_seen_lsn, r.lsn);
      ++stats.records_replayed;
    }
  }
  return max_seen_lsn;
}

void seed_node_counts(const ManifestView& manifest, const LabelDict& labels,
                      const Memtable& memtable, EngineState& engine) {
  if (!memtable.empty()) return;
  NodeMetadataSources sources{manifest, labels, memtable};
  if (auto counts = node_counts_from_metadata(sources)) {
    engine.insert_counts_for_version(engine.cache_version(), counts->total,
                                     std::move(counts->labels));
  }
}

}  // namespace tavrin
