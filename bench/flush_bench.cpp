// Flush: a memtable of N nodes (five properties, two of them indexed, one
// composite index over them) and 2N edges over three edge types becomes
// level-0 SSTs on the memory store. Reports node rows per second of the
// whole flush (build and uploads) by wall time and by the process's CPU
// time, the process's peak RSS (and the RSS before the flush, which the
// memtable sets), the peak bytes and number of open spool files (sampled
// every 20 ms), the bytes and number of uploaded objects. Uploaded SST
// objects are counted and dropped, so the RSS shows the flush and not the
// stored output. N is TAVRIN_FLUSH_BENCH_NODES (default 1,000,000); the
// edges per node TAVRIN_FLUSH_BENCH_EDGES_PER_NODE (default 2). Goal,
// printed and never asserted: 300K node rows/s per core, and a peak RSS
// set by the batch and sorter budgets, not by N (compare runs of different
// N).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "bench_support.h"
#include "core/write_record.h"
#include "storage/flush/flush_driver.h"
#include "storage/ingest/writer_session.h"
#include "storage/object_store/memory_store.h"

namespace tavrin {
namespace {

bool is_sst_object(const ObjectPath& l) { return l.str().find("/sst/") != std::string::npos; }

// Counts the objects written through it and their bytes; SST objects are
// dropped after counting (a HEAD still sees their size), everything else is
// stored.
class CountingStore final : public ObjectStore {
 public:
  explicit CountingStore(ObjectStoreHandle inner) : inner_(std::move(inner)) {}
  StoreResult<GetResult> get_opts(const ObjectPath& l, const GetOptions& o) override {
    if (o.head && is_sst_object(l)) {
      std::lock_guard lock(mutex_);
      auto it = dropped_.find(l.str());
      if (it != dropped_.end()) return GetResult{ObjectMeta{l, it->second, 0, {}, {}}, {}, {}};
    }
    return inner_->get_opts(l, o);
  }
  StoreResult<PutResult> put_opts(const ObjectPath& l, SharedBytes p,
                                  const PutOptions& o) override {
    ++objects;
    bytes += p.size();
    if (is_sst_object(l)) {
      dropped(l, p.size());
      return PutResult{};
    }
    return inner_->put_opts(l, std::move(p), o);
  }
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& l) override {
    ++objects;
    if (is_sst_object(l)) return std::unique_ptr<MultipartUpload>(new Counted(nullptr, this, l));
    TRY_ASSIGN(auto up, inner_->put_multipart(l));
    return std::unique_ptr<MultipartUpload>(new Counted(std::move(up), this, l));
  }
  StoreResult<void> remove(const ObjectPath& l) override { return inner_->remove(l); }
  StoreResult<std::vector<ObjectMeta>> list(const ObjectPath& p) override {
    return inner_->list(p);
  }
  StoreResult<ListResult> list_with_delimiter(const ObjectPath& p) override {
    return inner_->list_with_delimiter(p);
  }
  std::string display() const override { return inner_->display(); }

  std::atomic<uint64_t> objects{0};
  std::atomic<uint64_t> bytes{0};

 private:
  void dropped(const ObjectPath& l, uint64_t size) {
    std::lock_guard lock(mutex_);
    dropped_[l.str()] = size;
  }
  class Counted final : public MultipartUpload {
   public:
    Counted(std::unique_ptr<MultipartUpload> inner, CountingStore* owner, ObjectPath path)
        : inner_(std::move(inner)), owner_(owner), path_(std::move(path)) {}
    StoreResult<void> put_part(uint32_t n, SharedBytes data) override {
      owner_->bytes += data.size();
      size_ += data.size();
      if (!inner_) return {};
      return inner_->put_part(n, std::move(data));
    }
    StoreResult<PutResult> complete(PutMode mode) override {
      if (!inner_) {
        owner_->dropped(path_, size_);
        return PutResult{};
      }
      return inner_->complete(mode);
    }
    StoreResult<void> abort() override {
      if (!inner_) return {};
      return inner_->abort();
    }

