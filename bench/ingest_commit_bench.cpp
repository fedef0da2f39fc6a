// Commit cost of large staged batches: N node upserts (8 properties, the
// bulk loader's shape) or N edge upserts (2 properties), encoded ahead and
// staged with stage_encoded (untimed), then one commit_batch (timed), on
// memory:// so the figure is the commit's CPU and not the disk. Reports
// ns_per_row for the commit (wall; goal: at most 1000), cpu_ns_per_row (CPU
// time of every thread: what the commit costs a machine, whatever else runs
// on it) and the process's peak RSS. TAVRIN_BENCH_COMMIT_ROWS sets N (default 1,000,000);
// a second batch of N/2 rows, half of them rewriting rows of the first,
// shows the cost of merging into a non-empty memtable. With
// TAVRIN_PROFILE_DUMP=1 the commit's phases are reported too, in ns per
// committed row over both commits: "apply" is the building of the new
// memtable, on the pool beside the write when the batch is applied ahead
// (the first commit), and "apply_wait" what the commit still waited for it
// once durable.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/profile.h"
#include "storage/ingest/writer_session.h"
#include "storage/object_store/local_file_store.h"
#include "storage/object_store/memory_store.h"

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;

size_t bench_rows() {
  const char* v = std::getenv("TAVRIN_BENCH_COMMIT_ROWS");
  return v ? static_cast<size_t>(std::atoll(v)) : 1000000;
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Resident bytes of the process now (VmRSS).
double rss_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long pages = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &pages, &resident);
  std::fclose(f);
  return got == 2 ? static_cast<double>(resident) * 4096.0 : 0;
}

// Bytes the allocator has handed out and not had back.
double heap_bytes() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

// The WAL form of what `table` holds: the encoded size of each entry.
double wal_form_bytes(const Memtable& table) {
  double total = 0;
  for (auto it = table.begin(); it != table.end(); ++it)
    total += static_cast<double>(it->first.encoded_size() + it->second.value.encoded_size() + 8);
  return total;
}

ValueMap node_properties(uint64_t i) {
  ValueMap p = bench::five_properties(i);
  p.emplace("bucket", Value::i64(static_cast<int64_t>(i % 100000)));
  p.emplace("seen", Value::i64(1700000000000000 + static_cast<int64_t>(i)));
  p.emplace("weight", Value::f64(static_cast<double>(i % 1000) / 7.0));
  return p;
}

ValueMap edge_properties(uint64_t i) {
  ValueMap p;
  p.emplace("since", Value::i64(1700000000000000 + static_cast<int64_t>(i)));
  p.emplace("weight", Value::f64(static_cast<double>(i % 1000) / 7.0));
  return p;
}

// Stages rows [first, first + n) of `ids` (node rows, or edges from ids[i]
// to ids[i + 1]).
bool stage_piece(WriterSession& s, bool edges, const std::vector<NodeId>& ids, size_t first,
                 size_t n, uint32_t label);

// Staged in pieces of the bulk loader's batch size, as the loader stages
// them, so that the encoded rows waiting to be staged stay few.
bool stage_rows(WriterSession& s, bool edges, const std::vector<NodeId>& ids, size_t first,
                size_t n, uint32_t label) {
  constexpr size_t kPiece = 8192;
  for (size_t at = first; at < first + n; at += kPiece) {
    if (!stage_piece(s, edges, ids, at, std::min(kPiece, first + n - at), label)) return false;
  }
  return true;
}

bool stage_piece(WriterSession& s, bool edges, const std::vector<NodeId>& ids, size_t first,
                 size_t n, uint32_t label) {
  std::vector<EncodedEntry> entries;
  entries.reserve(n);
  uint64_t lsn = s.next_lsn();
  for (size_t i = first; i < first + n; ++i, ++lsn) {
    if (edges) {
      EdgeWriteRecord r{edge_properties(i), 1};
      entries.push_back(encode_upsert(
          MemKey::edge("KNOWS", ids[i % ids.size()], ids[(i + 1) % ids.size()]), r, lsn));
    } else {
      NodeWriteRecord r{node_properties(i), 1, {label}};
      entries.push_back(encode_upsert(MemKey::node(ids[i % ids.size()]), r, lsn));
    }
  }
  return static_cast<bool>(s.stage_encoded(entries, {}, {}));
}

// TAVRIN_BENCH_PERF_CTL names the control FIFO of a `perf record
// --control=fifo:...` started disabled (-D -1): the samples then cover the
// first commit alone.
void perf_control(const char* command) {
  const char* path = std::getenv("TAVRIN_BENCH_PERF_CTL");
  if (!path) return;
  if (FILE* f = std::fopen(path, "w")) {
    std::fputs(command, f);
    std::fputs("\n", f);
    std::fclose(f);
  }
}

