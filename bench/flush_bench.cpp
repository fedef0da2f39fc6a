// Flush: a memtable of N nodes (five properties, two of them indexed, one
// composite index over them) and 2N edges over three edge types becomes
// level-0 SSTs on the memory store. Reports node rows per second of the
// whole flush (build and uploads), the process's peak RSS after it, the
// bytes and number of uploaded objects. N is TAVRIN_FLUSH_BENCH_NODES
// (default 1,000,000). Goal, printed and never asserted: 300K node rows/s
// on one core, and a peak RSS set by the batch and sorter budgets, not by
// N (compare runs of different N; the memtable itself is part of the RSS).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include "bench_support.h"
#include "core/write_record.h"
#include "storage/flush/flush_driver.h"
#include "storage/ingest/writer_session.h"
#include "storage/object_store/memory_store.h"

namespace tavrin {
namespace {

// Counts the objects written through it and their bytes.
class CountingStore final : public ObjectStore {
 public:
  explicit CountingStore(ObjectStoreHandle inner) : inner_(std::move(inner)) {}
  StoreResult<GetResult> get_opts(const ObjectPath& l, const GetOptions& o) override {
    return inner_->get_opts(l, o);
  }
  StoreResult<PutResult> put_opts(const ObjectPath& l, SharedBytes p,
                                  const PutOptions& o) override {
    ++objects;
    bytes += p.size();
    return inner_->put_opts(l, std::move(p), o);
  }
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& l) override {
    ++objects;
    TRY_ASSIGN(auto up, inner_->put_multipart(l));
    return std::unique_ptr<MultipartUpload>(new Counted(std::move(up), this));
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
  class Counted final : public MultipartUpload {
   public:
    Counted(std::unique_ptr<MultipartUpload> inner, CountingStore* owner)
        : inner_(std::move(inner)), owner_(owner) {}
    StoreResult<void> put_part(uint32_t n, SharedBytes data) override {
      owner_->bytes += data.size();
      return inner_->put_part(n, std::move(data));
    }
    StoreResult<PutResult> complete(PutMode mode) override { return inner_->complete(mode); }
    StoreResult<void> abort() override { return inner_->abort(); }

   private:
    std::unique_ptr<MultipartUpload> inner_;
    CountingStore* owner_;
  };
  ObjectStoreHandle inner_;
};

uint64_t bench_nodes() {
  const char* v = std::getenv("TAVRIN_FLUSH_BENCH_NODES");
  return v ? std::strtoull(v, nullptr, 10) : 1'000'000;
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
  for (uint64_t i = 0; i < 2 * n; ++i) {
    EdgeWriteRecord r;
    if (i % 2) r.properties.emplace("since", Value::i64(static_cast<int64_t>(i % 1000)));
    table.insert(MemKey::edge(types[i % 3], ids[rng() % n], ids[rng() % n]), lsn++,
                 WriteValue::upsert(SharedBytes::from_string(r.to_json())));
  }
  const ManifestView base = session->manifest();

  double seconds = 0;
  for (auto _ : state) {
    counting->objects = 0;
    counting->bytes = 0;
    SstFlusher flusher(ns, session->identity());
    const auto t0 = std::chrono::steady_clock::now();
    auto update = flusher.write_ssts(table, base);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!update) state.SkipWithError(update.error().to_string().c_str());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["node_rows_per_s"] = static_cast<double>(n) / seconds;
  state.counters["edge_rows"] = static_cast<double>(2 * n);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["uploaded_mib"] = static_cast<double>(counting->bytes.load()) / (1 << 20);
  state.counters["uploads"] = static_cast<double>(counting->objects.load());
  state.counters["memtable_mib"] = static_cast<double>(table.approx_bytes()) / (1 << 20);
}

BENCHMARK(BM_Flush)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tavrin