   private:
    std::unique_ptr<MultipartUpload> inner_;
    CountingStore* owner_;
    ObjectPath path_;
    std::atomic<uint64_t> size_{0};
  };
  ObjectStoreHandle inner_;
  std::mutex mutex_;
  std::map<std::string, uint64_t> dropped_;  // guarded by mutex_
};

// Samples the open files of this process under the spool directory (the
// scratch files are unlinked, so only their descriptors show them).
class SpoolSampler {
 public:
  explicit SpoolSampler(std::string dir) : dir_(std::move(dir)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      timespec t{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      cpu_seconds = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    });
  }
  ~SpoolSampler() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t peak_bytes = 0;
  uint64_t peak_files = 0;
  double cpu_seconds = 0;  // the sampler's own, left out of the flush's

 private:
  void sample() {
    uint64_t bytes = 0, files = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      std::error_code lec;
      const std::string target = std::filesystem::read_symlink(e.path(), lec).string();
      if (lec || !target.starts_with(dir_)) continue;
      struct stat st {};
      if (::stat(e.path().c_str(), &st) != 0) continue;
      bytes += static_cast<uint64_t>(st.st_size);
      ++files;
    }
    peak_bytes = std::max(peak_bytes, bytes);
    peak_files = std::max(peak_files, files);
  }
  std::string dir_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

uint64_t bench_nodes() {
  const char* v = std::getenv("TAVRIN_FLUSH_BENCH_NODES");
  return v ? std::strtoull(v, nullptr, 10) : 1'000'000;
}

// Edges per node (default 2); 0 measures the node side alone.
uint64_t bench_edges_per_node() {
  const char* v = std::getenv("TAVRIN_FLUSH_BENCH_EDGES_PER_NODE");
  return v ? std::strtoull(v, nullptr, 10) : 2;
}

PropertyDef indexed(std::string name, DataTypeKind kind) {
  PropertyDef p;
  p.name = std::move(name);
  p.data_type = DataType::of(kind);
  p.indexed = true;
  return p;
}