void run(benchmark::State& state, bool edges) {
  const size_t rows = bench_rows();
  std::vector<NodeId> ids = bench::random_ids(rows, 11);
  double first_s = 0, second_s = 0, first_cpu = 0, second_cpu = 0;
  double held_heap = 0, wal_form = 0, record_bytes = 0, rss_before = 0, staged_heap = 0;
  double peak_first = 0, held_rss = 0;
  const auto before = profile::snapshot();
  auto after_first = before;
  for (auto _ : state) {
    // TAVRIN_BENCH_COMMIT_FILE=1: a file:// store under TAVRIN_BENCH_DIR.
    std::filesystem::path dir;
    ObjectStoreHandle store = std::make_shared<InMemoryObjectStore>();
    if (const char* f = std::getenv("TAVRIN_BENCH_COMMIT_FILE"); f && std::string(f) == "1") {
      dir = bench::bench_dir();
      store = LocalFileObjectStore::open(dir).value();
    }
    NamespaceHandle ns{NamespaceLocation{"", "bench"}, store};
    auto session = WriterSession::open(ns, WriterSessionOptions{});
    if (!session) {
      state.SkipWithError(session.error().to_string().c_str());
      return;
    }
    WriterSession& s = **session;
    const uint32_t label = s.intern_label("Person");
    malloc_trim(0);
    const double heap_before = heap_bytes();
    rss_before = rss_bytes();
    if (!stage_rows(s, edges, ids, 0, rows, label)) {
      state.SkipWithError("staging failed");
      return;
    }
    staged_heap = heap_bytes() - heap_before;
    perf_control("enable");
    auto t0 = Clock::now();
    double c0 = bench::process_cpu_seconds();
    auto first = s.commit_batch();
    perf_control("disable");
    first_s = std::chrono::duration<double>(Clock::now() - t0).count();
    first_cpu = bench::process_cpu_seconds() - c0;
    if (!first || !*first) {
      state.SkipWithError("first commit failed");
      return;
    }
    after_first = profile::snapshot();
    {
      // What the committed batch holds, beside the bytes of its WAL form.
      ReadView view = s.read_view();
      malloc_trim(0);
      held_heap = heap_bytes() - heap_before;
      held_rss = rss_bytes() - rss_before;
      wal_form = wal_form_bytes(*view);
      for (auto it = view->begin(); it != view->end(); ++it)
        record_bytes += static_cast<double>(it->second.value.approx_bytes());
    }
    peak_first = peak_rss_mib() * 1048576.0 - rss_before;
    // Half new rows, half rewrites of the first batch.
    if (!stage_rows(s, edges, ids, rows - rows / 4, rows / 2, label)) {
      state.SkipWithError("staging failed");
      return;
    }
    t0 = Clock::now();
    c0 = bench::process_cpu_seconds();
    auto second = s.commit_batch();
    second_s = std::chrono::duration<double>(Clock::now() - t0).count();
    second_cpu = bench::process_cpu_seconds() - c0;
    if (!second || !*second) {
      state.SkipWithError("second commit failed");
      return;
    }
    state.SetIterationTime(first_s + second_s);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["ns_per_row"] = first_s * 1e9 / static_cast<double>(rows);
  state.counters["ns_per_row_merge"] = second_s * 1e9 / static_cast<double>(rows / 2);
  state.counters["cpu_ns_per_row"] = first_cpu * 1e9 / static_cast<double>(rows);
  state.counters["cpu_ns_per_row_merge"] = second_cpu * 1e9 / static_cast<double>(rows / 2);
  state.counters["peak_rss_mib"] = peak_rss_mib();
  // Per committed row: its WAL form, its record JSON, the heap the staged
  // batch took, the heap and the resident bytes held once committed (the
  // segment a large batch was framed into is mapped, not heap), and the
  // resident peak of the load and first commit (over the resident size
  // before staging).
  const double n = static_cast<double>(rows);
  state.counters["wal_form_B"] = wal_form / n;
  state.counters["record_B"] = record_bytes / n;
  state.counters["staged_heap_B"] = staged_heap / n;
  state.counters["held_heap_B"] = held_heap / n;
  state.counters["held_rss_B"] = held_rss / n;
  state.counters["peak_B"] = peak_first / n;
  // Phases of the commit, and the steps of its sort and apply phases
  // ("sort." or "apply." + step), in ns per row over both commits, and the
  // first commit's alone ("first." + phase, ns per row of it): a step's
  // share of that commit is its figure over ns_per_row.
  constexpr std::string_view kPhase = "WriterSession::commit_batch.";
  constexpr std::string_view kApplyStep = "StagedBatch::apply_to.";
  constexpr std::string_view kSortStep = "StagedBatch::key_order.";
  for (const auto& [label, entry] : profile::snapshot()) {
    std::string name;
    if (label.starts_with(kPhase))
      name = label.substr(kPhase.size());
    else if (label.starts_with(kApplyStep))
      name = "apply." + label.substr(kApplyStep.size());
    else if (label.starts_with(kSortStep))
      name = "sort." + label.substr(kSortStep.size());
    else
      continue;
    auto was = before.find(label);
    const auto ns = entry.total_ns - (was == before.end() ? 0 : was->second.total_ns);
    state.counters[name] = static_cast<double>(ns) / static_cast<double>(rows + rows / 2);
    auto mid = after_first.find(label);
    const auto first_ns = (mid == after_first.end() ? 0 : mid->second.total_ns) -
                          (was == before.end() ? 0 : was->second.total_ns);
    if (label.starts_with(kPhase))
      state.counters["first." + name] = static_cast<double>(first_ns) / static_cast<double>(rows);
  }
}

void BM_CommitNodes(benchmark::State& state) { run(state, false); }
void BM_CommitEdges(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_CommitNodes)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_CommitEdges)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace
}  // namespace tavrin
