// Search-LSM core: the version-table writer and query loads, the catalog
// JSON of a large state, and the workspace pool.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/shared_bytes.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/search/workspace/workspace_pool.h"
#include "storage/sst/edges/range_source.h"
#include "storage/sst/search_delta/version_table_reader.h"
#include "storage/sst/search_delta/version_table_writer.h"

namespace {

using namespace tavrin;

// Times the search-LSM storage paths on synthetic data, with setup mostly kept outside the
// measured loops. Tables come from build_table, which runs the real writer and hands back the
// finished bytes with their reference; the query and page-decode benchmarks wrap those bytes in a
// MemoryRangeSource and open them before timing. The two catalog benchmarks share the state made
// by big_state. Data needed across repeated calls of a benchmark function sits in function-local
// statics. Ids derive from a counter whose low half grows by 3, so writers push them in ascending
// order.
NodeId node(uint64_t i) { return NodeId::from_halves(i >> 40, i * 3 + 1); }

// A table of `n` records in memory (the object the reader sees).
std::pair<std::string, SearchVersionTableRef> build_table(uint64_t n) {
  auto file = ScratchFile::create();
  auto w = SearchVersionTableWriter::create(std::move(*file));
  // Records 0, 5, 10 and so on are suppressions, the others live, so a table mixes both
  // operations.
  for (uint64_t i = 0; i < n; ++i) {
    (void)w->push_record(
        node(i), 1 + i % 997, i,
        i % 5 == 0 ? SearchVersionOperation::suppress() : SearchVersionOperation::live(i));
  }
  auto done = std::move(*w).finish();
  // The string must have its full length before the read, which fills its buffer in place.
  std::string object(done->first.length(), '\0');
  (void)done->first.read_at(0, reinterpret_cast<uint8_t*>(object.data()), object.size());
  return {std::move(object), done->second};
}

// Records pushed per second of CPU into a spool file, and the share of
// finish (which writes only the directory and the header).
void BM_version_table_writer(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  double finish_seconds = 0;
  for (auto _ : state) {
    // Finishing consumes the writer, so each iteration needs a new file and writer; their creation
    // counts in the iteration's time.
    auto file = ScratchFile::create();
    auto w = SearchVersionTableWriter::create(std::move(*file));
    for (uint64_t i = 0; i < n; ++i) {
      (void)w->push_record(node(i), 1 + i % 997, i, SearchVersionOperation::live(i));
    }
    // The clock starts after the last push, so finish_ms covers the finish call alone, averaged
    // over iterations.
    auto t0 = std::chrono::steady_clock::now();
    auto done = std::move(*w).finish();
    finish_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(done);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
  state.counters["finish_ms"] =
      benchmark::Counter(finish_seconds * 1000 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_version_table_writer)->Arg(10'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// 512 random ids over 8 tables of 1M records: requests and decode rate.
void BM_version_query_load(benchmark::State& state) {
  // The library may call this function several times while choosing an iteration count; the static
  // builds the tables once.
  static auto tables = [] {
    std::vector<std::pair<std::string, SearchVersionTableRef>> t;
    // All eight tables hold the same ids, so every queried id is present in each of them.
    for (int k = 0; k < 8; ++k) t.push_back(build_table(1'000'000));
    return t;
  }();
  std::vector<std::shared_ptr<MemoryRangeSource>> sources;
  std::vector<SearchVersionTable> opened;
  for (auto& [object, ref] : tables) {
    sources.push_back(std::make_shared<MemoryRangeSource>(SharedBytes::copy_of(object)));
    opened.push_back(*open_version_table(sources.back(), ref));
  }
  std::mt19937_64 rng(51);
  std::vector<NodeId> ids;
  for (int i = 0; i < 512; ++i) ids.push_back(node(rng() % 1'000'000));
  std::vector<SearchVersionQueryItem> items;
  // Items point into `opened`, which must not grow from here on, or reallocation would leave them
  // dangling.
  for (auto& t : opened) items.push_back({&t, ids});
  uint64_t bytes = 0, reads = 0;
  for (auto _ : state) {
    // Resetting drops the reads made while opening and those of earlier iterations, which the sums
    // below would otherwise count again.
    for (auto& s : sources) s->reset_counters();
    auto r = load_version_records_for_query(items);
    benchmark::DoNotOptimize(r);
    for (auto& s : sources) {
      bytes += s->bytes_read();
      reads += s->reads();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["page_reads_per_query"] =
      benchmark::Counter(static_cast<double>(reads) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_version_query_load)->Unit(benchmark::kMillisecond)->UseRealTime();

// Page CRC and decode alone, one core.
void BM_version_page_decode(benchmark::State& state) {
  static auto table = build_table(512 * 64);
  auto src = std::make_shared<MemoryRangeSource>(SharedBytes::copy_of(table.first));
  SearchVersionTable t = *open_version_table(src, table.second);
  for (auto _ : state) {
    for (size_t p = 0; p < t.pages.size(); ++p) benchmark::DoNotOptimize(read_version_page(t, p));
  }
  // Credits a fixed 48 * 512 * 64 = 1,572,864 bytes per pass over all pages, not a measured count.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 48 * 512 * 64));
}
BENCHMARK(BM_version_page_decode);

SearchLsmState big_state() {
  SearchLsmState st;
  st.index_name = "docs";
  st.kind = SearchIndexKind::Text;
  st.catalog_signature = std::string("search-lsm-v1:") + std::string(64, 'a');
  st.generation_id = Uuid::now_v7();
  st.status = SearchLsmStatus::Active;
  st.next_event_seq = 5000;
  st.base_frontier = 100;
  for (int i = 0; i < 32; ++i) {
    SearchSegmentRef s;
    s.sst_id = Uuid::now_v7();
    s.format = SearchSegmentFormat::TextV4;
    // Ranges join end to start: 100 to 110, 110 to 120, up to 410 to 420, beginning at
    // base_frontier.
    s.event_ranges = {{uint64_t(100 + i * 10), uint64_t(110 + i * 10)}};
    s.min_lsn = 1000 + i;
    s.max_lsn = 2000 + i;
    s.mutation_count = s.live_payload_count = 12345;
    s.content_xxh3 = 0xfedcba9876543210ull + i;
    s.complete_filter_properties = {"lang", "tag"};
    s.stats = TextSegmentStats{SearchStatDelta{12}, SearchStatDelta{-400}, 0};
    st.segments.push_back(s);
  }
  // One-step ranges run from 0 to 1 up to 4999 to 5000, ending at next_event_seq.
  for (int i = 0; i < 5000; ++i) {
    st.coverage.push_back({Uuid::now_v7(),
                           uint64_t(1000000 + i),
                           {{uint64_t(i), uint64_t(i + 1)}},
                           SegmentCoverage{}});
  }
  st.compat_barrier_sst_id = Uuid::now_v7();
  return st;
}

void BM_catalog_json_write(benchmark::State& state) {
  const SearchLsmState st = big_state();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string json = serialize_search_catalog(st);
    bytes += json.size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_catalog_json_write);

void BM_catalog_json_read(benchmark::State& state) {
  // Serialized once before the loop, so only parsing is timed.
  const std::string json = serialize_search_catalog(big_state());
  for (auto _ : state) benchmark::DoNotOptimize(deserialize_search_catalog(json));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_catalog_json_read);

// Acquire and release of one 4 KiB lease; with many threads, on one pool
// sized for half of them.
void BM_workspace_acquire_release(benchmark::State& state) {
  // One pool of 262,144 bytes serves all threads and is never deleted. Eight threads need 32 KiB
  // at once and fit; 128 would need 512 KiB.
  static SearchWorkspacePool* pool = new SearchWorkspacePool(64 * 4096);
  for (auto _ : state) {
    // The lease lives for one loop body, so it is destroyed before the same thread acquires again.
    auto lease = pool->acquire("bench", 4096);
    benchmark::DoNotOptimize(lease);
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time is used because time a thread spends blocked would not show as CPU time.
BENCHMARK(BM_workspace_acquire_release)->Threads(1)->Threads(8)->Threads(128)->UseRealTime();

}  // namespace