void BM_Flush(benchmark::State& state) {
  const uint64_t n = bench_nodes();
  auto memory = std::make_shared<InMemoryObjectStore>();
  auto counting = std::make_shared<CountingStore>(memory);
  NamespaceHandle ns{NamespaceLocation{"", "bench"}, counting};
  auto session = std::move(*WriterSession::open(ns, {}));
  Schema schema = session->manifest().manifest().schema;
  schema.labels["User"] =
      LabelDef{"User", {indexed("name", DataTypeKind::Utf8), indexed("age", DataTypeKind::Int64)}};
  schema.indexes.push_back(IndexDef{"name_age", "User", {"name", "age"}});
  (void)session->publish_manifest_update(schema);
  const uint32_t user = session->intern_label("User");

  const std::vector<NodeId> ids = bench::random_ids(n, 7);
  Memtable table;
  uint64_t lsn = 1;
  for (uint64_t i = 0; i < n; ++i) {
    NodeWriteRecord r;
    r.properties = bench::five_properties(i);
    r.labels = {user};
    table.insert(MemKey::node(ids[i]), lsn++,
                 WriteValue::upsert(SharedBytes::from_string(r.to_json())));
  }
  const char* types[] = {"FOLLOWS", "LIKES", "KNOWS"};
  std::mt19937_64 rng(11);
  const uint64_t edges = bench_edges_per_node() * n;
  for (uint64_t i = 0; i < edges; ++i) {
    EdgeWriteRecord r;
    if (i % 2) r.properties.emplace("since", Value::i64(static_cast<int64_t>(i % 1000)));
    table.insert(MemKey::edge(types[i % 3], ids[rng() % n], ids[rng() % n]), lsn++,
                 WriteValue::upsert(SharedBytes::from_string(r.to_json())));
  }
  const ManifestView base = session->manifest();

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const char* spool = std::getenv("TAVRIN_SPOOL_DIR");
  double seconds = 0, cpu_seconds = 0;
  uint64_t spool_bytes = 0, spool_files = 0;
  for (auto _ : state) {
    counting->objects = 0;
    counting->bytes = 0;
    SstFlusher flusher(ns, session->identity());
    SpoolSampler sampler(spool && *spool ? spool : "/var/tmp");
    const double c0 = bench::process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto update = flusher.write_ssts(table, base);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sampler.stop();
    cpu_seconds = bench::process_cpu_seconds() - c0 - sampler.cpu_seconds;
    spool_bytes = sampler.peak_bytes;
    spool_files = sampler.peak_files;
    if (!update) state.SkipWithError(update.error().to_string().c_str());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["node_rows_per_s"] = static_cast<double>(n) / seconds;
  state.counters["node_rows_per_cpu_s"] = static_cast<double>(n) / cpu_seconds;
  state.counters["rss_before_flush_mib"] = static_cast<double>(before.ru_maxrss) / 1024.0;
  state.counters["spool_peak_mib"] = static_cast<double>(spool_bytes) / (1 << 20);
  state.counters["spool_peak_files"] = static_cast<double>(spool_files);
  state.counters["edge_rows"] = static_cast<double>(edges);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["uploaded_mib"] = static_cast<double>(counting->bytes.load()) / (1 << 20);
  state.counters["uploads"] = static_cast<double>(counting->objects.load());
  state.counters["memtable_mib"] = static_cast<double>(table.approx_bytes()) / (1 << 20);
}

BENCHMARK(BM_Flush)->Unit(benchmark::kMillisecond)->Iterations(1);

uint64_t bench_edges() {
  const char* v = std::getenv("TAVRIN_FLUSH_BENCH_EDGES");
  return v ? std::strtoull(v, nullptr, 10) : 2'000'000;
}

// The edge side alone, as a bulk load of edges leaves the memtable: E edges
// of one type without a schema definition between E/2 nodes, each with a
// double and a timestamp (both in __overflow_json). E is
// TAVRIN_FLUSH_BENCH_EDGES (default 2,000,000). Reports edges per second by
// wall and CPU time, the peak RSS during the flush and how far it rose above
// the memtable's RSS (the flush's own memory: compare runs of different E
// for the bound), and the spool peak.
void BM_FlushEdges(benchmark::State& state) {
  const uint64_t e = bench_edges();
  auto memory = std::make_shared<InMemoryObjectStore>();
  auto counting = std::make_shared<CountingStore>(memory);
  NamespaceHandle ns{NamespaceLocation{"", "bench"}, counting};
  auto session = std::move(*WriterSession::open(ns, {}));
  const std::vector<NodeId> ids = bench::random_ids(std::max<uint64_t>(e / 2, 1), 7);
  Memtable table;
  std::mt19937_64 rng(11);
  for (uint64_t i = 0; i < e; ++i) {
    EdgeWriteRecord r;
    r.properties.emplace("weight", Value::f64(static_cast<double>(rng() % 1'000'000) / 1e6));
    r.properties.emplace(
        "since",
        Value::date_time(1'700'000'000'000'000 + static_cast<int64_t>(rng() % 1'000'000'000'000)));
    table.insert(MemKey::edge("KNOWS", ids[rng() % ids.size()], ids[rng() % ids.size()]), i + 1,
                 WriteValue::upsert(SharedBytes::from_string(r.to_json())));
  }
  const ManifestView base = session->manifest();
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  // From here the peak is the flush's, not the memtable build's.
  bench::reset_peak_rss();
  const double rss_after_build = bench::peak_rss_kib() / 1024.0;
  const char* spool = std::getenv("TAVRIN_SPOOL_DIR");
  double seconds = 0, cpu_seconds = 0, flush_peak = 0;
  uint64_t spool_bytes = 0;
  for (auto _ : state) {
    SstFlusher flusher(ns, session->identity());
    SpoolSampler sampler(spool && *spool ? spool : "/var/tmp");
    bench::reset_peak_rss();
    const double c0 = bench::process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto update = flusher.write_ssts(table, base);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    flush_peak = bench::peak_rss_kib() / 1024.0;
    sampler.stop();
    cpu_seconds = bench::process_cpu_seconds() - c0 - sampler.cpu_seconds;
    spool_bytes = sampler.peak_bytes;
    if (!update) state.SkipWithError(update.error().to_string().c_str());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["flush_peak_rss_mib"] = flush_peak;
  state.counters["flush_rss_over_memtable_mib"] = flush_peak - rss_after_build;
  state.counters["edge_rows"] = static_cast<double>(table.len());
  state.counters["edges_per_s"] = static_cast<double>(table.len()) / seconds;
  state.counters["edges_per_cpu_s"] = static_cast<double>(table.len()) / cpu_seconds;
  state.counters["rss_before_flush_mib"] = static_cast<double>(before.ru_maxrss) / 1024.0;
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["spool_peak_mib"] = static_cast<double>(spool_bytes) / (1 << 20);
  state.counters["uploaded_mib"] = static_cast<double>(counting->bytes.load()) / (1 << 20);
  state.counters["memtable_mib"] = static_cast<double>(table.approx_bytes()) / (1 << 20);
}

BENCHMARK(BM_FlushEdges)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tavrin
