// Writer session: commit latency of node-upsert batches on memory:// and
// file:// beside the bare file operations a durable segment needs at least
// (write, fsync, rename, directory fsync of the same segment bytes, on the
// same disk), and the reopen time of a namespace of 1M entries in 100 WAL
// segments, with and without the memtable snapshot.
//
// Goals, printed as counters and never asserted: a file:// commit within 2x
// of the bare operations (commit_vs_bare), a reopen that replays 1M entries
// within 2 s (reopen_vs_goal). The file store writes under TAVRIN_BENCH_DIR
// (default /var/tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "storage/ingest/writer_session.h"
#include "storage/object_store/local_file_store.h"
#include "storage/object_store/memory_store.h"
#include "storage/object_store/paths.h"
#include "storage/recovery/memtable_snapshot.h"

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A store of either kind; the file store's directory is removed with it.
struct BenchStore {
  explicit BenchStore(bool on_disk) {
    if (on_disk) {
      dir = bench::bench_dir();
      std::filesystem::create_directories(dir / "store");
      store = LocalFileObjectStore::open(dir / "store").value();
    } else {
      store = std::make_shared<InMemoryObjectStore>();
    }
  }
  ~BenchStore() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  BenchStore(const BenchStore&) = delete;
  BenchStore& operator=(const BenchStore&) = delete;

  std::filesystem::path dir;
  ObjectStoreHandle store;
  NamespaceLocation loc{"", "bench"};
  NamespaceHandle ns() const { return NamespaceHandle{loc, store}; }
};

bool stage_batch(WriterSession& s, const std::vector<NodeId>& ids, size_t first, size_t n,
                 const std::vector<ValueMap>& props) {
  for (size_t i = 0; i < n; ++i) {
    if (!s.upsert_node("Person", ids[first + i], props[i % props.size()], 1)) return false;
  }
  return true;
}

