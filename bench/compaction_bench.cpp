// Compaction figures: the node merge of 8 level-0-like inputs with 30% key
// overlap between neighbours (input rows per second and peak RSS), and the
// latency of one-node commits while a compaction prepares beside them.
// COMPACTION_BENCH_ROWS sets the rows per input (default 500,000).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "bench_support.h"
#include "core/write_record.h"
#include "storage/compaction/compaction_pass.h"
#include "storage/compaction/input_fetch.h"
#include "storage/compaction/node_merge.h"
#include "storage/ingest/writer_session.h"
#include "storage/object_store/local_file_store.h"
#include "storage/object_store/memory_store.h"
#include "storage/sst/nodes/node_sst_writer.h"

namespace {

using namespace tavrin;

// With a step of 0.7n between inputs, the eight hold 8n rows but only 7 * 0.7n + n = 5.9n distinct
// ids: 4,000,000 rows over 2,950,000 ids at the default size.
constexpr int kInputs = 8;

// Only an unset variable gives the default; an empty one parses as 0 rows.
uint64_t rows_per_input() {
  const char* v = std::getenv("COMPACTION_BENCH_ROWS");
  return v ? std::strtoull(v, nullptr, 10) : 500'000;
}

// ru_maxrss counts KiB on Linux and is the peak since the process started, so building the inputs
// counts in it as well as the merge.
double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Input k holds ids [k * 0.7n, k * 0.7n + n): 30% of its rows are newer
// versions of the previous input's.
struct Inputs {
  std::vector<NodeMergeInput> inputs;
  uint64_t rows = 0;
};

// Built once, at the first call, and shared by the node merge benchmarks. They call it before
// their timed loops, so the build is not measured.
const Inputs& merge_inputs() {
  static const Inputs built = [] {
    Inputs out;
    const uint64_t n = rows_per_input();
    // At n = 500,000 the step is 350,000: input 1 starts at 350,000 and shares 150,000 ids with
    // input 0. Two steps exceed n, so no id is in more than two inputs.
    const uint64_t step = n * 7 / 10;
    for (int k = 0; k < kInputs; ++k) {
      NodeSstWriterOptions options;
      options.expected_keys = n;
      auto writer = NodeSstWriter::create(LabelDef{}, options, 16384);
      if (!writer) std::abort();
      for (uint64_t i = 0; i < n; ++i) {
        const uint64_t key = k * step + i;
        NodeWriteRecord rec;
        // Derived from the key, not the input, so both versions of a shared id carry equal
        // properties and differ by LSN.
        rec.properties = bench::five_properties(key);
        rec.schema_version = 1;
        rec.labels = {static_cast<uint32_t>(key % 3)};
        PendingNodeRow row;
        row.node_id = NodeId::from_halves(0x1000, key);
        // Each input gets its own LSN range above the previous one's, so the later input's version
        // is the newer: id 350,000 has LSN 350,001 in input 0 and 500,001 in input 1.
        row.lsn = static_cast<uint64_t>(k) * n + i + 1;
        row.payload = *rec.to_json();
        if (!writer->push_row(std::move(row))) std::abort();
      }
      auto file = std::move(*writer).finish();
      if (!file) std::abort();
      out.inputs.push_back(NodeMergeInput{file->file, NodeId::from_halves(0x1000, k * step)});
      out.rows += n;
    }
    return out;
  }();
  return built;
}

void BM_NodeMerge(benchmark::State& state) {
  const Inputs& in = merge_inputs();
  uint64_t written = 0;
  for (auto _ : state) {
    NodeMergeRequest req;
    req.inputs = in.inputs;
    req.ns = NamespaceLocation{"root", "bench"};
    for (const char* l : {"A", "B", "C"}) req.labels.intern(l);
    req.output_id = Uuid::now_v7();
    req.drop_tombstones = true;
    auto out = run_node_merge(std::move(req));
    if (!out)
      state.SkipWithError(out.error().to_string().c_str());
    else
      written = out->row_count;
  }
  state.counters["input_rows/s"] = benchmark::Counter(
      static_cast<double>(in.rows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["output_rows"] = static_cast<double>(written);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_NodeMerge)->Unit(benchmark::kMillisecond)->Iterations(1);

// The merge as a pass runs it: the inputs fetched from the store first.
// Arg 0 fetches them into the heap (a whole GET, as the fetch once did),
// arg 1 maps them with the compaction's input fetch (the local-file store's
// own files). Reports the peaks of anonymous and file-backed resident memory
// above what was resident before the fetch.
struct StoredInputs {
  std::filesystem::path dir;
  NamespaceHandle ns;
  std::vector<SstDescriptor> descriptors;
};

const StoredInputs& stored_inputs() {
  struct Remover {
    std::filesystem::path dir;
    ~Remover() {
      // The error_code form reports a failed removal without throwing, which out of a destructor
      // would end the process.
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  };
  static const StoredInputs stored = [] {
    StoredInputs out;
    out.dir = bench::bench_dir();
    auto store = LocalFileObjectStore::open(out.dir);
    if (!store) std::abort();
    out.ns = NamespaceHandle{{"root", "bench"}, *store};
    const Inputs& in = merge_inputs();
    for (size_t k = 0; k < in.inputs.size(); ++k) {
      SstDescriptor d;
      d.path = "sst/level0/input-" + std::to_string(k) + ".parquet";
      d.size_bytes = in.inputs[k].body.size();
      d.min_key = in.inputs[k].min_key;
      if (!out.ns.objects().put(object_path_join_unchecked(out.ns.location, d.path),
                                in.inputs[k].body))
        std::abort();
      out.descriptors.push_back(std::move(d));
    }
    return out;
  }();
  // Constructed after `stored`, so destroyed before it: at normal exit the directory goes first,
  // while the store handle still exists.
  static const Remover remover{stored.dir};
  return stored;
}

void BM_NodeMergeFetched(benchmark::State& state) {
  const bool mapped = state.range(0) == 1;
  // Both sets of inputs exist before the sampler starts, so the in-memory originals belong to its
  // base and not to the reported peaks.
  const StoredInputs& stored = stored_inputs();
  const uint64_t rows = merge_inputs().rows;
  double anon_mib = 0;
  double file_mib = 0;
  for (auto _ : state) {
    // Takes its base here, before any fetch. On the early returns below its destructor stops and
    // joins the sampling thread.
    bench::RssSampler rss;
    NodeMergeRequest req;
    for (const SstDescriptor& d : stored.descriptors) {
      SharedBytes body;
      if (mapped) {
        auto got = fetch_compaction_input(stored.ns, d);
        if (!got) return state.SkipWithError(got.error().to_string().c_str());
        body = std::move(*got);
      } else {
        auto got = stored.ns.objects().get(object_path_join_unchecked(stored.ns.location, d.path));
        if (!got) return state.SkipWithError("get");
        body = std::move(got->bytes);
      }
      req.inputs.push_back(NodeMergeInput{std::move(body), d.min_key});
    }
    req.ns = NamespaceLocation{"root", "bench"};
    for (const char* l : {"A", "B", "C"}) req.labels.intern(l);
    req.output_id = Uuid::now_v7();
    req.drop_tombstones = true;
    auto out = run_node_merge(std::move(req));
    if (!out) return state.SkipWithError(out.error().to_string().c_str());
    // The last sample is taken while `out` is still alive, so the finished output counts too.
    rss.stop();
    anon_mib = rss.anon_above_base_mib();
    file_mib = rss.file_above_base_mib();
  }
  state.counters["input_rows/s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_anon_above_base_MiB"] = anon_mib;
  state.counters["peak_file_above_base_MiB"] = file_mib;
}
BENCHMARK(BM_NodeMergeFetched)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime();

// Commit latency of one-node batches, with (arg 1) or without (arg 0) a
// compaction preparing on another thread over two flushed SSTs.
void BM_CommitWhilePreparing(benchmark::State& state) {
  const bool preparing = state.range(0) == 1;
  auto store = std::make_shared<InMemoryObjectStore>();
  auto opened = WriterSession::open(NamespaceHandle{{"root", "bench"}, store});
  if (!opened) return state.SkipWithError("open");
  WriterSession& s = **opened;
  for (int f = 0; f < 2; ++f) {
    // File 0 holds ids 0 to 99,999 and file 1 ids 50,000 to 149,999, so half of each overlaps the
    // other.
    for (uint64_t i = 0; i < 100'000; ++i)
      (void)s.upsert_node("P", NodeId::from_halves(7, f * 50'000 + i), bench::five_properties(i),
                          1);
    if (!s.flush()) return state.SkipWithError("flush");
  }
  std::vector<double> micros;
  uint64_t next = 0;
  for (auto _ : state) {
    // Starts true without a compaction, leaving the commit count alone to end the loop below.
    std::atomic<bool> done{!preparing};
    std::thread prep;
    if (preparing) {
      prep = std::thread([&] {
        CompactionRun run = CompactionRun::capture(s);
        (void)run.prepare();
        done = true;
      });
    }
    int commits = 0;
    // While the compaction runs, `!done` short-circuits and commits go uncounted; the count to 50
    // starts once it is done. Without a compaction, exactly 50 commits run.
    do {
      (void)s.upsert_node("P", NodeId::from_halves(9, next++), bench::five_properties(next), 1);
      // Started after the upsert, so only commit_batch() is timed.
      const auto t0 = std::chrono::steady_clock::now();
      if (!s.commit_batch()) state.SkipWithError("commit");
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    } while (!done || ++commits < 50);
    // A std::thread must not be destroyed while joinable, and this one refers to locals of this
    // iteration.
    if (prep.joinable()) prep.join();
  }
  std::sort(micros.begin(), micros.end());
  state.counters["commits"] = static_cast<double>(micros.size());
  // The loop commits at least once, so `micros` is not empty. With 50 samples the p50 is index 25
  // and the p99 index 49, the same as the maximum.
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["max_us"] = micros.back();
}
BENCHMARK(BM_CommitWhilePreparing)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
