// The search flush and compaction's search work at scale:
//   - BM_search_flush_mutations: SEARCH_FLUSH_BENCH_MUTATIONS node writes
//     (default 1,000,000) of 1 KB text and a 384-d vector, one text and one
//     vector index, flushed by 100,000 (the first flush all new nodes, the
//     others half new, half rewrites, so that before-images are read) to a
//     local-file store. Counters: mutations per second of the search hook
//     alone (store latency is the disk's, not a remote store's), the share
//     of it spent reading before-images, the hook's peak anonymous RSS above
//     what the memtable already held.
//   - BM_search_flush_feed/{text,vector}/{1,4}: one flush of 100,000 new
//     nodes (1 KB text, 768-d vector) into 1 or 4 indexes of one kind: text
//     MB/s per index through the feeder and builders.
//   - BM_idle_search_flush: a flush of 10,000 nodes of a label no index
//     covers, in a namespace with 10 indexes: the time the hook adds; then
//     the barrier bytes after SEARCH_FLUSH_BENCH_IDLE_FLUSHES (default
//     1,000) more such flushes and after one compaction pass.
//   - BM_rewrite_base_build/{none,text,vector}: a Nodes rewrite (the merge
//     of 8 inputs, SEARCH_FLUSH_BENCH_REWRITE_NODES nodes, default
//     1,000,000) feeding no builder, the text base builder or the vector
//     base builder (128-d), finish included. Builder rows/s is the rows over
//     the time added to the plain merge.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "storage/compaction/compaction_pass.h"
#include "storage/compaction/node_merge.h"
#include "storage/compaction/search_bases.h"
#include "storage/ingest/snapshot_sst_reads.h"
#include "storage/ingest/writer_session.h"
#include "storage/object_store/local_file_store.h"
#include "storage/object_store/memory_store.h"
#include "storage/search/flush/search_flush.h"
#include "storage/sst/nodes/node_sst_writer.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times the before-image reads the search flush makes.
class TimedReads final : public SstNodeReads {
 public:
  explicit TimedReads(std::shared_ptr<SstNodeReads> inner) : inner_(std::move(inner)) {}
  StorageResult<std::vector<NodeView>> scan_label(const ManifestView& base,
                                                  std::string_view label) override {
    const auto t = Clock::now();
    auto out = inner_->scan_label(base, label);
    seconds += seconds_since(t);
    return out;
  }
  StorageResult<std::vector<std::optional<NodeView>>> lookup_by_property(
      const ManifestView& base, std::string_view label, std::string_view property,
      std::span<const std::string> values) override {
    const auto t = Clock::now();
    auto out = inner_->lookup_by_property(base, label, property, values);
    seconds += seconds_since(t);
    return out;
  }
  StorageResult<std::vector<NodeViewPtr>> batch_lookup_nodes(const ManifestView& base,
                                                             std::span<const NodeId> ids) override {
    const auto t = Clock::now();
    auto out = inner_->batch_lookup_nodes(base, ids);
    seconds += seconds_since(t);
    ids_read += ids.size();
    return out;
  }
  double seconds = 0;
  uint64_t ids_read = 0;

 private:
  std::shared_ptr<SstNodeReads> inner_;
};

// Times the whole search hook and samples its anonymous RSS.
class TimedHook final : public SearchFlushHook {
 public:
  explicit TimedHook(std::shared_ptr<SearchFlushHook> inner) : inner_(std::move(inner)) {}
  StorageResult<SearchFlushResult> flush(const Memtable& table, const BuiltSst& nodes,
                                         const ManifestView& base) override {
    bench::RssSampler rss;
    const auto t = Clock::now();
    auto out = inner_->flush(table, nodes, base);
    seconds += seconds_since(t);
    rss.stop();
    peak_anon_mib = std::max(peak_anon_mib, rss.anon_above_base_mib());
    return out;
  }
  double seconds = 0;
  double peak_anon_mib = 0;

 private:
  std::shared_ptr<SearchFlushHook> inner_;
};

struct Session {
  NamespaceHandle ns;
  std::unique_ptr<WriterSession> writer;
  MapEnv env{{std::string(kEnvSearchLsmMaxSegments), "32"}};
  FlushBuildGate gate;
  std::shared_ptr<TimedReads> reads;
  std::shared_ptr<TimedHook> hook;

  explicit Session(NamespaceHandle handle) : ns(std::move(handle)) {
    auto opened = WriterSession::open(ns, {});
    if (!opened) std::abort();
    writer = std::move(*opened);
    reads = std::make_shared<TimedReads>(std::make_shared<SnapshotSstNodeReads>(ns, nullptr));
    hook = std::make_shared<TimedHook>(std::make_shared<SearchLsmFlushHook>(ns, reads, env, gate));
  }
  void declare(std::vector<TextIndexDescriptor> texts, std::vector<VectorIndexDescriptor> vecs) {
    auto done = writer->publish_manifest_update([&](Manifest& m) -> StorageResult<void> {
      for (auto& t : texts) m.text_indexes.push_back(t);
      for (auto& v : vecs) m.vector_indexes.push_back(v);
      return {};
    });
    if (!done) std::abort();
  }
  bool flush() {
    if (!writer->commit_batch()) return false;
    SstFlusher f(ns, writer->identity(), hook, env, gate);
    return writer->flush(f).has_value();
  }
  // The bytes of every index's compatibility barrier in the manifest.
  uint64_t barrier_bytes() {
    const Manifest m = writer->manifest().manifest();
    uint64_t sum = 0;
    for (const SearchLsmState& s : m.search_lsm)
      for (const SstDescriptor& d : m.ssts)
        if (s.compat_barrier_sst_id && d.id == *s.compat_barrier_sst_id) sum += d.size_bytes;
    return sum;
  }
};

VectorIndexDescriptor vector_index(std::string name, std::string property, uint32_t dim) {
  VectorIndexDescriptor v;
  v.name = std::move(name);
  v.label = "Doc";
  v.property = std::move(property);
  v.dim = dim;
  v.metric = VectorMetric::Cosine;
  return v;
}

// About `bytes` of Zipf-distributed words over a 50,000-word vocabulary.
std::string text_of(std::mt19937_64& rng, const bench::Zipf& zipf, size_t bytes) {
  std::string t;
  t.reserve(bytes + 16);
  while (t.size() < bytes) t += (t.empty() ? "w" : " w") + std::to_string(zipf(rng));
  return t;
}

std::vector<float> vector_of(std::mt19937_64& rng, uint32_t dim) {
  std::vector<float> v(dim);
  for (float& x : v) x = static_cast<float>(rng() % 2001) / 1000.0f - 1.0f;
  return v;
}

// `total` Doc writes flushed by SEARCH_FLUSH_BENCH_PER_FLUSH (default
// 100,000) through the timed hook, each with a
// 1 KB body and a `dim`-component vector, into a namespace with `texts` text
// and `vectors` vector indexes over them; with `rewrites`, every flush after
// the first rewrites earlier nodes for half its rows. Sets the counters.
void flush_through_hook(benchmark::State& state, uint64_t total, int texts, int vectors,
                        uint32_t dim, bool rewrites) {
  const uint64_t per_flush = bench::env_u64("SEARCH_FLUSH_BENCH_PER_FLUSH", 100'000);
  constexpr uint64_t kPerCommit = 10'000;
  const std::filesystem::path dir = bench::bench_dir();
  {
    auto store = LocalFileObjectStore::open(dir);
    if (!store) return state.SkipWithError("store");
    Session s(NamespaceHandle{{"bench", "ns"}, *store});
    std::vector<TextIndexDescriptor> text_indexes;
    std::vector<VectorIndexDescriptor> vector_indexes;
    for (int i = 0; i < texts; ++i)
      text_indexes.push_back(
          TextIndexDescriptor::create("docs" + std::to_string(i), "Doc", {"body"}));
    for (int i = 0; i < vectors; ++i)
      vector_indexes.push_back(vector_index("emb" + std::to_string(i), "vec", dim));
    s.declare(text_indexes, vector_indexes);
    const bench::Zipf zipf(50'000);
    std::mt19937_64 rng(11);
    uint64_t next = 0, done = 0, text_bytes = 0;
    while (done < total) {
      const uint64_t n = std::min(per_flush, total - done);
      const uint64_t known = next;
      for (uint64_t i = 0; i < n; ++i) {
        const uint64_t id = !rewrites || known == 0 || i % 2 == 0 ? next++ : rng() % known;
        std::string body = text_of(rng, zipf, 1000);
        text_bytes += body.size();
        ValueMap p{{"body", Value::str(std::move(body))}, {"vec", Value::vec(vector_of(rng, dim))}};
        if (!s.writer->upsert_node("Doc", NodeId::from_halves(0x63, id), p, 1))
          return state.SkipWithError("upsert");
        if ((i + 1) % kPerCommit == 0 && !s.writer->commit_batch())
          return state.SkipWithError("commit");
      }
      if (!s.flush()) return state.SkipWithError("flush");
      done += n;
    }
    state.counters["mutations"] = static_cast<double>(total);
    state.counters["hook_s"] = s.hook->seconds;
    state.counters["mutations_per_s"] = static_cast<double>(total) / s.hook->seconds;
    // Text the builders consumed (each index reads the body once).
    state.counters["indexed_text_MB_per_s"] =
        static_cast<double>(text_bytes) * texts / 1e6 / s.hook->seconds;
    state.counters["lookup_share"] = s.reads->seconds / s.hook->seconds;
    state.counters["before_images"] = static_cast<double>(s.reads->ids_read);
    state.counters["hook_peak_anon_MiB"] = s.hook->peak_anon_mib;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void BM_search_flush_mutations(benchmark::State& state) {
  const uint64_t total = bench::env_u64("SEARCH_FLUSH_BENCH_MUTATIONS", 1'000'000);
  for (auto _ : state) flush_through_hook(state, total, 1, 1, 384, true);
}
BENCHMARK(BM_search_flush_mutations)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The feeder and builders as one flush of new nodes drives them:
// SEARCH_FLUSH_BENCH_FEED_NODES (default 100,000) nodes of 1 KB text and a
// 768-d vector, into 1 or 4 indexes of one kind (arg 0: text, 1: vector).
void BM_search_flush_feed(benchmark::State& state) {
  const uint64_t total = bench::env_u64("SEARCH_FLUSH_BENCH_FEED_NODES", 100'000);
  const bool text = state.range(0) == 0;
  const int indexes = static_cast<int>(state.range(1));
  for (auto _ : state)
    flush_through_hook(state, total, text ? indexes : 0, text ? 0 : indexes, 768, false);
}
BENCHMARK(BM_search_flush_feed)
    ->ArgsProduct({{0, 1}, {1, 4}})
    ->ArgNames({"vector", "indexes"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_idle_search_flush(benchmark::State& state) {
  const uint64_t idle = bench::env_u64("SEARCH_FLUSH_BENCH_IDLE_FLUSHES", 1'000);
  for (auto _ : state) {
    Session s(NamespaceHandle{{"bench", "idle"}, std::make_shared<InMemoryObjectStore>()});
    std::vector<TextIndexDescriptor> texts;
    std::vector<VectorIndexDescriptor> vecs;
    for (int i = 0; i < 5; ++i) {
      texts.push_back(TextIndexDescriptor::create("t" + std::to_string(i), "Doc",
                                                  {"body" + std::to_string(i)}));
      vecs.push_back(vector_index("v" + std::to_string(i), "vec" + std::to_string(i), 8));
    }
    s.declare(texts, vecs);
    // Each index gets a delta first, so that the idle flushes extend states
    // that hold segments.
    std::mt19937_64 rng(5);
    const bench::Zipf zipf(1000);
    for (uint64_t i = 0; i < 100; ++i) {
      ValueMap p;
      for (int k = 0; k < 5; ++k) {
        p.emplace("body" + std::to_string(k), Value::str(text_of(rng, zipf, 40)));
        p.emplace("vec" + std::to_string(k), Value::vec(vector_of(rng, 8)));
      }
      (void)s.writer->upsert_node("Doc", NodeId::from_halves(0x66, i), p, 1);
    }
    if (!s.flush()) return state.SkipWithError("seed flush");
    uint64_t next = 0;
    auto plain_flush = [&](uint64_t n) {
      for (uint64_t i = 0; i < n; ++i, ++next)
        (void)s.writer->upsert_node("Plain", NodeId::from_halves(0x67, next),
                                    bench::five_properties(next), 1);
      return s.flush();
    };
    constexpr int kTimed = 5;
    s.hook->seconds = 0;
    double flush_s = 0;
    for (int f = 0; f < kTimed; ++f) {
      const auto t = Clock::now();
      if (!plain_flush(10'000)) return state.SkipWithError("flush");
      flush_s += seconds_since(t);
    }
    state.counters["flush_10k_ms"] = flush_s / kTimed * 1e3;
    state.counters["hook_added_ms"] = s.hook->seconds / kTimed * 1e3;
    state.counters["barrier_bytes_start"] = static_cast<double>(s.barrier_bytes());
    state.counters["rss_MiB_before_idle"] = static_cast<double>(bench::rss_kib()) / 1024;
    for (uint64_t f = 0; f < idle; ++f)
      if (!plain_flush(1)) return state.SkipWithError("idle flush");
    state.counters["barrier_bytes_after_idle"] = static_cast<double>(s.barrier_bytes());
    // What the idle flushes left behind: the store's objects and the
    // process's resident memory.
    uint64_t stored = 0, largest = 0;
    std::string largest_path;
    std::map<std::string, uint64_t> by_folder;
    auto listed = s.ns.objects().list(ObjectPath());
    if (listed) {
      for (const ObjectMeta& m : *listed) {
        stored += m.size;
        const std::string& path = m.location.str();
        by_folder[path.substr(0, path.rfind('/'))] += m.size;
        if (m.size > largest) largest = m.size, largest_path = path;
      }
    }
    for (const auto& [folder, bytes] : by_folder)
      std::fprintf(stderr, "idle store: %s %.1f MiB\n", folder.c_str(), bytes / 1048576.0);
    std::fprintf(stderr, "idle store: largest %s %llu bytes\n", largest_path.c_str(),
                 static_cast<unsigned long long>(largest));
    state.counters["store_MiB_after_idle"] = static_cast<double>(stored) / (1 << 20);
    state.counters["store_objects_after_idle"] = listed ? static_cast<double>(listed->size()) : 0;
    state.counters["rss_MiB_after_idle"] = static_cast<double>(bench::rss_kib()) / 1024;
    auto report = run_compaction_pass(*s.writer, {}, s.env);
    if (!report) return state.SkipWithError(report.error().to_string().c_str());
    state.counters["compaction_applied"] = report->applied;
    state.counters["barrier_bytes_after_compaction"] = static_cast<double>(s.barrier_bytes());
    // One more idle flush: what the next barrier upload weighs.
    if (!plain_flush(1)) return state.SkipWithError("flush after compaction");
    state.counters["barrier_bytes_next_flush"] = static_cast<double>(s.barrier_bytes());
  }
}
BENCHMARK(BM_idle_search_flush)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Eight Nodes SSTs of Doc nodes (a 40-word body, a 128-d vector), input k
// holding its own eighth and newer versions of the first quarter of the next.
struct RewriteInputs {
  std::vector<NodeMergeInput> inputs;
  uint64_t rows = 0;
  uint64_t nodes = 0;
};

const RewriteInputs& rewrite_inputs() {
  static const RewriteInputs built = [] {
    RewriteInputs out;
    out.nodes = bench::env_u64("SEARCH_FLUSH_BENCH_REWRITE_NODES", 1'000'000);
    constexpr uint64_t kInputs = 8;
    const uint64_t span = std::max<uint64_t>(out.nodes / kInputs, 4);
    std::mt19937_64 rng(3);
    const bench::Zipf zipf(50'000);
    for (uint64_t k = 0; k < kInputs; ++k) {
      const uint64_t end = k + 1 < kInputs ? (k + 1) * span + span / 4 : (k + 1) * span;
      NodeSstWriterOptions options;
      options.expected_keys = end - k * span;
      auto writer = NodeSstWriter::create(LabelDef{}, options, 16384);
      if (!writer) std::abort();
      for (uint64_t key = k * span; key < end; ++key) {
        NodeWriteRecord rec;
        rec.properties.emplace("body", Value::str(text_of(rng, zipf, 250)));
        rec.properties.emplace("vec", Value::vec(vector_of(rng, 128)));
        rec.schema_version = 1;
        rec.labels = {0};
        PendingNodeRow row;
        row.node_id = NodeId::from_halves(0x64, key);
        row.lsn = k * out.nodes * 2 + key + 1;
        row.payload = *rec.to_json();
        if (!writer->push_row(std::move(row))) std::abort();
        ++out.rows;
      }
      auto file = std::move(*writer).finish();
      if (!file) std::abort();
      out.inputs.push_back(NodeMergeInput{file->file, NodeId::from_halves(0x64, k * span)});
    }
    return out;
  }();
  return built;
}

void BM_rewrite_base_build(benchmark::State& state) {
  const RewriteInputs& in = rewrite_inputs();
  const int which = static_cast<int>(state.range(0));  // 0 none, 1 text, 2 vector
  Manifest basis;
  basis.label_dict = LabelDict::from_names({"Doc"});
  const NamespaceHandle ns{{"bench", "rewrite"}, std::make_shared<InMemoryObjectStore>()};
  for (auto _ : state) {
    bench::RssSampler rss;
    const auto t = Clock::now();
    NodeMergeRequest req;
    req.inputs = in.inputs;
    req.ns = ns.location;
    req.labels = basis.label_dict;
    req.schema = basis.schema;
    req.output_id = Uuid::now_v7();
    req.drop_tombstones = true;
    if (which == 1) req.text_indexes = {TextIndexDescriptor::create("docs", "Doc", {"body"})};
    if (which == 2) req.vector_indexes = {vector_index("emb", "vec", 128)};
    auto out = run_node_merge(std::move(req));
    if (!out) return state.SkipWithError(out.error().to_string().c_str());
    CompactionPrepared prepared;
    auto finished = finish_search_bases(std::move(out->search_bases),
                                        SearchBaseTarget{ns, basis, 1, in.rows * 16}, prepared);
    if (!finished) return state.SkipWithError(finished.error().to_string().c_str());
    state.counters["seconds"] = seconds_since(t);
    rss.stop();
    state.counters["peak_anon_above_base_MiB"] = rss.anon_above_base_mib();
    state.counters["merged_nodes"] = static_cast<double>(out->row_count);
  }
  state.counters["input_rows"] = static_cast<double>(in.rows);
}
BENCHMARK(BM_rewrite_base_build)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("builder")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