// Args: file store (0/1), upserts per batch. Each iteration stages one batch
// (untimed) and times commit_batch; on file:// the committed segment's bytes
// are then written the bare way into a directory of the same disk.
void BM_CommitBatch(benchmark::State& state) {
  const bool on_disk = state.range(0) != 0;
  const size_t n = static_cast<size_t>(state.range(1));
  BenchStore bs(on_disk);
  auto session = WriterSession::open(bs.ns(), WriterSessionOptions{});
  if (!session) {
    state.SkipWithError(session.error().to_string().c_str());
    return;
  }
  std::vector<ValueMap> props;
  for (size_t i = 0; i < std::min<size_t>(n, 1000); ++i) props.push_back(bench::five_properties(i));
  const size_t iterations = static_cast<size_t>(state.max_iterations);
  std::vector<NodeId> ids = bench::random_ids(n * iterations, 7);
  int dir_fd = -1;
  if (on_disk) {
    std::filesystem::create_directories(bs.dir / "bare");
    dir_fd = ::open((bs.dir / "bare").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  double commit_s = 0;
  double bare_s = 0;
  uint64_t bytes = 0;
  size_t batch = 0;
  for (auto _ : state) {
    if (!stage_batch(**session, ids, batch * n, n, props)) {
      state.SkipWithError("staging failed");
      break;
    }
    auto t0 = Clock::now();
    auto receipt = (*session)->commit_batch();
    double took = seconds_since(t0);
    if (!receipt || !*receipt) {
      state.SkipWithError(receipt ? "empty commit" : receipt.error().to_string().c_str());
      break;
    }
    state.SetIterationTime(took);
    commit_s += took;
    auto segment = bs.store->get(wal_segment_path(bs.loc, (*receipt)->wal_seq));
    if (!segment) {
      state.SkipWithError("segment not readable");
      break;
    }
    bytes += segment->bytes.size();
    if (on_disk) {
      std::string name = std::to_string(batch);
      auto t1 = Clock::now();
      bool ok = bench::bare_durable_write((bs.dir / ("tmp" + name)).string(),
                                          (bs.dir / "bare" / name).string(), dir_fd,
                                          segment->bytes.view());
      bare_s += seconds_since(t1);
      if (!ok) state.SkipWithError("bare write failed");
    }
    ++batch;
  }
  if (dir_fd >= 0) ::close(dir_fd);
  if (batch == 0) return;
  state.counters["commit_us"] = commit_s / batch * 1e6;
  state.counters["segment_bytes"] = static_cast<double>(bytes / batch);
  if (on_disk) {
    state.counters["bare_us"] = bare_s / batch * 1e6;
    state.counters["commit_vs_bare"] = commit_s / bare_s;  // goal: <= 2
  }
  state.SetItemsProcessed(static_cast<int64_t>(batch * n));
}
BENCHMARK(BM_CommitBatch)
    ->ArgNames({"file", "batch"})
    ->ArgsProduct({{0, 1}, {1, 100}})
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommitBatch)
    ->ArgNames({"file", "batch"})
    ->ArgsProduct({{0, 1}, {10000}})
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

constexpr size_t kSegments = 100;
constexpr size_t kPerSegment = 10'000;

// A namespace of kSegments commits of kPerSegment distinct node upserts,
// with the memtable snapshot written after the last commit; built once per
// store kind.
BenchStore& recovery_namespace(bool on_disk) {
  static std::map<bool, std::unique_ptr<BenchStore>> built;
  auto& slot = built[on_disk];
  if (slot) return *slot;
  slot = std::make_unique<BenchStore>(on_disk);
  auto session = WriterSession::open(slot->ns(), WriterSessionOptions{kSegments}).value();
  std::vector<ValueMap> props;
  for (size_t i = 0; i < 1000; ++i) props.push_back(bench::five_properties(i));
  std::vector<NodeId> ids = bench::random_ids(kSegments * kPerSegment, 11);
  for (size_t c = 0; c < kSegments; ++c) {
    if (!stage_batch(*session, ids, c * kPerSegment, kPerSegment, props)) abort();
    if (!session->commit_batch()) abort();
  }
  if (session->commits_since_snapshot() != 0) abort();  // the snapshot must exist
  return *slot;
}

// Args: file store (0/1), memtable snapshot present (0/1). Times open()
// (the epoch claim, the snapshot or the replay of all segments, the WAL
// listing); the session's destruction is not timed.
void BM_Reopen(benchmark::State& state) {
  const bool on_disk = state.range(0) != 0;
  const bool with_snapshot = state.range(1) != 0;
  BenchStore& bs = recovery_namespace(on_disk);
  ObjectPath snapshot_key = memtable_snapshot_path(bs.loc);
  std::optional<SharedBytes> hidden;
  if (!with_snapshot) {
    hidden = bs.store->get(snapshot_key).value().bytes;
    (void)bs.store->remove(snapshot_key);
  }
  double total_s = 0;
  size_t runs = 0;
  RecoveryStats stats;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto session = WriterSession::open(bs.ns(), WriterSessionOptions{});
    double took = seconds_since(t0);
    if (!session) {
      state.SkipWithError(session.error().to_string().c_str());
      break;
    }
    state.SetIterationTime(took);
    total_s += took;
    ++runs;
    stats = (*session)->recovery_stats();
    if ((*session)->read_view()->len() != kSegments * kPerSegment) {
      state.SkipWithError("entries lost");
    }
    if (stats.snapshot_used != with_snapshot) state.SkipWithError("unexpected snapshot use");
  }
  if (hidden) (void)bs.store->put(snapshot_key, *hidden);
  if (runs == 0) return;
  state.counters["reopen_s"] = total_s / runs;
  state.counters["reopen_vs_goal"] = total_s / runs / 2.0;  // goal: <= 1
  state.counters["segments_replayed"] = static_cast<double>(stats.segments_replayed);
  state.counters["records_replayed"] = static_cast<double>(stats.records_replayed);
}
BENCHMARK(BM_Reopen)
    ->ArgNames({"file", "snapshot"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin
