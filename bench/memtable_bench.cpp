// The write road in memory: staging node upserts (record JSON, WalEntry
// encoding, staged batch with overlay), applying committed batches to the
// memtable, lookups, read-view publication, and the memtable snapshot codec.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench_support.h"
#include "storage/ingest/staging.h"
#include "storage/memtable/memtable.h"
#include "storage/recovery/memtable_snapshot.h"

namespace tavrin {
namespace {

constexpr size_t kMillion = 1'000'000;

using bench::five_properties;
using bench::random_ids;

// One upsert as the session stages it: LSN, NodeWriteRecord JSON over a copy
// of the caller's properties, WalEntry encoding (the record inside the
// entry's buffer), staged batch.
// The caller's property maps are built before timing.
void BM_StageNodeUpserts(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<NodeId> ids = random_ids(n, 1);
  std::vector<ValueMap> props;
  props.reserve(n);
  for (size_t i = 0; i < n; ++i) props.push_back(five_properties(i));
  for (auto _ : state) {
    LsnCounter lsns;
    StagedBatch batch;
    for (size_t i = 0; i < n; ++i) {
      uint64_t lsn = lsns.take();
      NodeWriteRecord rec{props[i], 3, {0}};
      auto staged = batch.stage(encode_upsert(MemKey::node(ids[i]), rec, lsn));
      if (!staged) state.SkipWithError("stage failed");
    }
    benchmark::DoNotOptimize(batch);
    state.PauseTiming();
    batch.clear();  // not part of staging
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_StageNodeUpserts)->Arg(kMillion)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same with the pieces apart: JSON only, then JSON + WalEntry encoding.
void BM_NodeRecordJsonOnly(benchmark::State& state) {
  ValueMap p = five_properties(12345);
  for (auto _ : state) {
    NodeWriteRecord rec{p, 3, {0}};
    benchmark::DoNotOptimize(rec.to_json());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_NodeRecordJsonOnly);

void BM_WalEntryEncode(benchmark::State& state) {
  WalEntry e = node_upsert_entry(NodeId::from_halves(1, 2),
                                 NodeWriteRecord{five_properties(7), 3, {0}}.to_json(), 9);
  for (auto _ : state) benchmark::DoNotOptimize(e.encode());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_WalEntryEncode);

struct Staged {
  std::vector<NodeId> ids;
  std::vector<std::shared_ptr<const std::string>> records;
};

const Staged& staged_records() {
  static const Staged s = [] {
    Staged out;
    out.ids = random_ids(kMillion, 2);
    out.records.reserve(kMillion);
    for (size_t i = 0; i < kMillion; ++i)
      out.records.push_back(NodeWriteRecord{five_properties(i), 3, {0}}.to_json());
    return out;
  }();
  return s;
}

// A commit's apply step: batches of state.range(0) staged upserts applied
// to a memtable that grows to 1M entries, a read view published after each
// batch. With range(1) = 0 the previous view is still held while applying
// (as when a snapshot holds it: every touched node is copied); with 1 it is
// let go first (no snapshot holds it: nodes change in place).
void BM_ApplyCommittedBatches(benchmark::State& state) {
  const size_t batch_size = static_cast<size_t>(state.range(0));
  const bool release_view = state.range(1) != 0;
  const Staged& s = staged_records();
  for (auto _ : state) {
    Memtable memtable;
    ReadView view = publish(memtable);
    StagedBatch batch;
    uint64_t lsn = 0;
    for (size_t i = 0; i < kMillion; i += batch_size) {
      state.PauseTiming();
      for (size_t j = i; j < std::min(kMillion, i + batch_size); ++j)
        (void)batch.stage(node_upsert_entry(s.ids[j], s.records[j], ++lsn));
      state.ResumeTiming();
      if (release_view) view.reset();
      batch.apply_to(memtable);
      view = publish(memtable);
    }
    benchmark::DoNotOptimize(view);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMillion));
}
BENCHMARK(BM_ApplyCommittedBatches)
    ->Args({100, 0})
    ->Args({10000, 0})
    ->Args({100, 1})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

const Memtable& million_table() {
  static const Memtable t = [] {
    const Staged& s = staged_records();
    Memtable m;
    for (size_t i = 0; i < kMillion; ++i)
      m.insert(MemKey::node(s.ids[i]), i + 1,
               WriteValue::upsert(SharedBytes::from_string(s.records[i])));
    return m;
  }();
  return t;
}

// Inserts into an unshared table (the recovery replay path).
void BM_MemtableInsertUnshared(benchmark::State& state) {
  const Staged& s = staged_records();
  for (auto _ : state) {
    Memtable m;
    for (size_t i = 0; i < kMillion; ++i)
      m.insert(MemKey::node(s.ids[i]), i + 1,
               WriteValue::upsert(SharedBytes::from_string(s.records[i])));
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMillion));
}
BENCHMARK(BM_MemtableInsertUnshared)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_MemtableLookupHit(benchmark::State& state) {
  const Memtable& t = million_table();
  const Staged& s = staged_records();
  std::mt19937_64 rng(5);
  size_t found = 0;
  for (auto _ : state) {
    const MemEntry* e = t.lookup(MemKey::node(s.ids[rng() % kMillion]));
    found += e != nullptr;
    benchmark::DoNotOptimize(e);
  }
  if (found != state.iterations()) state.SkipWithError("missing key");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_MemtableLookupHit);

void BM_MemtableScanInOrder(benchmark::State& state) {
  const Memtable& t = million_table();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const auto& [k, e] : t) sum += e.lsn;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMillion));
}
BENCHMARK(BM_MemtableScanInOrder)->Unit(benchmark::kMillisecond);

void BM_PublishReadView(benchmark::State& state) {
  const Memtable& t = million_table();
  for (auto _ : state) benchmark::DoNotOptimize(publish(t));
}
BENCHMARK(BM_PublishReadView);

void BM_SnapshotEncode(benchmark::State& state) {
  const Memtable& t = million_table();
  std::vector<BoundWalSegment> wal = {{1, "tenants/ns/wal/0000000000000001.wal", kMillion, 7}};
  size_t bytes = 0;
  for (auto _ : state) {
    auto enc = encode_memtable_snapshot(t, wal);
    bytes += enc->size();
    benchmark::DoNotOptimize(enc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMillion));
}
BENCHMARK(BM_SnapshotEncode)->Unit(benchmark::kMillisecond)->Iterations(3);

// Decode, verify and restore into a memtable: the snapshot half of recovery.
void BM_SnapshotDecodeRestore(benchmark::State& state) {
  std::vector<BoundWalSegment> wal = {{1, "tenants/ns/wal/0000000000000001.wal", kMillion, 7}};
  SharedBytes enc = *encode_memtable_snapshot(million_table(), wal);
  RecordBytes hold = state.range(0) ? RecordBytes::Share : RecordBytes::Copy;
  for (auto _ : state) {
    auto snap = decode_memtable_snapshot(enc, hold);
    if (!snap || !memtable_snapshot_matches(*snap, wal)) state.SkipWithError("decode failed");
    Memtable m;
    restore_memtable_snapshot(std::move(*snap), m);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMillion));
  state.SetLabel(state.range(0) ? "records shared" : "records copied");
}
BENCHMARK(BM_SnapshotDecodeRestore)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace tavrin
